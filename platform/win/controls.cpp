// Standard controls: what their classes share (colours asked from the
// parent, the Qt host of each) and the table that registers them; each
// kind of control has a file of its own.
#include "platform/win/controls.h"

#include <QCheckBox>
#include <QPainter>
#include <QRadioButton>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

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
    // The box of a check box or radio button keeps the system's colours,
    // white with a black mark, as on Windows: the answer colours only the
    // label and what lies behind it. (Qt draws the box in the Base and Text
    // colours, which took the dialog's own, dark on a dark dialog.)
    const bool box = qobject_cast<QCheckBox*>(d->widget) || qobject_cast<QRadioButton*>(d->widget);
    // The answer holds for an enabled control; a disabled one shows its
    // text grey (and a check box's box on the face colour), as Windows
    // draws it whatever the parent answered.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        pal.setColor(g, QPalette::WindowText, text);
        pal.setColor(g, QPalette::ButtonText, text);
        pal.setColor(g, QPalette::Text, box ? QColor(Qt::black) : text);
        if (box) pal.setColor(g, QPalette::Base, Qt::white);
    }
    const QColor grey = Q(kGrayTextColour);
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        pal.setColor(QPalette::Disabled, r, grey);
    if (box) pal.setColor(QPalette::Disabled, QPalette::Base, Q(kFaceColour));
    const bool fill = b && IsLiveGdiObject(b, GdiObject::Brush) && !b->null;
    if (fill) {
        pal.setColor(QPalette::Window, Q(b->color));
        pal.setColor(QPalette::Button, Q(b->color));
        if (!box) pal.setColor(QPalette::Base, Q(b->color));
    }
    // A disabled edit (combo box, date picker) is no white field to type in.
    if (msg == WM_CTLCOLOREDIT) pal.setColor(QPalette::Disabled, QPalette::Base, Q(kFaceColour));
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

// ---- plain painted window ---------------------------------------------------

LRESULT PlainProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return ::DefWindowProc(h, msg, w, l); }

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

}  // namespace qpwin_ctl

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
