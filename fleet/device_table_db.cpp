// Database side of the device table: the cars' NDVRTable and StateTable rows.
#include "fleet/device_table.h"

namespace fleet {

bool AddDeviceDb(int32_t socket, const uint8_t* carInfo, int32_t groupId) {
    return detail::LoginDevice(socket, carInfo, groupId, true, nullptr, nullptr) >= 0;
}

bool UpdateDeviceStateDb(const uint8_t*) { return false; }

bool SetDeviceOfflineDb(const char*) { return false; }

}  // namespace fleet
