/*
 * Lists index entries of the open recording and sends the position behind a chosen row or minute
 * to the parent window. Prepare runs before each showing: it fetches the units, then enters a mode
 * through that mode's radio handler. The handler sets up the columns and, once there is something
 * to search for, hands a job to StartSearch. The worker fills the job and posts its number back,
 * and OnSearchDone copies the rows into the list. A double click reads its target from the list's
 * texts, so column order and number format matter.
 */
#include "app/find/find_locate_dlg.h"

#include <cstdio>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/export/date_time_picker.h"
#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "app/play/no_client_dlg.h"
#include "appcore/user_messages.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {
// The worker's result is ready (private to this dialog).
constexpr UINT WM_QP_FIND_DONE = WM_APP + 0x260;
}  // namespace

namespace qpfind {

// Entries are expected in time order. A first entry at 10:20 is shown and sets the mark to 10:00.
// One at exactly 11:00:00 is shown as a whole hour; if the next is at 11:25:40 instead, it is
// shown because an hour has passed, and the mark becomes 11:25:00. The arithmetic is signed, so a
// time before the mark gives a negative distance and not a huge one.
bool TimeThinning::Show(uint32_t time, uint32_t word1) {
    const int64_t t = time;
    bool show = false;
    if (shown_ == 0 || mark_ == 0) {
        mark_ = t / 3600 * 3600;
        show = true;
    } else if (t % 3600 == 0) {
        mark_ = t;
        show = true;
    } else if (t - mark_ >= 3600) {
        mark_ = t / 60 * 60;
        show = true;
    } else if (word1 & 0x00F00000u) {
        // An event row leaves the mark alone, so it does not delay the next hourly row.
        show = true;
    }
    if (show) ++shown_;
    return show;
}

std::u16string RowTimeText(uint32_t time) { return platform::Utf8ToU16(UtcTimeText(time, "%Y/%m/%d %H:%M:%S")); }

}  // namespace qpfind

