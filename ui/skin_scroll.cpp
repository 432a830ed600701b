/*
 * Gives a window painted scroll bars by moving it into a clip window inside a container, where its
 * own bars lie beyond the clip and CSkinScroll bars take their place. Input on a painted bar goes
 * to the container, which passes it to the wrapped window and, except during a thumb drag, copies
 * the resulting scroll values back. Scrolling the window does by itself is picked up on background
 * erase and by a timer. The wrapped window's user data points to its container, and
 * SkinScrollWndProc depends on that link from attach to detach.
 */
#include "ui/skin_scroll.h"

#include <algorithm>
#include <cmath>

using namespace qpui;

namespace qpui {

// Works in 64 bits so that a wide range cannot overflow. With range 0..99, page 20, position 50
// and a track of 200, the length is 20*200/100 = 40 and the offset 16 + 50*200/100 = 116. An empty
// range returns the default ThumbPlace.
ThumbPlace PlaceThumb(const SCROLLINFO& si, int drawPos, int trackLen) {
    ThumbPlace t;
    const long long range = static_cast<long long>(si.nMax) - si.nMin + 1;
    const long long len = std::max(0, trackLen);
    if (range <= 0) return t;
    t.length = static_cast<unsigned>(si.nPage * len / range);
    t.offset = 16 + static_cast<int>(drawPos * len / range);
    // False once the page covers the whole range: 0..99 with page 100 gives 99 >= 100, so no thumb
    // is drawn.
    t.visible = static_cast<long long>(si.nMax) - si.nMin >= static_cast<long long>(si.nPage);
    return t;
}

// Turns a drag distance in pixels into a scroll position. With range 0..99, page 20, track 200 and
// thumb 40, span is 80 and room 160, so 10 pixels move the position by 5. On false, *pos is left
// untouched.
bool DragThumbPos(const SCROLLINFO& si, int startPos, int delta, int trackLen, unsigned thumbLen, int* pos) {
    const long long span = static_cast<long long>(si.nMax) - si.nPage - si.nMin + 1;
    const long long room = static_cast<long long>(trackLen) - thumbLen;
    if (span <= 0 || room <= 0) return false;
    // Truncation goes towards zero, so in that example a drag of -3 pixels gives -1.5 and moves by
    // -1.
    long long p = startPos + static_cast<long long>(std::trunc(static_cast<double>(span) / room * delta));
    p = std::clamp<long long>(p, si.nMin, std::max<long long>(si.nMin, span));
    if (p < 0) return false;
    *pos = static_cast<int>(p);
    return true;
}

}  // namespace qpui

namespace {

// A failed load leaves both sizes at 0, which ok() reports and Blit skips, so a missing bitmap
// leaves a gap instead of failing the painting.
struct Loaded {
    CBitmap bmp;
    int w = 0, h = 0;
    explicit Loaded(UINT id) {
        if (bmp.LoadBitmap(id)) {
            BITMAP bm;
            bmp.GetBitmap(&bm);
            w = bm.bmWidth;
            h = bm.bmHeight;
        }
    }
    ~Loaded() { bmp.DeleteObject(); }
    bool ok() const { return w > 0 && h > 0; }
};

// Without stretch, the target's size also sets how much is copied from the source's top left
// corner. With stretch, sw and sh choose the source size, and -1 means the whole bitmap.
void Blit(CDC* dc, Loaded& b, const CRect& to, bool stretch, int sw = -1, int sh = -1) {
    if (!b.ok()) return;
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap* old = mem.SelectObject(&b.bmp);
    if (stretch)
        dc->StretchBlt(to.left, to.top, to.Width(), to.Height(), &mem, 0, 0, sw < 0 ? b.w : sw, sh < 0 ? b.h : sh, SRCCOPY);
    else
        dc->BitBlt(to.left, to.top, to.Width(), to.Height(), &mem, 0, 0, SRCCOPY);
    // The bitmap must leave the memory DC before Loaded's destructor deletes it.
    mem.SelectObject(old);
    mem.DeleteDC();
}

// The user data doubles as the mark that a window is wrapped. A window that keeps its own value
// there cannot be wrapped, and nothing else may write it until detach.
CScrollParent* ContainerOf(HWND h) {
    return reinterpret_cast<CScrollParent*>(GetWindowLongPtr(h, GWLP_USERDATA));
}

bool ReadScroll(HWND h, int bar, SCROLLINFO* si) {
    CWnd* w = CWnd::FromHandle(h);
    if (!w) return false;
    *si = SCROLLINFO{};
    si->fMask = SIF_ALL;
    return w->GetScrollInfo(bar, si, SIF_ALL) != FALSE;
}

// Lands in CSkinScroll::WindowProc. TRUE makes the bar move its drawn position too, which ends any
// difference left by a drag.
void GiveToBar(CSkinScroll& bar, SCROLLINFO& si) {
    si.fMask = SIF_ALL;
    bar.SendMessage(kSbmSetScrollInfo, TRUE, reinterpret_cast<LPARAM>(&si));
}

}  // namespace

