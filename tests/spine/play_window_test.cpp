// The main window as a player of local recordings, in this process and
// headless, on real recordings made by the fixture library: opening a pair
// plays it (status line, timeline, play texts), the play buttons and their
// confirmations, the folder the open-file chooser starts in, and closing
// the window while it plays.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QTimer>
#include <QMouseEvent>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/wnd.h"
#include "appcore/app_config.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/play/no_client_dlg.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "popup_pick.h"
#include "program_folder.h"
#include "tests/fixtures/fixtures.h"
#include "ui/pp_tooltip.h"
#include "ui/slider.h"

using namespace spinetest;

namespace {

constexpr int kDeadlineMs = 30000;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
}



size_t LogCount(const ProgramFolder& f, const std::string& text) {
    const auto lines = DailyLogLines(f);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

bool LogHas(const ProgramFolder& f, const std::string& text) { return LogCount(f, text) > 0; }

void Shot(CQuorvelPlayerDlg& dlg, const std::string& name) {
    const QImage image = dlg.GrabImage();
    image.save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/" + name + ".png"));
}

struct Session {
    ProgramFolder f;
    std::string recording;  // base path of a 4-channel pair
};

// The folder the open-file command's chooser starts in (the chooser is
// then cancelled); empty when no chooser came up.
std::string FileChooserFolder(CQuorvelPlayerDlg& dlg) {
    std::string folder;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            folder = chooser->directory().canonicalPath().toStdString();
            chooser->reject();
        }
    });
    poll.start(50);
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_OPEN_FILE, BN_CLICKED), 0);
    poll.stop();
    return folder;
}

std::string Canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// Opens the pair and sees it play: status line, play state, the timeline
// and the play texts moving.
void PlaysAPair(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.Playback().OpenChosenFile(platform::Utf8ToU16(s.recording + ".dvr"));
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
    EXPECT_EQ(dlg.play.PlayState.load(), 2);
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
    EXPECT_EQ(dlg.play.PlayState.load(), 3);
    EXPECT_TRUE(dlg.PictureButton(IDC_BTN_PLAY)->IsWindowVisible());
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_STEP_FORWARD, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return LogHas(s.f, "step forward ok."); }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 2; }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_FAST_FORWARD, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"FF X2"; }));
    EXPECT_EQ(dlg.play.PlayState.load(), 4);
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_FAST_FORWARD, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"FF X4"; }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
    EXPECT_EQ(dlg.play.ffLevel.load(), 0);
}

// The dashboard follows the played frames: speed, G-sensor, chart.
void DashboardMoves(CQuorvelPlayerDlg& dlg) {
    CNoClientDlg* dash = dlg.Dashboard();
    ASSERT_NE(dash, nullptr);
    ASSERT_TRUE(WaitFor([&] { return dash->SpeedFigure().m_nSpeed >= 60; }));
    EXPECT_GT(dash->Gauge().m_nLevel.load(), 0);
    EXPECT_NEAR(dash->GSensor().m_fGz.load(), 64 * 2.0 / 127, 0.01);
    const int newest = dash->NewestIndex();
    ASSERT_TRUE(WaitFor([&] { return dash->NewestIndex() > newest; }));
    EXPECT_EQ(dash->TemperatureText().m_strUnit, u"\u2103");
}

std::u16string PlayText(CQuorvelPlayerDlg& dlg, int id) {
    return static_cast<CSkinStatic*>(dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(id))->GetText();
}

