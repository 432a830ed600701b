// Firmware upload to one DVR and the control of its two outputs.
#include <cstring>
#include <mutex>

#include "app/admin_dialogs/admin_dialogs.h"
#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "linkproto/protocol.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {
// The first five ids belong to the firmware upload dialog, the rest to the output dialog.
enum : int { IDC_BIN_PATH = 25000, IDC_BIN_BROWSE = 25001, IDC_BIN_PROGRESS = 25002, IDC_UPLOAD = 24000,
             IDC_CLOSE = 21043, IDC_OUT1 = 31012, IDC_OUT2 = 31013, IDC_OUT1_NAME = 31014, IDC_OUT2_NAME = 31015,
             IDC_DEVICE_NAME = 31016, IDC_SEND = 31017 };
constexpr UINT WM_QP_BIN_UPLOAD_EVENT = WM_APP + 42;
constexpr UINT WM_QP_BIN_UPLOAD_STARTED = WM_APP + 43;

// The library's callback is a plain function without a dialog pointer, so this file-wide route is
// its link to the window that OnInitDialog attaches.
UploadEventRoute g_binRoute(WM_QP_BIN_UPLOAD_EVENT);

// Handed to zUploadFile as the callback. It touches no control itself; the dialog reacts in
// OnUploadEvent.
void OnFirmwareUploadEvent(int kind, int type, int value) { g_binRoute.Deliver(kind, type, value); }

// A zero-terminated text of at most max bytes inside a field.
std::u16string FieldText(const uint8_t* p, size_t size, size_t max = 99) {
    // The scan ends at a zero, at the field's end or at max, whichever comes first. A 34-byte
    // field with no zero therefore gives 34 bytes and never reads into its neighbour.
    size_t n = 0;
    while (n < size && n < max && p[n]) ++n;
    return platform::Utf8ToU16(std::string(reinterpret_cast<const char*>(p), n));
}
}  // namespace

// ---- CDialogBinUpload --------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialogBinUpload, CAdminDialog)
    ON_BN_CLICKED(IDC_BIN_BROWSE, OnBrowse)
    ON_BN_CLICKED(IDC_UPLOAD, OnUpload)
    ON_BN_CLICKED(IDC_CLOSE, OnCloseButton)
    ON_MESSAGE(WM_QP_BIN_UPLOAD_EVENT, OnUploadEvent)
    ON_MESSAGE(WM_QP_BIN_UPLOAD_STARTED, OnUploadStarted)
END_MESSAGE_MAP()

CDialogBinUpload::CDialogBinUpload(CWnd* parent) : CAdminDialog(2116, parent) {}

// The worker uses this object, so it must have ended before the members go. Destroying a
// std::thread that is still joinable would also end the program.
CDialogBinUpload::~CDialogBinUpload() {
    if (worker_.joinable()) worker_.join();
    g_binRoute.Detach(m_hWnd);
}

void CDialogBinUpload::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_BIN_PROGRESS, progress);
}

BOOL CDialogBinUpload::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    // Attached before the operator can press Upload, so the first event already finds the window.
    g_binRoute.Attach(m_hWnd, target);
    // The caption names the car the file goes to.
    SetWindowText(GetWindowText() + u" - " + CarName());
    // Progress values go to SetPos unscaled, so this range makes them percentages; completion sets
    // 100.
    progress.SetRange(0, 100);
    Busy = false;
    SetDlgItemText(IDC_UPLOAD, LangText(LanguageKey::IDC_BTN_UPLOAD));
    SetDlgItemText(IDC_CLOSE, LangText(LanguageKey::IDC_BTN_CLOSE));
    return TRUE;
}

// Cancelling the file dialog leaves the path field as it was.
void CDialogBinUpload::OnBrowse() {
    CFileDialog dlg(TRUE, u"Bin File", u"*.*", 0, u"All Files (*.*)|*.bin|*.Bin|All Files (*.*)|*.*||", this);
    if (dlg.DoModal() == IDOK) SetDlgItemText(IDC_BIN_PATH, dlg.GetPathName());
}

