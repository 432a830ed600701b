#include "app/events/car_list_ini.h"

#include "app/events/car_list.h"
#include "app/text_helpers.h"
#include "database/tables.h"
#include "fleet/device_table.h"
#include "fleet/record_bytes.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qpevents {
namespace {

namespace rec = fleet::rec;

constexpr char16_t kCountSection[] = u"GroupID_0";
constexpr char16_t kListSection[] = u"CAR_LIST";
constexpr size_t kValueMax = 31;
constexpr int kMaxEntries = 4096;  // bound on a damaged CarNum

std::mutex g_fileMu;  // every writer of the file
std::mutex g_cfgMu;
std::u16string g_path;
CarListMapSink g_mapSink;

const char16_t* const kKeys[7] = {u"GroupName_", u"CarUID_", u"CarID_", u"CarIP_",
                                  u"CarLatitude_", u"Carlongitude_", u"Model_"};

std::u16string Num(int i) { return platform::Utf8ToU16(std::to_string(i)); }

std::u16string Ascii(const char* s) { return platform::Utf8ToU16(s); }

std::u16string ReadValue(const std::u16string& path, const char16_t* key, int i, bool* present) {
    char16_t buf[512];
    std::u16string name = key + Num(i);
    // The default tells a missing key from an empty one.
    static const char16_t kMissing[] = u"\x01missing\x01";
    platform::GetPrivateProfileString(kListSection, name.c_str(), kMissing, buf, 512, path.c_str());
    std::u16string v(buf);
    if (v == kMissing) return {};
    *present = true;
    if (v.size() > kValueMax) v.resize(kValueMax);
    return v;
}

std::u16string MacText16(const uint8_t* m) { return Ascii(MacText(m).c_str()); }

std::u16string IpText16(const uint8_t* ip) { return Ascii(Ipv4Text(ip).c_str()); }

void ParseIp(const std::u16string& text, uint8_t* out4) {
    in_addr a{};
    if (inet_pton(AF_INET, platform::U16ToUtf8(text).c_str(), &a) == 1) std::memcpy(out4, &a, 4);
    else std::memset(out4, 0xFF, 4);
}

// The file's whole car list in one atomic section write, then the count.
bool WriteAll(const std::u16string& path, const std::vector<std::optional<CarListEntry>>& entries, int carNum) {
    std::u16string data;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const CarListEntry& e = *entries[i];
        const std::u16string* values[7] = {&e.groupName, &e.carUid,    &e.carId, &e.carIp,
                                           &e.latitude,  &e.longitude, &e.model};
        for (int k = 0; k < 7; ++k) {
            data += kKeys[k] + Num(static_cast<int>(i)) + u"=" + IniSafeValue(*values[k]);
            data.push_back(u'\0');
        }
    }
    data.push_back(u'\0');
    if (!platform::WritePrivateProfileSection(kListSection, data.c_str(), path.c_str())) return false;
    return platform::WritePrivateProfileString(kCountSection, u"CarNum", Num(carNum).c_str(), path.c_str());
}

CarListEntry EntryOfRow(const CarListItem& row, CListBoxEx* list) {
    CarListEntry e;
    std::string name = platform::U16ToUtf8(row.Name);
    if (list) e.groupName = platform::Utf8ToU16(list->GetCarGroup(name));
    e.carUid = MacText16(row.Mac);
    e.carId = row.Name;
    e.carIp = IpText16(row.Ip);
    e.latitude = row.Latitude.substr(0, kValueMax);
    e.longitude = row.Longitude.substr(0, kValueMax);
    e.model = row.Model;
    return e;
}

