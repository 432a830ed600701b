// Mouse capture as the layer keeps it, and the window system's grab.
#include "platform/win/wnd.h"

#include <QApplication>

#include "platform/win/wnd_p.h"

namespace qpwin {

void GrabMouse(QWidget* w) {
    static const bool can = QGuiApplication::platformName() != QLatin1String("offscreen");
    if (w && can) w->grabMouse();
}

// ---- mouse capture -------------------------------------------------------------

namespace {
// The window holding the capture; touched on the user-interface thread only.
HWND g_capture = nullptr;

void DropPlatformGrab(HWND h) {
    auto d = FindWindowData(h);
    if (d && d->widget && QWidget::mouseGrabber() == d->widget) d->widget->releaseMouse();
}

// The layer window a widget belongs to (0 for Qt's own windows: menus,
// message boxes, tooltips).
HWND LayerWindowOf(QWidget* w) {
    for (; w; w = w->parentWidget()) {
        if (auto* h = dynamic_cast<HostBase*>(w); h && h->hwnd) return h->hwnd;
        if (w->isWindow()) break;
    }
    return nullptr;
}

// Widgets a window is made of but that are not windows themselves (the
// inner parts of a Qt control) bypass the window's event handling; while the
// capture is held, their mouse events go to the capturing window as well.
class CaptureFilter : public QObject {
public:
    using QObject::QObject;
protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseMove: case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease: case QEvent::MouseButtonDblClick: break;
            default: return false;
        }
        if (!g_capture || !obj->isWidgetType() || dynamic_cast<HostBase*>(obj)) return false;
        auto* w = static_cast<QWidget*>(obj);
        const HWND owner = LayerWindowOf(w);
        const HWND cap = CaptureWindow();
        // Inside the capturing window itself, the control keeps its own handling.
        if (!cap || !owner || owner == cap) return false;
        RouteToCapture(cap, w, nullptr, static_cast<QMouseEvent*>(e));
        return true;
    }
};
QPointer<CaptureFilter> g_captureFilter;
}  // namespace

HWND CaptureWindow() {
    if (g_capture && !FindWindowData(g_capture)) g_capture = nullptr;
    return g_capture;
}

HWND SetCaptureWindow(HWND h) {
    const HWND old = CaptureWindow();
    auto d = FindWindowData(h);
    if (!d || d->destroying) return old;
    if (!g_captureFilter && QCoreApplication::instance()) {
        g_captureFilter = new CaptureFilter(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(g_captureFilter);
    }
    g_capture = h;
    if (old && old != h) DropPlatformGrab(old);
    // Where the window system can grab, it also sends the moves outside our
    // windows; the routing above does not depend on it.
    if (d->widget && d->widget->isVisible() && QWidget::mouseGrabber() != d->widget) GrabMouse(d->widget);
    if (old && old != h) Dispatch(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(h));
    return old;
}

void ReleaseCaptureWindow() {
    const HWND old = CaptureWindow();
    if (!old) return;
    g_capture = nullptr;
    DropPlatformGrab(old);
    Dispatch(old, WM_CAPTURECHANGED, 0, 0);
}

}  // namespace qpwin

using namespace qpwin;

BOOL ReleaseCapture() {
    // Only the user-interface thread has windows that can hold the capture.
    if (!IsUiThread()) return FALSE;
    ReleaseCaptureWindow();
    return TRUE;
}

CWnd* CWnd::SetCapture() {
    HWND h = m_hWnd, old = nullptr;
    RunOnUiThread([&] { old = SetCaptureWindow(h); });
    return FromHandle(old);
}

CWnd* CWnd::GetCapture() {
    HWND h = nullptr;
    RunOnUiThread([&] { h = CaptureWindow(); });
    return FromHandle(h);
}
