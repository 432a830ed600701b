// The DVR configuration editor: the keys of setup.ini on five pages, their
// whole values written back (Apply), read again (Refresh), and the file
// uploaded to one DVR through Sonvari (Upload).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/admin_dialogs/admin_dialogs.h"
#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {
// These are the ids of the frame dialog. The pages number their own controls and reuse numbers
// among themselves: 30016 is CustomModel, CameraHue1 and RecordCH. That works because each page
// looks up only its own controls.
enum : int { IDC_TAB = 24001, IDC_APPLY = 19015, IDC_REFRESH = 24002, IDC_UPLOAD = 24000, IDC_CLOSE = 21043,
             IDC_PROGRESS = 21041 };
// Upload progress posted to the dialog: wparam type, lparam value.
constexpr UINT WM_QP_INI_UPLOAD_EVENT = WM_APP + 41;

// The running configuration dialog, by its window: OnIniUploadEvent reaches
// the dialog only through it (attached in OnInitDialog, detached when it ends).
UploadEventRoute g_pDvrConfigDlg(WM_QP_INI_UPLOAD_EVENT);

// The library calls this without a dialog pointer, so the route supplies the window. OnUploadEvent
// then does the work on the dialog.
void OnIniUploadEvent(int kind, int type, int value) { g_pDvrConfigDlg.Deliver(kind, type, value); }

const std::vector<std::u16string> kTimeFormats = {u"YYYY/MM/DD", u"MM/DD/YYY", u"DD/MM/YYYY"};

