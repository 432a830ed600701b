// How one input of the raw-disk fuzz target is laid out, shared by the
// target and by the seed writer. The input describes an SD card:
//   u32 card size in 512-byte sectors, u32 the base offset in the card's
//   signature sector, in sectors (both little-endian),
//   then four records (u16 length, bytes): the time index, the event index
//   and the quick index as they lie at the start of their areas, and the
//   bytes at the start of the data area,
//   the rest: the reads to make (one byte each, see the target).
// The card holds zeros wherever the input puts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/targets/fuzz_env.h"

namespace fuzzdisk {

struct CardView {
    uint64_t cardBytes = 0;
    uint64_t base = 0;
    std::vector<uint8_t> time, event, quick, data;
    std::vector<uint8_t> reads;
};

inline CardView Split(const uint8_t* p, size_t n) {
    fuzzenv::Reader in(p, n);
    CardView v;
    v.cardBytes = uint64_t(in.U32()) * 512;
    v.base = uint64_t(in.U32()) * 512;
    for (std::vector<uint8_t>* r : {&v.time, &v.event, &v.quick, &v.data}) {
        auto recs = in.Records(1);
        if (!recs.empty()) *r = std::move(recs.front());
    }
    v.reads = in.Rest();
    return v;
}

inline std::vector<uint8_t> Join(uint64_t cardBytes, uint64_t base, const std::vector<uint8_t>& time,
                                 const std::vector<uint8_t>& event, const std::vector<uint8_t>& quick,
                                 const std::vector<uint8_t>& data, const std::vector<uint8_t>& reads) {
    std::vector<uint8_t> out;
    for (uint64_t v : {cardBytes / 512, base / 512})
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    for (const auto* r : {&time, &event, &quick, &data}) fuzzenv::AppendRecord(out, *r);
    out.insert(out.end(), reads.begin(), reads.end());
    return out;
}

}  // namespace fuzzdisk
