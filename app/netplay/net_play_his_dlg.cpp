/*
 * Drives the dialog that links to one car, lists its recorded index entries and fetches a chosen
 * range into a pair of files, with or without playing it. The link thread opens the player's
 * source and posts the result, and later link events fill the progress bar, enable the buttons and
 * end the transfer. Three fields carry the state: linkIdle_ decides whether the dialog may close,
 * activity_ tells StopTransfer what to stop, and sourceOpen_ is shared with the link thread. A
 * transfer is written under temporary names, and a kept pair gets its final names only once it is
 * finished or stopped. Closing hides the window and tells the parent.
 */
#include "app/netplay/net_play_his_dlg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/event_type_texts.h"
#include "app/events/car_list.h"
#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/fs.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {

constexpr const char* kPartSuffix = ".part";
// Upper limit for joining the link thread, both before a new one starts and in the destructor.
constexpr uint32_t kLinkThreadStopMs = 15000;

void Log(LanguageKey key) { fleet::WriteDailyLog(LangText(key)); }

std::u16string Slot(const char16_t* text) { return std::u16string(text); }

std::u16string Numbered(const char* format, unsigned number) {
    char text[32];
    // snprintf cuts at 32 bytes, and the format must take exactly one unsigned: "CH%02u " with 2
    // gives "CH02 ".
    std::snprintf(text, sizeof text, format, number);
    return platform::Utf8ToU16(text);
}

// Removes one name of the download folder: a file or a link (never what a
// link points at); a folder of that name is left and reported.
bool RemoveName(const std::string& path) {
    struct stat st {};
    // A name that does not exist counts as removed, so callers can pass names that were never
    // created.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return false;
    // The entry can vanish between lstat and unlink, which is still the wanted result.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string Part(const std::string& name) { return name + kPartSuffix; }

}  // namespace

namespace qpnetplay {

// Builds the event column from the packed second word of an index entry. The event number e has
// six bits, the low four from bits 20-23 and the high two from bits 29-30, and s is the five-bit
// detail in bits 24-28. For 0x02300000, e is 3 and s is 2, so the text is "CH02 " followed by slot
// 3.
std::u16string HistoryEventText(uint32_t word1) {
    const unsigned e = ((word1 >> 20) & 0xF) | (((word1 >> 29) & 0x3) << 4);
    const unsigned s = (word1 >> 24) & 0x1F;
    // The bounds check matters because e and s come straight from the entry: the default case can
    // ask for slot 95, and a slot past the table gives an empty text.
    auto slot = [](unsigned i) { return i < kEventTypeSlots ? Slot(EventTypeTexts[i]) : std::u16string(); };
    switch (e) {
    // Event 0 keeps its kind in s: values 1 to 31 select slots 17 to 47, and 0 has no text.
    case 0: return s == 0 ? std::u16string() : slot(16 + s);
    case 1: case 6: case 7: case 8: case 10: case 11: case 14: case 15: return slot(e);
    // A detail beyond the power-off table falls back to the general text of slot 2.
    case 2: return s < kPowerOffSlots ? Slot(PowerOffTexts[s]) : slot(2);
    case 3: case 5: case 9: case 12: return Numbered("CH%02u ", s) + slot(e);
    case 4: return s == 1 || s == 2 ? Numbered("%u ", s) + slot(4) : slot(4);
    case 13: {
        const char16_t* axis = s == 0 ? u"(X)" : s == 1 ? u"(Y)" : s == 2 ? u"(Z)" : u"(?)";
        return slot(13) + axis;
    }
    // Event 16 is the one extended number with a channel prefix. Its slot 48 follows the same
    // offset of 32 as the default case, where 17 gives slot 49.
    case 16: return Numbered("CH%02u ", s) + slot(48);
    default: return slot(e + 32);
    }
}

// The layout matters beyond the list: PickRow copies this text into the start field, and
// MakeHistoryFileNames turns its dashes, colons and space into a file name.
std::u16string HistoryTimeText(uint32_t time) {
    return platform::Utf8ToU16(UtcTimeText(time, "%Y-%m-%d %H:%M:%S"));
}

std::u16string HistoryPositionText(uint64_t position) {
    char text[24];
    // At least two hex digits are written, so 5 gives 0x05 and 4096 gives 0x1000. The longest
    // 64-bit value needs 19 bytes with its terminator and fits the buffer.
    std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(position));
    return platform::Utf8ToU16(text);
}

