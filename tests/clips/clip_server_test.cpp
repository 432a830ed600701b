// The clip server of port 2210 end to end on loopback: a logged-in DVR
// simulator uploads real H.264 GOPs, the store is checked on disk, and
// fetchers read the clips back.
#include "tests/fixtures/fixtures.h"
#include "tests/halcyra/server_fixture.h"
#include "tools/sim/clip_sim.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"
#include "media/gop_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace linkproto;
using namespace std::chrono_literals;
using fixtures::Bytes;
using halcyratest::Recorded;
using halcyratest::State;
using qpsim::ClipFetchSim;
using qpsim::ClipUploadSim;
using qpsim::DvrConfig;
using qpsim::DvrSim;
using qpsim::PcClientSim;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kMay1st = 1714566605;  // 2024-05-01 12:30:05 UTC
constexpr auto kWait = 15s;

// Set by main: this process has a mount namespace of its own, so the tiny
// file systems of the disk-full tests are seen by no one else.
bool g_ownMounts = false;

// A small tmpfs mounted for one test, and a filler file that takes every
// byte left on it: a real full disk.
class TinyDisk {
public:
    explicit TinyDisk(size_t bytes) : path_(fixtures::TempDir("clips-tiny")) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = g_ownMounts && !path_.empty() &&
                   ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~TinyDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }
    bool Mounted() const { return mounted_; }
    const std::string& Path() const { return path_; }

    // Writes the filler until the disk refuses more; true when it did so
    // for want of space.
    bool Fill() {
        const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void Empty() { ::unlink((path_ + "/filler").c_str()); }

private:
    std::string path_;
    bool mounted_ = false;
};

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    Bytes b = ReadAll(path);
    return std::string(b.begin(), b.end());
}

Bytes Padded(const Bytes& gop) {
    Bytes p = gop;
    p.resize(player::RoundUp512(p.size()), 0);
    return p;
}

const std::vector<Bytes>& TestGops() {
    static const std::vector<Bytes> gops = [] {
        fixtures::RecordingOptions o;
        o.gops = 3;
        o.video.width = 176;
        o.video.height = 144;
        o.video.frames = 5;
        o.video.gopSize = 5;
        o.video.fps = 5;
        o.carId = "BUS07";
        return fixtures::MakeGops(o);
    }();
    return gops;
}

// The status events raised at the end of a clip: their record carries the
// clip's base path after the event block.
std::vector<Recorded> ClipEnds() {
    std::vector<Recorded> out;
    for (auto& e : State().Events(SVR_DVR_STATUS)) {
        if (e.bytes.size() < sizeof(CarStatusRecord)) continue;
        if (e.bytes.size() > sizeof(CarStatusRecord) + e.bytes[offsetof(CarStatusRecord, eventCount)]) out.push_back(e);
    }
    return out;
}

std::string PathOf(const Recorded& e) {
    size_t at = sizeof(CarStatusRecord) + e.bytes[offsetof(CarStatusRecord, eventCount)];
    return std::string(reinterpret_cast<const char*>(e.bytes.data() + at));
}

class ClipServer : public ::testing::Test {
protected:
    void SetUp() override {
        State().Reset();
        ASSERT_TRUE(zInitServer(&halcyratest::TestServerProc));
        root_ = fixtures::TempDir("clips");
        ASSERT_TRUE(zSetVideoProc(root_.c_str()));
    }
    void TearDown() override {
        zSetClipIdleTimeout(0);
        EXPECT_TRUE(State().WaitAllClosed()) << State().OpenLinks();
        zUninitServer();
    }

    std::unique_ptr<DvrSim> OnlineDvr(const std::string& carId, const std::string& account, int group) {
        {
            std::lock_guard<std::mutex> g(State().mu);
            State().dvrGroups[account] = group;
        }
        DvrConfig c;
        c.carId = carId;
        c.account = account;
        c.password = "pw";
        auto d = std::make_unique<DvrSim>(c);
        EXPECT_EQ(d->Login(), ACK_OK);
        size_t before = State().Events(SVR_DVR_STATUS).size();
        EXPECT_TRUE(d->SendStatus());
        EXPECT_TRUE(State().WaitCount(SVR_DVR_STATUS, before + 1));
        return d;
    }

