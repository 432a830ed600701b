// Fuzz target of the raw-disk sources: every input is an SD card (see
// rawdisk_input.h) with its signature, base offset, three index areas and
// the start of its GOP ring, or (a choice bit) a hard disk whose recording
// partition starts at that offset, with the three indexes as files. The
// card is found and opened the way the player finds one, the disk opened
// on its partition, then read as the input says: forward, backward, by
// skips, by seeks and through its index readers, and extracted between two
// index entries. Besides the sanitizers it checks that every GOP handed out
// starts with the GOP magic, is padded to whole blocks and fits the buffer,
// and that positions stay inside the recording.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rawdisk.h"
#include "media/gop_format.h"
#include "player/rawdisk/recorder_hdd.h"
#include "player/rawdisk/recorder_sd.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/rawdisk_input.h"

using namespace player;

namespace {

// The card size field could describe almost 2 TiB (32 bits of 512-byte sectors); inputs that claim
// more than 8 GiB are dropped before anything is opened.
constexpr uint64_t kMaxCard = 8ull << 30;
constexpr size_t kSmallBuffer = 64 * 1024;

// A card in memory: zeros but where the input put bytes.
class MemCard : public platform::RawDrive {
public:
    using Regions = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
    // The regions may overlap and need no sorting. They are shared rather than copied, so opening
    // a drive costs no copy of the input's bytes.
    MemCard(uint64_t size, std::shared_ptr<const Regions> regions) : size_(size), regions_(std::move(regions)) {}
    bool ReadAt(uint64_t off, void* buffer, size_t n) const override {
        // Testing off first keeps size_ - off from wrapping, and comparing n with the remainder
        // avoids an off + n that could overflow. A read that ends exactly at size_ passes.
        if (off > size_ || n > size_ - off) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, n);
        // Each region is clipped to the window being read. A region of 100 bytes at 1000, read
        // from 1050 for 512 bytes, gives from 1050 and to 1100: its bytes 50 to 99 go to the start
        // of the buffer and the rest stays zero. Copies follow list order, so where two regions
        // overlap the later one wins.
        for (const auto& [at, bytes] : *regions_) {
            const uint64_t from = std::max(at, off), to = std::min(at + bytes.size(), off + n);
            if (from < to) std::memcpy(out + (from - off), bytes.data() + (from - at), size_t(to - from));
        }
        return true;
    }
    uint64_t Size() const override { return size_; }
    bool Present() const override { return true; }
    const std::string& Path() const override { return path_; }

private:
    uint64_t size_;
    std::shared_ptr<const Regions> regions_;
    std::string path_ = "card0";
};

class CardProvider : public platform::RawDiskProvider {
public:
    CardProvider(uint64_t size, std::shared_ptr<const MemCard::Regions> regions)
        : size_(size), regions_(std::move(regions)) {}
    std::vector<platform::VolumeInfo> ListVolumes() const override { return {}; }
    int DriveCount() const override { return 1; }
    std::string PhysicalDrivePath(int n) const override { return n == 0 ? "card0" : ""; }
    // Every successful open makes a new drive over the same shared bytes, so a search and a later
    // open see identical content.
    std::unique_ptr<platform::RawDrive> OpenDrive(const std::string& path, int* error) const override {
        if (path != "card0") {
            if (error) *error = ENOENT;
            return nullptr;
        }
        return std::make_unique<MemCard>(size_, regions_);
    }

private:
    uint64_t size_;
    std::shared_ptr<const MemCard::Regions> regions_;
};

// Runs single reads on the source and checks each result against the buffer and the position. It
// owns neither the source nor the buffer, and capacity may be less than the buffer really holds.
struct Walker {
    RawRingSource& src;
    std::vector<uint8_t>& buffer;
    size_t capacity;

