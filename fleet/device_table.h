// The process-wide table of the cars the program knows: 256 slots under one
// lock, a car identified by its MAC and car id. Readers get copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fleet {

constexpr int kDeviceSlots = 256;
using StatusBytes = std::array<uint8_t, 108>;  // a car's status record

struct DeviceEntry {
    int32_t InUse = 1;
    uint32_t LastTick = 0;
    uint32_t TickDelta = 0;
    StatusBytes Record{};
    int32_t Socket = 0;
    int32_t GroupId = 0;
    int32_t NdvrRowId = -1;
    int32_t StateRowId = -1;
    uint8_t Alive = 0;
    uint8_t Fresh = 0;
};

struct DeviceView {
    uint32_t TickDelta = 0;
    StatusBytes Record{};
};

// Whether the database keeps the cars' rows; set once at start.
void SetDeviceDatabaseMode(bool on);
bool DeviceDatabaseMode();

int FindDevice(const uint8_t* mac6, const char* carId);
int FindDeviceBySocket(int32_t socket);
// carInfo: the 56-byte identity of the car. 1 added, 0 refreshed, -1 full.
int AddDevice(int32_t socket, const uint8_t* carInfo, int32_t groupId);
bool UpdateDeviceIfChanged(const uint8_t* record, size_t length, int32_t socket);
void UpdateDeviceStatus(uint32_t tick, const uint8_t* record, size_t length, int32_t socket);
void AppendDevice(const DeviceEntry& entry);
bool RemoveDeviceByName(const char* carId);
bool GetDeviceEntry(int slot, DeviceView* out);
bool GetAllDeviceEntries(int* inCapacityOutCount, DeviceView* views, uint32_t* ticks);
int IsDeviceAlive(int slot);
// The link of the car in slot, or -1 for an empty or unknown slot.
int32_t DeviceSocket(int slot);
void SetDeviceAlive(int slot);
int ClearDeviceAlive(int slot);
void FreeAllDevices();
// Number of slots the scans look at: one past the highest slot ever used.
int DeviceHighWater();

// Database variants (need the open connection; see device_table_db.cpp).
bool AddDeviceDb(int32_t socket, const uint8_t* carInfo, int32_t groupId);
// Stores the record's state in the car's StateTable row. A car whose rows
// could not be stored when it logged in (the database was away) gets them
// here, in groupId, once the database takes them (groupId -1: not so).
bool UpdateDeviceStateDb(const uint8_t* record, int32_t groupId = -1);
bool SetDeviceOfflineDb(const char* carId);
// "rtsp://<server>/<MAC hex><first 8 car id bytes hex>" for the server text.
std::string MakeStreamUrl(const uint8_t* carInfo, const std::string& serverIpAnsi);

namespace detail {
// Shared by the plain and database login paths. Places or refreshes the
// entry under the table's lock; onNew runs inside that hold for a new entry
// (slot passed) so its row ids are set before anyone sees it. Returns
// 1 added, 0 refreshed, -1 full.
int LoginDevice(int32_t socket, const uint8_t* carInfo, int32_t groupId, bool keepAliveAndRows,
                void (*onNew)(DeviceEntry&, void*), void* ctx);
// Notes the database rows of the car named by record (its MAC and car id).
void SetDeviceRows(const uint8_t* record, int32_t ndvrRowId, int32_t stateRowId);
}  // namespace detail

}  // namespace fleet
