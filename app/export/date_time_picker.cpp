/*
 * Turns a choice of time range into a filled export plan and starts the extraction, then follows
 * it through window messages. PrepareExtract must succeed before the window is shown: it loads the
 * index bounds into sliders and pickers. After that a move of either control updates its partner
 * and the remembered entry and time, which serve as the rollback values when a range is refused.
 * START reads the slider positions, not the pickers, and writes the plan shared with the export
 * driver. The driver's state and progress messages come back to the window registered in
 * OnInitDialog, until it is closed.
 */
#include "app/export/date_time_picker.h"

#include <cstring>
#include <ctime>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/export/export_driver.h"
#include "app/library_table.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/fs.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace qpexport {

// Uses the UTC breakdown so the machine's time zone never moves the shown time. Seconds are
// dropped: 125 becomes 00:02 on 1970-01-01, which SecondsOfPicker turns back into 120.
SYSTEMTIME PickerTimeOf(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    SYSTEMTIME s;
    s.wYear = static_cast<WORD>(tm.tm_year + 1900);
    s.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    s.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    s.wDay = static_cast<WORD>(tm.tm_mday);
    s.wHour = static_cast<WORD>(tm.tm_hour);
    s.wMinute = static_cast<WORD>(tm.tm_min);
    s.wSecond = 0;
    s.wMilliseconds = 0;
    return s;
}

// Inverse of PickerTimeOf, with timegm in place of mktime for the same zone-free result. wSecond
// is not read, so the answer is a whole minute.
int64_t SecondsOfPicker(const SYSTEMTIME& s) {
    struct tm tm {};
    tm.tm_year = s.wYear - 1900;
    tm.tm_mon = s.wMonth - 1;
    tm.tm_mday = s.wDay;
    tm.tm_hour = s.wHour;
    tm.tm_min = s.wMinute;
    return static_cast<int64_t>(timegm(&tm));
}

}  // namespace qpexport

namespace {

// Sizes three lists that must keep one order: the label keys in SetTexts, the box ids, and the
// plan fields in OnBnClickedStart.
constexpr int kOverlayCount = 5;

// The record is zeroed before the call, so a caller that goes on after a failed read does not work
// with leftovers of an earlier entry.
bool ReadEntry(int n, TimeInxUnit* u) {
    std::memset(u, 0, sizeof *u);
    return LibraryEntryTable::zTellTimeInxUnit(n, u);
}

// Integer division cuts to the minute, as the pickers do: 3725 / 60 is 62, times 60 gives 3720.
// This keeps stored times comparable with SecondsOfPicker results.
int64_t MinuteOf(uint32_t gopTime) { return static_cast<int64_t>(gopTime) / 60 * 60; }

}  // namespace

BEGIN_MESSAGE_MAP(CDateTimePicker, CSubDialog)
    ON_BN_CLICKED(IDC_EXP_BROWSE, OnBrowseTarget)
    ON_BN_CLICKED(IDC_EXP_NATIVE, OnChooseNative)
    ON_BN_CLICKED(IDC_EXP_AVI, OnChooseAvi)
    ON_BN_CLICKED(IDC_EXP_MOV, OnChooseMov)
    ON_NOTIFY(NM_RELEASEDCAPTURE, IDC_EXP_START_SLIDER, OnSliderReleased)
    ON_NOTIFY(NM_RELEASEDCAPTURE, IDC_EXP_END_SLIDER, OnSliderReleased)
    ON_NOTIFY(DTN_DATETIMECHANGE, IDC_EXP_START_PICKER, OnStartPickerChanged)
    ON_NOTIFY(DTN_DATETIMECHANGE, IDC_EXP_END_PICKER, OnEndPickerChanged)
    ON_WM_HSCROLL()
    ON_WM_CLOSE()
    ON_BN_CLICKED(IDC_EXP_START, OnBnClickedStart)
    ON_BN_CLICKED(IDC_EXP_CLOSE, OnCloseButton)
    ON_MESSAGE(WM_QP_EXPORT_STATE, OnExportState)
    ON_MESSAGE(WM_QP_EXPORT_PROGRESS, OnExportProgress)
    ON_WM_NCLBUTTONDOWN()