    CarStatusRecord ClipRecord(const DvrSim& dvr, int32_t time = kMay1st) {
        CarStatusRecord r = dvr.Record();
        r.reportTime = time;
        return r;
    }

    // Waits for n finished clips and their notice lines (a line is added
    // right after the clip's done event).
    bool WaitClipsDone(size_t n, std::chrono::milliseconds timeout = 15s) {
        if (!State().WaitCount(SVR_VIDEOCLIP_DONE, n, timeout)) return false;
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            const std::string text = ReadText(root_ + "/notice.txt");
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= n + noticeLinesBefore_) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    size_t noticeLinesBefore_ = 0;

    template <class F>
    static bool ServerWait(F&& done, std::chrono::milliseconds timeout = kWait) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string root_;
};

// ---- upload and fetch -----------------------------------------------------------------

TEST_F(ClipServer, UploadIsStoredAsPairAnnouncedAndFetchedBackByteForByte) {
    auto dvr = OnlineDvr("BUS07", "bus", 1);
    {
        std::lock_guard<std::mutex> g(State().mu);
        State().clientGroups["op1"] = 1;
        State().clientGroups["op2"] = 2;
    }
    PcClientSim same("127.0.0.1", kLoginPort), other("127.0.0.1", kLoginPort);
    ASSERT_EQ(same.Login("op1", "pw"), ACK_OK);
    ASSERT_EQ(other.Login("op2", "pw"), ACK_OK);

    // The first piece has no time: the clip's first time is the next one.
    std::vector<Bytes> gops = TestGops();
    ASSERT_EQ(gops.size(), 3u);
    player::WriteLe32(gops[0].data() + 12, 0);
    const uint32_t t1 = player::ReadLe32(gops[1].data() + 12), t2 = player::ReadLe32(gops[2].data() + 12);
    ASSERT_NE(t1, 0u);

    EventBlock ev;
    ev.EventFlags = EVT_ALARM | EVT_STORAGE;
    ev.alarm = 0x2;
    ev.EventStatusWord = 0x100;
    ClipUploadSim up;
    ASSERT_EQ(up.Upload(ClipRecord(*dvr), ev, gops), ACK_OK);
    ASSERT_TRUE(WaitClipsDone(1));

    const std::string base = root_ + "/BUS07/video/[BUS07]-20240501-123005(ALARM02)(HDD ERROR)";
    Bytes expected;
    for (auto& g : gops) {
        Bytes p = Padded(g);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(ReadAll(base + ".dvr"), expected);

    Bytes inx = ReadAll(base + ".inx");
    ASSERT_EQ(inx.size(), 48u);
    EXPECT_EQ(player::ReadLe32(&inx[0]), player::kInxMagic);
    EXPECT_EQ(player::ReadLe32(&inx[4]), 1u);
    EXPECT_EQ(player::ReadLe32(&inx[8]), 2u);
    EXPECT_EQ(player::ReadLe32(&inx[16]), t1);
    EXPECT_EQ(player::ReadLe64(&inx[24]), 0u);
    EXPECT_EQ(player::ReadLe32(&inx[32]), t2 + 10);
    EXPECT_EQ(player::ReadLe64(&inx[40]), uint64_t(expected.size()));

    // Server event 4 with the video mark and the path, pushed to the group.
    auto ends = ClipEnds();
    ASSERT_EQ(ends.size(), 1u);
    const Recorded& end = ends[0];
    EXPECT_EQ(end.bytes[offsetof(CarStatusRecord, clipFlag)], 1);
    EXPECT_EQ(PathOf(end), base);
    EXPECT_EQ(size_t(end.c), sizeof(CarStatusRecord) + end.bytes[95] + base.size() + 1);
    EXPECT_EQ(end.bytes.back(), 0);

    std::vector<Bytes> pushed;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         pushed.empty() && std::chrono::steady_clock::now() < until;) {
        for (auto& p : same.Received()) {
            PacketView v;
            if (ParsePacket(p.data(), p.size(), v) == DecodeError::None && v.hdr.Command == CMD_STATUS_PUSH)
                pushed.emplace_back(v.body, v.body + v.received);
        }
        if (pushed.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0], end.bytes);
    for (auto& p : other.Received()) EXPECT_NE(p.size() > 6 ? p[6] : 0, CMD_STATUS_PUSH);

    EXPECT_EQ(ReadText(root_ + "/notice.txt"), "0=" + base + "\n");

    // Fetched back GOP by GOP as stored, then the empty end packet; the
    // same path with backslash separators names the same clip.
    std::string backslashed = base;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    for (const std::string& path : {base, backslashed}) {
        ClipFetchSim f;
        ClipFetchSim::Result r = f.Fetch(path);
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(r.ended) << path;
        ASSERT_EQ(r.gops.size(), gops.size()) << path;
        for (size_t i = 0; i < gops.size(); ++i) EXPECT_EQ(r.gops[i], Padded(gops[i])) << i;
    }
}

