// Qt events turned into messages: mouse (client and non-client, moving and
// sizing by tracking), wheel, keys, geometry, activation, focus and close.
#include "platform/win/wnd.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

#include "platform/kernel.h"
#include "platform/win/wnd_p.h"

namespace qpwin {

UINT KeyFlags(Qt::MouseButtons b, Qt::KeyboardModifiers m) {
    UINT f = 0;
    if (b & Qt::LeftButton) f |= MK_LBUTTON;
    if (b & Qt::RightButton) f |= MK_RBUTTON;
    if (b & Qt::MiddleButton) f |= MK_MBUTTON;
    if (m & Qt::ShiftModifier) f |= MK_SHIFT;
    if (m & Qt::ControlModifier) f |= MK_CONTROL;
    return f;
}

UINT VirtualKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + (key - Qt::Key_F1);
    switch (key) {
        case Qt::Key_Return: case Qt::Key_Enter: return VK_RETURN;
        case Qt::Key_Escape: return VK_ESCAPE;
        case Qt::Key_Tab: case Qt::Key_Backtab: return VK_TAB;
        case Qt::Key_Backspace: return VK_BACK;
        case Qt::Key_Delete: return VK_DELETE;
        case Qt::Key_Space: return VK_SPACE;
        case Qt::Key_Left: return VK_LEFT;
        case Qt::Key_Right: return VK_RIGHT;
        case Qt::Key_Up: return VK_UP;
        case Qt::Key_Down: return VK_DOWN;
        case Qt::Key_Home: return VK_HOME;
        case Qt::Key_End: return VK_END;
        case Qt::Key_PageUp: return VK_PRIOR;
        case Qt::Key_PageDown: return VK_NEXT;
        case Qt::Key_Shift: return VK_SHIFT;
        case Qt::Key_Control: return VK_CONTROL;
        case Qt::Key_Alt: return VK_MENU;
        default: return 0;
    }
}

// PreTranslateMessage from the target up to its top-level window.
bool WalkPreTranslate(MSG* m) {
    HWND h = m->hwnd;
    while (h) {
        auto d = FindWindowData(h);
        if (!d) break;
        if (d->wnd && d->wnd->PreTranslateMessage(m)) return true;
        if (!(d->style & WS_CHILD)) break;
        h = d->parent;
    }
    return false;
}

void SetWidgetCursor(HWND h, Qt::CursorShape shape) {
    if (auto d = FindWindowData(h); d && d->widget) d->widget->setCursor(shape);
}

// The edges a sizing hit test names (none for the caption).
Qt::Edges HitEdges(int hit) {
    Qt::Edges edges;
    if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT) edges |= Qt::LeftEdge;
    if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT) edges |= Qt::RightEdge;
    if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT) edges |= Qt::TopEdge;
    if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT) edges |= Qt::BottomEdge;
    return edges;
}

void EndTracking(const std::shared_ptr<WindowData>& d) {
    d->trackHit = 0;
    d->trackSystem = false;
    if (d->widget && QWidget::mouseGrabber() == d->widget) d->widget->releaseMouse();
}

