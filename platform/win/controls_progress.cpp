// Progress bars and trackbars.
#include "platform/win/controls.h"

#include <QProgressBar>
#include <QSlider>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- progress, trackbar ------------------------------------------------------------

LRESULT ProgressProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    // W returns null both for a window without data and for a widget that is not a QProgressBar,
    // and either case falls back to DefWindowProc.
    auto* p = W<QProgressBar>(d);
    if (!p) return ::DefWindowProc(h, msg, w, l);
    switch (msg) {
        case PBM_SETRANGE: {
            // The old range goes back as two 16-bit halves, minimum low and maximum high, so 0 to
            // 100 is returned as 0x00640000.
            LRESULT old = MAKELPARAM(p->minimum(), p->maximum());
            // The casts to int16_t restore the sign of each half: a low word of 0xFFF6 is a
            // minimum of -10, not 65526.
            p->setRange(static_cast<int16_t>(LOWORD(l)), static_cast<int16_t>(HIWORD(l)));
            return old;
        }
        case PBM_SETRANGE32: {
            LRESULT old = MAKELPARAM(p->minimum(), p->maximum());
            p->setRange(static_cast<int>(w), static_cast<int>(l));
            return old;
        }
        case PBM_SETPOS: {
            // A QProgressBar that has been reset holds a value one below its minimum. That is
            // reported as the minimum, so a caller sees 0 and not -1 for a range of 0 to 100.
            int old = p->value() < p->minimum() ? p->minimum() : p->value();
            // QProgressBar ignores a value outside its range, so the position is clamped first:
            // 120 in a range of 0 to 100 fills the bar instead of leaving it where it was.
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
    // Takes the bar out of Qt's reset state, in which its value is -1.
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
        // The position travels in the high word, so it keeps 16 bits: a drag to 30 with
        // SB_THUMBTRACK (5) arrives as 0x001E0005.
        if (parent) Dispatch(parent, scrollMsg, MAKEWPARAM(static_cast<int>(code), pos), reinterpret_cast<LPARAM>(h));
    };
    QObject::connect(s, &QSlider::sliderMoved, s, [send](int v) { send(SB_THUMBTRACK, v); });
    QObject::connect(s, &QSlider::sliderReleased, s, [s, send] {
        send(SB_THUMBPOSITION, s->value());
        send(SB_ENDSCROLL, 0);
    });
    // The queued call has the slider as its context object, so Qt drops it if the slider is
    // deleted before it runs. Plain moves fall to the default case, as drags are reported by the
    // two connections above.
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

}  // namespace qpwin_ctl

// Runs the statement on the user-interface thread with s bound to the QSlider. When the window or
// slider is gone nothing runs, so methods with a result preset it. Locals are captured by
// reference.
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
// Setting the value while the user holds the handle would make Qt emit sliderMoved, and the parent
// would get a WM_HSCROLL or WM_VSCROLL for its own change. The blocker prevents this.
void CSliderCtrl::SetPos(int pos) { SLIDER_OP({ QSignalBlocker b(s); s->setValue(pos); }) }
void CSliderCtrl::SetPageSize(int size) { SLIDER_OP(s->setPageStep(size)) }
#undef SLIDER_OP