TEST_F(ClipServer, DroppedUploadStillFinishesWithoutTheVideoMark) {
    auto dvr = OnlineDvr("BUS08", "bus", 1);
    {
        ClipUploadSim up;
        ASSERT_EQ(up.Begin(ClipRecord(*dvr), {}), ACK_OK);
        ASSERT_TRUE(up.SendGop(TestGops()[0], true));
        // A piece that is no GOP is ignored, last-piece flag included.
        Bytes junk(100, 0x55);
        ASSERT_TRUE(up.SendGop(junk, false));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(State().Events(SVR_VIDEOCLIP_DONE).size(), 0u);
    }  // the connection goes away in the middle of the clip
    ASSERT_TRUE(WaitClipsDone(1));
    const std::string base = root_ + "/BUS08/video/[BUS08]-20240501-123005[No Event]";
    EXPECT_EQ(ReadAll(base + ".dvr"), Padded(TestGops()[0]));
    Bytes inx = ReadAll(base + ".inx");
    ASSERT_EQ(inx.size(), 48u);
    EXPECT_EQ(player::ReadLe32(&inx[8]), 2u);
    auto ends = ClipEnds();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].bytes[offsetof(CarStatusRecord, clipFlag)], 0);
    EXPECT_EQ(ReadText(root_ + "/notice.txt"), "0=" + base + "\n");
}

TEST_F(ClipServer, ClipNamesCarTheEventTags) {
    auto dvr = OnlineDvr("BUS09", "bus", 1);
    struct Case {
        uint32_t flags, alarm, vloss, status;
        const char* tags;
    } cases[] = {
        {EVT_GEOFENCE, 0, 0, 0, "[Unknown Event]"},
        {EVT_ALARM | EVT_VLOSS, 0x81, 0x4, 0, "(ALARM01)(ALARM08)(VLOSS03)"},
        {EVT_GSENSOR | EVT_DOOR_OPEN, 0, 0, 0x1 | 0x800, "(G-sensor X)(DOOR OPEN)"},
        {EVT_12V_SHORT, 0, 0, (1u << 12) | (1u << 14), "(12V Short01)(12V Short03)"},
        {EVT_12V_SHORT, 0, 0, 0, "(12V Short Unknown Channel)"},
    };
    int32_t time = kMay1st;
    size_t done = 0;
    for (const Case& c : cases) {
        EventBlock ev;
        ev.EventFlags = c.flags;
        ev.alarm = c.alarm;
        ev.vloss = c.vloss;
        ev.EventStatusWord = c.status;
        ClipUploadSim up;
        ASSERT_EQ(up.Upload(ClipRecord(*dvr, time), ev, {TestGops()[0]}), ACK_OK) << c.tags;
        ASSERT_TRUE(WaitClipsDone(++done)) << c.tags;
        const std::time_t t = time;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        const std::string base = root_ + "/BUS09/video/[BUS09]-" + stamp + c.tags;
        EXPECT_TRUE(fs::exists(base + ".dvr")) << base;
        EXPECT_TRUE(fs::exists(base + ".inx")) << base;
        ++time;
    }
}

