// The GOP probe record store and the three-slot GopRing that hands raw
// GOPs from the reader thread to the decode and display thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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
    // Holds consumers have on the slot (GopHold): a held slot is never
    // written, whatever its state says.
    int32_t Holds = 0;

    bool Occupied() const { return State >= 0; }
};

// What the reader hands to Put: its own buffer and the positions around it.
struct GopImage {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    int64_t StartPos = 0;
    int64_t EndPos = 0;
    // The ring's generation (GopRing::Generation) the GOP was read for: a
    // GOP read before a reset of the ring is dropped by Put. -1: any.
    int64_t Generation = -1;
};

class GopRing;

// A consumer's hold on the slot that was at the ring's read index when it
// was taken (GopRing::Front). While the hold lasts the slot's bytes, length
// and positions stay as they were taken: Put and MarkEnd pass a held slot
// by, and Reset only marks it empty, so a seek or fast play that empties
// the ring while its GOP is decoded cannot overwrite it. The hold reads as
// the slot at the moment it was taken (its State included); the live state
// is the ring's, under its lock. Ended by Consume, Drop or destruction.
class GopHold {
public:
    GopHold() = default;
    GopHold(GopHold&& other) noexcept { *this = std::move(other); }
    GopHold& operator=(GopHold&& other) noexcept;
    GopHold(const GopHold&) = delete;
    GopHold& operator=(const GopHold&) = delete;
    ~GopHold() { Drop(); }

    explicit operator bool() const { return ring_ != nullptr; }
    const GopSlot* operator->() const { return &taken_; }
    // The ring's slot number, for tests.
    int Index() const { return index_; }

    // The consumer is done with the GOP: the slot is released as a
    // consumed GOP (or end marker) and the read index moves on, unless a
    // Reset emptied the ring since it was taken; then only the hold ends.
    // True when the slot was released.
    bool Consume();
    // Ends the hold; the slot stays at the read index to be taken again.
    void Drop();

private:
    friend class GopRing;
    GopRing* ring_ = nullptr;
    int index_ = -1;
    GopSlot taken_;
};

class GopRing {
public:
    static constexpr int kSlots = 3;

    GopRing() = default;
    ~GopRing() { Free(); }
    GopRing(const GopRing&) = delete;
    GopRing& operator=(const GopRing&) = delete;

    // Gives every slot a fresh buffer (freeing any held) and empties it.
    // Init and Free run only while no consumer holds a slot (the consumer
    // thread has ended).
    void Init();
    // Frees every slot's buffer.
    void Free();
    // Empties the ring, keeping the buffers. A held slot stays its
    // consumer's until the hold ends; only then can it be written again.
    void Reset();
    // Stores one GOP; true when it was stored. A full ring (or one whose
    // next slot is still held, a ring without buffers, or a GOP that does
    // not fit a slot) refuses it after a 1 ms pause; the caller keeps the
    // GOP and tries again. A GOP read for an earlier generation is refused
    // at once: it is not wanted any more. An empty ring stores into slot 0,
    // or behind the held slot when slot 0 is held.
    bool Put(GopImage image);
    // Places the end marker behind the last slot written; true when placed.
    // An end read for another generation than the ring's (a reset came
    // between, see GopImage::Generation) is not placed. -1: any.
    bool MarkEnd(int64_t generation = -1);
    // Holds the slot at the read index for the consumer; an empty hold when
    // nothing is occupied.
    GopHold Front();
    // True when Put would refuse a GOP for want of a free slot.
    bool Full();
    // Counts the ring's resets (Init and Reset).
    uint32_t Generation();
    int OccupiedCount();
    int GopCount();

    // For inspection in tests.
    int ReadIndex() { platform::CsLock l(cs_); return read_; }
    int WriteIndex() { platform::CsLock l(cs_); return write_; }
    int32_t StateOf(int slot) { platform::CsLock l(cs_); return slots_[slot].State; }
    int32_t HoldsOf(int slot) { platform::CsLock l(cs_); return slots_[slot].Holds; }

private:
    friend class GopHold;
    int OccupiedLocked() const;
    // The slot the next GOP goes into, or -1 when none can take it now.
    int PutTargetLocked() const;
    // The slot an empty ring starts at: 0, or the first free slot behind a
    // held one; -1 when every slot is held.
    int EmptyStartLocked() const;
    void ReleaseLocked(int index);
    void EndHold(int index, bool consume, bool& released);

    platform::CriticalSection cs_;
    GopSlot slots_[kSlots];
    int read_ = 0;
    int write_ = 0;
    uint32_t generation_ = 0;
};

}  // namespace player
