// Database side of the device table: the cars' NDVRTable and StateTable rows.
#include "fleet/device_table.h"

#include "database/tables.h"
#include "fleet/fleet_settings.h"
#include "fleet/record_bytes.h"
#include "platform/text.h"
#include "textlib/device_text.h"
#include "textlib/position_text.h"

#include <cstdio>
#include <cstring>

namespace fleet {

namespace {

std::u16string Ansi(const uint8_t* field, size_t size) {
    return platform::AnsiToU16(linkproto::GetText(reinterpret_cast<const char*>(field), size));
}

std::string CarIdUtf8(const uint8_t* record) {
    return platform::U16ToUtf8(Ansi(record + rec::kCarId, rec::kCarIdSize));
}

std::string ServerText() { return CurrentSettings()->StreamServer(); }

struct NewRows {
    const uint8_t* carInfo;
    int32_t groupId;
};

void InsertRows(DeviceEntry& e, void* ctx) {
    const auto* n = static_cast<NewRows*>(ctx);
    const uint8_t* ci = n->carInfo;
    StateRecord st;
    st.GId = n->groupId;
    st.EId = 0;
    e.StateRowId = InsertState(st);
    // Without its state row the car gets no NDVRTable row either: a row
    // pointing at no state could never be brought up to date, and the
    // car's next login stores both.
    if (e.StateRowId <= 0) {
        e.StateRowId = -1;
        return;
    }

    NDVRRecord r;
    r.GId = n->groupId;
    r.SId = e.StateRowId;
    r.CarID = Ansi(ci + rec::kCarId, rec::kCarIdSize);
    r.Model = Ansi(ci + rec::kModel, rec::kModelSize);
    r.Version = Ansi(ci + rec::kVersion, rec::kVersionSize);
    r.Mac = platform::U16(MacText(ci + rec::kMac));
    r.IP = platform::U16(Ipv4Text(ci + rec::kIp));
    r.Codec = ci[rec::kCodec];
    r.Channels = ci[rec::kChannels];
    r.URL = platform::AnsiToU16(MakeStreamUrl(ci, ServerText()));
    e.NdvrRowId = InsertNDVR(r);
}

}  // namespace

bool AddDeviceDb(int32_t socket, const uint8_t* carInfo, int32_t groupId) {
    NewRows ctx{carInfo, groupId};
    const int r = detail::LoginDevice(socket, carInfo, groupId, true, InsertRows, &ctx);
    if (r < 0) return false;
    if (r == 0) {  // refreshed: its stream address may have changed
        NDVRRecord row;
        if (SelectNDVRByCarId(row, CarIdUtf8(carInfo))) {
            row.URL = platform::AnsiToU16(MakeStreamUrl(carInfo, ServerText()));
            UpdateNDVRById(row.MId, row);
        } else if (g_pDatabase != nullptr && g_pDatabase->IsOpen()) {
            // Its rows were not stored when it first came (the database
            // was away then): store them now.
            DeviceEntry rows;
            InsertRows(rows, &ctx);
        }
    }
    return true;
}

bool UpdateDeviceStateDb(const uint8_t* record, int32_t groupId) {
    if (!record) return false;
    NDVRRecord row;
    if (!SelectNDVRByCarId(row, CarIdUtf8(record))) {
        // The car came while the database was away: its rows are stored
        // now that the database takes them, and the state below goes in.
        if (groupId < 0 || g_pDatabase == nullptr || !g_pDatabase->IsOpen()) return false;
        DeviceEntry rows;
        NewRows ctx{record, groupId};
        InsertRows(rows, &ctx);
        if (rows.NdvrRowId <= 0 || !SelectNDVRByCarId(row, CarIdUtf8(record))) return false;
    }
    detail::SetDeviceRows(record, row.MId, row.SId);
    char lat[16] = {}, lon[16] = {};
    char latIn[11] = {}, lonIn[12] = {};
    std::memcpy(latIn, record + rec::kLatitude, rec::kLatitudeSize);
    std::memcpy(lonIn, record + rec::kLongitude, rec::kLongitudeSize);
    NmeaToDegrees(latIn, lonIn, lat, lon);
    StateRecord st;
    st.SId = row.SId;
    st.GId = row.GId;
    st.EId = 0;
    st.Longitude = platform::U16(lon);
    st.Latitude = platform::U16(lat);
    st.Altitude = Ansi(record + rec::kAltitude, rec::kAltitudeSize);
    st.LinkState = record[rec::kLink];
    st.Speed = rec::U16(record + rec::kSpeed);
    st.Connection = record[rec::kConnection];
    st.Status = 1;
    UpdateStateById(row.SId, st);
    return true;
}

bool SetDeviceOfflineDb(const char* carId) {
    if (!carId || !DeviceDatabaseMode()) return false;
    NDVRRecord row;
    const std::string id = platform::U16ToUtf8(platform::AnsiToU16(carId));
    if (!SelectNDVRByCarId(row, id)) return false;
    StateRecord st;
    if (!SelectStateById(st, row.SId)) return false;
    st.Status = 0;
    return UpdateStateById(row.SId, st);
}

}  // namespace fleet
