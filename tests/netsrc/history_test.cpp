// The network history source against a DVR's stream side on loopback: the
// index listing, downloads into a recording pair that the file reader plays
// back byte for byte, stop, connect-back, refusals, malformed answers and a
// DVR that goes away.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "linkproto/protocol.h"
#include "player/netsrc/recorder_net_src.h"
#include "media/recorder_file.h"
#include "tests/netsrc/test_util.h"

namespace netsrc_test {
namespace {

using namespace linkproto;
using netsrc::RecorderNetSrc;

// Runs the history source against a simulated DVR over real loopback links. Opening makes an index
// link, which fetches an index header and then its entries and closes; a download makes a second
// link, writes the GOPs and their index to a file pair and can also queue them for playback. Both
// sides work on their own threads, so tests wait for events from the log or packets at the DVR
// instead of relying on return values. Settings of the DVR are made before the step they should
// affect.
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// Reads in binary mode, because the pairs are compared byte for byte. A file that cannot be opened
// gives an empty result rather than an error.
Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class HistoryTest : public ::testing::Test {
protected:
    // The 250 GOPs are made once for the whole suite. Tests read the shared vector and must not
    // change it; the DVR of each test gets its own copy.
    static void SetUpTestSuite() { gops_ = new std::vector<Bytes>(MakeTestGops(250)); }
    static void TearDownTestSuite() { delete gops_; }

    void SetUp() override {
        ASSERT_EQ(gops_->size(), 250u);
        dvr.gops = *gops_;
        dir = fixtures::TempDir("netsrc");
        src.SetFinishDelay(0);
    }

    // Opens the index link directly and waits for the listing to end.
    void OpenDirect(int entries) {
        dvr.indexEntries = entries;
        const uint16_t port = dvr.Listen();
        // An ASSERT in a helper ends the helper, not the calling test. A test that goes on after a
        // failed open will then fail at its own next wait.
        ASSERT_NE(port, 0);
        src.SetPorts(port, 0);
        ASSERT_EQ(src.Open(kMac, "BUS7", "127.0.0.1", 0, 0, nullptr, ev.Fn(true)), 0);
        // This event marks the link, not the index. Tests that need the entries, as a download
        // does, wait for SE_INDEX_COMPLETE themselves.
        ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE));
    }

    // Downloads entries first..last and waits for the end.
    void DownloadAll(int first, int last, bool feed) {
        // The last argument chooses whether the GOPs are also queued for ReadGop. The files are
        // written either way.
        ASSERT_EQ(src.Download(first, last, dir + "/dl.DVR", dir + "/dl.inx", 1, feed ? 1 : 0), 0);
        ASSERT_TRUE(ev.Wait(netsrc::SE_DOWNLOAD_FINISHED, 1, 30s));
    }

    static std::vector<Bytes>* gops_;
    StreamDvr dvr;
    EventLog ev;
    // Declared after the DVR and the event log, so it is destroyed before them and they still
    // exist while it shuts down.
    RecorderNetSrc src;
    std::string dir;
};
std::vector<Bytes>* HistoryTest::gops_ = nullptr;