END_MESSAGE_MAP()

CDateTimePicker::CDateTimePicker(CWnd* parent) : CSubDialog(kTemplate) { m_pParentWnd = parent; }

// Reporting is cut off before the window goes, so the driver finds no handle to send to.
CDateTimePicker::~CDateTimePicker() {
    qpexport::SetReportWindow(nullptr);
    if (m_hWnd) DestroyWindow();
}

CSliderCtrl* CDateTimePicker::Slider(bool start) {
    return static_cast<CSliderCtrl*>(GetDlgItem(start ? IDC_EXP_START_SLIDER : IDC_EXP_END_SLIDER));
}
CDateTimeCtrl* CDateTimePicker::Picker(bool start) {
    return static_cast<CDateTimeCtrl*>(GetDlgItem(start ? IDC_EXP_START_PICKER : IDC_EXP_END_PICKER));
}
CProgressCtrl* CDateTimePicker::Progress() { return static_cast<CProgressCtrl*>(GetDlgItem(IDC_EXP_PROGRESS)); }

// A control id that the template lacks is passed over.
void CDateTimePicker::EnableItem(int id, bool enable) {
    if (CWnd* w = GetDlgItem(id)) w->EnableWindow(enable ? TRUE : FALSE);
}

BOOL CDateTimePicker::OnInitDialog() {
    CSubDialog::OnInitDialog();
    // Has to be in place before START, because the player hands the extracted data to this
    // handler. The window handle on the next line exists only from here on, and a dialog recreated
    // after closing registers its new one.
    qpexport::InstallExtractHandler();
    qpexport::SetReportWindow(m_hWnd);
    // OnExportProgress puts the driver's value in unscaled, so this range sets its unit.
    if (CProgressCtrl* p = Progress()) p->SetRange(0, 100);
    SetTexts();
    for (bool start : {true, false})
        if (CDateTimeCtrl* picker = Picker(start)) picker->SetFormat(u"yyyy-MM-dd HH:mm");
    return TRUE;
}

// Covers a window destroyed by a route other than OnClose, such as along with its parent.
void CDateTimePicker::PostNcDestroy() { qpexport::SetReportWindow(nullptr); }

void CDateTimePicker::SetTexts() {
    SetDlgItemText(IDC_EXP_STIME_LABEL, LangText(LanguageKey::IDC_TEXT_STIME));
    SetDlgItemText(IDC_EXP_ETIME_LABEL, LangText(LanguageKey::IDC_TEXT_ETIME));
    SetDlgItemText(IDC_EXP_TARGET_LABEL, LangText(LanguageKey::IDC_TARGET_DIR));
    SetDlgItemText(IDC_EXP_NATIVE_LABEL, LangText(LanguageKey::IDC_TEXT_GOP));
    SetDlgItemText(IDC_EXP_GRID_LABEL, LangText(LanguageKey::IDC_TEXT_ALL_AVI));
    // Relies on the sixteen label ids being consecutive. The seventeenth, at offset 16, is the
    // grid's and has its text from above.
    for (int c = 0; c < 16; ++c)
        SetDlgItemText(IDC_EXP_CH1_LABEL + c, platform::Utf8ToU16("CH" + std::to_string(c + 1)));
    const LanguageKey overlays[kOverlayCount] = {LanguageKey::IDC_TEXT_DATE_TIME, LanguageKey::IDC_TEXT_PLATE_NUMBER,
                                                 LanguageKey::IDC_TEXT_SPEED, LanguageKey::IDC_TEXT_TEMPERATURE,
                                                 LanguageKey::IDC_TEXT_LONGITUDE_LATITUDE};
    // Each box is followed by its label: for k = 2 the box is 21049 + 4 = 21053 and the label
    // 21054.
    for (int k = 0; k < kOverlayCount; ++k) SetDlgItemText(IDC_EXP_DATE_TIME + 2 * k + 1, LangText(overlays[k]));
    SetDlgItemText(IDC_EXP_START, LangText(LanguageKey::IDC_BTN_START));
    SetDlgItemText(IDC_EXP_CLOSE, LangText(LanguageKey::IDC_BTN_CLOSE));
}

