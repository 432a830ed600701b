// End-to-end tests of the bypass relay on port 1203 and the NAT set-up:
// the link library's server on loopback, a DVR simulator that follows the
// bypass order and streams real H.264 GOPs, PC clients that ask for the
// relay and viewers that register with it.
#include "tests/fixtures/fixtures.h"
#include "tests/halcyra/server_fixture.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/relay_sims.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

using namespace linkproto;
using namespace std::chrono_literals;
using halcyratest::Recorded;
using halcyratest::State;
using qpsim::DvrConfig;
using qpsim::PcClientSim;
using qpsim::RelayDvrOptions;
using qpsim::RelayDvrSim;
using qpsim::ViewerSim;

namespace {

constexpr auto kWait = 15s;  // must-arrive waits end as soon as it arrives
constexpr auto kQuiet = 400ms;
constexpr size_t kKeptGops = 100;  // the GOPs a viewer keeps to compare

const std::vector<std::vector<uint8_t>>& FixtureGops() {
    static const std::vector<std::vector<uint8_t>> gops = [] {
        fixtures::RecordingOptions o;
        o.gops = 3;
        o.channels = 2;
        o.video.frames = 10;
        o.video.gopSize = 10;
        o.carId = "RELAY-1";
        return fixtures::MakeGops(o);
    }();
    return gops;
}

PacketHeader Hdr(const std::vector<uint8_t>& p) {
    PacketHeader h{};
    if (p.size() >= sizeof h) std::memcpy(&h, p.data(), sizeof h);
    return h;
}

// A peer that speaks Trellan's framing over a plain socket, bound to a
// chosen loopback address; it reads nothing unless asked (a slow viewer).
class RawPeer {
public:
    RawPeer(const char* from, uint16_t port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ok_ = ok_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return ok_; }
    template <class T>
    bool SendRecord(const T& rec) {
        uint32_t head[2] = {TRELLAN_FRAME_MAGIC, uint32_t(sizeof rec)};
        return ::send(fd_, head, sizeof head, MSG_NOSIGNAL) == sizeof head &&
               ::send(fd_, &rec, sizeof rec, MSG_NOSIGNAL) == ssize_t(sizeof rec);
    }
    // True when any byte arrives within the time.
    bool Readable(std::chrono::milliseconds t) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, int(t.count())) > 0;
    }
    // The next whole packet, waiting up to t for each piece of it; false
    // when none came whole (the link ended or stayed silent).
    bool ReadPacket(std::vector<uint8_t>& out, std::chrono::milliseconds t) {
        uint32_t head[2];
        if (!ReadFull(head, sizeof head, t) || head[0] != TRELLAN_FRAME_MAGIC) return false;
        out.resize(head[1]);
        return ReadFull(out.data(), out.size(), t);
    }

