// Android push client against a loopback HTTPS fake of the push service.
#include "linklib/push/fcm_client.h"
#include "tests/push/fake_tls_server.h"
#include "tests/push/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace qp::push;
using pushtest::FakeTlsConfig;
using pushtest::FakeTlsServer;
using pushtest::TestPki;

namespace {

// Distinctive, so that a plain text search of error output and requests finds it wherever it turns
// up.
const char* kKey = "AAAA-test-server-key_Zq9";

// The head keeps its closing blank line, so even the last header line ends in "\r\n" and a search
// for "\r\nName:value\r\n" matches it like the others.
struct HttpRequest {
    std::string head;  // request line and header lines
    std::string body;
};

// Answers every request with the configured status and body and keeps the
// requests it saw.
struct FakePushService {
    // Guards requests alone. status, answer and stallMs are read on the server's thread without
    // it, so a test sets them before it sends and leaves them until the answer is back.
    std::mutex m;
    std::vector<HttpRequest> requests;
    int status = 200;
    std::string answer;
    int stallMs = 0;
    // Declared last so that it is destroyed first: its handler uses the members above.
    std::unique_ptr<FakeTlsServer> server;

    explicit FakePushService(const std::string& cert = TestPki::Get().serverCert,
                             const std::string& key = TestPki::Get().serverKey) {
        FakeTlsConfig cfg;
        cfg.certFile = cert;
        cfg.keyFile = key;
        // The handler keeps a pointer to this object, which must therefore stay where it was
        // built. Each connection carries one request, since Serve reads one and returns.
        server = std::make_unique<FakeTlsServer>(cfg, [this](SSL* ssl, int) { Serve(ssl); });
    }

    void Serve(SSL* ssl) {
        HttpRequest req;
        char c;
        // Read byte by byte, so that reading stops right after the blank line and leaves the body
        // for the read below. A head beyond 65537 bytes, or a connection that ends early, goes
        // unrecorded.
        while (req.head.find("\r\n\r\n") == std::string::npos) {
            if (!pushtest::ReadExact(ssl, &c, 1) || req.head.size() > 65536) return;
            req.head += c;
        }
        size_t length = 0;
        auto pos = req.head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's "\r". Without the
        // header, as in a GET, the length stays 0 and the body empty.
        if (pos != std::string::npos) length = std::stoul(req.head.substr(pos + 16));
        req.body.resize(length);
        if (length && !pushtest::ReadExact(ssl, req.body.data(), static_cast<int>(length))) return;
        {
            // Recorded before the answer and before any stall, so a client that has its answer
            // finds the request in Count().
            std::lock_guard<std::mutex> lock(m);
            requests.push_back(req);
        }
        if (stallMs) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " Status\r\n"
                            "Content-Type: application/json; charset=UTF-8\r\n"
                            "Content-Length: " + std::to_string(answer.size()) + "\r\n"
                            "Connection: close\r\n\r\n" + answer;
        pushtest::WriteAll(ssl, reply.data(), static_cast<int>(reply.size()));
    }

    FcmClient Client() const {
        FcmClient c;
        FcmOptions o;
        o.endpoint = "https://" + server->HostPort() + "/fcm/send";
        o.caFile = TestPki::Get().caCert;
        o.connectTimeoutMs = 3000;
        o.totalTimeoutMs = 5000;
        c.SetOptions(o);
        return c;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return requests.size();
    }
};

// Builds the answer for one phone, so failure is 0 or 1 and success is its complement. Answer(1,
// 0, "NotRegistered") gives success 0, failure 1, canonical_ids 0 and the single result
// {"error":"NotRegistered"}; without an error the result holds a message id.
std::string Answer(int failure, int canonical, const std::string& error = "") {
    std::string results = error.empty() ? R"({"message_id":"0:1"})" : R"({"error":")" + error + R"("})";
    return R"({"multicast_id":5003,"success":)" + std::to_string(1 - failure) + R"(,"failure":)" +
           std::to_string(failure) + R"(,"canonical_ids":)" + std::to_string(canonical) + R"(,"results":[)" +
           results + "]}";
}

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t CountOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(FcmPush, RequestLineHeadersAndBody) {
    FakePushService service;
    service.answer = Answer(0, 0);
    const std::string body =
        R"({"registration_ids":["reg-1"],"data":{"title":"10.0.0.1","message":"[CAR-7]-2024/01/02 03:04:05-Alarm->CH1","videoExisted":0,"path":"","car_id":"CAR-7","time":"2024/01/02 03:04:05","token":"reg-1","totalChannels":4}})";
    testing::internal::CaptureStderr();
    FcmOutcome out = service.Client().Send(kKey, body);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.result, kFcmSent);
    EXPECT_EQ(out.httpStatus, 200);
    EXPECT_TRUE(err.empty()) << err;

