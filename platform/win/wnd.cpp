// Windows: the handle registry and window classes, making and destroying
// windows, the geometry they report, and the window object's own state
// (position, visibility, text, family, style, font, focus, icons, region,
// scroll state).
#include "platform/win/wnd.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>

#include "platform/win/hand_over.h"
#include "platform/win/resources.h"
#include "platform/win/wnd_p.h"

// Null here means "raise" to SetWindowPos, and the two negative values are told apart there by
// comparison. They cannot clash with real windows, because handles count up from 0x10004.
HWND const HWND_TOP = nullptr;
HWND const HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));

// One struct serves both handle kinds: cursors from CursorFor use the shape, icons from LoadIcon
// use the image.
struct HCURSOR__ {
    Qt::CursorShape shape = Qt::ArrowCursor;
    QImage image;  // icons
};

namespace qpwin {

// ---- registry ------------------------------------------------------------

std::mutex g_regMutex;
// Never destroyed. A process can end with windows still open (Qt ends it
// with exit(1) when the X display is lost): the registry, and what those
// windows own (their regions), then stay reachable to the end like the
// windows themselves, and no destructor that runs at exit finds it gone.
std::unordered_map<HWND, std::shared_ptr<WindowData>>& g_windows =
    *new std::unordered_map<HWND, std::shared_ptr<WindowData>>();
// Raised by 4 before use and under g_regMutex, so the first window gets 0x10004 and the next
// 0x10008. Handles grow with creation, and ChildWindows and FindWindow rely on this when they sort
// by handle to get oldest first.
uintptr_t g_nextHandle = 0x10000;

std::mutex g_classMutex;
// Keys are stored in lower case. FindClass returns pointers into this map after the lock is gone,
// which works because map nodes do not move when other classes are added; a container that
// relocates its elements would break that.
std::map<std::u16string, ClassInfo> g_classes;

// Folds the ASCII letters only, so the result does not depend on the locale: "QpWND" becomes
// "qpwnd", while accented letters stay as they are.
std::u16string Lower(std::u16string s) {
    for (auto& c : s) if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// A separate stack for each thread. SetCursor reads the last entry to learn which window it acts
// on.
thread_local std::vector<Ctx> t_ctx;

// ---- windows -------------------------------------------------------------

std::shared_ptr<WindowData> FindWindowData(HWND h) {
    if (!h) return nullptr;
    // The mutex is not recursive, so this must not be called by code that already holds
    // g_regMutex. The caller gets its own reference: the record stays valid after
    // DestroyWindowHandle erases it from the table, but its widget may be gone, which is why
    // callers test both.
    std::lock_guard<std::mutex> lk(g_regMutex);
    auto it = g_windows.find(h);
    return it == g_windows.end() ? nullptr : it->second;
}

// Returns a snapshot in creation order, taken under the lock, so callers can destroy or move
// windows while they walk it. It holds owned top-level windows as well as true children; callers
// that want children only must test WS_CHILD themselves.
std::vector<HWND> ChildWindows(HWND h) {
    std::vector<std::pair<uintptr_t, HWND>> out;
    std::lock_guard<std::mutex> lk(g_regMutex);
    for (auto& kv : g_windows)
        if (kv.second->parent == h || (kv.second->owner == h && !(kv.second->style & WS_CHILD)))
            out.push_back({reinterpret_cast<uintptr_t>(kv.first), kv.first});
    // The hash map has no useful order, so sorting by handle value is what makes the result
    // repeatable.
    std::sort(out.begin(), out.end());
    std::vector<HWND> r;
    for (auto& p : out) r.push_back(p.second);
    return r;
}

// Registering a name again, in whatever case, overwrites the earlier entry in place, and pointers
// returned by FindClass then see the new contents.
void RegisterClass(const std::u16string& name, ClassInfo info) {
    std::lock_guard<std::mutex> lk(g_classMutex);
    g_classes[Lower(name)] = std::move(info);
}

const ClassInfo* FindClass(const std::u16string& name) {
    std::lock_guard<std::mutex> lk(g_classMutex);
    // An empty name stands for the base class QpWnd, the same default that CreateWindowHandle
    // records in the window.
    auto it = g_classes.find(Lower(name.empty() ? std::u16string(u"QpWnd") : name));
    return it == g_classes.end() ? nullptr : &it->second;
}

// The offset from the window's outer corner to its client area. It follows from the insets, so
// code that changes a style must read it before the change to know how far the children have to
// move.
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
        // Qt places a child relative to the parent's outer corner, but callers count from the
        // parent's client area. With parent insets of 4 left and 23 top, a widget at (14, 33) is
        // reported at (10, 10).
        if (auto p = FindWindowData(d.parent)) g.translate(-ClientOrigin(*p));
    }
    return g;
}

