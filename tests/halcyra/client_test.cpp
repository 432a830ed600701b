// End-to-end tests of the link client: zLogin against the library's own
// server on loopback, keep-alives that fill the car table, logout and a new
// login, and the bypass connect through the relay to a simulated DVR.
#include "tests/halcyra/server_fixture.h"
#include "tools/sim/relay_sims.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <thread>

using namespace linkproto;
using namespace std::chrono_literals;
using halcyratest::Recorded;
using halcyratest::State;

namespace {

struct ClientEvents {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Recorded> events;  // a, c, last in a, c, d; bytes of b
    void Reset() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
    }
    size_t Count(int code) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (auto& e : events) n += e.code == code;
        return n;
    }
    bool Wait(int code, size_t n, std::chrono::milliseconds t = 15s) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, t, [&] {
            size_t k = 0;
            for (auto& e : events) k += e.code == code;
            return k >= n;
        });
    }
    std::vector<Recorded> Of(int code) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Recorded> out;
        for (auto& e : events)
            if (e.code == code) out.push_back(e);
        return out;
    }
};

ClientEvents& Events() {
    static ClientEvents e;
    return e;
}

int ClientProc(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t last) {
    Recorded r;
    r.code = code;
    r.a = a;
    r.c = c;
    r.d = last;
    if ((code == CLT_CAR_STATUS || code == CLT_STATUS_PUSH) && b && c > 0) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
        r.bytes.assign(p, p + c);
    }
    std::lock_guard<std::mutex> g(Events().mu);
    Events().events.push_back(std::move(r));
    Events().cv.notify_all();
    return 0;
}

// The caller's callback of a relay connection: counts relayed GOPs.
std::atomic<int> g_relayedGops{0};
std::atomic<int> g_relayedTag{-1};
int RelayProc(int, int, char* data, int length, int event) {
    if (event == TCP_EVT_DATA && length >= int(kHeaderSize) && uint8_t(data[6]) == CMD_STREAM_DATA) {
        g_relayedTag = uint16_t(uint8_t(data[4]) | (uint8_t(data[5]) << 8));
        ++g_relayedGops;
    }
    return 0;
}

class LinkClient : public ::testing::Test {
protected:
    void SetUp() override {
        State().Reset();
        Events().Reset();
        {
            std::lock_guard<std::mutex> g(State().mu);
            State().dvrGroups["dvr-a"] = 1;
            State().dvrGroups["dvr-b"] = 2;
            State().clientGroups["op"] = 1;
        }
        State().ForgetEarlierLinks();
        ASSERT_TRUE(zInitServer(&halcyratest::TestServerProc));
    }
    void TearDown() override {
        if (Events().Count(CLT_LOGGED_IN) > Events().Count(CLT_LOGGED_OUT)) {
            size_t out = Events().Count(CLT_LOGGED_OUT);
            zLogout();
            Events().Wait(CLT_LOGGED_OUT, out + 1);
        }
        dvrs_.clear();
        EXPECT_TRUE(State().WaitAllClosed()) << State().OpenLinks();
        zUninitServer();
    }

    qpsim::RelayDvrSim& Dvr(const std::string& carId, const std::string& account) {
        qpsim::DvrConfig c;
        c.carId = carId;
        c.account = account;
        c.password = "pw";
        c.mac[5] = uint8_t(carId.back());
        qpsim::RelayDvrOptions o;
        o.gops.assign(2, std::vector<uint8_t>(4000, 0x5A));
        o.intervalMs = 20;
        auto d = std::make_unique<qpsim::RelayDvrSim>(c, o);
        EXPECT_EQ(d->Login(), ACK_OK);
        EXPECT_TRUE(d->SendStatus());
        dvrs_.push_back(std::move(d));
        return *dvrs_.back();
    }

    std::vector<std::unique_ptr<qpsim::RelayDvrSim>> dvrs_;
};

