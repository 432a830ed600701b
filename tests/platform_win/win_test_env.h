// Shared set-up of the window layer tests: one QApplication for the run,
// the test resources, and helpers to drive the event loop and the mouse.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "platform/win/afxwin.h"

namespace wintest {

// Runs the Qt loop until pred() holds or ms pass.
inline bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 15000) {
    return qpwin::PumpUntil(pred, ms);
}
inline void Spin(uint32_t ms) { qpwin::PumpUntil([] { return false; }, ms); }

// A one-shot action that is cancelled when the object goes: a fallback that
// ends a dialog must not fire into a later test's stack once its own test
// is over (QTimer::singleShot cannot be cancelled).
class Fallback {
public:
    Fallback(int ms, std::function<void()> fn) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, std::move(fn));
        timer_.start(ms);
    }

private:
    QTimer timer_;
};

// Delivers a mouse event to the widget under a screen point of window w.
void Mouse(CWnd* w, QEvent::Type type, QPoint screen, Qt::MouseButton button = Qt::LeftButton,
           Qt::MouseButtons buttons = Qt::LeftButton);

}  // namespace wintest