// Builds the final names of the pair. A kept pair is stamped with the start text of the chosen
// range, a pair for preview only with the local time of the request. Both names come back empty
// when a temporary name would exceed the path limit, and the caller must test for that.
HistoryFileNames MakeHistoryFileNames(const std::string& folder, const std::string& carUtf8, bool keep,
                                      const std::u16string& startText, std::time_t now) {
    std::string stamp;
    if (keep) {
        for (char c : platform::U16ToUtf8(startText)) {
            // Dashes and colons are dropped and a space becomes an underscore, so a time part of
            // 03:04:05 ends the stamp as _030405.
            if (c == '-' || c == ':') continue;
            stamp += c == ' ' ? '_' : c;
        }
        // The start text is the row's own; anything else in it stays out
        // of the name as well.
        stamp = platform::SafeFileComponent(stamp);
    } else {
        struct tm tm {};
        localtime_r(&now, &tm);
        char text[40];
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        std::snprintf(text, sizeof text, "%04d_%02d_%02d_%02d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        stamp = text;
    }
    // Trailing slashes are stripped so that the join adds exactly one; a folder of "/" alone keeps
    // its slash.
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += "/" + platform::SafeFileComponent(carUtf8) + "_" + stamp;
    HistoryFileNames n{base + ".DVR", base + ".inx"};
    // The temporary names are the longest the player is given.
    if (Part(n.dvr).size() > platform::kMaxFolderPath || Part(n.inx).size() > platform::kMaxFolderPath) return {};
    return n;
}

}  // namespace qpnetplay

// The two open results are posted by the link thread, so their handlers run on the window's own
// thread and may touch the controls.
BEGIN_MESSAGE_MAP(CNetPlayHisDlg, CSubDialog)
    ON_MESSAGE(WM_QP_NETHIS_LINK_EVENT, OnLinkEvent)
    ON_MESSAGE(WM_QP_DVR_OFFLINE, OnDvrOffline)
    ON_MESSAGE(WM_QP_NETHIS_STOPPED, OnPlayStopped)
    ON_MESSAGE(WM_QP_NETHIS_STOP, OnStopRequest)
    ON_MESSAGE(WM_QP_NETHIS_OPENED, OnLinkOpened)
    ON_MESSAGE(WM_QP_NETHIS_OPEN_FAILED, OnLinkOpenFailed)
    ON_NOTIFY(LVN_ITEMCHANGED, IDC_NPH_LIST, OnIndexItemChanged)
    ON_NOTIFY(NM_DBLCLK, IDC_NPH_LIST, OnIndexDblClk)
    ON_BN_CLICKED(IDC_NPH_RESET, OnReset)
    ON_BN_CLICKED(IDC_NPH_DOWNLOAD_PREVIEW, OnDownloadPreview)
    ON_BN_CLICKED(IDC_NPH_LINK_AGAIN, OnLinkAgain)
    ON_BN_CLICKED(IDC_NPH_EXIT, OnExit)
    ON_BN_CLICKED(IDC_NPH_DOWNLOAD_ONLY, OnDownloadOnly)
    ON_BN_CLICKED(IDC_NPH_PREVIEW_ONLY, OnPreviewOnly)
    ON_BN_CLICKED(IDC_NPH_STOP, OnStop)
    ON_WM_CLOSE()
END_MESSAGE_MAP()

CNetPlayHisDlg::CNetPlayHisDlg(CWnd* parent) : CSubDialog(kTemplate) { m_pParentWnd = parent; }

