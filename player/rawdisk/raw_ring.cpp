#include "player/rawdisk/raw_ring.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "media/gop_parser.h"
#include "media/gop_store.h"

namespace player {
namespace {

constexpr int kProbeTries = 100;
constexpr int kScanMisses = 101;  // sectors without a GOP before the end scan gives up

int64_t Up512(int64_t v) { return int64_t(RoundUp512(uint64_t(v))); }

uint64_t PaddedPrevious(const GopHeaderWords& h) {
    return h.Version() > 3 ? uint64_t(h.PreviousLength()) * kDvrBlock : RoundUp512(h.PreviousLength());
}

}  // namespace

RawRingSource::RawRingSource() : provider_(platform::CurrentRawDiskProvider()) {}

bool RawRingSource::IsOpen() const {
    std::lock_guard<std::mutex> l(driveMutex_);
    return drive_ != nullptr;
}

bool RawRingSource::IsPresent() const {
    std::shared_ptr<platform::RawDrive> drive;
    {
        std::lock_guard<std::mutex> l(driveMutex_);
        drive = drive_;
    }
    return drive && drive->Present();
}

bool RawRingSource::ReadData(int64_t physical, void* buffer, size_t n) const {
    if (!drive_ || physical < area_.low || physical > area_.high ||
        uint64_t(area_.high - physical) < n)
        return false;
    return drive_->ReadAt(uint64_t(area_.driveBase + physical), buffer, n);
}

bool RawRingSource::ReadHeader(int64_t physical, GopHeaderWords& h) const {
    uint8_t sector[kDvrBlock];
    if (!ReadData(physical, sector, kDvrBlock)) return false;
    h = GopHeaderWords::From(sector);
    return true;
}

bool RawRingSource::ReadTimeEntryRaw(uint32_t n, InxEntry& out) const {
    if (n < 1 || n > kMaxIndexEntry) return false;
    uint8_t raw[16];
    if (!ReadIndex(IndexKind::Time, uint64_t(n) * 16, raw, 16)) return false;
    out = DecodeInxEntry(raw);
    return true;
}

bool RawRingSource::LinearToPhysical(int64_t l, int64_t& p) const {
    if (l < 0 || l > total_) return false;
    const int64_t first = segEnd_ - start_;
    // In a wrapped ring the end of the first segment is the wrap start.
    if (wrapped_ ? l < first : l <= first) {
        p = start_ + l;
        return true;
    }
    if (!wrapped_) return false;
    const int64_t t = l - first;
    if (t > newestEnd_ - wrapStart_) return false;
    p = wrapStart_ + t;
    return true;
}

bool RawRingSource::PhysicalToLinear(int64_t p, int64_t& l) const {
    if (p < area_.low || p > area_.high) return false;
    if (p >= start_ && p <= segEnd_) {
        l = p - start_;
        return true;
    }
    if (wrapped_ && p >= wrapStart_ && p <= newestEnd_) {
        l = (segEnd_ - start_) + (p - wrapStart_);
        return true;
    }
    return false;
}

// The linear position of pos_. A GOP at the end of a wrapped ring may run
// past the ring's end; positions behind the ring's end count as its end.
int64_t RawRingSource::CurrentLinear() const {
    if (total_ <= 0) return 0;
    if (wrapped_ && second_) {
        const int64_t t = std::clamp<int64_t>(pos_ - wrapStart_, 0, newestEnd_ - wrapStart_);
        return (segEnd_ - start_) + t;
    }
    return std::clamp<int64_t>(std::min(pos_, segEnd_) - start_, 0, total_);
}

void RawRingSource::LeaveFirstSegmentEnd() {
    if (wrapped_ && !second_ && pos_ >= segEnd_) {
        pos_ = wrapStart_;
        second_ = true;
    }
}

void RawRingSource::MoveTo(int64_t linear, int64_t p) {
    pos_ = p;
    second_ = wrapped_ && linear >= segEnd_ - start_;
}

int64_t RawRingSource::Tell() const { return IsOpen() ? CurrentLinear() : -1; }

int RawRingSource::CarId(char out[16]) const {
    if (!IsOpen() || out == nullptr) return -1;
    std::memcpy(out, carId_, 16);
    out[15] = 0;
    return 0;
}

int RawRingSource::SeekPhysical(int64_t p) {
    if (!IsOpen() || p < 0) return -1;
    p = Up512(p);
    if (p < area_.low || p > area_.high) return -1;
    pos_ = p;
    // A position both ends of the recording share counts as its start.
    second_ = wrapped_ && p < start_;
    return 0;
}

int RawRingSource::SeekLinear(int64_t l) {
    if (!IsOpen()) return -1;
    int64_t p = 0;
    if (!LinearToPhysical(l, p)) {
        Raise(SeekMessage());
        return -1;
    }
    p = Up512(p);
    if (p < area_.low || p > area_.high) return -1;
    MoveTo(l, p);
    return 0;
}

int RawRingSource::StepForward(uint8_t* buffer, size_t& length) {
    for (;;) {
        LeaveFirstSegmentEnd();
        if (CurrentLinear() >= total_) return kReadEnd;
        pos_ = Up512(pos_);
        if (wrapped_ && !second_ && pos_ >= segEnd_) continue;
        if (CurrentLinear() >= total_) return kReadEnd;
        GopHeaderWords h;
        if (!ReadHeader(pos_, h)) return kReadError;
        if (h.Magic() == kGopMagic && h.TotalLength() != 0) {
            const uint64_t n = RoundUp512(h.TotalLength());
            if (n > uint64_t(area_.high - pos_)) return kReadError;  // runs off the area
            if (buffer != nullptr) {
                if (n > length) return kReadError;
                if (!ReadData(pos_, buffer, size_t(n))) return kReadError;
                length = size_t(n);
            }
            pos_ += int64_t(n);
            return kReadOk;
        }
        pos_ += kDvrBlock;
    }
}

int RawRingSource::ScanForward(uint8_t* buffer, size_t& length) {
    for (int misses = 0; misses < kScanMisses; ++misses) {
        pos_ = Up512(pos_);
        if (pos_ >= area_.high) return kReadEnd;
        GopHeaderWords h;
        if (!ReadHeader(pos_, h)) return kReadError;
        if (h.Magic() == kGopMagic && h.TotalLength() != 0) {
            const uint64_t n = RoundUp512(h.TotalLength());
            if (n > length || n > uint64_t(area_.high - pos_)) return kReadError;
            if (!ReadData(pos_, buffer, size_t(n))) return kReadError;
            length = size_t(n);
            pos_ += int64_t(n);
            return kReadOk;
        }
        pos_ += kDvrBlock;
    }
    return kReadEnd;
}

// The GOP written last before the ring wrapped: it starts at most `padded`
// plus one GOP buffer before the ring's end (it may run past the end, or
// leave a gap before it), carries that padded length and is not newer
// than the GOP written after it.
int64_t RawRingSource::FindBeforeWrap(uint64_t padded, uint32_t time) const {
    const int64_t lowest = std::max<int64_t>(start_, segEnd_ - int64_t(padded) - int64_t(kRawGopBufferSize));
    for (int64_t q = (std::min(segEnd_, area_.high) - 1) / kDvrBlock * kDvrBlock; q >= lowest; q -= kDvrBlock) {
        GopHeaderWords h;
        if (!ReadHeader(q, h)) continue;
        if (h.Magic() == kGopMagic && h.TotalLength() != 0 && RoundUp512(h.TotalLength()) == padded &&
            h.GopTime() <= time)
            return q;
    }
    return -1;
}

int RawRingSource::StepBackward(uint8_t* buffer, size_t& length) {
    if (CurrentLinear() == 0) return kReadStart;
    LeaveFirstSegmentEnd();
    pos_ = Up512(pos_);
    const int64_t from = CurrentLinear();
    for (;;) {
        const int64_t lin = CurrentLinear();
        // At the end of the recording the sector there belongs to older
        // data (or to nothing): it is not asked for a previous length.
        GopHeaderWords h{};
        if (lin < total_ && !ReadHeader(pos_, h)) return kReadError;
        // A GOP that ends by the position (the end of the recording) is the
        // one wanted: going back from the end starts with the newest GOP.
        const uint64_t n = RoundUp512(h.TotalLength());
        if (lin < total_ && h.Magic() == kGopMagic && h.TotalLength() != 0 && uint64_t(from - lin) >= n) {
            if (buffer != nullptr) {
                if (n > length) return kReadError;
                if (!ReadData(pos_, buffer, size_t(n))) return kReadError;
                length = size_t(n);
            }
            return kReadOk;
        }
        if (lin < total_ && h.Magic() == kGopMagic && h.TotalLength() != 0 && h.PreviousLength() != 0) {
            const uint64_t p = PaddedPrevious(h);
            if (uint64_t(lin) < p) break;
            int64_t target = -1;
            if (wrapped_ && pos_ == wrapStart_) target = FindBeforeWrap(p, h.GopTime());
            if (target < 0 && !LinearToPhysical(lin - int64_t(p), target)) break;
            // The length must lead to a GOP: one overwritten or damaged
            // since is passed over like any sector that is no GOP.
            GopHeaderWords ph{};
            if (!ReadHeader(target, ph)) return kReadError;
            if (ph.Magic() == kGopMagic) {
                if (buffer != nullptr) {
                    if (p > length) return kReadError;
                    if (!ReadData(target, buffer, size_t(p))) return kReadError;
                    length = size_t(p);
                }
                MoveTo(lin - int64_t(p), target);
                return kReadOk;
            }
        }
        // Not a GOP header: try the sector before.
        if (lin - int64_t(kDvrBlock) <= 0) break;
        int64_t before = 0;
        if (!LinearToPhysical(lin - int64_t(kDvrBlock), before)) {
            Raise(SeekMessage());
            break;
        }
        MoveTo(lin - int64_t(kDvrBlock), before / kDvrBlock * kDvrBlock);
    }
    MoveTo(0, start_);
    return kReadStart;
}

int RawRingSource::ReadNext(uint8_t* buffer, size_t& length) {
    if (!IsOpen()) return kReadNotOpen;
    if (buffer == nullptr) return kReadError;
    return StepForward(buffer, length);
}

int RawRingSource::ReadPrevious(uint8_t* buffer, size_t& length) {
    if (!IsOpen()) return kReadNotOpen;
    if (buffer == nullptr) return kReadError;
    return StepBackward(buffer, length);
}

int RawRingSource::SkipForward(int n, uint8_t* buffer, size_t& length) {
    if (!IsOpen() || n < 1) return -1;
    if (buffer == nullptr) return kReadError;
    for (int i = 0; i < n; ++i) {
        size_t none = 0;
        const int r = StepForward(nullptr, none);
        if (r != kReadOk) return r;
    }
    return StepForward(buffer, length);
}

int RawRingSource::SkipBackward(int n, uint8_t* buffer, size_t& length) {
    if (!IsOpen() || n < 1) return -1;
    if (buffer == nullptr) return kReadError;
    for (int i = 0; i < n; ++i) {
        size_t none = 0;
        const int r = StepBackward(nullptr, none);
        if (r != kReadOk) return r;
    }
    return StepBackward(buffer, length);
}

void RawRingSource::ToLinearEntry(InxEntry& e) const {
    int64_t l = 0;
    const bool inside = e.Offset <= uint64_t(INT64_MAX) && PhysicalToLinear(int64_t(e.Offset), l);
    e.Offset = inside ? uint64_t(l) : kNoPosition;
}

bool RawRingSource::TimeIndexHead(TimeInxHd* out) const {
    uint8_t raw[16];
    if (out == nullptr || !IsOpen() || !ReadIndex(IndexKind::Time, 0, raw, 16)) return false;
    *out = DecodeInxHeader(raw);
    if (firstOverride_ != 0) out->FirstEntry = firstOverride_;
    return true;
}

bool RawRingSource::TimeIndexEntry(int64_t n, TimeInxUnit* out) const {
    if (out == nullptr || !IsOpen() || n < 1 || n > kMaxIndexEntry) return false;
    if (!ReadTimeEntryRaw(uint32_t(n), *out)) return false;
    ToLinearEntry(*out);
    return true;
}

bool RawRingSource::EventIndexHead(EvtInxHd* out) const {
    uint8_t raw[16];
    if (out == nullptr || !IsOpen() || !ReadIndex(IndexKind::Event, 0, raw, 16)) return false;
    *out = DecodeInxHeader(raw);
    return true;
}

bool RawRingSource::EventIndexEntry(int64_t n, EvtInxUnit* out) const {
    uint8_t raw[16];
    if (out == nullptr || !IsOpen() || n < 1 || n > kMaxIndexEntry ||
        !ReadIndex(IndexKind::Event, uint64_t(n) * 16, raw, 16))
        return false;
    *out = DecodeInxEntry(raw);
    ToLinearEntry(*out);
    return true;
}

bool RawRingSource::QuickIndexHead(QuickInxHd* out) const {
    uint8_t raw[kQuickRecordSize];
    if (out == nullptr || !IsOpen() || !ReadIndex(IndexKind::Quick, 0, raw, sizeof raw)) return false;
    *out = DecodeQuickHeader(raw);
    return true;
}

bool RawRingSource::QuickIndexEntry(int64_t n, QuickInxUnit* out) const {
    uint8_t raw[kQuickRecordSize];
    if (out == nullptr || !IsOpen() || n < 1 || n > kMaxIndexEntry ||
        !ReadIndex(IndexKind::Quick, uint64_t(n) * kQuickRecordSize, raw, sizeof raw))
        return false;
    *out = DecodeQuickEntry(raw);
    return true;
}

void RawRingSource::CloseRing() {
    {
        std::lock_guard<std::mutex> l(driveMutex_);
        drive_.reset();
    }
    pos_ = start_ = segEnd_ = wrapStart_ = newestEnd_ = total_ = 0;
    wrapped_ = second_ = false;
    begin_ = end_ = 0;
    channels_ = sampleRate_ = sampleBits_ = -1;
    std::memset(carId_, 0, sizeof carId_);
    firstOverride_ = 0;
}

int RawRingSource::OpenRing(std::shared_ptr<platform::RawDrive> drive, const Area& area) {
    area_ = area;
    pos_ = start_ = segEnd_ = wrapStart_ = newestEnd_ = area.low;
    total_ = 0;
    wrapped_ = second_ = false;
    begin_ = end_ = 0;
    channels_ = sampleRate_ = sampleBits_ = -1;
    std::memset(carId_, 0, sizeof carId_);
    firstOverride_ = 0;
    {
        std::lock_guard<std::mutex> l(driveMutex_);
        drive_ = std::move(drive);
    }

    // The time index: its header and the entries it names first and last.
    // Entries that cannot be read, or whose positions lie outside the
    // recording area, leave an empty recording.
    uint8_t raw[16];
    if (!ReadIndex(IndexKind::Time, 0, raw, 16)) return 0;
    const InxHeader head = DecodeInxHeader(raw);
    InxEntry first{}, last{};
    auto inArea = [&](const InxEntry& e) {
        return e.Offset <= uint64_t(area_.high) && int64_t(e.Offset) >= area_.low;
    };
    if (!ReadTimeEntryRaw(head.FirstEntry, first) || !ReadTimeEntryRaw(head.LastEntry, last) ||
        !inArea(first) || !inArea(last))
        return 0;
    int64_t start = int64_t(first.Offset);
    uint32_t begin = first.GopTime;
    const int64_t lastPos = int64_t(last.Offset);
    bool wrapped = head.Reserved != 0;

    // The end of the data: GOPs from the newest entry on that are not older
    // than it.
    std::vector<uint8_t> buf(kRawGopBufferSize);
    auto probe = std::make_unique<GopProbe>();
    AllocGopProbe(*probe);
    pos_ = lastPos;
    int64_t dataEnd = lastPos;
    uint32_t endTime = last.GopTime;
    for (;;) {
        size_t len = buf.size();
        if (ScanForward(buf.data(), len) != kReadOk) break;
        if (ProbeGop(buf.data(), len, *probe) != 0 || probe->GopTime < last.GopTime) break;
        dataEnd = pos_;
        endTime = probe->GopTime;
    }
    end_ = endTime;

    if (wrapped) {
        // Walk back from the newest entry: the oldest GOP still on the
        // medium is the entry furthest back that lies at or after the end
        // of the newest data and whose predecessor was overwritten (lies
        // before that end) or belongs to an earlier lap (lies after it).
        auto prevNumber = [](uint32_t n) { return n <= 1 ? kMaxIndexEntry : n - 1; };
        uint32_t n = prevNumber(head.LastEntry);
        InxEntry cur{};
        bool haveCur = ReadTimeEntryRaw(n, cur);
        for (uint32_t steps = 0; n != head.FirstEntry && steps < kMaxIndexEntry; ++steps) {
            const uint32_t pn = prevNumber(n);
            InxEntry pred{};
            const bool havePred = ReadTimeEntryRaw(pn, pred);
            if (haveCur && havePred && inArea(cur) && int64_t(cur.Offset) >= dataEnd &&
                (int64_t(pred.Offset) < dataEnd || pred.Offset >= cur.Offset)) {
                start = int64_t(cur.Offset);
                begin = cur.GopTime;
                firstOverride_ = n;
                break;
            }
            n = pn;
            cur = pred;
            haveCur = havePred;
        }
        // An oldest entry that does not lie ahead of the newest data means
        // the index no longer describes a wrapped ring: play it straight.
        if (start < dataEnd) {
            wrapped = false;
            firstOverride_ = 0;
        }
    }
    begin_ = begin;

    start_ = start;
    if (wrapped) {
        segEnd_ = std::max(area_.ringEnd, start);
        wrapStart_ = area_.wrapStart;
        newestEnd_ = std::clamp(dataEnd, wrapStart_, start);
        total_ = (segEnd_ - start_) + (newestEnd_ - wrapStart_);
    } else {
        segEnd_ = std::max(dataEnd, start);
        wrapStart_ = area_.wrapStart;
        newestEnd_ = segEnd_;
        total_ = segEnd_ - start_;
    }
    wrapped_ = wrapped;
    MoveTo(0, start_);

    // Channel count, car id and audio format from the first GOP that
    // probes (tries land on GOPs 0, 1, 3, 6, 10, ...).
    for (int i = 0; i < kProbeTries; ++i) {
        size_t len = buf.size();
        const int r = i == 0 ? ReadNext(buf.data(), len) : SkipForward(i, buf.data(), len);
        if (r == kReadEnd || r == kReadNotOpen) break;
        if (r != kReadOk) continue;
        if (ProbeGop(buf.data(), len, *probe) == 0) {
            channels_ = probe->ChannelCapacity;
            std::memcpy(carId_, probe->CarId, sizeof carId_);
            carId_[15] = 0;
            sampleRate_ = probe->SampleRate;
            sampleBits_ = probe->SampleBits;
            break;
        }
    }
    FreeGopProbe(*probe);
    MoveTo(0, start_);
    return 0;
}

int RawRingSource::Extract(int64_t s, int64_t e, const ExtractSink& sink) {
    if (!IsOpen() || s < 0 || e > total_ || s >= e) return -1;
    TimeInxHd head{};
    // Entry numbers run in a ring: once they crossed from the highest
    // number to 1, the first entry lies above the last.
    if (!TimeIndexHead(&head) || IndexEntryCount(head, kMaxIndexEntry) == 0) return -1;
    // Entries outside the recording bound nothing.
    const IndexEntryReader read = [this](int64_t n, InxEntry& entry) {
        return TimeIndexEntry(n, &entry) && entry.Offset != kNoPosition;
    };
    int64_t sn = -1, en = -1;
    if (!FindExtractEntries(head, kMaxIndexEntry, uint64_t(s), uint64_t(e), read, sn, en)) return -1;
    if (SeekLinear(s) != 0) return -1;

    stop_ = false;
    std::vector<uint8_t> buf(kRawGopBufferSize);
    while (CurrentLinear() < e && !stop_) {
        const int64_t before = pos_;
        size_t len = buf.size();
        const int r = ReadNext(buf.data(), len);
        if (r == kReadOk) {
            const int64_t done = std::min(CurrentLinear(), e) - s;
            if (sink) sink(1, int(done * 100 / (e - s)), buf.data(), len);
            if (CurrentLinear() >= e) break;
        } else if (r == kReadError) {
            if (sink) sink(-2, 0, nullptr, 0);
            // A GOP that cannot be read leaves the position where it was:
            // pass its sector so it is not tried again without end.
            if (pos_ == before) pos_ += kDvrBlock;
        } else {
            return -1;
        }
    }

    return SendExtractIndex(head, kMaxIndexEntry, sn, en, uint64_t(s), read, sink) ? 0 : -1;
}

}  // namespace player