    ASSERT_EQ(service.Count(), 1u);
    const HttpRequest& req = service.requests[0];
    // rfind from position 0 can match only at the start, which makes this a starts-with check.
    EXPECT_EQ(req.head.rfind("POST /fcm/send HTTP/1.1\r\n", 0), 0u) << req.head;
    // Searching from one line end to the next pins the whole line, including the absence of a
    // space after the colon, and the count rules out a second copy.
    EXPECT_EQ(CountOf(req.head, "\r\nAuthorization:key=" + std::string(kKey) + "\r\n"), 1u) << req.head;
    EXPECT_EQ(CountOf(req.head, "\r\nContent-Type:application/json\r\n"), 1u) << req.head;
    // libcurl can add "Expect: 100-continue" to a larger POST and then wait for an interim answer,
    // which this fake never sends.
    EXPECT_EQ(CountOf(req.head, "Expect"), 0u);
    EXPECT_EQ(req.body, body);
    // The key appears in the Authorization line and nowhere else.
    EXPECT_EQ(CountOf(req.head + req.body, kKey), 1u);
}

TEST(FcmPush, EveryAnswerOfTheService) {
    FakePushService service;
    FcmClient client = service.Client();
    // The million-deep answer is 35 characters followed by 1048536 brackets, 1048571 bytes in all,
    // so it stays just under 1 MiB (1048576) and its nesting is what gets tested. The 40-deep one
    // holds the string "]" inside its arrays, a bracket that closes nothing.
    struct Case {
        const char* what;
        int status;
        std::string answer;
        int expect;
    } cases[] = {
        {"sent, counters 0", 200, Answer(0, 0), kFcmSent},
        {"not registered", 200, Answer(1, 0, "NotRegistered"), kFcmNotRegistered},
        {"mismatched sender", 200, Answer(1, 0, "MismatchSenderId"), kFcmMismatchSender},
        {"other error", 200, Answer(1, 0, "InvalidRegistration"), kFcmError},
        {"canonical id 1", 200, Answer(0, 1), kFcmNotRegistered},
        {"spaced JSON", 200, "{ \"failure\" : 0, \"canonical_ids\" : 0 }", kFcmSent},
        // Answers that do not come from the service's send path never drop a phone.
        {"empty 200", 200, "", kFcmError},
        {"HTML 200", 200, "<html>captive portal</html>", kFcmError},
        {"JSON without counters", 200, R"({"error":"x"})", kFcmError},
        {"JSON array", 200, "[1,2]", kFcmError},
        {"broken JSON", 200, R"({"failure":0,"canonical_ids":)", kFcmError},
        {"wrong key", 401, "<HTML><TITLE>Unauthorized</TITLE></HTML>", kFcmError},
        {"server error with a drop text", 500, Answer(1, 0, "NotRegistered"), kFcmError},
        {"bad request", 400, "JSON_PARSING_ERROR", kFcmError},
        // Nesting: what the service's answers use is read; an answer nested
        // to the 1 MiB size limit is refused without exhausting the stack.
        {"nested 40 deep", 200,
         R"({"failure":0,"canonical_ids":0,"x":)" + std::string(40, '[') + "\"]\"" + std::string(40, ']') + "}",
         kFcmSent},
        {"nested a million deep", 200,
         R"({"failure":0,"canonical_ids":0,"x":)" + std::string((1 << 20) - 40, '['), kFcmError},
    };
    for (const auto& k : cases) {
        service.status = k.status;
        service.answer = k.answer;
        testing::internal::CaptureStderr();
        FcmOutcome out = client.Send(kKey, "{}");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.result, k.expect) << k.what;
        EXPECT_EQ(out.httpStatus, k.status) << k.what;
        // An error status such as 401 or 500 is still an answer, not a failed transfer.
        EXPECT_FALSE(out.transferFailed) << k.what;
        EXPECT_EQ(err.find(kKey), std::string::npos) << k.what;
        EXPECT_EQ(out.error.find(kKey), std::string::npos) << k.what;
        // An error must leave its status on stderr, such as "HTTP 401" for the wrong key, and
        // "HTTP 200" when only the body was unusable.
        if (k.expect == kFcmError) {
            EXPECT_NE(err.find("HTTP " + std::to_string(k.status)), std::string::npos) << k.what;
        }
    }
    // Exactly one request per case: even a 500 is not retried within Send.
    EXPECT_EQ(service.Count(), std::size(cases));
}