// On false the reason has already been shown in a box, and the caller just leaves the window
// hidden.
bool CDateTimePicker::PrepareExtract() {
    m_nChannels = LibraryEntryTable::zTellScreenNum();
    SetTexts();
    if (CProgressCtrl* p = Progress()) p->SetPos(0);
    m_bBusy = false;
    m_nGopVersion = LibraryEntryTable::zTellGopVersion();

    const int type = LibraryEntryTable::zTellOpenedType();
    if (type == -1) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING292));
        return false;
    }
    if (type != 0 && type != 1 && type != 2) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING293));
        return false;
    }
    TimeInxHd hd{};
    if (!LibraryEntryTable::zTellTimeInxHd(&hd)) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING294));
        return false;
    }
    const int first = static_cast<int>(hd.FirstEntry), last = static_cast<int>(hd.LastEntry);
    // Slider positions are index entry numbers, not times. The range is set before the position,
    // which would otherwise be held to the old limits.
    for (bool start : {true, false}) {
        CSliderCtrl* s = Slider(start);
        s->SetRange(first, last, FALSE);
        s->SetPageSize(1);
        s->SetPos(start ? first : last);
    }
    // Last accepted positions; OnHScroll returns a slider to them when the two ends meet or cross.
    m_nStartEntry = first;
    m_nEndEntry = last;

    // An entry that cannot be read shows the other end's time (or 1970).
    TimeInxUnit a{}, b{};
    const bool haveFirst = ReadEntry(first, &a), haveLast = ReadEntry(last, &b);
    if (!haveFirst && haveLast) a = b;
    if (!haveLast && haveFirst) b = a;
    m_tStart = MinuteOf(a.GopTime);
    m_tEnd = MinuteOf(b.GopTime);
    const SYSTEMTIME st = qpexport::PickerTimeOf(m_tStart), et = qpexport::PickerTimeOf(m_tEnd);
    // Limits and starting values are the same minute-cut times, so each picker starts exactly on
    // its own limit.
    for (bool start : {true, false}) {
        CDateTimeCtrl* p = Picker(start);
        p->SetRange(&st, &et);
        p->SetTime(start ? &st : &et);
    }

    for (int k = 0; k < kOverlayCount; ++k) CheckDlgButton(IDC_EXP_DATE_TIME + 2 * k, BST_UNCHECKED);
    // Native is the starting choice. The call also clears channel ticks left from an earlier
    // recording.
    OnChooseNative();
    const bool v4 = m_nGopVersion == 4;
    // AVI and MOV can be chosen only for GOP version 4; other recordings are left with the native
    // copy.
    for (int id : {IDC_EXP_AVI, IDC_EXP_MOV, IDC_EXP_AVI_LABEL, IDC_EXP_MOV_LABEL}) EnableItem(id, v4);
    SetDlgItemText(IDC_EXP_TARGET, std::u16string(g_AppConfig.CaptureFolder));
    return true;
}

void CDateTimePicker::OnBrowseTarget() {
    std::u16string path;
    GetDlgItemText(IDC_EXP_TARGET, path);
    // The box keeps its text unless the browse call reports success.
    if (BrowseForFolder(nullptr, u" ", path)) SetDlgItemText(IDC_EXP_TARGET, path);
}

void CDateTimePicker::OnChooseNative() {
    CheckDlgButton(IDC_EXP_NATIVE, BST_CHECKED);
    CheckDlgButton(IDC_EXP_AVI, BST_UNCHECKED);
    CheckDlgButton(IDC_EXP_MOV, BST_UNCHECKED);
    // Seventeen covers the sixteen channels plus the grid, whose ids follow directly: 21007 + 16 =
    // 21023, and for the labels 21024 + 16 = 21040.
    for (int i = 0; i < 17; ++i) {
        CheckDlgButton(IDC_EXP_CH1 + i, BST_UNCHECKED);
        EnableItem(IDC_EXP_CH1 + i, false);
        EnableItem(IDC_EXP_CH1_LABEL + i, false);
    }
    EnableOverlayChoices(false);
}

