// The player engine driven through its exports over real recordings made of
// libx264 video, with a program side that records every callback. Time runs
// twenty times faster than real time so fixed pauses do not slow the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "media/codec/h264_dec.h"
#include "media/recorder_file.h"
#include "player/vistrel/player_engine.h"
#include "tests/fixtures/fixtures.h"
#include "tests/vistrel/callback_log.h"

namespace {

using vistrel::Engine;

struct Recording {
    std::string dvr, inx;
    std::vector<uint64_t> offsets;
    uint32_t firstTime = 0;
};

Recording MakeRec(const std::string& name, int gops, int entryEvery = 120, int channels = 1) {
    static const std::string dir = fixtures::TempDir("vistrel");
    fixtures::RecordingOptions o;
    o.gops = gops;
    o.channels = channels;
    o.entryEvery = entryEvery;
    o.video.frames = o.video.gopSize = 10;
    o.video.fps = 10;
    Recording r;
    const std::string base = dir + "/" + name;
    r.offsets = fixtures::MakeRecording(base, o);
    r.dvr = base + ".dvr";
    r.inx = base + ".inx";
    r.firstTime = o.firstTime;
    return r;
}

const Recording& Short() {
    static Recording r = MakeRec("short", 6, 2);
    return r;
}
const Recording& Long() {
    static Recording r = MakeRec("long", 60);
    return r;
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Engine().SetClock(std::make_shared<vistrel::FastClock>(20));
        Engine().SetDisplay(std::make_shared<vistrel::HeadlessDisplay>());
        Engine().SetAudio(std::make_shared<vistrel::HeadlessAudio>());
    }
    void SetUp() override {
        ASSERT_FALSE(Short().offsets.empty()) << "no libx264";
        log().Clear();
        display()->FailCreate(false);
        display()->FailDraw(false);
        display()->ClearDrawn();
        ASSERT_TRUE(Init());
    }
    void TearDown() override {
        // Whatever a failed test left open is closed, so the next starts clean.
        if (zTellOpenedType() != SOURCE_NONE) {
            const size_t before = log().StatusCount();
            zPlayMSG(PLAYCMD_STOP_CLOSE, 1, 0, 0, nullptr);
            log().WaitStatus(PS_CLOSED, before, 5000);
        }
        zRelease();
    }

    static bool Init() {
        return zInit(nullptr, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                     &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage);
    }
    static CallbackLog& log() { return CallbackLog::Get(); }
    static vistrel::HeadlessDisplay* display() {
        return static_cast<vistrel::HeadlessDisplay*>(Engine().Display().get());
    }
    static vistrel::HeadlessAudio* audio() {
        return static_cast<vistrel::HeadlessAudio*>(Engine().Audio().get());
    }
    // Sends a command and returns the first status it reports.
    static int Run(int cmd, intptr_t p1 = 0, int p2 = 0, int p3 = 0, const char* text = nullptr) {
        const size_t before = log().StatusCount();
        zPlayMSG(cmd, p1, p2, p3, text);
        if (!log().WaitCount(before + 1)) return -100;
        return log().Statuses()[before].first;
    }
    static bool OpenShort() { return zOpen(0, Short().dvr.c_str(), Short().inx.c_str(), 0, 0); }
    static void CloseAll() {
        const size_t before = log().StatusCount();
        zPlayMSG(PLAYCMD_STOP_CLOSE, 1, 0, 0, nullptr);
        ASSERT_GE(log().WaitStatus(PS_CLOSED, before), 0);
    }
};

TEST_F(EngineTest, OpensPlaysToTheEndAndCloses) {
    ASSERT_TRUE(OpenShort());
    EXPECT_EQ(zTellOpenedType(), SOURCE_RECORDING);
    EXPECT_EQ(zTellStatusType(), ENGINE_OPENED);
    EXPECT_EQ(zTellScreenNum(), 4);
    char id[16] = {};
    EXPECT_EQ(zTellCarId(id), 0);
    EXPECT_STREQ(id, "CAR-0001");
    EXPECT_EQ(zTellp(), 0);
    EXPECT_EQ(uint64_t(zTellTotalLen()), uint64_t(std::filesystem::file_size(Short().dvr)));
    EXPECT_EQ(uint32_t(zTellBegTime()), Short().firstTime);
    EXPECT_EQ(uint32_t(zTellEndTime()), Short().firstTime + 5);
    EXPECT_EQ(zTellSampleRate(), 8000);
    // A second open is refused while the recording is open.
    EXPECT_FALSE(OpenShort());

    EXPECT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    EXPECT_EQ(zTellStatusType(), ENGINE_PLAYING);
    const int end = log().WaitStatus(PS_END_OF_SOURCE);
    ASSERT_GE(end, 0);
    EXPECT_EQ(log().Statuses()[size_t(end)].second, 0);
    // Every GOP was shown once, in order, the last ones included.
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 6; ++i) expected.push_back(Short().firstTime + i);
    EXPECT_EQ(log().Frames(), expected);
    EXPECT_EQ(log().lastCarId, "CAR-0001");
    EXPECT_EQ(zTellGopVersion(), 4);
    // Channel 0 drawn at its decoded size with its caption; audio queued.
    auto drawn = display()->DrawnPictures();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn[0].width, 352);
    EXPECT_EQ(drawn[0].height, 288);
    EXPECT_EQ(drawn[0].cells, 4);
    EXPECT_EQ(display()->Caption(0), "CH1 CIF-P @10 fps");
    EXPECT_GT(audio()->BytesWritten(), 0u);
    // The state stays until STOP; STOP rewinds; CLOSE reports value 0.
    EXPECT_EQ(zTellStatusType(), ENGINE_PLAYING);
    EXPECT_EQ(Run(PLAYCMD_STOP), PS_STOPPED);
    EXPECT_EQ(zTellStatusType(), ENGINE_STOPPING);
    EXPECT_EQ(zTellp(), 0);
    const size_t before = log().StatusCount();
    EXPECT_EQ(Run(PLAYCMD_CLOSE), PS_CLOSED);
    EXPECT_EQ(log().Statuses()[before].second, 0);
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
    EXPECT_EQ(zTellStatusType(), ENGINE_OPENED);
    EXPECT_EQ(zTellScreenNum(), -1);
    EXPECT_EQ(zTellp(), -1);
}