TEST_F(HistoryTest, IndexEntriesAreListedAndTheIndexLinkCloses) {
    OpenDirect(5);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    Received head, entries;
    ASSERT_TRUE(dvr.WaitPacket(CMD_HISTORY, 1, kWait, &head));
    // The number after the command is the packet's tag: 1 asks for the index header and 2 for the
    // entries. The second request can be made only once the header has told how many entries there
    // are.
    ASSERT_TRUE(dvr.WaitPacket(CMD_HISTORY, 2, kWait, &entries));
    for (const Bytes* r : {&head.packet, &entries.packet}) {
        ASSERT_EQ(r->size(), 60u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data() + 12)), "client");
        EXPECT_EQ((*r)[42], 1);
        EXPECT_EQ(player::ReadLe32(r->data() + 44), 1u);
    }
    EXPECT_EQ(player::ReadLe32(head.packet.data() + 48), 0u);
    EXPECT_EQ(player::ReadLe32(head.packet.data() + 52), 1u);
    EXPECT_EQ(player::ReadLe32(entries.packet.data() + 48), 1u);  // first entry
    EXPECT_EQ(player::ReadLe32(entries.packet.data() + 52), 5u);  // number of entries

    const auto listed = ev.Of(netsrc::SE_INDEX_ENTRY);
    ASSERT_EQ(listed.size(), 5u);
    const Bytes index = src.IndexBuffer();
    // The buffer holds a 16-byte header followed by 16 bytes for each entry, 96 bytes here. Entry
    // i of the events is at 16 + 16 * i, and its first four bytes are the GOP time.
    ASSERT_EQ(index.size(), 16u + 5 * 16);
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].side, 1);
        EXPECT_EQ(listed[i].entry, Bytes(index.begin() + 16 + ptrdiff_t(i * 16), index.begin() + 32 + ptrdiff_t(i * 16)));
        EXPECT_EQ(player::ReadLe32(listed[i].entry.data()), GopTime((*gops_)[i]));
    }
    EXPECT_EQ(player::DecodeInxHeader(index.data()).LastEntry, 5u);
    EXPECT_EQ(src.LinkHandle(), -1) << "the index link is one-shot";
    // An event that must not come can only be tested by giving it time to arrive.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ev.Count(netsrc::SE_LINK_CLOSED), 0u) << "a close of our own is not reported";
}

// With no entries there is nothing to ask for: no second request, no SE_INDEX_COMPLETE and no
// close. The link stays open until the caller closes it.
TEST_F(HistoryTest, AnEmptyIndexLeavesTheSourceLinkedAndSilent) {
    OpenDirect(0);
    ASSERT_TRUE(dvr.WaitPacket(CMD_HISTORY, 1, kWait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dvr.Count(CMD_HISTORY), 1u) << "no entry request";
    EXPECT_GE(src.LinkHandle(), 0);
    EXPECT_EQ(ev.All().size(), 1u) << "only the link event";
    EXPECT_EQ(src.Close(), 4);
}

// The connect thread clears busy before its index request leaves; a close
// right then makes that request fail, and the thread closes the source too.
// Opening again at once must wait for that thread without holding the lock
// it needs.
TEST_F(HistoryTest, CloseRightAfterTheLinkAndOpenAgainNeverHangs) {
    dvr.indexEntries = 5;
    const uint16_t port = dvr.Listen();
    ASSERT_NE(port, 0);
    src.SetPorts(port, 0);
    // The shared pointer keeps the promise alive for the detached thread, even while set_value is
    // still returning after the test has its result.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> finished = done->get_future();
    std::thread([this, done] {
        bool ok = true;
        // The race depends on timing, so one round proves little. Each round ends in a Close that
        // may land just before the index request.
        for (int i = 0; i < 300 && ok; ++i) {
            ok = src.Open(kMac, "BUS7", "127.0.0.1", 0, 0, nullptr, nullptr) == 0;
            const auto until = std::chrono::steady_clock::now() + 15s;
            // Busy marks the connect thread at work. Once it clears, Close follows at once, which
            // is the moment under test.
            while (ok && src.Busy()) {
                if (std::chrono::steady_clock::now() > until) ok = false;
                std::this_thread::yield();
            }
            src.Close();
        }
        // This is the thread's last use of shared state, so the fixture can be destroyed once
        // get() has returned.
        done->set_value(ok);
    }).detach();
    if (finished.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "Open and Close hang";
        // A normal exit would run destructors and wait for objects the hung threads still use.
        // _Exit ends the process without them.
        std::_Exit(1);  // the hung threads cannot be joined
    }
    EXPECT_TRUE(finished.get());
}

TEST_F(HistoryTest, RefusedIndexRequestClosesTheSource) {
    dvr.indexAnswer = ACK_REQUEST_REFUSED;
    OpenDirect(5);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_REQUEST_FAILED));
    EXPECT_EQ(src.LinkHandle(), -1);
    EXPECT_EQ(ev.Count(netsrc::SE_INDEX_ENTRY), 0u);
}

