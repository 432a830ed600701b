#include "app/find/find_locate_dlg.h"

#include <cstdio>
#include <ctime>

#include "app/app_box.h"
#include "app/event_type_texts.h"
#include "app/export/date_time_picker.h"
#include "app/library_table.h"
#include "app/user_messages.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {
// The worker's result is ready (private to this dialog).
constexpr UINT WM_QP_FIND_DONE = WM_APP + 0x260;
}  // namespace

namespace qpfind {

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
        show = true;
    }
    if (show) ++shown_;
    return show;
}

std::u16string RowTimeText(uint32_t time) {
    const time_t t = static_cast<time_t>(time);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return platform::Utf8ToU16(text);
}

}  // namespace qpfind

namespace {

// Status text of a time-index row by its event code.
std::u16string TimeRowStatus(uint32_t word1) {
    const unsigned e = ((word1 >> 20) & 0xF) | (((word1 >> 29) & 0x3) << 4);
    const unsigned s = (word1 >> 24) & 0x1F;
    if (e == 1 || e == 7 || e == 8) return EventTypeTexts[e];
    if (e == 2) return s < kPowerOffSlots ? PowerOffTexts[s] : EventTypeTexts[2];
    return {};
}

}  // namespace

BEGIN_MESSAGE_MAP(CFindLocateDlg, CSubDialog)
    ON_BN_CLICKED(IDC_FIND_TIME, OnRadioTimeIndex)
    ON_BN_CLICKED(IDC_FIND_EVENT, OnRadioEventIndex)
    ON_BN_CLICKED(IDC_FIND_QUICK, OnRadioQuickIndex)
    ON_NOTIFY(NM_DBLCLK, IDC_FIND_LIST, OnListDblClk)
    ON_BN_CLICKED(IDC_FIND_DATE_SEARCH, OnSearchDateTime)
    ON_WM_DESTROY()
    ON_WM_CLOSE()
    ON_MESSAGE(WM_QP_FIND_DONE, OnSearchDone)
END_MESSAGE_MAP()

CFindLocateDlg::CFindLocateDlg(CWnd* parent) : CSubDialog(kTemplate) { m_pParentWnd = parent; }

CFindLocateDlg::~CFindLocateDlg() {
    CancelSearch();
    if (m_hWnd) DestroyWindow();
}

BOOL CFindLocateDlg::OnInitDialog() {
    CSubDialog::OnInitDialog();
    List()->SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_FIND_PICKER))->SetFormat(u"yyyy-MM-dd HH:mm");
    SetTexts();
    EnableIndexModes();
    return TRUE;
}

void CFindLocateDlg::OnDestroy() {
    CancelSearch();
    CSubDialog::OnDestroy();
}

// Closing only hides the window; a running search is cancelled.
void CFindLocateDlg::OnClose() {
    CancelSearch();
    ShowWindow(SW_HIDE);
}

void CFindLocateDlg::SetTexts() {
    SetDlgItemText(11043, LangText(LanguageKey::IDC_STATIC_TIME));
    SetDlgItemText(11044, LangText(LanguageKey::IDC_STATIC_EVENT));
    SetDlgItemText(11045, LangText(LanguageKey::IDC_STATIC_QUICK));
    for (int id : {int(IDC_FIND_DATE_SEARCH), 11009, 11013, 11017, 11022, 11026, 11030, 11040})
        SetDlgItemText(id, LangText(LanguageKey::IDC_BTN_SPEED_FIND));
}

void CFindLocateDlg::EnableIndexModes() {
    const int type = LibraryEntryTable::zTellOpenedType();
    const BOOL raw = type == 1 || type == 2;
    for (int id : {int(IDC_FIND_EVENT), int(IDC_FIND_QUICK)})
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(raw);
}

void CFindLocateDlg::SetStatusText(const std::u16string& text) { SetDlgItemText(IDC_FIND_STATUS, text); }

void CFindLocateDlg::Prepare() {
    SetTexts();
    EnableIndexModes();
    // Event and quick modes are not built yet: the time mode serves.
    m_nMode = IDC_FIND_TIME;
    OnRadioTimeIndex();
}

void CFindLocateDlg::CancelSearch() {
    cancel_ = true;
    if (worker_.joinable()) worker_.join();
    cancel_ = false;
}

void CFindLocateDlg::OnRadioTimeIndex() {
    CheckDlgButton(IDC_FIND_TIME, BST_CHECKED);
    CheckDlgButton(IDC_FIND_EVENT, BST_UNCHECKED);
    CheckDlgButton(IDC_FIND_QUICK, BST_UNCHECKED);
    m_nMode = IDC_FIND_TIME;
    StartTimeSearch();
}

