// The main window as a player of local recordings, in this process and
// headless, on real recordings made by the fixture library: opening a pair
// plays it (status line, timeline, play texts), the play buttons and their
// confirmations, and closing the window while it plays.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/play/no_client_dlg.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "program_folder.h"
#include "tests/fixtures/fixtures.h"

using namespace spinetest;

namespace {

constexpr int kDeadlineMs = 30000;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}


bool LogHas(const ProgramFolder& f, const std::string& text) {
    const auto lines = DailyLogLines(f);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void Shot(CQuorvelPlayerDlg& dlg, const std::string& name) {
    const QImage image = dlg.GrabImage();
    image.save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/" + name + ".png"));
}

struct Session {
    ProgramFolder f;
    std::string recording;  // base path of a 4-channel pair
};

// Opens the pair and sees it play: status line, play state, the timeline
// and the play texts moving.
void PlaysAPair(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.OpenChosenFile(platform::Utf8ToU16(s.recording + ".dvr"));
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
    EXPECT_EQ(dlg.PlayState.load(), 2);
    EXPECT_TRUE(dlg.PictureButton(IDC_BTN_PAUSE)->IsWindowVisible());
    EXPECT_FALSE(dlg.PictureButton(IDC_BTN_PLAY)->IsWindowVisible());
    // The timeline advances.
    ASSERT_TRUE(WaitFor([&] { return dlg.Timeline().m_nPos > 0; }));
    const int first = dlg.Timeline().m_nPos;
    ASSERT_TRUE(WaitFor([&] { return dlg.Timeline().m_nPos > first; }));
    // The play texts: the car id of the recording and a time that moves.
    CWnd* bar = dlg.GetDlgItem(IDC_PLAY_BAR);
    auto text = [&](int id) { return static_cast<CSkinStatic*>(bar->GetDlgItem(id))->GetText(); };
    ASSERT_TRUE(WaitFor([&] { return text(IDC_PLATE_TEXT) == u"CAR-0001"; }));
    ASSERT_TRUE(WaitFor([&] { return text(IDC_TIME_TEXT).size() == 19; }));
    const std::u16string t1 = text(IDC_TIME_TEXT);
    EXPECT_EQ(t1.substr(0, 4), u"2023");
    ASSERT_TRUE(WaitFor([&] { return text(IDC_TIME_TEXT) != t1; }));
    EXPECT_TRUE(LogHas(s.f, "open local file."));
    EXPECT_TRUE(LogHas(s.f, "play ok."));
    Shot(dlg, "play_window_playing");
}

// Pause, step, play, fast forward with its levels.
void PlayButtons(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PAUSE, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"paused.."; }));
    EXPECT_EQ(dlg.PlayState.load(), 3);
    EXPECT_TRUE(dlg.PictureButton(IDC_BTN_PLAY)->IsWindowVisible());
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_STEP_FORWARD, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return LogHas(s.f, "step forward ok."); }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.PlayState == 2; }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_FAST_FORWARD, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"FF X2"; }));
    EXPECT_EQ(dlg.PlayState.load(), 4);
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_FAST_FORWARD, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"FF X4"; }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
    EXPECT_EQ(dlg.play.ffLevel.load(), 0);
}

}  // namespace

TEST(PlayWindow, PlaysRecordingsAndClosesWhilePlaying) {
    static int argc = 1;
    static char name[] = "play_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    Session s;
    s.f = MakeProgramFolder("play-window", 0);
    fixtures::RecordingOptions rec;
    rec.gops = 40;
    rec.channels = 4;
    s.recording = s.f.root + "/rec/CAR-0001";
    std::filesystem::create_directories(s.f.root + "/rec");
    ASSERT_FALSE(fixtures::MakeRecording(s.recording, rec).empty());

    ::setenv("QP_DATA_ROOT", s.f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", s.f.boxLog.c_str(), 1);
    platform::SetProgramFolder(s.f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();

    bool checked = false, closeAsked = false;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            PlaysAPair(dlg, s);
            if (!::testing::Test::HasFatalFailure()) PlayButtons(dlg, s);
            checked = true;
            // Closing while a recording plays: stopped and closed first.
            EXPECT_NE(dlg.PlayState.load(), 0);
            closeAsked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
        EXPECT_TRUE(closeAsked);
        EXPECT_EQ(dlg.PlayState.load(), 0);
    }
    EXPECT_TRUE(LogHas(s.f, "stop ok."));
    EXPECT_TRUE(LogHas(s.f, "close ok."));
}
