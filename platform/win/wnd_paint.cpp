// Painting: the retained image of each window, paint events, invalid
// regions, immediate updates and the window DCs.
#include "platform/win/wnd.h"

#include <QApplication>
#include <QPainter>

#include "platform/win/wnd_p.h"

namespace qpwin {

// Keeps a retained image for each window and brings it to the screen. Drawing goes into the image
// between Lock and Unlock, which hold imgMutex for that whole time, so each Lock needs its Unlock
// on the same thread. Invalidating adds to a region in window coordinates and asks the widget for
// an update, by a posted event from other threads. The paint event then sends WM_NCPAINT and
// WM_PAINT where needed and copies the image to the widget. Messages are dispatched without the
// lock, since handlers run program code.
QImage* WindowData::Lock() {
    imgMutex.lock();
    return &image;
}

// The lock is given up before the update is requested. An empty rectangle means nothing was drawn,
// so no paint follows.
void WindowData::Unlock(const QRect& changed) {
    imgMutex.unlock();
    if (changed.isEmpty() || !g_uiAlive) return;
    if (IsUiThread()) {
        // Drawing from inside the window's own paint is shown by that paint
        // (the rest of the window is covered by its children or was not
        // asked for, as when painting is clipped to the update region);
        // asking for another paint from there would paint for ever.
        if (widget && !inPaintEvent) widget->update(changed);
    } else {
        PostToDispatcher(new UpdateEvent(hwnd, changed));
    }
}

void BlitImage(WindowData& d, QWidget* w, const QRegion& region) {
    QPainter p(w);
    std::lock_guard<std::recursive_mutex> lk(d.imgMutex);
    for (const QRect& r : region) p.drawImage(r.topLeft(), d.image, r);
}

bool HandlePaint(const std::shared_ptr<WindowData>& d, HostBase* host, QPaintEvent* e) {
    QWidget* w = host->AsWidget();
    const HWND h = d->hwnd;
    struct InPaint {
        WindowData& d;
        // Paint events can nest; only the outermost one clears the flag, so drawing after an inner
        // one ends still counts as inside the paint.
        const bool outer;
        explicit InPaint(WindowData& wd) : d(wd), outer(!wd.inPaintEvent) { d.inPaintEvent = true; }
        ~InPaint() { if (outer) d.inPaintEvent = false; }
    } inPaint(*d);
    if (d->native) {
        bool defaulted = false;
        // Runs when the window procedure passes WM_PAINT on to the default. The Qt control has
        // then drawn itself, and copying the image over it would hide it.
        std::function<LRESULT()> base = [&]() -> LRESULT {
            defaulted = true;
            return host->CallBaseEvent(e);
        };
        {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            // A native control is painted whole each time, so a CPaintDC made by the program gets
            // an update box covering the widget.
            d->invalid = QRegion(QRect(QPoint(0, 0), w->size()));
            d->erase = true;
        }
        Dispatch(h, WM_PAINT, 0, 0, &base);
        if (!defaulted && FindWindowData(h)) BlitImage(*d, w, e->region());
        return true;
    }
    bool nc;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        nc = d->ncDirty;
        // Cleared before the message goes out, so a frame change requested by the handler stays
        // pending for the next paint.
        d->ncDirty = false;
    }
    if (nc) Dispatch(h, WM_NCPAINT, 1, 0);
    bool dirty;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        // Read after WM_NCPAINT, so areas invalidated by that handler are painted in this round.
        // The window is looked up again because the handler may have destroyed it.
        dirty = !d->invalid.isEmpty();
    }
    if (dirty && FindWindowData(h)) {
        Dispatch(h, WM_PAINT, 0, 0);
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        // A handler that made no CPaintDC has not emptied the region; without this each later
        // paint event would send WM_PAINT again.
        d->invalid = QRegion();
    }
    BlitImage(*d, w, e->region());
    return true;
}

}  // namespace qpwin

using namespace qpwin;

void CWnd::Invalidate(BOOL erase) { InvalidateRect(nullptr, erase); }

void CWnd::InvalidateRect(LPCRECT r, BOOL erase) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return;
    QRect area;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        RECT in = d->Insets();
        // The size comes from the image, which the lock guards, because this may run on a thread
        // that must not touch the widget.
        QRect client(in.left, in.top, d->image.width() - in.left - in.right, d->image.height() - in.top - in.bottom);
        // Moves client coordinates to window coordinates and clips to the client. With insets of 4
        // left and 24 top, (0, 0, 10, 10) becomes a 10 by 10 area at (4, 24).
        area = r ? QRect(r->left + in.left, r->top + in.top, r->right - r->left, r->bottom - r->top) & client : client;
        if (area.isEmpty()) return;
        d->invalid += area;
        // A request without erase leaves an earlier erase request standing until a CPaintDC takes
        // it.
        if (erase) d->erase = true;
    }
    if (IsUiThread()) {
        if (d->widget) d->widget->update(area);
    } else if (g_uiAlive) {
        PostToDispatcher(new UpdateEvent(m_hWnd, area));
    }
}

// Takes an area out of the pending region; the erase flag and updates already requested stay as
// they are.
void CWnd::ValidateRect(LPCRECT r) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return;
    std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
    RECT in = d->Insets();
    if (!r) d->invalid = QRegion();
    else d->invalid -= QRect(r->left + in.left, r->top + in.top, r->right - r->left, r->bottom - r->top);
}