// ---- painted bar -----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinScroll, CScrollBar)
    ON_WM_PAINT()
    ON_WM_LBUTTONDOWN()
    ON_WM_LBUTTONUP()
    ON_WM_MOUSEMOVE()
    ON_WM_SIZE()
    ON_WM_TIMER()
END_MESSAGE_MAP()

CSkinScroll::CSkinScroll() {
    m_si = SCROLLINFO{};
    m_si.cbSize = sizeof(SCROLLINFO);
    m_si.fMask = 0;
    m_si.nTrackPos = -1;
}

// The 32 are the two 16-pixel arrow ends. A very short bar gives a negative length, which
// PlaceThumb takes as 0 and DragThumbPos refuses.
int CSkinScroll::TrackLength() const {
    CRect c;
    GetClientRect(&c);
    return (IsVertical() ? c.Height() : c.Width()) - 32;
}

LRESULT CSkinScroll::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case kSbmSetScrollInfo: {
            const auto* si = reinterpret_cast<const SCROLLINFO*>(l);
            if (!si) return 0;
            const SCROLLINFO before = m_si;
            const int drawnBefore = m_nDrawPos;
            if (si->fMask & SIF_PAGE) m_si.nPage = si->nPage;
            if (si->fMask & SIF_POS) m_si.nPos = si->nPos;
            if (si->fMask & SIF_RANGE) {
                m_si.nMin = si->nMin;
                m_si.nMax = si->nMax;
            }
            // The drawn position follows nPos only when a redraw is asked for. It is compared with
            // the earlier drawn position, not the earlier nPos, since a drag moves only the drawn
            // one.
            if (w) {
                m_nDrawPos = m_si.nPos;
                // The container hands the same values on every tick: the
                // bar repaints only when they change what it shows.
                if (m_nDrawPos != drawnBefore || m_si.nPage != before.nPage || m_si.nMin != before.nMin ||
                    m_si.nMax != before.nMax)
                    Invalidate();
            }
            return 1;
        }
        case kSbmGetScrollInfo: {
            auto* si = reinterpret_cast<SCROLLINFO*>(l);
            if (!si) return 0;
            if (si->fMask & SIF_PAGE) si->nPage = m_si.nPage;
            // Gives the stored position, which stays behind the drawn one while the thumb is
            // dragged.
            if (si->fMask & SIF_POS) si->nPos = m_si.nPos;
            if (si->fMask & SIF_TRACKPOS) si->nTrackPos = m_si.nTrackPos;
            if (si->fMask & SIF_RANGE) {
                si->nMin = m_si.nMin;
                si->nMax = m_si.nMax;
            }
            return 1;
        }
        // Swallowed, so the second press of a fast double click does not scroll.
        case WM_LBUTTONDBLCLK:
            return 1;
        default:
            return CScrollBar::WindowProc(msg, w, l);
    }
}