// Busy means the library has accepted a file; the worker sets it, and the ending events clear it.
// A worker that has finished stays joinable until it is joined here or in the destructor.
void CDialogBinUpload::OnUpload() {
    if (Busy || worker_.joinable()) {
        // Assigning to a joinable std::thread ends the program, so the former worker is joined
        // before a new one is stored.
        if (!Busy && worker_.joinable()) worker_.join();
        // The join may have waited for a worker that was just getting its file accepted, so Busy
        // is read a second time.
        if (Busy) return;
    }
    std::u16string path;
    GetDlgItemText(IDC_BIN_PATH, path);
    // The existence test, the question and the upload all use the shortened path.
    if (path.size() > 260) path.resize(260);
    // A wrong file can leave the DVR unusable: the operator confirms the
    // file and the car once before anything is sent. (A missing file is
    // reported as before, without the question.)
    if (FileExists(path) && AdminBox(this, UploadQuestion(path), MB_OKCANCEL | MB_ICONWARNING) != IDOK) return;
    // The path is copied into the thread because the local ends with this handler. The dialog
    // itself is captured by pointer, which is why the destructor joins.
    worker_ = std::thread([this, path] { FirmwareUploadThread(path); });
}

// strnlen stops at the end of the array, so a name that fills it without a zero is still read
// correctly.
std::u16string CDialogBinUpload::CarName() const {
    return platform::Utf8ToU16(std::string(target.CarName, strnlen(target.CarName, sizeof target.CarName)));
}

std::u16string CDialogBinUpload::UploadQuestion(const std::u16string& path) const {
    return u"Send the file " + path + u" to the DVR of car " + CarName() +
           u" as its firmware? A wrong file can leave the DVR unusable.";
}

// Starts the upload off the user-interface thread; what it finds goes back
// to the dialog by a posted message (wparam: 1 started, 0 refused, 2 no file).
void CDialogBinUpload::FirmwareUploadThread(std::u16string path) {
    // The worker shows no box and changes no control; it only posts to this window, and
    // OnUploadStarted does the rest.
    HWND wnd = m_hWnd;
    if (!FileExists(path)) {
        ::PostMessage(wnd, WM_QP_BIN_UPLOAD_STARTED, 2, 0);
        // Busy was not touched, so the operator can pick another file and press Upload again.
        return;
    }
    const std::string utf8 = CStringToUtf8(path);
    fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING427));
    // A null entry gives -1, the same as a refusal by the library, so both end in one message.
    const int r = LibraryEntryTable::zUploadFile
                      ? LibraryEntryTable::zUploadFile(target.Mac, target.CarName, target.DvrAddress, utf8.c_str(),
                                                       OnFirmwareUploadEvent, target.RunMode, target.ChannelCount,
                                                       target.Connector)
                      : -1;
    // Busy is set before the message is posted, because OnUploadStarted reads it to decide about
    // the button.
    if (r == -1) fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING428));
    else Busy = true;
    ::PostMessage(wnd, WM_QP_BIN_UPLOAD_STARTED, r == -1 ? 0 : 1, 0);
}

// Answers the worker's posted result. If an ending event has already cleared Busy, the Upload
// button is left enabled, since nothing would enable it again later.
LRESULT CDialogBinUpload::OnUploadStarted(WPARAM ok, LPARAM) {
    if (ok == 2) AdminBox(this, LangText(LanguageKey::IDS_STRING335));
    else if (ok == 0) AdminBox(this, LangText(LanguageKey::IDS_STRING333));
    else if (Busy) GetDlgItem(IDC_UPLOAD)->EnableWindow(FALSE);
    return 0;
}

// Failure, completion and send error each end the upload: they clear Busy and enable the button.
// Progress changes only the bar.
LRESULT CDialogBinUpload::OnUploadEvent(WPARAM type, LPARAM value) {
    switch (int(type)) {
        case UPLOAD_FAILED:
            Busy = false;
            GetDlgItem(IDC_UPLOAD)->EnableWindow(TRUE);
            fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING428));
            AdminBox(this, LangText(LanguageKey::IDS_STRING333));
            break;
        case UPLOAD_COMPLETED:
            Busy = false;
            GetDlgItem(IDC_UPLOAD)->EnableWindow(TRUE);
            progress.SetPos(100);
            fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING429));
            AdminBox(this, LangText(LanguageKey::IDS_STRING334));
            // Busy is already false here; OnCancel would refuse to close while it is set.
            CloseDialog();
            break;
        // This ending is only logged, with its code; no box is shown and the dialog stays open.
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

