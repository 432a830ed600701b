// The client's event handler and the login loop, offline watchdog and
// online counter.
#include "app/events/car_list.h"
#include "app/events/event_common.h"
#include "appcore/app_config.h"
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "lang/language.h"
using lang::LangText;
using lang::LanguageKey;
#include "linkproto/protocol.h"
#include "platform/kernel.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

using namespace qpevents::detail;

namespace {

// Set by the start, by a failed or closed login and by the stop. ClientLoginThread clears it
// itself before an attempt, so a set that arrives during the attempt is kept for the next round.
platform::Event g_loginEvent(true, false);  // LoginEvent: one more login attempt
platform::Event g_stopEvent(true, false);   // wakes countdowns and waits at shut-down
platform::Event g_onlineWake(true, false);  // ends the online counter's wait when it stops
std::atomic<bool> LoginLoopRun{false}, WatchdogRun{false}, OnlineCountRun{false};
std::atomic<bool> g_loggedIn{false};
// Seconds between a failed or lost login and the next attempt. At 0 Countdown returns at once and
// shows no caption.
std::atomic<int> g_countdown{10};
std::atomic<qpevents::LoginEntry> g_login{nullptr};

// Held around each start and stop of the three threads, since OnClientEvent starts and stops the
// online counter while StartClientEventThreads and StopEventThreads may run elsewhere.
std::mutex g_threadsMu;
platform::WorkerThread g_loginThread, g_watchdogThread, g_onlineThread;

std::u16string L(LanguageKey k) { return LangText(k); }

// Caption "<text> <n>s.." for n = countdown .. 1, a second each; a stop
// ends it early.
void Countdown(LanguageKey key) {
    // The wait runs on the caller's thread, so OnClientEvent does not return before it ends. With
    // the preset 10 the caption goes from " 10s.." to " 1s..", about ten seconds in all.
    for (int n = g_countdown.load(); n >= 1; --n) {
        SetCarListCaption(CarListPanel(), L(key) + platform::Utf8ToU16(Printf(" %ds..", n)));
        if (g_stopEvent.Wait(1000)) return;
    }
}

void StopOnlineCounter(uint32_t timeoutMs) {
    // Cleared before the wake event is set, so the counter's loop ends whether it is waiting or in
    // the middle of a pass.
    OnlineCountRun = false;
    std::lock_guard<std::mutex> g(g_threadsMu);
    g_onlineThread.Stop(timeoutMs, [] { g_onlineWake.Set(); });
}

void StartOnlineCounter() {
    OnlineCountRun = true;
    std::lock_guard<std::mutex> g(g_threadsMu);
    // A repeated login keeps the counter that already runs.
    if (g_onlineThread.Active()) return;
    // The last stop left this event set; without the reset the new thread would end after its
    // first pass.
    g_onlineWake.Reset();
    g_onlineThread.Start([] { OnlineCountThread(); }, "online-count");
}

// A car record from the server (status, group list or status push),
// decoded once; null when it is malformed or names no car.
bool DecodeCar(const uint8_t* bytes, intptr_t param, fleet::StatusReport& report) {
    // The sign test comes first because a negative length would turn into a huge size_t. The car
    // id is read only after the decoding succeeded.
    return param >= 0 && fleet::DecodeStatusReport(bytes, static_cast<size_t>(param), report) &&
           !report.status.CarId().empty();
}

void CarStatus(const uint8_t* bytes, intptr_t value, intptr_t param, int socket) {
    fleet::StatusReport report;
    if (!DecodeCar(bytes, param, report)) return;
    const fleet::CarStatus& status = report.status;
    fleet::FleetModel* model = Fleet();
    if (!model) return; // the program's fleet is set before the network starts
    std::string user = platform::U16ToUtf8(g_AppConfig.UserName);
    if (user.size() > 32) user.resize(32);
    // On the client a car's group is the name of the logged-in user, cut to 32 bytes of UTF-8.
    model->SetCarGroup(status.CarId(), user);
    model->Devices().UpdateDeviceStatus(platform::GetTickCount(), status.record, socket);
    model->NoteCarInRegistry(status);
    model->ShowCar(status, {fleet::CarView::Report, static_cast<int>(value), true, fleet::CarMarker::IfSelected});
    model->SetMacText(status.Mac(), "on");
}

// Takes one record of a group list. Unlike CarStatus it leaves the car's group alone, passes 0 as
// the socket and asks for the marker whichever car is selected.
void GroupRecord(const uint8_t* bytes, intptr_t value, intptr_t param) {
    // A group list's records carry no event block.
    fleet::StatusReport report;
    if (param < static_cast<intptr_t>(sizeof(linkproto::CarStatusRecord))) return;
    // The length is cut to one bare record, so bytes that follow it are not decoded as events.
    if (!DecodeCar(bytes, std::min<intptr_t>(param, sizeof(linkproto::CarStatusRecord)), report)) return;
    if (fleet::FleetModel* model = Fleet()) {
        model->Devices().UpdateDeviceStatus(platform::GetTickCount(), report.status.record, 0);
        model->NoteCarInRegistry(report.status);
        model->ShowCar(report.status,
                       {fleet::CarView::Report, static_cast<int>(value), false, fleet::CarMarker::Always});
    }
}

// Handles a push only when it carries events. The alarm log is written before the fleet is looked
// up, so the events are logged even while there is no fleet to show them.
void StatusPush(const uint8_t* bytes, intptr_t param) {
    fleet::StatusReport report;
    if (param < 0 || !fleet::DecodeStatusReport(bytes, static_cast<size_t>(param), report)) return;
    if (report.EventCount() == 0) return;
    fleet::WriteAlarmEventLog(report);
    fleet::FleetModel* model = Fleet();
    if (!model) return;
    fleet::DispatchDvrEvents(report, *model->Events());
    model->NoteCarInRegistry(report.status);
    model->ShowCar(report.status, {fleet::CarView::Report, 1, true, fleet::CarMarker::None});
}

// "aa-bb-cc-dd-ee-ff" to the 12-character key; false unless it is six
// hexadecimal pairs joined by '-'.
bool MacTextKey(const std::string& text, std::string& key, std::string& upper) {
    // Six pairs and five separators make 17 characters, with the separators at indexes 2, 5, 8, 11
    // and 14. "00-1A-2b-3C-4d-5E" gives the key "001a2b3c4d5e" and the upper text
    // "00-1A-2B-3C-4D-5E". Key and upper may be partly filled when the result is false.
    if (text.size() != 17) return false;
    key.clear();
    upper = text;
    for (size_t i = 0; i < 17; ++i) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != '-') return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return true;
}