void CSkinScroll::OnPaint() {
    CPaintDC dc(this);
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    const bool vert = IsVertical();
    const int L = TrackLength();

    // The rectangles and thumb length worked out during painting are the ones the mouse handlers
    // test against, so a layout change takes effect for the mouse only after the next painting.
    Loaded a1(vert ? kBmpArrowUp : kBmpArrowLeft);
    const int w1 = a1.w, h1 = a1.h;
    // Starting at -1 puts the bitmap's first column outside the window; the bar width in
    // AttachSkinScroll is one less than the arrow's width for the same bitmap.
    m_rcArrow1 = vert ? CRect(0, 0, w1, h1) : CRect(-1, 0, w1, h1);
    Blit(&dc, a1, m_rcArrow1, false);

    Loaded a2(vert ? kBmpArrowDown : kBmpArrowRight);
    m_rcArrow2 = vert ? CRect(0, H - 16, w1, H) : CRect(W - 16, 0, W - 16 + w1, h1);
    // Uses the first arrow's size as the source size, so both arrow bitmaps of a direction need
    // equal dimensions.
    Blit(&dc, a2, m_rcArrow2, true, w1, h1);

    Loaded track(vert ? kBmpTrackV : kBmpTrackH);
    if (vert) Blit(&dc, track, CRect(CPoint(-1, 16), CSize(track.w, H - 32)), true);
    else Blit(&dc, track, CRect(CPoint(16, 0), CSize(W - 32, track.h)), true);

    const ThumbPlace t = PlaceThumb(m_si, m_nDrawPos, L);
    m_nThumbLen = t.length;
    const int end = t.offset + static_cast<int>(t.length);
    // Set even when the thumb is not drawn, so OnLButtonDown has to check visibility itself.
    m_rcThumb = vert ? CRect(0, t.offset, 16, end) : CRect(t.offset, 0, end, 16);
    if (t.visible) {
        Loaded thumb(vert ? kBmpThumbV : kBmpThumbH);
        Blit(&dc, thumb, m_rcThumb, true);
    }
}

// The position shares a WPARAM with the code and keeps only its low 16 bits: 70000 would arrive as
// 4464. The bar's handle in LPARAM lets the container tell which bar sent it.
void CSkinScroll::SendScroll(UINT code, int pos) {
    if (CWnd* parent = GetParent())
        parent->SendMessage(IsVertical() ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(static_cast<int>(code), pos),
                            reinterpret_cast<LPARAM>(m_hWnd));
}

void CSkinScroll::OnLButtonDown(UINT, CPoint p) {
    SetCapture();
    m_ptPress = p;
    // Only a thumb that is shown can be dragged.
    const bool thumbShown = static_cast<long long>(m_si.nMax) - m_si.nMin >= static_cast<long long>(m_si.nPage);
    m_bDragThumb = thumbShown && m_rcThumb.PtInRect(p);
    m_nDragStartPos = m_si.nPos;
    m_nArrowDown = 0;
    // The first line step goes out at once; the 100 ms timer repeats it while the button is held.
    if (m_rcArrow1.PtInRect(p)) {
        SendScroll(SB_LINEUP);
        m_nArrowDown = 1;
        SetTimer(1, 100);
    } else if (m_rcArrow2.PtInRect(p)) {
        SendScroll(SB_LINEDOWN);
        m_nArrowDown = 2;
        SetTimer(1, 100);
    } else if (!m_bDragThumb) {
        // A press on the track pages towards the pointer. With the thumb at 116..156, a press at
        // 60 pages up and one at 180 pages down.
        const int at = IsVertical() ? p.y : p.x;
        const int edge = IsVertical() ? m_rcThumb.top : m_rcThumb.left;
        if (at < edge) SendScroll(SB_PAGEUP);
        else if (at > edge) SendScroll(SB_PAGEDOWN);
    }
}

void CSkinScroll::OnMouseMove(UINT, CPoint p) {
    if (!m_bDragThumb) return;
    // Measured from the press point, not from the last move, so rounding does not add up and
    // returning to the press point restores the starting position.
    const int d = IsVertical() ? p.y - m_ptPress.y : p.x - m_ptPress.x;
    int pos = 0;
    if (DragThumbPos(m_si, m_nDragStartPos, d, TrackLength(), m_nThumbLen, &pos)) m_nDrawPos = pos;
    // m_si.nPos stays unchanged during the drag; the wrapped window decides what to do with the
    // tracked position.
    SendScroll(SB_THUMBTRACK, m_nDrawPos);
    Invalidate();
}

