#include "app/events/car_list_ini.h"

#include "app/events/car_list.h"
#include "app/events/event_common.h"
#include "appcore/text_helpers.h"
#include "database/tables.h"
#include "fleet/fleet_model.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"

#include <arpa/inet.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qpevents {
namespace {


constexpr char16_t kCountSection[] = u"GroupID_0";
constexpr char16_t kListSection[] = u"CAR_LIST";
constexpr size_t kValueMax = 31;
constexpr int kMaxEntries = 4096;  // bound on a damaged CarNum

std::mutex g_cfgMu;
std::u16string g_path;
CarListMapSink g_mapSink;

const char16_t* const kKeys[7] = {u"GroupName_", u"CarUID_", u"CarID_", u"CarIP_",
                                  u"CarLatitude_", u"Carlongitude_", u"Model_"};

std::u16string Num(int i) { return platform::Utf8ToU16(std::to_string(i)); }

std::u16string Ascii(const char* s) { return platform::Utf8ToU16(s); }

// Key names compare without regard to case, as in the file's format.
std::u16string Folded(std::u16string_view key) {
    std::u16string k(key);
    for (char16_t& c : k)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return k;
}

std::u16string MacText16(const uint8_t* m) { return Ascii(MacText(m).c_str()); }

std::u16string IpText16(const uint8_t* ip) { return Ascii(Ipv4Text(ip).c_str()); }

void ParseIp(const std::u16string& text, uint8_t* out4) {
    in_addr a{};
    if (inet_pton(AF_INET, platform::U16ToUtf8(text).c_str(), &a) == 1) std::memcpy(out4, &a, 4);
    else std::memset(out4, 0xFF, 4);
}

// The file's whole car list and its count in one atomic replacement.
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
    std::u16string count = u"CarNum=" + Num(carNum);
    count.push_back(u'\0');
    return platform::WritePrivateProfileSections({{kCountSection, count}, {kListSection, data}}, path.c_str());
}

// ---- the file's image and its writer ----------------------------------------------
// The car list lives in memory; the writers change the image (a short lock,
// no file work) and one writer thread puts the whole image into the file,
// atomically, a moment after the first change, so a burst of changes costs
// one write. The file is read again only when it changed behind the image.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId&) const = default;
};

