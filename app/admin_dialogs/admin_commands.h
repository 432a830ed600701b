// The main window's administration commands: the menu commands that open
// the settings, account, log and event dialogs, and the per-car actions
// firmware upload, DVR configuration and output control with the
// device-information answer they wait for. The main window's handlers
// forward here; this class knows the window only as the parent of its
// dialogs and the target of its posted results.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/win/afxwin.h"

namespace admin {
class GisGroupTable;
class UserStore;
}  // namespace admin
struct DeviceCtrlState;
class CCarInfoDlg;

namespace qpadmin {

// The main window's parts the administration commands use.
struct AdminWindow {
    CWnd* window = nullptr;  // parent of the dialogs, target of the posted results
    std::function<bool()> databaseConnected;
    // Local, DVR, PC client and phone application users.
    std::function<std::array<admin::UserStore*, 4>()> userStores;
    std::function<admin::GisGroupTable*()> groupTable;
    // The window's texts again after the settings loaded a new language.
    std::function<void()> refreshLanguage;
    // The car list panel whose rows the per-car actions name (null: none).
    std::function<CCarInfoDlg*()> carListPanel;
};

class AdminCommands {
public:
    explicit AdminCommands(AdminWindow window);
    ~AdminCommands();
    AdminCommands(const AdminCommands&) = delete;
    AdminCommands& operator=(const AdminCommands&) = delete;

    // The device-information answers reach this window from Init on (the
    // car list panel exists) until Release.
    void Init();
    void Release();

    void OnUserAccount();
    void OnNetConfig();
    void OnOtherSetting();
    void OnEventSetting();
    void OnAbout();
    void OnLogMgr();
    void OnEventMgr();
    LRESULT OnFirmwareUpload(WPARAM key, LPARAM l);
    LRESULT OnDvrConfig(WPARAM key, LPARAM l);
    LRESULT OnIoControl(WPARAM key, LPARAM l);
    LRESULT OnIoResult(WPARAM code, LPARAM l);
    // An output-control answer is waiting for another administration
    // dialog to close before its dialog opens.
    bool IoDialogWaiting() const { return ioDialogWaiting_; }

private:
    HWND Owner() const { return w_.window->m_hWnd; }
    void IoControlWaitThread();
    // The device-information answer (server event 27), on the network
    // thread inside the server mutex: stores, and posts what is to be shown.
    static int HandleDeviceInfoAnswer(DeviceCtrlState& state, HWND wnd, const uint8_t* packet);

    AdminWindow w_;
    std::shared_ptr<DeviceCtrlState> deviceCtrl_;
    bool ioDialogWaiting_ = false;
};

}  // namespace qpadmin