// Enables only channels the recording has: with four, boxes 21007 to 21010. A count of -1 enables
// none. Existing ticks are kept, so a channel choice survives a switch between AVI and MOV.
void CDateTimePicker::OnChooseAvi() {
    CheckDlgButton(IDC_EXP_AVI, BST_CHECKED);
    CheckDlgButton(IDC_EXP_NATIVE, BST_UNCHECKED);
    CheckDlgButton(IDC_EXP_MOV, BST_UNCHECKED);
    for (int i = 0; i < m_nChannels && i < 16; ++i) {
        EnableItem(IDC_EXP_CH1 + i, true);
        EnableItem(IDC_EXP_CH1_LABEL + i, true);
    }
    EnableItem(IDC_EXP_GRID, true);
    EnableItem(IDC_EXP_GRID_LABEL, true);
    EnableOverlayChoices(true);
}

void CDateTimePicker::OnChooseMov() {
    CheckDlgButton(IDC_EXP_MOV, BST_CHECKED);
    CheckDlgButton(IDC_EXP_NATIVE, BST_UNCHECKED);
    CheckDlgButton(IDC_EXP_AVI, BST_UNCHECKED);
    for (int i = 0; i < m_nChannels && i < 16; ++i) {
        EnableItem(IDC_EXP_CH1 + i, true);
        EnableItem(IDC_EXP_CH1_LABEL + i, true);
    }
    // There is no grid output for MOV. A tick left from AVI would still count as a chosen channel
    // in OnBnClickedStart and let a MOV export start with no channel.
    CheckDlgButton(IDC_EXP_GRID, BST_UNCHECKED);
    EnableItem(IDC_EXP_GRID, false);
    EnableItem(IDC_EXP_GRID_LABEL, false);
    EnableOverlayChoices(true);
}

// Disabling also unticks, because START reads the ticks without asking whether a box is enabled.
void CDateTimePicker::EnableOverlayChoices(bool enable) {
    for (int k = 0; k < kOverlayCount; ++k) {
        EnableItem(IDC_EXP_DATE_TIME + 2 * k, enable);
        EnableItem(IDC_EXP_DATE_TIME + 2 * k + 1, enable);
        if (!enable) CheckDlgButton(IDC_EXP_DATE_TIME + 2 * k, BST_UNCHECKED);
    }
}

// Nothing is left to do on release; OnHScroll has already handled the movement.
void CDateTimePicker::OnSliderReleased(NMHDR*, LRESULT* result) { *result = 0; }
void CDateTimePicker::OnStartPickerChanged(NMHDR*, LRESULT* result) {
    OnRangeTimeChanged(true);
    *result = 0;
}
void CDateTimePicker::OnEndPickerChanged(NMHDR*, LRESULT* result) {
    OnRangeTimeChanged(false);
    *result = 0;
}

// Takes the changed end from the picker and moves the matching slider to the first entry at or
// after that time.
void CDateTimePicker::OnRangeTimeChanged(bool start) {
    SYSTEMTIME s{}, e{};
    Picker(true)->GetTime(&s);
    Picker(false)->GetTime(&e);
    const int64_t ts = qpexport::SecondsOfPicker(s), te = qpexport::SecondsOfPicker(e);
    // Equal minutes are refused too. m_tStart and m_tEnd are written only after this test, so they
    // still hold the values to go back to.
    if (ts >= te) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING284));
        const SYSTEMTIME back = qpexport::PickerTimeOf(start ? m_tStart : m_tEnd);
        Picker(start)->SetTime(&back);
        return;
    }
    m_tStart = ts;
    m_tEnd = te;
    TimeInxHd hd{};
    if (!LibraryEntryTable::zTellTimeInxHd(&hd)) return;
    const int64_t wanted = start ? ts : te;
    // The scan counts on entry times rising with the number. For a wanted time of 600 and entries
    // at 540, 598 and 605, the third is taken. Unreadable entries are skipped, and if none
    // qualifies the slider stays put.
    for (uint32_t n = hd.FirstEntry; n <= hd.LastEntry; ++n) {
        TimeInxUnit u{};
        if (!ReadEntry(static_cast<int>(n), &u) || static_cast<int64_t>(u.GopTime) < wanted) {
            // Leaving here keeps n from wrapping to zero when LastEntry is the largest uint32_t.
            if (n == hd.LastEntry) break;
            continue;
        }
        Slider(start)->SetPos(static_cast<int>(n));
        (start ? m_nStartEntry : m_nEndEntry) = static_cast<int>(n);
        break;
    }
}

