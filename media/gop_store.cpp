#include "media/gop_store.h"

#include <cstring>

namespace player {

bool AllocGopProbe(GopProbe& probe) {
    std::memset(&probe, 0, sizeof probe);
    probe.AudioBuffer = new uint8_t[kProbeAudioSize];
    // Picture buffers are large and mostly written by decoders; leave
    // them uninitialised so untouched pages cost nothing.
    for (auto& p : probe.Picture) p = new uint8_t[kProbePictureSize];
    probe.State = -2;
    return true;
}

bool FreeGopProbe(GopProbe& probe) {
    delete[] probe.AudioBuffer;
    for (auto* p : probe.Picture) delete[] p;
    std::memset(&probe, 0, sizeof probe);
    return true;
}

void GopRing::Init() {
    platform::CsLock l(cs_);
    read_ = write_ = 0;
    for (auto& s : slots_) {
        delete[] s.Data;
        s = GopSlot{};
        s.Data = new uint8_t[kRawGopBufferSize];
    }
}

void GopRing::Free() {
    platform::CsLock l(cs_);
    for (auto& s : slots_) {
        delete[] s.Data;
        s = GopSlot{};
    }
    read_ = write_ = 0;
}

void GopRing::Reset() {
    platform::CsLock l(cs_);
    read_ = write_ = 0;
    for (auto& s : slots_) s.State = SLOT_EMPTY;
}

int GopRing::OccupiedLocked() const {
    int n = 0;
    for (const auto& s : slots_) n += s.Occupied() ? 1 : 0;
    return n;
}

bool GopRing::Put(GopImage image) {
    platform::CsLock l(cs_);
    const int occupied = OccupiedLocked();
    if (occupied == kSlots) {
        platform::Sleep(1);
        return false;
    }
    int target;
    if (occupied == 0) {
        read_ = write_ = 0;
        target = 0;
    } else {
        target = slots_[write_].State == SLOT_END ? write_ : (write_ + 1) % kSlots;
    }
    GopSlot& s = slots_[target];
    if (s.Data == nullptr || image.Length < 0 || size_t(image.Length) > kRawGopBufferSize ||
        (image.Length > 0 && image.Data == nullptr)) {
        platform::Sleep(1);
        return false;
    }
    if (image.Length > 0) std::memcpy(s.Data, image.Data, size_t(image.Length));
    s.Length = image.Length;
    s.StartPos = image.StartPos;
    s.EndPos = image.EndPos;
    s.State = SLOT_GOP;
    write_ = target;
    return false;
}

bool GopRing::MarkEnd() {
    platform::CsLock l(cs_);
    const int occupied = OccupiedLocked();
    if (occupied == kSlots) {
        platform::Sleep(1);
        return false;
    }
    if (occupied == 0) {
        read_ = write_ = 0;
        slots_[0].State = SLOT_END;
        return false;
    }
    if (slots_[write_].State == SLOT_END) {
        platform::Sleep(1);
        return false;
    }
    write_ = (write_ + 1) % kSlots;
    slots_[write_].State = SLOT_END;
    return true;
}

GopSlot* GopRing::Front() {
    platform::CsLock l(cs_);
    if (OccupiedLocked() == 0) return nullptr;
    return &slots_[read_];
}

bool GopRing::Release() {
    platform::CsLock l(cs_);
    if (OccupiedLocked() == 0) return false;
    GopSlot& s = slots_[read_];
    s.State = s.State == SLOT_GOP ? SLOT_CONSUMED : SLOT_EMPTY;
    read_ = (read_ + 1) % kSlots;
    return true;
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
