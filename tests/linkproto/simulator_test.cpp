// The simulators against a small loopback server built on Trellan and the
// codec: logins with accounts, status reports, keep-alive answers, stream
// list, pushes, the video-event setting and device information.
#include "linkproto/protocol.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/clip_sim.h"
#include "tools/sim/dvr_sim.h"
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace {

using namespace linkproto;
using namespace qpsim;
using namespace std::chrono_literals;

// A minimal server: accounts "fleet"/"pw1" (group 1) and "phone"/"pw3";
// keeps the last status of each DVR link and answers like the link server.
class TestServer {
public:
    // A function-local static, so the object is built on first use. Proc is a plain static
    // function and receives no object pointer, so it finds the server through this call.
    static TestServer& Get() {
        static TestServer s;
        return s;
    }
    bool Start() {
        // Port 0 lets the system choose a free port. zGetSockName then reads the number back, and
        // port_ keeps it in host byte order for the simulators to connect to.
        listener_ = zInitTcp_S(0, &TestServer::Proc);
        if (listener_ < 0) return false;
        sockaddr_in a{};
        zGetSockName(listener_, &a);
        port_ = ntohs(a.sin_port);
        return true;
    }
    // The links it accepted too: a simulator's link that closes later would
    // otherwise call into this object while it is destroyed at exit.
    void Stop() { zUninitTcpProc(&TestServer::Proc); }
    uint16_t Port() const { return port_; }

    // Returns copies in order of link number, taken under the lock, so the caller can inspect them
    // while further reports arrive.
    std::vector<StatusEntry> Statuses() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<StatusEntry> v;
        for (auto& kv : status_) v.push_back(kv.second);
        return v;
    }
    int ReportCount() {
        std::lock_guard<std::mutex> g(mu_);
        return reports_;
    }
    AppLogin LastApp() {
        std::lock_guard<std::mutex> g(mu_);
        return lastApp_;
    }
    std::vector<uint8_t> LastDeviceInfo() {
        std::lock_guard<std::mutex> g(mu_);
        return deviceInfo_;
    }
    // Sends a packet to every DVR link.
    void ToDvrs(const void* p, size_t n) {
        // The link numbers are copied first so that mu_ is not held while sending. A link may
        // close in between; the result of each send is ignored.
        std::vector<int> links;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto& kv : dvrs_) links.push_back(kv.first);
        }
        int err;
        for (int l : links) zSend_S(l, static_cast<const char*>(p), int(n), &err);
    }

