// The player's other sources through its exports: a DVR's hard disk and SD
// card (image files standing for the drives), and the live and history
// streams of a DVR stream peer on loopback. The program side records every
// callback; engine pauses run twenty times faster than real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "linkproto/protocol.h"
#include "platform/rawdisk.h"
#include "media/gop_format.h"
#include "player/rawdisk/raw_disk_backend.h"
#include "player/vistrel/player_engine.h"
#include "tests/fixtures/disk_images.h"
#include "tests/netsrc/test_util.h"
#include "tests/vistrel/callback_log.h"
#include "transport/trellan.h"

namespace {

using vistrel::Engine;
using fixtures::DiskImage;
using netsrc_test::Bytes;

// A text placed so that it ends exactly where readable memory ends: a read
// past its terminating zero faults instead of passing unnoticed.
class TextAtPageEnd {
public:
    explicit TextAtPageEnd(const char* text) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
        if (!base_) return;
        mprotect(base_ + page_, page_, PROT_NONE);
        const size_t n = std::strlen(text) + 1;
        text_ = base_ + page_ - n;
        std::memcpy(text_, text, n);
    }
    ~TextAtPageEnd() {
        if (base_) munmap(base_, 2 * page_);
    }
    const char* get() const { return text_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
};

CallbackLog& Log() { return CallbackLog::Get(); }

bool Init() {
    return zInit(nullptr, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                 &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage);
}

// Sends a command and returns the first status it reports (the reader's
// reports of network GOPs and buffering are passed over).
int Send(int cmd, intptr_t p1 = 0, int p2 = 0, int p3 = 0) {
    const size_t before = Log().StatusCount();
    zPlayMSG(cmd, p1, p2, p3, nullptr);
    for (size_t n = before + 1; Log().WaitCount(n); ++n) {
        const auto all = Log().Statuses();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].first != PS_NET_GOP && all[i].first != PS_BUFFERING) return all[i].first;
        n = all.size();
    }
    return -100;
}

// PLAY of a network source: the reader's reports may come before the
// command's own, so the playing status is looked for among them.
bool PlayNetwork() {
    const size_t before = Log().StatusCount();
    zPlayMSG(PLAYCMD_PLAY, 0, 0, 0, nullptr);
    return Log().WaitStatus(PS_PLAYING, before) >= 0 && Log().CountStatus(PS_PLAY_FAILED) == 0;
}

// STOP_CLOSE; returns the value of the closed status (-100 when none).
int StopClose() {
    const size_t before = Log().StatusCount();
    zPlayMSG(PLAYCMD_STOP_CLOSE, 1, 0, 0, nullptr);
    const int at = Log().WaitStatus(PS_CLOSED, before);
    return at < 0 ? -100 : Log().Statuses()[size_t(at)].second;
}

// A play of a disk to its end: a few seconds, under ThreadSanitizer on a
// busy machine up to a minute.
constexpr int kPlayToEndMs = 120000;

// The statuses reported so far, for a failure's message.
std::string StatusCodes() {
    std::string s;
    for (const auto& st : Log().Statuses()) s += std::to_string(st.first) + " ";
    return s;
}

// Frames reported from index `from` on, waiting until n arrived.
std::vector<uint32_t> FramesFrom(size_t from, size_t n, int ms = 20000) {
    Log().WaitFrames(from + n, ms);
    auto all = Log().Frames();
    return std::vector<uint32_t>(all.begin() + ptrdiff_t(std::min(from, all.size())), all.end());
}

class SourcesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Engine().SetClock(std::make_shared<vistrel::FastClock>(20));
        Engine().SetDisplay(std::make_shared<vistrel::HeadlessDisplay>());
        Engine().SetAudio(std::make_shared<vistrel::HeadlessAudio>());
    }
    void SetUp() override {
        Log().Clear();
        ASSERT_TRUE(Init());
        dir = fixtures::TempDir("vistrel-src");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (zTellOpenedType() != SOURCE_NONE) StopClose();
        zRelease();
        Engine().Source().SetDiskBackend(std::make_shared<player::RawDiskBackend>());
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// ---------------------------------------------------------------------------
// Raw disks

struct DiskCase {
    const char* name;
    int kind;  // 1 hard disk, 2 SD card
    double laps;
};

class DiskTest : public SourcesTest, public ::testing::WithParamInterface<DiskCase> {
protected:
    static void SetUpTestSuite() {
        SourcesTest::SetUpTestSuite();
        gops_ = new std::vector<Bytes>(fixtures::MakeDiskGops(24));
    }
    static void TearDownTestSuite() { delete gops_; }

    void SetUp() override {
        SourcesTest::SetUp();
        ASSERT_FALSE(gops_->empty()) << "no libx264";
        fixtures::DiskImageOptions o;
        o.laps = GetParam().laps;
        o.ringBytes = 96 * 1024;  // a few dozen GOPs keep the plays short
        img = GetParam().kind == 1 ? fixtures::MakeHddImage(dir, *gops_, o) : fixtures::MakeSdImage(dir, *gops_, o);
        ASSERT_GE(img.recording.size(), 10u);
        ASSERT_LE(img.recording.size(), 200u);
        ASSERT_EQ(img.wrapped, GetParam().laps > 1.0);
        auto provider = std::make_shared<platform::ImageRawDiskProvider>(
            std::vector<platform::ImageRawDiskProvider::Image>{{img.image, img.volume, true}});
        Engine().Source().SetDiskBackend(std::make_shared<player::RawDiskBackend>(provider));
    }
    // Opens the disk and waits for it to be found and opened.
    void OpenDisk() {
        const int kind = GetParam().kind;
        ASSERT_TRUE(zOpen(kind, nullptr, nullptr, 0, 0));
        EXPECT_EQ(zTellOpenedType(), kind);
        ASSERT_TRUE(Log().WaitDisk(kind, DISK_OPENED));
    }
    // The frames reported from index `from` on, once the newest GOP was
    // reported (waiting at most ms for it: the end may be reported first),
    // and their GOP numbers for a failure's message.
    std::vector<uint32_t> FramesToNewest(size_t from, int ms, std::string& seen) const {
        std::vector<uint32_t> shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            shown = FramesFrom(from, 1);
            if (!shown.empty() && shown.back() == img.recording.back().time) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        seen.clear();
        for (const uint32_t t : shown) seen += std::to_string(t - img.recording.front().time) + " ";
        return shown;
    }
    // The newest GOP is the last one reported from index `from` on, and
    // reported once.
    void ExpectNewestOnceAtTheEnd(size_t from, int ms) const {
        const uint32_t newest = img.recording.back().time;
        std::string seen;
        const std::vector<uint32_t> shown = FramesToNewest(from, ms, seen);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), newest) << seen;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), newest), 1) << seen;
    }
    std::vector<uint32_t> Times(size_t from) const {
        std::vector<uint32_t> t;
        for (size_t k = from; k < img.recording.size(); ++k) t.push_back(img.recording[k].time);
        return t;
    }

    static std::vector<Bytes>* gops_;
    DiskImage img;
};
std::vector<Bytes>* DiskTest::gops_ = nullptr;

