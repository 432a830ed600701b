/*
 * Paints a button from a four-frame strip, a static with background and text, and a menu caption
 * box, and turns mouse input on the button into a click for its parent. The button's mouse
 * handlers change the hover and pressed flags and repaint at once. OnPaint picks the frame from
 * those flags and shapes the window to it, and OnMouseMove tests the pointer against that same
 * shape. Text is drawn in the parent's font, selected just for that drawing.
 */
#include "ui/skin_controls.h"

namespace qpui {

BOOL PassCommandToParent(CWnd* self, WPARAM w, LPARAM l) {
    if (CWnd* parent = self->GetParent()) parent->SendMessage(WM_COMMAND, w, l);
    // The qualified call bypasses the virtual override. CSkinStatic::OnCommand calls this
    // function, so a plain OnCommand here would recurse without end.
    return self->CWnd::OnCommand(w, l);
}

std::u16string ButtonCaption(UINT) { return std::u16string(); }

namespace {
// Selects the parent's font into dc for the life of the object.
class ParentFont {
public:
    // old_ stays null when there is no parent or it reports no font; the DC then keeps its current
    // font and the destructor restores nothing. The DC must outlive this object.
    ParentFont(CWnd* self, CDC* dc) : dc_(dc) {
        CWnd* parent = self->GetParent();
        CFont* f = parent ? CFont::FromHandle(reinterpret_cast<HFONT>(parent->SendMessage(WM_GETFONT))) : nullptr;
        if (f && f->GetSafeHandle()) old_ = dc_->SelectObject(f);
    }
    ~ParentFont() {
        if (old_) dc_->SelectObject(old_);
    }
private:
    CDC* dc_;
    CFont* old_ = nullptr;
};
}  // namespace

}  // namespace qpui

using namespace qpui;

// ---- CSkinButton ----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinButton, CButton)
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
    ON_WM_MOUSEMOVE()
    ON_WM_LBUTTONDOWN()
    ON_WM_LBUTTONUP()
    ON_WM_LBUTTONDBLCLK()
    ON_WM_SETFOCUS()
    ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

CSkinButton::~CSkinButton() { m_bmStrip.DeleteObject(); }

// UpdateWindow paints before it returns, so the window region already fits the new flags when the
// next mouse message is tested.
void CSkinButton::RepaintNow() {
    Invalidate();
    UpdateWindow();
}

void CSkinButton::OnPaint() {
    CPaintDC dc(this);
    int frame = 1;
    // Disabled wins over everything and clears both flags, so a button enabled again starts at
    // frame 1. Pressed counts only together with hover: held down with the pointer outside, the
    // button shows frame 1, not 3.
    if (!IsWindowEnabled()) {
        frame = 4;
        m_bHover = m_bPressed = FALSE;
    } else if (m_bHover) {
        frame = m_bPressed ? 3 : 2;
    }
    CEnBitmap face;
    if (!ExtractStripFrame(m_bmStrip, face, frame)) return;
    const int fw = face.GetWidth(), fh = face.GetHeight();
    // The shape only changes with the frame; setting it again would only
    // cause another repaint.
    if (frame != shownFrame_) {
        // Tolerance 0 cuts out just the exact key colour. After a successful SetWindowRgn the
        // system owns the region, so it is deleted here only on failure.
        if (HRGN rgn = BitmapToRegion(face, m_crKey, 0)) {
            if (!SetWindowRgn(rgn, FALSE)) DeleteObject(rgn);
        }
        shownFrame_ = frame;
    }
    CRgn clip;
    // GetWindowRgn copies into an existing region, so an empty one is made first. RGN_ERROR means
    // the window has no region, and the frame is then drawn unclipped.
    clip.CreateRectRgn(0, 0, 0, 0);
    const bool shaped = GetWindowRgn(clip) != RGN_ERROR;
    if (shaped) dc.SelectClipRgn(&clip);
    DrawBitmapStretched(CRect(0, 0, fw, fh), face, &dc);
    if (shaped) dc.SelectClipRgn(static_cast<CRgn*>(nullptr));
    clip.DeleteObject();
    DrawSkinButtonText(&dc, CRect(0, 0, fw, fh));
    face.DeleteObject();
}

