// Internals of the window layer shared by its source files.
#pragma once

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win/wnd.h"

namespace qpwin {

class HostBase;

// What the layer keeps per window.
struct WindowData : DcSurface, std::enable_shared_from_this<WindowData> {
    HWND hwnd = nullptr;
    QPointer<QWidget> widget;
    HostBase* host = nullptr;
    std::u16string className;
    bool native = false;      // a Qt control paints it unless the program does
    bool dialog = false;
    WNDPROC proc = nullptr;   // the window procedure now installed
    WNDPROC classProc = nullptr;
    CWnd* wnd = nullptr;      // the attached (permanent) object
    std::unique_ptr<CWnd> view;  // the object FromHandle gives without one
    DWORD style = 0, exStyle = 0;
    UINT id = 0;
    LONG_PTR userData = 0;
    std::u16string text;      // guarded by the registry lock
    HWND parent = nullptr;    // child windows
    HWND owner = nullptr;     // top-level windows
    HFONT font = nullptr;
    HICON icons[2] = {nullptr, nullptr};
    HRGN region = nullptr;    // owned window region
    HMENU menu = nullptr;
    std::map<UINT_PTR, QTimer*> timers;
    SCROLLINFO scroll[2];
    bool destroying = false;

    // Painting: the retained image of the whole window.
    std::recursive_mutex imgMutex;
    QImage image;
    QRegion invalid;          // window coordinates
    bool erase = false;
    bool ncDirty = true;
    // The window is handling a paint event (user-interface thread only):
    // what it draws now is shown by that event and asks for no other.
    bool inPaintEvent = false;

    // Geometry last reported by WM_SIZE / WM_MOVE.
    QSize reportedSize{-1, -1};
    QPoint reportedPos{INT32_MIN, INT32_MIN};

    // Move and size tracking when the system cannot do it; trackSystem: the
    // window system is asked to take over at the first move with the button
    // still down.
    int trackHit = 0;
    bool trackSystem = false;
    QPoint trackStart;
    QRect trackGeom;

    int maxHeight = 0;        // controls one line high (combo boxes)

    // State of the window's class (list box rows, tabs, ...).
    std::shared_ptr<void> extra;

    // Control hooks, set by the class.
    std::function<void(const std::u16string&)> onSetText;
    std::function<std::u16string()> onGetText;