void CDialogBinUpload::OnCloseButton() {
    if (!Busy) CloseDialog();
}

// While Busy the route stays attached, so the ending event can still arrive and release the
// dialog.
void CDialogBinUpload::OnCancel() {
    if (Busy) return;
    // Detached while m_hWnd still names this window, before the base class ends the dialog.
    g_binRoute.Detach(m_hWnd);
    CAdminDialog::OnCancel();
}

// ---- device output control -----------------------------------------------------------

DeviceInfoResult ApplyDeviceInfoAnswer(DeviceCtrlState& s, const uint8_t* body, size_t length) {
    // An answer is a 56-byte car block, a 40-byte header and then items of 40 bytes each.
    constexpr size_t kCar = 56, kHead = 40, kItem = 40;
    if (!body || length < kCar + kHead) return DeviceInfoResult::Refused;
    const uint8_t* head = body + kCar;
    // Low byte first; the length covers header and items but not the car block. Bytes 0x78 0x00
    // give 120, so 80 bytes of items, two of them, and the answer must hold at least 56 + 120 =
    // 176 bytes.
    const size_t n = size_t(head[35]) | (size_t(head[36]) << 8);
    const uint8_t records = head[37];
    std::lock_guard<std::mutex> g(s.mu);
    // Kept because BuildDeviceCtrlRequest opens its body with this block.
    std::memcpy(s.TargetCarInfo, body, kCar);
    if (records == 0) {
        // A zeroed header has length 0, which makes BuildDeviceCtrlRequest return an empty
        // request.
        std::memset(s.DeviceHeaders, 0, sizeof s.DeviceHeaders);
        std::memset(s.IoItems, 0, sizeof s.IoItems);
        return DeviceInfoResult::NoControl;
    }
    // The block length is the DVR's: only whole items that the buffer holds
    // and that arrived are taken; anything else is refused.
    if (n < kHead || (n - kHead) % kItem != 0 || n - kHead > DeviceCtrlState::kBlock || kCar + n > length)
        return DeviceInfoResult::Refused;
    // Cleared first, so a shorter answer leaves no items of a longer one behind.
    std::memset(s.DeviceHeaders, 0, sizeof s.DeviceHeaders);
    std::memset(s.IoItems, 0, sizeof s.IoItems);
    std::memcpy(s.DeviceHeaders, head, kHead);
    std::memcpy(s.IoItems, head + kHead, n - kHead);
    const size_t items = (n - kHead) / kItem;
    // The name takes bytes 2 to 34 of the header, right before the length at byte 35.
    s.DeviceName = FieldText(head + 2, 33);
    s.OutputName1 = items > 0 ? FieldText(s.IoItems, 34) : u"";
    s.OutputName2 = items > 1 ? FieldText(s.IoItems + kItem, 34) : u"";
    // Byte 34 of an item, just after its name, is the output's state. Only 0 and 1 are taken;
    // another value leaves the state held before.
    if (items > 0 && s.IoItems[34] <= 1) s.OutputState1 = s.IoItems[34];
    if (items > 1 && s.IoItems[kItem + 34] <= 1) s.OutputState2 = s.IoItems[kItem + 34];
    // The first accepted answer after a control is its result, and the mark is used up by it. With
    // 1 and 0 wanted, an answer of 1 and 1 gives SettingFail.
    if (s.ControlSent) {
        s.InfoReady = 0;
        s.ControlSent = 0;
        return s.OutputState1 == s.WantedState1 && s.OutputState2 == s.WantedState2 ? DeviceInfoResult::SettingOk
                                                                                    : DeviceInfoResult::SettingFail;
    }
    s.InfoReady = 1;
    return DeviceInfoResult::Info;
}

