/*
 * Reads and writes a recording held as a .dvr file of GOPs and an .inx file of 16-byte records.
 * The reader takes its times and length from the index, and its read calls move one shared
 * position, pos_, found by walking the .dvr block by block until a GOP header turns up. Extract
 * builds on Seek and ReadNext, then sends a renumbered index through the free functions. The
 * writer runs Start, WriteGop and Stop under one mutex, and the closing entry Stop writes is what
 * Open later reads as end time and total length.
 */
#include "media/recorder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file_io.h"
#include "media/gop_store.h"

namespace player {
namespace {

constexpr int kProbeTries = 100;
constexpr size_t kMaxNameLength = 259;

// A failed fstat counts as size 0, so a reader then treats the .dvr as empty.
uint64_t FileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

// A descriptor of -1 just fails, so TimeIndexHead and TimeIndexEntry need no open check of their
// own.
bool RecorderFileSrc::ReadAt(int fd, uint64_t off, void* buf, size_t n) const {
    return fd >= 0 && platform::ReadAllAt(fd, off, buf, n);
}

int RecorderFileSrc::Open(const std::string& dvrPath, const std::string& inxPath) {
    // A second Open is refused and leaves the recording already open untouched.
    if (dvr_ >= 0 || inx_ >= 0) return -1;
    dvr_ = ::open(dvrPath.c_str(), O_RDONLY | O_CLOEXEC);
    inx_ = ::open(inxPath.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t raw[16];
    InxEntry first{}, last{};
    bool ok = dvr_ >= 0 && inx_ >= 0 && ReadAt(inx_, 0, raw, 16);
    if (ok) {
        const InxHeader h = DecodeInxHeader(raw);
        // Record 0 is the header, so entry n lies at byte n * 16 and numbers start at 1. The
        // number is widened before multiplying: 0x10000000 * 16 would wrap to 0 in 32 bits.
        ok = h.FirstEntry >= 1 && h.LastEntry >= 1 &&
             ReadAt(inx_, uint64_t(h.FirstEntry) * 16, raw, 16);
        if (ok) first = DecodeInxEntry(raw);
        ok = ok && ReadAt(inx_, uint64_t(h.LastEntry) * 16, raw, 16);
        if (ok) last = DecodeInxEntry(raw);
    }
    // Both descriptors must be -1 again, or the check at the top would refuse the next Open.
    if (!ok) {
        if (dvr_ >= 0) ::close(dvr_);
        if (inx_ >= 0) ::close(inx_);
        dvr_ = inx_ = -1;
        return -1;
    }
    begin_ = first.GopTime;
    end_ = last.GopTime;
    // The last entry's offset is the length the index claims; dvrSize_ is what the file really
    // holds. The two can differ, so the stepping code checks against both.
    total_ = last.Offset;
    dvrSize_ = FileSize(dvr_);
    pos_ = 0;
    dvrPath_ = dvrPath;
    inxPath_ = inxPath;
    // Clears values of an earlier recording; they stay -1 when no GOP probes, and Open still
    // succeeds.
    capacity_ = -1;
    sampleRate_ = sampleBits_ = -1;
    std::memset(carId_, 0, sizeof carId_);

    // Learn the channel capacity, car id and audio format from the first
    // GOP that probes.
    std::vector<uint8_t> buf(kRawGopBufferSize);
    auto probe = std::make_unique<GopProbe>();
    AllocGopProbe(*probe);
    // Try i passes over i GOPs and reads the one after, so with good reads the tries look at GOPs
    // 0, 2, 5, 9 and so on. After a GOP too large for the buffer, the next try passes over it by
    // its header alone.
    for (int i = 0; i < kProbeTries; ++i) {
        // Reset on each try, because a successful read replaces len with the size of that GOP.
        size_t len = buf.size();
        const int r = i == 0 ? ReadNext(buf.data(), len) : SkipForward(i, buf.data(), len);
        if (r == kReadEnd || r == kReadNotOpen) break;
        if (r != kReadOk) continue;
        if (ProbeGop(buf.data(), len, *probe) == 0) {
            capacity_ = probe->ChannelCapacity;
            std::memcpy(carId_, probe->CarId, sizeof carId_);
            carId_[15] = 0;
            sampleRate_ = probe->SampleRate;
            sampleBits_ = probe->SampleBits;
            break;
        }
    }
    FreeGopProbe(*probe);
    // Probing moved the position; the caller's first ReadNext must start at the beginning.
    pos_ = 0;
    return 0;
}

// Each file is handled on its own, and a failed close still gives up the descriptor, so a repeated
// call, such as the destructor's, does nothing and returns 0.
int RecorderFileSrc::Close() {
    int rc = 0;
    if (dvr_ >= 0) {
        if (::close(dvr_) != 0) { Raise(kMsgCloseDvrFailed); rc = -1; }
        dvr_ = -1;
        dvrPath_.clear();
    }
    if (inx_ >= 0) {
        if (::close(inx_) != 0) { Raise(kMsgCloseInxFailed); rc = -1; }
        inx_ = -1;
        inxPath_.clear();
    }
    return rc;
}

int RecorderFileSrc::CarId(char out[16]) const {
    if (!IsOpen()) return -1;
    std::memcpy(out, carId_, 16);
    return 0;
}

int RecorderFileSrc::StepForward(uint8_t* buffer, size_t& length) {
    uint8_t block[kDvrBlock];
    while (pos_ < total_) {
        // The position can be unaligned after a failed read set it to the file size; 1000 becomes
        // 1024.
        pos_ = RoundUp512(pos_);
        if (pos_ >= total_ || pos_ >= dvrSize_) break;
        // The file's last block may be short: at 1024 in a file of 1100 bytes only 76 are left. A
        // tail too small for a header ends the walk.
        const size_t avail = size_t(std::min<uint64_t>(kDvrBlock, dvrSize_ - pos_));
        if (avail < kGopHeaderSize || !ReadAt(dvr_, pos_, block, avail)) break;
        const GopHeaderWords h = GopHeaderWords::From(block);
        // Without a header here the walk tries the next block, which carries it over damaged data.
        // A zero length is rejected too, since it would leave the position where it is.
        if (h.Magic() != kGopMagic || h.TotalLength() == 0) {
            pos_ += kDvrBlock;
            continue;
        }
        const uint64_t padded = RoundUp512(h.TotalLength());
        if (buffer != nullptr) {
            // The position stays on this GOP, so the caller can retry with a larger buffer or pass
            // over it with a null one.
            if (padded > length) return kReadError;
            if (pos_ + padded > dvrSize_ || !ReadAt(dvr_, pos_, buffer, size_t(padded))) {
                // Moving to the end of the file makes the next call return kReadEnd instead of
                // failing on the same GOP again.
                pos_ = dvrSize_;
                return kReadError;
            }
            length = size_t(padded);
        }
        pos_ += padded;
        return kReadOk;
    }
    return kReadEnd;
}

// h may be overwritten even when the result is false, so use it only after true.
bool RecorderFileSrc::HeaderAt(uint64_t at, GopHeaderWords& h) const {
    if (at >= dvrSize_) return false;
    uint8_t block[kDvrBlock];
    const size_t avail = size_t(std::min<uint64_t>(kDvrBlock, dvrSize_ - at));
    if (avail < kGopHeaderSize || !ReadAt(dvr_, at, block, avail)) return false;
    h = GopHeaderWords::From(block);
    return h.Magic() == kGopMagic && h.TotalLength() != 0;
}

// Reads `n` bytes of the GOP at `at` and leaves the position on it.
int RecorderFileSrc::TakeGopAt(uint64_t at, uint64_t n, uint8_t* buffer, size_t& length) {
    if (buffer != nullptr) {
        if (n > length) return kReadError;
        if (!ReadAt(dvr_, at, buffer, size_t(n))) return kReadError;
        length = size_t(n);
    }
    // Leaving the position at the GOP's start lets the next backward step go on from there; a
    // ReadNext would return this same GOP again. On an error above, the position has not moved.
    pos_ = at;
    return kReadOk;
}

// With GOPs at 0, 1024 and 1536 and the end at 2560, the first step walks from block 2048 to the
// header at 1536 and takes that GOP, as it ends at 2560. The next step starts on that header,
// whose GOP ends past the position, so it follows the previous length, 512, to 1024.
int RecorderFileSrc::StepBackward(uint8_t* buffer, size_t& length) {
    if (pos_ == 0) return kReadStart;
    // from keeps the rounded position even when b is lowered below, because the test for a GOP
    // that ends by the position needs it.
    const uint64_t from = RoundUp512(pos_);
    uint64_t b = from;
    // An index may put the end far beyond the .dvr: no block past the file
    // can hold a header, so start at the last block it has instead of
    // stepping back over the gap one block at a time.
    if (b >= dvrSize_) {
        if (dvrSize_ == 0) {
            pos_ = 0;
            return kReadStart;
        }
        b = (dvrSize_ - 1) / kDvrBlock * kDvrBlock;
    }
    // Find the GOP header at or before the position.
    GopHeaderWords h{};
    while (!HeaderAt(b, h)) {
        // b is unsigned: subtracting a block here would wrap below zero.
        if (b < kDvrBlock) {
            pos_ = 0;
            return kReadStart;
        }
        b -= kDvrBlock;
    }
    // A GOP that ends by the position (the end of the recording, or
    // padding behind a GOP) is the one before it: going back from the end
    // starts with the last GOP.
    const uint64_t padded = RoundUp512(h.TotalLength());
    if (b + padded <= from) return TakeGopAt(b, padded, buffer, length);
    // Its previous length leads to the GOP before, when a readable GOP
    // starts there and fits before this one.
    if (h.PreviousLength() != 0) {
        // Version 4 counts the previous length in blocks, the others in bytes: 3 blocks and 1500
        // bytes both give 1536.
        const uint64_t prev = h.Version() == 4 ? uint64_t(h.PreviousLength()) * kDvrBlock
                                               : RoundUp512(h.PreviousLength());
        GopHeaderWords before{};
        // prev <= b comes first so that b - prev cannot wrap. The read covers prev bytes, the
        // whole stretch up to this header, which is at least that GOP's padded length.
        if (prev <= b && HeaderAt(b - prev, before) && b - prev + RoundUp512(before.TotalLength()) <= b)
            return TakeGopAt(b - prev, prev, buffer, length);
    }
    // The link is missing or leads into a damaged GOP: the GOP wanted is the
    // nearest readable one that ends by this header, so a damaged GOP costs
    // no good GOP before it.
    for (uint64_t q = b; q >= kDvrBlock;) {
        q -= kDvrBlock;
        GopHeaderWords g{};
        if (HeaderAt(q, g) && q + RoundUp512(g.TotalLength()) <= b)
            return TakeGopAt(q, RoundUp512(g.TotalLength()), buffer, length);
    }
    pos_ = 0;
    return kReadStart;
}

int RecorderFileSrc::ReadNext(uint8_t* buffer, size_t& length) {
    if (!IsOpen()) return kReadNotOpen;
    // A null buffer means "pass over" to StepForward, so it is refused here rather than silently
    // skipping a GOP.
    if (buffer == nullptr) return kReadError;
    return StepForward(buffer, length);
}

int RecorderFileSrc::ReadPrevious(uint8_t* buffer, size_t& length) {
    if (!IsOpen()) return kReadNotOpen;
    if (buffer == nullptr) return kReadError;
    return StepBackward(buffer, length);
}

// Passes over n GOPs and reads the next: from the start, n = 1 returns the second GOP. If a step
// fails, the position stays where the skipping got to.
int RecorderFileSrc::SkipForward(int n, uint8_t* buffer, size_t& length) {
    if (!IsOpen()) return kReadNotOpen;
    if (n < 1 || buffer == nullptr) return -1;
    for (int i = 0; i < n; ++i) {
        size_t none = 0;
        const int r = StepForward(nullptr, none);
        if (r != kReadOk) return r;
    }
    return StepForward(buffer, length);
}

int RecorderFileSrc::SkipBackward(int n, uint8_t* buffer, size_t& length) {
    if (!IsOpen()) return kReadNotOpen;
    if (n < 1 || buffer == nullptr) return -1;
    for (int i = 0; i < n; ++i) {
        size_t none = 0;
        const int r = StepBackward(nullptr, none);
        if (r != kReadOk) return r;
    }
    // StepBackward overwrites length, so each retry needs the buffer's full size again. A
    // successful step lowers the position, so the loop ends at the start of the recording at the
    // latest.
    const size_t capacity = length;
    for (;;) {
        length = capacity;
        const int r = StepBackward(buffer, length);
        if (r != kReadOk || length < 4 || ReadLe32(buffer) == kGopMagic) return r;
    }
}

// Only moves the position, without reading the file: 1 becomes 512, and total_ itself is allowed,
// for reading backward from the end. A position inside a GOP is accepted; ReadNext then searches
// on for a header.
int RecorderFileSrc::Seek(uint64_t position) {
    if (!IsOpen()) {
        Raise(kMsgSeekNotOpen);
        return -1;
    }
    // A position in the last block of the 64-bit range rounds up past zero:
    // that is beyond any end too.
    const uint64_t rounded = RoundUp512(position);
    if (rounded < position || rounded > total_) {
        Raise(kMsgSeekBeyondEnd);
        return -1;
    }
    pos_ = rounded;
    return 0;
}

bool RecorderFileSrc::TimeIndexHead(TimeInxHd* out) const {
    uint8_t raw[16];
    if (out == nullptr || !ReadAt(inx_, 0, raw, 16)) return false;
    *out = DecodeInxHeader(raw);
    return true;
}

bool RecorderFileSrc::TimeIndexEntry(int64_t n, TimeInxUnit* out) const {
    uint8_t raw[16];
    // Refusing n below 1 keeps the header from being decoded as an entry and a negative n from
    // becoming a huge offset.
    if (out == nullptr || n < 1 || !ReadAt(inx_, uint64_t(n) * 16, raw, 16)) return false;
    *out = DecodeInxEntry(raw);
    return true;
}

int RecorderFileSrc::Extract(uint64_t start, uint64_t end, const ExtractSink& sink) {
    if (!IsOpen() || !(start < end) || end > total_) return -1;
    InxHeader head{};
    if (!TimeIndexHead(&head)) return -1;
    const IndexEntryReader read = [this](int64_t n, InxEntry& entry) { return TimeIndexEntry(n, &entry); };
    int64_t s = -1, e = -1;
    // Both bounds are checked before the sink is called, so a range that doesn't match the index
    // reports nothing.
    if (!FindExtractEntries(head, 0, start, end, read, s, e)) return -1;
    if (Seek(start) != 0) return -1;

    // Cleared at the start of each run, so StopExtract only acts on an extraction past this point.
    // It takes effect between GOPs, and the index is still sent afterwards.
    stop_ = false;
    std::vector<uint8_t> buf(kRawGopBufferSize);
    while (pos_ < end && !stop_) {
        const uint64_t before = pos_;
        size_t len = buf.size();
        const int r = ReadNext(buf.data(), len);
        if (r == kReadOk) {
            // pos_ is already behind the GOP: for 1024 to 5120, a first GOP of 1024 bytes reports
            // 25.
            const int percent = int((pos_ - start) * 100 / (end - start));
            if (sink) sink(1, percent, buf.data(), len);
        } else if (r == kReadError) {
            if (sink) sink(-2, 0, nullptr, 0);
            // A GOP too large for the buffer leaves the position where it
            // was: step past its block so it is not reported again.
            if (pos_ == before) pos_ += kDvrBlock;
        } else {
            // The recording ended before the range did, so no index is sent.
            return -1;
        }
    }

    return SendExtractIndex(head, 0, s, e, start, read, sink) ? 0 : -1;
}

// With a ring of 10, first 8 and last 3 give 10 - 8 + 1 + 3 = 6 entries: 8, 9, 10, 1, 2, 3.
int64_t IndexEntryCount(const InxHeader& head, uint32_t ring) {
    const int64_t first = head.FirstEntry, last = head.LastEntry;
    if (first < 1 || last < 1 || (ring != 0 && (first > ring || last > ring))) return 0;
    if (first <= last) return last - first + 1;
    return ring == 0 ? 0 : int64_t(ring) - first + 1 + last;
}

int64_t IndexEntryNumber(const InxHeader& head, uint32_t ring, int64_t k) {
    // In that ring k = 4 gives 12, which becomes 2. One subtraction is enough while k is below
    // IndexEntryCount.
    const int64_t n = int64_t(head.FirstEntry) + k;
    return ring != 0 && n > int64_t(ring) ? n - int64_t(ring) : n;
}

bool FindExtractEntries(const InxHeader& head, uint32_t ring, uint64_t start, uint64_t end,
                        const IndexEntryReader& read, int64_t& first, int64_t& last) {
    first = last = -1;
    const int64_t count = IndexEntryCount(head, ring);
    for (int64_t k = 0; k < count; ++k) {
        InxEntry entry{};
        if (!read(IndexEntryNumber(head, ring, k), entry)) continue;
        // The search stops at the first entry at end, while a later entry at start replaces an
        // earlier one: offsets 0, 4096, 4096, 8192 for 4096 to 8192 give first 2 and last 3.
        // Unreadable entries are passed over.
        if (entry.Offset == end) { last = k; break; }
        if (entry.Offset == start) first = k;
    }
    return first >= 0 && last >= 0 && first < last;
}

bool SendExtractIndex(const InxHeader& head, uint32_t ring, int64_t first, int64_t last, uint64_t start,
                      const IndexEntryReader& read, const ExtractSink& sink) {
    uint8_t raw[16];
    InxHeader out = head;
    out.FirstEntry = 1;
    // first and last both count: 2 to 5 becomes entries 1 to 4.
    out.LastEntry = uint32_t(last - first + 1);
    EncodeInxHeader(out, raw);
    if (sink) sink(0, 1, raw, 16);
    for (int64_t k = first; k <= last; ++k) {
        InxEntry entry{};
        if (!read(IndexEntryNumber(head, ring, k), entry)) return false;
        entry.Offset -= start;
        EncodeInxEntry(entry, raw);
        // Needs first < last, which FindExtractEntries ensures, or the divisor would be 0. Entries
        // 2 to 5 report 0, 33, 66 and 100.
        if (sink) sink(0, int((k - first) * 100 / (last - first)), raw, 16);
    }
    return true;
}

bool RecordWriter::Start(const std::string& baseName) {
    std::lock_guard<std::mutex> l(m_);
    if (dvr_ >= 0) return false;
    const std::string dvrName = baseName + ".dvr";
    const std::string inxName = baseName + ".inx";
    // Checked before opening, since O_TRUNC would already have emptied existing files.
    if (dvrName.size() > kMaxNameLength || inxName.size() > kMaxNameLength) return false;
    dvr_ = ::open(dvrName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    inx_ = ::open(inxName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint8_t raw[16];
    EncodeInxHeader(InxHeader{kInxMagic, 1, 0, 0}, raw);
    if (dvr_ < 0 || inx_ < 0 || !platform::WriteAll(inx_, raw, 16)) {
        CloseFiles();
        return false;
    }
    offset_ = 0;
    counter_ = 0;
    lastTime_ = 0;
    return true;
}

bool RecordWriter::WriteGop(const uint8_t* gop, size_t length) {
    std::lock_guard<std::mutex> l(m_);
    if (dvr_ < 0 || gop == nullptr || length < kGopHeaderSize || ReadLe32(gop) != kGopMagic)
        return false;
    const uint32_t time = ReadLe32(gop + 12);
    // Taken before the entry is written, so a failed GOP can take its entry back out.
    const uint64_t inxSize = FileSize(inx_);
    // counter_ wraps at kEntryEvery, so GOPs 0, 120, 240 and so on get an entry. It holds offset_,
    // where the GOP is about to be written.
    if (counter_ == 0) {
        uint8_t raw[16];
        EncodeInxEntry(InxEntry{time, 0, offset_}, raw);
        if (!platform::WriteAll(inx_, raw, 16)) {
            (void)::ftruncate(inx_, off_t(inxSize));
            return false;
        }
    }
    static const uint8_t zeros[kDvrBlock] = {};
    // 1000 bytes become 1024, with 24 zeros behind the GOP.
    const size_t padded = size_t(RoundUp512(length));
    if (!platform::WriteAll(dvr_, gop, length) || !platform::WriteAll(dvr_, zeros, padded - length)) {
        // Leave both files as they were before this GOP.
        (void)::ftruncate(dvr_, off_t(offset_));
        (void)::lseek(dvr_, off_t(offset_), SEEK_SET);
        (void)::ftruncate(inx_, off_t(inxSize));
        (void)::lseek(inx_, off_t(inxSize), SEEK_SET);
        // Truncating doesn't move the write position, hence the seeks. offset_ and counter_ are
        // unchanged, so the next GOP takes this one's place and its index entry if one was due.
        return false;
    }
    lastTime_ = time;
    offset_ += padded;
    counter_ = (counter_ + 1) % kEntryEvery;
    return true;
}

bool RecordWriter::Stop() {
    std::lock_guard<std::mutex> l(m_);
    if (dvr_ < 0) return true;
    uint8_t raw[16];
    // The terminator carries the last GOP's time and the final .dvr size.
    EncodeInxEntry(InxEntry{lastTime_, 0, FileSize(dvr_)}, raw);
    bool ok = ::lseek(inx_, 0, SEEK_END) >= 0 && platform::WriteAll(inx_, raw, 16);
    // The header record is not an entry: 250 GOPs give 3 entries and the terminator, 80 bytes in
    // all, so 80 / 16 - 1 = 4.
    const uint64_t count = FileSize(inx_) / 16 - 1;
    uint8_t word[4];
    WriteLe32(word, uint32_t(count));
    // Fills in the header's third 32-bit word, which Start wrote as 0.
    ok = ok && ::pwrite(inx_, word, 4, 8) == 4;
    // CloseFiles stands first so that the files are closed even when a write failed.
    return CloseFiles() && ok;
}

bool RecordWriter::Recording() {
    std::lock_guard<std::mutex> l(m_);
    return dvr_ >= 0;
}

// Takes no lock: Start and Stop call it holding m_, which can't be locked twice by one thread.
// close comes before ok in each test, so an earlier failure doesn't keep the second file open.
bool RecordWriter::CloseFiles() {
    bool ok = true;
    if (dvr_ >= 0) ok = ::close(dvr_) == 0 && ok;
    if (inx_ >= 0) ok = ::close(inx_) == 0 && ok;
    dvr_ = inx_ = -1;
    return ok;
}

}  // namespace player
