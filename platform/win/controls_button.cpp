// Buttons: push, check, radio, group and owner-drawn.
#include "platform/win/controls.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- buttons -------------------------------------------------------------------

struct ButtonState {
    // Set by the button-down and cleared by the button-up message; WM_PAINT turns it into
    // ODS_SELECTED.
    bool pressed = false;  // owner-drawn: left button down inside
    // Holds the state for kinds with no checkable Qt button behind them, so BM_SETCHECK and
    // BM_GETCHECK still agree there.
    int check = 0;         // owner-drawn and group boxes
};

DWORD ButtonType(const WindowData& d) { return d.style & BS_TYPEMASK; }

// Unchecks the other radio buttons in the group of h; h itself is left alone. The group is the run
// of siblings from the nearest WS_GROUP at or before h up to the next one. With A(group) B C
// D(group) E and h = C, it steps back to A, unchecks A and B, and stops at D.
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
    // A button that has WS_GROUP itself stops this at once and starts its own group. With no
    // WS_GROUP before h, the group begins at the first sibling.
    while (start != siblings.begin()) {
        auto d = FindWindowData(*start);
        if (d && (d->style & WS_GROUP)) break;
        --start;
    }
    for (auto i = start; i != siblings.end(); ++i) {
        auto d = FindWindowData(*i);
        // The start is exempt because it normally has WS_GROUP itself; without that test the loop
        // would end before its first button.
        if (i != start && d && (d->style & WS_GROUP)) break;
        if (*i != h && isRadio(d)) {
            // setChecked does not emit clicked, so the parent gets no BN_CLICKED for the buttons
            // that go off.
            if (auto* b = W<QAbstractButton>(d)) b->setChecked(false);
        }
    }
}

LRESULT ButtonProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    // The shared pointer keeps the state alive for this call even if a handler run below destroys
    // the window.
    auto st = std::static_pointer_cast<ButtonState>(d->extra);
    const DWORD type = ButtonType(*d);
    // Null for owner-drawn buttons and group boxes, since QGroupBox is no QAbstractButton. The
    // branches below fall back to ButtonState then.
    auto* qb = W<QAbstractButton>(d);
    switch (msg) {
        case BM_GETCHECK:
            if (qb && qb->isCheckable()) {
                // The partial state is tested first because isChecked is also true for it. The
                // remaining bool converts to 1 or 0, the values of BST_CHECKED and BST_UNCHECKED.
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
            // click runs the handler connected in MakeButton, which notifies the parent itself;
            // notifying here as well would report the click twice.
            if (qb) qb->click();
            else NotifyParent(h, BN_CLICKED);
            return 0;
        case WM_NCHITTEST:
            // A group box lies over the controls it frames, so it lets the mouse through to them.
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
                // Dispatch has to finish before this block ends, as dis and the paint context live
                // on this stack. The parent can pass the message back to CButton::DrawItem.
                if (d->parent) Dispatch(d->parent, WM_DRAWITEM, d->id, reinterpret_cast<LPARAM>(&dis));
                return 0;
            }
            case WM_LBUTTONDOWN:
                if (st) st->pressed = true;
                SetCaptureWindow(h);
                // Taking the capture can run program code that destroys this window, so look it up
                // again before touching it.
                if (!FindWindowData(h)) return 0;
                if (d->widget) d->widget->update();
                CWnd::FromHandle(h)->Invalidate(FALSE);
                return 0;
            case WM_LBUTTONUP: {
                // The press is remembered and cleared before the capture goes, so code run by the
                // release already sees the button up.
                const bool was = st && st->pressed;
                if (st) st->pressed = false;
                if (CaptureWindow() == h) ReleaseCaptureWindow();
                if (!FindWindowData(h)) return 0;  // WM_CAPTURECHANGED may have closed it
                CWnd::FromHandle(h)->Invalidate(FALSE);
                CRect r;
                CWnd::FromHandle(h)->GetClientRect(&r);
                // A click needs both the press and the release inside the button; dragging out
                // before the release cancels it. It is reported last because the handler may close
                // the window.
                if (was && r.PtInRect(CPoint(l))) NotifyParent(h, BN_CLICKED);
                return 0;
            }
            case WM_LBUTTONDBLCLK:
                // The second press of a double click counts as a normal press, so two quick clicks
                // give two BN_CLICKED.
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
    // Check boxes, radio buttons and group boxes ask for their colours as
    // static controls do; push buttons as buttons.
    const bool pushButton = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
    return NativeDefault(h, msg, w, l, pushButton ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC);
}

QWidget* MakeButton(WindowData& d, QWidget* parent) {
    const DWORD type = d.style & BS_TYPEMASK;
    d.extra = std::make_shared<ButtonState>();
    HWND h = d.hwnd;
    QAbstractButton* b = nullptr;
    switch (type) {
        case BS_OWNERDRAW: {
            // The layer paints and handles this kind itself in ButtonProc, so there is no Qt
            // button to connect and the function returns early.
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
            // Qt would otherwise group all radio buttons of one parent, ignoring WS_GROUP, and
            // would refuse to uncheck the active one, which UncheckGroupSiblings relies on.
            r->setAutoExclusive(false);
            b = r;
            break;
        }
        default: {
            auto* p = new Host<QPushButton>(h, parent);
            // In a dialog Qt makes push buttons auto-default, which would let the focused one take
            // the Enter key.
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
                // Qt has already toggled the box when clicked arrives, so this undoes it: an
                // unchecked box arrives with checked true and is set back to false before the
                // parent is told.
                b->setChecked(!checked);
            } else if (autoRadio) {
                // With auto-exclusion off, clicking a checked radio button would switch it off;
                // this keeps it on.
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

}  // namespace qpwin_ctl

void CButton::SetButtonStyle(UINT style, BOOL redraw) {
    // Replaces the four type bits and keeps flags such as BS_NOTIFY, even if style contains other
    // bits.
    ModifyStyle(BS_TYPEMASK, style & BS_TYPEMASK);
    if (redraw) Invalidate();
}

BOOL CButton::OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
    if (msg == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(l));
        // Marks the message as handled, so it does not go on to the base class.
        if (result) *result = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(msg, w, l, result);
}