TEST_F(LinkClient, LogsInKeepsAliveSeesItsGroupsCarsLogsOutAndInAgain) {
    Dvr("CAR-1", "dvr-a");
    Dvr("CAR-2", "dvr-a");
    Dvr("CAR-9", "dvr-b");
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 3));

    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    EXPECT_FALSE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));  // a link exists
    ASSERT_TRUE(Events().Wait(CLT_LOGGED_IN, 1));

    // The first keep-alive leaves at once, the next 3 s later; each answer
    // names the group's two cars, never the other group's.
    ASSERT_TRUE(Events().Wait(CLT_CAR_STATUS, 4, 15s));
    for (auto& e : Events().Of(CLT_CAR_STATUS)) {
        ASSERT_GE(e.bytes.size(), 108u);
        EXPECT_EQ(e.c, intptr_t(108 + e.bytes[95]));
        std::string car = halcyratest::FieldText(e.bytes.data(), 16);
        EXPECT_TRUE(car == "CAR-1" || car == "CAR-2") << car;
    }
    // The car table knows CAR-1 (the bypass request leaves) and not CAR-9.
    uint8_t mac[6] = {};
    EXPECT_TRUE(zByPassReq(mac, "CAR-1"));
    EXPECT_FALSE(zByPassReq(mac, "CAR-9"));

    ASSERT_TRUE(zLogout());
    // The logout waited for the server's answer: its event came first.
    EXPECT_EQ(Events().Count(CLT_LOGGED_OUT), 1u);
    EXPECT_FALSE(zLogout());  // the link is closed
    std::this_thread::sleep_for(3500ms);
    size_t statuses = Events().Count(CLT_CAR_STATUS);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Events().Count(CLT_CAR_STATUS), statuses);  // keep-alives stopped

    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_LOGGED_IN, 2));
    ASSERT_TRUE(Events().Wait(CLT_CAR_STATUS, statuses + 2));
}

TEST_F(LinkClient, RefusedLoginClosesTheLinkAndMayBeRetried) {
    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "intruder", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_LOGIN_FAILED, 1));
    EXPECT_EQ(Events().Of(CLT_LOGIN_FAILED)[0].c, 2);
    EXPECT_FALSE(zLogout());
    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_LOGGED_IN, 1));

    // Refused while a link exists, and without a callback.
    EXPECT_FALSE(zLogin("127.0.0.1", 1, "op", "pw", &ClientProc));
    EXPECT_FALSE(zLogin("127.0.0.1", kLoginPort, "op", "pw", nullptr));
}

TEST_F(LinkClient, LostServerLinkRaisesTheCloseAndStopsKeepAlives) {
    Dvr("CAR-1", "dvr-a");
    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_LOGGED_IN, 1));
    ASSERT_TRUE(Events().Wait(CLT_CAR_STATUS, 1));
    // Stopping the server closes its end of every link: the client's link
    // closes from the server's side.
    zUninitServer();
    State().ServerStopped();
    ASSERT_TRUE(Events().Wait(CLT_LINK_CLOSED, 1));
    EXPECT_FALSE(zLogout());
    size_t n = Events().Count(CLT_SEND_FAILED);
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(Events().Count(CLT_SEND_FAILED), n);
    // The server is started again for the tear-down.
    ASSERT_TRUE(zInitServer(&halcyratest::TestServerProc));
}

// A refused logout leaves the client logged in; an accepted one returns
// with the link closed. Either way the answer's event came before zLogout
// returned.
TEST_F(LinkClient, LogoutWaitsForTheAnswerAndKeepsARefusedLogin) {
    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_LOGGED_IN, 1));
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().logoutResult = 0;
    }
    ASSERT_TRUE(zLogout());
    EXPECT_EQ(Events().Count(CLT_LOGOUT_REFUSED), 1u);
    EXPECT_EQ(Events().Count(CLT_LOGGED_OUT), 0u);
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().logoutResult = 1;
    }
    ASSERT_TRUE(zLogout());  // the link is still there
    EXPECT_EQ(Events().Count(CLT_LOGGED_OUT), 1u);
    EXPECT_FALSE(zLogout());
    EXPECT_EQ(Events().Count(CLT_LINK_CLOSED), 0u);
}

// A server that never answers the logout: after the answer's time-out the
// client closes the link itself, raising nothing, and may log in again.
std::atomic<int> g_silentLinks{0}, g_silentClosed{0};
int SilentServerProc(int, int, char*, int, int event) {
    if (event == TCP_EVT_DATA) ++g_silentLinks;
    if (event == TCP_EVT_CLOSED) ++g_silentClosed;
    return 0;
}

