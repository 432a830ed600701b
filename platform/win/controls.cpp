#include "platform/win/controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>

#include "platform/text.h"
#include "platform/win/wnd_p.h"

using namespace qpwin;

namespace {

template <class T>
T* W(const std::shared_ptr<WindowData>& d) {
    return d ? dynamic_cast<T*>(d->widget.data()) : nullptr;
}

HWND ParentOf(HWND h) {
    auto d = FindWindowData(h);
    return d ? d->parent : nullptr;
}

QColor Q(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// Asks the parent for the control's colours (WM_CTLCOLOR*) and applies the
// answer to the Qt widget's palette.
void ApplyCtlColor(const std::shared_ptr<WindowData>& d, UINT msg) {
    if (!d->widget || !d->parent) return;
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    dc.SetTextColor(0);
    dc.SetBkColor(msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX ? 0xFFFFFF : kFaceColour);
    HBRUSH b = reinterpret_cast<HBRUSH>(Dispatch(d->parent, msg, reinterpret_cast<WPARAM>(dc.m_hDC),
                                                 reinterpret_cast<LPARAM>(d->hwnd)));
    QPalette pal = d->widget->palette();
    const QColor text = Q(dc.GetTextColor());
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::ButtonText, text);
    pal.setColor(QPalette::Text, text);
    const bool fill = b && IsLiveGdiObject(b, GdiObject::Brush) && !b->null;
    if (fill) {
        pal.setColor(QPalette::Window, Q(b->color));
        pal.setColor(QPalette::Button, Q(b->color));
        pal.setColor(QPalette::Base, Q(b->color));
    }
    d->widget->setAutoFillBackground(false);
    d->widget->setPalette(pal);
    // Called while the control paints: the brush fills behind what Qt draws.
    if (fill && dc.GetBkMode() != TRANSPARENT) {
        QPainter p(d->widget);
        p.fillRect(d->widget->rect(), Q(b->color));
    }
}

// Class procedure of the Qt-backed controls: colours before Qt paints.
LRESULT NativeDefault(HWND h, UINT msg, WPARAM w, LPARAM l, UINT ctlColorMsg) {
    if (msg == WM_PAINT) {
        if (auto d = FindWindowData(h)) ApplyCtlColor(d, ctlColorMsg);
    }
    return ::DefWindowProc(h, msg, w, l);
}

template <class Q>
QWidget* MakeHost(WindowData& d, QWidget* parent) {
    return new Host<Q>(d.hwnd, parent);
}

// ---- plain painted window ---------------------------------------------------

LRESULT PlainProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return ::DefWindowProc(h, msg, w, l); }

// ---- buttons -------------------------------------------------------------------

struct ButtonState {
    bool pressed = false;  // owner-drawn: left button down inside
    int check = 0;         // owner-drawn and group boxes
};

DWORD ButtonType(const WindowData& d) { return d.style & BS_TYPEMASK; }

void UncheckGroupSiblings(HWND h) {
    HWND parent = ParentOf(h);
    auto self = FindWindowData(h);
    if (!parent || !self) return;
    std::vector<HWND> siblings = ChildWindows(parent);
    auto it = std::find(siblings.begin(), siblings.end(), h);
    if (it == siblings.end()) return;
    auto isRadio = [](const std::shared_ptr<WindowData>& d) {
        if (!d || d->className != u"Button") return false;
        DWORD t = d->style & BS_TYPEMASK;
        return t == BS_AUTORADIOBUTTON || t == BS_RADIOBUTTON;
    };
    // Back to the start of the group, then forward to its end.
    auto start = it;
    while (start != siblings.begin()) {
        auto d = FindWindowData(*start);
        if (d && (d->style & WS_GROUP)) break;
        --start;
    }
    for (auto i = start; i != siblings.end(); ++i) {
        auto d = FindWindowData(*i);
        if (i != start && d && (d->style & WS_GROUP)) break;
        if (*i != h && isRadio(d)) {
            if (auto* b = W<QAbstractButton>(d)) b->setChecked(false);
        }
    }
}

LRESULT ButtonProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    auto st = std::static_pointer_cast<ButtonState>(d->extra);
    const DWORD type = ButtonType(*d);
    auto* qb = W<QAbstractButton>(d);
    switch (msg) {
        case BM_GETCHECK:
            if (qb && qb->isCheckable()) {
                if (auto* cb = dynamic_cast<QCheckBox*>(qb)) return cb->checkState() == Qt::PartiallyChecked ? BST_INDETERMINATE : cb->isChecked();
                return qb->isChecked() ? BST_CHECKED : BST_UNCHECKED;
            }
            return st ? st->check : 0;
        case BM_SETCHECK:
            if (auto* cb = dynamic_cast<QCheckBox*>(qb)) {
                cb->setCheckState(w == BST_INDETERMINATE ? Qt::PartiallyChecked : (w ? Qt::Checked : Qt::Unchecked));
            } else if (qb && qb->isCheckable()) {
                qb->setChecked(w != 0);
            } else if (st) {
                st->check = static_cast<int>(w);
            }
            return 0;
        case BM_CLICK:
            if (qb) qb->click();
            else NotifyParent(h, BN_CLICKED);
            return 0;
        case WM_NCHITTEST:
            if (type == BS_GROUPBOX) return HTTRANSPARENT;
            return ::DefWindowProc(h, msg, w, l);
        default: break;
    }
    if (type == BS_OWNERDRAW) {
        switch (msg) {
            case WM_PAINT: {
                CWnd* self = CWnd::FromHandle(h);
                CPaintDC dc(self);
                DRAWITEMSTRUCT dis;
                dis.CtlType = ODT_BUTTON;
                dis.CtlID = d->id;
                dis.itemAction = ODA_DRAWENTIRE;
                dis.itemState = (st && st->pressed ? ODS_SELECTED : 0) | ((d->style & WS_DISABLED) ? ODS_DISABLED : 0);
                dis.hwndItem = h;
                dis.hDC = dc.m_hDC;
                self->GetClientRect(&dis.rcItem);
                if (d->parent) Dispatch(d->parent, WM_DRAWITEM, d->id, reinterpret_cast<LPARAM>(&dis));
                return 0;
            }
            case WM_LBUTTONDOWN:
                if (st) st->pressed = true;
                SetCaptureWindow(h);
                if (!FindWindowData(h)) return 0;
                if (d->widget) d->widget->update();
                CWnd::FromHandle(h)->Invalidate(FALSE);
                return 0;
            case WM_LBUTTONUP: {
                const bool was = st && st->pressed;
                if (st) st->pressed = false;
                if (CaptureWindow() == h) ReleaseCaptureWindow();
                if (!FindWindowData(h)) return 0;  // WM_CAPTURECHANGED may have closed it
                CWnd::FromHandle(h)->Invalidate(FALSE);
                CRect r;
                CWnd::FromHandle(h)->GetClientRect(&r);
                if (was && r.PtInRect(CPoint(l))) NotifyParent(h, BN_CLICKED);
                return 0;
            }
            case WM_LBUTTONDBLCLK:
                return ButtonProc(h, WM_LBUTTONDOWN, w, l);
            default:
                return ::DefWindowProc(h, msg, w, l);
        }
    }
    if (type != BS_GROUPBOX) {
        // A pressed button keeps the mouse until the release, wherever it goes;
        // the capture ends before the click is reported.
        if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) SetCaptureWindow(h);
        else if (msg == WM_LBUTTONUP && CaptureWindow() == h) ReleaseCaptureWindow();
        if (!FindWindowData(h)) return 0;
    }
    return NativeDefault(h, msg, w, l, WM_CTLCOLORBTN);
}

