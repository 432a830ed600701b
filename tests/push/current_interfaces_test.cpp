// The push clients over the services' current interfaces, against loopback
// HTTP/2 fakes of Apple's provider interface and of Google's token endpoint
// and HTTP v1 send interface (tests/push/service_fakes.h), trusted through
// the test CA.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "linklib/push/apns_provider.h"
#include "linklib/push/fcm_v1.h"
#include "tests/push/service_fakes.h"
#include "tests/push/test_pki.h"

using namespace qp::push;
using pushtest::AppleService;
using pushtest::GoogleService;
using pushtest::TestPki;

namespace {

// Each is 64 hex digits, the 32 bytes of a device token. They are in lower case because the tests
// compare them as text with what Hex() makes of a record.
const char kToken[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
const char kOther[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const char kPayload[] =
    R"({"aps":{"alert":{"title":"10.0.0.1","body":"[CAR1]-2026/12/17 20:00:00-Alarm->CH1"},"badge":1,"sound":"default","content-available":1,"mutable-content":1}, "videoExisted":0, "path":"", "totalChannels":4})";

// The condition is tried before the clock is read, so one that already holds returns true without
// a sleep. It runs on the caller's thread every 10 ms, so a condition that reads a fake's state
// has to take the fake's lock itself.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The next whole second has begun (tokens carry their time in seconds).
void NextSecond() {
    const time_t now = std::time(nullptr);
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
    // failed but runs on.
    ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) > now; }));
}

pushtest::H2FakeConfig ServerConfig(bool askClientCert = false) {
    pushtest::H2FakeConfig c;
    c.certFile = TestPki::Get().serverCert;
    c.keyFile = TestPki::Get().serverKey;
    if (askClientCert) c.clientCaFile = TestPki::Get().caCert;
    return c;
}

// Holds the two public keys and frees them at its end, so it must not be copied. Tests declare it
// before the fake, which is therefore destroyed first and does not outlive the key it was given.
struct Keys {
    EVP_PKEY* token = pushtest::LoadPublicKey(TestPki::Get().appleTokenPublic);
    EVP_PKEY* account = pushtest::LoadPublicKey(TestPki::Get().accountPublic);
    ~Keys() {
        EVP_PKEY_free(token);
        EVP_PKEY_free(account);
    }
};

// The ids and the topic are read from the fake itself, so client and service agree; a test that
// wants a mismatch changes the returned settings.
ApnsProviderSettings TokenSettings(const AppleService& apple) {
    ApnsProviderSettings s;
    s.tokenKeyFile = TestPki::Get().appleTokenKey;
    s.keyId = apple.keyId;
    s.teamId = apple.teamId;
    s.topic = apple.topic;
    s.caFile = TestPki::Get().caCert;
    return s;
}

std::vector<uint8_t> ReadRecord(ApnsProvider& p, int* n) {
    // A record is 38 bytes: 4 of time, 2 of token length and 32 of token. The count goes back
    // through n, where 0 means the list has no more records.
    std::vector<uint8_t> r(38);
    *n = p.ReadInactive(r.data(), int(r.size()));
    return r;
}

// The bytes are widened before the shift, as a first byte of 0x80 or more would not fit a signed
// int shifted by 24. Bytes 65 53 f1 00 give 1700000000.
uint32_t BigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Makes a private copy whose mode a test may change without touching the shared key files. The
// permissions call replaces the whole mode, so neither the source's mode nor the umask shows in
// the result.
std::string Copy(const std::string& from, const std::string& name, std::filesystem::perms perms) {
    const std::string to = std::filesystem::path(TestPki::Get().dir) / name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, perms);
    return to;
}

// These are modes 0600 and 0644; the tests look for the second as text in the error message.
constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
constexpr auto kReadableByOthers = kOwnerOnly | std::filesystem::perms::group_read | std::filesystem::perms::others_read;

}  // namespace

// ---- Apple --------------------------------------------------------------------------

