/*
 * Generates two certificate authorities, the server and client certificates they sign, an Apple
 * token key and a service account key, and writes them as PEM files into one temporary folder.
 * TestPki::Get runs Build on first use, hands out the same paths from then on and removes the
 * folder when its static holder is destroyed at normal exit. Make creates and signs a certificate,
 * the PEM helpers turn it into text, and Build decides which pieces go into which file. A failed
 * Check aborts the process, so callers get no error to handle. WriteServiceAccount takes its key
 * from Get and may therefore trigger the whole build.
 */
#include "tests/push/test_pki.h"
#include "tests/fixtures/temp_dir.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pushtest {

namespace {

// Owning pointers without a destructor: copies share them, and Build frees each pair once at its
// end.
struct Issued {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "test PKI: %s failed\n", what);
        std::abort();
    }
}

// The value is in OpenSSL's configuration syntax. The context carries issuer and subject because
// "hash" is computed from the subject's public key, so that key must be set on the certificate
// first. X509_add_ext stores a copy, hence the free here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate. Signing comes last because the signature covers
// every field and extension set before it.
Issued Make(const char* cn, const Issued* issuer, bool ca, const char* san, const char* usage) {
    // Counts on across calls, so two certificates of one issuer never share a serial number.
    static long serial = 1;
    Issued out;
    out.key = EVP_EC_gen("P-256");
    Check(out.key != nullptr, "key");
    out.cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 7 * 24 * 3600);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // When self-signed, the certificate is its own issuer, so its subject name has to be filled in
    // before it is copied as the issuer name.
    X509* issuerCert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
    if (ca) {
        AddExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(out.cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        // The usage text is read only for leaf certificates; the authorities pass null.
        AddExt(out.cert, issuerCert, NID_ext_key_usage, usage);
    }
    AddExt(out.cert, issuerCert, NID_subject_key_identifier, "hash");
    if (san) AddExt(out.cert, issuerCert, NID_subject_alt_name, san);
    Check(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0, "sign");
    return out;
}