void CSkinButton::DrawSkinButtonText(CDC* dc, const CRect& r) {
    const std::u16string text = ButtonCaption(static_cast<UINT>(GetDlgCtrlID()));
    if (text.empty()) return;
    ParentFont font(this, dc);
    dc->SetTextColor(0);
    dc->SetBkMode(TRANSPARENT);
    CRect tr = r;
    dc->DrawText(text, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void CSkinButton::OnMouseMove(UINT, CPoint p) {
    CRgn rgn;
    rgn.CreateRectRgn(0, 0, 0, 0);
    // The hit test follows the frame's shape, not the client rectangle: a key-coloured corner is
    // outside, and so is every point while no window region is set.
    const bool inside = GetWindowRgn(rgn) != RGN_ERROR && rgn.PtInRegion(p);
    rgn.DeleteObject();
    if (inside) {
        // Capture keeps moves coming after the pointer leaves the shape; without it the hover
        // frame would stay on.
        if (!m_bHover) {
            m_bHover = TRUE;
            RepaintNow();
            SetCapture();
        }
    } else if (m_bHover) {
        m_bHover = FALSE;
        RepaintNow();
        // A pressed button keeps the capture, so a release outside still reaches OnLButtonUp.
        if (!m_bPressed) ReleaseCapture();
    }
}

void CSkinButton::OnLButtonDown(UINT, CPoint) {
    m_bPressed = TRUE;
    m_bHover = TRUE;
    RepaintNow();
    SetFocus();
}

void CSkinButton::OnLButtonUp(UINT, CPoint) {
    ReleaseCapture();
    m_bPressed = FALSE;
    // Releasing outside the shape only clears the pressed state and sends no command, so dragging
    // off the button cancels the click.
    if (m_bHover) {
        m_bHover = FALSE;
        RepaintNow();
        // Sent last, after the flags and the repaint: the parent's handler may run long or destroy
        // the button, and no member is used afterwards.
        if (CWnd* parent = GetParent())
            parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), reinterpret_cast<LPARAM>(m_hWnd));
    } else {
        RepaintNow();
    }
}

// ---- CSkinStatic ---------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinStatic, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

CSkinStatic::~CSkinStatic() { m_bmBack.DeleteObject(); }

void CSkinStatic::SetText(const std::u16string& text, int indent, COLORREF textColour, COLORREF backColour) {
    m_strText = text;
    m_nIndent = indent;
    m_crText = textColour;
    m_crBack = backColour;
}

void CSkinStatic::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    if (m_bmBack.GetSafeHandle()) DrawSkinBackground(m_bmBack, &dc, m_nSplitX, m_nSplitY, r);
    if (m_bLines) {
        CPen pen(PS_SOLID, 1, kSkinLineGrey);
        CPen* old = dc.SelectObject(&pen);
        // LineTo leaves out its end point, so ending at r.bottom fills the last row. In a client
        // area 100 wide the lines stand at x 0 and 99.
        dc.MoveTo(r.left, r.top);
        dc.LineTo(r.left, r.bottom);
        dc.MoveTo(r.right - 1, r.top);
        dc.LineTo(r.right - 1, r.bottom);
        dc.SelectObject(old);
    }
    DrawSkinStaticText(&dc, r);
}

void CSkinStatic::DrawSkinStaticText(CDC* dc, const CRect& r) {
    if (m_strText.empty()) return;
    // The fill below runs from the indent to the right edge: with indent 10 and width 100 it
    // covers x 10 to 99, so the background shows only to the left of the text area.
    CRect tr(m_nIndent, r.top, r.right, r.bottom);
    ParentFont font(this, dc);
    dc->SetTextColor(m_crText);
    dc->FillSolidRect(&tr, m_crBack);
    dc->SetBkMode(TRANSPARENT);
    dc->DrawText(m_strText, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

// ---- CSkinMenuText -------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinMenuText, CStatic)
    ON_WM_PAINT()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

void CSkinMenuText::SetText(const std::u16string& text, COLORREF textColour, COLORREF second) {
    m_strText = text;
    m_crText = textColour;
    m_crSecond = second;
}

void CSkinMenuText::OnPaint() {
    CPaintDC dc(this);
    if (m_strText.empty()) return;
    CRect r;
    GetClientRect(&r);
    CBrush brush(kMenuCaptionBox);
    CPen pen(PS_SOLID, 1, kMenuCaptionBox);
    CBrush* oldBrush = dc.SelectObject(&brush);
    CPen* oldPen = dc.SelectObject(&pen);
    dc.Rectangle(&r);
    r.DeflateRect(1, 1);
    {
        // The inner block puts the old font back before the pen and brush are restored.
        ParentFont font(this, &dc);
        dc.SetTextColor(m_crText);
        dc.SetBkMode(TRANSPARENT);
        dc.DrawText(m_strText, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    dc.SelectObject(oldPen);
    dc.SelectObject(oldBrush);
}

HBRUSH CSkinMenuText::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) {
    // The base result is dropped in favour of the hollow stock brush, so the child's background is
    // not filled. Stock objects need no deletion.
    CStatic::OnCtlColor(dc, wnd, ctlColor);
    if (dc) dc->SetBkMode(TRANSPARENT);
    return reinterpret_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}
