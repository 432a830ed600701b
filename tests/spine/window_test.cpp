// The main window in this process, in the run mode of QP_SPINE_RUN_MODE
// (0 server when unset): menus and their states, unit labels, layout at the
// smallest and a large size (screenshots in the build folder), hit testing
// of the painted frame, and the unbinding at destroy.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QTimer>

#include <functional>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win/wnd.h"
#include "app/admin_dialogs/admin_dialogs.h"
#include "appcore/app_config.h"
#include "app/console.h"
#include "app/library_table.h"
#include "app/events/car_list.h"
#include "app/main_dlg.h"
#include "app/map/info_dlg.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"
#include "program_folder.h"

using namespace spinetest;

namespace {

int TestRunMode() {
    const char* m = std::getenv("QP_SPINE_RUN_MODE");
    return m && *m ? std::atoi(m) : 0;
}

bool Greyed(CMenu& menu, UINT id) { return (menu.GetMenuState(id, MF_BYCOMMAND) & MF_GRAYED) != 0; }
bool Checked(CMenu& menu, UINT id) { return (menu.GetMenuState(id, MF_BYCOMMAND) & MF_CHECKED) != 0; }

std::u16string Text(CMenu& menu, UINT id) {
    std::u16string s;
    menu.GetMenuString(id, s, MF_BYCOMMAND);
    return s;
}

CRect ChildRect(CWnd& dlg, CWnd* child) {
    CRect r;
    child->GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    return r;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
}

COLORREF PixelAt(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return static_cast<COLORREF>(qRed(p) | (qGreen(p) << 8) | (qBlue(p) << 16));
}

// The painted controls: picture buttons with their strips in their bars,
// tooltips from the language table, the painted texts and the sliders.
void CheckControls(CQuorvelPlayerDlg& dlg) {
    CWnd* toolbar = dlg.GetDlgItem(IDC_TOOLBAR);
    CWnd* bar = dlg.GetDlgItem(IDC_PLAY_BAR);
    for (const auto& b : CQuorvelPlayerDlg::PictureButtons()) {
        SCOPED_TRACE(b.id);
        CSkinButton* button = dlg.PictureButton(b.id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->GetParent(), b.playBar ? bar : toolbar);
        EXPECT_EQ(button->m_bmStrip.GetSafeHandle() != nullptr, b.bitmap != 0);
        EXPECT_EQ(button->m_crKey, b.playBar ? 0x9A9A9Au : 0u);
    }
    // Start-up visibility of the pairs that share one place.
    auto visible = [&](int id) { return dlg.PictureButton(id)->IsWindowVisible() != 0; };
    auto enabled = [&](int id) { return dlg.PictureButton(id)->IsWindowEnabled() != 0; };
    EXPECT_TRUE(visible(IDC_BTN_PLAY));
    EXPECT_FALSE(visible(IDC_BTN_PAUSE));
    EXPECT_FALSE(enabled(IDC_BTN_PAUSE));
    EXPECT_FALSE(visible(IDC_BTN_RECORD_STOP));
    EXPECT_FALSE(visible(IDC_BTN_TALK_ON));
    EXPECT_FALSE(visible(IDC_BTN_CAPTURE));
    EXPECT_FALSE(enabled(IDC_BTN_SOUND_ON));
    EXPECT_TRUE(visible(IDC_BTN_SOUND_OFF));
    // A visible button has painted its first frame.
    CSkinButton* play = dlg.PictureButton(IDC_BTN_PLAY);
    play->Invalidate();
    play->UpdateWindow();
    EXPECT_EQ(play->ShownFrame(), 1);

    EXPECT_EQ(dlg.MenuCaption(0).m_strText, u"File");
    EXPECT_EQ(dlg.MenuCaption(4).m_strText, u"Help");
    EXPECT_EQ(dlg.MenuCaption(2).m_crText, 0xFFFFFFu);
    EXPECT_EQ(dlg.StatusText().GetText(), u"ready..");
    EXPECT_EQ(dlg.GeofenceText().GetText(), u"Geofence Disable");
    EXPECT_EQ(dlg.GeofenceText().m_crBack, 0x222222u);
    EXPECT_EQ(dlg.Timeline().TipText(), u" ");
    EXPECT_EQ(dlg.Timeline().m_nMin, 1);
    EXPECT_EQ(dlg.Timeline().m_nMax, 100);
    EXPECT_EQ(dlg.Volume().TipText(), u"\u5f53\u524d\u8fdb\u5ea6");

    // Tooltips: a rest over the stop button shows its language text; the
    // timeline shows its placeholder until the play position fills it in.
    CPPToolTip& tip = dlg.ToolTip();
    auto rest = [&](CWnd* target) {
        MSG m{};
        m.hwnd = target->GetSafeHwnd();
        m.message = WM_MOUSEMOVE;
        m.pt = CPoint(5, 5);
        target->ClientToScreen(&m.pt);
        tip.FeedMessage(&m);
    };
    rest(dlg.PictureButton(IDC_BTN_STOP));
    ASSERT_TRUE(WaitFor([&] { return tip.IsTipShown(); }, 15000));
    EXPECT_EQ(tip.ShownText(), u"stop");
    tip.HideTip();
    rest(dlg.PictureButton(IDC_BTN_OPEN_FILE));
    ASSERT_TRUE(WaitFor([&] { return tip.IsTipShown(); }, 15000));
    EXPECT_EQ(tip.ShownText(), u"Open File");
    tip.HideTip();
    rest(&dlg.Volume());
    ASSERT_TRUE(WaitFor([&] { return tip.IsTipShown(); }, 15000));
    EXPECT_EQ(tip.ShownText(), u"audio volume");
    tip.HideTip();
}

void CheckLayout(CQuorvelPlayerDlg& dlg, int width, int height) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    dlg.MoveWindow(20, 20, width, height);
    CRect client;
    dlg.GetClientRect(&client);
    const int cx = client.Width(), cy = client.Height();
    const int vw = (cx / 5) * 3, vh = (cy / 5) * 3;
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_MENU_STRIP)), CRect(0, 0, cx, 20));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_TOOLBAR)), CRect(0, 20, cx, 60));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_VIDEO_AREA)), CRect(0, 61, vw, 61 + vh));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_BTN_PANEL)), CRect(vw + 170, 81, vw + 173, 81 + vh - 20));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_MAP_CAPTION)), CRect(vw + 170, 61, cx, 81));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_MAP_BROWSER)), CRect(vw + 173, 81, cx, 81 + vh - 21));
    ASSERT_NE(dlg.CarListPanel(), nullptr);
    EXPECT_EQ(ChildRect(dlg, dlg.CarListPanel()), CRect(vw, 61, vw + 170, 61 + vh - 1));
    CWnd* bar = dlg.GetDlgItem(IDC_PLAY_BAR);
    EXPECT_EQ(ChildRect(dlg, bar), CRect(0, 61 + vh, cx, 61 + vh + 85));
    // Play bar children are placed inside the bar.
    CRect slider;
    bar->GetDlgItem(IDC_TIMELINE)->GetWindowRect(&slider);
    bar->ScreenToClient(&slider);
    EXPECT_EQ(slider, CRect(3, 28, vw - 3, 35));
    CRect stop;
    bar->GetDlgItem(IDC_BTN_STOP)->GetWindowRect(&stop);
    bar->ScreenToClient(&stop);
    EXPECT_EQ(stop, CRect(243, 38, 288, 83));
    EXPECT_EQ(dlg.videoWidth, vw);
    EXPECT_EQ(dlg.clientWidth, cx);

    // The volume slider and the last play buttons.
    CRect volume;
    bar->GetDlgItem(IDC_VOLUME)->GetWindowRect(&volume);
    bar->ScreenToClient(&volume);
    EXPECT_EQ(volume, CRect(486, 60, 536, 65));

    for (CWnd* w : {dlg.GetDlgItem(IDC_MENU_STRIP), dlg.GetDlgItem(IDC_TOOLBAR), bar, dlg.GetDlgItem(IDC_MAP_CAPTION)}) {
        w->Invalidate();
        w->UpdateWindow();
    }
    WaitFor([] { return false; }, 100);
    const QImage image = dlg.GrabImage();
    const std::string shot = std::string(QP_BUILD_DIR) + "/spine_layout_" + std::to_string(width) + "x" +
                             std::to_string(height) + (RunMode == 0 ? "_server" : "_client") + ".png";
    EXPECT_TRUE(image.save(QString::fromStdString(shot)));
    // The painted pieces in the picture (window coordinates = client + frame).
    CRect wr, cr;
    dlg.GetWindowRect(&wr);
    dlg.GetClientRect(&cr);
    dlg.ClientToScreen(&cr);
    const int ox = cr.left - wr.left, oy = cr.top - wr.top;
    // The map caption is yellow.
    EXPECT_EQ(PixelAt(image, ox + vw + 170 + (cx - vw - 170) / 2, oy + 63), 0xFFD800u);
    // The play bar shows its background picture between the texts.
    EXPECT_EQ(PixelAt(image, ox + cx - 20, oy + 61 + vh + 4), 0x333333u);
    // The status line: white text on dark grey.
    EXPECT_EQ(PixelAt(image, ox + 150, oy + 61 + vh + 9), 0x222222u);
}