// Keeps the old picture at the top left and leaves newly gained area black, so the window has
// something to show until it is painted again.
void ResizeImage(WindowData& d, QSize s) {
    std::lock_guard<std::recursive_mutex> lk(d.imgMutex);
    if (d.image.size() == s) return;
    // A QImage with a zero side is null and cannot be painted on, so each side is at least 1.
    QImage img(std::max(1, s.width()), std::max(1, s.height()), QImage::Format_RGB32);
    img.fill(Qt::black);
    if (!d.image.isNull()) {
        QPainter p(&img);
        p.drawImage(0, 0, d.image);
    }
    d.image = img;
}

// WM_MOVE / WM_SIZE when the geometry differs from what was reported.
void ReportGeometry(const std::shared_ptr<WindowData>& d, UINT sizeKind) {
    if (!d->widget) return;
    QRect g = OuterGeometry(*d);
    QRect c = d->ClientRectInWindow();
    // Moves are reported by the client area's corner, not the outer one, so a change of insets
    // alone also counts as a move.
    QPoint clientPos = g.topLeft() + c.topLeft();
    if (clientPos != d->reportedPos) {
        // Stored before the message goes out, so a handler that causes another report does not get
        // the same position again.
        d->reportedPos = clientPos;
        Dispatch(d->hwnd, WM_MOVE, 0, MAKELPARAM(clientPos.x(), clientPos.y()));
    }
    // The widget's real state overrides the kind the caller passed in.
    if (d->widget->isMinimized()) sizeKind = SIZE_MINIMIZED;
    else if (d->widget->isMaximized()) sizeKind = SIZE_MAXIMIZED;
    // For a minimised or maximised window WM_SIZE goes out on each call, even at an unchanged
    // size. The changed flag below keeps such calls from invalidating the whole window.
    if (g.size() != d->reportedSize || c.size() != d->reportedClient || sizeKind != SIZE_RESTORED) {
        const bool changed = g.size() != d->reportedSize || c.size() != d->reportedClient;
        d->reportedSize = g.size();
        d->reportedClient = c.size();
        // The image gets its new size before WM_SIZE is sent, so a handler that draws finds room
        // for the full window.
        ResizeImage(*d, g.size());
        if (changed) {
            // The lock covers only the dirty state and ends before Dispatch, so no handler runs
            // while this function holds it.
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            d->invalid = QRegion(QRect(QPoint(0, 0), g.size()));
            d->erase = true;
            d->ncDirty = true;
        }
        Dispatch(d->hwnd, WM_SIZE, sizeKind, MAKELPARAM(c.width(), c.height()));
    }
}

// Keeps the children's client coordinates when the frame changes. If the origin goes from (0, 0)
// to (2, 2), each child widget moves by (2, 2). Owned windows are skipped, as their position is in
// screen coordinates.
void PlaceChildrenAfterInsetChange(WindowData& d, QPoint oldOrigin) {
    QPoint delta = ClientOrigin(d) - oldOrigin;
    if (delta.isNull()) return;
    for (HWND c : ChildWindows(d.hwnd)) {
        auto cd = FindWindowData(c);
        if (cd && cd->widget && (cd->style & WS_CHILD)) cd->widget->move(cd->widget->pos() + delta);
    }
}

HBRUSH SysColorBrush(COLORREF c) {
    static std::mutex m;
    // Stock brushes live as long as the process: the table that holds them
    // is never destroyed, so they stay reachable to the end.
    static auto* brushes = new std::map<COLORREF, HBRUSH>;
    std::lock_guard<std::mutex> lk(m);
    // A reference into the map, so the brush made below is stored at once and later calls for the
    // same colour share it.
    auto& b = (*brushes)[c];
    if (!b) {
        b = ::CreateSolidBrush(c);
        b->stock = true;
    }
    return b;
}