TEST_P(DiskTest, QueriesPlaySeekAndClose) {
    OpenDisk();
    EXPECT_EQ(zTellScreenNum(), 4);
    EXPECT_EQ(zTellTotalLen(), int64_t(img.TotalLength()));
    EXPECT_EQ(zTellp(), 0);
    EXPECT_EQ(uint32_t(zTellBegTime()), img.recording.front().time);
    EXPECT_EQ(uint32_t(zTellEndTime()), img.recording.back().time);
    char id[16] = {};
    EXPECT_EQ(zTellCarId(id), 0);
    EXPECT_STREQ(id, "DVR-DISK-01");
    EXPECT_GT(zTellSampleRate(), 0);

    // The indexes, with positions in the recording's own (linear) space.
    TimeInxHd head{};
    ASSERT_TRUE(zTellTimeInxHd(&head));
    EXPECT_EQ(head.FirstEntry, img.recording.front().entry);
    EXPECT_EQ(head.LastEntry, img.recording.back().entry);
    const auto& third = img.recording[3];
    TimeInxUnit unit{};
    EXPECT_FALSE(zTellTimeInxUnit(0, &unit));
    ASSERT_TRUE(zTellTimeInxUnit(int(third.entry), &unit));
    EXPECT_EQ(unit.GopTime, third.time);
    EXPECT_EQ(unit.Offset, img.Linear(third));
    EvtInxHd ev{};
    EXPECT_TRUE(zTellEvtInxHd(&ev));
    EvtInxUnit evUnit{};
    EXPECT_FALSE(zTellEvtInxUnit(0, &evUnit));
    QuickInxHd quick{};
    EXPECT_TRUE(zTellQuickInxHd(&quick));
    // Nothing open to stream or download from.
    EXPECT_FALSE(zDownload(1, 2, "/tmp/x.dvr", "/tmp/x.inx", 0, true));

    // Play from the oldest GOP to the newest.
    ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE, 0, kPlayToEndMs), 0) << StatusCodes();
    EXPECT_EQ(Log().Frames(), Times(0)) << StatusCodes();
    EXPECT_EQ(Log().Messages().size(), 0u);

    // Stop, then seek: playing starts at the GOP sought.
    ASSERT_EQ(Send(PLAYCMD_STOP), PS_STOPPED);
    const size_t k = img.recording.size() / 2;
    const uint64_t pos = img.Linear(img.recording[k]);
    const size_t framesBefore = Log().Frames().size();
    const size_t statusBefore = Log().StatusCount();
    ASSERT_EQ(Send(PLAYCMD_SEEK, 0, int(uint32_t(pos)), int(uint32_t(pos >> 32))), PS_SEEK_DONE);
    ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE, statusBefore, kPlayToEndMs), 0) << StatusCodes();
    EXPECT_EQ(FramesFrom(framesBefore, img.recording.size() - k), Times(k)) << StatusCodes();
    // A target past the end is refused by the engine, one off the ring by
    // the disk with its own message.
    EXPECT_EQ(Send(PLAYCMD_STOP), PS_STOPPED);
    EXPECT_EQ(Send(PLAYCMD_SEEK, 0, int(img.TotalLength() + 512), 0), PS_SEEK_FAILED);
    EXPECT_TRUE(Log().HasMessage(PM_SEEK_OUT_OF_RANGE));

    EXPECT_EQ(StopClose(), 0);
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
    EXPECT_EQ(zTellp(), -1);
    EXPECT_FALSE(zTellTimeInxHd(&head));
}

TEST_P(DiskTest, DiskPulledDuringPlayIsReportedOnce) {
    OpenDisk();
    ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_TRUE(Log().WaitFrames(2));
    std::filesystem::remove(img.image);
    ASSERT_TRUE(Log().WaitDisk(GetParam().kind, DISK_REMOVED));
    platform::Sleep(200);
    size_t removed = 0;
    for (auto& d : Log().Disks()) removed += d.second == DISK_REMOVED;
    EXPECT_EQ(removed, 1u);
    // The program closes the source when it sees the report.
    EXPECT_EQ(StopClose(), 0);
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
}

TEST_P(DiskTest, ExtractsARangeBesidePlayback) {
    OpenDisk();
    ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
    const size_t a = 2, b = 8;
    const uint64_t s = img.Linear(img.recording[a]), e = img.Linear(img.recording[b]);
    ASSERT_EQ(zStartExtract(int(uint32_t(s)), int(uint32_t(s >> 32)), int(uint32_t(e)), int(uint32_t(e >> 32))), 0);
    ASSERT_TRUE(Log().WaitExtract(EXTRACT_DONE));
    const auto ex = Log().Extracts();
    size_t k = 0;
    for (; k < ex.size() && ex[k].kind == EXTRACT_GOP; ++k) {
        ASSERT_TRUE(ex[k].hasInfo);
        EXPECT_EQ(ex[k].gopTime, img.recording[a + k].time);
    }
    EXPECT_EQ(k, b - a);
    ASSERT_LT(k, ex.size());
    EXPECT_EQ(ex[k].kind, EXTRACT_INDEX);
    EXPECT_EQ(ex[k].value, 1);
    EXPECT_EQ(ex[k].length, 16);
    const size_t entries = img.recording[b].entry - img.recording[a].entry + 1;
    ASSERT_EQ(ex.size(), k + 1 + entries + 1);
    for (size_t i = k + 1; i < k + 1 + entries; ++i) EXPECT_EQ(ex[i].kind, EXTRACT_INDEX);
    EXPECT_EQ(ex.back().kind, EXTRACT_DONE);
    // Positions that are not index entries: the disk refuses the range.
    Log().Clear();
    ASSERT_EQ(zStartExtract(int(uint32_t(s + 512)), int(uint32_t((s + 512) >> 32)), int(uint32_t(e)),
                            int(uint32_t(e >> 32))), 0);
    ASSERT_TRUE(Log().WaitExtract(EXTRACT_FAILED));
    EXPECT_EQ(StopClose(), 0);
}

