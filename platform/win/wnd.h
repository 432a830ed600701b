// Window objects over Qt widgets: message maps, window procedures, sent and
// posted messages across threads, timers, the non-client model and hit
// testing. See platform/README.md for the rules.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/win/gdi.h"
#include "platform/win/wintypes.h"

class QWidget;
class CWnd;
class CMenu;
class CScrollBar;
class CListBox;
class CCmdUI;

namespace qpwin {

struct WndAccess;

// One entry of a message map. kind tells how it matches; thunk calls the
// handler with the message's parameters and gives its result.
enum EntryKind : UINT {
    kEnd = 0,
    kMsg,             // window message == message
    kMsgRange,        // message <= msg <= idLast (control colours)
    kCommand,         // WM_COMMAND, id in [idFirst, idLast], notification code == code
    kNotify,          // WM_NOTIFY, id in [idFirst, idLast], code == code
    kUpdateUi,        // command update pass, id in [idFirst, idLast]
    kReflectCommand,  // WM_COMMAND reflected to the control itself
    kReflectNotify,   // WM_NOTIFY reflected to the control itself
    kReflectCtlColor, // WM_CTLCOLOR* reflected to the control itself
};
typedef LRESULT (*Thunk)(CWnd*, UINT msg, WPARAM, LPARAM);
struct MsgMapEntry {
    UINT kind;
    UINT message;
    UINT code;
    UINT idFirst;
    UINT idLast;
    Thunk thunk;
};
struct MessageMap {
    const MessageMap* (*base)();
    const MsgMapEntry* entries;
};

// Thunks for the handler forms of the window messages.
template <class T, auto F> LRESULT T_v(CWnd* w, UINT, WPARAM, LPARAM) { (static_cast<T*>(w)->*F)(); return 0; }
template <class T, auto F> LRESULT T_vu(CWnd* w, UINT, WPARAM, LPARAM) { (static_cast<T*>(w)->*F)(); return 0; }
template <class T, auto F> LRESULT T_range(CWnd* w, UINT, WPARAM wp, LPARAM) { (static_cast<T*>(w)->*F)(static_cast<UINT>(LOWORD(wp))); return 0; }
template <class T, auto F> LRESULT T_msg(CWnd* w, UINT, WPARAM wp, LPARAM lp) { return (static_cast<T*>(w)->*F)(wp, lp); }
template <class T, auto F> LRESULT T_notify(CWnd* w, UINT, WPARAM, LPARAM lp) {
    LRESULT r = 0; (static_cast<T*>(w)->*F)(reinterpret_cast<NMHDR*>(lp), &r); return r;
}
template <class T, auto F> LRESULT T_update(CWnd* w, UINT, WPARAM, LPARAM lp) {
    (static_cast<T*>(w)->*F)(reinterpret_cast<CCmdUI*>(lp)); return 0;
}
template <class T, auto F> LRESULT T_erase(CWnd* w, UINT, WPARAM wp, LPARAM) {
    return (static_cast<T*>(w)->*F)(CDC::FromHandle(reinterpret_cast<HDC>(wp)));
}
template <class T, auto F> LRESULT T_size(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<UINT>(wp), GET_X_LPARAM(lp), GET_Y_LPARAM(lp)); return 0;
}
template <class T, auto F> LRESULT T_move(CWnd* w, UINT, WPARAM, LPARAM lp) {
    (static_cast<T*>(w)->*F)(GET_X_LPARAM(lp), GET_Y_LPARAM(lp)); return 0;
}
template <class T, auto F> LRESULT T_timer(CWnd* w, UINT, WPARAM wp, LPARAM) { (static_cast<T*>(w)->*F)(static_cast<UINT_PTR>(wp)); return 0; }
template <class T, auto F> LRESULT T_mouse(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<UINT>(wp), CPoint(lp)); return 0;
}
template <class T, auto F> LRESULT T_hittest(CWnd* w, UINT, WPARAM, LPARAM lp) { return (static_cast<T*>(w)->*F)(CPoint(lp)); }
template <class T, auto F> LRESULT T_bool(CWnd* w, UINT, WPARAM wp, LPARAM) { return (static_cast<T*>(w)->*F)(static_cast<BOOL>(wp)); }
template <class T, auto F> LRESULT T_ctlcolor(CWnd* w, UINT msg, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_ctlcolor_reflect(CWnd* w, UINT msg, WPARAM wp, LPARAM);
template <class T, auto F> LRESULT T_setcursor(CWnd* w, UINT, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_minmax(CWnd* w, UINT, WPARAM, LPARAM lp) {
    (static_cast<T*>(w)->*F)(reinterpret_cast<MINMAXINFO*>(lp)); return 0;
}
template <class T, auto F> LRESULT T_key(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<UINT>(wp), static_cast<UINT>(lp & 0xFFFF), static_cast<UINT>((lp >> 16) & 0xFFFF)); return 0;
}
template <class T, auto F> LRESULT T_focus(CWnd* w, UINT, WPARAM wp, LPARAM);
template <class T, auto F> LRESULT T_scroll(CWnd* w, UINT, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_initmenupopup(CWnd* w, UINT, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_drawitem(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<int>(wp), reinterpret_cast<DRAWITEMSTRUCT*>(lp)); return TRUE;
}
template <class T, auto F> LRESULT T_measureitem(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<int>(wp), reinterpret_cast<MEASUREITEMSTRUCT*>(lp)); return TRUE;
}
template <class T, auto F> LRESULT T_contextmenu(CWnd* w, UINT, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_wheel(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    return (static_cast<T*>(w)->*F)(LOWORD(wp), static_cast<short>(HIWORD(wp)), CPoint(lp));
}
template <class T, auto F> LRESULT T_activate(CWnd* w, UINT, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_show(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<BOOL>(wp), static_cast<UINT>(lp)); return 0;
}
template <class T, auto F> LRESULT T_syscommand(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<UINT>(wp), lp); return 0;
}
template <class T, auto F> LRESULT T_dragicon(CWnd* w, UINT, WPARAM, LPARAM) {
    return reinterpret_cast<LRESULT>((static_cast<T*>(w)->*F)());
}
template <class T, auto F> LRESULT T_create(CWnd* w, UINT, WPARAM, LPARAM lp) {
    return (static_cast<T*>(w)->*F)(reinterpret_cast<CREATESTRUCT*>(lp));
}
template <class T, auto F> LRESULT T_vkeytoitem(CWnd* w, UINT, WPARAM wp, LPARAM lp);
template <class T, auto F> LRESULT T_nccalc(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(static_cast<BOOL>(wp), reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)); return 0;
}

}  // namespace qpwin

