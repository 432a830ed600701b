// The device block of a DVR's device-information answer (after its CarInfo)
// and of a device-control request (after the request's CarInfo): one device
// header followed by its I/O items, laid out byte for byte as they travel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linkproto {

struct DeviceHeader {
    uint8_t spare[2];
    char name[33];          // zero-terminated
    uint8_t blockLength[2]; // u16: this header and its items, in bytes
    uint8_t canControl;     // nonzero when the DVR takes output control
    uint8_t spare2[2];
};

struct IoItem {
    char name[34]; // zero-terminated
    uint8_t state; // 0 off, 1 on
    uint8_t spare[5];
};

static_assert(sizeof(DeviceHeader) == 40 && offsetof(DeviceHeader, name) == 2 &&
              offsetof(DeviceHeader, blockLength) == 35 && offsetof(DeviceHeader, canControl) == 37);
static_assert(sizeof(IoItem) == 40 && offsetof(IoItem, state) == 34);

inline void SetBlockLength(DeviceHeader& h, size_t n) {
    h.blockLength[0] = uint8_t(n & 0xFF);
    h.blockLength[1] = uint8_t(n >> 8);
}

} // namespace linkproto
