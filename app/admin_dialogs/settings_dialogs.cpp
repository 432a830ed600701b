// Other settings, run mode and server, DVR event kinds, about.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/admin_dialogs/admin_dialogs.h"
#include "appcore/app_config.h"
#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/kernel.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;
namespace fs = std::filesystem;

#ifndef QP_PROGRAM_VERSION
// Used when the build does not define the version itself; AboutText shows it.
#define QP_PROGRAM_VERSION "5.10"
#endif

namespace {

// IDC_EVENT_FIRST starts a run of eleven check boxes, 31000 to 31010, addressed by adding an index
// into kEventKeys. No other control of that dialog may use an id in this run.
enum : int {
    IDC_LANG_COMBO = 19018, IDC_LOG_DIR = 19001, IDC_JPG_DIR = 19004, IDC_AVI_DIR = 19007,
    IDC_DOWNLOAD_DIR = 19012, IDC_EVENT_DIR = 19019, IDC_TIMESPAN = 19010, IDC_AUTOREPLAY = 31018,
    IDC_OTHER_OK = 19014, IDC_OTHER_APPLY = 19015, IDC_OTHER_EXIT = 19016,
    IDC_SERVER_MODE = 20000, IDC_CLIENT_MODE = 20001, IDC_SERVER_IP = 20002, IDC_USER = 20003,
    IDC_PASSWORD = 20004, IDC_EVENT_FIRST = 31000, IDC_EVENT_OK = 22045, IDC_EVENT_CANCEL = 22046,
    IDC_ABOUT_TEXT = 28000,
};

// The folder edits with their "..." buttons, settings and messages, in the
// order they are checked and written.
struct FolderField {
    // setting points straight into g_AppConfig, so a write through it changes the live
    // configuration. OnApply also uses the pointer to tell which folder it is handling.
    int edit, button;
    char16_t* setting;
    const char16_t* section;
    LanguageKey message;
};
std::vector<FolderField> Folders() {
    return {
        {IDC_LOG_DIR, 19002, g_AppConfig.LogFolder, u"LogFileSetting", LanguageKey::IDS_STRING367},
        {IDC_JPG_DIR, 19005, g_AppConfig.PicFolder, u"JpegCaptureSetting", LanguageKey::IDS_STRING364},
        {IDC_AVI_DIR, 19008, g_AppConfig.CaptureFolder, u"ScreenCaptureSetting", LanguageKey::IDS_STRING365},
        {IDC_DOWNLOAD_DIR, 19013, g_AppConfig.DownloadFolder, u"DownloadSetting", LanguageKey::IDS_STRING366},
        {IDC_EVENT_DIR, 19020, g_AppConfig.EventFolder, u"EventSetting", LanguageKey::IDS_STRING368},
    };
}

// Ties a settings-file key to the AppConfig member it fills, so that loading the boxes, storing
// them and writing the file can share one table.
struct EventKey {
    const char16_t* key;
    int AppConfig::*value;
};
// The position is the link to the dialog: entry i belongs to check box IDC_EVENT_FIRST + i, so
// entry 2, DefaultRelay, is box 31002. Reordering the rows would swap the meaning of the boxes.
// The loops below use the literal 11 and must follow any change of the length.
const EventKey kEventKeys[11] = {
    {u"DefaultAlarm", &AppConfig::DefaultAlarm},       {u"DefaultVLOSS", &AppConfig::DefaultVLOSS},
    {u"DefaultRelay", &AppConfig::DefaultRelay},       {u"DefaultTPMS", &AppConfig::DefaultTPMS},
    {u"DefaultGsensor", &AppConfig::DefaultGsensor},   {u"DefaultCarSpeed", &AppConfig::DefaultCarSpeed},
    {u"DefaultTimeAdjust", &AppConfig::DefaultTimeAdjust}, {u"DefaultTemperature", &AppConfig::DefaultTemperature},
    {u"DefaultStorage", &AppConfig::DefaultStorage},   {u"DefaultDoorOpen", &AppConfig::DefaultDoorOpen},
    {u"Default12vShort", &AppConfig::Default12vShort},
};

// A control that does not exist reads as empty text, just like an empty edit.
std::u16string Text(const CWnd* dlg, int id) {
    std::u16string s;
    if (const CWnd* w = dlg->GetDlgItem(id)) w->GetWindowText(s);
    return s;
}

}  // namespace