#define DECLARE_MESSAGE_MAP()                                        \
protected:                                                           \
    static const ::qpwin::MessageMap* GetThisMessageMap();           \
    const ::qpwin::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                         \
    const ::qpwin::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ::qpwin::MessageMap* theClass::GetThisMessageMap() {                         \
        using ThisClass [[maybe_unused]] = theClass;                                   \
        using TheBaseClass = baseClass;                                                \
        static const ::qpwin::MsgMapEntry _entries[] = {

#define END_MESSAGE_MAP()                                                              \
        {::qpwin::kEnd, 0, 0, 0, 0, nullptr}};                                         \
        static const ::qpwin::MessageMap _map = {&TheBaseClass::GetThisMessageMap, &_entries[0]}; \
        return &_map;                                                                  \
    }

#define QP_MSG_ENTRY(msg, thunk, fn) {::qpwin::kMsg, msg, 0, 0, 0, &::qpwin::thunk<ThisClass, &ThisClass::fn>},
#define ON_WM_PAINT() QP_MSG_ENTRY(WM_PAINT, T_v, OnPaint)
#define ON_WM_NCPAINT() QP_MSG_ENTRY(WM_NCPAINT, T_v, OnNcPaint)
#define ON_WM_DESTROY() QP_MSG_ENTRY(WM_DESTROY, T_v, OnDestroy)
#define ON_WM_CLOSE() QP_MSG_ENTRY(WM_CLOSE, T_v, OnClose)
#define ON_WM_ERASEBKGND() QP_MSG_ENTRY(WM_ERASEBKGND, T_erase, OnEraseBkgnd)
#define ON_WM_SIZE() QP_MSG_ENTRY(WM_SIZE, T_size, OnSize)
#define ON_WM_MOVE() QP_MSG_ENTRY(WM_MOVE, T_move, OnMove)
#define ON_WM_TIMER() QP_MSG_ENTRY(WM_TIMER, T_timer, OnTimer)
#define ON_WM_MOUSEMOVE() QP_MSG_ENTRY(WM_MOUSEMOVE, T_mouse, OnMouseMove)
#define ON_WM_LBUTTONDOWN() QP_MSG_ENTRY(WM_LBUTTONDOWN, T_mouse, OnLButtonDown)
#define ON_WM_LBUTTONUP() QP_MSG_ENTRY(WM_LBUTTONUP, T_mouse, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() QP_MSG_ENTRY(WM_LBUTTONDBLCLK, T_mouse, OnLButtonDblClk)
#define ON_WM_RBUTTONDOWN() QP_MSG_ENTRY(WM_RBUTTONDOWN, T_mouse, OnRButtonDown)
#define ON_WM_RBUTTONUP() QP_MSG_ENTRY(WM_RBUTTONUP, T_mouse, OnRButtonUp)
#define ON_WM_RBUTTONDBLCLK() QP_MSG_ENTRY(WM_RBUTTONDBLCLK, T_mouse, OnRButtonDblClk)
#define ON_WM_NCMOUSEMOVE() QP_MSG_ENTRY(WM_NCMOUSEMOVE, T_mouse, OnNcMouseMove)
#define ON_WM_NCLBUTTONDOWN() QP_MSG_ENTRY(WM_NCLBUTTONDOWN, T_mouse, OnNcLButtonDown)
#define ON_WM_NCLBUTTONUP() QP_MSG_ENTRY(WM_NCLBUTTONUP, T_mouse, OnNcLButtonUp)
#define ON_WM_NCLBUTTONDBLCLK() QP_MSG_ENTRY(WM_NCLBUTTONDBLCLK, T_mouse, OnNcLButtonDblClk)
#define ON_WM_NCRBUTTONDOWN() QP_MSG_ENTRY(WM_NCRBUTTONDOWN, T_mouse, OnNcRButtonDown)
#define ON_WM_NCRBUTTONUP() QP_MSG_ENTRY(WM_NCRBUTTONUP, T_mouse, OnNcRButtonUp)
#define ON_WM_NCHITTEST() QP_MSG_ENTRY(WM_NCHITTEST, T_hittest, OnNcHitTest)
#define ON_WM_NCACTIVATE() QP_MSG_ENTRY(WM_NCACTIVATE, T_bool, OnNcActivate)
#define ON_WM_SETCURSOR() QP_MSG_ENTRY(WM_SETCURSOR, T_setcursor, OnSetCursor)
#define ON_WM_GETMINMAXINFO() QP_MSG_ENTRY(WM_GETMINMAXINFO, T_minmax, OnGetMinMaxInfo)
#define ON_WM_KEYDOWN() QP_MSG_ENTRY(WM_KEYDOWN, T_key, OnKeyDown)
#define ON_WM_KEYUP() QP_MSG_ENTRY(WM_KEYUP, T_key, OnKeyUp)
#define ON_WM_CHAR() QP_MSG_ENTRY(WM_CHAR, T_key, OnChar)
#define ON_WM_SETFOCUS() QP_MSG_ENTRY(WM_SETFOCUS, T_focus, OnSetFocus)
#define ON_WM_KILLFOCUS() QP_MSG_ENTRY(WM_KILLFOCUS, T_focus, OnKillFocus)
#define ON_WM_HSCROLL() QP_MSG_ENTRY(WM_HSCROLL, T_scroll, OnHScroll)
#define ON_WM_VSCROLL() QP_MSG_ENTRY(WM_VSCROLL, T_scroll, OnVScroll)
#define ON_WM_INITMENUPOPUP() QP_MSG_ENTRY(WM_INITMENUPOPUP, T_initmenupopup, OnInitMenuPopup)
#define ON_WM_DRAWITEM() QP_MSG_ENTRY(WM_DRAWITEM, T_drawitem, OnDrawItem)
#define ON_WM_MEASUREITEM() QP_MSG_ENTRY(WM_MEASUREITEM, T_measureitem, OnMeasureItem)
#define ON_WM_CONTEXTMENU() QP_MSG_ENTRY(WM_CONTEXTMENU, T_contextmenu, OnContextMenu)
#define ON_WM_MOUSEWHEEL() QP_MSG_ENTRY(WM_MOUSEWHEEL, T_wheel, OnMouseWheel)
#define ON_WM_ACTIVATE() QP_MSG_ENTRY(WM_ACTIVATE, T_activate, OnActivate)
#define ON_WM_SHOWWINDOW() QP_MSG_ENTRY(WM_SHOWWINDOW, T_show, OnShowWindow)
#define ON_WM_SYSCOMMAND() QP_MSG_ENTRY(WM_SYSCOMMAND, T_syscommand, OnSysCommand)
#define ON_WM_QUERYDRAGICON() QP_MSG_ENTRY(WM_QUERYDRAGICON, T_dragicon, OnQueryDragIcon)
#define ON_WM_CREATE() QP_MSG_ENTRY(WM_CREATE, T_create, OnCreate)
#define ON_WM_NCCALCSIZE() QP_MSG_ENTRY(WM_NCCALCSIZE, T_nccalc, OnNcCalcSize)
#define ON_WM_VKEYTOITEM() QP_MSG_ENTRY(WM_VKEYTOITEM, T_vkeytoitem, OnVKeyToItem)
#define ON_WM_CTLCOLOR() \
    {::qpwin::kMsgRange, WM_CTLCOLORMSGBOX, 0, 0, WM_CTLCOLORSTATIC, &::qpwin::T_ctlcolor<ThisClass, &ThisClass::OnCtlColor>},
