// A DVR status report decoded once, where it arrives, into one typed value
// that every reader after that takes as it is: the fleet's records, the car
// list row, the map marker and the geofence check. Nobody after the decoder
// reads the report's bytes by offset or turns a position text back into a
// number.
#pragma once

#include "linkproto/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fleet {

struct CarStatus {
    // The report's record as the link codec defines it (its first 56 bytes
    // are the car's CarInfo).
    linkproto::CarStatusRecord record{};
    // The record's position texts were well formed. Without a fix the
    // position below is the default one, and the car gets no map marker
    // and no geofence check.
    bool hasFix = false;
    // Decimal degrees, south and west negative.
    double latitude = 0, longitude = 0;
    // The same position as the car list, the car registry and the map page
    // show it ("%9f" and "%10f" cut to 9 and 10 characters).
    char latitudeText[10] = {}, longitudeText[11] = {};

    // The car id and model texts (up to their first zero byte) and the car
    // key (MacToKey of the MAC).
    std::string CarId() const;
    std::string Model() const;
    std::string MacKey() const;
    const uint8_t* Mac() const { return record.car.mac; }
};

// A report as the network handed it over, decoded once: the status, the
// event block that followed the record and, in a finished clip's report,
// the clip's text after that block.
struct StatusReport {
    CarStatus status;
    // Bytes of the event block that both the record's event count and the
    // bytes received vouch for, and its words as far as those bytes hold
    // them (a word they cannot hold reads as 0).
    size_t eventBytes = 0;
    linkproto::EventBlock events;
    // With the record's clip flag set: the text after the event block, up
    // to its first zero byte or the end of what was received.
    std::string clipText;
    // The event count of the record (event-block bytes after it).
    uint8_t EventCount() const { return status.record.eventCount; }
};

// Decodes a status report of length bytes (the record, its event block
// and what follows it); false when it is shorter than a record.
bool DecodeStatusReport(const uint8_t* bytes, size_t length, StatusReport& out);

// The status of a record kept by the device table.
CarStatus CarStatusOf(const linkproto::CarStatusRecord& record);

}  // namespace fleet