// "yyyy-mm-dd hh:mm:ss" as seconds without a time-zone shift; -1 when malformed.
long long Seconds(const std::u16string& text) {
    struct tm t {};
    if (std::sscanf(platform::U16ToUtf8(text).c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(timegm(&t));
}

// A mouse event at a client point of the timeline, handed to the main
// window's Qt window as the window system's are.
void TimelineMouse(CQuorvelPlayerDlg& dlg, QEvent::Type type, int x) {
    CSlideButton& timeline = dlg.Timeline();
    CRect c;
    timeline.GetClientRect(&c);
    CPoint p(x, c.Height() / 2);
    timeline.ClientToScreen(&p);
    QWindow* win = timeline.Widget()->window()->windowHandle();
    ASSERT_NE(win, nullptr);
    const QPointF global(p.x, p.y);
    const QPointF local = win->mapFromGlobal(global);
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const bool pressed =
        type == QEvent::MouseButtonPress || (type == QEvent::MouseMove && dlg.Timeline().m_bDragging);
    const Qt::MouseButtons held = pressed ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent e(type, local, local, global, button, held, Qt::NoModifier);
    QApplication::sendEvent(win, &e);
}

// The operator's timeline while playing: hovering shows the time under the
// cursor; a thumb dragged there stays under the mouse while the play goes
// on (the once-a-second progress leaves it alone); the release seeks to
// the time the tip named. The play first goes back to the start, so that
// the middle of the timeline lies ahead of it however long the steps
// before took.
void TimelineHoverDragAndRelease(CQuorvelPlayerDlg& dlg) {
    ASSERT_EQ(dlg.play.PlayState.load(), 2);
    dlg.PostMessage(WM_QP_SLIDER_RELEASE, IDC_TIMELINE, 1);
    ASSERT_TRUE(WaitFor([&] {
        const long long now = Seconds(PlayText(dlg, IDC_TIME_TEXT));
        return dlg.play.PlayState == 2 && now >= 1700000000 && now < 1700000000 + 10;
    }));
    CSlideButton& timeline = dlg.Timeline();
    CRect c;
    timeline.GetClientRect(&c);
    const unsigned track = static_cast<unsigned>(c.Width() - c.Height());
    const int x = static_cast<int>(track / 2);
    const int held = qpui::SliderPosFromX(x, track, 1, 100);
    ASSERT_GT(held, 40);
    // Hover: the tip names the time under the cursor.
    TimelineMouse(dlg, QEvent::MouseMove, x);
    ASSERT_TRUE(WaitFor([&] { return dlg.ToolTip().IsTipShown(); }));
    EXPECT_EQ(dlg.ToolTip().ShownTool(), static_cast<UINT>(IDC_TIMELINE));
    EXPECT_EQ(dlg.play.hoverPosition, held);
    const std::u16string tip = dlg.ToolTip().ShownText();
    EXPECT_EQ(tip, dlg.Playback().SliderTimeText(held));
    const long long named = Seconds(tip.substr(0, 19));
    ASSERT_GT(named, 0) << platform::U16ToUtf8(tip);
    const long long before = Seconds(PlayText(dlg, IDC_TIME_TEXT));
    ASSERT_LT(before + 5, named);
    // Press and drag to the same point, then hold while the play goes on.
    TimelineMouse(dlg, QEvent::MouseButtonPress, x / 3);
    TimelineMouse(dlg, QEvent::MouseMove, x);
    EXPECT_EQ(timeline.m_nPos.load(), held);
    bool pulledBack = false;
    ASSERT_TRUE(WaitFor([&] {
        if (timeline.m_nPos != held) pulledBack = true;
        return Seconds(PlayText(dlg, IDC_TIME_TEXT)) >= before + 3;
    }));
    EXPECT_FALSE(pulledBack) << "the thumb left the mouse for " << timeline.m_nPos.load();
    EXPECT_TRUE(dlg.play.sliderDragging);
    EXPECT_LT(Seconds(PlayText(dlg, IDC_TIME_TEXT)), named);
    // The release seeks there.
    TimelineMouse(dlg, QEvent::MouseButtonRelease, x);
    ASSERT_TRUE(WaitFor([&] {
        const long long now = Seconds(PlayText(dlg, IDC_TIME_TEXT));
        return now >= named && now <= named + 3;
    }));
    EXPECT_FALSE(dlg.play.sliderDragging);
    // The ends of the timeline name the first and the last entry.
    EXPECT_EQ(Seconds(dlg.Playback().SliderTimeText(1)), 1700000000);
    EXPECT_EQ(Seconds(dlg.Playback().SliderTimeText(100)), 1700000000 + 59);
}

// A mouse event at a client point of w, handed to its top-level Qt window.
void MouseAt(CWnd& w, QEvent::Type type, CPoint client) {
    CPoint p = client;
    w.ClientToScreen(&p);
    QWindow* win = w.Widget()->window()->windowHandle();
    ASSERT_NE(win, nullptr);
    const QPointF global(p.x, p.y);
    const QPointF local = win->mapFromGlobal(global);
    const bool move = type == QEvent::MouseMove, up = type == QEvent::MouseButtonRelease;
    QMouseEvent e(type, local, local, global, move ? Qt::NoButton : Qt::LeftButton,
                  move || up ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(win, &e);
}

// The operator's double click on the empty right end of the upper toolbar.
void DoubleClickToolbar(CQuorvelPlayerDlg& dlg) {
    CWnd* bar = dlg.GetDlgItem(IDC_TOOLBAR);
    ASSERT_NE(bar, nullptr);
    CRect r;
    bar->GetClientRect(&r);
    const CPoint p(r.right - 30, r.Height() / 2);
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                           QEvent::MouseButtonRelease})
        MouseAt(*bar, t, p);
}

// Where a keyed picture read-out shows its picture's transparent part, the
// strip's background must show: counts the pixels there that show anything
// else (an earlier painting left behind).
int StalePixels(CWnd& readout, UINT bitmap, COLORREF key) {
    constexpr COLORREF kStripBack = 0x1C1C1C, kMark = 0xFF00FF;
    const QImage shown = readout.GrabImage();
    CRect c;
    readout.GetClientRect(&c);
    const int w = c.Width(), h = c.Height();
    if (shown.width() < w || shown.height() < h || w <= 0 || h <= 0) return -1;
    CClientDC dc(&readout);
    CDC mask, source;
    mask.CreateCompatibleDC(&dc);
    source.CreateCompatibleDC(&dc);
    CBitmap canvas, picture;
    canvas.CreateCompatibleBitmap(&dc, w, h);
    if (!picture.LoadBitmap(bitmap)) return -1;
    BITMAP bm{};
    picture.GetBitmap(&bm);
    CBitmap* oldCanvas = mask.SelectObject(&canvas);
    CBitmap* oldPicture = source.SelectObject(&picture);
    mask.FillSolidRect(0, 0, w, h, kMark);
    mask.SetStretchBltMode(COLORONCOLOR);
    mask.TransparentBlt(0, 0, w, h, &source, 0, 0, bm.bmWidth, bm.bmHeight, key);
    int stale = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (mask.GetPixel(x, y) != kMark) continue;
            const QRgb p = shown.pixel(x, y);
            if (RGB(qRed(p), qGreen(p), qBlue(p)) != kStripBack) ++stale;
        }
    mask.SelectObject(oldCanvas);
    source.SelectObject(oldPicture);
    return stale;
}