// The entry of a command in an open popup or any of its sub-popups.
QAction* FindAction(QMenu* menu, UINT id, QMenu** holder = nullptr) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = FindAction(a->menu(), id, holder)) return found;
        } else if (a->data().toUInt() == id) {
            if (holder) *holder = menu;
            return a;
        }
    }
    return nullptr;
}

// Clicks a menu caption of the strip and acts on its popup once it shows.
void WithCaptionPopup(CQuorvelPlayerDlg& dlg, int caption, const std::function<void(QMenu*)>& act) {
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (seen || !popup) return;
        seen = true;
        act(popup);
        popup->close();
    });
    poll.start(20);
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(caption, BN_CLICKED), 0);
    EXPECT_TRUE(seen) << caption;
}

// Screen recording and the map type are reached from the menus: Screen
// Record beside "Draw the path" (greyed with it while nothing is open),
// the map type as the last popup of the unit settings; a pick there is
// written to the settings.
void CheckMenuEntries(CQuorvelPlayerDlg& dlg, const ProgramFolder& f) {
    WithCaptionPopup(dlg, IDC_MENU_CONTROL, [&](QMenu* popup) {
        QAction* record = FindAction(popup, ID_CMD_SCREEN_RECORD);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->text(), QStringLiteral("Screen Record"));
        EXPECT_FALSE(record->isEnabled());
        const QList<QAction*> entries = popup->actions();
        const int path = int(entries.indexOf(FindAction(popup, ID_CMD_DRAW_HIS_PATH)));
        EXPECT_EQ(entries.indexOf(record), path + 1);
    });
    const int before = g_AppConfig.MapType;
    const UINT other = before == 1 ? ID_CMD_MAP_ONLINE : ID_CMD_MAP_LOCAL;
    WithCaptionPopup(dlg, IDC_MENU_WINDOWS, [&](QMenu* popup) {
        QMenu* mapType = nullptr;
        QAction* pick = FindAction(popup, other, &mapType);
        ASSERT_NE(pick, nullptr);
        EXPECT_EQ(mapType->title(), QStringLiteral("Map Type"));
        EXPECT_NE(FindAction(mapType, ID_CMD_MAP_ONLINE), nullptr);
        EXPECT_NE(FindAction(mapType, ID_CMD_MAP_LOCAL), nullptr);
        pick->trigger();
    });
    const std::string want = "DefaultMapType=" + std::to_string(before == 1 ? 0 : 1);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(f.folder + "/config/AppConfig.ini").find(want) != std::string::npos; },
                        15000))
        << ReadFile(f.folder + "/config/AppConfig.ini");
    EXPECT_NE(g_AppConfig.MapType, before);
    // And back, as the operator had it.
    dlg.SendMessage(WM_COMMAND, before == 1 ? ID_CMD_MAP_LOCAL : ID_CMD_MAP_ONLINE, 0);
    EXPECT_EQ(g_AppConfig.MapType, before);
}