TEST(ApnsProvider, TokenAuthenticatedNotificationsShareOneConnection) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig());
    ApnsProvider p;
    p.SetSettings(TokenSettings(apple));
    ASSERT_TRUE(p.Init(apple.server->Url(), "/nonexistent.pem"));  // the PEM is not needed with a token key
    ASSERT_TRUE(p.Push(kToken, kPayload));
    // Spaces between the byte pairs and upper-case digits name the same device.
    std::string spaced;
    // Takes two digits at a time from i = 0 to 62, giving 32 pairs each followed by a space, the
    // last one included: 96 characters for 64 digits.
    for (int i = 0; i < 64; i += 2) spaced += std::string(kOther + i, 2) + " ";
    for (char& c : spaced) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(p.Push(spaced, kPayload));
    auto d = apple.Delivery();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].token, kToken);
    // The service must see the plain lower-case form, although the push was given the spaced
    // upper-case one.
    EXPECT_EQ(d[1].token, kOther);
    EXPECT_EQ(d[0].payload, nlohmann::json::parse(kPayload));
    EXPECT_EQ(d[0].headers["apns-topic"], apple.topic);
    EXPECT_EQ(d[0].headers["apns-push-type"], "alert");
    EXPECT_EQ(d[0].headers["apns-priority"], "10");
    EXPECT_EQ(apple.server->Connections(), 1);  // one long-lived connection
    EXPECT_EQ(d[1].connection, d[0].connection);
    EXPECT_TRUE(apple.refusals.empty());
}

TEST(ApnsProvider, CertificateAuthentication) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig(true));
    apple.certificateAuth = true;
    ApnsProviderSettings s;
    s.caFile = TestPki::Get().caCert;
    s.topic = apple.topic;
    ApnsProvider p;
    p.SetSettings(s);
    // A certificate of another CA is asked for and refused by the service.
    ASSERT_TRUE(p.Init(apple.server->Url(), TestPki::Get().strangerPem));
    // Init accepts this file because certificate and key belong together; the refusal can only
    // show once Push talks to the service.
    EXPECT_FALSE(p.Push(kToken, kPayload));
    ASSERT_TRUE(p.Init(apple.server->Url(), TestPki::Get().clientPem));
    ASSERT_TRUE(p.Push(kToken, kPayload));
    ASSERT_EQ(apple.Delivery().size(), 1u);
    // With a certificate the TLS session proves who the client is, so no provider token may be
    // sent as well.
    EXPECT_EQ(apple.Delivery()[0].headers.count("authorization"), 0u);
    // A file without its key, or with a key of another certificate, does not make a client.
    EXPECT_FALSE(p.Init(apple.server->Url(), TestPki::Get().certOnlyPem));
    EXPECT_FALSE(p.Init(apple.server->Url(), TestPki::Get().mismatchedPem));
    // The certificate is the one that worked above, so what Init refuses here is the plain http
    // address.
    EXPECT_FALSE(p.Init("http://127.0.0.1:1", TestPki::Get().clientPem));
}