QWidget* MakeButton(WindowData& d, QWidget* parent) {
    const DWORD type = d.style & BS_TYPEMASK;
    d.extra = std::make_shared<ButtonState>();
    HWND h = d.hwnd;
    QAbstractButton* b = nullptr;
    switch (type) {
        case BS_OWNERDRAW: {
            d.native = false;
            return new Host<QWidget>(h, parent);
        }
        case BS_GROUPBOX: {
            auto* g = new Host<QGroupBox>(h, parent);
            d.onSetText = [g](const std::u16string& t) { g->setTitle(QString::fromStdU16String(t)); };
            return g;
        }
        case BS_CHECKBOX: case BS_AUTOCHECKBOX: case BS_3STATE: case BS_AUTO3STATE: {
            auto* c = new Host<QCheckBox>(h, parent);
            c->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
            b = c;
            break;
        }
        case BS_RADIOBUTTON: case BS_AUTORADIOBUTTON: {
            auto* r = new Host<QRadioButton>(h, parent);
            r->setAutoExclusive(false);
            b = r;
            break;
        }
        default: {
            auto* p = new Host<QPushButton>(h, parent);
            p->setAutoDefault(false);
            b = p;
            break;
        }
    }
    const bool manual = type == BS_CHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE;
    const bool autoRadio = type == BS_AUTORADIOBUTTON;
    if (b->isCheckable()) {
        QObject::connect(b, &QAbstractButton::clicked, b, [b, h, manual, autoRadio](bool checked) {
            if (manual) {
                // The program sets the state of these itself.
                QSignalBlocker block(b);
                b->setChecked(!checked);
            } else if (autoRadio) {
                b->setChecked(true);
                UncheckGroupSiblings(h);
            }
            NotifyParent(h, BN_CLICKED);
        });
    } else {
        QObject::connect(b, &QAbstractButton::clicked, b, [h] { NotifyParent(h, BN_CLICKED); });
    }
    d.onSetText = [b](const std::u16string& t) { b->setText(QString::fromStdU16String(t)); };
    return b;
}

// ---- statics --------------------------------------------------------------------

LRESULT StaticProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    const DWORD type = d->style & SS_TYPEMASK;
    if (msg == WM_NCHITTEST && !(d->style & SS_NOTIFY)) return HTTRANSPARENT;
    if (msg == WM_LBUTTONUP && (d->style & SS_NOTIFY)) NotifyParent(h, STN_CLICKED);
    if (!d->native) {
        if (msg == WM_PAINT && type == SS_OWNERDRAW) {
            CWnd* self = CWnd::FromHandle(h);
            CPaintDC dc(self);
            DRAWITEMSTRUCT dis;
            dis.CtlType = ODT_STATIC;
            dis.CtlID = d->id;
            dis.itemAction = ODA_DRAWENTIRE;
            dis.hwndItem = h;
            dis.hDC = dc.m_hDC;
            self->GetClientRect(&dis.rcItem);
            if (d->parent) Dispatch(d->parent, WM_DRAWITEM, d->id, reinterpret_cast<LPARAM>(&dis));
            return 0;
        }
        if (msg == WM_ERASEBKGND && type == SS_BLACKRECT) {
            CRect r;
            CWnd::FromHandle(h)->GetClientRect(&r);
            CDC::FromHandle(reinterpret_cast<HDC>(w))->FillSolidRect(&r, 0);
            return TRUE;
        }
        return ::DefWindowProc(h, msg, w, l);
    }
    return NativeDefault(h, msg, w, l, WM_CTLCOLORSTATIC);
}

QWidget* MakeStatic(WindowData& d, QWidget* parent) {
    const DWORD type = d.style & SS_TYPEMASK;
    if (type == SS_OWNERDRAW || type == SS_BLACKRECT) {
        d.native = false;
        return new Host<QWidget>(d.hwnd, parent);
    }
    auto* lab = new Host<QLabel>(d.hwnd, parent);
    Qt::Alignment a = Qt::AlignTop;
    if (type == SS_CENTER) a |= Qt::AlignHCenter;
    else if (type == SS_RIGHT) a |= Qt::AlignRight;
    else a |= Qt::AlignLeft;
    if (d.style & SS_CENTERIMAGE) a = (a & ~Qt::AlignTop) | Qt::AlignVCenter;
    lab->setAlignment(a);
    lab->setWordWrap(type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT);
    lab->setTextFormat(Qt::PlainText);
    if (d.style & SS_SUNKEN) lab->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    d.onSetText = [lab](const std::u16string& t) {
        QString s = QString::fromStdU16String(t);
        s.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
        s.remove(u'&');
        s.replace(u'\x01', u'&');
        lab->setText(s);
    };
    return lab;
}

// ---- edits ------------------------------------------------------------------------

