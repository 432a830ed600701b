#include "fleet/device_table.h"

#include "fleet/record_bytes.h"
#include "platform/kernel.h"

#include <cstring>
#include <memory>

namespace fleet {

namespace {

struct DeviceTable {
    platform::CriticalSection cs;
    std::array<std::unique_ptr<DeviceEntry>, kDeviceSlots> slots;
    int HighWater = 0;
    bool databaseMode = false;
};

DeviceTable& T() {
    static DeviceTable t;
    return t;
}

// Compares a stored car id field with a text: zero-terminated, at most 16.
bool CarIdEquals(const uint8_t* field, const char* text) {
    return std::strncmp(reinterpret_cast<const char*>(field), text, rec::kCarIdSize) == 0;
}

int FindLocked(const uint8_t* mac6, const char* carId) {
    DeviceTable& t = T();
    for (int i = 0; i < t.HighWater; ++i) {
        const DeviceEntry* e = t.slots[i].get();
        if (!e) continue;
        if (std::memcmp(e->Record.data() + rec::kMac, mac6, rec::kMacSize) == 0 &&
            CarIdEquals(e->Record.data() + rec::kCarId, carId))
            return i;
    }
    return -1;
}

// A car id text of at most 16 bytes from a record's field.
std::string IdOf(const uint8_t* record) {
    char id[17] = {};
    std::memcpy(id, record + rec::kCarId, rec::kCarIdSize);
    return id;
}

int PlaceLocked(std::unique_ptr<DeviceEntry> e) {
    DeviceTable& t = T();
    for (int i = 0; i < kDeviceSlots; ++i) {
        if (t.slots[i]) continue;
        t.slots[i] = std::move(e);
        if (t.HighWater < i + 1) t.HighWater = i + 1;
        return i;
    }
    return -1;
}

int FreeSlotLocked() {
    for (int i = 0; i < kDeviceSlots; ++i)
        if (!T().slots[i]) return i;
    return -1;
}

// Position texts compare up to their first zero byte or their field's end.
bool FieldDiffers(const uint8_t* a, const uint8_t* b, size_t size) {
    return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                        size) != 0;
}

}  // namespace

void SetDeviceDatabaseMode(bool on) {
    platform::CsLock lk(T().cs);
    T().databaseMode = on;
}

bool DeviceDatabaseMode() {
    platform::CsLock lk(T().cs);
    return T().databaseMode;
}

int DeviceHighWater() {
    platform::CsLock lk(T().cs);
    return T().HighWater;
}

int FindDevice(const uint8_t* mac6, const char* carId) {
    if (!mac6 || !carId) return -1;
    platform::CsLock lk(T().cs);
    return FindLocked(mac6, carId);
}

int FindDeviceBySocket(int32_t socket) {
    platform::CsLock lk(T().cs);
    for (int i = 0; i < kDeviceSlots; ++i)
        if (T().slots[i] && T().slots[i]->Socket == socket) return i;
    return -1;
}

namespace detail {
int LoginDevice(int32_t socket, const uint8_t* carInfo, int32_t groupId, bool keepAliveAndRows,
                void (*onNew)(DeviceEntry&, void*), void* ctx) {
    if (!carInfo) return -1;
    const std::string id = IdOf(carInfo);
    platform::CsLock lk(T().cs);
    const int slot = FindLocked(carInfo + rec::kMac, id.c_str());
    if (slot < 0) {
        if (FreeSlotLocked() < 0) return -1;
        auto e = std::make_unique<DeviceEntry>();
        e->Socket = socket;
        e->GroupId = groupId;
        e->Fresh = 1;
        std::memcpy(e->Record.data(), carInfo, rec::kCarInfoSize);
        DeviceEntry& ref = *e;
        PlaceLocked(std::move(e));
        if (onNew) onNew(ref, ctx);
        return 1;
    }
    DeviceEntry& e = *T().slots[slot];
    e.Socket = socket;
    e.LastTick = 0;
    e.TickDelta = 0;
    e.GroupId = groupId;
    e.Fresh = 1;
    if (!keepAliveAndRows) {
        e.Alive = 0;
        e.NdvrRowId = -1;
        e.StateRowId = -1;
    }
    std::memcpy(e.Record.data(), carInfo, rec::kCarInfoSize);
    return 0;
}
void SetDeviceRows(const uint8_t* record, int32_t ndvrRowId, int32_t stateRowId) {
    if (!record) return;
    const std::string id = IdOf(record);
    platform::CsLock lk(T().cs);
    const int slot = FindLocked(record + rec::kMac, id.c_str());
    if (slot < 0) return;
    T().slots[slot]->NdvrRowId = ndvrRowId;
    T().slots[slot]->StateRowId = stateRowId;
}
}  // namespace detail

int AddDevice(int32_t socket, const uint8_t* carInfo, int32_t groupId) {
    return detail::LoginDevice(socket, carInfo, groupId, false, nullptr, nullptr);
}

