#include "platform/win/wnd.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/kernel.h"
#include "platform/win/resources.h"
#include "platform/win/wnd_p.h"

HWND const HWND_TOP = nullptr;
HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));

struct HCURSOR__ {
    Qt::CursorShape shape = Qt::ArrowCursor;
    QImage image;  // icons
};

namespace qpwin {

// ---- registry ------------------------------------------------------------

namespace {
std::mutex g_regMutex;
std::unordered_map<HWND, std::shared_ptr<WindowData>> g_windows;
uintptr_t g_nextHandle = 0x10000;

std::mutex g_classMutex;
std::map<std::u16string, ClassInfo> g_classes;

std::u16string Lower(std::u16string s) {
    for (auto& c : s) if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// The message being handled on this thread, innermost last.
struct Ctx {
    HWND h;
    UINT msg;
    WPARAM w;
    LPARAM l;
    const std::function<LRESULT()>* qtDefault;
    bool used;
};
thread_local std::vector<Ctx> t_ctx;

// ---- the user-interface thread --------------------------------------------

std::atomic<bool> g_uiAlive{false};
std::thread::id g_uiThread;
std::mutex g_sentMutex;
struct SentItem {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
std::deque<std::shared_ptr<SentItem>> g_sent;

constexpr QEvent::Type kPostedEvent = static_cast<QEvent::Type>(QEvent::User + 301);
constexpr QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 302);
constexpr QEvent::Type kUpdateEvent = static_cast<QEvent::Type>(QEvent::User + 303);

struct PostedEvent : QEvent {
    PostedEvent(HWND h_, UINT m_, WPARAM w_, LPARAM l_)
        : QEvent(kPostedEvent), h(h_), msg(m_), w(w_), l(l_) {}
    HWND h; UINT msg; WPARAM w; LPARAM l;
};
struct UpdateEvent : QEvent {
    UpdateEvent(HWND h_, QRect r_) : QEvent(kUpdateEvent), h(h_), r(r_) {}
    HWND h; QRect r;
};

void CancelAllSent() {
    std::deque<std::shared_ptr<SentItem>> items;
    {
        std::lock_guard<std::mutex> lk(g_sentMutex);
        items.swap(g_sent);
    }
    for (auto& it : items) {
        std::lock_guard<std::mutex> lk(it->m);
        it->done = true;
        it->cv.notify_all();
    }
}

class Dispatcher : public QObject {
public:
    ~Dispatcher() override {
        g_uiAlive = false;
        platform::SetThreadWaitPump({});
        CancelAllSent();
    }
protected:
    bool event(QEvent* e) override {
        if (e->type() == kWakeEvent) {
            ProcessSentMessages();
            return true;
        }
        if (e->type() == kPostedEvent) {
            ProcessSentMessages();
            auto* p = static_cast<PostedEvent*>(e);
            if (FindWindowData(p->h)) Dispatch(p->h, p->msg, p->w, p->l);
            return true;
        }
        if (e->type() == kUpdateEvent) {
            auto* u = static_cast<UpdateEvent*>(e);
            if (auto d = FindWindowData(u->h); d && d->widget) {
                if (u->r.isNull()) d->widget->update(); else d->widget->update(u->r);
            }
            return true;
        }
        return QObject::event(e);
    }
};
QPointer<Dispatcher> g_dispatcher;

int g_screenW = 1920, g_screenH = 1080;

}  // namespace

void InitUiThread() {
    if (g_dispatcher) return;
    if (!QCoreApplication::instance()) return;
    g_uiThread = std::this_thread::get_id();
    g_dispatcher = new Dispatcher;
    g_dispatcher->setParent(QCoreApplication::instance());
    g_uiAlive = true;
    platform::SetThreadWaitPump([] { ProcessSentMessages(); });
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        g_screenW = s->geometry().width();
        g_screenH = s->geometry().height();
    }
    RegisterControlClasses();
    RegisterDialogClass();
}

bool IsUiThread() { return g_uiAlive && std::this_thread::get_id() == g_uiThread; }

void WakeUiThread() {
    if (g_uiAlive && g_dispatcher) QCoreApplication::postEvent(g_dispatcher.data(), new QEvent(kWakeEvent));
}

void ProcessSentMessages() {
    if (!IsUiThread()) return;
    for (;;) {
        std::shared_ptr<SentItem> item;
        {
            std::lock_guard<std::mutex> lk(g_sentMutex);
            if (g_sent.empty()) return;
            item = g_sent.front();
            g_sent.pop_front();
        }
        item->fn();
        std::lock_guard<std::mutex> lk(item->m);
        item->done = true;
        item->cv.notify_all();
    }
}

void RunOnUiThread(const std::function<void()>& fn) {
    if (IsUiThread() || !g_uiAlive) {
        // Without a user-interface thread there are no widgets to protect.
        if (!g_uiAlive) return;
        fn();
        return;
    }
    auto item = std::make_shared<SentItem>();
    item->fn = fn;
    {
        std::lock_guard<std::mutex> lk(g_sentMutex);
        if (!g_uiAlive) return;
        g_sent.push_back(item);
        QCoreApplication::postEvent(g_dispatcher.data(), new QEvent(kWakeEvent));
    }
    std::unique_lock<std::mutex> lk(item->m);
    item->cv.wait(lk, [&] { return item->done; });
}

bool PumpUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
    const uint32_t start = platform::GetTickCount();
    while (!pred()) {
        if (platform::TicksSince(start) >= timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ProcessSentMessages();
        if (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- windows -------------------------------------------------------------

std::shared_ptr<WindowData> FindWindowData(HWND h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> lk(g_regMutex);
    auto it = g_windows.find(h);
    return it == g_windows.end() ? nullptr : it->second;
}

std::vector<HWND> ChildWindows(HWND h) {
    std::vector<std::pair<uintptr_t, HWND>> out;
    std::lock_guard<std::mutex> lk(g_regMutex);
    for (auto& kv : g_windows)
        if (kv.second->parent == h || (kv.second->owner == h && !(kv.second->style & WS_CHILD)))
            out.push_back({reinterpret_cast<uintptr_t>(kv.first), kv.first});
    std::sort(out.begin(), out.end());
    std::vector<HWND> r;
    for (auto& p : out) r.push_back(p.second);
    return r;
}

QImage* WindowData::Lock() {
    imgMutex.lock();
    return &image;
}

void WindowData::Unlock(const QRect& changed) {
    imgMutex.unlock();
    if (changed.isEmpty() || !g_uiAlive) return;
    if (IsUiThread()) {
        // Drawing from inside the window's own paint is shown by that paint
        // (the rest of the window is covered by its children or was not
        // asked for, as when painting is clipped to the update region);
        // asking for another paint from there would paint for ever.
        if (widget && !inPaintEvent) widget->update(changed);
    } else {
        QCoreApplication::postEvent(g_dispatcher.data(), new UpdateEvent(hwnd, changed));
    }
}

QRect WindowData::ClientRectInWindow() const {
    RECT in = Insets();
    QSize s = widget ? widget->size() : QSize();
    return QRect(in.left, in.top, std::max(0, s.width() - in.left - in.right),
                 std::max(0, s.height() - in.top - in.bottom));
}

RECT NonClientInsets(DWORD style, DWORD exStyle, bool nativeControl) {
    RECT r{};
    if (nativeControl) return r;
    int frame = 0;
    const bool caption = (style & WS_CAPTION) == WS_CAPTION;
    if (style & WS_THICKFRAME) frame = GetSystemMetrics(SM_CXFRAME);
    else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) frame = GetSystemMetrics(SM_CXDLGFRAME);
    else if (style & WS_BORDER) frame = GetSystemMetrics(SM_CXBORDER);
    if (exStyle & WS_EX_CLIENTEDGE) frame += GetSystemMetrics(SM_CXEDGE);
    else if (exStyle & WS_EX_STATICEDGE) frame += GetSystemMetrics(SM_CXBORDER);
    r.left = r.right = r.top = r.bottom = frame;
    if (caption) r.top += GetSystemMetrics(SM_CYCAPTION);
    if (style & WS_VSCROLL) {
        if (exStyle & WS_EX_LEFTSCROLLBAR) r.left += GetSystemMetrics(SM_CXVSCROLL);
        else r.right += GetSystemMetrics(SM_CXVSCROLL);
    }
    if (style & WS_HSCROLL) r.bottom += GetSystemMetrics(SM_CYHSCROLL);
    return r;
}

void RegisterClass(const std::u16string& name, ClassInfo info) {
    std::lock_guard<std::mutex> lk(g_classMutex);
    g_classes[Lower(name)] = std::move(info);
}

const ClassInfo* FindClass(const std::u16string& name) {
    std::lock_guard<std::mutex> lk(g_classMutex);
    auto it = g_classes.find(Lower(name.empty() ? std::u16string(u"QpWnd") : name));
    return it == g_classes.end() ? nullptr : &it->second;
}

namespace {

QPoint ClientOrigin(const WindowData& d) {
    RECT in = d.Insets();
    return QPoint(in.left, in.top);
}

// Position of a window in the coordinates its geometry is given in
// (screen for top-level windows, parent client for child windows).
QRect OuterGeometry(const WindowData& d) {
    if (!d.widget) return {};
    QRect g = d.widget->geometry();
    if (d.style & WS_CHILD) {
        if (auto p = FindWindowData(d.parent)) g.translate(-ClientOrigin(*p));
    }
    return g;
}

void ResizeImage(WindowData& d, QSize s) {
    std::lock_guard<std::recursive_mutex> lk(d.imgMutex);
    if (d.image.size() == s) return;
    QImage img(std::max(1, s.width()), std::max(1, s.height()), QImage::Format_RGB32);
    img.fill(Qt::black);
    if (!d.image.isNull()) {
        QPainter p(&img);
        p.drawImage(0, 0, d.image);
    }
    d.image = img;
}

// WM_MOVE / WM_SIZE when the geometry differs from what was reported.
void ReportGeometry(const std::shared_ptr<WindowData>& d, UINT sizeKind = SIZE_RESTORED) {
    if (!d->widget) return;
    QRect g = OuterGeometry(*d);
    QRect c = d->ClientRectInWindow();
    QPoint clientPos = g.topLeft() + c.topLeft();
    if (clientPos != d->reportedPos) {
        d->reportedPos = clientPos;
        Dispatch(d->hwnd, WM_MOVE, 0, MAKELPARAM(clientPos.x(), clientPos.y()));
    }
    if (d->widget->isMinimized()) sizeKind = SIZE_MINIMIZED;
    else if (d->widget->isMaximized()) sizeKind = SIZE_MAXIMIZED;
    if (g.size() != d->reportedSize || c.size() != d->reportedClient || sizeKind != SIZE_RESTORED) {
        const bool changed = g.size() != d->reportedSize || c.size() != d->reportedClient;
        d->reportedSize = g.size();
        d->reportedClient = c.size();
        ResizeImage(*d, g.size());
        if (changed) {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            d->invalid = QRegion(QRect(QPoint(0, 0), g.size()));
            d->erase = true;
            d->ncDirty = true;
        }
        Dispatch(d->hwnd, WM_SIZE, sizeKind, MAKELPARAM(c.width(), c.height()));
    }
}

void PlaceChildrenAfterInsetChange(WindowData& d, QPoint oldOrigin) {
    QPoint delta = ClientOrigin(d) - oldOrigin;
    if (delta.isNull()) return;
    for (HWND c : ChildWindows(d.hwnd)) {
        auto cd = FindWindowData(c);
        if (cd && cd->widget && (cd->style & WS_CHILD)) cd->widget->move(cd->widget->pos() + delta);
    }
}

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

// System move and size without the window system's help.
void StartTracking(const std::shared_ptr<WindowData>& d, int hit, QPoint screenPt) {
    if (!d->widget) return;
    if (!(d->style & WS_CHILD) && d->widget->windowHandle()) {
        QWindow* w = d->widget->windowHandle();
        if (hit != HTCAPTION) {
            // The window system sizes within the window's tracking limits.
            MINMAXINFO mmi{};
            mmi.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
            mmi.ptMaxTrackSize = POINT{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
            Dispatch(d->hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
            d->widget->setMinimumSize(std::max<int>(0, mmi.ptMinTrackSize.x), std::max<int>(0, mmi.ptMinTrackSize.y));
            d->widget->setMaximumSize(std::clamp<int>(mmi.ptMaxTrackSize.x, 0, QWIDGETSIZE_MAX),
                                      std::clamp<int>(mmi.ptMaxTrackSize.y, 0, QWIDGETSIZE_MAX));
        }
        if (hit == HTCAPTION && w->startSystemMove()) return;
        Qt::Edges edges;
        if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT) edges |= Qt::LeftEdge;
        if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT) edges |= Qt::RightEdge;
        if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT) edges |= Qt::TopEdge;
        if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT) edges |= Qt::BottomEdge;
        if (hit != HTCAPTION && edges && w->startSystemResize(edges)) return;
    }
    d->trackHit = hit;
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
        if (e->type() == QEvent::MouseMove) TrackTo(d, global);
        else if (e->type() == QEvent::MouseButtonRelease) {
            d->trackHit = 0;
            if (d->widget) d->widget->releaseMouse();
        }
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

void BlitImage(WindowData& d, QWidget* w, const QRegion& region) {
    QPainter p(w);
    std::lock_guard<std::recursive_mutex> lk(d.imgMutex);
    for (const QRect& r : region) p.drawImage(r.topLeft(), d.image, r);
}

bool HandlePaint(const std::shared_ptr<WindowData>& d, HostBase* host, QPaintEvent* e) {
    QWidget* w = host->AsWidget();
    const HWND h = d->hwnd;
    struct InPaint {
        WindowData& d;
        const bool outer;
        explicit InPaint(WindowData& wd) : d(wd), outer(!wd.inPaintEvent) { d.inPaintEvent = true; }
        ~InPaint() { if (outer) d.inPaintEvent = false; }
    } inPaint(*d);
    if (d->native) {
        bool defaulted = false;
        std::function<LRESULT()> base = [&]() -> LRESULT {
            defaulted = true;
            return host->CallBaseEvent(e);
        };
        {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            d->invalid = QRegion(QRect(QPoint(0, 0), w->size()));
            d->erase = true;
        }
        Dispatch(h, WM_PAINT, 0, 0, &base);
        if (!defaulted && FindWindowData(h)) BlitImage(*d, w, e->region());
        return true;
    }
    bool nc;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        nc = d->ncDirty;
        d->ncDirty = false;
    }
    if (nc) Dispatch(h, WM_NCPAINT, 1, 0);
    bool dirty;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        dirty = !d->invalid.isEmpty();
    }
    if (dirty && FindWindowData(h)) {
        Dispatch(h, WM_PAINT, 0, 0);
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        d->invalid = QRegion();
    }
    BlitImage(*d, w, e->region());
    return true;
}

}  // namespace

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
            return HandleMouse(d, host, static_cast<QMouseEvent*>(e));
        }
        case QEvent::Wheel: {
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

LRESULT Dispatch(HWND h, UINT msg, WPARAM w, LPARAM l, const std::function<LRESULT()>* qtDefault) {
    auto d = FindWindowData(h);
    if (!d || !d->proc) return 0;
    t_ctx.push_back(Ctx{h, msg, w, l, qtDefault, false});
    struct Pop { ~Pop() { t_ctx.pop_back(); } } pop;
    return d->proc(h, msg, w, l);
}

LRESULT AfxWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    if (d->wnd) return d->wnd->WindowProc(msg, w, l);
    return d->classProc ? d->classProc(h, msg, w, l) : ::DefWindowProc(h, msg, w, l);
}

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

