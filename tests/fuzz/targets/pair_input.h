// How one input of the recording-pair fuzz target is laid out, shared by
// the target and by the seed writer:
//   byte 0      option bits (which reads to try, buffer size)
//   bytes 1-4   length L of the .inx image, little-endian
//   L bytes     the .inx image
//   the rest    the .dvr image
// A length beyond the input takes what is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzpair {

constexpr size_t kHeadSize = 5;

enum Option : uint8_t {
    kSmallBuffer = 0x01,   // read into a 64 KiB buffer instead of 12 MiB
    kSkips = 0x02,         // skip forward and backward by 1..3 GOPs
    kSeekEntries = 0x04,   // seek to every index entry and read both ways
    kExtract = 0x08,       // extract between index entries
    kSeekEnd = 0x10,       // seek to the total length and read backward
};

struct PairView {
    uint8_t options = 0;
    const uint8_t* inx = nullptr;
    size_t inxSize = 0;
    const uint8_t* dvr = nullptr;
    size_t dvrSize = 0;
};

inline PairView Split(const uint8_t* data, size_t size) {
    PairView v;
    if (size < kHeadSize) return v;
    v.options = data[0];
    const size_t want = size_t(data[1]) | size_t(data[2]) << 8 | size_t(data[3]) << 16 |
                        size_t(data[4]) << 24;
    const size_t rest = size - kHeadSize;
    v.inx = data + kHeadSize;
    v.inxSize = want < rest ? want : rest;
    v.dvr = v.inx + v.inxSize;
    v.dvrSize = rest - v.inxSize;
    return v;
}

inline std::vector<uint8_t> Join(uint8_t options, const std::vector<uint8_t>& inx,
                                 const std::vector<uint8_t>& dvr) {
    std::vector<uint8_t> out(kHeadSize);
    out[0] = options;
    const uint32_t n = uint32_t(inx.size());
    for (int i = 0; i < 4; ++i) out[size_t(1 + i)] = uint8_t(n >> (8 * i));
    out.insert(out.end(), inx.begin(), inx.end());
    out.insert(out.end(), dvr.begin(), dvr.end());
    return out;
}

}  // namespace fuzzpair