namespace {

// Ids of the threshold set and of each search's edits.
constexpr int kThresholdFirst = 11005, kThresholdLast = 11040;

// The four position edits are in the order in which MakeQuery reads them and RepeatLastSearch
// writes them back; change all three together.
std::vector<int> EditsOf(int search) {
    switch (search) {
        case qpfind::kSearchSpeed: return {IDC_FIND_SPEED};
        case qpfind::kSearchGSensor: return {IDC_FIND_GSENSOR};
        case qpfind::kSearchTemperature: return {IDC_FIND_TEMPERATURE};
        case qpfind::kSearchTireTemperature: return {IDC_FIND_TIRE_TEMPERATURE};
        case qpfind::kSearchPressureAbove: return {IDC_FIND_PRESSURE_ABOVE};
        case qpfind::kSearchPressureBelow: return {IDC_FIND_PRESSURE_BELOW};
        case qpfind::kSearchPosition:
            return {IDC_FIND_LATITUDE, IDC_FIND_LONGITUDE, IDC_FIND_LATITUDE_TOL, IDC_FIND_LONGITUDE_TOL};
        default: return {};
    }
}

// With no library entry set the type is -1, which counts as not a raw disk.
bool IsRawDisk() {
    const int type = LibraryEntryTable::zTellOpenedType ? LibraryEntryTable::zTellOpenedType() : -1;
    return type == 1 || type == 2;
}

// An unset library entry counts as a failed read here and in TimeEntry, so callers need one test
// for both cases.
bool TimeHeader(TimeInxHd* hd) { return LibraryEntryTable::zTellTimeInxHd && LibraryEntryTable::zTellTimeInxHd(hd); }

bool TimeEntry(uint32_t n, TimeInxUnit* u) {
    return LibraryEntryTable::zTellTimeInxUnit && LibraryEntryTable::zTellTimeInxUnit(static_cast<int>(n), u);
}

// Walks the numbers first..last inclusive (none when first > last).
template <typename F>
void Walk(uint32_t first, uint32_t last, const std::atomic<bool>& cancel, F each) {
    // Cancelling takes effect between two entries; an entry already being read is finished first.
    // The break on the last number matters when last is 4294967295: the increment would wrap to 0
    // and the loop condition would stay true.
    for (uint32_t n = first; n <= last && !cancel.load(); ++n) {
        each(n);
        if (n == last) break;
    }
}

// The searches, on the worker thread. Each fills its job's rows.
void TimeIndexSearchThread(qpfind::FindJob& job) {
    TimeInxHd hd{};
    if (!TimeHeader(&hd)) return;
    qpfind::TimeThinning thin;
    // An entry that cannot be read is skipped and the walk goes on. The thinning object lives for
    // one search, so each search shows its first readable entry.
    Walk(hd.FirstEntry, hd.LastEntry, job.cancel, [&](uint32_t n) {
        TimeInxUnit u{};
        if (TimeEntry(n, &u) && thin.Show(u.GopTime, u.Zero)) job.rows.push_back({u.GopTime, u.Offset, u.Zero});
    });
}

void EventIndexSearchThread(qpfind::FindJob& job) {
    TimeInxHd hd{};
    EvtInxHd ev{};
    if (!IsRawDisk() || !TimeHeader(&hd) || !LibraryEntryTable::zTellEvtInxHd(&ev)) return;
    Walk(ev.FirstEntry, ev.LastEntry, job.cancel, [&](uint32_t n) {
        EvtInxUnit u{};
        if (!LibraryEntryTable::zTellEvtInxUnit(static_cast<int>(n), &u)) return;
        // The low 20 bits of the word are the number of a time-index entry; 0x00300005, for
        // example, refers to entry 5. Events whose entry lies outside the present time index are
        // left out.
        const uint32_t entry = u.Zero & 0xFFFFF;
        if (entry >= hd.FirstEntry && entry <= hd.LastEntry) job.rows.push_back({u.GopTime, u.Offset, u.Zero});
    });
}

void QuickIndexSearchThread(qpfind::FindJob& job) {
    TimeInxHd hd{};
    QuickInxHd qh{};
    if (!TimeHeader(&hd) || !LibraryEntryTable::zTellQuickInxHd || !LibraryEntryTable::zTellQuickInxHd(&qh)) return;
    Walk(qh.FirstEntry, qh.LastEntry, job.cancel, [&](uint32_t n) {
        qpfind::QuickRow row{};
        if (!LibraryEntryTable::zTellQuickInxUnit(static_cast<int>(n), &row.unit)) return;
        const qpfind::QuickSample s = qpfind::DecodeQuickSample(row.unit);
        // The entry range is tested before the query, so a sample that points outside the time
        // index is dropped whatever its values are.
        if (s.timeEntry < hd.FirstEntry || s.timeEntry > hd.LastEntry || !qpfind::Matches(job.query, s)) return;
        TimeInxUnit t{};
        // A hit whose time entry cannot be read is still listed; timeKnown stays false and the row
        // shows "-" for the time.
        if (TimeEntry(s.timeEntry, &t)) {
            row.timeKnown = true;
            row.time = t.GopTime;
        }
        job.quickRows.push_back(row);
    });
}

std::u16string Caption(LanguageKey key) { return LangText(key); }

}  // namespace

BEGIN_MESSAGE_MAP(CFindLocateDlg, CSubDialog)
    ON_BN_CLICKED(IDC_FIND_TIME, OnRadioTimeIndex)
    ON_BN_CLICKED(IDC_FIND_EVENT, OnRadioEventIndex)
    ON_BN_CLICKED(IDC_FIND_QUICK, OnRadioQuickIndex)
    ON_NOTIFY(LVN_ITEMCHANGED, IDC_FIND_LIST, OnListItemChanged)
    ON_NOTIFY(NM_DBLCLK, IDC_FIND_LIST, OnListDblClk)
    ON_BN_CLICKED(qpfind::kSearchSpeed, OnSearchSpeed)
    ON_BN_CLICKED(qpfind::kSearchGSensor, OnSearchGSensor)
    ON_BN_CLICKED(qpfind::kSearchTemperature, OnSearchTemperature)
    ON_BN_CLICKED(qpfind::kSearchTireTemperature, OnSearchTireTemperature)
    ON_BN_CLICKED(qpfind::kSearchPressureAbove, OnSearchPressureAbove)
    ON_BN_CLICKED(qpfind::kSearchPressureBelow, OnSearchPressureBelow)
    ON_BN_CLICKED(qpfind::kSearchPosition, OnSearchPosition)
    ON_BN_CLICKED(IDC_FIND_DATE_SEARCH, OnSearchDateTime)
    ON_WM_DESTROY()
    ON_WM_CLOSE()
    ON_MESSAGE(WM_QP_FIND_DONE, OnSearchDone)