    QImage* Lock() override;
    void Unlock(const QRect& changed) override;
    RECT nc{};                // insets answered to WM_NCCALCSIZE
    bool ncKnown = false;
    QSize reportedClient{-1, -1};
    RECT Insets() const { return ncKnown ? nc : NonClientInsets(style, exStyle, native); }
    QRect ClientRectInWindow() const;
};

std::shared_ptr<WindowData> FindWindowData(HWND h);
// Makes a user-interface thread that waits for events look again (a state it
// waits on was changed from another thread).
void WakeUiThread();
// All windows whose Win32 parent is h.
std::vector<HWND> ChildWindows(HWND h);

// Window classes.
struct ClassInfo {
    WNDPROC proc = nullptr;
    bool native = false;
    bool dialog = false;
    // Makes the widget; parent is the Qt parent (may be null).
    std::function<QWidget*(WindowData& d, QWidget* parent)> makeWidget;
    // Makes the object FromHandle hands out for a window of this class.
    std::function<std::unique_ptr<CWnd>()> makeView;
};
void RegisterClass(const std::u16string& name, ClassInfo info);
const ClassInfo* FindClass(const std::u16string& name);
void RegisterControlClasses();   // controls.cpp
void RegisterDialogClass();      // dialog.cpp

// Creates a window of a class without attaching an object.
HWND CreateWindowHandle(DWORD exStyle, const std::u16string& className, const std::u16string& text,
                        DWORD style, int x, int y, int w, int h, HWND parent, UINT id,
                        CREATESTRUCT* cs = nullptr);
BOOL DestroyWindowHandle(HWND h);
// Asks the window for its client area (WM_NCCALCSIZE) and moves its
// children with the client origin.
void RecalcNonClient(const std::shared_ptr<WindowData>& d);
// Sends without the thread check (caller is on the user-interface thread).
LRESULT Dispatch(HWND h, UINT msg, WPARAM w, LPARAM l, const std::function<LRESULT()>* qtDefault = nullptr);
LRESULT AfxWndProc(HWND h, UINT msg, WPARAM w, LPARAM l);

// The widget side of a window.
class HostBase {
public:
    virtual ~HostBase() = default;
    HWND hwnd = nullptr;
    virtual bool CallBaseEvent(QEvent* e) = 0;
    virtual QWidget* AsWidget() = 0;
};
bool HandleHostEvent(HostBase* host, QEvent* e, bool* handled);
// Runs a control's own notification to its parent (WM_COMMAND with the
// control id and code).
void NotifyParent(HWND ctrl, UINT code);
// Qt carries a widget's disabled state into every widget inside it, the
// windows it owns included; a Windows window keeps its owned windows'
// state. Turns the owned windows of top-level window w that were not
// disabled themselves back on.
void KeepOwnedWindowsEnabled(QWidget* w);

template <class Q>
class Host : public Q, public HostBase {
public:
    template <class... A>
    explicit Host(HWND h, A&&... args) : Q(std::forward<A>(args)...) {
        hwnd = h;
        this->setMouseTracking(true);
    }
    bool CallBaseEvent(QEvent* e) override { return Q::event(e); }
    QWidget* AsWidget() override { return this; }
protected:
    bool event(QEvent* e) override {
        bool handled = false;
        bool r = HandleHostEvent(this, e, &handled);
        return handled ? r : Q::event(e);
    }
};

// Tab, Shift+Tab and the arrow keys among the controls of top-level dialog
// dlg, as the dialog manager moves between them (dialog_navigation.cpp);
// true when the key was taken for that.
bool DialogNavigationKey(HWND dlg, const MSG& m);

// The window system's mouse grab; a no-op where the platform has none
// (offscreen).
void GrabMouse(QWidget* w);

// Mouse capture as the layer keeps it (user-interface thread only). While a
// window holds it, every mouse move and button event becomes that window's
// client message, wherever the point is and whichever widget Qt delivered the
// event to. The window losing it gets WM_CAPTURECHANGED (lParam: the new
// holder or 0); a window being destroyed loses it before WM_DESTROY.
HWND CaptureWindow();
HWND SetCaptureWindow(HWND h);  // returns the previous holder
void ReleaseCaptureWindow();

// Brushes of the default control colours.
HBRUSH SysColorBrush(COLORREF c);
constexpr COLORREF kFaceColour = 0xF0F0F0;
// Text of a disabled control, whatever colour its parent answers.
constexpr COLORREF kGrayTextColour = 0x6D6D6D;

// ---- shared by the window layer's source files ------------------------------

// The window registry (wnd.cpp); the lock also guards each window's text.
extern std::mutex g_regMutex;
extern std::unordered_map<HWND, std::shared_ptr<WindowData>>& g_windows;

// The message being handled on this thread, innermost last.
struct Ctx {
    HWND h;
    UINT msg;
    WPARAM w;
    LPARAM l;
    const std::function<LRESULT()>* qtDefault;
    bool used;
};
extern thread_local std::vector<Ctx> t_ctx;

// The user-interface thread (wnd_thread.cpp).
extern std::atomic<bool> g_uiAlive;
extern QPointer<QObject> g_dispatcher;  // receives the events below
// Posts one of the events below to the dispatcher from any thread, as a
// hand-over ThreadSanitizer sees (hand_over.h).
void PostToDispatcher(QEvent* e);
extern int g_screenW, g_screenH;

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

// Window geometry (wnd.cpp).
QPoint ClientOrigin(const WindowData& d);
// Position of a window in the coordinates its geometry is given in
// (screen for top-level windows, parent client for child windows).
QRect OuterGeometry(const WindowData& d);
void ResizeImage(WindowData& d, QSize s);
// WM_MOVE / WM_SIZE when the geometry differs from what was reported.
void ReportGeometry(const std::shared_ptr<WindowData>& d, UINT sizeKind = SIZE_RESTORED);
void PlaceChildrenAfterInsetChange(WindowData& d, QPoint oldOrigin);

// Input (wnd_events.cpp).
void SetWidgetCursor(HWND h, Qt::CursorShape shape);
// System move and size without the window system's help.
void StartTracking(const std::shared_ptr<WindowData>& d, int hit, QPoint screenPt);
// A mouse event of a widget given to the window holding the capture.
void RouteToCapture(HWND cap, QWidget* receiver, HostBase* host, QMouseEvent* e);

// Painting (wnd_paint.cpp).
bool HandlePaint(const std::shared_ptr<WindowData>& d, HostBase* host, QPaintEvent* e);

// The non-client defaults (wnd_nonclient.cpp).
LRESULT DefaultHitTest(const std::shared_ptr<WindowData>& d, QPoint screen);
void DefaultNcPaint(const std::shared_ptr<WindowData>& d);
Qt::CursorShape CursorForHit(LRESULT hit);

}  // namespace qpwin
