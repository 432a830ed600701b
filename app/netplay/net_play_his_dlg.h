// CNetPlayHisDlg: a car's recordings over the network. The player's
// history source lists the DVR's time index (rows arrive one by one), the
// operator picks a start and an end row and fetches that range into a
// local .DVR/.inx pair: kept and played at once, kept only, or played only
// and thrown away afterwards. The player does the network work; the
// dialog follows it through the link events the main window passes on.
//
// The pair is written under temporary names (".part" added) and renamed to
// its own names only once it is complete and to be kept; the names are
// made of the download folder, the car's name reduced to one safe file
// name component, and the start time or the present time.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <ctime>
#include <string>

#include "app/play/play_state.h"
#include "platform/kernel.h"
#include "ui/sub_dialog.h"

class CCarInfoDlg;

enum NetPlayHisDlgId : int {
    IDC_NPH_LIST = 23000,
    IDC_NPH_START = 23001,
    IDC_NPH_END = 23002,
    IDC_NPH_RESET = 23003,
    IDC_NPH_DOWNLOAD_PREVIEW = 23004,
    IDC_NPH_LINK_AGAIN = 23005,
    IDC_NPH_DOWNLOAD_ONLY = 23006,
    IDC_NPH_PREVIEW_ONLY = 23007,
    IDC_NPH_STOP = 23008,
    IDC_NPH_STATUS = 11003,
    IDC_NPH_EXIT = 19016,
    IDC_NPH_PROGRESS = 21041,
    IDC_NPH_START_LABEL = 21044,
    IDC_NPH_END_LABEL = 21045,
};

// What the link thread reports to the dialog (posted; wparam unused).
enum : UINT {
    WM_QP_NETHIS_OPENED = WM_APP + 0x250,  // the history source was opened
    WM_QP_NETHIS_OPEN_FAILED,              // it could not be opened
};

namespace qpnetplay {

// The "Status" text of an index entry's event word.
std::u16string HistoryEventText(uint32_t word1);
// "YYYY-MM-DD hh:mm:ss" of an entry's time (UTC, as the DVR stamps it).
std::u16string HistoryTimeText(uint32_t time);
// "0x.." of an entry's position, at least two hexadecimal digits.
std::u16string HistoryPositionText(uint64_t position);

// The two names of a transfer's pair in folder: keeping transfers take
// the start row's time text without "-" and ":" and with "_" for blanks,
// a preview only takes the local time `now`. The car name is reduced to
// one safe file-name component. Empty when either name would be longer
// than 259 characters.
struct HistoryFileNames {
    std::string dvr, inx;
};
HistoryFileNames MakeHistoryFileNames(const std::string& folder, const std::string& carUtf8, bool keep,
                                      const std::u16string& startText, std::time_t now);

}  // namespace qpnetplay

class CNetPlayHisDlg : public CSubDialog {
public:
    static constexpr UINT kTemplate = 2114;
    explicit CNetPlayHisDlg(CWnd* parent = nullptr);
    ~CNetPlayHisDlg() override;

    // Target fields, set by the main window before OpenHistory.
    int32_t RunMode = 0;
    uint8_t Restriction = 0;  // the car's channel byte
    char AddressText[32] = {};
    char CarNameText[32] = {};
    uint8_t Mac[6] = {};
    // The car list panel whose row shows the car playing (null: none).
    CCarInfoDlg* CarList = nullptr;
    // The main window's play state: a finished download leaves no action
    // waiting for the close (null: none).
    qpplay::MainPlayState* MainPlay = nullptr;

    BOOL OnInitDialog() override;
    // Empties the dialog and opens the history link for the target fields.
    bool OpenHistory();
    // One 16-byte index entry as it arrived (user-interface thread).
    void AddIndexRow(const uint8_t* entry);
    void SetStatusText(const std::u16string& text);
    void RepaintIndex();
    // Waits (at most timeoutMs) for the link thread; true when it ended.
    bool StopLinkThread(uint32_t timeoutMs);

    // State the tests and the main window read.
    bool LinkIdle() const { return linkIdle_.load(); }
    int HistoryActivity() const { return activity_; }
    int StartEntry() const { return startEntry_; }
    int EndEntry() const { return endEntry_; }
    const std::string& DvrName() const { return dvrName_; }
    const std::string& InxName() const { return inxName_; }
    CListCtrl* List() { return static_cast<CListCtrl*>(GetDlgItem(IDC_NPH_LIST)); }

    // Handlers.
    LRESULT OnLinkEvent(WPARAM code, LPARAM value);
    LRESULT OnDvrOffline(WPARAM, LPARAM name);
    LRESULT OnPlayStopped(WPARAM, LPARAM);
    LRESULT OnStopRequest(WPARAM, LPARAM);
    LRESULT OnLinkOpened(WPARAM, LPARAM);
    LRESULT OnLinkOpenFailed(WPARAM, LPARAM);
    void OnIndexItemChanged(NMHDR*, LRESULT* result) { *result = 0; }
    void OnIndexDblClk(NMHDR*, LRESULT* result);
    // A double click on row (0 for the first).
    void PickRow(int row);
    void OnReset();
    void OnDownloadPreview();
    void OnDownloadOnly();
    void OnPreviewOnly();
    void OnLinkAgain();
    void OnStop();
    void OnExit();
    void OnClose();

protected:
    DECLARE_MESSAGE_MAP()

private:
    void SetTexts();
    void ClearChoice();
    void StartLinkThread();
    // The link thread of one open: opens the player's history source of
    // the car and posts whether it opened to self.
    static void NetHistoryLinkThread(HWND self, const uint8_t* mac, const char* name, const char* address,
                                     int runMode, uint8_t restriction,
                                     const std::shared_ptr<std::atomic<bool>>& sourceOpen);
    void StartTransfer(bool keep, bool preview);
    bool StartDownload();
    void StopDownload();
    void StopPreview();
    void StopTransfer();
    void SetTransferButtons(bool busy);
    void OnDownloadFinished();
    // Removes the transfer's files (temporary and final names).
    void DeleteFiles();
    // Gives the temporary files their own names; false when one could not.
    bool KeepFiles();
    void CarRowBack();
    void EnableItem(int id, bool on);
    // Closes the player's history source when this dialog opened it and
    // has not closed it since, and it is still the player's source; with
    // stopFirst the player stops its play first, in the same command.
    // Whether the close was sent.
    bool CloseHistorySource(bool stopFirst = false);

    std::u16string carName_;
    bool pickEnd_ = false;
    int startEntry_ = 0, endEntry_ = 0;
    std::atomic<bool> linkIdle_{true};
    std::u16string transferCar_;
    bool keep_ = false, preview_ = false;
    int activity_ = 0;  // 0 none, 1 transfer, 2 preview plays on, 3 stopping
    std::string dvrName_, inxName_;  // the pair's own names; empty when none
    bool renamed_ = false;            // the files carry their own names
    platform::WorkerThread linkThread_;
    // Set by the link thread from the history open on, cleared by the
    // first close after it (shared: the thread may outlive a wait for it).
    std::shared_ptr<std::atomic<bool>> sourceOpen_ = std::make_shared<std::atomic<bool>>(false);
};