TEST_F(LinkClient, LogoutWithoutAnAnswerClosesTheLinkItself) {
    const int listener = zInitTcp_S(0, SilentServerProc);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    ASSERT_EQ(zGetSockName(listener, &a), 0);
    ASSERT_TRUE(zLogin("127.0.0.1", ntohs(a.sin_port), "op", "pw", &ClientProc));
    for (auto end = std::chrono::steady_clock::now() + 15s;
         g_silentLinks.load() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(g_silentLinks.load(), 1);  // the login arrived

    EXPECT_TRUE(zLogout());
    for (auto end = std::chrono::steady_clock::now() + 15s;
         g_silentClosed.load() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_silentClosed.load(), 1);
    EXPECT_FALSE(zLogout());
    {
        std::lock_guard<std::mutex> g(Events().mu);
        EXPECT_TRUE(Events().events.empty());
    }
    zUninitTcp_S(listener);
    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_LOGGED_IN, 1));
}

// A login that cannot connect reports its failure from the login attempt;
// a logout while that report still runs returns only once it has ended,
// so nothing of the attempt reaches the program after the logout.
std::atomic<bool> g_reportInside{false}, g_reportEnded{false};
int SlowFailureProc(int code, intptr_t, intptr_t, intptr_t, intptr_t) {
    if (code == CLT_LOGIN_FAILED) {
        g_reportInside = true;
        std::this_thread::sleep_for(300ms);
        g_reportEnded = true;
    }
    return 0;
}

TEST_F(LinkClient, LogoutWaitsForAFailedAttemptsReport) {
    // A port nothing listens on: bound, then closed again.
    const int listener = zInitTcp_S(0, SilentServerProc);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    ASSERT_EQ(zGetSockName(listener, &a), 0);
    zUninitTcp_S(listener);
    ASSERT_TRUE(zLogin("127.0.0.1", ntohs(a.sin_port), "op", "pw", &SlowFailureProc));
    for (auto end = std::chrono::steady_clock::now() + 15s;
         !g_reportInside.load() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(g_reportInside.load());
    EXPECT_FALSE(zLogout());  // nothing to log out of
    EXPECT_TRUE(g_reportEnded.load());
}

TEST_F(LinkClient, NatConnectThroughTheRelay) {
    qpsim::RelayDvrSim& dvr = Dvr("CAR-1", "dvr-a");
    NetPlayParam param{};
    param.ChannelMask = 0x5;
    param.VideoMode = 1;
    param.AudioMode = 1;
    param.Stream = 1;
    param.FrameRate = 25;
    int kind = 0, terr = 0, code = -5;
    uint8_t mac[6] = {};

    // Not logged in and the car unknown.
    EXPECT_EQ(zNatConnect(mac, "NO-SUCH", 0, &RelayProc, &kind, &terr, &code, param), -1);
    EXPECT_EQ(code, 30001);

    ASSERT_TRUE(zLogin("127.0.0.1", kLoginPort, "op", "pw", &ClientProc));
    ASSERT_TRUE(Events().Wait(CLT_CAR_STATUS, 1));
    int conn = zNatConnect(mac, "CAR-1", 0, &RelayProc, &kind, &terr, &code, param);
    ASSERT_GE(conn, 0) << code;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(kind, 2);
    ASSERT_TRUE(dvr.WaitStream(15s));
    auto stream = dvr.Stream();
    ASSERT_TRUE(stream->WaitRequests(1, 15s));
    auto req = stream->Requests()[0];
    ASSERT_EQ(req.size(), 76u);
    EXPECT_EQ(req[6], CMD_LIVE_REQ);
    uint32_t mask, options;
    std::memcpy(&mask, req.data() + 12 + 32, 4);
    std::memcpy(&options, req.data() + 12 + 36, 4);
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(options, 1u | (1u << 2));
    for (auto end = std::chrono::steady_clock::now() + 15s;
         g_relayedGops.load() < 3 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(g_relayedGops.load(), 3);
    EXPECT_EQ(g_relayedTag.load(), Tag::kRelayedStream);
    zUninitTcp_C(conn);

    // A car the client knows but whose DVR left: the server never answers.
    // Wait for the DVR's login link to close; how many of the relay's links
    // are reported closed as well depends on which side closes them first.
    const intptr_t dvrLink = State().Events(SVR_DVR_LOGIN).at(0).a;
    dvrs_.clear();
    ASSERT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) {
        for (auto& e : ev)
            if (e.code == DISCONNECT && e.a == dvrLink) return true;
        return false;
    }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zNatConnect(mac, "CAR-1", 0, &RelayProc, &kind, &terr, &code, param), -1);
    EXPECT_EQ(code, 30003);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
}

}  // namespace
