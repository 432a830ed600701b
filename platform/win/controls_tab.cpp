// Tab controls, painted by the layer.
#include "platform/win/controls.h"

#include <QFontMetrics>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- tab control -----------------------------------------------------------------------

struct TabState {
    std::vector<TCITEM> items;
    // Index of the selected tab, -1 while there are no tabs. The methods below keep it under
    // items.size(), and the first insertion selects tab 0.
    int cur = -1;
};

// Lays the tabs out left to right in one row, one rectangle per item. Painting, hit testing and
// GetItemRect all call this, so they agree on the geometry. With texts 30 and 50 pixels wide the
// tabs start at 2 and 44 and are 42 and 62 wide; a font height of 15 makes them 23 high.
std::vector<QRect> TabRects(HWND h, const TabState& s) {
    auto d = FindWindowData(h);
    QFont f = d && d->widget ? d->widget->font() : QFont();
    // A live font set on the window wins over the widget's own, so that the measured widths fit
    // the text as it is drawn.
    if (d && IsLiveGdiObject(d->font, GdiObject::Font)) f = d->font->qfont;
    QFontMetrics fm(f);
    const int height = std::max(20, fm.height() + 8);
    std::vector<QRect> out;
    int x = 2;
    for (const auto& it : s.items) {
        int w = fm.horizontalAdvance(QString::fromStdU16String(it.text)) + 12;
        out.push_back(QRect(x, 0, w, height));
        x += w;
    }
    return out;
}

void SendTabNotify(HWND h, UINT code) {
    auto d = FindWindowData(h);
    if (!d || !d->parent) return;
    // The header lives on this stack frame, so the parent may read it during the notification but
    // must not keep its address.
    NMHDR nm;
    nm.hwndFrom = h;
    nm.idFrom = d->id;
    nm.code = code;
    Dispatch(d->parent, WM_NOTIFY, d->id, reinterpret_cast<LPARAM>(&nm));
}