TEST_F(ClipServer, ThirtyFirstUploadIsRefusedUntilASlotIsFree) {
    auto dvr = OnlineDvr("BUS10", "bus", 1);
    const CarStatusRecord rec = ClipRecord(*dvr);
    std::vector<std::unique_ptr<ClipUploadSim>> ups;
    for (int i = 0; i < 30; ++i) {
        ups.push_back(std::make_unique<ClipUploadSim>());
        ASSERT_EQ(ups.back()->Begin(rec, {}), ACK_OK) << i;
    }
    ClipUploadSim extra;
    EXPECT_EQ(extra.Begin(rec, {}, 500ms), 0u);  // no slot: no answer at all

    // All thirty share one name: each gets its own pair, none is cut.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(ups[i]->SendGop(TestGops()[i % 3], false));
    ASSERT_TRUE(WaitClipsDone(30));
    const std::string base = root_ + "/BUS10/video/[BUS10]-20240501-123005[No Event]";
    std::set<std::string> paths;
    for (auto& e : ClipEnds()) paths.insert(PathOf(e));
    ASSERT_EQ(paths.size(), 30u);
    EXPECT_TRUE(paths.count(base));
    for (int i = 2; i <= 30; ++i) EXPECT_TRUE(paths.count(base + "_" + std::to_string(i))) << i;
    for (auto& p : paths) EXPECT_EQ(fs::file_size(p + ".inx"), 48u) << p;

    // Consecutive notice ids, one line per clip.
    std::istringstream notice(ReadText(root_ + "/notice.txt"));
    std::string line;
    int expectId = 0;
    while (std::getline(notice, line)) EXPECT_EQ(line.substr(0, line.find('=')), std::to_string(expectId++));
    EXPECT_EQ(expectId, 30);

    // With the slots free again the refused connection is taken.
    EXPECT_EQ(extra.Begin(rec, {}), ACK_OK);
    ASSERT_TRUE(extra.SendGop(TestGops()[0], false));
    EXPECT_TRUE(WaitClipsDone(31));
}

TEST_F(ClipServer, IdleUploadsLoseTheirSlotsWhileActiveOnesKeepThem) {
    auto dvr = OnlineDvr("BUS16", "bus", 1);
    const CarStatusRecord rec = ClipRecord(*dvr);
    zSetClipIdleTimeout(2000);
    // One upload keeps sending; twenty-nine others begin and send nothing,
    // which takes every slot.
    ClipUploadSim active;
    ASSERT_EQ(active.Begin(rec, {}), ACK_OK);
    std::vector<std::unique_ptr<ClipUploadSim>> idle;
    for (int i = 0; i < 29; ++i) {
        idle.push_back(std::make_unique<ClipUploadSim>());
        ASSERT_EQ(idle.back()->Begin(rec, {}), ACK_OK) << i;
    }
    ClipUploadSim refused;
    EXPECT_EQ(refused.Begin(rec, {}, 500ms), 0u);

    // The server closes the idle uploads; having no GOP, they leave no
    // clip. The active one goes on.
    const auto deadline = std::chrono::steady_clock::now() + 4 * kWait;
    auto allClosed = [&] {
        for (auto& u : idle)
            if (u->Connected()) return false;
        return true;
    };
    size_t pieces = 0;
    while (!allClosed() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(active.SendGop(TestGops()[pieces++ % 3], true));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(allClosed());
    const fs::path video = fs::path(root_) / "BUS16" / "video";
    auto files = [&] { return std::distance(fs::directory_iterator(video), fs::directory_iterator()); };
    EXPECT_TRUE(ServerWait([&] { return files() == 2; })) << files(); // the active clip's pair
    EXPECT_TRUE(active.Connected());

    // A slot is free again, and the active clip ends with its video.
    ClipUploadSim next;
    EXPECT_EQ(next.Begin(rec, {}), ACK_OK);
    ASSERT_TRUE(active.SendGop(TestGops()[0], false));
    ASSERT_TRUE(WaitClipsDone(1));
    auto ends = ClipEnds();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends.back().bytes[offsetof(CarStatusRecord, clipFlag)], 1);
    uint64_t stored = Padded(TestGops()[0]).size();
    for (size_t i = 0; i < pieces; ++i) stored += Padded(TestGops()[i % 3]).size();
    EXPECT_EQ(fs::file_size(PathOf(ends.back()) + ".dvr"), stored);
    next.Close();
}