// Separate runs of rows with bright ink in the chart's label column (left
// of its axis): one per label when no two labels run into each other.
int ChartLabelRuns(CSkinWave& chart) {
    const QImage img = chart.GrabImage();
    int runs = 0;
    bool inRun = false;
    for (int y = 0; y < img.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < 24 && x < img.width(); ++x) ink = ink || qGray(img.pixel(x, y)) > 128;
        if (ink && !inRun) ++runs;
        inRun = ink;
    }
    return runs;
}

// Maximise and restore by double clicks on the toolbar while playing: the
// dashboard is painted once, at its new place and size (no gauge bars or
// indicator triangles of the earlier size stay behind them), and the
// chart's axis labels stand apart at either size.
void DashboardAfterResize(CQuorvelPlayerDlg& dlg) {
    CNoClientDlg* dash = dlg.Dashboard();
    ASSERT_NE(dash, nullptr);
    auto check = [&](const char* when) {
        dash->UpdateWindow();
        const int level = dash->Gauge().m_nLevel;
        EXPECT_EQ(StalePixels(dash->Gauge(), 1086 + level, 0x1A1A1A), 0) << "gauge " << when;
        for (int i = 0; i < 10; ++i) {
            CSkinAlarm& a = dash->Indicator(i);
            EXPECT_EQ(StalePixels(a, a.m_bOn ? 1040 + 2 * i : 1039 + 2 * i, 0x191919), 0)
                << "indicator " << i + 1 << " " << when;
        }
        // 2, 0, -2, 150, 0, 100, 0, -50 from the top, each apart.
        EXPECT_EQ(ChartLabelRuns(dash->Chart()), 8) << "chart labels " << when;
    };
    check("before");
    for (const char* when : {"maximised", "restored"}) {
        CRect before;
        dash->GetClientRect(&before);
        DoubleClickToolbar(dlg);
        ASSERT_TRUE(WaitFor([&] {
            CRect now;
            dash->GetClientRect(&now);
            return now.Size() != before.Size();
        })) << when;
        Shot(dlg, std::string("play_window_dashboard_") + when);
        check(when);
    }
}

