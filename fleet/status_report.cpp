/*
 * Takes a raw status record through the link check, the device table, the alarm log and event
 * store, and last the registry, which depends on what the earlier steps found. Null and length are
 * checked once at the entry, because the steps after it read the record at fixed offsets.
 */
#include "fleet/status_report.h"

#include "fleet/device_table.h"
#include "fleet/event_log.h"
#include "fleet/record_bytes.h"
#include "textlib/position_text.h"

#include <cstring>

namespace fleet {

bool ReportBelongsToLink(int32_t socket, const uint8_t* record) {
    const int slot = FindDeviceBySocket(socket);
    if (slot < 0) return true;  // nothing in the table to protect
    DeviceView v;
    // A slot that cannot be read counts as a link without a car, so the report passes.
    if (!GetDeviceEntry(slot, &v)) return true;
    // MAC and id must both match, each compared over its full field width.
    return std::memcmp(v.Record.data() + rec::kMac, record + rec::kMac, rec::kMacSize) == 0 &&
           std::memcmp(v.Record.data() + rec::kCarId, record + rec::kCarId, rec::kCarIdSize) == 0;
}

void NoteCarInRegistry(CarRegistry& registry, const uint8_t* record) {
    if (!record) return;
    const uint8_t* mac = record + rec::kMac;
    const std::string group = registry.GetGroupOfMac(mac);
    // A car already there keeps its record: nothing to make for it.
    if (registry.HasCarInGroup(group, CarIdText(record + rec::kCarId))) return;
    // Zeroed so that a text the conversion leaves unwritten is an empty string.
    char lat[16] = {}, lon[16] = {};
    NmeaToDegrees(reinterpret_cast<const char*>(record + rec::kLatitude),
                  reinterpret_cast<const char*>(record + rec::kLongitude), lat, lon);
    CarRecord r;
    r.SetCarId(record + rec::kCarId);
    r.SetMac(mac);
    r.SetLatitude(lat);
    r.SetLongitude(lon);
    registry.AddCarToGroup(group, r);
}

StatusOutcome TakeStatusReport(int32_t socket, const uint8_t* record, size_t length, CarRegistry* registry,
                               EventStore* store, const std::function<void(const DvrEventNotice&)>& notify) {
    StatusOutcome out;
    // A null or short record returns with every flag false, just like a report that changed
    // nothing.
    if (!record || length < rec::kRecordSize) return out;
    if (!ReportBelongsToLink(socket, record)) {
        out.foreign = true;
        return out;
    }
    out.updated = UpdateDeviceIfChanged(record, length, socket);
    out.events = record[rec::kEventCount] != 0;
    if (out.events) {
        WriteAlarmEventLog(record, length);
        // Without a store the alarm line is still written, but notify does not run.
        if (store) DispatchDvrEvents(record, length, *store, notify);
    }
    if (registry && (out.updated || out.events) && !CarIdText(record + rec::kCarId).empty())
        NoteCarInRegistry(*registry, record);
    return out;
}

}  // namespace fleet