#define ON_WM_CTLCOLOR_REFLECT() \
    {::qpwin::kReflectCtlColor, 0, 0, 0, 0, &::qpwin::T_ctlcolor_reflect<ThisClass, &ThisClass::CtlColor>},
#define ON_MESSAGE(msg, fn) {::qpwin::kMsg, static_cast<UINT>(msg), 0, 0, 0, &::qpwin::T_msg<ThisClass, &ThisClass::fn>},
#define ON_COMMAND(id, fn) {::qpwin::kCommand, WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), &::qpwin::T_v<ThisClass, &ThisClass::fn>},
#define ON_COMMAND_RANGE(first, last, fn) {::qpwin::kCommand, WM_COMMAND, 0, static_cast<UINT>(first), static_cast<UINT>(last), &::qpwin::T_range<ThisClass, &ThisClass::fn>},
#define ON_CONTROL(code, id, fn) {::qpwin::kCommand, WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), &::qpwin::T_v<ThisClass, &ThisClass::fn>},
#define ON_CONTROL_RANGE(code, first, last, fn) {::qpwin::kCommand, WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(first), static_cast<UINT>(last), &::qpwin::T_range<ThisClass, &ThisClass::fn>},
#define ON_NOTIFY(code, id, fn) {::qpwin::kNotify, WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), &::qpwin::T_notify<ThisClass, &ThisClass::fn>},
#define ON_UPDATE_COMMAND_UI(id, fn) {::qpwin::kUpdateUi, 0, 0, static_cast<UINT>(id), static_cast<UINT>(id), &::qpwin::T_update<ThisClass, &ThisClass::fn>},
#define ON_CONTROL_REFLECT(code, fn) {::qpwin::kReflectCommand, WM_COMMAND, static_cast<UINT>(code), 0, 0, &::qpwin::T_v<ThisClass, &ThisClass::fn>},
#define ON_NOTIFY_REFLECT(code, fn) {::qpwin::kReflectNotify, WM_NOTIFY, static_cast<UINT>(code), 0, 0, &::qpwin::T_notify<ThisClass, &ThisClass::fn>},

