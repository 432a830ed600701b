// The functions the library exports by name. Each one catches everything:
// no exception crosses into the program.
#include "linklib/halcyra/halcyra.h"
#include "linklib/halcyra/link_object.h"

#include <cstdio>

using halcyra::LinkObject;

namespace {
// Exports that reach LinkObject::Instance() do so inside a lambda run by Guard, so an exception
// from obtaining the object is caught as well as one from the call. R is deduced from failed
// alone, and f's result is converted to it.
template <class F, class R>
R Guard(F&& f, R failed) {
    try {
        return f();
    } catch (...) {
        return failed;
    }
}
}  // namespace

extern "C" {

bool zInitServer(ServerEventProc proc) {
    return Guard([&] { return LinkObject::Instance().InitServer(proc); }, false);
}

void zUninitServer(void) {
    // The lambda returns a dummy 0 because Guard must have a value to return.
    Guard([] { LinkObject::Instance().UninitServer(); return 0; }, 0);
}

bool zSetVideoEvent(int, int mask) {
    // An exception also yields true here, so the result cannot tell the caller that the call
    // failed.
    return Guard([&] { return LinkObject::Instance().SetVideoEvent(uint32_t(mask)); }, true);
}

bool zSetGroupList(int, int length, const void* data) {
    return Guard([&] { return LinkObject::Instance().SetGroupList(data, length); }, false);
}

bool zSendGeoFenceEventToPcClient(const char* carId, const char* macText, int value1, int value2) {
    return Guard([&] { return LinkObject::Instance().SendGeoFenceEvent(carId, macText, value1, value2); },
                 true);
}

bool zGetDeviceInfo(const void* carInfo) {
    return Guard([&] { return LinkObject::Instance().GetDeviceInfo(carInfo); }, false);
}

int zSetDeviceCtrl(const void* request, int length) {
    return Guard(
        [&] {
            // Checked before the cast: a length of -1 would become the largest size_t.
            if (length < 0) return -1;
            return LinkObject::Instance().SetDeviceCtrl(static_cast<const uint8_t*>(request), size_t(length));
        },
        -1);
}

int HalcyraInfo(char* version, char* buildTime, char* buildDate) {
    // A null buffer is skipped; at most 18 characters and the zero are written to each.
    if (version) std::snprintf(version, 19, "%s", "5.9");
    if (buildTime) std::snprintf(buildTime, 19, "%s", "09:55:18");
    if (buildDate) std::snprintf(buildDate, 19, "%s", "Sep  5 2018");
    return 1;
}

bool zUpDataCarListBuf(int) { return true; }

}  // extern "C"
