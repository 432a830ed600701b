/*
 * Gives dialogs a dark background, light text and, for the titled kind, a hand-painted frame in
 * place of the system one. DrawFrame is the centre: paint, activation and move handling lead to
 * it, and it records where the close glyph landed on screen. The non-client mouse handlers test
 * against that rectangle, so the glyph reacts only after a first painting. Both dialog classes
 * share one colour rule and own the brush it returns.
 */
#include "ui/sub_dialog.h"

namespace qpui {

// The returned brush still belongs to the dialog, so it has to outlive the controls that paint
// with it. The transparent mode keeps text from drawing its own background box over that brush.
HBRUSH SkinCtlColor(HBRUSH baseAnswer, CDC* dc, UINT ctlColor, CBrush& back) {
    if (ctlColor == CTLCOLOR_EDIT || ctlColor == CTLCOLOR_LISTBOX) return baseAnswer;
    if (dc) {
        dc->SetTextColor(kSkinText);
        dc->SetBkMode(TRANSPARENT);
        dc->SetBkColor(0);
    }
    return back;
}

}  // namespace qpui

using namespace qpui;

// ---- CSubDialog ----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSubDialog, CDialog)
    ON_WM_NCHITTEST()
    ON_WM_NCMOUSEMOVE()
    ON_WM_NCLBUTTONDBLCLK()
    ON_WM_NCLBUTTONDOWN()
    ON_WM_NCACTIVATE()
    ON_WM_ERASEBKGND()
    ON_WM_NCPAINT()
    ON_WM_CTLCOLOR()
    ON_WM_PAINT()
END_MESSAGE_MAP()

CSubDialog::CSubDialog(UINT templateId) : CDialog(templateId, nullptr) {
    m_brBack.CreateSolidBrush(kSkinBack);
    // A bitmap that fails to load leaves its border undrawn.
    m_bmBottom.LoadBitmap(kBmpBorderH);
    m_bmTop.LoadBitmap(kBmpBorderH);
    m_bmLeft.LoadBitmap(kBmpBorderV);
    m_bmRight.LoadBitmap(kBmpBorderV);
}

CSubDialog::~CSubDialog() {
    m_brBack.DeleteObject();
    m_bmBottom.DeleteObject();
    m_bmTop.DeleteObject();
    m_bmLeft.DeleteObject();
    m_bmRight.DeleteObject();
}

BOOL CSubDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    return TRUE;
}

// Default handling of these messages can disturb the painted frame, so it is laid on again
// afterwards. The handle is saved first because the message may destroy the window or detach it
// from this object; the frame is then skipped and the result is still returned.
LRESULT CSubDialog::DefWindowProc(UINT msg, WPARAM w, LPARAM l) {
    const HWND h = m_hWnd;
    LRESULT r = CDialog::DefWindowProc(msg, w, l);
    if (h && ::IsWindow(h) && m_hWnd == h &&
        (msg == WM_MOVE || msg == WM_PAINT || msg == WM_NOTIFY || msg == WM_NCPAINT || msg == WM_NCACTIVATE))
        DrawFrame();
    return r;
}

// Copies the glyph at its own size from its top left corner; a larger bitmap is cropped to the
// rectangle, not scaled.
void CSubDialog::DrawCloseGlyph(CDC* dc, UINT bitmapId, const CRect& at) {
    CBitmap glyph;
    if (!glyph.LoadBitmap(bitmapId)) return;
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap* old = mem.SelectObject(&glyph);
    dc->BitBlt(at.left, at.top, at.Width(), at.Height(), &mem, 0, 0, SRCCOPY);
    mem.SelectObject(old);
    mem.DeleteDC();
    glyph.DeleteObject();
}