// Builds the record and a hidden widget, but sends no creation messages itself. CWnd::CreateEx
// does that afterwards, once its own window procedure is in place. Returns null for an unknown
// class or a child without a live parent, in both cases before anything is registered.
HWND CreateWindowHandle(DWORD exStyle, const std::u16string& className, const std::u16string& text,
                        DWORD style, int x, int y, int w, int h, HWND parent, UINT id,
                        CREATESTRUCT* cs) {
    InitUiThread();
    if (!IsUiThread()) {
        HWND r = nullptr;
        // Widgets may be created only on the UI thread, so the call repeats itself there. The
        // captures by reference rely on RunOnUiThread returning after the lambda has finished.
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
        // Registered before the widget is made, so the handle can already be looked up while
        // makeWidget runs.
        g_windows[d->hwnd] = d;
    }
    d->className = className.empty() ? std::u16string(u"QpWnd") : className;
    d->native = ci->native;
    d->dialog = ci->dialog;
    d->proc = d->classProc = ci->proc;
    // WS_VISIBLE is kept out of the stored style. GetWindowLongPtr works it out from the widget,
    // so the two cannot disagree.
    d->style = style & ~WS_VISIBLE;
    d->exStyle = exStyle;
    d->id = id;
    d->font = nullptr;
    QWidget* qparent = nullptr;
    // A child hangs below the parent's own widget. Any other window with a valid parent handle
    // becomes an owned window: it records the handle given, but its Qt parent is the top-level
    // window around that handle.
    if (style & WS_CHILD) {
        d->parent = parent;
        qparent = pd->widget;
    } else if (pd && pd->widget) {
        d->owner = parent;
        qparent = pd->widget->window();
    }
    QWidget* widget = ci->makeWidget(*d, qparent);
    d->widget = widget;
    // Null when the widget made by the class is not a HostBase, so users of host must test it.
    d->host = dynamic_cast<HostBase*>(widget);
    if (!(style & WS_CHILD)) {
        // An owned window stays above its owner, modal or not, and is
        // minimised with it. The window system keeps a window so when it is
        // transient for another (WM_TRANSIENT_FOR), and Qt marks a window
        // transient for its parent only when it is of the dialog type.
        const Qt::WindowFlags type = qparent ? Qt::Dialog : Qt::Window;
        // Qt::Widget has the value 0 and adds no flag in the case that is not topmost. The flags
        // come before the geometry and the hiding below, since changing them can reset the
        // widget's window state.
        widget->setWindowFlags(type | Qt::FramelessWindowHint |
                               ((exStyle & WS_EX_TOPMOST) ? Qt::WindowStaysOnTopHint : Qt::Widget));
        widget->setWindowTitle(QString::fromStdU16String(text));
    }
    // Windows that are not native promise to paint every pixel, so Qt does not clear the
    // background first, which would flicker.
    widget->setAttribute(Qt::WA_OpaquePaintEvent, !d->native);
    // Hidden until shown: a child would otherwise appear with its parent.
    widget->setVisible(false);
    if (style & WS_DISABLED) widget->setEnabled(false);
    // The reverse of OuterGeometry: x of 10 in a parent with a left inset of 4 puts the child
    // widget at 14.
    QPoint off = pd && (style & WS_CHILD) ? ClientOrigin(*pd) : QPoint();
    int height = std::max(0, h);
    // Negative sizes have become 0 by now. A positive maxHeight is a cap: with a cap of 200 a
    // request for 300 gives 200. Zero means no cap.
    if (d->maxHeight > 0) height = std::min(height, d->maxHeight);
    widget->setGeometry(QRect(QPoint(x, y) + off, QSize(std::max(0, w), height)));
    ResizeImage(*d, widget->size());
    if (d->onSetText) d->onSetText(text);
    // Takes the values when the caller passed no structure. In the caller's structure the name
    // points into the record's own text, so it holds only until that text changes or the record
    // goes.
    CREATESTRUCT local;
    CREATESTRUCT* c = cs ? cs : &local;
    c->lpszName = d->text.c_str(); c->x = x; c->y = y; c->cx = w; c->cy = h;
    c->hwndParent = parent; c->style = static_cast<LONG>(style); c->dwExStyle = exStyle;
    (void)c;
    return d->hwnd;
}