void CSkinScroll::OnLButtonUp(UINT, CPoint) {
    ReleaseCapture();
    m_nArrowDown = 0;
    KillTimer(1);
    // Unlike the tracking messages, this final one makes the container copy the window's real
    // values back, so the thumb settles where the window actually scrolled to.
    if (m_bDragThumb) SendScroll(SB_THUMBPOSITION, m_nDrawPos);
    m_bDragThumb = FALSE;
}

void CSkinScroll::OnSize(UINT type, int cx, int cy) {
    CScrollBar::OnSize(type, cx, cy);
    Invalidate();
    UpdateWindow();
}

void CSkinScroll::OnTimer(UINT_PTR id) {
    if (id != 1) return;
    POINT pt;
    GetCursorPos(&pt);
    ScreenToClient(&pt);
    // Repeats only while the pointer is over the pressed arrow; moving off pauses the scrolling
    // and moving back resumes it. The drawn position tested here is refreshed by the container
    // after each step.
    if (m_nArrowDown == 1 && m_nDrawPos > m_si.nMin && m_rcArrow1.PtInRect(pt)) SendScroll(SB_LINEUP);
    else if (m_nArrowDown == 2 && m_nDrawPos < m_si.nMax && m_rcArrow2.PtInRect(pt)) SendScroll(SB_LINEDOWN);
}

// ---- clip window ------------------------------------------------------------------------

LRESULT CScrollClipWnd::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    // Controls send these messages to their direct parent, which after wrapping is this clip
    // window. They are handed on to the container's parent, where the window stood before, so its
    // handlers keep working.
    const bool ownerMessage = msg == WM_COMMAND || msg == WM_NOTIFY || msg == WM_DRAWITEM ||
                              msg == WM_MEASUREITEM || msg == WM_COMPAREITEM || msg == WM_DELETEITEM ||
                              msg == WM_VKEYTOITEM || msg == WM_CHARTOITEM || msg == WM_CONTEXTMENU ||
                              (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC);
    if (ownerMessage) {
        CWnd* container = GetParent();
        CWnd* owner = container ? container->GetParent() : nullptr;
        // The result must go back to the control: colour messages return a brush and notifications
        // may return an answer.
        if (owner) return owner->SendMessage(msg, w, l);
    }
    return CWnd::WindowProc(msg, w, l);
}

// ---- container ----------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CScrollParent, CWnd)
    ON_WM_SIZE()
    ON_WM_HSCROLL()
    ON_WM_VSCROLL()
    ON_WM_TIMER()
    ON_WM_PAINT()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_QP_SCROLL_LAYOUT, OnScrollLayout)
END_MESSAGE_MAP()

void CScrollParent::OnDestroy() {
    // A window gets WM_DESTROY before its children do, so the flag is already set when the wrapped
    // window's own WM_DESTROY calls DetachSkinScroll, which then neither moves the window out nor
    // destroys the container again.
    m_bDying = true;
    KillTimer(1);
    CWnd::OnDestroy();
}

void CScrollParent::OnSize(UINT type, int cx, int cy) {
    CWnd::OnSize(type, cx, cy);
    // The window gets the full client size, bars included; the clip window hides the part its own
    // bars take. A zero size, or a size message that comes before the clip window exists, is
    // ignored.
    if (cx && cy && m_wndClip.GetSafeHwnd() && m_hSkinned && ::IsWindow(m_hSkinned))
        CWnd::FromHandle(m_hSkinned)->MoveWindow(0, 0, cx, cy);
}