private:
    bool ReadFull(void* to, size_t n, std::chrono::milliseconds t) {
        for (size_t got = 0; got < n;) {
            if (!Readable(t)) return false;
            const ssize_t r = ::recv(fd_, static_cast<char*>(to) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
};

nPacket Registration(uint8_t role, uint8_t index, uint8_t mode) {
    nPacket reg{};
    reg.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS, sizeof(NatShortBody));
    reg.body.port = kRelayPort;
    reg.body.role = role;
    reg.body.index = index;
    reg.body.mode = mode;
    return reg;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        State().Reset();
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
        viewers_.clear();
        clients_.clear();
        dvrs_.clear();
        EXPECT_TRUE(State().WaitAllClosed()) << State().OpenLinks();
        zUninitServer();
    }

    RelayDvrSim& Dvr(const std::string& carId, const std::string& account = "dvr-a",
                     RelayDvrOptions opts = {}) {
        if (opts.gops.empty()) opts.gops = FixtureGops();
        DvrConfig c;
        c.carId = carId;
        c.account = account;
        c.password = "pw";
        c.mac[5] = uint8_t(carId.back());
        auto d = std::make_unique<RelayDvrSim>(c, opts);
        EXPECT_EQ(d->Login(), ACK_OK);
        EXPECT_TRUE(d->SendStatus());
        // Known by car id once the server has stored its status.
        EXPECT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) {
            for (auto& e : ev)
                if (e.code == SVR_DVR_STATUS && halcyratest::FieldText(e.bytes.data(), 16) == carId) return true;
            return false;
        }));
        dvrs_.push_back(std::move(d));
        return *dvrs_.back();
    }

    PcClientSim& Client(const std::string& user = "op", uint32_t expect = ACK_OK) {
        auto c = std::make_unique<PcClientSim>("127.0.0.1", kLoginPort);
        EXPECT_EQ(c->Login(user, "pw"), expect);
        clients_.push_back(std::move(c));
        return *clients_.back();
    }

    // Sends a bypass request; the answer's body, or nothing.
    std::optional<NatShortBody> Bypass(PcClientSim& pc, const std::string& carId, uint8_t mode,
                                       std::chrono::milliseconds wait = kWait) {
        pckNatReq req{};
        req.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
        req.body.ip = 0x0100007F;
        req.body.mode = mode;
        SetText(req.body.target.carId, carId);
        if (!pc.SendRecord(req)) return std::nullopt;
        auto a = pc.WaitCommand(CMD_BYPASS_REQ, wait);
        if (a.size() != sizeof(nPacket)) return std::nullopt;
        nPacket p;
        std::memcpy(&p, a.data(), sizeof p);
        EXPECT_EQ(p.hdr.Tag, Tag::kNatRequest);
        EXPECT_EQ(p.body.ip, 0x0100007Fu);
        EXPECT_EQ(p.body.port, kRelayPort);
        EXPECT_EQ(p.body.role, 1);
        return p.body;
    }

    ViewerSim& Viewer(uint8_t index, uint8_t mode) {
        auto v = std::make_unique<ViewerSim>();
        // The stream runs until stopped, 25 GOPs a second to each viewer: a
        // slow (sanitizer) build would otherwise hold gigabytes of them.
        v->KeepAtMost(kKeptGops);
        EXPECT_TRUE(v->Open());
        EXPECT_TRUE(v->Register(index, mode));
        viewers_.push_back(std::move(v));
        return *viewers_.back();
    }

    size_t Registered(int role) {
        size_t n = 0;
        for (auto& e : State().Events(SVR_BYPASS_REGISTERED)) n += e.c == role;
        return n;
    }
    bool WaitRegistered(int role, size_t n) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (Registered(role) < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return Registered(role) >= n;
    }

    // Every GOP a viewer got is the DVR's packet with tag 4, byte for byte.
    void ExpectRelayedUnchanged(const ViewerSim& v, const qpsim::RelayStreamLink& s) {
        auto gops = v.Gops();
        ASSERT_FALSE(gops.empty());
        // The viewer may have joined mid-stream: find its first GOP.
        size_t first = 0;
        for (; first < s.GopsSent(); ++first) {
            auto p = s.StreamPacket(first);
            if (p.size() == gops[0].packet.size() &&
                std::equal(p.begin() + 6, p.end(), gops[0].packet.begin() + 6))
                break;
        }
        for (size_t i = 0; i < gops.size(); ++i) {
            std::vector<uint8_t> want = s.StreamPacket(first + i);
            want[4] = Tag::kRelayedStream;
            want[5] = 0;
            EXPECT_EQ(gops[i].tag, Tag::kRelayedStream);
            ASSERT_EQ(gops[i].packet, want) << "GOP " << i;
        }
    }

    std::vector<std::unique_ptr<RelayDvrSim>> dvrs_;
    std::vector<std::unique_ptr<PcClientSim>> clients_;
    std::vector<std::unique_ptr<ViewerSim>> viewers_;
};

