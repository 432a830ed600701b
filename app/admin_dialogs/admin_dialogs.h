// The administration dialogs of the main window: settings (other settings,
// run mode and server, DVR event kinds, about), group and user accounts,
// the log viewers, the DVR configuration editor, firmware upload and the
// output control of a DVR.
//
// Every dialog runs modally on the user-interface thread. Library callbacks
// (upload progress) reach a running dialog only by posting to its window;
// they never touch its controls.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/group_table.h"
#include "admin/user_store.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"
#include "talkback/sonvari.h"
#include "ui/sub_dialog.h"
#include "ui/tab_ctrl.h"

// Outcome of an output-control round trip, posted to the main window.
inline constexpr UINT WM_QP_IO_RESULT = WM_APP + 50;

// ---- common -----------------------------------------------------------------

// A painted pop-up dialog that is listed while its window exists, so that
// unattended runs and tests can find the dialog a command opened.
class CAdminDialog : public CSubDialog {
public:
    explicit CAdminDialog(UINT templateId, CWnd* parent = nullptr);
    ~CAdminDialog() override;
    BOOL OnInitDialog() override;
    // Sends WM_CLOSE to the dialog (the shared close handler).
    void CloseDialog();

protected:
    DECLARE_MESSAGE_MAP()
    void OnDestroy();
};

// The innermost administration dialog whose window exists (null: none).
CAdminDialog* TopAdminDialog();
// Posts msg (wparam w) to wnd once no administration dialog is open any
// more: at once when none is, else when the last one goes. One notice is
// kept; a later call replaces it.
void PostWhenNoAdminDialog(HWND wnd, UINT msg, WPARAM w);

// Shows a language text or a fixed text in a message box owned by wnd (on
// the user-interface thread; headless: logged and answered with its default).
int AdminBox(CWnd* wnd, const std::u16string& text, UINT type = 0);

// The upload progress codes (UploadEventType) are Sonvari's own.

// What identifies the DVR of an upload.
struct UploadTarget {
    char DvrAddress[32] = {};
    char CarName[32] = {};
    uint8_t Mac[6] = {};
    int RunMode = 0;
    uint8_t ChannelCount = 0;
    SonvariConnectorProc Connector = nullptr;
};

// Carries the upload callbacks of one kind of upload (Sonvari calls a plain
// function on its own thread) to the dialog that started it: progress and
// outcome as a posted message (wparam type, lparam value), a reconnect
// request straight to the link library with the dialog's DVR.
class UploadEventRoute {
public:
    explicit UploadEventRoute(UINT message) : message_(message) {}
    void Attach(HWND wnd, const UploadTarget& target);
    // Forgets the dialog if it is still owner (or whoever it is, for null).
    void Detach(HWND owner);
    void Deliver(int kind, int type, int value);

private:
    const UINT message_;
    std::mutex mu_;
    HWND wnd_ = nullptr;
    UploadTarget target_;
};

// ---- settings ---------------------------------------------------------------

class CDialogOtherSetting : public CAdminDialog {
public:
    explicit CDialogOtherSetting(CWnd* parent = nullptr);
    // Called after a new language file was loaded (the main window's
    // RefreshLanguage; none: nothing else changes).
    std::function<void()> LanguageChanged;
    BOOL OnInitDialog() override;
    void FillLanguageCombo();
    void BrowseFolder(int editId);
    // False when a folder could not be created (its message was shown).
    bool OnApply();
    void OnOkButton();
    void OnExit();
    // Language file names of the combo's entries (empty: English).
    std::vector<std::u16string> languageFiles;

protected:
    DECLARE_MESSAGE_MAP()
    void OnBrowse(UINT id);
    void OnApplyButton() { OnApply(); }
    CComboBox language_;
    void DoDataExchange(CDataExchange* dx) override;
};

// True when the folder exists or every missing level was created; else
// shows the message and returns false.
bool EnsureFolder(CWnd* owner, const std::u16string& folder, const std::u16string& message);

class CNetConfigDlg : public CAdminDialog {
public:
    explicit CNetConfigDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnServerMode();
    void OnClientMode();
    void OnOK() override;
    bool changed = false;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    std::u16string AddressText() const;
    void SetAddressText(const std::u16string& text);
    CIPAddressCtrl address_;
    int initialMode_ = 0;
    std::u16string initialIp_, initialUser_, initialPassword_;
};