bool Key(CQuorvelPlayerDlg& dlg, UINT key) {
    MSG m{};
    m.hwnd = dlg.GetSafeHwnd();
    m.message = WM_KEYDOWN;
    m.wParam = key;
    return dlg.PreTranslateMessage(&m) != 0;
}

// Digits show one channel and back; Enter and Esc never close.
void ChannelKeys(CQuorvelPlayerDlg& dlg) {
    ASSERT_EQ(dlg.play.PlayState.load(), 2);
    for (UINT key : {'1', '2', '3', '4'}) {
        EXPECT_TRUE(Key(dlg, key));
        EXPECT_EQ(LibraryEntryTable::zTellFullScreenIdx(), static_cast<int>(key - '0'));
    }
    EXPECT_TRUE(Key(dlg, '4'));
    EXPECT_EQ(LibraryEntryTable::zTellFullScreenIdx(), 0);
    EXPECT_TRUE(Key(dlg, VK_RETURN));
    EXPECT_TRUE(Key(dlg, VK_ESCAPE));
    EXPECT_TRUE(dlg.IsWindowVisible());
}

// The split button, clicked, with a 4-channel recording: a channel shown
// alone goes back to the 2 x 2 view; the 2 x 2 view is the only split
// layout of 4 channels (the player takes the quad and full layouts from 8
// channels on), so there the button leaves it as it is.
void SplitButtonWithFourChannels(CQuorvelPlayerDlg& dlg) {
    ASSERT_EQ(dlg.play.PlayState.load(), 2);
    ASSERT_EQ(LibraryEntryTable::zTellScreenNum(), 4);
    CSkinButton* split = dlg.PictureButton(IDC_BTN_SPLIT);
    ASSERT_NE(split, nullptr);
    ASSERT_TRUE(split->IsWindowVisible());
    CRect r;
    split->GetClientRect(&r);
    auto click = [&] {
        MouseAt(*split, QEvent::MouseMove, r.CenterPoint());
        MouseAt(*split, QEvent::MouseButtonPress, r.CenterPoint());
        MouseAt(*split, QEvent::MouseButtonRelease, r.CenterPoint());
    };
    EXPECT_TRUE(Key(dlg, '2'));
    ASSERT_EQ(LibraryEntryTable::zTellFullScreenIdx(), 2);
    click();
    ASSERT_TRUE(WaitFor([] { return LibraryEntryTable::zTellFullScreenIdx() == 0; }));
    click();
    EXPECT_EQ(LibraryEntryTable::zTellFullScreenIdx(), 0);
    EXPECT_EQ(LibraryEntryTable::zTellDivStatus(), -1);
}