// w is nonzero with a vertical bar and l is nonzero when that bar is on the left. With a bar width
// of 16, a 200x100 client area and both bars shown on the right, the clip window becomes 184x84
// while the wrapped window keeps its full size.
LRESULT CScrollParent::OnScrollLayout(WPARAM w, LPARAM l) {
    if (!m_hSkinned || !::IsWindow(m_hSkinned) || !m_wndClip.GetSafeHwnd()) return 0;
    const int b = m_nBarWidth;
    CRect c;
    GetClientRect(&c);
    if (m_barHorz.GetSafeHwnd() && m_barHorz.IsWindowVisible()) c.bottom -= b;
    int x = c.left;
    // With the bar on the left the clip starts at b and the window shifts by -b, so its own bar
    // falls off the clip's left edge.
    if (l && w) {
        c.left += b;
        x = -b;
    } else if (w) {
        c.right -= b;
    }
    m_wndClip.MoveWindow(&c);
    CWnd::FromHandle(m_hSkinned)->SetWindowPos(nullptr, x, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return 0;
}

void CScrollParent::PassScroll(UINT msg, int bar, UINT code, UINT pos, CScrollBar* from) {
    if (m_hSkinned && ::IsWindow(m_hSkinned)) {
        ::SendMessage(m_hSkinned, msg, MAKEWPARAM(static_cast<int>(code), static_cast<int>(pos)), 0);
        // Copying back during tracking could pull the thumb away from the pointer, so the bar
        // draws the drag by itself until the button is released.
        if (code != SB_THUMBTRACK && from) {
            // Compared by handle, because the pointer from the message map need not be the member
            // object itself.
            CSkinScroll* target = from->GetSafeHwnd() == m_barVert.GetSafeHwnd() ? &m_barVert
                                  : from->GetSafeHwnd() == m_barHorz.GetSafeHwnd() ? &m_barHorz : nullptr;
            SCROLLINFO si;
            if (target && ReadScroll(m_hSkinned, bar, &si)) GiveToBar(*target, si);
        }
    }
    Default();
}

void CScrollParent::OnHScroll(UINT code, UINT pos, CScrollBar* bar) { PassScroll(WM_HSCROLL, SB_HORZ, code, pos, bar); }
void CScrollParent::OnVScroll(UINT code, UINT pos, CScrollBar* bar) { PassScroll(WM_VSCROLL, SB_VERT, code, pos, bar); }

// Catches scroll changes the window made without a message through the container, such as items
// being added. Unchanged values cost no repaint, as the bar compares them first.
void CScrollParent::OnTimer(UINT_PTR) {
    if (!m_hSkinned || !::IsWindow(m_hSkinned)) return;
    SCROLLINFO si;
    if (m_barVert.GetSafeHwnd() && m_barVert.IsWindowVisible() && ReadScroll(m_hSkinned, SB_VERT, &si))
        GiveToBar(m_barVert, si);
    if (m_barHorz.GetSafeHwnd() && m_barHorz.IsWindowVisible() && ReadScroll(m_hSkinned, SB_HORZ, &si))
        GiveToBar(m_barHorz, si);
}

void CScrollParent::OnPaint() {
    CPaintDC dc(this);
    if (m_nCorner == 0) return;
    CRect c;
    GetClientRect(&c);
    const int b = m_nBarWidth;
    Loaded corner(kBmpCorner);
    // Fills the square that neither bar covers. With b 16 and a client area of 200x100, corner 2
    // is 184..200 by 84..100.
    const CRect at = m_nCorner == 1 ? CRect(c.left, c.bottom - b, c.left + b, c.bottom)
                                    : CRect(c.right - b, c.bottom - b, c.right, c.bottom);
    Blit(&dc, corner, at, false);
}

// ---- attach, detach, subclassing ------------------------------------------------------------

CScrollParent* CreateSkinScroll(CWnd* wnd) {
    // On success the container belongs to its window, so the caller must not delete the returned
    // pointer.
    if (!wnd || !wnd->GetSafeHwnd()) return nullptr;
    auto* sp = new CScrollParent;
    if (!AttachSkinScroll(wnd, sp)) {
        if (sp->GetSafeHwnd()) sp->DestroyWindow();  // deletes itself
        else delete sp;
        return nullptr;
    }
    return sp;
}

bool AttachSkinScroll(CWnd* wnd, CScrollParent* sp) {
    CWnd* parent = wnd ? wnd->GetParent() : nullptr;
    // A window without a parent, or one whose user data is already set, is refused before anything
    // is changed.
    if (!wnd || !sp || !parent || ContainerOf(wnd->GetSafeHwnd())) return false;
    {
        Loaded arrow(kBmpArrowLeft);
        sp->m_nBarWidth = arrow.ok() ? arrow.w - 1 : 16;
    }
    CRect R;
    wnd->GetWindowRect(&R);
    // The container is created as a child of the same parent and takes over the window's place, so
    // the rectangle must be in that parent's client coordinates.
    parent->ScreenToClient(&R);
    const int id = wnd->GetDlgCtrlID();
    const DWORD style = wnd->GetStyle(), exStyle = wnd->GetExStyle();
    CRect S(0, 0, R.Width(), R.Height());

    // The window's own visible flag decides, not whether its parent shows
    // yet: lists are wrapped while their dialog is being set up.
    DWORD cStyle = 0x40000100 | (style & WS_VISIBLE);
    DWORD cExStyle = (exStyle & 0x80) ? 0x88 : 0;
    if (style & WS_BORDER) {
        // The frame moves to the container, so the window inside must shrink by both edges to fit
        // its client area: 200 wide with 2-pixel edges leaves 196.
        cStyle |= WS_BORDER;
        wnd->ModifyStyle(WS_BORDER, 0);
        S.right -= 2 * GetSystemMetrics(SM_CXBORDER);
        S.bottom -= 2 * GetSystemMetrics(SM_CXBORDER);
    }
    if (exStyle & WS_EX_CLIENTEDGE) {
        wnd->ModifyStyleEx(WS_EX_CLIENTEDGE, 0);
        cExStyle |= WS_EX_CLIENTEDGE;
        S.right -= 2 * GetSystemMetrics(SM_CXEDGE);
        S.bottom -= 2 * GetSystemMetrics(SM_CXEDGE);
    }
    if (!sp->CreateEx(cExStyle, nullptr, u"ScrollBarContainer", cStyle, R, parent, static_cast<UINT>(id)))
        return false;
    // The bars start hidden; the first WM_NCCALCSIZE shows those the window's style asks for. They
    // must exist before the procedure is replaced, as that message moves them.
    sp->m_wndClip.CreateEx(0, nullptr, u"CHILDWND", WS_CHILD | WS_VISIBLE, CRect(), sp, 200);
    sp->m_barHorz.Create(WC_SCROLLBAR, u"", WS_CHILD | SBS_HORZ, CRect(), sp, 100);
    sp->m_barVert.Create(WC_SCROLLBAR, u"", WS_CHILD | SBS_VERT, CRect(), sp, 101);

    const HWND h = wnd->GetSafeHwnd();
    sp->m_hSkinned = h;
    wnd->SetParent(&sp->m_wndClip);
    // The user data is set before the procedure: SkinScrollWndProc finds the container through it
    // and would otherwise send messages to DefWindowProc, past the window's own procedure.
    SetWindowLongPtr(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(sp));
    sp->m_pfnOldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SkinScrollWndProc)));
    // The frame is recalculated even when the size stays, so the bars are
    // laid out at once.
    wnd->SetWindowPos(nullptr, 0, 0, S.Width(), S.Height(), SWP_NOZORDER | SWP_FRAMECHANGED);
    sp->SetTimer(1, 500);
    return true;
}

