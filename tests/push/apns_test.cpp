// Apple push client against loopback TLS fakes of the gateway and of the
// feedback service, with a test CA made at run time.
#include "linklib/push/apns_client.h"
#include "tests/push/fake_tls_server.h"
#include "tests/push/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace qp::push;
using pushtest::FakeTlsConfig;
using pushtest::FakeTlsServer;
using pushtest::TestPki;

namespace {

// 64 hex digits in mixed case, so parsing is tried with both; they make 32 bytes.
const char* kToken = "0123456789abcdef0123456789ABCDEF00112233445566778899aabbccddeeff";

// Trusts only what the run-time test CA signed, and the 3 second limits keep a stuck connection
// from hanging the run.
ApnsOptions TestOptions() {
    ApnsOptions o;
    o.caFile = TestPki::Get().caCert;
    o.connectTimeoutMs = 3000;
    o.ioTimeoutMs = 3000;
    return o;
}

// Records the frames a gateway receives; optionally answers the first frame
// of each connection with an error response and closes.
struct GatewayRecorder {
    // Guards frames and connectionOf, which the server's handler fills while the test polls. Entry
    // i of both belongs to the same frame.
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> connectionOf;
    // A negative value means no answer. It is set before the server starts, since the handler
    // reads it without the lock.
    int refuseWithStatus = -1;

    // The handler keeps a pointer to this recorder, so the recorder must outlive the server. The
    // tests declare it first, which makes it the last to be destroyed.
    FakeTlsServer::Handler Handler() {
        return [this](SSL* ssl, int connection) {
            for (;;) {
                std::vector<uint8_t> frame(kApnsFrameHeader);
                if (!pushtest::ReadExact(ssl, frame.data(), static_cast<int>(frame.size()))) return;
                // The payload length is big-endian and follows the command byte, the token length
                // and 32 token bytes: 1 + 2 + 32 = 35. Bytes 0x08 0x01 give 2049.
                size_t n = (size_t(frame[35]) << 8) | frame[36];
                frame.resize(kApnsFrameHeader + n);
                // An empty payload is a complete frame of header alone, so nothing more is read
                // for it.
                if (n && !pushtest::ReadExact(ssl, frame.data() + kApnsFrameHeader, static_cast<int>(n))) return;
                {
                    std::lock_guard<std::mutex> lock(m);
                    frames.push_back(frame);
                    connectionOf.push_back(connection);
                }
                if (refuseWithStatus >= 0) {
                    // Command 8, the status, then a four-byte identifier, left at zero because the
                    // frames carry none.
                    uint8_t answer[6] = {8, static_cast<uint8_t>(refuseWithStatus), 0, 0, 0, 0};
                    pushtest::WriteAll(ssl, answer, sizeof answer);
                    return;
                }
            }
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return frames.size();
    }
    // Polls for up to 15 seconds and counts once more at the end, so a frame that lands right at
    // the deadline still passes. More frames than asked for also pass.
    bool WaitFor(size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (Count() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Count() >= count;
    }
};

// Naming a client CA makes the server check the client's certificate. Under TLS 1.2 a refusal
// fails the client's handshake itself; under TLS 1.3 the client could finish first and learn of it
// later.
FakeTlsConfig GatewayConfig(const TestPki& pki) {
    FakeTlsConfig c;
    c.certFile = pki.serverCert;
    c.keyFile = pki.serverKey;
    c.clientCaFile = pki.caCert;
    c.tls12Only = true;
    return c;
}

// Builds a 38-byte record: big-endian time, big-endian token length, then 32 bytes counting up
// from fill. tokenLen changes only the length field, never the number of bytes, which is how the
// tests make records that contradict themselves.
std::vector<uint8_t> FeedbackRecord(uint32_t time, uint8_t fill, uint16_t tokenLen = 32) {
    std::vector<uint8_t> r = {uint8_t(time >> 24), uint8_t(time >> 16), uint8_t(time >> 8), uint8_t(time),
                              uint8_t(tokenLen >> 8), uint8_t(tokenLen)};
    for (int i = 0; i < 32; ++i) r.push_back(static_cast<uint8_t>(fill + i));
    return r;
}

}  // namespace

TEST(ApnsFrame, TokenTextsAndFrameLayout) {
    ApnsToken plain, spaced;
    ASSERT_TRUE(ParseApnsToken(kToken, plain));
    std::string withSpaces;
    // Puts a space after each pair, the last one included, so a trailing space is accepted too.
    for (size_t i = 0; i < 64; i += 2) withSpaces += std::string(kToken + i, 2) + " ";
    ASSERT_TRUE(ParseApnsToken(withSpaces, spaced));
    EXPECT_EQ(plain, spaced);
    EXPECT_EQ(plain[0], 0x01);
    // Byte 15 comes from the upper-case digits "EF", byte 31 from the lower-case "ff".
    EXPECT_EQ(plain[15], 0xEF);
    EXPECT_EQ(plain[31], 0xFF);

    const char* bad[] = {
        "",
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde",    // 63 digits
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef00", // 33 bytes
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg",   // not hex
        "0 123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",  // a split pair
    };
    for (const char* text : bad) {
        ApnsToken t;
        EXPECT_FALSE(ParseApnsToken(text, t)) << text;
    }

    std::vector<uint8_t> frame;
    ASSERT_TRUE(BuildApnsFrame(kToken, std::string(100, 'x'), frame));
    // The header takes 37 bytes and the payload 100; the length field below reads 0x0064.
    ASSERT_EQ(frame.size(), 137u);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(frame[2], 0x20);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), frame.begin() + 3));
    EXPECT_EQ(frame[35], 0x00);
    EXPECT_EQ(frame[36], 0x64);
    EXPECT_EQ(frame[37], 'x');

    // 2049 bytes is the longest payload accepted. With the header it fills the frame buffer
    // exactly, and its length 0x0801 needs both length bytes; one byte more is refused.
    ASSERT_TRUE(BuildApnsFrame(kToken, std::string(2049, 'y'), frame));
    EXPECT_EQ(frame.size(), kApnsFrameBuffer);
    EXPECT_EQ(frame[35], 0x08);
    EXPECT_EQ(frame[36], 0x01);
    EXPECT_FALSE(BuildApnsFrame(kToken, std::string(2050, 'y'), frame));
}