FileId IdOf(const std::u16string& path) {
    FileId id;
    struct stat st{};
    if (::stat(platform::U16ToUtf8(path).c_str(), &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr auto kRetryTime = std::chrono::seconds(1);

struct Image {
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false;
    std::u16string path;
    FileId file;  // the file as the image last read or wrote it
    std::vector<std::optional<CarListEntry>> entries;
    int carNum = 0;
    uint64_t changes = 0, saved = 0;
    bool writing = false;
    bool lastWriteOk = true;
    bool run = false;
    uint64_t generation = 0;  // a writer runs while its generation is current
    std::thread writer;

    ~Image() { Stop(); }
    void Stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(mu);
            run = false;
            ++generation;
            t = std::move(writer);
        }
        cv.notify_all();
        if (t.joinable()) t.join();
    }
};
Image& Img() {
    static Image image;
    return image;
}

std::vector<std::optional<CarListEntry>> ReadEntries(const std::u16string& path);

// Writes the image while `lk` holds its lock (released during the write);
// one write at a time.
bool WriteImageLocked(Image& im, std::unique_lock<std::mutex>& lk) {
    im.cv.wait(lk, [&] { return !im.writing; });
    if (im.changes == im.saved) return im.lastWriteOk;
    const uint64_t target = im.changes;
    const auto entries = im.entries;
    const int carNum = im.carNum;
    const std::u16string path = im.path;
    im.writing = true;
    lk.unlock();
    bool ok = false;
    try {
        ok = WriteAll(path, entries, carNum);
    } catch (...) {
        ok = false;
    }
    const FileId id = IdOf(path);
    lk.lock();
    im.writing = false;
    im.lastWriteOk = ok;
    if (ok) {
        im.saved = std::max(im.saved, target);
        if (path == im.path) im.file = id;
    }
    im.cv.notify_all();
    return ok;
}

void WriterLoop(Image& im, uint64_t generation) {
    std::unique_lock<std::mutex> lk(im.mu);
    auto current = [&] { return im.run && im.generation == generation; };
    for (;;) {
        im.cv.wait(lk, [&] { return !current() || im.changes != im.saved; });
        if (!current()) {
            if (im.changes != im.saved) WriteImageLocked(im, lk);  // the last write at the end
            return;
        }
        im.cv.wait_for(lk, kGatherTime, [&] { return !current(); });
        if (!WriteImageLocked(im, lk) && current()) im.cv.wait_for(lk, kRetryTime, [&] { return !current(); });
    }
}

// Brings the image to the file at `path` unless it holds changes of its
// own: the first use, another file, or a file changed behind the image.
void SyncImageLocked(Image& im, std::unique_lock<std::mutex>& lk) {
    const std::u16string path = CarListIniPath();
    if (im.loaded && im.path == path) {
        // Changes on their way to the file: the image is ahead of it.
        if (im.writing || im.changes != im.saved) return;
        if (IdOf(path) == im.file) return;
    } else if (im.loaded && im.changes != im.saved) {
        WriteImageLocked(im, lk);  // the old file gets its changes first
    }
    im.cv.wait(lk, [&] { return !im.writing; });
    im.path = path;
    im.file = IdOf(path);
    im.entries = ReadEntries(path);
    im.carNum = static_cast<int>(im.entries.size());
    im.changes = im.saved;
    im.loaded = true;
}

// A change of the image is done: the writer takes it.
void ChangedLocked(Image& im) {
    ++im.changes;
    if (!im.run) {
        im.run = true;
        im.writer = std::thread([&im, generation = im.generation] { WriterLoop(im, generation); });
    }
    im.cv.notify_all();
}

std::vector<std::optional<CarListEntry>> ReadEntries(const std::u16string& path) {
    int n = static_cast<int>(platform::GetPrivateProfileInt(kCountSection, u"CarNum", 0, path.c_str()));
    n = std::clamp(n, 0, kMaxEntries);
    std::map<std::u16string, std::u16string> values;  // folded key -> first value
    for (auto& [key, value] : platform::GetPrivateProfileSectionValues(kListSection, path.c_str()))
        values.emplace(Folded(key), std::move(value));
    std::vector<std::optional<CarListEntry>> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        CarListEntry e;
        std::u16string* fields[7] = {&e.groupName, &e.carUid,    &e.carId, &e.carIp,
                                     &e.latitude,  &e.longitude, &e.model};
        bool present = false;
        for (int k = 0; k < 7; ++k) {
            auto it = values.find(Folded(kKeys[k] + Num(i)));
            if (it == values.end()) continue;
            present = true;
            *fields[k] = it->second.substr(0, kValueMax);
        }
        if (present) out[static_cast<size_t>(i)] = std::move(e);
    }
    return out;
}

// A row's group is its car's own (by MAC, as registered), so that two cars
// of one id in different groups each keep theirs; the group by name only
// for a car the registry does not know.
CarListEntry EntryOfRow(const CarListItem& row, fleet::FleetModel* model) {
    CarListEntry e;
    std::string name = platform::U16ToUtf8(row.Name);
    std::string group = model ? model->Registry().GetGroupOfMac(row.Mac) : std::string();
    if (group.empty() && model) group = model->GetCarGroup(name);
    e.groupName = platform::Utf8ToU16(group);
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
    AddCarRow(detail::CarListPanel(), mac, carId, ip, lat, lon);
    std::string idUtf8 = platform::U16ToUtf8(carId);
    uint8_t idField[16] = {};
    std::memcpy(idField, idUtf8.data(), std::min<size_t>(idUtf8.size(), 16));
    if (fleet::FleetModel* fleetModel = detail::Fleet()) {
        fleetModel->Registry().SetGroupOfMac(mac, group);
        fleet::CarRecord r;
        r.SetCarId(idField);
        r.SetMac(mac);
        r.SetLongitude(platform::U16ToUtf8(lon));
        r.SetLatitude(platform::U16ToUtf8(lat));
        r.SetModel(platform::U16ToUtf8(model));
        fleetModel->Registry().AddCarToGroup(group, r);
        fleetModel->Events()->SetGeofenceState(fleet::MacToKey(mac), "inside");
    }
    CarListMapSink sink;
    {
        std::lock_guard<std::mutex> g(g_cfgMu);
        sink = g_mapSink;
    }
    if (!lat.empty() && !lon.empty() && sink.offlineMarker) sink.offlineMarker(MacText16(mac), carId, lat, lon, model);
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& s) {
    std::memcpy(field, s.data(), std::min(N, s.size()));
}