TEST_F(HistoryTest, DownloadWritesThePairARecorderWouldAndFeedsPlayback) {
    OpenDirect(10);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    DownloadAll(1, 8, true);

    Received req;
    // Tag 3 marks the data request of a download. It is not a number of packets: one download
    // sends one request.
    ASSERT_TRUE(dvr.WaitPacket(CMD_LIVE_REQ, 3, kWait, &req));
    const Bytes& r = req.packet;
    ASSERT_EQ(r.size(), 76u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 12)), "client");
    EXPECT_EQ(r[42], 1);
    EXPECT_EQ(player::ReadLe32(r.data() + 48), 0x140u);  // bit 8, and bit 6 for playback
    EXPECT_EQ(player::ReadLe32(r.data() + 52), 1u);
    // Entries 1 to 8 are asked for, which gives 1 as the first entry at byte 52 and 8 - 1 = 7
    // here.
    EXPECT_EQ(player::ReadLe32(r.data() + 64), 7u);

    // The same GOPs written by the recording pair writer of the fixtures.
    const std::vector<Bytes> sent(gops_->begin(), gops_->begin() + 8);
    // Writes the same eight GOPs without any network, so a difference in padding, offsets or index
    // entries shows up in the file comparison below.
    ASSERT_FALSE(fixtures::WritePair(dir + "/ref", sent).empty());
    EXPECT_EQ(ReadFile(dir + "/dl.DVR"), ReadFile(dir + "/ref.dvr"));
    EXPECT_EQ(ReadFile(dir + "/dl.inx"), ReadFile(dir + "/ref.inx"));

    player::RecorderFileSrc file;
    ASSERT_EQ(file.Open(dir + "/dl.DVR", dir + "/dl.inx"), 0);
    Bytes buf(player::kRawGopBufferSize);
    for (size_t i = 0; i < sent.size(); ++i) {
        // ReadNext takes the buffer size in len and replaces it with the length read, so it must
        // be set again before each call.
        size_t len = buf.size();
        ASSERT_EQ(file.ReadNext(buf.data(), len), player::kReadOk) << i;
        // The length read may be more than the GOP's own, as the file stores GOPs in whole
        // 512-byte blocks. Only the GOP's bytes are compared.
        ASSERT_GE(len, sent[i].size());
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), buf.begin())) << "GOP " << i;
    }
    size_t len = buf.size();
    EXPECT_EQ(file.ReadNext(buf.data(), len), player::kReadEnd);

    // Playback got the GOPs too: buffering reported, then all of them.
    std::vector<int> percents;
    for (const Ev& e : ev.Of(netsrc::SE_BUFFERING)) {
        EXPECT_EQ(e.side, 0);
        percents.push_back(e.value);
    }
    EXPECT_EQ(percents, (std::vector<int>{20, 40, 60, 80, 100}));
    EXPECT_EQ(ev.Of(netsrc::SE_DOWNLOAD_PROGRESS).back().value, 100);
    EXPECT_EQ(src.ChannelCount(), 4);
    int played = 0, rc;
    while ((rc = src.ReadGop(buf.data(), buf.size(), &len)) == 0) ++played;
    EXPECT_EQ(rc, 1) << "finished and empty";
    EXPECT_GE(played, 4);
    // The call that returned 1 left the buffer alone, so it still holds the last GOP read. That
    // must be the newest one sent, however many were still queued.
    EXPECT_EQ(GopTime(Bytes(buf.begin(), buf.begin() + 40)), GopTime(sent.back()));

    EXPECT_TRUE(src.Finished());
    EXPECT_EQ(src.LinkHandle(), -1) << "the download link ends with the data";
}