TEST(ApnsFeedback, ParsesRecordsAndRefusesBrokenOnes) {
    std::vector<uint8_t> data = FeedbackRecord(0x5F000001, 0x10);
    // A time with the top bit set would show up as wrong if it passed through a signed type.
    auto second = FeedbackRecord(0xFFFFFFF0, 0xA0);
    data.insert(data.end(), second.begin(), second.end());

    std::vector<ApnsFeedbackRecord> records;
    ASSERT_EQ(ParseFeedbackRecords(data.data(), data.size(), records), FeedbackParse::Ok);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].time, 0x5F000001u);
    EXPECT_EQ(records[0].token[0], 0x10);
    EXPECT_EQ(records[0].token[31], 0x10 + 31);
    EXPECT_EQ(records[1].time, 0xFFFFFFF0u);

    // The first cut falls inside the second record's time field, the second one byte before the
    // end of its token.
    struct Case {
        size_t keep;
        FeedbackParse expect;
    } cut[] = {{38 + 3, FeedbackParse::Truncated}, {38 + 37, FeedbackParse::Truncated}};
    for (auto c : cut) {
        records.clear();
        EXPECT_EQ(ParseFeedbackRecords(data.data(), c.keep, records), c.expect) << c.keep;
        EXPECT_EQ(records.size(), 1u) << "the complete record before the cut is kept";
    }
    // All 38 bytes are present, so the length field alone causes the refusal.
    auto odd = FeedbackRecord(1, 0, 31);
    records.clear();
    EXPECT_EQ(ParseFeedbackRecords(odd.data(), odd.size(), records), FeedbackParse::BadTokenLength);
    EXPECT_TRUE(records.empty());
}

TEST(ApnsClient, InitialisationFailures) {
    const TestPki& pki = TestPki::Get();
    ApnsClient c;
    c.SetOptions(TestOptions());
    EXPECT_FALSE(c.ConnectGateway()) << "connect before init";
    EXPECT_FALSE(c.Push(kToken, "{}"));
    EXPECT_FALSE(c.ConnectFeedback());
    // A failed read gives -1, which callers can tell from the 0 that ends a list.
    EXPECT_EQ(c.ReadFeedback(nullptr, 38), -1);

    // A certificate file that others may read (it holds the private key).
    const std::string open = pki.dir + "/open-legacy.pem";
    // The copy is of a working PEM, so only the file mode can be the cause of the refusal.
    pushtest::WriteFile(open, pushtest::ReadFile(pki.clientPem));
    ::chmod(open.c_str(), 0644);

    struct Case {
        std::string endpoint, pem;
    } cases[] = {
        {"127.0.0.1:2195", pki.dir + "/missing.pem"},
        {"127.0.0.1:2195", open},
        {"127.0.0.1:2195", pki.certOnlyPem},
        {"127.0.0.1:2195", pki.mismatchedPem},
        {"127.0.0.1", pki.clientPem},
        {"127.0.0.1:0", pki.clientPem},
        {"127.0.0.1:99999", pki.clientPem},
        {":2195", pki.clientPem},
    };
    // The first four cases spoil the PEM, the others the endpoint: no port, port zero, a port
    // above 65535, no host. One client goes through them all, so a failed init must also leave
    // nothing behind that looks ready.
    for (const auto& k : cases) {
        EXPECT_FALSE(c.InitGateway(k.endpoint, k.pem)) << k.endpoint << " " << k.pem;
        EXPECT_FALSE(c.GatewayReady());
        EXPECT_FALSE(c.ConnectGateway());
    }
    // Nothing has to listen on this port, and the earlier failures must not prevent a good init.
    EXPECT_TRUE(c.InitGateway("127.0.0.1:2195", pki.clientPem));
    EXPECT_TRUE(c.GatewayReady());
    EXPECT_FALSE(c.GatewayConnected()) << "init makes no connection";
}