END_MESSAGE_MAP()

CFindLocateDlg::CFindLocateDlg(CWnd* parent) : CSubDialog(kTemplate) { m_pParentWnd = parent; }

// The window is destroyed here in the body, while the members that OnDestroy uses through
// CancelSearch still exist.
CFindLocateDlg::~CFindLocateDlg() {
    CancelSearch();
    if (m_hWnd) DestroyWindow();
}

// Sets up what lasts as long as the window. No search starts here; the list is filled after
// Prepare.
BOOL CFindLocateDlg::OnInitDialog() {
    CSubDialog::OnInitDialog();
    List()->SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_FIND_PICKER))->SetFormat(u"yyyy-MM-dd HH:mm");
    SetTexts();
    EnableIndexModes();
    return TRUE;
}

// The search is cancelled before the base handler runs, while the status control that CancelSearch
// may clear still exists.
void CFindLocateDlg::OnDestroy() {
    CancelSearch();
    CSubDialog::OnDestroy();
}

// Closing only hides the window; a running search is cancelled.
void CFindLocateDlg::OnClose() {
    // The mode and the last threshold input are kept, so the next Prepare comes back to the same
    // search.
    CancelSearch();
    ShowWindow(SW_HIDE);
}

// Prepare calls this again at each showing, so the captions follow what LangText returns at that
// time.
void CFindLocateDlg::SetTexts() {
    SetDlgItemText(11043, LangText(LanguageKey::IDC_STATIC_TIME));
    SetDlgItemText(11044, LangText(LanguageKey::IDC_STATIC_EVENT));
    SetDlgItemText(11045, LangText(LanguageKey::IDC_STATIC_QUICK));
    for (int id : {int(IDC_FIND_DATE_SEARCH), 11009, 11013, 11017, 11022, 11026, 11030, 11040})
        SetDlgItemText(id, LangText(LanguageKey::IDC_BTN_SPEED_FIND));
    SetDlgItemText(11006, LangText(LanguageKey::IDC_STATIC_S) + u"(>)");
    SetDlgItemText(11014, LangText(LanguageKey::IDC_STATIC_G3) + u"(>)");
    SetDlgItemText(11019, LangText(LanguageKey::IDC_STATIC_T));
    SetDlgItemText(11023, LangText(LanguageKey::IDC_STATIC_P) + u"(>)");
    SetDlgItemText(11027, LangText(LanguageKey::IDC_STATIC_P) + u"(<)");
    SetDlgItemText(11032, LangText(LanguageKey::IDC_STATIC_LO));
    SetDlgItemText(11036, LangText(LanguageKey::IDC_STATIC_LA));
}

// This changes the two buttons and not the mode; Prepare moves a remembered event or quick mode
// back to time mode when the source is not a raw disk.
void CFindLocateDlg::EnableIndexModes() {
    const BOOL raw = IsRawDisk();
    for (int id : {int(IDC_FIND_EVENT), int(IDC_FIND_QUICK)})
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(raw);
}

void CFindLocateDlg::SetStatusText(const std::u16string& text) { SetDlgItemText(IDC_FIND_STATUS, text); }