TEST_F(EngineTest, PausesAndStepsFrameByFrame) {
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_TRUE(log().WaitFrames(2));
    EXPECT_EQ(Run(PLAYCMD_PAUSE), PS_PAUSED);
    EXPECT_EQ(Run(PLAYCMD_PAUSE), PS_PAUSE_REFUSED);
    EXPECT_TRUE(log().HasMessage(PM_PAUSE_NOT_PLAYING));
    // The display finishes the GOP it had begun: wait until nothing more
    // has been drawn for 200 ms.
    const uint32_t settleStart = platform::GetTickCount();
    for (size_t drawnBefore = SIZE_MAX; platform::TicksSince(settleStart) < 15000;) {
        const size_t now = display()->DrawnPictures().size() + log().Frames().size();
        if (now == drawnBefore) break;
        drawnBefore = now;
        platform::Sleep(200);
    }
    display()->ClearDrawn();
    const size_t framesBefore = log().Frames().size();
    auto waitDrawn = [&](size_t n) {
        const uint32_t start = platform::GetTickCount();
        while (display()->DrawnPictures().size() < n && platform::TicksSince(start) < 15000) platform::Sleep(10);
    };
    // Each step shows exactly one frame of channel 0, the next one.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Run(PLAYCMD_NEXT), PS_NEXT_DONE);
        waitDrawn(size_t(i + 1));
    }
    auto drawn = display()->DrawnPictures();
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0].frame, 0);
    EXPECT_EQ(drawn[1].frame, 1);
    EXPECT_EQ(drawn[2].frame, 2);
    auto frames = log().Frames();
    ASSERT_EQ(frames.size(), framesBefore + 3);
    EXPECT_EQ(frames[framesBefore], frames[framesBefore + 2]);  // the same GOP stepped through
    // Backward: the step before frame 2 is frame 1 of the same GOP.
    ASSERT_EQ(Run(PLAYCMD_PREV), PS_PREV_DONE);
    waitDrawn(4);
    drawn = display()->DrawnPictures();
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(drawn[3].frame, 1);
    EXPECT_EQ(log().Frames().back(), frames[framesBefore]);
    EXPECT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    EXPECT_EQ(zTellStatusType(), ENGINE_PLAYING);
    EXPECT_TRUE(Engine().Direction());
    CloseAll();
}

// Paused on the last GOP of a recording, a step back shows that GOP's
// frame before the one on screen, and the next step back the last frame of
// the GOP before it: going back from the end passes over no GOP.
TEST_F(EngineTest, StepsBackFromTheLastGopThroughItsOwnFrames) {
    const Recording& rec = Long();
    const size_t n = rec.offsets.size();
    const uint32_t lastTime = rec.firstTime + uint32_t(n - 1);
    ASSERT_TRUE(zOpen(0, rec.dvr.c_str(), rec.inx.c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_TRUE(log().WaitFrames(1));
    ASSERT_EQ(Run(PLAYCMD_PAUSE), PS_PAUSED);
    const uint64_t secondLast = rec.offsets[n - 2];
    ASSERT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(secondLast)), int(uint32_t(secondLast >> 32))), PS_SEEK_DONE);
    // Each step reports the GOP it shows, then draws one frame of it.
    auto step = [&](int cmd, int status) {
        const size_t frames = log().Frames().size();
        const uint64_t drawn = display()->DrawnCount();
        EXPECT_EQ(Run(cmd), status);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (display()->DrawnCount() <= drawn && std::chrono::steady_clock::now() < deadline) platform::Sleep(5);
        return log().WaitFrames(frames + 1) && display()->DrawnCount() > drawn;
    };
    // Step forward through the second-last GOP onto the last one's first
    // frame (a GOP the display had begun before the pause may come first).
    for (int i = 0; i < 15 && log().Frames().back() != lastTime; ++i) ASSERT_TRUE(step(PLAYCMD_NEXT, PS_NEXT_DONE));
    ASSERT_EQ(log().Frames().back(), lastTime);
    const size_t at = log().Frames().size() - 1;
    ASSERT_TRUE(step(PLAYCMD_NEXT, PS_NEXT_DONE));
    ASSERT_TRUE(step(PLAYCMD_PREV, PS_PREV_DONE));
    ASSERT_TRUE(step(PLAYCMD_PREV, PS_PREV_DONE));
    const auto frames = log().Frames();
    EXPECT_EQ(std::vector<uint32_t>(frames.begin() + ptrdiff_t(at), frames.end()),
              (std::vector<uint32_t>{lastTime, lastTime, lastTime, lastTime - 1}));
    const auto drawn = display()->DrawnPictures();
    ASSERT_GE(drawn.size(), 4u);
    std::vector<int> shown;
    for (size_t i = drawn.size() - 4; i < drawn.size(); ++i) shown.push_back(drawn[i].frame);
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 0, 9}));
    CloseAll();
}

TEST_F(EngineTest, FastPlayLevelsAndSkips) {
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    struct Case { int cmd; intptr_t level; int status; int message; int speed; };
    const Case cases[] = {
        {PLAYCMD_FF, 0, PS_FF_REFUSED, PM_FF_LEVEL, 1},
        {PLAYCMD_FF, 8, PS_FF_REFUSED, PM_FF_LEVEL, 1},
        {PLAYCMD_FB, 0, PS_FB_REFUSED, PM_FB_LEVEL, 1},
        {PLAYCMD_FF, 3, PS_FF_DONE, 0, 8},
        {PLAYCMD_FF, 7, PS_FF_DONE, 0, 128},
        {PLAYCMD_FB, 1, PS_FB_DONE, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << " level " << c.level);
        log().Clear();
        EXPECT_EQ(Run(c.cmd, c.level), c.status);
        if (c.message) {
            EXPECT_TRUE(log().HasMessage(c.message));
        }
        EXPECT_EQ(Engine().SpeedFactor(), c.speed);
    }
    EXPECT_EQ(zTellStatusType(), ENGINE_FAST_BACKWARD);
    EXPECT_FALSE(Engine().Direction());
    // Level 4 (speed 16) reads every second GOP going forward.
    log().Clear();
    ASSERT_EQ(Run(PLAYCMD_FF, 4), PS_FF_DONE);
    ASSERT_TRUE(log().WaitFrames(8));
    auto frames = log().Frames();
    int twoApart = 0;
    for (size_t i = 4; i + 1 < frames.size(); ++i) twoApart += frames[i + 1] - frames[i] == 2;
    EXPECT_GE(twoApart, 2);
    for (size_t i = 4; i + 1 < frames.size(); ++i) EXPECT_GT(frames[i + 1], frames[i]);
    // Back to normal play.
    EXPECT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    EXPECT_EQ(Engine().SpeedFactor(), 1);
    CloseAll();
}

