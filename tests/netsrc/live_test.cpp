// The live network source against a DVR's stream side on loopback: every
// link mode, the stream request, queue control, acknowledgements, malformed
// packets, a DVR that goes away, and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "linkproto/protocol.h"
#include "player/netsrc/live_net_src.h"
#include "tests/netsrc/test_util.h"
#include "transport/trellan.h"

namespace netsrc_test {
namespace {

using namespace linkproto;
using netsrc::LiveNetSrc;
using netsrc::NetPlayParam;

// Drives the live source through its whole life against a simulated DVR: configure, start, link,
// stream request, queued GOPs and stop. Depending on the mode, the source connects directly, calls
// a connector given by the test or listens until the DVR connects back. Incoming packets are
// turned into queued GOPs or events on other threads, so tests wait on the event log or the DVR's
// packet list. Where exact queue sizes or events matter, the DVR does not stream by itself and the
// test sends packets one at a time.
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// A valid set of parameters that other tests change one field at a time. The values differ where
// they can, so the request test sees a field that lands in the wrong place: kind 2 goes to byte
// 42, mask 0x0F to byte 44 and frame rate 15 to byte 73.
NetPlayParam Param(bool buffering, const char* address = "127.0.0.1") {
    NetPlayParam p{};
    std::snprintf(p.DvrAddress, sizeof p.DvrAddress, "%s", address);
    p.ChannelCount = 8;
    p.ChannelMask = 0x0F;
    p.VideoMode = 1;
    p.AudioMode = 2;
    p.LogFlag = 1;
    p.SecondFlag = 0;
    p.Buffering = buffering ? 1 : 0;
    p.ClientKind = 2;
    p.Stream = 1;
    p.FrameRate = 15;
    return p;
}

// Makes the DVR's answer to a request with the given tag and result. The tag decides which request
// the source takes it for: 1 the stream request, 2 the stop.
Bytes AckBytes(uint16_t tag, uint32_t result) {
    const AckPacket a = MakeAck(MakeHeader(tag, CMD_LIVE_REQ, 64), result);
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(p, p + sizeof a);
}

class LiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gops_ = new std::vector<Bytes>(MakeTestGops(12)); }
    static void TearDownTestSuite() { delete gops_; }

    void SetUp() override {
        ASSERT_EQ(gops_->size(), 12u);
        dvr.gops = *gops_;
        dvr.intervalMs = 20;
    }

    // Starts a direct link to the DVR and waits for the request's answer.
    void StartDirect(bool buffering, bool stream = true) {
        // Without streaming, the queue holds just what the test sends, so its size can be checked
        // after each packet.
        dvr.streamOnRequest = stream;
        const uint16_t port = dvr.Listen();
        ASSERT_NE(port, 0);
        src.SetPorts(port, 0);
        ASSERT_EQ(src.Configure(Param(buffering), ev.Fn(), netsrc::LINK_DIRECT, kMac, "BUS7", nullptr, 0), 0);
        ASSERT_EQ(src.Start(), 0);
        ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE));
        // Waiting for the answer keeps its events out of the counts the test takes afterwards.
        ASSERT_TRUE(ev.Wait(netsrc::SE_REQUEST_ACCEPTED));
    }

    // Sends packet, then a marker the source answers with an event after
    // everything sent before it (a refused-request acknowledgement), and
    // returns the events raised in between. markers: how many marker
    // events the packet raises itself.
    std::vector<Ev> SendAndSync(const Bytes& packet, size_t markers = 0) {
        // Both counts are taken before sending, because the answer may come before the next line
        // runs.
        const size_t before = ev.All().size();
        const size_t refused = ev.Count(netsrc::SE_REQUEST_REFUSED);
        EXPECT_TRUE(dvr.SendRaw(packet));
        EXPECT_TRUE(dvr.SendRaw(AckBytes(1, ACK_REQUEST_REFUSED)));
        // A packet that is itself a refused request raises the same event as the marker. Its share
        // is in markers, so the wait ends with the marker's event and not one too early.
        EXPECT_TRUE(ev.Wait(netsrc::SE_REQUEST_REFUSED, refused + markers + 1));
        std::vector<Ev> all = ev.All();
        std::vector<Ev> out(all.begin() + ptrdiff_t(before), all.end());
        out.pop_back();  // the marker's own event
        return out;
    }

    // Polls until a GOP arrives or the time is over. ReadGop gives 3 while nothing is ready, and
    // any other code ends the wait. The result is cut to the GOP's length, or emptied when no GOP
    // was read.
    int ReadOne(Bytes& out, std::chrono::milliseconds timeout = kWait) {
        out.assign(player::kRawGopBufferSize, 0);
        const auto end = std::chrono::steady_clock::now() + timeout;
        int rc = 3;
        size_t len = 0;
        while (std::chrono::steady_clock::now() < end) {
            rc = src.ReadGop(out.data(), out.size(), &len);
            if (rc != 3) break;
            std::this_thread::sleep_for(5ms);
        }
        out.resize(rc == 0 ? len : 0);
        return rc;
    }

    static std::vector<Bytes>* gops_;
    StreamDvr dvr;
    EventLog ev;
    // Destroyed before the DVR and the event log, as it is declared after them, so late events
    // still find the log.
    LiveNetSrc src;
};
std::vector<Bytes>* LiveTest::gops_ = nullptr;