// The thread is joined before the window goes because it posts its result to that window handle.
CNetPlayHisDlg::~CNetPlayHisDlg() {
    StopLinkThread(kLinkThreadStopMs);
    if (m_hWnd) DestroyWindow();
}

BOOL CNetPlayHisDlg::OnInitDialog() {
    CSubDialog::OnInitDialog();
    CListCtrl* list = List();
    list->SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    list->InsertColumn(0, LangText(LanguageKey::IDS_STRING298).c_str(), LVCFMT_LEFT, 130);
    list->InsertColumn(1, LangText(LanguageKey::IDS_STRING299).c_str(), LVCFMT_LEFT, 120);
    list->InsertColumn(2, LangText(LanguageKey::IDS_STRING300).c_str(), LVCFMT_LEFT, 80);
    // The value of link event 5 is set as the bar position unchanged, so it is read on this scale
    // of 0 to 100.
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_NPH_PROGRESS))->SetRange(0, 100);
    SetTexts();
    return TRUE;
}

// Runs at creation and again at each OpenHistory, because the window is only hidden on close and
// would otherwise keep the texts it was created with.
void CNetPlayHisDlg::SetTexts() {
    static const struct {
        int id;
        LanguageKey key;
    } kTexts[] = {
        {IDC_NPH_START_LABEL, LanguageKey::IDC_TEXT_STIME}, {IDC_NPH_END_LABEL, LanguageKey::IDC_TEXT_ETIME},
        {IDC_NPH_RESET, LanguageKey::IDC_BUTTON_CLEAR},     {IDC_NPH_LINK_AGAIN, LanguageKey::IDC_BTN_LINK},
        {IDC_NPH_DOWNLOAD_PREVIEW, LanguageKey::IDC_BTN_DOWNLOAD},
        {IDC_NPH_PREVIEW_ONLY, LanguageKey::IDC_BTN_ONLYPREVIEW},
        {IDC_NPH_DOWNLOAD_ONLY, LanguageKey::IDC_BTN_ONLYDOWNLOAD},
        {IDC_NPH_STOP, LanguageKey::IDS_STRING225},         {IDC_NPH_EXIT, LanguageKey::IDC_BTN_EXIT},
    };
    for (const auto& t : kTexts) SetDlgItemText(t.id, LangText(t.key));
}

void CNetPlayHisDlg::EnableItem(int id, bool on) {
    if (CWnd* w = GetDlgItem(id)) w->EnableWindow(on ? TRUE : FALSE);
}

// Entries are numbered from 1, so 0 marks an end that is not chosen. The next double-click sets
// the start again.
void CNetPlayHisDlg::ClearChoice() {
    pickEnd_ = false;
    startEntry_ = endEntry_ = 0;
    SetDlgItemText(IDC_NPH_START, u"");
    SetDlgItemText(IDC_NPH_END, u"");
}

void CNetPlayHisDlg::SetStatusText(const std::u16string& text) { SetDlgItemText(IDC_NPH_STATUS, text); }

void CNetPlayHisDlg::RepaintIndex() {
    if (CListCtrl* list = List()) list->RedrawWindow();
}

// ---- opening and the link thread ------------------------------------------------------

bool CNetPlayHisDlg::OpenHistory() {
    // The window outlives a close, so rows, range, status and buttons of the previous car are
    // reset before the new link starts.
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_NPH_PROGRESS))->SetPos(0);
    List()->DeleteAllItems();
    RepaintIndex();
    ClearChoice();
    SetStatusText(u"");
    SetTexts();
    for (int id : {IDC_NPH_DOWNLOAD_PREVIEW, IDC_NPH_DOWNLOAD_ONLY, IDC_NPH_PREVIEW_ONLY, IDC_NPH_STOP})
        EnableItem(id, false);
    // Forgetting the old pair keeps a later DeleteFiles or KeepFiles from touching files of an
    // earlier transfer.
    dvrName_.clear();
    inxName_.clear();
    renamed_ = false;
    // Library entries are function pointers that can be null, so each is tested before its call.
    if (LibraryEntryTable::zSetSendRequestInxHdMode) LibraryEntryTable::zSetSendRequestInxHdMode(0);
    // strnlen bounds the read by the array size, since a name that fills the array may have no
    // terminator.
    carName_ = platform::Utf8ToU16(std::string(CarNameText, strnlen(CarNameText, sizeof CarNameText)));
    StartLinkThread();
    return true;
}

