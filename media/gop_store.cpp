/*
 * Allocates and frees probe records, and passes raw GOPs from a writer to a consumer through a
 * ring of three slots. Put copies a GOP in behind the last written slot, Front lends out the slot
 * at the read index, and the hold returns through EndHold. Methods ending in Locked expect the
 * caller to have the lock. A slot can be empty yet still held, so writers check Holds as well as
 * State.
 */
#include "media/gop_store.h"

#include <cstring>
#include <utility>

namespace player {

// The record must own no buffers on entry: the zero fill overwrites their pointers without freeing
// them.
bool AllocGopProbe(GopProbe& probe) {
    std::memset(&probe, 0, sizeof probe);
    probe.AudioBuffer = new uint8_t[kProbeAudioSize];
    // Picture buffers are large and mostly written by decoders; leave
    // them uninitialised so untouched pages cost nothing.
    for (auto& p : probe.Picture) p = new uint8_t[kProbePictureSize];
    // The zero fill left 0 here, which would read as a successful probe.
    probe.State = -2;
    return true;
}

bool FreeGopProbe(GopProbe& probe) {
    delete[] probe.AudioBuffer;
    for (auto* p : probe.Picture) delete[] p;
    std::memset(&probe, 0, sizeof probe);
    return true;
}

// Ends the hold this object had, then takes over the other one. The slot's count stays unchanged,
// and clearing other.ring_ keeps its destructor from ending the same hold again.
GopHold& GopHold::operator=(GopHold&& other) noexcept {
    if (this != &other) {
        Drop();
        ring_ = std::exchange(other.ring_, nullptr);
        index_ = std::exchange(other.index_, -1);
        taken_ = other.taken_;
    }
    return *this;
}

bool GopHold::Consume() {
    bool released = false;
    if (ring_ != nullptr) ring_->EndHold(index_, true, released);
    ring_ = nullptr;
    index_ = -1;
    return released;
}

void GopHold::Drop() {
    bool released = false;
    if (ring_ != nullptr) ring_->EndHold(index_, false, released);
    ring_ = nullptr;
    index_ = -1;
}

void GopRing::Init() {
    platform::CsLock l(cs_);
    ++generation_;
    read_ = write_ = 0;
    for (auto& s : slots_) {
        delete[] s.Data;
        const int32_t holds = s.Holds;
        s = GopSlot{};
        s.Holds = holds;
        s.Data = new uint8_t[kRawGopBufferSize];
    }
}

void GopRing::Free() {
    platform::CsLock l(cs_);
    for (auto& s : slots_) {
        delete[] s.Data;
        const int32_t holds = s.Holds;
        s = GopSlot{};
        s.Holds = holds;
    }
    read_ = write_ = 0;
}

void GopRing::Reset() {
    platform::CsLock l(cs_);
    ++generation_;
    read_ = write_ = 0;
    for (auto& s : slots_) s.State = SLOT_EMPTY;
}

int GopRing::OccupiedLocked() const {
    int n = 0;
    for (const auto& s : slots_) n += s.Occupied() ? 1 : 0;
    return n;
}

int GopRing::EmptyStartLocked() const {
    if (slots_[0].Holds == 0) return 0;
    // With slots 0 and 1 held and slot 2 free, i = 1 fails and 2 is returned.
    for (int i = 1; i < kSlots; ++i)
        if (slots_[i].Holds == 0 && slots_[i - 1].Holds > 0) return i;
    return -1;
}

int GopRing::PutTargetLocked() const {
    const int occupied = OccupiedLocked();
    if (occupied == kSlots) return -1;
    if (occupied == 0) return EmptyStartLocked();
    // A GOP put after an end marker overwrites the marker. Otherwise the index wraps: after a GOP
    // in slot 2 comes slot 0.
    const int target = slots_[write_].State == SLOT_END ? write_ : (write_ + 1) % kSlots;
    return slots_[target].Holds > 0 ? -1 : target;
}

bool GopRing::Put(GopImage image) {
    platform::CsLock l(cs_);
    if (image.Generation >= 0 && uint32_t(image.Generation) != generation_) return false;
    const int target = PutTargetLocked();
    if (target < 0) {
        platform::Sleep(1);
        return false;
    }
    GopSlot& s = slots_[target];
    if (s.Data == nullptr || image.Length < 0 || size_t(image.Length) > kRawGopBufferSize ||
        (image.Length > 0 && image.Data == nullptr)) {
        platform::Sleep(1);
        return false;
    }
    // Must come before State is set below: the new GOP would then count as occupied, and read_
    // would stay at an old slot.
    if (OccupiedLocked() == 0) read_ = target;
    if (image.Length > 0) std::memcpy(s.Data, image.Data, size_t(image.Length));
    s.Length = image.Length;
    s.StartPos = image.StartPos;
    s.EndPos = image.EndPos;
    s.State = SLOT_GOP;
    write_ = target;
    return true;
}

bool GopRing::MarkEnd(int64_t generation) {
    platform::CsLock l(cs_);
    if (generation >= 0 && uint32_t(generation) != generation_) return false;
    const int occupied = OccupiedLocked();
    if (occupied == kSlots) {
        platform::Sleep(1);
        return false;
    }
    if (occupied == 0) {
        const int start = EmptyStartLocked();
        if (start < 0) {
            platform::Sleep(1);
            return false;
        }
        read_ = write_ = start;
        slots_[start].State = SLOT_END;
        return false;
    }
    const int next = (write_ + 1) % kSlots;
    if (slots_[write_].State == SLOT_END || slots_[next].Holds > 0) {
        platform::Sleep(1);
        return false;
    }
    write_ = next;
    slots_[write_].State = SLOT_END;
    return true;
}

GopHold GopRing::Front() {
    platform::CsLock l(cs_);
    GopHold hold;
    if (OccupiedLocked() == 0) return hold;
    GopSlot& s = slots_[read_];
    ++s.Holds;
    hold.ring_ = this;
    hold.index_ = read_;
    // The copy's Data still points at the ring's buffer; the raised count is what keeps those
    // bytes unchanged once the lock is gone.
    hold.taken_ = s;
    return hold;
}

void GopRing::ReleaseLocked(int index) {
    GopSlot& s = slots_[index];
    s.State = s.State == SLOT_GOP ? SLOT_CONSUMED : SLOT_EMPTY;
    read_ = (read_ + 1) % kSlots;
}

// Two holds on one slot release it only once: the first Consume moves read_ on, and the second
// finds the slot no longer occupied.
void GopRing::EndHold(int index, bool consume, bool& released) {
    platform::CsLock l(cs_);
    GopSlot& s = slots_[index];
    if (s.Holds > 0) --s.Holds;
    // A slot that a Reset emptied while it was held stays empty: the
    // ring's front is whatever was put since.
    released = consume && s.Occupied() && index == read_;
    if (released) ReleaseLocked(index);
}

bool GopRing::Full() {
    platform::CsLock l(cs_);
    // Can be true with only one slot occupied: with a GOP in slot 0 and slot 1 empty but held, the
    // target is refused.
    return PutTargetLocked() < 0;
}

uint32_t GopRing::Generation() {
    platform::CsLock l(cs_);
    return generation_;
}

int GopRing::OccupiedCount() {
    platform::CsLock l(cs_);
    return OccupiedLocked();
}

int GopRing::GopCount() {
    platform::CsLock l(cs_);
    int n = 0;
    for (const auto& s : slots_) n += s.State == SLOT_GOP ? 1 : 0;
    return n;
}

}  // namespace player