TEST(ApnsProvider, UnregisteredAndBadTokensBecomeInactiveRecords) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig());
    // In milliseconds, as the service reports it. Divided by 1000 it becomes 1700000000 in the
    // record, and the last 123 ms are dropped.
    const long long stopped = 1700000000123LL;
    apple.answers[kToken] = {410, "Unregistered", stopped};
    apple.answers[kOther] = {400, "BadDeviceToken", -1};
    ApnsProvider p;
    p.SetSettings(TokenSettings(apple));
    ASSERT_TRUE(p.Init(apple.server->Url(), ""));
    // The times before and after the pushes bracket the moment of the answer, so the check on the
    // second record holds however long the pushes take.
    const uint32_t before = uint32_t(std::time(nullptr));
    // Push reports success for a token the service calls dead: the outcome is passed on through
    // the inactive list, not as a failure.
    EXPECT_TRUE(p.Push(kToken, kPayload));
    EXPECT_TRUE(p.Push(kOther, kPayload));
    const uint32_t after = uint32_t(std::time(nullptr));
    EXPECT_EQ(p.PendingInactive(), 2u);
    // The list is read between Begin and End, one record per call in the order of the refusals.
    // Once End has been called after a full read, nothing is pending.
    ASSERT_TRUE(p.BeginInactiveList());
    int n = 0;
    auto r = ReadRecord(p, &n);
    ASSERT_EQ(n, 38);
    EXPECT_EQ(BigEndian(r.data()), uint32_t(stopped / 1000));  // the service's milliseconds as seconds
    // The token length as two big-endian bytes: 0 * 256 + 32 = 32.
    EXPECT_EQ(r[4], 0);
    EXPECT_EQ(r[5], 32);
    EXPECT_EQ(Hex(r.data() + 6, 32), kToken);
    r = ReadRecord(p, &n);
    ASSERT_EQ(n, 38);
    EXPECT_GE(BigEndian(r.data()), before);  // a bad token is dated when the answer came
    EXPECT_LE(BigEndian(r.data()), after);
    EXPECT_EQ(Hex(r.data() + 6, 32), kOther);
    ReadRecord(p, &n);
    EXPECT_EQ(n, 0);
    p.EndInactiveList();
    EXPECT_EQ(p.PendingInactive(), 0u);

    // Any other refusal is a failed push and no record.
    apple.answers[kToken] = {400, "DeviceTokenNotForTopic", -1};
    // The status is 400 as it was for BadDeviceToken, so the reason text and not the status
    // decides whether a token becomes inactive.
    EXPECT_FALSE(p.Push(kToken, kPayload));
    EXPECT_NE(p.LastError().find("DeviceTokenNotForTopic"), std::string::npos);
    EXPECT_EQ(p.PendingInactive(), 0u);
}

TEST(ApnsProvider, ExpiredProviderTokenIsRenewed) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig());
    ApnsProvider p;
    p.SetSettings(TokenSettings(apple));
    ASSERT_TRUE(p.Init(apple.server->Url(), ""));
    ASSERT_TRUE(p.Push(kToken, kPayload));
    // The service now calls every token issued up to now expired.
    NextSecond();
    {
        std::lock_guard<std::mutex> lock(apple.m);
        // If the first token was issued at second 100, the wait above reaches 101 and the limit
        // becomes 100, which refuses that token. The next wait reaches 102, so a token made then
        // lies past the limit.
        apple.rejectIssuedUpTo = std::time(nullptr) - 1;
    }
    NextSecond();
    // Refusal, renewal and second attempt all happen inside this one call. The service has then
    // seen three requests but two different tokens, hence two bearers and one refusal.
    ASSERT_TRUE(p.Push(kToken, kPayload));
    EXPECT_EQ(apple.Delivery().size(), 2u);
    ASSERT_EQ(apple.refusals.size(), 1u);
    EXPECT_EQ(apple.refusals[0], "ExpiredProviderToken");
    EXPECT_EQ(apple.bearers.size(), 2u);

    // Renewed before its age runs out, without a refusal.
    ApnsProviderSettings s = TokenSettings(apple);
    s.tokenRenewSeconds = 1;
    p.SetSettings(s);
    ASSERT_TRUE(p.Init(apple.server->Url(), ""));
    ASSERT_TRUE(p.Push(kToken, kPayload));
    NextSecond();
    // The token is at least a second old by now, which is its whole allowed age. Both pushes since
    // the new Init bring a new token, 2 + 2 = 4 bearers, while the refusals stay at one.
    ASSERT_TRUE(p.Push(kToken, kPayload));
    EXPECT_EQ(apple.refusals.size(), 1u);
    EXPECT_EQ(apple.bearers.size(), 4u);
}