LRESULT EditProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeEdit(WindowData& d, QWidget* parent) {
    HWND h = d.hwnd;
    if (d.style & ES_MULTILINE) {
        auto* e = new Host<QPlainTextEdit>(h, parent);
        e->setReadOnly(d.style & ES_READONLY);
        e->setLineWrapMode((d.style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        QObject::connect(e, &QPlainTextEdit::textChanged, e, [h] { NotifyParent(h, EN_CHANGE); });
        d.onSetText = [e](const std::u16string& t) {
            QString s = QString::fromStdU16String(t);
            s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            e->setPlainText(s);
        };
        d.onGetText = [e] {
            QString s = e->toPlainText();
            s.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
            return s.toStdU16String();
        };
        return e;
    }
    auto* e = new Host<QLineEdit>(h, parent);
    e->setReadOnly(d.style & ES_READONLY);
    if (d.style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
    if (d.style & ES_NUMBER) e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
    if (d.style & ES_CENTER) e->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    else if (d.style & ES_RIGHT) e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    e->setFrame(true);
    QObject::connect(e, &QLineEdit::textChanged, e, [h] { NotifyParent(h, EN_CHANGE); });
    d.onSetText = [e](const std::u16string& t) { e->setText(QString::fromStdU16String(t)); };
    d.onGetText = [e] { return e->text().toStdU16String(); };
    return e;
}

// ---- list box -------------------------------------------------------------------------

struct ListRow {
    std::u16string text;
    UINT_PTR data = 0;
    int height = 16;
};
struct ListState {
    std::vector<ListRow> rows;
    int cur = -1;
    int top = 0;
    int caret = 0;
    int itemHeight = 16;
    bool autoVScroll = false;  // the vertical bar shows only while the rows do not fit
};

bool OwnerDraw(const WindowData& d) { return d.style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE); }
bool HasStrings(const WindowData& d) { return !OwnerDraw(d) || (d.style & LBS_HASSTRINGS); }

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

void UpdateListScroll(HWND h, ListState& s) {
    auto d = FindWindowData(h);
    if (!d) return;
    const int ch = ClientHeight(h);
    int visible = 0, y = 0;
    for (int i = s.top; i < static_cast<int>(s.rows.size()) && y + s.rows[i].height <= ch; ++i) {
        y += s.rows[i].height;
        ++visible;
    }
    SCROLLINFO& si = d->scroll[SB_VERT];
    si.nMin = 0;
    si.nMax = std::max(0, static_cast<int>(s.rows.size()) - 1);
    si.nPage = static_cast<UINT>(std::max(1, visible));
    si.nPos = s.top;
    if (s.autoVScroll) {
        const bool need = s.top > 0 || visible < static_cast<int>(s.rows.size());
        if (need != ((d->style & WS_VSCROLL) != 0)) {
            d->style ^= WS_VSCROLL;
            CWnd::FromHandle(h)->SetWindowPos(nullptr, 0, 0, 0, 0,
                                              SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        }
    }
}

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
    cis.itemID2 = static_cast<UINT>(-1);
    cis.itemData2 = newData;
    return d.parent ? static_cast<int>(Dispatch(d.parent, WM_COMPAREITEM, d.id, reinterpret_cast<LPARAM>(&cis))) : 0;
}

int InsertRow(HWND h, WindowData& d, ListState& s, int index, LPARAM l, bool sorted) {
    ListRow row;
    if (HasStrings(d)) row.text = l ? reinterpret_cast<const char16_t*>(l) : u"";
    else row.data = static_cast<UINT_PTR>(l);  // owner data rows carry the value given
    row.height = s.itemHeight;
    const int n = static_cast<int>(s.rows.size());
    if (sorted) {
        index = n;
        for (int i = 0; i < n; ++i) {
            if (CompareRows(h, d, s, i, row.data, row.text) > 0) { index = i; break; }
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
        mis.itemHeight = static_cast<UINT>(s.itemHeight);
        mis.itemData = row.data;
        if (d.parent) Dispatch(d.parent, WM_MEASUREITEM, d.id, reinterpret_cast<LPARAM>(&mis));
        row.height = std::max<int>(1, static_cast<int>(mis.itemHeight));
    }
    s.rows.insert(s.rows.begin() + index, row);
    if (s.cur >= index) ++s.cur;
    UpdateListScroll(h, s);
    CWnd::FromHandle(h)->Invalidate(FALSE);
    return index;
}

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
    const COLORREF textColour = dc.GetTextColor();
    int y = 0;
    for (int i = s.top; i < static_cast<int>(s.rows.size()) && y < client.Height(); ++i) {
        CRect r(0, y, client.Width(), y + s.rows[i].height);
        const bool sel = i == s.cur;
        if (OwnerDraw(d)) {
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
            dc.DrawText(s.rows[i].text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            if (old) dc.SelectObject(old);
        }
        y += s.rows[i].height;
    }
    if (y < client.Height()) {
        CRect rest(0, y, client.Width(), client.Height());
        dc.FillRect(&rest, bg);
    }
}

LRESULT ListBoxProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    auto s = std::static_pointer_cast<ListState>(d->extra);
    const int n = static_cast<int>(s->rows.size());
    auto valid = [&](WPARAM i) { return static_cast<int>(i) >= 0 && static_cast<int>(i) < n; };
    switch (msg) {
        case LB_ADDSTRING: return InsertRow(h, *d, *s, -1, l, d->style & LBS_SORT);
        case LB_INSERTSTRING: return InsertRow(h, *d, *s, static_cast<int>(w), l, false);
        case LB_DELETESTRING: {
            if (!valid(w)) return LB_ERR;
            const int i = static_cast<int>(w);
            if (OwnerDraw(*d) && d->parent) {
                DELETEITEMSTRUCT del;
                del.CtlType = ODT_LISTBOX; del.CtlID = d->id; del.itemID = static_cast<UINT>(i);
                del.hwndItem = h; del.itemData = s->rows[i].data;
                Dispatch(d->parent, WM_DELETEITEM, d->id, reinterpret_cast<LPARAM>(&del));
            }
            s->rows.erase(s->rows.begin() + i);
            if (s->cur == i) s->cur = -1;
            else if (s->cur > i) --s->cur;
            if (s->top >= static_cast<int>(s->rows.size())) s->top = std::max(0, static_cast<int>(s->rows.size()) - 1);
            UpdateListScroll(h, *s);
            CWnd::FromHandle(h)->Invalidate(FALSE);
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
            return static_cast<int>(w) == -1 || !valid(w) ? LB_ERR : static_cast<LRESULT>(w);
        case LB_GETSEL: return valid(w) ? (static_cast<int>(w) == s->cur) : LB_ERR;
        case LB_GETITEMDATA: return valid(w) ? static_cast<LRESULT>(s->rows[w].data) : LB_ERR;
        case LB_SETITEMDATA:
            if (!valid(w)) return LB_ERR;
            s->rows[w].data = static_cast<UINT_PTR>(l);
            return 0;
        case LB_GETTEXT: {
            if (!valid(w)) return LB_ERR;
            auto* out = reinterpret_cast<std::u16string*>(l);
            if (out) *out = s->rows[w].text;
            return static_cast<LRESULT>(s->rows[w].text.size());
        }
        case LB_GETTEXTLEN: return valid(w) ? static_cast<LRESULT>(s->rows[w].text.size()) : LB_ERR;
        case LB_GETTOPINDEX: return s->top;
        case LB_SETTOPINDEX:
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
            if (static_cast<int>(w) < s->top)
                for (int i = static_cast<int>(w); i < s->top; ++i) y -= s->rows[i].height;
            *reinterpret_cast<RECT*>(l) = RECT{0, y, c.Width(), y + s->rows[w].height};
            return 1;
        }
        case LB_GETCARETINDEX: return s->caret;
        case LB_SETCARETINDEX: if (!valid(w)) return LB_ERR; s->caret = static_cast<int>(w); return 0;
        case LB_GETITEMHEIGHT: return valid(w) ? s->rows[w].height : s->itemHeight;
        case LB_SETITEMHEIGHT:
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
                int i = (static_cast<int>(w) + 1 + k) % std::max(1, n);
                if (HasStrings(*d) ? QString::fromStdU16String(s->rows[i].text).compare(want, Qt::CaseInsensitive) == 0
                                   : s->rows[i].data == static_cast<UINT_PTR>(l))
                    return i;
            }
            return LB_ERR;
        }
        case LB_ITEMFROMPOINT: {
            int i = RowAt(*s, GET_Y_LPARAM(l));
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
            if (i >= 0 && (d->style & LBS_NOTIFY)) NotifyParent(h, LBN_DBLCLK);
            return 0;
        }
        case WM_MOUSEWHEEL: {
            int delta = static_cast<short>(HIWORD(w));
            return ListBoxProc(h, WM_VSCROLL, delta > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
        }
        case WM_VSCROLL: {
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
    if (s->autoVScroll) d.style &= ~WS_VSCROLL;
    d.extra = s;
    d.native = false;
    auto* w = new Host<QWidget>(d.hwnd, parent);
    w->setFocusPolicy(Qt::StrongFocus);
    return w;
}

// ---- combo box --------------------------------------------------------------------

LRESULT ComboProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeCombo(WindowData& d, QWidget* parent) {
    auto* c = new Host<QComboBox>(d.hwnd, parent);
    const DWORD type = d.style & 0x3;
    c->setEditable(type == CBS_DROPDOWN || type == CBS_SIMPLE);
    HWND h = d.hwnd;
    QObject::connect(c, qOverload<int>(&QComboBox::activated), c, [h](int) { NotifyParent(h, CBN_SELCHANGE); });
    if (c->isEditable()) {
        QObject::connect(c, &QComboBox::editTextChanged, c, [h](const QString&) { NotifyParent(h, CBN_EDITCHANGE); });
        d.onSetText = [c](const std::u16string& t) { c->setEditText(QString::fromStdU16String(t)); };
    }
    d.onGetText = [c] { return c->currentText().toStdU16String(); };
    // The template height includes the drop-down list; the box itself is
    // one line high.
    d.maxHeight = c->sizeHint().height();
    return c;
}

// ---- progress, trackbar ------------------------------------------------------------

LRESULT ProgressProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    auto* p = W<QProgressBar>(d);
    if (!p) return ::DefWindowProc(h, msg, w, l);
    switch (msg) {
        case PBM_SETRANGE: {
            LRESULT old = MAKELPARAM(p->minimum(), p->maximum());
            p->setRange(static_cast<int16_t>(LOWORD(l)), static_cast<int16_t>(HIWORD(l)));
            return old;
        }
        case PBM_SETRANGE32: {
            LRESULT old = MAKELPARAM(p->minimum(), p->maximum());
            p->setRange(static_cast<int>(w), static_cast<int>(l));
            return old;
        }
        case PBM_SETPOS: {
            int old = p->value() < p->minimum() ? p->minimum() : p->value();
            p->setValue(std::clamp(static_cast<int>(w), p->minimum(), p->maximum()));
            return old;
        }
        case PBM_GETPOS: return p->value() < p->minimum() ? p->minimum() : p->value();
        default: return NativeDefault(h, msg, w, l, WM_CTLCOLORSTATIC);
    }
}

QWidget* MakeProgress(WindowData& d, QWidget* parent) {
    auto* p = new Host<QProgressBar>(d.hwnd, parent);
    p->setRange(0, 100);
    p->setValue(0);
    p->setTextVisible(false);
    if (d.style & PBS_VERTICAL) p->setOrientation(Qt::Vertical);
    return p;
}

LRESULT TrackbarProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLORSTATIC); }