TEST_F(Relay, FullRelayOfTwentyViewersAndTheTwentyFirstIsRefused) {
    RelayDvrSim& dvr = Dvr("CAR-1");
    PcClientSim& pc = Client();

    auto first = Bypass(pc, "CAR-1", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0);
    ASSERT_TRUE(dvr.WaitStream(kWait));
    ASSERT_TRUE(WaitRegistered(0, 1));
    ViewerSim& v0 = Viewer(first->index, 0);
    ASSERT_TRUE(WaitRegistered(1, 1));
    ASSERT_TRUE(v0.SendLiveRequest(0x3, 1 | (1 << 2) | (1 << 6), 1, 1));

    // The DVR gets one live request, re-coded for itself.
    auto stream = dvr.Stream();
    ASSERT_TRUE(stream->WaitRequests(1, kWait));
    auto req = stream->Requests()[0];
    ASSERT_EQ(req.size(), 76u);
    PacketHeader h = Hdr(req);
    EXPECT_EQ(h.Command, CMD_LIVE_REQ);
    EXPECT_EQ(h.BodyLength, 64u);
    StreamRequestBody b;
    std::memcpy(&b, req.data() + kHeaderSize, sizeof b);
    EXPECT_EQ(std::string(b.marker, 7), std::string(7, '\0'));
    EXPECT_EQ(b.channelMask, 0x3u);
    EXPECT_EQ(b.options, 2u | (1u << 2));  // frame rate 1: video mode 2; spare flag cleared
    EXPECT_EQ(b.frameRate, 1);

    // Twenty more requests join the live relay: same index, no new order.
    for (int i = 0; i < 20; ++i) {
        auto j = Bypass(pc, "CAR-1", 0);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->index, first->index);
        EXPECT_EQ(j->mode, 0);
    }
    EXPECT_EQ(dvr.Orders().size(), 1u);
    for (int i = 1; i < 21; ++i) Viewer(first->index, 0);
    ASSERT_TRUE(WaitRegistered(1, 20));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(Registered(1), 20u);  // the 21st found no slot
    for (int i = 1; i < 21; ++i) viewers_[i]->SendLiveRequest();

    // Every registered viewer gets the same GOPs with tag 4; the one that
    // found no slot (whichever registered last) gets none, though it is
    // watched for at least a second.
    std::this_thread::sleep_for(1s);
    auto servedCount = [&] {
        size_t k = 0;
        for (auto& v : viewers_) k += v->GopCount() != 0;
        return k;
    };
    for (auto end = std::chrono::steady_clock::now() + kWait;
         servedCount() < 20 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    int served = 0, unserved = 0;
    for (auto& v : viewers_) {
        if (v->GopCount() == 0) {
            ++unserved;
            continue;
        }
        ++served;
        ASSERT_TRUE(v->WaitGops(3, kWait));
        ExpectRelayedUnchanged(*v, *stream);
    }
    EXPECT_EQ(served, 20);
    EXPECT_EQ(unserved, 1);
    EXPECT_EQ(stream->Requests().size(), 1u);  // joined viewers' requests were not passed on

    // While the relay is open the DVR's status carries the live flag.
    State().Reset();
    ASSERT_TRUE(dvr.SendStatus());
    ASSERT_TRUE(State().WaitCount(SVR_DVR_STATUS, 1));
    EXPECT_EQ(State().Events(SVR_DVR_STATUS)[0].bytes[87] & 0x10, 0x10);
    std::lock_guard<std::mutex> g(State().mu);
    State().dvrGroups["dvr-a"] = 1;
    State().clientGroups["op"] = 1;
}

TEST_F(Relay, RequestWaitsForTheDvrAndIsRecodedByMode) {
    struct Case {
        uint8_t mode;
        bool marked;
        uint32_t bodyLength;     // of the viewer's wrapped request
        uint8_t command;         // what the DVR receives
        size_t size;
    };
    const Case cases[] = {
        {0, true, 64, CMD_LIVE_REQ, 76},
        {1, true, 48, CMD_HISTORY, 60},
        {2, false, 2 + 32, CMD_LIVE_REQ, 76},   // offset form, 32 parameter bytes
        {3, true, 172, CMD_STREAM_CTRL, 184},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        std::string car = "CAR-" + std::to_string(n++);
        RelayDvrSim& dvr = Dvr(car);
        dvr.SetFollowOrders(false);
        PcClientSim& pc = Client();
        auto a = Bypass(pc, car, c.mode);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->mode, c.mode);
        ASSERT_TRUE(dvr.WaitOrders(1, kWait));
        EXPECT_EQ(dvr.Orders()[0], std::make_pair(int(a->index), int(c.mode)));

        ViewerSim& v = Viewer(a->index, c.mode);
        ASSERT_TRUE(WaitRegistered(1, size_t(n)));
        std::vector<uint8_t> body(c.bodyLength, 0);
        if (c.marked) std::memcpy(body.data(), "CLIENT", 7);
        else body[0] = 2;  // parameters start at body offset 2
        const size_t optionsAt = c.marked ? 36 : 2 + 4;
        body[optionsAt] = 0x40 | 3;  // spare flag and video mode 3
        ASSERT_TRUE(v.Send(BuildPacket(Tag::kNatRequest, CMD_BYPASS, body.data(), body.size())));
        std::this_thread::sleep_for(100ms);

        // Only when the DVR registers does the kept request go to it.
        ASSERT_TRUE(dvr.FollowOrder());
        auto s = dvr.Stream();
        ASSERT_TRUE(s->WaitRequests(1, kWait));
        auto got = s->Requests()[0];
        EXPECT_EQ(got.size(), c.size);
        EXPECT_EQ(Hdr(got).Command, c.command);
        if (c.command == CMD_LIVE_REQ) {
            uint32_t options;
            std::memcpy(&options, got.data() + kHeaderSize + 36, 4);
            EXPECT_EQ(options, 1u);
        }
    }
}

