// Byte positions inside a DVR's 108-byte status record and its event block,
// and little-endian reads that never leave the bytes actually held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fleet::rec {

constexpr size_t kCarInfoSize = 56;
constexpr size_t kRecordSize = 108;

constexpr size_t kCarId = 0, kCarIdSize = 16;
constexpr size_t kModel = 16, kModelSize = 16;
constexpr size_t kVersion = 32, kVersionSize = 10;
constexpr size_t kMac = 42, kMacSize = 6;
constexpr size_t kIp = 48;
constexpr size_t kCodec = 52;
constexpr size_t kChannels = 53;
constexpr size_t kLongitude = 56, kLongitudeSize = 11;
constexpr size_t kLatitude = 67, kLatitudeSize = 10;
constexpr size_t kAltitude = 77, kAltitudeSize = 10;
constexpr size_t kLink = 87;
constexpr size_t kReportTime = 88;
constexpr size_t kSpeed = 92;
constexpr size_t kConnection = 94;
constexpr size_t kEventCount = 95;
constexpr size_t kClipFlag = 96;
constexpr size_t kEventBlock = 108;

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

// Reads u32 words from an event block in order; a word that would end past
// the block is reported missing and the reader stays where it is.
class WordReader {
public:
    explicit WordReader(EventBlock b, size_t pos = 4) : b_(b), pos_(pos) {}
    bool Peek(uint32_t& w) const {
        if (pos_ + 4 > b_.size) return false;
        w = U32(b_.data + pos_);
        return true;
    }
    bool Next(uint32_t& w) {
        if (!Peek(w)) return false;
        pos_ += 4;
        return true;
    }
private:
    EventBlock b_;
    size_t pos_;
};

}  // namespace fleet::rec
