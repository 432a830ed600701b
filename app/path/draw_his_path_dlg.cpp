/*
 * Draws the route of the opened recording on a map page for a time range the operator picks.
 * OnDraw checks the range against the time index and chooses one of two ways: a worker thread that
 * reads positions from the player, or, for long ranges of some sources, a walk through the quick
 * index on the user-interface thread. Both leave each point in pointLatitude_ and pointLongitude_
 * and end in OnMapMarker, which calls the page's script. A new drawing, a clear and the closing of
 * the window first stop the running job, and job_ tells which job's points still count.
 */
#include "app/path/draw_his_path_dlg.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/export/date_time_picker.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/map/map_pages.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {

// A point of the path thread (private to this dialog): wparam 1 for the
// last, lparam the thread's job.
constexpr UINT WM_QP_PATH_POINT = WM_APP + 0x270;
// The dialog's own codes of WM_QP_MAP_MARKER.
constexpr WPARAM kPathClear = 1, kPathPoint = 2;

// A library entry that is not there counts as a failed read, here and in TimeEntry.
bool TimeHeader(TimeInxHd* hd) { return LibraryEntryTable::zTellTimeInxHd && LibraryEntryTable::zTellTimeInxHd(hd); }

bool TimeEntry(uint32_t n, TimeInxUnit* u) {
    return LibraryEntryTable::zTellTimeInxUnit && LibraryEntryTable::zTellTimeInxUnit(static_cast<int>(n), u);
}

// Walks first..last inclusive (none when first > last); each returns false to stop.
template <typename F>
void Walk(uint32_t first, uint32_t last, F each) {
    // The test for n == last comes before the increment: with last at 0xFFFFFFFF, n would wrap to
    // 0 and the loop would never end.
    for (uint32_t n = first; n <= last; ++n) {
        if (!each(n) || n == last) break;
    }
}

// An index time to the minute (UTC, as the recorder's clock stamped it).
std::u16string IndexTimeText(uint32_t time) { return platform::Utf8ToU16(UtcTimeText(time, "%Y-%m-%d %H:%M")); }

// The player has carried out a stop: it stopped and read from the start
// again, or it had nothing playing (a stop then changes nothing).
bool PlayerStopped() {
    if (!LibraryEntryTable::zTellStatusType) return true;
    const int state = LibraryEntryTable::zTellStatusType();
    // A player still in the stopping state counts as stopped only once its read position is back
    // at 0.
    return state == ENGINE_OPENED || (state == ENGINE_STOPPING && LibraryEntryTable::zTellp() == 0);
}

// 365 days are 31,536,000 seconds, so any smaller time lies in 1970, as with an entry whose time
// is 0.
bool Is1970(uint32_t time) { return time < 365u * 24 * 3600; }

// The decimal degrees of a pair of position texts; false when malformed.
bool PointOf(const char* lat, const char* lon, std::string* latOut, std::string* lonOut) {
    // The outputs are written only on success, so a caller's last good point survives a malformed
    // one.
    char la[10] = {}, lo[11] = {};
    if (!lat[0] || !lon[0] || !NmeaToDegrees(lat, lon, la, lo)) return false;
    *latOut = la;
    *lonOut = lo;
    return true;
}

}  // namespace

// True when the player has stopped or no wait is needed; false when cancel was set or the time ran
// out first. It sleeps between looks, so a caller may be held for up to about kJoinBoundMs.
bool StopPlayerAndWait(const std::atomic<bool>* cancel) {
    // Only a recording or a DVR disk has a read position to come back to.
    const int type = LibraryEntryTable::zTellOpenedType ? LibraryEntryTable::zTellOpenedType() : -1;
    // For other sources, and when the type cannot be told (-1), the stop is sent without waiting
    // for it.
    if (type != SOURCE_RECORDING && type != SOURCE_HARD_DISK && type != SOURCE_SD_CARD) {
        PlayMsg(PLAYCMD_STOP, 0, 0, 0, nullptr);
        return true;
    }
    // A stop asked for while stopped would move the read position back
    // later, under the reads that follow: it is asked for only when needed.
    if (PlayerStopped()) return true;
    PlayMsg(PLAYCMD_STOP, 0, 0, 0, nullptr);
    // The stop runs on the player's command thread; it ends in moments.
    for (uint32_t waited = 0; waited < CDrawHisPathDlg::kJoinBoundMs; waited += 10) {
        // Looked at before cancel, so a stop already carried out is reported as true even when the
        // caller is being cancelled.
        if (PlayerStopped()) return true;
        if (cancel && cancel->load()) return false;
        platform::Sleep(10);
    }
    // One last look, as the stop may have ended during the final sleep.
    return PlayerStopped();
}

