#include "fleet/car_status.h"

#include "fleet/car_registry.h"
#include "fleet/record_bytes.h"
#include "textlib/position_text.h"

#include <cstring>

namespace fleet {

std::string CarStatus::CarId() const { return linkproto::GetText(record.car.carId, sizeof record.car.carId); }
std::string CarStatus::Model() const { return linkproto::GetText(record.car.model, sizeof record.car.model); }
std::string CarStatus::MacKey() const { return MacToKey(record.car.mac); }

CarStatus CarStatusOf(const linkproto::CarStatusRecord& record) {
    CarStatus s;
    s.record = record;
    s.hasFix = NmeaToDegreeValues(record.latitude, record.longitude, &s.latitude, &s.longitude);
    FormatDegrees(s.latitude, s.longitude, s.latitudeText, s.longitudeText);
    return s;
}

bool DecodeStatusReport(const uint8_t* bytes, size_t length, StatusReport& out) {
    // No upper bound: a finished clip's report carries the clip's path after
    // its event block, and every reader stays inside the bytes held.
    if (!bytes || length < sizeof(linkproto::CarStatusRecord)) return false;
    linkproto::CarStatusRecord record;
    std::memcpy(&record, bytes, sizeof record);
    out.status = CarStatusOf(record);
    const rec::EventBlock block = rec::BlockOf(bytes, length);
    out.eventBytes = block.size;
    out.events = rec::Events(block);
    out.clipText.clear();
    if (record.clipFlag != 0) {
        // The clip text follows the whole event block the record announces.
        const size_t start = sizeof record + record.eventCount;
        if (start < length) out.clipText = rec::Text(bytes, start, length - start);
    }
    return true;
}

}  // namespace fleet
