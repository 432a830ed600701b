// Fast play benchmark: GOPs shown per second of wall time in fast backward
// against fast forward at the same level, measured in turn on the same
// 4-channel recording through the player engine (headless sinks, real
// time). A level names the same speed in both directions, so each ratio
// should be about 1; the report also gives the speed each direction
// reached in seconds of video per second (one GOP holds one second, and
// from X16 on every shown GOP stands for SpeedFactor / 8 of them).
//   vistrel_fast_play_bench [highest level, default 5] [GOPs shown per run, default 12]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "player/vistrel/player_engine.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/temp_dir.h"

namespace {

constexpr double kGoal = 0.9;  // FB / FF at least this at every level

std::mutex m;
std::condition_variable cv;
std::vector<int> statuses;
std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> shown;

void OnStatus(int status, int) {
    std::lock_guard<std::mutex> l(m);
    statuses.push_back(status);
    cv.notify_all();
}

void OnFrame(uint32_t gopTime, const char*, const void*, const int32_t*, float, float, int, const void*, int,
             const void*, int, int, int, int, int, int) {
    std::lock_guard<std::mutex> l(m);
    shown.emplace_back(gopTime, std::chrono::steady_clock::now());
    cv.notify_all();
}

// Sends a command and waits for the status it should bring.
bool Command(int cmd, int status, intptr_t p1 = 0, int p2 = 0, int p3 = 0) {
    size_t before;
    {
        std::lock_guard<std::mutex> l(m);
        before = statuses.size();
    }
    zPlayMSG(cmd, p1, p2, p3, nullptr);
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] {
        for (size_t i = before; i < statuses.size(); ++i)
            if (statuses[i] == status) return true;
        return false;
    });
}

size_t ShownCount() {
    std::lock_guard<std::mutex> l(m);
    return shown.size();
}

// Waits until n GOPs were shown or the time limit passed; the count reached.
size_t WaitShown(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, limit, [&] { return shown.size() >= n; });
    return shown.size();
}

struct Run {
    double gopsPerSecond = 0;
    bool ok = false;
    bool direction = false;  // the shown GOP times moved the right way
};

// One run: open, play, go to `start`, fast play at `level` and time up to
// `gops` shown GOPs after the first two (which the command's ring reset
// delays), at most kWindow of wall time.
constexpr std::chrono::seconds kWindow{20};

Run FastPlay(const std::string& dvr, const std::string& inx, uint64_t start, bool forward, int level,
             int gops) {
    Run r;
    if (!zOpen(0, dvr.c_str(), inx.c_str(), 0, 0)) return r;
    bool ok = Command(PLAYCMD_PLAY, PS_PLAYING);
    if (ok && start > 0)
        ok = Command(PLAYCMD_SEEK, PS_SEEK_DONE, 0, int(uint32_t(start)), int(uint32_t(start >> 32)));
    if (ok) WaitShown(ShownCount() + 1, std::chrono::seconds(30));
    if (ok) ok = Command(forward ? PLAYCMD_FF : PLAYCMD_FB, forward ? PS_FF_DONE : PS_FB_DONE, level);
    const size_t from = ShownCount() + 2;
    if (ok) ok = WaitShown(from, std::chrono::seconds(60)) >= from;
    const size_t reached = ok ? WaitShown(from + size_t(gops), kWindow) : 0;
    if (ok && reached > from) {
        std::lock_guard<std::mutex> l(m);
        const auto& a = shown[from - 1];
        const auto& b = shown[reached - 1];
        const double seconds = std::chrono::duration<double>(b.second - a.second).count();
        r.gopsPerSecond = seconds > 0 ? double(reached - from) / seconds : 0;
        r.direction = forward ? b.first > a.first : b.first < a.first;
    }
    r.ok = Command(PLAYCMD_STOP_CLOSE, PS_CLOSED, 1) && ok && reached > from;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int highest = argc > 1 ? std::atoi(argv[1]) : 5;
    const int gops = argc > 2 ? std::atoi(argv[2]) : 12;
    if (highest < 1 || highest > 7 || gops < 2) {
        std::fprintf(stderr, "usage: %s [highest level 1-7] [GOPs shown per run, 2 or more]\n", argv[0]);
        return 2;
    }
    // Enough GOPs that the fastest run does not reach either end.
    const int skip = (1 << highest) >= 16 ? (1 << highest) / 8 : 1;
    fixtures::RecordingOptions o;
    o.channels = 4;
    o.gops = (gops + 6) * skip + 10;
    o.entryEvery = 10;
    const std::string base = fixtures::TempDir("fast-play-bench") + "/rec";
    const std::vector<uint64_t> offsets = fixtures::MakeRecording(base, o);
    if (offsets.empty()) {
        std::fprintf(stderr, "no libx264: no recording\n");
        return 1;
    }
    vistrel::Engine().SetDisplay(std::make_shared<vistrel::HeadlessDisplay>());
    vistrel::Engine().SetAudio(std::make_shared<vistrel::HeadlessAudio>());
    if (!zInit(nullptr, OnStatus, OnFrame, nullptr, nullptr, nullptr, nullptr)) return 1;

    std::printf("%d GOPs of 4 x CIF, 25 frames each; %d GOPs timed per run\n", o.gops, gops);
    std::printf("%-6s %12s %12s %8s %8s %10s\n", "level", "FF GOPs/s", "FB GOPs/s", "FF x", "FB x",
                "FB / FF");
    bool pass = true;
    for (int level = 1; level <= highest; ++level) {
        const Run ff = FastPlay(base + ".dvr", base + ".inx", 0, true, level, gops);
        const Run fb =
            FastPlay(base + ".dvr", base + ".inx", offsets[offsets.size() - 2], false, level, gops);
        if (!ff.ok || !fb.ok || ff.gopsPerSecond <= 0) {
            std::printf("X%-5d run failed (ff %d, fb %d)\n", 1 << level, ff.ok, fb.ok);
            pass = false;
            continue;
        }
        const int per = (1 << level) >= 16 ? (1 << level) / 8 : 1;
        const double ratio = fb.gopsPerSecond / ff.gopsPerSecond;
        std::printf("X%-5d %12.2f %12.2f %8.2f %8.2f %10.2f%s\n", 1 << level, ff.gopsPerSecond,
                    fb.gopsPerSecond, ff.gopsPerSecond * per, fb.gopsPerSecond * per, ratio,
                    !fb.direction ? "  (FB did not go backward)" : "");
        if (ratio < kGoal || !fb.direction) pass = false;
    }
    std::printf("goal: FB / FF at least %.2f at every level: %s\n", kGoal, pass ? "met" : "NOT met");
    zRelease();
    return pass ? 0 : 1;
}