// An upload that ends without a single GOP (idle, sending only pieces that
// are no GOP, or dropped) is no clip: no pair is left, nothing announced.
TEST_F(ClipServer, AnUploadWithoutAGopLeavesNoClip) {
    auto dvr = OnlineDvr("BUS22", "bus", 1);
    const CarStatusRecord rec = ClipRecord(*dvr);
    zSetClipIdleTimeout(1000);
    ClipUploadSim silent, junk, dropped;
    ASSERT_EQ(silent.Begin(rec, {}), ACK_OK);
    ASSERT_EQ(junk.Begin(rec, {}), ACK_OK);
    ASSERT_EQ(dropped.Begin(rec, {}), ACK_OK);
    dropped.Close();
    const Bytes notGop(100, 0x55);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (junk.Connected() && std::chrono::steady_clock::now() < deadline) {
        junk.SendGop(notGop, true);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(junk.Connected()) << "pieces that are no GOP keep an upload alive";
    EXPECT_TRUE(silent.WaitClosed(kWait));
    const fs::path video = fs::path(root_) / "BUS22" / "video";
    EXPECT_TRUE(ServerWait([&] { return fs::is_empty(video); }));
    EXPECT_EQ(State().Events(SVR_VIDEOCLIP_DONE).size(), 0u);
    EXPECT_TRUE(ClipEnds().empty());
    EXPECT_EQ(ReadText(root_ + "/notice.txt"), "");
}

// One DVR that holds every slot with uploads that hardly move does not
// keep another DVR's clip out: the newcomer gets the longest idle upload
// of the DVR that holds more than its share, and the holder gets no more.
TEST_F(ClipServer, ADvrHoldingEverySlotGivesOneUpForAnotherDvr) {
    auto holder = OnlineDvr("BUS23", "busA", 1);
    auto other = OnlineDvr("BUS24", "busB", 1);
    const CarStatusRecord held = ClipRecord(*holder);
    // Each upload's GOP is stored before the next one's is sent: links are
    // served by different workers, so without this the server could take
    // a later upload's GOP first and the oldest activity would be another's.
    const fs::path video = fs::path(root_) / "BUS23" / "video";
    const auto storedBytes = [&] {
        uint64_t n = 0;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(video, ec))
            if (f.path().extension() == ".dvr") n += fs::file_size(f.path(), ec);
        return n;
    };
    uint64_t sent = 0;
    std::vector<std::unique_ptr<ClipUploadSim>> ups;
    for (int i = 0; i < 30; ++i) {
        ups.push_back(std::make_unique<ClipUploadSim>());
        ASSERT_EQ(ups.back()->Begin(held, {}), ACK_OK) << i;
        ASSERT_TRUE(ups.back()->SendGop(TestGops()[i % 3], true));
        sent += Padded(TestGops()[i % 3]).size();
        ASSERT_TRUE(ServerWait([&] { return storedBytes() == sent; })) << i << ": " << storedBytes();
    }
    ClipUploadSim more;
    EXPECT_EQ(more.Begin(held, {}, 500ms), 0u); // its own share is all it gets

    ClipUploadSim newcomer;
    ASSERT_EQ(newcomer.Begin(ClipRecord(*other), {}), ACK_OK);
    // The first upload, idle longest, was ended as a dropped one.
    EXPECT_TRUE(ups[0]->WaitClosed(kWait));
    ASSERT_TRUE(WaitClipsDone(1));
    for (size_t i = 1; i < ups.size(); ++i) EXPECT_TRUE(ups[i]->Connected()) << i;
    EXPECT_EQ(ClipEnds().back().bytes[offsetof(CarStatusRecord, clipFlag)], 0);

    ASSERT_TRUE(newcomer.SendGop(TestGops()[0], false));
    ASSERT_TRUE(WaitClipsDone(2));
    EXPECT_EQ(PathOf(ClipEnds().back()).find(root_ + "/BUS24/video/"), 0u);
    for (auto& u : ups) u->Close();
    ASSERT_TRUE(WaitClipsDone(31));
}