TEST_F(Relay, DvrGoneMidStreamEndsTheRelayAndFreesIt) {
    RelayDvrSim& dvr = Dvr("CAR-1");
    PcClientSim& pc = Client();
    auto a = Bypass(pc, "CAR-1", 0);
    ASSERT_TRUE(a && dvr.WaitStream(kWait));
    ViewerSim& v1 = Viewer(a->index, 0);
    ASSERT_TRUE(WaitRegistered(1, 1));
    ASSERT_TRUE(v1.SendLiveRequest());
    ASSERT_TRUE(Bypass(pc, "CAR-1", 0));
    ViewerSim& v2 = Viewer(a->index, 0);
    ASSERT_TRUE(v1.WaitGops(2, kWait));
    ASSERT_TRUE(v2.WaitGops(1, kWait));

    // The DVR's relay link goes away in the middle of the stream.
    dvr.Stream()->Close();
    EXPECT_TRUE(v1.WaitClosed(kWait));
    EXPECT_TRUE(v2.WaitClosed(kWait));
    // (A relay of the test before may still report its end: the event of
    // this relay is looked for by its index.)
    auto endedAt = [](int index) {
        return [index](const std::vector<Recorded>& ev) {
            size_t n = 0;
            for (auto& e : ev) n += e.code == SVR_LIVE_RELAY_ENDED && e.d == index;
            return n;
        };
    };
    ASSERT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) { return endedAt(a->index)(ev) >= 1; }));

    // The relay is free again: the next request takes it with a new order.
    auto again = Bypass(pc, "CAR-1", 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->index, a->index);
    EXPECT_EQ(again->mode, 0);
    ASSERT_TRUE(dvr.WaitOrders(2, kWait));

    // The DVR logs off the server: its relay ends and the viewer is closed.
    ASSERT_TRUE(dvr.WaitStream(kWait));
    ViewerSim& v3 = Viewer(again->index, 0);
    ASSERT_TRUE(WaitRegistered(1, 3));
    dvr.Close();
    EXPECT_TRUE(v3.WaitClosed(kWait));
    EXPECT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) { return endedAt(again->index)(ev) >= 2; }));
}

TEST_F(Relay, ViewerGoneAndTheLastStopClosesTheDvrLink) {
    RelayDvrSim& dvr = Dvr("CAR-1");
    PcClientSim& pc = Client();
    auto a = Bypass(pc, "CAR-1", 0);
    ASSERT_TRUE(a && dvr.WaitStream(kWait));
    ViewerSim& v1 = Viewer(a->index, 0);
    ASSERT_TRUE(WaitRegistered(1, 1));
    ASSERT_TRUE(v1.SendLiveRequest());
    ASSERT_TRUE(Bypass(pc, "CAR-1", 0));
    ViewerSim& v2 = Viewer(a->index, 0);
    ASSERT_TRUE(v2.WaitGops(1, kWait));
    auto stream = dvr.Stream();

    // One viewer goes: the other keeps receiving and the DVR link stays.
    v1.Close();
    std::this_thread::sleep_for(200ms);
    size_t had = v2.GopCount();
    ASSERT_TRUE(v2.WaitGops(had + 3, kWait));
    EXPECT_TRUE(stream->Connected());
    EXPECT_TRUE(State().Events(SVR_LIVE_RELAY_ENDED).empty());

    // The last viewer's stop reaches the DVR and closes its relay link.
    ASSERT_TRUE(v2.SendStop());
    EXPECT_TRUE(v2.WaitClosed(kWait));
    ASSERT_TRUE(stream->WaitRequests(2, kWait));
    EXPECT_EQ(Hdr(stream->Requests()[1]).Command, CMD_STREAM_STOP);
    EXPECT_TRUE(stream->WaitClosed(kWait));
}