bool UpdateDeviceIfChanged(const uint8_t* record, size_t length, int32_t socket) {
    if (!record || length == 0 || socket == -1) return false;
    if (length < rec::kRecordSize) return false;
    const std::string id = IdOf(record);
    if (id.empty()) return false;
    bool writeDb = false, updated = false;
    int32_t groupId = -1;
    {
        platform::CsLock lk(T().cs);
        const int slot = FindLocked(record + rec::kMac, id.c_str());
        if (slot < 0) return false;
        DeviceEntry& e = *T().slots[slot];
        const uint8_t* old = e.Record.data();
        const bool changed =
            FieldDiffers(old + rec::kLatitude, record + rec::kLatitude, rec::kLatitudeSize) ||
            FieldDiffers(old + rec::kLongitude, record + rec::kLongitude, rec::kLongitudeSize) ||
            rec::U16(old + rec::kSpeed) != rec::U16(record + rec::kSpeed);
        // A car without its rows (the database was away at its login)
        // writes each report until they are stored.
        const bool rowsMissing = T().databaseMode && e.NdvrRowId <= 0;
        updated = changed || old[rec::kConnection] != record[rec::kConnection] || e.Fresh == 1;
        if (!updated && !rowsMissing) return false;
        std::memcpy(e.Record.data() + rec::kCarInfoSize, record + rec::kCarInfoSize,
                    rec::kRecordSize - rec::kCarInfoSize);
        e.Fresh = 0;
        writeDb = T().databaseMode;
        groupId = rowsMissing ? e.GroupId : -1;
    }
    // The database write runs after the table's lock is released.
    if (writeDb) UpdateDeviceStateDb(record, groupId);
    return updated;
}

void UpdateDeviceStatus(uint32_t tick, const uint8_t* record, size_t length, int32_t socket) {
    if (!record || length == 0 || socket == -1) return;
    if (length < rec::kRecordSize) return;
    const std::string id = IdOf(record);
    if (id.empty()) return;
    platform::CsLock lk(T().cs);
    const int slot = FindLocked(record + rec::kMac, id.c_str());
    if (slot < 0) {
        auto e = std::make_unique<DeviceEntry>();
        e->Socket = socket;
        e->LastTick = tick;
        e->Alive = 1;
        std::memcpy(e->Record.data(), record, rec::kRecordSize);
        PlaceLocked(std::move(e));  // nothing when full
        return;
    }
    DeviceEntry& e = *T().slots[slot];
    e.TickDelta = tick - e.LastTick;
    e.LastTick = tick;
    e.Alive = 1;
    std::memcpy(e.Record.data(), record, rec::kRecordSize);
}

void AppendDevice(const DeviceEntry& entry) {
    platform::CsLock lk(T().cs);
    PlaceLocked(std::make_unique<DeviceEntry>(entry));
}

bool RemoveDeviceByName(const char* carId) {
    if (!carId) return false;
    platform::CsLock lk(T().cs);
    DeviceTable& t = T();
    for (int i = 0; i < t.HighWater; ++i) {
        if (t.slots[i] && CarIdEquals(t.slots[i]->Record.data() + rec::kCarId, carId)) {
            t.slots[i].reset();
            return true;
        }
    }
    return false;
}

bool GetDeviceEntry(int slot, DeviceView* out) {
    if (slot == -1) return false;
    if (slot < 0 || slot >= kDeviceSlots || !out) return true;
    platform::CsLock lk(T().cs);
    if (const DeviceEntry* e = T().slots[slot].get()) {
        out->TickDelta = e->TickDelta;
        out->Record = e->Record;
    }
    return true;
}

bool GetAllDeviceEntries(int* inCapacityOutCount, DeviceView* views, uint32_t* ticks) {
    if (!inCapacityOutCount) return false;
    const int capacity = *inCapacityOutCount;
    int n = 0;
    platform::CsLock lk(T().cs);
    for (int i = 0; i < kDeviceSlots; ++i) {
        const DeviceEntry* e = T().slots[i].get();
        if (!e) continue;
        if (n >= capacity || !views || !ticks) {
            *inCapacityOutCount = capacity;
            return false;
        }
        views[n].TickDelta = e->TickDelta;
        views[n].Record = e->Record;
        ticks[n] = e->LastTick;
        ++n;
    }
    *inCapacityOutCount = n;
    return true;
}

int IsDeviceAlive(int slot) {
    if (slot == -1) return -1;
    if (slot < 0 || slot >= kDeviceSlots) return 0;
    platform::CsLock lk(T().cs);
    const DeviceEntry* e = T().slots[slot].get();
    return (e && e->Alive == 1) ? 1 : 0;
}

int32_t DeviceSocket(int slot) {
    if (slot < 0 || slot >= kDeviceSlots) return -1;
    platform::CsLock lk(T().cs);
    const DeviceEntry* e = T().slots[slot].get();
    return e ? e->Socket : -1;
}

void SetDeviceAlive(int slot) {
    if (slot < 0 || slot >= kDeviceSlots) return;
    platform::CsLock lk(T().cs);
    if (DeviceEntry* e = T().slots[slot].get()) e->Alive = 1;
}

int ClearDeviceAlive(int slot) {
    if (slot < 0) return -1;
    if (slot >= kDeviceSlots) return 0;
    platform::CsLock lk(T().cs);
    if (DeviceEntry* e = T().slots[slot].get()) e->Alive = 0;
    return 0;
}

void FreeAllDevices() {
    platform::CsLock lk(T().cs);
    for (auto& s : T().slots) s.reset();
    T().HighWater = 0;  // every slot is empty again
}

std::string MakeStreamUrl(const uint8_t* carInfo, const std::string& serverIpAnsi) {
    if (!carInfo) return {};
    std::string server = serverIpAnsi.substr(0, 19);
    char hex[64] = {};
    const uint8_t* m = carInfo + rec::kMac;
    int p = std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3],
                          m[4], m[5]);
    for (int i = 0; i < 8; ++i) p += std::snprintf(hex + p, sizeof hex - p, "%02X", carInfo[i]);
    std::string url = "rtsp://" + server + "/" + hex;
    if (url.size() > 59) url.resize(59);  // 60-byte buffer with its terminator
    return url;
}

}  // namespace fleet