HBRUSH SysColorBrush(COLORREF c) {
    static std::mutex m;
    static std::map<COLORREF, HBRUSH> brushes;
    std::lock_guard<std::mutex> lk(m);
    auto& b = brushes[c];
    if (!b) {
        b = ::CreateSolidBrush(c);
        b->stock = true;
    }
    return b;
}

HWND CreateWindowHandle(DWORD exStyle, const std::u16string& className, const std::u16string& text,
                        DWORD style, int x, int y, int w, int h, HWND parent, UINT id,
                        CREATESTRUCT* cs) {
    InitUiThread();
    if (!IsUiThread()) {
        HWND r = nullptr;
        RunOnUiThread([&] { r = CreateWindowHandle(exStyle, className, text, style, x, y, w, h, parent, id, cs); });
        return r;
    }
    const ClassInfo* ci = FindClass(className);
    if (!ci) return nullptr;
    auto pd = FindWindowData(parent);
    if ((style & WS_CHILD) && (!pd || !pd->widget)) return nullptr;
    auto d = std::make_shared<WindowData>();
    {
        std::lock_guard<std::mutex> lk(g_regMutex);
        g_nextHandle += 4;
        d->hwnd = reinterpret_cast<HWND>(g_nextHandle);
        d->text = text;
        g_windows[d->hwnd] = d;
    }
    d->className = className.empty() ? std::u16string(u"QpWnd") : className;
    d->native = ci->native;
    d->dialog = ci->dialog;
    d->proc = d->classProc = ci->proc;
    d->style = style & ~WS_VISIBLE;
    d->exStyle = exStyle;
    d->id = id;
    d->font = nullptr;
    QWidget* qparent = nullptr;
    if (style & WS_CHILD) {
        d->parent = parent;
        qparent = pd->widget;
    } else if (pd && pd->widget) {
        d->owner = parent;
        qparent = pd->widget->window();
    }
    QWidget* widget = ci->makeWidget(*d, qparent);
    d->widget = widget;
    d->host = dynamic_cast<HostBase*>(widget);
    if (!(style & WS_CHILD)) {
        widget->setWindowFlags(Qt::Window | Qt::FramelessWindowHint |
                               ((exStyle & WS_EX_TOPMOST) ? Qt::WindowStaysOnTopHint : Qt::Widget));
        widget->setWindowTitle(QString::fromStdU16String(text));
    }
    widget->setAttribute(Qt::WA_OpaquePaintEvent, !d->native);
    // Hidden until shown: a child would otherwise appear with its parent.
    widget->setVisible(false);
    if (style & WS_DISABLED) widget->setEnabled(false);
    QPoint off = pd && (style & WS_CHILD) ? ClientOrigin(*pd) : QPoint();
    int height = std::max(0, h);
    if (d->maxHeight > 0) height = std::min(height, d->maxHeight);
    widget->setGeometry(QRect(QPoint(x, y) + off, QSize(std::max(0, w), height)));
    ResizeImage(*d, widget->size());
    if (d->onSetText) d->onSetText(text);
    CREATESTRUCT local;
    CREATESTRUCT* c = cs ? cs : &local;
    c->lpszName = d->text.c_str(); c->x = x; c->y = y; c->cx = w; c->cy = h;
    c->hwndParent = parent; c->style = static_cast<LONG>(style); c->dwExStyle = exStyle;
    (void)c;
    return d->hwnd;
}

