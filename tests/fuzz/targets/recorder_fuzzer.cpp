// Fuzz target of the recording-pair reader: every input carries an .inx and
// a .dvr image (see pair_input.h). The pair is opened from memory files and
// read forward, backward, by skips, by seeks to its index entries and by
// extraction. Besides the sanitizers it checks that every read moves the
// position the way it should, that each GOP handed out starts with the GOP
// magic and fits the caller's buffer, and that seeks stay inside the
// recording.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/gop_format.h"
#include "media/recorder_file.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/pair_input.h"

using namespace player;

namespace {

// Capacity of the small buffer, chosen by an option bit, so that longer GOPs meet a caller without
// room for them.
constexpr size_t kSmall = 64 * 1024;
// Bounds the seek loop. The last entry is included, so a first entry of 10 allows 10 to 42, which
// is 33 entries.
constexpr int64_t kMaxEntriesVisited = 32;

// Holds bytes in an anonymous memory file that can be opened by path. The path leads through this
// object's descriptor, so the object must still exist when the path is opened.
class MemFile {
public:
    MemFile(const char* name, const uint8_t* data, size_t size) {
        fd_ = ::memfd_create(name, MFD_CLOEXEC);
        FUZZ_CHECK(fd_ >= 0);
        size_t done = 0;
        // A write may take fewer bytes than asked, so the rest is offered again. An empty image
        // needs no write and leaves an empty file.
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            FUZZ_CHECK(n > 0);
            done += size_t(n);
        }
    }
    ~MemFile() { ::close(fd_); }
    // Opening this path gives a separate file position that starts at 0, although fd_ itself
    // stands at the end after the writes.
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// Walks the open recording and checks every step. All methods share the source's position, so each
// one starts where the last one stopped.
struct Reader {
    RecorderFileSrc& src;
    uint8_t* buffer;
    size_t capacity;
    uint64_t dvrSize;

    // Upper bound of GOPs a walk can meet: each takes at least one block.
    uint64_t MaxGops() const { return dvrSize / kDvrBlock + 1; }

    void CheckGop(size_t length) const {
        FUZZ_CHECK(length <= capacity && length >= kDvrBlock && length % kDvrBlock == 0);
        FUZZ_CHECK(ReadLe32(buffer) == kGopMagic);
    }

    void Forward() {
        for (uint64_t n = 0;; ++n) {
            // Catches a reader that never reaches an end. For an image of ten blocks MaxGops is
            // 11, so the check fails when n gets to 12.
            FUZZ_CHECK(n <= MaxGops());
            const uint64_t before = src.Tell();
            size_t length = capacity;
            const int r = src.ReadNext(buffer, length);
            FUZZ_CHECK(r == kReadOk || r == kReadEnd || r == kReadError);
            if (r != kReadOk) return;
            CheckGop(length);
            // The position may move farther than the GOP's length but not less. The first
            // comparison also keeps the unsigned subtraction from wrapping.
            FUZZ_CHECK(src.Tell() > before && src.Tell() - before >= length);
            FUZZ_CHECK(src.Tell() <= dvrSize);
        }
    }

    void Backward() {
        for (uint64_t n = 0;; ++n) {
            FUZZ_CHECK(n <= MaxGops());
            const uint64_t before = src.Tell();
            size_t length = capacity;
            const int r = src.ReadPrevious(buffer, length);
            FUZZ_CHECK(r == kReadOk || r == kReadStart || r == kReadError);
            // The start may be reported only at position 0; giving up earlier with this code would
            // hide part of the recording.
            if (r == kReadStart) FUZZ_CHECK(src.Tell() == 0);
            if (r != kReadOk) return;
            FUZZ_CHECK(length <= capacity && length % kDvrBlock == 0 && length > 0);
            // Each step must move strictly back, and the GOP's length counted from the new
            // position must still fit in the image.
            FUZZ_CHECK(src.Tell() < before && src.Tell() + length <= dvrSize);
        }
    }

    // The backward skip starts from wherever the forward one ended, whatever its result was. The
    // length is reset between calls because each call may change it.
    void Skips(int k) {
        size_t length = capacity;
        int r = src.SkipForward(k, buffer, length);
        FUZZ_CHECK(r == kReadOk || r == kReadEnd || r == kReadError);
        if (r == kReadOk) CheckGop(length);
        length = capacity;
        r = src.SkipBackward(k, buffer, length);
        FUZZ_CHECK(r == kReadOk || r == kReadStart || r == kReadError);
        if (r == kReadOk) FUZZ_CHECK(length <= capacity && ReadLe32(buffer) == kGopMagic);
        length = capacity;
        // A skip count of 0 must be refused with -1.
        FUZZ_CHECK(src.SkipForward(0, buffer, length) == -1);
    }

