/*
 * Starts one QApplication and the UI thread state before the first test, and turns screen points
 * into mouse events sent synchronously to the child widget found there, or to the window itself.
 */
#include "tests/platform_win/win_test_env.h"

#include <gtest/gtest.h>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // QApplication keeps references to argc and argv, so they must outlive it.
        static int argc = 1;
        static char name[] = "platform_win_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        qpwin::SetResourceFolder(QP_WIN_TEST_RESOURCES);
        qpwin::InitUiThread();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }
private:
    QApplication* app_ = nullptr;
};

const auto* g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

namespace wintest {

void Mouse(CWnd* w, QEvent::Type type, QPoint screen, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QWidget* top = w->Widget();
    QWidget* target = top->childAt(top->mapFromGlobal(screen));
    if (!target) target = top;
    QPointF local = target->mapFromGlobal(QPointF(screen));
    // A release reports no buttons held, whatever the caller passed.
    QMouseEvent e(type, local, QPointF(screen), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

}  // namespace wintest