private:
    static int Proc(int, int link, char* data, int length, int event) {
        Get().Handle(link, data, length, event);
        return 0;
    }
    void Send(int link, const void* p, size_t n) {
        int err;
        zSend_S(link, static_cast<const char*>(p), int(n), &err);
    }
    // Holds mu_ for the whole event, so each packet sees and leaves the maps consistent. Send
    // takes no lock and may be called from here; the public getters and ToDvrs lock mu_ themselves
    // and would deadlock, as std::mutex is not recursive.
    void Handle(int link, char* data, int length, int event) {
        std::lock_guard<std::mutex> g(mu_);
        // Handled before parsing, because a close carries no packet to decode. The link's status
        // goes too, so later keep-alive answers and stream lists leave that car out.
        if (event == TCP_EVT_CLOSED) {
            dvrs_.erase(link);
            clients_.erase(link);
            status_.erase(link);
            return;
        }
        PacketView v;
        // A packet that does not parse is dropped without an answer; the link stays as it was.
        if (ParsePacket(data, size_t(length), v) != DecodeError::None) return;
        switch (v.hdr.Command) {
        case CMD_LOGIN:
        case CMD_LOGOUT: {
            LoginRequest r;
            if (DecodeLogin(v, r) != DecodeError::None) return;
            // A logout passes the same credential check as a login, so it must carry the right
            // name and password again to get ACK_OK. PC clients have an account of their own, "op"
            // with "pw2".
            bool ok = r.kind == LoginKind::Dvr
                          ? GetText(r.dvr.account) == "fleet" && GetText(r.dvr.password) == "pw1"
                          : GetText(r.client.user) == "op" && GetText(r.client.password) == "pw2";
            // The maps serve as sets of logged-in links; the value 1 carries no meaning. An
            // accepted logout does not remove the entry, the close event does.
            if (ok && v.hdr.Command == CMD_LOGIN) (r.kind == LoginKind::Dvr ? dvrs_ : clients_)[link] = 1;
            AckPacket a = MakeAck(v.hdr, ok ? ACK_OK : (v.hdr.Command == CMD_LOGIN ? ACK_LOGIN_REFUSED
                                                                                    : ACK_LOGOUT_REFUSED));
            Send(link, &a, sizeof a);
            return;
        }
        case CMD_APP_LOGIN: {
            AppLogin app;
            bool ok = DecodeAppLogin(v, app) == DecodeError::None && app.account == "phone" &&
                      app.password == "pw3";
            // Stored whether or not the login is accepted, and before the answer is sent, so a
            // test whose Login has returned can read it without waiting.
            lastApp_ = app;
            AckPacket a = MakeAck(v.hdr, ok ? ACK_OK : ACK_LOGIN_REFUSED);
            Send(link, &a, sizeof a);
            return;
        }
        case CMD_DVR_STATUS: {
            // A status from a link without an accepted DVR login is neither counted nor stored,
            // and gets no answer.
            if (!dvrs_.count(link)) return;
            StatusEntry s;
            if (DecodeStatusAt(v, 0, s.rec, &s.events) != DecodeError::None) return;
            ReverseIp(s.rec.car.ip);
            ++reports_;
            // Must be read before the assignment below, which creates the entry; after it the link
            // would no longer count as new and the video-event setting would not be sent.
            bool first = !status_.count(link);
            status_[link] = s;
            if (first) {
                // 0x7FF sets the low eleven bits. It goes out once per link, with the first stored
                // report.
                VideoEventPacket ve = MakeVideoEvent(0x7FF);
                Send(link, &ve, sizeof ve);
            }
            // Plain reports just update the stored status. One with events is also forwarded to
            // every logged-in PC client, under the tag of the DVR's packet.
            if (s.rec.eventCount) {
                auto push = MakeStatusPacket(CMD_STATUS_PUSH, v.hdr.Tag, s.rec, s.events);
                for (auto& c : clients_) Send(c.first, push.data(), push.size());
            }
            return;
        }
        case CMD_KEEPALIVE: {
            if (!clients_.count(link)) return;
            std::vector<std::vector<uint8_t>> recs;
            for (auto& kv : status_) {
                // Each record has a variable length: the fixed status structure, directly followed
                // by the raw event bytes of that car's last report, if it had some.
                std::vector<uint8_t> r(sizeof(CarStatusRecord) + kv.second.events.size());
                std::memcpy(r.data(), &kv.second.rec, sizeof kv.second.rec);
                std::copy(kv.second.events.begin(), kv.second.events.end(), r.begin() + sizeof kv.second.rec);
                recs.push_back(r);
            }
            auto p = MakeRecordTable(CMD_KEEPALIVE, v.hdr.Tag, recs);
            Send(link, p.data(), p.size());
            return;
        }
        case CMD_STREAM_LIST: {
            if (!clients_.count(link)) return;
            // Built from the fixed records alone; the event bytes are left out here.
            std::vector<CarStatusRecord> recs;
            for (auto& kv : status_) recs.push_back(kv.second.rec);
            auto p = MakeStreamList(v.hdr.Tag, recs);
            Send(link, p.data(), p.size());
            return;
        }
        case CMD_DEVICE_INFO:
            // Keeps the whole packet, header included, so that the test can parse it again. It
            // replaces the previous one, and no login is asked for.
            deviceInfo_.assign(data, data + length);
            return;
        default:
            return;
        }
    }

    // Guards the maps, the counter and the last-seen values below. listener_ and port_ are set in
    // Start, before a simulator connects, and are read without it.
    std::mutex mu_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::map<int, int> dvrs_, clients_;
    std::map<int, StatusEntry> status_;
    int reports_ = 0;
    AppLogin lastApp_;
    std::vector<uint8_t> deviceInfo_;
};

// One server serves the whole suite. What belongs to a link goes when that link closes, but the
// report count, the last app login and the last device information carry over from test to test.
class SimulatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(TestServer::Get().Start()); }
    static void TearDownTestSuite() { TestServer::Get().Stop(); }
    // Gives a configuration the server accepts unless another password is passed. The MAC stays at
    // the default, which the stream list check expects as 001A2B3C4D5E.
    DvrConfig Dvr(const std::string& id, const std::string& pw = "pw1") {
        DvrConfig c;
        c.port = TestServer::Get().Port();
        c.carId = id;
        c.account = "fleet";
        c.password = pw;
        c.ip[0] = 192; c.ip[1] = 168; c.ip[2] = 1; c.ip[3] = 20;
        return c;
    }
    template <class F>
    static bool Eventually(F f, std::chrono::milliseconds t = 15s) {
        // The predicate runs about every 5 ms, so it must bear repeated calls. The last call after
        // the deadline catches a result that came during the final sleep.
        auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return f();
    }
};

