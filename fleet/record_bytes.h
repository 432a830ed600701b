// Byte positions inside a DVR's 108-byte status record and its event block,
// taken from the link codec's record, and little-endian reads that never
// leave the bytes actually held.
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

constexpr size_t kCarId = offsetof(CarInfo, carId), kCarIdSize = sizeof(CarInfo::carId);
constexpr size_t kModel = offsetof(CarInfo, model), kModelSize = sizeof(CarInfo::model);
constexpr size_t kVersion = offsetof(CarInfo, version), kVersionSize = sizeof(CarInfo::version);
constexpr size_t kMac = offsetof(CarInfo, mac), kMacSize = sizeof(CarInfo::mac);
constexpr size_t kIp = offsetof(CarInfo, ip);
constexpr size_t kCodec = offsetof(CarInfo, codec);
constexpr size_t kChannels = offsetof(CarInfo, channels);
constexpr size_t kLongitude = offsetof(CarStatusRecord, longitude), kLongitudeSize = sizeof(CarStatusRecord::longitude);
constexpr size_t kLatitude = offsetof(CarStatusRecord, latitude), kLatitudeSize = sizeof(CarStatusRecord::latitude);
constexpr size_t kAltitude = offsetof(CarStatusRecord, altitude), kAltitudeSize = sizeof(CarStatusRecord::altitude);
constexpr size_t kLink = offsetof(CarStatusRecord, linkFlags);
constexpr size_t kReportTime = offsetof(CarStatusRecord, reportTime);
constexpr size_t kSpeed = offsetof(CarStatusRecord, speed);
constexpr size_t kConnection = offsetof(CarStatusRecord, connection);
constexpr size_t kEventCount = offsetof(CarStatusRecord, eventCount);
constexpr size_t kClipFlag = offsetof(CarStatusRecord, clipFlag);
constexpr size_t kEventBlock = kRecordSize;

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
