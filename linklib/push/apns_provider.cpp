/*
 * Sends notifications to the push service over HTTP/2, authorised by a signed token or a client
 * certificate, and collects device tokens the service reports as dead. Init checks address and
 * credentials and sets ready_; SetSettings clears it, so Init must follow each change of settings.
 * Push posts the payload and queues dead tokens in pending_. BeginInactiveList moves them to
 * reading_, ReadInactive hands them out one at a time and EndInactiveList drops that list.
 * listLock_ covers both lists, errorLock_ the last error text.
 */
#include "linklib/push/apns_provider.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace qp::push {

namespace {

// The certificate and key of a PEM file: both present and belonging together.
bool CheckCertificateAndKey(const std::string& pem, std::string& error) {
    // The BIO reads straight from pem without copying it, so pem has to outlive it. The parsed
    // certificate is an object of its own and survives BIO_free; both free calls here accept null.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    PKey key = ParsePrivateKey(pem);
    bool ok = false;
    if (!cert) error = "the certificate file holds no certificate";
    else if (!key) error = "the certificate file holds no private key";
    else if (X509_check_private_key(cert, key.get()) != 1) error = "the certificate file's key does not belong to its certificate";
    else ok = true;
    X509_free(cert);
    return ok;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Refuses spaces, control characters, DEL and non-ASCII bytes; a line break in a value would
// otherwise start a new header line. The unsigned type keeps bytes from 0x80 up from turning
// negative. An empty string passes, so callers that need a value test for that themselves.
bool SafeHeaderValue(const std::string& v) {
    for (unsigned char c : v)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

}  // namespace

void ApnsProvider::SetSettings(const ApnsProviderSettings& settings) {
    settings_ = settings;
    ready_ = false;
}

void ApnsProvider::NoteError(const std::string& text) {
    std::fprintf(stderr, "apns: %s\n", text.c_str());
    std::lock_guard<std::mutex> lock(errorLock_);
    lastError_ = text;
}

std::string ApnsProvider::LastError() const {
    std::lock_guard<std::mutex> lock(errorLock_);
    return lastError_;
}

bool ApnsProvider::Init(const std::string& endpoint, const std::string& pemPath) {
    // Cleared first, so each early return below leaves Push refusing to send. The old key and the
    // token signed with it go as well, or a later Push could use a token from the previous
    // settings.
    ready_ = false;
    tokenKey_.reset();
    OPENSSL_cleanse(bearer_.data(), bearer_.size());
    bearer_.clear();
    std::string base = endpoint;
    if (base.empty()) base = kApnsDefaultUrl;
    if (base.find("://") == std::string::npos) base = "https://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.rfind("https://", 0) != 0 || base.size() <= 8 || base.find_first_of("/?#", 8) != std::string::npos ||
        !SafeHeaderValue(base)) {
        NoteError("the provider address " + endpoint + " is not an https address of a host");
        return false;
    }
    base_ = base;
    HttpsOptions options;
    options.caFile = settings_.caFile;
    options.http2Only = true;
    options.connectTimeoutMs = settings_.connectTimeoutMs;
    options.totalTimeoutMs = settings_.totalTimeoutMs;
    std::string error;
    // A token key file in the settings decides the mode; pemPath is then not read at all.
    if (!settings_.tokenKeyFile.empty()) {
        if (settings_.keyId.empty() || settings_.teamId.empty() || settings_.topic.empty()) {
            NoteError("a token key needs its key id, its team id and the topic");
            return false;
        }
        if (!SafeHeaderValue(settings_.topic) || !SafeHeaderValue(settings_.keyId) ||
            !SafeHeaderValue(settings_.teamId)) {
            NoteError("the key id, team id or topic holds spaces or control characters");
            return false;
        }
        std::string text;
        if (!ReadKeyFile(settings_.tokenKeyFile, text, error)) {
            NoteError(error);
            return false;
        }
        tokenKey_ = ParsePrivateKey(text);
        OPENSSL_cleanse(text.data(), text.size());
        // A trial signature with throw-away claims shows at once whether the key works with ES256,
        // rather than at the first Push.
        if (!tokenKey_ || SignJwt({}, {{"iss", settings_.teamId}}, tokenKey_.get(), JwtAlgorithm::ES256).empty()) {
            tokenKey_.reset();
            NoteError("the token key file " + settings_.tokenKeyFile + " holds no P-256 private key");
            return false;
        }
        tokenAuth_ = true;
    } else {
        // With a certificate the topic may be empty, and Push then leaves the header out; only a
        // topic that is given has to be valid.
        if (!settings_.topic.empty() && !SafeHeaderValue(settings_.topic)) {
            NoteError("the topic holds spaces or control characters");
            return false;
        }
        std::string text;
        if (!ReadKeyFile(pemPath, text, error)) {
            NoteError(error);
            return false;
        }
        if (!CheckCertificateAndKey(text, error)) {
            OPENSSL_cleanse(text.data(), text.size());
            NoteError(error + " (" + pemPath + ")");
            return false;
        }
        // Both blobs are the whole file: libcurl takes the chain from the
        // certificate blocks and the key from the key block.
        options.clientCertPem = text;
        options.clientKeyPem = text;
        OPENSSL_cleanse(text.data(), text.size());
        tokenAuth_ = false;
    }
    session_.Configure(std::move(options));
    ready_ = true;
    return true;
}

// Returns the cached token and signs a new one only when asked to, when there is none, or when it
// has reached its renewal age. If signing fails, bearer_ stays empty and the next call tries
// again.
std::string ApnsProvider::BearerToken(bool renew) {
    const time_t now = std::time(nullptr);
    // The last test handles a clock that was set back: the age would be negative, and the old
    // token would pass as fresh until the clock caught up.
    if (renew || bearer_.empty() || now - bearerIssued_ >= settings_.tokenRenewSeconds || now < bearerIssued_) {
        OPENSSL_cleanse(bearer_.data(), bearer_.size());
        bearer_ = SignJwt({{"kid", settings_.keyId}}, {{"iss", settings_.teamId}, {"iat", int64_t(now)}},
                          tokenKey_.get(), JwtAlgorithm::ES256);
        bearerIssued_ = now;
    }
    return bearer_;
}

void ApnsProvider::KeepInactive(const ApnsToken& token, uint32_t time) {
    std::lock_guard<std::mutex> lock(listLock_);
    // At the limit the oldest record makes room for the new one, so the queue never exceeds
    // 100000.
    if (pending_.size() >= 100000) pending_.pop_front();  // a purge that never runs must not grow it for ever
    ApnsFeedbackRecord r;
    r.time = time;
    r.token = token;
    pending_.push_back(r);
}

// True means either that the service accepted the notification or that it declared the token dead
// and the token was queued for the purge. Callers cannot tell the two apart from the result.
bool ApnsProvider::Push(std::string_view tokenHex, std::string_view payload) {
    if (!ready_) return false;
    ApnsToken token;
    if (!ParseApnsToken(tokenHex, token)) {
        NoteError("device token is not 64 hexadecimal digits");
        return false;
    }
    if (payload.size() > kApnsMaxHttp2Payload) {
        NoteError("payload longer than 4096 bytes");
        return false;
    }
    std::string hex;
    // ParseApnsToken has already accepted the text, so only spaces are dropped here and hex ends
    // up as exactly 64 lower-case digits: "AB CD" becomes "abcd".
    for (char c : tokenHex)
        if (IsHexDigit(c)) hex += char(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    const std::string url = base_ + "/3/device/" + hex;

    // Each flag permits one repeat for its own cause, so the loop posts at most three times: the
    // first try, one after a lost connection and one with a renewed token.
    bool renewed = false, reopened = false;
    for (;;) {
        // Built anew on each pass, because the strings are wiped after the post and the token may
        // have changed.
        std::vector<std::string> headers = {"apns-push-type: alert", "apns-priority: 10",
                                            "content-type: application/json"};
        if (!settings_.topic.empty()) headers.push_back("apns-topic: " + settings_.topic);
        if (tokenAuth_) {
            std::string bearer = BearerToken(renewed);
            if (bearer.empty()) {
                NoteError("cannot sign the provider token");
                return false;
            }
            headers.push_back("authorization: bearer " + bearer);
            OPENSSL_cleanse(bearer.data(), bearer.size());
        }
        HttpsAnswer answer = session_.Post(url, headers, payload);
        for (auto& h : headers) OPENSSL_cleanse(h.data(), h.size());
        if (!answer.transferred) {
            NoteError("provider connection: " + answer.error);
            // A connection the service closed is opened again once; a
            // service that takes no answer in time is not asked twice.
            if (!reopened && !answer.timedOut) {
                reopened = true;
                continue;
            }
            return false;
        }
        if (answer.status == 200) return true;
        const nlohmann::json body = ParseJson(answer.body);
        std::string reason;
        // The type and the key are tested before the access: the body may be empty or not JSON,
        // and reading a missing key of a const object is undefined in nlohmann::json. reason then
        // stays empty.
        if (body.is_object() && body.contains("reason") && body["reason"].is_string())
            reason = body["reason"].get<std::string>();
        // Only an expired token is worth a second signature. A 403 for another reason, or a second
        // expiry, falls through to the refusal at the end.
        if (answer.status == 403 && reason == "ExpiredProviderToken" && tokenAuth_ && !renewed) {
            renewed = true;
            continue;
        }
        if (answer.status == 410 || (answer.status == 400 && reason == "BadDeviceToken")) {
            uint32_t when = uint32_t(std::time(nullptr));
            // The service's own time is used when it gives one, otherwise the current time stays.
            // The value is in milliseconds: 5000123 becomes 5000 seconds. Negative or fractional
            // numbers fail the unsigned test.
            if (answer.status == 410 && body.is_object() && body.contains("timestamp") &&
                body["timestamp"].is_number_unsigned())
                when = uint32_t(body["timestamp"].get<uint64_t>() / 1000);  // milliseconds since 1970
            KeepInactive(token, when);
            NoteError("the service says a device token is " + std::string(answer.status == 410 ? "no longer registered" : "not a device token") +
                      "; its registration goes at the next purge");
            return true;
        }
        NoteError("the service refused a notification: HTTP " + std::to_string(answer.status) +
                  (reason.empty() ? std::string() : " (" + reason + ")"));
        return false;
    }
}

bool ApnsProvider::BeginInactiveList() {
    if (!ready_) return false;
    std::lock_guard<std::mutex> lock(listLock_);
    // Appends, so records left unread from a list that was not ended are still handed out first.
    // Tokens reported from now on gather in pending_ until the next call.
    for (auto& r : pending_) reading_.push_back(r);
    pending_.clear();
    return true;
}

// Writes one record in the layout ParseFeedbackRecords reads: big-endian time, token length 0 and
// 32, then the token. Returns 38 for a record, 0 at the end and -1 for a missing or too small
// buffer, in which case the position does not move.
int ApnsProvider::ReadInactive(void* buffer, int length) {
    std::lock_guard<std::mutex> lock(listLock_);
    if (!buffer || length < int(kApnsFeedbackRecordBytes)) return -1;
    if (readPos_ >= reading_.size()) return 0;
    const ApnsFeedbackRecord& r = reading_[readPos_++];
    auto* p = static_cast<uint8_t*>(buffer);
    p[0] = uint8_t(r.time >> 24);
    p[1] = uint8_t(r.time >> 16);
    p[2] = uint8_t(r.time >> 8);
    p[3] = uint8_t(r.time);
    p[4] = 0;
    p[5] = uint8_t(kApnsTokenBytes);
    std::copy(r.token.begin(), r.token.end(), p + 6);
    return int(kApnsFeedbackRecordBytes);
}

// Drops the whole list, including records not yet read; pending_ is untouched.
void ApnsProvider::EndInactiveList() {
    std::lock_guard<std::mutex> lock(listLock_);
    reading_.clear();
    readPos_ = 0;
}

// Counts only records not yet taken over by BeginInactiveList.
size_t ApnsProvider::PendingInactive() const {
    std::lock_guard<std::mutex> lock(listLock_);
    return pending_.size();
}

ApnsProvider& ProcessApnsProvider() {
    static ApnsProvider provider;
    return provider;
}

}  // namespace qp::push
