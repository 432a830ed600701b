/*
 * Plays the push services of Apple and Google for tests, over a local HTTP/2 server that hands
 * each request to Answer. A request passes through a fixed row of checks and the first one that
 * fails decides the reply; what passes is recorded as delivered unless the test has set another
 * answer for its token. Google's side has two steps: Token trades a signed assertion for an access
 * token, and Send accepts only tokens issued that way. The records and switches are shared between
 * the server and the test under the mutex m. While hold is set, requests that passed the checks
 * wait until Release.
 */
#include "tests/push/service_fakes.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <chrono>
#include <regex>

namespace pushtest {

namespace {

// base64url without padding, as RFC 7515 writes it.
bool DecodeB64Url(const std::string& in, std::string& out) {
    std::string s = in;
    // Maps the URL alphabet to the plain one that OpenSSL decodes. Since '+', '/' and '=' are not
    // alphanumeric, input that is already plain base64 or padded is refused.
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    // Restores the padding: 43 characters need one '='. A remainder of 1 would call for three,
    // which no encoding produces, so such input is refused.
    const size_t pad = (4 - s.size() % 4) % 4;
    if (pad == 3) return false;
    s.append(pad, '=');
    out.assign(s.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes. 43 characters padded to 44 decode to 33 bytes,
    // and taking off the one pad leaves the true 32.
    out.resize(size_t(n) - pad);
    return true;
}

// Checks a SHA-256 signature with either kind of key. For an elliptic curve key OpenSSL expects
// the signature in DER form, so the caller has to convert it first.
bool Verify(EVP_PKEY* key, const std::string& input, const std::string& sig) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Both calls must return exactly 1, since a mismatch gives 0 and an error can be negative. The
    // context is freed on either outcome.
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// n may be 256 at most, the size of the buffer for random bytes; the callers ask for 40 and 12.
std::string RandomText(size_t n) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(n, 'x');
    unsigned char bytes[256];
    RAND_bytes(bytes, int(n));
    // The remainder keeps the index within the 62 letters and digits, short of the terminating
    // zero of the array.
    for (size_t i = 0; i < n; ++i) out[i] = kChars[bytes[i] % 62];
    return out;
}

H2Response Json(int status, const nlohmann::json& body) {
    H2Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json; charset=UTF-8"}};
    r.body = body.dump();
    return r;
}

// A negative time leaves the timestamp field out, while 0 is sent as a real value.
H2Response AppleRefusal(int status, const std::string& reason, long long timestampMs = -1) {
    nlohmann::json body = {{"reason", reason}};
    if (timestampMs >= 0) body["timestamp"] = timestampMs;
    H2Response r = Json(status, body);
    r.headers.push_back({"apns-id", "1B8E4E6E-0000-4000-8000-000000000000"});
    return r;
}

// The status goes out twice, as the HTTP status and as the code in the body. An error code and a
// blamed token each add an entry of their own to the details, so a test can send either, both or
// neither.
H2Response GoogleError(int status, const std::string& statusText, const std::string& message,
                       const std::string& errorCode = "", bool blameToken = false) {
    nlohmann::json error = {{"code", status}, {"message", message}, {"status", statusText}};
    nlohmann::json details = nlohmann::json::array();
    if (!errorCode.empty())
        details.push_back({{"@type", "type.googleapis.com/google.firebase.fcm.v1.FcmError"}, {"errorCode", errorCode}});
    if (blameToken)
        details.push_back({{"@type", "type.googleapis.com/google.rpc.BadRequest"},
                           {"fieldViolations", {{{"field", "message.token"}, {"description", "Invalid registration token"}}}}});
    // Without entries the field is left out entirely; an empty array is not sent.
    if (!details.empty()) error["details"] = details;
    return Json(status, {{"error", error}});
}

// application/x-www-form-urlencoded fields (the values the client sends
// need no percent decoding beyond what is done here).
std::map<std::string, std::string> FormFields(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // The comparison includes the end, so a last part that is empty still counts; an empty body
    // gives one field with an empty name. The loop ends because pos then moves one past the size.
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        const std::string part = body.substr(pos, end - pos);
        const size_t eq = part.find('=');
        // A part without '=' becomes a name with an empty value.
        std::string value = eq == std::string::npos ? "" : part.substr(eq + 1), decoded;
        for (size_t i = 0; i < value.size(); ++i) {
            // Needs two characters after the percent sign: "%3A" becomes a colon, and a shorter
            // tail is copied as it stands.
            if (value[i] == '%' && i + 2 < value.size()) {
                decoded += char(std::stoi(value.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += value[i] == '+' ? ' ' : value[i];
            }
        }
        // Names are stored undecoded, and a name that repeats keeps its last value.
        out[part.substr(0, eq)] = decoded;
        pos = end + 1;
    }
    return out;
}

}  // namespace

// header and claims are filled before the signature is checked, so callers may use them only when
// the result is true.
bool VerifyJwt(const std::string& jwt, EVP_PKEY* key, const std::string& alg, nlohmann::json& header,
               nlohmann::json& claims) {
    const size_t a = jwt.find('.'), b = jwt.find('.', a == std::string::npos ? 0 : a + 1);
    // Exactly two dots are required, which gives the three parts: header, claims and signature.
    if (a == std::string::npos || b == std::string::npos || jwt.find('.', b + 1) != std::string::npos) return false;
    std::string h, c, sig;
    if (!DecodeB64Url(jwt.substr(0, a), h) || !DecodeB64Url(jwt.substr(a + 1, b - a - 1), c) ||
        !DecodeB64Url(jwt.substr(b + 1), sig))
        return false;
    // Parsing without exceptions turns bad JSON into a discarded value, which then fails the
    // is_object test below.
    header = nlohmann::json::parse(h, nullptr, false);
    claims = nlohmann::json::parse(c, nullptr, false);
    // The algorithm must be the one the caller expects; what the token says about itself does not
    // choose the check.
    if (!header.is_object() || !claims.is_object() || header.value("alg", "") != alg) return false;
    // The signature covers the first two parts as they were sent, with the dot between them.
    // Writing the parsed JSON out again could give different bytes.
    const std::string input = jwt.substr(0, b);
    if (alg == "RS256") return Verify(key, input, sig);
    // 64 bytes are two numbers of 32 bytes each, the size that ES256 uses.
    if (alg != "ES256" || sig.size() != 64) return false;
    // The raw r||s of ES256 as the DER signature OpenSSL verifies.
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them as well.
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With a null pointer to start from, OpenSSL allocates the DER buffer itself. It is released
    // once the check is done.
    const int n = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    const bool ok = n > 0 && Verify(key, input, std::string(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    return ok;
}

// ---- Apple ----------------------------------------------------------------------------

AppleService::AppleService(EVP_PKEY* tokenPublicKey, const H2FakeConfig& config) : key_(tokenPublicKey) {
    // The handler captures this, so the server must not outlive the object. The key is used
    // through key_ and not freed by the destructor, so the caller has to keep it alive.
    server = std::make_unique<H2FakeServer>(config, [this](const H2Request& r) { return Answer(r); });
}

// Release comes first, because a held request could otherwise stay in Answer for up to 60 seconds.
// The server goes next, while the mutex and lists that its handler uses still exist.
AppleService::~AppleService() {
    Release();
    server.reset();
}

H2Response AppleService::Answer(const H2Request& r) {
    // The lock is held through all checks and given up only during the wait below, which is why it
    // has to be a unique_lock.
    std::unique_lock<std::mutex> lock(m);
    // Notes the reason before answering, so a test can see why a request failed without reading
    // the reply.
    auto refuse = [&](int status, const std::string& reason) {
        refusals.push_back(reason);
        return AppleRefusal(status, reason);
    };
    if (r.method != "POST") return refuse(405, "MethodNotAllowed");
    static const std::regex path("/3/device/([0-9a-fA-F]{64})");
    std::smatch match;
    if (!std::regex_match(r.path, match, path)) return refuse(404, "BadPath");
    const std::string token = match[1];
    // A missing header reads as an empty string, so the checks below treat missing and empty
    // alike.
    auto header = [&](const char* n) {
        auto it = r.headers.find(n);
        return it == r.headers.end() ? std::string() : it->second;
    };
    if (certificateAuth) {
        if (!r.clientCertificate) return refuse(403, "MissingProviderToken");
    } else {
        const std::string auth = header("authorization");
        if (auth.rfind("bearer ", 0) != 0) return refuse(403, "MissingProviderToken");
        nlohmann::json h, c;
        // The signature check stands first for a reason: value() may only be called on objects,
        // and a true result guarantees that h and c are objects.
        if (!VerifyJwt(auth.substr(7), key_, "ES256", h, c) || h.value("kid", "") != keyId ||
            c.value("iss", "") != teamId || !c.contains("iat") || !c["iat"].is_number_integer())
            return refuse(403, "InvalidProviderToken");
        const time_t now = std::time(nullptr), iat = time_t(c["iat"].get<long long>());
        // Allows the sender's clock to run up to a minute ahead.
        if (iat > now + 60) return refuse(403, "InvalidProviderToken");
        // A token is good for less than an hour: issued 3599 seconds ago it passes, at 3600 it has
        // expired. rejectIssuedUpTo lets a test expire younger ones too, including a token issued
        // in that very second.
        if (now - iat >= 3600 || iat <= rejectIssuedUpTo) return refuse(403, "ExpiredProviderToken");
        // A set, so a token used for many requests counts once and a test can see how many
        // different ones were presented.
        bearers.insert(auth);
    }
    if (header("apns-topic").empty() && !certificateAuth) return refuse(400, "MissingTopic");
    // With a certificate the topic may be left out, but one that is given must match in both
    // modes.
    if (!header("apns-topic").empty() && header("apns-topic") != topic) return refuse(400, "BadTopic");
    static const std::set<std::string> kinds = {"alert", "background", "location", "voip", "complication",
                                                "fileprovider", "mdm", "liveactivity"};
    if (!header("apns-push-type").empty() && !kinds.count(header("apns-push-type")))
        return refuse(400, "InvalidPushType");
    const std::string priority = header("apns-priority");
    if (!priority.empty() && priority != "5" && priority != "10" && priority != "1") return refuse(400, "BadPriority");
    // Exactly 4096 bytes still pass; 4097 are refused.
    if (r.body.size() > 4096) return refuse(413, "PayloadTooLarge");
    const nlohmann::json payload = nlohmann::json::parse(r.body, nullptr, false);
    // Text that is not JSON gets the same answer as an object without "aps".
    if (!payload.is_object() || !payload.contains("aps")) return refuse(400, "PayloadEmpty");
    // Counts the requests that have passed the checks and now wait. The notification wakes a test
    // waiting on cv for that count.
    ++held;
    cv.notify_all();
    // Waiting gives up the lock, so other requests can arrive and Release can run. After 60
    // seconds the request goes on even if hold is still set.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
    --held;
    // Looked up after the wait, so an answer set while the request was held still applies.
    if (auto it = answers.find(token); it != answers.end()) {
        refusals.push_back(it->second.reason);
        return AppleRefusal(it->second.status, it->second.reason, it->second.timestampMs);
    }
    delivered.push_back({token, payload, r.headers, r.connection});
    // Notifies a second time, for a test waiting on the deliveries and not on the held count.
    cv.notify_all();
    H2Response ok;
    ok.headers = {{"apns-id", "77E1F2C8-0000-4000-8000-000000000001"}};
    ok.goAwayAfter = goAwayAfterEach;
    return ok;
}

// Returns a copy taken under the lock, so the caller can go through it while further requests
// arrive.
std::vector<AppleService::Delivered> AppleService::Delivery() {
    std::lock_guard<std::mutex> lock(m);
    return delivered;
}

void AppleService::Release() {
    std::lock_guard<std::mutex> lock(m);
    // Changed under the same lock that the waiting requests test it with, so none can miss the
    // change and sleep on.
    hold = false;
    cv.notify_all();
}

// ---- Google ---------------------------------------------------------------------------

GoogleService::GoogleService(EVP_PKEY* accountPublicKey, const H2FakeConfig& config) : key_(accountPublicKey) {
    server = std::make_unique<H2FakeServer>(config, [this](const H2Request& r) { return Answer(r); });
}

// The order matters as it does for Apple: first let held requests go, then stop the server, and
// only then let the members be destroyed.
GoogleService::~GoogleService() {
    Release();
    server.reset();
}

// Whatever is not the token path goes to Send, which answers 404 for paths it does not know.
H2Response GoogleService::Answer(const H2Request& r) {
    if (r.path == "/token") return Token(r);
    return Send(r);
}

H2Response GoogleService::Token(const H2Request& r) {
    std::lock_guard<std::mutex> lock(m);
    auto refuse = [&](const std::string& why) {
        // The prefix sets these refusals apart from those of Send, which go into the same list.
        refusals.push_back("token: " + why);
        return Json(400, {{"error", "invalid_grant"}, {"error_description", why}});
    };
    if (r.method != "POST") return refuse("method");
    auto ct = r.headers.find("content-type");
    // Only the start is compared, so a charset after the type is accepted.
    if (ct == r.headers.end() || ct->second.rfind("application/x-www-form-urlencoded", 0) != 0)
        return refuse("content type");
    auto form = FormFields(r.body);
    // Reading a missing field through [] creates it empty, and the comparison then fails as it
    // would for a wrong value.
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return refuse("grant type");
    nlohmann::json h, c;
    if (!VerifyJwt(form["assertion"], key_, "RS256", h, c)) return refuse("Invalid JWT Signature.");
    // The key id may be left out, but if it is given it must match.
    if (h.contains("kid") && h["kid"] != keyId) return refuse("kid");
    const time_t now = std::time(nullptr);
    if (c.value("iss", "") != clientEmail) return refuse("iss");
    if (c.value("aud", "") != TokenUrl()) return refuse("aud");
    // A scope text may name several scopes, so it is enough that this one occurs in it.
    if (c.value("scope", "").find("https://www.googleapis.com/auth/firebase.messaging") == std::string::npos)
        return refuse("scope");
    if (!c.contains("iat") || !c.contains("exp") || !c["iat"].is_number_integer() || !c["exp"].is_number_integer())
        return refuse("times");
    const time_t iat = c["iat"].get<long long>(), exp = c["exp"].get<long long>();
    // An assertion may span an hour at most: from 1000 to 4600 passes, to 4601 does not.
    if (iat > now + 60 || exp <= now || exp - iat > 3600) return refuse("Invalid JWT: Token must be a short-lived token");
    const std::string access = "ya29." + RandomText(40);
    // Stores the moment of expiry, while the reply gives the same lifetime as a number of seconds.
    // issuedOrder keeps the sequence of tokens and is not emptied when they are revoked.
    issued[access] = now + tokenLifetime;
    issuedOrder.push_back(access);
    return Json(200, {{"access_token", access}, {"expires_in", tokenLifetime}, {"token_type", "Bearer"}});
}

H2Response GoogleService::Send(const H2Request& r) {
    std::unique_lock<std::mutex> lock(m);
    auto refuse = [&](H2Response answer, const std::string& why) {
        refusals.push_back(why);
        return answer;
    };
    if (r.method != "POST" || r.path != "/v1/projects/" + projectId + "/messages:send")
        return refuse(GoogleError(404, "NOT_FOUND", "Requested entity was not found."), "path " + r.path);
    auto auth = r.headers.find("authorization");
    // A missing or differently formed header becomes an empty string, which the lookup then treats
    // like any unknown token.
    const std::string bearer = auth == r.headers.end() || auth->second.rfind("Bearer ", 0) != 0 ? std::string()
                                                                                             : auth->second.substr(7);
    auto known = issued.find(bearer);
    // Unknown, revoked and expired tokens get the same 401. A token counts as expired from the
    // very second stored for it.
    if (known == issued.end() || known->second <= std::time(nullptr)) {
        ++unauthenticated;
        return refuse(GoogleError(401, "UNAUTHENTICATED",
                                  "Request had invalid authentication credentials. Expected OAuth 2 access token"),
                      "unauthenticated");
    }
    auto ct = r.headers.find("content-type");
    if (ct == r.headers.end() || ct->second.rfind("application/json", 0) != 0)
        return refuse(GoogleError(400, "INVALID_ARGUMENT", "content type"), "content type");
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    // The message must be the only member of the body; one more field at the top level is refused.
    if (!body.is_object() || body.size() != 1 || !body.contains("message") || !body["message"].is_object())
        return refuse(GoogleError(400, "INVALID_ARGUMENT", "Invalid JSON payload received."), "body");
    const nlohmann::json& message = body["message"];
    if (!message.contains("token") || !message["token"].is_string())
        return refuse(GoogleError(400, "INVALID_ARGUMENT", "Recipient of the message is not set.", "INVALID_ARGUMENT"),
                      "no token");
    if (message.contains("data")) {
        if (!message["data"].is_object())
            return refuse(GoogleError(400, "INVALID_ARGUMENT", "data"), "data");
        // Data values must be strings, so a channel count has to be sent as "4" and not as 4. Keys
        // named "from" or starting with "google" or "gcm" are reserved and refused.
        for (const auto& [k, v] : message["data"].items())
            if (!v.is_string() || k == "from" || k.rfind("google", 0) == 0 || k.rfind("gcm", 0) == 0)
                return refuse(GoogleError(400, "INVALID_ARGUMENT",
                                          "Invalid value at 'message.data[0].value' (TYPE_STRING)", "INVALID_ARGUMENT"),
                              "data value " + k);
    }
    const std::string token = message["token"];
    ++held;
    cv.notify_all();
    // Held requests wait here after all checks, without the lock and for 60 seconds at most, as on
    // the Apple side.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
    --held;
    if (auto it = answers.find(token); it != answers.end()) {
        refusals.push_back(it->second.errorCode);
        return GoogleError(it->second.status, it->second.status_text,
                           it->second.blameToken ? "The registration token is not a valid FCM registration token"
                                                 : "Requested entity was not found.",
                           it->second.errorCode, it->second.blameToken);
    }
    // A message without data is recorded with an empty object, so tests can look up keys without
    // checking for it first.
    delivered.push_back({token, message.value("data", nlohmann::json::object()), r.connection});
    cv.notify_all();
    H2Response ok = Json(200, {{"name", "projects/" + projectId + "/messages/0:" + RandomText(12)}});
    ok.goAwayAfter = goAwayAfterEach;
    return ok;
}

std::vector<GoogleService::Delivered> GoogleService::Delivery() {
    std::lock_guard<std::mutex> lock(m);
    return delivered;
}

// Forgets all issued tokens, so the next Send with one of them gets a 401 although its lifetime
// has not run out. The client has to fetch a new one to go on.
void GoogleService::RevokeTokens() {
    std::lock_guard<std::mutex> lock(m);
    issued.clear();
}

void GoogleService::Release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
}

}  // namespace pushtest