// The parts both loaders share for a car with a MAC: list row, group,
// registry, geofence state and the offline marker.
void ListLoadedCar(const uint8_t* mac, const std::u16string& carId, const uint8_t* ip,
                   const std::u16string& lat, const std::u16string& lon, const std::u16string& model,
                   const std::string& group) {
    AddCarRow(mac, carId, ip, lat, lon);
    CCarInfoDlg* dlg = g_pCarInfoDlg.load();
    std::string idUtf8 = platform::U16ToUtf8(carId);
    uint8_t idField[16] = {};
    std::memcpy(idField, idUtf8.data(), std::min<size_t>(idUtf8.size(), 16));
    if (dlg) {
        if (dlg->m_pCarRegistry) {
            dlg->m_pCarRegistry->SetGroupOfMac(mac, group);
            fleet::CarRecord r;
            r.SetCarId(idField);
            r.SetMac(mac);
            r.SetLongitude(platform::U16ToUtf8(lon));
            r.SetLatitude(platform::U16ToUtf8(lat));
            r.SetModel(platform::U16ToUtf8(model));
            dlg->m_pCarRegistry->AddCarToGroup(group, r);
        }
        if (auto store = dlg->m_list.Events()) store->SetGeofenceState(fleet::MacToKey(mac), "inside");
    }
    CarListMapSink sink;
    {
        std::lock_guard<std::mutex> g(g_cfgMu);
        sink = g_mapSink;
    }
    if (!lat.empty() && !lon.empty() && sink.offlineMarker) sink.offlineMarker(MacText16(mac), carId, lat, lon, model);
}

void CopyField(fleet::StatusBytes& r, size_t off, size_t size, const std::string& s) {
    std::memcpy(r.data() + off, s.data(), std::min(size, s.size()));
}

void RepaintMaps(int count) {
    CarListMapSink sink;
    {
        std::lock_guard<std::mutex> g(g_cfgMu);
        sink = g_mapSink;
    }
    if (count > 0 && sink.repaint) sink.repaint();
}

}  // namespace

std::u16string IniSafeValue(std::u16string_view value) {
    std::u16string v(value);
    for (char16_t& c : v)
        if (c < 0x20 || c == 0x7F) c = u'?';
    bool quote = false;
    if (!v.empty() && (v.front() == u' ' || v.back() == u' ')) quote = true;
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) quote = true;
    return quote ? u"\"" + v + u"\"" : v;
}

void SetCarListIniPath(std::u16string path) {
    std::lock_guard<std::mutex> g(g_cfgMu);
    g_path = std::move(path);
}

std::u16string CarListIniPath() {
    std::lock_guard<std::mutex> g(g_cfgMu);
    if (!g_path.empty()) return g_path;
    return platform::Utf8ToU16(platform::ProgramFolder() + "/config/CarList.ini");
}

void SetCarListMapSink(CarListMapSink sink) {
    std::lock_guard<std::mutex> g(g_cfgMu);
    g_mapSink = std::move(sink);
}

std::vector<std::optional<CarListEntry>> ReadCarListIni() {
    const std::u16string path = CarListIniPath();
    int n = static_cast<int>(platform::GetPrivateProfileInt(kCountSection, u"CarNum", 0, path.c_str()));
    n = std::clamp(n, 0, kMaxEntries);
    std::vector<std::optional<CarListEntry>> out(n);
    for (int i = 0; i < n; ++i) {
        bool present = false;
        CarListEntry e;
        e.groupName = ReadValue(path, kKeys[0], i, &present);
        e.carUid = ReadValue(path, kKeys[1], i, &present);
        e.carId = ReadValue(path, kKeys[2], i, &present);
        e.carIp = ReadValue(path, kKeys[3], i, &present);
        e.latitude = ReadValue(path, kKeys[4], i, &present);
        e.longitude = ReadValue(path, kKeys[5], i, &present);
        e.model = ReadValue(path, kKeys[6], i, &present);
        if (present) out[i] = std::move(e);
    }
    return out;
}