// Fast forward from the oldest GOP shows the newest, once, before the play
// ends, at every level that passes over GOPs (from X16 on), whether the
// recording runs across the wrap or not.
TEST_P(DiskTest, FastForwardShowsTheNewestGopBeforeTheEnd) {
    OpenDisk();
    for (int level = 4; level <= 7; ++level) {
        SCOPED_TRACE(testing::Message() << "X" << (1 << level));
        const size_t frames = Log().Frames().size();
        const size_t statuses = Log().StatusCount();
        ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
        ASSERT_EQ(Send(PLAYCMD_FF, level), PS_FF_DONE);
        ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE, statuses, kPlayToEndMs), 0) << StatusCodes();
        ExpectNewestOnceAtTheEnd(frames, kPlayToEndMs);
        ASSERT_EQ(Send(PLAYCMD_STOP), PS_STOPPED);
    }
    EXPECT_EQ(Log().Messages().size(), 0u);
    EXPECT_EQ(StopClose(), 0);
}

// Reads of a disk that can be held, as a slow card holds them: while the
// gate is closed a read waits until it opens (a gate left closed for 20 s
// opens by itself).
class ReadGate {
public:
    void Close() {
        std::lock_guard<std::mutex> l(m_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(20), [this] { return open_; })) open_ = true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
};

class GatedDrive : public platform::RawDrive {
public:
    GatedDrive(std::unique_ptr<platform::RawDrive> drive, std::shared_ptr<ReadGate> gate)
        : drive_(std::move(drive)), gate_(std::move(gate)) {}
    bool ReadAt(uint64_t off, void* buffer, size_t n) const override {
        gate_->Pass();
        return drive_->ReadAt(off, buffer, n);
    }
    uint64_t Size() const override { return drive_->Size(); }
    uint32_t SectorSize() const override { return drive_->SectorSize(); }
    bool Present() const override { return drive_->Present(); }
    const std::string& Path() const override { return drive_->Path(); }

private:
    std::unique_ptr<platform::RawDrive> drive_;
    std::shared_ptr<ReadGate> gate_;
};

class GatedDisks : public platform::RawDiskProvider {
public:
    GatedDisks(std::shared_ptr<platform::RawDiskProvider> disks, std::shared_ptr<ReadGate> gate)
        : disks_(std::move(disks)), gate_(std::move(gate)) {}
    std::vector<platform::VolumeInfo> ListVolumes() const override { return disks_->ListVolumes(); }
    int DriveCount() const override { return disks_->DriveCount(); }
    std::string PhysicalDrivePath(int n) const override { return disks_->PhysicalDrivePath(n); }
    std::unique_ptr<platform::RawDrive> OpenDrive(const std::string& path, int* error) const override {
        auto drive = disks_->OpenDrive(path, error);
        if (!drive) return nullptr;
        return std::make_unique<GatedDrive>(std::move(drive), gate_);
    }

private:
    std::shared_ptr<platform::RawDiskProvider> disks_;
    std::shared_ptr<ReadGate> gate_;
};

// The engine's clock, twenty times fast, handing the test the pauses the
// display makes around closing and opening its decoders again (its only
// 800 ms pauses: before the close, between, after the open), numbered from
// 1 since the hook was set.
class DecoderPauseClock : public vistrel::FastClock {
public:
    DecoderPauseClock() : FastClock(20) {}
    void SetHook(std::function<void(int)> hook) {
        std::lock_guard<std::mutex> l(m_);
        hook_ = std::move(hook);
        pauses_ = 0;
    }
    void SleepMs(uint32_t ms) override {
        if (ms == 800) {
            std::function<void(int)> hook;
            int n = 0;
            {
                std::lock_guard<std::mutex> l(m_);
                hook = hook_;
                n = ++pauses_;
            }
            if (hook) hook(n);
        }
        FastClock::SleepMs(ms);
    }

private:
    std::mutex m_;
    std::function<void(int)> hook_;
    int pauses_ = 0;
};