void CNetPlayHisDlg::StartLinkThread() {
    // One link thread at a time: the one before has ended or is waited for.
    StopLinkThread(kLinkThreadStopMs);
    // Busy from now on: the link events that make it idle again may come
    // before the thread has returned from the open.
    linkIdle_ = false;
    const HWND self = m_hWnd;
    // The car's globals are copied here, on the calling thread, so that a change of them while the
    // open runs cannot reach the link thread.
    uint8_t mac[6];
    std::memcpy(mac, Mac, sizeof mac);
    char name[33] = {}, address[33] = {};
    std::memcpy(name, CarNameText, sizeof CarNameText);
    std::memcpy(address, AddressText, sizeof AddressText);
    const int runMode = RunMode;
    const uint8_t restriction = Restriction;
    // Shared ownership keeps the flag alive for a thread that is still in its open when the timed
    // join has given up and the dialog is gone.
    const std::shared_ptr<std::atomic<bool>> sourceOpen = sourceOpen_;
    const bool started = linkThread_.Start(
        [=] { NetHistoryLinkThread(self, mac, name, address, runMode, restriction, sourceOpen); });
    // No thread means no posted result, so the failure handler is called directly to make the
    // dialog idle and give back the link and exit buttons.
    if (!started) OnLinkOpenFailed(0, 0);
}

void CNetPlayHisDlg::NetHistoryLinkThread(HWND self, const uint8_t* mac, const char* name,
                                          const char* address, int runMode, uint8_t restriction,
                                          const std::shared_ptr<std::atomic<bool>>& sourceOpen) {
    // Marked before the open: the link's events, which let the dialog
    // close, may come before the open returns.
    sourceOpen->store(true);
    // A missing library entry is treated like a failed open.
    const bool ok = LibraryEntryTable::zOpenRx &&
                    LibraryEntryTable::zOpenRx(mac, name, address, runMode, restriction, &NatConnectRelay);
    // Taking the mark back lets CloseHistorySource see that there is nothing to close.
    if (!ok) sourceOpen->store(false);
    ::PostMessage(self, ok ? WM_QP_NETHIS_OPENED : WM_QP_NETHIS_OPEN_FAILED, 0, 0);
}

bool CNetPlayHisDlg::StopLinkThread(uint32_t timeoutMs) {
    // The thread only opens the player's source and posts: it never waits
    // for this thread, so joining it here cannot deadlock.
    return linkThread_.Join(timeoutMs);
}

// Only marks the car's row. linkIdle_ stays as it is, because the link events decide when the
// dialog becomes idle.
LRESULT CNetPlayHisDlg::OnLinkOpened(WPARAM, LPARAM) {
    MarkCarRow(CarList, 5, 1, Mac, std::string(CarNameText, strnlen(CarNameText, sizeof CarNameText)));
    return 0;
}

LRESULT CNetPlayHisDlg::OnLinkOpenFailed(WPARAM, LPARAM) {
    Log(LanguageKey::IDS_STRING424);
    // Without this OnClose would keep refusing, since StartLinkThread marked the link busy.
    linkIdle_ = true;
    EnableItem(IDC_NPH_LINK_AGAIN, true);
    EnableItem(IDC_NPH_EXIT, true);
    return 0;
}

// ---- index rows and the range ------------------------------------------------------------