TEST(FcmPush, TransferFailuresAreErrorsAndSayWhy) {
    // Nothing listens: one line on the error output, an error result.
    FcmClient client;
    FcmOptions o;
    o.endpoint = "https://127.0.0.1:" + std::to_string(pushtest::UnusedPort()) + "/fcm/send";
    o.caFile = TestPki::Get().caCert;
    client.SetOptions(o);
    testing::internal::CaptureStderr();
    FcmOutcome out = client.Send(kKey, "{}");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.result, kFcmError);
    EXPECT_TRUE(out.transferFailed);
    EXPECT_EQ(err.rfind("curl_easy_perform() failed: ", 0), 0u) << err;
    EXPECT_EQ(CountOf(err, "\n"), 1u) << err;
    EXPECT_EQ(err.find(kKey), std::string::npos);

    // Services whose certificate must not be trusted never see the request.
    const TestPki& pki = TestPki::Get();
    struct Case {
        const char* what;
        std::string cert, key;
    } bad[] = {{"untrusted CA", pki.untrustedCert, pki.untrustedKey},
               {"other host", pki.wrongHostCert, pki.wrongHostKey}};
    for (const auto& k : bad) {
        FakePushService service(k.cert, k.key);
        // This answer would drop the phone if the client read it, so kFcmError below shows that it
        // did not.
        service.answer = Answer(1, 0, "NotRegistered");
        testing::internal::CaptureStderr();
        out = service.Client().Send(kKey, "{}");
        err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.transferFailed) << k.what;
        EXPECT_EQ(out.result, kFcmError) << k.what;
        // Count() grows only after a whole request has been read, so 0 means that none got
        // through.
        EXPECT_EQ(service.Count(), 0u) << k.what;
    }

    // A service that does not answer in time.
    FakePushService slow;
    // The stall outlasts the 400 ms total timeout set below, so the client gives up before the
    // fake answers.
    slow.stallMs = 1500;
    slow.answer = Answer(0, 0);
    FcmClient c = slow.Client();
    FcmOptions so = c.Options();
    so.totalTimeoutMs = 400;
    c.SetOptions(so);
    testing::internal::CaptureStderr();
    out = c.Send(kKey, "{}");
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.transferFailed);

    // Plain HTTP is not spoken.
    FcmOptions plain = o;
    // This port has a listener, unlike the one in the first case, so the failure does not rest on
    // a refused connection.
    plain.endpoint = "http://127.0.0.1:" + std::to_string(slow.server->Port()) + "/fcm/send";
    c.SetOptions(plain);
    testing::internal::CaptureStderr();
    out = c.Send(kKey, "{}");
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.transferFailed);
}

TEST(FcmPush, KeyWithLineBreaksIsNotSent) {
    FakePushService service;
    service.answer = Answer(0, 0);
    testing::internal::CaptureStderr();
    // Placed as it is in the Authorization line, this key would end the line and add a header of
    // its own. The fake would answer with success, so kFcmError and a count of 0 show that the
    // client stopped before sending.
    FcmOutcome out = service.Client().Send("key\r\nX-Injected: 1", "{}");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.result, kFcmError);
    EXPECT_EQ(err.find("X-Injected"), std::string::npos);
    EXPECT_EQ(service.Count(), 0u);
}

TEST(FetchHttpsFile, WritesOnlyACompleteAnswerWithPrivateMode) {
    const TestPki& pki = TestPki::Get();
    const std::string pem = pushtest::ReadFile(pki.clientPem);
    FakePushService service;
    service.answer = pem;
    const std::string url = "https://" + service.server->HostPort() + "/cert/PAPNsCK.pem";
    const std::string dest = pki.dir + "/fetched.pem";

    std::string error;
    // An ASSERT, because the later checks compare against the file that this call writes.
    ASSERT_TRUE(FetchHttpsFile(url, dest, pki.caCert, 5000, &error)) << error;
    EXPECT_EQ(pushtest::ReadFile(dest), pem);
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be exactly read and write for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(service.requests[0].head.rfind("GET /cert/PAPNsCK.pem HTTP/1.1\r\n", 0), 0u);

    // A 404 leaves the earlier file as it was and no temporary behind.
    service.status = 404;
    service.answer = "not here";
    // dest still holds the first download, so comparing it with pem shows that the 404's body did
    // not replace it.
    EXPECT_FALSE(FetchHttpsFile(url, dest, pki.caCert, 5000, &error));
    EXPECT_NE(error.find("404"), std::string::npos) << error;
    EXPECT_EQ(pushtest::ReadFile(dest), pem);

    // An untrusted server is refused.
    FakePushService stranger(pki.untrustedCert, pki.untrustedKey);
    stranger.answer = "-----BEGIN EVIL-----";
    EXPECT_FALSE(FetchHttpsFile("https://" + stranger.server->HostPort() + "/x.pem", dest, pki.caCert, 5000, &error));
    EXPECT_EQ(pushtest::ReadFile(dest), pem);
    EXPECT_EQ(stranger.Count(), 0u);
}