// Control notification codes (WM_COMMAND high word).
constexpr UINT BN_CLICKED = 0, BN_DOUBLECLICKED = 5, EN_CHANGE = 0x300, EN_SETFOCUS = 0x100,
               EN_KILLFOCUS = 0x200, LBN_SELCHANGE = 1, LBN_DBLCLK = 2, CBN_SELCHANGE = 1,
               CBN_EDITCHANGE = 5, CBN_DROPDOWN = 7, STN_CLICKED = 0;
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_LBN_SELCHANGE(id, fn) ON_CONTROL(LBN_SELCHANGE, id, fn)
#define ON_LBN_DBLCLK(id, fn) ON_CONTROL(LBN_DBLCLK, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_STN_CLICKED(id, fn) ON_CONTROL(STN_CLICKED, id, fn)

// The command update pass of a popup menu (ON_UPDATE_COMMAND_UI handlers).
class CCmdUI {
public:
    UINT m_nID = 0;
    UINT m_nIndex = 0;
    CMenu* m_pMenu = nullptr;
    virtual ~CCmdUI() = default;
    virtual void Enable(BOOL on = TRUE);
    virtual void SetCheck(int check = 1);
    virtual void SetRadio(BOOL on = TRUE);
    virtual void SetText(LPCTSTR text);
};