QWidget* MakeTrackbar(WindowData& d, QWidget* parent) {
    auto* s = new Host<QSlider>(d.hwnd, parent);
    const bool vert = d.style & TBS_VERT;
    s->setOrientation(vert ? Qt::Vertical : Qt::Horizontal);
    s->setRange(0, 100);
    s->setTickPosition((d.style & TBS_NOTICKS) ? QSlider::NoTicks : QSlider::TicksBelow);
    HWND h = d.hwnd;
    const UINT scrollMsg = vert ? WM_VSCROLL : WM_HSCROLL;
    auto send = [h, scrollMsg](UINT code, int pos) {
        HWND parent = ParentOf(h);
        if (parent) Dispatch(parent, scrollMsg, MAKEWPARAM(static_cast<int>(code), pos), reinterpret_cast<LPARAM>(h));
    };
    QObject::connect(s, &QSlider::sliderMoved, s, [send](int v) { send(SB_THUMBTRACK, v); });
    QObject::connect(s, &QSlider::sliderReleased, s, [s, send] {
        send(SB_THUMBPOSITION, s->value());
        send(SB_ENDSCROLL, 0);
    });
    QObject::connect(s, &QSlider::actionTriggered, s, [s, send](int action) {
        UINT code;
        switch (action) {
            case QAbstractSlider::SliderSingleStepAdd: code = SB_LINEDOWN; break;
            case QAbstractSlider::SliderSingleStepSub: code = SB_LINEUP; break;
            case QAbstractSlider::SliderPageStepAdd: code = SB_PAGEDOWN; break;
            case QAbstractSlider::SliderPageStepSub: code = SB_PAGEUP; break;
            case QAbstractSlider::SliderToMinimum: code = SB_TOP; break;
            case QAbstractSlider::SliderToMaximum: code = SB_BOTTOM; break;
            default: return;
        }
        // The value changes after this signal; report it once it has.
        QMetaObject::invokeMethod(s, [s, send, code] { send(code, s->value()); send(SB_ENDSCROLL, 0); }, Qt::QueuedConnection);
    });
    return s;
}

// ---- tab control -----------------------------------------------------------------------

struct TabState {
    std::vector<TCITEM> items;
    int cur = -1;
};

std::vector<QRect> TabRects(HWND h, const TabState& s) {
    auto d = FindWindowData(h);
    QFont f = d && d->widget ? d->widget->font() : QFont();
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
    NMHDR nm;
    nm.hwndFrom = h;
    nm.idFrom = d->id;
    nm.code = code;
    Dispatch(d->parent, WM_NOTIFY, d->id, reinterpret_cast<LPARAM>(&nm));
}

