// List boxes, painted by the layer: rows, sorting, owner-drawn rows and
// their measuring, selection, scrolling.
#include "platform/win/controls.h"

#include <QApplication>
#include <QFontMetrics>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- list box -------------------------------------------------------------------------

struct ListRow {
    // Stays empty in lists without strings, where `data` alone identifies the row.
    std::u16string text;
    UINT_PTR data = 0;
    int height = 16;
};
// The whole state of one list box, held in WindowData::extra. `cur` is the selected row or -1,
// `top` the first row on screen, and `itemHeight` the height a new row starts with. Code that
// changes the rows or `top` must call UpdateListScroll afterwards, or the scroll range and page no
// longer match.
struct ListState {
    std::vector<ListRow> rows;
    int cur = -1;
    int top = 0;
    int caret = 0;
    int itemHeight = 16;
    bool autoVScroll = false;  // the vertical bar shows only while the rows do not fit
};

bool OwnerDraw(const WindowData& d) { return d.style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE); }
// Decides how an LPARAM is read when a row is added: as a pointer to text, or, for an owner-drawn
// list without LBS_HASSTRINGS, as the row's data value. Reading it the wrong way would treat a
// plain number as a pointer.
bool HasStrings(const WindowData& d) { return !OwnerDraw(d) || (d.style & LBS_HASSTRINGS); }

// Gives the y of a row in client coordinates by adding up the heights from `top`. With `top` at 2
// and rows 20 high, row 5 starts at 60. A row at or above `top` gives 0, so LB_GETITEMRECT works
// out the rows above by itself.
int RowTop(const ListState& s, int index) {
    int y = 0;
    for (int i = s.top; i < index && i < static_cast<int>(s.rows.size()); ++i) y += s.rows[i].height;
    return y;
}

int ClientHeight(HWND h) {
    CRect r;
    CWnd::FromHandle(h)->GetClientRect(&r);
    return r.Height();
}