    void CheckRead(int r, size_t length, int64_t before) {
        // The result must be a known code even for damaged input. Only kReadOk promises a GOP, so
        // length and buffer are looked at for that code alone.
        FUZZ_CHECK(r == kReadOk || r == kReadEnd || r == kReadStart || r == kReadError || r == -1);
        if (r != kReadOk) return;
        FUZZ_CHECK(length <= capacity && length >= kDvrBlock && length % kDvrBlock == 0);
        FUZZ_CHECK(ReadLe32(buffer.data()) == kGopMagic);
        const int64_t at = src.Tell();
        // Standing exactly at the end of the recording is a valid position, hence the inclusive
        // bound.
        FUZZ_CHECK(at >= 0 && at <= src.TotalLength());
        (void)before;
    }
    void Next() {
        // The length is passed both ways: capacity going in, the GOP's length coming out. It
        // therefore has to be set again before each call.
        size_t len = capacity;
        const int64_t before = src.Tell();
        CheckRead(src.ReadNext(buffer.data(), len), len, before);
    }
    void Previous() {
        size_t len = capacity;
        const int64_t before = src.Tell();
        CheckRead(src.ReadPrevious(buffer.data(), len), len, before);
    }
    void Skip(int n, bool forward) {
        size_t len = capacity;
        const int64_t before = src.Tell();
        const int r = forward ? src.SkipForward(n, buffer.data(), len) : src.SkipBackward(n, buffer.data(), len);
        CheckRead(r, len, before);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzdisk::CardView card = fuzzdisk::Split(data, size);
    if (card.cardBytes == 0 || card.cardBytes > kMaxCard) return 0;

    // The first read byte doubles as the options: bit 0 selects the small buffer, bit 1 the hard
    // disk. It is still run as a read later: 0x13 means small buffer and hard disk, then two
    // backward reads.
    const bool hdd = !card.reads.empty() && (card.reads[0] & 2);
    auto regions = std::make_shared<MemCard::Regions>();
    if (hdd) {
        regions->emplace_back(card.base, card.data);
    } else {
        uint8_t sig[kDvrBlock] = {};
        std::memcpy(sig, kSdSignature, sizeof kSdSignature);
        WriteLe64(sig + kSdBaseField, card.base);
        // The signature comes first in the list, so an area that the base offset places over it
        // overwrites it. Areas beyond the card's end do no harm to the setup, because ReadAt
        // refuses to go there.
        regions->emplace_back(kSdSignatureOffset, std::vector<uint8_t>(sig, sig + sizeof sig));
        regions->emplace_back(card.base + kSdTimeArea, card.time);
        regions->emplace_back(card.base + kSdEventArea, card.event);
        regions->emplace_back(card.base + kSdQuickArea, card.quick);
        regions->emplace_back(card.base + kSdDataArea, card.data);
    }

    RecorderSdSrc sd;
    RecorderHddSrc hd;
    // The cast gives both arms of the choice one type; the two sources are different classes and
    // share only this base.
    RawRingSource& src = hdd ? static_cast<RawRingSource&>(hd) : sd;
    if (hdd) {
        // A hard disk: the GOP ring is the partition at the base offset,
        // the three indexes are files on the disk's volume.
        const std::vector<uint8_t>* indexes[3] = {&card.time, &card.event, &card.quick};
        std::string files[3];
        for (int i = 0; i < 3; ++i) {
            // The names are the same for every input, so each run replaces the index files of the
            // run before.
            files[i] = fuzzenv::ScratchDir() + "/index" + std::to_string(i);
            FUZZ_CHECK(fuzzenv::WriteFile(files[i], indexes[i]->data(), indexes[i]->size()));
        }
        hd.SetProvider(std::make_shared<CardProvider>(card.cardBytes, regions));
        // Without this test the partition length computed next would be zero or would wrap below
        // zero.
        if (card.base >= card.cardBytes) return 0;
        hd.SetPartition(int64_t(card.base), int64_t(card.cardBytes - card.base));
        if (hd.Open("card0", files[0], files[1], files[2]) != 0) return 0;
    } else {
        // The provider has to be set before the search and the open, since it is the only way from
        // sd to the card in memory.
        sd.SetProvider(std::make_shared<CardProvider>(card.cardBytes, regions));
        std::string path;
        if (!FindSdCard(path, sd)) return 0;
        if (sd.Open(path) != 0) return 0;
    }
    FUZZ_CHECK(src.TotalLength() >= 0);
    FUZZ_CHECK(src.ChannelCount() >= -1);
    char carId[16];
    (void)src.CarId(carId);

    // Allocated once and reused by all inputs, which spares an allocation of the full GOP buffer
    // in every run.
    static std::vector<uint8_t>* big = new std::vector<uint8_t>(kRawGopBufferSize);
    const bool small = !card.reads.empty() && (card.reads[0] & 1);
    Walker w{src, *big, small ? kSmallBuffer : big->size()};

    // The heads start zeroed, so the event and quick lookups below have a defined first entry even
    // when no head could be read.
    TimeInxHd th{};
    EvtInxHd eh{};
    QuickInxHd qh{};
    const bool haveTime = src.TimeIndexHead(&th);
    (void)src.EventIndexHead(&eh);
    (void)src.QuickIndexHead(&qh);

    size_t steps = 0;
    for (uint8_t op : card.reads) {
        // The first 64 read bytes are carried out and the rest ignored, which bounds the time one
        // input can take.
        if (++steps > 64) break;
        // The low four bits choose the action and bits 4 and 5 the count, from 1 to 4: 0x25 skips
        // backward by 3.
        const int n = 1 + (op >> 4) % 4;
        switch (op & 0x0F) {
        // The reads go on after an end or an error, so a source must keep giving valid answers
        // there too.
        case 0: case 1: for (int i = 0; i < n; ++i) w.Next(); break;
        case 2: case 3: for (int i = 0; i < n; ++i) w.Previous(); break;
        case 4: w.Skip(n, true); break;
        case 5: w.Skip(n, false); break;
        case 6: {
            // The read byte is taken as a fraction of 255: 0x86 is 134, which in a recording of
            // 2550000 bytes seeks to 1340000. The target need not lie on a block boundary.
            const int64_t total = src.TotalLength();
            (void)src.SeekLinear(total > 0 ? int64_t(uint64_t(op) * uint64_t(total) / 255) : 0);
            break;
        }
        case 7: (void)src.SeekPhysical(src.StartPosition() + int64_t(op) * kDvrBlock); break;
        case 8: {
            TimeInxUnit e{};
            // Looks up one of 16 entries from the first on, or from number 1 if the head could not
            // be read. Entries marked kNoPosition have no offset to check.
            if (src.TimeIndexEntry(int64_t(haveTime ? th.FirstEntry : 1) + (op >> 4), &e) && e.Offset != kNoPosition)
                FUZZ_CHECK(int64_t(e.Offset) >= 0 && int64_t(e.Offset) <= src.TotalLength());
            break;
        }
        case 9: {
            EvtInxUnit e{};
            (void)src.EventIndexEntry(int64_t(eh.FirstEntry) + (op >> 4), &e);
            break;
        }
        case 10: {
            QuickInxUnit q{};
            (void)src.QuickIndexEntry(int64_t(qh.FirstEntry) + (op >> 4), &q);
            break;
        }
        case 11: {
            // Extracts from the first time entry to the one n further on; both must be readable,
            // as their offsets are the limits.
            TimeInxUnit a{}, b{};
            if (!haveTime || !src.TimeIndexEntry(th.FirstEntry, &a) ||
                !src.TimeIndexEntry(int64_t(th.FirstEntry) + n, &b))
                break;
            size_t gops = 0;
            (void)src.Extract(int64_t(a.Offset), int64_t(b.Offset), [&](int kind, int, const uint8_t* p, size_t len) {
                if (kind == 1) {
                    FUZZ_CHECK(p && len >= kGopHeaderSize && ReadLe32(p) == kGopMagic);
                    // Stopping from inside the callback exercises that path and bounds the work:
                    // the call is first made at the 257th GOP.
                    if (++gops > 256) src.StopExtract();
                }
            });
            break;
        }
        // The values 12 to 15 return to the start, so an input can rewind between other reads.
        default: (void)src.SeekLinear(0); break;
        }
    }
    if (hdd) hd.Close();
    else sd.Close();
    return 0;
}
