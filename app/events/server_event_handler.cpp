// The server's event handler: everything that happens on the server's links.
#include "app/events/car_list_ini.h"
#include "app/events/event_common.h"
#include "appcore/app_config.h"
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "fleet/record_bytes.h"
#include "lang/language.h"
using lang::LangText;
using lang::LanguageKey;
#include "linkproto/protocol.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <cstring>
#include <map>

using namespace qpevents::detail;
namespace rec = fleet::rec;

namespace {

// Guards the tables the server events change (device table, registry,
// event store, phone registrations and the links below) and keeps the
// car list changes in the order of those changes. It is never held while
// anything waits for the user-interface thread: car list and map changes
// are posted.
boost::mutex g_serverMutex;
using TableLock = boost::unique_lock<boost::mutex>;

// Links whose car logged in again on another link (without database the
// second login takes the car over): their reports are ignored and their
// close only leaves its log lines. Link -> car id. Under the mutex.
std::map<int, std::string> g_replacedLinks;

constexpr size_t kHeader = linkproto::kHeaderSize;
constexpr uint32_t kDvrLoginBody = sizeof(linkproto::DvrLoginBody);   // 120
constexpr uint32_t kClientLoginBody = sizeof(linkproto::LoginBody);   // 96
constexpr uint32_t kAppCredentials = 64;

uint32_t BodyLength(const uint8_t* packet) {
    linkproto::PacketHeader h;
    std::memcpy(&h, packet, sizeof h);
    return h.BodyLength;
}

std::string Field(const uint8_t* p, size_t n) { return linkproto::GetText(reinterpret_cast<const char*>(p), n); }

std::string LoginDetail(const std::string& name, int socket) {
    return Printf("%s(%s:%d, %d)", name.c_str(), PeerText(socket).c_str(), PeerPort(socket), socket);
}
std::string LogoutDetail(const std::string& name, int socket) {
    return Printf("%s(%s, %d)", name.c_str(), PeerText(socket).c_str(), socket);
}
std::string AccountDetail(const std::string& name, int socket, const std::string& account) {
    return LoginDetail(name, socket) + "U:" + account;
}

std::u16string L(LanguageKey k) { return LangText(k); }

// Why a login with this account was refused: the table knows the account
// (so the password was wrong) or it does not. `what` is "dvr login",
// "client login", "PavApp login" or "PavApp logout"; the line names the
// account, never the password.
void LogRefusedLogin(int socket, const char* what, const admin::GisGroupTable* groups, const char* account,
                     const std::string& detail) {
    const bool known = groups && groups->HasAccount(account);
    LogRefusal(socket, Printf("%s, refused, %s:%s", what, known ? "wrong password" : "unknown account",
                              detail.c_str()));
}

int DvrLogin(int socket, const uint8_t* packet) {
    // The login body is the car's identity, then account and password.
    if (BodyLength(packet) != kDvrLoginBody) {
        LogRefusal(socket,
                   Printf("dvr login, refused, malformed body of %u bytes(%d)", BodyLength(packet), socket));
        return -1;
    }
    // The link library hands over the whole body (its length checked
    // against what arrived): it is read once, into the typed login.
    linkproto::DvrLoginBody login;
    std::memcpy(&login, packet + kHeader, sizeof login);
    const linkproto::CarInfo& car = login.car;
    const uint8_t* mac = car.mac;
    const char* account = login.account;
    const char* password = login.password;
    const std::string carId = linkproto::GetText(car.carId);
    const std::string accountText = linkproto::GetText(login.account);

    const admin::GisGroupTable* groups = Groups();
    int gid = groups ? groups->FindIdByLogin(password, account) : -1;
    admin::GisGroupEntry entry;
    if (gid == -1 || !groups->FindEntryByLogin(password, account, entry)) {
        LogRefusedLogin(socket, "dvr login", groups, account, AccountDetail(carId, socket, accountText));
        return -1;
    }
    const std::string group = Field(reinterpret_cast<const uint8_t*>(entry.GroupName), sizeof entry.GroupName);

    // Every check comes before the first change.
    TableLock lock(g_serverMutex);
    fleet::FleetModel* model = Fleet();
    if (!model) return -1; // the program's fleet is set before the network starts
    fleet::DeviceTable& devices = model->Devices();
    // A car stays with the group that first registered it, by its MAC and
    // by its car id: another group's DVR that borrows either is refused.
    std::string owner = model->Registry().GetGroupOfMac(mac);
    if (owner.empty() || owner == group) owner = model->GetCarGroup(carId);
    if (!owner.empty() && owner != group) {
        lock.unlock();
        LogRefusal(socket, Printf("dvr login, refused, car of another group (%s):%s", owner.c_str(),
                                  AccountDetail(carId, socket, accountText).c_str()));
        return -1;
    }
    int slot = devices.FindDevice(mac, carId.c_str());
    const bool online = slot >= 0 && devices.IsDeviceAlive(slot) != 0;
    const bool databaseMode = devices.DeviceDatabaseMode();
    if (databaseMode && online) {
        lock.unlock();
        LogRefusal(socket,
                   Printf("Dvr Login is exist;%s", AccountDetail(carId, socket, accountText).c_str()));
        return -1;
    }
    // Without database the new link takes the car over from the old one.
    const int32_t oldLink = online ? devices.DeviceSocket(slot) : -1;

    int added = 0;
    if (databaseMode) {
        if (!devices.AddDeviceDb(socket, car, gid)) added = -1;
    } else {
        added = devices.AddDevice(socket, car, gid);
    }
    if (added == -1) {
        lock.unlock();
        LogRefusal(socket,
                   Printf("Dvr Login is maximum;%s", AccountDetail(carId, socket, accountText).c_str()));
        return -1;
    }
    slot = devices.FindDevice(mac, carId.c_str());
    if (slot < 0) return -1;
    if (oldLink >= 0 && oldLink != socket) g_replacedLinks[oldLink] = carId;
    g_replacedLinks.erase(socket);

    model->SetCarGroup(carId, group);
    model->Registry().SetGroupOfMac(mac, group);
    model->Events()->SetGeofenceState(fleet::MacToKey(mac), "inside");
    if (added == 1 && !databaseMode) qpevents::SaveCarToIni(car, entry);
    model->SetMacText(mac, "on");
    devices.SetDeviceAlive(slot);
    lock.unlock();
    Log(L(LanguageKey::IDS_STRING436), LoginDetail(carId, socket));
    return gid;
}

int ClientLogin(int socket, const uint8_t* packet) {
    if (BodyLength(packet) != kClientLoginBody) {
        LogRefusal(socket, Printf("client login, refused, malformed body of %u bytes(%d)", BodyLength(packet),
                                  socket));
        return -1;
    }
    // The whole body arrived (the link library checked): read once, typed.
    linkproto::LoginBody login;
    std::memcpy(&login, packet + kHeader, sizeof login);
    const char* account = login.user;
    const char* password = login.password;
    const std::string user = linkproto::GetText(login.user);
    const admin::GisGroupTable* groups = Groups();
    int gid = groups ? groups->FindIdByLogin(password, account) : -1;
    if (gid == -1) {
        LogRefusedLogin(socket, "client login", groups, account, LoginDetail(user, socket));
        return -1;
    }
    Log(L(LanguageKey::IDS_STRING434), LoginDetail(user, socket));
    return gid;
}

void DvrStatus(int socket, const uint8_t* bytes, intptr_t param) {
    // The report is decoded here, once; everything after this reads the
    // typed status.
    fleet::StatusReport report;
    if (param < 0 || !fleet::DecodeStatusReport(bytes, static_cast<size_t>(param), report)) return;
    const fleet::CarStatus& status = report.status;
    fleet::FleetModel* model = Fleet();
    // Every notice of a report is of the report's car: its group is looked
    // up once, at the first.
    struct Group {
        bool known = false;
        std::string name;
    } group;
    std::function<void(const fleet::DvrEventNotice&)> notify;
    if (RunMode == 0) {
        notify = [model, &group](const fleet::DvrEventNotice& n) {
            qpevents::PhonePush p;
            p.notice = n;
            if (model && !group.known) {
                group.name = model->GetCarGroup(n.carId);
                group.known = true;
            }
            p.group = group.name;
            QueuePush(std::move(p));
        };
    }
    if (!model) return; // the program's fleet is set before the network starts
    TableLock lock(g_serverMutex);
    if (g_replacedLinks.count(socket)) return; // its car is on another link now
    const fleet::StatusOutcome out = model->TakeStatusReport(socket, report, notify);
    // The row shows the report (and its warning state) while the car is
    // online: a stored clip's report may come after the car's link closed,
    // and an offline car shows offline whatever its events. The map follows
    // changed cars when no car or this car is selected; every report of an
    // online car goes to the geofence check, whichever car is selected.
    const fleet::DeviceTable& devices = model->Devices();
    const int slot = devices.FindDevice(status.Mac(), status.CarId().c_str());
    const bool online = slot >= 0 && devices.IsDeviceAlive(slot) != 0;
    fleet::CarView view;
    if (out.updated || out.events) {
        view.online = online;
        view.marker = out.updated && online ? fleet::CarMarker::IfSelected : fleet::CarMarker::None;
        model->ShowCar(status, view);
    } else if (online && !out.foreign) {
        view.kind = fleet::CarView::FenceOnly;
        model->ShowCar(status, view);
    }
    lock.unlock();
    if (out.foreign) LogLine(Printf("dvr status of another car ignored: %s(%d)", status.CarId().c_str(), socket));
}

void LinkClosed(int socket, intptr_t reason) {
    auto phones = Phones();
    TableLock lock(g_serverMutex);
    if (phones.linkClosed) phones.linkClosed(socket);
    auto replaced = g_replacedLinks.find(socket);
    if (replaced != g_replacedLinks.end()) {
        // The car itself stays with its newer link.
        const std::string carId = replaced->second;
        g_replacedLinks.erase(replaced);
        lock.unlock();
        Log(L(LanguageKey::IDS_STRING438), Printf("%s(%d)", carId.c_str(), socket));
        LogLine(Printf("DISCONNECT: %d(%d)", static_cast<int>(reason), socket));
        return;
    }
    fleet::FleetModel* model = Fleet();
    if (!model) return;
    fleet::DeviceTable& devices = model->Devices();
    int slot = devices.FindDeviceBySocket(socket);
    if (slot < 0) return;
    fleet::DeviceView v;
    std::string carId;
    const bool known = devices.GetDeviceEntry(slot, &v);
    if (known) {
        const fleet::CarStatus status = fleet::CarStatusOf(v.Record);
        carId = status.CarId();
        model->ShowCar(status, {fleet::CarView::Offline, 0, false, fleet::CarMarker::Always});
        model->EraseMacText(status.Mac());
        PostHistoryOffline(carId);
        if (devices.DeviceDatabaseMode()) devices.SetDeviceOfflineDb(carId.c_str());
    }
    devices.ClearDeviceAlive(slot);
    lock.unlock();
    if (known) Log(L(LanguageKey::IDS_STRING438), Printf("%s(%d)", carId.c_str(), socket));
    LogLine(Printf("DISCONNECT: %d(%d)", static_cast<int>(reason), socket));
}

// Account and password of a phone app: the last 64 bytes of the body.
bool AppCredentials(const uint8_t* packet, const char** account, const char** password) {
    uint32_t n = BodyLength(packet);
    if (n < kAppCredentials) return false;
    const uint8_t* creds = packet + kHeader + n - kAppCredentials;
    *account = reinterpret_cast<const char*>(creds);
    *password = reinterpret_cast<const char*>(creds + 32);
    return true;
}

int AppLogin(int socket, const uint8_t* packet) {
    const char *account = nullptr, *password = nullptr;
    if (!AppCredentials(packet, &account, &password)) {
        LogRefusal(socket, Printf("PavApp login, refused, malformed body(%d)", socket));
        return -1;
    }
    const std::string user = Field(reinterpret_cast<const uint8_t*>(account), 32);
    const admin::GisGroupTable* groups = Groups();
    admin::GisGroupEntry entry;
    int gid = groups ? groups->FindIdByLogin(password, account) : -1;
    if (gid == -1 || !groups->FindEntryByLogin(password, account, entry)) {
        LogRefusedLogin(socket, "PavApp login", groups, account, LoginDetail(user, socket));
        return -1;
    }
    const bool noRegistration = BodyLength(packet) >= 2 && rec::U16(packet + kHeader) == 0x34;
    if (!noRegistration) {
        auto phones = Phones();
        TableLock lock(g_serverMutex);
        if (phones.registerPhone)
            phones.registerPhone(socket, packet, Field(reinterpret_cast<const uint8_t*>(entry.GroupName), 32));
    }
    Log(L(LanguageKey::IDS_STRING446), LoginDetail(user, socket));
    return gid;
}

// A phone's logout: 1, or 0 to refuse it. Its registration goes only when
// its account and password are those of the group it was registered under.
int AppLogout(int socket, const uint8_t* packet) {
    const char *account = nullptr, *password = nullptr;
    if (!AppCredentials(packet, &account, &password)) {
        LogRefusal(socket, Printf("PavApp logout, refused, malformed body(%d)", socket));
        return 0;
    }
    const std::string user = Field(reinterpret_cast<const uint8_t*>(account), 32);
    const admin::GisGroupTable* groups = Groups();
    admin::GisGroupEntry entry;
    const int gid = groups ? groups->FindIdByLogin(password, account) : -1;
    if (gid == -1 || !groups->FindEntryByLogin(password, account, entry)) {
        LogRefusedLogin(socket, "PavApp logout", groups, account, LogoutDetail(user, socket));
        return 0;
    }
    const bool noRegistration = BodyLength(packet) >= 2 && rec::U16(packet + kHeader) == 0x34;
    if (!noRegistration) {
        auto phones = Phones();
        TableLock lock(g_serverMutex);
        if (phones.unregisterPhone &&
            !phones.unregisterPhone(packet, Field(reinterpret_cast<const uint8_t*>(entry.GroupName), 32)))
            return 0;
    }
    Log(L(LanguageKey::IDS_STRING447), LogoutDetail(user, socket));
    return 1;
}

const char* BypassKind(intptr_t extra) {
    switch (extra & 0xF) {
    case 0: return "live stream";
    case 1: return "inx file";
    case 2: return "dvr file";
    case 3: return "upload file";
    default: return "";
    }
}

const char* Text(intptr_t p) {
    const char* s = reinterpret_cast<const char*>(p);
    return s ? s : "";
}

int Handle(int code, int socket, intptr_t record, intptr_t param, intptr_t extra) {
    const auto* packet = reinterpret_cast<const uint8_t*>(record);
    switch (code) {
    case SVR_DVR_LOGIN:
        return packet ? DvrLogin(socket, packet) : -1;
    case SVR_DVR_LOGOUT:
        if (packet && BodyLength(packet) >= rec::kCarIdSize)
            Log(L(LanguageKey::IDS_STRING438), LogoutDetail(fleet::CarIdText(packet + kHeader), socket));
        return 1;
    case SVR_CLIENT_LOGIN:
        return packet ? ClientLogin(socket, packet) : -1;
    case SVR_CLIENT_LOGOUT:
        if (packet && BodyLength(packet) >= 64)
            Log(L(LanguageKey::IDS_STRING437), LogoutDetail(Field(packet + kHeader + 32, 32), socket));
        return 1;
    case SVR_DVR_STATUS:
        DvrStatus(socket, packet, param);
        return 1;
    case DISCONNECT:
        LinkClosed(socket, extra);
        return 1;
    case SVR_BYPASS_ASSIGNED:
        LogLine(Printf("Assign BYPASS. %s(%d)", BypassKind(extra), static_cast<int>(extra >> 16)));
        return 1;
    case NAT_READY:
        if (packet && BodyLength(packet) >= 6) {
            const uint8_t* b = packet + kHeader;
            LogLine(Printf("NAT_READY to %s with port %d.\nDst IP %d.%d.%d.%d, Port %d.", PeerText(socket).c_str(),
                           LocalPort(socket), b[0], b[1], b[2], b[3], rec::U16(b + 4)));
        }
        return 1;
    case SVR_BYPASS_REGISTERED:
        if (param == 0) LogLine(Printf("bypass, dvr connect(%d)", socket));
        else if (param == 1) LogLine("bypass, client connect");
        else LogLine("");
        return 1;
    case SVR_LIVE_RELAY_ENDED:
        LogLine(Printf("bypass connect close(%d)", socket));
        return 1;
    case SVR_VIDEOCLIP_PATH:
        LogLine(Printf("SVR_VIDEOCLIP_PATH: %s", Text(record)));
        return 1;
    case SVR_VIDEOCLIP_DVR:
        LogLine(Printf("SVR_VIDEOCLIP_DVR: %d, %s", static_cast<int>(extra), Text(record)));
        return 1;
    case SVR_VIDEOCLIP_INX:
        LogLine(Printf("SVR_VIDEOCLIP_INX: %d, %s", static_cast<int>(extra), Text(record)));
        return 1;
    case SVR_VIDEOCLIP_DONE:
        LogLine(Printf("SVR_VIDEOCLIP_DONE [%02d]", static_cast<int>(extra)));
        return 1;
    case SVR_APP_LOGIN:
        return packet ? AppLogin(socket, packet) : -1;
    case SVR_APP_LOGOUT: return packet ? AppLogout(socket, packet) : 0;
    case SVR_VIDEO_EVENT_SET:
        if (packet) {
            auto phones = Phones();
            TableLock lock(g_serverMutex);
            if (phones.setEventMask) phones.setEventMask(socket, packet);
        }
        return 1;
    case SVR_LINKS_REFUSED:
        LogLine(Printf("links refused before login in the last minute: %d", static_cast<int>(param)));
        return 1;
    case SVR_DEVICE_INFO: {
        if (!packet || BodyLength(packet) < rec::kCarInfoSize) return -1;
        LogLine(Printf("Ctrl DvR Getting Device Info->%s", fleet::CarIdText(packet + kHeader).c_str()));
        auto handler = DeviceInfoHandler();
        TableLock lock(g_serverMutex);
        return handler ? handler(socket, packet) : 1;
    }
    default:
        return 1;
    }
}

}  // namespace

int OnServerEvent(int code, intptr_t socket, intptr_t record, intptr_t param, intptr_t extra) {
    try {
        if (code == SVR_ACK_ERROR) {
            // Only a log line: the user-interface thread, which may raise
            // it, never waits for the mutex.
            LogLine(Printf("SVR_ACK_ERROR: %s(%s, %d), WSA error:%d.", AckErrorStepText(static_cast<int>(param)),
                           PeerText(static_cast<int>(socket)).c_str(), static_cast<int>(socket),
                           static_cast<int>(extra)));
            return 1;
        }
        // Each handler takes the mutex around the tables it changes; log
        // lines are written outside it.
        return Handle(code, static_cast<int>(socket), record, param, extra);
    } catch (...) {
        // Nothing may escape into the network library's thread.
        return (code == SVR_DVR_LOGIN || code == SVR_CLIENT_LOGIN || code == SVR_APP_LOGIN) ? -1 : 1;
    }
}
