/*
 * Keeps the known cars in fixed slots, each an owned entry paired with a small key holding its
 * link and MAC. Lookups by car compare the keys first and open an entry only to check the car id.
 * A login places or refreshes an entry; later reports find it again and store their status, and a
 * changed report also goes to the database once the lock is released. The helpers ending in Locked
 * expect the caller to hold the lock, and an entry and its key must change within the same hold.
 */
#include "fleet/device_table.h"

#include "platform/kernel.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace fleet {

namespace {

using linkproto::CarInfo;
using linkproto::CarStatusRecord;

// Compares a stored car id field with a text: zero-terminated, at most 16.
bool CarIdEquals(const char (&field)[sizeof CarInfo::carId], const char* text) {
    // The bound lets a field filled to its last byte, with no terminator, compare correctly; a
    // longer text matches on its first sizeof field bytes.
    return std::strncmp(field, text, sizeof field) == 0;
}

// The car id text of an identity, at most 16 bytes.
std::string IdOf(const CarInfo& car) {
    return linkproto::GetText(car.carId);
}

// Position texts compare up to their first zero byte or their field's end.
template <size_t N>
bool FieldDiffers(const char (&a)[N], const char (&b)[N]) {
    // Bytes after the terminator are ignored, so leftovers behind an equal text do not count as a
    // change.
    return std::strncmp(a, b, N) != 0;
}

// The status part of a record: everything after the car's identity.
void CopyStatus(CarStatusRecord& to, const CarStatusRecord& from) {
    // The copy starts at sizeof(CarInfo), which skips the identity only while car is the first
    // member.
    static_assert(offsetof(CarStatusRecord, car) == 0);
    constexpr size_t kIdentity = sizeof(CarInfo);
    std::memcpy(reinterpret_cast<uint8_t*>(&to) + kIdentity,
                reinterpret_cast<const uint8_t*>(&from) + kIdentity, sizeof(CarStatusRecord) - kIdentity);
}

} // namespace

DeviceTable::DeviceTable() = default;
DeviceTable::~DeviceTable() = default;

// Returns the lowest matching slot. Emptied slots below the high-water mark are passed over by
// their cleared key.
int DeviceTable::FindLocked(const uint8_t* mac6, const char* carId) const {
    for (int i = 0; i < highWater_; ++i) {
        const SlotKey& k = keys_[size_t(i)];
        if (!k.used || std::memcmp(k.mac, mac6, sizeof k.mac) != 0) continue;
        const DeviceEntry* e = slots_[i].get();
        if (e && CarIdEquals(e->Record.car.carId, carId)) return i;
    }
    return -1;
}

// Fills the lowest empty slot, so gaps are reused before the scanned range grows. When the table
// is full, the entry is destroyed with the parameter and -1 returned.
int DeviceTable::PlaceLocked(std::unique_ptr<DeviceEntry> e) {
    for (int i = 0; i < kDeviceSlots; ++i) {
        if (slots_[i]) continue;
        SlotKey& k = keys_[size_t(i)];
        // The key is taken from the entry before the move below, which leaves e null.
        k.socket = e->Socket;
        std::memcpy(k.mac, e->Record.car.mac, sizeof k.mac);
        k.used = true;
        slots_[i] = std::move(e);
        // Filling slot 4 of an empty table makes this 5; refilling slot 2 later leaves it at 5.
        if (highWater_ < i + 1) highWater_ = i + 1;
        return i;
    }
    return -1;
}

int DeviceTable::FreeSlotLocked() const {
    for (int i = 0; i < kDeviceSlots; ++i)
        if (!slots_[i]) return i;
    return -1;
}

void DeviceTable::SetDeviceDatabaseMode(bool on) {
    platform::CsLock lk(cs_);
    databaseMode_ = on;
}

bool DeviceTable::DeviceDatabaseMode() const {
    platform::CsLock lk(cs_);
    return databaseMode_;
}

int DeviceTable::DeviceHighWater() const {
    platform::CsLock lk(cs_);
    return highWater_;
}

int DeviceTable::FindDevice(const uint8_t* mac6, const char* carId) const {
    if (!mac6 || !carId) return -1;
    platform::CsLock lk(cs_);
    return FindLocked(mac6, carId);
}

// Reads the keys alone, so it finds a car only if its key's link was updated along with the entry.
// The lowest slot wins when several share a link.
int DeviceTable::FindDeviceBySocket(int32_t socket) const {
    platform::CsLock lk(cs_);
    for (int i = 0; i < kDeviceSlots; ++i)
        if (keys_[size_t(i)].used && keys_[size_t(i)].socket == socket) return i;
    return -1;
}