LRESULT TabProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    auto s = std::static_pointer_cast<TabState>(d->extra);
    switch (msg) {
        case WM_PAINT: {
            CWnd* self = CWnd::FromHandle(h);
            CPaintDC dc(self);
            CRect c;
            self->GetClientRect(&c);
            auto rects = TabRects(h, *s);
            const int bottom = rects.empty() ? 0 : rects[0].bottom() + 1;
            CRect page(0, bottom, c.right, c.bottom);
            dc.FillSolidRect(&c, kFaceColour);
            CBrush frame(0x808080);
            dc.FrameRect(&page, &frame);
            dc.SetBkMode(TRANSPARENT);
            for (size_t i = 0; i < rects.size(); ++i) {
                QRect q = rects[i];
                CRect r(q.left(), q.top() + (static_cast<int>(i) == s->cur ? 0 : 2), q.left() + q.width(), q.top() + q.height() + (static_cast<int>(i) == s->cur ? 1 : 0));
                if (d->style & TCS_OWNERDRAWFIXED) {
                    DRAWITEMSTRUCT dis;
                    dis.CtlType = 101;
                    dis.CtlID = d->id; dis.itemID = static_cast<UINT>(i); dis.itemAction = ODA_DRAWENTIRE;
                    dis.itemState = static_cast<int>(i) == s->cur ? ODS_SELECTED : 0;
                    dis.hwndItem = h; dis.hDC = dc.m_hDC; dis.rcItem = r; dis.itemData = static_cast<UINT_PTR>(s->items[i].lParam);
                    if (d->parent) Dispatch(d->parent, WM_DRAWITEM, d->id, reinterpret_cast<LPARAM>(&dis));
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
        case WM_ERASEBKGND: return TRUE;
        case WM_LBUTTONDOWN: {
            auto rects = TabRects(h, *s);
            for (size_t i = 0; i < rects.size(); ++i) {
                if (rects[i].contains(GET_X_LPARAM(l), GET_Y_LPARAM(l)) && static_cast<int>(i) != s->cur) {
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

// ---- date and time picker -----------------------------------------------------------------

struct DateTimeState {
    bool programmatic = false;
};

LRESULT DateTimeProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeDateTime(WindowData& d, QWidget* parent) {
    auto* e = new Host<QDateTimeEdit>(d.hwnd, parent);
    e->setTimeSpec(Qt::UTC);
    e->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
    e->setCalendarPopup(!(d.style & DTS_UPDOWN));
    e->setDisplayFormat((d.style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd"));
    auto st = std::make_shared<DateTimeState>();
    d.extra = st;
    HWND h = d.hwnd;
    QObject::connect(e, &QDateTimeEdit::dateTimeChanged, e, [h, st](const QDateTime& v) {
        if (st->programmatic) return;
        auto dd = FindWindowData(h);
        if (!dd || !dd->parent) return;
        NMDATETIMECHANGE nm;
        nm.nmhdr.hwndFrom = h;
        nm.nmhdr.idFrom = dd->id;
        nm.nmhdr.code = DTN_DATETIMECHANGE;
        QDate dt = v.date();
        QTime tm = v.time();
        nm.st = SYSTEMTIME{static_cast<WORD>(dt.year()), static_cast<WORD>(dt.month()), static_cast<WORD>(dt.dayOfWeek() % 7),
                           static_cast<WORD>(dt.day()), static_cast<WORD>(tm.hour()), static_cast<WORD>(tm.minute()),
                           static_cast<WORD>(tm.second()), static_cast<WORD>(tm.msec())};
        Dispatch(dd->parent, WM_NOTIFY, dd->id, reinterpret_cast<LPARAM>(&nm));
    });
    return e;
}

QDateTime FromSystemTime(const SYSTEMTIME& t) {
    return QDateTime(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds), Qt::UTC);
}

// ---- list view (report) --------------------------------------------------------------------

LRESULT ListViewProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeListView(WindowData& d, QWidget* parent) {
    auto* t = new Host<QTreeWidget>(d.hwnd, parent);
    t->setRootIsDecorated(false);
    t->setColumnCount(0);
    t->setSelectionMode((d.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setAllColumnsShowFocus(true);
    HWND h = d.hwnd;
    auto notify = [h](UINT code) {
        auto dd = FindWindowData(h);
        if (!dd || !dd->parent) return;
        NMHDR nm;
        nm.hwndFrom = h; nm.idFrom = dd->id; nm.code = code;
        Dispatch(dd->parent, WM_NOTIFY, dd->id, reinterpret_cast<LPARAM>(&nm));
    };
    QObject::connect(t, &QTreeWidget::itemSelectionChanged, t, [notify] { notify(LVN_ITEMCHANGED); });
    QObject::connect(t, &QTreeWidget::itemClicked, t, [notify](QTreeWidgetItem*, int) { notify(NM_CLICK); });
    QObject::connect(t, &QTreeWidget::itemDoubleClicked, t, [notify](QTreeWidgetItem*, int) { notify(NM_DBLCLK); });
    return t;
}

// ---- IP address, up-down, scroll bar -------------------------------------------------------------

LRESULT IpProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeIp(WindowData& d, QWidget* parent) {
    auto* e = new Host<QLineEdit>(d.hwnd, parent);
    const QString octet = QStringLiteral("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])?");
    e->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^%1(\\.%1){0,3}$").arg(octet)), e));
    HWND h = d.hwnd;
    QObject::connect(e, &QLineEdit::textEdited, e, [h](const QString&) {
        auto dd = FindWindowData(h);
        if (!dd || !dd->parent) return;
        NMHDR nm;
        nm.hwndFrom = h; nm.idFrom = dd->id; nm.code = IPN_FIELDCHANGED;
        Dispatch(dd->parent, WM_NOTIFY, dd->id, reinterpret_cast<LPARAM>(&nm));
    });
    d.onSetText = [e](const std::u16string& t) { e->setText(QString::fromStdU16String(t)); };
    d.onGetText = [e] { return e->text().toStdU16String(); };
    return e;
}

struct UpDownState {
    int lower = 0, upper = 100, pos = 0;
    HWND buddy = nullptr;
};

void UpDownStep(HWND h, int delta) {
    auto d = FindWindowData(h);
    if (!d) return;
    auto s = std::static_pointer_cast<UpDownState>(d->extra);
    if (d->parent) {
        NMUPDOWN nm;
        nm.hdr.hwndFrom = h; nm.hdr.idFrom = d->id; nm.hdr.code = UDN_DELTAPOS;
        nm.iPos = s->pos; nm.iDelta = delta;
        if (Dispatch(d->parent, WM_NOTIFY, d->id, reinterpret_cast<LPARAM>(&nm))) return;
        delta = nm.iDelta;
    }
    int lo = std::min(s->lower, s->upper), hi = std::max(s->lower, s->upper);
    int p = s->pos + (s->lower > s->upper ? -delta : delta);
    if (p > hi) p = (d->style & UDS_WRAP) ? lo : hi;
    if (p < lo) p = (d->style & UDS_WRAP) ? hi : lo;
    s->pos = p;
    if (s->buddy && (d->style & UDS_SETBUDDYINT))
        if (CWnd* b = CWnd::FromHandle(s->buddy)) b->SetWindowText(QString::number(p).toStdU16String());
    if (d->parent) Dispatch(d->parent, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, p), reinterpret_cast<LPARAM>(h));
}

LRESULT UpDownProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    switch (msg) {
        case WM_PAINT: {
            CWnd* self = CWnd::FromHandle(h);
            CPaintDC dc(self);
            CRect c;
            self->GetClientRect(&c);
            dc.FillSolidRect(&c, kFaceColour);
            CBrush frame(0x808080);
            CRect up(0, 0, c.right, c.bottom / 2), down(0, c.bottom / 2, c.right, c.bottom);
            dc.FrameRect(&up, &frame);
            dc.FrameRect(&down, &frame);
            dc.SetBkMode(TRANSPARENT);
            dc.DrawText(u"\u25B2", &up, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            dc.DrawText(u"\u25BC", &down, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            return 0;
        }
        case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: {
            CRect c;
            CWnd::FromHandle(h)->GetClientRect(&c);
            UpDownStep(h, GET_Y_LPARAM(l) < c.bottom / 2 ? 1 : -1);
            return 0;
        }
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

QWidget* MakeUpDown(WindowData& d, QWidget* parent) {
    d.extra = std::make_shared<UpDownState>();
    d.native = false;
    return new Host<QWidget>(d.hwnd, parent);
}

LRESULT ScrollBarProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    switch (msg) {
        case WM_PAINT: {
            CWnd* self = CWnd::FromHandle(h);
            CPaintDC dc(self);
            CRect c;
            self->GetClientRect(&c);
            dc.FillSolidRect(&c, 0xE0E0E0);
            return 0;
        }
        case WM_LBUTTONDOWN: {
            CRect c;
            CWnd::FromHandle(h)->GetClientRect(&c);
            const bool vert = d->style & SBS_VERT;
            const int at = vert ? GET_Y_LPARAM(l) : GET_X_LPARAM(l);
            const int len = vert ? c.Height() : c.Width();
            UINT code = at < len / 2 ? SB_PAGEUP : SB_PAGEDOWN;
            if (d->parent) Dispatch(d->parent, vert ? WM_VSCROLL : WM_HSCROLL, code, reinterpret_cast<LPARAM>(h));
            return 0;
        }
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

template <class T>
std::function<std::unique_ptr<CWnd>()> View() {
    return [] { return std::unique_ptr<CWnd>(new T); };
}

void Reg(const char16_t* name, WNDPROC proc, bool native, std::function<QWidget*(WindowData&, QWidget*)> make,
         std::function<std::unique_ptr<CWnd>()> view) {
    ClassInfo ci;
    ci.proc = proc;
    ci.native = native;
    ci.makeWidget = std::move(make);
    ci.makeView = std::move(view);
    RegisterClass(name, ci);
}

}  // namespace

namespace qpwin {

void RegisterControlClasses() {
    Reg(u"QpWnd", PlainProc, false, MakeHost<QWidget>, View<CWnd>());
    Reg(WC_BUTTON, ButtonProc, true, MakeButton, View<CButton>());
    Reg(WC_STATIC, StaticProc, true, MakeStatic, View<CStatic>());
    Reg(WC_EDIT, EditProc, true, MakeEdit, View<CEdit>());
    Reg(WC_LISTBOX, ListBoxProc, false, MakeListBox, View<CListBox>());
    Reg(WC_COMBOBOX, ComboProc, true, MakeCombo, View<CComboBox>());
    Reg(PROGRESS_CLASS, ProgressProc, true, MakeProgress, View<CProgressCtrl>());
    Reg(TRACKBAR_CLASS, TrackbarProc, true, MakeTrackbar, View<CSliderCtrl>());
    Reg(WC_TABCONTROL, TabProc, false, MakeTab, View<CTabCtrl>());
    Reg(DATETIMEPICK_CLASS, DateTimeProc, true, MakeDateTime, View<CDateTimeCtrl>());
    Reg(WC_LISTVIEW, ListViewProc, true, MakeListView, View<CListCtrl>());
    Reg(WC_IPADDRESS, IpProc, true, MakeIp, View<CIPAddressCtrl>());
    Reg(UPDOWN_CLASS, UpDownProc, false, MakeUpDown, View<CSpinButtonCtrl>());
    Reg(WC_SCROLLBAR, ScrollBarProc, false, MakeHost<QWidget>, View<CScrollBar>());
}

}  // namespace qpwin

// ---- control classes ----------------------------------------------------------------------

void CButton::SetButtonStyle(UINT style, BOOL redraw) {
    ModifyStyle(BS_TYPEMASK, style & BS_TYPEMASK);
    if (redraw) Invalidate();
}

BOOL CButton::OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    if (msg == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(l));
        if (result) *result = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(msg, w, l, result);
}

HBITMAP CStatic::SetBitmap(HBITMAP bmp) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        auto* lab = W<QLabel>(d);
        if (lab && IsLiveGdiObject(bmp, GdiObject::Bitmap)) lab->setPixmap(QPixmap::fromImage(bmp->image));
    });
    return nullptr;
}

void CEdit::SetReadOnly(BOOL on) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d) return;
        if (on) d->style |= ES_READONLY; else d->style &= ~ES_READONLY;
        if (auto* e = W<QLineEdit>(d)) e->setReadOnly(on);
        if (auto* e = W<QPlainTextEdit>(d)) e->setReadOnly(on);
    });
}

void CEdit::LimitText(int chars) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        if (auto* e = W<QLineEdit>(FindWindowData(h))) e->setMaxLength(chars > 0 ? chars : 32767);
    });
}

void CEdit::SetSel(int start, int end) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        if (auto* e = W<QLineEdit>(FindWindowData(h))) {
            if (start == 0 && end == -1) e->selectAll();
            else if (start == -1) e->deselect();
            else e->setSelection(start, end - start);
        }
    });
}

