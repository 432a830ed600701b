#include "fleet/car_status.h"

#include "fleet/car_registry.h"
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

CarStatus CarStatusOf(const uint8_t* record108) {
    linkproto::CarStatusRecord r{};
    if (record108) std::memcpy(&r, record108, sizeof r);
    return CarStatusOf(r);
}

bool DecodeStatusReport(const uint8_t* bytes, size_t length, StatusReport& out) {
    // No upper bound: a finished clip's report carries the clip's path after
    // its event block, and every reader stays inside the bytes held.
    if (!bytes || length < sizeof(linkproto::CarStatusRecord)) return false;
    out.status = CarStatusOf(bytes);
    out.bytes = bytes;
    out.length = length;
    return true;
}

}  // namespace fleet