// The window object. Each window is a Qt widget owned by the layer; a CWnd
// object is attached to it (Create, SubclassWindow, dialog controls) and
// receives its messages through the window procedure.
class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandle(HWND h);
    static CWnd* FromHandlePermanent(HWND h);

    // Creation. className picks the window class: empty or "QpWnd" for a
    // plain painted window, or a control class ("Button", "Static", ...).
    BOOL CreateEx(DWORD exStyle, LPCTSTR className, LPCTSTR text, DWORD style, const RECT& r,
                  CWnd* parent, UINT id);
    BOOL Create(LPCTSTR className, LPCTSTR text, DWORD style, const RECT& r, CWnd* parent, UINT id) {
        return CreateEx(0, className, text, style, r, parent, id);
    }
    BOOL SubclassWindow(HWND h);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();
    BOOL Attach(HWND h);
    HWND Detach();
    virtual BOOL DestroyWindow();

    // Messages.
    LRESULT SendMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) const;
    BOOL PostMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) const;
    LRESULT Default();
    virtual LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l);
    virtual LRESULT DefWindowProc(UINT msg, WPARAM w, LPARAM l);
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual BOOL OnWndMsg(UINT msg, WPARAM w, LPARAM l, LRESULT* result);
    virtual BOOL OnCommand(WPARAM w, LPARAM l);
    virtual BOOL OnNotify(WPARAM w, LPARAM l, LRESULT* result);
    virtual BOOL OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result);
    virtual void PreSubclassWindow() {}
    virtual void PostNcDestroy() {}
    // Runs the update handlers of this window's map for a command id.
    BOOL RunUpdateHandler(CCmdUI* ui);

    // Timers (per window, by number).
    UINT_PTR SetTimer(UINT_PTR id, UINT ms, void* unused = nullptr);
    BOOL KillTimer(UINT_PTR id);

    // Geometry. Client coordinates start at the client area's top-left;
    // the window rectangle is in screen coordinates.
    void GetWindowRect(LPRECT r) const;
    void GetClientRect(LPRECT r) const;
    void ClientToScreen(LPPOINT p) const;
    void ClientToScreen(LPRECT r) const;
    void ScreenToClient(LPPOINT p) const;
    void ScreenToClient(LPRECT r) const;
    void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE);
    void MoveWindow(LPCRECT r, BOOL repaint = TRUE) { MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint); }
    BOOL SetWindowPos(const CWnd* after, int x, int y, int w, int h, UINT flags);
    void CenterWindow(CWnd* alternate = nullptr);

    // State.
    BOOL ShowWindow(int cmd);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL IsIconic() const;
    BOOL IsZoomed() const;
    BOOL IsWindow() const;
    void SetWindowText(LPCTSTR text);
    void SetWindowText(const std::u16string& text) { SetWindowText(text.c_str()); }
    void GetWindowText(std::u16string& text) const;
    std::u16string GetWindowText() const;
    int GetWindowTextLength() const;
    CWnd* GetParent() const;
    CWnd* SetParent(CWnd* parent);
    CWnd* GetOwner() const;
    void SetOwner(CWnd* owner);
    CWnd* GetDlgItem(int id) const;
    // The window with the id among the descendants: a child first (unless
    // one of its own descendants has the same id), then depth first.
    CWnd* GetDescendantWindow(int id) const;
    int GetDlgCtrlID() const;
    int SetDlgCtrlID(int id);
    DWORD GetStyle() const;
    DWORD GetExStyle() const;
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
    void SetFont(CFont* font, BOOL redraw = TRUE);
    CFont* GetFont() const;
    CWnd* SetFocus();
    static CWnd* GetFocus();
    CWnd* SetCapture();
    static CWnd* GetCapture();
    BOOL SetForegroundWindow();
    void BringWindowToTop();
    CWnd* GetTopLevelParent() const;
    HICON SetIcon(HICON icon, BOOL big);
    HICON GetIcon(BOOL big) const;
    int SetWindowRgn(HRGN rgn, BOOL redraw);
    int GetWindowRgn(HRGN rgn) const;
    BOOL SetScrollInfo(int bar, SCROLLINFO* si, BOOL redraw = TRUE);
    BOOL GetScrollInfo(int bar, SCROLLINFO* si, UINT mask = SIF_ALL) const;
    int SetScrollPos(int bar, int pos, BOOL redraw = TRUE);
    int GetScrollPos(int bar) const;
    void SetScrollRange(int bar, int minPos, int maxPos, BOOL redraw = TRUE);

    // Painting.
    void Invalidate(BOOL erase = TRUE);
    void InvalidateRect(LPCRECT r, BOOL erase = TRUE);
    void ValidateRect(LPCRECT r);
    void UpdateWindow();
    BOOL RedrawWindow(LPCRECT r = nullptr, CRgn* rgn = nullptr,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    CDC* GetDC();
    CDC* GetWindowDC();
    int ReleaseDC(CDC* dc);
    // The window as it shows now (frame, client, children), for tests.
    QImage GrabImage() const;

    // Menus.
    CMenu* GetMenu() const;

    // Message boxes owned by this window.
    int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = 0);

    // The Qt widget behind the window (user-interface thread only).
    QWidget* Widget() const;

    // Handlers with their default behaviour.
    void OnPaint() { Default(); }
    void OnNcPaint() { Default(); }
    // With calcValid FALSE, lp->rgrc[0] is still the rectangle to shrink.
    void OnNcCalcSize(BOOL, NCCALCSIZE_PARAMS*) { Default(); }
    void OnDestroy() { Default(); }
    void OnClose() { Default(); }
    BOOL OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
    void OnSize(UINT, int, int) { Default(); }
    void OnMove(int, int) { Default(); }
    void OnTimer(UINT_PTR) { Default(); }
    void OnMouseMove(UINT, CPoint) { Default(); }
    void OnLButtonDown(UINT, CPoint) { Default(); }
    void OnLButtonUp(UINT, CPoint) { Default(); }
    void OnLButtonDblClk(UINT, CPoint) { Default(); }
    void OnRButtonDown(UINT, CPoint) { Default(); }
    void OnRButtonUp(UINT, CPoint) { Default(); }
    void OnRButtonDblClk(UINT, CPoint) { Default(); }
    void OnNcMouseMove(UINT, CPoint) { Default(); }
    void OnNcLButtonDown(UINT, CPoint) { Default(); }
    void OnNcLButtonUp(UINT, CPoint) { Default(); }
    void OnNcLButtonDblClk(UINT, CPoint) { Default(); }
    void OnNcRButtonDown(UINT, CPoint) { Default(); }
    LRESULT OnNcHitTest(CPoint) { return Default(); }
    BOOL OnNcActivate(BOOL) { return static_cast<BOOL>(Default()); }
    BOOL OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }
    void OnGetMinMaxInfo(MINMAXINFO*) { Default(); }
    void OnKeyDown(UINT, UINT, UINT) { Default(); }
    void OnKeyUp(UINT, UINT, UINT) { Default(); }
    void OnChar(UINT, UINT, UINT) { Default(); }
    void OnSetFocus(CWnd*) { Default(); }
    void OnKillFocus(CWnd*) { Default(); }
    void OnHScroll(UINT, UINT, CScrollBar*) { Default(); }
    void OnVScroll(UINT, UINT, CScrollBar*) { Default(); }
    void OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu);
    void OnDrawItem(int id, DRAWITEMSTRUCT* dis);
    void OnMeasureItem(int id, MEASUREITEMSTRUCT* mis);
    void OnContextMenu(CWnd*, CPoint) { Default(); }
    BOOL OnMouseWheel(UINT, short, CPoint) { return static_cast<BOOL>(Default()); }
    void OnActivate(UINT, CWnd*, BOOL) { Default(); }
    void OnShowWindow(BOOL, UINT) { Default(); }
    void OnSysCommand(UINT, LPARAM) { Default(); }
    HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
    int OnCreate(CREATESTRUCT*) { return static_cast<int>(Default()); }
    int OnVKeyToItem(UINT, CListBox*, UINT) { return static_cast<int>(Default()); }
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);