// Rebuilds the scroll data from the rows, and shows or hides the bar when it is automatic. The
// unit is a row, not a pixel: ten rows of 20 in a client height of 90 give a range of 0 to 9 and a
// page of 4.
void UpdateListScroll(HWND h, ListState& s) {
    auto d = FindWindowData(h);
    if (!d) return;
    const int ch = ClientHeight(h);
    int visible = 0, y = 0;
    // Counts only rows that fit completely; a row cut off at the bottom does not belong to the
    // page.
    for (int i = s.top; i < static_cast<int>(s.rows.size()) && y + s.rows[i].height <= ch; ++i) {
        y += s.rows[i].height;
        ++visible;
    }
    SCROLLINFO& si = d->scroll[SB_VERT];
    si.nMin = 0;
    si.nMax = std::max(0, static_cast<int>(s.rows.size()) - 1);
    // A page of at least 1 keeps SB_PAGEUP and SB_PAGEDOWN moving even when not one row fits
    // completely.
    si.nPage = static_cast<UINT>(std::max(1, visible));
    si.nPos = s.top;
    if (s.autoVScroll) {
        // Rows scrolled off above count too: with `top` at 3 all the remaining rows may fit, yet
        // the bar is needed to get back.
        const bool need = s.top > 0 || visible < static_cast<int>(s.rows.size());
        if (need != ((d->style & WS_VSCROLL) != 0)) {
            // The style changes before SetWindowPos, so if that call leads to a WM_SIZE and back
            // into this function, the comparison is made with the new state.
            d->style ^= WS_VSCROLL;
            CWnd::FromHandle(h)->SetWindowPos(nullptr, 0, 0, 0, 0,
                                              SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        }
    }
}

// Rows from `index` on moved (a row inserted or deleted there): only what
// is on screen from that row down is painted again, nothing when the row
// lies below the visible rows.
void InvalidateFrom(HWND h, const ListState& s, int index) {
    CWnd* self = CWnd::FromHandle(h);
    if (index <= s.top) {
        self->Invalidate(FALSE);
        return;
    }
    CRect client;
    self->GetClientRect(&client);
    // RowTop adds only the rows before `index`, which the insertion or deletion did not touch, so
    // the result is right although the rows have already changed.
    const int y = RowTop(s, index);
    if (y >= client.Height()) return;
    CRect r(0, y, client.Width(), client.Height());
    self->InvalidateRect(&r, FALSE);
}

// A positive result means that the existing row belongs after the new one. Rows with strings are
// compared here without regard to case; for other rows the parent decides through WM_COMPAREITEM,
// and without a parent they count as equal.
int CompareRows(HWND h, const WindowData& d, const ListState& s, int existing, UINT_PTR newData,
                const std::u16string& newText) {
    if (HasStrings(d)) {
        QString a = QString::fromStdU16String(s.rows[existing].text);
        QString b = QString::fromStdU16String(newText);
        return a.compare(b, Qt::CaseInsensitive);
    }
    COMPAREITEMSTRUCT cis;
    cis.CtlType = ODT_LISTBOX;
    cis.CtlID = d.id;
    cis.hwndItem = h;
    cis.itemID1 = static_cast<UINT>(existing);
    cis.itemData1 = s.rows[existing].data;
    // The new row has no index yet, so -1 stands in its place and the parent has to go by
    // itemData2.
    cis.itemID2 = static_cast<UINT>(-1);
    cis.itemData2 = newData;
    return d.parent ? static_cast<int>(Dispatch(d.parent, WM_COMPAREITEM, d.id, reinterpret_cast<LPARAM>(&cis))) : 0;
}

// Places, measures and stores one row and returns its index. `index` is ignored when `sorted` is
// set; otherwise a value outside 0 to the row count appends, which is how LB_ADDSTRING uses -1.
// LB_INSERTSTRING passes false and so puts the row where asked, even in a sorted list.
int InsertRow(HWND h, WindowData& d, ListState& s, int index, LPARAM l, bool sorted) {
    ListRow row;
    if (HasStrings(d)) row.text = l ? reinterpret_cast<const char16_t*>(l) : u"";
    else row.data = static_cast<UINT_PTR>(l);  // owner data rows carry the value given
    row.height = s.itemHeight;
    const int n = static_cast<int>(s.rows.size());
    if (sorted) {
        index = n;
        for (int i = 0; i < n; ++i) {
            // The new row goes before the first greater one, so equal rows keep the order in which
            // they were added: "b" added to "a", "B", "c" gets index 2.
            if (CompareRows(h, d, s, i, row.data, row.text) > 0) { index = i; break; }
            // The comparison may have run a handler in the parent that destroyed this window; stop
            // before comparing another row.
            if (!FindWindowData(h)) return LB_ERR;
        }
    } else if (index < 0 || index > n) {
        index = n;
    }
    if (d.style & LBS_OWNERDRAWVARIABLE) {
        MEASUREITEMSTRUCT mis;
        mis.CtlType = ODT_LISTBOX;
        mis.CtlID = d.id;
        mis.itemID = static_cast<UINT>(index);
        // The default height is filled in first, so a parent that leaves the structure alone gets
        // it.
        mis.itemHeight = static_cast<UINT>(s.itemHeight);
        mis.itemData = row.data;
        if (d.parent) Dispatch(d.parent, WM_MEASUREITEM, d.id, reinterpret_cast<LPARAM>(&mis));
        // A row of height 0 could never be hit by RowAt, so 1 is the least.
        row.height = std::max<int>(1, static_cast<int>(mis.itemHeight));
    }
    s.rows.insert(s.rows.begin() + index, row);
    // Keeps the same row selected: with row 3 selected, an insertion at 1 makes it row 4. With no
    // selection `cur` is -1 and stays so.
    if (s.cur >= index) ++s.cur;
    UpdateListScroll(h, s);
    InvalidateFrom(h, s, index);
    return index;
}

// Selects a row and scrolls it into view; an index out of range clears the selection but leaves
// the caret. `notify` is true for mouse and keyboard and false for LB_SETCURSEL, so a selection
// set by the program sends no LBN_SELCHANGE.
void SetListSel(HWND h, ListState& s, int index, bool notify) {
    s.cur = (index >= 0 && index < static_cast<int>(s.rows.size())) ? index : -1;
    if (s.cur >= 0) {
        s.caret = s.cur;
        // Keep the selection in view.
        if (s.cur < s.top) s.top = s.cur;
        while (s.top < s.cur && RowTop(s, s.cur) + s.rows[s.cur].height > ClientHeight(h)) ++s.top;
    }
    UpdateListScroll(h, s);
    CWnd::FromHandle(h)->Invalidate(FALSE);
    auto d = FindWindowData(h);
    if (notify && d && (d->style & LBS_NOTIFY)) NotifyParent(h, LBN_SELCHANGE);
}

// The reverse of RowTop: the row at a client y, or -1 above the area or below the last row. With
// `top` at 4 and rows of 20, y 45 falls in row 6.
int RowAt(const ListState& s, int y) {
    if (y < 0) return -1;
    int top = 0;
    for (int i = s.top; i < static_cast<int>(s.rows.size()); ++i) {
        if (y < top + s.rows[i].height) return i;
        top += s.rows[i].height;
    }
    return -1;
}

void PaintList(HWND h, WindowData& d, ListState& s) {
    CWnd* self = CWnd::FromHandle(h);
    CPaintDC dc(self);
    CRect client;
    self->GetClientRect(&client);
    HBRUSH bg = d.parent ? reinterpret_cast<HBRUSH>(Dispatch(d.parent, WM_CTLCOLORLISTBOX, reinterpret_cast<WPARAM>(dc.m_hDC), reinterpret_cast<LPARAM>(h))) : nullptr;
    if (!bg) bg = SysColorBrush(0xFFFFFF);
    // Read after WM_CTLCOLORLISTBOX, since the parent's handler may have set a text colour in this
    // DC; unselected rows are drawn with it.
    const COLORREF textColour = dc.GetTextColor();
    int y = 0;
    for (int i = s.top; i < static_cast<int>(s.rows.size()) && y < client.Height(); ++i) {
        CRect r(0, y, client.Width(), y + s.rows[i].height);
        const bool sel = i == s.cur;
        if (OwnerDraw(d)) {
            // The list's brush first, as the list's erase gives it on every
            // paint: a row that leaves pixels of its rectangle unpainted
            // (a gap between rows) shows the brush there, not what the
            // rectangle held before (another row after scrolling, black in
            // a fresh window).
            dc.FillRect(&r, bg);
            DRAWITEMSTRUCT dis;
            dis.CtlType = ODT_LISTBOX;
            dis.CtlID = d.id;
            dis.itemID = static_cast<UINT>(i);
            dis.itemAction = ODA_DRAWENTIRE;
            dis.itemState = sel ? ODS_SELECTED : 0;
            dis.hwndItem = h;
            dis.hDC = dc.m_hDC;
            dis.rcItem = r;
            dis.itemData = s.rows[i].data;
            if (d.parent) Dispatch(d.parent, WM_DRAWITEM, d.id, reinterpret_cast<LPARAM>(&dis));
            // The parent's drawing code may have destroyed the window, so no further row is
            // touched in that case.
            if (!FindWindowData(h)) return;
        } else {
            if (sel) dc.FillSolidRect(&r, 0xD77800);
            else dc.FillRect(&r, bg);
            dc.SetBkMode(TRANSPARENT);
            dc.SetTextColor(sel ? 0xFFFFFF : textColour);
            CRect tr = r;
            tr.left += 2;
            CFont* f = self->GetFont();
            CFont* old = f && f->m_hObject ? dc.SelectObject(f) : nullptr;
            // DT_NOPREFIX draws an ampersand in a row's text as it is, not as an underline mark.
            dc.DrawText(s.rows[i].text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            if (old) dc.SelectObject(old);
        }
        y += s.rows[i].height;
    }
    // WM_ERASEBKGND erases nothing, so the area below the last row has to be filled here or old
    // pixels would stay.
    if (y < client.Height()) {
        CRect rest(0, y, client.Width(), client.Height());
        dc.FillRect(&rest, bg);
    }
}

LRESULT ListBoxProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    // This shared pointer keeps the state alive to the end of the call, even if a handler in the
    // parent destroys the window meanwhile.
    auto s = std::static_pointer_cast<ListState>(d->extra);
    // The count on entry. It does not follow changes made during the message, so code that runs
    // after an insertion, a deletion or a call to the parent reads rows.size() again.
    const int n = static_cast<int>(s->rows.size());
    auto valid = [&](WPARAM i) { return static_cast<int>(i) >= 0 && static_cast<int>(i) < n; };
    switch (msg) {
        case LB_ADDSTRING: return InsertRow(h, *d, *s, -1, l, d->style & LBS_SORT);
        case LB_INSERTSTRING: return InsertRow(h, *d, *s, static_cast<int>(w), l, false);
        case LB_DELETESTRING: {
            if (!valid(w)) return LB_ERR;
            const int i = static_cast<int>(w);
            // The parent is told while the row still exists, so it can free what the row's data
            // refers to.
            if (OwnerDraw(*d) && d->parent) {
                DELETEITEMSTRUCT del;
                del.CtlType = ODT_LISTBOX; del.CtlID = d->id; del.itemID = static_cast<UINT>(i);
                del.hwndItem = h; del.itemData = s->rows[i].data;
                Dispatch(d->parent, WM_DELETEITEM, d->id, reinterpret_cast<LPARAM>(&del));
            }
            s->rows.erase(s->rows.begin() + i);
            // Deleting the selected row leaves no selection; deleting one above it moves the index
            // down so that the same row stays selected.
            if (s->cur == i) s->cur = -1;
            else if (s->cur > i) --s->cur;
            const int top = s->top;
            if (s->top >= static_cast<int>(s->rows.size())) s->top = std::max(0, static_cast<int>(s->rows.size()) - 1);
            UpdateListScroll(h, *s);
            // When `top` had to move back, different rows are on screen and everything is painted
            // again; otherwise the rows above the deleted one are still right.
            if (s->top != top) CWnd::FromHandle(h)->Invalidate(FALSE);
            else InvalidateFrom(h, *s, i);
            return static_cast<LRESULT>(s->rows.size());
        }
        case LB_RESETCONTENT:
            s->rows.clear(); s->cur = -1; s->top = 0; s->caret = 0;
            UpdateListScroll(h, *s);
            CWnd::FromHandle(h)->Invalidate(FALSE);
            return 0;
        case LB_GETCOUNT: return n;
        case LB_GETCURSEL: return s->cur;
        case LB_SETCURSEL:
            SetListSel(h, *s, static_cast<int>(w), false);
            // Clearing the selection with -1 also returns LB_ERR, so that result does not by
            // itself mean failure.
            return static_cast<int>(w) == -1 || !valid(w) ? LB_ERR : static_cast<LRESULT>(w);
        case LB_GETSEL: return valid(w) ? (static_cast<int>(w) == s->cur) : LB_ERR;
        case LB_GETITEMDATA: return valid(w) ? static_cast<LRESULT>(s->rows[w].data) : LB_ERR;
        case LB_SETITEMDATA:
            if (!valid(w)) return LB_ERR;
            s->rows[w].data = static_cast<UINT_PTR>(l);
            return 0;
        case LB_GETTEXT: {
            if (!valid(w)) return LB_ERR;
            // In this layer LPARAM points to a std::u16string, not to a character buffer, so the
            // caller needs no size beforehand. Null just asks for the length.
            auto* out = reinterpret_cast<std::u16string*>(l);
            if (out) *out = s->rows[w].text;
            return static_cast<LRESULT>(s->rows[w].text.size());
        }
        case LB_GETTEXTLEN: return valid(w) ? static_cast<LRESULT>(s->rows[w].text.size()) : LB_ERR;
        case LB_GETTOPINDEX: return s->top;
        case LB_SETTOPINDEX:
            // An empty list has no valid row, but its top index is 0 and setting it to that again
            // is accepted.
            if (!valid(w) && !(n == 0 && w == 0)) return LB_ERR;
            s->top = static_cast<int>(w);
            UpdateListScroll(h, *s);
            CWnd::FromHandle(h)->Invalidate(FALSE);
            return 0;
        case LB_GETITEMRECT: {
            if (!valid(w) || !l) return LB_ERR;
            CRect c;
            CWnd::FromHandle(h)->GetClientRect(&c);
            int y = static_cast<int>(w) >= s->top ? RowTop(*s, static_cast<int>(w)) : 0;
            // Rows above the visible part get negative coordinates: with `top` at 3 and rows of
            // 20, row 1 spans -40 to -20.
            if (static_cast<int>(w) < s->top)
                for (int i = static_cast<int>(w); i < s->top; ++i) y -= s->rows[i].height;
            *reinterpret_cast<RECT*>(l) = RECT{0, y, c.Width(), y + s->rows[w].height};
            return 1;
        }
        case LB_GETCARETINDEX: return s->caret;
        case LB_SETCARETINDEX: if (!valid(w)) return LB_ERR; s->caret = static_cast<int>(w); return 0;
        case LB_GETITEMHEIGHT: return valid(w) ? s->rows[w].height : s->itemHeight;
        case LB_SETITEMHEIGHT:
            // With variable heights only row `w` changes; otherwise `w` is ignored, and the height
            // applies to all rows and to those added later.
            if (d->style & LBS_OWNERDRAWVARIABLE) { if (!valid(w)) return LB_ERR; s->rows[w].height = static_cast<int>(l); }
            else { s->itemHeight = static_cast<int>(l); for (auto& r : s->rows) r.height = s->itemHeight; }
            UpdateListScroll(h, *s);
            CWnd::FromHandle(h)->Invalidate(FALSE);
            return 0;
        case LB_FINDSTRINGEXACT: {
            const auto* t = reinterpret_cast<const char16_t*>(l);
            if (!t) return LB_ERR;
            QString want = QString::fromStdU16String(t);
            for (int k = 0; k < n; ++k) {
                // The search starts after row `w` and wraps round, looking at `w` itself last:
                // with five rows and `w` at 2 the order is 3, 4, 0, 1, 2. A start of -1 begins at
                // row 0.
                int i = (static_cast<int>(w) + 1 + k) % std::max(1, n);
                if (HasStrings(*d) ? QString::fromStdU16String(s->rows[i].text).compare(want, Qt::CaseInsensitive) == 0
                                   : s->rows[i].data == static_cast<UINT_PTR>(l))
                    return i;
            }
            return LB_ERR;
        }
        case LB_ITEMFROMPOINT: {
            int i = RowAt(*s, GET_Y_LPARAM(l));
            // The high word tells whether the point was outside the rows. The low word is then the
            // last row, or 0 for an empty list; CListBox::ItemFromPoint takes the two apart.
            return i < 0 ? MAKELPARAM(std::max(0, n - 1), 1) : MAKELPARAM(i, 0);
        }
        case WM_PAINT: PaintList(h, *d, *s); return 0;
        case WM_ERASEBKGND: return TRUE;  // rows paint the whole client area
        case WM_SIZE: UpdateListScroll(h, *s); return ::DefWindowProc(h, msg, w, l);
        case WM_LBUTTONDOWN: {
            int i = RowAt(*s, GET_Y_LPARAM(l));
            if (d->widget) d->widget->setFocus();
            if (i >= 0) SetListSel(h, *s, i, true);
            return 0;
        }
        case WM_LBUTTONDBLCLK: {
            int i = RowAt(*s, GET_Y_LPARAM(l));
            // The selection is left alone here, as the first press of the double click has already
            // set it.
            if (i >= 0 && (d->style & LBS_NOTIFY)) NotifyParent(h, LBN_DBLCLK);
            return 0;
        }
        case WM_MOUSEWHEEL: {
            // HIWORD gives an unsigned value, so the cast restores the sign: 0xFF88 becomes -120
            // and scrolls down. Each message moves one row, however large the delta is.
            int delta = static_cast<short>(HIWORD(w));
            return ListBoxProc(h, WM_VSCROLL, delta > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
        }
        case WM_VSCROLL: {
            // The last `top` that still fills a page: 10 rows with a page of 4 give 6. Each scroll
            // code is limited to this range after the switch.
            const int maxTop = std::max(0, n - static_cast<int>(d->scroll[SB_VERT].nPage));
            int top = s->top;
            switch (LOWORD(w)) {
                case SB_LINEUP: --top; break;
                case SB_LINEDOWN: ++top; break;
                case SB_PAGEUP: top -= static_cast<int>(d->scroll[SB_VERT].nPage); break;
                case SB_PAGEDOWN: top += static_cast<int>(d->scroll[SB_VERT].nPage); break;
                case SB_THUMBTRACK: case SB_THUMBPOSITION: top = HIWORD(w); break;
                case SB_TOP: top = 0; break;
                case SB_BOTTOM: top = maxTop; break;
                default: break;
            }
            s->top = std::clamp(top, 0, maxTop);
            UpdateListScroll(h, *s);
            CWnd::FromHandle(h)->Invalidate(FALSE);
            return 0;
        }
        case WM_KEYDOWN: {
            if (w != VK_UP && w != VK_DOWN && w != VK_HOME && w != VK_END) return 0;
            // -2 means that no row has been chosen yet. With LBS_WANTKEYBOARDINPUT the parent is
            // asked first: its answer -2 means it dealt with the key, 0 or more names the row to
            // select, and -1 leaves the key to the list.
            int target = -2;
            if ((d->style & LBS_WANTKEYBOARDINPUT) && d->parent) {
                LRESULT r = Dispatch(d->parent, WM_VKEYTOITEM, MAKEWPARAM(static_cast<int>(w), s->caret), reinterpret_cast<LPARAM>(h));
                if (r == -2) return 0;
                if (r >= 0) target = static_cast<int>(r);
            }
            if (!FindWindowData(h)) return 0;
            if (target == -2) {
                target = s->cur < 0 ? s->caret : s->cur;
                if (w == VK_UP) --target; else if (w == VK_DOWN) ++target;
                else if (w == VK_HOME) target = 0; else target = n - 1;
            }
            // The row count is read again because the parent's handler may have changed the rows.
            // A target outside them is ignored, so the up key on the first row does nothing.
            if (target >= 0 && target < static_cast<int>(s->rows.size())) SetListSel(h, *s, target, true);
            return 0;
        }
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

QWidget* MakeListBox(WindowData& d, QWidget* parent) {
    auto s = std::make_shared<ListState>();
    QFontMetrics fm(QApplication::font());
    s->itemHeight = fm.height() + 2;
    // As the system's list box: a vertical bar asked for by the style shows
    // only while there are more rows than fit, unless it is to stay.
    s->autoVScroll = (d.style & WS_VSCROLL) && !(d.style & LBS_DISABLENOSCROLL);
    // The list starts without the bar; UpdateListScroll turns the style on once the rows do not
    // fit.
    if (s->autoVScroll) d.style &= ~WS_VSCROLL;
    d.extra = s;
    d.native = false;
    auto* w = new Host<QWidget>(d.hwnd, parent);
    // A plain QWidget takes no focus by default, and without focus the list would get no arrow
    // keys.
    w->setFocusPolicy(Qt::StrongFocus);
    return w;
}

}  // namespace qpwin_ctl

UINT CListBox::ItemFromPoint(CPoint pt, BOOL& outside) const {
    LRESULT r = SendMessage(LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    outside = HIWORD(r) != 0;
    return LOWORD(r);
}

// Hands the owner-draw messages that the list sends to its parent to the class's own virtual
// methods. TRUE marks a message as handled. For WM_COMPAREITEM the result carries the order found,
// which CompareRows reads by its sign, so it must not become a plain TRUE.
BOOL CListBox::OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    switch (msg) {
        case WM_DRAWITEM: DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(l)); if (result) *result = TRUE; return TRUE;
        case WM_MEASUREITEM: MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(l)); if (result) *result = TRUE; return TRUE;
        case WM_COMPAREITEM: { int r = CompareItem(reinterpret_cast<COMPAREITEMSTRUCT*>(l)); if (result) *result = r; return TRUE; }
        case WM_DELETEITEM: DeleteItem(reinterpret_cast<DELETEITEMSTRUCT*>(l)); if (result) *result = TRUE; return TRUE;
        default: return CWnd::OnChildNotify(msg, w, l, result);
    }
}
