// Shared set-up of the window layer tests: one QApplication for the run,
// the test resources, and helpers to drive the event loop and the mouse.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <functional>

#include "platform/win/afxwin.h"

namespace wintest {

// Runs the Qt loop until pred() holds or ms pass.
inline bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 15000) {
    return qpwin::PumpUntil(pred, ms);
}
inline void Spin(uint32_t ms) { qpwin::PumpUntil([] { return false; }, ms); }

// Delivers a mouse event to the widget under a screen point of window w.
void Mouse(CWnd* w, QEvent::Type type, QPoint screen, Qt::MouseButton button = Qt::LeftButton,
           Qt::MouseButtons buttons = Qt::LeftButton);

}  // namespace wintest