void CDateTimePicker::OnHScroll(UINT code, UINT, CScrollBar* bar) {
    if (code == SB_ENDSCROLL) return;  // end of tracking
    CSliderCtrl* start = Slider(true);
    CSliderCtrl* end = Slider(false);
    // Both sliders send the same message, so the sender's handle tells which end moved. A null bar
    // matches neither.
    const bool isStart = bar && bar->GetSafeHwnd() == start->GetSafeHwnd();
    const bool isEnd = bar && bar->GetSafeHwnd() == end->GetSafeHwnd();
    if (!isStart && !isEnd) {
        Default();
        return;
    }
    // The slider has already moved by now, so a refusal must put it back: a start dragged from 40
    // to 50 against an end at 50 returns to 40.
    if (start->GetPos() >= end->GetPos()) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING284));
        (isStart ? start : end)->SetPos(isStart ? m_nStartEntry : m_nEndEntry);
        return;
    }
    const int pos = (isStart ? start : end)->GetPos();
    (isStart ? m_nStartEntry : m_nEndEntry) = pos;
    TimeInxUnit u{};
    // If the entry cannot be read, the slider keeps its new position and the picker its old time.
    if (ReadEntry(pos, &u)) {
        const SYSTEMTIME t = qpexport::PickerTimeOf(u.GopTime);
        Picker(isStart)->SetTime(&t);
        (isStart ? m_tStart : m_tEnd) = MinuteOf(u.GopTime);
    }
    Default();
}

void CDateTimePicker::OnBnClickedStart() {
    const int startPos = Slider(true)->GetPos(), endPos = Slider(false)->GetPos();
    // Checked again because two different picker minutes can land on one entry: 10:05 and 10:06
    // both go to an entry at 10:07 if none lies between.
    if (startPos >= endPos) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING284));
        return;
    }
    const bool native = IsDlgButtonChecked(IDC_EXP_NATIVE) == BST_CHECKED;
    const bool avi = IsDlgButtonChecked(IDC_EXP_AVI) == BST_CHECKED;
    const bool mov = IsDlgButtonChecked(IDC_EXP_MOV) == BST_CHECKED;
    bool anyChannel = false;
    for (int i = 0; i < 17; ++i) anyChannel = anyChannel || IsDlgButtonChecked(IDC_EXP_CH1 + i) == BST_CHECKED;
    if (!native && !anyChannel) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING285));
        return;
    }
    std::u16string target;
    // Trailing slashes are trimmed from this text, but a lone "/" is kept as the root.
    GetDlgItemText(IDC_EXP_TARGET, target);
    while (target.size() > 1 && target.back() == u'/') target.pop_back();
    // The length limit applies to UTF-8 bytes, not characters; an accented letter, for example,
    // can take two.
    const std::string targetUtf8 = platform::U16ToUtf8(target);
    // The folder must fit its field whole: a longer one is refused, not cut.
    if (targetUtf8.empty() || targetUtf8.size() > exportlib::kPathBytes - 1) {
        ShowAppBox(m_hWnd, u"The target directory is too long: " + target);
        return;
    }
    if (!platform::DirectoryExists(std::string_view(targetUtf8)) &&
        !platform::CreateDirectoryPath(std::string_view(targetUtf8))) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING287));
        return;
    }
    exportlib::ExtractParam& plan = qpexport::Plan();
    // Clears the previous export's choices and also supplies the zero that ends targetDir, since
    // the copy below brings none.
    std::memset(&plan, 0, sizeof plan);
    const int channels = LibraryEntryTable::zTellScreenNum();
    const int rate = LibraryEntryTable::zTellSampleRate();
    const int bits = LibraryEntryTable::zTellSampleBits();
    if (channels == -1 || rate == -1 || bits == -1) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING288));
        return;
    }
    plan.channelCount = channels;
    plan.sampleRate = rate;
    plan.sampleBits = bits;
    std::memcpy(plan.targetDir, targetUtf8.data(), targetUtf8.size());
    plan.dvrCopy = native ? 1 : 0;
    // A native export leaves both channel arrays at zero.
    for (int i = 0; i < 16; ++i) {
        const uint8_t on = IsDlgButtonChecked(IDC_EXP_CH1 + i) == BST_CHECKED ? 1 : 0;
        if (avi) plan.aviChannel[i] = on;
        if (mov) plan.movChannel[i] = on;
    }
    if (avi) plan.aviAll = IsDlgButtonChecked(IDC_EXP_GRID) == BST_CHECKED ? 1 : 0;
    uint8_t* overlays[kOverlayCount] = {&plan.showDateTime, &plan.showPlate, &plan.showSpeed, &plan.showTemperature,
                                        &plan.showLngLat};
    for (int k = 0; k < kOverlayCount; ++k)
        *overlays[k] = IsDlgButtonChecked(IDC_EXP_DATE_TIME + 2 * k) == BST_CHECKED ? 1 : 0;

    TimeInxUnit a{}, b{};
    if (!ReadEntry(startPos, &a) || !ReadEntry(endPos, &b)) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING289));
        return;
    }
    // Clears a discard request left by a stop that came before any clip was open, since the driver
    // uses up the flag only when it ends an open clip. Must precede the start, or a later stop
    // could delete outputs nobody asked to discard.
    qpexport::DiscardOnStop(false);
    // Each 64-bit offset travels as low and high halves: 5368709120 (0x140000000) goes as
    // 0x40000000 and 1.
    const int r = LibraryEntryTable::zStartExtract(static_cast<int>(a.Offset & 0xFFFFFFFFu),
                                                   static_cast<int>(a.Offset >> 32),
                                                   static_cast<int>(b.Offset & 0xFFFFFFFFu),
                                                   static_cast<int>(b.Offset >> 32));
    if (r == -1) {
        fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING399));
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING290));
        return;
    }
    fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING398));
    m_bBusy = true;
    // START stays disabled until OnExportState reports an end, so the shared plan is not refilled
    // from here during an extraction.
    EnableItem(IDC_EXP_START, false);
}

