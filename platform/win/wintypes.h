// Basic types, handles, geometry and message numbers of the window layer.
// The names follow the system interfaces the program is written against;
// wide texts are UTF-16 (char16_t), pointer-carrying values are
// pointer-sized.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

// An int, not a bool, so any nonzero value counts as true; test it for zero rather than comparing
// it with TRUE.
typedef int BOOL;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
// Fixed at 32 bits, because a plain long has 64 bits on 64-bit Linux.
typedef int32_t LONG;
// Message parameters can carry a pointer, so storing one in a UINT or DWORD would cut it short on
// a 64-bit system.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR;
typedef uint32_t COLORREF;
// Always 16 bits, unlike wchar_t, which has 32 on Linux; literals therefore need the u"" prefix.
typedef char16_t TCHAR;
typedef const char16_t* LPCTSTR;
typedef char16_t* LPTSTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Handles are opaque numbers: a stale handle is refused, never followed.
struct HWND__;
// Each tag struct is its own type, so the compiler rejects a menu handle where a window handle is
// expected.
typedef HWND__* HWND;
struct HMENU__;
typedef HMENU__* HMENU;
struct GdiObject;
typedef GdiObject* HGDIOBJ;
// The drawing object handles are all one type, so the compiler does not notice a pen passed as a
// brush, and overloads cannot tell them apart.
typedef GdiObject* HBRUSH;
typedef GdiObject* HPEN;
typedef GdiObject* HFONT;
typedef GdiObject* HBITMAP;
typedef GdiObject* HRGN;
struct DcData;
typedef DcData* HDC;
struct HCURSOR__;
typedef HCURSOR__* HCURSOR;
// The same type as HCURSOR, so no overload can separate icons from cursors.
typedef HCURSOR__* HICON;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

// Colours: 0x00BBGGRR.
constexpr COLORREF RGB(int r, int g, int b) {
    // Each channel keeps its low 8 bits and is not clamped: RGB(255, 165, 0) gives 0x00A5FF, while
    // RGB(256, 0, 0) gives black.
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }
// The top byte is set, which RGB never does, so this value cannot be mistaken for a colour built
// by it, white (0x00FFFFFF) included.
constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