TEST(ApnsProvider, ConnectionClosedByTheServiceIsReopened) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig());
    ApnsProvider p;
    p.SetSettings(TokenSettings(apple));
    ASSERT_TRUE(p.Init(apple.server->Url(), ""));
    ASSERT_TRUE(p.Push(kToken, kPayload));
    // Dropped while idle, without a word.
    apple.server->DropConnections();
    ASSERT_TRUE(p.Push(kToken, kPayload));
    // Closed with GOAWAY after each answer.
    {
        std::lock_guard<std::mutex> lock(apple.m);
        apple.goAwayAfterEach = true;
    }
    ASSERT_TRUE(p.Push(kToken, kPayload));
    ASSERT_TRUE(p.Push(kToken, kPayload));
    EXPECT_EQ(apple.Delivery().size(), 4u);
    // The first push uses connection 1, which is dropped. The second and third use connection 2,
    // closed after the third's answer, and the fourth opens connection 3.
    EXPECT_EQ(apple.server->Connections(), 3);
}

TEST(ApnsProvider, KeyFilesReadableByOthersAreRefused) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig());
    ApnsProviderSettings s = TokenSettings(apple);
    s.tokenKeyFile = Copy(TestPki::Get().appleTokenKey, "open.p8", kReadableByOthers);
    ApnsProvider p;
    p.SetSettings(s);
    EXPECT_FALSE(p.Init(apple.server->Url(), ""));
    const std::string error = p.LastError();
    EXPECT_NE(error.find("open.p8"), std::string::npos) << error;
    EXPECT_NE(error.find("0644"), std::string::npos) << error;
    // A PEM key's header line contains this word, so finding it would mean that key text had
    // leaked into the message.
    EXPECT_EQ(error.find("PRIVATE"), std::string::npos);
    EXPECT_FALSE(p.Push(kToken, kPayload));
    std::filesystem::permissions(s.tokenKeyFile, kOwnerOnly);
    // Only the mode has changed since the refused Init, which shows that the mode was the reason.
    EXPECT_TRUE(p.Init(apple.server->Url(), ""));

    // The certificate's file too.
    ApnsProviderSettings c;
    c.caFile = TestPki::Get().caCert;
    p.SetSettings(c);
    EXPECT_FALSE(p.Init(apple.server->Url(), Copy(TestPki::Get().clientPem, "open.pem", kReadableByOthers)));
    EXPECT_NE(p.LastError().find("open.pem"), std::string::npos);
    // A token key without its ids is no credential.
    s.keyId.clear();
    p.SetSettings(s);
    // The key file is owner-only by now, so the empty key id is what Init refuses.
    EXPECT_FALSE(p.Init(apple.server->Url(), ""));
}

TEST(ApnsProvider, UntrustedServiceGetsNothing) {
    Keys keys;
    AppleService apple(keys.token, ServerConfig());
    ApnsProviderSettings s = TokenSettings(apple);
    s.caFile = TestPki::Get().otherCaCert;
    ApnsProvider p;
    p.SetSettings(s);
    ASSERT_TRUE(p.Init(apple.server->Url(), ""));
    // Init has passed because it does not contact the service. The certificate check fails when
    // Push connects, before a notification can be delivered.
    EXPECT_FALSE(p.Push(kToken, kPayload));
    EXPECT_TRUE(apple.Delivery().empty());
}

// ---- Android ------------------------------------------------------------------------

