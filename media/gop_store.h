// The GOP probe record store and the three-slot GopRing that hands raw
// GOPs from the reader thread to the decode and display thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"
#include "media/gop_parser.h"

namespace player {

// Zero-fills the record, allocates its audio buffer and 16 picture
// buffers and sets State to -2.
bool AllocGopProbe(GopProbe& probe);
// Frees whatever buffers are set and zero-fills the record.
bool FreeGopProbe(GopProbe& probe);

enum SlotState : int32_t {
    SLOT_EMPTY = -2,
    SLOT_CONSUMED = -1,
    SLOT_GOP = 0,
    SLOT_END = 1,
};

struct GopSlot {
    uint8_t* Data = nullptr;  // kRawGopBufferSize bytes, owned by the ring
    int32_t State = SLOT_EMPTY;
    int32_t Length = 0;
    int64_t StartPos = 0;
    int64_t EndPos = 0;

    bool Occupied() const { return State >= 0; }
};

// What the reader hands to Put: its own buffer and the positions around it.
struct GopImage {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    int64_t StartPos = 0;
    int64_t EndPos = 0;
};

class GopRing {
public:
    static constexpr int kSlots = 3;

    GopRing() = default;
    ~GopRing() { Free(); }
    GopRing(const GopRing&) = delete;
    GopRing& operator=(const GopRing&) = delete;

    // Gives every slot a fresh buffer (freeing any held) and empties it.
    void Init();
    // Frees every slot's buffer.
    void Free();
    // Empties the ring, keeping the buffers.
    void Reset();
    // Stores one GOP. A full ring (or a ring without buffers, or a GOP
    // that does not fit a slot) refuses it after a 1 ms pause; the caller
    // keeps the GOP and tries again. Always returns false.
    bool Put(GopImage image);
    // Places the end marker behind the last slot written; true when placed.
    bool MarkEnd();
    // The slot at the read index, or nullptr when nothing is occupied. The
    // slot stays the consumer's until Release.
    GopSlot* Front();
    bool Release();
    int OccupiedCount();
    int GopCount();

    // For inspection in tests.
    int ReadIndex() { platform::CsLock l(cs_); return read_; }
    int WriteIndex() { platform::CsLock l(cs_); return write_; }
    int32_t StateOf(int slot) { platform::CsLock l(cs_); return slots_[slot].State; }

private:
    int OccupiedLocked() const;

    platform::CriticalSection cs_;
    GopSlot slots_[kSlots];
    int read_ = 0;
    int write_ = 0;
};

}  // namespace player