// Returns true only if the folder exists at the end, creating missing parents on the way. The
// result of create_directories is dropped by the comma operator and the folder is tested again,
// because that call also returns false when nothing had to be created. The error_code forms keep
// file system errors from throwing. An empty name is refused without touching the disk, and each
// failure shows the message.
bool EnsureFolder(CWnd* owner, const std::u16string& folder, const std::u16string& message) {
    std::error_code ec;
    const fs::path p(platform::U16ToUtf8(folder));
    if (!folder.empty() && (fs::is_directory(p, ec) || (fs::create_directories(p, ec), fs::is_directory(p, ec))))
        return true;
    AdminBox(owner, message);
    return false;
}

// ---- CDialogOtherSetting ----------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogOtherSetting, CAdminDialog)
    ON_BN_CLICKED(IDC_OTHER_OK, OnOkButton)
    ON_BN_CLICKED(IDC_OTHER_APPLY, OnApplyButton)
    ON_BN_CLICKED(IDC_OTHER_EXIT, OnExit)
    ON_CONTROL_RANGE(BN_CLICKED, 19002, 19020, OnBrowse)
END_MESSAGE_MAP()

CDialogOtherSetting::CDialogOtherSetting(CWnd* parent) : CAdminDialog(2111, parent) {}

void CDialogOtherSetting::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_LANG_COMBO, language_);
}

BOOL CDialogOtherSetting::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    // The edits show the live values from g_AppConfig, not a fresh read of the settings file.
    for (const auto& f : Folders()) SetDlgItemText(f.edit, f.setting);
    SetDlgItemText(IDC_TIMESPAN, platform::Utf8ToU16(std::to_string(g_AppConfig.CaptureMaxTimeSpan)));
    CheckDlgButton(IDC_AUTOREPLAY, g_AppConfig.AutoReplay ? 1 : 0);
    const std::pair<int, LanguageKey> texts[] = {
        {19017, LanguageKey::IDC_STATIC_LANGUAGE}, {19000, LanguageKey::IDC_STATIC_LOG},
        {19003, LanguageKey::IDC_STATIC_JT},       {19006, LanguageKey::IDC_STATIC_AVI},
        {19009, LanguageKey::IDC_STATIC_TIMESPAN}, {19011, LanguageKey::IDC_STATIC_DOWNLOAD},
        {11044, LanguageKey::IDC_STATIC_EVENT_DIR}, {11059, LanguageKey::IDC_STATIC_AUTOREPLAY},
        {IDC_OTHER_OK, LanguageKey::IDC_BTN_OK},   {IDC_OTHER_APPLY, LanguageKey::IDC_BTN_APPLY},
        {IDC_OTHER_EXIT, LanguageKey::IDC_BTN_EXIT},
    };
    for (const auto& t : texts) SetDlgItemText(t.first, LangText(t.second));
    FillLanguageCombo();
    return TRUE;
}

