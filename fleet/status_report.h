// A DVR status report through the fleet's records in one pass: the device
// table, the car registry, the alarm line of the per-car event log and the
// event store. The server's and the client's event handlers call it; what
// it leaves to them is the car list and the map.
#pragma once

#include "fleet/car_registry.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fleet {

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

// A status record (length = the bytes held at record: the 108-byte record
// and its event block) reported on link `socket` of a server. registry and
// store may be null; notify (may be empty) runs once per event, after the
// store's lock is released.
StatusOutcome TakeStatusReport(int32_t socket, const uint8_t* record, size_t length, CarRegistry* registry,
                               EventStore* store, const std::function<void(const DvrEventNotice&)>& notify);

// Enters the car of a status record in its group's car set (registry's
// group of the car; id, MAC and position in decimal degrees). A car
// already there keeps its record.
void NoteCarInRegistry(CarRegistry& registry, const uint8_t* record);

// True when link `socket` has no car in the table, or its car is the one
// the record names (MAC and car id).
bool ReportBelongsToLink(int32_t socket, const uint8_t* record);

}  // namespace fleet
