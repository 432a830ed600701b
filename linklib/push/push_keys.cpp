/*
 * Loads private keys, signs JSON web tokens with them and parses JSON of limited depth. Key text
 * from ReadKeyFile can go to ParsePrivateKey, whose result SignJwt borrows without taking
 * ownership. SignJwt joins the Base64Url forms of header and claims, signs that text, and for
 * ES256 passes the signature through DerToRaw first. The functions share no state and report
 * failure through their return values: false, a null key, an empty string or a discarded JSON
 * value.
 */
#include "linklib/push/push_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qp::push {

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool ReadKeyFile(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    if (path.empty()) {
        error = "no key file is named";
        return false;
    }
    // O_NOFOLLOW refuses a path whose last part is a symbolic link; O_CLOEXEC keeps the descriptor
    // out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "cannot open the key file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checks the open descriptor rather than the path, so the type, mode and size belong to the
    // very file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the key file " + path + " is not a regular file";
        return false;
    }
    // Any group or other bit refuses the file: 0640 leaves 0040 and fails, while 0600 and 0400
    // leave nothing.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        error = "the key file " + path + " has mode " + mode +
                ": others may read it; it must be 0600 (chmod 600), and it is not used";
        return false;
    }
    if (st.st_size > 65536) {
        ::close(fd);
        error = "the key file " + path + " is larger than 64 KiB";
        return false;
    }
    text.resize(size_t(st.st_size));
    size_t got = 0;
    // read may deliver less than asked, so go on until the size seen by fstat is reached. A file
    // that shrank meanwhile ends early and fails below; an empty one succeeds with empty text.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    if (got != text.size()) {
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        error = "cannot read the key file " + path;
        return false;
    }
    return true;
}

PKey ParsePrivateKey(std::string_view pem) {
    // The BIO reads pem in place without copying; the parsed key does not depend on it, so the BIO
    // can go before the return.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return PKey();
    PKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

std::string Base64Url(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts stop bytes from 0x80 up from being sign-extended over their
        // neighbours.
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                           uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One leftover byte gives two characters and two give three, with zero bits filling the last:
    // "M" becomes "TQ", "Ma" becomes "TWE", against "TWFu" for the full group "Man".
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

namespace {

// An ECDSA signature as DER (what OpenSSL makes) to the fixed 64 bytes of
// r and s that ES256 carries.
bool DerToRaw(const unsigned char* der, size_t length, std::string& raw) {
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(length));
    if (!sig) return false;
    const BIGNUM *r = nullptr, *s = nullptr;
    // r and s still belong to sig, so it is freed only after both are copied out.
    ECDSA_SIG_get0(sig, &r, &s);
    raw.assign(64, '\0');
    // DER drops leading zeros, so a number may take 31 bytes or fewer; BN_bn2binpad pads it on the
    // left to 32 and fails if it does not fit.
    const bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
                    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace

std::string SignJwt(nlohmann::json header, const nlohmann::json& claims, EVP_PKEY* key, JwtAlgorithm algorithm) {
    if (!key) return {};
    const bool ec = algorithm == JwtAlgorithm::ES256;
    if (EVP_PKEY_get_base_id(key) != (ec ? EVP_PKEY_EC : EVP_PKEY_RSA)) return {};
    // Only a 256-bit curve yields numbers that fit the two 32-byte halves DerToRaw writes.
    if (ec && EVP_PKEY_get_bits(key) != 256) return {};
    header["alg"] = ec ? "ES256" : "RS256";
    const std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md) return {};
    std::string signature;
    size_t length = 0;
    // With no output buffer EVP_DigestSign only reports the largest possible length. An ECDSA
    // signature may come out shorter, hence the resize after the real call.
    bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
        std::string der(length, '\0');
        ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &length,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        der.resize(length);
        if (ok && ec) ok = DerToRaw(reinterpret_cast<const unsigned char*>(der.data()), der.size(), signature);
        else signature = der;
    }
    EVP_MD_CTX_free(md);
    if (!ok) return {};
    return input + "." + Base64Url(signature);
}

// Counts brackets outside strings without recursion. With limit 1, [[ reaches depth 2 and fails,
// while ["["] stays at 1. Mismatched brackets are left to the parser.
bool JsonNestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

nlohmann::json ParseJson(std::string_view text) {
    if (!JsonNestingWithin(text, 64)) return nlohmann::json(nlohmann::json::value_t::discarded);
    // The final false turns exceptions off, so bad JSON comes back as a discarded value.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace qp::push
