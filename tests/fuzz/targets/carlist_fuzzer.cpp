// Fuzz target of CarList.ini: every input is the file as a server finds it
// at start (any encoding the settings reader accepts). It is read and
// loaded as the server loads it without a database: into the car list
// panel, the car registry and the device table. Besides the sanitizers it
// checks that no entry is longer than the file's values may be, that the
// device table holds one slot per entry (up to its size), and that the panel holds no more
// cars than the file has entries. The panel and the table are emptied
// after each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/events/car_list.h"
#include "app/events/car_list_ini.h"
#include "fleet/fleet_model.h"
#include "platform/text.h"
#include "tests/fuzz/targets/app_env.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzapp::Start(0);
    qpevents::SetCarListIniPath(platform::Utf8ToU16(fuzzapp::Start(0).folder + "/config/CarList.ini"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzapp::App& app = fuzzapp::Start(0);
    const std::string path = platform::U16ToUtf8(qpevents::CarListIniPath());
    FUZZ_CHECK(fuzzenv::WriteFile(path, data, size));

    const auto entries = qpevents::ReadCarListIni();
    FUZZ_CHECK(entries.size() <= 4096);
    for (const auto& e : entries) {
        if (!e) continue;
        for (const std::u16string* v : {&e->groupName, &e->carUid, &e->carId, &e->carIp, &e->latitude,
                                        &e->longitude, &e->model})
            FUZZ_CHECK(v->size() <= 31);
    }

    FUZZ_CHECK(qpevents::LoadCarListFromIni());
    fuzzapp::Pump();
    // One device slot per entry, as far as the table reaches.
    FUZZ_CHECK(app.fleet.Devices().DeviceHighWater() == std::min(int(entries.size()), fleet::kDeviceSlots));
    FUZZ_CHECK(GetCarRowCount(app.panel.get()) <= int(entries.size()));

    app.panel->m_list.OnClose();
    app.fleet.Devices().FreeAllDevices();
    return 0;
}