// The Double Screen pop-out names itself to the window system by its
// template's caption (task lists, window switchers), not "Dialog", and
// opens centred over the main window.
void CheckPopOutTitle(CQuorvelPlayerDlg& dlg) {
    dlg.SendMessage(WM_COMMAND, ID_CMD_DOUBLE_SCREEN, 0);
    CQuorvelInfoDlg* popOut = dlg.MapSide().InfoDlg();
    ASSERT_TRUE(popOut && popOut->GetSafeHwnd());
    EXPECT_EQ(popOut->Widget()->windowTitle(), QStringLiteral("QuorvelPlayer - Car List and Map"));
    CRect p, m;
    popOut->GetWindowRect(&p);
    dlg.GetWindowRect(&m);
    EXPECT_LE(std::abs(p.CenterPoint().x - m.CenterPoint().x), 1);
    EXPECT_LE(std::abs(p.CenterPoint().y - m.CenterPoint().y), 1);
    dlg.SendMessage(WM_COMMAND, ID_CMD_SINGLE_SCREEN, 0);
    EXPECT_EQ(dlg.CarListInMainWindow, 1);
}

void CheckWindow(CQuorvelPlayerDlg& dlg, const ProgramFolder& f) {
    const bool server = RunMode == 0;
    CMenu& menu = dlg.MainMenu();
    // Entries greyed by run mode.
    for (UINT id : {ID_CMD_USER_ACCOUNT, ID_CMD_EVENTCONFIG, ID_CMD_EVENT_MGR, ID_CMD_GEOFENCE, ID_CMD_GEOFENCE_MODE}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Greyed(menu, id), !server);
    }
    EXPECT_FALSE(Greyed(menu, ID_CMD_NETCONFIG));
    // Language texts, with the popups keeping their entries.
    EXPECT_EQ(Text(menu, ID_CMD_OPENFILE), u"Open File");
    std::u16string layout;
    menu.GetSubMenu(1)->GetMenuString(0, layout, MF_BYPOSITION);
    EXPECT_EQ(layout, u"Layout");
    EXPECT_EQ(menu.GetSubMenu(1)->GetSubMenu(0)->GetMenuItemCount(), 2);
    EXPECT_EQ(Text(dlg.PictureMenu(), ID_CMD_PIC_ALL), u"Save All Channel Picture");
    // Fahrenheit from the settings: the labels read so from the first opening.
    EXPECT_EQ(Text(menu, ID_CMD_TEMP50), u"-60~ +120\u2109");
    EXPECT_EQ(Text(menu, ID_CMD_TEMP100), u"-60~+212\u2109");
    EXPECT_EQ(Text(menu, ID_CMD_CELSIUS), u"\u2103");
    EXPECT_EQ(Text(menu, ID_CMD_SPEED150), u"0~150 km/hr");
    // The update pass checks the current choices.
    CMenu* windows = menu.GetSubMenu(1);
    qpwin::RunMenuUpdatePass(&dlg, windows->GetSubMenu(0));
    EXPECT_TRUE(Checked(menu, ID_CMD_SINGLE_SCREEN));
    EXPECT_FALSE(Checked(menu, ID_CMD_DOUBLE_SCREEN));
    qpwin::RunMenuUpdatePass(&dlg, windows->GetSubMenu(2)->GetSubMenu(1));
    EXPECT_TRUE(Checked(menu, ID_CMD_FAHRENHEIT));
    EXPECT_FALSE(Checked(menu, ID_CMD_CELSIUS));
    // A unit command relabels and is written to the settings.
    dlg.SendMessage(WM_COMMAND, ID_CMD_MPH, 0);
    EXPECT_EQ(Text(menu, ID_CMD_SPEED150), u"0~100 mile/hr");
    EXPECT_NE(ReadFile(f.folder + "/config/AppConfig.ini").find("DefaultSpeedUnit=1"), std::string::npos);
    dlg.SendMessage(WM_COMMAND, ID_CMD_KMH, 0);
    EXPECT_EQ(Text(menu, ID_CMD_SPEED150), u"0~150 km/hr");
    CheckMenuEntries(dlg, f);
    CheckPopOutTitle(dlg);

    // Title text, geofence state text.
    EXPECT_EQ(dlg.RunModeTitle(), server ? u"Server" : u"Client");
    CWnd* geofence = dlg.GetDlgItem(IDC_PLAY_BAR)->GetDlgItem(IDC_GEOFENCE_TEXT);
    ASSERT_NE(geofence, nullptr);
    EXPECT_EQ(geofence->IsWindowVisible() != 0, server);

    // The account command is refused in a client; a server opens the
    // account dialog, closed here again.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (CAdminDialog* d = TopAdminDialog()) d->CloseDialog();
    });
    closer.start(50);
    dlg.SendMessage(WM_COMMAND, ID_CMD_USER_ACCOUNT, 0);
    closer.stop();
    const auto boxes = ReadLines(f.boxLog);
    EXPECT_EQ(!boxes.empty() && boxes.back() == "Not permitted!", !server);

    // Minimum tracking size.
    MINMAXINFO mmi{};
    dlg.SendMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    EXPECT_EQ(mmi.ptMinTrackSize.x, 900);
    EXPECT_EQ(mmi.ptMinTrackSize.y, 700);

    CheckControls(dlg);
    CheckLayout(dlg, 900, 700);
    CheckLayout(dlg, 1920, 1080);

    // The panel bar collapses the car list to nothing and the map takes
    // its place; a second press brings it back.
    CRect client;
    dlg.GetClientRect(&client);
    const int vw = (client.Width() / 5) * 3, vh = (client.Height() / 5) * 3;
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PANEL, BN_CLICKED), 0);
    EXPECT_EQ(ChildRect(dlg, dlg.CarListPanel()).Width(), 0);
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_BTN_PANEL)), CRect(vw, 81, vw + 3, 61 + vh - 1));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_MAP_CAPTION)), CRect(vw, 61, client.Width(), 81));
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BTN_PANEL, BN_CLICKED), 0);
    EXPECT_EQ(ChildRect(dlg, dlg.CarListPanel()), CRect(vw, 61, vw + 170, 61 + vh - 1));
    EXPECT_EQ(ChildRect(dlg, dlg.GetDlgItem(IDC_MAP_BROWSER)).left, vw + 173);

    // Hit testing of the painted frame: corners, edges, and the client area
    // dragging the window.
    CRect wr;
    dlg.GetWindowRect(&wr);
    auto hit = [&](int x, int y) { return dlg.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(x, y)); };
    EXPECT_EQ(hit(wr.left + 5, wr.top + 5), HTTOPLEFT);
    EXPECT_EQ(hit(wr.right - 5, wr.top + 5), HTTOPRIGHT);
    EXPECT_EQ(hit(wr.left + 5, wr.bottom - 5), HTBOTTOMLEFT);
    EXPECT_EQ(hit(wr.right - 5, wr.bottom - 5), HTBOTTOMRIGHT);
    EXPECT_EQ(hit(wr.left + 2, wr.top + 300), HTLEFT);
    EXPECT_EQ(hit(wr.right - 2, wr.top + 300), HTRIGHT);
    EXPECT_EQ(hit(wr.left + 300, wr.top + 2), HTTOP);
    EXPECT_EQ(hit(wr.left + 300, wr.bottom - 2), HTBOTTOM);
    EXPECT_EQ(hit(wr.left + 300, wr.top + 300), HTCAPTION);
}

}  // namespace