TEST(ApnsClient, FramesArriveByteExact) {
    const TestPki& pki = TestPki::Get();
    GatewayRecorder rec;
    FakeTlsServer gateway(GatewayConfig(pki), rec.Handler());

    ApnsClient c;
    c.SetOptions(TestOptions());
    ASSERT_TRUE(c.InitGateway(gateway.HostPort(), pki.clientPem));
    ASSERT_TRUE(c.ConnectGateway());
    EXPECT_TRUE(c.GatewayConnected());

    // An ordinary message, the empty payload that sends a bare 37-byte header, and the longest one
    // allowed.
    std::vector<std::string> payloads = {
        R"({"aps":{"alert":{"title":"10.0.0.1","body":"[CAR-7]-2024/01/02 03:04:05-Alarm->CH1"},"badge":1}})",
        "",
        std::string(2049, 'z'),
    };
    for (const auto& p : payloads) EXPECT_TRUE(c.Push(kToken, p));
    c.DisconnectGateway();
    // The frames are read without the lock below, which works because all pushes are over and all
    // have been recorded by then.
    ASSERT_TRUE(rec.WaitFor(payloads.size()));
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::vector<uint8_t> expect;
        ASSERT_TRUE(BuildApnsFrame(kToken, payloads[i], expect));
        EXPECT_EQ(rec.frames[i], expect) << i;
        EXPECT_EQ(rec.connectionOf[i], 0) << "one connection for the whole pass";
    }
    EXPECT_EQ(rec.frames[0].size(), kApnsFrameHeader + payloads[0].size());

    // A bad token or an oversized payload sends nothing.
    EXPECT_FALSE(c.Push("abc", "{}"));
    EXPECT_FALSE(c.Push(kToken, std::string(2050, 'z')));
    // That nothing arrives cannot be waited for, so a stray frame gets a short time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.Count(), payloads.size());
}

TEST(ApnsClient, ErrorResponseIsReadAndTheNextPushReconnects) {
    const TestPki& pki = TestPki::Get();
    GatewayRecorder rec;
    // Every connection now gets its first frame answered with status 8 and is then closed, so each
    // later push needs a new connection.
    rec.refuseWithStatus = 8;
    FakeTlsServer gateway(GatewayConfig(pki), rec.Handler());

    ApnsClient c;
    c.SetOptions(TestOptions());
    ASSERT_TRUE(c.InitGateway(gateway.HostPort(), pki.clientPem));
    ASSERT_TRUE(c.ConnectGateway());
    EXPECT_TRUE(c.Push(kToken, "{\"n\":1}"));
    // Waits up to 3 seconds for the six-byte answer. Taking it also stores the error text and
    // drops the connection, as the next checks show.
    auto answer = c.TakeErrorResponse(3000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->command, 8);
    EXPECT_EQ(answer->status, 8);
    EXPECT_EQ(answer->identifier, 0u);
    EXPECT_NE(c.LastError().find("invalid token"), std::string::npos) << c.LastError();
    EXPECT_FALSE(c.GatewayConnected());
    EXPECT_FALSE(c.TakeErrorResponse(0).has_value()) << "reported once";

    // The gateway closed after its answer; the next frame must not be
    // written into the dead connection.
    EXPECT_TRUE(c.Push(kToken, "{\"n\":2}"));
    ASSERT_TRUE(rec.WaitFor(2));
    // Connections count from 0, so 1 means the push opened a second one.
    EXPECT_EQ(rec.connectionOf[1], 1);

    // An answer that arrives while no one asks is picked up before the next
    // write, and that frame still gets through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The answer to the second frame has had time to arrive, and no one has taken it. Push must
    // notice it and move to connection 2, not write into the closed one.
    EXPECT_TRUE(c.Push(kToken, "{\"n\":3}"));
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_EQ(rec.connectionOf[2], 2);
    std::vector<uint8_t> expect;
    BuildApnsFrame(kToken, "{\"n\":3}", expect);
    EXPECT_EQ(rec.frames[2], expect);
}