// The halves come back unsigned: a packed -10 reads as 65526 here. Use GET_X_LPARAM and
// GET_Y_LPARAM for coordinates.
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// The cast to int16_t restores the sign, so 0xFFF6 reads as -10. Coordinates can be negative, for
// example while the mouse is captured and moves left of the window.
constexpr int GET_X_LPARAM(LPARAM l) { return static_cast<int16_t>(l & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM l) { return static_cast<int16_t>((l >> 16) & 0xFFFF); }
// Masking keeps a negative low half from spilling into the high one: (-10, 20) packs to
// 0x0014FFF6. Going through uint32_t leaves the upper half of a 64-bit LPARAM zero, even when hi
// is negative.
constexpr LPARAM MAKELPARAM(int lo, int hi) {
    return static_cast<LPARAM>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
constexpr WPARAM MAKEWPARAM(int lo, int hi) {
    return static_cast<WPARAM>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}

// The zero initialisers also cover the structs below that hold a POINT, SIZE or RECT without an
// initialiser of their own.
struct POINT { LONG x = 0, y = 0; };
struct SIZE { LONG cx = 0, cy = 0; };
struct RECT { LONG left = 0, top = 0, right = 0, bottom = 0; };
typedef RECT* LPRECT;
typedef POINT* LPPOINT;
typedef intptr_t LONG_PTR;
typedef const RECT* LPCRECT;

// Adds no data to POINT, so converting either way loses nothing.
class CPoint : public POINT {
public:
    CPoint() = default;
    CPoint(int x_, int y_) { x = x_; y = y_; }
    CPoint(POINT p) : POINT(p) {}
    // Unpacks a mouse message's position: 0x0014FFF6 gives (-10, 20). It is explicit so that a
    // plain integer never turns into a point unnoticed.
    explicit CPoint(LPARAM l) { x = GET_X_LPARAM(l); y = GET_Y_LPARAM(l); }
    void Offset(int dx, int dy) { x += dx; y += dy; }
    bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
    CPoint operator+(POINT o) const { return CPoint(x + o.x, y + o.y); }
    CPoint operator-(POINT o) const { return CPoint(x - o.x, y - o.y); }
};

class CSize : public SIZE {
public:
    CSize() = default;
    CSize(int w, int h) { cx = w; cy = h; }
    CSize(SIZE s) : SIZE(s) {}
    bool operator==(const CSize& o) const { return cx == o.cx && cy == o.cy; }
};

// Rectangles exclude their right and bottom edges.
class CRect : public RECT {
public:
    CRect() = default;
    CRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
    CRect(const RECT& r) : RECT(r) {}
    // The size is added to the corner: point (10, 20) with size 30 x 40 gives right 40 and bottom
    // 60, both just outside the rectangle.
    CRect(POINT p, SIZE s) { left = p.x; top = p.y; right = p.x + s.cx; bottom = p.y + s.cy; }
    // Negative when the edges are swapped; call NormalizeRect first if the corners may come in any
    // order.
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CSize Size() const { return CSize(Width(), Height()); }
    CPoint TopLeft() const { return CPoint(left, top); }
    CPoint BottomRight() const { return CPoint(right, bottom); }
    // Division rounds toward zero, so edges 0 and 5 give 2, and edges -5 and 0 give -2.
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    // Swapped edges count as empty too. IsRectNull is stricter: (5, 5, 5, 9) is empty but not
    // null.
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    bool IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    // Edges 0 and 10 hold 0 to 9, so a point on the border of two adjoining rectangles belongs to
    // one of them only. An empty or swapped rectangle holds no point.
    bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void SetRect(int l, int t, int r, int b) { left = l; top = t; right = r; bottom = b; }
    void SetRectEmpty() { left = top = right = bottom = 0; }
    void OffsetRect(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
    void OffsetRect(POINT p) { OffsetRect(p.x, p.y); }
    // Moves every edge outward, so the width grows by twice dx. Deflating a width of 10 by 6 swaps
    // the edges and leaves a width of -2, which IsRectEmpty reports.
    void InflateRect(int dx, int dy) { left -= dx; right += dx; top -= dy; bottom += dy; }
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    void NormalizeRect() {
        if (left > right) std::swap(left, right);
        if (top > bottom) std::swap(top, bottom);
    }
    // Each edge is computed from the same edge of a and b, so either may be this rectangle itself.
    // Rectangles that merely touch, such as 0..10 and 10..20, do not intersect: the result is set
    // to zeros and FALSE is returned.
    BOOL IntersectRect(const RECT& a, const RECT& b) {
        left = std::max(a.left, b.left); top = std::max(a.top, b.top);
        right = std::min(a.right, b.right); bottom = std::min(a.bottom, b.bottom);
        if (IsRectEmpty()) { SetRectEmpty(); return FALSE; }
        return TRUE;
    }
    bool operator==(const CRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    // Lets a CRect be passed where a pointer is expected, without &. The pointer is to this
    // object, so writes through it change the rectangle and it must not outlive it.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

struct MINMAXINFO {
    POINT ptReserved, ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize;
};

// Notifications with more data put this header first, so the receiver checks code before casting
// the pointer in lParam to the larger struct.
struct NMHDR {
    HWND hwndFrom = nullptr;
    UINT_PTR idFrom = 0;
    UINT code = 0;
};

struct CREATESTRUCT {
    LPCTSTR lpszName = nullptr;
    int x = 0, y = 0, cx = 0, cy = 0;
    HWND hwndParent = nullptr;
    LONG style = 0;
    DWORD dwExStyle = 0;
};

// The flags are SWP_ bits and decide which fields count: with SWP_NOMOVE, x and y carry no
// request, and with SWP_NOSIZE, cx and cy do not.
struct WINDOWPOS {
    HWND hwnd = nullptr, hwndInsertAfter = nullptr;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT flags = 0;
};

// rgrc[0] goes in as the proposed window rectangle and comes out as the client area.
struct NCCALCSIZE_PARAMS {
    RECT rgrc[3];
    WINDOWPOS* lppos = nullptr;
};

// fMask starts at 0, which selects no field, so set the SIF_ bits for the values meant. By the
// interface's convention nMax is inclusive and the page limits the position: range 0..99 with a
// page of 10 scrolls to 90 at most.
struct SCROLLINFO {
    UINT cbSize = sizeof(SCROLLINFO);
    UINT fMask = 0;
    int nMin = 0, nMax = 0;
    UINT nPage = 0;
    int nPos = 0, nTrackPos = 0;
};
// SIF_ALL is 0x1 + 0x2 + 0x4 + 0x10; it leaves out SIF_DISABLENOSCROLL, which is a behaviour and
// not a value.
constexpr UINT SIF_RANGE = 0x1, SIF_PAGE = 0x2, SIF_POS = 0x4, SIF_DISABLENOSCROLL = 0x8,
               SIF_TRACKPOS = 0x10, SIF_ALL = 0x17;
constexpr int SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2, SB_BOTH = 3;
// Horizontal and vertical names share values, so one switch cannot have cases for both SB_LINEUP
// and SB_LINELEFT; the message tells the direction.
constexpr UINT SB_LINEUP = 0, SB_LINELEFT = 0, SB_LINEDOWN = 1, SB_LINERIGHT = 1, SB_PAGEUP = 2,
               SB_PAGELEFT = 2, SB_PAGEDOWN = 3, SB_PAGERIGHT = 3, SB_THUMBPOSITION = 4,
               SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7, SB_ENDSCROLL = 8;

struct DRAWITEMSTRUCT {
    UINT CtlType = 0, CtlID = 0, itemID = 0, itemAction = 0, itemState = 0;
    HWND hwndItem = nullptr;
    HDC hDC = nullptr;
    RECT rcItem;
    UINT_PTR itemData = 0;
};
struct MEASUREITEMSTRUCT {
    UINT CtlType = 0, CtlID = 0, itemID = 0, itemWidth = 0, itemHeight = 0;
    UINT_PTR itemData = 0;
};
struct COMPAREITEMSTRUCT {
    UINT CtlType = 0, CtlID = 0;
    HWND hwndItem = nullptr;
    UINT itemID1 = 0;
    UINT_PTR itemData1 = 0;
    UINT itemID2 = 0;
    UINT_PTR itemData2 = 0;
    DWORD dwLocaleId = 0;
};
struct DELETEITEMSTRUCT {
    UINT CtlType = 0, CtlID = 0, itemID = 0;
    HWND hwndItem = nullptr;
    UINT_PTR itemData = 0;
};
constexpr UINT ODT_MENU = 1, ODT_LISTBOX = 2, ODT_COMBOBOX = 3, ODT_BUTTON = 4, ODT_STATIC = 5;
// The ODA_ and ODS_ values are bits that can be combined, so test them with &, not ==. The ODT_
// kinds above are plain numbers.
constexpr UINT ODA_DRAWENTIRE = 1, ODA_SELECT = 2, ODA_FOCUS = 4;
constexpr UINT ODS_SELECTED = 1, ODS_GRAYED = 2, ODS_DISABLED = 4, ODS_CHECKED = 8, ODS_FOCUS = 0x10;

// Window messages.
constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003,
    WM_SIZE = 0x0005, WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008,
    WM_ENABLE = 0x000A, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018,
    WM_ACTIVATEAPP = 0x001C, WM_SETCURSOR = 0x0020, WM_MOUSEACTIVATE = 0x0021,
    WM_GETMINMAXINFO = 0x0024, WM_DRAWITEM = 0x002B, WM_MEASUREITEM = 0x002C,
    WM_DELETEITEM = 0x002D, WM_VKEYTOITEM = 0x002E, WM_CHARTOITEM = 0x002F, WM_SETFONT = 0x0030,
    WM_GETFONT = 0x0031, WM_QUERYDRAGICON = 0x0037, WM_COMPAREITEM = 0x0039,
    WM_WINDOWPOSCHANGED = 0x0047, WM_NOTIFY = 0x004E, WM_CONTEXTMENU = 0x007B,
    WM_STYLECHANGED = 0x007D, WM_NCCREATE = 0x0081, WM_NCDESTROY = 0x0082,
    WM_NCCALCSIZE = 0x0083, WM_NCHITTEST = 0x0084, WM_NCPAINT = 0x0085, WM_NCACTIVATE = 0x0086,
    WM_NCMOUSEMOVE = 0x00A0, WM_NCLBUTTONDOWN = 0x00A1, WM_NCLBUTTONUP = 0x00A2,
    WM_NCLBUTTONDBLCLK = 0x00A3, WM_NCRBUTTONDOWN = 0x00A4, WM_NCRBUTTONUP = 0x00A5,
    WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111, WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113, WM_HSCROLL = 0x0114, WM_VSCROLL = 0x0115, WM_INITMENUPOPUP = 0x0117,
    WM_CTLCOLORMSGBOX = 0x0132, WM_CTLCOLOREDIT = 0x0133, WM_CTLCOLORLISTBOX = 0x0134,
    WM_CTLCOLORBTN = 0x0135, WM_CTLCOLORDLG = 0x0136, WM_CTLCOLORSCROLLBAR = 0x0137,
    WM_CTLCOLORSTATIC = 0x0138, WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205, WM_RBUTTONDBLCLK = 0x0206, WM_MBUTTONDOWN = 0x0207,
    WM_MBUTTONUP = 0x0208, WM_MOUSEWHEEL = 0x020A, WM_CAPTURECHANGED = 0x0215,
    WM_MOUSELEAVE = 0x02A3, WM_USER = 0x0400, WM_APP = 0x8000;

// Control colour kinds (the nCtlColor argument of OnCtlColor).
constexpr UINT CTLCOLOR_MSGBOX = 0, CTLCOLOR_EDIT = 1, CTLCOLOR_LISTBOX = 2, CTLCOLOR_BTN = 3,
               CTLCOLOR_DLG = 4, CTLCOLOR_SCROLLBAR = 5, CTLCOLOR_STATIC = 6;

// Hit-test codes.
constexpr LRESULT HTERROR = -2, HTTRANSPARENT = -1, HTNOWHERE = 0, HTCLIENT = 1, HTCAPTION = 2,
    HTSYSMENU = 3, HTMENU = 5, HTHSCROLL = 6, HTVSCROLL = 7, HTMINBUTTON = 8, HTMAXBUTTON = 9,
    HTLEFT = 10, HTRIGHT = 11, HTTOP = 12, HTTOPLEFT = 13, HTTOPRIGHT = 14, HTBOTTOM = 15,
    HTBOTTOMLEFT = 16, HTBOTTOMRIGHT = 17, HTBORDER = 18, HTCLOSE = 20;

// System commands.
constexpr UINT SC_SIZE = 0xF000, SC_MOVE = 0xF010, SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030,
               SC_CLOSE = 0xF060, SC_RESTORE = 0xF120;

// WM_SIZE kinds, ShowWindow commands, WM_ACTIVATE states.
constexpr UINT SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2;
// Some names are synonyms, such as SW_MAXIMIZE and SW_SHOWMAXIMIZED, both 3. SW_MINIMIZE (6) and
// SW_SHOWMINIMIZED (2) are separate commands.
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_NORMAL = 1, SW_SHOWMINIMIZED = 2,
              SW_SHOWMAXIMIZED = 3, SW_MAXIMIZE = 3, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5,
              SW_MINIMIZE = 6, SW_SHOWNA = 8, SW_RESTORE = 9;
// The state is in the low word of WM_ACTIVATE's wParam; the high word tells whether the window is
// minimised, so take LOWORD before comparing.
constexpr UINT WA_INACTIVE = 0, WA_ACTIVE = 1, WA_CLICKACTIVE = 2;

// Mouse key flags.
constexpr UINT MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8,
               MK_MBUTTON = 0x10;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000,
    WS_MINIMIZE = 0x20000000, WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000,
    WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000, WS_MAXIMIZE = 0x01000000,
    WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000, WS_DLGFRAME = 0x00400000,
    WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000, WS_SYSMENU = 0x00080000,
    WS_THICKFRAME = 0x00040000, WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000,
    WS_MINIMIZEBOX = 0x00020000, WS_MAXIMIZEBOX = 0x00010000,
    WS_OVERLAPPEDWINDOW = 0x00CF0000;
// Extended styles reuse bits of the plain ones: WS_EX_APPWINDOW equals WS_THICKFRAME (0x40000).
// Keep them in dwExStyle and never mix them into style.
constexpr DWORD WS_EX_DLGMODALFRAME = 0x1, WS_EX_TOPMOST = 0x8, WS_EX_TRANSPARENT = 0x20,
    WS_EX_TOOLWINDOW = 0x80, WS_EX_WINDOWEDGE = 0x100, WS_EX_CLIENTEDGE = 0x200,
    WS_EX_LEFTSCROLLBAR = 0x4000, WS_EX_STATICEDGE = 0x20000, WS_EX_APPWINDOW = 0x40000;
// Dialog styles use the low 16 bits of the plain style, which the WS_ values leave free, so both
// can be combined in one DWORD.
constexpr DWORD DS_MODALFRAME = 0x80, DS_SETFONT = 0x40, DS_CENTER = 0x800;

// Window data slots.
constexpr int GWL_STYLE = -16, GWL_EXSTYLE = -20, GWL_ID = -12, GWLP_WNDPROC = -4,
              GWLP_USERDATA = -21, GWL_USERDATA = -21;

// SetWindowPos.
constexpr UINT SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4, SWP_NOREDRAW = 0x8,
               SWP_NOACTIVATE = 0x10, SWP_FRAMECHANGED = 0x20, SWP_SHOWWINDOW = 0x40,
               SWP_HIDEWINDOW = 0x80;
// Declared here and defined in one source file. Their values are not known at compile time, so
// they cannot serve as case labels or in constexpr code.
extern HWND const HWND_TOP;
extern HWND const HWND_TOPMOST;
extern HWND const HWND_NOTOPMOST;

// RedrawWindow flags.
constexpr UINT RDW_INVALIDATE = 0x1, RDW_ERASE = 0x4, RDW_ALLCHILDREN = 0x80,
               RDW_UPDATENOW = 0x100, RDW_ERASENOW = 0x200, RDW_FRAME = 0x400;

// Dialog results and command ids.
constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;
// Shared by controls that are never looked up, so it does not identify a single one. Stored in a
// WORD it becomes 0xFFFF and no longer compares equal to -1.
constexpr int IDC_STATIC = -1;

// Virtual keys.
constexpr UINT VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
    VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21,
    VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27,
    VK_DOWN = 0x28, VK_DELETE = 0x2E, VK_F1 = 0x70;

// System metrics: a fixed table, so layouts do not depend on the desktop.
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3,
    SM_CYCAPTION = 4, SM_CXBORDER = 5, SM_CYBORDER = 6, SM_CXDLGFRAME = 7, SM_CYDLGFRAME = 8,
    SM_CXICON = 11, SM_CYICON = 12, SM_CXCURSOR = 13, SM_CYCURSOR = 14, SM_CXMIN = 28,
    SM_CYMIN = 29, SM_CXSIZE = 30, SM_CYSIZE = 31, SM_CXFRAME = 32, SM_CYFRAME = 33,
    SM_CXMINTRACK = 34, SM_CYMINTRACK = 35, SM_CXEDGE = 45, SM_CYEDGE = 46, SM_CXSMICON = 49,
    SM_CYSMICON = 50, SM_CXFIXEDFRAME = 7, SM_CYFIXEDFRAME = 8, SM_CXSIZEFRAME = 32,
    SM_CYSIZEFRAME = 33;