TEST_F(LiveTest, DirectLinkSendsTheRequestStreamsGopsAndStops) {
    StartDirect(false);
    Received req;
    ASSERT_TRUE(dvr.WaitPacket(CMD_LIVE_REQ, 1, kWait, &req));
    const Bytes& r = req.packet;
    ASSERT_EQ(r.size(), 76u);
    EXPECT_EQ(player::ReadLe32(r.data()), PACKET_MAGIC);
    EXPECT_EQ(player::ReadLe32(r.data() + 8), 64u);
    for (int i = 12; i < 42; ++i) EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ(r[42], 2);                                   // request kind
    EXPECT_EQ(player::ReadLe32(r.data() + 44), 0x0Fu);     // channel mask
    // Video mode 1, audio mode 2 shifted by two and the log flag in bit 5 give 1 + 8 + 32 = 41.
    EXPECT_EQ(player::ReadLe32(r.data() + 48), 1u | 2u << 2 | 1u << 5);
    EXPECT_EQ(player::ReadLe32(r.data() + 52), 2u);        // half the queue depth
    EXPECT_EQ(r[72], 1);
    EXPECT_EQ(r[73], 15);

    Bytes gop;
    ASSERT_EQ(ReadOne(gop), 0);
    // Which GOP comes first is not fixed, since a queue without buffering drops old GOPs while the
    // DVR goes on sending. The one read must equal one of those sent, byte for byte.
    bool known = false;
    for (const Bytes& g : *gops_) known = known || g == gop;
    EXPECT_TRUE(known) << "the GOP read is not one the DVR sent";
    EXPECT_EQ(src.ChannelCount(), 8);

    // Configure and start are refused while linked.
    EXPECT_EQ(src.Configure(Param(false), ev.Fn(), 0, kMac, "BUS7", nullptr, 0), -1);
    EXPECT_EQ(src.Start(), -1);

    // How soon an answered stop returns is measured in bench/netsrc.
    EXPECT_EQ(src.Stop(), 0);
    Received stop;
    ASSERT_TRUE(dvr.WaitPacket(CMD_STREAM_STOP, 2, kWait, &stop));
    // The stop request is a 12-byte header and a 32-byte body, and carries the same kind in byte
    // 42 as the stream request.
    ASSERT_EQ(stop.packet.size(), 44u);
    EXPECT_EQ(stop.packet[42], 2);
    EXPECT_TRUE(ev.Wait(netsrc::SE_STOP_ACCEPTED));
    EXPECT_EQ(src.LinkHandle(), -1);
    EXPECT_FALSE(src.Linked());
    EXPECT_EQ(src.QueuedGops(), 0u);
    // A stopped source answers -3, which a reader can tell from 3, the sign to try again.
    EXPECT_EQ(src.ReadGop(gop.data(), gop.size()), -3);
    EXPECT_EQ(src.Stop(), -1);  // nothing left to stop
}

