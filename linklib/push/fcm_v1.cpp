/*
 * Delivers notifications written in the legacy JSON form through the service's HTTP v1 interface.
 * Configure loads the service account and prepares the addresses; it must succeed before Send can
 * deliver anything. Send splits the body into one message per registration with FcmV1Messages and
 * passes each to SendOne, which gets a bearer token from AccessToken, posts, and has
 * ClassifyFcmV1Answer judge the reply. Configure, Configured and Send take lock_, while
 * AccessToken and SendOne rely on their caller holding it. A non-null key_ is the mark of a
 * configured client.
 */
#include "linklib/push/fcm_v1.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace qp::push {

namespace {

bool HttpsBase(std::string& url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The id becomes one segment of the send address, so characters such as '/', '?' or '%' that would
// change the path are refused. A form like "example.com:app" passes.
bool SafeProjectId(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_'))
            return false;
    return true;
}

// A missing member, a member of another type and a value that is no object all give an empty
// string, so callers need only test for empty.
std::string JsonString(const nlohmann::json& o, const char* name) {
    if (!o.is_object()) return {};
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The errorCode of the service's FcmError detail, and whether a
// BadRequest detail blames the message's token.
void ErrorDetails(const nlohmann::json& error, std::string& code, bool& tokenBlamed) {
    auto details = error.find("details");
    if (details == error.end() || !details->is_array()) return;
    for (const auto& d : *details) {
        const std::string type = JsonString(d, "@type");
        // Only the end of the type name is compared, which accepts it with or without a prefix.
        // The length test keeps size() - 8 from wrapping around. code stays untouched when no such
        // detail exists.
        if (type.size() >= 8 && type.compare(type.size() - 8, 8, "FcmError") == 0) code = JsonString(d, "errorCode");
        auto violations = d.is_object() ? d.find("fieldViolations") : d.end();
        if (d.is_object() && violations != d.end() && violations->is_array())
            for (const auto& v : *violations)
                if (JsonString(v, "field") == "message.token") tokenBlamed = true;
    }
}

}  // namespace

int ClassifyFcmV1Answer(long httpStatus, std::string_view body) {
    const nlohmann::json answer = ParseJson(body);
    // A 200 counts as sent only when the answer names the created message; an empty or foreign
    // body gives kFcmError.
    if (httpStatus == 200) return answer.is_object() && !JsonString(answer, "name").empty() ? kFcmSent : kFcmError;
    if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_object()) return kFcmError;
    const nlohmann::json& error = answer["error"];
    std::string code;
    bool tokenBlamed = false;
    ErrorDetails(error, code, tokenBlamed);
    // The general status stands in only when no FcmError detail gave a code. A 404 carrying just
    // the status NOT_FOUND thus ends as kFcmError and keeps the registration, while the code
    // UNREGISTERED drops it.
    if (code.empty()) code = JsonString(error, "status");
    if (code == "UNREGISTERED") return kFcmNotRegistered;
    if (code == "SENDER_ID_MISMATCH") return kFcmMismatchSender;
    // This code also covers faults in the payload, so the registration is dropped only when the
    // violated field or the message text points to the token.
    if (code == "INVALID_ARGUMENT") {
        const std::string message = JsonString(error, "message");
        if (tokenBlamed || message.find("registration token") != std::string::npos) return kFcmNotRegistered;
    }
    return kFcmError;
}

// Produces one v1 body per registration, since a v1 message has a single token.
// {"registration_ids":["a","b"],"data":{"n":5}} gives two messages, each with data {"n":"5"}.
// Legacy members other than registration_ids, to and data are not carried over. An empty list
// means that the input was no object or named no registration.
std::vector<std::string> FcmV1Messages(std::string_view legacyBody) {
    std::vector<std::string> out;
    const nlohmann::json legacy = ParseJson(legacyBody);
    if (!legacy.is_object()) return out;
    std::vector<std::string> tokens;
    // An array here takes precedence even when it is empty; "to" is looked at only when there is
    // no such array.
    if (auto ids = legacy.find("registration_ids"); ids != legacy.end() && ids->is_array()) {
        for (const auto& id : *ids)
            if (id.is_string() && !id.get<std::string>().empty()) tokens.push_back(id.get<std::string>());
    } else if (const std::string to = JsonString(legacy, "to"); !to.empty()) {
        tokens.push_back(to);
    }
    nlohmann::json data = nlohmann::json::object();
    if (auto d = legacy.find("data"); d != legacy.end() && d->is_object())
        for (auto it = d->begin(); it != d->end(); ++it)
            data[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    for (const auto& token : tokens) {
        nlohmann::json message = {{"message", {{"token", token}, {"data", data}}}};
        out.push_back(message.dump());
    }
    return out;
}

// Drops the old key and access token first, so a failed call leaves the client unconfigured rather
// than running on earlier credentials. For the same reason each failure after the key is parsed
// resets key_.
bool FcmV1Client::Configure(const FcmV1Settings& settings, std::string& error) {
    std::lock_guard<std::mutex> lock(lock_);
    key_.reset();
    OPENSSL_cleanse(accessToken_.data(), accessToken_.size());
    accessToken_.clear();
    accessExpires_ = 0;
    settings_ = settings;
    std::string text;
    if (!ReadKeyFile(settings.serviceAccountFile, text, error)) return false;
    nlohmann::json account = ParseJson(text);
    OPENSSL_cleanse(text.data(), text.size());
    const std::string where = " (" + settings.serviceAccountFile + ")";
    if (!account.is_object()) {
        error = "the service-account file is not JSON" + where;
        return false;
    }
    std::string pem = JsonString(account, "private_key");
    key_ = ParsePrivateKey(pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (account.contains("private_key") && account["private_key"].is_string()) {
        // get_ref reaches the string inside the parsed document, so the wipe hits the stored key
        // and not a copy. It throws on another type, hence the is_string test before it.
        std::string& inside = account["private_key"].get_ref<std::string&>();
        OPENSSL_cleanse(inside.data(), inside.size());
    }
    // A trial signature over a dummy claim shows at setup whether the key can sign with RS256; a
    // key of another kind is refused here instead of at the first push.
    if (!key_ || SignJwt({}, {{"iss", "x"}}, key_.get(), JwtAlgorithm::RS256).empty()) {
        key_.reset();
        error = "the service-account file holds no RSA private key" + where;
        return false;
    }
    clientEmail_ = JsonString(account, "client_email");
    keyId_ = JsonString(account, "private_key_id");
    if (clientEmail_.empty()) {
        key_.reset();
        error = "the service-account file names no client_email" + where;
        return false;
    }
    std::string project = settings.projectId.empty() ? JsonString(account, "project_id") : settings.projectId;
    if (!SafeProjectId(project)) {
        key_.reset();
        error = project.empty() ? "no project id: set ProjectId or use a key file that names project_id"
                                : "the project id holds characters a project id has not";
        return false;
    }
    std::string api = settings.apiUrl.empty() ? std::string(kFcmV1DefaultUrl) : settings.apiUrl;
    // The setting wins over the key file's token_uri, and the built-in address is the last resort.
    std::string tokenUrl = settings.tokenUrl;
    if (tokenUrl.empty()) tokenUrl = JsonString(account, "token_uri");
    if (tokenUrl.empty()) tokenUrl = kOAuthDefaultTokenUrl;
    if (!HttpsBase(api) || api.find_first_of("?#", 8) != std::string::npos) {
        key_.reset();
        error = "the Android send address is not an https address";
        return false;
    }
    if (!HttpsBase(tokenUrl)) {
        key_.reset();
        error = "the token address is not an https address";
        return false;
    }
    sendUrl_ = api + "/v1/projects/" + project + "/messages:send";
    tokenUrl_ = tokenUrl;
    HttpsOptions options;
    options.caFile = settings.caFile;
    options.connectTimeoutMs = settings.connectTimeoutMs;
    options.totalTimeoutMs = settings.totalTimeoutMs;
    send_.Configure(options);
    token_.Configure(options);
    return true;
}

bool FcmV1Client::Configured() const {
    std::lock_guard<std::mutex> lock(lock_);
    return key_ != nullptr;
}

// Returns the stored token while it is fresh, or trades a newly signed assertion for another one;
// renew skips the stored token. Needs a non-null key_. On failure the stored token and its expiry
// stay as they were.
bool FcmV1Client::AccessToken(bool renew, std::string& token, std::string& error) {
    const time_t now = std::time(nullptr);
    if (!renew && !accessToken_.empty() && now < accessExpires_) {
        token = accessToken_;
        return true;
    }
    nlohmann::json header = nlohmann::json::object();
    header["typ"] = "JWT";
    if (!keyId_.empty()) header["kid"] = keyId_;
    // The audience is the very address the request is posted to, and the assertion is valid for
    // one hour from now.
    const nlohmann::json claims = {{"iss", clientEmail_}, {"scope", kFcmScope}, {"aud", tokenUrl_},
                                   {"iat", int64_t(now)}, {"exp", int64_t(now) + 3600}};
    std::string assertion = SignJwt(header, claims, key_.get(), JwtAlgorithm::RS256);
    if (assertion.empty()) {
        error = "cannot sign the token request";
        return false;
    }
    // The grant type is percent-encoded by hand. The assertion needs no encoding, because a JWT
    // consists only of base64url characters and dots.
    std::string form = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
    OPENSSL_cleanse(assertion.data(), assertion.size());
    HttpsAnswer answer =
        token_.Post(tokenUrl_, {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, form);
    OPENSSL_cleanse(form.data(), form.size());
    if (!answer.transferred) {
        error = "token request: " + answer.error;
        return false;
    }
    nlohmann::json body = ParseJson(answer.body);
    OPENSSL_cleanse(answer.body.data(), answer.body.size());
    const std::string access = JsonString(body, "access_token");
    if (answer.status != 200 || access.empty()) {
        error = "the token endpoint refused the request: HTTP " + std::to_string(answer.status);
        const std::string why = JsonString(body, "error");
        // Only a short error code is quoted; the rest of the body stays out of the error text.
        if (!why.empty() && why.size() < 64) error += " (" + why + ")";
        return false;
    }
    // An hour is assumed when expires_in is missing or not an integer, and values below 1 are
    // raised to 1.
    long lifetime = 3600;
    if (body.contains("expires_in") && body["expires_in"].is_number_integer())
        lifetime = long(body["expires_in"].get<int64_t>());
    if (lifetime < 1) lifetime = 1;
    // Renewed before it expires: five minutes early, or after three quarters
    // of a short life.
    const long early = lifetime > 1200 ? 300 : lifetime / 4;
    OPENSSL_cleanse(accessToken_.data(), accessToken_.size());
    accessToken_ = access;
    accessExpires_ = now + lifetime - early;
    ++tokensFetched_;
    if (body.contains("access_token")) {
        // access was not empty, so this member is known to be a string and get_ref cannot throw.
        std::string& inside = body["access_token"].get_ref<std::string&>();
        OPENSSL_cleanse(inside.data(), inside.size());
    }
    token = accessToken_;
    return true;
}

// Posts one message at most three times: the first try, one more after a failed transfer and one
// more after a 401. Each flag is set once and never cleared, which ends the loop.
FcmOutcome FcmV1Client::SendOne(const std::string& message) {
    FcmOutcome out;
    bool renewed = false, reopened = false;
    for (;;) {
        std::string token, error;
        if (!AccessToken(renewed, token, error)) {
            out.result = kFcmError;
            // Without a token nothing was posted, so the outcome is marked like a lost transfer
            // and says nothing about the registration.
            out.transferFailed = true;
            out.error = error;
            return out;
        }
        std::vector<std::string> headers = {"Content-Type: application/json; charset=UTF-8",
                                            "Authorization: Bearer " + token};
        OPENSSL_cleanse(token.data(), token.size());
        HttpsAnswer answer = send_.Post(sendUrl_, headers, message);
        for (auto& h : headers) OPENSSL_cleanse(h.data(), h.size());
        if (!answer.transferred) {
            // A timeout is not tried again, so an unresponsive service is not waited for twice.
            if (!reopened && !answer.timedOut) {
                reopened = true;  // a connection the service closed is opened again once
                continue;
            }
            // Nothing came back to judge by: not delivered (an error), but
            // nothing speaks against the registration either.
            out.result = kFcmError;
            out.transferFailed = true;
            out.error = answer.error;
            return out;
        }
        out.httpStatus = answer.status;
        // A second 401 falls through to the classification below. renewed stays true, so a
        // reconnect after this point fetches a fresh token once more.
        if (answer.status == 401 && !renewed) {
            renewed = true;  // the token was revoked or expired early
            continue;
        }
        out.result = ClassifyFcmV1Answer(answer.status, answer.body);
        if (out.result != kFcmSent) {
            const nlohmann::json body = ParseJson(answer.body);
            std::string status;
            if (body.is_object() && body.contains("error")) status = JsonString(body["error"], "status");
            out.error = "the service answered HTTP " + std::to_string(answer.status) +
                        (status.empty() || status.size() > 64 ? std::string() : " (" + status + ")");
        }
        return out;
    }
}

FcmOutcome FcmV1Client::Send(std::string_view legacyBody) {
    // Held across all the posts, so another Send or a Configure waits until the whole list is done
    // and cannot swap the key or addresses midway.
    std::lock_guard<std::mutex> lock(lock_);
    FcmOutcome out;
    if (!key_) {
        out.result = kFcmError;
        out.error = "no service account is set up for the Android push service";
    } else {
        const std::vector<std::string> messages = FcmV1Messages(legacyBody);
        if (messages.empty()) {
            out.result = kFcmError;
            out.error = "the notification is not a JSON object with a registration id";
        }
        for (const auto& m : messages) {
            FcmOutcome one = SendOne(m);
            // The first failure is kept and the remaining messages are still sent: results of
            // sent, not registered, error report not registered. When all succeed, out keeps its
            // defaults, so httpStatus remains 0.
            if (one.result != kFcmSent && out.result == kFcmSent) out = one;
        }
    }
    if (out.result != kFcmSent) std::fprintf(stderr, "fcm: %s\n", out.error.c_str());
    return out;
}

FcmV1Client& ProcessFcmV1Client() {
    static FcmV1Client client;
    return client;
}

}  // namespace qp::push