TEST_F(ClipServer, FullDiskFailsTheClipAndAnnouncesNothing) {
    if (!g_ownMounts) GTEST_SKIP() << "no mount namespace of its own (needs CAP_SYS_ADMIN): no tiny disk";
    TinyDisk disk(256 * 1024);
    ASSERT_TRUE(disk.Mounted());
    ASSERT_TRUE(zSetVideoProc(disk.Path().c_str()));
    root_ = disk.Path();
    auto dvr = OnlineDvr("BUS15", "bus", 1);
    const std::string base = disk.Path() + "/BUS15/video/[BUS15]-20240501-123005[No Event]";
    const std::string notice = disk.Path() + "/notice.txt";

    struct Case {
        const char* what;
        bool atIndex;  // the disk fills after the GOPs, before the index
        int event;
        std::string file;
    } cases[] = {
        {"a GOP cannot be written", false, SVR_VIDEOCLIP_DVR, base + ".dvr"},
        {"the index cannot be written", true, SVR_VIDEOCLIP_INX, base + ".inx"},
    };
    for (const Case& c : cases) {
        const size_t errorsBefore = State().Events(c.event).size();
        const size_t statusBefore = State().Events(SVR_DVR_STATUS).size();
        {
            ClipUploadSim up;
            ASSERT_EQ(up.Begin(ClipRecord(*dvr), {}), ACK_OK) << c.what;
            if (c.atIndex) {
                ASSERT_TRUE(up.SendGop(TestGops()[0], true));
                const uint64_t want = Padded(TestGops()[0]).size();
                for (auto until = std::chrono::steady_clock::now() + kWait;
                     (!fs::exists(base + ".dvr") || fs::file_size(base + ".dvr") < want) &&
                     std::chrono::steady_clock::now() < until;)
                    std::this_thread::sleep_for(10ms);
                ASSERT_EQ(fs::file_size(base + ".dvr"), want) << c.what;
            }
            ASSERT_TRUE(disk.Fill()) << c.what;
            if (c.atIndex) {
                up.Close();  // a dropped upload is finished: its index is written now
            } else {
                ASSERT_TRUE(up.SendGop(TestGops()[1], false));
                EXPECT_TRUE(up.WaitClosed(kWait)) << c.what << ": the server closes the upload";
            }
            ASSERT_TRUE(State().WaitCount(c.event, errorsBefore + 1)) << c.what;
        }
        const Recorded e = State().Events(c.event).back();
        EXPECT_EQ(std::string(e.bytes.begin(), std::find(e.bytes.begin(), e.bytes.end(), 0)), c.file) << c.what;
        EXPECT_EQ(e.d, ENOSPC) << c.what;
        // Nothing announces the clip, and no cut pair is left behind.
        EXPECT_FALSE(fs::exists(base + ".dvr")) << c.what;
        EXPECT_FALSE(fs::exists(base + ".inx")) << c.what;
        EXPECT_EQ(State().Events(SVR_VIDEOCLIP_DONE).size(), 0u) << c.what;
        EXPECT_EQ(State().Events(SVR_DVR_STATUS).size(), statusBefore) << c.what;
        EXPECT_EQ(ReadText(notice), "") << c.what;
        disk.Empty();
    }

    // With room again the next clip is stored and announced as usual.
    ClipUploadSim up;
    ASSERT_EQ(up.Upload(ClipRecord(*dvr), {}, {TestGops()[0]}), ACK_OK);
    ASSERT_TRUE(WaitClipsDone(1));
    EXPECT_EQ(ReadAll(base + ".dvr"), Padded(TestGops()[0]));
    EXPECT_EQ(ReadText(notice), "0=" + base + "\n");
}

TEST_F(ClipServer, NameCollisionNeverTruncatesTheEarlierClip) {
    auto dvr = OnlineDvr("BUS11", "bus", 1);
    const CarStatusRecord rec = ClipRecord(*dvr);
    const std::string base = root_ + "/BUS11/video/[BUS11]-20240501-123005[No Event]";
    {
        ClipUploadSim up;
        ASSERT_EQ(up.Upload(rec, {}, {TestGops()[0], TestGops()[1]}), ACK_OK);
        ASSERT_TRUE(WaitClipsDone(1));
    }
    const Bytes firstDvr = ReadAll(base + ".dvr"), firstInx = ReadAll(base + ".inx");
    ASSERT_FALSE(firstDvr.empty());
    // A stray index of the next name is kept too: that name is passed over.
    { std::ofstream(base + "_2.inx") << "keep"; }
    {
        ClipUploadSim up;
        ASSERT_EQ(up.Upload(rec, {}, {TestGops()[2]}), ACK_OK);
        ASSERT_TRUE(WaitClipsDone(2));
    }
    EXPECT_EQ(ReadAll(base + ".dvr"), firstDvr);
    EXPECT_EQ(ReadAll(base + ".inx"), firstInx);
    EXPECT_EQ(ReadText(base + "_2.inx"), "keep");
    EXPECT_FALSE(fs::exists(base + "_2.dvr"));
    EXPECT_EQ(ReadAll(base + "_3.dvr"), Padded(TestGops()[2]));
    EXPECT_EQ(ReadText(root_ + "/notice.txt"), "0=" + base + "\n1=" + base + "_3\n");
}