bool LoadCarListFromIni() {
    const auto entries = ReadCarListIni();
    CCarInfoDlg* dlg = g_pCarInfoDlg.load();
    for (const auto& slot : entries) {
        CarListEntry e = slot.value_or(CarListEntry{});
        std::string idUtf8 = platform::U16ToUtf8(e.carId);
        std::string group = platform::U16ToUtf8(e.groupName);
        if (dlg) dlg->m_list.SetCarGroup(idUtf8, group);
        uint8_t mac[6] = {};
        fleet::DeviceEntry dev;
        dev.InUse = 1;
        dev.GroupId = -1;
        dev.NdvrRowId = -1;
        dev.StateRowId = -1;
        std::string uid = platform::U16ToUtf8(e.carUid);
        if (uid.empty() || !ParseMacText(uid.c_str(), mac)) {
            // The index keeps its device slot so that file and table agree.
            fleet::AppendDevice(dev);
            continue;
        }
        uint8_t ip[4];
        ParseIp(e.carIp, ip);
        ListLoadedCar(mac, e.carId, ip, e.latitude, e.longitude, e.model, group);

        CopyField(dev.Record, rec::kCarId, 16, idUtf8);
        CopyField(dev.Record, rec::kModel, 16, platform::U16ToUtf8(e.model));
        CopyField(dev.Record, rec::kVersion, 10, "Undefine");
        std::memcpy(dev.Record.data() + rec::kMac, mac, 6);
        std::memcpy(dev.Record.data() + rec::kIp, ip, 4);
        dev.Record[rec::kCodec] = 1;
        dev.Record[rec::kChannels] = 8;
        DegreesToNmea(e.longitude.c_str(), e.latitude.c_str(),
                      reinterpret_cast<char*>(dev.Record.data() + rec::kLongitude),
                      reinterpret_cast<char*>(dev.Record.data() + rec::kLatitude));
        fleet::AppendDevice(dev);
    }
    RepaintMaps(static_cast<int>(entries.size()));
    return true;
}

bool LoadCarListFromDb() {
    std::vector<NDVRRecord> rows;
    SelectAllNDVR(rows);
    CCarInfoDlg* dlg = g_pCarInfoDlg.load();
    for (const NDVRRecord& row : rows) {
        uint8_t mac[6] = {};
        ParseMacText(platform::U16ToUtf8(row.Mac).c_str(), mac);
        uint8_t ip[4];
        ParseIp(row.IP, ip);
        // The device table stored the car id as the DVR's bytes read in the
        // legacy code page; the same bytes go back into the table, the list
        // and the offline write, so that the car's next login finds its
        // slot and its rows.
        const std::string idBytes = platform::U16ToAnsi(row.CarID);
        const std::u16string idShown = platform::Utf8ToU16(idBytes);
        StateRecord st;
        std::u16string lat, lon;
        if (SelectStateById(st, row.SId)) {
            GroupRecord grp;
            std::string group;
            if (SelectGroupById(grp, row.GId)) {
                group = platform::U16ToUtf8(grp.DBName);
                if (dlg) dlg->m_list.SetCarGroup(idBytes, group);
            }
            if (st.Status != 0) fleet::SetDeviceOfflineDb(idBytes.c_str());
            lat = st.Latitude;
            lon = st.Longitude;
            ListLoadedCar(mac, idShown, ip, lat, lon, row.Model, group);
        }
        fleet::DeviceEntry dev;
        dev.InUse = 1;
        CopyField(dev.Record, rec::kCarId, 16, idBytes);
        CopyField(dev.Record, rec::kModel, 16, platform::U16ToUtf8(row.Model));
        CopyField(dev.Record, rec::kVersion, 10, platform::U16ToUtf8(row.Version));
        std::memcpy(dev.Record.data() + rec::kMac, mac, 6);
        std::memcpy(dev.Record.data() + rec::kIp, ip, 4);
        dev.Record[rec::kCodec] = static_cast<uint8_t>(row.Codec);
        dev.Record[rec::kChannels] = static_cast<uint8_t>(row.Channels);
        DegreesToNmea(lon.c_str(), lat.c_str(), reinterpret_cast<char*>(dev.Record.data() + rec::kLongitude),
                      reinterpret_cast<char*>(dev.Record.data() + rec::kLatitude));
        dev.GroupId = row.GId;
        dev.NdvrRowId = row.MId;
        dev.StateRowId = row.SId;
        fleet::AppendDevice(dev);
    }
    RepaintMaps(static_cast<int>(rows.size()));
    return true;
}