// Tears a window down in a fixed order: WM_DESTROY to the window, then its children and owned
// windows, then WM_NCDESTROY, then the handle itself. Handlers of both messages can therefore
// still look the window up.
BOOL DestroyWindowHandle(HWND h) {
    if (!IsUiThread()) {
        BOOL r = FALSE;
        RunOnUiThread([&] { r = DestroyWindowHandle(h); });
        return r;
    }
    auto d = FindWindowData(h);
    // A handler may ask to destroy the same window again. The flag turns that nested call into a
    // plain FALSE instead of a second teardown.
    if (!d || d->destroying) return FALSE;
    d->destroying = true;
    if (CaptureWindow() == h) ReleaseCaptureWindow();
    Dispatch(h, WM_DESTROY, 0, 0);
    // Works on a snapshot, since each call removes entries from the table. A window that a handler
    // has destroyed meanwhile just yields FALSE.
    for (HWND c : ChildWindows(h)) DestroyWindowHandle(c);
    for (auto& kv : d->timers) delete kv.second;
    d->timers.clear();
    if (d->widget && QWidget::mouseGrabber() == d->widget) d->widget->releaseMouse();
    Dispatch(h, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lk(g_regMutex);
        // From here on the handle finds nothing. The local reference d keeps the record alive for
        // the rest of the cleanup.
        g_windows.erase(h);
    }
    // The widget outlives the handle for a while, so its link is cut here and HwndOfWidget passes
    // over it.
    if (d->host) d->host->hwnd = nullptr;
    if (d->widget) {
        d->widget->hide();
        // Deleted later, not now, because this call may come from inside one of the widget's own
        // event handlers.
        d->widget->deleteLater();
    }
    if (d->region) ::DeleteObject(d->region);
    d->region = nullptr;
    // Both links between object and window are cut before PostNcDestroy, because an override may
    // delete the object. Nothing may touch obj after that call.
    CWnd* obj = d->wnd;
    d->wnd = nullptr;
    if (d->view) d->view->m_hWnd = nullptr;
    if (obj) {
        obj->m_hWnd = nullptr;
        obj->PostNcDestroy();
    }
    return TRUE;
}

// Disabling a widget in Qt also disables the windows parented to it, so this switches the direct
// ones back on. Those with WA_ForceDisabled were disabled in their own right and stay so.
void KeepOwnedWindowsEnabled(QWidget* w) {
    if (!w || !w->isWindow()) return;
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (c && c->isWindow() && !c->testAttribute(Qt::WA_ForceDisabled)) c->setEnabled(true);
    }
}

// Packs the control's id into the low word and the code into the high word: id 5 with code 1 gives
// 0x00010005. Only windows with a parent report; an owner is not told.
void NotifyParent(HWND ctrl, UINT code) {
    auto d = FindWindowData(ctrl);
    if (!d || !d->parent) return;
    Dispatch(d->parent, WM_COMMAND, MAKEWPARAM(static_cast<int>(d->id), static_cast<int>(code)),
             reinterpret_cast<LPARAM>(ctrl));
}

// Returns a reference, so the caller can replace the saved procedure as well as read it.
struct WndAccess {
    static WNDPROC& Super(CWnd* w) { return w->m_pfnSuper; }
};

}  // namespace qpwin

using namespace qpwin;

BOOL IsWindow(HWND h) { return FindWindowData(h) != nullptr; }

LONG_PTR GetWindowLongPtr(HWND h, int index) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    switch (index) {
        // Not hidden means the window itself was shown, even if a parent is hidden.
        // IsWindowVisible is stricter and needs the parents shown too.
        case GWL_STYLE: return static_cast<LONG_PTR>(d->style | ((d->widget && !d->widget->isHidden()) ? WS_VISIBLE : 0));
        case GWL_EXSTYLE: return d->exStyle;
        case GWL_ID: return d->id;
        case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(d->proc);
        case GWLP_USERDATA: return d->userData;
        default: return 0;
    }
}

// Returns the previous value; 0 may also mean an unknown handle or index. Changing a style moves
// the children but does not recompute the frame or send WM_SIZE: for that, follow with
// SetWindowPos and SWP_FRAMECHANGED.
LONG_PTR SetWindowLongPtr(HWND h, int index, LONG_PTR value) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    LONG_PTR old = GetWindowLongPtr(h, index);
    switch (index) {
        case GWL_STYLE: {
            // Read before the style changes, because the insets depend on the style and the old
            // origin could not be recovered afterwards.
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

// Searches windows without WS_CHILD. A null argument matches anything; class names ignore ASCII
// case, while the text must match exactly. With several matches the oldest window wins.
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
        // Looks at direct children only, oldest first, so with duplicate ids the first one created
        // is returned. The cast lets an id stored as 0xFFFFFFFF match -1.
        if (d && (d->style & WS_CHILD) && static_cast<int>(d->id) == id) return c;
    }
    return nullptr;
}

// Apart from the screen size these are fixed numbers, not read from the desktop's theme. An index
// without a case gives 0.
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
    // One entry for each shape, made on first use. Map nodes keep their address, so the returned
    // handle stays good as more shapes are added.
    auto& c = cursors[static_cast<int>(s)];
    c.shape = s;
    return &c;
}
}  // namespace

// LoadCursor compares these by address, not by text. Callers must pass the constants themselves;
// another string that reads "hand" may end up as the arrow.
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