// Pairs each key of one section with the control that shows it. IniKey keeps the pointers, not
// copies of the text, so section and key names must outlive the pages; literals do.
std::vector<IniKey> Keys(const char16_t* section, std::initializer_list<std::pair<const char16_t*, int>> list) {
    std::vector<IniKey> out;
    for (const auto& k : list) out.push_back({section, k.first, k.second});
    return out;
}
// Joins the lists in the order given, which is the order in which SaveToIni later writes the keys.
std::vector<IniKey> Concat(std::initializer_list<std::vector<IniKey>> parts) {
    std::vector<IniKey> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the page with separate load and save lists. A new key belongs in both: missing from load
// it would never be shown, missing from save an edit would never reach the file.
std::unique_ptr<CDialogIniSys> SystemPage() {
    auto load = Concat({Keys(u"Customer", {{u"CustomID", 22002}, {u"CustomModel", 30016}}),
                        Keys(u"Time", {{u"TimeFormat", 30038}}),
                        Keys(u"System", {{u"Video", 30039}, {u"CarID", 30017}, {u"StartAudio", 30018},
                                         {u"StartDisplay", 30040}, {u"Password", 30019}, {u"Language", 30020},
                                         {u"Buzzer", 30021}, {u"SPEECH", 30022}, {u"CSPLimit", 30023},
                                         {u"CSPSr", 30024}, {u"CSPLineType", 30025}, {u"PROTOCOL", 30026},
                                         {u"BAUDRATE", 30027}, {u"TPAlarm", 30028}, {u"TPWheets", 30029},
                                         {u"GSNType", 30030}, {u"GSNThreshold", 30035}, {u"PTZSP", 30032}})});
    // The same keys as in load, in another order: System comes first and Customer last, and
    // Language goes before Password.
    auto save = Concat({Keys(u"System", {{u"Video", 30039}, {u"CarID", 30017}, {u"StartAudio", 30018},
                                         {u"StartDisplay", 30040}, {u"Language", 30020}, {u"Password", 30019},
                                         {u"Buzzer", 30021}, {u"SPEECH", 30022}, {u"CSPLimit", 30023},
                                         {u"CSPSr", 30024}, {u"CSPLineType", 30025}, {u"PROTOCOL", 30026},
                                         {u"BAUDRATE", 30027}, {u"TPAlarm", 30028}, {u"TPWheets", 30029},
                                         {u"GSNType", 30030}, {u"GSNThreshold", 30035}, {u"PTZSP", 30032}}),
                        Keys(u"Time", {{u"TimeFormat", 30038}}),
                        Keys(u"Customer", {{u"CustomID", 22002}, {u"CustomModel", 30016}})});
    // The numbers name the controls that are combo boxes, each with its choices. The chosen text
    // itself is written to the file, not its position in the list.
    return std::make_unique<CDialogIniSys>(
        2119, load, save,
        std::vector<std::pair<int, std::vector<std::u16string>>>{
            {30038, kTimeFormats},
            {30039, {u"AUTO", u"NTSC", u"PAL"}},
            {30040, {u"DWELL", u"AUTO", u"QUAD", u"PIP", u"CH01", u"CH02", u"CH03", u"CH04"}}});
}

// One list serves for loading and saving here, so a key added to it is both shown and written.
std::unique_ptr<CDialogIniNet> NetworkPage() {
    auto keys = Keys(u"Network", {{u"NetType", 30058},       {u"NetStaticIP", 30000},   {u"NetSubmask", 30001},
                                  {u"NetGateway", 30002},    {u"NetStaticDNS", 30003},  {u"NetStaticDNS1", 30004},
                                  {u"NetStaticDNS2", 30005}, {u"NetServerType", 30059}, {u"NetServerIP", 30006},
                                  {u"NetADSLUser", 30042},   {u"NetADSLPass", 30043},   {u"NetDDNSHost", 30044},
                                  {u"NetDDNSUser", 30045},   {u"NetDDNSPass", 30046},   {u"NetDDNSConfig", 30047},
                                  {u"NetTCPport", 30048},    {u"NetTCPportmax", 30049}, {u"NetRTSPport", 30050},
                                  {u"NetRTSPportmax", 30051}, {u"NetHTTPport", 30052},  {u"NetHTTPportmax", 30053},
                                  {u"NetFTPport", 30054},    {u"NetFTPportmax", 30055}, {u"NetUDPport", 30056},
                                  {u"NetUDPportmax", 30057}});
    auto page = std::make_unique<CDialogIniNet>(
        2122, keys, keys,
        std::vector<std::pair<int, std::vector<std::u16string>>>{
            {30058, {u"OFF", u"STATIC", u"DHCP", u"PPPOE", u"HSDPA"}}, {30059, {u"AUTO", u"STATIC"}}});
    // SaveToIni refuses the page if one of these seven fields holds text that is no address.
    // NetDDNSHost is not among them, so it accepts a host name.
    page->SetAddressFields({30000, 30001, 30002, 30003, 30004, 30005, 30006});
    return page;
}

// The ids are arranged by number first and by setting second. Row 2, column 1 is control 30024 and
// belongs to the key CameraContrast3, since the digit is the row plus one.
std::unique_ptr<CDialogIniCam> CameraPage() {
    static const int ids[4][5] = {{30015, 22001, 22002, 30016, 30017},
                                  {30018, 30019, 30020, 30021, 30022},
                                  {30023, 30024, 30025, 30026, 30027},
                                  {30028, 30029, 30030, 30031, 30032}};
    static const char16_t* const cols[5] = {u"CameraBright", u"CameraContrast", u"CameraSharpness", u"CameraHue",
                                            u"CameraSaturation"};
    // Static because the IniKey entries point into these strings after this function has returned.
    static std::u16string names[5][4];
    std::vector<IniKey> load, save;
    for (int c = 0; c < 5; ++c)
        for (int r = 0; r < 4; ++r) names[c][r] = std::u16string(cols[c]) + char16_t(u'1' + r);
    // Loading goes number by number: CameraBright1, CameraContrast1 and so on to
    // CameraSaturation1, then the same for 2.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) load.push_back({u"Camera", names[c][r].c_str(), ids[r][c]});
    // Saving goes setting by setting: CameraBright1 to CameraBright4, then CameraContrast1.
    for (int c = 0; c < 5; ++c)
        for (int r = 0; r < 4; ++r) save.push_back({u"Camera", names[c][r].c_str(), ids[r][c]});
    return std::make_unique<CDialogIniCam>(2120, load, save, std::vector<std::pair<int, std::vector<std::u16string>>>{});
}

// The page has no combo boxes, so the list of choices is empty and OnInitDialog goes straight to
// loading.
std::unique_ptr<CDialogIniRec> RecordPage() {
    auto keys = Concat({Keys(u"Record", {{u"RecordQuality", 30015}, {u"RecordAudio", 22001}, {u"RecordParktime", 22002},
                                         {u"RecordCH", 30016}, {u"RecordGPS", 30017}, {u"RecordCSP", 30018},
                                         {u"RecordGSN", 30019}, {u"RecordTPMS", 30020}, {u"RecordSDOV", 30021}}),
                        Keys(u"Display", {{u"ShowVideoUp", 30022}, {u"ShowCameraName", 30023}, {u"ShowCarID", 30024},
                                          {u"ShowTime", 30025}, {u"ShowRecordStatus", 30026},
                                          {u"ShowVideoLoss", 30027}, {u"ShowGPS", 30028}, {u"ShowCSP", 30029},
                                          {u"ShowGSN", 30030}, {u"ShowTPMS", 30031}, {u"ShowTEMP", 30032}})});
    return std::make_unique<CDialogIniRec>(2121, keys, keys, std::vector<std::pair<int, std::vector<std::u16string>>>{});
}

// Keys of two sections share this page; each entry carries its own section, so loading and saving
// need no special case.
std::unique_ptr<CDialogIniSen> SensorPage() {
    auto keys = Concat({Keys(u"Sensor", {{u"Action01", 30011}, {u"Action02", 30012}, {u"Action03", 30013},
                                         {u"Action04", 30014}, {u"Dwell01", 30007}, {u"Dwell02", 30008},
                                         {u"Dwell03", 30009}, {u"Dwell04", 30010}, {u"Speech", 30036}}),
                        Keys(u"Pipmode", {{u"PipChanBig", 30037}, {u"PipChanSmall", 30041}})});
    return std::make_unique<CDialogIniSen>(2123, keys, keys, std::vector<std::pair<int, std::vector<std::u16string>>>{});
}

// The whole value of a key (no length limit), empty when missing.
std::u16string ReadWhole(const std::u16string& path, const char16_t* section, const char16_t* key) {
    // Goes through the section's pairs and returns the first whose name matches. A missing key and
    // an empty one look the same to the caller.
    for (const auto& kv : platform::GetPrivateProfileSectionValues(section, path.c_str()))
        if (platform::ProfileNameEquals(kv.first, key)) return kv.second;
    return u"";
}
}  // namespace