    void SeekTo(uint64_t position) {
        const uint64_t total = src.TotalLength();
        const uint64_t before = src.Tell();
        if (src.Seek(position) == 0) {
            // A seek lands on a block boundary at or after the wanted position, so an unaligned
            // position is moved up, not down.
            FUZZ_CHECK(src.Tell() >= position && src.Tell() <= total);
            FUZZ_CHECK(src.Tell() % kDvrBlock == 0);
        } else {
            // A seek may fail only within the last kDvrBlock - 1 bytes or beyond the end, where
            // moving up to a boundary can pass the end. The min keeps a very short recording from
            // wrapping the limit, and it also means that a seek to 0 must always succeed.
            FUZZ_CHECK(position > total - std::min<uint64_t>(total, kDvrBlock - 1));
            FUZZ_CHECK(src.Tell() == before);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> big(kRawGopBufferSize);
    // A separate allocation of exactly the small size, so the address sanitizer sees a write past
    // the capacity that was handed over.
    static std::vector<uint8_t> small(kSmall);

    const fuzzpair::PairView in = fuzzpair::Split(data, size);
    if (in.inx == nullptr) return 0;
    // Declared before the source, so the memory files are destroyed after it.
    MemFile dvr("dvr", in.dvr, in.dvrSize);
    MemFile inx("inx", in.inx, in.inxSize);

    RecorderFileSrc src;
    if (src.Open(dvr.Path(), inx.Path()) != 0) {
        FUZZ_CHECK(!src.IsOpen());
        return 0;
    }
    FUZZ_CHECK(src.Tell() == 0);
    const int capacity = src.ChannelCapacity();
    FUZZ_CHECK(capacity == -1 || capacity == 0 || capacity == 1 || capacity == 4 || capacity == 8 ||
               capacity == 12 || capacity == 16);
    char carId[16];
    // The id must be terminated within its 16 bytes, which leaves at most 15 characters.
    FUZZ_CHECK(src.CarId(carId) == 0 && carId[15] == 0);

    const bool useSmall = in.options & fuzzpair::kSmallBuffer;
    Reader rd{src, useSmall ? small.data() : big.data(), useSmall ? small.size() : big.size(),
              in.dvrSize};

    // The forward walk runs first so that the backward walk starts from where it stopped, not from
    // position 0.
    rd.Forward();
    rd.Backward();

    TimeInxHd head{};
    FUZZ_CHECK(src.TimeIndexHead(&head));
    const int64_t first = head.FirstEntry;
    // If the index names a last entry below the first, the loop over the entries does not run.
    const int64_t last = std::min<int64_t>(head.LastEntry, first + kMaxEntriesVisited);

    if (in.options & fuzzpair::kSkips) {
        for (int k = 1; k <= 3; ++k) {
            rd.SeekTo(0);
            rd.Skips(k);
        }
    }
    if (in.options & fuzzpair::kSeekEntries) {
        for (int64_t n = first; n <= last; ++n) {
            TimeInxUnit e{};
            if (!src.TimeIndexEntry(n, &e)) continue;
            rd.SeekTo(e.Offset);
            size_t length = rd.capacity;
            if (src.ReadNext(rd.buffer, length) == kReadOk) rd.CheckGop(length);
            // ReadNext may have moved the position, so the entry is sought again to read backward
            // from the same place.
            rd.SeekTo(e.Offset);
            length = rd.capacity;
            (void)src.ReadPrevious(rd.buffer, length);
        }
    }
    if (in.options & fuzzpair::kSeekEnd) {
        rd.SeekTo(src.TotalLength());
        rd.Backward();
    }
    if (in.options & fuzzpair::kExtract) {
        TimeInxUnit a{}, b{};
        // Uses the index's true last entry, not the capped one, so the extraction spans all
        // indexed entries.
        if (src.TimeIndexEntry(first, &a) && src.TimeIndexEntry(head.LastEntry, &b)) {
            uint64_t gops = 0, entries = 0;
            const int r = src.Extract(a.Offset, b.Offset, [&](int kind, int, const uint8_t* p, size_t n) {
                if (kind == 1) {
                    ++gops;
                    // The limit here is the full GOP size even when the small buffer is in use,
                    // because Extract is not given the caller's buffer.
                    FUZZ_CHECK(p != nullptr && n >= kDvrBlock && n % kDvrBlock == 0 && n <= kRawGopBufferSize);
                    FUZZ_CHECK(ReadLe32(p) == kGopMagic);
                } else if (kind == 0) {
                    ++entries;
                    FUZZ_CHECK(p != nullptr && n == 16);
                } else {
                    FUZZ_CHECK(kind == -2);
                }
            });
            FUZZ_CHECK(r == 0 || r == -1);
            FUZZ_CHECK(gops <= rd.MaxGops());
            // A successful extraction must have delivered at least three index pieces of 16 bytes;
            // a failed one may stop with fewer.
            if (r == 0) FUZZ_CHECK(entries >= 3);
        }
    }
    FUZZ_CHECK(src.Close() == 0);
    // After closing, Tell must answer with the kNotOpen marker instead of the old position.
    FUZZ_CHECK(!src.IsOpen() && src.Tell() == RecorderFileSrc::kNotOpen);
    return 0;
}