LRESULT TabProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    // The cast is unchecked: extra must hold the TabState that MakeTab put there, and the cases
    // below dereference it without a test.
    auto s = std::static_pointer_cast<TabState>(d->extra);
    switch (msg) {
        case WM_PAINT: {
            CWnd* self = CWnd::FromHandle(h);
            CPaintDC dc(self);
            CRect c;
            self->GetClientRect(&c);
            auto rects = TabRects(h, *s);
            // QRect::bottom() is the last row inside the rectangle, hence the 1: tabs 23 high end
            // at row 22 and the page starts at 23. With no tabs the page takes the whole client
            // area.
            const int bottom = rects.empty() ? 0 : rects[0].bottom() + 1;
            CRect page(0, bottom, c.right, c.bottom);
            dc.FillSolidRect(&c, kFaceColour);
            CBrush frame(0x808080);
            dc.FrameRect(&page, &frame);
            dc.SetBkMode(TRANSPARENT);
            for (size_t i = 0; i < rects.size(); ++i) {
                QRect q = rects[i];
                // The selected tab starts two pixels higher than the others and reaches one pixel
                // further down, covering the top line of the page frame so that tab and page look
                // joined. At a height of 23 it spans 0 to 24, the others 2 to 23.
                CRect r(q.left(), q.top() + (static_cast<int>(i) == s->cur ? 0 : 2), q.left() + q.width(), q.top() + q.height() + (static_cast<int>(i) == s->cur ? 1 : 0));
                if (d->style & TCS_OWNERDRAWFIXED) {
                    DRAWITEMSTRUCT dis;
                    dis.CtlType = 101;
                    dis.CtlID = d->id; dis.itemID = static_cast<UINT>(i); dis.itemAction = ODA_DRAWENTIRE;
                    dis.itemState = static_cast<int>(i) == s->cur ? ODS_SELECTED : 0;
                    dis.hwndItem = h; dis.hDC = dc.m_hDC; dis.rcItem = r; dis.itemData = static_cast<UINT_PTR>(s->items[i].lParam);
                    if (d->parent) Dispatch(d->parent, WM_DRAWITEM, d->id, reinterpret_cast<LPARAM>(&dis));
                    // An owner-drawn tab gets no fill, frame or text from here; the parent draws
                    // all of it.
                    continue;
                }
                dc.FillSolidRect(&r, static_cast<int>(i) == s->cur ? 0xFFFFFF : kFaceColour);
                dc.FrameRect(&r, &frame);
                CFont* f = self->GetFont();
                CFont* old = f && f->m_hObject ? dc.SelectObject(f) : nullptr;
                dc.DrawText(s->items[i].text, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
                if (old) dc.SelectObject(old);
            }
            return 0;
        }
        // WM_PAINT fills the whole client area itself, so a separate erase would only add flicker.
        case WM_ERASEBKGND: return TRUE;
        case WM_LBUTTONDOWN: {
            auto rects = TabRects(h, *s);
            for (size_t i = 0; i < rects.size(); ++i) {
                // A click on the tab that is already selected changes nothing and sends no
                // notification.
                if (rects[i].contains(GET_X_LPARAM(l), GET_Y_LPARAM(l)) && static_cast<int>(i) != s->cur) {
                    // Stored before the parent is notified, so a handler of TCN_SELCHANGE that
                    // calls GetCurSel gets the new tab.
                    s->cur = static_cast<int>(i);
                    CWnd::FromHandle(h)->Invalidate();
                    SendTabNotify(h, TCN_SELCHANGE);
                    break;
                }
            }
            return 0;
        }
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

QWidget* MakeTab(WindowData& d, QWidget* parent) {
    d.extra = std::make_shared<TabState>();
    d.native = false;
    return new Host<QWidget>(d.hwnd, parent);
}

}  // namespace qpwin_ctl

// Runs the statements on the user-interface thread with d and s bound to the window's data and tab
// state. A return inside them leaves just the lambda, so the method then returns the value it
// preset.
#define TAB_OP(...)                                                          \
    HWND h = m_hWnd;                                                          \
    RunOnUiThread([&] {                                                       \
        auto d = FindWindowData(h);                                           \
        if (!d) return;                                                       \
        auto s = std::static_pointer_cast<TabState>(d->extra);                \
        __VA_ARGS__;                                                                 \
    });

// An index out of range appends. The selection follows its tab: with the second of two tabs
// selected (1), inserting at 0 makes it 2. No notification is sent. The result is the position
// used, or -1 when the window is gone.
LONG CTabCtrl::InsertItem(int index, LPCTSTR text) {
    LONG r = -1;
    TAB_OP({
        TCITEM it;
        it.mask = TCIF_TEXT;
        it.text = text ? text : u"";
        int at = (index < 0 || index > static_cast<int>(s->items.size())) ? static_cast<int>(s->items.size()) : index;
        s->items.insert(s->items.begin() + at, it);
        if (s->cur < 0) s->cur = 0;
        else if (at <= s->cur && s->items.size() > 1) ++s->cur;
        if (d->widget) d->widget->update();
        CWnd::FromHandle(h)->Invalidate();
        r = at;
    })
    return r;
}

// Deleting the last tab while it is selected moves the selection to the new last one: of three
// tabs with 2 selected, 1 remains selected. Removing the sole tab gives -1.
BOOL CTabCtrl::DeleteItem(int index) {
    BOOL r = FALSE;
    TAB_OP({
        if (index < 0 || index >= static_cast<int>(s->items.size())) return;
        s->items.erase(s->items.begin() + index);
        if (s->cur >= static_cast<int>(s->items.size())) s->cur = static_cast<int>(s->items.size()) - 1;
        CWnd::FromHandle(h)->Invalidate();
        r = TRUE;
    })
    return r;
}

BOOL CTabCtrl::DeleteAllItems() {
    TAB_OP({ s->items.clear(); s->cur = -1; CWnd::FromHandle(h)->Invalidate(); })
    return TRUE;
}

int CTabCtrl::GetItemCount() const {
    int r = 0;
    TAB_OP(r = static_cast<int>(s->items.size()))
    return r;
}

BOOL CTabCtrl::GetItem(int index, TCITEM* item) const {
    BOOL r = FALSE;
    TAB_OP({
        if (!item || index < 0 || index >= static_cast<int>(s->items.size())) return;
        *item = s->items[index];
        r = TRUE;
    })
    return r;
}

BOOL CTabCtrl::GetItemRect(int index, LPRECT rc) const {
    BOOL r = FALSE;
    TAB_OP({
        auto rects = TabRects(h, *s);
        if (!rc || index < 0 || index >= static_cast<int>(rects.size())) return;
        QRect q = rects[index];
        *rc = RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
        r = TRUE;
    })
    return r;
}

int CTabCtrl::GetCurSel() const {
    int r = -1;
    TAB_OP(r = s->cur)
    return r;
}

// Returns the previous selection, or -1 without any change when the index is out of range. Unlike
// a click, this does not send TCN_SELCHANGE.
int CTabCtrl::SetCurSel(int index) {
    int r = -1;
    TAB_OP({
        if (index < 0 || index >= static_cast<int>(s->items.size())) return;
        r = s->cur;
        s->cur = index;
        CWnd::FromHandle(h)->Invalidate();
    })
    return r;
}

// Converts between the control's rectangle and the page area inside it; the two directions are
// exact inverses. With tabs 23 high, 0,0,200,100 shrinks to 2,25,198,98. Without tabs a height of
// 20 is assumed.
void CTabCtrl::AdjustRect(BOOL larger, LPRECT rc) const {
    if (!rc) return;
    CRect first;
    const int tabH = GetItemRect(0, &first) ? first.bottom : 20;
    if (larger) { rc->top -= tabH + 2; rc->left -= 2; rc->right += 2; rc->bottom += 2; }
    else { rc->top += tabH + 2; rc->left += 2; rc->right -= 2; rc->bottom -= 2; }
}
#undef TAB_OP