// ---- who may upload ---------------------------------------------------------------------

// Sends one framed packet from a socket bound to a local address of its
// own; returns the socket (the caller closes it).
int RawSendFrom(const char* local, const Bytes& packet) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(kClipPort);
    inet_pton(AF_INET, "127.0.0.1", &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        close(fd);
        return -1;
    }
    Bytes frame(8);
    const uint32_t magic = TRELLAN_FRAME_MAGIC, length = uint32_t(packet.size());
    std::memcpy(frame.data(), &magic, 4);
    std::memcpy(frame.data() + 4, &length, 4);
    frame.insert(frame.end(), packet.begin(), packet.end());
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ClipServer, BeginIsRefusedForACarNotLoggedInOrFromAnotherAddress) {
    auto dvr = OnlineDvr("BUS12", "bus", 1);

    // A car id no DVR is logged in with.
    CarStatusRecord ghost = ClipRecord(*dvr);
    SetText(ghost.car.carId, "GHOST");
    ClipUploadSim up;
    EXPECT_EQ(up.Begin(ghost, {}, 500ms), 0u);
    EXPECT_FALSE(fs::exists(root_ + "/GHOST"));

    // The logged-in car's id, but from another address than its DVR's.
    const Bytes begin = MakeStatusPacket(CMD_CLIP_BEGIN, 0, ClipRecord(*dvr), {});
    int fd = RawSendFrom("127.0.0.2", begin);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0);  // no acknowledgement
    close(fd);

    // A begin too short for its record is ignored as well.
    const Bytes shortBegin = BuildPacket(0, CMD_CLIP_BEGIN, begin.data() + kHeaderSize, 100);
    ClipUploadSim cut;
    ASSERT_TRUE(cut.Connect("127.0.0.1", kClipPort));
    ASSERT_TRUE(cut.Send(shortBegin));
    EXPECT_TRUE(cut.WaitCommand(CMD_ACK, 300ms).empty());
    EXPECT_FALSE(fs::exists(root_ + "/BUS12"));

    // After its DVR has gone the car may not upload any more.
    dvr->Close();
    ASSERT_TRUE(State().WaitAllClosed());
    std::this_thread::sleep_for(100ms);
    ClipUploadSim late;
    EXPECT_EQ(late.Begin(ClipRecord(*dvr), {}, 500ms), 0u);
    EXPECT_FALSE(fs::exists(root_ + "/BUS12"));
}

TEST_F(ClipServer, CarIdNeverChoosesThePath) {
    auto dvr = OnlineDvr("../x/..", "bus", 1);
    ClipUploadSim up;
    ASSERT_EQ(up.Upload(ClipRecord(*dvr), {}, {TestGops()[0]}), ACK_OK);
    ASSERT_TRUE(WaitClipsDone(1));
    auto ends = ClipEnds();
    ASSERT_EQ(ends.size(), 1u);
    const std::string path = PathOf(ends[0]);
    EXPECT_EQ(path, root_ + "/.._x_../video/[.._x_..]-20240501-123005[No Event]");
    EXPECT_TRUE(fs::exists(path + ".dvr"));
}

// ---- fetch ---------------------------------------------------------------------------------

