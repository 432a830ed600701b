// Database side of the device table: the cars' NDVRTable and StateTable rows.
#include "fleet/device_table.h"

#include "database/tables.h"
#include "fleet/fleet_settings.h"
#include "platform/text.h"
#include "textlib/device_text.h"
#include "textlib/position_text.h"

#include <cstdio>
#include <cstring>

namespace fleet {

namespace {

using linkproto::CarInfo;
using linkproto::CarStatusRecord;

// A fixed 8-bit text field, up to its first zero byte, as the program's text.
template <size_t N>
std::u16string Ansi(const char (&field)[N]) {
    return platform::AnsiToU16(linkproto::GetText(field));
}

std::string CarIdUtf8(const CarInfo& car) {
    return platform::U16ToUtf8(Ansi(car.carId));
}

std::string ServerText() { return CurrentSettings()->StreamServer(); }

struct NewRows {
    const CarInfo* car;
    int32_t groupId;
};

void InsertRows(DeviceEntry& e, void* ctx) {
    const auto* n = static_cast<NewRows*>(ctx);
    const CarInfo& car = *n->car;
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
    r.CarID = Ansi(car.carId);
    r.Model = Ansi(car.model);
    r.Version = Ansi(car.version);
    r.Mac = platform::U16(MacText(car.mac));
    r.IP = platform::U16(Ipv4Text(car.ip));
    r.Codec = car.codec;
    r.Channels = car.channels;
    r.URL = platform::AnsiToU16(MakeStreamUrl(car, ServerText()));
    e.NdvrRowId = InsertNDVR(r);
}

}  // namespace

bool DeviceTable::AddDeviceDb(int32_t socket, const CarInfo& car, int32_t groupId) {
    NewRows ctx{&car, groupId};
    const int r = LoginDevice(socket, car, groupId, true, InsertRows, &ctx);
    if (r < 0) return false;
    if (r == 0) {  // refreshed: its stream address may have changed
        NDVRRecord row;
        if (SelectNDVRByCarId(row, CarIdUtf8(car))) {
            row.URL = platform::AnsiToU16(MakeStreamUrl(car, ServerText()));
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

bool DeviceTable::UpdateDeviceStateDb(const CarStatusRecord& record, int32_t groupId) {
    NDVRRecord row;
    if (!SelectNDVRByCarId(row, CarIdUtf8(record.car))) {
        // The car came while the database was away: its rows are stored
        // now that the database takes them, and the state below goes in.
        if (groupId < 0 || g_pDatabase == nullptr || !g_pDatabase->IsOpen()) return false;
        DeviceEntry rows;
        NewRows ctx{&record.car, groupId};
        InsertRows(rows, &ctx);
        if (rows.NdvrRowId <= 0 || !SelectNDVRByCarId(row, CarIdUtf8(record.car))) return false;
    }
    SetDeviceRows(record.car, row.MId, row.SId);
    char lat[16] = {}, lon[16] = {};
    char latIn[sizeof record.latitude + 1] = {}, lonIn[sizeof record.longitude + 1] = {};
    std::memcpy(latIn, record.latitude, sizeof record.latitude);
    std::memcpy(lonIn, record.longitude, sizeof record.longitude);
    NmeaToDegrees(latIn, lonIn, lat, lon);
    StateRecord st;
    st.SId = row.SId;
    st.GId = row.GId;
    st.EId = 0;
    st.Longitude = platform::U16(lon);
    st.Latitude = platform::U16(lat);
    st.Altitude = Ansi(record.altitude);
    st.LinkState = record.linkFlags;
    st.Speed = record.speed;
    st.Connection = record.connection;
    st.Status = 1;
    UpdateStateById(row.SId, st);
    return true;
}

std::vector<DeviceTable::UnstoredCar> DeviceTable::UnstoredCarsDb() const {
    std::vector<UnstoredCar> cars;
    if (!DeviceDatabaseMode()) return cars;
    platform::CsLock lock(cs_);
    for (int i = 0; i < highWater_; ++i) {
        const DeviceEntry* e = slots_[static_cast<size_t>(i)].get();
        if (!e || !e->InUse || e->NdvrRowId > 0 || e->GroupId < 0 || !keys_[static_cast<size_t>(i)].used)
            continue;
        cars.push_back({e->Record.car, e->GroupId});
    }
    return cars;
}

bool DeviceTable::StoreRowsDb(const CarInfo& car, int32_t groupId) {
    if (!DeviceDatabaseMode() || groupId < 0) return false;
    DeviceEntry rows;
    NewRows ctx{&car, groupId};
    InsertRows(rows, &ctx);
    if (rows.NdvrRowId <= 0) return false;
    SetDeviceRows(car, rows.NdvrRowId, rows.StateRowId);
    return true;
}

bool DeviceTable::SetDeviceOfflineDb(const char* carId) const {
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