TEST_F(Relay, ModeTwoRelayIsFreedWhenItsViewerGoesWithoutClosingTheDvr) {
    RelayDvrSim& dvr = Dvr("CAR-1");
    PcClientSim& pc = Client();
    auto a = Bypass(pc, "CAR-1", 2);
    ASSERT_TRUE(a && dvr.WaitStream(kWait));
    ViewerSim& v = Viewer(a->index, 2);
    ASSERT_TRUE(WaitRegistered(1, 1));
    v.Close();
    std::this_thread::sleep_for(kQuiet);
    EXPECT_TRUE(dvr.Stream()->Connected());
    EXPECT_TRUE(State().Events(SVR_LIVE_RELAY_ENDED).empty());
    auto again = Bypass(pc, "CAR-1", 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->index, a->index);  // taken afresh
    EXPECT_TRUE(dvr.WaitOrders(2, kWait));
}

TEST_F(Relay, RefusedRequestsAndRegistrations) {
    RelayDvrSim& dvr = Dvr("CAR-1");
    RelayDvrSim& other = Dvr("CAR-9", "dvr-b");
    PcClientSim& pc = Client();
    PcClientSim& refused = Client("nobody", ACK_LOGIN_REFUSED);

    // No answer: a refused client, a DVR of another group, an unknown car.
    EXPECT_FALSE(Bypass(refused, "CAR-1", 0, kQuiet));
    EXPECT_FALSE(Bypass(pc, "CAR-9", 0, kQuiet));
    EXPECT_FALSE(Bypass(pc, "NO-SUCH", 0, kQuiet));
    EXPECT_TRUE(other.Orders().empty());
    EXPECT_TRUE(dvr.Orders().empty());

    // A viewer with no bypass answer behind it, and a registration naming
    // an index above 19.
    Viewer(0, 0);
    Viewer(25, 0);
    // A DVR registration for a relay that waits for nobody.
    {
        RawPeer p("127.0.0.1", kRelayPort);
        ASSERT_TRUE(p.Ok());
        ASSERT_TRUE(p.SendRecord(Registration(0, 3, 0)));
        std::this_thread::sleep_for(kQuiet);
    }
    EXPECT_EQ(Registered(0) + Registered(1), 0u);

    // The relay is taken, but registrations from other addresses are refused:
    // the DVR's from outside the DVR's own address, the viewer's from
    // outside its client's address.
    dvr.SetFollowOrders(false);
    auto a = Bypass(pc, "CAR-1", 0);
    ASSERT_TRUE(a);
    RawPeer fakeDvr("127.0.0.2", kRelayPort);
    RawPeer fakeViewer("127.0.0.2", kRelayPort);
    ASSERT_TRUE(fakeDvr.Ok() && fakeViewer.Ok());
    ASSERT_TRUE(fakeDvr.SendRecord(Registration(0, a->index, 0)));
    ASSERT_TRUE(fakeViewer.SendRecord(Registration(1, a->index, 0)));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(Registered(0) + Registered(1), 0u);

    // The DVR's own registration and the client's viewer are taken.
    ASSERT_TRUE(dvr.FollowOrder());
    ASSERT_TRUE(WaitRegistered(0, 1));
    ViewerSim& v = Viewer(a->index, 0);
    ASSERT_TRUE(WaitRegistered(1, 1));
    // One answer lets one viewer in.
    Viewer(a->index, 0);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(Registered(1), 1u);
    ASSERT_TRUE(v.SendLiveRequest());
    ASSERT_TRUE(v.WaitGops(1, kWait));
    EXPECT_FALSE(fakeViewer.Readable(100ms));

    // A history relay takes no further requests for its DVR.
    RelayDvrSim& hist = Dvr("CAR-2");
    ASSERT_TRUE(Bypass(pc, "CAR-2", 1));
    EXPECT_FALSE(Bypass(pc, "CAR-2", 1, kQuiet));
    EXPECT_FALSE(Bypass(pc, "CAR-2", 0, kQuiet));
    EXPECT_EQ(hist.Orders().size(), 1u);
}