BEGIN_MESSAGE_MAP(CDrawHisPathDlg, CSubDialog)
    ON_BN_CLICKED(IDC_PATH_DRAW, OnDraw)
    ON_BN_CLICKED(IDC_PATH_CLEAR, OnClear)
    ON_MESSAGE(WM_QP_MAP_MARKER, OnMapMarker)
    ON_MESSAGE(WM_QP_PATH_POINT, OnPathPoint)
    ON_WM_GETMINMAXINFO()
    ON_WM_SIZE()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CDrawHisPathDlg::CDrawHisPathDlg(CWnd* owner) : CSubDialog(kTemplate), browser_(std::make_unique<CExplorer1>()) {
    m_pParentWnd = owner;
}

CDrawHisPathDlg::~CDrawHisPathDlg() {
    // The thread sends to this window, so it is stopped before the window goes.
    StopPath();
    if (m_hWnd) DestroyWindow();
}

void CDrawHisPathDlg::DoDataExchange(CDataExchange* dx) {
    CSubDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_PATH_BROWSER, *browser_);
}

BOOL CDrawHisPathDlg::OnInitDialog() {
    // When the window is created again, the old browser object is replaced. This must come before
    // the base call, during which the control is attached to browser_.
    if (browser_->HasBrowser()) browser_ = std::make_unique<CExplorer1>();
    CSubDialog::OnInitDialog();
    m_nSourceType = LibraryEntryTable::zTellOpenedType ? LibraryEntryTable::zTellOpenedType() : -1;
    CRect client, r;
    GetClientRect(&client);
    browser_->GetWindowRect(&r);
    ScreenToClient(&r);
    // The rectangle holds margins, not coordinates: right and bottom are the distances to the
    // client edges. With a left and a right margin of 10, OnSize gives a client width of 1200 a
    // browser 1180 wide.
    browserMargin_ = CRect(r.left, r.top, client.right - r.right, client.bottom - r.bottom);
    // Set before the browser is created, so the first navigation already passes through it.
    browser_->OnBeforeNavigate = [this](const std::u16string& url) { return CancelMapReadyNavigation(url); };
    browser_->CreateBrowser();
    page_.SetDocument(browser_.get());
    browser_->Navigate(LocalMapAddress(MapPageAddress(m_nMapType)));
    browser_->RedrawWindow();
    InitTimeRange();
    return TRUE;
}

// True cancels the navigation: an address with this prefix is a signal from the page, not a place
// to go to.
bool CDrawHisPathDlg::CancelMapReadyNavigation(const std::u16string& url) {
    return url.rfind(u"app:MapReady&", 0) == 0;
}

void CDrawHisPathDlg::SetTexts() {
    SetDlgItemText(IDC_PATH_SRC_START_LABEL, LangText(LanguageKey::IDC_STATIC_STARTTM));
    SetDlgItemText(IDC_PATH_SRC_END_LABEL, LangText(LanguageKey::IDC_STATIC_ENDTM));
    SetDlgItemText(IDC_PATH_DRAW_START_LABEL, LangText(LanguageKey::IDC_STATIC_DRAWSTTM));
    SetDlgItemText(IDC_PATH_DRAW_END_LABEL, LangText(LanguageKey::IDC_STATIC_DRAWEDTM));
    SetDlgItemText(IDC_PATH_DRAW, LangText(LanguageKey::IDC_BTN_DRAW));
    SetDlgItemText(IDC_PATH_CLEAR, LangText(LanguageKey::IDC_BTN_CLEAR));
}