void CEdit::ReplaceSel(LPCTSTR text) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (auto* e = W<QLineEdit>(d)) e->insert(QString::fromStdU16String(text ? text : u""));
        if (auto* e = W<QPlainTextEdit>(d)) e->insertPlainText(QString::fromStdU16String(text ? text : u""));
    });
}

UINT CListBox::ItemFromPoint(CPoint pt, BOOL& outside) const {
    LRESULT r = SendMessage(LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    outside = HIWORD(r) != 0;
    return LOWORD(r);
}

BOOL CListBox::OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    switch (msg) {
        case WM_DRAWITEM: DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(l)); if (result) *result = TRUE; return TRUE;
        case WM_MEASUREITEM: MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(l)); if (result) *result = TRUE; return TRUE;
        case WM_COMPAREITEM: { int r = CompareItem(reinterpret_cast<COMPAREITEMSTRUCT*>(l)); if (result) *result = r; return TRUE; }
        case WM_DELETEITEM: DeleteItem(reinterpret_cast<DELETEITEMSTRUCT*>(l)); if (result) *result = TRUE; return TRUE;
        default: return CWnd::OnChildNotify(msg, w, l, result);
    }
}

#define COMBO_OP(...)                                  \
    HWND h = m_hWnd;                                    \
    RunOnUiThread([&] {                                 \
        auto* c = W<QComboBox>(FindWindowData(h));      \
        if (!c) return;                                 \
        __VA_ARGS__;                                    \
    });

int CComboBox::AddString(LPCTSTR text) {
    int r = -1;
    auto d = FindWindowData(m_hWnd);
    const bool sorted = d && (d->style & CBS_SORT);
    COMBO_OP({
        QString s = QString::fromStdU16String(text ? text : u"");
        int at = c->count();
        if (sorted) {
            for (int i = 0; i < c->count(); ++i)
                if (c->itemText(i).compare(s, Qt::CaseInsensitive) > 0) { at = i; break; }
        }
        c->insertItem(at, s);
        r = at;
    })
    return r;
}

int CComboBox::InsertString(int index, LPCTSTR text) {
    int r = -1;
    COMBO_OP({
        int at = (index < 0 || index > c->count()) ? c->count() : index;
        c->insertItem(at, QString::fromStdU16String(text ? text : u""));
        r = at;
    })
    return r;
}

int CComboBox::DeleteString(UINT index) {
    int r = -1;
    COMBO_OP({
        if (static_cast<int>(index) < c->count()) { c->removeItem(static_cast<int>(index)); r = c->count(); }
    })
    return r;
}

void CComboBox::ResetContent() { COMBO_OP(c->clear()) }

int CComboBox::GetCount() const {
    int r = 0;
    COMBO_OP(r = c->count())
    return r;
}

int CComboBox::GetCurSel() const {
    int r = -1;
    COMBO_OP(r = c->currentIndex())
    return r;
}

int CComboBox::SetCurSel(int index) {
    int r = -1;
    COMBO_OP({
        if (index >= 0 && index < c->count()) { c->setCurrentIndex(index); r = index; }
        else c->setCurrentIndex(-1);
    })
    return r;
}

int CComboBox::GetLBText(int index, std::u16string& text) const {
    int r = -1;
    COMBO_OP({
        if (index >= 0 && index < c->count()) { text = c->itemText(index).toStdU16String(); r = static_cast<int>(text.size()); }
    })
    return r;
}

DWORD_PTR CComboBox::GetItemData(int index) const {
    DWORD_PTR r = 0;
    COMBO_OP({
        if (index >= 0 && index < c->count()) r = static_cast<DWORD_PTR>(c->itemData(index).toULongLong());
    })
    return r;
}