// Fills the combo and languageFiles side by side: row n of the combo belongs to languageFiles[n],
// which OnApply relies on. This holds only while the combo keeps the order of insertion. English
// is built in, has no file and is stored as an empty name.
void CDialogOtherSetting::FillLanguageCombo() {
    language_.ResetContent();
    languageFiles.clear();
    const std::u16string current = g_AppConfig.LangFile;
    const std::string folder = platform::ProgramFolder() + "/config/lang";
    int select = -1;
    bool englishAdded = false;
    auto add = [&](const std::u16string& name, const std::u16string& file) {
        language_.AddString(name.c_str());
        languageFiles.push_back(file);
        return int(languageFiles.size()) - 1;
    };
    // An empty LangFile stands for English, so this row is selected when no file is configured.
    auto addEnglish = [&] {
        const int i = add(u"English", u"");
        if (current.empty()) select = i;
        englishAdded = true;
    };
    std::error_code ec;
    std::vector<std::string> names;
    // If the folder is missing or cannot be read, ec is set and the loop ends, which leaves
    // English as the single choice when no names were collected.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        const std::string name = it->path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lang") != 0) continue;
        names.push_back(name);
    }
    // Directory order is unspecified, so the files are sorted by name to give a stable list.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::u16string display = lang::ReadLanguageName(folder + "/" + name);
        // A file that yields no display name is left out of both lists, so their rows stay
        // matched.
        if (display.empty()) continue;
        // English goes in front of the first display name that sorts after it. With the names
        // Deutsch and French the rows become Deutsch, English, French; if no name sorts later, it
        // is added after the loop.
        if (!englishAdded && display > std::u16string(u"English")) addEnglish();
        const std::u16string file = platform::Utf8ToU16(name);
        const int i = add(display, file);
        if (file == current) select = i;
    }
    if (!englishAdded) addEnglish();
    // If the configured file is no longer in the folder, nothing matched and the first row is
    // selected.
    language_.SetCurSel(select >= 0 ? select : 0);
}

// The message map sends a whole id range here, so the button is looked up in Folders(); an id that
// belongs to no folder row does nothing.
void CDialogOtherSetting::OnBrowse(UINT id) {
    for (const auto& f : Folders())
        if (f.button == int(id)) BrowseFolder(f.edit);
}

// The chosen path only goes into the edit and is stored by OnApply. A cancelled choice leaves the
// typed text alone.
void CDialogOtherSetting::BrowseFolder(int editId) {
    std::u16string path;
    if (BrowseForFolder(nullptr, u"", path)) SetDlgItemText(editId, path);
}

// Works in three stages: check all the input, change the live configuration, then write the
// settings file. A false return comes from the first stage, so no setting has changed by then,
// though folders that passed the check may already have been created on disk.
bool CDialogOtherSetting::OnApply() {
    const auto folders = Folders();
    std::vector<std::u16string> typed;
    for (const auto& f : folders) typed.push_back(Text(this, f.edit));
    const std::u16string span = Text(this, IDC_TIMESPAN);
    for (size_t i = 0; i < folders.size(); ++i)
        if (!EnsureFolder(this, typed[i], LangText(folders[i].message))) return false;
    for (const std::u16string& t : typed)
        if (t.find_first_of(u"\r\n") != std::u16string::npos) return false;  // refused by the writer as well

    for (size_t i = 0; i < folders.size(); ++i) {
        // An unchanged folder is skipped, so the libraries and log writers are told only about
        // real changes.
        if (typed[i] == folders[i].setting) continue;
        CopySetting(folders[i].setting, 260, typed[i]);
        char utf8[260];
        CopyUtf8Folder(utf8, sizeof utf8, typed[i]);
        // This compares addresses, not text: the row is recognised by the g_AppConfig buffer it
        // writes to. Two folders holding the same path are therefore still told apart.
        if (folders[i].setting == g_AppConfig.EventFolder) {
            CopyUtf8Folder(g_AppConfig.EventFolderUtf8, sizeof g_AppConfig.EventFolderUtf8, typed[i]);
            // The clip listener exists in server mode only; a client keeps
            // just the folder of its event logs.
            if (RunMode == 0 && LibraryEntryTable::zSetVideoProc) LibraryEntryTable::zSetVideoProc(utf8);
            fleet::SetEventLogRoot(utf8);
        } else if (folders[i].setting == g_AppConfig.LogFolder) {
            fleet::SetDailyLogDir(utf8);
        }
    }
    // The span counts only if the whole text is a number: "30" gives 30, while "30s" stops after
    // two of three characters and leaves 0. Empty or out-of-range text makes stoi throw, which
    // also leaves 0. The settings file receives the text as typed.
    g_AppConfig.CaptureMaxTimeSpan = 0;
    try {
        size_t used = 0;
        const std::string s = platform::U16ToUtf8(span);
        const int v = std::stoi(s, &used);
        if (used == s.size()) g_AppConfig.CaptureMaxTimeSpan = v;
    } catch (...) {
    }
    const int sel = language_.GetCurSel();
    // The bounds test covers a combo without a selection (-1). Reloading and the LanguageChanged
    // callback happen only when a different file was picked, and the new name must be in LangFile
    // before the load reads it.
    if (sel >= 0 && size_t(sel) < languageFiles.size() && languageFiles[size_t(sel)] != g_AppConfig.LangFile) {
        CopySetting(g_AppConfig.LangFile, languageFiles[size_t(sel)]);
        lang::LoadLanguageFile(g_AppConfig.LangFile);
        if (LanguageChanged) LanguageChanged();
    }
    g_AppConfig.AutoReplay = IsDlgButtonChecked(IDC_AUTOREPLAY) ? 1 : 0;

    WriteAppConfigText(u"MutiLanguage", u"LangFile", g_AppConfig.LangFile);
    for (size_t i = 0; i < folders.size(); ++i) {
        WriteAppConfigText(folders[i].section, u"DefaultDir", typed[i]);
        // The time span lives in the same section as the AVI folder, so it is written along with
        // that row.
        if (folders[i].edit == IDC_AVI_DIR) WriteAppConfigText(u"ScreenCaptureSetting", u"DefaultMAXTimeSpan", span);
    }
    WriteAppConfigInt(u"AutoReplay", u"AutoReplay", g_AppConfig.AutoReplay);
    return true;
}

