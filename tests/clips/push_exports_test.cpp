// The link library's push exports reach the loopback TLS and HTTPS fakes:
// the program's calls go through the library's process-wide clients with
// the trusted roots and the Android endpoint it sets.
#include "linklib/halcyra/halcyra.h"
#include "tests/push/fake_tls_server.h"
#include "tests/push/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using pushtest::FakeTlsConfig;
using pushtest::FakeTlsServer;
using pushtest::TestPki;

namespace {

// 64 hex digits in both letter cases make 32 token bytes. The first pair gives 0x01 and the last
// gives 0xFF, which the frame test looks for at the two ends of the token.
const char* kToken = "0123456789abcdef0123456789ABCDEF00112233445566778899aabbccddeeff";

// Frames are appended by the fake server's handler and read by the test, so both sides go through
// m. The handler keeps a pointer to this object: declare the recorder before the server that uses
// it, so that it is destroyed later.
struct Recorder {
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;

    FakeTlsServer::Handler Gateway() {
        return [this](SSL* ssl, int) {
            for (;;) {
                // The fixed part of a frame is 37 bytes, and its last two hold the payload length,
                // high byte first. For 0x00 0x64 that gives 100, so the frame grows to 137 bytes
                // before the payload is read behind the header. A frame cut short ends the handler
                // and is not recorded.
                std::vector<uint8_t> frame(37);
                if (!pushtest::ReadExact(ssl, frame.data(), 37)) return;
                const int n = (frame[35] << 8) | frame[36];
                frame.resize(37 + size_t(n));
                if (n && !pushtest::ReadExact(ssl, frame.data() + 37, n)) return;
                std::lock_guard<std::mutex> lock(m);
                frames.push_back(frame);
            }
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return frames.size();
    }
    // Polls because a push can return before the handler has stored its frame. Count takes m
    // itself, so the caller must not hold it here. The last Count lets a frame that arrives right
    // at the deadline still pass.
    bool WaitFor(size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (Count() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Count() >= n;
    }
};

FakeTlsConfig ServerConfig(bool clientCert) {
    FakeTlsConfig c;
    c.certFile = TestPki::Get().serverCert;
    c.keyFile = TestPki::Get().serverKey;
    if (clientCert) c.clientCaFile = TestPki::Get().caCert;
    return c;
}

// An HTTPS stand-in of the Android push service: one answer for every
// request, and the request bodies and header blocks it saw.
struct FakeAndroidService {
    std::mutex m;
    std::vector<std::string> heads, bodies;
    int status = 200;
    std::string answer;
    // Must stay the last member: the mutex, status and answer then exist before a request can
    // reach Serve, and the server is destroyed before them.
    FakeTlsServer server{ServerConfig(false), [this](SSL* ssl, int) { Serve(ssl); }};

    void Serve(SSL* ssl) {
        std::string head;
        char c;
        // Reads one byte at a time so that nothing of the body is consumed with the header block.
        // A block of more than 65536 bytes ends the connection without an answer.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!pushtest::ReadExact(ssl, &c, 1) || head.size() > 65536) return;
            head += c;
        }
        size_t length = 0;
        auto pos = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: " with its blank. Without that header the length
        // stays 0 and an empty body is recorded.
        if (pos != std::string::npos) length = std::stoul(head.substr(pos + 16));
        std::string body(length, '\0');
        if (length && !pushtest::ReadExact(ssl, body.data(), int(length))) return;
        std::string reply;
        {
            // Recording the request and building the reply share one lock, so status and answer
            // belong to the same case. The slow write to the peer happens after the lock is
            // released.
            std::lock_guard<std::mutex> lock(m);
            heads.push_back(head);
            bodies.push_back(body);
            reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        }
        pushtest::WriteAll(ssl, reply.data(), int(reply.size()));
    }
    std::string Endpoint() const { return "https://" + server.HostPort() + "/fcm/send"; }
};

// Builds the answer for a single registration, so failure must be 0 or 1. Answer(1, 0,
// "NotRegistered") gives success 0, failure 1 and a result holding only the error; Answer(0, 1)
// gives success 1 with canonical_ids 1 and a message id.
std::string Answer(int failure, int canonical, const std::string& error = "") {
    std::string result = error.empty() ? R"({"message_id":"0:1"})" : R"({"error":")" + error + R"("})";
    return R"({"multicast_id":1,"success":)" + std::to_string(1 - failure) + R"(,"failure":)" +
           std::to_string(failure) + R"(,"canonical_ids":)" + std::to_string(canonical) + R"(,"results":[)" +
           result + "]}";
}

// The older interfaces these tests speak (the current ones are the default).
bool UseLegacyInterfaces() {
    PushSettings s{};
    s.size = sizeof s;
    s.appleInterface = "legacy";
    s.androidInterface = "legacy";
    return zSetPushSettings(&s);
}

}  // namespace

// Runs first: nothing is initialised yet in this process.
TEST(PushExports, GatewayCallsBeforeInitFail) {
    EXPECT_FALSE(zConnectAPNs());
    EXPECT_FALSE(zAPNPush(kToken, "{}"));
    char buf[38];
    EXPECT_LE(zGetInactiveTokenList(buf, sizeof buf), 0);
    EXPECT_FALSE(zInitAPNs(nullptr, nullptr));
    EXPECT_EQ(zGCMPush(nullptr, "{}"), 1);
}

TEST(PushExports, AppleFramesReachTheGatewayAndFeedbackIsRead) {
    const TestPki& pki = TestPki::Get();
    ASSERT_TRUE(zSetPushOptions(pki.caCert.c_str(), nullptr));
    ASSERT_TRUE(UseLegacyInterfaces());

    // The gateway drops the first connection before its handshake: the
    // push reconnects and the frame still arrives.
    Recorder rec;
    FakeTlsConfig cfg = ServerConfig(true);
    cfg.tls12Only = true;
    cfg.dropFirst = 1;
    FakeTlsServer gateway(cfg, rec.Gateway());
    ASSERT_TRUE(zInitAPNs(gateway.HostPort().c_str(), pki.clientPem.c_str()));
    EXPECT_TRUE(zConnectAPNs());  // a failed handshake leaves the gateway ready
    const std::string payload(100, 'p');
    ASSERT_TRUE(zAPNPush(kToken, payload.c_str()));
    // The push succeeded, but the handler may still be reading; without this wait frames[0] could
    // be missing.
    ASSERT_TRUE(rec.WaitFor(1));
    {
        std::lock_guard<std::mutex> lock(rec.m);
        const auto& f = rec.frames[0];
        // 37 header bytes plus the 100 of the payload. The token fills bytes 3 to 34 and the
        // length 0x0064 follows it.
        ASSERT_EQ(f.size(), 137u);
        EXPECT_EQ(f[0], 0);
        EXPECT_EQ(f[2], 32);
        EXPECT_EQ(f[3], 0x01);
        EXPECT_EQ(f[34], 0xFF);
        EXPECT_EQ(f[35], 0x00);
        EXPECT_EQ(f[36], 0x64);
        EXPECT_EQ(std::string(f.begin() + 37, f.end()), payload);
    }
    zDisconnectAPNs();

    // A gateway whose roots the client does not trust gets nothing.
    ASSERT_TRUE(zSetPushOptions(pki.otherCaCert.c_str(), nullptr));
    Recorder none;
    FakeTlsServer distrusted(ServerConfig(true), none.Gateway());
    ASSERT_TRUE(zInitAPNs(distrusted.HostPort().c_str(), pki.clientPem.c_str()));
    EXPECT_FALSE(zAPNPush(kToken, "{}"));
    EXPECT_EQ(none.Count(), 0u);
    // The options are process-wide, so the right root has to be back before the feedback
    // connection below.
    ASSERT_TRUE(zSetPushOptions(pki.caCert.c_str(), nullptr));

    // Feedback: two records, then the end of the list.
    FakeTlsServer feedback(ServerConfig(true), [](SSL* ssl, int) {
        for (uint8_t fill : {0x10, 0x20}) {
            // One record is 38 bytes: four leading bytes, the token length 32 in two bytes, then
            // the token. Its first token byte is therefore at index 6, where the checks below tell
            // the records apart by 0x10 and 0x20.
            std::vector<uint8_t> r = {0x5F, 0, 0, 1, 0, 32};
            for (int i = 0; i < 32; ++i) r.push_back(uint8_t(fill + i));
            pushtest::WriteAll(ssl, r.data(), int(r.size()));
        }
    });
    ASSERT_TRUE(zInitAPNs(gateway.HostPort().c_str(), pki.clientPem.c_str()));
    ASSERT_TRUE(zInitAPNsFeedback(feedback.HostPort().c_str()));
    ASSERT_TRUE(zConnectAPNsFeedback());
    char buf[38];
    ASSERT_EQ(zGetInactiveTokenList(buf, sizeof buf), 38);
    EXPECT_EQ(uint8_t(buf[6]), 0x10);
    ASSERT_EQ(zGetInactiveTokenList(buf, sizeof buf), 38);
    EXPECT_EQ(uint8_t(buf[6]), 0x20);
    EXPECT_LE(zGetInactiveTokenList(buf, sizeof buf), 0);
    zDisconnectAPNsFeedback();
}

TEST(PushExports, AndroidAnswersMapToTheResultCodes) {
    FakeAndroidService service;
    ASSERT_TRUE(UseLegacyInterfaces());
    EXPECT_FALSE(zSetPushOptions(TestPki::Get().caCert.c_str(), "http://127.0.0.1/fcm/send"));
    ASSERT_TRUE(zSetPushOptions(TestPki::Get().caCert.c_str(), service.Endpoint().c_str()));

    struct Case {
        int status;
        std::string answer;
        int result;
    } cases[] = {
        {200, Answer(0, 0), 0},
        {200, Answer(1, 0, "NotRegistered"), 3},
        {200, Answer(1, 0, "MismatchSenderId"), 4},
        {200, Answer(1, 0, "InvalidRegistration"), 2},
        {200, Answer(0, 1), 3},
        {401, "<html>Unauthorized</html>", 2},  // a wrong key never drops a registration
    };
    const std::string json = R"({"registration_ids":["reg-1"],"data":{"message":"m"}})";
    for (const Case& c : cases) {
        {
            // The lock ends before the push: Serve takes the same mutex to answer, so holding it
            // across zGCMPush would block the reply.
            std::lock_guard<std::mutex> lock(service.m);
            service.status = c.status;
            service.answer = c.answer;
        }
        EXPECT_EQ(zGCMPush("server-key-1", json.c_str()), c.result) << c.answer;
    }
    std::lock_guard<std::mutex> lock(service.m);
    // Exactly one request per case, so error answers are not retried. It also guards the index 0
    // reads below.
    ASSERT_EQ(service.bodies.size(), std::size(cases));
    EXPECT_EQ(service.bodies[0], json);
    EXPECT_NE(service.heads[0].find("\r\nAuthorization:key=server-key-1\r\n"), std::string::npos);
    // rfind with position 0 matches only at the start, so this checks the request line's method
    // and path.
    EXPECT_EQ(service.heads[0].rfind("POST /fcm/send ", 0), 0u);
}