// The device table's record of a car the loaders list: its identity and
// its stored position, as a typed status record.
linkproto::CarStatusRecord LoadedRecord(const std::string& idBytes, const std::u16string& model,
                                        const std::string& version, const uint8_t* mac, const uint8_t* ip,
                                        uint8_t codec, uint8_t channels, const std::u16string& latitude,
                                        const std::u16string& longitude) {
    linkproto::CarStatusRecord r{};
    CopyField(r.car.carId, idBytes);
    CopyField(r.car.model, platform::U16ToUtf8(model));
    CopyField(r.car.version, version);
    std::memcpy(r.car.mac, mac, sizeof r.car.mac);
    std::memcpy(r.car.ip, ip, sizeof r.car.ip);
    r.car.codec = codec;
    r.car.channels = channels;
    DegreesToNmea(longitude.c_str(), latitude.c_str(), r.longitude, r.latitude);
    return r;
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

std::vector<std::optional<CarListEntry>> ReadCarListIni() { return ReadEntries(CarListIniPath()); }

bool LoadCarListFromIni() {
    std::vector<std::optional<CarListEntry>> entries;
    {
        // The loader reads the file afresh; the image follows it.
        Image& im = Img();
        std::unique_lock<std::mutex> lk(im.mu);
        if (im.loaded && im.changes != im.saved) WriteImageLocked(im, lk);
        im.loaded = false;
        SyncImageLocked(im, lk);
        entries = im.entries;
    }
    fleet::FleetModel* model = detail::Fleet();
    for (const auto& slot : entries) {
        CarListEntry e = slot.value_or(CarListEntry{});
        std::string idUtf8 = platform::U16ToUtf8(e.carId);
        std::string group = platform::U16ToUtf8(e.groupName);
        if (model) model->SetCarGroup(idUtf8, group);
        uint8_t mac[6] = {};
        fleet::DeviceEntry dev;
        dev.InUse = 1;
        dev.GroupId = -1;
        dev.NdvrRowId = -1;
        dev.StateRowId = -1;
        std::string uid = platform::U16ToUtf8(e.carUid);
        if (uid.empty() || !ParseMacText(uid.c_str(), mac)) {
            // The index keeps its device slot so that file and table agree.
            if (model) model->Devices().AppendDevice(dev);
            continue;
        }
        uint8_t ip[4];
        ParseIp(e.carIp, ip);
        ListLoadedCar(mac, e.carId, ip, e.latitude, e.longitude, e.model, group);

        dev.Record = LoadedRecord(idUtf8, e.model, "Undefine", mac, ip, 1, 8, e.latitude, e.longitude);
        if (model) model->Devices().AppendDevice(dev);
    }
    RepaintMaps(static_cast<int>(entries.size()));
    return true;
}

bool LoadCarListFromDb() {
    std::vector<NDVRRecord> rows;
    SelectAllNDVR(rows);
    fleet::FleetModel* model = detail::Fleet();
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
                if (model) model->SetCarGroup(idBytes, group);
            }
            if (st.Status != 0 && model) model->Devices().SetDeviceOfflineDb(idBytes.c_str());
            lat = st.Latitude;
            lon = st.Longitude;
            ListLoadedCar(mac, idShown, ip, lat, lon, row.Model, group);
        }
        fleet::DeviceEntry dev;
        dev.InUse = 1;
        dev.Record = LoadedRecord(idBytes, row.Model, platform::U16ToUtf8(row.Version), mac, ip,
                                  static_cast<uint8_t>(row.Codec), static_cast<uint8_t>(row.Channels), lat, lon);
        dev.GroupId = row.GId;
        dev.NdvrRowId = row.MId;
        dev.StateRowId = row.SId;
        if (model) model->Devices().AppendDevice(dev);
    }
    RepaintMaps(static_cast<int>(rows.size()));
    return true;
}

namespace {

// The file's entry of a car of the device table.
CarListEntry EntryOfCar(const fleet::DeviceView& view, const std::string& groupName) {
    const fleet::CarStatus car = fleet::CarStatusOf(view.Record);
    CarListEntry e;
    e.groupName = platform::Utf8ToU16(groupName);
    e.carUid = MacText16(car.Mac());
    e.carId = platform::Utf8ToU16(car.CarId());
    e.carIp = IpText16(car.record.car.ip);
    e.model = platform::Utf8ToU16(car.Model());
    if (car.hasFix) {
        e.latitude = Ascii(car.latitudeText);
        e.longitude = Ascii(car.longitudeText);
    }
    return e;
}

} // namespace