// Move and size with the mouse: by the window system where it can, else by
// following the mouse here, in both cases only while the left button is
// down. The window system is asked at the first move with the button still
// down, not at the press: once asked, it moves the window until its next
// button event, so a click whose release was already on its way (a press
// and release at the same moment) had the window follow the mouse until the
// next click.
void StartTracking(const std::shared_ptr<WindowData>& d, int hit, QPoint screenPt) {
    if (!d->widget) return;
    const bool topLevel = !(d->style & WS_CHILD) && d->widget->windowHandle();
    if (topLevel && hit != HTCAPTION) {
        // The window system sizes within the window's tracking limits.
        MINMAXINFO mmi{};
        mmi.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
        mmi.ptMaxTrackSize = POINT{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
        Dispatch(d->hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        d->widget->setMinimumSize(std::max<int>(0, mmi.ptMinTrackSize.x), std::max<int>(0, mmi.ptMinTrackSize.y));
        d->widget->setMaximumSize(std::clamp<int>(mmi.ptMaxTrackSize.x, 0, QWIDGETSIZE_MAX),
                                  std::clamp<int>(mmi.ptMaxTrackSize.y, 0, QWIDGETSIZE_MAX));
    }
    d->trackHit = hit;
    d->trackSystem = topLevel && (hit == HTCAPTION || HitEdges(hit));
    d->trackStart = screenPt;
    d->trackGeom = OuterGeometry(*d);
    GrabMouse(d->widget);
}

void TrackTo(const std::shared_ptr<WindowData>& d, QPoint screenPt) {
    QPoint delta = screenPt - d->trackStart;
    QRect g = d->trackGeom;
    const int hit = d->trackHit;
    if (hit == HTCAPTION) {
        g.translate(delta);
    } else {
        MINMAXINFO mmi{};
        mmi.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
        mmi.ptMaxTrackSize = POINT{100000, 100000};
        Dispatch(d->hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        int l = g.left(), t = g.top(), r = g.left() + g.width(), b = g.top() + g.height();
        if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT) l = std::min(l + delta.x(), r - int(mmi.ptMinTrackSize.x));
        if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT) r = std::max(r + delta.x(), l + int(mmi.ptMinTrackSize.x));
        if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT) t = std::min(t + delta.y(), b - int(mmi.ptMinTrackSize.y));
        if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT) b = std::max(b + delta.y(), t + int(mmi.ptMinTrackSize.y));
        g = QRect(l, t, r - l, b - t);
    }
    if (d->wnd) d->wnd->MoveWindow(g.left(), g.top(), g.width(), g.height(), TRUE);
    else if (CWnd* v = CWnd::FromHandle(d->hwnd)) v->MoveWindow(g.left(), g.top(), g.width(), g.height(), TRUE);
}

// A move while tracking: the window system takes over if it can, else the
// window follows the mouse.
void TrackMove(const std::shared_ptr<WindowData>& d, const QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton)) {
        EndTracking(d);
        return;
    }
    if (d->trackSystem) {
        // The window system moves from where the mouse is now (it takes no
        // earlier start point), so the window lags by this first step.
        d->trackSystem = false;
        QWindow* w = d->widget ? d->widget->windowHandle() : nullptr;
        const int hit = d->trackHit;
        if (w && (hit == HTCAPTION ? w->startSystemMove() : w->startSystemResize(HitEdges(hit)))) {
            EndTracking(d);
            return;
        }
    }
    TrackTo(d, e->globalPosition().toPoint());
}

// The client and non-client messages of a mouse event (0 where there is none).
void MouseMessages(const QMouseEvent* e, UINT* clientMsg, UINT* ncMsg) {
    *clientMsg = *ncMsg = 0;
    const Qt::MouseButton b = e->button();
    switch (e->type()) {
        case QEvent::MouseMove: *clientMsg = WM_MOUSEMOVE; *ncMsg = WM_NCMOUSEMOVE; break;
        case QEvent::MouseButtonPress:
            if (b == Qt::LeftButton) { *clientMsg = WM_LBUTTONDOWN; *ncMsg = WM_NCLBUTTONDOWN; }
            else if (b == Qt::RightButton) { *clientMsg = WM_RBUTTONDOWN; *ncMsg = WM_NCRBUTTONDOWN; }
            else if (b == Qt::MiddleButton) *clientMsg = WM_MBUTTONDOWN;
            break;
        case QEvent::MouseButtonRelease:
            if (b == Qt::LeftButton) { *clientMsg = WM_LBUTTONUP; *ncMsg = WM_NCLBUTTONUP; }
            else if (b == Qt::RightButton) { *clientMsg = WM_RBUTTONUP; *ncMsg = WM_NCRBUTTONUP; }
            else if (b == Qt::MiddleButton) *clientMsg = WM_MBUTTONUP;
            break;
        case QEvent::MouseButtonDblClick:
            if (b == Qt::LeftButton) { *clientMsg = WM_LBUTTONDBLCLK; *ncMsg = WM_NCLBUTTONDBLCLK; }
            else if (b == Qt::RightButton) *clientMsg = WM_RBUTTONDBLCLK;
            break;
        default: break;
    }
}

