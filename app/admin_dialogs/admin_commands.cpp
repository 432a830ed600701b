// The administration commands of the main window: the commands that open
// the administration dialogs, and the per-car actions firmware upload, DVR
// configuration and output control.
#include "app/admin_dialogs/admin_commands.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "admin/group_table.h"
#include "app/admin_dialogs/admin_dialogs.h"
#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/events/event_handlers.h"
#include "app/library_table.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {

// Posted by the output-control wait and by the answer handler: wparam one
// of the codes below.
enum IoResult : WPARAM { IO_OPEN_DIALOG = 1, IO_NOT_SUPPORTED = 2, IO_SETTING_OK = 3, IO_SETTING_FAIL = 4 };
// Posted once no other administration dialog is open: the answer that had
// to wait for it may open its dialog now.
constexpr WPARAM IO_OPEN_WAITING = 5;

void FillTarget(UploadTarget& t, const CarListItem& item) {
    std::snprintf(t.DvrAddress, sizeof t.DvrAddress, "%d.%d.%d.%d", item.Ip[0], item.Ip[1], item.Ip[2], item.Ip[3]);
    std::snprintf(t.CarName, sizeof t.CarName, "%s", platform::U16ToUtf8(item.Name).c_str());
    std::memcpy(t.Mac, item.Mac, 6);
    t.RunMode = RunMode;
    t.ChannelCount = uint8_t(item.Channels);
    t.Connector = &NatConnectRelay;
}

std::u16string Printf16(const char* format, const std::string& value) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, value.c_str());
    return platform::Utf8ToU16(buf);
}

}  // namespace

using qpadmin::AdminCommands;

AdminCommands::AdminCommands(AdminWindow window) : w_(std::move(window)) {}

AdminCommands::~AdminCommands() = default;

void AdminCommands::Init() {
    deviceCtrl_ = std::make_shared<DeviceCtrlState>();
    std::weak_ptr<DeviceCtrlState> state = deviceCtrl_;
    HWND wnd = Owner();
    qpevents::SetDeviceInfoHandler([state, wnd](int, const uint8_t* packet) {
        auto s = state.lock();
        return s ? HandleDeviceInfoAnswer(*s, wnd, packet) : -1;
    });
}

void AdminCommands::Release() { qpevents::SetDeviceInfoHandler(nullptr); }

// ---- menu commands ------------------------------------------------------------------

void AdminCommands::OnUserAccount() {
    if (RunMode == 1) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING261));
        return;
    }
    std::array<admin::UserStore*, 4> stores = w_.userStores();
    CDialogUserMgr dlg(w_.databaseConnected(), stores.data(), w_.window);
    dlg.DoModal();
    // Added and removed groups take part in the next logins.
    if (admin::GisGroupTable* groups = w_.groupTable()) groups->Load();
}

void AdminCommands::OnNetConfig() {
    CNetConfigDlg dlg(w_.window);
    if (dlg.DoModal() == IDOK && dlg.changed &&
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING260), MB_OKCANCEL) == IDOK)
        w_.window->PostMessage(WM_CLOSE);
}

void AdminCommands::OnOtherSetting() {
    CDialogOtherSetting dlg(w_.window);
    dlg.LanguageChanged = w_.refreshLanguage;
    dlg.DoModal();
}

void AdminCommands::OnEventSetting() {
    CDialogEventSetting dlg(w_.window);
    dlg.DoModal();
}

void AdminCommands::OnAbout() {
    CDialogAbout dlg(w_.window);
    dlg.DoModal();
}

void AdminCommands::OnLogMgr() {
    CDialogLogMgr dlg(w_.window);
    dlg.DoModal();
}

void AdminCommands::OnEventMgr() {
    CDialogEventMgr dlg(w_.window);
    dlg.DoModal();
}

// ---- per-car actions ------------------------------------------------------------------

LRESULT AdminCommands::OnFirmwareUpload(WPARAM key, LPARAM) {
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(w_.carListPanel(), key, item)) return 0;
    if (item.LinkKind >= 2) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING415));
        return 0;
    }
    CDialogBinUpload dlg(w_.window);
    FillTarget(dlg.target, item);
    dlg.DoModal();
    return 0;
}

LRESULT AdminCommands::OnDvrConfig(WPARAM key, LPARAM) {
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(w_.carListPanel(), key, item)) return 0;
    if (item.LinkKind >= 2) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING415));
        return 0;
    }
    CDialogDvrConfig dlg(w_.window);
    FillTarget(dlg.target, item);
    dlg.DoModal();
    return 0;
}