void GeofenceEvent(const uint8_t* packet, intptr_t param) {
    // The body after the header is the car id (16 bytes at 0), the MAC text (18 bytes at 16) and
    // the time (8 bytes at 34), 42 bytes in all. A shorter packet is dropped before any of it is
    // read.
    constexpr size_t kBody = 16 + 18 + 8;
    if (!packet || param < static_cast<intptr_t>(linkproto::kHeaderSize + kBody)) return;
    const uint8_t* body = packet + linkproto::kHeaderSize;
    const std::string carId = fleet::CarIdText(body);
    const std::string macText = linkproto::GetText(reinterpret_cast<const char*>(body + 16), 18);
    std::string key, upper;
    if (carId.empty() || !MacTextKey(macText, key, upper)) return;
    int64_t t = 0;
    // Copied rather than read through a pointer, as offset 34 need not be aligned for a 64-bit
    // integer.
    std::memcpy(&t, body + 34, 8);
    if (t < 0) t = 0;
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm utc{};
    // gmtime_r fails when the year does not fit in tm. Such a time, like a negative one, is taken
    // as 0, the start of 1970, so the event is still recorded.
    if (!gmtime_r(&tt, &utc)) {
        tt = 0;
        gmtime_r(&tt, &utc);
    }
    fleet::WriteGeofenceEventLog(carId.c_str(), utc, upper.c_str());
    if (auto store = Store()) store->AddEvent(utc, key, 0x4000, 0);
    RedrawCarRowOf(CarListPanel(), key, carId);
}

}  // namespace