// A copy of a recording whose .dvr was cut short: its index still names
// the whole length, and a megabyte more.
Recording CutShort(const Recording& whole, const std::string& name) {
    static const std::string dir = fixtures::TempDir("vistrel-cut");
    Recording r = whole;
    r.dvr = dir + "/" + name + ".dvr";
    r.inx = dir + "/" + name + ".inx";
    std::filesystem::copy_file(whole.dvr, r.dvr, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(whole.inx, r.inx, std::filesystem::copy_options::overwrite_existing);
    std::fstream inx(r.inx, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t head[16];
    inx.read(reinterpret_cast<char*>(head), sizeof head);
    uint8_t end[8];
    player::WriteLe64(end, std::filesystem::file_size(r.dvr) + 1024 * 1024);
    inx.seekp(std::streamoff(player::ReadLe32(head + 8)) * 16 + 8);
    inx.write(reinterpret_cast<const char*>(end), sizeof end);
    return inx ? r : Recording{};
}

// Fast forward from the start shows the last GOP of the recording, once,
// before the play ends, at every level: from X16 on each GOP shown stands
// for speed / 8 of them, and the last one is shown all the same. A .dvr cut
// short ends with the last GOP it holds.
TEST_F(EngineTest, FastForwardShowsTheLastGopBeforeTheEndAtEveryLevel) {
    const Recording cut = CutShort(Long(), "cut");
    ASSERT_FALSE(cut.dvr.empty());
    for (const Recording* rec : {&Long(), &cut}) {
        const uint32_t lastTime = rec->firstTime + uint32_t(rec->offsets.size() - 1);
        for (int level = 1; level <= 7; ++level) {
            SCOPED_TRACE(testing::Message() << rec->dvr << " X" << (1 << level));
            ASSERT_TRUE(zOpen(0, rec->dvr.c_str(), rec->inx.c_str(), 0, 0));
            const size_t frames = log().Frames().size();
            const size_t statuses = log().StatusCount();
            ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
            ASSERT_EQ(Run(PLAYCMD_FF, level), PS_FF_DONE);
            ASSERT_GE(log().WaitStatus(PS_END_OF_SOURCE, statuses, 60000), 0);
            const auto all = log().Frames();
            const std::vector<uint32_t> shown(all.begin() + ptrdiff_t(frames), all.end());
            std::string seen;
            for (const uint32_t t : shown) seen += std::to_string(t - rec->firstTime) + " ";
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back(), lastTime) << seen;
            EXPECT_EQ(std::count(shown.begin(), shown.end(), lastTime), 1) << seen;
            CloseAll();
        }
    }
}

TEST_F(EngineTest, SeeksWithinTheRecording) {
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    const int64_t total = zTellTotalLen();
    ASSERT_GT(total, 0);
    // One byte beyond the end is refused; exactly the end is accepted.
    EXPECT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(total + 1)), int(uint32_t((total + 1) >> 32))), PS_SEEK_FAILED);
    EXPECT_TRUE(log().HasMessage(PM_SEEK_OUT_OF_RANGE));
    EXPECT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(total)), 0), PS_SEEK_DONE);
    EXPECT_GE(log().WaitStatus(PS_END_OF_SOURCE), 0);  // played from the end: ends at once
    EXPECT_EQ(Run(PLAYCMD_STOP), PS_STOPPED);
    // A seek from a stopped engine starts playing at the new position.
    log().Clear();
    const uint64_t at = Long().offsets[40];
    EXPECT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(at)), 0), PS_SEEK_DONE);
    EXPECT_EQ(zTellStatusType(), ENGINE_PLAYING);
    ASSERT_TRUE(log().WaitFrames(1));
    EXPECT_EQ(log().Frames()[0], Long().firstTime + 40);
    // A seek while playing moves the play.
    const uint64_t back = Long().offsets[10];
    log().Clear();
    EXPECT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(back)), 0), PS_SEEK_DONE);
    ASSERT_TRUE(log().WaitFrames(3));
    auto frames = log().Frames();
    std::string seen;
    for (auto f : frames) seen += std::to_string(f - Long().firstTime) + " ";
    EXPECT_NE(std::find(frames.begin(), frames.end(), Long().firstTime + 10), frames.end()) << seen;
    CloseAll();
}

// A seek after a stop plays forward at normal speed from the GOP sought,
// whatever fast play ran before the stop: the GOPs read while the display
// starts are read that way too.
TEST_F(EngineTest, SeekAfterAStopFromFastPlayPlaysOnFromTheGopSought) {
    const Recording& rec = Long();
    ASSERT_TRUE(zOpen(0, rec.dvr.c_str(), rec.inx.c_str(), 0, 0));
    for (const int cmd : {PLAYCMD_FB, PLAYCMD_FF}) {
        SCOPED_TRACE(testing::Message() << "cmd " << cmd);
        ASSERT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(rec.offsets[20]))), PS_SEEK_DONE);
        ASSERT_TRUE(log().WaitFrames(log().Frames().size() + 1));
        ASSERT_EQ(Run(cmd, 4), cmd == PLAYCMD_FB ? PS_FB_DONE : PS_FF_DONE);
        ASSERT_TRUE(log().WaitFrames(log().Frames().size() + 1));
        ASSERT_EQ(Run(PLAYCMD_STOP), PS_STOPPED);
        const size_t from = log().Frames().size();
        ASSERT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(rec.offsets[30]))), PS_SEEK_DONE);
        ASSERT_TRUE(log().WaitFrames(from + 4));
        const auto frames = log().Frames();
        const uint32_t t = rec.firstTime + 30;
        EXPECT_EQ(std::vector<uint32_t>(frames.begin() + ptrdiff_t(from), frames.begin() + ptrdiff_t(from + 4)),
                  (std::vector<uint32_t>{t, t + 1, t + 2, t + 3}));
        ASSERT_EQ(Run(PLAYCMD_STOP), PS_STOPPED);
    }
    CloseAll();
}

TEST_F(EngineTest, JumpSkipsTwentyGops) {
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_TRUE(log().WaitFrames(1));
    EXPECT_EQ(Run(PLAYCMD_JUMP, 2), PS_JUMP_STORED);
    ASSERT_TRUE(log().WaitFrames(8));
    auto frames = log().Frames();
    bool jumped = false;
    for (size_t i = 0; i + 1 < frames.size(); ++i) jumped |= frames[i + 1] - frames[i] == 21;
    EXPECT_TRUE(jumped);
    CloseAll();
}

