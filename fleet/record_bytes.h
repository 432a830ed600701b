// The bounds of a DVR status record's event block in the bytes received,
// and little-endian reads of packet fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "linkproto/protocol.h"

namespace fleet::rec {

// The record is the link codec's CarStatusRecord; its layout is pinned there.
using linkproto::CarInfo;
using linkproto::CarStatusRecord;

constexpr size_t kCarInfoSize = sizeof(CarInfo);
constexpr size_t kRecordSize = sizeof(CarStatusRecord);

// Fields are read through the typed records; only the sizes and the event
// count that bound an event block are named here.
constexpr size_t kCarIdSize = sizeof(CarInfo::carId);
constexpr size_t kEventCount = offsetof(CarStatusRecord, eventCount);

// A fixed text field of a record, up to its first zero byte or its end.
inline std::string Text(const uint8_t* record, size_t offset, size_t size) {
    return linkproto::GetText(reinterpret_cast<const char*>(record) + offset, size);
}

inline uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// Event block of a record: the bytes after the record that both the record's
// event count and the received length vouch for.
struct EventBlock {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
inline EventBlock BlockOf(const uint8_t* record, size_t length) {
    if (!record || length <= kRecordSize) return {};
    size_t n = record[kEventCount];
    if (n > length - kRecordSize) n = length - kRecordSize;
    return {record + kRecordSize, n};
}

// The event words of a block, read as far as its bytes allow (a word the
// block cannot hold reads as 0).
inline linkproto::EventBlock Events(EventBlock b) {
    linkproto::EventBlock e;
    (void)linkproto::DecodeEventBlock(b.data, b.size, e);
    return e;
}

}  // namespace fleet::rec