// Loading, saving and uploading all take the path from here, so they work on the same file.
std::u16string SetupIniPath() { return platform::Utf8ToU16(platform::ProgramFolder() + "/config/setup.ini"); }

// ---- pages ----------------------------------------------------------------------

CDialogIniPage::CDialogIniPage(UINT templateId, std::vector<IniKey> loadOrder, std::vector<IniKey> saveOrder,
                               std::vector<std::pair<int, std::vector<std::u16string>>> comboItems, bool)
    : CSubDialogNoTitle(templateId), load_(std::move(loadOrder)), save_(std::move(saveOrder)),
      combos_(std::move(comboItems)) {}

// The choices are put into the combo boxes before the values are loaded, so each value is set on a
// list that is already filled.
BOOL CDialogIniPage::OnInitDialog() {
    CSubDialogNoTitle::OnInitDialog();
    for (const auto& c : combos_) {
        CWnd* w = GetDlgItem(c.first);
        // A control the template does not have is skipped.
        if (!w) continue;
        // A combo box operation names its window only: a view of the handle.
        CComboBox combo;
        combo.m_hWnd = w->GetSafeHwnd();
        for (const auto& item : c.second) combo.AddString(item.c_str());
        // The handle is borrowed from w. It is cleared before combo goes out of scope, so that its
        // destructor has no window to act on.
        combo.m_hWnd = nullptr;
    }
    LoadFromIni();
    return TRUE;
}

// Replaces the text of each listed control with the value in the file, so edits that were not
// applied are lost. A missing key empties its control.
void CDialogIniPage::LoadFromIni() {
    const std::u16string path = SetupIniPath();
    for (const IniKey& k : load_)
        if (CWnd* w = GetDlgItem(k.control)) w->SetWindowText(ReadWhole(path, k.section, k.key).c_str());
}