TEST_F(LiveTest, ConnectorModesUseTheirRequestCommand) {
    const uint16_t port = dvr.Listen();
    std::atomic<int> purpose{-1};
    // Stands in for the dialling code of a real client. It checks what the source passes on, then
    // links to the DVR with the callback it was given and returns that link's handle.
    auto connector = [&](const uint8_t* mac, const char* name, uint8_t p, netsrc::TcpProc proc, int32_t*,
                         int* terr, int*, const NetPlayParam& param) {
        EXPECT_EQ(std::memcmp(mac, kMac, 6), 0);
        EXPECT_STREQ(name, "BUS7");
        EXPECT_EQ(param.ChannelCount, 8);
        purpose = p;
        return zInitTcp_C("127.0.0.1", port, proc, terr);
    };
    struct Case { int32_t mode; uint8_t command; };
    // Modes 1, 2 and 5 send the ordinary request, while mode 3 sends CMD_BYPASS with its own
    // count.
    for (const Case c : {Case{1, CMD_LIVE_REQ}, Case{2, CMD_LIVE_REQ}, Case{5, CMD_LIVE_REQ},
                         Case{3, CMD_BYPASS}}) {
        SCOPED_TRACE(c.mode);
        // The DVR and the log keep their counts over all four rounds, so each round compares with
        // the values at its start.
        const size_t requests = dvr.Count(c.command);
        const size_t made = ev.Count(netsrc::SE_LINK_MADE);
        ASSERT_EQ(src.Configure(Param(false), ev.Fn(), c.mode, kMac, "BUS7", connector, 1), 0);
        ASSERT_EQ(src.Start(), 0);
        ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE, made + 1));
        EXPECT_EQ(purpose.load(), 0);
        EXPECT_EQ(src.CurrentLinkMode(), c.mode);
        // The link event can come before the DVR has received the request, so its arrival is
        // polled for.
        PollUntil([&] { return dvr.Count(c.command) > requests; });
        EXPECT_EQ(dvr.Count(c.command), requests + 1);
        Bytes gop;
        EXPECT_EQ(ReadOne(gop), 0);
        // The next round configures the source again, which is refused while it is still linked.
        EXPECT_EQ(src.Stop(), 0);
    }
}

TEST_F(LiveTest, FailedDirectLinkInClientModeGoesThroughTheConnectorWithBypassRequests) {
    const uint16_t port = dvr.Listen();
    // The direct port has no listener, while the connector knows the DVR's real port. The direct
    // try must fail before the second way can succeed.
    src.SetPorts(UnusedPort(), 0);
    std::atomic<int> calls{0};
    auto connector = [&](const uint8_t*, const char*, uint8_t, netsrc::TcpProc proc, int32_t*, int* terr,
                         int*, const NetPlayParam&) {
        ++calls;
        return zInitTcp_C("127.0.0.1", port, proc, terr);
    };
    // The last argument is 1 for client mode, which turns to the connector after a failed direct
    // link. With 0, as in the server mode test, the source listens instead.
    ASSERT_EQ(src.Configure(Param(false), ev.Fn(), netsrc::LINK_DIRECT, kMac, "BUS7", connector, 1), 0);
    ASSERT_EQ(src.Start(), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(src.CurrentLinkMode(), netsrc::LINK_BYPASS);
    Received req;
    ASSERT_TRUE(dvr.WaitPacket(CMD_BYPASS, 1, kWait, &req));
    EXPECT_EQ(req.packet.size(), 76u);
    EXPECT_EQ(dvr.Count(CMD_LIVE_REQ), 0u);
    EXPECT_EQ(ev.Count(netsrc::SE_LINK_NOT_MADE), 0u) << "the fallback is silent";
    EXPECT_EQ(src.Stop(), 0);
}

// A Trellan client that is not the DVR the player waits for.
std::atomic<int> g_strayClosed{0};
// Counts closes of a link made by the test itself. The counter is atomic because the callback can
// run on a transport thread.
int StrayProc(int, int, char*, int, int event) {
    if (event == TCP_EVT_CLOSED) ++g_strayClosed;
    return 0;
}

TEST_F(LiveTest, ServerModeListensAndTakesOneConnectBackFromTheDvr) {
    src.SetPorts(UnusedPort(), 0);
    ASSERT_EQ(src.Configure(Param(false), ev.Fn(), netsrc::LINK_DIRECT, kMac, "BUS7", nullptr, 0), 0);
    ASSERT_EQ(src.Start(), 0);
    // In this mode the event comes as soon as the listener is open, before any DVR has connected.
    // The port to connect to is in SE_LISTENING.
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE));
    const auto listening = ev.Of(netsrc::SE_LISTENING);
    ASSERT_EQ(listening.size(), 1u);
    const uint16_t port = uint16_t(listening[0].value);
    ASSERT_NE(port, 0);
    EXPECT_EQ(src.CurrentLinkMode(), netsrc::LINK_LISTEN);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dvr.Count(CMD_LIVE_REQ), 0u) << "no request before the DVR connects back";

    ASSERT_TRUE(dvr.ConnectBack(port));
    Received req;
    ASSERT_TRUE(dvr.WaitPacket(CMD_LIVE_REQ, 1, kWait, &req));
    EXPECT_EQ(req.packet.size(), 76u);
    EXPECT_EQ(req.packet[42], 2);
    Bytes gop;
    ASSERT_EQ(ReadOne(gop), 0);

    // A second connect-back is not taken: refused, reported, and closed.
    g_strayClosed = 0;
    int err = 0;
    // A second client on the same port is accepted by the transport at first. The source turns it
    // away when its opening packet arrives.
    const int stray = zInitTcp_C("127.0.0.1", port, &StrayProc, &err);
    ASSERT_GE(stray, 0);
    nPacket open{};
    open.hdr = MakeHeader(0, CMD_BYPASS, sizeof(NatShortBody));
    const size_t rejected = ev.Count(netsrc::SE_PACKET_REJECTED);
    ASSERT_GE(zSend_C(stray, reinterpret_cast<const char*>(&open), sizeof open, &err), 0);
    EXPECT_TRUE(ev.Wait(netsrc::SE_PACKET_REJECTED, rejected + 1));
    PollUntil([] { return g_strayClosed != 0; });
    EXPECT_EQ(g_strayClosed.load(), 1);
    zUninitTcp_C(stray);
    // Shows that turning the stranger away did not close or replace the first link.
    ASSERT_EQ(ReadOne(gop), 0) << "the DVR's stream goes on";

    EXPECT_EQ(src.Stop(), 0);
    ASSERT_TRUE(dvr.WaitPacket(CMD_STREAM_STOP, 2, kWait));
    // The listener went with the link.
    EXPECT_LT(zInitTcp_C("127.0.0.1", port, &StrayProc, &err), 0);
}