int CComboBox::SetItemData(int index, DWORD_PTR data) {
    int r = -1;
    COMBO_OP({
        if (index >= 0 && index < c->count()) { c->setItemData(index, QVariant::fromValue<qulonglong>(data)); r = 0; }
    })
    return r;
}
#undef COMBO_OP

#define SLIDER_OP(...)                                 \
    HWND h = m_hWnd;                                    \
    RunOnUiThread([&] {                                 \
        auto* s = W<QSlider>(FindWindowData(h));        \
        if (!s) return;                                 \
        __VA_ARGS__;                                    \
    });

void CSliderCtrl::SetRange(int minPos, int maxPos, BOOL) { SLIDER_OP(s->setRange(minPos, maxPos)) }
void CSliderCtrl::GetRange(int& minPos, int& maxPos) const { minPos = maxPos = 0; SLIDER_OP({ minPos = s->minimum(); maxPos = s->maximum(); }) }
int CSliderCtrl::GetPos() const { int r = 0; SLIDER_OP(r = s->value()) return r; }
void CSliderCtrl::SetPos(int pos) { SLIDER_OP({ QSignalBlocker b(s); s->setValue(pos); }) }
void CSliderCtrl::SetPageSize(int size) { SLIDER_OP(s->setPageStep(size)) }
#undef SLIDER_OP

#define TAB_OP(...)                                                          \
    HWND h = m_hWnd;                                                          \
    RunOnUiThread([&] {                                                       \
        auto d = FindWindowData(h);                                           \
        if (!d) return;                                                       \
        auto s = std::static_pointer_cast<TabState>(d->extra);                \
        __VA_ARGS__;                                                                 \
    });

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

void CTabCtrl::AdjustRect(BOOL larger, LPRECT rc) const {
    if (!rc) return;
    CRect first;
    const int tabH = GetItemRect(0, &first) ? first.bottom : 20;
    if (larger) { rc->top -= tabH + 2; rc->left -= 2; rc->right += 2; rc->bottom += 2; }
    else { rc->top += tabH + 2; rc->left += 2; rc->right -= 2; rc->bottom -= 2; }
}
#undef TAB_OP

#define DT_OP(...)                                                        \
    HWND h = m_hWnd;                                                       \
    RunOnUiThread([&] {                                                    \
        auto d = FindWindowData(h);                                        \
        auto* e = W<QDateTimeEdit>(d);                                     \
        if (!e) return;                                                    \
        auto st = std::static_pointer_cast<DateTimeState>(d->extra);       \
        __VA_ARGS__;                                                              \
    });

BOOL CDateTimeCtrl::SetFormat(LPCTSTR format) {
    BOOL r = FALSE;
    DT_OP({
        QString f = QString::fromStdU16String(format ? format : u"yyyy-MM-dd");
        f.replace(QStringLiteral("tt"), QStringLiteral("AP"));
        e->setDisplayFormat(f);
        r = TRUE;
    })
    return r;
}

BOOL CDateTimeCtrl::SetTime(const SYSTEMTIME* t) {
    BOOL r = FALSE;
    DT_OP({
        if (!t) return;
        QDateTime v = FromSystemTime(*t);
        if (!v.isValid()) return;
        st->programmatic = true;
        e->setDateTime(v);
        st->programmatic = false;
        r = TRUE;
    })
    return r;
}

DWORD CDateTimeCtrl::GetTime(SYSTEMTIME* t) const {
    DWORD r = 1;
    DT_OP({
        if (!t) return;
        QDateTime v = e->dateTime().toUTC();
        QDate dt = v.date();
        QTime tm = v.time();
        *t = SYSTEMTIME{static_cast<WORD>(dt.year()), static_cast<WORD>(dt.month()), static_cast<WORD>(dt.dayOfWeek() % 7),
                        static_cast<WORD>(dt.day()), static_cast<WORD>(tm.hour()), static_cast<WORD>(tm.minute()),
                        static_cast<WORD>(tm.second()), static_cast<WORD>(tm.msec())};
        r = 0;
    })
    return r;
}

BOOL CDateTimeCtrl::SetRange(const SYSTEMTIME* minTime, const SYSTEMTIME* maxTime) {
    BOOL r = FALSE;
    DT_OP({
        st->programmatic = true;
        if (minTime) e->setMinimumDateTime(FromSystemTime(*minTime));
        if (maxTime) e->setMaximumDateTime(FromSystemTime(*maxTime));
        st->programmatic = false;
        r = TRUE;
    })
    return r;
}
#undef DT_OP

#define LV_OP(...)                                                 \
    HWND h = m_hWnd;                                                \
    RunOnUiThread([&] {                                             \
        auto* t = W<QTreeWidget>(FindWindowData(h));                \
        if (!t) return;                                             \
        __VA_ARGS__;                                                       \
    });

int CListCtrl::InsertColumn(int col, LPCTSTR heading, int format, int width) {
    int r = -1;
    LV_OP({
        int n = t->columnCount();
        int at = (col < 0 || col > n) ? n : col;
        QStringList labels;
        for (int i = 0; i < n; ++i) labels << t->headerItem()->text(i);
        labels.insert(at, QString::fromStdU16String(heading ? heading : u""));
        t->setColumnCount(n + 1);
        t->setHeaderLabels(labels);
        Qt::Alignment a = format == LVCFMT_RIGHT ? Qt::AlignRight : format == LVCFMT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
        t->headerItem()->setTextAlignment(at, a | Qt::AlignVCenter);
        if (width >= 0) t->setColumnWidth(at, width);
        r = at;
    })
    return r;
}

int CListCtrl::InsertItem(int index, LPCTSTR text) {
    int r = -1;
    LV_OP({
        int n = t->topLevelItemCount();
        int at = (index < 0 || index > n) ? n : index;
        auto* it = new QTreeWidgetItem;
        it->setText(0, QString::fromStdU16String(text ? text : u""));
        t->insertTopLevelItem(at, it);
        r = at;
    })
    return r;
}

BOOL CListCtrl::SetItemText(int index, int sub, LPCTSTR text) {
    BOOL r = FALSE;
    LV_OP({
        QTreeWidgetItem* it = t->topLevelItem(index);
        if (!it || sub < 0 || sub >= std::max(1, t->columnCount())) return;
        it->setText(sub, QString::fromStdU16String(text ? text : u""));
        r = TRUE;
    })
    return r;
}

std::u16string CListCtrl::GetItemText(int index, int sub) const {
    std::u16string r;
    LV_OP({
        if (QTreeWidgetItem* it = t->topLevelItem(index)) r = it->text(sub).toStdU16String();
    })
    return r;
}

BOOL CListCtrl::DeleteItem(int index) {
    BOOL r = FALSE;
    LV_OP({
        if (QTreeWidgetItem* it = t->takeTopLevelItem(index)) { delete it; r = TRUE; }
    })
    return r;
}

BOOL CListCtrl::DeleteAllItems() { LV_OP(t->clear()) return TRUE; }

int CListCtrl::GetItemCount() const {
    int r = 0;
    LV_OP(r = t->topLevelItemCount())
    return r;
}

BOOL CListCtrl::SetItemData(int index, DWORD_PTR data) {
    BOOL r = FALSE;
    LV_OP({
        if (QTreeWidgetItem* it = t->topLevelItem(index)) { it->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(data)); r = TRUE; }
    })
    return r;
}