BOOL DestroyWindowHandle(HWND h) {
    if (!IsUiThread()) {
        BOOL r = FALSE;
        RunOnUiThread([&] { r = DestroyWindowHandle(h); });
        return r;
    }
    auto d = FindWindowData(h);
    if (!d || d->destroying) return FALSE;
    d->destroying = true;
    if (CaptureWindow() == h) ReleaseCaptureWindow();
    Dispatch(h, WM_DESTROY, 0, 0);
    for (HWND c : ChildWindows(h)) DestroyWindowHandle(c);
    for (auto& kv : d->timers) delete kv.second;
    d->timers.clear();
    if (d->widget && QWidget::mouseGrabber() == d->widget) d->widget->releaseMouse();
    Dispatch(h, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lk(g_regMutex);
        g_windows.erase(h);
    }
    if (d->host) d->host->hwnd = nullptr;
    if (d->widget) {
        d->widget->hide();
        d->widget->deleteLater();
    }
    if (d->region) ::DeleteObject(d->region);
    d->region = nullptr;
    CWnd* obj = d->wnd;
    d->wnd = nullptr;
    if (d->view) d->view->m_hWnd = nullptr;
    if (obj) {
        obj->m_hWnd = nullptr;
        obj->PostNcDestroy();
    }
    return TRUE;
}

void NotifyParent(HWND ctrl, UINT code) {
    auto d = FindWindowData(ctrl);
    if (!d || !d->parent) return;
    Dispatch(d->parent, WM_COMMAND, MAKEWPARAM(static_cast<int>(d->id), static_cast<int>(code)),
             reinterpret_cast<LPARAM>(ctrl));
}

void RecalcNonClient(const std::shared_ptr<WindowData>& d) {
    if (!d || d->native || !d->widget) return;
    QRect g = OuterGeometry(*d);
    NCCALCSIZE_PARAMS p;
    p.rgrc[0] = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    p.rgrc[1] = p.rgrc[0];
    p.rgrc[2] = p.rgrc[0];
    const QPoint oldOrigin = ClientOrigin(*d);
    Dispatch(d->hwnd, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
    const RECT& c = p.rgrc[0];
    auto clampTo = [](LONG v, LONG hi) { return std::clamp<LONG>(v, 0, std::max<LONG>(0, hi)); };
    RECT in;
    in.left = clampTo(c.left - g.left(), g.width());
    in.top = clampTo(c.top - g.top(), g.height());
    in.right = clampTo(g.left() + g.width() - c.right, g.width() - in.left);
    in.bottom = clampTo(g.top() + g.height() - c.bottom, g.height() - in.top);
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        d->nc = in;
        d->ncKnown = true;
        d->ncDirty = true;
    }
    PlaceChildrenAfterInsetChange(*d, oldOrigin);
}

struct WndAccess {
    static WNDPROC& Super(CWnd* w) { return w->m_pfnSuper; }
};

}  // namespace qpwin

using namespace qpwin;

// ---- default window procedure ---------------------------------------------

