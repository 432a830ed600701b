// Loopback fakes of the push services' current interfaces, on the HTTP/2
// fake server, that check what the real services check:
//  - Apple's provider interface: POST /3/device/<token>, the apns-topic,
//    apns-push-type and apns-priority headers, and either a client
//    certificate of the test CA or an ES256 bearer token whose key id, team
//    and age are checked and whose signature is verified against the test
//    token key; the body a JSON object with "aps" of at most 4096 bytes.
//  - Google's OAuth 2.0 token endpoint (an RS256 assertion of the service
//    account, verified against its public key, with the right audience,
//    scope and lifetime) and the HTTP v1 send interface (the project's path,
//    a bearer token it issued that has not expired, a message with a token
//    and data whose values are all texts).
// Answers per device token can be set to the services' refusals.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/push/h2_fake_server.h"

namespace pushtest {

// Verifies a JWT's signature with key (ES256 or RS256 as alg says) and
// returns its header and claims; false when it is malformed or the
// signature does not verify.
bool VerifyJwt(const std::string& jwt, EVP_PKEY* key, const std::string& alg, nlohmann::json& header,
               nlohmann::json& claims);

struct AppleService {
    struct Delivered {
        std::string token;
        nlohmann::json payload;
        std::map<std::string, std::string> headers;
        int connection = 0;
    };
    struct Refusal {
        int status = 410;
        std::string reason = "Unregistered";
        long long timestampMs = -1;  // -1: none in the answer
    };

    std::string topic = "com.quorvel.phone";
    std::string keyId = "ABC123DEFG", teamId = "TEAM987654";
    bool certificateAuth = false;       // a client certificate instead of a bearer token
    time_t rejectIssuedUpTo = 0;        // tokens issued at or before this time are "expired"
    bool goAwayAfterEach = false;
    bool hold = false;                  // requests wait until released

    std::mutex m;
    std::condition_variable cv;
    std::vector<Delivered> delivered;
    std::vector<std::string> refusals;  // reasons of the refusals given
    std::set<std::string> bearers;      // distinct bearer tokens seen
    std::map<std::string, Refusal> answers;  // per device token
    int held = 0;
    std::unique_ptr<H2FakeServer> server;

    AppleService(EVP_PKEY* tokenPublicKey, const H2FakeConfig& config);
    ~AppleService();
    H2Response Answer(const H2Request& r);
    std::vector<Delivered> Delivery();
    void Release();

private:
    EVP_PKEY* key_;
};

struct GoogleService {
    struct Delivered {
        std::string token;
        nlohmann::json data;
        int connection = 0;
    };
    struct Refusal {
        int status = 404;
        std::string status_text = "NOT_FOUND";
        std::string errorCode = "UNREGISTERED";
        bool blameToken = false;        // a BadRequest detail naming message.token
    };

    std::string projectId = "quorvel-test";
    std::string clientEmail = "push@quorvel-test.iam.gserviceaccount.com";
    std::string keyId = "0123456789abcdef";
    long tokenLifetime = 3599;
    bool hold = false;                  // send requests wait until released
    bool goAwayAfterEach = false;

    std::mutex m;
    std::condition_variable cv;
    std::vector<Delivered> delivered;
    std::vector<std::string> refusals;
    std::map<std::string, time_t> issued;    // access token -> expiry
    std::vector<std::string> issuedOrder;
    int unauthenticated = 0;                 // send requests refused for their token
    std::map<std::string, Refusal> answers;  // per registration token
    int held = 0;
    std::unique_ptr<H2FakeServer> server;

    GoogleService(EVP_PKEY* accountPublicKey, const H2FakeConfig& config);
    ~GoogleService();
    std::string TokenUrl() const { return server->Url() + "/token"; }
    H2Response Answer(const H2Request& r);
    std::vector<Delivered> Delivery();
    void RevokeTokens();
    void Release();

private:
    H2Response Token(const H2Request& r);
    H2Response Send(const H2Request& r);
    EVP_PKEY* key_;
};

}  // namespace pushtest