void CDrawHisPathDlg::InitTimeRange() {
    auto* startPicker = static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_PATH_START_PICKER));
    auto* endPicker = static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_PATH_END_PICKER));
    startPicker->SetFormat(u"yyyy-MM-dd HH:mm");
    endPicker->SetFormat(u"yyyy-MM-dd HH:mm");
    TimeInxHd hd{};
    if (TimeHeader(&hd)) {
        // The first and the last entry only: one that cannot be read or is
        // dated 1970 leaves its time unset.
        TimeInxUnit u{};
        // The read comes first because the date test needs the entry it fills in.
        if (TimeEntry(hd.FirstEntry, &u) && !Is1970(u.GopTime)) {
            SetDlgItemText(IDC_PATH_SRC_START, IndexTimeText(u.GopTime));
            const SYSTEMTIME t = qpexport::PickerTimeOf(u.GopTime);
            startPicker->SetTime(&t);
        }
        if (TimeEntry(hd.LastEntry, &u) && !Is1970(u.GopTime)) {
            SetDlgItemText(IDC_PATH_SRC_END, IndexTimeText(u.GopTime));
            const SYSTEMTIME t = qpexport::PickerTimeOf(u.GopTime);
            endPicker->SetTime(&t);
        }
    }
    SetTexts();
}

void CDrawHisPathDlg::OnGetMinMaxInfo(MINMAXINFO* mmi) {
    mmi->ptMinTrackSize.x = 800;
    mmi->ptMinTrackSize.y = 600;
}

void CDrawHisPathDlg::OnSize(UINT, int cx, int cy) {
    // A size message can arrive before the control is attached, when the margins are not measured
    // yet either.
    if (!browser_->GetSafeHwnd()) return;
    browser_->MoveWindow(browserMargin_.left, browserMargin_.top, cx - browserMargin_.left - browserMargin_.right,
                        cy - browserMargin_.top - browserMargin_.bottom);
}

// Sent on as a close, so that Escape also stops the drawing and destroys the window.
void CDrawHisPathDlg::OnCancel() { SendMessage(WM_CLOSE); }

void CDrawHisPathDlg::OnClose() {
    StopPath();
    // The page lets go of the browser before the window, and the control with it, is destroyed.
    page_.SetDocument(nullptr);
    DestroyWindow();
}

void CDrawHisPathDlg::OnDestroy() {
    // Also covers a window that is destroyed without a close message, for instance together with
    // its owner.
    StopPath();
    CSubDialog::OnDestroy();
}

// The flag is set before the wait so that the thread leaves its loop early. If it does not end in
// time the worker is given up; the thread shares ownership of its job, so the job stays valid, and
// OnPathPoint drops its points because the flag is set.
void CDrawHisPathDlg::StopPath() {
    if (!worker_) return;
    if (job_) job_->stop = true;
    if (!worker_->Stop(kJoinBoundMs)) worker_.reset();  // it ends alone; its points are dropped
}

void CDrawHisPathDlg::OnClear() {
    // Stopped first, or a point still on its way could be drawn on the cleared map.
    StopPath();
    SendMessage(WM_QP_MAP_MARKER, kPathClear, 0);
}

// Looks for any entry at or after t. With entries from 100 to 200, t = 50 is found and t = 201 is
// not; entries that cannot be read are passed over.
bool CDrawHisPathDlg::FindIndexTime(int64_t t) {
    TimeInxHd hd{};
    if (!TimeHeader(&hd)) return false;
    bool found = false;
    Walk(hd.FirstEntry, hd.LastEntry, [&](uint32_t n) {
        TimeInxUnit u{};
        found = TimeEntry(n, &u) && static_cast<int64_t>(u.GopTime) >= t;
        return !found;
    });
    return found;
}