bool DeviceTable::LinkCarIs(int32_t socket, const linkproto::CarInfo& car) const {
    platform::CsLock lk(cs_);
    for (int i = 0; i < kDeviceSlots; ++i) {
        if (!keys_[size_t(i)].used || keys_[size_t(i)].socket != socket) continue;
        const DeviceEntry* e = slots_[i].get();
        if (!e) continue;
        const linkproto::CarInfo& held = e->Record.car;
        // The full id fields are compared, including bytes after a terminator, unlike the text
        // comparison in FindLocked.
        return std::memcmp(held.mac, car.mac, sizeof held.mac) == 0 &&
               std::memcmp(held.carId, car.carId, sizeof held.carId) == 0;
    }
    return true;
}

int DeviceTable::LoginDevice(int32_t socket, const CarInfo& car, int32_t groupId, bool keepAliveAndRows,
                             void (*onNew)(DeviceEntry&, void*), void* ctx) {
    const std::string id = IdOf(car);
    platform::CsLock lk(cs_);
    const int slot = FindLocked(car.mac, id.c_str());
    if (slot < 0) {
        // Checked under the same hold as the placing below, which therefore finds a slot.
        if (FreeSlotLocked() < 0) return -1;
        auto e = std::make_unique<DeviceEntry>();
        e->Socket = socket;
        e->GroupId = groupId;
        e->Fresh = 1;
        e->Record.car = car;
        // The reference stays valid after the move, since only the pointer changes hands and the
        // entry stays where it is.
        DeviceEntry& ref = *e;
        PlaceLocked(std::move(e));
        if (onNew) onNew(ref, ctx);
        return 1;
    }
    DeviceEntry& e = *slots_[slot];
    e.Socket = socket;
    // The link is held twice; without this line, lookups by socket would still find the car under
    // its old link.
    keys_[size_t(slot)].socket = socket;
    // With the last tick at 0, the next UpdateDeviceStatus stores its whole tick as the delta:
    // tick 5000 gives 5000.
    e.LastTick = 0;
    e.TickDelta = 0;
    e.GroupId = groupId;
    // Makes the next UpdateDeviceIfChanged accept its report even when position and speed are the
    // same.
    e.Fresh = 1;
    if (!keepAliveAndRows) {
        e.Alive = 0;
        e.NdvrRowId = -1;
        e.StateRowId = -1;
    }
    e.Record.car = car;
    return 0;
}

// Looks the car up again instead of taking a slot number, because the database work ran without
// the lock and the car may have gone; then nothing is stored.
void DeviceTable::SetDeviceRows(const CarInfo& car, int32_t ndvrRowId, int32_t stateRowId) {
    const std::string id = IdOf(car);
    platform::CsLock lk(cs_);
    const int slot = FindLocked(car.mac, id.c_str());
    if (slot < 0) return;
    slots_[slot]->NdvrRowId = ndvrRowId;
    slots_[slot]->StateRowId = stateRowId;
}

int DeviceTable::AddDevice(int32_t socket, const CarInfo& car, int32_t groupId) {
    return LoginDevice(socket, car, groupId, false, nullptr, nullptr);
}

// The result says whether the report counted as an update, not whether the database was written:
// an unchanged report of a car with missing rows is written, yet returns false.
bool DeviceTable::UpdateDeviceIfChanged(const CarStatusRecord& record, int32_t socket) {
    if (socket == -1) return false;
    const std::string id = IdOf(record.car);
    if (id.empty()) return false;
    bool writeDb = false, updated = false;
    int32_t groupId = -1;
    {
        platform::CsLock lk(cs_);
        const int slot = FindLocked(record.car.mac, id.c_str());
        if (slot < 0) return false;
        DeviceEntry& e = *slots_[slot];
        const CarStatusRecord& old = e.Record;
        const bool changed = FieldDiffers(old.latitude, record.latitude) ||
                             FieldDiffers(old.longitude, record.longitude) || old.speed != record.speed;
        // A car without its rows (the database was away at its login)
        // writes each report until they are stored.
        const bool rowsMissing = databaseMode_ && e.NdvrRowId <= 0;
        updated = changed || old.connection != record.connection || e.Fresh == 1;
        if (!updated && !rowsMissing) return false;
        // The identity stored at login stays; only the status is replaced.
        CopyStatus(e.Record, record);
        e.Fresh = 0;
        writeDb = databaseMode_;
        // A group id is passed only when rows are missing; -1 keeps UpdateDeviceStateDb from
        // inserting any.
        groupId = rowsMissing ? e.GroupId : -1;
    }
    // The database write runs after the table's lock is released.
    if (writeDb) UpdateDeviceStateDb(record, groupId);
    return updated;
}