// Each accepted code ends the export and frees START. The driver uses SendMessage, so its thread
// waits while a box opened here is up.
LRESULT CDateTimePicker::OnExportState(WPARAM w, LPARAM) {
    const int code = static_cast<int>(w);
    if (code < 1 || code > qpexport::kStatePathTooLong) return 0;
    m_bBusy = false;
    EnableItem(IDC_EXP_START, true);
    switch (code) {
    case 1:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING281));
        Progress()->SetPos(0);
        break;
    case 2: ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING282)); break;
    case 3:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING283));
        Progress()->SetPos(0);
        break;
    case qpexport::kStatePathTooLong:
        // The path is fetched from the driver, which stores it under a lock before sending this
        // code.
        ShowAppBox(m_hWnd, u"The output path is too long: " + platform::Utf8ToU16(qpexport::LastTooLongPath()));
        Progress()->SetPos(0);
        break;
    // Code 4, the stopped export, comes here without a box; OnClose shows its own.
    default: break;
    }
    return 0;
}

LRESULT CDateTimePicker::OnExportProgress(WPARAM w, LPARAM) {
    Progress()->SetPos(static_cast<int>(w));
    return 0;
}

void CDateTimePicker::OnClose() {
    if (m_bBusy) {
        // The flag goes first because the driver reads it when the stop is reported, and then
        // deletes the files this export newly created.
        qpexport::DiscardOnStop(true);
        LibraryEntryTable::zStopExtract();
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING291));
    }
    qpexport::SetReportWindow(nullptr);
    m_bBusy = false;
    DestroyWindow();
}

// Goes through WM_CLOSE so that the button and the window's own close share the stop logic in
// OnClose.
void CDateTimePicker::OnCloseButton() { SendMessage(WM_CLOSE); }

void CDateTimePicker::OnNcLButtonDown(UINT hit, CPoint p) {
    // While an export runs, left presses on the frame are swallowed, so the title bar cannot be
    // dragged; the CLOSE button, in the client area, still works.
    if (m_bBusy) return;
    CSubDialog::OnNcLButtonDown(hit, p);
}
