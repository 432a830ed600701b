// The program's dialogs on a real X display with a window manager (an Xvfb
// and openbox of the test's own), used with the mouse and the keyboard of
// the X server (xdotool):
// - a dialog stays above the main window that owns it when the main window
//   is clicked, the modeless find dialog and the modal Other settings alike;
// - in the find dialog the arrow keys move among the mode radios and check
//   the one they reach, and Tab stops once on the group, at its checked one.
// Without Xvfb, openbox or xdotool the test is skipped and says why.
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/find/find_locate_dlg.h"
#include "app/main_dlg.h"
#include "app/main_ids.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/disk_images.h"
#include "tests/fixtures/xvfb.h"
#include "tests/spine/net_play_helpers.h"
#include "tests/spine/program_folder.h"

namespace fs = std::filesystem;
using netplaytest::WaitFor;

namespace {

std::string g_display;

void Click(CWnd* wnd, int id) {
    wnd->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

std::string Run(const std::string& command) {
    return fixtures::CommandOutput("DISPLAY=" + g_display + " " + command + " 2>/dev/null");
}

// The managed windows from the bottom of the stack to the top.
std::vector<unsigned long> Stacking() {
    std::string out = Run("xprop -root -notype _NET_CLIENT_LIST_STACKING");
    std::vector<unsigned long> ids;
    const size_t hash = out.find('#');
    if (hash == std::string::npos) return ids;
    std::istringstream in(out.substr(hash + 1));
    std::string item;
    while (std::getline(in, item, ',')) ids.push_back(std::strtoul(item.c_str(), nullptr, 16));
    return ids;
}

// Where the window is in the stack (-1: not managed).
int Level(QWidget* w) {
    const std::vector<unsigned long> ids = Stacking();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == static_cast<unsigned long>(w->winId())) return static_cast<int>(i);
    return -1;
}

std::string StackText() {
    std::ostringstream s;
    for (unsigned long id : Stacking()) s << std::hex << " 0x" << id;
    return s.str();
}

// A click of the X server's mouse at a point of the screen.
void ClickAt(QPoint p) {
    Run("xdotool mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
}

// A key of the X server's keyboard, to the window that has the focus.
void Key(const std::string& key) {
    Run("xdotool key " + key);
}

QPoint Centre(CWnd* wnd, int id) {
    QWidget* w = wnd->GetDlgItem(id)->Widget();
    return w->mapToGlobal(w->rect().center());
}

// A point of the main window that no dialog covers: its status line, which
// does nothing when clicked.
QPoint FreePointOfMain(CQuorvelPlayerDlg& dlg, const std::vector<QWidget*>& dialogs) {
    QWidget* status = dlg.StatusText().Widget();
    const QPoint p = status->mapToGlobal(status->rect().center());
    for (QWidget* d : dialogs)
        if (d->frameGeometry().contains(p)) return {};
    return p;
}

// A window of its own that no one owns, put on top of the stack: the main
// window is above it once the window manager has taken the click on it.
struct Marker {
    QWidget w;
    Marker() {
        w.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        w.setGeometry(QGuiApplication::primaryScreen()->geometry().right() - 60, 0, 50, 30);
        w.show();
    }
    bool OnTop() {
        w.raise();
        w.activateWindow();
        const std::vector<unsigned long> ids = Stacking();
        return !ids.empty() && ids.back() == static_cast<unsigned long>(w.winId());
    }
};

// Clicks the main window where no dialog covers it and checks that every
// dialog it owns stays above it.
void Screenshot(const char* name) {
    fs::create_directories(std::string(QP_BUILD_DIR) + "/screenshots");
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString(std::string(QP_BUILD_DIR) + "/screenshots/" + name));
}

void ClickMainKeepsDialogsAbove(CQuorvelPlayerDlg& dlg, const std::vector<QWidget*>& dialogs,
                                const char* shot) {
    Marker marker;
    ASSERT_TRUE(WaitFor([&] { return marker.OnTop(); })) << StackText();
    const QPoint p = FreePointOfMain(dlg, dialogs);
    if (p.isNull()) Screenshot(shot);
    ASSERT_FALSE(p.isNull()) << "main window at " << dlg.Widget()->frameGeometry().x() << ","
                             << dlg.Widget()->frameGeometry().y() << " " << dlg.Widget()->width() << "x"
                             << dlg.Widget()->height();
    ClickAt(p);
    ASSERT_TRUE(WaitFor([&] { return Level(dlg.Widget()) > Level(&marker.w); }))
        << "the click did not reach the main window:" << StackText();
    for (QWidget* d : dialogs)
        EXPECT_GT(Level(d), Level(dlg.Widget())) << d->windowTitle().toStdString() << ":" << StackText();
    Screenshot(shot);
}

// A window on the screen that the main window owns, other than these.
QWidget* OwnedWindow(CQuorvelPlayerDlg& dlg, const std::vector<QWidget*>& known) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->parentWidget() == dlg.Widget() &&
            std::find(known.begin(), known.end(), w) == known.end())
            return w;
    return nullptr;
}

bool Checked(CFindLocateDlg* find, int id) {
    return find->IsDlgButtonChecked(id) == UINT(BST_CHECKED);
}

bool HasFocus(CFindLocateDlg* find, int id) {
    QWidget* focus = QApplication::focusWidget();
    QWidget* control = find->GetDlgItem(id)->Widget();
    return focus && (focus == control || control->isAncestorOf(focus));
}

