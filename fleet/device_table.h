// The table of the cars the program knows: 256 slots under one lock, a car
// identified by its MAC and car id. The program's table is its fleet
// model's (FleetModel::Devices). Readers get copies; records come in as
// the link codec's typed records, decoded where they arrived.
#pragma once

#include "linkproto/protocol.h"
#include "platform/kernel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fleet {

constexpr int kDeviceSlots = 256;

struct DeviceEntry {
    int32_t InUse = 1;
    uint32_t LastTick = 0;
    uint32_t TickDelta = 0;
    linkproto::CarStatusRecord Record{}; // its `car` is the car's identity
    int32_t Socket = 0;
    int32_t GroupId = 0;
    int32_t NdvrRowId = -1;
    int32_t StateRowId = -1;
    uint8_t Alive = 0;
    uint8_t Fresh = 0;
};

struct DeviceView {
    uint32_t TickDelta = 0;
    linkproto::CarStatusRecord Record{};
};

// Threads: every operation may be called from any thread. One lock guards
// the slots, the high-water mark and every entry's fields; each operation's
// lookup and its change belong to one hold. It is always the innermost
// lock: nothing calls out while it is held, except the row inserts of a
// new car in AddDeviceDb. The other database writes run after it is
// released.
class DeviceTable {
public:
    DeviceTable();
    ~DeviceTable();
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // Whether the database keeps the cars' rows; set once at start.
    void SetDeviceDatabaseMode(bool on);
    bool DeviceDatabaseMode() const;

    int FindDevice(const uint8_t* mac6, const char* carId) const;
    int FindDeviceBySocket(int32_t socket) const;
    // Whether the car of link `socket` (its first slot) has the MAC and car
    // id of `car`; true when no slot holds the link. One look under the lock.
    bool LinkCarIs(int32_t socket, const linkproto::CarInfo& car) const;
    // 1 added, 0 refreshed, -1 full.
    int AddDevice(int32_t socket, const linkproto::CarInfo& car, int32_t groupId);
    bool UpdateDeviceIfChanged(const linkproto::CarStatusRecord& record, int32_t socket);
    void UpdateDeviceStatus(uint32_t tick, const linkproto::CarStatusRecord& record, int32_t socket);
    void AppendDevice(const DeviceEntry& entry);
    bool RemoveDeviceByName(const char* carId);
    bool GetDeviceEntry(int slot, DeviceView* out) const;
    bool GetAllDeviceEntries(int* inCapacityOutCount, DeviceView* views, uint32_t* ticks) const;
    int IsDeviceAlive(int slot) const;
    // The link of the car in slot, or -1 for an empty or unknown slot.
    int32_t DeviceSocket(int slot) const;
    void SetDeviceAlive(int slot);
    int ClearDeviceAlive(int slot);
    void FreeAllDevices();
    // Number of slots the scans look at: one past the highest slot ever used.
    int DeviceHighWater() const;

    // Database side (needs the open connection; see device_table_db.cpp).
    bool AddDeviceDb(int32_t socket, const linkproto::CarInfo& car, int32_t groupId);
    // Stores the record's state in the car's StateTable row. A car whose rows
    // could not be stored when it logged in (the database was away) gets them
    // here, in groupId, once the database takes them (groupId -1: not so).
    bool UpdateDeviceStateDb(const linkproto::CarStatusRecord& record, int32_t groupId = -1);
    bool SetDeviceOfflineDb(const char* carId) const;
    // The cars whose rows are not stored (they came while the database was
    // away and have not reported since it is back), with their group ids.
    struct UnstoredCar {
        linkproto::CarInfo car{};
        int32_t groupId = -1;
    };
    std::vector<UnstoredCar> UnstoredCarsDb() const;
    // Stores such a car's rows now; true when they are stored.
    bool StoreRowsDb(const linkproto::CarInfo& car, int32_t groupId);

private:
    // Shared by the plain and database login paths. Places or refreshes the
    // entry under the lock; onNew runs inside that hold for a new entry so
    // its row ids are set before anyone sees it. 1 added, 0 refreshed,
    // -1 full.
    int LoginDevice(int32_t socket, const linkproto::CarInfo& car, int32_t groupId, bool keepAliveAndRows,
                    void (*onNew)(DeviceEntry&, void*), void* ctx);
    // Notes the database rows of the car (its MAC and car id).
    void SetDeviceRows(const linkproto::CarInfo& car, int32_t ndvrRowId, int32_t stateRowId);
    int FindLocked(const uint8_t* mac6, const char* carId) const;
    int PlaceLocked(std::unique_ptr<DeviceEntry> e);
    int FreeSlotLocked() const;

    mutable platform::CriticalSection cs_;
    std::array<std::unique_ptr<DeviceEntry>, kDeviceSlots> slots_;
    // Each slot's link and MAC beside the entries, so that the lookups of
    // every report scan a few kilobytes in a row rather than every entry:
    // set where a slot is filled, its link where the link changes, cleared
    // where it is emptied. A slot's MAC never changes while it is filled.
    struct SlotKey {
        int32_t socket = 0;
        uint8_t mac[6] = {};
        bool used = false;
    };
    std::array<SlotKey, kDeviceSlots> keys_{};
    int highWater_ = 0;
    bool databaseMode_ = false;
};

// "rtsp://<server>/<MAC hex><first 8 car id bytes hex>" for the server text.
std::string MakeStreamUrl(const linkproto::CarInfo& car, const std::string& serverIpAnsi);

}  // namespace fleet