// GOPs the reader reads while the display has its decoders closed are
// shown, up to the newest. The disk's GOPs name a picture size (352 x 240)
// other than the one they carry (176 x 144), so the display closes and
// opens its decoders at every GOP after the first. From the first time the
// ring is full then, the disk holds its reads, so the display empties the
// ring; two GOPs later, while the decoders are closed, it lets them go,
// and the display waits until the reader has filled the ring or met the
// end. Once a play from the start, once a fast forward at X32 (the play
// started by a seek).
TEST_P(DiskTest, GopsReadWhileTheDecodersAreClosedAreShown) {
    auto gate = std::make_shared<ReadGate>();
    auto disks = std::make_shared<platform::ImageRawDiskProvider>(
        std::vector<platform::ImageRawDiskProvider::Image>{{img.image, img.volume, true}});
    Engine().Source().SetDiskBackend(
        std::make_shared<player::RawDiskBackend>(std::make_shared<GatedDisks>(disks, gate)));
    static const auto clock = std::make_shared<DecoderPauseClock>();
    Engine().SetClock(clock);
    struct Held {
        std::atomic<int> closes{0};
        std::atomic<int> heldAt{0}; // the close at which the reads were held
        std::atomic<bool> filledOrEnded{false};
    };
    auto held = std::make_shared<Held>();
    auto hold = [gate, held](int pause) {
        if (pause % 3 != 2) return; // not the pause while the decoders are closed
        const int n = ++held->closes;
        if (held->heldAt == 0) {
            if (Engine().QueuedGops() < player::GopRing::kSlots) return;
            gate->Close();
            held->heldAt = n;
            return;
        }
        if (n != held->heldAt + 2) return;
        gate->Open();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Engine().QueuedGops() >= player::GopRing::kSlots ||
                Engine().Source().Tell() >= Engine().Source().TotalLength()) {
                held->filledOrEnded = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    struct Unhook {
        ~Unhook() { clock->SetHook(nullptr); }
    } unhook;
    OpenDisk();
    for (const int level : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "X" << (1 << level));
        held->closes = 0;
        held->heldAt = 0;
        held->filledOrEnded = false;
        clock->SetHook(hold);
        const size_t frames = Log().Frames().size();
        const size_t statuses = Log().StatusCount();
        if (level == 0) {
            ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
        } else {
            ASSERT_EQ(Send(PLAYCMD_SEEK, 0, 0, 0), PS_SEEK_DONE);
            ASSERT_EQ(Send(PLAYCMD_FF, level), PS_FF_DONE);
        }
        ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE, statuses, kPlayToEndMs), 0) << StatusCodes();
        clock->SetHook(nullptr);
        EXPECT_GT(held->heldAt, 0);
        EXPECT_TRUE(held->filledOrEnded);
        if (level == 0) {
            std::string seen;
            EXPECT_EQ(FramesToNewest(frames, 20000, seen), Times(0)) << seen;
        } else {
            ExpectNewestOnceAtTheEnd(frames, 20000);
        }
        ASSERT_EQ(Send(PLAYCMD_STOP), PS_STOPPED);
    }
    EXPECT_EQ(Log().Messages().size(), 0u);
    EXPECT_EQ(StopClose(), 0);
}

