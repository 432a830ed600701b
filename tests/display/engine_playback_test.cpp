// The player engine with the real display and sound behind it: a
// four-channel recording played on an offscreen video window shows its
// channels in the four cells with their captions, plays its sound through
// the (silent) output, and a snapshot writes what the window shows.
#include <QApplication>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "player/display/media_out.h"
#include "player/vistrel/player_engine.h"
#include "tests/display/display_test_util.h"
#include "tests/fixtures/fixtures.h"
#include "tests/vistrel/callback_log.h"

namespace {

using displaytest::Pump;

// Plays a recording through the engine's z calls and judges it by the statuses that reach
// CallbackLog and by pixels and sound state read from the sinks. HasStatus searches the log from a
// given index, so a test can note the count before a command and accept only what came later.
// Sinks are handed over before zInit, Pump waits for a condition, and zRelease ends a session. The
// second test checks which kind of sink zInit leaves in place for different window handles.
bool HasStatus(int code, size_t from = 0) {
    auto st = CallbackLog::Get().Statuses();
    for (size_t i = from; i < st.size(); ++i)
        if (st[i].first == code) return true;
    return false;
}

TEST(EnginePlayback, RecordingShownInItsCellsWithSound) {
    const std::string base = fixtures::TempDir("display-engine") + "/rec";
    fixtures::RecordingOptions o;
    // Three GOPs of 10 frames at 10 fps give about three seconds, short enough to wait for the
    // end.
    o.gops = 3;
    o.channels = 4;
    o.video.frames = o.video.gopSize = 10;
    o.video.fps = 10;
    ASSERT_FALSE(fixtures::MakeRecording(base, o).empty()) << "no libx264";

    QWidget window;
    window.resize(640, 480);
    window.show();
    // The test keeps its own typed pointers to the sinks, because it later asks them for the
    // window, the pixels and the queued sound.
    auto sink = std::make_shared<display::WindowDisplaySink>();
    auto sound = std::make_shared<display::SoundOutSink>();
    vistrel::Engine().SetDisplay(sink);
    vistrel::Engine().SetAudio(sound);
    auto& log = CallbackLog::Get();
    // The log is shared between tests, and an old PS_END_OF_SOURCE would end the wait below at
    // once.
    log.Clear();
    ASSERT_TRUE(zInit(&window, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                      &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage));
    ASSERT_EQ(sink->Display().Window(), &window);
    // Captions must be on before playing, since white pixels are counted further down.
    zDisplayOsd(true);
    ASSERT_TRUE(zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0));
    zPlayMSG(PLAYCMD_PLAY, 0, 0, 0, nullptr);
    bool queued = false;
    ASSERT_TRUE(Pump([&] {
        // Sampled during playback and remembered, as the queue may be empty again when the end is
        // reported.
        queued |= sound->Queued() > 0;
        return HasStatus(PS_END_OF_SOURCE);
    })) << "the recording did not play to its end";
    EXPECT_TRUE(queued) << "sound reached the output";
    EXPECT_EQ(sound->Output().Backend(), "silent");
    EXPECT_FALSE(HasStatus(PS_CHANNEL_FAILED));

    // Four cells of 320 x 240, each with a picture and its caption.
    const QImage shown = sink->Display().Contents();
    ASSERT_EQ(shown.size(), QSize(640, 480));
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        // Cells run row by row: channel 3 gets column 1, row 1, so its corner is (320, 240).
        const QRect cell((c % 2) * 320, (c / 2) * 240, 320, 240);
        int lit = 0, white = 0;
        // Every 7th pixel gives 46 x 32 = 1472 samples; the bottom 20 rows are left out so that a
        // caption cannot count as picture.
        for (int y = cell.top(); y < cell.bottom() - 20; y += 7)
            for (int x = cell.left(); x < cell.right(); x += 7) lit += qGray(shown.pixel(x, y)) > 10;
        for (int y = cell.bottom() - 19; y <= cell.bottom(); ++y)
            for (int x = cell.left(); x < cell.left() + 150; ++x) white += qGray(shown.pixel(x, y)) >= 250;
        EXPECT_GT(lit, 100);
        EXPECT_GT(white, 20) << "caption";
    }
    EXPECT_EQ(sink->Display().ChannelText(1).substr(0, 4), u"CH2 ");

    // A snapshot of the video area.
    const std::string shot = fixtures::TempDir("display-engine") + "/shot.jpg";
    // The rectangle is passed as an address in an integer, and this array outlives the wait for
    // the answer.
    const int32_t rect[4] = {0, 0, 640, 480};
    const size_t before = log.StatusCount();
    zPlayMSG(PLAYCMD_SNAPSHOT, reinterpret_cast<intptr_t>(rect), 1700000000, 0, shot.c_str());
    ASSERT_TRUE(Pump([&] { return HasStatus(PS_SNAPSHOT_DONE, before); }, 5000));
    QImage saved(QString::fromStdString(shot));
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(640, 480));

    // Counted afresh, so that only a PS_CLOSED logged after this point ends the wait.
    const size_t closing = log.StatusCount();
    zPlayMSG(PLAYCMD_STOP_CLOSE, 0, 0, 0, nullptr);
    ASSERT_TRUE(Pump([&] { return HasStatus(PS_CLOSED, closing); }, 10000));
    EXPECT_FALSE(sound->IsOpen());
    EXPECT_TRUE(zRelease());
    std::filesystem::remove_all(std::filesystem::path(shot).parent_path());
    std::filesystem::remove_all(std::filesystem::path(base).parent_path());
}

TEST(EnginePlayback, VideoWindowGetsTheRealSinks) {
    QWidget window;
    window.resize(320, 240);
    window.show();
    // The engine is shared between tests, so the sinks of an earlier one are replaced by a known
    // start.
    vistrel::Engine().SetDisplay(std::make_shared<vistrel::HeadlessDisplay>());
    vistrel::Engine().SetAudio(std::make_shared<vistrel::HeadlessAudio>());
    // Without a window the headless sinks stay.
    ASSERT_TRUE(zInit(nullptr, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                      &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage));
    EXPECT_NE(dynamic_cast<vistrel::HeadlessDisplay*>(vistrel::Engine().Display().get()), nullptr);
    EXPECT_TRUE(zRelease());
    // Nor with a handle that is no widget of this process.
    int notAWidget = 0;
    ASSERT_TRUE(zInit(&notAWidget, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                      &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage));
    EXPECT_NE(dynamic_cast<vistrel::HeadlessDisplay*>(vistrel::Engine().Display().get()), nullptr);
    EXPECT_TRUE(zRelease());
    // No sink is set before this call, so the real ones found below were installed by zInit
    // itself.
    ASSERT_TRUE(zInit(&window, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                      &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage));
    auto* sink = dynamic_cast<display::WindowDisplaySink*>(vistrel::Engine().Display().get());
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Display().Window(), &window);
    EXPECT_NE(dynamic_cast<display::SoundOutSink*>(vistrel::Engine().Audio().get()), nullptr);
    EXPECT_TRUE(zRelease());
}

}  // namespace