void CDialogOtherSetting::OnOkButton() {
    OnApply();
    EndDialog(IDOK);
}

void CDialogOtherSetting::OnExit() { EndDialog(IDCANCEL); }

// ---- CNetConfigDlg ------------------------------------------------------------

BEGIN_MESSAGE_MAP(CNetConfigDlg, CAdminDialog)
    ON_BN_CLICKED(IDC_SERVER_MODE, OnServerMode)
    ON_BN_CLICKED(IDC_CLIENT_MODE, OnClientMode)
END_MESSAGE_MAP()

CNetConfigDlg::CNetConfigDlg(CWnd* parent) : CAdminDialog(2112, parent) {}

void CNetConfigDlg::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SERVER_IP, address_);
}

// Parses the typed text and formats it again, so callers get one uniform spelling. Anything that
// is not an IPv4 address comes back empty, which OnOK uses as its validity test.
std::u16string CNetConfigDlg::AddressText() const {
    uint8_t ip[4];
    if (!ParseIpv4Text(platform::U16ToUtf8(Text(this, IDC_SERVER_IP)), ip)) return u"";
    return platform::Utf8ToU16(Ipv4Text(ip));
}

// Text that does not parse clears the control, so no earlier address stays visible.
void CNetConfigDlg::SetAddressText(const std::u16string& text) {
    uint8_t ip[4];
    if (ParseIpv4Text(platform::U16ToUtf8(text), ip))
        address_.SetAddress(ip[0], ip[1], ip[2], ip[3]);
    else
        address_.ClearAddress();
}