namespace {

LRESULT DefaultHitTest(const std::shared_ptr<WindowData>& d, QPoint screen) {
    if (!d->widget) return HTNOWHERE;
    QPoint p = d->widget->mapFromGlobal(screen);
    QRect all(QPoint(0, 0), d->widget->size());
    if (!all.contains(p)) return HTNOWHERE;
    QRect client = d->ClientRectInWindow();
    if (client.contains(p)) return HTCLIENT;
    const DWORD st = d->style;
    const int w = all.width(), h = all.height();
    if (st & WS_THICKFRAME) {
        const int f = GetSystemMetrics(SM_CXFRAME);
        const int corner = GetSystemMetrics(SM_CYCAPTION);
        const bool left = p.x() < f, right = p.x() >= w - f, top = p.y() < f, bottom = p.y() >= h - f;
        if (left || right || top || bottom) {
            const bool nearLeft = p.x() < corner, nearRight = p.x() >= w - corner;
            const bool nearTop = p.y() < corner, nearBottom = p.y() >= h - corner;
            if ((top && nearLeft) || (left && nearTop)) return HTTOPLEFT;
            if ((top && nearRight) || (right && nearTop)) return HTTOPRIGHT;
            if ((bottom && nearLeft) || (left && nearBottom)) return HTBOTTOMLEFT;
            if ((bottom && nearRight) || (right && nearBottom)) return HTBOTTOMRIGHT;
            if (left) return HTLEFT;
            if (right) return HTRIGHT;
            if (top) return HTTOP;
            return HTBOTTOM;
        }
    }
    RECT in = d->Insets();
    if ((st & WS_CAPTION) == WS_CAPTION) {
        int frame = in.left;
        if (st & WS_VSCROLL && !(d->exStyle & WS_EX_LEFTSCROLLBAR)) frame = in.left;
        const int capTop = in.top - GetSystemMetrics(SM_CYCAPTION);
        if (p.y() >= capTop && p.y() < in.top && p.x() >= frame && p.x() < w - frame) {
            if ((st & WS_SYSMENU) && p.x() >= w - frame - GetSystemMetrics(SM_CXSIZE)) return HTCLOSE;
            return HTCAPTION;
        }
    }
    if ((st & WS_VSCROLL) && p.y() >= client.top() && p.y() < client.bottom() + 1) {
        if (p.x() >= client.right() + 1 || p.x() < client.left()) return HTVSCROLL;
    }
    if ((st & WS_HSCROLL) && p.y() >= client.bottom() + 1) return HTHSCROLL;
    return HTBORDER;
}

void DefaultNcPaint(const std::shared_ptr<WindowData>& d) {
    RECT in = d->Insets();
    if (in.left == 0 && in.top == 0 && in.right == 0 && in.bottom == 0) return;
    CWnd* w = CWnd::FromHandle(d->hwnd);
    if (!w) return;
    CWindowDC dc(w);
    CRect r;
    w->GetWindowRect(&r);
    r.OffsetRect(-r.left, -r.top);
    QRect client = d->ClientRectInWindow();
    CRgn outside;
    outside.CreateRectRgn(0, 0, r.right, r.bottom);
    CRgn inner;
    inner.CreateRectRgn(client.left(), client.top(), client.left() + client.width(), client.top() + client.height());
    outside.CombineRgn(&outside, &inner, RGN_DIFF);
    CBrush face(kFaceColour);
    dc.FillRgn(&outside, &face);
    CBrush edge(0x808080);
    dc.FrameRect(&r, &edge);
    if ((d->style & WS_CAPTION) == WS_CAPTION) {
        const int f = in.left - ((d->exStyle & WS_EX_CLIENTEDGE) ? GetSystemMetrics(SM_CXEDGE) : 0);
        CRect cap(f, f, r.right - f, f + GetSystemMetrics(SM_CYCAPTION) - 1);
        dc.FillSolidRect(&cap, 0x7A5A3A);
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(0xFFFFFF);
        CRect tr = cap;
        tr.left += 6;
        std::u16string text = w->GetWindowText();
        dc.DrawText(text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        if (d->style & WS_SYSMENU) {
            CRect x(cap.right - GetSystemMetrics(SM_CXSIZE), cap.top + 3, cap.right - 3, cap.bottom - 3);
            CPen pen(PS_SOLID, 1, 0xFFFFFF);
            CPen* old = dc.SelectObject(&pen);
            dc.MoveTo(x.left + 3, x.top + 3); dc.LineTo(x.right - 3, x.bottom - 3);
            dc.MoveTo(x.right - 4, x.top + 3); dc.LineTo(x.left + 2, x.bottom - 3);
            dc.SelectObject(old);
        }
    }
}

Qt::CursorShape CursorForHit(LRESULT hit) {
    switch (hit) {
        case HTLEFT: case HTRIGHT: return Qt::SizeHorCursor;
        case HTTOP: case HTBOTTOM: return Qt::SizeVerCursor;
        case HTTOPLEFT: case HTBOTTOMRIGHT: return Qt::SizeFDiagCursor;
        case HTTOPRIGHT: case HTBOTTOMLEFT: return Qt::SizeBDiagCursor;
        default: return Qt::ArrowCursor;
    }
}

}  // namespace

LRESULT DefWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (!t_ctx.empty()) {
        Ctx& c = t_ctx.back();
        if (c.h == h && c.msg == msg && c.qtDefault && !c.used) {
            c.used = true;
            return (*c.qtDefault)();
        }
    }
    auto d = FindWindowData(h);
    if (!d) return 0;
    switch (msg) {
        case WM_NCHITTEST:
            return DefaultHitTest(d, QPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)));
        case WM_NCLBUTTONDOWN: {
            const LRESULT hit = static_cast<LRESULT>(w);
            if (hit == HTCAPTION) Dispatch(h, WM_SYSCOMMAND, SC_MOVE + 2, l);
            else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT && (d->style & WS_THICKFRAME))
                Dispatch(h, WM_SYSCOMMAND, SC_SIZE + static_cast<UINT>(hit - 9), l);
            else if (hit == HTCLOSE) Dispatch(h, WM_SYSCOMMAND, SC_CLOSE, l);
            return 0;
        }
        case WM_NCLBUTTONDBLCLK:
            if (w == HTCAPTION && (d->style & WS_MAXIMIZEBOX) && (d->style & WS_THICKFRAME))
                Dispatch(h, WM_SYSCOMMAND, d->widget && d->widget->isMaximized() ? SC_RESTORE : SC_MAXIMIZE, l);
            return 0;
        case WM_SYSCOMMAND: {
            const UINT cmd = static_cast<UINT>(w) & 0xFFF0;
            CWnd* wnd = CWnd::FromHandle(h);
            if (cmd == SC_CLOSE) Dispatch(h, WM_CLOSE, 0, 0);
            else if (cmd == SC_MINIMIZE) wnd->ShowWindow(SW_MINIMIZE);
            else if (cmd == SC_MAXIMIZE) wnd->ShowWindow(SW_MAXIMIZE);
            else if (cmd == SC_RESTORE) wnd->ShowWindow(SW_RESTORE);
            else if (cmd == SC_MOVE || cmd == SC_SIZE) {
                QPoint pt = l ? QPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)) : QCursor::pos();
                int hit = HTCAPTION;
                if (cmd == SC_SIZE) {
                    const int edge = static_cast<int>(w & 0xF);
                    if (edge < 1 || edge > 8) return 0;
                    hit = edge + 9;
                }
                StartTracking(d, hit, pt);
            }
            return 0;
        }
        case WM_CLOSE:
            DestroyWindowHandle(h);
            return 0;
        case WM_ERASEBKGND:
            return 0;
        case WM_CTLCOLORMSGBOX: case WM_CTLCOLOREDIT: case WM_CTLCOLORLISTBOX: case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG: case WM_CTLCOLORSCROLLBAR: case WM_CTLCOLORSTATIC: {
            CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(w));
            const bool white = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
            if (dc) {
                dc->SetTextColor(0);
                dc->SetBkColor(white ? 0xFFFFFF : kFaceColour);
            }
            return reinterpret_cast<LRESULT>(SysColorBrush(white ? 0xFFFFFF : kFaceColour));
        }
        case WM_PAINT: {
            CWnd* wnd = CWnd::FromHandle(h);
            CPaintDC dc(wnd);
            return 0;
        }
        case WM_NCPAINT:
            DefaultNcPaint(d);
            return 0;
        case WM_NCCALCSIZE: {
            RECT* r = w ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(l)->rgrc[0] : reinterpret_cast<RECT*>(l);
            if (!r) return 0;
            RECT in = NonClientInsets(d->style, d->exStyle, d->native);
            r->left += in.left;
            r->top += in.top;
            r->right = std::max(r->left, r->right - in.right);
            r->bottom = std::max(r->top, r->bottom - in.bottom);
            return 0;
        }
        case WM_NCACTIVATE:
            Dispatch(h, WM_NCPAINT, 1, 0);
            return TRUE;
        case WM_SETCURSOR: {
            if ((d->style & WS_CHILD) && d->parent &&
                Dispatch(d->parent, WM_SETCURSOR, w, l))
                return TRUE;
            const LRESULT hit = static_cast<int16_t>(LOWORD(l));
            Qt::CursorShape shape = CursorForHit(hit);
            SetWidgetCursor(h, shape);
            return shape != Qt::ArrowCursor;
        }
        case WM_RBUTTONUP: {
            if (!d->widget) return 0;
            QPoint g = d->widget->mapToGlobal(QPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)) + ClientOrigin(*d));
            Dispatch(h, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(h), MAKELPARAM(g.x(), g.y()));
            return 0;
        }
        case WM_CONTEXTMENU:
            if ((d->style & WS_CHILD) && d->parent) return Dispatch(d->parent, WM_CONTEXTMENU, w, l);
            return 0;
        case WM_SETTEXT: {
            const auto* t = reinterpret_cast<const char16_t*>(l);
            std::u16string s = t ? t : u"";
            {
                std::lock_guard<std::mutex> lk(g_regMutex);
                d->text = s;
            }
            if (d->onSetText) d->onSetText(s);
            if (!(d->style & WS_CHILD) && d->widget) d->widget->setWindowTitle(QString::fromStdU16String(s));
            if (!d->native && (d->style & WS_CAPTION) == WS_CAPTION) {
                std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
                d->ncDirty = true;
                if (d->widget) d->widget->update();
            }
            return TRUE;
        }
        case WM_GETTEXT: {
            auto* out = reinterpret_cast<std::u16string*>(l);
            if (!out) return 0;
            if (d->onGetText) *out = d->onGetText();
            else {
                std::lock_guard<std::mutex> lk(g_regMutex);
                *out = d->text;
            }
            return static_cast<LRESULT>(out->size());
        }
        case WM_SETFONT:
            d->font = reinterpret_cast<HFONT>(w);
            if (d->widget && qpwin::IsLiveGdiObject(d->font, GdiObject::Font)) d->widget->setFont(d->font->qfont);
            if (l && d->widget) d->widget->update();
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(d->font);
        case WM_QUERYDRAGICON:
            return 0;
        default:
            return 0;
    }
}

LRESULT CallWindowProc(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l) {
    return proc ? proc(h, msg, w, l) : 0;
}

LRESULT SendMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (IsUiThread()) return Dispatch(h, msg, w, l);
    if (!FindWindowData(h)) return 0;
    LRESULT r = 0;
    RunOnUiThread([&] { r = Dispatch(h, msg, w, l); });
    return r;
}

BOOL PostMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (!g_uiAlive || !FindWindowData(h)) return FALSE;
    QCoreApplication::postEvent(g_dispatcher.data(), new PostedEvent(h, msg, w, l));
    return TRUE;
}

BOOL IsWindow(HWND h) { return FindWindowData(h) != nullptr; }

LONG_PTR GetWindowLongPtr(HWND h, int index) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    switch (index) {
        case GWL_STYLE: return static_cast<LONG_PTR>(d->style | ((d->widget && !d->widget->isHidden()) ? WS_VISIBLE : 0));
        case GWL_EXSTYLE: return d->exStyle;
        case GWL_ID: return d->id;
        case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(d->proc);
        case GWLP_USERDATA: return d->userData;
        default: return 0;
    }
}

LONG_PTR SetWindowLongPtr(HWND h, int index, LONG_PTR value) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    LONG_PTR old = GetWindowLongPtr(h, index);
    switch (index) {
        case GWL_STYLE: {
            QPoint origin = ClientOrigin(*d);
            d->style = static_cast<DWORD>(value) & ~WS_VISIBLE;
            PlaceChildrenAfterInsetChange(*d, origin);
            break;
        }
        case GWL_EXSTYLE: {
            QPoint origin = ClientOrigin(*d);
            d->exStyle = static_cast<DWORD>(value);
            PlaceChildrenAfterInsetChange(*d, origin);
            break;
        }
        case GWL_ID: d->id = static_cast<UINT>(value); break;
        case GWLP_WNDPROC: d->proc = reinterpret_cast<WNDPROC>(value); break;
        case GWLP_USERDATA: d->userData = value; break;
        default: return 0;
    }
    return old;
}

HWND FindWindow(LPCTSTR className, LPCTSTR text) {
    std::lock_guard<std::mutex> lk(g_regMutex);
    std::vector<std::pair<uintptr_t, HWND>> found;
    for (auto& kv : g_windows) {
        const WindowData& d = *kv.second;
        if (d.style & WS_CHILD) continue;
        if (className && Lower(className) != Lower(d.className)) continue;
        if (text && d.text != text) continue;
        found.push_back({reinterpret_cast<uintptr_t>(kv.first), kv.first});
    }
    if (found.empty()) return nullptr;
    std::sort(found.begin(), found.end());
    return found.front().second;
}