// A close that comes right after the open, before the disk scan got going,
// returns: round after round, open the disk and close it at once. A close
// that waits for a scan which cannot start hangs the program's close.
TEST_P(DiskTest, CloseRightAfterOpenReturns) {
    const int kind = GetParam().kind;
    constexpr int kRounds = 200;
    std::atomic<int> rounds{0};
    std::promise<void> finished;
    std::thread opener([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!zOpen(kind, nullptr, nullptr, 0, 0) || Engine().Source().Close() != 0) break;
            ++rounds;
        }
        finished.set_value();
    });
    // Stuck is a round that does not end within a minute (a slow build takes
    // longer than that for all of them).
    std::future<void> done = finished.get_future();
    for (int seen = -1; done.wait_for(std::chrono::seconds(60)) != std::future_status::ready;) {
        if (rounds.load() == seen) {
            // The opener is stuck for good: nothing can end it, so the test
            // program ends here with the failure.
            std::fprintf(stderr, "close right after open hung after %d rounds\n", rounds.load());
            std::_Exit(1);
        }
        seen = rounds.load();
    }
    opener.join();
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
    // The disk is still found and played afterwards.
    Log().Clear();
    OpenDisk();
    ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
    EXPECT_TRUE(Log().WaitFrames(1));
    EXPECT_EQ(StopClose(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskTest,
                         ::testing::Values(DiskCase{"HardDisk", 1, 0.9}, DiskCase{"WrappedSdCard", 2, 1.6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Network sources

const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

NetPlayParam LiveParam() {
    NetPlayParam p{};
    std::snprintf(p.DvrAddress, sizeof p.DvrAddress, "127.0.0.1");
    p.ChannelCount = 4;
    p.ChannelMask = 0x0F;
    p.VideoMode = 0;
    p.AudioMode = 1;
    p.ClientKind = 1;
    p.Stream = 1;
    p.FrameRate = 5;
    return p;
}

// The program's connector: a client link to the DVR peer, recording what
// the player handed it.
struct ConnectorSeen {
    std::atomic<int> calls{0};
    std::atomic<int> purpose{-1};
    std::atomic<int> channelCount{-1};
    std::atomic<bool> macMatches{false};
    std::string name;
    uint16_t port = 0;
};
ConnectorSeen g_connector;

int TestConnector(const uint8_t* mac, const char* name, uint8_t purpose, VistrelTcpEventProc proc, int* linkKind,
                  int* transportError, int*, NetPlayParam param) {
    ++g_connector.calls;
    g_connector.purpose = purpose;
    g_connector.channelCount = param.ChannelCount;
    g_connector.macMatches = mac != nullptr && std::memcmp(mac, kMac, 6) == 0;
    g_connector.name = name ? name : "";
    if (linkKind) *linkKind = 5;  // the link made: client-side sends
    return zInitTcp_C("127.0.0.1", g_connector.port, proc, transportError);
}

class NetworkTest : public SourcesTest {
protected:
    static void SetUpTestSuite() {
        SourcesTest::SetUpTestSuite();
        gops_ = new std::vector<Bytes>(netsrc_test::MakeTestGops(12));
    }
    static void TearDownTestSuite() { delete gops_; }
    void SetUp() override {
        SourcesTest::SetUp();
        ASSERT_EQ(gops_->size(), 12u) << "no libx264";
        dvr.gops = *gops_;
        dvr.intervalMs = 100;
        port = dvr.Listen();
        ASSERT_NE(port, 0);
        Engine().Source().Live().SetPorts(port, 0);
        Engine().Source().History().SetPorts(port, 0);
        Engine().Source().History().SetFinishDelay(0);
        g_connector.calls = 0;
        g_connector.port = port;
    }
    bool IsDvrTime(uint32_t t) const {
        for (const Bytes& g : *gops_)
            if (netsrc_test::GopTime(g) == t) return true;
        return false;
    }
    // Waits for n more frames and checks they are the DVR's GOPs.
    void ExpectLiveFrames(size_t n) {
        const size_t from = Log().Frames().size();
        const auto frames = FramesFrom(from, n);
        ASSERT_GE(frames.size(), n);
        for (uint32_t t : frames) EXPECT_TRUE(IsDvrTime(t)) << t;
    }

    static std::vector<Bytes>* gops_;
    netsrc_test::StreamDvr dvr;
    uint16_t port = 0;
};
std::vector<Bytes>* NetworkTest::gops_ = nullptr;

TEST_F(NetworkTest, LiveDirectPlaysStopsPlaysAgainAndCloses) {
    ASSERT_TRUE(zOpenEx(LiveParam(), 0, 0, kMac, "BUS7", nullptr));
    EXPECT_EQ(zTellOpenedType(), SOURCE_LIVE);
    EXPECT_EQ(zTellScreenNum(), 4);
    EXPECT_EQ(zTellDivStatus(), -1);
    EXPECT_EQ(zTellFullScreenIdx(), 0);
    ASSERT_TRUE(Log().WaitStream(0, SE_LINK_MADE));
    ASSERT_TRUE(dvr.WaitPacket(linkproto::CMD_LIVE_REQ, 1, std::chrono::seconds(15)));
    // A second open while live is open is refused; so is a history open.
    EXPECT_FALSE(zOpen(0, "a.dvr", "a.inx", 0, 0));
    EXPECT_FALSE(zOpenRx(kMac, "BUS7", "127.0.0.1", 0, 0, nullptr));

    // PLAY starts the reader; the display starts with the first GOP.
    ASSERT_TRUE(PlayNetwork());
    ExpectLiveFrames(3);
    EXPECT_EQ(zTellStatusType(), ENGINE_PLAYING);
    EXPECT_GE(Log().CountStatus(PS_NET_GOP), 3u);
    EXPECT_EQ(zTellGopVersion(), 4);

    // What a live source does not have or allow.
    EXPECT_EQ(Send(PLAYCMD_PAUSE), PS_PAUSE_REFUSED);
    EXPECT_TRUE(Log().HasMessage(PM_PAUSE_NETWORK));
    EXPECT_EQ(Send(PLAYCMD_FF, 2), PS_FF_REFUSED);
    EXPECT_EQ(Send(PLAYCMD_SEEK), PS_SEEK_FAILED);
    EXPECT_TRUE(Log().HasMessage(PM_SEEK_NETWORK));
    EXPECT_EQ(zTellp(), -1);
    EXPECT_EQ(zTellTotalLen(), -1);
    EXPECT_EQ(zTellBegTime(), -1);
    char id[16];
    EXPECT_EQ(zTellCarId(id), -1);
    TimeInxHd head{};
    EXPECT_FALSE(zTellTimeInxHd(&head));
    EXPECT_EQ(zStartExtract(0, 0, 512, 0), -1);

    // STOP keeps the link; PLAY after it plays on over the same link.
    ASSERT_EQ(Send(PLAYCMD_STOP), PS_STOPPED);
    EXPECT_EQ(zTellStatusType(), ENGINE_STOPPING);
    EXPECT_FALSE(Engine().ReaderActive());
    ASSERT_TRUE(PlayNetwork());
    ExpectLiveFrames(2);
    EXPECT_EQ(dvr.Count(linkproto::CMD_LIVE_REQ), 1u);

    // STOP_CLOSE reports the stop, then the close with the live value.
    const size_t before = Log().StatusCount();
    EXPECT_EQ(StopClose(), 3);
    EXPECT_GE(Log().WaitStatus(PS_STOPPED, before), 0);
    EXPECT_TRUE(dvr.WaitPacket(linkproto::CMD_STREAM_STOP, -1, std::chrono::seconds(15)));
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
}

TEST_F(NetworkTest, LiveThroughTheConnectorAndOpenOverAnOpenSource) {
    ASSERT_TRUE(zOpenEx(LiveParam(), 1, 1, kMac, "BUS7", &TestConnector));
    ASSERT_TRUE(Log().WaitStream(0, SE_LINK_MADE));
    EXPECT_EQ(g_connector.calls.load(), 1);
    EXPECT_EQ(g_connector.purpose.load(), 0);
    EXPECT_EQ(g_connector.channelCount.load(), 4) << "the parameters reach the connector whole";
    EXPECT_TRUE(g_connector.macMatches.load());
    EXPECT_EQ(g_connector.name, "BUS7");
    EXPECT_EQ(Engine().Source().Live().CurrentLinkMode(), 5) << "the connector chose the mode";
    ASSERT_TRUE(PlayNetwork());
    ExpectLiveFrames(2);

    // Opening live again while a source is open stops and closes it, with
    // no status, and is refused: the program opens again.
    const size_t statuses = Log().StatusCount();
    EXPECT_FALSE(zOpenEx(LiveParam(), 1, 1, kMac, "BUS7", &TestConnector));
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
    EXPECT_FALSE(Engine().ReaderActive());
    platform::Sleep(100);
    size_t net = 0;
    const auto all = Log().Statuses();
    for (size_t i = statuses; i < all.size(); ++i) net += all[i].first != PS_NET_GOP && all[i].first != PS_BUFFERING;
    EXPECT_EQ(net, 0u);
    ASSERT_TRUE(zOpenEx(LiveParam(), 1, 1, kMac, "BUS7", &TestConnector));
    ASSERT_TRUE(Log().WaitStream(0, SE_LINK_MADE, 2));
    EXPECT_EQ(StopClose(), 3);
}

TEST_F(NetworkTest, HistoryListsDownloadsWhilePlayingThenPlaysThePair) {
    dvr.indexEntries = 6;
    char name[32] = "BUS7";
    ASSERT_TRUE(zOpenRx(kMac, name, "127.0.0.1", 0, 0, nullptr));
    EXPECT_EQ(zTellOpenedType(), SOURCE_HISTORY);
    EXPECT_EQ(zTellScreenNum(), -1);
    ASSERT_TRUE(Log().WaitStream(1, SE_LINK_MADE));
    ASSERT_TRUE(Log().WaitStream(1, SE_INDEX_COMPLETE));
    std::vector<StreamEv> entries;
    for (auto& e : Log().Streams())
        if (e.code == SE_INDEX_ENTRY) entries.push_back(e);
    ASSERT_EQ(entries.size(), 6u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].side, 1);
        ASSERT_EQ(entries[i].entry.size(), 16u);
        EXPECT_EQ(player::ReadLe32(entries[i].entry.data()), netsrc_test::GopTime((*gops_)[i])) << i;
    }

    // Download entries 1 to 6 into a pair and play them as they arrive.
    const std::string dvrPath = dir + "/dl.dvr", inxPath = dir + "/dl.inx";
    EXPECT_FALSE(zDownload(5, 5, dvrPath.c_str(), inxPath.c_str(), 0, true)) << "an empty range";
    ASSERT_TRUE(zDownload(1, 6, dvrPath.c_str(), inxPath.c_str(), 0, true));
    ASSERT_TRUE(PlayNetwork());
    ASSERT_TRUE(Log().WaitStream(1, SE_DOWNLOAD_FINISHED));
    ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE), 0);
    const std::vector<uint32_t> played = Log().Frames();
    ASSERT_FALSE(played.empty());
    for (uint32_t t : played) EXPECT_TRUE(IsDvrTime(t)) << t;
    EXPECT_EQ(zTellScreenNum(), 4) << "the count comes with the first GOP";
    EXPECT_EQ(Send(PLAYCMD_CLEAR_QUEUE), PS_END_OF_SOURCE);
    ASSERT_EQ(Send(PLAYCMD_STOP), PS_STOPPED);

    // The downloaded pair opens over the history source and plays the
    // same GOPs.
    zSetPlayStatus(ENGINE_OPENED);
    ASSERT_TRUE(zOpen(0, dvrPath.c_str(), inxPath.c_str(), 0, 0));
    EXPECT_EQ(zTellOpenedType(), SOURCE_RECORDING);
    TimeInxHd head{};
    ASSERT_TRUE(zTellTimeInxHd(&head));
    EXPECT_EQ(head.Magic, player::kInxMagic);
    const size_t from = Log().Frames().size();
    const size_t statusBefore = Log().StatusCount();
    ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE, statusBefore), 0);
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < 6; ++i) expected.push_back(netsrc_test::GopTime((*gops_)[i]));
    EXPECT_EQ(FramesFrom(from, 6), expected);
    EXPECT_EQ(StopClose(), 0);
}

