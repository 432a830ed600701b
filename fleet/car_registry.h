// Per-car records kept beside the device table: the car registry (group of
// each car, cars of each group), the event store and the event-type names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "linkproto/protocol.h"

namespace fleet {

// One bit per DVR event kind, as the link codec defines them.
using linkproto::EventTypeBit;
using enum linkproto::EventTypeBit;
// "ALARM", "VLOSS", ...; "NO" for a value that is not one named bit.
const char* EventTypeName(uint32_t bit);

// A MAC as 12 lower-case hexadecimal characters, the key of every per-car map.
std::string MacToKey(const uint8_t* mac6);
// A 16-byte car id field as text (up to its first zero byte).
std::string CarIdText(const uint8_t* field16);

class CarRecord {
public:
    void SetCarId(const uint8_t* field16) { carId_ = CarIdText(field16); }
    void SetMac(const uint8_t* mac6) { mac_ = MacToKey(mac6); }
    void SetLatitude(const std::string& s) { latitude_ = s; }
    void SetLongitude(const std::string& s) { longitude_ = s; }
    void SetModel(const std::string& s) { model_ = s; }
    std::string GetCarId() const { return carId_; }
    std::string GetMac() const { return mac_; }
    std::string GetLatitude() const { return latitude_; }
    std::string GetLongitude() const { return longitude_; }
    std::string GetModel() const { return model_; }
    // Ordered and unique by car id inside a group.
    bool operator<(const CarRecord& o) const { return carId_ < o.carId_; }
private:
    std::string carId_, mac_, latitude_, longitude_, model_;
};

class CarRegistry {
public:
    void SetGroupOfMac(const uint8_t* mac6, const std::string& group);
    std::string GetGroupOfMac(const uint8_t* mac6);
    std::string GetGroupOfKey(const std::string& key);
    void AddCarToGroup(const std::string& group, const CarRecord& record);
    // Whether the car set of the group holds a car of this id.
    bool HasCarInGroup(const std::string& group, const std::string& carId);
    // Enters make()'s record in the car set of the MAC's group (as
    // GetGroupOfMac gives it) unless a car of carId is there, in one hold
    // of the lock.
    template <class Make>
    void AddCarToGroupOfMac(const uint8_t* mac6, const std::string& carId, Make make) {
        const CarRecord probe = Probe(carId);
        std::lock_guard<std::mutex> lk(m_);
        const std::string& group = GroupOfCar[MacToKey(mac6)];
        auto it = CarsOfGroup.find(group);
        if (it != CarsOfGroup.end() && it->second.count(probe) != 0) return;
        CarsOfGroup[group].insert(make());
    }
    std::set<CarRecord> GetCarsOfGroup(const std::string& group);
private:
    // A record that compares as a car of this id (up to 16 bytes, to its
    // first zero byte, as a record's own id is kept).
    static CarRecord Probe(const std::string& carId);
    std::mutex m_;
    std::map<std::string, std::string> GroupOfCar;
    std::map<std::string, std::set<CarRecord>> CarsOfGroup;
};

class EventStore {
public:
    using EventMap = std::map<std::string, std::string>;  // time text -> event text
    // Events kept per car until they are shown and cleared; an older one
    // makes room for a newer, so a car that reports events for hours does
    // not make the program grow.
    static constexpr size_t kMaxEventsPerCar = 100;

    void AddEvent(const std::tm& time, const std::string& key, uint32_t bit, int channel);
    // The event box text of a car: "<event> <time> event\n" per event in time
    // order; empty when the car has none.
    std::string FormatCarEvents(const std::string& key);
    // Shows the car's events through ask (true = OK); OK clears them. The
    // store's lock is not held while ask runs.
    void ShowCarEvents(const std::string& key, const std::function<bool(const std::string&)>& ask);
    void ClearCarEvents(const std::string& key);
    EventMap CopyCarEvents(const std::string& key);
    // Whether the car has events kept (no copy of them).
    bool HasCarEvents(const std::string& key);
    void SetRowMark(const std::string& key, const std::string& mark);
    std::string GetRowMark(const std::string& key);
    void EraseRowMark(const std::string& key);
    void SetGeofenceState(const std::string& key, const std::string& state);
    std::string GetGeofenceState(const std::string& key);
    void ResetAllGeofenceStates();
private:
    std::mutex m_;
    std::map<std::string, EventMap> events_;
    std::map<std::string, std::string> RowMarks;
    std::map<std::string, std::string> geofenceStates_;
};

// What a server passes to a phone notification for one event.
struct DvrEventNotice {
    std::string clipPath;   // clip text of a finished clip, else empty
    std::string carId;
    uint32_t bit = 0;
    int channel = 0;
    std::tm time{};         // report time, UTC
    uint8_t clipFlag = 0;
    uint8_t channelCount = 0;
};

struct StatusReport; // car_status.h

// Turns the event block of a status report into event-store entries; notify
// (server mode only, may be empty) runs for each event after the store's
// lock is released.
void DispatchDvrEvents(const StatusReport& report, EventStore& store,
                       const std::function<void(const DvrEventNotice&)>& notify = {});

}  // namespace fleet