// The order matters. The old search is cancelled first, and the units are stored before a radio
// handler is called, because the quick mode puts them into its column captions and into the query
// it repeats. The handler called at the end clears the list and starts the search.
void CFindLocateDlg::Prepare() {
    CancelSearch();
    CheckMode(m_nMode);
    SetTexts();
    EnableIndexModes();
    // The units as the dashboard shows them.
    CNoClientDlg* dashboard = Dashboard ? Dashboard() : nullptr;
    m_nSpeedUnit = dashboard ? dashboard->SpeedUnit() : g_AppConfig.SpeedUnit;
    m_nTemperatureUnit = dashboard ? dashboard->TemperatureUnit() : g_AppConfig.TemperatureUnit;
    m_speedUnitText = dashboard ? dashboard->GetSpeedUnitText() : SpeedUnitText(m_nSpeedUnit);
    m_temperatureUnitText = dashboard ? dashboard->GetTemperatureUnitText() : TemperatureUnitText(m_nTemperatureUnit);
    SetDlgItemText(11008, u"(" + m_speedUnitText + u")");
    SetDlgItemText(11016, u"(" + m_temperatureUnitText + u")");
    SetDlgItemText(11021, u"(" + m_temperatureUnitText + u")");
    SetDlgItemText(11034, u"±");
    SetDlgItemText(11038, u"±");
    ShowFirstIndexTime();
    // Event and quick modes need a DVR disk; on any other source the time
    // mode serves.
    if (m_nMode != IDC_FIND_TIME && !IsRawDisk()) m_nMode = IDC_FIND_TIME;
    if (m_nMode == IDC_FIND_EVENT) OnRadioEventIndex();
    else if (m_nMode == IDC_FIND_QUICK) OnRadioQuickIndex();
    else OnRadioTimeIndex();
}

// The date-and-time search starts from the open recording's first index
// time (the recorder's wall clock, as the rows show it); a recording whose
// first entry cannot be read leaves the picker as it was.
void CFindLocateDlg::ShowFirstIndexTime() {
    TimeInxHd hd{};
    TimeInxUnit first{};
    if (!TimeHeader(&hd) || !TimeEntry(hd.FirstEntry, &first)) return;
    const SYSTEMTIME t = qpexport::PickerTimeOf(first.GopTime);
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_FIND_PICKER))->SetTime(&t);
}

// The flag is set before Stop so that Walk can leave its loop while this thread waits. job_ is
// kept, so a result posted just before the cancel can still arrive; OnSearchDone decides by number
// and mode whether to use it. Calling this with no worker does nothing.
void CFindLocateDlg::CancelSearch() {
    if (!worker_) return;
    std::shared_ptr<qpfind::FindJob> job = job_;
    if (job) job->cancel = true;
    if (!worker_->Stop(kJoinBoundMs)) worker_.reset();  // it ends alone; its result is dropped
    if (job_ && job_->mode != 0) SetStatusText(u"");
}

// Keeps the buttons and m_nMode in step: OnThresholdSearch and OnListDblClk ask the button, while
// OnSearchDone compares m_nMode.
void CFindLocateDlg::CheckMode(int id) {
    for (int radio : {int(IDC_FIND_TIME), int(IDC_FIND_EVENT), int(IDC_FIND_QUICK)})
        CheckDlgButton(radio, radio == id ? BST_CHECKED : BST_UNCHECKED);
    m_nMode = id;
}

