/*
 * Paints a tab strip by hand and keeps a dialog page behind each tab added through AddPage. A
 * page's array index equals its tab's index, and both placement and painting rely on that match.
 * AddPage creates the page, sizes it and leaves it hidden; OnPaint later shows the page of the
 * selected tab, so switching tabs takes effect with a repaint. The erase handler draws the outer
 * edge and OnPaint completes it beneath the unselected tabs.
 */
#include "ui/tab_ctrl.h"

using namespace qpui;

namespace qpui {

// The client rectangle is taken to start at 0, 0. For a 300 by 200 client and a first tab of (2,
// 2) to (60, 22), a top strip gives a page at (2, 23) sized 296 by 175, which leaves two pixels
// free at the right and bottom. Vertical tabs get an empty rectangle.
CRect TabPageRect(const CRect& c, const CRect& t, DWORD style) {
    if (style & TCS_VERTICAL) return CRect(0, 0, 0, 0);
    const int x = t.left, w = c.right - t.left - 2;
    if (style & TCS_BOTTOM) return CRect(CPoint(x, 1), CSize(w, c.bottom - (t.bottom - t.top) - 5));
    return CRect(CPoint(x, t.bottom + 1), CSize(w, c.bottom - t.bottom - 3));
}

}  // namespace qpui

namespace {
constexpr COLORREF kEdgeLight = 0xFFFFFF, kEdgeShadow = 0x808080, kEdgeDark = 0x404040;

// LineTo leaves out the end point, so callers pass one pixel past the last one they want. The old
// pen goes back before the local pen is destroyed.
void Line(CDC* dc, COLORREF c, int x0, int y0, int x1, int y1) {
    CPen pen(PS_SOLID, 1, c);
    CPen* old = dc->SelectObject(&pen);
    dc->MoveTo(x0, y0);
    dc->LineTo(x1, y1);
    dc->SelectObject(old);
}
}  // namespace

BEGIN_MESSAGE_MAP(CBaseTabCtrl, CTabCtrl)
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CBaseTabCtrl::CBaseTabCtrl() {
    CreateSkinFont(m_font, 12, 0, FW_NORMAL, ANSI_CHARSET, FF_SWISS, u"\u5B8B\u4F53");
}

CBaseTabCtrl::~CBaseTabCtrl() { m_font.DeleteObject(); }

void CBaseTabCtrl::PreSubclassWindow() {
    CTabCtrl::PreSubclassWindow();
    ModifyStyle(0, TCS_OWNERDRAWFIXED);
}

// The tab is inserted first because PlacePage measures tab 0, which must exist. A page that
// already has a window is destroyed and created again as a child of this control. The destructor
// does not delete pages, so the page object has to stay alive as long as the control uses it. A
// null page also returns 0.
int CBaseTabCtrl::AddPage(const std::u16string& caption, CSubDialogNoTitle* page, UINT templateId) {
    if (m_nPages >= kMaxTabPages || !page) return 0;
    InsertItem(m_nPages, caption.c_str());
    m_aPage[m_nPages] = page;
    m_aTemplateId[m_nPages] = templateId;
    if (page->GetSafeHwnd()) page->DestroyWindow();
    page->Create(templateId, this);
    page->ShowWindow(SW_HIDE);
    PlacePage(m_nPages);
    ++m_nPages;
    return 1;
}

void CBaseTabCtrl::PlacePage(int index) {
    if (index < 0 || index >= kMaxTabPages || !m_aPage[index] || !m_aPage[index]->GetSafeHwnd()) return;
    CRect c, t;
    GetClientRect(&c);
    GetItemRect(0, &t);
    const CRect r = TabPageRect(c, t, GetStyle());
    // The page ends up hidden even if its tab is selected; the next painting shows it again.
    m_aPage[index]->SetWindowPos(nullptr, r.left, r.top, r.Width(), r.Height(), SWP_NOZORDER | SWP_HIDEWINDOW);
}