HWND GetDlgItem(HWND dlg, int id) {
    for (HWND c : ChildWindows(dlg)) {
        auto d = FindWindowData(c);
        if (d && (d->style & WS_CHILD) && static_cast<int>(d->id) == id) return c;
    }
    return nullptr;
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN: return g_screenW;
        case SM_CYSCREEN: return g_screenH;
        case SM_CXVSCROLL: case SM_CYHSCROLL: return 17;
        case SM_CYCAPTION: return 22;
        case SM_CXBORDER: case SM_CYBORDER: return 1;
        case SM_CXDLGFRAME: case SM_CYDLGFRAME: return 3;
        case SM_CXFRAME: case SM_CYFRAME: return 4;
        case SM_CXEDGE: case SM_CYEDGE: return 2;
        case SM_CXSIZE: case SM_CYSIZE: return 21;
        case SM_CXICON: case SM_CYICON: case SM_CXCURSOR: case SM_CYCURSOR: return 32;
        case SM_CXSMICON: case SM_CYSMICON: return 16;
        case SM_CXMIN: return 112;
        case SM_CYMIN: return 27;
        case SM_CXMINTRACK: return 112;
        case SM_CYMINTRACK: return 27;
        default: return 0;
    }
}

BOOL GetCursorPos(POINT* p) {
    if (!p) return FALSE;
    QPoint c = QCursor::pos();
    *p = POINT{c.x(), c.y()};
    return TRUE;
}

namespace {
HCURSOR CursorFor(Qt::CursorShape s) {
    static std::map<int, HCURSOR__> cursors;
    static std::mutex m;
    std::lock_guard<std::mutex> lk(m);
    auto& c = cursors[static_cast<int>(s)];
    c.shape = s;
    return &c;
}
}  // namespace

const char16_t* const IDC_ARROW = u"arrow";
const char16_t* const IDC_HAND = u"hand";
const char16_t* const IDC_SIZEWE = u"sizewe";
const char16_t* const IDC_SIZENS = u"sizens";
const char16_t* const IDC_SIZENWSE = u"sizenwse";
const char16_t* const IDC_SIZENESW = u"sizenesw";
const char16_t* const IDC_WAIT = u"wait";

HCURSOR LoadCursor(void*, const char16_t* which) {
    if (which == IDC_HAND) return CursorFor(Qt::PointingHandCursor);
    if (which == IDC_SIZEWE) return CursorFor(Qt::SizeHorCursor);
    if (which == IDC_SIZENS) return CursorFor(Qt::SizeVerCursor);
    if (which == IDC_SIZENWSE) return CursorFor(Qt::SizeFDiagCursor);
    if (which == IDC_SIZENESW) return CursorFor(Qt::SizeBDiagCursor);
    if (which == IDC_WAIT) return CursorFor(Qt::WaitCursor);
    return CursorFor(Qt::ArrowCursor);
}

HCURSOR SetCursor(HCURSOR c) {
    if (!c || t_ctx.empty()) return nullptr;
    SetWidgetCursor(t_ctx.back().h, c->shape);
    return nullptr;
}

HICON LoadIcon(UINT id) {
    static std::mutex m;
    static std::map<UINT, std::unique_ptr<HCURSOR__>> icons;
    std::lock_guard<std::mutex> lk(m);
    auto& slot = icons[id];
    if (!slot) {
        std::string path = FindResourceFile("icons", id, {".png", ".ico", ".bmp"});
        if (path.empty()) return nullptr;
        slot = std::make_unique<HCURSOR__>();
        slot->image = QImage(QString::fromStdString(path));
        if (slot->image.isNull()) { slot.reset(); return nullptr; }
    }
    return slot.get();
}

BOOL ReleaseCapture() {
    // Only the user-interface thread has windows that can hold the capture.
    if (!IsUiThread()) return FALSE;
    ReleaseCaptureWindow();
    return TRUE;
}

void PostQuitMessage(int code) {
    if (QCoreApplication::instance()) QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

HWND GetDesktopWindow() { return nullptr; }

// ---- CWnd ------------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (m_hWnd) {
        auto d = FindWindowData(m_hWnd);
        if (d && d->wnd == this) DestroyWindowHandle(m_hWnd);
        if (d && d->wnd == this) d->wnd = nullptr;
    }
}

namespace {
// WM_COMPAREITEM / WM_DELETEITEM go back to the control that asked.
LRESULT ReflectToItem(CWnd* self, UINT msg, WPARAM w, LPARAM l) {
    HWND item = nullptr;
    if (msg == WM_COMPAREITEM) item = reinterpret_cast<COMPAREITEMSTRUCT*>(l)->hwndItem;
    else item = reinterpret_cast<DELETEITEMSTRUCT*>(l)->hwndItem;
    if (CWnd* c = CWnd::FromHandle(item)) {
        LRESULT r = 0;
        if (c->OnChildNotify(msg, w, l, &r)) return r;
    }
    return self->Default();
}
}  // namespace

const MessageMap* CWnd::GetThisMessageMap() {
    using ThisClass = CWnd;
    static const MsgMapEntry entries[] = {
        ON_WM_DRAWITEM()
        ON_WM_MEASUREITEM()
        ON_WM_CTLCOLOR()
        ON_WM_INITMENUPOPUP()
        {kMsg, WM_COMPAREITEM, 0, 0, 0, &ReflectToItem},
        {kMsg, WM_DELETEITEM, 0, 0, 0, &ReflectToItem},
        {kEnd, 0, 0, 0, 0, nullptr}};
    static const MessageMap map = {nullptr, &entries[0]};
    return &map;
}

const MessageMap* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

CWnd* CWnd::FromHandlePermanent(HWND h) {
    auto d = FindWindowData(h);
    return d ? d->wnd : nullptr;
}

CWnd* CWnd::FromHandle(HWND h) {
    auto d = FindWindowData(h);
    if (!d) return nullptr;
    if (d->wnd) return d->wnd;
    if (!d->view) {
        const ClassInfo* ci = FindClass(d->className);
        d->view = ci && ci->makeView ? ci->makeView() : std::make_unique<CWnd>();
        d->view->m_hWnd = h;
        d->view->m_pfnSuper = d->classProc;
    }
    return d->view.get();
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCTSTR className, LPCTSTR text, DWORD style, const RECT& r,
                    CWnd* parent, UINT id) {
    if (m_hWnd) return FALSE;
    std::u16string cls = className && *className ? className : DefaultClassName();
    HWND h = CreateWindowHandle(exStyle, cls, text ? text : u"", style, r.left, r.top,
                                r.right - r.left, r.bottom - r.top, parent ? parent->m_hWnd : nullptr, id);
    if (!h) return FALSE;
    BOOL ok = TRUE;
    RunOnUiThread([&] {
        if (!Attach(h)) { ok = FALSE; return; }
        auto d = FindWindowData(h);
        m_pfnSuper = d->proc;
        d->proc = AfxWndProc;
        PreSubclassWindow();
        CREATESTRUCT cs;
        cs.lpszName = text; cs.x = r.left; cs.y = r.top; cs.cx = r.right - r.left; cs.cy = r.bottom - r.top;
        cs.hwndParent = parent ? parent->m_hWnd : nullptr; cs.style = static_cast<LONG>(style); cs.dwExStyle = exStyle;
        Dispatch(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs));
        RecalcNonClient(d);
        if (Dispatch(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
            DestroyWindowHandle(h);
            ok = FALSE;
            return;
        }
        if (!FindWindowData(h)) { ok = FALSE; return; }
        ReportGeometry(d);
        if (style & WS_VISIBLE) ShowWindow(SW_SHOW);
    });
    return ok;
}

BOOL CWnd::Attach(HWND h) {
    auto d = FindWindowData(h);
    if (!d || m_hWnd || (d->wnd && d->wnd != this)) return FALSE;
    m_hWnd = h;
    d->wnd = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (auto d = FindWindowData(h); d && d->wnd == this) d->wnd = nullptr;
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND h) {
    BOOL ok = FALSE;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || m_hWnd || d->wnd) return;
        m_hWnd = h;
        PreSubclassWindow();
        d->wnd = this;
        m_pfnSuper = d->proc;
        d->proc = AfxWndProc;
        ok = TRUE;
    });
    return ok;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    if (!parent) return FALSE;
    HWND h = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
    return h ? SubclassWindow(h) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || d->wnd != this) return;
        d->proc = m_pfnSuper;
        d->wnd = nullptr;
        m_pfnSuper = nullptr;
        m_hWnd = nullptr;
    });
    return h;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? DestroyWindowHandle(m_hWnd) : FALSE; }

LRESULT CWnd::SendMessage(UINT msg, WPARAM w, LPARAM l) const { return ::SendMessage(m_hWnd, msg, w, l); }
BOOL CWnd::PostMessage(UINT msg, WPARAM w, LPARAM l) const { return ::PostMessage(m_hWnd, msg, w, l); }