// Paused, the picture command saves a JPEG named by the car id and the
// box names its path.
void Snapshot(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PAUSE, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 3; }));
    EXPECT_TRUE(Key(dlg, '2'));  // digits while paused do nothing
    EXPECT_EQ(LibraryEntryTable::zTellFullScreenIdx(), 0);
    dlg.SendMessage(WM_COMMAND, ID_CMD_PIC_ALL, 0);
    ASSERT_TRUE(WaitFor([&] { return LogHas(s.f, "pic capture ok."); }));
    const std::string path = platform::U16ToUtf8(dlg.play.snapshotPath);
    EXPECT_NE(path.find("/CAR-0001_"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] {
        const auto boxes = ReadLines(s.f.boxLog);
        return !boxes.empty() && boxes.back() == "Picture saved to " + path;
    }));
    const std::string jpeg = ReadFile(path);
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 2; }));
}

// Paused, "Save Current Channel Picture" saves the channel the operator
// right-clicked: the cursor has moved on to the menu entry by the time it
// is chosen, here past the video area's edge.
void SnapshotOfTheChannelClicked(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PAUSE, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 3; }));
    ASSERT_EQ(LibraryEntryTable::zTellFullScreenIdx(), 0);
    CWnd* area = dlg.GetDlgItem(IDC_VIDEO_AREA);
    ASSERT_NE(area, nullptr);
    CRect ar;
    area->GetWindowRect(&ar);
    // Channel 4's cell (2 x 2), a few pixels in from the area's corner.
    const QPoint at(ar.right - 4, ar.bottom - 4);
    const size_t saved = LogCount(s.f, "pic capture ok.");
    QWindow* win = area->Widget()->window()->windowHandle();
    ASSERT_NE(win, nullptr);
    const popuppick::Pick pick = popuppick::PickFromPopup(ID_CMD_PIC_CURRENT, [&] {
        QCursor::setPos(at);
        const QPointF local = win->mapFromGlobal(QPointF(at));
        QMouseEvent down(QEvent::MouseButtonPress, local, local, QPointF(at), Qt::RightButton, Qt::RightButton,
                         Qt::NoModifier);
        QApplication::sendEvent(win, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, local, local, QPointF(at), Qt::RightButton, Qt::NoButton,
                       Qt::NoModifier);
        QApplication::sendEvent(win, &up);
    });
    ASSERT_TRUE(pick.enabled);
    const QPoint entry = pick.entry;
    ASSERT_FALSE(ar.PtInRect(CPoint(entry.x(), entry.y()))) << "the entry lies inside the video area";
    ASSERT_TRUE(WaitFor([&] { return LogCount(s.f, "pic capture ok.") > saved; }));
    const QImage jpeg(QString::fromStdString(platform::U16ToUtf8(dlg.play.snapshotPath)));
    ASSERT_FALSE(jpeg.isNull());
    EXPECT_NEAR(jpeg.width(), ar.Width() / 2, 1);
    EXPECT_NEAR(jpeg.height(), ar.Height() / 2, 1);
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 2; }));
}

// Recording the played stream writes a pair; opening it while the first
// recording plays closes that one and plays the new pair.
void RecordAndOpenWhilePlaying(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_RECORD_START, BN_CLICKED), 0);
    EXPECT_FALSE(dlg.play.recordIdle);
    EXPECT_TRUE(dlg.PictureButton(IDC_BTN_RECORD_STOP)->IsWindowVisible());
    const std::string base = platform::U16ToUtf8(dlg.play.recordBasePath);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(base + ".dvr").size() > 1300000; }));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_RECORD_STOP, BN_CLICKED), 0);
    EXPECT_TRUE(dlg.play.recordIdle);
    EXPECT_TRUE(dlg.PictureButton(IDC_BTN_RECORD_START)->IsWindowVisible());
    const auto boxes = ReadLines(s.f.boxLog);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), "Screen record files are saved to " + base + ".dvr " + base + ".inx");
    // Open it while the first one plays.
    ASSERT_EQ(dlg.play.PlayState.load(), 2);
    dlg.Playback().OpenChosenFile(platform::Utf8ToU16(base + ".dvr"));
    EXPECT_EQ(dlg.play.PendingAction.load(), 3);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PendingAction == 0 && dlg.play.PlayState == 2; }));
    EXPECT_EQ(dlg.play.recordFilePath, platform::Utf8ToU16(base + ".dvr"));
    ASSERT_TRUE(WaitFor([&] { return PlayText(dlg, IDC_PLATE_TEXT) == u"CAR-0001"; }));
    const long long t = Seconds(PlayText(dlg, IDC_TIME_TEXT));
    ASSERT_TRUE(WaitFor([&] { return Seconds(PlayText(dlg, IDC_TIME_TEXT)) > t; }));
}