TEST_F(LiveTest, ConnectBackFromAnotherAddressIsRefused) {
    src.SetPorts(UnusedPort(), 0);
    ASSERT_EQ(src.Configure(Param(false, "127.0.0.2"), ev.Fn(), netsrc::LINK_DIRECT, kMac, "BUS7", nullptr, 0), 0);
    ASSERT_EQ(src.Start(), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE));
    const uint16_t port = uint16_t(ev.Of(netsrc::SE_LISTENING).at(0).value);
    ASSERT_TRUE(dvr.ConnectBack(port));  // from 127.0.0.1
    EXPECT_TRUE(ev.Wait(netsrc::SE_PACKET_REJECTED));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dvr.Count(CMD_LIVE_REQ), 0u);
}

TEST_F(LiveTest, UnbufferedQueueHoldsAtMostFourAndThreeAfterEachTrim) {
    StartDirect(false, false);
    // The fourth GOP makes four queued, which are cut back to three, and the same happens for each
    // later one. After eight GOPs those with index 5, 6 and 7 are left, so the first read gives
    // index 5.
    const std::vector<size_t> expected = {1, 2, 3, 3, 3, 3, 3, 3};
    for (size_t i = 0; i < expected.size(); ++i) {
        SendAndSync(StreamDvr::StreamData((*gops_)[i]));
        EXPECT_EQ(src.QueuedGops(), expected[i]) << "after GOP " << i + 1;
    }
    Bytes gop;
    ASSERT_EQ(ReadOne(gop), 0);
    EXPECT_EQ(GopTime(gop), GopTime((*gops_)[5])) << "the newest GOPs stay";
    EXPECT_EQ(dvr.Count(CMD_QUEUE_LOW) + dvr.Count(CMD_QUEUE_HIGH), 0u);
}