void CDrawHisPathDlg::OnDraw() {
    StopPath();
    SendMessage(WM_QP_MAP_MARKER, kPathClear, 0);
    SYSTEMTIME st{};
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_PATH_START_PICKER))->GetTime(&st);
    const int64_t start = qpexport::SecondsOfPicker(st);
    // Asked again at each drawing, as another source may have been opened since the dialog was
    // made.
    m_nSourceType = LibraryEntryTable::zTellOpenedType ? LibraryEntryTable::zTellOpenedType() : -1;
    if (!FindIndexTime(start)) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING607));
        return;
    }
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_PATH_END_PICKER))->GetTime(&st);
    const int64_t end = qpexport::SecondsOfPicker(st);
    // Equal times pass this test but draw nothing, since the time-index walk takes entries from
    // start up to, but not including, end.
    if (start > end) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING611));
        return;
    }
    if (!FindIndexTime(end)) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING608));
        return;
    }
    // 10:00 to 11:00 is 3600 seconds and counts as long; 10:00 to 10:59 is 3540 and does not.
    // Source type 0 takes the time index whatever the length.
    m_bSimpleMode = end - start >= 3600;
    if (m_bSimpleMode && m_nSourceType != 0) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING609));
        SendMessage(WM_QP_MAP_MARKER, kPathClear, 0);
        DrawFromQuickIndex(start, end);
    } else {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING610));
        DrawFromTimeIndex(start, end);
    }
}

// Turns the chosen times into times of real entries. With entries at 100, 110, 120 and 130, a
// start of 105 and an end of 125 give m_drawStart 110 and m_drawEnd 130. The player is sent to the
// first of them before the thread starts.
void CDrawHisPathDlg::DrawFromTimeIndex(int64_t start, int64_t end) {
    TimeInxHd hd{};
    if (!TimeHeader(&hd)) return;
    bool begun = false;
    Walk(hd.FirstEntry, hd.LastEntry, [&](uint32_t n) {
        TimeInxUnit u{};
        if (!TimeEntry(n, &u)) return true;
        const int64_t t = u.GopTime;
        if (!begun && start <= t && t < end) {
            begun = true;
            m_drawStart = t;
            // The text need only live through the call below, as SendMessage returns after the
            // owner has handled it.
            const std::u16string text = platform::Utf8ToU16(std::to_string(u.Offset));
            if (CWnd* owner = m_pParentWnd)
                owner->SendMessage(WM_QP_SEEK_POSITION, 1, reinterpret_cast<LPARAM>(text.c_str()));
        }
        if (t >= end) {
            m_drawEnd = t;
            // When no entry lies inside the range, no thread is started.
            if (begun) StartPathThread();
            return false;
        }
        return true;
    });
}

// Each drawing gets a job of its own, so late points of an earlier one can be told apart by their
// address.
void CDrawHisPathDlg::StartPathThread() {
    auto job = std::make_shared<qppath::PathJob>();
    job->start = m_drawStart;
    job->end = m_drawEnd;
    // One read for each second between the two entries: 110 to 130 gives 20.
    job->samples = m_drawEnd - m_drawStart;
    job_ = job;
    // A worker whose thread still runs is not used again; a new one takes its place.
    if (!worker_ || worker_->Active()) worker_ = std::make_unique<platform::WorkerThread>();
    // The thread gets window handles and a share of the job instead of the dialog itself, which it
    // may outlive.
    const HWND self = m_hWnd;
    const HWND mainWindow = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    worker_->Start([job, self, mainWindow] {
        if (!mainWindow || !::IsWindow(mainWindow)) return;
        // The GPS reads go on from the player's read position: they start
        // once the player is stopped, which puts it at the beginning.
        if (!StopPlayerAndWait(&job->stop)) return;
        for (int64_t i = 0; i < job->samples && !job->stop.load(); ++i) {
            char lat[11] = {}, lon[12] = {};
            // A failed read ends the loop, but the closing message below is still sent, so the
            // route is finished with what was drawn.
            if (!LibraryEntryTable::zGetGPSData ||
                !LibraryEntryTable::zGetGPSData(static_cast<int>(job->start), static_cast<int>(job->end), lat, lon))
                break;
            std::string la, lo;
            // A malformed position is left out, yet it uses up one of the samples.
            if (!PointOf(lat, lon, &la, &lo)) continue;
            // No lock is needed for the texts: SendMessage holds this thread until the window has
            // read them.
            job->latitude = la;
            job->longitude = lo;
            ::SendMessage(self, WM_QP_PATH_POINT, 0, reinterpret_cast<LPARAM>(job.get()));
        }
        // A stopped job sends no closing point. Otherwise the last good position is sent once
        // more, marked as the end.
        if (job->stop.load()) return;
        ::SendMessage(self, WM_QP_PATH_POINT, 1, reinterpret_cast<LPARAM>(job.get()));
        // No stop is left under way when the thread ends.
        StopPlayerAndWait(&job->stop);
    });
}