// Acts on the window in the last entry of this thread's context stack, and does nothing when the
// stack is empty. The result is null either way, so it cannot be used to restore an earlier
// cursor.
HCURSOR SetCursor(HCURSOR c) {
    if (!c || t_ctx.empty()) return nullptr;
    SetWidgetCursor(t_ctx.back().h, c->shape);
    return nullptr;
}

// Icons are cached by id and owned by the cache, so callers must not delete them. A failed load
// returns null and leaves the slot empty, and the next call looks for the file again.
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
        // Dropping the entry keeps an unreadable image from being handed out as a valid icon
        // later.
        if (slot->image.isNull()) { slot.reset(); return nullptr; }
    }
    return slot.get();
}

void PostQuitMessage(int code) {
    // The code is captured by value because the posted call can run after this function has
    // returned. Without an application object there is no loop to end, and the call does nothing.
    if (QCoreApplication::instance()) qpwin::PostCall(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); });
}

HWND GetDesktopWindow() { return nullptr; }

// ---- CWnd ------------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (m_hWnd) {
        auto d = FindWindowData(m_hWnd);
        // Only the attached object takes its window down with it. A view made by FromHandle also
        // has a handle, but the record's wnd does not point to it, so deleting a view leaves the
        // window alone.
        if (d && d->wnd == this) DestroyWindowHandle(m_hWnd);
        // Still linked when the destroy call returned early because a teardown was already
        // running. Clearing the link stops that teardown from using a deleted object.
        if (d && d->wnd == this) d->wnd = nullptr;
    }
}

// Gives the attached object or null. Unlike FromHandle it does not make a view.
CWnd* CWnd::FromHandlePermanent(HWND h) {
    auto d = FindWindowData(h);
    return d ? d->wnd : nullptr;
}

CWnd* CWnd::FromHandle(HWND h) {
    auto d = FindWindowData(h);
    if (!d) return nullptr;
    if (d->wnd) return d->wnd;
    // A window without an attached object gets one view, made on demand and kept in the record, so
    // repeated calls return the same pointer. The record owns it. Since wnd stays null, a real
    // object can still attach later.
    if (!d->view) {
        const ClassInfo* ci = FindClass(d->className);
        d->view = ci && ci->makeView ? ci->makeView() : std::make_unique<CWnd>();
        d->view->m_hWnd = h;
        d->view->m_pfnSuper = d->classProc;
    }
    return d->view.get();
}

// Creates the window, ties this object to it and runs the creation messages, all before returning.
// FALSE means that no usable window is left.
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
        // The old procedure is saved and AfxWndProc installed before the first message, so this
        // object's handlers see WM_NCCREATE and WM_CREATE.
        m_pfnSuper = d->proc;
        d->proc = AfxWndProc;
        PreSubclassWindow();
        // Lives on the stack for the two messages only; a handler must copy what it wants to keep.
        CREATESTRUCT cs;
        cs.lpszName = text; cs.x = r.left; cs.y = r.top; cs.cx = r.right - r.left; cs.cy = r.bottom - r.top;
        cs.hwndParent = parent ? parent->m_hWnd : nullptr; cs.style = static_cast<LONG>(style); cs.dwExStyle = exStyle;
        Dispatch(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs));
        // Done before WM_CREATE, so a handler that reads the client area or places children works
        // with the final insets.
        RecalcNonClient(d);
        // A handler vetoes creation with -1. Destroying the window runs PostNcDestroy, which may
        // delete this object, so only locals are used from there on.
        if (Dispatch(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
            DestroyWindowHandle(h);
            ok = FALSE;
            return;
        }
        // A WM_CREATE handler can destroy the window and still not return -1, so the handle is
        // looked up again before going on.
        if (!FindWindowData(h)) { ok = FALSE; return; }
        // The first WM_MOVE and WM_SIZE come after WM_CREATE, when the handler has made its
        // children, and before the window is shown.
        ReportGeometry(d);
        if (style & WS_VISIBLE) ShowWindow(SW_SHOW);
    });
    return ok;
}