void KeysAmongTheModeRadios(CFindLocateDlg* find) {
    ClickAt(Centre(find, IDC_FIND_TIME));
    ASSERT_TRUE(WaitFor([&] { return HasFocus(find, IDC_FIND_TIME) && Checked(find, IDC_FIND_TIME); }));
    // Key, then the mode radio checked and the control with the keyboard.
    const struct {
        const char* key;
        int checked;
        int focus;
    } steps[] = {
        {"Down", IDC_FIND_EVENT, IDC_FIND_EVENT},
        {"Tab", IDC_FIND_EVENT, IDC_FIND_LIST}, // the event mode hides the picker
        {"shift+Tab", IDC_FIND_EVENT, IDC_FIND_EVENT},
        {"Up", IDC_FIND_TIME, IDC_FIND_TIME},
        {"Tab", IDC_FIND_TIME, IDC_FIND_PICKER},
        {"shift+Tab", IDC_FIND_TIME, IDC_FIND_TIME},
        {"Right", IDC_FIND_EVENT, IDC_FIND_EVENT},
        {"Right", IDC_FIND_QUICK, IDC_FIND_QUICK},
        {"Down", IDC_FIND_TIME, IDC_FIND_TIME},
    };
    for (const auto& s : steps) {
        Key(s.key);
        ASSERT_TRUE(WaitFor([&] {
            return HasFocus(find, s.focus) && Checked(find, s.checked) &&
                   Checked(find, IDC_FIND_TIME) + Checked(find, IDC_FIND_EVENT) +
                           Checked(find, IDC_FIND_QUICK) ==
                       1;
        })) << s.key
            << ": expected " << s.checked << " checked, " << s.focus << " with the keyboard";
    }
    EXPECT_TRUE(WaitFor([&] { return !find->Searching(); }));
}

} // namespace

TEST(DialogsX, OwnedDialogsStayAboveAndKeysMoveAmongRadios) {
    fixtures::Xvfb xvfb;
    if (!xvfb.Start()) GTEST_SKIP() << xvfb.Missing();
    fixtures::WindowManager wm;
    if (!wm.Start(xvfb.Display())) GTEST_SKIP() << wm.Missing();
    if (fixtures::CommandOutput("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    g_display = xvfb.Display();
    setenv("DISPLAY", g_display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "dialogs_x_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    spinetest::ProgramFolder f = spinetest::MakeProgramFolder("dialogs-x", 0);
    const std::string disk = f.root + "/disk";
    fs::create_directories(disk);
    const auto gops = fixtures::MakeDiskGops(12);
    ASSERT_FALSE(gops.empty()) << "no libx264";
    fixtures::DiskImageOptions o;
    o.gops = 30;
    o.ringBytes = 4 << 20;
    const fixtures::DiskImage img = fixtures::MakeHddImage(disk, gops, o);
    ASSERT_FALSE(img.image.empty());
    ::setenv("QP_DISK_IMAGES", (img.image + "|" + img.volume).c_str(), 1);
    netplaytest::UseProgramFolder(f);

    // The boxes a start on a display may greet with are answered.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->close();
    });
    boxes.start(200);

    bool checked = false;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            struct Close {
                CQuorvelPlayerDlg& dlg;
                ~Close() { dlg.PostMessage(WM_CLOSE); }
            } close{dlg};
            Click(&dlg, IDC_BTN_SEARCH_HDD);
            ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"opened.."; }))
                << platform::U16ToUtf8(dlg.StatusText().GetText());

            // The modeless find dialog.
            Click(&dlg, IDC_BTN_FIND);
            CFindLocateDlg* find = dlg.FindDialog();
            ASSERT_NE(find, nullptr);
            ASSERT_TRUE(WaitFor([&] { return find->IsWindowVisible() && !find->Searching(); }));
            ASSERT_TRUE(WaitFor([&] { return Level(find->Widget()) >= 0 && Level(dlg.Widget()) >= 0; }))
                << StackText();
            ClickMainKeepsDialogsAbove(dlg, {find->Widget()}, "dialogs_x_find_over_main.png");
            KeysAmongTheModeRadios(find);

            // The modal Other settings, over the find dialog still open.
            bool otherChecked = false;
            QTimer::singleShot(0, [&] {
                const std::vector<QWidget*> known = {find->Widget()};
                struct End {
                    CQuorvelPlayerDlg& dlg;
                    const std::vector<QWidget*>& known;
                    ~End() {
                        if (QWidget* w = OwnedWindow(dlg, known)) w->close();
                    }
                } end{dlg, known};
                QWidget* other = nullptr;
                ASSERT_TRUE(WaitFor([&] {
                    other = OwnedWindow(dlg, known);
                    return other && Level(other) >= 0;
                }));
                ClickMainKeepsDialogsAbove(dlg, {find->Widget(), other}, "dialogs_x_other_over_main.png");
                otherChecked = true;
            });
            dlg.SendMessage(WM_COMMAND, ID_CMD_OTHER, 0);
            EXPECT_TRUE(otherChecked);
            checked = true;
        });
        dlg.DoModal();
    }
    EXPECT_TRUE(checked);
    ::unsetenv("QP_DISK_IMAGES");
    fs::remove_all(f.root);
}