// Works in two passes: first it reads and checks all values, then it writes them, so a refused
// page changes nothing in the file. A refusal sets the text; a failed write returns false without
// setting it, and OnApply tells the two apart by that.
bool CDialogIniPage::SaveToIni(std::u16string* refusal) {
    std::vector<std::u16string> values;
    for (const IniKey& k : save_) {
        std::u16string v;
        if (const CWnd* w = GetDlgItem(k.control)) w->GetWindowText(v);
        // A line break would add lines to the DVR's file: the page is refused.
        if (v.find_first_of(u"\r\n") != std::u16string::npos) {
            if (refusal) *refusal = u"A value with a line break cannot be written; that page was not saved.";
            return false;
        }
        // So is an address field that holds no address: the DVR would get
        // another address than the one typed, or none.
        uint8_t ip[4];
        // An empty address field passes and is written as empty. The parsed bytes in ip are not
        // used; only the success of the parse counts.
        if (!v.empty() && std::find(addressFields_.begin(), addressFields_.end(), k.control) != addressFields_.end() &&
            !ParseIpv4Text(platform::U16ToUtf8(v), ip)) {
            if (refusal)
                *refusal = std::u16string(k.key) + u": \"" + v +
                           u"\" is not an address (four numbers from 0 to 255 separated by dots); that page was not "
                           u"saved.";
            return false;
        }
        // One value is stored for each key, even when its control is absent, so that values[i]
        // belongs to save_[i] below.
        values.push_back(std::move(v));
    }
    const std::u16string path = SetupIniPath();
    // The write stands left of the &&, so it runs for each key even after an earlier one has
    // failed. Swapping the operands would stop writing at the first failure.
    bool ok = true;
    for (size_t i = 0; i < save_.size(); ++i)
        ok = platform::WritePrivateProfileString(save_[i].section, save_[i].key, values[i].c_str(), path.c_str(),
                                                 platform::IniMode::Private) && ok;
    return ok;
}

// ---- CDialogDvrConfig -----------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogDvrConfig, CAdminDialog)
    ON_BN_CLICKED(IDC_UPLOAD, OnUpload)
    ON_BN_CLICKED(IDC_CLOSE, OnCloseButton)
    ON_BN_CLICKED(IDC_APPLY, OnApply)
    ON_BN_CLICKED(IDC_REFRESH, OnRefresh)
    ON_MESSAGE(WM_QP_INI_UPLOAD_EVENT, OnUploadEvent)
END_MESSAGE_MAP()

CDialogDvrConfig::CDialogDvrConfig(CWnd* parent) : CAdminDialog(2115, parent) {}

// Detaches here as well, for a dialog that ends without passing through OnCancel.
CDialogDvrConfig::~CDialogDvrConfig() {
    g_pDvrConfigDlg.Detach(m_hWnd);
}

void CDialogDvrConfig::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_TAB, tab_);
    DDX_Control(dx, IDC_PROGRESS, progress);
}

BOOL CDialogDvrConfig::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    // The order must match the captions below, since both are joined by index.
    pages_[0] = SystemPage();
    pages_[1] = NetworkPage();
    pages_[2] = CameraPage();
    pages_[3] = RecordPage();
    pages_[4] = SensorPage();
    static const char16_t* const captions[5] = {u"SYSTEM", u"NETWORK", u"CAMERA", u"REC/DIS", u"SENSOR"};
    // The tab control gets plain pointers; pages_ remains the owner, so the pages must stay in
    // place while the tab shows them.
    for (int i = 0; i < 5; ++i) tab_.AddPage(captions[i], pages_[i].get(), pages_[i]->m_nIDTemplate);
    tab_.m_crSelFill = tab_.m_crTabFill = tab_.m_crBack = 0x464646;
    tab_.m_crText = 0xFFFFFF;
    tab_.SetCurSel(0);
    tab_.Invalidate();
    // From here on upload events can reach this window. The target passed along is the DVR that
    // OnUpload sends to.
    g_pDvrConfigDlg.Attach(m_hWnd, target);
    // Progress events are shown unscaled, so they count from 0 to 100.
    progress.SetRange(0, 100);
    Busy = false;
    return TRUE;
}