TEST_F(EngineTest, QueuedCommandsAreNeverLost) {
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    const int cmds[] = {PLAYCMD_PLAY, PLAYCMD_PAUSE, PLAYCMD_NEXT, PLAYCMD_NEXT, PLAYCMD_JUMP,
                        PLAYCMD_CLEAR_QUEUE, PLAYCMD_STOP, PLAYCMD_CLOSE};
    for (int c : cmds) zPlayMSG(c, c == PLAYCMD_JUMP ? 1 : 0, 0, 0, nullptr);
    ASSERT_TRUE(log().WaitCount(8));
    platform::Sleep(50);
    std::vector<int> got;
    for (auto& s : log().Statuses()) got.push_back(s.first);
    EXPECT_EQ(got, (std::vector<int>{PS_PLAYING, PS_PAUSED, PS_NEXT_DONE, PS_NEXT_DONE, PS_JUMP_STORED,
                                     PS_END_OF_SOURCE, PS_STOPPED, PS_CLOSED}));
}

// Puts the engine into `state` with the short recording open (or, for
// SOURCE_NONE rows, nothing open).
void Enter(int state) {
    auto run = [](int cmd, intptr_t p1, int expect) {
        const size_t before = CallbackLog::Get().StatusCount();
        zPlayMSG(cmd, p1, 0, 0, nullptr);
        ASSERT_GE(CallbackLog::Get().WaitStatus(expect, before), 0) << "entering via " << cmd;
    };
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    if (state == ENGINE_OPENED) return;
    run(PLAYCMD_PLAY, 0, PS_PLAYING);
    if (state == ENGINE_PAUSED) run(PLAYCMD_PAUSE, 0, PS_PAUSED);
    if (state == ENGINE_FAST_FORWARD) run(PLAYCMD_FF, 2, PS_FF_DONE);
    if (state == ENGINE_FAST_BACKWARD) run(PLAYCMD_FB, 2, PS_FB_DONE);
    if (state == ENGINE_STOPPING) run(PLAYCMD_STOP, 0, PS_STOPPED);
    ASSERT_EQ(zTellStatusType(), state);
}

TEST_F(EngineTest, EveryCommandAtEveryState) {
    int32_t rect[4] = {0, 0, 100, 100};
    const intptr_t r = reinterpret_cast<intptr_t>(rect);
    // Expected first status per state 0..5; -1: no status of its own.
    struct Row { int cmd; intptr_t p1; int expect[6]; };
    const Row rows[] = {
        {PLAYCMD_CLOSE, 0, {5, 4, 4, 4, 4, 5}},
        {PLAYCMD_PLAY, 0, {7, 7, 7, 7, 7, 7}},
        {PLAYCMD_PAUSE, 0, {8, 9, 8, 8, 8, 8}},
        {PLAYCMD_NEXT, 0, {10, 10, 11, 10, 10, 10}},
        {PLAYCMD_PREV, 0, {12, 12, 13, 12, 12, 12}},
        {PLAYCMD_FF, 3, {14, 15, 14, 15, 15, 14}},
        {PLAYCMD_FB, 3, {16, 17, 16, 17, 17, 16}},
        {PLAYCMD_SEEK, 0, {19, 19, 19, 19, 19, 19}},
        {PLAYCMD_STOP, 0, {20, 21, 21, 21, 21, 21}},
        {PLAYCMD_SNAPSHOT, r, {23, 23, 23, 23, 23, 23}},
        {PLAYCMD_BUFFER_READY, 0, {-1, -1, -1, -1, -1, -1}},
        {PLAYCMD_JUMP, 1, {25, 25, 25, 25, 25, 25}},
        {PLAYCMD_STOP_CLOSE, 0, {5, 21, 21, 21, 21, 21}},
        {PLAYCMD_CLEAR_QUEUE, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        for (int state = 0; state <= 5; ++state) {
            SCOPED_TRACE(testing::Message() << "command " << row.cmd << " in state " << state);
            log().Clear();
            Enter(state);
            const size_t before = log().StatusCount();
            zPlayMSG(row.cmd, row.p1, 0, 0, row.cmd == PLAYCMD_SNAPSHOT ? "/tmp/snap.jpg" : nullptr);
            // A marker command behind it shows whether it reported anything.
            zPlayMSG(PLAYCMD_JUMP, 0, 0, 0, nullptr);
            ASSERT_GE(log().WaitStatus(PS_JUMP_STORED, before), 0);
            auto st = log().Statuses();
            const int first = st[before].first;
            EXPECT_EQ(first, row.expect[state] < 0 ? int(PS_JUMP_STORED) : row.expect[state]);
            if (row.cmd == PLAYCMD_STOP_CLOSE && state > 0) {
                EXPECT_EQ(st[before + 1].first, PS_CLOSED);
            }
            // Back to nothing open.
            if (zTellOpenedType() != SOURCE_NONE) CloseAll();
        }
    }
}

TEST_F(EngineTest, RefusalsWithNothingOpen) {
    struct Case { int cmd; int status; int message; };
    const Case cases[] = {
        {PLAYCMD_CLOSE, PS_CLOSE_FAILED, PM_CLOSE_REFUSED},
        {PLAYCMD_PLAY, PS_PLAY_FAILED, 0},
        {PLAYCMD_SEEK, PS_SEEK_FAILED, PM_SEEK_NO_LENGTH},
        {PLAYCMD_STOP, PS_STOP_FAILED, PM_STOP_NOT_PLAYING},
        {PLAYCMD_SNAPSHOT, PS_SNAPSHOT_REFUSED, PM_SNAPSHOT_NOTHING_OPEN},
    };
    const size_t shots = display()->Snapshots().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        log().Clear();
        EXPECT_EQ(Run(c.cmd, 0, 0, 0, "x.jpg"), c.status);
        if (c.message) {
            EXPECT_TRUE(log().HasMessage(c.message));
        }
    }
    EXPECT_EQ(display()->Snapshots().size(), shots);
    EXPECT_EQ(zTellFullScreenIdx(), -1);
    EXPECT_EQ(zTellDivStatus(), -1);
    EXPECT_FALSE(zSetFullScreen(0));
    TimeInxUnit u{};
    EXPECT_FALSE(zTellTimeInxUnit(1, &u));
    EXPECT_EQ(zStartExtract(0, 0, 512, 0), -1);
    char lat[10], lon[11];
    EXPECT_FALSE(zGetGPSData(0, -1, lat, lon));
}