BOOL CWnd::Attach(HWND h) {
    auto d = FindWindowData(h);
    // Refuses when this object already has a window or another object holds that one. A view does
    // not count as a holder. The window procedure stays as it is; SubclassWindow is the call that
    // replaces it.
    if (!d || m_hWnd || (d->wnd && d->wnd != this)) return FALSE;
    m_hWnd = h;
    d->wnd = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    // Only the link is cut. The window lives on with its current procedure, and this object's
    // destructor no longer destroys it.
    if (auto d = FindWindowData(h); d && d->wnd == this) d->wnd = nullptr;
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND h) {
    BOOL ok = FALSE;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || m_hWnd || d->wnd) return;
        // Set before PreSubclassWindow so that an override can use the window. The record points
        // back only afterwards, so during the hook FromHandle does not yet return this object.
        m_hWnd = h;
        PreSubclassWindow();
        d->wnd = this;
        // Saves the procedure in force now, not the class's own, so UnsubclassWindow restores
        // exactly what was there.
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
        // Does nothing unless this object is the one attached. The handle held on entry is
        // returned in both cases.
        if (!d || d->wnd != this) return;
        d->proc = m_pfnSuper;
        d->wnd = nullptr;
        m_pfnSuper = nullptr;
        m_hWnd = nullptr;
    });
    return h;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? DestroyWindowHandle(m_hWnd) : FALSE; }

void CWnd::GetWindowRect(LPRECT r) const {
    if (!r) return;
    *r = RECT{};
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        // A child's geometry is relative to its parent, so it has to be mapped to the screen; a
        // top-level window's is in screen coordinates already.
        QPoint tl = (d->style & WS_CHILD) ? d->widget->mapToGlobal(QPoint(0, 0)) : d->widget->geometry().topLeft();
        // Right and bottom lie one past the last pixel: a window at 100 with width 50 ends at 150,
        // where QRect::right() would say 149.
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
        // Only the size is used, since a client rectangle starts at (0, 0) by definition.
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
    // The outer corner plus the insets gives the client corner. With a window at (100, 50) and
    // insets of 4 and 23, the point (10, 10) becomes (114, 83). For a window that no longer exists
    // the point is left unchanged.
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
    // Exact inverse of ClientToScreen: (114, 83) goes back to (10, 10) in the same window.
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
    // SWP_NOZORDER is needed because a null first argument would otherwise raise the window.
    SetWindowPos(nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// Positions are screen coordinates for top-level windows and parent client coordinates for
// children. A null after raises the window unless SWP_NOZORDER is given. It ends by reporting the
// geometry, so WM_MOVE and WM_SIZE go out before it returns.
BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int w, int h, UINT flags) {
    BOOL ok = FALSE;
    HWND hw = m_hWnd;
    HWND insertAfter = after ? after->m_hWnd : nullptr;
    RunOnUiThread([&] {
        auto d = FindWindowData(hw);
        if (!d || !d->widget) return;
        // Starting from the current rectangle lets SWP_NOMOVE and SWP_NOSIZE simply leave their
        // half untouched.
        QRect g = OuterGeometry(*d);
        if (!(flags & SWP_NOMOVE)) g.moveTopLeft(QPoint(x, y));
        if (!(flags & SWP_NOSIZE))
            g.setSize(QSize(std::max(0, w), d->maxHeight > 0 ? std::min(std::max(0, h), d->maxHeight) : std::max(0, h)));
        QPoint off;
        if (d->style & WS_CHILD) {
            if (auto p = FindWindowData(d->parent)) off = ClientOrigin(*p);
        }
        // Must be worked out before setGeometry, which makes the two sizes equal.
        const bool resized = g.size() != d->widget->size();
        // Tracking limits bind the user's sizing only, not the program's.
        const QSize minSize = d->widget->minimumSize(), maxSize = d->widget->maximumSize();
        // Qt clips setGeometry to these limits, so they are lifted first and put back below.
        d->widget->setMinimumSize(0, 0);
        d->widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        d->widget->setGeometry(g.translated(off));
        // The limits return widened to include the new size, or Qt would resize the window at
        // once. With a minimum of 200x100 and a new size of 150x120, the minimum becomes 150x100.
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
                // Inserting after a window means lying directly below it. Qt can do this only
                // between widgets with the same parent.
                d->widget->stackUnder(a->widget);
            }
        }
        ReportGeometry(d);
        // SW_SHOWNA shows the window without activating it.
        if (flags & SWP_SHOWWINDOW) ShowWindow(SW_SHOWNA);
        if (flags & SWP_HIDEWINDOW) ShowWindow(SW_HIDE);
        ok = TRUE;
    });
    return ok;
}

