/*
 * Sets up the Qt application and resource folder for the UI tests and gives them tools to drive
 * and observe windows. A global gtest environment does the setup before the first test. Mouse
 * input travels either as Qt events to a widget or as window messages straight to a control.
 * Results come back as COLORREF pixels from grabbed images, or as the message log a Recorder
 * window keeps.
 */
#include "tests/ui/ui_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // QApplication keeps references to argc and argv, so they must outlive this function.
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        // The generated bitmaps next to the test dialogs, in one folder.
        const fs::path root = fs::path(QP_UI_TEST_OUT) / "ui_test_resources";
        // Leftovers are removed first because copy_file fails when its target exists.
        fs::remove_all(root);
        fs::create_directories(root / "dialogs");
        fs::copy(fs::path(QP_BIN_DIR) / "resources" / "bitmaps", root / "bitmaps", fs::copy_options::recursive);
        for (const auto& e : fs::directory_iterator(QP_UI_TEST_DIALOGS))
            fs::copy_file(e.path(), root / "dialogs" / e.path().filename());
        qpwin::SetResourceFolder(root.string());
        qpwin::InitUiThread();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }
private:
    QApplication* app_ = nullptr;
};

// The variable exists to run the registration before main; gtest owns and deletes the environment.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

namespace uitest {

QPoint Screen(CWnd* w, CPoint client) {
    CPoint p = client;
    w->ClientToScreen(&p);
    return QPoint(p.x, p.y);
}

void Mouse(CWnd* w, QEvent::Type type, CPoint client, Qt::MouseButtons buttons) {
    MouseAt(w, type, Screen(w, client), buttons);
}

void MouseAt(CWnd* w, QEvent::Type type, QPoint screen, Qt::MouseButtons buttons) {
    // A grabbing widget gets the event wherever the pointer is. Otherwise the child under the
    // point does, or the top-level widget if there is none.
    QWidget* target = QWidget::mouseGrabber();
    if (!target) {
        QWidget* top = w->Widget()->window();
        target = top->childAt(top->mapFromGlobal(screen));
        if (!target) target = top;
    }
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const QPointF local = target->mapFromGlobal(QPointF(screen));
    QMouseEvent e(type, local, QPointF(screen), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

// Skips Qt's hit testing, so the point may lie outside the control. A negative coordinate survives
// as a signed 16-bit half of the LPARAM.
void Captured(CWnd* w, QEvent::Type type, CPoint client, Qt::MouseButtons buttons) {
    const UINT msg = type == QEvent::MouseMove ? WM_MOUSEMOVE : type == QEvent::MouseButtonPress ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    const WPARAM flags = (buttons & Qt::LeftButton) && type != QEvent::MouseButtonRelease ? MK_LBUTTON : 0;
    w->SendMessage(msg, flags, MAKELPARAM(client.x, client.y));
}

COLORREF ToColorref(QRgb p) { return RGB(qRed(p), qGreen(p), qBlue(p)); }

COLORREF PixelAt(CWnd* w, int x, int y) { return ToColorref(w->GrabImage().pixel(x, y)); }

std::string SaveShot(const QImage& img, const std::string& name) {
    const std::string path = std::string(QP_UI_TEST_OUT) + "/" + name;
    img.save(QString::fromStdString(path));
    return path;
}

LRESULT Recorder::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    // Logged before the callback runs, so the callback already finds this message in got.
    got.push_back({msg, w, l});
    if (onMessage) onMessage(msg, w, l);
    return CWnd::WindowProc(msg, w, l);
}

int Recorder::Count(UINT msg) const {
    int n = 0;
    for (const auto& m : got) n += m.msg == msg;
    return n;
}

std::vector<Recorder::Msg> Recorder::Of(UINT msg) const {
    std::vector<Msg> v;
    for (const auto& m : got)
        if (m.msg == msg) v.push_back(m);
    return v;
}

}  // namespace uitest