TEST_F(EngineTest, QueriesOfAnOpenRecording) {
    ASSERT_TRUE(OpenShort());
    TimeInxHd head{};
    ASSERT_TRUE(zTellTimeInxHd(&head));
    EXPECT_EQ(head.Magic, 0x1738BABEu);
    EXPECT_EQ(head.FirstEntry, 1u);
    EXPECT_EQ(head.LastEntry, 4u);  // GOPs 0, 2, 4 and the terminator
    TimeInxUnit unit{};
    EXPECT_FALSE(zTellTimeInxUnit(0, &unit));
    ASSERT_TRUE(zTellTimeInxUnit(2, &unit));
    EXPECT_EQ(unit.Offset, Short().offsets[2]);
    EvtInxHd ev{};
    EXPECT_FALSE(zTellEvtInxHd(&ev));
    QuickInxHd q{};
    EXPECT_FALSE(zTellQuickInxHd(&q));
    // Layouts: a 4-channel source has no split layout to choose.
    EXPECT_EQ(zTellDivStatus(), -1);
    EXPECT_FALSE(zSetDivStatus(3));
    EXPECT_EQ(zTellFullScreenIdx(), 0);
    EXPECT_TRUE(zSetFullScreen(1));
    EXPECT_EQ(zTellFullScreenIdx(), 1);
    EXPECT_FALSE(zSetFullScreen(5));
    // GPS of the GOP at time first + 3 (the fixture numbers its latitudes).
    char lat[10] = {}, lon[11] = {};
    ASSERT_TRUE(zGetGPSData(int(Short().firstTime + 3), int(Short().firstTime + 4), lat, lon));
    EXPECT_EQ(std::string(lat, 10), "2232.1090N");
    EXPECT_FALSE(zGetGPSData(int(Short().firstTime), int(Short().firstTime), lat, lon));
    // The GPS search read to the end; a seek from the opened state plays
    // from the start again. Full screen draws channel 0 alone in one cell.
    EXPECT_EQ(zTellp(), zTellTotalLen());
    ASSERT_EQ(Run(PLAYCMD_SEEK), PS_SEEK_DONE);
    ASSERT_GE(log().WaitStatus(PS_END_OF_SOURCE), 0);
    auto drawn = display()->DrawnPictures();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back().cells, 1);
    // A snapshot names its file and reports done.
    EXPECT_EQ(Run(PLAYCMD_SNAPSHOT, 0, 0, 0, "/tmp/qp-shot.jpg"), PS_SNAPSHOT_DONE);
    ASSERT_FALSE(display()->Snapshots().empty());
    EXPECT_EQ(display()->Snapshots().back(), "/tmp/qp-shot.jpg");
    CloseAll();
}

TEST_F(EngineTest, ExtractsARangeInOrder) {
    ASSERT_TRUE(OpenShort());
    const auto& off = Short().offsets;
    // From the entry of GOP 2 to the terminator: GOPs 2..5, then the index.
    const uint64_t total = uint64_t(zTellTotalLen());
    ASSERT_EQ(zStartExtract(int(uint32_t(off[2])), 0, int(uint32_t(total)), 0), 0);
    ASSERT_TRUE(log().WaitExtract(EXTRACT_DONE));
    auto ev = log().Extracts();
    ASSERT_EQ(ev.size(), 4u + 1u + 3u + 1u);  // GOPs, header, entries 2..4, done
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[size_t(i)].kind, EXTRACT_GOP);
        EXPECT_TRUE(ev[size_t(i)].hasInfo);
        EXPECT_EQ(ev[size_t(i)].gopTime, Short().firstTime + 2 + uint32_t(i));
    }
    EXPECT_EQ(ev[3].value, 100);
    EXPECT_EQ(ev[4].kind, EXTRACT_INDEX);
    EXPECT_EQ(ev[4].value, 1);
    EXPECT_EQ(ev[4].length, 16);
    for (size_t i = 5; i < 8; ++i) EXPECT_EQ(ev[i].kind, EXTRACT_INDEX);
    EXPECT_EQ(ev[5].value, 0);
    EXPECT_EQ(ev[7].value, 100);
    EXPECT_EQ(ev[8].kind, EXTRACT_DONE);
    // A range whose ends are not index entries fails.
    log().Clear();
    ASSERT_EQ(zStartExtract(int(uint32_t(off[1])), 0, int(uint32_t(total)), 0), 0);
    ASSERT_TRUE(log().WaitExtract(EXTRACT_FAILED));
    EXPECT_EQ(log().Extracts().size(), 1u);
    // Stopped after its first GOP.
    log().Clear();
    log().stopExtractAtFirstGop = true;
    log().stopExtract = &zStopExtract;
    ASSERT_EQ(zStartExtract(0, 0, int(uint32_t(total)), 0), 0);
    ASSERT_TRUE(log().WaitExtract(EXTRACT_STOPPED));
    log().stopExtractAtFirstGop = false;
    EXPECT_EQ(log().Extracts().back().kind, EXTRACT_STOPPED);
    EXPECT_EQ(zStopExtract(), 0);  // nothing left to stop
    // Extraction runs beside playback.
    log().Clear();
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_EQ(zStartExtract(0, 0, int(uint32_t(total)), 0), 0);
    ASSERT_TRUE(log().WaitExtract(EXTRACT_DONE));
    CloseAll();
}

TEST_F(EngineTest, RecordsWhatItPlays) {
    const std::string base = fixtures::TempDir("vistrel-rec") + "/copy";
    ASSERT_TRUE(OpenShort());
    ASSERT_TRUE(zSetRecord(base.c_str(), true));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_GE(log().WaitStatus(PS_END_OF_SOURCE), 0);
    ASSERT_TRUE(zSetRecord(nullptr, false));
    CloseAll();
    player::RecorderFileSrc copy;
    ASSERT_EQ(copy.Open(base + ".dvr", base + ".inx"), 0);
    EXPECT_EQ(copy.BeginTime(), Short().firstTime);
    EXPECT_EQ(copy.EndTime(), Short().firstTime + 5);
    EXPECT_EQ(copy.TotalLength(), uint64_t(std::filesystem::file_size(Short().dvr)));
}

TEST_F(EngineTest, ReleaseWhilePlayingStopsEveryThread) {
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_EQ(zStartExtract(0, 0, int(uint32_t(zTellTotalLen())), 0), 0);
    ASSERT_TRUE(log().WaitFrames(1));
    EXPECT_TRUE(Engine().ReaderActive());
    EXPECT_TRUE(Engine().DisplayActive());
    EXPECT_TRUE(zRelease());
    EXPECT_FALSE(Engine().ReaderActive());
    EXPECT_FALSE(Engine().DisplayActive());
    const size_t after = log().StatusCount();
    zPlayMSG(PLAYCMD_PAUSE, 0, 0, 0, nullptr);  // no engine: nothing runs
    platform::Sleep(100);
    EXPECT_EQ(log().StatusCount(), after);
    // A new start works and the source is still open.
    ASSERT_TRUE(Init());
    EXPECT_EQ(zTellOpenedType(), SOURCE_RECORDING);
    // Release while a STOP is still running on the command thread.
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_TRUE(log().WaitFrames(2));
    zPlayMSG(PLAYCMD_STOP, 0, 0, 0, nullptr);
    EXPECT_TRUE(zRelease());
    EXPECT_FALSE(Engine().DisplayActive());
    ASSERT_TRUE(Init());
    CloseAll();
}

