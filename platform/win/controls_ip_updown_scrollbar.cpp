// IP address fields, up-down controls and scroll bars.
#include "platform/win/controls.h"

#include <QLineEdit>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// Room for an address and a few stray characters the operator may type.
constexpr int kIpFieldMaxLength = 32;

// ---- IP address, up-down, scroll bar -------------------------------------------------------------

LRESULT IpProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

// The field shows what is typed: a key it dropped (a fourth digit, a
// letter) would leave another address than the one typed, with nothing to
// say so. Whoever reads the field checks that it holds an address
// (GetAddress counts only the fields that are numbers of 0 to 255).
QWidget* MakeIp(WindowData& d, QWidget* parent) {
    auto* e = new Host<QLineEdit>(d.hwnd, parent);
    e->setMaxLength(kIpFieldMaxLength);
    HWND h = d.hwnd;
    // textEdited fires only for the user's edits, so SetAddress and ClearAddress, which go through
    // SetWindowText, raise no IPN_FIELDCHANGED by this path. The window data is looked up again on
    // each edit because it may be gone by then.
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

// Kept in WindowData::extra and shared by UpDownStep and the CSpinButtonCtrl methods. lower may be
// greater than upper, which turns the direction round, so code that needs an ordered range takes
// the min and max of the two.
struct UpDownState {
    int lower = 0, upper = 100, pos = 0;
    HWND buddy = nullptr;
};

// One step of the control: ask the parent, move and limit the position, write it to the buddy,
// then report it with WM_VSCROLL. The order matters, as the parent's handler for the last message
// can already read the new position and the buddy's new text.
void UpDownStep(HWND h, int delta) {
    auto d = FindWindowData(h);
    if (!d) return;
    auto s = std::static_pointer_cast<UpDownState>(d->extra);
    if (d->parent) {
        NMUPDOWN nm;
        nm.hdr.hwndFrom = h; nm.hdr.idFrom = d->id; nm.hdr.code = UDN_DELTAPOS;
        nm.iPos = s->pos; nm.iDelta = delta;
        // A non-zero answer to UDN_DELTAPOS refuses the step and nothing changes. Otherwise the
        // parent may have altered iDelta, so it is read back from the structure.
        if (Dispatch(d->parent, WM_NOTIFY, d->id, reinterpret_cast<LPARAM>(&nm))) return;
        delta = nm.iDelta;
    }
    int lo = std::min(s->lower, s->upper), hi = std::max(s->lower, s->upper);
    // A positive delta moves towards upper. With lower 100 and upper 0, a delta of 1 takes
    // position 40 to 39.
    int p = s->pos + (s->lower > s->upper ? -delta : delta);
    // With UDS_WRAP a step past one end lands on the other end itself, whatever the size of the
    // overshoot: in 0 to 100, position 98 with a delta of 5 gives 0, not 2. Without it the
    // position stops at 100.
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
        // The second press of a quick pair arrives as a double click; without that case, fast
        // clicking would lose steps.
        case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: {
            CRect c;
            CWnd::FromHandle(h)->GetClientRect(&c);
            // This is the same split that the painting uses for its two halves: at a height of 21,
            // y from 0 to 9 steps up and 10 to 20 steps down.
            UpDownStep(h, GET_Y_LPARAM(l) < c.bottom / 2 ? 1 : -1);
            return 0;
        }
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

QWidget* MakeUpDown(WindowData& d, QWidget* parent) {
    // UpDownStep uses the state without a null check, so it has to exist before the window gets
    // its first click.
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
            // No position is kept here; a click only asks the parent to page. With a length of
            // 100, a click at 49 sends SB_PAGEUP and one at 50 sends SB_PAGEDOWN.
            UINT code = at < len / 2 ? SB_PAGEUP : SB_PAGEDOWN;
            if (d->parent) Dispatch(d->parent, vert ? WM_VSCROLL : WM_HSCROLL, code, reinterpret_cast<LPARAM>(h));
            return 0;
        }
        default:
            return ::DefWindowProc(h, msg, w, l);
    }
}

}  // namespace qpwin_ctl

void CIPAddressCtrl::SetAddress(BYTE a, BYTE b, BYTE c, BYTE d) {
    SetWindowText(QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d).toStdU16String());
}

// The first field is the highest byte: 0x0A0B0C0D gives the fields 10, 11, 12 and 13.
void CIPAddressCtrl::SetAddress(DWORD v) {
    SetAddress(static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v));
}

// Sets all four outputs whatever the text holds and returns how many fields were numbers of 0 to
// 255. A missing or unusable field becomes 0 without being counted, so "1.2.300" gives 1, 2, 0, 0
// and returns 2. Only the count tells a typed 0 from a field that could not be read.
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

// Runs a statement on the UI thread with the control's state as s. A return inside it leaves only
// the lambda, so when the window or its state is gone the method goes on with the defaults it set
// beforehand.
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
    // std::clamp needs its low bound first, hence min and max for a reversed range. With a range
    // of 0 to 100, asking for 150 stores 100, and the return value is the position held before.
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
    // Only the buddy's handle is kept; UpDownStep looks the window up from it at each step, so no
    // CWnd pointer is held between steps.
    UD_OP(s->buddy = buddy ? buddy->m_hWnd : nullptr)
    return nullptr;
}
#undef UD_OP