void CSubDialog::DrawFrame() {
    if (!m_hWnd || !::IsWindow(m_hWnd)) return;
    CRect wr;
    GetWindowRect(&wr);
    const int W = wr.Width(), H = wr.Height();
    // A window DC has its origin at the window's outer corner, so everything below is measured
    // from there and not from the client area.
    CWindowDC dc(this);
    const int captionBottom = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
    dc.FillSolidRect(0, 0, W, captionBottom, kSkinCaption);

    const int fx = GetSystemMetrics(SM_CXFRAME), fy = GetSystemMetrics(SM_CYFRAME);
    // A 16-pixel square at the right end of the strip: with a width of 300 and frame metrics of 4
    // it spans (280, 7) to (296, 23).
    CRect glyph(W - fx - 16, fy + 3, W - fx, fy + 19);
    // The dialog's caption (its template's, or what the dialog set), left in
    // the strip up to the close glyph.
    const std::u16string caption = GetWindowText();
    if (!caption.empty()) {
        CFont* font = GetFont();
        CFont* oldFont = font ? dc.SelectObject(font) : nullptr;
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(kSkinText);
        CRect text(fx + 6, kSkinBorder, glyph.left - 6, captionBottom);
        dc.DrawText(caption, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        if (oldFont) dc.SelectObject(oldFont);
    }
    DrawCloseGlyph(&dc, kBmpClose, glyph);
    // Non-client mouse messages carry screen coordinates, so the rectangle is stored that way. For
    // a window at (100, 50) the example square becomes (380, 57) to (396, 73).
    glyph.OffsetRect(wr.left, wr.top);
    m_rcClose = glyph;

    // The borders come last because the caption fill covers the full width and would otherwise
    // paint over them.
    DrawSkinBackground(m_bmTop, &dc, kFrameSplit, 0, CRect(0, 0, W, kSkinBorder));
    DrawSkinBackground(m_bmBottom, &dc, kFrameSplit, 0, CRect(0, H - kSkinBorder, W, H));
    DrawSkinBackground(m_bmLeft, &dc, 0, kFrameSplit, CRect(0, 0, kSkinBorder, H));
    DrawSkinBackground(m_bmRight, &dc, 0, kFrameSplit, CRect(W - kSkinBorder, 0, W, H));
}

LRESULT CSubDialog::OnNcHitTest(CPoint p) { return CDialog::OnNcHitTest(p); }

void CSubDialog::OnNcMouseMove(UINT hit, CPoint p) {
    if (!m_rcClose.IsRectEmpty()) {
        CRect wr;
        GetWindowRect(&wr);
        CRect at = m_rcClose;
        // Back to window coordinates for drawing, using the window's present place. The hit test
        // itself uses the stored screen rectangle.
        at.OffsetRect(-wr.left, -wr.top);
        CWindowDC dc(this);
        DrawCloseGlyph(&dc, m_rcClose.PtInRect(p) ? kBmpCloseLit : kBmpClose, at);
    }
    CDialog::OnNcMouseMove(hit, p);
}

// Deliberately empty: the default action for a double click on a caption is to maximize or restore
// the window.
void CSubDialog::OnNcLButtonDblClk(UINT, CPoint) {}

// SendMessage returns after WM_CLOSE has been handled, so the window may be gone by then. If the
// dialog refused to close, the press goes on to the base like any other.
void CSubDialog::OnNcLButtonDown(UINT hit, CPoint p) {
    const HWND h = m_hWnd;
    if (m_rcClose.PtInRect(p)) {
        SendMessage(WM_CLOSE);
        if (!::IsWindow(h) || m_hWnd != h) return;  // closed: nothing left to drag
    }
    CDialog::OnNcLButtonDown(hit, p);
}

BOOL CSubDialog::OnNcActivate(BOOL active) {
    DrawFrame();
    return CDialog::OnNcActivate(active);
}

BOOL CSubDialog::OnEraseBkgnd(CDC* dc) { return CDialog::OnEraseBkgnd(dc); }

// The standard caption and borders are never drawn; the painted frame is
// laid over the non-client area instead (the layer keeps what is drawn).
void CSubDialog::OnNcPaint() { DrawFrame(); }

// The base is asked first because its answer is what edits and list boxes keep; for other controls
// the text settings are then overwritten.
HBRUSH CSubDialog::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) {
    return SkinCtlColor(CDialog::OnCtlColor(dc, wnd, ctlColor), dc, ctlColor, m_brBack);
}

// The inner block begins and ends a paint cycle, which validates the update region; without it
// WM_PAINT would keep coming. The frame is drawn afterwards through its own window DC.
void CSubDialog::OnPaint() {
    { CPaintDC dc(this); }
    DrawFrame();
}

// ---- CSubDialogNoTitle ---------------------------------------------------------

BEGIN_MESSAGE_MAP(CSubDialogNoTitle, CDialog)
    ON_WM_ERASEBKGND()
    ON_WM_NCPAINT()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CSubDialogNoTitle::CSubDialogNoTitle(UINT templateId) : CDialog(templateId, nullptr) {
    m_brBack.CreateSolidBrush(kSkinBack);
}

CSubDialogNoTitle::~CSubDialogNoTitle() { m_brBack.DeleteObject(); }

BOOL CSubDialogNoTitle::OnInitDialog() {
    CDialog::OnInitDialog();
    return TRUE;
}

BOOL CSubDialogNoTitle::OnEraseBkgnd(CDC* dc) { return CDialog::OnEraseBkgnd(dc); }

// Skips the default handling, so no standard frame is painted around a page.
void CSubDialogNoTitle::OnNcPaint() {}

HBRUSH CSubDialogNoTitle::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) {
    return SkinCtlColor(CDialog::OnCtlColor(dc, wnd, ctlColor), dc, ctlColor, m_brBack);
}