protected:
    static const qpwin::MessageMap* GetThisMessageMap();
    virtual const qpwin::MessageMap* GetMessageMap() const;
    WNDPROC m_pfnSuper = nullptr;  // the procedure this object chains to
    // The class this object creates when it makes its own window.
    virtual LPCTSTR DefaultClassName() const { return u"QpWnd"; }
    friend struct qpwin::WndAccess;
};

// Free functions of the window interface.
LRESULT SendMessage(HWND h, UINT msg, WPARAM w, LPARAM l);
BOOL PostMessage(HWND h, UINT msg, WPARAM w, LPARAM l);
LRESULT CallWindowProc(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l);
LRESULT DefWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l);
LONG_PTR GetWindowLongPtr(HWND h, int index);
LONG_PTR SetWindowLongPtr(HWND h, int index, LONG_PTR value);
BOOL IsWindow(HWND h);
HWND FindWindow(LPCTSTR className, LPCTSTR text);
HWND GetDlgItem(HWND dlg, int id);
int GetSystemMetrics(int index);
BOOL GetCursorPos(POINT* p);
HCURSOR SetCursor(HCURSOR c);
BOOL ReleaseCapture();
void PostQuitMessage(int code);
HWND GetDesktopWindow();

// Cursors and icons.
extern const char16_t* const IDC_ARROW;
extern const char16_t* const IDC_HAND;
extern const char16_t* const IDC_SIZEWE;
extern const char16_t* const IDC_SIZENS;
extern const char16_t* const IDC_SIZENWSE;
extern const char16_t* const IDC_SIZENESW;
extern const char16_t* const IDC_WAIT;
HCURSOR LoadCursor(void* instance, const char16_t* which);
HICON LoadIcon(UINT id);