DWORD_PTR CListCtrl::GetItemData(int index) const {
    DWORD_PTR r = 0;
    LV_OP({
        if (QTreeWidgetItem* it = t->topLevelItem(index)) r = static_cast<DWORD_PTR>(it->data(0, Qt::UserRole).toULongLong());
    })
    return r;
}

int CListCtrl::GetNextItem(int start, UINT flags) const {
    int r = -1;
    LV_OP({
        for (int i = start + 1; i < t->topLevelItemCount(); ++i) {
            if (!(flags & LVNI_SELECTED) || t->topLevelItem(i)->isSelected()) { r = i; return; }
        }
    })
    return r;
}

BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    BOOL r = FALSE;
    LV_OP({
        QTreeWidgetItem* it = t->topLevelItem(index);
        if (!it) return;
        if (mask & LVIS_SELECTED) it->setSelected(state & LVIS_SELECTED);
        r = TRUE;
    })
    return r;
}

DWORD CListCtrl::SetExtendedStyle(DWORD style) {
    LV_OP({
        t->setSelectionBehavior((style & LVS_EX_FULLROWSELECT) ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    })
    return 0;
}
#undef LV_OP

void CIPAddressCtrl::SetAddress(BYTE a, BYTE b, BYTE c, BYTE d) {
    SetWindowText(QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d).toStdU16String());
}

void CIPAddressCtrl::SetAddress(DWORD v) {
    SetAddress(static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v));
}

int CIPAddressCtrl::GetAddress(BYTE& a, BYTE& b, BYTE& c, BYTE& d) const {
    QStringList parts = QString::fromStdU16String(GetWindowText()).split(u'.');
    BYTE* out[4] = {&a, &b, &c, &d};
    int filled = 0;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        int v = i < parts.size() ? parts[i].toInt(&ok) : 0;
        *out[i] = static_cast<BYTE>(ok && v >= 0 && v <= 255 ? v : 0);
        if (ok && v >= 0 && v <= 255) ++filled;
    }
    return filled;
}

void CIPAddressCtrl::ClearAddress() { SetWindowText(u""); }

#define UD_OP(...)                                                      \
    HWND h = m_hWnd;                                                     \
    RunOnUiThread([&] {                                                  \
        auto d = FindWindowData(h);                                      \
        if (!d || !d->extra) return;                                     \
        auto s = std::static_pointer_cast<UpDownState>(d->extra);        \
        __VA_ARGS__;                                                            \
    });

void CSpinButtonCtrl::SetRange32(int lower, int upper) { UD_OP({ s->lower = lower; s->upper = upper; }) }
int CSpinButtonCtrl::SetPos32(int pos) {
    int old = 0;
    UD_OP({
        old = s->pos;
        s->pos = std::clamp(pos, std::min(s->lower, s->upper), std::max(s->lower, s->upper));
    })
    return old;
}
int CSpinButtonCtrl::GetPos32(BOOL* error) const {
    int r = 0;
    UD_OP(r = s->pos)
    if (error) *error = FALSE;
    return r;
}
CWnd* CSpinButtonCtrl::SetBuddy(CWnd* buddy) {
    UD_OP(s->buddy = buddy ? buddy->m_hWnd : nullptr)
    return nullptr;
}
#undef UD_OP

// ---- tooltips -------------------------------------------------------------------------

struct CToolTipCtrl::Timers {
    QTimer show;
    QTimer hide;
};

CToolTipCtrl::CToolTipCtrl() : timers_(std::make_unique<Timers>()) {
    timers_->show.setSingleShot(true);
    timers_->hide.setSingleShot(true);
    QObject::connect(&timers_->show, &QTimer::timeout, [this] { Show(); });
    QObject::connect(&timers_->hide, &QTimer::timeout, [this] { Hide(); });
}

CToolTipCtrl::~CToolTipCtrl() {
    if (!shown_.empty() && IsUiThread()) QToolTip::hideText();
}

BOOL CToolTipCtrl::Create(CWnd* owner, DWORD) {
    owner_ = owner ? owner->m_hWnd : nullptr;
    return owner_ != nullptr;
}

BOOL CToolTipCtrl::AddTool(CWnd* tool, LPCTSTR text, LPCRECT, UINT_PTR id) {
    if (!tool) return FALSE;
    Tool t;
    t.wnd = tool->m_hWnd;
    t.callback = text == LPSTR_TEXTCALLBACK;
    if (!t.callback && text) t.text = text;
    t.id = id ? id : reinterpret_cast<UINT_PTR>(tool->m_hWnd);
    tools_.push_back(t);
    return TRUE;
}

void CToolTipCtrl::Activate(BOOL on) {
    active_ = on != 0;
    if (!active_) Hide();
}
void CToolTipCtrl::SetDelayTime(UINT ms) { delay_ = ms; }
void CToolTipCtrl::SetAutoPopTime(UINT ms) { autoPop_ = ms; }
void CToolTipCtrl::SetMaxTipWidth(int w) { maxWidth_ = w; }

std::u16string CToolTipCtrl::TextFor(CWnd* tool) {
    if (!tool) return {};
    for (const Tool& t : tools_) {
        if (t.wnd != tool->m_hWnd) continue;
        if (!t.callback) return t.text;
        NMTTDISPINFO info;
        info.hdr.hwndFrom = m_hWnd;
        info.hdr.idFrom = t.id;
        info.hdr.code = TTN_NEEDTEXT;
        if (owner_) ::SendMessage(owner_, WM_NOTIFY, t.id, reinterpret_cast<LPARAM>(&info));
        return info.text;
    }
    return {};
}

void CToolTipCtrl::Show() {
    CWnd* tool = CWnd::FromHandle(pending_);
    std::u16string text = active_ ? TextFor(tool) : std::u16string();
    if (text.empty() || !tool) {
        Hide();
        return;
    }
    shown_ = text;
    QToolTip::showText(QPoint(pendingPt_.x, pendingPt_.y) + QPoint(12, 16), QString::fromStdU16String(text),
                       tool->Widget());
    if (autoPop_) timers_->hide.start(static_cast<int>(autoPop_));
}

void CToolTipCtrl::Hide() {
    timers_->show.stop();
    timers_->hide.stop();
    if (!shown_.empty()) QToolTip::hideText();
    shown_.clear();
}

void CToolTipCtrl::RelayEvent(MSG* msg) {
    if (!msg || !IsUiThread()) return;
    switch (msg->message) {
        case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN: case WM_KEYDOWN:
        case WM_MOUSEWHEEL: case WM_NCLBUTTONDOWN:
            Hide();
            pending_ = nullptr;
            return;
        case WM_MOUSEMOVE: break;
        default: return;
    }
    if (!active_) return;
    bool isTool = false;
    for (const Tool& t : tools_) isTool |= t.wnd == msg->hwnd;
    if (!isTool) {
        Hide();
        pending_ = nullptr;
        return;
    }
    if (msg->hwnd == pending_ && (!shown_.empty() || timers_->show.isActive())) return;
    Hide();
    pending_ = msg->hwnd;
    pendingPt_ = msg->pt;
    timers_->show.start(static_cast<int>(delay_));
}