namespace {

// videoExisted and totalChannels are numbers here and must arrive as the texts "1" and "4". The
// device token stands both in registration_ids and inside data.
const char kLegacyBody[] =
    R"({"registration_ids":["fcm-east_Token:APA91b.x1"],"data":{"title":"10.0.0.1","message":"[CAR1]-2026/12/17 20:00:00-Alarm->CH1","videoExisted":1,"path":"CAR1/clip","car_id":"CAR1","time":"2026/12/17 20:00:00","token":"fcm-east_Token:APA91b.x1","totalChannels":4}})";

// Writes the account file anew on each call. The token address comes from that file and the send
// address from apiUrl, and both lead to the same fake server. A test that alters the file passes
// its own name.
FcmV1Settings AccountSettings(GoogleService& google, const std::string& name = "account.json") {
    const std::string path = std::filesystem::path(TestPki::Get().dir) / name;
    pushtest::WriteServiceAccount(path, google.TokenUrl(), google.projectId, google.clientEmail, google.keyId);
    FcmV1Settings s;
    s.serviceAccountFile = path;
    s.apiUrl = google.server->Url();
    s.caFile = TestPki::Get().caCert;
    return s;
}

// The Google fakes and a client configured for them.
struct FcmV1Test : ::testing::Test {
    // Member order matters: google is built from keys, so keys must come first, and it is then
    // also destroyed last.
    Keys keys;
    GoogleService google{keys.account, ServerConfig()};
    FcmV1Client c;
    std::string error;
    void Configure(const FcmV1Settings& s) { ASSERT_TRUE(c.Configure(s, error)) << error; }
};

}  // namespace

TEST_F(FcmV1Test, MessageCarriesTheProgramsFieldsAsTexts) {
    Configure(AccountSettings(google));
    EXPECT_EQ(c.Push(kLegacyBody), kFcmSent);
    EXPECT_EQ(c.Push(kLegacyBody), kFcmSent);
    auto d = google.Delivery();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].token, "fcm-east_Token:APA91b.x1");
    const nlohmann::json expected = {{"title", "10.0.0.1"}, {"message", "[CAR1]-2026/12/17 20:00:00-Alarm->CH1"},
                                     {"videoExisted", "1"}, {"path", "CAR1/clip"}, {"car_id", "CAR1"},
                                     {"time", "2026/12/17 20:00:00"}, {"token", "fcm-east_Token:APA91b.x1"},
                                     {"totalChannels", "4"}};
    EXPECT_EQ(d[0].data, expected);
    EXPECT_EQ(c.TokensFetched(), 1);  // the access token is kept
    EXPECT_EQ(google.server->Connections(), 2);  // one to the token endpoint's path, one to send (each session its own)
    // The streamed text is evaluated only when the check fails, that is when refusals has an
    // element, so index 0 exists.
    EXPECT_TRUE(google.refusals.empty()) << google.refusals[0];
    // Not the program's body: nothing is sent.
    EXPECT_EQ(c.Push("not json"), kFcmError);
    EXPECT_EQ(c.Push(R"({"data":{}})"), kFcmError);
}

TEST_F(FcmV1Test, AnswersMapToTheResults) {
    Configure(AccountSettings(google));
    struct Case {
        GoogleService::Refusal refusal;
        int result;
    };
    // The two INVALID_ARGUMENT rows differ only in the last flag, which says whether the answer
    // blames the token. Only then does a 400 count as not registered; otherwise it is a plain
    // error.
    const Case cases[] = {
        {{404, "NOT_FOUND", "UNREGISTERED", false}, kFcmNotRegistered},
        {{400, "INVALID_ARGUMENT", "INVALID_ARGUMENT", true}, kFcmNotRegistered},
        {{400, "INVALID_ARGUMENT", "INVALID_ARGUMENT", false}, kFcmError},
        {{403, "PERMISSION_DENIED", "SENDER_ID_MISMATCH", false}, kFcmMismatchSender},
        {{429, "RESOURCE_EXHAUSTED", "QUOTA_EXCEEDED", false}, kFcmError},
        {{503, "UNAVAILABLE", "UNAVAILABLE", false}, kFcmError},
        {{500, "INTERNAL", "INTERNAL", false}, kFcmError},
    };
    for (const auto& k : cases) {
        {
            std::lock_guard<std::mutex> lock(google.m);
            google.answers["fcm-east_Token:APA91b.x1"] = k.refusal;
        }
        EXPECT_EQ(c.Push(kLegacyBody), k.result) << k.refusal.errorCode << " " << k.refusal.blameToken;
    }
    EXPECT_TRUE(google.Delivery().empty());
}