LRESULT CDrawHisPathDlg::OnPathPoint(WPARAM end, LPARAM from) {
    // Points of a stopped or earlier drawing are not drawn.
    const auto* job = reinterpret_cast<const qppath::PathJob*>(from);
    // The address is compared with the current job before anything is read through it.
    if (!job || job != job_.get() || job->stop.load()) return 0;
    pointLatitude_ = job->latitude;
    pointLongitude_ = job->longitude;
    return OnMapMarker(kPathPoint, end ? 1 : 0);
}

// Runs on the user-interface thread from start to finish and asks the player for no positions,
// since each sample carries its own.
void CDrawHisPathDlg::DrawFromQuickIndex(int64_t start, int64_t end) {
    TimeInxHd hd{};
    QuickInxHd qh{};
    if (!TimeHeader(&hd) || !LibraryEntryTable::zTellQuickInxHd || !LibraryEntryTable::zTellQuickInxHd(&qh)) return;
    // A sample's time is that of the time-index entry it names.
    Walk(qh.FirstEntry, qh.LastEntry, [&](uint32_t n) {
        TimeInxUnit u{};
        QuickInxUnit q{};
        // The entry number is checked against the header's range before it is used to read the
        // time index.
        if (!LibraryEntryTable::zTellQuickInxUnit(static_cast<int>(n), &q) || q.TimeEntry < hd.FirstEntry ||
            q.TimeEntry > hd.LastEntry || !TimeEntry(q.TimeEntry, &u))
            return true;
        const int64_t t = u.GopTime;
        // The walk ends at the first sample past the end, which relies on samples being in time
        // order. One exactly at the end is skipped by the next line.
        if (t > end) return false;
        if (t < start || t >= end) return true;
        // Zeroed, so that the copied fields are followed by a terminating zero as long as they are
        // shorter than these buffers.
        char lat[11] = {}, lon[12] = {};
        std::memcpy(lat, q.Latitude, sizeof q.Latitude);
        std::memcpy(lon, q.Longitude, sizeof q.Longitude);
        if (PointOf(lat, lon, &pointLatitude_, &pointLongitude_)) SendMessage(WM_QP_MAP_MARKER, kPathPoint, 0);
        return true;
    });
    // Closes the route by repeating the last point held in the two members.
    SendMessage(WM_QP_MAP_MARKER, kPathPoint, 1);
}

// Takes both the messages sent to the window and direct calls from OnPathPoint. The coordinates do
// not travel with the message, so they must be in the two members beforehand.
LRESULT CDrawHisPathDlg::OnMapMarker(WPARAM code, LPARAM end) {
    if (code == kPathClear) {
        // m_bCleared is set by a clear and reset by each point, so ClearAll_N is called when
        // points were drawn since the last clear and ClearAll_O when none were.
        if (m_bCleared) {
            page_.CallPageFunction(u"ClearAll_O");
        } else {
            page_.CallPageFunction(u"ClearAll_N");
            m_bCleared = true;
        }
        browser_->UpdateWindow();
    } else if (code == kPathPoint) {
        page_.CallPageFunctionArgs(u"DrawHisPath_N", {platform::Utf8ToU16(pointLatitude_),
                                                       platform::Utf8ToU16(pointLongitude_),
                                                       end == 1 ? u"end" : u"start"});
        browser_->UpdateWindow();
        m_bCleared = false;
    }
    return 0;
}