void CWnd::CenterWindow(CWnd* alternate) {
    CRect me, ref;
    GetWindowRect(&me);
    // Centres on the alternate if given, else on the owner, which for a child without one is its
    // parent, else on the screen.
    CWnd* owner = alternate ? alternate : GetOwner();
    if (owner) owner->GetWindowRect(&ref);
    else ref = CRect(0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    // With a reference at 100 of width 800 and a window of width 300, x is 100 + 500 / 2 = 350. A
    // window wider than the reference starts left of it.
    int x = ref.left + (ref.Width() - me.Width()) / 2;
    int y = ref.top + (ref.Height() - me.Height()) / 2;
    // The result so far is in screen coordinates, but SetWindowPos expects a child's position in
    // the parent's client area.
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
        // Sent before the change and only when the visibility really flips, so showing a visible
        // window again is silent.
        if (show != wasVisible) Dispatch(h, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
        switch (cmd) {
            case SW_HIDE: w->hide(); break;
            case SW_MINIMIZE: case SW_SHOWMINIMIZED: w->showMinimized(); break;
            case SW_MAXIMIZE: w->showMaximized(); break;
            case SW_RESTORE: case SW_SHOWNORMAL:
                // showNormal also clears the minimised or maximised state, which applies to
                // top-level windows; a child is just shown.
                if (d->style & WS_CHILD) w->show(); else w->showNormal();
                break;
            default: w->show(); break;
        }
        // Top-level windows take the activation unless the command asks for none. Children never
        // do.
        if (show && !(d->style & WS_CHILD) && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE) w->activateWindow();
        // Minimising, maximising and restoring can change the size without passing through
        // SetWindowPos, so it is reported here.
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
        // Taken from the window's own style, not from the widget, because Qt also counts a widget
        // as disabled when its parent is.
        wasDisabled = (d->style & WS_DISABLED) != 0;
        if (enable) d->style &= ~WS_DISABLED; else d->style |= WS_DISABLED;
        d->widget->setEnabled(enable != 0);
        // A modal dialog disables its owner: the dialog itself stays usable.
        if (!enable) KeepOwnedWindowsEnabled(d->widget);
        // True only on a real change: a disabled window being enabled, or an enabled one being
        // disabled. Repeating the current state sends nothing.
        if (wasDisabled == (enable != 0)) Dispatch(h, WM_ENABLE, enable, 0);
        d->widget->update();
    });
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    auto d = FindWindowData(m_hWnd);
    // Looks at the window's own flag only; a window inside a disabled parent still counts as
    // enabled.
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
    // A null text becomes the empty string. The copy stays alive until the message has been
    // handled, so a handler must not keep the pointer.
    std::u16string s = text ? text : u"";
    ::SendMessage(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.c_str()));
}

// In this WM_GETTEXT the LPARAM is a pointer to a std::u16string, not to a character buffer, and
// handlers must treat it so. The text is cleared first, so a window that does not answer gives an
// empty string.
void CWnd::GetWindowText(std::u16string& text) const {
    text.clear();
    ::SendMessage(m_hWnd, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(&text));
}

std::u16string CWnd::GetWindowText() const {
    std::u16string s;
    GetWindowText(s);
    return s;
}

// Fetches the whole text to count it. The result is in UTF-16 units, so a character outside the
// basic plane counts as 2.
int CWnd::GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }

CWnd* CWnd::GetParent() const {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    // For a top-level window the owner stands in for the parent.
    return FromHandle((d->style & WS_CHILD) ? d->parent : d->owner);
}

CWnd* CWnd::SetParent(CWnd* parent) {
    CWnd* old = GetParent();
    HWND h = m_hWnd;
    HWND np = parent ? parent->m_hWnd : nullptr;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        auto pd = FindWindowData(np);
        // Only a child can move, and only to a living parent window; null is refused. The old
        // parent is returned even then, so the result does not show whether anything changed.
        if (!d || !d->widget || !(d->style & WS_CHILD) || !pd || !pd->widget) return;
        // Read before the parent is switched, since it is worked out from the old parent's insets.
        // The child keeps its client coordinates in the new parent.
        QRect g = OuterGeometry(*d);
        // QWidget::setParent hides the widget, so the state is remembered and restored at the end.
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
    // Changes the recorded handle only; the Qt parent, which decides the stacking, stays the same.
    // With null, GetOwner falls back to the parent.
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
        // ChildWindows also lists owned windows, and the search must not wander into those.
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
        // A bit in both masks ends up set, because adding comes last.
        DWORD s = (d->style & ~remove) | add;
        SetWindowLongPtr(h, GWL_STYLE, s & ~WS_VISIBLE);
        // With flags of 0 only the stored style and the children's positions change. Passing
        // SWP_FRAMECHANGED makes SetWindowPos recompute the frame.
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
    // The font goes through a message, so a window procedure can see or replace the handling. A
    // null font is passed on as a null handle.
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

CFont* CWnd::GetFont() const {
    return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT, 0, 0)));
}