LRESULT CWnd::Default() {
    if (t_ctx.empty()) return 0;
    Ctx c = t_ctx.back();
    return DefWindowProc(c.msg, c.w, c.l);
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    LRESULT r = 0;
    if (!OnWndMsg(msg, w, l, &r)) r = DefWindowProc(msg, w, l);
    return r;
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM w, LPARAM l) {
    if (m_pfnSuper && m_pfnSuper != AfxWndProc) return CallWindowProc(m_pfnSuper, m_hWnd, msg, w, l);
    return ::DefWindowProc(m_hWnd, msg, w, l);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

namespace {
const MsgMapEntry* FindEntry(const MessageMap* map, UINT kind, UINT msg, UINT code, UINT id) {
    for (; map; map = map->base ? map->base() : nullptr) {
        for (const MsgMapEntry* e = map->entries; e && e->kind != kEnd; ++e) {
            if (e->kind != kind) continue;
            switch (kind) {
                case kMsg:
                    if (e->message == msg) return e;
                    break;
                case kMsgRange:
                    if (msg >= e->message && msg <= e->idLast) return e;
                    break;
                case kCommand:
                case kNotify:
                    if (e->code == code && id >= e->idFirst && id <= e->idLast) return e;
                    break;
                case kUpdateUi:
                    if (id >= e->idFirst && id <= e->idLast) return e;
                    break;
                case kReflectCommand:
                case kReflectNotify:
                    if (e->code == code) return e;
                    break;
                case kReflectCtlColor:
                    return e;
                default: break;
            }
        }
    }
    return nullptr;
}
}  // namespace

BOOL CWnd::OnWndMsg(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    if (msg == WM_COMMAND) {
        if (OnCommand(w, l)) { *result = 1; return TRUE; }
        return FALSE;
    }
    if (msg == WM_NOTIFY) {
        LRESULT r = 0;
        if (OnNotify(w, l, &r)) { *result = r; return TRUE; }
        return FALSE;
    }
    const MessageMap* map = GetMessageMap();
    const MsgMapEntry* e = FindEntry(map, kMsg, msg, 0, 0);
    if (!e) e = FindEntry(map, kMsgRange, msg, 0, 0);
    if (!e) return FALSE;
    *result = e->thunk(this, msg, w, l);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM w, LPARAM l) {
    HWND ctrl = reinterpret_cast<HWND>(l);
    if (ctrl) {
        if (CWnd* c = FromHandle(ctrl)) {
            LRESULT r = 0;
            if (c->OnChildNotify(WM_COMMAND, w, l, &r)) return TRUE;
        }
    }
    const MsgMapEntry* e = FindEntry(GetMessageMap(), kCommand, WM_COMMAND, HIWORD(w), LOWORD(w));
    if (!e) return FALSE;
    e->thunk(this, WM_COMMAND, w, l);
    return TRUE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM l, LRESULT* result) {
    auto* nm = reinterpret_cast<NMHDR*>(l);
    if (!nm) return FALSE;
    if (CWnd* c = FromHandle(nm->hwndFrom)) {
        if (c->OnChildNotify(WM_NOTIFY, 0, l, result)) return TRUE;
    }
    const MsgMapEntry* e = FindEntry(GetMessageMap(), kNotify, WM_NOTIFY, nm->code, static_cast<UINT>(nm->idFrom));
    // Tooltip text requests name their tool by window; handlers take id 0.
    constexpr UINT kNeedText = static_cast<UINT>(-520);
    if (!e && nm->code == kNeedText) e = FindEntry(GetMessageMap(), kNotify, WM_NOTIFY, nm->code, 0);
    if (!e) return FALSE;
    *result = e->thunk(this, WM_NOTIFY, 0, l);
    return TRUE;
}

BOOL CWnd::OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    const MessageMap* map = GetMessageMap();
    const MsgMapEntry* e = nullptr;
    if (msg == WM_COMMAND) e = FindEntry(map, kReflectCommand, msg, HIWORD(w), 0);
    else if (msg == WM_NOTIFY) {
        auto* nm = reinterpret_cast<NMHDR*>(l);
        if (nm) e = FindEntry(map, kReflectNotify, msg, nm->code, 0);
    } else if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) {
        e = FindEntry(map, kReflectCtlColor, msg, 0, 0);
        if (e) {
            LRESULT r = e->thunk(this, msg, w, l);
            if (!r) return FALSE;
            *result = r;
            return TRUE;
        }
        return FALSE;
    }
    if (!e) return FALSE;
    LRESULT r = e->thunk(this, msg, w, l);
    if (result) *result = r;
    return TRUE;
}

BOOL CWnd::RunUpdateHandler(CCmdUI* ui) {
    const MsgMapEntry* e = FindEntry(GetMessageMap(), kUpdateUi, 0, 0, ui->m_nID);
    if (!e) return FALSE;
    e->thunk(this, 0, 0, reinterpret_cast<LPARAM>(ui));
    return TRUE;
}

void CWnd::OnDrawItem(int, DRAWITEMSTRUCT* dis) {
    if (dis) {
        if (CWnd* c = FromHandle(dis->hwndItem)) {
            LRESULT r = 0;
            if (c->OnChildNotify(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(dis), &r)) return;
        }
    }
    Default();
}

void CWnd::OnMeasureItem(int id, MEASUREITEMSTRUCT* mis) {
    if (mis) {
        // The request names the control by id only; the control may sit
        // deeper than a child (a list inside a painted scroll container).
        if (CWnd* c = GetDescendantWindow(id)) {
            LRESULT r = 0;
            if (c->OnChildNotify(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(mis), &r)) return;
        }
    }
    Default();
}

HBRUSH CWnd::OnCtlColor(CDC* dc, CWnd* wnd, UINT) {
    if (wnd && wnd != this && t_ctx.size()) {
        LRESULT r = 0;
        const Ctx c = t_ctx.back();
        if (wnd->OnChildNotify(c.msg, c.w, c.l, &r)) return reinterpret_cast<HBRUSH>(r);
    }
    (void)dc;
    return reinterpret_cast<HBRUSH>(Default());
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT ms, void*) {
    UINT_PTR result = 0;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        QTimer*& t = d->timers[id];
        if (!t) {
            t = new QTimer(d->widget);
            QObject::connect(t, &QTimer::timeout, [h, id] { Dispatch(h, WM_TIMER, id, 0); });
        }
        t->start(static_cast<int>(std::max<UINT>(ms, 1)));
        result = id ? id : 1;
    });
    return result;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    BOOL ok = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d) return;
        auto it = d->timers.find(id);
        if (it == d->timers.end()) return;
        delete it->second;
        d->timers.erase(it);
        ok = TRUE;
    });
    return ok;
}

void CWnd::GetWindowRect(LPRECT r) const {
    if (!r) return;
    *r = RECT{};
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        QPoint tl = (d->style & WS_CHILD) ? d->widget->mapToGlobal(QPoint(0, 0)) : d->widget->geometry().topLeft();
        QSize s = d->widget->size();
        *r = RECT{tl.x(), tl.y(), tl.x() + s.width(), tl.y() + s.height()};
    });
}

void CWnd::GetClientRect(LPRECT r) const {
    if (!r) return;
    *r = RECT{};
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        QRect c = d->ClientRectInWindow();
        *r = RECT{0, 0, c.width(), c.height()};
    });
}

void CWnd::ClientToScreen(LPPOINT p) const {
    if (!p) return;
    CRect w;
    GetWindowRect(&w);
    auto d = FindWindowData(m_hWnd);
    if (!d) return;
    RECT in = d->Insets();
    p->x += w.left + in.left;
    p->y += w.top + in.top;
}

void CWnd::ClientToScreen(LPRECT r) const {
    if (!r) return;
    POINT a{r->left, r->top}, b{r->right, r->bottom};
    ClientToScreen(&a);
    ClientToScreen(&b);
    *r = RECT{a.x, a.y, b.x, b.y};
}

void CWnd::ScreenToClient(LPPOINT p) const {
    if (!p) return;
    CRect w;
    GetWindowRect(&w);
    auto d = FindWindowData(m_hWnd);
    if (!d) return;
    RECT in = d->Insets();
    p->x -= w.left + in.left;
    p->y -= w.top + in.top;
}

void CWnd::ScreenToClient(LPRECT r) const {
    if (!r) return;
    POINT a{r->left, r->top}, b{r->right, r->bottom};
    ScreenToClient(&a);
    ScreenToClient(&b);
    *r = RECT{a.x, a.y, b.x, b.y};
}