TEST_F(HistoryTest, LongDownloadWithoutPlaybackIndexesEvery120thGop) {
    OpenDirect(250);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    DownloadAll(1, 250, false);
    const Bytes inx = ReadFile(dir + "/dl.inx");
    // Index entries are written for GOPs 0, 120 and 240, and a closing entry follows. With the
    // header that makes five records of 16 bytes.
    ASSERT_EQ(inx.size(), 16u * 5);
    EXPECT_EQ(player::DecodeInxHeader(inx.data()).LastEntry, 4u);
    const Bytes dvrFile = ReadFile(dir + "/dl.DVR");
    uint64_t offset = 0;
    std::vector<uint64_t> offsets;
    for (const Bytes& g : *gops_) {
        offsets.push_back(offset);
        // Each GOP starts on a 512-byte boundary, so the next offset is the length rounded up and
        // not the bare sum of lengths.
        offset += player::RoundUp512(g.size());
    }
    EXPECT_EQ(player::DecodeInxEntry(inx.data() + 16).Offset, offsets[0]);
    EXPECT_EQ(player::DecodeInxEntry(inx.data() + 32).Offset, offsets[120]);
    EXPECT_EQ(player::DecodeInxEntry(inx.data() + 48).Offset, offsets[240]);
    EXPECT_EQ(player::DecodeInxEntry(inx.data() + 48).GopTime, GopTime((*gops_)[240]));
    // The closing entry points just past the last GOP, which is the size of the file.
    EXPECT_EQ(player::DecodeInxEntry(inx.data() + 64).Offset, dvrFile.size());
    EXPECT_EQ(dvrFile.size(), offset);

    Bytes buf(1024);
    // Nothing was queued for playback, so a finished download reads as finished and empty at once,
    // with no buffering events and no queue requests to the DVR.
    EXPECT_EQ(src.ReadGop(buf.data(), buf.size()), 1);
    EXPECT_EQ(src.QueuedGops(), 0u);
    EXPECT_EQ(ev.Count(netsrc::SE_BUFFERING), 0u);
    EXPECT_EQ(dvr.Count(CMD_QUEUE_LOW) + dvr.Count(CMD_QUEUE_HIGH), 0u);
}

TEST_F(HistoryTest, DownloadRangesOutsideTheIndexAreRefused) {
    OpenDirect(5);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    struct Case { int first, last; };
    // Entries count from 1 and the first must lie below the last, so 5..5 is refused as well as
    // 6..5. The others start below 1 or end at 65536.
    for (const Case c : {Case{5, 5}, Case{6, 5}, Case{0, 3}, Case{1, 65536}, Case{-4, 2}}) {
        EXPECT_EQ(src.Download(c.first, c.last, dir + "/x.DVR", dir + "/x.inx", 0, 1), -1)
            << c.first << ".." << c.last;
        EXPECT_EQ(src.LinkHandle(), -1) << "no link is left open";
    }
    EXPECT_EQ(dvr.Count(CMD_LIVE_REQ), 0u);
}

TEST_F(HistoryTest, StopDownloadCompletesThePairSoFar) {
    // Twenty seconds for all of them: the stop surely comes first.
    dvr.historyIntervalMs = 100;
    OpenDirect(200);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    ASSERT_EQ(src.Download(1, 200, dir + "/dl.DVR", dir + "/dl.inx", 0, 1), 0);
    // Five progress events before the stop give the lower bound for the GOPs found in the file
    // below; the slow DVR gives the upper one.
    ASSERT_TRUE(ev.Wait(netsrc::SE_DOWNLOAD_PROGRESS, 5));
    EXPECT_EQ(src.StopDownload(), 0);
    Received stop;
    ASSERT_TRUE(dvr.WaitPacket(CMD_STREAM_STOP, 2, kWait, &stop));
    EXPECT_EQ(stop.packet.size(), 44u);
    EXPECT_EQ(src.LinkHandle(), -1);
    EXPECT_TRUE(src.Finished());
    EXPECT_EQ(src.ChannelCount(), -1);

    player::RecorderFileSrc file;
    // The pair opens only if the stop has completed the index, since the reader needs both files.
    ASSERT_EQ(file.Open(dir + "/dl.DVR", dir + "/dl.inx"), 0);
    Bytes buf(player::kRawGopBufferSize);
    size_t got = 0, len = buf.size();
    while (file.ReadNext(buf.data(), len) == player::kReadOk) {
        EXPECT_TRUE(std::equal((*gops_)[got].begin(), (*gops_)[got].end(), buf.begin()));
        ++got;
        len = buf.size();
    }
    EXPECT_GE(got, 5u);
    EXPECT_LT(got, 200u);
    EXPECT_EQ(ReadFile(dir + "/dl.DVR").size() % 512, 0u);
}