TEST_F(LiveTest, BufferedQueueReportsFillsTrimsAndAsksForLevels) {
    StartDirect(true, false);
    EXPECT_TRUE(src.Buffering());
    std::vector<int> percents;
    // Each of the first five GOPs fills a fifth of the buffer. At 100 percent buffering ends, and
    // the next GOPs raise no more of these events.
    for (int i = 0; i < 5; ++i)
        for (const Ev& e : SendAndSync(StreamDvr::StreamData((*gops_)[i])))
            if (e.code == netsrc::SE_BUFFERING) percents.push_back(e.value);
    EXPECT_EQ(percents, (std::vector<int>{20, 40, 60, 80, 100}));
    EXPECT_FALSE(src.Buffering());
    Bytes gop(player::kRawGopBufferSize);

    // Sizes 6 to 10 each send CMD_QUEUE_HIGH, five in all. Reaching 10 then drops the oldest four,
    // so index 4 is the next to be read.
    for (int i = 5; i < 10; ++i) SendAndSync(StreamDvr::StreamData((*gops_)[i]));
    EXPECT_EQ(src.QueuedGops(), 6u) << "10 queued are cut to 6";
    ASSERT_TRUE(dvr.WaitPacket(CMD_QUEUE_HIGH, 4, kWait));
    Received high;
    ASSERT_TRUE(dvr.WaitPacket(CMD_QUEUE_HIGH, 4, kWait, &high));
    EXPECT_EQ(high.packet.size(), 44u);
    EXPECT_EQ(high.packet[42], 2);
    // The requests travel over the link, so the last one may still be on its way. The count is
    // checked again after the poll, as the poll alone would accept more than five.
    PollUntil([&] { return dvr.Count(CMD_QUEUE_HIGH) >= 5; });
    EXPECT_EQ(dvr.Count(CMD_QUEUE_HIGH), 5u) << "one for each of 6, 7, 8, 9 and 10 queued";

    size_t len = 0;
    ASSERT_EQ(src.ReadGop(gop.data(), gop.size(), &len), 0);
    EXPECT_EQ(GopTime(gop), GopTime((*gops_)[4]));
    // Six were queued and one has been read; three more leave two, which is still above the level
    // for CMD_QUEUE_LOW.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(src.ReadGop(gop.data(), gop.size()), 0);
    EXPECT_EQ(dvr.Count(CMD_QUEUE_LOW), 0u);
    ASSERT_EQ(src.ReadGop(gop.data(), gop.size()), 0);  // leaves one
    ASSERT_TRUE(dvr.WaitPacket(CMD_QUEUE_LOW, 3, kWait));
    ASSERT_EQ(src.ReadGop(gop.data(), gop.size()), 0);

    // A GOP larger than the reader's buffer is dropped.
    SendAndSync(StreamDvr::StreamData((*gops_)[0]));
    // The GOP leaves the queue although it was not delivered. Kept there, it would block the
    // reader at each later call.
    EXPECT_EQ(src.ReadGop(gop.data(), 100), -3);
    EXPECT_EQ(src.QueuedGops(), 0u);

    // One or two empty reads may be a short gap and leave playback running. The third returns to
    // buffering, so the queue can fill again.
    EXPECT_EQ(src.ReadGop(gop.data(), gop.size()), 3);
    EXPECT_EQ(src.ReadGop(gop.data(), gop.size()), 3);
    EXPECT_FALSE(src.Buffering());
    EXPECT_EQ(src.ReadGop(gop.data(), gop.size()), 3);
    EXPECT_TRUE(src.Buffering()) << "three empty reads in a row restart buffering";
}

TEST_F(LiveTest, AcknowledgementsBecomeStreamEvents) {
    StartDirect(false, false);
    struct Case { uint16_t tag; uint32_t result; std::vector<std::pair<int, int>> events; };
    // The pairs are event codes and values as plain numbers. An unknown result still raises an
    // event for tag 1 but none for tag 2, and tag 5 raises none even for a refusal.
    const std::vector<Case> cases = {
        {1, ACK_OK, {{5, 0}}},
        {1, ACK_REQUEST_FAILED, {{6, 1}}},
        {1, ACK_REQUEST_REFUSED, {{10, 0}}},
        {1, 0x12345678, {{4, 0}}},
        {2, ACK_OK, {{7, 0}}},
        {2, ACK_REQUEST_FAILED, {{8, 2}}},
        {2, 0x12345678, {}},
        {5, ACK_REQUEST_REFUSED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " result " << std::hex << c.result);
        std::vector<std::pair<int, int>> got;
        const size_t markers = c.tag == 1 && c.result == ACK_REQUEST_REFUSED ? 1 : 0;
        for (const Ev& e : SendAndSync(AckBytes(c.tag, c.result), markers)) {
            EXPECT_EQ(e.side, 0);
            got.emplace_back(e.code, e.value);
        }
        EXPECT_EQ(got, c.events);
    }
    // An acknowledgement that says it carries its result but does not.
    Bytes truncated = AckBytes(1, ACK_OK);
    // That is the 12-byte header and two bytes more, too few for the four-byte result.
    truncated.resize(14);
    const auto got = SendAndSync(truncated);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, netsrc::SE_PACKET_REJECTED);
}