// With AutoReplay on, the end of the recording starts it again from its
// first GOP. The play goes on at its own pace while a busy machine keeps
// this thread from looking, so the first time it shows after the stop may
// be as far past the first GOP as the play can have gone since the end was
// asked for (at normal speed a GOP a second; twice that is allowed), and no
// further: a replay from where the play ended, a minute in, is never taken
// for one from the start.
void AutoReplay(CQuorvelPlayerDlg& dlg, const Session& s) {
    dlg.Playback().OpenChosenFile(platform::Utf8ToU16(s.recording + ".dvr"));
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PendingAction == 0 && dlg.play.PlayState == 2 &&
                                     dlg.play.recordFilePath == platform::Utf8ToU16(s.recording + ".dvr"); }));
    g_AppConfig.AutoReplay = 1;
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    dlg.PostMessage(WM_QP_SLIDER_RELEASE, IDC_TIMELINE, 100);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 1; }));  // stopped at the end
    const std::u16string atStop = PlayText(dlg, IDC_TIME_TEXT);
    ASSERT_TRUE(WaitFor([&] { return dlg.play.PlayState == 2; }));  // and playing again
    std::u16string shown;
    ASSERT_TRUE(WaitFor([&] {
        shown = PlayText(dlg, IDC_TIME_TEXT);
        return shown != atStop && Seconds(shown) >= 1700000000;
    }));
    const long long reachable = 10 + 2 * sinceEnd.elapsed() / 1000;
    EXPECT_LT(Seconds(shown) - 1700000000, reachable) << platform::U16ToUtf8(shown);
    g_AppConfig.AutoReplay = 0;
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
    rec.gops = 60;
    rec.channels = 4;
    rec.entryEvery = 1;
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
            // Open file starts in the download folder, where recordings
            // fetched from DVRs land; once a recording was opened, in its
            // folder.
            EXPECT_EQ(FileChooserFolder(dlg), Canonical(s.f.dataRoot + "/record"));
            PlaysAPair(dlg, s);
            EXPECT_EQ(FileChooserFolder(dlg), Canonical(s.f.root + "/rec"));
            EXPECT_EQ(dlg.play.PlayState.load(), 2);
            using Step = std::function<void()>;
            for (const Step& step : std::initializer_list<Step>{
                     [&] { PlayButtons(dlg, s); }, [&] { DashboardMoves(dlg); },
                     [&] { DashboardAfterResize(dlg); }, [&] { TimelineHoverDragAndRelease(dlg); },
                     [&] { ChannelKeys(dlg); }, [&] { SplitButtonWithFourChannels(dlg); },
                     [&] { Snapshot(dlg, s); }, [&] { SnapshotOfTheChannelClicked(dlg, s); },
                     [&] { RecordAndOpenWhilePlaying(dlg, s); }, [&] { AutoReplay(dlg, s); }}) {
                if (::testing::Test::HasFatalFailure()) break;
                step();
            }
            checked = true;
            // Closing while a recording plays: stopped and closed first.
            EXPECT_NE(dlg.play.PlayState.load(), 0);
            closeAsked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
        EXPECT_TRUE(closeAsked);
        EXPECT_EQ(dlg.play.PlayState.load(), 0);
    }
    EXPECT_TRUE(LogHas(s.f, "stop ok."));
    EXPECT_TRUE(LogHas(s.f, "close ok."));
}