namespace {
// The focus may sit on an inner Qt widget without a handle of its own, so this climbs to the
// nearest host that has one. Hosts whose window is already destroyed have a null handle and are
// skipped.
HWND HwndOfWidget(QWidget* w) {
    while (w) {
        if (auto* h = dynamic_cast<HostBase*>(w); h && h->hwnd) return h->hwnd;
        w = w->parentWidget();
    }
    return nullptr;
}
}  // namespace

CWnd* CWnd::SetFocus() {
    // Must be read before the focus moves; it is the return value.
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
    // Null when no widget of this application has the focus, or when it lies outside the
    // registered windows.
    RunOnUiThread([&] { h = HwndOfWidget(QApplication::focusWidget()); });
    return FromHandle(h);
}

BOOL CWnd::SetForegroundWindow() {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        // Acts on the top-level window around this one, whereas BringWindowToTop raises only the
        // window itself.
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
    // Slot 0 holds the small icon and slot 1 the big one. Both feed the same Qt window icon, so
    // the last one set is shown. A null icon is recorded but leaves the displayed one in place.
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

// On success the window takes ownership, and a null region removes the shape. On failure, result
// 0, the region still belongs to the caller. Handing in the region already set must not delete it
// first, hence the comparison below.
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
    // Copies the shape into the caller's region, so the window keeps its own and the caller
    // remains responsible for rgn.
    rgn->region = d->region->region;
    // No rectangles means an empty region, one a simple region, more than one a complex region.
    return rgn->region.rectCount() <= 1 ? (rgn->region.isEmpty() ? NULLREGION : SIMPLEREGION) : COMPLEXREGION;
}

BOOL CWnd::SetScrollInfo(int bar, SCROLLINFO* si, BOOL redraw) {
    auto d = FindWindowData(m_hWnd);
    if (!d || !si || (bar != SB_HORZ && bar != SB_VERT)) return FALSE;
    SCROLLINFO& s = d->scroll[bar];
    // Fields not named in the mask keep their earlier values.
    if (si->fMask & SIF_RANGE) { s.nMin = si->nMin; s.nMax = si->nMax; }
    if (si->fMask & SIF_PAGE) s.nPage = si->nPage;
    if (si->fMask & SIF_POS) s.nPos = si->nPos;
    // The last position at which a full page still fits: with a range of 0 to 99 and a page of 10
    // it is 90. A page of 0 or 1 allows the full range.
    const int maxPos = s.nMax - std::max(0, static_cast<int>(s.nPage) - 1);
    // A page larger than the range would put the upper limit below nMin, which std::clamp does not
    // allow. With a range of 0 to 5 and a page of 20, maxPos is -14 and the limit becomes 0.
    s.nPos = std::clamp(s.nPos, s.nMin, std::max(s.nMin, maxPos));
    if (redraw) RedrawWindow(nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
    // The result is the position after clamping, so 0 can be a valid position as well as a
    // refusal.
    return s.nPos;
}

BOOL CWnd::GetScrollInfo(int bar, SCROLLINFO* si, UINT mask) const {
    auto d = FindWindowData(m_hWnd);
    if (!d || !si || (bar != SB_HORZ && bar != SB_VERT)) return FALSE;
    const SCROLLINFO& s = d->scroll[bar];
    // The mask inside the structure wins; the argument counts only when that one is 0. Fields that
    // are not asked for stay untouched.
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
    // Read before the change, since this is what the caller gets back.
    int old = GetScrollPos(bar);
    SetScrollInfo(bar, &si, redraw);
    return old;
}

int CWnd::GetScrollPos(int bar) const {
    SCROLLINFO si;
    si.fMask = SIF_POS;
    // An unknown window or bar yields 0, which looks the same as a bar at position 0.
    return GetScrollInfo(bar, &si) ? si.nPos : 0;
}

void CWnd::SetScrollRange(int bar, int minPos, int maxPos, BOOL redraw) {
    SCROLLINFO si;
    si.fMask = SIF_RANGE;
    si.nMin = minPos;
    si.nMax = maxPos;
    // The stored position is clamped to the new range along the way: with a page of 10, position
    // 80 and a new range of 0 to 50 give 41.
    SetScrollInfo(bar, &si, redraw);
}

CMenu* CWnd::GetMenu() const {
    auto d = FindWindowData(m_hWnd);
    return d ? MenuFromHandle(d->menu) : nullptr;
}

QWidget* CWnd::Widget() const {
    auto d = FindWindowData(m_hWnd);
    return d ? d->widget.data() : nullptr;
}