namespace qpwin {

// Installs the layer on the calling thread, which becomes the user-interface
// thread. A QApplication must exist. Called by the first window creation
// too. Waits of this thread inside the platform layer then keep handling
// messages sent to it from other threads.
void InitUiThread();
bool IsUiThread();
// Handles the messages other threads have sent to the user-interface thread
// and are waiting on. Called by every wait of that thread; safe to call at
// any time on it.
void ProcessSentMessages();
// Runs fn on the user-interface thread and waits for it (inline when called
// there). Used by every window operation called from another thread.
void RunOnUiThread(const std::function<void()>& fn);
// Runs the Qt event loop until pred() or timeoutMs; for tests and modal
// loops.
bool PumpUntil(const std::function<bool()>& pred, uint32_t timeoutMs);

// The X display the program shows its windows on went away (the X server
// ended or the link to it broke). Qt ends the process with exit(1) as soon
// as it sees that; `lost` is called once before, on the user-interface
// thread, to close what the program runs. From then on no modal loop starts:
// dialogs, message boxes, choosers and menus return at once as cancelled.
// Other platforms than X never call it.
void SetDisplayLostHandler(std::function<void()> lost);
bool DisplayLost();

// Non-client insets of a window by its style: left, top, right, bottom.
// A window's actual insets are what it answers to WM_NCCALCSIZE, asked
// when it is created, resized or told SWP_FRAMECHANGED; the default answer
// is this.
RECT NonClientInsets(DWORD style, DWORD exStyle, bool nativeControl);

}  // namespace qpwin