BOOL CNetConfigDlg::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    // These four values are the baseline that OnOK compares with to decide on changed. Any RunMode
    // other than 1 counts as server mode, 0.
    initialMode_ = RunMode == 1 ? 1 : 0;
    initialIp_ = g_AppConfig.ServerIp;
    initialUser_ = g_AppConfig.UserName;
    initialPassword_ = g_AppConfig.PassWord;
    SetAddressText(initialIp_);
    if (initialMode_ == 1) {
        CheckRadioButton(IDC_SERVER_MODE, IDC_CLIENT_MODE, IDC_CLIENT_MODE);
        SetDlgItemText(IDC_USER, initialUser_);
        SetDlgItemText(IDC_PASSWORD, initialPassword_);
    } else {
        CheckRadioButton(IDC_SERVER_MODE, IDC_CLIENT_MODE, IDC_SERVER_MODE);
        // In server mode the user and password fields are disabled and left empty; OnServerMode
        // brings about the same state after a click.
        GetDlgItem(IDC_USER)->EnableWindow(FALSE);
        GetDlgItem(IDC_PASSWORD)->EnableWindow(FALSE);
    }
    const std::pair<int, LanguageKey> texts[] = {
        {20005, LanguageKey::IDC_STATIC_SVRMODE}, {20006, LanguageKey::IDC_STATIC_CLTMODE},
        {20007, LanguageKey::IDC_STATIC_IP},      {14002, LanguageKey::IDC_STATIC_ID},
        {14003, LanguageKey::IDC_STATIC_PW},      {IDOK, LanguageKey::IDOK},
        {IDCANCEL, LanguageKey::IDCANCEL},
    };
    for (const auto& t : texts) SetDlgItemText(t.first, LangText(t.second));
    changed = false;
    return TRUE;
}

// Acts only if this button is really the checked one. The address goes back to the configured one,
// so an edit typed before the switch is lost, and the login fields are emptied.
void CNetConfigDlg::OnServerMode() {
    if (!IsDlgButtonChecked(IDC_SERVER_MODE)) return;
    SetDlgItemText(IDC_USER, u"");
    SetDlgItemText(IDC_PASSWORD, u"");
    SetAddressText(g_AppConfig.ServerIp);
    GetDlgItem(IDC_USER)->EnableWindow(FALSE);
    GetDlgItem(IDC_PASSWORD)->EnableWindow(FALSE);
}

// Counterpart of OnServerMode: it enables the login fields and refills them from g_AppConfig, so
// switching to server mode and back restores the stored login rather than what was typed.
void CNetConfigDlg::OnClientMode() {
    if (!IsDlgButtonChecked(IDC_CLIENT_MODE)) return;
    GetDlgItem(IDC_USER)->EnableWindow(TRUE);
    GetDlgItem(IDC_PASSWORD)->EnableWindow(TRUE);
    SetAddressText(g_AppConfig.ServerIp);
    SetDlgItemText(IDC_USER, g_AppConfig.UserName);
    SetDlgItemText(IDC_PASSWORD, g_AppConfig.PassWord);
}

// Checks the input and writes it to the settings file, but assigns neither RunMode nor g_AppConfig
// itself; changed is what it leaves for the opener. Every refusal returns without EndDialog, so
// the dialog stays open with the typed text.
void CNetConfigDlg::OnOK() {
    const std::u16string typed = Text(this, IDC_SERVER_IP);
    const std::u16string ip = AddressText();
    if (ip.empty()) {
        // Nothing typed asks for an address; anything else that is not one
        // is refused as typed, never cut into another address.
        AdminBox(this, typed.empty() ? LangText(LanguageKey::IDS_STRING339)
                                     : u"\"" + typed + u"\" is not a server address: give four numbers from 0 to "
                                       u"255 separated by dots, such as 192.168.1.10.");
        address_.SetFocus();
        return;
    }
    if (IsDlgButtonChecked(IDC_SERVER_MODE)) {
        WriteAppConfigText(u"NetWorkSetting", u"RunMode", u"0");
        WriteAppConfigText(u"NetWorkSetting", u"ServerIp", ip);
        // In this branch only a move from client to server sets changed; a new address alone is
        // written without setting it.
        if (initialMode_ == 1) changed = true;
        EndDialog(IDOK);
        return;
    }
    const std::u16string user = Text(this, IDC_USER), password = Text(this, IDC_PASSWORD);
    if (user.empty()) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING342));
        return;
    }
    if (password.empty()) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING343));
        return;
    }
    // A line break would add a line to the settings file: refused whole.
    if (!WriteAppConfigText(u"NetWorkSetting", u"UserName", user) ||
        !WriteAppConfigText(u"NetWorkSetting", u"PassWord", password))
        return;
    // Mode and address are written only after both login texts were accepted, so a refusal leaves
    // the stored mode and address as they were.
    WriteAppConfigText(u"NetWorkSetting", u"RunMode", u"1");
    WriteAppConfigText(u"NetWorkSetting", u"ServerIp", ip);
    // A client that confirms the same four values leaves changed as it was. The address is
    // compared in its formatted spelling.
    if (initialMode_ == 0 || ip != initialIp_ || user != initialUser_ || password != initialPassword_) changed = true;
    EndDialog(IDOK);
}

