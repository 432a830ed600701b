// Date and time pickers.
#include "platform/win/controls.h"

#include <QDateTimeEdit>

#include "platform/win/controls_p.h"

using namespace qpwin;
using namespace qpwin_ctl;

namespace qpwin_ctl {

// ---- date and time picker -----------------------------------------------------------------

struct DateTimeState {
    // True while SetTime or SetRange changes the widget, so that the change handler can tell those
    // changes from the user's.
    bool programmatic = false;
};

LRESULT DateTimeProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return NativeDefault(h, msg, w, l, WM_CTLCOLOREDIT); }

QWidget* MakeDateTime(WindowData& d, QWidget* parent) {
    auto* e = new Host<QDateTimeEdit>(d.hwnd, parent);
    // UTC has no daylight saving gaps, so each hour entered stays as it is. The value set next and
    // FromSystemTime use UTC too; mixing in local time would shift the fields.
    e->setTimeSpec(Qt::UTC);
    e->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
    e->setCalendarPopup(!(d.style & DTS_UPDOWN));
    // Both bits of DTS_TIMEFORMAT must be set. DTS_UPDOWN alone (0x1) gives 1 after the mask, not
    // 9, and keeps the date format.
    e->setDisplayFormat((d.style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd"));
    auto st = std::make_shared<DateTimeState>();
    d.extra = st;
    HWND h = d.hwnd;
    // Holding st by value keeps the flag alive as long as the connection. The window is looked up
    // by handle at each change, since it may be gone or have no parent.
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
        // Qt numbers the days 1 for Monday to 7 for Sunday, while SYSTEMTIME has Sunday as 0; the
        // remainder by 7 maps 7 to 0 and leaves the others.
        nm.st = SYSTEMTIME{static_cast<WORD>(dt.year()), static_cast<WORD>(dt.month()), static_cast<WORD>(dt.dayOfWeek() % 7),
                           static_cast<WORD>(dt.day()), static_cast<WORD>(tm.hour()), static_cast<WORD>(tm.minute()),
                           static_cast<WORD>(tm.second()), static_cast<WORD>(tm.msec())};
        Dispatch(dd->parent, WM_NOTIFY, dd->id, reinterpret_cast<LPARAM>(&nm));
    });
    return e;
}

// The weekday is ignored because the date determines it. Fields out of range, such as month 13,
// give an invalid QDateTime, which the caller has to check.
QDateTime FromSystemTime(const SYSTEMTIME& t) {
    return QDateTime(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds), Qt::UTC);
}

}  // namespace qpwin_ctl

// Same pattern as the combo box macro, with the picker's state as st besides the widget e. The
// result variable keeps its failure value when the body returns early.
#define DT_OP(...)                                                        \
    HWND h = m_hWnd;                                                       \
    RunOnUiThread([&] {                                                    \
        auto d = FindWindowData(h);                                        \
        auto* e = W<QDateTimeEdit>(d);                                     \
        if (!e) return;                                                    \
        auto st = std::static_pointer_cast<DateTimeState>(d->extra);       \
        __VA_ARGS__;                                                              \
    });

// A null format falls back to the plain date. The Win32 AM/PM mark is translated for Qt: "hh:mm
// tt" becomes "hh:mm AP". Other letters pass unchanged.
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

// setDateTime emits its change signal before it returns, so raising the flag around that one call
// is enough to keep the parent from being notified.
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

// Starts at 1, the failure answer, and turns to 0 once *t is filled; otherwise *t is left
// untouched. The weekday is converted as in the change notification.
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

// A new limit can push the current value into the range, which emits a change signal; the flag
// keeps that from reaching the parent. Call GetTime afterwards if the adjusted value matters.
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
