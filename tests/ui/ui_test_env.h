// Shared set-up of the painted-control tests: one QApplication, a resource
// folder with the generated bitmaps and the test dialogs, event helpers.
#pragma once

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "platform/win/afxwin.h"

namespace uitest {

inline bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 15000) { return qpwin::PumpUntil(pred, ms); }
inline void Spin(uint32_t ms) { qpwin::PumpUntil([] { return false; }, ms); }

// A mouse event at a client point of w, delivered as the window system
// would: to the mouse grabber if any, else to the widget under the point
// (window regions respected).
void Mouse(CWnd* w, QEvent::Type type, CPoint client, Qt::MouseButtons buttons = Qt::LeftButton);
void MouseAt(CWnd* w, QEvent::Type type, QPoint screen, Qt::MouseButtons buttons = Qt::LeftButton);
// The client mouse message a window holding the mouse capture gets,
// wherever the point lies (the window layer turns points outside a window
// into non-client messages even for the capturing window).
void Captured(CWnd* w, QEvent::Type type, CPoint client, Qt::MouseButtons buttons = Qt::LeftButton);
// Screen point of a client point.
QPoint Screen(CWnd* w, CPoint client);

// Colour of a pixel of a window as it shows (window coordinates).
COLORREF PixelAt(CWnd* w, int x, int y);
COLORREF ToColorref(QRgb p);

// Saves an image to the build folder; returns the path.
std::string SaveShot(const QImage& img, const std::string& name);

// A top-level window that records the messages it gets.
class Recorder : public CWnd {
public:
    struct Msg { UINT msg; WPARAM w; LPARAM l; };
    std::vector<Msg> got;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
    int Count(UINT msg) const;
    std::vector<Msg> Of(UINT msg) const;
};

}  // namespace uitest
