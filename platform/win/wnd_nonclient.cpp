// The non-client area: insets from the style, the client area a window
// answers, the default hit test, frame painting and sizing cursors.
#include "platform/win/wnd.h"

#include "platform/win/wnd_p.h"

namespace qpwin {

// Works out, hit-tests and paints the frame around a window's client area. The style gives default
// insets until RecalcNonClient has asked the window through WM_NCCALCSIZE; from then on Insets()
// hands back the stored answer. The client rectangle, the hit test and the frame painting start
// from those insets, so a changed answer moves them together. The client rectangle is in window
// coordinates, and a window smaller than its insets gets a client size of zero, not a negative
// one.
QRect WindowData::ClientRectInWindow() const {
    RECT in = Insets();
    QSize s = widget ? widget->size() : QSize();
    return QRect(in.left, in.top, std::max(0, s.width() - in.left - in.right),
                 std::max(0, s.height() - in.top - in.bottom));
}

// One frame width serves all four sides, taken from the first style that matches; edges, caption
// and scroll bars are added on top. With a sizing frame of 4 and a caption of 20, a captioned
// sizable window gets 4 left, right and bottom and 24 on top.
RECT NonClientInsets(DWORD style, DWORD exStyle, bool nativeControl) {
    RECT r{};
    if (nativeControl) return r;
    int frame = 0;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a plain test would
    // take a bordered window for a captioned one.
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

void RecalcNonClient(const std::shared_ptr<WindowData>& d) {
    if (!d || d->native || !d->widget) return;
    QRect g = OuterGeometry(*d);
    NCCALCSIZE_PARAMS p;
    // The handler shrinks this rectangle in place, in the coordinates of OuterGeometry, and what
    // is left is the client area.
    p.rgrc[0] = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    p.rgrc[1] = p.rgrc[0];
    p.rgrc[2] = p.rgrc[0];
    // Must be read before the new insets are stored, because the children are moved by the
    // difference.
    const QPoint oldOrigin = ClientOrigin(*d);
    Dispatch(d->hwnd, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
    const RECT& c = p.rgrc[0];
    auto clampTo = [](LONG v, LONG hi) { return std::clamp<LONG>(v, 0, std::max<LONG>(0, hi)); };
    RECT in;
    in.left = clampTo(c.left - g.left(), g.width());
    in.top = clampTo(c.top - g.top(), g.height());
    // The right inset is limited to what the left one leaves, so the two never exceed the width.
    // For a window at 100, 200 wide, a client ending at 296 gives 100 + 200 - 296 = 4.
    in.right = clampTo(g.left() + g.width() - c.right, g.width() - in.left);
    in.bottom = clampTo(g.top() + g.height() - c.bottom, g.height() - in.top);
    {
        // Painting and the device contexts read the insets under this lock, so they see the old
        // set or the new one, not a mixture.
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        d->nc = in;
        d->ncKnown = true;
        d->ncDirty = true;
    }
    PlaceChildrenAfterInsetChange(*d, oldOrigin);
}

// The client area is tested first, so a window that answered WM_NCCALCSIZE with its full rectangle
// has no sizing border here.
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
        // Corners reach one caption height along each edge. With a frame of 4 and a corner of 20,
        // point (10, 2) is the top left corner, while (100, 2) in a window 200 wide is the top
        // edge.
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
        // The caption is the lowest part of the top inset: with an inset of 24 and a caption of 20
        // it covers rows 4 to 23.
        const int capTop = in.top - GetSystemMetrics(SM_CYCAPTION);
        if (p.y() >= capTop && p.y() < in.top && p.x() >= frame && p.x() < w - frame) {
            if ((st & WS_SYSMENU) && p.x() >= w - frame - GetSystemMetrics(SM_CXSIZE)) return HTCLOSE;
            return HTCAPTION;
        }
    }
    if ((st & WS_VSCROLL) && p.y() >= client.top() && p.y() < client.bottom() + 1) {
        if (p.x() >= client.right() + 1 || p.x() < client.left()) return HTVSCROLL;
    }
    // QRect::bottom() is the last row inside, hence the + 1.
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
    // Cutting the client out keeps the frame fill from wiping what the program has drawn there.
    outside.CombineRgn(&outside, &inner, RGN_DIFF);
    CBrush face(kFaceColour);
    dc.FillRgn(&outside, &face);
    CBrush edge(0x808080);
    dc.FrameRect(&r, &edge);
    if ((d->style & WS_CAPTION) == WS_CAPTION) {
        const int f = in.left - ((d->exStyle & WS_EX_CLIENTEDGE) ? GetSystemMetrics(SM_CXEDGE) : 0);
        // The caption stops one row short, which leaves a line of face colour below it.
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
            // GDI lines leave out their end point, so the offsets differ to make both strokes
            // cover the same columns.
            dc.MoveTo(x.right - 4, x.top + 3); dc.LineTo(x.left + 2, x.bottom - 3);
            // The pen must leave the device context before it is destroyed at the end of the
            // block.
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

}  // namespace qpwin