void CWnd::MoveWindow(int x, int y, int w, int h, BOOL repaint) {
    SetWindowPos(nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int w, int h, UINT flags) {
    BOOL ok = FALSE;
    HWND hw = m_hWnd;
    HWND insertAfter = after ? after->m_hWnd : nullptr;
    RunOnUiThread([&] {
        auto d = FindWindowData(hw);
        if (!d || !d->widget) return;
        QRect g = OuterGeometry(*d);
        if (!(flags & SWP_NOMOVE)) g.moveTopLeft(QPoint(x, y));
        if (!(flags & SWP_NOSIZE))
            g.setSize(QSize(std::max(0, w), d->maxHeight > 0 ? std::min(std::max(0, h), d->maxHeight) : std::max(0, h)));
        QPoint off;
        if (d->style & WS_CHILD) {
            if (auto p = FindWindowData(d->parent)) off = ClientOrigin(*p);
        }
        const bool resized = g.size() != d->widget->size();
        // Tracking limits bind the user's sizing only, not the program's.
        const QSize minSize = d->widget->minimumSize(), maxSize = d->widget->maximumSize();
        d->widget->setMinimumSize(0, 0);
        d->widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        d->widget->setGeometry(g.translated(off));
        d->widget->setMinimumSize(minSize.boundedTo(g.size()));
        d->widget->setMaximumSize(maxSize.expandedTo(g.size()));
        if (resized || (flags & SWP_FRAMECHANGED)) RecalcNonClient(d);
        if (!(flags & SWP_NOZORDER)) {
            if (insertAfter == HWND_TOPMOST) {
                d->widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
                d->exStyle |= WS_EX_TOPMOST;
            } else if (insertAfter == HWND_NOTOPMOST) {
                d->widget->setWindowFlag(Qt::WindowStaysOnTopHint, false);
                d->exStyle &= ~WS_EX_TOPMOST;
            } else if (!insertAfter) {
                d->widget->raise();
            } else if (auto a = FindWindowData(insertAfter); a && a->widget) {
                d->widget->stackUnder(a->widget);
            }
        }
        ReportGeometry(d);
        if (flags & SWP_SHOWWINDOW) ShowWindow(SW_SHOWNA);
        if (flags & SWP_HIDEWINDOW) ShowWindow(SW_HIDE);
        ok = TRUE;
    });
    return ok;
}

void CWnd::CenterWindow(CWnd* alternate) {
    CRect me, ref;
    GetWindowRect(&me);
    CWnd* owner = alternate ? alternate : GetOwner();
    if (owner) owner->GetWindowRect(&ref);
    else ref = CRect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    int x = ref.left + (ref.Width() - me.Width()) / 2;
    int y = ref.top + (ref.Height() - me.Height()) / 2;
    if (GetStyle() & WS_CHILD) {
        CPoint p(x, y);
        if (CWnd* parent = GetParent()) parent->ScreenToClient(&p);
        x = p.x; y = p.y;
    }
    SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CWnd::ShowWindow(int cmd) {
    BOOL wasVisible = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        QWidget* w = d->widget;
        wasVisible = !w->isHidden();
        const bool show = cmd != SW_HIDE;
        if (show != wasVisible) Dispatch(h, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
        switch (cmd) {
            case SW_HIDE: w->hide(); break;
            case SW_MINIMIZE: case SW_SHOWMINIMIZED: w->showMinimized(); break;
            case SW_MAXIMIZE: w->showMaximized(); break;
            case SW_RESTORE: case SW_SHOWNORMAL:
                if (d->style & WS_CHILD) w->show(); else w->showNormal();
                break;
            default: w->show(); break;
        }
        if (show && !(d->style & WS_CHILD) && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE) w->activateWindow();
        ReportGeometry(d);
    });
    return wasVisible;
}

BOOL CWnd::IsWindowVisible() const {
    BOOL v = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        v = d && d->widget && d->widget->isVisible();
    });
    return v;
}

BOOL CWnd::EnableWindow(BOOL enable) {
    BOOL wasDisabled = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        wasDisabled = (d->style & WS_DISABLED) != 0;
        if (enable) d->style &= ~WS_DISABLED; else d->style |= WS_DISABLED;
        d->widget->setEnabled(enable != 0);
        if (wasDisabled == (enable != 0)) Dispatch(h, WM_ENABLE, enable, 0);
        d->widget->update();
    });
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    auto d = FindWindowData(m_hWnd);
    return d && !(d->style & WS_DISABLED);
}

BOOL CWnd::IsIconic() const {
    BOOL r = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] { auto d = FindWindowData(h); r = d && d->widget && d->widget->isMinimized(); });
    return r;
}

BOOL CWnd::IsZoomed() const {
    BOOL r = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] { auto d = FindWindowData(h); r = d && d->widget && d->widget->isMaximized(); });
    return r;
}

BOOL CWnd::IsWindow() const { return ::IsWindow(m_hWnd); }

void CWnd::SetWindowText(LPCTSTR text) {
    std::u16string s = text ? text : u"";
    ::SendMessage(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.c_str()));
}

void CWnd::GetWindowText(std::u16string& text) const {
    text.clear();
    ::SendMessage(m_hWnd, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(&text));
}

std::u16string CWnd::GetWindowText() const {
    std::u16string s;
    GetWindowText(s);
    return s;
}

int CWnd::GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }

CWnd* CWnd::GetParent() const {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    return FromHandle((d->style & WS_CHILD) ? d->parent : d->owner);
}

CWnd* CWnd::SetParent(CWnd* parent) {
    CWnd* old = GetParent();
    HWND h = m_hWnd;
    HWND np = parent ? parent->m_hWnd : nullptr;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        auto pd = FindWindowData(np);
        if (!d || !d->widget || !(d->style & WS_CHILD) || !pd || !pd->widget) return;
        QRect g = OuterGeometry(*d);
        const bool hidden = d->widget->isHidden();
        d->parent = np;
        d->widget->setParent(pd->widget);
        d->widget->move(g.topLeft() + ClientOrigin(*pd));
        if (!hidden) d->widget->show();
    });
    return old;
}

CWnd* CWnd::GetOwner() const {
    auto d = FindWindowData(m_hWnd);
    return d ? FromHandle(d->owner ? d->owner : d->parent) : nullptr;
}

void CWnd::SetOwner(CWnd* owner) {
    if (auto d = FindWindowData(m_hWnd)) d->owner = owner ? owner->m_hWnd : nullptr;
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }

namespace {
// The first window below h with the id: a child with it, unless that child
// has a descendant with the same id (a container that took over the id of
// the window it wraps gives way to that window); else the children's
// descendants, depth first.
HWND DescendantWithId(HWND h, int id) {
    if (HWND c = ::GetDlgItem(h, id)) {
        if (HWND inner = DescendantWithId(c, id)) return inner;
        return c;
    }
    for (HWND c : ChildWindows(h)) {
        auto d = FindWindowData(c);
        if (!d || !(d->style & WS_CHILD)) continue;
        if (HWND found = DescendantWithId(c, id)) return found;
    }
    return nullptr;
}
}  // namespace

CWnd* CWnd::GetDescendantWindow(int id) const { return FromHandle(DescendantWithId(m_hWnd, id)); }

int CWnd::GetDlgCtrlID() const {
    auto d = FindWindowData(m_hWnd);
    return d ? static_cast<int>(d->id) : 0;
}

int CWnd::SetDlgCtrlID(int id) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return 0;
    int old = static_cast<int>(d->id);
    d->id = static_cast<UINT>(id);
    return old;
}

DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongPtr(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(GetWindowLongPtr(m_hWnd, GWL_EXSTYLE)); }

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
    BOOL ok = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d) return;
        DWORD s = (d->style & ~remove) | add;
        SetWindowLongPtr(h, GWL_STYLE, s & ~WS_VISIBLE);
        if (flags) SetWindowPos(nullptr, 0, 0, 0, 0, flags | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
        ok = TRUE;
    });
    return ok;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
    BOOL ok = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d) return;
        SetWindowLongPtr(h, GWL_EXSTYLE, (d->exStyle & ~remove) | add);
        if (flags) SetWindowPos(nullptr, 0, 0, 0, 0, flags | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
        ok = TRUE;
    });
    return ok;
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

CFont* CWnd::GetFont() const {
    return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT, 0, 0)));
}

namespace {
HWND HwndOfWidget(QWidget* w) {
    while (w) {
        if (auto* h = dynamic_cast<HostBase*>(w); h && h->hwnd) return h->hwnd;
        w = w->parentWidget();
    }
    return nullptr;
}
}  // namespace

CWnd* CWnd::SetFocus() {
    CWnd* old = GetFocus();
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (d && d->widget) d->widget->setFocus(Qt::OtherFocusReason);
    });
    return old;
}

CWnd* CWnd::GetFocus() {
    HWND h = nullptr;
    RunOnUiThread([&] { h = HwndOfWidget(QApplication::focusWidget()); });
    return FromHandle(h);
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

BOOL CWnd::SetForegroundWindow() {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (d && d->widget) { d->widget->window()->raise(); d->widget->window()->activateWindow(); }
    });
    return TRUE;
}

void CWnd::BringWindowToTop() {
    HWND h = m_hWnd;
    RunOnUiThread([&] { auto d = FindWindowData(h); if (d && d->widget) d->widget->raise(); });
}

CWnd* CWnd::GetTopLevelParent() const {
    auto d = FindWindowData(m_hWnd);
    while (d && (d->style & WS_CHILD)) d = FindWindowData(d->parent);
    return d ? FromHandle(d->hwnd) : nullptr;
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    HICON old = d->icons[big ? 1 : 0];
    d->icons[big ? 1 : 0] = icon;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto dd = FindWindowData(h);
        if (dd && dd->widget && icon && !icon->image.isNull())
            dd->widget->setWindowIcon(QIcon(QPixmap::fromImage(icon->image)));
    });
    return old;
}

HICON CWnd::GetIcon(BOOL big) const {
    auto d = FindWindowData(m_hWnd);
    return d ? d->icons[big ? 1 : 0] : nullptr;
}