// Builds the request from the last stored answer with only the state bytes changed. It takes the
// state's mutex itself, so the caller must not hold it.
std::vector<uint8_t> BuildDeviceCtrlRequest(DeviceCtrlState& s, int state1, int state2) {
    std::lock_guard<std::mutex> g(s.mu);
    const size_t n = size_t(s.DeviceHeaders[35]) | (size_t(s.DeviceHeaders[36]) << 8);
    // Without a usable stored header the result is empty, and the wanted states stay unchanged.
    if (n < 40 || n - 40 > DeviceCtrlState::kBlock) return {};
    s.WantedState1 = state1;
    s.WantedState2 = state2;
    s.OutputState1 = state1;
    s.OutputState2 = state2;
    // A copy is changed, so IoItems keeps what the DVR reported.
    std::vector<uint8_t> items(s.IoItems, s.IoItems + (n - 40));
    // The sizes guard against missing items: one item is 40 bytes, so its byte 34 is set and byte
    // 74 is not.
    if (items.size() > 34) items[34] = uint8_t(state1);
    if (items.size() > 40 + 34) items[40 + 34] = uint8_t(state2);
    std::vector<uint8_t> body(s.TargetCarInfo, s.TargetCarInfo + 56);
    body.insert(body.end(), s.DeviceHeaders, s.DeviceHeaders + 40);
    body.insert(body.end(), items.begin(), items.end());
    // The header announces exactly the body that follows it.
    linkproto::PacketHeader h = linkproto::MakeHeader(0, linkproto::CMD_DEVICE_CTRL, uint32_t(body.size()));
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

BEGIN_MESSAGE_MAP(CDeviceCtrlDlg, CAdminDialog)
    ON_BN_CLICKED(IDC_SEND, OnSend)
END_MESSAGE_MAP()

CDeviceCtrlDlg::CDeviceCtrlDlg(DeviceCtrlState& state, CWnd* parent) : CAdminDialog(2130, parent), state_(state) {}

BOOL CDeviceCtrlDlg::OnInitDialog() {
    CAdminDialog::OnInitDialog();
    // Names and states are read under one lock, so the dialog never mixes two answers.
    std::lock_guard<std::mutex> g(state_.mu);
    SetDlgItemText(IDC_OUT1_NAME, state_.OutputName1);
    SetDlgItemText(IDC_OUT2_NAME, state_.OutputName2);
    SetDlgItemText(IDC_DEVICE_NAME, state_.DeviceName);
    CheckDlgButton(IDC_OUT1, state_.OutputState1 ? 1 : 0);
    CheckDlgButton(IDC_OUT2, state_.OutputState2 ? 1 : 0);
    return TRUE;
}

void CDeviceCtrlDlg::OnSend() {
    const int s1 = IsDlgButtonChecked(IDC_OUT1) ? 1 : 0, s2 = IsDlgButtonChecked(IDC_OUT2) ? 1 : 0;
    // Called before the lock below, since it locks the same mutex and std::mutex cannot be locked
    // twice by one thread.
    std::vector<uint8_t> request = BuildDeviceCtrlRequest(state_, s1, s2);
    // The DVR may answer before the send returns: the answer must already
    // find the control marked as sent, or it is taken for a plain info.
    {
        std::lock_guard<std::mutex> g(state_.mu);
        state_.ControlSent = request.empty() ? 0 : 1;
        state_.InfoReady = 0;
    }
    // Sent without holding the lock, so an early answer can be applied meanwhile. Only a return of
    // 1 counts as sent.
    const bool sent = !request.empty() && LibraryEntryTable::zSetDeviceCtrl &&
                      LibraryEntryTable::zSetDeviceCtrl(request.data(), int(request.size())) == 1;
    if (!sent) {
        // Nothing went out, so the mark is withdrawn; otherwise the next plain info would be
        // judged as the result of a control.
        std::lock_guard<std::mutex> g(state_.mu);
        state_.ControlSent = 0;
    }
    EndDialog(IDOK);
}

void CDeviceCtrlDlg::OnCancel() {
    {
        // The inner block releases the lock before the base class ends the dialog. With both flags
        // cleared, a later answer counts as plain info.
        std::lock_guard<std::mutex> g(state_.mu);
        state_.ControlSent = 0;
        state_.InfoReady = 0;
    }
    CAdminDialog::OnCancel();
}