// Saves the pages one by one, and a failing page does not hold back the others. If NETWORK and
// SENSOR are both refused, the other three are still written and the box gives the reason for
// NETWORK, the first in order.
void CDialogDvrConfig::OnApply() {
    std::u16string refusal;
    for (auto& p : pages_) {
        std::u16string why;
        // An empty reason means that the values were accepted but a write failed.
        if (!p->SaveToIni(&why) && refusal.empty())
            refusal = why.empty() ? u"The file " + SetupIniPath() + u" cannot be written." : why;
    }
    // The file holds the DVR's passwords: private whatever made it.
    ::chmod(platform::U16ToUtf8(SetupIniPath()).c_str(), 0600);
    // Shown once, after all pages have been tried, so the operator gets one box at most.
    if (!refusal.empty()) AdminBox(this, refusal);
}

// Discards edits that were not applied, on all five pages.
void CDialogDvrConfig::OnRefresh() {
    for (auto& p : pages_) p->LoadFromIni();
}

// Sends the file as it is on disk. Edits still in the controls are not part of it until Apply has
// written them.
void CDialogDvrConfig::OnUpload() {
    const std::u16string path = SetupIniPath();
    if (!FileExists(path)) {
        AdminBox(this, LangText(LanguageKey::IDS_STRING329));
        return;
    }
    const std::string utf8 = CStringToUtf8(path);
    fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING430));
    // A null library entry is treated like a refusal, with -1. Unlike the firmware upload, this
    // call is made directly in the button handler, without a worker thread.
    const int r = LibraryEntryTable::zUploadFile
                      ? LibraryEntryTable::zUploadFile(target.Mac, target.CarName, target.DvrAddress, utf8.c_str(),
                                                       OnIniUploadEvent, target.RunMode, target.ChannelCount,
                                                       target.Connector)
                      : -1;
    // Busy and the button are unchanged at this point, so the operator can simply try again.
    if (r == -1) {
        fleet::WriteDailyLog(u"start upload dvr ini file fail.");
        AdminBox(this, u"Upload fail!");
        return;
    }
    // Set only once the library has taken the file. From now on closing is blocked until
    // OnUploadEvent handles one of the three ending events.
    Busy = true;
    GetDlgItem(IDC_UPLOAD)->EnableWindow(FALSE);
}

// Each ending event clears Busy and enables the button again; an ending that forgot this would
// leave a dialog that cannot be closed. After completion the dialog stays open, so the file can be
// changed and sent again.
LRESULT CDialogDvrConfig::OnUploadEvent(WPARAM type, LPARAM value) {
    switch (int(type)) {
        case UPLOAD_FAILED:
            Busy = false;
            GetDlgItem(IDC_UPLOAD)->EnableWindow(TRUE);
            fleet::WriteDailyLog(u"start upload dvr ini file fail.");
            AdminBox(this, LangText(LanguageKey::IDS_STRING327));
            break;
        case UPLOAD_COMPLETED:
            Busy = false;
            GetDlgItem(IDC_UPLOAD)->EnableWindow(TRUE);
            fleet::WriteDailyLog(u"Upload dvr ini file completed!");
            progress.SetPos(100);
            AdminBox(this, LangText(LanguageKey::IDS_STRING328));
            break;
        // Only the log receives this error and its code; no box appears.
        case UPLOAD_SEND_ERROR:
            Busy = false;
            GetDlgItem(IDC_UPLOAD)->EnableWindow(TRUE);
            fleet::WriteDailyLog(u"Upload file send error: " + platform::Utf8ToU16(std::to_string(int(value))));
            break;
        case UPLOAD_PROGRESS:
            progress.SetPos(int(value));
            break;
        default:
            break;
    }
    return 0;
}

// The button does nothing during an upload, the same rule that OnCancel keeps.
void CDialogDvrConfig::OnCloseButton() {
    if (!Busy) CloseDialog();
}

// A page sits inside the tab, so cancelling it alone would end the page and leave the frame
// standing. The command is passed to the top-level dialog instead, whose OnCancel decides whether
// closing is allowed. The base class is deliberately not called.
void CDialogIniPage::OnCancel() {
    if (CWnd* dialog = GetTopLevelParent()) dialog->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void CDialogDvrConfig::OnCancel() {
    if (Busy) return;  // no closing while an upload runs
    // Done only when the dialog really ends: after the early return above the route must stay
    // attached, or the event that clears Busy would not arrive.
    g_pDvrConfigDlg.Detach(m_hWnd);
    CAdminDialog::OnCancel();
}