int CWnd::SetWindowRgn(HRGN rgn, BOOL redraw) {
    int ok = 0;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        if (rgn && !IsLiveGdiObject(rgn, GdiObject::Region)) return;
        // The window owns the region from now on.
        if (d->region && d->region != rgn) ::DeleteObject(d->region);
        d->region = rgn;
        if (rgn) d->widget->setMask(rgn->region);
        else d->widget->clearMask();
        if (redraw) d->widget->update();
        ok = 1;
    });
    return ok;
}

int CWnd::GetWindowRgn(HRGN rgn) const {
    auto d = FindWindowData(m_hWnd);
    if (!d || !d->region || !rgn || !IsLiveGdiObject(rgn, GdiObject::Region)) return RGN_ERROR;
    rgn->region = d->region->region;
    return rgn->region.rectCount() <= 1 ? (rgn->region.isEmpty() ? NULLREGION : SIMPLEREGION) : COMPLEXREGION;
}

BOOL CWnd::SetScrollInfo(int bar, SCROLLINFO* si, BOOL redraw) {
    auto d = FindWindowData(m_hWnd);
    if (!d || !si || (bar != SB_HORZ && bar != SB_VERT)) return FALSE;
    SCROLLINFO& s = d->scroll[bar];
    if (si->fMask & SIF_RANGE) { s.nMin = si->nMin; s.nMax = si->nMax; }
    if (si->fMask & SIF_PAGE) s.nPage = si->nPage;
    if (si->fMask & SIF_POS) s.nPos = si->nPos;
    const int maxPos = s.nMax - std::max(0, static_cast<int>(s.nPage) - 1);
    s.nPos = std::clamp(s.nPos, s.nMin, std::max(s.nMin, maxPos));
    if (redraw) RedrawWindow(nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
    return s.nPos;
}

BOOL CWnd::GetScrollInfo(int bar, SCROLLINFO* si, UINT mask) const {
    auto d = FindWindowData(m_hWnd);
    if (!d || !si || (bar != SB_HORZ && bar != SB_VERT)) return FALSE;
    const SCROLLINFO& s = d->scroll[bar];
    UINT m = si->fMask ? si->fMask : mask;
    if (m & SIF_RANGE) { si->nMin = s.nMin; si->nMax = s.nMax; }
    if (m & SIF_PAGE) si->nPage = s.nPage;
    if (m & SIF_POS) si->nPos = s.nPos;
    if (m & SIF_TRACKPOS) si->nTrackPos = s.nTrackPos;
    return TRUE;
}

int CWnd::SetScrollPos(int bar, int pos, BOOL redraw) {
    SCROLLINFO si;
    si.fMask = SIF_POS;
    si.nPos = pos;
    int old = GetScrollPos(bar);
    SetScrollInfo(bar, &si, redraw);
    return old;
}

int CWnd::GetScrollPos(int bar) const {
    SCROLLINFO si;
    si.fMask = SIF_POS;
    return GetScrollInfo(bar, &si) ? si.nPos : 0;
}

void CWnd::SetScrollRange(int bar, int minPos, int maxPos, BOOL redraw) {
    SCROLLINFO si;
    si.fMask = SIF_RANGE;
    si.nMin = minPos;
    si.nMax = maxPos;
    SetScrollInfo(bar, &si, redraw);
}

void CWnd::Invalidate(BOOL erase) { InvalidateRect(nullptr, erase); }

void CWnd::InvalidateRect(LPCRECT r, BOOL erase) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return;
    QRect area;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        RECT in = d->Insets();
        QRect client(in.left, in.top, d->image.width() - in.left - in.right, d->image.height() - in.top - in.bottom);
        area = r ? QRect(r->left + in.left, r->top + in.top, r->right - r->left, r->bottom - r->top) & client : client;
        if (area.isEmpty()) return;
        d->invalid += area;
        if (erase) d->erase = true;
    }
    if (IsUiThread()) {
        if (d->widget) d->widget->update(area);
    } else if (g_uiAlive) {
        QCoreApplication::postEvent(g_dispatcher.data(), new UpdateEvent(m_hWnd, area));
    }
}

void CWnd::ValidateRect(LPCRECT r) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return;
    std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
    RECT in = d->Insets();
    if (!r) d->invalid = QRegion();
    else d->invalid -= QRect(r->left + in.left, r->top + in.top, r->right - r->left, r->bottom - r->top);
}

void CWnd::UpdateWindow() {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget || !d->widget->isVisible()) return;
        bool dirty;
        {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            dirty = !d->invalid.isEmpty() || d->ncDirty;
        }
        if (dirty || d->native) d->widget->repaint();
        if (d->native || !FindWindowData(h)) return;
        // Where the platform defers the repaint, the window still paints
        // now, into its retained image; the screen follows.
        bool nc;
        {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            nc = d->ncDirty;
            d->ncDirty = false;
            dirty = !d->invalid.isEmpty();
        }
        if (nc) Dispatch(h, WM_NCPAINT, 1, 0);
        if (dirty && FindWindowData(h)) {
            Dispatch(h, WM_PAINT, 0, 0);
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            d->invalid = QRegion();
        }
        if ((nc || dirty) && d->widget) d->widget->update();
    });
}

BOOL CWnd::RedrawWindow(LPCRECT r, CRgn* rgn, UINT flags) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return FALSE;
    if (flags & RDW_FRAME) {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        d->ncDirty = true;
    }
    if (flags & RDW_INVALIDATE) {
        if (rgn) {
            CRect box;
            rgn->GetRgnBox(&box);
            InvalidateRect(&box, (flags & RDW_ERASE) != 0);
        } else {
            InvalidateRect(r, (flags & RDW_ERASE) != 0);
        }
        if (flags & RDW_ALLCHILDREN) {
            for (HWND c : ChildWindows(m_hWnd))
                if (CWnd* cw = FromHandle(c); cw && (cw->GetStyle() & WS_CHILD)) cw->RedrawWindow(nullptr, nullptr, flags & ~RDW_UPDATENOW);
        }
    }
    if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
        UpdateWindow();
        if (flags & RDW_ALLCHILDREN)
            for (HWND c : ChildWindows(m_hWnd))
                if (CWnd* cw = FromHandle(c); cw && (cw->GetStyle() & WS_CHILD)) cw->UpdateWindow();
    } else if ((flags & RDW_FRAME) && g_uiAlive) {
        QCoreApplication::postEvent(g_dispatcher.data(), new UpdateEvent(m_hWnd, QRect()));
    }
    return TRUE;
}

namespace {
class HeapDc : public CDC {
public:
    HeapDc(HDC h) { m_hDC = h; owns_ = true; }
};
}  // namespace

CDC* CWnd::GetDC() {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    QRect c;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        RECT in = d->Insets();
        c = QRect(in.left, in.top, d->image.width() - in.left - in.right, d->image.height() - in.top - in.bottom);
    }
    return new HeapDc(CreateSurfaceDc(d, c.topLeft(), QRegion(c)));
}

CDC* CWnd::GetWindowDC() {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    QRect all;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        all = d->image.rect();
    }
    return new HeapDc(CreateSurfaceDc(d, QPoint(), QRegion(all)));
}

int CWnd::ReleaseDC(CDC* dc) {
    delete dc;
    return 1;
}

QImage CWnd::GrabImage() const {
    QImage img;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (d && d->widget) img = d->widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    });
    return img;
}

CMenu* CWnd::GetMenu() const {
    auto d = FindWindowData(m_hWnd);
    return d ? MenuFromHandle(d->menu) : nullptr;
}

QWidget* CWnd::Widget() const {
    auto d = FindWindowData(m_hWnd);
    return d ? d->widget.data() : nullptr;
}

// ---- window DCs ------------------------------------------------------------

CClientDC::CClientDC(CWnd* w) {
    if (!w) return;
    CDC* tmp = w->GetDC();
    if (!tmp) return;
    m_hDC = tmp->Detach();
    delete tmp;
    owns_ = true;
}
CClientDC::~CClientDC() = default;

CWindowDC::CWindowDC(CWnd* w) {
    if (!w) return;
    CDC* tmp = w->GetWindowDC();
    if (!tmp) return;
    m_hDC = tmp->Detach();
    delete tmp;
    owns_ = true;
}
CWindowDC::~CWindowDC() = default;

CPaintDC::CPaintDC(CWnd* w) : wnd_(w) {
    if (!w) return;
    auto d = FindWindowData(w->m_hWnd);
    if (!d) return;
    CDC* tmp = w->GetDC();
    if (!tmp) return;
    m_hDC = tmp->Detach();
    delete tmp;
    owns_ = true;
    bool erase;
    QRect box;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        erase = d->erase;
        d->erase = false;
        RECT in = d->Insets();
        box = d->invalid.boundingRect().translated(-in.left, -in.top);
        d->invalid = QRegion();
    }
    m_ps.hdc = m_hDC;
    m_ps.rcPaint = RECT{box.left(), box.top(), box.left() + box.width(), box.top() + box.height()};
    m_ps.fErase = TRUE;
    if (erase) m_ps.fErase = Dispatch(w->m_hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(m_hDC), 0) ? FALSE : TRUE;
}

CPaintDC::~CPaintDC() = default;