TEST(ApnsClient, FailedFirstHandshakeStillDelivers) {
    const TestPki& pki = TestPki::Get();
    GatewayRecorder rec;
    FakeTlsConfig cfg = GatewayConfig(pki);
    // The server drops its first connection before the handshake and serves the next.
    cfg.dropFirst = 1;
    FakeTlsServer gateway(cfg, rec.Handler());

    ApnsClient c;
    c.SetOptions(TestOptions());
    ASSERT_TRUE(c.InitGateway(gateway.HostPort(), pki.clientPem));
    EXPECT_TRUE(c.ConnectGateway()) << "rebuilt and ready after the failed handshake";
    // A true result from ConnectGateway therefore means ready to try, not connected; the push
    // below makes the connection.
    EXPECT_FALSE(c.GatewayConnected());
    EXPECT_TRUE(c.Push(kToken, "{}"));
    ASSERT_TRUE(rec.WaitFor(1));
    // One dropped connection and one that carried the frame.
    EXPECT_EQ(gateway.Accepted(), 2);

    // A gateway that drops the first connection of a push too.
    GatewayRecorder rec2;
    cfg.dropFirst = 1;
    FakeTlsServer gateway2(cfg, rec2.Handler());
    ApnsClient d;
    d.SetOptions(TestOptions());
    ASSERT_TRUE(d.InitGateway(gateway2.HostPort(), pki.clientPem));
    // Without a ConnectGateway before it, Push itself meets the dropped connection and has to try
    // again within the one call.
    EXPECT_TRUE(d.Push(kToken, "{\"late\":1}"));
    ASSERT_TRUE(rec2.WaitFor(1));
}

TEST(ApnsClient, GatewayThatNeverTakesAWrite) {
    const TestPki& pki = TestPki::Get();
    ApnsClient c;
    c.SetOptions(TestOptions());
    // No one listens on this port, so the connect fails before TLS begins.
    ASSERT_TRUE(c.InitGateway("127.0.0.1:" + std::to_string(pushtest::UnusedPort()), pki.clientPem));
    EXPECT_TRUE(c.ConnectGateway()) << "a failed connect leaves the gateway rebuilt and ready";
    EXPECT_FALSE(c.Push(kToken, "{}"));
    EXPECT_FALSE(c.LastError().empty());

    // One that closes every connection before the handshake.
    GatewayRecorder rec;
    FakeTlsConfig cfg = GatewayConfig(pki);
    // Far more drops than one push makes attempts, so no retry can get through.
    cfg.dropFirst = 1000;
    FakeTlsServer gateway(cfg, rec.Handler());
    // A second init on the same client replaces the endpoint.
    ASSERT_TRUE(c.InitGateway(gateway.HostPort(), pki.clientPem));
    EXPECT_FALSE(c.Push(kToken, "{}"));
    // Push gives up only after at least three connections.
    EXPECT_GE(gateway.Accepted(), 3);
    EXPECT_EQ(rec.Count(), 0u);
}

TEST(ApnsClient, RefusesWrongServerCertificates) {
    const TestPki& pki = TestPki::Get();
    struct Case {
        const char* what;
        std::string cert, key;
    } cases[] = {
        {"signed by an untrusted CA", pki.untrustedCert, pki.untrustedKey},
        {"issued for another host", pki.wrongHostCert, pki.wrongHostKey},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        GatewayRecorder rec;
        FakeTlsConfig cfg = GatewayConfig(pki);
        cfg.certFile = k.cert;
        cfg.keyFile = k.key;
        FakeTlsServer gateway(cfg, rec.Handler());
        ApnsClient c;
        c.SetOptions(TestOptions());
        ASSERT_TRUE(c.InitGateway(gateway.HostPort(), pki.clientPem));
        // Gateway and feedback can share one server here, because the certificate is refused
        // before either protocol sends a byte.
        ASSERT_TRUE(c.InitFeedback(gateway.HostPort()));
        EXPECT_FALSE(c.Push(kToken, "{}"));
        EXPECT_NE(c.LastError().find("certificate"), std::string::npos) << c.LastError();
        EXPECT_FALSE(c.ConnectFeedback());
        // Zero handshakes and zero frames show that the client broke off before the token or
        // payload left it.
        EXPECT_EQ(gateway.Handshakes(), 0);
        EXPECT_EQ(rec.Count(), 0u);
    }

    // The gateway refuses a client certificate from a CA it does not trust.
    GatewayRecorder rec;
    FakeTlsServer gateway(GatewayConfig(pki), rec.Handler());
    ApnsClient c;
    c.SetOptions(TestOptions());
    // This certificate comes from a CA the server was not given, so here the server is the side
    // that refuses.
    ASSERT_TRUE(c.InitGateway(gateway.HostPort(), pki.strangerPem));
    EXPECT_FALSE(c.Push(kToken, "{}"));
    EXPECT_EQ(rec.Count(), 0u);
}