TEST_F(NetworkTest, StopDownloadFinishesThePairSoFar) {
    dvr.indexEntries = 12;
    dvr.historyIntervalMs = 200;
    // A device name shorter than the 32 bytes of its field is read only up
    // to its end.
    TextAtPageEnd name("BUS7");
    ASSERT_NE(name.get(), nullptr);
    ASSERT_TRUE(zOpenRx(kMac, name.get(), "127.0.0.1", 0, 0, nullptr));
    ASSERT_TRUE(Log().WaitStream(1, SE_INDEX_COMPLETE));
    const std::string dvrPath = dir + "/part.dvr", inxPath = dir + "/part.inx";
    ASSERT_TRUE(zDownload(1, 12, dvrPath.c_str(), inxPath.c_str(), 0, false));
    ASSERT_TRUE(Log().WaitStream(1, SE_DOWNLOAD_PROGRESS, 2));
    EXPECT_EQ(zStopDownload(), 0);
    EXPECT_TRUE(dvr.WaitPacket(linkproto::CMD_STREAM_STOP, -1, std::chrono::seconds(15)));
    // The pair so far is complete and playable.
    EXPECT_EQ(StopClose(), 4);
    ASSERT_TRUE(zOpen(0, dvrPath.c_str(), inxPath.c_str(), 0, 0));
    const int64_t total = zTellTotalLen();
    EXPECT_GT(total, 0);
    EXPECT_EQ(uint64_t(total), uint64_t(std::filesystem::file_size(dvrPath)));
    ASSERT_EQ(Send(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_GE(Log().WaitStatus(PS_END_OF_SOURCE), 0);
    const auto frames = Log().Frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_LT(frames.size(), 12u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], netsrc_test::GopTime((*gops_)[i]));
    EXPECT_EQ(StopClose(), 0);
}

}  // namespace