// ---- CDialogEventSetting ------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogEventSetting, CAdminDialog)
    ON_BN_CLICKED(IDC_EVENT_OK, OnOkButton)
    ON_BN_CLICKED(IDC_EVENT_CANCEL, OnCancel)
END_MESSAGE_MAP()

CDialogEventSetting::CDialogEventSetting(CWnd* parent) : CAdminDialog(2125, parent) {}

BOOL CDialogEventSetting::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    // A box is ticked only for the exact value 1; any other number shows as off.
    for (int i = 0; i < 11; ++i) CheckDlgButton(IDC_EVENT_FIRST + i, g_AppConfig.*kEventKeys[i].value == 1 ? 1 : 0);
    SetDlgItemText(IDC_EVENT_OK, LangText(LanguageKey::IDC_BTN_OK));
    SetDlgItemText(IDC_EVENT_CANCEL, LangText(LanguageKey::IDCANCEL));
    return TRUE;
}

void CDialogEventSetting::OnOkButton() {
    bool changedAny = false;
    for (int i = 0; i < 11; ++i) {
        const int v = IsDlgButtonChecked(IDC_EVENT_FIRST + i) ? 1 : 0;
        // The comparison must come before the store. A loaded value such as 2 shows as off, is
        // stored as 0 and so counts as a change.
        if (g_AppConfig.*kEventKeys[i].value != v) changedAny = true;
        g_AppConfig.*kEventKeys[i].value = v;
    }
    for (int i = 0; i < 11; ++i) WriteAppConfigInt(u"EventSetting", kEventKeys[i].key, g_AppConfig.*kEventKeys[i].value);
    // The mask is fetched after the loop has stored all the boxes. The library is told only if
    // something changed and its entry point was loaded, while the file above is written every
    // time.
    if (changedAny && LibraryEntryTable::zSetVideoEvent) LibraryEntryTable::zSetVideoEvent(0, GetEventMask());
    CloseDialog();
}

// ---- CDialogAbout ----------------------------------------------------------------

CDialogAbout::CDialogAbout(CWnd* parent) : CAdminDialog(2124, parent) {}

// Builds one text from a program line and four library lines. __TIME__ and __DATE__ give the
// moment this source file was compiled, not the start of the program.
std::u16string AboutText() {
    char buf[512];
    std::snprintf(buf, sizeof buf, "QuorvelPlayer %s %s %s %s\n%s\n\n\n\n", RunMode == 0 ? "Server" : "Client",
                  QP_PROGRAM_VERSION, __TIME__, __DATE__, "NETWORK VERSION");
    std::string text = buf;
    auto line = [&](const char* name, int (*info)(char*, char*, char*)) {
        // The buffers start zeroed, so a library whose entry is null still gets its line, with
        // blanks after "version". The info functions receive no size, so each text must fit in 64
        // bytes with its terminator.
        char a[64] = {}, b[64] = {}, c[64] = {};
        if (info) info(a, b, c);
        std::snprintf(buf, sizeof buf, "\n\n%s version %s %s %s", name, a, b, c);
        text += buf;
    };
    line("Cadrillo.dll", LibraryEntryTable::zExtractInfo);
    line("Halcyra.dll", LibraryEntryTable::HalcyraInfo);
    line("Vistrel.dll", LibraryEntryTable::VistrelInfo);
    line("Sonvari.dll", LibraryEntryTable::zUploadAudioInfo);
    return platform::Utf8ToU16(text);
}

BOOL CDialogAbout::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    SetDlgItemText(IDC_ABOUT_TEXT, AboutText());
    return TRUE;
}