TEST(ApnsFeedbackService, ReadsRecordListsAndRefusesTruncatedOnes) {
    const TestPki& pki = TestPki::Get();
    std::vector<std::vector<uint8_t>> records = {FeedbackRecord(100, 0x01), FeedbackRecord(200, 0x40),
                                                 FeedbackRecord(0x80000000u, 0x80)};
    std::vector<uint8_t> tail;  // bytes after the records
    bool splitWrites = false;
    FakeTlsConfig cfg = GatewayConfig(pki);
    cfg.tls12Only = false;
    // The handler reads records, tail and splitWrites by reference, so each connection serves what
    // the test set last. The test changes them only between connections.
    FakeTlsServer service(cfg, [&](SSL* ssl, int) {
        for (const auto& r : records) {
            if (splitWrites) {
                // one record over two TLS records
                pushtest::WriteAll(ssl, r.data(), 10);
                // The first ten bytes are the 6-byte header and four token bytes. The pause lets
                // them arrive alone, so a 38-byte read has to join both parts.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                pushtest::WriteAll(ssl, r.data() + 10, static_cast<int>(r.size() - 10));
            } else {
                pushtest::WriteAll(ssl, r.data(), static_cast<int>(r.size()));
            }
        }
        pushtest::WriteAll(ssl, tail.data(), static_cast<int>(tail.size()));
    });

    ApnsClient c;
    c.SetOptions(TestOptions());
    // Nothing connects to this gateway; the call is here because it brings in the client
    // certificate, which InitFeedback does not take.
    ASSERT_TRUE(c.InitGateway("127.0.0.1:1", pki.clientPem));
    ASSERT_TRUE(c.InitFeedback(service.HostPort()));

    // The program's way: 38-byte reads while they return more than 0.
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "records split over TLS records" : "whole records");
        splitWrites = split;
        ASSERT_TRUE(c.ConnectFeedback());
        uint8_t buf[38];
        std::vector<std::vector<uint8_t>> got;
        int n;
        while ((n = c.ReadFeedback(buf, sizeof buf)) > 0) {
            EXPECT_EQ(n, 38);
            got.emplace_back(buf, buf + n);
        }
        // The loop also ends on -1, so this check tells the end of the list from a failed read.
        EXPECT_EQ(n, 0);
        c.DisconnectFeedback();
        EXPECT_EQ(got, records);
    }
    splitWrites = false;

    ASSERT_TRUE(c.ConnectFeedback());
    bool complete = false;
    // The same list through the parsing call; complete reports whether it ended on a record
    // boundary.
    auto list = c.ReadFeedbackList(&complete);
    c.DisconnectFeedback();
    EXPECT_TRUE(complete);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].time, 0x80000000u);
    EXPECT_EQ(list[1].token[0], 0x40);

    // The list ends 20 bytes into a fourth record.
    tail = FeedbackRecord(300, 0x22);
    // Twenty bytes are the 6-byte header and 14 of the 32 token bytes. The three whole records
    // before it are still returned.
    tail.resize(20);
    ASSERT_TRUE(c.ConnectFeedback());
    list = c.ReadFeedbackList(&complete);
    c.DisconnectFeedback();
    EXPECT_FALSE(complete);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_NE(c.LastError().find("inside a record"), std::string::npos) << c.LastError();

    // A record with a token length other than 32.
    tail = FeedbackRecord(300, 0x22, 64);
    ASSERT_TRUE(c.ConnectFeedback());
    list = c.ReadFeedbackList(&complete);
    c.DisconnectFeedback();
    EXPECT_FALSE(complete);
    EXPECT_EQ(list.size(), 3u);

    // An empty list.
    records.clear();
    tail.clear();
    ASSERT_TRUE(c.ConnectFeedback());
    // A connection closed without any data is a complete list. The flag was false from the last
    // read, so true shows it was set again.
    list = c.ReadFeedbackList(&complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(list.empty());
}