TEST_F(EngineTest, DisplayFailureOnPlayEndsTheEngineWithoutHanging) {
    ASSERT_TRUE(OpenShort());
    display()->FailCreate(true);
    EXPECT_EQ(Run(PLAYCMD_PLAY), PS_PLAY_FAILED);
    // The command thread has ended itself: later commands are not run.
    platform::Sleep(100);
    const size_t after = log().StatusCount();
    zPlayMSG(PLAYCMD_STOP, 0, 0, 0, nullptr);
    platform::Sleep(100);
    EXPECT_EQ(log().StatusCount(), after);
    display()->FailCreate(false);
    ASSERT_TRUE(Init());
    EXPECT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    CloseAll();
}

TEST_F(EngineTest, DiskSourceWithoutDiskWaitsSilently) {
    EXPECT_TRUE(zOpen(1, nullptr, nullptr, 0, 0));
    EXPECT_EQ(zTellOpenedType(), SOURCE_HARD_DISK);
    EXPECT_EQ(zTellScreenNum(), -1);
    platform::Sleep(100);
    const size_t before = log().StatusCount();
    zPlayMSG(PLAYCMD_CLOSE, 0, 0, 0, nullptr);
    ASSERT_GE(log().WaitStatus(PS_CLOSED, before), 0);
    EXPECT_EQ(log().Statuses()[before].second, 0);
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
    // Live parameters the live source refuses: false, and the type is
    // live until the program closes it. A history open with no address
    // is still taken. zOpen never opens history.
    NetPlayParam p{};
    EXPECT_FALSE(zOpenEx(p, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(zTellOpenedType(), SOURCE_LIVE);
    EXPECT_EQ(zTellScreenNum(), -1);
    EXPECT_FALSE(zOpenRx(nullptr, nullptr, nullptr, 0, 0, nullptr)) << "live is open";
    size_t at = log().StatusCount();
    zPlayMSG(PLAYCMD_CLOSE, 0, 0, 0, nullptr);
    ASSERT_GE(log().WaitStatus(PS_CLOSED, at), 0);
    EXPECT_EQ(log().Statuses()[at].second, 3);
    EXPECT_TRUE(zOpenRx(nullptr, nullptr, nullptr, 0, 0, nullptr));
    EXPECT_EQ(zTellOpenedType(), SOURCE_HISTORY);
    EXPECT_EQ(zTellFullScreenIdx(), -1) << "channel count unknown";
    EXPECT_FALSE(zOpen(4, "a", "b", 0, 0));
    EXPECT_FALSE(zDownload(1, 2, nullptr, nullptr, 0, true));
    at = log().StatusCount();
    zPlayMSG(PLAYCMD_CLOSE, 0, 0, 0, nullptr);
    ASSERT_GE(log().WaitStatus(PS_CLOSED, at), 0);
    EXPECT_EQ(log().Statuses()[at].second, 4);
    EXPECT_EQ(zTellOpenedType(), SOURCE_NONE);
    EXPECT_EQ(zStopDownload(), -1);
}

// The headless display's checksum of a packed Y, V, U picture.
uint32_t PackedSum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i += 61) sum = sum * 31 + data[i];
    return sum;
}