void CNetPlayHisDlg::AddIndexRow(const uint8_t* entry) {
    CListCtrl* list = List();
    if (!list || !entry) return;
    // An entry is 16 bytes: the time at offset 0, the packed event word at 4 and the position at
    // 8. memcpy reads them without requiring the buffer to be aligned.
    uint32_t time, word1;
    uint64_t position;
    std::memcpy(&time, entry, 4);
    std::memcpy(&word1, entry + 4, 4);
    std::memcpy(&position, entry + 8, 8);
    const int n = list->GetItemCount();
    const int row = list->InsertItem(n, qpnetplay::HistoryTimeText(time).c_str());
    list->SetItemText(row, 1, qpnetplay::HistoryPositionText(position).c_str());
    list->SetItemText(row, 2, qpnetplay::HistoryEventText(word1).c_str());
    // The first screenful is shown as it arrives.
    if (n < 17) RepaintIndex();
}

void CNetPlayHisDlg::OnIndexDblClk(NMHDR*, LRESULT* result) {
    *result = 0;
    const int row = List()->GetNextItem(-1, LVNI_SELECTED);
    if (row >= 0) PickRow(row);
}

// Double-clicks set the start and the end in turn. Rows 2 and 7 give entries 3 and 8. A third one,
// on row 9, replaces only the start with 10, and StartTransfer refuses that range until a new end
// is picked.
void CNetPlayHisDlg::PickRow(int row) {
    CListCtrl* list = List();
    if (row < 0 || row >= list->GetItemCount()) return;
    const std::u16string time = list->GetItemText(row, 0);
    if (!pickEnd_) {
        SetDlgItemText(IDC_NPH_START, time);
        startEntry_ = row + 1;
    } else {
        SetDlgItemText(IDC_NPH_END, time);
        endEntry_ = row + 1;
    }
    pickEnd_ = !pickEnd_;
}

void CNetPlayHisDlg::OnReset() { ClearChoice(); }

// ---- transfers ---------------------------------------------------------------------------

void CNetPlayHisDlg::OnDownloadPreview() { StartTransfer(true, true); }
void CNetPlayHisDlg::OnDownloadOnly() { StartTransfer(true, false); }
void CNetPlayHisDlg::OnPreviewOnly() { StartTransfer(false, true); }

// keep decides how the files are named and whether they outlive the transfer, preview whether the
// parent is asked to play them. The end must lie after the start, so choosing the same row twice
// is refused.
void CNetPlayHisDlg::StartTransfer(bool keep, bool preview) {
    keep_ = keep;
    preview_ = preview;
    if (startEntry_ <= 0 || endEntry_ <= 0 || startEntry_ >= endEntry_) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING315));
        return;
    }
    // A transfer that did not start leaves the buttons as they were.
    if (StartDownload()) SetTransferButtons(true);
}

bool CNetPlayHisDlg::StartDownload() {
    activity_ = 1;
    // Common way out for each failure: it returns to the idle activity, forgets the names, shows
    // the reason and yields false for the caller to return.
    auto fail = [this](LanguageKey key) {
        activity_ = 0;
        dvrName_.clear();
        inxName_.clear();
        ShowAppBox(m_hWnd, LangText(key));
        return false;
    };
    if (startEntry_ <= 0 || endEntry_ <= 0 || startEntry_ >= endEntry_) return fail(LanguageKey::IDS_STRING315);
    const std::string folder = platform::U16ToUtf8(g_AppConfig.DownloadFolder);
    if (folder.empty() || !platform::CreateDirectoryPath(folder)) return fail(LanguageKey::IDS_STRING316);
    std::u16string start;
    GetDlgItemText(IDC_NPH_START, start);
    const qpnetplay::HistoryFileNames names = qpnetplay::MakeHistoryFileNames(
        folder, platform::U16ToUtf8(carName_), keep_, start, std::time(nullptr));
    if (names.dvr.empty()) return fail(LanguageKey::IDS_STRING317);
    // The names are stored before the old files are removed because DeleteFiles and KeepFiles work
    // from these members.
    dvrName_ = names.dvr;
    inxName_ = names.inx;
    renamed_ = false;
    // Files of those names give way to the new pair (a folder does not).
    for (const std::string& n : {dvrName_, inxName_, Part(dvrName_), Part(inxName_)})
        if (!RemoveName(n)) return fail(LanguageKey::IDS_STRING317);
    if (!LibraryEntryTable::zDownload ||
        !LibraryEntryTable::zDownload(startEntry_, endEntry_, Part(dvrName_).c_str(), Part(inxName_).c_str(),
                                      keep_ ? 1 : 0, preview_)) {
        // Must come before fail, which clears the names that DeleteFiles needs.
        DeleteFiles();
        return fail(LanguageKey::IDS_STRING317);
    }
    SetStatusText(LangText(LanguageKey::IDS_STRING321));
    // From here OnClose refuses until a link event or StopDownload makes the link idle again.
    linkIdle_ = false;
    // OnDvrOffline compares against this name, so only the loss of the car being fetched stops the
    // transfer.
    transferCar_ = carName_;
    if (preview_ && m_pParentWnd) m_pParentWnd->PostMessage(WM_QP_PLAY_DOWNLOADED, 0, 0);
    return true;
}