// A viewer that reads nothing, with GOPs that are marked for the blocking
// send and with GOPs that are not: its stream-mate gets every GOP, the DVR
// is never held back, and the slow viewer's backlog is bounded: past it,
// it misses whole GOPs and gets the next ones whole once it reads again.
class RelaySlowViewer : public Relay, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RelaySlowViewer, StallsNeitherTheDvrNorItsStreamMate) {
    RelayDvrOptions o;
    // Eight different GOPs of 512 KiB, sent in turn.
    for (int g = 0; g < 8; ++g) {
        o.gops.emplace_back(512 * 1024);
        for (size_t i = 0; i < o.gops.back().size(); ++i) o.gops.back()[i] = uint8_t(i * 7 + size_t(g) * 31);
    }
    o.intervalMs = 20;
    o.maxGops = 120;  // 60 MB per viewer, beyond either bound of a link's backlog
    o.streamFlags = GetParam();
    // However slow the machine, the stream runs at most four GOPs (2 MiB,
    // well inside a link's queue) ahead of the fast viewer, so it is the
    // slow viewer alone that falls behind past its bound. A fixed rate
    // would let a busy machine's fast viewer fall behind as far.
    std::atomic<ViewerSim*> paceBy{nullptr};
    o.beforeGop = [&paceBy](uint32_t i) {
        if (ViewerSim* v = paceBy.load(); v && i >= 4) v->WaitGops(i - 4, kWait);
    };
    RelayDvrSim& dvr = Dvr("CAR-1", "dvr-a", o);
    // The stream ends before paceBy and the viewers go.
    struct StopStream {
        RelayDvrSim& dvr;
        ~StopStream() {
            if (auto s = dvr.Stream()) s->StopStreaming();
        }
    } stopStream{dvr};
    PcClientSim& pc = Client();
    auto a = Bypass(pc, "CAR-1", 0);
    ASSERT_TRUE(a && dvr.WaitStream(kWait));
    ASSERT_TRUE(Bypass(pc, "CAR-1", 0));
    ViewerSim& fast = Viewer(a->index, 0);
    paceBy = &fast;
    ASSERT_TRUE(WaitRegistered(1, 1));
    RawPeer slow("127.0.0.1", kRelayPort, 4096);
    ASSERT_TRUE(slow.Ok());
    ASSERT_TRUE(slow.SendRecord(Registration(1, a->index, 0)));
    ASSERT_TRUE(WaitRegistered(1, 2));

    const auto regs = State().Events(SVR_BYPASS_REGISTERED);
    ASSERT_GE(regs.size(), 3u);  // the DVR, the fast viewer, the slow one
    const intptr_t slowLink = regs.back().a;

    // The fast viewer gets every GOP, byte for byte, while the slow one
    // reads nothing at all: past its own backlog it misses GOPs, and it is
    // the only one that does.
    ASSERT_TRUE(fast.SendLiveRequest());
    ASSERT_TRUE(fast.WaitGops(o.maxGops, 4 * kWait)) << fast.GopCount() << " of " << dvr.Stream()->GopsSent();
    EXPECT_EQ(dvr.Stream()->GopsSent(), o.maxGops);
    ExpectRelayedUnchanged(fast, *dvr.Stream());
    // The fast viewer may have the last GOP before the fan-out has made
    // that GOP's send to the slow viewer and raised its refusal. The
    // fan-out makes every send of a packet before it takes the next, so
    // once a packet the DVR sends after its last GOP reaches the fast
    // viewer (an acknowledgement goes to the first viewer the same way),
    // every refusal is known.
    const uint16_t kAfterLast = 0x7A;
    ASSERT_TRUE(dvr.Stream()->SendRecord(MakeAck(MakeHeader(kAfterLast, CMD_LIVE_REQ, 0), ACK_OK)));
    ASSERT_FALSE(fast.WaitCommand(CMD_ACK, kWait, kAfterLast).empty());
    const auto refused = State().Events(SVR_ACK_ERROR);
    EXPECT_FALSE(refused.empty());
    for (auto& e : refused) {
        EXPECT_EQ(e.a, slowLink);
        EXPECT_EQ(e.c, STEP_BYPASS_DATA);
    }
    // No link was closed but, perhaps, the slow viewer's own: the
    // transport closes that one once it has taken nothing for its send
    // time-out, which a slow run reaches before the stream ends.
    for (auto& e : State().Events(DISCONNECT)) EXPECT_EQ(e.a, slowLink);