// Unlike UpdateDeviceIfChanged, this adds a car it does not find, and replaces the whole record of
// one it does.
void DeviceTable::UpdateDeviceStatus(uint32_t tick, const CarStatusRecord& record, int32_t socket) {
    if (socket == -1) return;
    const std::string id = IdOf(record.car);
    if (id.empty()) return;
    platform::CsLock lk(cs_);
    const int slot = FindLocked(record.car.mac, id.c_str());
    if (slot < 0) {
        auto e = std::make_unique<DeviceEntry>();
        e->Socket = socket;
        e->LastTick = tick;
        e->Alive = 1;
        e->Record = record;
        PlaceLocked(std::move(e));  // nothing when full
        return;
    }
    DeviceEntry& e = *slots_[slot];
    // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    e.TickDelta = tick - e.LastTick;
    e.LastTick = tick;
    e.Alive = 1;
    e.Record = record;
}

void DeviceTable::AppendDevice(const DeviceEntry& entry) {
    platform::CsLock lk(cs_);
    PlaceLocked(std::make_unique<DeviceEntry>(entry));
}

// Matches by car id alone and removes only the lowest such slot, whatever its MAC.
bool DeviceTable::RemoveDeviceByName(const char* carId) {
    if (!carId) return false;
    platform::CsLock lk(cs_);
    for (int i = 0; i < highWater_; ++i) {
        if (slots_[i] && CarIdEquals(slots_[i]->Record.car.carId, carId)) {
            slots_[i].reset();
            // Cleared with the entry, or the scans by link would still report the emptied slot.
            keys_[size_t(i)] = SlotKey{};
            return true;
        }
    }
    return false;
}

// Only slot -1 gives false. For an empty or out-of-range slot the result is true and out is left
// untouched, so callers should initialize it.
bool DeviceTable::GetDeviceEntry(int slot, DeviceView* out) const {
    if (slot == -1) return false;
    if (slot < 0 || slot >= kDeviceSlots || !out) return true;
    platform::CsLock lk(cs_);
    if (const DeviceEntry* e = slots_[slot].get()) {
        out->TickDelta = e->TickDelta;
        out->Record = e->Record;
    }
    return true;
}

bool DeviceTable::GetAllDeviceEntries(int* inCapacityOutCount, DeviceView* views, uint32_t* ticks) const {
    if (!inCapacityOutCount) return false;
    const int capacity = *inCapacityOutCount;
    int n = 0;
    platform::CsLock lk(cs_);
    for (int i = 0; i < kDeviceSlots; ++i) {
        const DeviceEntry* e = slots_[i].get();
        if (!e) continue;
        // Reached only when another car needs room. With capacity 2 and three cars, two views are
        // filled, the count stays 2 and the result is false; an empty table succeeds even with
        // null arrays.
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

int DeviceTable::IsDeviceAlive(int slot) const {
    if (slot == -1) return -1;
    if (slot < 0 || slot >= kDeviceSlots) return 0;
    platform::CsLock lk(cs_);
    const DeviceEntry* e = slots_[slot].get();
    return (e && e->Alive == 1) ? 1 : 0;
}

int32_t DeviceTable::DeviceSocket(int slot) const {
    if (slot < 0 || slot >= kDeviceSlots) return -1;
    platform::CsLock lk(cs_);
    const DeviceEntry* e = slots_[slot].get();
    return e ? e->Socket : -1;
}

void DeviceTable::SetDeviceAlive(int slot) {
    if (slot < 0 || slot >= kDeviceSlots) return;
    platform::CsLock lk(cs_);
    if (DeviceEntry* e = slots_[slot].get()) e->Alive = 1;
}

// Negative slots give -1; others give 0, even when the slot is empty or past the end.
int DeviceTable::ClearDeviceAlive(int slot) {
    if (slot < 0) return -1;
    if (slot >= kDeviceSlots) return 0;
    platform::CsLock lk(cs_);
    if (DeviceEntry* e = slots_[slot].get()) e->Alive = 0;
    return 0;
}

void DeviceTable::FreeAllDevices() {
    platform::CsLock lk(cs_);
    for (auto& s : slots_) s.reset();
    keys_.fill(SlotKey{});
    highWater_ = 0; // every slot is empty again
}

std::string MakeStreamUrl(const CarInfo& car, const std::string& serverIpAnsi) {
    // With 19 server bytes the longest address is 7 + 19 + 1 + 28 = 55 characters, within the
    // limit applied at the end.
    std::string server = serverIpAnsi.substr(0, 19);
    char hex[64] = {};
    const uint8_t* m = car.mac;
    // p counts the digits so far: 12 after the MAC, then two per id byte up to 28.
    int p = std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    // The first 8 bytes of the car id field, the zeros after a shorter id included.
    for (int i = 0; i < 8; ++i)
        p += std::snprintf(hex + p, sizeof hex - p, "%02X", static_cast<uint8_t>(car.carId[i]));
    std::string url = "rtsp://" + server + "/" + hex;
    if (url.size() > 59) url.resize(59);  // 60-byte buffer with its terminator
    return url;
}

}  // namespace fleet