// Removes both the final and the temporary names, since KeepFiles may already have renamed the
// pair. The names stay stored, and a repeated call finds nothing and does no harm.
void CNetPlayHisDlg::DeleteFiles() {
    for (const std::string& n : {dvrName_, inxName_})
        if (!n.empty()) {
            RemoveName(n);
            RemoveName(Part(n));
        }
}

// Gives the pair its final names. With no names stored, or after a rename that succeeded for both
// files, it reports success without doing anything.
bool CNetPlayHisDlg::KeepFiles() {
    if (renamed_ || dvrName_.empty()) return true;
    bool ok = true;
    for (const std::string& n : {dvrName_, inxName_})
        if (::rename(Part(n).c_str(), n.c_str()) != 0) ok = false;
    renamed_ = ok;
    return ok;
}

// Stop is enabled exactly when the other five buttons are not.
void CNetPlayHisDlg::SetTransferButtons(bool busy) {
    for (int id : {IDC_NPH_DOWNLOAD_PREVIEW, IDC_NPH_DOWNLOAD_ONLY, IDC_NPH_PREVIEW_ONLY, IDC_NPH_LINK_AGAIN,
                   IDC_NPH_EXIT})
        EnableItem(id, !busy);
    EnableItem(IDC_NPH_STOP, busy);
}

void CNetPlayHisDlg::StopDownload() {
    // While this is 3, a further StopTransfer takes neither of its branches and cannot start a
    // second stop.
    activity_ = 3;
    // The pair is completed before the source closes (a close first would
    // leave its index without its count).
    if (LibraryEntryTable::zStopDownload) LibraryEntryTable::zStopDownload();
    // The player closes no source while it plays: a preview that plays is
    // stopped and closed in one command. A stop sent on its own, then a
    // close, would miss a play still waiting for its first GOP (the player
    // reports it as opened): once that GOP came the close was refused and
    // the preview played on.
    bool playing = false;
    if (preview_) {
        // Without the library entry the state is -1, which lies outside the playing range, and the
        // main play's own state decides.
        const int state = LibraryEntryTable::zTellStatusType ? LibraryEntryTable::zTellStatusType() : -1;
        const int shown = MainPlay ? MainPlay->PlayState.load() : qpplay::PLAY_IDLE;
        playing = (state >= ENGINE_PLAYING && state <= ENGINE_FAST_BACKWARD) || shown == qpplay::PLAY_PLAYING ||
                  shown == qpplay::PLAY_PAUSED || shown == qpplay::PLAY_FAST;
    }
    // The separate stop is sent only when the combined command was not carried out, for example
    // because the open source is no longer the history one.
    if (!CloseHistorySource(playing) && playing) PlayMsg(PLAYCMD_STOP, 0, 0, 0, nullptr);
    transferCar_.clear();
    if (keep_) {
        const std::u16string text = LangText(LanguageKey::IDS_STRING320) + u"\r\n\r\n" +
                                    platform::Utf8ToU16(dvrName_) + u"\r\n" + platform::Utf8ToU16(inxName_);
        // The files stay only if the user confirms and both renames succeed; otherwise the pair is
        // deleted.
        if (ShowAppBox(m_hWnd, text, MB_OKCANCEL) != IDOK || !KeepFiles()) DeleteFiles();
    } else {
        DeleteFiles();
    }
    // Cleared only now, because the question above shows the names and the file steps use them.
    dvrName_.clear();
    inxName_.clear();
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_NPH_PROGRESS))->SetPos(0);
    linkIdle_ = true;
    SetStatusText(u"");
    activity_ = 0;
}