class CDialogEventSetting : public CAdminDialog {
public:
    explicit CDialogEventSetting(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOkButton();

protected:
    DECLARE_MESSAGE_MAP()
};

class CDialogAbout : public CAdminDialog {
public:
    explicit CDialogAbout(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
};
// The text the about box shows.
std::u16string AboutText();

// ---- accounts ---------------------------------------------------------------

class CDialogUserMgr : public CAdminDialog {
public:
    CDialogUserMgr(bool databaseMode, admin::UserStore* const* stores, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void ClearListColumns();
    void FillGroupList();
    void OnAddGroup();
    void OnDelGroup();
    void OnAddUser();
    void OnDelUser();
    void OnModifyAdmin();
    void OnCategoryChange();
    void OnUserListNotify();
    bool DatabaseMode = false;
    std::vector<admin::GisGroupEntry> groups;
    CListCtrl list;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    void LoadGroups();
    admin::UserStore* Store(int category) const;
    admin::UserStore* stores_[4] = {};
    CListBox categories_, users_;
    bool columns_ = false;
};

class CDialogGroupAdd : public CAdminDialog {
public:
    explicit CDialogGroupAdd(bool databaseMode, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOkButton();
    bool DatabaseMode = false;
    std::vector<admin::GisGroupEntry> groups;

protected:
    DECLARE_MESSAGE_MAP()
};

class CDialogUserAdd : public CAdminDialog {
public:
    CDialogUserAdd(int category, admin::UserStore* store, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOkButton();

protected:
    DECLARE_MESSAGE_MAP()
    int category_;
    admin::UserStore* store_;
};

class CDialogUserModify : public CAdminDialog {
public:
    CDialogUserModify(int category, admin::UserStore* store, std::u16string userName, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOkButton();

protected:
    DECLARE_MESSAGE_MAP()
    int category_;
    admin::UserStore* store_;
    std::u16string name_;
};

// ---- log viewers ------------------------------------------------------------

inline constexpr int DailyLogKeepDays = 30;
// YYYY-MM-DD.log by shape: 14 characters, ".log" at the end, '-' 5th and 8th.
bool IsDayFileName(const std::string& name);
// Lists folder's "*.log" regular files in name order (without ".log") after
// deleting the oldest day files beyond the newest keep. Only regular day
// files directly inside the folder are deleted; links are neither followed
// nor deleted.
std::vector<std::string> ListDaysWithRetention(const std::string& folder, int keep);

class CDialogEventMgr : public CAdminDialog {
public:
    explicit CDialogEventMgr(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnCarChange();
    void OnDayChange();
    CListBox cars, days, lines;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    std::string root_;
};

class CDialogLogMgr : public CAdminDialog {
public:
    explicit CDialogLogMgr(CWnd* parent = nullptr);
    ~CDialogLogMgr() override;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void FillDayList();
    void OnSelchangeDayList();
    void OnClose();
    CListBox dayList, lineList;
    // Reads finished since the dialog opened (each a whole day or stopped).
    std::atomic<int> readsDone{0};

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    void LogReaderThread();
    void StopReader();
    LRESULT OnReaderLine(WPARAM, LPARAM);
    int selected_ = -1;
    std::mutex dayMu_;
    std::u16string dayToRead_;
    platform::Event wake_{false, false};
    std::atomic<bool> run_{true}, reading_{false};
    std::atomic<uint32_t> generation_{0};
    std::thread reader_;
};

// ---- DVR configuration -------------------------------------------------------

// One setup.ini key shown by a control of a page.
struct IniKey {
    const char16_t* section;
    const char16_t* key;
    int control;
};

class CDialogIniPage : public CSubDialogNoTitle {
public:
    CDialogIniPage(UINT templateId, std::vector<IniKey> loadOrder, std::vector<IniKey> saveOrder,
                   std::vector<std::pair<int, std::vector<std::u16string>>> comboItems, bool sortedCombos = false);
    BOOL OnInitDialog() override;
    void LoadFromIni();
    // False (nothing written) when a value holds a line break or an address
    // field holds something that is not an address (*refusal then says
    // which), or when the file cannot be written.
    bool SaveToIni(std::u16string* refusal = nullptr);
    const std::vector<IniKey>& Keys() const { return load_; }
    // Controls whose value must be an IPv4 address when not empty.
    void SetAddressFields(std::vector<int> controls) { addressFields_ = std::move(controls); }

protected:
    // A page is a child of the dialog's tab control: Enter in one of its
    // fields does nothing, and Escape is the dialog's Escape. Ending the
    // page itself would only hide it and leave the tab empty.
    void OnOK() override {}
    void OnCancel() override;

private:
    std::vector<IniKey> load_, save_;
    std::vector<std::pair<int, std::vector<std::u16string>>> combos_;
    std::vector<int> addressFields_;
};

// The five pages of the DVR configuration dialog, each over its own
// template; the keys and combo texts are given by the dialog when it
// creates them.
class CDialogIniSys : public CDialogIniPage {
public:
    using CDialogIniPage::CDialogIniPage;
};
class CDialogIniNet : public CDialogIniPage {
public:
    using CDialogIniPage::CDialogIniPage;
};
class CDialogIniCam : public CDialogIniPage {
public:
    using CDialogIniPage::CDialogIniPage;
};
class CDialogIniRec : public CDialogIniPage {
public:
    using CDialogIniPage::CDialogIniPage;
};
class CDialogIniSen : public CDialogIniPage {
public:
    using CDialogIniPage::CDialogIniPage;
};

class CDialogDvrConfig : public CAdminDialog {
public:
    explicit CDialogDvrConfig(CWnd* parent = nullptr);
    ~CDialogDvrConfig() override;
    BOOL OnInitDialog() override;
    void OnApply();
    void OnRefresh();
    void OnUpload();
    void OnCloseButton();
    void OnCancel() override;
    UploadTarget target;
    std::atomic<bool> Busy{false};
    CDialogIniPage* Page(int i) { return pages_[i].get(); }
    CProgressCtrl progress;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    LRESULT OnUploadEvent(WPARAM type, LPARAM value);
    CBaseTabCtrl tab_;
    std::unique_ptr<CDialogIniPage> pages_[5];
};
// <program folder>/config/setup.ini
std::u16string SetupIniPath();

// ---- firmware and outputs ------------------------------------------------------

class CDialogBinUpload : public CAdminDialog {
public:
    explicit CDialogBinUpload(CWnd* parent = nullptr);
    ~CDialogBinUpload() override;
    BOOL OnInitDialog() override;
    void OnBrowse();
    void OnUpload();
    void OnCloseButton();
    void OnCancel() override;
    UploadTarget target;
    std::atomic<bool> Busy{false};
    CProgressCtrl progress;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    LRESULT OnUploadEvent(WPARAM type, LPARAM value);
    LRESULT OnUploadStarted(WPARAM ok, LPARAM);
    void FirmwareUploadThread(std::u16string path);
    // The car of the upload, and the question asked before the file is sent.
    std::u16string CarName() const;
    std::u16string UploadQuestion(const std::u16string& path) const;
    std::thread worker_;
};

// What a DVR reported of its outputs and what the operator asked for. The
// network thread fills it from a device-information answer; the dialog and
// the main window read it; every access is under the lock.
struct DeviceCtrlState {
    static constexpr size_t kBlock = 640;
    std::mutex mu;
    int InfoReady = 0;
    int ControlSent = 0;
    int OutputState1 = 0, OutputState2 = 0;
    int WantedState1 = 0, WantedState2 = 0;
    std::u16string DeviceName, OutputName1, OutputName2;
    uint8_t TargetCarInfo[56] = {};
    uint8_t DeviceHeaders[kBlock] = {};
    uint8_t IoItems[kBlock] = {};
};

// The outcome of reading a device-information answer body (CarInfo first).
enum class DeviceInfoResult {
    Refused,      // too short, or a block length the buffer cannot hold in whole items
    NoControl,    // the DVR names no device that can switch outputs
    Info,         // filled, the dialog may open
    SettingOk,    // the answer confirms the requested states
    SettingFail,  // the answer follows a request but shows other states
};
DeviceInfoResult ApplyDeviceInfoAnswer(DeviceCtrlState& s, const uint8_t* body, size_t length);
// The device-control request: header (BodyLength = what follows it), the
// CarInfo, the first device header and its items with the wanted states.
std::vector<uint8_t> BuildDeviceCtrlRequest(DeviceCtrlState& s, int state1, int state2);

class CDeviceCtrlDlg : public CAdminDialog {
public:
    explicit CDeviceCtrlDlg(DeviceCtrlState& state, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnSend();
    void OnCancel() override;

protected:
    DECLARE_MESSAGE_MAP()
    DeviceCtrlState& state_;
};
