// The network library's two callbacks and the threads around them:
//  - OnServerEvent (server mode): logins checked against the group
//    accounts, DVR status into the device table, the car list, the event
//    logs and the event store, link closes, and the log-only codes. One
//    process-wide mutex is held around the tables each event changes (never
//    around log writes, and never while anything waits for the
//    user-interface thread: car list rows, map markers and the online
//    counter are posted). The send-failure code takes no mutex: it only
//    writes a log line and may arrive on the user-interface thread.
//  - OnClientEvent (client mode) with ClientLoginThread, OfflineWatchThread
//    and OnlineCountThread.
//
// How the main window wires them in (see ConfigureEvents):
//   SetFleetModel(the program's fleet) before the network starts;
//   after creating the car list panel: SetEventWindows(main window, 0),
//     SetCarListPanel(the panel), the panel observing the fleet and the
//     list's m_hNotify / m_nRunMode;
//   before the loaders: SetEventGroupTable(&groups);
//   in the network start thread: server mode StartServerEventThreads() then
//     zInitServer(OnServerEvent); client mode SetLoginEntry(zLogin) and
//     StartClientEventThreads();
//   on close: StopEventThreads() before logging out / stopping the server.
#pragma once

#include "admin/group_table.h"
#include "fleet/car_registry.h"
#include "fleet/fleet_model.h"
#include "linklib/halcyra/halcyra.h"
#include "platform/win/afxwin.h"

#include <cstdint>
#include <functional>
#include <string>

class CCarInfoDlg;

// ---- the callbacks ---------------------------------------------------------------
int OnServerEvent(int code, intptr_t socket, intptr_t record, intptr_t param, intptr_t extra);
int OnClientEvent(int code, intptr_t value, intptr_t record, intptr_t param, intptr_t socket);

// ---- the threads ---------------------------------------------------------------------
void ClientLoginThread();
void OfflineWatchThread();
void OnlineCountThread();

namespace qpevents {

// The program's fleet: device table, car registry, event store, login and
// group maps, and the observers (the car list) the handlers show each car's
// status to. Null: reports change the device table only.
void SetFleetModel(fleet::FleetModel* fleet);

// Windows the handlers send to: the main window (map markers) and the
// network history dialog (car offline), each null when absent.
void SetEventWindows(HWND mainWnd, HWND historyDlg);
// The car list panel the handlers' captions, online counts and list-wide
// changes go to (null: none).
void SetCarListPanel(CCarInfoDlg* panel);
void SetHistoryDialog(HWND historyDlg);

// The group accounts logins are checked against (server mode).
void SetEventGroupTable(const admin::GisGroupTable* groups);

// Phone-app registrations (filled in by the push side). They run inside the
// server mutex and must not wait for a person or the network.
struct PhoneHooks {
    std::function<void(int socket, const uint8_t* packet, const std::string& group)> registerPhone;
    // A logout whose account belongs to group: false when it is refused
    // (the token is registered under another group, or malformed).
    std::function<bool(const uint8_t* packet, const std::string& group)> unregisterPhone;
    std::function<void(int socket, const uint8_t* packet)> setEventMask;
    std::function<void(int socket)> linkClosed;  // any link of the server closed
};
void SetPhoneHooks(PhoneHooks hooks);

// A DVR event to push to the phones of the car's group. Pushes are queued
// by the server handler and sent by the push thread, outside the mutex.
struct PhonePush {
    fleet::DvrEventNotice notice;
    std::string group;
};
// Starts the push thread with the sender (may be empty: pushes are
// dropped); StopPushQueue ends it. At most 4096 pushes wait; more are
// dropped with a log line.
void StartPushQueue(std::function<void(const PhonePush&)> sender);
void StopPushQueue();
// Waits until the queue is empty (tests and shut-down); false on time-out.
bool FlushPushQueue(uint32_t timeoutMs);
// Queues a notification raised outside the server handler (geofence exits,
// the operator's message); dropped when the queue is not running.
void QueuePhonePush(PhonePush push);

// The device-information answer (code 27) of the I/O-control feature:
// returns 1, or -1 when the answer holds no device record. It runs inside
// the server mutex: a message box it needs must be posted to the
// user-interface thread, never shown there.
void SetDeviceInfoHandler(std::function<int(int socket, const uint8_t* packet)> handler);

// The network library's login export (client mode).
using LoginEntry = decltype(&::zLogin);
void SetLoginEntry(LoginEntry login);

// Seconds of the countdown after a failed login or a lost link (10); tests
// may shorten it.
void SetRetryCountdown(int seconds);

// Thread control. The run flags, the login event and the wake-up of the
// countdowns live here.
void StartServerEventThreads();  // online counter
void StartClientEventThreads();  // login loop (first attempt at once) and watchdog
void StopEventThreads();
bool ClientLoggedIn();

}  // namespace qpevents
