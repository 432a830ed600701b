// Window timers: WM_TIMER by number on the user-interface thread.
#include "platform/win/wnd.h"

#include "platform/win/wnd_p.h"

using namespace qpwin;

// The lambda writes result by reference, so RunOnUiThread has to finish it before the return
// below; result stays 0 when the window has no widget.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT ms, void*) {
    UINT_PTR result = 0;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d || !d->widget) return;
        QTimer*& t = d->timers[id];
        // An id already in the map keeps its QTimer and its single connection, so setting it again
        // just restarts it with the new period.
        if (!t) {
            t = new QTimer(d->widget);
            QObject::connect(t, &QTimer::timeout, [h, id] { Dispatch(h, WM_TIMER, id, 0); });
        }
        t->start(static_cast<int>(std::max<UINT>(ms, 1)));
        result = id ? id : 1;
    });
    return result;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    BOOL ok = FALSE;
    HWND h = m_hWnd;
    RunOnUiThread([&] {
        auto d = FindWindowData(h);
        if (!d) return;
        auto it = d->timers.find(id);
        if (it == d->timers.end()) return;
        // Erasing the entry would drop just the pointer, so the timer is deleted first.
        delete it->second;
        d->timers.erase(it);
        ok = TRUE;
    });
    return ok;
}