TEST(SpineWindow, MenusLayoutFrameAndUnbinding) {
    static int argc = 1;
    static char name[] = "spine_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    const int mode = TestRunMode();
    ProgramFolder f = MakeProgramFolder(mode ? "window-client" : "window-server", mode, {},
                                        "[UnitSetting]\r\nDefaultTemperatureUnit=1\r\n");
    ::setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
    platform::SetProgramFolder(f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    ASSERT_EQ(RunMode, mode);
    qpwin::InitUiThread();

    {
        CQuorvelPlayerDlg dlg;
        CloseWindowOnTerminationSignals(dlg);
        bool checked = false, signalled = false, fellBack = false;
        QTimer::singleShot(300, [&] {
            CheckWindow(dlg, f);
            checked = true;
            // Then a termination signal while a modal dialog runs over the
            // window closes the dialog and then the window.
            dlg.PostMessage(WM_COMMAND, ID_CMD_ABOUT, 0);
        });
        QTimer signalWhenShown;
        QObject::connect(&signalWhenShown, &QTimer::timeout, [&] {
            if (!checked || signalled || !TopAdminDialog()) return;
            signalled = ::kill(::getpid(), SIGTERM) == 0;
        });
        signalWhenShown.start(20);
        // Only reached when the signal did not close it: a failure, not a hang.
        QTimer fallback;
        fallback.setSingleShot(true);
        QObject::connect(&fallback, &QTimer::timeout, [&] {
            fellBack = true;
            if (CAdminDialog* about = TopAdminDialog()) about->CloseDialog();
            dlg.PostMessage(WM_CLOSE);
        });
        fallback.start(60000);
        dlg.DoModal();
        EXPECT_TRUE(checked);
        EXPECT_TRUE(signalled);
        EXPECT_FALSE(fellBack);
        EXPECT_EQ(TopAdminDialog(), nullptr);
        const auto lines = DailyLogLines(f);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("application closed."), std::string::npos) << lines.back();
    }
    // Export, network and talkback libraries are unbound; the player stays.
    EXPECT_FALSE(CadrilloLoaded());
    EXPECT_FALSE(HalcyraLoaded());
    EXPECT_FALSE(SonvariLoaded());
    EXPECT_TRUE(VistrelLoaded());
    EXPECT_EQ(LibraryEntryTable::zExtractPre, nullptr);
    EXPECT_EQ(LibraryEntryTable::zInitServer, nullptr);
    EXPECT_EQ(LibraryEntryTable::zUploadFile, nullptr);
    EXPECT_NE(LibraryEntryTable::zInit, nullptr);
    // A binder called again refuses and leaves the table as it is.
    EXPECT_FALSE(InitVistrelLib());
    EXPECT_NE(LibraryEntryTable::zSetAudioType, nullptr);
}