TEST_F(SimulatorTest, DvrLogsInReportsAndIsSeenByAPcClient) {
    DvrSim dvr(Dvr("BUS07"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    // Degrees and minutes run together: 12130.5000E is 121 degrees 30.5 minutes, about 121.5083,
    // and 2503.2500N is 25 degrees 3.25 minutes, about 25.0542.
    dvr.SetPosition("12130.5000E", "2503.2500N", 64);
    dvr.StartReporting(20, 5);
    ASSERT_TRUE(Eventually([&] { return dvr.ReportsSent() == 5; }));
    ASSERT_TRUE(Eventually([&] { return dvr.VideoEventMask() == 0x7FF; }));

    PcClientSim pc("127.0.0.1", TestServer::Get().Port());
    ASSERT_EQ(pc.Login("op", "pw2"), ACK_OK);
    std::vector<StatusEntry> recs;
    ASSERT_TRUE(pc.KeepAlive(recs));
    // Five reports still give one record, since the server overwrites the status of a link.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(GetText(recs[0].rec.car.carId), "BUS07");
    EXPECT_EQ(GetText(recs[0].rec.longitude), "12130.5000E");
    EXPECT_EQ(recs[0].rec.speed, 64);
    // The DVR sent its address reversed; the server turned it back.
    EXPECT_EQ(recs[0].rec.car.ip[0], 192);
    EXPECT_EQ(recs[0].rec.car.ip[3], 20);

    std::vector<StreamListEntry> entries;
    ASSERT_TRUE(pc.StreamList(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::string(entries[0].macHex, 12), "001A2B3C4D5E");

    // A report with events is pushed to the client.
    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_STORAGE;
    ev.alarm = 0x2;
    ev.EventStatusWord = 0x100;
    ASSERT_TRUE(dvr.SendStatus(ev));
    ASSERT_TRUE(Eventually([&] { return pc.Pushes().size() == 1; }));
    EventBlock got;
    auto push = pc.Pushes()[0];
    ASSERT_TRUE(DecodeEventBlock(push.events.data(), push.events.size(), got));
    EXPECT_EQ(got.alarm, 0x2u);
    EXPECT_EQ(got.EventStatusWord, 0x100u);

    EXPECT_EQ(dvr.Logout(), ACK_OK);
    EXPECT_EQ(pc.Logout(), ACK_OK);
}

TEST_F(SimulatorTest, WrongPasswordsAreRefused) {
    DvrSim dvr(Dvr("BUS08", "wrong"));
    EXPECT_EQ(dvr.Login(), ACK_LOGIN_REFUSED);
    PcClientSim pc("127.0.0.1", TestServer::Get().Port());
    EXPECT_EQ(pc.Login("op", "nope"), ACK_LOGIN_REFUSED);
    PhoneSim phone("127.0.0.1", TestServer::Get().Port());
    EXPECT_EQ(phone.Login("phone", "bad", {}), ACK_LOGIN_REFUSED);
}

TEST_F(SimulatorTest, PhoneLogsInWithPushRegistration) {
    PhoneSim phone("127.0.0.1", TestServer::Get().Port());
    PhoneSim::Registration reg;
    reg.token = "abcdef0123456789";
    reg.osType = 1;
    reg.eventMask = 0x4003;
    ASSERT_EQ(phone.Login("phone", "pw3", reg), ACK_OK);
    AppLogin seen = TestServer::Get().LastApp();
    EXPECT_TRUE(seen.hasRegistration);
    EXPECT_EQ(seen.token, reg.token);
    EXPECT_EQ(seen.osType, 1);
    EXPECT_EQ(seen.eventMask, 0x4003u);
}

TEST_F(SimulatorTest, DvrAnswersDeviceInformationRequests) {
    DvrConfig c = Dvr("BUS09");
    c.deviceInfo = std::vector<uint8_t>(100, 0x33);
    DvrSim dvr(c);
    ASSERT_EQ(dvr.Login(), ACK_OK);
    ASSERT_TRUE(dvr.SendStatus());
    PacketHeader req = MakeDeviceInfoRequest();
    TestServer::Get().ToDvrs(&req, sizeof req);
    // Nothing clears the stored packet, so a second test waiting this way would be satisfied by
    // the old answer.
    ASSERT_TRUE(Eventually([&] { return !TestServer::Get().LastDeviceInfo().empty(); }));
    auto p = TestServer::Get().LastDeviceInfo();
    // 168 bytes: the last term is the 100 configured above, and the header and car record read
    // below lie in the other 68.
    ASSERT_EQ(p.size(), 12u + 56 + 100);
    PacketView v;
    ASSERT_EQ(ParsePacket(p.data(), p.size(), v), DecodeError::None);
    EXPECT_EQ(v.hdr.Tag, Tag::kDeviceInfoRequest);
    CarInfo car;
    ASSERT_EQ(ReadBody(v, car), DecodeError::None);
    EXPECT_EQ(GetText(car.carId), "BUS09");
}

TEST(SimulatorRules, OnlyLoopbackHosts) {
    EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackHost("127.3.2.1"));
    EXPECT_TRUE(IsLoopbackHost("localhost"));
    EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
    EXPECT_FALSE(IsLoopbackHost("example.com"));
    DvrConfig c;
    c.host = "192.0.2.1";
    DvrSim dvr(c);
    // The refused host shows as 0 instead of an acknowledge code, and no link is open afterwards.
    EXPECT_EQ(dvr.Login(100ms), 0u);
    EXPECT_FALSE(dvr.Connected());
}

TEST(SimulatorRules, MacOfItsOwnPerCarAndGivenMacs) {
    uint8_t a[6], b[6], again[6];
    MacFromCarId("BUS01", a);
    MacFromCarId("BUS02", b);
    MacFromCarId("BUS01", again);
    EXPECT_NE(std::memcmp(a, b, 6), 0);
    EXPECT_EQ(std::memcmp(a, again, 6), 0);
    EXPECT_EQ(a[0], 0x02);  // locally administered, unicast

    // Accepted are six pairs in either letter case, split by colons or dashes. Five or seven
    // pairs, a non-hex digit and missing separators are refused.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"00:1a:2B:3c:4D:5e", true}, {"00-1A-2B-3C-4D-5E", true}, {"00:1A:2B:3C:4D", false},
                 {"00:1A:2B:3C:4D:5G", false}, {"001A2B3C4D5E", false}, {"00:1A:2B:3C:4D:5E:6F", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The nines show whether a refused text wrote anything. "5G" fails in the last pair, after
        // five good ones, so the output may be written only once the whole text has been checked.
        uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(ParseMac(c.text, mac), c.ok);
        const uint8_t want[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        if (c.ok) EXPECT_EQ(std::memcmp(mac, want, 6), 0);
        else EXPECT_EQ(mac[0], 9);  // untouched
    }
}

// A simulator is destroyed on the test's thread after its server closed the
// link, with nothing in between that waits for the transport thread, which
// called the simulator's close handler (a virtual call). Destruction must
// wait that callback out before the object's type changes (its destructor
// chain), or the two race: ThreadSanitizer reported it for the phone
// simulator in the phone push window test.
TEST(SimulatorRules, DestroyedRightAfterItsServerClosedTheLink) {
    // Holds makers, not objects, so each simulator is built in its own round. The port 1 given to
    // two of them is not used: the loop calls Connect with the listener's port.
    const struct {
        const char* name;
        std::function<std::unique_ptr<SimLink>()> make;
    } sims[] = {
        {"phone", [] { return std::make_unique<PhoneSim>("127.0.0.1", 1); }},
        {"pc client", [] { return std::make_unique<PcClientSim>("127.0.0.1", 1); }},
        {"dvr", [] { return std::make_unique<DvrSim>(DvrConfig{}); }},
        {"clip upload", [] { return std::make_unique<ClipUploadSim>(); }},
        {"clip fetch", [] { return std::make_unique<ClipFetchSim>(); }},
    };
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // sin_port stays 0, so bind picks a free port and getsockname writes it back into this
    // structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    for (const auto& s : sims) {
        SCOPED_TRACE(s.name);
        std::unique_ptr<SimLink> sim = s.make();
        // Connecting before accepting works on one thread, because the kernel completes the
        // connection from the listen backlog.
        ASSERT_TRUE(sim->Connect("127.0.0.1", ntohs(a.sin_port)));
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        ::shutdown(peer, SHUT_WR);
        // The simulator's side closes its socket once its close handler has
        // run: the end of what it sends is the sign, seen only through the
        // kernel.
        bool ended = false;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (!ended && std::chrono::steady_clock::now() < end) {
            // Waits in slices of 100 ms so that the 15 s deadline is checked in between; a timeout
            // or an interrupted poll just tries again.
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(peer, buf, sizeof buf);
            // Zero is an orderly end. An error such as a reset also means the other side is gone,
            // while data that was read is thrown away and the loop goes on.
            ended = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
        }
        ::close(peer);
        EXPECT_TRUE(ended) << "the simulator kept its side open";
        sim.reset();
    }
    ::close(listener);
}

}  // namespace