// The meaning of param depends on the code: a byte count for the car records and the geofence
// packet, the reason for a failed login. The record is a pointer carried as an integer.
int OnClientEvent(int code, intptr_t value, intptr_t record, intptr_t param, intptr_t socketArg) {
    const int socket = static_cast<int>(socketArg);
    const auto* data = reinterpret_cast<const uint8_t*>(record);
    try {
        switch (code) {
        case CLT_LOGGED_IN:
            g_loggedIn = true;
            SetCarListCaption(CarListPanel(), L(LanguageKey::IDS_STRING241));
            LogLine(Printf("LOGIN_OK: %d(%d)", socket, LocalPort(socket)));
            StartOnlineCounter();
            break;
        case CLT_LOGIN_FAILED:
            g_loggedIn = false;
            // The countdown comes before the event is set, which is what spaces the attempts. A
            // stop cuts it short, and the test of LoginLoopRun after it then asks for no further
            // attempt.
            Countdown(LanguageKey::IDS_STRING242);
            if (LoginLoopRun) g_loginEvent.Set();
            if (param == 0)
                Log(L(LanguageKey::IDS_STRING336), Printf(" %d", static_cast<int>(value)));
            else if (param == 1)
                Log(L(LanguageKey::IDS_STRING337), Printf(" %d", static_cast<int>(value)));
            else if (param == 2)
                Log(L(LanguageKey::IDS_STRING338), "");
            else
                LogLine(Printf(" %d", static_cast<int>(value)));
            break;
        case CLT_LINK_CLOSED:
            // Only the loss of the login connection logs the client out; the end of another link
            // changes neither the rows nor the login state.
            if (PeerPort(socket) != linkproto::kLoginPort) break;
            g_loggedIn = false;
            ResetCarRows(CarListPanel());
            // Stopped before the countdown, because the counter sets the caption twice a second
            // and would write over the remaining seconds.
            StopOnlineCounter(1000);
            Countdown(LanguageKey::IDS_STRING243);
            if (LoginLoopRun) g_loginEvent.Set();
            LogLine(Printf("CLIENT_DISCONNECT: %d(%d)", socket, LocalPort(socket)));
            break;
        case CLT_CAR_STATUS:
            CarStatus(data, value, param, socket);
            break;
        case CLT_SEND_FAILED:
            LogLine("CLIENT_SEND_ERROR");
            break;
        case CLT_ACK:
            LogLine(Printf("NAT_REQ_RESPONSE: %d", static_cast<int>(param)));
            break;
        case CLT_NAT_READY:
            LogLine("NAT_READY.");
            break;
        case CLT_BYPASS_OPEN_FAILED:
            LogLine("BYPASS link to server:1203 fail");
            break;
        case CLT_GROUP_RECORD:
            GroupRecord(data, value, param);
            break;
        case CLT_STATUS_PUSH:
            StatusPush(data, param);
            break;
        case CLT_GEOFENCE_EVENT:
            GeofenceEvent(data, param);
            break;
        default:
            break;
        }
    } catch (...) {
        // Nothing may escape into the network library's thread.
    }
    return 0;
}

void ClientLoginThread() {
    // Server, user and password are read once, when the thread starts; a change of the settings
    // reaches the login only after the threads are started again.
    const std::string server = platform::U16ToUtf8(g_AppConfig.ServerIp);
    const std::string user = platform::U16ToUtf8(g_AppConfig.UserName);
    const std::string password = platform::U16ToUtf8(g_AppConfig.PassWord);
    while (LoginLoopRun) {
        g_loginEvent.Wait();
        // StopEventThreads clears the flag and then sets the event to end this wait, which has no
        // timeout, so the flag is tested again before an attempt.
        if (!LoginLoopRun) break;
        SetCarListCaption(CarListPanel(), L(LanguageKey::IDS_STRING244));
        qpevents::LoginEntry login = g_login.load();
        // Reset before the attempt starts: its failure may be reported, and
        // the event set for the next one, before the call below returns.
        g_loginEvent.Reset();
        if (!login || !login(server.c_str(), linkproto::kLoginPort, user.c_str(), password.c_str(), OnClientEvent)) {
            // An attempt is still running (or the library is not bound):
            // the event stays set and it is asked again shortly.
            g_loginEvent.Set();
            if (g_stopEvent.Wait(100)) break;
        }
    }
}