// ---- thunks that need the complete window class --------------------------
namespace qpwin {
template <class T, auto F> LRESULT T_ctlcolor(CWnd* w, UINT msg, WPARAM wp, LPARAM lp) {
    HBRUSH b = (static_cast<T*>(w)->*F)(CDC::FromHandle(reinterpret_cast<HDC>(wp)),
                                        CWnd::FromHandle(reinterpret_cast<HWND>(lp)),
                                        msg - WM_CTLCOLORMSGBOX);
    return reinterpret_cast<LRESULT>(b);
}
template <class T, auto F> LRESULT T_ctlcolor_reflect(CWnd* w, UINT msg, WPARAM wp, LPARAM) {
    HBRUSH b = (static_cast<T*>(w)->*F)(CDC::FromHandle(reinterpret_cast<HDC>(wp)),
                                        msg - WM_CTLCOLORMSGBOX);
    return reinterpret_cast<LRESULT>(b);
}
template <class T, auto F> LRESULT T_setcursor(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    return (static_cast<T*>(w)->*F)(CWnd::FromHandle(reinterpret_cast<HWND>(wp)), LOWORD(lp), HIWORD(lp));
}
template <class T, auto F> LRESULT T_focus(CWnd* w, UINT, WPARAM wp, LPARAM) {
    (static_cast<T*>(w)->*F)(CWnd::FromHandle(reinterpret_cast<HWND>(wp))); return 0;
}
template <class T, auto F> LRESULT T_scroll(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(LOWORD(wp), HIWORD(wp),
        reinterpret_cast<CScrollBar*>(CWnd::FromHandle(reinterpret_cast<HWND>(lp))));
    return 0;
}
CMenu* MenuFromHandle(HMENU h);
template <class T, auto F> LRESULT T_initmenupopup(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(MenuFromHandle(reinterpret_cast<HMENU>(wp)), LOWORD(lp), HIWORD(lp) != 0);
    return 0;
}
template <class T, auto F> LRESULT T_contextmenu(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(CWnd::FromHandle(reinterpret_cast<HWND>(wp)), CPoint(lp)); return 0;
}
template <class T, auto F> LRESULT T_activate(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    (static_cast<T*>(w)->*F)(LOWORD(wp), CWnd::FromHandle(reinterpret_cast<HWND>(lp)), HIWORD(wp) != 0);
    return 0;
}
template <class T, auto F> LRESULT T_vkeytoitem(CWnd* w, UINT, WPARAM wp, LPARAM lp) {
    return (static_cast<T*>(w)->*F)(LOWORD(wp),
        reinterpret_cast<CListBox*>(CWnd::FromHandle(reinterpret_cast<HWND>(lp))), HIWORD(wp));
}
}  // namespace qpwin