TEST_F(HistoryTest, ConnectBackCarriesBothRequests) {
    // The DVR does not listen here. The link can come about only when it connects to the port the
    // source reports.
    src.SetPorts(UnusedPort(), 0);
    dvr.indexEntries = 4;
    // Connection byte 1 in server run mode: listen for the DVR.
    ASSERT_EQ(src.Open(kMac, "BUS7", "127.0.0.1", 0, 1, nullptr, ev.Fn(true)), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_MADE));
    auto listening = ev.Of(netsrc::SE_LISTENING);
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].side, 0);
    // The extra value tells the two listeners apart: 1 waits for the index link and 2 for the
    // download link. The port to connect back to is in value.
    EXPECT_EQ(listening[0].extra, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dvr.Count(CMD_HISTORY), 0u);
    ASSERT_TRUE(dvr.ConnectBack(uint16_t(listening[0].value)));
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    EXPECT_EQ(ev.Count(netsrc::SE_INDEX_ENTRY), 4u);

    // Download cannot wait for the link, since the DVR connects back only after it has been told
    // the port. The data request leaves when that link arrives.
    ASSERT_EQ(src.Download(1, 4, dir + "/dl.DVR", dir + "/dl.inx", 0, 1), 0) << "returns at once";
    ASSERT_TRUE(ev.Wait(netsrc::SE_LISTENING, 2));
    listening = ev.Of(netsrc::SE_LISTENING);
    EXPECT_EQ(listening[1].extra, 2);
    EXPECT_EQ(dvr.Count(CMD_LIVE_REQ), 0u);
    ASSERT_TRUE(dvr.ConnectBack(uint16_t(listening[1].value)));
    ASSERT_TRUE(ev.Wait(netsrc::SE_DOWNLOAD_FINISHED, 1, 30s));
    EXPECT_EQ(dvr.Count(CMD_LIVE_REQ), 1u);
    player::RecorderFileSrc file;
    ASSERT_EQ(file.Open(dir + "/dl.DVR", dir + "/dl.inx"), 0);
    EXPECT_EQ(file.BeginTime(), GopTime((*gops_)[0]));
    EXPECT_EQ(file.EndTime(), GopTime((*gops_)[3]));
}

