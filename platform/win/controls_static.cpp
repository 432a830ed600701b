// Statics: text, bitmap, notifying and owner-drawn.
#include "platform/win/controls.h"

#include <QLabel>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- statics --------------------------------------------------------------------

LRESULT StaticProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto d = FindWindowData(h);
    if (!d) return 0;
    const DWORD type = d->style & SS_TYPEMASK;
    // Without SS_NOTIFY the static lets the mouse through to the window beneath it, so it gets no
    // clicks of its own.
    if (msg == WM_NCHITTEST && !(d->style & SS_NOTIFY)) return HTTRANSPARENT;
    // The message is not consumed here: after the parent has been told, it still goes on to the
    // default handling below.
    if (msg == WM_LBUTTONUP && (d->style & SS_NOTIFY)) NotifyParent(h, STN_CLICKED);
    // MakeStatic clears native for the owner-drawn and black types. They have no QLabel, so their
    // painting is done here.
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
        // This choice must match the non-native branch of StaticProc, which paints these two
        // types.
        d.native = false;
        return new Host<QWidget>(d.hwnd, parent);
    }
    auto* lab = new Host<QLabel>(d.hwnd, parent);
    Qt::Alignment a = Qt::AlignTop;
    if (type == SS_CENTER) a |= Qt::AlignHCenter;
    else if (type == SS_RIGHT) a |= Qt::AlignRight;
    else a |= Qt::AlignLeft;
    // The vertical flag is swapped and the horizontal one kept: SS_RIGHT with SS_CENTERIMAGE gives
    // AlignRight with AlignVCenter.
    if (d.style & SS_CENTERIMAGE) a = (a & ~Qt::AlignTop) | Qt::AlignVCenter;
    lab->setAlignment(a);
    lab->setWordWrap(type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT);
    // Otherwise QLabel would guess the format, and a text that looks like HTML would be shown as
    // rich text.
    lab->setTextFormat(Qt::PlainText);
    if (d.style & SS_SUNKEN) lab->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Removes the mnemonic marks but keeps doubled ones as a literal ampersand. The placeholder
    // protects the pairs while single marks are removed: "Save && E&xit" becomes "Save & Exit".
    d.onSetText = [lab](const std::u16string& t) {
        QString s = QString::fromStdU16String(t);
        s.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
        s.remove(u'&');
        s.replace(u'\x01', u'&');
        lab->setText(s);
    };
    return lab;
}

}  // namespace qpwin_ctl

HBITMAP CStatic::SetBitmap(HBITMAP bmp) {
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        auto* lab = W<QLabel>(d);
        // A dead or foreign handle leaves the label as it was. The label gets a pixmap made from
        // the image and does not keep the handle, so there is no earlier handle to return.
        if (lab && IsLiveGdiObject(bmp, GdiObject::Bitmap)) lab->setPixmap(QPixmap::fromImage(bmp->image));
    });
    return nullptr;
}