    // Now it reads: whole GOPs, unchanged but for the tag, in the DVR's
    // order, every one that was not refused, unless its link was closed.
    const size_t kept = o.maxGops - std::min<size_t>(o.maxGops, refused.size());
    size_t got = 0, next = 0;
    std::vector<uint8_t> p;
    while (got < kept && slow.ReadPacket(p, kWait)) {
        ASSERT_EQ(Hdr(p).Command, CMD_STREAM_DATA);
        EXPECT_EQ(Hdr(p).Tag, Tag::kRelayedStream);
        p[4] = Tag::kStreamRequest;
        while (next < o.maxGops && dvr.Stream()->StreamPacket(next) != p) ++next;
        ASSERT_LT(next, o.maxGops) << "packet " << got << " is none of the DVR's next GOPs";
        ++next;
        ++got;
    }
    if (got < kept) {
        EXPECT_TRUE(State().WaitFor([&](const std::vector<Recorded>& ev) {
            for (auto& e : ev)
                if (e.code == DISCONNECT && e.a == slowLink) return true;
            return false;
        })) << "the slow viewer got " << got << " of " << kept << " GOPs and its link is open";
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, RelaySlowViewer, ::testing::Values(0u, 0x200u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return i.param ? std::string("MarkedForBlockingSend") : std::string("Unmarked");
                         });

TEST_F(Relay, NatPortsRunFrom2202To2210AndTheReadyPacketIsForwarded) {
    RelayDvrSim& dvr = Dvr("CAR-1");
    PcClientSim& pc = Client();
    auto natRequest = [&](uint8_t mode, const std::string& car) {
        pckNatReq req{};
        req.hdr = MakeHeader(Tag::kNatRequest, CMD_NAT_PORT, sizeof(NatReqBody));
        req.body.mode = mode;
        SetText(req.body.target.carId, car);
        return pc.SendRecord(req);
    };
    struct Want {
        uint8_t mode;
        uint16_t port;
    };
    const Want want[] = {{0, 2202}, {0, 2203}, {0, 2204}, {0, 2205}, {0, 2206}, {0, 2207},
                         {0, 2208}, {3, 3309}, {0, 2210}, {0, 2202}, {3, 3303}};
    uint8_t slot = 0;
    for (const Want& w : want) {
        ASSERT_TRUE(natRequest(w.mode, "CAR-1"));
        auto toPc = pc.WaitCommand(CMD_NAT_PORT, kWait);
        auto toDvr = dvr.WaitCommand(CMD_NAT_PORT, kWait);
        ASSERT_EQ(toPc.size(), sizeof(nPacket));
        ASSERT_EQ(toDvr, toPc);
        nPacket p;
        std::memcpy(&p, toPc.data(), sizeof p);
        EXPECT_EQ(p.body.port, w.port);
        EXPECT_EQ(p.body.index, slot);
        ++slot;
    }
    // No such car: the 16-byte no-target answer on the request's header.
    ASSERT_TRUE(natRequest(0, "NO-SUCH"));
    auto none = pc.WaitCommand(CMD_NAT_PORT, kWait);
    ASSERT_EQ(none.size(), 16u);
    EXPECT_EQ(Hdr(none).BodyLength, 68u);
    uint32_t result;
    std::memcpy(&result, none.data() + 12, 4);
    EXPECT_EQ(result, ACK_NO_TARGET);

    // The client's ready packet reaches the DVR as a connect order to the
    // client's address; the DVR's reaches the client with the DVR's.
    nPacket ready{};
    ready.hdr = MakeHeader(0, CMD_NAT_READY, sizeof(NatShortBody));
    ready.body.index = 0;
    ASSERT_TRUE(pc.SendRecord(ready));
    auto order = dvr.WaitCommand(CMD_R_CONNECT, kWait);
    ASSERT_EQ(order.size(), sizeof(nPacket));
    nPacket o;
    std::memcpy(&o, order.data(), sizeof o);
    EXPECT_EQ(o.body.ip, htonl(INADDR_LOOPBACK));
    sockaddr_in local{};
    ASSERT_EQ(zGetSockName(pc.Handle(), &local), 0);
    EXPECT_EQ(o.body.port, ntohs(local.sin_port));
    ASSERT_TRUE(dvr.SendRecord(ready));
    auto back = pc.WaitCommand(CMD_NAT_READY, kWait);
    ASSERT_EQ(back.size(), sizeof(nPacket));
    EXPECT_TRUE(State().WaitCount(NAT_READY, 2));
    // Someone outside the slot gets nothing forwarded.
    PcClientSim& stranger = Client();
    ASSERT_TRUE(stranger.SendRecord(ready));
    EXPECT_TRUE(dvr.WaitCommand(CMD_R_CONNECT, kQuiet).empty());
}

}  // namespace