LRESULT AdminCommands::OnIoControl(WPARAM key, LPARAM) {
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(w_.carListPanel(), key, item) || !deviceCtrl_) return 0;
    uint8_t car[56] = {};
    {
        std::lock_guard<std::mutex> g(deviceCtrl_->mu);
        deviceCtrl_->OutputState1 = deviceCtrl_->OutputState2 = 0;
        deviceCtrl_->InfoReady = 0;
        // A control still waiting for its confirmation (its car went
        // offline before answering) is given up: the answer to this
        // request is the car's information, not that confirmation.
        deviceCtrl_->ControlSent = 0;
    }
    ioDialogWaiting_ = false;  // an earlier answer that still waited gives way to this request
    const std::string name = platform::U16ToUtf8(item.Name);
    std::memcpy(car, name.data(), std::min<size_t>(name.size(), 16));
    // CarInfo: car id 16, model 16, version 10, MAC 6, address 4 (sent reversed), codec, channels.
    std::memcpy(car + 42, item.Mac, 6);
    std::memcpy(car + 48, item.Ip, 4);
    if (LibraryEntryTable::zGetDeviceInfo) LibraryEntryTable::zGetDeviceInfo(car);
    IoControlWaitThread();
    return 1;
}

// Three checks 800 ms apart for the answer, off the user-interface thread;
// the outcome is posted to the window, which opens the dialog or shows the
// box there.
void AdminCommands::IoControlWaitThread() {
    std::weak_ptr<DeviceCtrlState> state = deviceCtrl_;
    HWND wnd = Owner();
    std::thread([state, wnd] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            auto s = state.lock();
            if (!s) return;
            std::lock_guard<std::mutex> g(s->mu);
            if (s->InfoReady == 1) {
                ::PostMessage(wnd, WM_QP_IO_RESULT, IO_OPEN_DIALOG, 0);
                return;
            }
        }
        ::PostMessage(wnd, WM_QP_IO_RESULT, IO_NOT_SUPPORTED, 0);
    }).detach();
}

int AdminCommands::HandleDeviceInfoAnswer(DeviceCtrlState& state, HWND wnd, const uint8_t* packet) {
    if (!packet) return -1;
    uint32_t bodyLength = 0;
    std::memcpy(&bodyLength, packet + 8, 4);
    const uint8_t* body = packet + 12;
    switch (ApplyDeviceInfoAnswer(state, body, bodyLength)) {
        case DeviceInfoResult::Refused:
            fleet::WriteDailyLog(u"Ctrl DvR device info refused: a block length the answer cannot hold");
            return -1;
        case DeviceInfoResult::NoControl:
            return -1;
        case DeviceInfoResult::Info:
            return 1;
        case DeviceInfoResult::SettingOk: {
            char id[17] = {};
            std::memcpy(id, body, 16);
            fleet::WriteDailyLog(Printf16("Ctrl DvR Setting Device Info->%s", id));
            // Posted: a box here would hold every later server event.
            ::PostMessage(wnd, WM_QP_IO_RESULT, IO_SETTING_OK, 0);
            return 1;
        }
        case DeviceInfoResult::SettingFail:
            ::PostMessage(wnd, WM_QP_IO_RESULT, IO_SETTING_FAIL, 0);
            return 1;
    }
    return -1;
}

LRESULT AdminCommands::OnIoResult(WPARAM code, LPARAM) {
    switch (code) {
        case IO_OPEN_DIALOG:
        case IO_OPEN_WAITING: {
            if (!deviceCtrl_ || (code == IO_OPEN_WAITING && !ioDialogWaiting_)) break;
            {
                std::lock_guard<std::mutex> g(deviceCtrl_->mu);
                if (deviceCtrl_->InfoReady != 1) {
                    ioDialogWaiting_ = false;
                    break;
                }
            }
            // The answer belongs to the operator's request: while another
            // administration dialog is open (opened during the wait), its
            // dialog opens as soon as that one has gone, not on top of it,
            // and is never dropped.
            if (TopAdminDialog()) {
                ioDialogWaiting_ = true;
                PostWhenNoAdminDialog(Owner(), WM_QP_IO_RESULT, IO_OPEN_WAITING);
                break;
            }
            ioDialogWaiting_ = false;
            CDeviceCtrlDlg dlg(*deviceCtrl_, w_.window);
            dlg.DoModal();
            break;
        }
        case IO_NOT_SUPPORTED:
            ShowAppBox(Owner(), u"This Dvr didn't support I/O Control", MB_ICONWARNING);
            break;
        case IO_SETTING_OK:
            ShowAppBox(Owner(), u"Setting Success!", MB_ICONINFORMATION);
            break;
        case IO_SETTING_FAIL:
            ShowAppBox(Owner(), u"Setting Fail!", MB_ICONWARNING);
            break;
        default:
            break;
    }
    return 0;
}