void CFindLocateDlg::OnRadioEventIndex() {
    // Not built yet: the click is undone.
    CheckDlgButton(IDC_FIND_EVENT, BST_UNCHECKED);
}

void CFindLocateDlg::OnRadioQuickIndex() { CheckDlgButton(IDC_FIND_QUICK, BST_UNCHECKED); }

void CFindLocateDlg::StartTimeSearch() {
    CancelSearch();
    for (int id = 11005; id <= 11040; ++id)
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
    for (int id : {int(IDC_FIND_PICKER), int(IDC_FIND_DATE_SEARCH)})
        if (CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_SHOW);
    CListCtrl* list = List();
    list->DeleteAllItems();
    while (list->GetColumnCount() > 0) list->DeleteColumn(0);
    list->InsertColumn(0, LangText(LanguageKey::IDS_STRING298).c_str(), LVCFMT_LEFT, 150);
    list->InsertColumn(1, LangText(LanguageKey::IDS_STRING299).c_str(), LVCFMT_LEFT, 150);
    list->InsertColumn(2, LangText(LanguageKey::IDS_STRING300).c_str(), LVCFMT_LEFT, 350);
    SetStatusText(LangText(LanguageKey::IDS_STRING307));
    done_ = false;
    const HWND self = m_hWnd;
    worker_ = std::thread([this, self] {
        std::vector<qpfind::TimeRow> rows;
        TimeInxHd hd{};
        if (LibraryEntryTable::zTellTimeInxHd(&hd)) {
            qpfind::TimeThinning thin;
            for (uint32_t n = hd.FirstEntry; n <= hd.LastEntry && !cancel_.load(); ++n) {
                TimeInxUnit u{};
                if (LibraryEntryTable::zTellTimeInxUnit(static_cast<int>(n), &u) && thin.Show(u.GopTime, u.Zero))
                    rows.push_back({u.GopTime, u.Offset, u.Zero});
                if (n == hd.LastEntry) break;
            }
        }
        if (cancel_.load()) return;
        {
            std::lock_guard<std::mutex> g(resultMutex_);
            result_ = std::move(rows);
        }
        done_ = true;
        ::PostMessage(self, WM_QP_FIND_DONE, 0, 0);
    });
}

LRESULT CFindLocateDlg::OnSearchDone(WPARAM, LPARAM) {
    std::vector<qpfind::TimeRow> rows;
    {
        std::lock_guard<std::mutex> g(resultMutex_);
        rows.swap(result_);
    }
    CListCtrl* list = List();
    for (const qpfind::TimeRow& r : rows) {
        const int i = list->InsertItem(list->GetItemCount(), qpfind::RowTimeText(r.time).c_str());
        list->SetItemText(i, 1, platform::Utf8ToU16(std::to_string(r.position)).c_str());
        list->SetItemText(i, 2, TimeRowStatus(r.word1).c_str());
    }
    SetStatusText(u"");
    return 0;
}

void CFindLocateDlg::Seek(uint64_t position) {
    const std::u16string text = platform::Utf8ToU16(std::to_string(position));
    if (CWnd* owner = m_pParentWnd) owner->SendMessage(WM_QP_SEEK_POSITION, 0, reinterpret_cast<LPARAM>(text.c_str()));
    ShowWindow(SW_HIDE);
}

void CFindLocateDlg::OnListDblClk(NMHDR*, LRESULT* result) {
    *result = 0;
    CListCtrl* list = List();
    const int row = list->GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return;
    const std::string text = platform::U16ToUtf8(list->GetItemText(row, 1));
    char* end = nullptr;
    const unsigned long long position = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || !end || *end) return;
    Seek(position);
}

void CFindLocateDlg::OnSearchDateTime() {
    SYSTEMTIME st{};
    static_cast<CDateTimeCtrl*>(GetDlgItem(IDC_FIND_PICKER))->GetTime(&st);
    const int64_t target = qpexport::SecondsOfPicker(st);
    TimeInxHd hd{};
    bool found = false, haveBefore = false;
    uint64_t position = 0, before = 0;
    if (LibraryEntryTable::zTellTimeInxHd(&hd)) {
        for (uint32_t n = hd.FirstEntry; n <= hd.LastEntry; ++n) {
            TimeInxUnit u{};
            if (LibraryEntryTable::zTellTimeInxUnit(static_cast<int>(n), &u)) {
                if (static_cast<int64_t>(u.GopTime) == target) {
                    found = true;
                    position = u.Offset;
                    break;
                }
                if (static_cast<int64_t>(u.GopTime) > target) {
                    found = haveBefore;
                    position = before;
                    break;
                }
                haveBefore = true;
                before = u.Offset;
            }
            if (n == hd.LastEntry) break;
        }
    }
    if (!found) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING301));
        return;
    }
    Seek(position);
}