bool DetachSkinScroll(CWnd* wnd) {
    if (!wnd) return true;
    const HWND h = wnd->GetSafeHwnd();
    CScrollParent* sp = ContainerOf(h);
    if (!sp) return true;
    // Undone in reverse order of attaching, so SkinScrollWndProc never runs for this window
    // without its container link.
    SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sp->m_pfnOldProc));
    SetWindowLongPtr(h, GWLP_USERDATA, 0);
    // Clearing this stops the container's timer and scroll handlers from reaching the window.
    sp->m_hSkinned = nullptr;
    if (sp->m_bDying) return true;  // the container goes with its parent and deletes itself
    CWnd* outer = sp->GetParent();
    CRect R;
    sp->GetWindowRect(&R);
    if (outer) {
        outer->ScreenToClient(&R);
        // The window must leave before the container is destroyed, or it would be destroyed along
        // with it. It takes the container's present place and size, which may have changed since
        // attaching.
        wnd->SetParent(outer);
        wnd->MoveWindow(&R);
    }
    sp->DestroyWindow();  // deletes the container
    return true;
}

LRESULT SkinScrollWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    CScrollParent* sp = ContainerOf(h);
    if (!sp) return ::DefWindowProc(h, msg, w, l);
    // Kept in a local because DetachSkinScroll may delete the container before the old procedure
    // gets WM_DESTROY.
    const WNDPROC old = sp->m_pfnOldProc;
    if (msg == WM_DESTROY) {
        DetachSkinScroll(CWnd::FromHandle(h));
        return CallWindowProc(old, h, msg, w, l);
    }
    const LRESULT r = CallWindowProc(old, h, msg, w, l);
    // Looked up again because the old procedure may have detached the window during the call,
    // leaving the earlier pointer dangling.
    sp = ContainerOf(h);
    if (!sp) return r;
    const DWORD style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtr(h, GWL_EXSTYLE));
    // An erase often follows scrolling or changed content, so the bars are brought up to date here
    // without waiting for the timer, and only when a value differs.
    if (msg == WM_ERASEBKGND) {
        SCROLLINFO si;
        if ((style & WS_VSCROLL) && ReadScroll(h, SB_VERT, &si)) {
            const SCROLLINFO& b = sp->m_barVert.m_si;
            if (si.nMin != b.nMin || si.nMax != b.nMax || si.nPage != b.nPage || si.nPos != b.nPos)
                GiveToBar(sp->m_barVert, si);
        }
        if ((style & WS_HSCROLL) && ReadScroll(h, SB_HORZ, &si)) {
            const SCROLLINFO& b = sp->m_barHorz.m_si;
            if (si.nMin != b.nMin || si.nMax != b.nMax || si.nPage != b.nPage || si.nPos != b.nPos)
                GiveToBar(sp->m_barHorz, si);
            // With a range of 0..99, a page of 100 shows everything and the bar is disabled; a
            // page of 99 leaves it enabled.
            sp->m_barHorz.EnableWindow(si.nMax >= static_cast<int>(si.nPage));
        }
    } else if (msg == WM_NCCALCSIZE && w) {
        // After the old procedure this holds the client rectangle, with the system's bar width
        // already taken off.
        RECT& rc = reinterpret_cast<NCCALCSIZE_PARAMS*>(l)->rgrc[0];
        const int sw = GetSystemMetrics(SM_CXVSCROLL), b = sp->m_nBarWidth;
        const bool left = (exStyle & WS_EX_LEFTSCROLLBAR) != 0;
        const bool vs = (style & WS_VSCROLL) != 0, hs = (style & WS_HSCROLL) != 0;
        // Swaps the system bar width for the painted one. With sw 17 and b 16, a window 200 wide
        // goes from a client width of 183 to 184, leaving exactly 16 for the painted bar.
        if (vs) {
            if (left) rc.left += b - sw;
            else rc.right += sw - b;
        }
        if (hs) rc.bottom += sw - b;
        // The bars lie just outside the client rectangle. For a 200x100 window with both bars on
        // the right, the vertical one takes 184..200 by 0..84 and the horizontal one 0..184 by
        // 84..100.
        const CRect vr = left ? CRect(rc.left - b, 0, rc.left, rc.bottom) : CRect(rc.right, 0, rc.right + b, rc.bottom);
        const CRect hr = left ? CRect(rc.left, rc.bottom, rc.right, rc.bottom + b) : CRect(0, rc.bottom, rc.right, rc.bottom + b);
        sp->m_nCorner = vs && hs ? (left ? 1 : 2) : 0;
        if (vs) {
            sp->m_barVert.MoveWindow(&vr, TRUE);
            sp->m_barVert.ShowWindow(SW_SHOW);
        } else {
            sp->m_barVert.ShowWindow(SW_HIDE);
        }
        if (hs) {
            sp->m_barHorz.MoveWindow(&hr, TRUE);
            sp->m_barHorz.ShowWindow(SW_SHOW);
        } else {
            sp->m_barHorz.ShowWindow(SW_HIDE);
        }
        // Posted rather than sent, so the clip window and this window are moved only after the
        // size calculation has returned. OnScrollLayout also relies on the horizontal bar's
        // visibility set just above.
        sp->PostMessage(WM_QP_SCROLL_LAYOUT, style & WS_VSCROLL, exStyle & WS_EX_LEFTSCROLLBAR);
    }
    return r;
}