// Ends the local play that follows a finished transfer. A pair fetched only for preview is
// deleted, a kept one stays.
void CNetPlayHisDlg::StopPreview() {
    activity_ = 2;
    if (!keep_) DeleteFiles();
    // A "Download Only" started no play: a stop would only be refused.
    if (preview_) PlayMsg(PLAYCMD_STOP, 0, 0, 0, nullptr);
    if (LibraryEntryTable::zClearGopQueue) LibraryEntryTable::zClearGopQueue();
    activity_ = 0;
}

// Chooses by activity_: 1 is a running transfer, 2 the phase after it. With any other value just
// the bar and the buttons are reset, so OnExit can call it with nothing running.
void CNetPlayHisDlg::StopTransfer() {
    if (activity_ == 1) StopDownload();
    else if (activity_ == 2) StopPreview();
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_NPH_PROGRESS))->SetPos(0);
    SetTransferButtons(false);
}

void CNetPlayHisDlg::OnStop() { StopTransfer(); }

LRESULT CNetPlayHisDlg::OnStopRequest(WPARAM, LPARAM) {
    StopTransfer();
    return 0;
}

void CNetPlayHisDlg::OnDownloadFinished() {
    CarRowBack();
    // From now on Stop leads to StopPreview, which does not offer to delete a kept pair.
    activity_ = 2;
    // The transfer is over: what plays on comes from the local pair, and
    // its car going offline no longer concerns it.
    transferCar_.clear();
    if (MainPlay) MainPlay->PendingAction = qpplay::PENDING_NONE;
    // A kept pair is complete: it takes its own names.
    if (keep_ && !KeepFiles()) ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING313));
    // With a preview the buttons stay busy until the play stops, through OnPlayStopped or the Stop
    // button.
    if (keep_ && !preview_) SetTransferButtons(false);
}

LRESULT CNetPlayHisDlg::OnPlayStopped(WPARAM, LPARAM) {
    SetTransferButtons(false);
    // Files fetched only for preview have served their purpose once the play has stopped.
    if (!keep_) DeleteFiles();
    activity_ = 0;
    return 0;
}

LRESULT CNetPlayHisDlg::OnDvrOffline(WPARAM, LPARAM name) {
    // The message hands over a heap string. Taking ownership first frees it on the early returns
    // too, so the sender must create it with new and not delete it after posting.
    std::unique_ptr<std::string> car(reinterpret_cast<std::string*>(name));
    if (!car || transferCar_.empty() || platform::Utf8ToU16(*car) != transferCar_) return 0;
    ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING362));
    StopTransfer();
    return 0;
}

