// Android push client over the service's HTTP v1 send interface:
// POST <base>/v1/projects/<project>/messages:send with a bearer access
// token. The token comes from the OAuth 2.0 token endpoint in exchange for
// an RS256-signed assertion made with the service account's private key
// (the service-account key file); it is kept until shortly before it
// expires, and fetched anew once when the service calls it invalid.
//
// The program hands over the body it always built for the older interface
// ({"registration_ids":[...],"data":{...}}); each registration id becomes
// one v1 message whose "data" carries the same fields (as texts, which is
// what v1 data values are). The answers map to the same FcmResult values.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "linklib/push/fcm_client.h"
#include "linklib/push/https_session.h"
#include "linklib/push/push_keys.h"

namespace qp::push {

constexpr const char* kFcmV1DefaultUrl = "https://fcm.googleapis.com";
constexpr const char* kOAuthDefaultTokenUrl = "https://oauth2.googleapis.com/token";
constexpr const char* kFcmScope = "https://www.googleapis.com/auth/firebase.messaging";

struct FcmV1Settings {
    std::string serviceAccountFile;  // the service account's JSON key file
    std::string projectId;           // empty: the key file's project_id
    std::string apiUrl;              // https base of the send interface; empty: the service's
    std::string tokenUrl;            // OAuth token endpoint; empty: the key file's token_uri, else Google's
    std::string caFile;              // trusted roots; empty: the system's store
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
};

// The result of one v1 answer (status and body).
int ClassifyFcmV1Answer(long httpStatus, std::string_view body);

// The program's older-interface body as v1 request bodies, one per
// registration id ({"message":{"token":...,"data":{...}}}). Empty when the
// body is not such a JSON object or names no registration.
std::vector<std::string> FcmV1Messages(std::string_view legacyBody);

class FcmV1Client {
public:
    // Reads and checks the service-account key file (mode 0600, a JSON
    // object with client_email and an RSA private_key) and the addresses.
    // No traffic. False with error set (never the key) when unusable.
    bool Configure(const FcmV1Settings& settings, std::string& error);
    bool Configured() const;

    FcmOutcome Send(std::string_view legacyBody);
    int Push(std::string_view legacyBody) { return Send(legacyBody).result; }

    // How many access tokens were fetched (for diagnostics).
    int TokensFetched() const { return tokensFetched_; }

private:
    bool AccessToken(bool renew, std::string& token, std::string& error);
    FcmOutcome SendOne(const std::string& message);

    mutable std::mutex lock_;  // one send at a time
    FcmV1Settings settings_;
    std::string sendUrl_, tokenUrl_, clientEmail_, keyId_;
    PKey key_;
    std::string accessToken_;
    time_t accessExpires_ = 0;
    int tokensFetched_ = 0;
    HttpsSession send_, token_;
};

FcmV1Client& ProcessFcmV1Client();

}  // namespace qp::push