TEST_F(LiveTest, MalformedPacketsAreDroppedWithAnEventAndQueueNothing) {
    StartDirect(false, false);
    const Bytes good = StreamDvr::StreamData((*gops_)[0]);
    // Overwrites the GOP length, which is 24 bytes into the body, and leaves the rest of the
    // packet as it was. The packet's own body length then no longer agrees with it.
    auto withGopLength = [&](uint32_t n) {
        Bytes b = good;
        player::WriteLe32(b.data() + 12 + 24, n);
        return b;
    };
    Bytes badMagic = good;
    badMagic[0] ^= 0xFF;
    Bytes truncated = good;
    truncated.resize(good.size() - 10);
    Bytes notGop = good;
    // The GOP begins at byte 44, after 12 bytes of packet header and 32 of stream-data header.
    // Clearing its first byte spoils its mark.
    notGop[44] = 0;
    // A GOP header takes 40 bytes, so 39 is the longest GOP that must still be rejected for its
    // length.
    Bytes shortGop = StreamDvr::StreamData(Bytes(good.begin() + 44, good.begin() + 44 + 39));
    Bytes shortBody = BuildPacket(1, CMD_STREAM_DATA, good.data() + 12, 10);
    struct Case { const char* what; Bytes packet; bool rejected; };
    // The length near 4 GiB tests the bounds check itself: 0xFFFFFFF0 + 32 in 32 bits wraps round
    // to 16, which would seem to fit the body. An unknown command is dropped without an event, as
    // the last case expects.
    const std::vector<Case> cases = {
        {"eight bytes", Bytes(8, 0x29), true},
        {"another magic", badMagic, true},
        {"GOP past the body", withGopLength(uint32_t((*gops_)[0].size() + 100)), true},
        {"GOP length near 4 GiB", withGopLength(0xFFFFFFF0u), true},
        {"body shorter than announced", truncated, true},
        {"no GOP header", notGop, true},
        {"GOP shorter than its header", shortGop, true},
        {"body shorter than the stream-data header", shortBody, true},
        {"unknown command", BuildPacket(1, 0x77, good.data() + 12, 40), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = SendAndSync(c.packet);
        ASSERT_EQ(got.size(), c.rejected ? 1u : 0u);
        if (c.rejected) {
            EXPECT_EQ(got[0].code, netsrc::SE_PACKET_REJECTED);
        }
        EXPECT_EQ(src.QueuedGops(), 0u);
    }
    // The unchanged packet is accepted after all the bad ones, so none of them closed the link or
    // left part of itself behind.
    SendAndSync(good);
    EXPECT_EQ(src.QueuedGops(), 1u) << "the link still works";
}

TEST_F(LiveTest, DvrVanishingMidStreamIsReportedAndStopStillEnds) {
    dvr.vanishAfter = 3;
    int messages = 0;
    src.SetMessageSink([&](int, int, int) { ++messages; });
    StartDirect(false);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_CLOSED));
    EXPECT_TRUE(src.Linked()) << "linked until stopped";
    EXPECT_EQ(src.LinkHandle(), -1);
    Bytes gop(player::kRawGopBufferSize);
    EXPECT_EQ(src.ReadGop(gop.data(), gop.size()), -3);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(src.Stop(), 0);
    // Stop waits for an answer before it gives up. The bound lies a little under three seconds to
    // leave room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms) << "no one answers the stop";
    EXPECT_FALSE(src.Linked());
    // The lost link came as an event and not through the message sink. The sink is called just for
    // the failed start below.
    EXPECT_EQ(messages, 0);

    // The DVR is gone: a new start reports the failure once and ends idle.
    src.SetPorts(UnusedPort(), 0);
    ASSERT_EQ(src.Configure(Param(false), ev.Fn(), netsrc::LINK_DIRECT, kMac, "BUS7", nullptr, 1), 0);
    ASSERT_EQ(src.Start(), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_NOT_MADE));
    // The event is raised while the connect thread is still finishing. Busy clears at its end, so
    // the state and the message count are read after that.
    PollUntil([&] { return !src.Busy(); });
    EXPECT_FALSE(src.Busy());
    EXPECT_FALSE(src.Linked());
    EXPECT_EQ(messages, 1);
}