// The decoders stay open from play to play and the pictures go to the
// display from the decoder's own planes: a recording of another size and
// content, played after one that was stopped in the middle of a GOP, shows
// exactly the pictures a freshly opened decoder makes of it.
TEST_F(EngineTest, DecodersKeptAcrossPlaysShowTheNextRecordingExactly) {
    fixtures::RecordingOptions o;
    o.gops = 3;
    o.video.width = 704;
    o.video.height = 576;
    o.video.frames = o.video.gopSize = 10;
    o.video.fps = 10;
    o.video.seed = 5;
    o.video.noise = 4;
    const std::string base = fixtures::TempDir("vistrel-next") + "/d1";
    ASSERT_FALSE(fixtures::MakeRecording(base, o).empty());
    // Every GOP of the recording carries the same encoded second.
    const auto units = fixtures::EncodeH264(o.video);
    ASSERT_EQ(units.size(), 10u);
    std::vector<uint32_t> expected;
    {
        codec::CH264Dec fresh;
        ASSERT_TRUE(fresh.Open());
        std::vector<uint8_t> picture(codec::kMaxPictureBytes);
        for (const auto& u : units) {
            int size = 0, w = 0, h = 0;
            ASSERT_TRUE(fresh.DecodeFrame(u.data(), int(u.size()), picture.data(), &size, &w, &h));
            expected.push_back(PackedSum(picture.data(), size_t(size)));
        }
    }

    // The first play is stopped after a few pictures of the CIF recording.
    ASSERT_TRUE(zOpen(0, Long().dvr.c_str(), Long().inx.c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    const uint32_t start = platform::GetTickCount();
    while (display()->DrawnCount() < 3 && platform::TicksSince(start) < 15000) platform::Sleep(5);
    ASSERT_GE(display()->DrawnCount(), 3u);
    EXPECT_EQ(Run(PLAYCMD_STOP), PS_STOPPED);
    CloseAll();

    display()->ClearDrawn();
    display()->SetChecksums(true);
    log().Clear();
    ASSERT_TRUE(zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0));
    ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
    ASSERT_GE(log().WaitStatus(PS_END_OF_SOURCE), 0);
    for (const auto& st : log().Statuses()) EXPECT_NE(st.first, PS_CHANNEL_FAILED);
    const auto drawn = display()->DrawnPictures();
    ASSERT_FALSE(drawn.empty());
    std::set<int> frames;
    for (const auto& d : drawn) {
        if (d.channel != 0) continue;
        ASSERT_EQ(d.width, 704);
        ASSERT_EQ(d.height, 576);
        ASSERT_GE(d.frame, 0);
        ASSERT_LT(d.frame, 10);
        EXPECT_EQ(d.sum, expected[size_t(d.frame)]) << "frame " << d.frame;
        frames.insert(d.frame);
    }
    EXPECT_TRUE(frames.count(0)) << "the first picture of a GOP was shown";
    display()->SetChecksums(false);
    CloseAll();
    std::filesystem::remove_all(std::filesystem::path(base).parent_path());
}

// Fast backward, seeks and stops while a GOP is being decoded empty the
// ring under the display thread: the GOP on screen must stay as it was
// read until the display is done with it, so every picture drawn is one of
// the recording's own. Each GOP of the recording has pictures of its own,
// so a slot refilled under the decoder shows as a picture the recording
// does not hold (or as a channel that fails to decode).
TEST_F(EngineTest, FastBackwardSeeksAndStopsWhilePlayingKeepEveryPictureWhole) {
    fixtures::RecordingOptions o;
    o.gops = 40;
    o.distinctGops = true;
    o.video.frames = o.video.gopSize = 10;
    o.video.fps = 10;
    o.video.seed = 3;
    const std::string dir = fixtures::TempDir("vistrel-resets");
    const std::string base = dir + "/r";
    const auto offsets = fixtures::MakeRecording(base, o);
    ASSERT_EQ(offsets.size(), 40u);
    // The pictures a fresh decoder makes of the recording, by frame number
    // within the GOP (every GOP starts with a key frame).
    fixtures::EncodeOptions e = o.video;
    e.frames = o.video.gopSize * o.gops;
    const auto units = fixtures::EncodeH264(e);
    ASSERT_EQ(units.size(), size_t(e.frames));
    std::set<uint32_t> expected[10];
    {
        codec::CH264Dec fresh;
        ASSERT_TRUE(fresh.Open());
        std::vector<uint8_t> picture(codec::kMaxPictureBytes);
        for (size_t i = 0; i < units.size(); ++i) {
            int size = 0, w = 0, h = 0;
            ASSERT_TRUE(fresh.DecodeFrame(units[i].data(), int(units[i].size()), picture.data(), &size, &w, &h));
            expected[i % 10].insert(PackedSum(picture.data(), size_t(size)));
        }
    }

    ASSERT_TRUE(zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0));
    display()->SetChecksums(true);
    auto at = [&](int gop) { return int(uint32_t(offsets[size_t(gop)])); };
    // Sends a command and waits for its status.
    auto command = [&](int cmd, intptr_t p1, int p2) {
        const size_t before = log().StatusCount();
        zPlayMSG(cmd, p1, p2, 0, nullptr);
        return log().WaitStatus(cmd == PLAYCMD_SEEK ? PS_SEEK_DONE
                                : cmd == PLAYCMD_FB ? PS_FB_DONE
                                : cmd == PLAYCMD_PLAY ? PS_PLAYING
                                                      : PS_STOPPED,
                                before) >= 0;
    };
    struct Step { int cmd; intptr_t level; int gop; };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        display()->ClearDrawn();
        // From a stop, a seek plays from its position.
        const size_t roundStart = log().StatusCount();
        size_t frames = log().Frames().size();
        ASSERT_TRUE(command(PLAYCMD_SEEK, 0, at(20 + round)));
        ASSERT_TRUE(log().WaitFrames(frames + 2));
        // Each command empties the ring while a GOP is on screen. Before the
        // next, the display shows a GOP of the new play; a play that ran to
        // the end of the recording (or back to its start, where it waits)
        // shows none, so this only paces the commands.
        const Step steps[] = {
            {PLAYCMD_FB, 3 + round % 3, 0}, {PLAYCMD_SEEK, 0, 30 - round}, {PLAYCMD_PLAY, 0, 0},
            {PLAYCMD_FB, 4, 0},             {PLAYCMD_SEEK, 0, 12 + round}, {PLAYCMD_PLAY, 0, 0},
            {PLAYCMD_STOP, 0, 0},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(testing::Message() << "command " << s.cmd);
            frames = log().Frames().size();
            ASSERT_TRUE(command(s.cmd, s.level, s.cmd == PLAYCMD_SEEK ? at(s.gop) : 0));
            if (s.cmd != PLAYCMD_STOP) log().WaitFramesOrStatus(frames + 1, PS_END_OF_SOURCE, roundStart, 15000);
        }
        // Stopped: nothing is drawn any more. Every picture is whole.
        const auto drawn = display()->DrawnPictures();
        ASSERT_FALSE(drawn.empty());
        ASSERT_EQ(display()->DrawnCount(), drawn.size());
        for (const auto& d : drawn) {
            ASSERT_EQ(d.channel, 0);
            ASSERT_EQ(d.width, 352);
            ASSERT_GE(d.frame, 0);
            ASSERT_LT(d.frame, 10);
            EXPECT_EQ(expected[d.frame].count(d.sum), 1u) << "frame " << d.frame;
        }
    }
    for (const auto& st : log().Statuses()) EXPECT_NE(st.first, PS_CHANNEL_FAILED);
    display()->SetChecksums(false);
    CloseAll();
    std::filesystem::remove_all(dir);
}

// Fast backward pressed with less than a ring of the recording ahead, when
// the reader has already met its end: at every level the play turns back
// and goes on to the start of the recording, showing pictures on the way
// and the first GOP at last, instead of ending there. Time runs only four times faster here, so that
// the GOPs still to be shown outlast the two commands.
class FastBackwardTest : public EngineTest {
protected:
    static void SetUpTestSuite() {
        EngineTest::SetUpTestSuite();
        Engine().SetClock(std::make_shared<vistrel::FastClock>(4));
    }
    static void TearDownTestSuite() { Engine().SetClock(std::make_shared<vistrel::FastClock>(20)); }
};

TEST_F(FastBackwardTest, FromTheEndReachesTheStartAtEveryLevel) {
    const Recording& rec = Long();
    const size_t n = rec.offsets.size();
    ASSERT_GE(n, 40u);
    const uint64_t secondLast = rec.offsets[n - 2];
    for (int level = 1; level <= 7; ++level) {
        const int speed = 1 << level;
        SCOPED_TRACE(testing::Message() << "X" << speed);
        ASSERT_TRUE(zOpen(0, rec.dvr.c_str(), rec.inx.c_str(), 0, 0));
        ASSERT_EQ(Run(PLAYCMD_PLAY), PS_PLAYING);
        ASSERT_EQ(Run(PLAYCMD_PAUSE), PS_PAUSED);
        // Paused, the reader fills the ring from the GOP sought to the end.
        ASSERT_EQ(Run(PLAYCMD_SEEK, 0, int(uint32_t(secondLast)), int(uint32_t(secondLast >> 32))),
                  PS_SEEK_DONE);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (zTellp() != zTellTotalLen() && std::chrono::steady_clock::now() < deadline) platform::Sleep(5);
        ASSERT_EQ(zTellp(), zTellTotalLen());
        display()->ClearDrawn();
        const size_t frames = log().Frames().size();
        const size_t statuses = log().StatusCount();
        zPlayMSG(PLAYCMD_PLAY, 0, 0, 0, nullptr);
        zPlayMSG(PLAYCMD_FB, level, 0, 0, nullptr);
        // From X16 on every GOP shown stands for speed / 8 of them; the
        // first GOP is shown all the same.
        if (!log().WaitFrameBefore(rec.firstTime + 1, frames, 30000)) {
            const auto shown = log().Frames();
            FAIL() << shown.size() - frames << " GOPs shown since, the last "
                   << (shown.size() > frames ? int64_t(shown.back()) - int64_t(rec.firstTime) : -1);
        }
        EXPECT_GT(display()->DrawnCount(), 0u);
        const auto all = log().Statuses();
        for (size_t i = statuses; i < all.size(); ++i) EXPECT_NE(all[i].first, PS_END_OF_SOURCE);
        CloseAll();
    }
}

