/*
 * Takes each decoded status report through the device table, the alarm log, the event store and
 * the car registry; a separate call then hands the status to the observers. The link check comes
 * first, so a report naming another car than the link's leaves all of them untouched. One mutex
 * guards the login and group maps and another the observer list, and report handling holds
 * neither.
 */
#include "fleet/fleet_model.h"

#include "fleet/event_log.h"

#include <algorithm>
#include <cstring>

namespace fleet {

// The pointer is const and set once here, so Events() can copy it without a lock.
FleetModel::FleetModel() : events_(std::make_shared<EventStore>()) {}
FleetModel::~FleetModel() = default;

void FleetModel::SetMacText(const uint8_t* mac6, const std::string& text) {
    std::lock_guard<std::mutex> g(mapsMu_);
    macTexts_[MacToKey(mac6)] = text;
}

void FleetModel::EraseMacText(const uint8_t* mac6) {
    std::lock_guard<std::mutex> g(mapsMu_);
    macTexts_.erase(MacToKey(mac6));
}

int FleetModel::MacTextCount() const {
    std::lock_guard<std::mutex> g(mapsMu_);
    return static_cast<int>(macTexts_.size());
}

void FleetModel::SetCarGroup(const std::string& carId, const std::string& group) {
    std::lock_guard<std::mutex> g(mapsMu_);
    groups_[carId] = group;
}

std::string FleetModel::GetCarGroup(const std::string& carId) const {
    std::lock_guard<std::mutex> g(mapsMu_);
    auto it = groups_.find(carId);
    if (it == groups_.end()) return {};
    // Cut on the copy only: a 70-byte name comes back as its first 63 bytes while the map keeps
    // all 70.
    return it->second.substr(0, 63);
}

bool FleetModel::ReportBelongsToLink(int32_t socket, const CarStatus& status) const {
    // Nothing in the table for the link: nothing to protect.
    return devices_.LinkCarIs(socket, status.record.car);
}

void FleetModel::NoteCarInRegistry(const CarStatus& status) {
    // A car already there keeps its record: nothing is made for it.
    registry_.AddCarToGroupOfMac(status.Mac(), status.CarId(), [&] {
        CarRecord r;
        r.SetCarId(reinterpret_cast<const uint8_t*>(status.record.car.carId));
        r.SetMac(status.Mac());
        r.SetLatitude(status.latitudeText);
        r.SetLongitude(status.longitudeText);
        return r;
    });
}

StatusOutcome FleetModel::TakeStatusReport(int32_t socket, const StatusReport& report,
                                           const std::function<void(const DvrEventNotice&)>& notify) {
    StatusOutcome out;
    if (!ReportBelongsToLink(socket, report.status)) {
        out.foreign = true;
        return out;
    }
    out.updated = devices_.UpdateDeviceIfChanged(report.status.record, socket);
    out.events = report.EventCount() != 0;
    if (out.events) {
        // The line is written before the events reach the store and notify; a dropped line does
        // not stop them.
        WriteAlarmEventLog(report);
        DispatchDvrEvents(report, *events_, notify);
    }
    // A report that changed nothing and carried no events skips the registry, and so does one
    // without a car id.
    if ((out.updated || out.events) && !report.status.CarId().empty()) NoteCarInRegistry(report.status);
    return out;
}

void FleetModel::AddObserver(FleetObserver* observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> g(observersMu_);
    // A repeated registration is ignored, so ShowCar calls each observer once and a single removal
    // is enough.
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

// Waits on the mutex until a running ShowCar is done. An observer must not call this from
// OnCarShown, where its own thread already holds that non-recursive mutex.
void FleetModel::RemoveObserver(FleetObserver* observer) {
    std::lock_guard<std::mutex> g(observersMu_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void FleetModel::ShowCar(const CarStatus& status, const CarView& view) {
    // Held while the observers run, so that one removed is not called after
    // RemoveObserver returned; observers only queue.
    std::lock_guard<std::mutex> g(observersMu_);
    for (FleetObserver* o : observers_) o->OnCarShown(status, view);
}

}  // namespace fleet