TEST_F(HistoryTest, MalformedAnswersAreRejectedAndWriteNothing) {
    dvr.streamOnRequest = false;
    OpenDirect(0);  // stays linked: the test answers itself
    ASSERT_TRUE(dvr.WaitPacket(CMD_HISTORY, 1, kWait));
    // Builds an answer whose header matches its body. The word at body offset 12 announces how
    // many bytes follow the 16-byte head, so a test can make count and body disagree.
    auto history = [](uint16_t tag, uint32_t count, size_t bodyBytes) {
        Bytes body(bodyBytes, 0);
        if (bodyBytes >= 16) player::WriteLe32(body.data() + 12, count);
        return BuildPacket(tag, CMD_HISTORY, body.data(), body.size());
    };
    Bytes badHeader = history(1, 16, 32);
    // 12 bytes of packet header, 16 of answer head and 4 into the index header lead to the first
    // entry's number. The last one follows in the next word.
    player::WriteLe32(badHeader.data() + 12 + 20, 9);  // first 9 ...
    player::WriteLe32(badHeader.data() + 12 + 24, 3);  // ... last 3
    Bytes hugeHeader = history(1, 16, 32);
    player::WriteLe32(hugeHeader.data() + 12 + 20, 1);
    player::WriteLe32(hugeHeader.data() + 12 + 24, 70000);
    Bytes truncated = history(2, 64, 16 + 64);
    // Cut after the packet was built, so the header still announces the full body of 80 bytes.
    truncated.resize(truncated.size() - 20);
    struct Case { const char* what; Bytes packet; };
    const std::vector<Case> cases = {
        {"short", Bytes(11, 0)},
        {"entries before any header", history(2, 32, 16 + 32)},
        {"entry count past the body", history(2, 4096, 16 + 32)},
        {"body shorter than announced", truncated},
        {"header with last before first", badHeader},
        {"header beyond the index buffer", hugeHeader},
        {"header answer cut short", history(1, 16, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before sending, so the wait below needs one new rejection from this packet and
        // not one left from an earlier case.
        const size_t rejected = ev.Count(netsrc::SE_PACKET_REJECTED);
        ASSERT_TRUE(dvr.SendRaw(c.packet));
        ASSERT_TRUE(ev.Wait(netsrc::SE_PACKET_REJECTED, rejected + 1));
    }
    EXPECT_EQ(ev.Count(netsrc::SE_INDEX_ENTRY), 0u);
    EXPECT_EQ(dvr.Count(CMD_HISTORY), 1u) << "no entry request went out";
    EXPECT_GE(src.LinkHandle(), 0) << "the link survives bad packets";
    src.Close();
}

TEST_F(HistoryTest, DvrVanishingMidDownloadLeavesAPlayablePair) {
    dvr.historyIntervalMs = 20;
    OpenDirect(100);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    // Set after the index is complete, so the DVR goes away during the data link. Three GOPs
    // arrive first.
    dvr.vanishAfter = 3;
    ASSERT_EQ(src.Download(1, 100, dir + "/dl.DVR", dir + "/dl.inx", 0, 1), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_LINK_CLOSED));
    EXPECT_EQ(ev.Of(netsrc::SE_LINK_CLOSED)[0].side, 1);
    EXPECT_EQ(src.LinkHandle(), -1);
    EXPECT_FALSE(src.Finished());
    // The broken link does not count as finished. Stopping still succeeds and completes the pair,
    // which the reader needs before it can open the three GOPs.
    EXPECT_EQ(src.StopDownload(), 0);
    player::RecorderFileSrc file;
    ASSERT_EQ(file.Open(dir + "/dl.DVR", dir + "/dl.inx"), 0);
    Bytes buf(player::kRawGopBufferSize);
    size_t got = 0, len = buf.size();
    while (file.ReadNext(buf.data(), len) == player::kReadOk) {
        ++got;
        len = buf.size();
    }
    EXPECT_EQ(got, 3u);
}

TEST_F(HistoryTest, RefusedDataRequestEndsTheDownloadLink) {
    dvr.dataAnswer = ACK_REQUEST_REFUSED;
    OpenDirect(5);
    ASSERT_TRUE(ev.Wait(netsrc::SE_INDEX_COMPLETE));
    // The request itself went out, so Download returns 0. The refusal comes later, as an event,
    // and closes the link.
    ASSERT_EQ(src.Download(1, 5, dir + "/dl.DVR", dir + "/dl.inx", 0, 1), 0);
    ASSERT_TRUE(ev.Wait(netsrc::SE_DATA_REFUSED));
    EXPECT_EQ(src.LinkHandle(), -1);
    EXPECT_EQ(src.Close(), 4);
}

}  // namespace
}  // namespace netsrc_test