void CWnd::UpdateWindow() {
    // The handle is captured and looked up on the user-interface thread, since the window may be
    // gone by the time the call runs there.
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget || !d->widget->isVisible()) return;
        bool dirty;
        {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            dirty = !d->invalid.isEmpty() || d->ncDirty;
        }
        if (dirty || d->native) d->widget->repaint();
        if (d->native || !FindWindowData(h)) return;
        // Where the platform defers the repaint, the window still paints
        // now, into its retained image; the screen follows.
        bool nc;
        {
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            nc = d->ncDirty;
            d->ncDirty = false;
            dirty = !d->invalid.isEmpty();
        }
        if (nc) Dispatch(h, WM_NCPAINT, 1, 0);
        if (dirty && FindWindowData(h)) {
            Dispatch(h, WM_PAINT, 0, 0);
            std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
            d->invalid = QRegion();
        }
        // Both flags are already cleared, so the paint event that follows just copies the image
        // unless something new was invalidated.
        if ((nc || dirty) && d->widget) d->widget->update();
    });
}

BOOL CWnd::RedrawWindow(LPCRECT r, CRgn* rgn, UINT flags) {
    auto d = FindWindowData(m_hWnd);
    if (!d) return FALSE;
    if (flags & RDW_FRAME) {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        // Set before any update below, so that an immediate one includes the frame.
        d->ncDirty = true;
    }
    if (flags & RDW_INVALIDATE) {
        if (rgn) {
            // A region is reduced to its bounding box and takes precedence over the rectangle.
            CRect box;
            rgn->GetRgnBox(&box);
            InvalidateRect(&box, (flags & RDW_ERASE) != 0);
        } else {
            InvalidateRect(r, (flags & RDW_ERASE) != 0);
        }
        if (flags & RDW_ALLCHILDREN) {
            // Children are invalidated in full, and RDW_ALLCHILDREN stays in the flags so their
            // own children follow. RDW_UPDATENOW is removed so that flag does not paint a child
            // before the rest are marked.
            for (HWND c : ChildWindows(m_hWnd))
                if (CWnd* cw = FromHandle(c); cw && (cw->GetStyle() & WS_CHILD)) cw->RedrawWindow(nullptr, nullptr, flags & ~RDW_UPDATENOW);
        }
    }
    if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
        UpdateWindow();
        if (flags & RDW_ALLCHILDREN)
            for (HWND c : ChildWindows(m_hWnd))
                if (CWnd* cw = FromHandle(c); cw && (cw->GetStyle() & WS_CHILD)) cw->UpdateWindow();
    } else if ((flags & RDW_FRAME) && g_uiAlive) {
        // The empty rectangle makes the dispatcher update the whole widget, whose paint event then
        // finds ncDirty set.
        PostToDispatcher(new UpdateEvent(m_hWnd, QRect()));
    }
    return TRUE;
}

namespace {
class HeapDc : public CDC {
public:
    HeapDc(HDC h) { m_hDC = h; owns_ = true; }
};
}  // namespace

// The caller owns the result and gives it back through ReleaseDC. Null means the window is
// unknown.
CDC* CWnd::GetDC() {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    QRect c;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        RECT in = d->Insets();
        c = QRect(in.left, in.top, d->image.width() - in.left - in.right, d->image.height() - in.top - in.bottom);
    }
    return new HeapDc(CreateSurfaceDc(d, c.topLeft(), QRegion(c)));
}

// Spans the whole image from its top left corner, frame included, which is what frame painting
// needs.
CDC* CWnd::GetWindowDC() {
    auto d = FindWindowData(m_hWnd);
    if (!d) return nullptr;
    QRect all;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        all = d->image.rect();
    }
    return new HeapDc(CreateSurfaceDc(d, QPoint(), QRegion(all)));
}

int CWnd::ReleaseDC(CDC* dc) {
    delete dc;
    return 1;
}

// Waits for the user-interface thread; the image stays null if the window or that thread is gone.
QImage CWnd::GrabImage() const {
    QImage img;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (d && d->widget) img = d->widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    });
    return img;
}

// ---- window DCs ------------------------------------------------------------

CClientDC::CClientDC(CWnd* w) {
    if (!w) return;
    CDC* tmp = w->GetDC();
    if (!tmp) return;
    // The handle is detached first, so deleting the temporary object does not take it along.
    m_hDC = tmp->Detach();
    delete tmp;
    owns_ = true;
}
CClientDC::~CClientDC() = default;

CWindowDC::CWindowDC(CWnd* w) {
    if (!w) return;
    CDC* tmp = w->GetWindowDC();
    if (!tmp) return;
    m_hDC = tmp->Detach();
    delete tmp;
    owns_ = true;
}
CWindowDC::~CWindowDC() = default;

CPaintDC::CPaintDC(CWnd* w) : wnd_(w) {
    if (!w) return;
    auto d = FindWindowData(w->m_hWnd);
    if (!d) return;
    CDC* tmp = w->GetDC();
    if (!tmp) return;
    m_hDC = tmp->Detach();
    delete tmp;
    owns_ = true;
    bool erase;
    QRect box;
    {
        std::lock_guard<std::recursive_mutex> lk(d->imgMutex);
        erase = d->erase;
        d->erase = false;
        RECT in = d->Insets();
        // The region is kept in window coordinates, while rcPaint is given in client coordinates,
        // so the insets come off again.
        box = d->invalid.boundingRect().translated(-in.left, -in.top);
        d->invalid = QRegion();
    }
    m_ps.hdc = m_hDC;
    m_ps.rcPaint = RECT{box.left(), box.top(), box.left() + box.width(), box.top() + box.height()};
    m_ps.fErase = TRUE;
    // A nonzero answer means the handler erased the background; zero leaves fErase set, telling
    // the program to do it.
    if (erase) m_ps.fErase = Dispatch(w->m_hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(m_hDC), 0) ? FALSE : TRUE;
}

CPaintDC::~CPaintDC() = default;