void OfflineWatchThread() {
    std::vector<fleet::DeviceView> views(fleet::kDeviceSlots);
    std::vector<uint32_t> ticks(fleet::kDeviceSlots);
    while (WatchdogRun) {
        // Set again on each pass, since the call below receives its address and may have left a
        // smaller number in it.
        int count = fleet::kDeviceSlots;
        fleet::FleetModel* model = Fleet();
        if (model && model->Devices().GetAllDeviceEntries(&count, views.data(), ticks.data())) {
            fleet::DeviceTable& devices = model->Devices();
            const uint32_t now = platform::GetTickCount();
            for (int i = 0; i < count && WatchdogRun; ++i) {
                const fleet::CarStatus status = fleet::CarStatusOf(views[i].Record);
                const std::string carId = status.CarId();
                // Index i belongs to the copied list, not to the table, so the slot is looked up
                // again by MAC and id; a car gone since the copy is skipped.
                int slot = devices.FindDevice(status.Mac(), carId.c_str());
                if (slot < 0 || devices.IsDeviceAlive(slot) <= 0) continue;
                // The unsigned difference stays right when the tick counter wraps: from 0xFFFFF000
                // to 0x00001000 it is 8192, so the car still counts as alive. It goes offline
                // above 10000 ms.
                if (static_cast<uint32_t>(now - ticks[i]) <= 10000) continue;
                // Cleared before the car is shown offline, so the following passes skip it and it
                // is not reported again each second.
                devices.ClearDeviceAlive(slot);
                model->ShowCar(status, {fleet::CarView::Offline, 0, false, fleet::CarMarker::Always});
                PostHistoryOffline(carId);
            }
        }
        if (g_stopEvent.Wait(1000)) break;
    }
}

void OnlineCountThread() {
    while (OnlineCountRun) {
        // Counted by the user-interface thread when it shows the caption.
        ShowOnlineCount(CarListPanel(), L(LanguageKey::IDS_STRING240), RunMode == 0);
        // The counts of refused logins whose minute has passed go to the
        // log from here when no later refusal writes them.
        if (RunMode == 0) FlushRefusals(false);
        // A stop sets the event: no need to wake in between to look.
        if (g_onlineWake.Wait(500)) return;
    }
}

namespace qpevents {

void SetLoginEntry(LoginEntry login) { g_login = login; }
// A negative number counts as 0, which means a retry without a pause.
void SetRetryCountdown(int seconds) { g_countdown = std::max(seconds, 0); }
bool ClientLoggedIn() { return g_loggedIn.load(); }

void StartServerEventThreads() {
    g_stopEvent.Reset();
    StartOnlineCounter();
}

void StartClientEventThreads() {
    // A former stop leaves both events set. If g_stopEvent stayed set, countdowns would end at
    // once and the offline watch would leave after one pass.
    g_stopEvent.Reset();
    g_loginEvent.Reset();
    // Both flags are set before the threads start, because each loop tests its flag on entry.
    LoginLoopRun = true;
    WatchdogRun = true;
    std::lock_guard<std::mutex> g(g_threadsMu);
    g_loginThread.Start([] { ClientLoginThread(); }, "client-login");
    g_watchdogThread.Start([] { OfflineWatchThread(); }, "offline-watch");
    g_loginEvent.Set();  // the first attempt
}

void StopEventThreads() {
    // The flags are cleared before the events are set, so a thread that wakes finds its loop
    // ended. g_stopEvent ends countdowns and the offline watch's wait, g_loginEvent the login
    // thread's wait.
    LoginLoopRun = false;
    WatchdogRun = false;
    OnlineCountRun = false;
    g_stopEvent.Set();
    g_loginEvent.Set();
    std::lock_guard<std::mutex> g(g_threadsMu);
    g_loginThread.Stop(3000);
    g_watchdogThread.Stop(3000);
    g_onlineThread.Stop(3000, [] { g_onlineWake.Set(); });
    g_loggedIn = false;
    // Comes after the stop of the online counter, which writes refusals to the log as well.
    FlushRefusals(true);
}

}  // namespace qpevents