// What a PEM writer puts into a memory BIO.
template <class Write>
std::string PemText(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer leads into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string CertPem(X509* cert) {
    return PemText([&](BIO* b) { PEM_write_bio_X509(b, cert); });
}

std::string KeyPem(EVP_PKEY* key) {
    // No cipher and no passphrase: the key is written unencrypted.
    return PemText([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string PublicPem(EVP_PKEY* key) {
    return PemText([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
}

TestPki Build() {
    TestPki p;
    p.dir = fixtures::TempDir("push-pki");
    Check(!p.dir.empty(), "temporary folder");
    auto path = [&](const char* name) { return p.dir + "/" + name; };

    Issued ca = Make("Quorvel Test CA", nullptr, true, nullptr, nullptr);
    Issued other = Make("Stranger CA", nullptr, true, nullptr, nullptr);
    Issued server = Make("127.0.0.1", &ca, false, "IP:127.0.0.1,DNS:localhost", "serverAuth");
    Issued wrongHost = Make("gateway.invalid", &ca, false, "DNS:gateway.invalid", "serverAuth");
    Issued untrusted = Make("127.0.0.1", &other, false, "IP:127.0.0.1", "serverAuth");
    Issued client = Make("Push Provider", &ca, false, nullptr, "clientAuth");
    // Has the same common name as the client above, so only the issuer tells the two apart.
    Issued stranger = Make("Push Provider", &other, false, nullptr, "clientAuth");

    p.caCert = path("ca.pem");
    WriteFile(p.caCert, CertPem(ca.cert));
    p.otherCaCert = path("other-ca.pem");
    WriteFile(p.otherCaCert, CertPem(other.cert));
    auto pair = [&](const Issued& i, const char* stem, std::string& cert, std::string& key) {
        cert = path((std::string(stem) + ".crt").c_str());
        key = path((std::string(stem) + ".key").c_str());
        WriteFile(cert, CertPem(i.cert));
        WriteFile(key, KeyPem(i.key));
    };
    pair(server, "server", p.serverCert, p.serverKey);
    pair(wrongHost, "wronghost", p.wrongHostCert, p.wrongHostKey);
    pair(untrusted, "untrusted", p.untrustedCert, p.untrustedKey);
    p.clientPem = path("client.pem");
    // The leaf comes before its authority because OpenSSL's chain loading takes the first
    // certificate in a file as the holder's own.
    WriteFile(p.clientPem, CertPem(client.cert) + CertPem(ca.cert) + KeyPem(client.key));
    p.strangerPem = path("stranger.pem");
    WriteFile(p.strangerPem, CertPem(stranger.cert) + CertPem(other.cert) + KeyPem(stranger.key));
    p.certOnlyPem = path("cert-only.pem");
    WriteFile(p.certOnlyPem, CertPem(client.cert));
    p.mismatchedPem = path("mismatched.pem");
    // Both keys are P-256, so the pair differs in the key's value and not in its type.
    WriteFile(p.mismatchedPem, CertPem(client.cert) + KeyPem(stranger.key));
    // Files that hold private keys are the owner's alone, as a key file must be.
    for (const std::string& f : {p.clientPem, p.strangerPem, p.certOnlyPem, p.mismatchedPem})
        std::filesystem::permissions(f, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EVP_PKEY* token = EVP_EC_gen("P-256");
    Check(token != nullptr, "token key");
    // The file name carries the key id that AppleService has as its default.
    p.appleTokenKey = path("AuthKey_ABC123DEFG.p8");
    WriteFile(p.appleTokenKey, KeyPem(token));
    std::filesystem::permissions(p.appleTokenKey,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    p.appleTokenPublic = path("token-public.pem");
    WriteFile(p.appleTokenPublic, PublicPem(token));
    EVP_PKEY_free(token);
    EVP_PKEY* account = EVP_RSA_gen(2048);
    Check(account != nullptr, "service account key");
    // This private key gets no PEM file of its own; it stays as text for WriteServiceAccount to
    // embed.
    p.accountKeyPem = KeyPem(account);
    p.accountPublic = path("account-public.pem");
    WriteFile(p.accountPublic, PublicPem(account));
    EVP_PKEY_free(account);

    for (Issued* i : {&ca, &other, &server, &wrongHost, &untrusted, &client, &stranger}) {
        X509_free(i->cert);
        EVP_PKEY_free(i->key);
    }
    return p;
}

}  // namespace

const TestPki& TestPki::Get() {
    struct Holder {
        TestPki pki = Build();
        ~Holder() {
            std::error_code ec;
            // The error_code overload doesn't throw, so a failed removal can't end the process
            // from a destructor.
            std::filesystem::remove_all(pki.dir, ec);
        }
    };
    // The language initialises a local static once, and other threads arriving meanwhile wait for
    // it.
    static const Holder holder;
    return holder.pki;
}

EVP_PKEY* LoadPublicKey(const std::string& path) {
    BIO* b = BIO_new_file(path.c_str(), "r");
    Check(b != nullptr, "public key file");
    EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    Check(key != nullptr, "public key");
    return key;
}

void WriteServiceAccount(const std::string& path, const std::string& tokenUri, const std::string& projectId,
                         const std::string& clientEmail, const std::string& keyId) {
    // The form the service's console hands out (the key's line breaks as \n).
    std::string key;
    // JSON allows no raw line break within a string, so each becomes a backslash and an n. The
    // other arguments go in unescaped and must hold no quotes or backslashes.
    for (char c : TestPki::Get().accountKeyPem) key += c == '\n' ? std::string("\\n") : std::string(1, c);
    WriteFile(path, "{\n  \"type\": \"service_account\",\n  \"project_id\": \"" + projectId +
                        "\",\n  \"private_key_id\": \"" + keyId + "\",\n  \"private_key\": \"" + key +
                        "\",\n  \"client_email\": \"" + clientEmail +
                        "\",\n  \"client_id\": \"100000000000000000001\",\n  \"token_uri\": \"" + tokenUri +
                        "\"\n}\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    Check(out.good(), "write");
}

}  // namespace pushtest