bool SaveCarToIni(const linkproto::CarInfo& info, const admin::GisGroupEntry& group) {
    fleet::FleetModel* model = detail::Fleet();
    if (!model) return false;
    const fleet::DeviceTable& devices = model->Devices();
    const int carNum = devices.DeviceHighWater();
    const std::string id = linkproto::GetText(info.carId);
    int slot = devices.FindDevice(info.mac, id.c_str());
    fleet::DeviceView view;
    if (slot < 0 || !devices.GetDeviceEntry(slot, &view)) return false;
    CarListEntry e = EntryOfCar(view, linkproto::GetText(group.GroupName, sizeof group.GroupName));

    Image& im = Img();
    std::unique_lock<std::mutex> lk(im.mu);
    SyncImageLocked(im, lk);
    const int count = std::max({carNum, slot + 1, im.carNum});
    if (static_cast<int>(im.entries.size()) < count) im.entries.resize(static_cast<size_t>(count));
    im.entries[static_cast<size_t>(slot)] = std::move(e);
    im.carNum = count;
    ChangedLocked(im);
    return true;
}

int KeepUnstoredCars() {
    fleet::FleetModel* model = detail::Fleet();
    if (!model) return 0;
    fleet::DeviceTable& devices = model->Devices();
    int kept = 0;
    for (const fleet::DeviceTable::UnstoredCar& u : devices.UnstoredCarsDb()) {
        // The database may be back by now.
        if (devices.StoreRowsDb(u.car, u.groupId)) continue;
        const std::string id = linkproto::GetText(u.car.carId);
        const int slot = devices.FindDevice(u.car.mac, id.c_str());
        fleet::DeviceView view;
        if (slot < 0 || !devices.GetDeviceEntry(slot, &view)) continue;
        CarListEntry e = EntryOfCar(view, model->GetCarGroup(id));
        Image& im = Img();
        std::unique_lock<std::mutex> lk(im.mu);
        SyncImageLocked(im, lk);
        bool present = false;
        for (const auto& old : im.entries)
            present = present || (old && old->carUid == e.carUid && old->carId == e.carId);
        const size_t at = std::max(im.entries.size(), static_cast<size_t>(std::max(im.carNum, 0)));
        if (present || at >= static_cast<size_t>(kMaxEntries)) continue;
        im.entries.resize(at + 1);
        im.entries[at] = std::move(e);
        im.carNum = static_cast<int>(at + 1);
        ChangedLocked(im);
        ++kept;
    }
    return kept;
}

bool DeleteCarFromIni(const uint8_t* mac6, const std::string& carIdUtf8) {
    Image& im = Img();
    std::unique_lock<std::mutex> lk(im.mu);
    SyncImageLocked(im, lk);
    if (im.carNum <= 0) return false;
    const std::u16string id = platform::Utf8ToU16(carIdUtf8);
    for (size_t i = 0; i < im.entries.size(); ++i) {
        const auto& entry = im.entries[i];
        if (!entry || entry->carId != id) continue;
        uint8_t mac[6];
        std::string uid = platform::U16ToUtf8(entry->carUid);
        if (!ParseMacText(uid.c_str(), mac) || std::memcmp(mac, mac6, 6) != 0) continue;
        im.entries.erase(im.entries.begin() + static_cast<std::ptrdiff_t>(i));
        im.carNum = static_cast<int>(im.entries.size());
        ChangedLocked(im);
        return true;
    }
    return false;
}

bool EraseCarKeys(int index) {
    Image& im = Img();
    std::unique_lock<std::mutex> lk(im.mu);
    SyncImageLocked(im, lk);
    if (index < 0 || index >= static_cast<int>(im.entries.size()) || !im.entries[static_cast<size_t>(index)])
        return true;  // nothing to delete
    im.entries[static_cast<size_t>(index)].reset();
    ChangedLocked(im);
    return true;
}

bool SaveCarListToIni() {
    fleet::FleetModel* model = detail::Fleet();
    std::vector<CarListItem> rows = CopyCarRows(detail::CarListPanel());
    std::vector<std::optional<CarListEntry>> entries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].Name[0] != 0) entries[i] = EntryOfRow(rows[i], model);
    Image& im = Img();
    std::unique_lock<std::mutex> lk(im.mu);
    SyncImageLocked(im, lk);
    im.entries = std::move(entries);
    im.carNum = static_cast<int>(rows.size());
    ++im.changes;
    // Written here and now: the program is closing.
    return WriteImageLocked(im, lk);
}

bool FlushCarListIni() {
    Image& im = Img();
    std::unique_lock<std::mutex> lk(im.mu);
    if (!im.loaded) return true;
    return WriteImageLocked(im, lk);
}

void StopCarListWriter() {
    FlushCarListIni();
    Img().Stop();
}

}  // namespace qpevents