TEST_F(FcmV1Test, AccessTokenRenewedBeforeItExpiresAndWhenRefused) {
    {
        std::lock_guard<std::mutex> lock(google.m);
        // Has to be set before the first push, which is when the access token is fetched.
        google.tokenLifetime = 4;
    }
    Configure(AccountSettings(google));
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    std::string first;
    {
        std::lock_guard<std::mutex> lock(google.m);
        first = google.issuedOrder.at(0);
    }
    // Once the service's own clock has the first token expired, the next
    // message goes with a new one.
    ASSERT_TRUE(WaitFor([&] {
        // The lock is taken anew for each try and released between tries, so the fake is not held
        // up during the wait.
        std::lock_guard<std::mutex> lock(google.m);
        return google.issued[first] <= std::time(nullptr);
    }));
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    EXPECT_EQ(c.TokensFetched(), 2);
    // A token the service no longer takes is replaced once.
    {
        std::lock_guard<std::mutex> lock(google.m);
        google.tokenLifetime = 3599;
    }
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    google.RevokeTokens();
    const int refusedBefore = google.unauthenticated;
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    // Exactly one attempt is refused; the same Push then fetches a new token and sends again, so
    // its caller sees only success.
    EXPECT_EQ(google.unauthenticated, refusedBefore + 1);
    EXPECT_EQ(google.Delivery().size(), 4u);
}

TEST_F(FcmV1Test, ConnectionClosedByTheServiceIsReopened) {
    Configure(AccountSettings(google));
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    google.server->DropConnections();
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    {
        std::lock_guard<std::mutex> lock(google.m);
        google.goAwayAfterEach = true;
    }
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);
    // Four pushes and four deliveries: reopening a connection neither loses a message nor sends
    // one twice.
    EXPECT_EQ(google.Delivery().size(), 4u);
}

TEST_F(FcmV1Test, ServiceThatNeverAnswersIsAnError) {
    FcmV1Settings s = AccountSettings(google);
    s.totalTimeoutMs = 1500;
    Configure(s);
    ASSERT_EQ(c.Push(kLegacyBody), kFcmSent);  // the token is fetched while the service answers
    {
        std::lock_guard<std::mutex> lock(google.m);
        google.hold = true;
    }
    // Send is used instead of Push because its outcome also carries transferFailed, which tells a
    // missing answer from a refusal.
    const FcmOutcome out = c.Send(kLegacyBody);
    EXPECT_EQ(out.result, kFcmError);
    EXPECT_TRUE(out.transferFailed);
    // Ends the hold before the fixture destroys the fake.
    google.Release();
}

TEST_F(FcmV1Test, ServiceAccountFileIsChecked) {
    FcmV1Settings s = AccountSettings(google, "open.json");
    std::filesystem::permissions(s.serviceAccountFile, kReadableByOthers);
    EXPECT_FALSE(c.Configure(s, error));
    EXPECT_NE(error.find("open.json"), std::string::npos) << error;
    EXPECT_NE(error.find("0644"), std::string::npos) << error;
    EXPECT_EQ(error.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(c.Push(kLegacyBody), kFcmError);
    // A refused configuration leaves the client unable to send, and not even the token endpoint is
    // contacted.
    EXPECT_EQ(google.server->Connections(), 0);

    std::filesystem::permissions(s.serviceAccountFile, kOwnerOnly);
    FcmV1Settings bad = s;
    bad.apiUrl = "http://127.0.0.1:1";
    EXPECT_FALSE(c.Configure(bad, error));
    bad = s;
    // The project id is part of the send address's path, so slashes and dots in it could lead to
    // another path.
    bad.projectId = "a/../../b";
    EXPECT_FALSE(c.Configure(bad, error));
    // Still valid JSON with both fields present, so the check gets as far as the key itself, and
    // the error has to name it.
    pushtest::WriteFile(s.serviceAccountFile, "{\"client_email\":\"x@y\",\"private_key\":\"none\"}");
    EXPECT_FALSE(c.Configure(s, error));
    EXPECT_NE(error.find("RSA private key"), std::string::npos) << error;
}