TEST_F(LiveTest, ListenerThatCannotOpenIsReportedOnce) {
    const uint16_t taken = dvr.Listen();
    // The second port is the one to listen on. The DVR holds it already, so opening the listener
    // must fail after the direct link has failed too.
    src.SetPorts(UnusedPort(), taken);
    std::vector<std::array<int, 3>> messages;
    src.SetMessageSink([&](int a, int b, int c) { messages.push_back({a, b, c}); });
    ASSERT_EQ(src.Configure(Param(false), ev.Fn(), netsrc::LINK_DIRECT, kMac, "BUS7", nullptr, 0), 0);
    ASSERT_EQ(src.Start(), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_NOT_MADE));
    const auto listening = ev.Of(netsrc::SE_LISTENING);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].value, taken);
    // The vector has no lock and the sink may fill it from the connect thread, so it is read only
    // when that thread is done.
    PollUntil([&] { return !src.Busy(); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0][0], 0);
    EXPECT_EQ(ev.Count(netsrc::SE_LINK_MADE), 0u);
}

TEST(LiveParams, ValidityAndChannelCount) {
    struct Case { const char* what; std::function<void(NetPlayParam&)> change; bool valid; };
    // Each case changes the valid set just enough to break or keep one rule. Mask 0x10000 has no
    // bit among the lowest 16, so it names no channel and video has nothing to show; with video
    // off, an empty mask is allowed.
    const std::vector<Case> cases = {
        {"as given", [](NetPlayParam&) {}, true},
        {"12 channels", [](NetPlayParam& p) { p.ChannelCount = 12; }, true},
        {"6 channels", [](NetPlayParam& p) { p.ChannelCount = 6; }, false},
        {"no address", [](NetPlayParam& p) { p.DvrAddress[0] = 0; }, false},
        {"kind 0", [](NetPlayParam& p) { p.ClientKind = 0; }, false},
        {"kind 3", [](NetPlayParam& p) { p.ClientKind = 3; }, false},
        {"audio 4", [](NetPlayParam& p) { p.AudioMode = 4; }, false},
        {"audio -1", [](NetPlayParam& p) { p.AudioMode = -1; }, false},
        {"video 3", [](NetPlayParam& p) { p.VideoMode = 3; }, false},
        {"video without channels", [](NetPlayParam& p) { p.ChannelMask = 0x10000; }, false},
        {"no video, no channels", [](NetPlayParam& p) { p.VideoMode = 0; p.ChannelMask = 0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetPlayParam p = Param(false);
        c.change(p);
        EXPECT_EQ(netsrc::IsValidNetPlayParam(p), c.valid);
    }
    LiveNetSrc src;
    EXPECT_EQ(src.ChannelCount(), -1);
    EXPECT_EQ(src.Start(), -1);
    NetPlayParam bad = Param(false);
    bad.ChannelCount = 5;
    // A refused Configure must leave the source as it was, so the channel count stays at -1.
    EXPECT_EQ(src.Configure(bad, nullptr, 0, kMac, "X", nullptr, 0), -1);
    EXPECT_EQ(src.ChannelCount(), -1);
    EXPECT_EQ(src.Configure(Param(false), nullptr, 0, kMac, "X", nullptr, 0), 0);
    EXPECT_EQ(src.ChannelCount(), 8);
    // Close also forgets the parameters, even though no link was ever started.
    EXPECT_EQ(src.Close(), 3);
    EXPECT_EQ(src.ChannelCount(), -1);
}

}  // namespace
}  // namespace netsrc_test