// The headless display keeps a bounded record of what it drew, the newest
// last, and (when asked for checksums) the same checksum whether a picture
// comes as the decoder's planes or packed.
TEST(HeadlessDisplayRecord, BoundedAndTheSameForEitherPictureForm) {
    vistrel::HeadlessDisplay d;
    d.SetChecksums(true);
    const int w = 6, h = 5, cw = 3, ch = 3;
    std::vector<uint8_t> packed(size_t(w * h + 2 * cw * ch));
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 7 + 3);
    // The same picture in planes with padded rows.
    const int pitch[3] = {16, 8, 8};
    std::vector<uint8_t> y(size_t(16 * h), 0xEE), v(size_t(8 * ch), 0xEE), u(size_t(8 * ch), 0xEE);
    for (int r = 0; r < h; ++r) std::memcpy(&y[size_t(r * 16)], &packed[size_t(r * w)], size_t(w));
    for (int r = 0; r < ch; ++r) {
        std::memcpy(&v[size_t(r * 8)], &packed[size_t(w * h + r * cw)], size_t(cw));
        std::memcpy(&u[size_t(r * 8)], &packed[size_t(w * h + cw * ch + r * cw)], size_t(cw));
    }
    vistrel::DisplayPicture p;
    p.width = w;
    p.height = h;
    p.data = packed.data();
    p.size = packed.size();
    ASSERT_TRUE(d.Draw(p));
    vistrel::DisplayPicture q = p;
    q.data = nullptr;
    q.size = 0;
    q.planes[0] = y.data();
    q.planes[1] = v.data();
    q.planes[2] = u.data();
    for (int k = 0; k < 3; ++k) q.pitches[k] = pitch[k];
    ASSERT_TRUE(d.Draw(q));
    auto drawn = d.DrawnPictures();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].sum, PackedSum(packed.data(), packed.size()));
    EXPECT_EQ(drawn[1].sum, drawn[0].sum);

    const size_t total = vistrel::HeadlessDisplay::kDrawnKept + 100;
    for (size_t i = 2; i < total; ++i) {
        p.frame = int(i);
        ASSERT_TRUE(d.Draw(p));
    }
    drawn = d.DrawnPictures();
    EXPECT_EQ(drawn.size(), vistrel::HeadlessDisplay::kDrawnKept);
    EXPECT_EQ(d.DrawnCount(), total);
    EXPECT_EQ(drawn.back().frame, int(total - 1));
    EXPECT_EQ(drawn.front().frame, int(total - vistrel::HeadlessDisplay::kDrawnKept));
    d.ClearDrawn();
    EXPECT_EQ(d.DrawnCount(), 0u);
    EXPECT_TRUE(d.DrawnPictures().empty());
}

TEST(VistrelHelpers, LayoutsCaptionsVolumeAndMuLaw) {
    struct L { int count, code, full; std::vector<int> channels; int cells; };
    const L cases[] = {
        {16, 3, 0, {8, 9, 10, 11}, 4}, {16, 5, 0, {}, 16}, {12, 2, 0, {4, 5, 6, 7}, 4},
        {12, 6, 0, {}, 12},            {8, 2, 0, {4, 5, 6, 7}, 4}, {8, 5, 0, {}, 9},
        {4, 1, 0, {0, 1, 2, 3}, 4},    {16, 7, 3, {2}, 1},
    };
    for (const auto& c : cases) {
        auto plan = vistrel::PlanLayout(c.count, c.code, c.full);
        std::vector<int> want = c.channels;
        if (want.empty()) for (int i = 0; i < c.count; ++i) want.push_back(i);
        EXPECT_EQ(plan.channels, want) << c.count << "/" << c.code;
        EXPECT_EQ(plan.cells, c.cells);
    }
    EXPECT_EQ(vistrel::DefaultLayout(4), 1);
    EXPECT_EQ(vistrel::DefaultLayout(12), 6);
    EXPECT_EQ(vistrel::DefaultLayout(16), 7);
    EXPECT_EQ(vistrel::DefaultLayout(8), 5);
    EXPECT_EQ(vistrel::ChannelCaption(0, 1280, 720, 25), "CH1 720P @25 fps");
    EXPECT_EQ(vistrel::ChannelCaption(2, 704, 576, 30), "CH3 D1-P @30 fps");
    EXPECT_EQ(vistrel::ChannelCaption(15, 640, 360, 12), "CH16 640 x 360 @12 fps");
    EXPECT_TRUE(zSetVoiceVolume(75));
    int v = -1;
    EXPECT_TRUE(zTellVoiceVolume(&v));
    EXPECT_EQ(v, 75);
    for (int x : {0, 1, 33, 50, 51, 99, 100}) {
        ASSERT_TRUE(zSetVoiceVolume(x));
        ASSERT_TRUE(zTellVoiceVolume(&v));
        EXPECT_EQ(v, x);
    }
    EXPECT_FALSE(zSetVoiceVolume(101));
    EXPECT_FALSE(zSetVoiceVolume(-1));
    EXPECT_EQ(vistrel::MuLawDecodeSample(0xFF), 0);
    EXPECT_EQ(vistrel::MuLawDecodeSample(0x80), 8031);
    EXPECT_EQ(vistrel::MuLawDecodeSample(0x00), -8031);
    EXPECT_EQ(vistrel::MuLawDecodeSample(0x7F), 0);
    int16_t s = 20000;
    vistrel::ScaleSamples(reinterpret_cast<uint8_t*>(&s), 2, 2.0f);
    EXPECT_EQ(s, 32767);
    char a[19], b[19], c[19];
    VistrelInfo(a, b, c);
    EXPECT_STREQ(a, "5.7");
    EXPECT_STREQ(b, "09:55:08");
    EXPECT_STREQ(c, "Sep  5 2018");
}

}  // namespace