TEST_F(ClipServer, FetchesOutsideTheStoreAreRefused) {
    // A real pair outside the store, and one inside it.
    const std::string outside = fixtures::TempDir("clips-outside");
    fixtures::RecordingOptions o;
    o.gops = 2;
    o.video.width = 176;
    o.video.height = 144;
    o.video.frames = 5;
    o.video.gopSize = 5;
    ASSERT_FALSE(fixtures::MakeRecording(outside + "/x", o).empty());
    fs::create_directories(root_ + "/CAR/video");
    ASSERT_EQ(fixtures::MakeRecording(root_ + "/CAR/video/in", o).size(), 2u);
    fs::create_directory_symlink(outside, root_ + "/link");

    const std::string rel = fs::relative(outside, root_).string();
    std::string backRel = "/" + rel + "/x";
    for (char& c : backRel)
        if (c == '/') c = '\\';
    const std::string refused[] = {
        outside + "/x",                              // absolute, elsewhere
        root_ + "/" + rel + "/x",                    // up and out with ".."
        root_ + "/CAR/../" + rel + "/x",
        root_ + backRel,                             // the same with backslashes
        root_ + "/link/x",                           // through a link in the store
        root_ + "/CAR/video/missing",                // no such pair
        "",
        std::string(1020, 'a'),                      // longer than a request may be
    };
    for (const std::string& path : refused) {
        ClipFetchSim f;
        ClipFetchSim::Result r = f.Fetch(path, 15s);
        EXPECT_TRUE(r.closed) << path;
        EXPECT_TRUE(r.gops.empty()) << path;
        EXPECT_FALSE(r.ended) << path;
    }

    // Without its terminating zero even a good path is refused.
    {
        ClipFetchSim f;
        ClipFetchSim::Result r = f.Fetch(root_ + "/CAR/video/in", 15s, false);
        EXPECT_TRUE(r.closed);
        EXPECT_TRUE(r.gops.empty());
    }
    // The pair inside the store, written by the recorder, streams whole.
    ClipFetchSim f;
    ClipFetchSim::Result r = f.Fetch(root_ + "/CAR/video/in");
    EXPECT_TRUE(r.ended);
    ASSERT_EQ(r.gops.size(), 2u);
    const Bytes dvrFile = ReadAll(root_ + "/CAR/video/in.dvr");
    Bytes joined;
    for (auto& g : r.gops) joined.insert(joined.end(), g.begin(), g.end());
    EXPECT_EQ(Bytes(dvrFile.begin(), dvrFile.begin() + long(joined.size())), joined);
}

TEST_F(ClipServer, TwoFetchesAtOnceEachGetTheirClip) {
    auto dvr = OnlineDvr("BUS13", "bus", 1);
    for (int i = 0; i < 2; ++i) {
        ClipUploadSim up;
        std::vector<Bytes> gops = {TestGops()[i], TestGops()[2]};
        ASSERT_EQ(up.Upload(ClipRecord(*dvr, kMay1st + i), {}, gops), ACK_OK);
        ASSERT_TRUE(WaitClipsDone(size_t(i + 1)));
    }
    auto ends = ClipEnds();
    ASSERT_EQ(ends.size(), 2u);
    ClipFetchSim::Result results[2];
    std::thread a([&] { ClipFetchSim f; results[0] = f.Fetch(PathOf(ends[0])); });
    std::thread b([&] { ClipFetchSim f; results[1] = f.Fetch(PathOf(ends[1])); });
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(results[i].ended);
        ASSERT_EQ(results[i].gops.size(), 2u);
        EXPECT_EQ(results[i].gops[0], Padded(TestGops()[i]));
        EXPECT_EQ(results[i].gops[1], Padded(TestGops()[2]));
    }
}

// ---- notice list ---------------------------------------------------------------------------

TEST_F(ClipServer, NoticeNumberingContinuesAfterTheLastLine) {
    { std::ofstream(root_ + "/notice.txt") << "5=/a\n9=/b\n\nnot a line\n7=/c\n"; }
    ASSERT_TRUE(zSetVideoProc(root_.c_str()));  // a second call reloads the list
    noticeLinesBefore_ = 5;
    auto dvr = OnlineDvr("BUS14", "bus", 1);
    ClipUploadSim up;
    ASSERT_EQ(up.Upload(ClipRecord(*dvr), {}, {TestGops()[0]}), ACK_OK);
    ASSERT_TRUE(WaitClipsDone(1));
    const std::string text = ReadText(root_ + "/notice.txt");
    EXPECT_EQ(text.substr(0, 26), "5=/a\n9=/b\n\nnot a line\n7=/c");
    EXPECT_NE(text.find("\n8=" + root_ + "/BUS14/video/"), std::string::npos) << text;
}

TEST(ClipServerSetup, RootArgumentsAreChecked) {
    EXPECT_FALSE(zSetVideoProc(nullptr));
    EXPECT_FALSE(zSetVideoProc(""));
    EXPECT_FALSE(zSetVideoProc(std::string(300, 'r').c_str()));
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: a mount namespace of this process's own,
    // with nothing propagated back, for the tiny disks. Without the
    // privilege for it the disk-full test is skipped.
    g_ownMounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