// While a window holds the capture, every mouse event is its client message,
// whichever widget Qt handed the event to and wherever the point lies. No hit
// test and no WM_SETCURSOR, as for a captured mouse.
void RouteToCapture(HWND cap, QWidget* receiver, HostBase* host, QMouseEvent* e) {
    e->accept();
    auto cd = FindWindowData(cap);
    if (!cd || !cd->widget) return;
    UINT clientMsg = 0, ncMsg = 0;
    MouseMessages(e, &clientMsg, &ncMsg);
    if (!clientMsg) return;
    const QPointF global = e->globalPosition();
    const QPoint c = cd->widget->mapFromGlobal(global.toPoint()) - ClientOrigin(*cd);
    MSG m;
    m.hwnd = cap;
    m.message = clientMsg;
    m.wParam = KeyFlags(e->buttons(), e->modifiers());
    m.lParam = MAKELPARAM(c.x(), c.y());
    m.time = platform::GetTickCount();
    m.pt = POINT{global.toPoint().x(), global.toPoint().y()};
    if (WalkPreTranslate(&m)) return;
    // Qt's own handling runs on the capturing widget, with the event in its
    // coordinates when Qt delivered it elsewhere.
    std::function<LRESULT()> base;
    if (host && cd->widget == receiver) {
        base = [host, e]() -> LRESULT { return host->CallBaseEvent(e); };
    } else if (cd->host) {
        HostBase* target = cd->host;
        QPointer<QWidget> tw = cd->widget;
        base = [target, tw, e, global]() -> LRESULT {
            if (!tw) return 0;
            QMouseEvent mapped(e->type(), tw->mapFromGlobal(global), global, e->button(), e->buttons(),
                               e->modifiers());
            return target->CallBaseEvent(&mapped);
        };
    }
    Dispatch(cap, m.message, m.wParam, m.lParam, base ? &base : nullptr);
    e->accept();  // for the capturing window alone, not on to a parent widget
}

// Turns a mouse event into the window's message. False: the event passes on
// to the widget below (HTTRANSPARENT) or is none of ours.
bool MouseToMessage(const std::shared_ptr<WindowData>& d, HostBase* host, QMouseEvent* e) {
    const QPoint local = e->position().toPoint();
    const QPoint global = e->globalPosition().toPoint();
    if (d->trackHit) {
        if (e->type() == QEvent::MouseMove) TrackMove(d, e);
        else if (e->type() == QEvent::MouseButtonRelease) EndTracking(d);
        return true;
    }
    if (HWND cap = CaptureWindow()) {
        RouteToCapture(cap, host->AsWidget(), host, e);
        return true;
    }
    const HWND h = d->hwnd;
    LRESULT hit = Dispatch(h, WM_NCHITTEST, 0, MAKELPARAM(global.x(), global.y()));
    if (hit == HTTRANSPARENT) {
        e->ignore();
        return false;
    }
    UINT clientMsg = 0, ncMsg = 0;
    MouseMessages(e, &clientMsg, &ncMsg);
    if (!clientMsg) return false;
    if (e->type() == QEvent::MouseMove || e->type() == QEvent::MouseButtonPress)
        Dispatch(h, WM_SETCURSOR, reinterpret_cast<WPARAM>(h), MAKELPARAM(static_cast<int>(hit), clientMsg));
    if (!FindWindowData(h)) return true;
    MSG m;
    m.hwnd = h;
    m.time = platform::GetTickCount();
    m.pt = POINT{global.x(), global.y()};
    if (hit == HTCLIENT) {
        QPoint c = local - ClientOrigin(*d);
        m.message = clientMsg;
        m.wParam = KeyFlags(e->buttons(), e->modifiers());
        m.lParam = MAKELPARAM(c.x(), c.y());
    } else {
        if (!ncMsg) return true;
        m.message = ncMsg;
        m.wParam = static_cast<WPARAM>(hit);
        m.lParam = MAKELPARAM(global.x(), global.y());
    }
    if (WalkPreTranslate(&m)) return true;
    std::function<LRESULT()> base = [host, e]() -> LRESULT { return host->CallBaseEvent(e); };
    Dispatch(h, m.message, m.wParam, m.lParam, hit == HTCLIENT ? &base : nullptr);
    return true;
}