// Works on the whole id range 11005 to 11040 and skips ids that have no control. A control given
// an id in this range appears in quick mode alone; the picker and its button, 11041 and 11042, lie
// just outside and are handled by ShowPicker.
void CFindLocateDlg::ShowThresholdControls(bool show) {
    for (int id = kThresholdFirst; id <= kThresholdLast; ++id)
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void CFindLocateDlg::ShowPicker(bool show) {
    for (int id : {int(IDC_FIND_PICKER), int(IDC_FIND_DATE_SEARCH)})
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

// Used by time and event mode. Column 1 must stay the position in plain decimal digits, since
// OnListDblClk parses it back into a number.
void CFindLocateDlg::PrepareTimeColumns() {
    CListCtrl* list = List();
    list->DeleteAllItems();
    list->DeleteAllColumns();
    list->InsertColumn(0, Caption(LanguageKey::IDS_STRING298).c_str(), LVCFMT_LEFT, 150);
    list->InsertColumn(1, Caption(LanguageKey::IDS_STRING299).c_str(), LVCFMT_LEFT, 150);
    list->InsertColumn(2, Caption(LanguageKey::IDS_STRING300).c_str(), LVCFMT_LEFT, 350);
}

// The captions follow the order of the texts from QuickRowTexts, including longitude before
// latitude, and column 0 must stay the time entry's number for OnListDblClk. The units are fixed
// when the columns are built; a later threshold search clears the rows and keeps these captions.
void CFindLocateDlg::PrepareQuickColumns() {
    CListCtrl* list = List();
    list->DeleteAllItems();
    list->DeleteAllColumns();
    const std::u16string t = GetTemperatureUnitText();
    const std::u16string captions[] = {
        u"tindex",
        Caption(LanguageKey::IDS_STRING298),
        Caption(LanguageKey::IDC_STATIC_S) + u"(" + GetSpeedUnitText() + u")",
        u"gx/gy/gz(G)",
        Caption(LanguageKey::IDC_STATIC_G3) + u"(" + t + u")",
        Caption(LanguageKey::IDC_STATIC_LO) + u"/" + Caption(LanguageKey::IDC_STATIC_LA) + u"(°)",
        Caption(LanguageKey::IDS_STRING305),
        Caption(LanguageKey::IDC_STATIC_P) + u"(PSI)/" + Caption(LanguageKey::IDC_STATIC_T) + u"(" + t + u")",
    };
    const int widths[] = {50, 130, 80, 100, 100, 130, 80, 200};
    for (int c = 0; c < 8; ++c) list->InsertColumn(c, captions[c].c_str(), LVCFMT_LEFT, widths[c]);
}

// The previous search is stopped or abandoned first, so Start gets an idle worker or a new one.
// The number is set before the thread starts, because the worker posts it back to identify its
// result.
void CFindLocateDlg::StartSearch(std::shared_ptr<qpfind::FindJob> job) {
    CancelSearch();
    job->number = ++jobNumber_;
    job_ = job;
    if (!worker_) worker_ = std::make_unique<platform::WorkerThread>();
    SetStatusText(LangText(LanguageKey::IDS_STRING307));
    const HWND self = m_hWnd;
    worker_->Start([job, self] {
        if (job->mode == IDC_FIND_TIME)
            TimeIndexSearchThread(*job);
        else if (job->mode == IDC_FIND_EVENT)
            EventIndexSearchThread(*job);
        else
            QuickIndexSearchThread(*job);
        // Posting does not wait for the window's thread. A send would, and that thread may itself
        // be waiting in CancelSearch for this worker. A cancel that comes after this test leaves
        // the message in the queue for OnSearchDone to judge.
        if (!job->cancel.load()) ::PostMessage(self, WM_QP_FIND_DONE, static_cast<WPARAM>(job->number), 0);
    });
}

// The mode is changed first, so a result of another mode that is still queued no longer matches.
// The list is emptied before the new search starts, as OnSearchDone appends its rows.
void CFindLocateDlg::OnRadioTimeIndex() {
    CheckMode(IDC_FIND_TIME);
    CancelSearch();
    HideThresholdControls();
    ShowPicker(true);
    PrepareTimeColumns();
    auto job = std::make_shared<qpfind::FindJob>();
    job->mode = IDC_FIND_TIME;
    StartSearch(job);
}

// Shares the columns of time mode; OnSearchDone chooses the wording of the status column by the
// job's mode.
void CFindLocateDlg::OnRadioEventIndex() {
    CheckMode(IDC_FIND_EVENT);
    CancelSearch();
    HideThresholdControls();
    ShowPicker(false);
    PrepareTimeColumns();
    auto job = std::make_shared<qpfind::FindJob>();
    job->mode = IDC_FIND_EVENT;
    StartSearch(job);
}

// Unlike the other two modes, this one has nothing to list until a threshold is given, so the list
// stays empty unless an earlier search can be repeated.
void CFindLocateDlg::OnRadioQuickIndex() {
    CheckMode(IDC_FIND_QUICK);
    CancelSearch();
    PrepareQuickColumns();
    ShowThresholdControls(true);
    ShowPicker(false);
    SetStatusText(u"");
    RepeatLastSearch();
}

// Writes the last threshold search's input back into its edits and runs it.
void CFindLocateDlg::RepeatLastSearch() {
    if (m_nLastSearch == 0) return;
    char text[64];
    if (m_nLastSearch == qpfind::kSearchPosition) {
        // The values stand in the order of EditsOf, so each lands in the edit it was read from.
        const double values[] = {m_box.latitude, m_box.longitude, m_box.latitudeTolerance, m_box.longitudeTolerance};
        const std::vector<int> edits = EditsOf(m_nLastSearch);
        for (size_t i = 0; i < edits.size(); ++i) {
            std::snprintf(text, sizeof text, "%f", values[i]);
            SetDlgItemText(edits[i], platform::Utf8ToU16(text));
        }
    } else if (m_nLastSearch == qpfind::kSearchGSensor) {
        std::snprintf(text, sizeof text, "%f", m_dLastThreshold);
        SetDlgItemText(IDC_FIND_GSENSOR, platform::Utf8ToU16(text));
    } else {
        // Written without decimals because ParseWholeNumber refuses a text such as "60.000000"
        // when the edit is read again.
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(m_dLastThreshold));
        SetDlgItemText(EditsOf(m_nLastSearch).at(0), platform::Utf8ToU16(text));
    }
    OnThresholdSearch(m_nLastSearch);
}

// Input that MakeQuery refuses clears the status text and leaves the remembered search and the
// listed rows as they are. Accepted input is remembered first, in the box for a position and as a
// single number otherwise, and then searched for.
void CFindLocateDlg::OnThresholdSearch(int search) {
    std::vector<std::u16string> texts;
    for (int id : EditsOf(search)) {
        std::u16string text;
        GetDlgItemText(id, text);
        texts.push_back(text);
    }
    const std::optional<qpfind::ThresholdQuery> query =
        qpfind::MakeQuery(search, texts, m_nSpeedUnit, m_nTemperatureUnit);
    if (!query) {
        SetStatusText(u"");
        return;
    }
    m_nLastSearch = search;
    if (search == qpfind::kSearchPosition) m_box = query->box;
    else m_dLastThreshold = query->value;
    // The list is the quick mode's: outside it the search is only remembered.
    if (IsDlgButtonChecked(IDC_FIND_QUICK) != BST_CHECKED) {
        SetStatusText(u"");
        return;
    }
    CancelSearch();
    List()->DeleteAllItems();
    auto job = std::make_shared<qpfind::FindJob>();
    job->mode = IDC_FIND_QUICK;
    job->query = *query;
    StartSearch(job);
}

// A result counts when it belongs to the latest job and to the mode now shown. The mode test is
// needed because entering quick mode may start no job, which leaves the previous mode's job in
// job_. The worker posts after its last write to the rows, so they are complete here.
LRESULT CFindLocateDlg::OnSearchDone(WPARAM number, LPARAM) {
    std::shared_ptr<qpfind::FindJob> job = job_;
    if (!job || job->number != static_cast<uint64_t>(number) || job->mode != m_nMode) return 0;
    CListCtrl* list = List();
    // Painting is held back while rows are added one by one; the unlock after the loops must be
    // reached on each path.
    list->LockWindowUpdate();
    if (job->mode == IDC_FIND_QUICK) {
        for (const qpfind::QuickRow& r : job->quickRows) AddQuickRow(r);
    } else {
        for (const qpfind::TimeRow& r : job->rows) {
            const int i = list->InsertItem(list->GetItemCount(), qpfind::RowTimeText(r.time).c_str());
            list->SetItemText(i, 1, platform::Utf8ToU16(std::to_string(r.position)).c_str());
            const std::u16string status =
                job->mode == IDC_FIND_EVENT ? qpfind::EventRowStatus(r.word1) : qpfind::TimeRowStatus(r.word1);
            list->SetItemText(i, 2, status.c_str());
        }
    }
    list->UnlockWindowUpdate();
    // The list now holds the texts, so the job's copies are released; the job itself stays in job_
    // until the next search.
    job->rows.clear();
    job->quickRows.clear();
    SetStatusText(u"");
    return 0;
}

// Inserting the first text creates the row and the others fill its further columns. The sample is
// decoded again here because the job carries the raw unit.
void CFindLocateDlg::AddQuickRow(const qpfind::QuickRow& row) {
    const qpfind::QuickSample s = qpfind::DecodeQuickSample(row.unit);
    const std::vector<std::u16string> texts = qpfind::QuickRowTexts(
        s, row.timeKnown ? qpfind::RowTimeText(row.time) : u"-", m_nSpeedUnit, m_nTemperatureUnit);
    CListCtrl* list = List();
    const int i = list->InsertItem(list->GetItemCount(), texts[0].c_str());
    for (int c = 1; c < static_cast<int>(texts.size()); ++c) list->SetItemText(i, c, texts[static_cast<size_t>(c)].c_str());
}

// The message must be sent and not posted: the text is a local string, and its pointer is valid
// until this method returns.
void CFindLocateDlg::Seek(uint64_t position) {
    const std::u16string text = platform::Utf8ToU16(std::to_string(position));
    if (CWnd* owner = m_pParentWnd) owner->SendMessage(WM_QP_SEEK_POSITION, 0, reinterpret_cast<LPARAM>(text.c_str()));
    ShowWindow(SW_HIDE);
}

void CFindLocateDlg::OnListDblClk(NMHDR*, LRESULT* result) {
    *result = 0;
    CListCtrl* list = List();
    // The selected row is used and not the clicked place; with no selection nothing happens.
    const int row = list->GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return;
    if (IsDlgButtonChecked(IDC_FIND_QUICK) == BST_CHECKED) {
        // Column 0 is the number of the sample's time-index entry.
        const std::optional<long> n = qpfind::ParseWholeNumber(list->GetItemText(row, 0));
        TimeInxHd hd{};
        TimeInxUnit u{};
        // The sign is tested before the casts, since -1 would turn into 4294967295. The header is
        // read anew, so the number is checked against the index as it is now.
        if (!n || *n < 0 || !TimeHeader(&hd) || static_cast<uint32_t>(*n) < hd.FirstEntry ||
            static_cast<uint32_t>(*n) > hd.LastEntry || !TimeEntry(static_cast<uint32_t>(*n), &u))
            return;
        Seek(u.Offset);
        return;
    }
    const std::string text = platform::U16ToUtf8(list->GetItemText(row, 1));
    char* end = nullptr;
    const unsigned long long position = std::strtoull(text.c_str(), &end, 10);
    // The whole text must be a number. An empty text needs its own test, because strtoull returns
    // 0 for it and leaves the end pointer at the terminator, which would look like a valid
    // position 0.
    if (text.empty() || !end || *end) return;
    Seek(position);
}

// With entries at 10:00:10, 10:00:50 and 10:01:20, a target of 10:01:00 stops at the third entry
// and seeks to the second. An equal time seeks to that entry, the first one if several are equal.
// A target before the first entry or after the last one ends in the message box. The walk relies
// on ascending times, as the first later entry decides.
void CFindLocateDlg::OnSearchDateTime() {
    SYSTEMTIME st{};
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_FIND_PICKER))->GetTime(&st);
    const int64_t target = qpexport::SecondsOfPicker(st);
    TimeInxHd hd{};
    bool found = false, haveBefore = false;
    uint64_t position = 0, before = 0;
    // Serves as Walk's cancel flag, so the walk ends as soon as the answer is known.
    std::atomic<bool> decided{false};
    if (TimeHeader(&hd)) {
        Walk(hd.FirstEntry, hd.LastEntry, decided, [&](uint32_t n) {
            TimeInxUnit u{};
            if (!TimeEntry(n, &u)) return;
            if (static_cast<int64_t>(u.GopTime) == target) {
                found = decided = true;
                position = u.Offset;
            } else if (static_cast<int64_t>(u.GopTime) > target) {
                found = haveBefore;
                decided = true;
                position = before;
            } else {
                haveBefore = true;
                before = u.Offset;
            }
        });
    }
    if (!found) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING301));
        return;
    }
    Seek(position);
}