BOOL CBaseTabCtrl::OnEraseBkgnd(CDC* dc) {
    if (GetStyle() & TCS_BUTTONS) return TRUE;
    CRect c;
    GetClientRect(&c);
    {
        // Pen and brush share one colour so that Rectangle leaves no visible outline. The block
        // ends their life only after the old objects are selected back.
        CPen pen(PS_SOLID, 1, m_crBack);
        CBrush brush(m_crBack);
        CPen* oldPen = dc->SelectObject(&pen);
        CBrush* oldBrush = dc->SelectObject(&brush);
        dc->Rectangle(&c);
        dc->SelectObject(oldBrush);
        dc->SelectObject(oldPen);
    }
    const int n = GetItemCount();
    if (n <= 0) return TRUE;
    CRect L;
    GetItemRect(n - 1, &L);
    CPen white(PS_SOLID, 1, kEdgeLight);
    CPen* old = dc->SelectObject(&white);
    // Starts where the last tab ends and runs around the right, bottom and left sides, leaving the
    // stretch under the tabs open.
    dc->MoveTo(L.right, L.bottom);
    dc->LineTo(c.right - 1, L.bottom);
    dc->LineTo(c.right - 1, c.bottom - 1);
    dc->LineTo(c.left + 1, c.bottom - 1);
    dc->LineTo(c.left + 1, L.bottom);
    dc->SelectObject(old);
    return TRUE;
}

void CBaseTabCtrl::OnPaint() {
    // Created before the early returns so that the update region is validated even when there are
    // no tabs.
    CPaintDC dc(this);
    const int n = GetItemCount();
    const int sel = GetCurSel();
    if (n <= 0) return;
    const bool buttons = (GetStyle() & TCS_BUTTONS) != 0;
    for (int i = n - 1; i >= 0; --i) {
        TCITEM item;
        item.mask = TCIF_TEXT | TCIF_IMAGE;
        if (!GetItem(i, &item)) return;
        std::u16string caption = item.text.substr(0, 63);
        CRect R;
        GetItemRect(i, &R);
        const bool selected = i == sel;
        if (selected) {
            // The selected tab grows by two pixels up and down: a tab from 2 to 22 is painted from
            // 0 to 24.
            R.top -= 2;
            R.bottom += 2;
        }
        const int saved = dc.SaveDC();
        if (buttons) {
            // Swapping light and dark edges makes the selected button look pressed in.
            const COLORREF light = selected ? kEdgeDark : kEdgeLight;
            Line(&dc, light, R.left, R.top, R.right - 1, R.top);
            Line(&dc, light, R.left, R.top, R.left, R.bottom - 1);
            Line(&dc, selected ? kEdgeLight : kEdgeShadow, R.right - 1, R.top, R.right - 1, R.bottom);
            Line(&dc, selected ? kEdgeLight : kEdgeShadow, R.left, R.bottom - 1, R.right, R.bottom - 1);
        } else {
            dc.SetPixel(R.left + 1, R.top + 1, kEdgeLight);
            Line(&dc, kEdgeLight, R.left, R.top + 2, R.left, R.bottom);
            Line(&dc, kEdgeLight, R.left + 2, R.top, R.right - 2, R.top);
            dc.SetPixel(R.right - 2, R.top + 1, kEdgeDark);
            Line(&dc, kEdgeShadow, R.right - 2, R.top + 2, R.right - 2, R.bottom);
            Line(&dc, kEdgeDark, R.right - 1, R.top + 2, R.right - 1, R.bottom);
            // Closes the white edge under this tab; the selected one goes without it and so
            // appears joined to its page.
            if (!selected) Line(&dc, kEdgeLight, R.left, R.bottom, R.right, R.bottom);
        }
        dc.FillSolidRect(CRect(R.left + 1, R.top + 2, R.right - 2, R.bottom), selected ? m_crSelFill : m_crTabFill);
        // Moving only the top left corner shrinks the box, so the centred caption shifts by half
        // of each offset.
        R.top += m_nTextTop;
        R.left += m_nTextLeft;
        CFont* oldFont = dc.SelectObject(&m_font);
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(m_crText);
        dc.DrawText(caption, &R, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        dc.SelectObject(oldFont);
        dc.RestoreDC(saved);
        // Tabs can outnumber the page slots if items are inserted without AddPage, so the index is
        // checked before the array is read.
        if (i < kMaxTabPages && m_aPage[i] && m_aPage[i]->GetSafeHwnd())
            m_aPage[i]->ShowWindow(selected ? SW_SHOW : SW_HIDE);
    }
}
