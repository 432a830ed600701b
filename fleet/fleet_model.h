// The program's fleet: the stores that say what the program knows about
// each car, reached through one object that the program creates at start
// and hands to the network-event handlers and the windows.
//
//  - the device table (device_table.h: the table of the cars and their
//    last records, with their database rows),
//  - the car registry (group of each car, cars of each group),
//  - the event store (events per car, row marks, geofence states),
//  - the login map (cars logged in on this server) and the group map (group
//    of each car by its car id).
//
// A status report is decoded once into a CarStatus (car_status.h); the
// handlers give it to TakeStatusReport, which brings the stores up to date,
// and then to ShowCar, which hands the same value to the observers: the car
// list, which sets the row, sends the map marker and hands the report to the
// geofence check, in that order, on the user-interface thread.
//
// Threads: every operation may be called from any thread. Observers are
// called on the caller's thread, inside the event handler's lock: they
// queue what they need and never wait for the user-interface thread.
#pragma once

#include "fleet/car_registry.h"
#include "fleet/car_status.h"
#include "fleet/device_table.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fleet {

// Which map marker a car's change sends once its row is set (ordered: a
// change that replaces another keeps the larger).
enum class CarMarker { None, IfSelected, Always };

// How a car's status shows on the car list and the map.
struct CarView {
    enum Kind {
        Report,     // the row shows the status (added with `value` when new)
        FenceOnly,  // an online report that changes nothing on the list: the geofence check only
        Offline,    // the row shows the car offline
    } kind = Report;
    int value = 1;       // Report: a new row's state and the play value
    bool online = true;  // Report: the car is online (the report also goes to the geofence check)
    CarMarker marker = CarMarker::None;
};

class FleetObserver {
public:
    virtual ~FleetObserver() = default;
    virtual void OnCarShown(const CarStatus& status, const CarView& view) = 0;
};

// What TakeStatusReport did with a report.
struct StatusOutcome {
    // The record names another car than the one logged in on this link:
    // nothing was changed.
    bool foreign = false;
    // The car's position, speed or connection changed, or this is its first
    // report since it logged in (the table and its database row now hold it).
    bool updated = false;
    // The report carried events: the alarm line is written and the events
    // are in the store.
    bool events = false;
};

class FleetModel {
public:
    FleetModel();
    ~FleetModel();
    FleetModel(const FleetModel&) = delete;
    FleetModel& operator=(const FleetModel&) = delete;

    // The device table (its own lock; see device_table.h).
    DeviceTable& Devices() { return devices_; }
    const DeviceTable& Devices() const { return devices_; }
    CarRegistry& Registry() { return registry_; }
    // The event store (never null; shared so a reader may keep it a while).
    std::shared_ptr<EventStore> Events() const { return events_; }

    // The login map: a text ("on") per car logged in on this server, keyed
    // by MacToKey. Its size is the server's count of online cars.
    void SetMacText(const uint8_t* mac6, const std::string& text);
    void EraseMacText(const uint8_t* mac6);
    int MacTextCount() const;

    // The group map: car id (8-bit text) to group name. GetCarGroup gives at
    // most 63 bytes, empty when the car has none.
    void SetCarGroup(const std::string& carId, const std::string& group);
    std::string GetCarGroup(const std::string& carId) const;

    // A server's status report on link `socket`, through the device table,
    // the car registry, the alarm line of the per-car event log and the
    // event store in one pass. notify (may be empty) runs once per event,
    // after the store's lock is released.
    StatusOutcome TakeStatusReport(int32_t socket, const StatusReport& report,
                                   const std::function<void(const DvrEventNotice&)>& notify);
    // Enters the car in its group's car set (the registry's group of its
    // MAC; id, MAC and position in decimal degrees). A car already there
    // keeps its record.
    void NoteCarInRegistry(const CarStatus& status);
    // True when link `socket` has no car in the device table, or its car is
    // the one the status names (MAC and car id).
    bool ReportBelongsToLink(int32_t socket, const CarStatus& status) const;

    // The observers (the car list). RemoveObserver returns once no call to
    // the observer runs any more.
    void AddObserver(FleetObserver* observer);
    void RemoveObserver(FleetObserver* observer);
    // Hands a car's status to every observer.
    void ShowCar(const CarStatus& status, const CarView& view);

private:
    DeviceTable devices_;
    CarRegistry registry_;
    const std::shared_ptr<EventStore> events_;
    mutable std::mutex mapsMu_;
    std::map<std::string, std::string> macTexts_;
    std::map<std::string, std::string> groups_;
    std::mutex observersMu_;
    std::vector<FleetObserver*> observers_;
};

}  // namespace fleet