bool HandleMouse(const std::shared_ptr<WindowData>& d, HostBase* host, QMouseEvent* e) {
    if (!MouseToMessage(d, host, e)) return false;
    // The message went to this window alone: Qt's default handling may have
    // ignored the event, which would hand it on to the parent widget as well.
    e->accept();
    return true;
}

bool HandleKey(const std::shared_ptr<WindowData>& d, HostBase* host, QKeyEvent* e) {
    const HWND h = d->hwnd;
    const UINT vk = VirtualKey(e->key());
    const bool down = e->type() == QEvent::KeyPress;
    MSG m;
    m.hwnd = h;
    m.message = down ? WM_KEYDOWN : WM_KEYUP;
    m.wParam = vk;
    m.lParam = 1 | (e->isAutoRepeat() ? (1 << 30) : 0);
    if (vk && WalkPreTranslate(&m)) return true;
    std::function<LRESULT()> base = [host, e]() -> LRESULT { return host->CallBaseEvent(e); };
    if (vk) Dispatch(h, m.message, m.wParam, m.lParam, &base);
    else host->CallBaseEvent(e);
    if (down && !e->text().isEmpty() && FindWindowData(h)) {
        for (QChar c : e->text()) Dispatch(h, WM_CHAR, c.unicode(), 1);
    }
    return true;
}

// A disabled window, or one inside a disabled window (the owner of a modal
// dialog), takes no mouse or key input: the input is turned into messages
// here, before Qt's own check for disabled widgets would run.
bool HandleHostEvent(HostBase* host, QEvent* e, bool* handled) {
    *handled = false;
    auto d = FindWindowData(host->hwnd);
    if (!d || !d->widget) return false;
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            // false: the window let the mouse through to the one below.
            *handled = true;
            if (!d->widget->isEnabled()) return true;
            return HandleMouse(d, host, static_cast<QMouseEvent*>(e));
        }
        case QEvent::Wheel: {
            *handled = true;
            if (!d->widget->isEnabled()) return true;
            auto* we = static_cast<QWheelEvent*>(e);
            QPoint g = we->globalPosition().toPoint();
            int delta = we->angleDelta().y();
            std::function<LRESULT()> base = [host, e]() -> LRESULT { return host->CallBaseEvent(e); };
            Dispatch(d->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(KeyFlags(we->buttons(), we->modifiers()), delta),
                     MAKELPARAM(g.x(), g.y()), &base);
            *handled = true;
            return true;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            *handled = true;
            if (!d->widget->isEnabled()) return true;
            return HandleKey(d, host, static_cast<QKeyEvent*>(e));
        case QEvent::Paint:
            *handled = true;
            return HandlePaint(d, host, static_cast<QPaintEvent*>(e));
        case QEvent::Resize:
        case QEvent::Move: {
            bool r = host->CallBaseEvent(e);
            if (e->type() == QEvent::Resize && d->widget->size() != d->reportedSize) RecalcNonClient(d);
            ReportGeometry(d);
            *handled = true;
            return r;
        }
        case QEvent::WindowStateChange: {
            bool r = host->CallBaseEvent(e);
            ReportGeometry(d, SIZE_RESTORED);
            *handled = true;
            return r;
        }
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate: {
            if (d->style & WS_CHILD) return false;
            const bool on = e->type() == QEvent::WindowActivate;
            Dispatch(d->hwnd, WM_NCACTIVATE, on ? TRUE : FALSE, 0);
            Dispatch(d->hwnd, WM_ACTIVATE, on ? WA_ACTIVE : WA_INACTIVE, 0);
            return false;
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut: {
            std::function<LRESULT()> base = [host, e]() -> LRESULT { return host->CallBaseEvent(e); };
            Dispatch(d->hwnd, e->type() == QEvent::FocusIn ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0, &base);
            *handled = true;
            return true;
        }
        case QEvent::Close:
            // The window system asks to close: that is the close command.
            e->ignore();
            *handled = true;
            Dispatch(d->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
            return true;
        case QEvent::ContextMenu:
            *handled = true;  // WM_CONTEXTMENU comes from the right button release
            return true;
        default:
            return false;
    }
}

}  // namespace qpwin