bool SaveCarToIni(const uint8_t* carInfo, const admin::GisGroupEntry& group) {
    if (!carInfo) return false;
    const int carNum = fleet::DeviceHighWater();
    std::string id = fleet::CarIdText(carInfo + rec::kCarId);
    int slot = fleet::FindDevice(carInfo + rec::kMac, id.c_str());
    fleet::DeviceView view;
    if (slot < 0 || !fleet::GetDeviceEntry(slot, &view)) return false;
    const uint8_t* r = view.Record.data();

    CarListEntry e;
    e.groupName = platform::Utf8ToU16(linkproto::GetText(group.GroupName, sizeof group.GroupName));
    e.carUid = MacText16(r + rec::kMac);
    e.carId = platform::Utf8ToU16(rec::Text(r, rec::kCarId, rec::kCarIdSize));
    e.carIp = IpText16(r + rec::kIp);
    e.model = platform::Utf8ToU16(rec::Text(r, rec::kModel, rec::kModelSize));
    char lat[16] = {}, lon[16] = {};
    if (NmeaToDegrees(reinterpret_cast<const char*>(r + rec::kLatitude),
                      reinterpret_cast<const char*>(r + rec::kLongitude), lat, lon)) {
        e.latitude = Ascii(lat);
        e.longitude = Ascii(lon);
    }

    std::lock_guard<std::mutex> g(g_fileMu);
    auto entries = ReadCarListIni();
    if (static_cast<int>(entries.size()) < std::max(carNum, slot + 1)) entries.resize(std::max(carNum, slot + 1));
    entries[slot] = std::move(e);
    return WriteAll(CarListIniPath(), entries, std::max(carNum, slot + 1));
}

bool DeleteCarFromIni(const uint8_t* mac6, const std::string& carIdUtf8) {
    std::lock_guard<std::mutex> g(g_fileMu);
    auto entries = ReadCarListIni();
    if (entries.empty()) return false;
    const std::u16string id = platform::Utf8ToU16(carIdUtf8);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i] || entries[i]->carId != id) continue;
        uint8_t mac[6];
        std::string uid = platform::U16ToUtf8(entries[i]->carUid);
        if (!ParseMacText(uid.c_str(), mac) || std::memcmp(mac, mac6, 6) != 0) continue;
        entries.erase(entries.begin() + static_cast<long>(i));
        return WriteAll(CarListIniPath(), entries, static_cast<int>(entries.size()));
    }
    return false;
}

bool EraseCarKeys(int index) {
    std::lock_guard<std::mutex> g(g_fileMu);
    const std::u16string path = CarListIniPath();
    bool ok = true;
    for (const char16_t* k : kKeys) {
        std::u16string name = k + Num(index);
        ok = platform::WritePrivateProfileString(kListSection, name.c_str(), nullptr, path.c_str()) && ok;
    }
    return ok;
}

bool SaveCarListToIni() {
    CCarInfoDlg* dlg = g_pCarInfoDlg.load();
    std::vector<CarListItem> rows = CopyCarRows();
    std::vector<std::optional<CarListEntry>> entries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].Name[0] != 0) entries[i] = EntryOfRow(rows[i], dlg ? &dlg->m_list : nullptr);
    std::lock_guard<std::mutex> g(g_fileMu);
    return WriteAll(CarListIniPath(), entries, static_cast<int>(rows.size()));
}

}  // namespace qpevents