// Handles the link's events by code. Code 5 only moves the bar; the other handled codes end a wait
// and set linkIdle_, without which the dialog could not be closed.
LRESULT CNetPlayHisDlg::OnLinkEvent(WPARAM code, LPARAM value) {
    switch (code) {
    case 1:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING310));
        linkIdle_ = true;
        EnableItem(IDC_NPH_LINK_AGAIN, true);
        EnableItem(IDC_NPH_EXIT, true);
        break;
    case 2:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING311));
        // Must precede the WM_CLOSE: SendMessage runs OnClose at once, and that refuses while the
        // link is busy.
        linkIdle_ = true;
        SendMessage(WM_CLOSE);
        break;
    case 3:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING312));
        // OpenHistory disabled these three, and after an opening this event is what makes a
        // transfer possible.
        for (int id : {IDC_NPH_DOWNLOAD_PREVIEW, IDC_NPH_DOWNLOAD_ONLY, IDC_NPH_PREVIEW_ONLY}) EnableItem(id, true);
        EnableItem(IDC_NPH_STOP, false);
        linkIdle_ = true;
        break;
    case 4:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING313));
        linkIdle_ = true;
        SetDlgItemText(IDC_NPH_DOWNLOAD_PREVIEW, LangText(LanguageKey::IDC_BTN_DOWNLOAD));
        break;
    case 5:
        static_cast<CProgressCtrl*>(GetDlgItem(IDC_NPH_PROGRESS))->SetPos(static_cast<int>(value));
        break;
    case 6:
        linkIdle_ = true;
        OnDownloadFinished();
        break;
    case 7:
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING314));
        linkIdle_ = true;
        SetDlgItemText(IDC_NPH_DOWNLOAD_PREVIEW, LangText(LanguageKey::IDC_BTN_DOWNLOAD));
        EnableItem(IDC_NPH_EXIT, true);
        break;
    default: break;
    }
    return 0;
}

// ---- leaving -----------------------------------------------------------------------------

void CNetPlayHisDlg::CarRowBack() {
    MarkCarRow(CarList, 0, 0, Mac, std::string(CarNameText, strnlen(CarNameText, sizeof CarNameText)));
}

void CNetPlayHisDlg::OnLinkAgain() {
    // Clears the same list, range and status as OpenHistory but keeps the car name, as the link
    // goes to the same car.
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_NPH_PROGRESS))->SetPos(0);
    List()->DeleteAllItems();
    RepaintIndex();
    ClearChoice();
    SetStatusText(u"");
    if (LibraryEntryTable::zSetSendRequestInxHdMode) LibraryEntryTable::zSetSendRequestInxHdMode(0);
    StartLinkThread();
}

// A close with nothing open would only earn the player's refusal, an error
// line in the operation log for nothing (leaving closes once more after a
// stopped transfer or the exit button closed); and a source that another
// part of the window opened since is not this dialog's to close.
bool CNetPlayHisDlg::CloseHistorySource(bool stopFirst) {
    // exchange clears the mark in one step, so of several calls after one open only the first goes
    // on to send a close.
    if (!sourceOpen_->exchange(false)) return false;
    if (!LibraryEntryTable::zTellOpenedType || LibraryEntryTable::zTellOpenedType() != SOURCE_HISTORY) return false;
    // The result is false both when nothing was closed and when the command was refused;
    // StopDownload relies on that for its fallback.
    return PlayMsg(stopFirst ? PLAYCMD_STOP_CLOSE : PLAYCMD_CLOSE, 0, 0, 0, nullptr);
}

void CNetPlayHisDlg::OnExit() {
    // The transfer is stopped first, so that its files are settled while the source is still open.
    // linkIdle_ is then set so that the WM_CLOSE is accepted.
    StopTransfer();
    CloseHistorySource();
    linkIdle_ = true;
    SendMessage(WM_CLOSE);
}

void CNetPlayHisDlg::OnClose() {
    // Closing during a link attempt or a transfer is refused with a message; the user has to stop
    // it or wait for its event.
    if (!linkIdle_) {
        ShowAppBox(m_hWnd, LangText(LanguageKey::IDS_STRING318));
        return;
    }
    CarRowBack();
    CloseHistorySource();
    CRect r;
    // The position is kept in the running configuration and also written to the stored one.
    GetWindowRect(&r);
    g_AppConfig.NetPlayDlgX = r.left;
    g_AppConfig.NetPlayDlgY = r.top;
    WriteAppConfigInt(u"NetPlayDlg", u"X", r.left);
    WriteAppConfigInt(u"NetPlayDlg", u"Y", r.top);
    // Posted rather than sent, so this handler, which may itself run inside a SendMessage from
    // OnExit or OnLinkEvent, finishes before the parent reacts.
    if (m_pParentWnd) m_pParentWnd->PostMessage(WM_QP_NETHIS_CLOSED, 0, 0);
    ShowWindow(SW_HIDE);
}
