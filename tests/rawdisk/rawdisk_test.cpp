/*
 * Runs the hard disk and SD card recorder sources against generated ring images and compares what
 * they return with what the fixture says it wrote. Open searches for the medium, opens it and
 * wraps either kind so that the tests can use the common RawRingSource interface. RingTest repeats
 * its tests over flat and wrapped rings, dense and sparse indexes and wrapping entry numbers.
 * DiskFailures cuts, patches or removes images and checks that sources refuse or report this.
 * Positions are linear, counted from the oldest GOP, unless a test speaks of physical ones.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/rawdisk.h"
#include "media/gop_parser.h"
#include "player/rawdisk/raw_disk_backend.h"
#include "player/rawdisk/recorder_hdd.h"
#include "player/rawdisk/recorder_sd.h"
#include "tests/fixtures/disk_images.h"

using namespace player;
using fixtures::Bytes;
using fixtures::DiskImage;
using fixtures::DiskImageOptions;

namespace {

// Opening at the end makes tellg give the size. For a missing file it gives -1, which is raised to
// 0, so the result is empty.
Bytes ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    Bytes b(size_t(std::max<std::streamoff>(f.tellg(), 0)));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

// Overwrites bytes in place and leaves the file's length alone. An ASSERT in here leaves only this
// helper; the calling test goes on, marked as failed.
void PatchFile(const std::string& path, uint64_t off, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(off)), ssize_t(bytes.size()));
    ::close(fd);
}

// Byte forms of little-endian fields, for patching them into an image or index.
Bytes Le32(uint32_t v) { Bytes b(4); WriteLe32(b.data(), v); return b; }
Bytes Le64(uint64_t v) { Bytes b(8); WriteLe64(b.data(), v); return b; }

// The numbers 0 and 1 serve only to name folders here; RawDiskBackend has its own kinds, 1 and 2.
enum class Kind { Hdd, Sd };

// One open source of either kind over a fixture image.
struct Opened {
    // Owns the source. Of hdd and sd, the one that matches the kind points to the same object and
    // must not be used after src is gone.
    std::unique_ptr<RawRingSource> src;
    RecorderHddSrc* hdd = nullptr;
    RecorderSdSrc* sd = nullptr;
    std::vector<int> messages;
    // Stays at -99 when the search finds nothing and opening is never tried.
    int openResult = -99;
};

std::shared_ptr<platform::ImageRawDiskProvider> ProviderFor(const DiskImage& img) {
    return std::make_shared<platform::ImageRawDiskProvider>(
        std::vector<platform::ImageRawDiskProvider::Image>{{img.image, img.volume, true}});
}

// When the search fails, the result has a null src and openResult -99, so a test must assert
// openResult before it uses the source. Without a provider the image gets one of its own.
std::unique_ptr<Opened> Open(Kind kind, const DiskImage& img,
                             std::shared_ptr<platform::RawDiskProvider> provider = nullptr) {
    auto o = std::make_unique<Opened>();
    if (!provider) provider = ProviderFor(img);
    if (kind == Kind::Hdd) {
        auto s = std::make_unique<RecorderHddSrc>();
        s->SetProvider(provider);
        DvrDiskPaths paths;
        // The source that was searched is the one opened. Opening takes more than the paths: where
        // a search finds nothing, TruncatedImagesAndIndexes sets the partition by hand.
        if (!FindDvrDisk(paths, *s)) return o;
        o->openResult = s->Open(paths);
        // Taken before the move below, which leaves s empty.
        o->hdd = s.get();
        o->src = std::move(s);
    } else {
        auto s = std::make_unique<RecorderSdSrc>();
        s->SetProvider(provider);
        std::string path;
        if (!FindSdCard(path, *s)) return o;
        o->openResult = s->Open(path);
        o->sd = s.get();
        o->src = std::move(s);
    }
    // The sink captures the heap object's address, which stays the same when the unique_ptr is
    // returned. As it is set after opening, messages sent during opening are not recorded.
    Opened* raw = o.get();
    o->src->SetMessageSink([raw](int code) { raw->messages.push_back(code); });
    return o;
}

struct Case {
    const char* name;
    Kind kind;
    // How many times round the ring the recorder wrote; above 1 the oldest GOPs are overwritten.
    double laps;
    // Every how many GOPs one gets a time-index entry. The others have entry number 0 in the
    // fixture's list.
    int entryEvery;
    // Number the time-index entries so that they cross from the highest
    // number to 1 in the middle of the recording.
    bool entryNumbersWrap = false;
};

class RingTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // Made once for the whole suite, since each test only writes them into its own image.
        gops_ = fixtures::MakeDiskGops(24);
        ASSERT_FALSE(gops_.empty());
    }
    void SetUp() override {
        dir = fixtures::TempDir("rawdisk");
        ASSERT_FALSE(dir.empty());
        DiskImageOptions o;
        o.laps = GetParam().laps;
        o.entryEvery = GetParam().entryEvery;
        auto make = [&] {
            return GetParam().kind == Kind::Hdd ? fixtures::MakeHddImage(dir, gops_, o)
                                                : fixtures::MakeSdImage(dir, gops_, o);
        };
        img = make();
        ASSERT_FALSE(img.recording.empty());
        if (GetParam().entryNumbersWrap) {
            // The first image shows which entries remain in the recording, and a second is made
            // with shifted numbers. If the first pass numbers from 1 and the middle entry has
            // number 6, the new first number is kMaxIndexEntry - 4: five entries use up the
            // numbers to kMaxIndexEntry, and the middle one gets 1.
            std::vector<uint32_t> numbers;
            for (const auto& g : img.recording)
                if (g.entry != 0) numbers.push_back(g.entry);
            ASSERT_GE(numbers.size(), 4u);
            // Entry number 1 falls on the middle entry of the recording.
            o.firstEntry = kMaxIndexEntry + 1 - (numbers[numbers.size() / 2] - 1);
            img = make();
            ASSERT_FALSE(img.recording.empty());
            // An oldest number above the newest shows that the crossing lies within the recording.
            ASSERT_GT(img.recording.front().entry, img.lastEntry);
        }
        // Guards the parameters: a ring that wrapped against its case would make the tests below
        // check the wrong thing.
        ASSERT_EQ(img.wrapped, GetParam().laps > 1.0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static std::vector<Bytes> gops_;
    std::string dir;
    DiskImage img;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kRawGopBufferSize);
};
std::vector<Bytes> RingTest::gops_;

}  // namespace

TEST_P(RingTest, OpensWithTheRecordingOfTheRing) {
    auto o = Open(GetParam().kind, img);
    ASSERT_NE(o->src, nullptr);
    ASSERT_EQ(o->openResult, 0);
    RawRingSource& s = *o->src;
    EXPECT_EQ(s.Wrapped(), img.wrapped);
    // StartPosition is the physical place of the oldest GOP, while Tell counts from there and so
    // begins at 0.
    EXPECT_EQ(s.StartPosition(), int64_t(img.recording.front().position));
    EXPECT_EQ(s.TotalLength(), int64_t(img.TotalLength()));
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.BeginTime(), img.recording.front().time);
    EXPECT_EQ(s.EndTime(), img.recording.back().time);
    EXPECT_EQ(s.ChannelCount(), 4);
    EXPECT_EQ(s.SampleRate(), 8000);
    char car[16];
    ASSERT_EQ(s.CarId(car), 0);
    EXPECT_STREQ(car, "DVR-DISK-01");
    EXPECT_TRUE(s.IsPresent());

    // The header names the oldest entry; on a wrapped ring that comes from
    // memory, the medium keeps its stale first entry.
    player::TimeInxHd head{};
    ASSERT_TRUE(s.TimeIndexHead(&head));
    EXPECT_EQ(head.FirstEntry, img.recording.front().entry);
    EXPECT_EQ(head.LastEntry, img.lastEntry);
    EXPECT_EQ(s.FirstEntryOverride(), img.wrapped ? img.recording.front().entry : 0u);

    // Linear and physical positions agree for every GOP of the recording.
    for (const auto& g : img.recording) {
        int64_t p = -1, l = -1;
        ASSERT_TRUE(s.LinearToPhysical(int64_t(img.Linear(g)), p));
        EXPECT_EQ(p, int64_t(g.position));
        ASSERT_TRUE(s.PhysicalToLinear(int64_t(g.position), l));
        EXPECT_EQ(l, int64_t(img.Linear(g)));
    }
    int64_t p = 0;
    // One byte past the end and anything negative have no physical position.
    EXPECT_FALSE(s.LinearToPhysical(s.TotalLength() + 1, p));
    EXPECT_FALSE(s.LinearToPhysical(-1, p));
}

TEST_P(RingTest, ReadsForwardAndBackwardAcrossTheWrap) {
    auto o = Open(GetParam().kind, img);
    ASSERT_EQ(o->openResult, 0);
    RawRingSource& s = *o->src;
    size_t i = 0;
    for (;; ++i) {
        // len goes in as the buffer's size and comes back as the GOP's length, so it has to be set
        // again before every call.
        size_t len = buf.size();
        const int r = s.ReadNext(buf.data(), len);
        if (r == kReadEnd) break;
        ASSERT_EQ(r, kReadOk) << i;
        // Stops before recording[i] would be read out of range if the source returned more GOPs
        // than the fixture lists.
        ASSERT_LT(i, img.recording.size()) << ReadLe32(buf.data() + 12) << " first " << img.recording.front().time
                                           << " last " << img.recording.back().time << " tell " << s.Tell();
        const Bytes want = img.Read(img.recording[i]);
        ASSERT_EQ(len, want.size()) << i;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << i;
    }
    EXPECT_EQ(i, img.recording.size());
    // A read leaves the position behind the GOP it returned, so after the last one it equals the
    // total length.
    EXPECT_EQ(s.Tell(), s.TotalLength());

    // Backward from the end: the GOP read last, and so on in reverse, then
    // the start with the position left on the oldest GOP.
    for (size_t k = img.recording.size(); k-- > 0;) {
        size_t len = buf.size();
        ASSERT_EQ(s.ReadPrevious(buf.data(), len), kReadOk) << k;
        const Bytes want = img.Read(img.recording[k]);
        ASSERT_EQ(len, want.size()) << k;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << k;
        // ReadPrevious leaves the position on the GOP it returned. A ReadNext would therefore give
        // the same GOP again, as the end of this test does with the oldest.
        EXPECT_EQ(s.Tell(), int64_t(img.Linear(img.recording[k])));
    }
    size_t len = buf.size();
    EXPECT_EQ(s.ReadPrevious(buf.data(), len), kReadStart);
    EXPECT_EQ(s.Tell(), 0);
    len = buf.size();
    ASSERT_EQ(s.ReadNext(buf.data(), len), kReadOk);
    EXPECT_EQ(ReadLe32(buf.data() + 12), img.recording.front().time);
}

TEST_P(RingTest, SeeksAndSkips) {
    auto o = Open(GetParam().kind, img);
    ASSERT_EQ(o->openResult, 0);
    RawRingSource& s = *o->src;
    const auto& rec = img.recording;
    // The GOP's time is a little-endian 32-bit value at byte 12 of its header. It tells the GOPs
    // apart here and means something only after a successful read.
    auto timeAt = [&]() { return ReadLe32(buf.data() + 12); };
    for (size_t k : {size_t(0), rec.size() / 2, rec.size() - 1}) {
        ASSERT_EQ(s.SeekLinear(int64_t(img.Linear(rec[k]))), 0);
        size_t len = buf.size();
        ASSERT_EQ(s.ReadNext(buf.data(), len), kReadOk);
        EXPECT_EQ(timeAt(), rec[k].time);
    }
    // A seek inside a GOP reads on from the next one.
    ASSERT_EQ(s.SeekLinear(int64_t(img.Linear(rec[3])) + 1), 0);
    size_t len = buf.size();
    ASSERT_EQ(s.ReadNext(buf.data(), len), kReadOk);
    EXPECT_EQ(timeAt(), rec[4].time);

    ASSERT_EQ(s.SeekLinear(0), 0);
    len = buf.size();
    // The count is the number of GOPs passed over: from the start, 0 to 4 are passed and 5 is
    // returned. Going back by 2 passes 5 and 4 and returns 3.
    ASSERT_EQ(s.SkipForward(5, buf.data(), len), kReadOk);
    EXPECT_EQ(timeAt(), rec[5].time);
    len = buf.size();
    ASSERT_EQ(s.SkipBackward(2, buf.data(), len), kReadOk);
    EXPECT_EQ(timeAt(), rec[3].time);
    len = buf.size();
    // A count of 0 is refused, while one that reaches beyond the recording is an ordinary end.
    EXPECT_EQ(s.SkipForward(0, buf.data(), len), -1);
    EXPECT_EQ(s.SkipForward(int(rec.size()) + 5, buf.data(), len), kReadEnd);

    // A GOP larger than the buffer: -3 and the position stays on it.
    ASSERT_EQ(s.SeekLinear(int64_t(img.Linear(rec[2]))), 0);
    len = 600;
    EXPECT_EQ(s.ReadNext(buf.data(), len), kReadError);
    EXPECT_EQ(s.Tell(), int64_t(img.Linear(rec[2])));

    const int message = GetParam().kind == Kind::Hdd ? kMsgHddSeekFailed : kMsgSdSeekFailed;
    EXPECT_EQ(s.SeekLinear(s.TotalLength() + 512), -1);
    EXPECT_EQ(s.SeekLinear(-5), -1);
    // Exactly two messages, one for each refused seek. This also shows that the valid seeks, the
    // skips and the failed read above sent none.
    EXPECT_EQ(o->messages, (std::vector<int>{message, message}));
}

TEST_P(RingTest, IndexReadersGiveLinearPositions) {
    auto o = Open(GetParam().kind, img);
    ASSERT_EQ(o->openResult, 0);
    RawRingSource& s = *o->src;
    for (const auto& g : img.recording) {
        // With a sparse index some GOPs have no entry and nothing to look up.
        if (g.entry == 0) continue;
        player::TimeInxUnit u{};
        ASSERT_TRUE(s.TimeIndexEntry(g.entry, &u));
        EXPECT_EQ(u.GopTime, g.time);
        EXPECT_EQ(u.Offset, img.Linear(g));
    }
    player::TimeInxUnit u{};
    // Valid entry numbers run from 1 to kMaxIndexEntry; the values just outside are refused.
    EXPECT_FALSE(s.TimeIndexEntry(0, &u));
    EXPECT_FALSE(s.TimeIndexEntry(int64_t(kMaxIndexEntry) + 1, &u));

    player::EvtInxHd eh{};
    ASSERT_TRUE(s.EventIndexHead(&eh));
    EXPECT_EQ(eh.LastEntry, img.events);
    player::EvtInxUnit e{};
    ASSERT_TRUE(s.EventIndexEntry(img.events, &e));  // the newest event is always kept
    // The expected bit follows the newest GOP index that is a multiple of five. With 38 GOPs
    // written, 37 rounds down to 35, and 35 % 20 gives bit 15.
    EXPECT_EQ(e.Zero, 1u << ((img.written.size() - 1) / 5 * 5 % 20));
    EXPECT_LE(e.Offset, uint64_t(s.TotalLength()));
    player::QuickInxHd qh{};
    ASSERT_TRUE(s.QuickIndexHead(&qh));
    EXPECT_EQ(qh.LastEntry, img.events);
    player::QuickInxUnit q{};
    ASSERT_TRUE(s.QuickIndexEntry(1, &q));
    // The text fields are compared by a fixed length, so no closing zero is needed.
    EXPECT_EQ(std::string(q.Latitude, 10), "2232.1234N");
    EXPECT_EQ(std::string(q.Longitude, 11), "11403.5678E");
    // Compared with the first GOP written, not with the first one in the recording.
    EXPECT_EQ(q.TimeEntry, img.written.front().entry);
}

// Checks the order and content of what Extract hands its sink: the GOPs, then a new index header,
// then its entries.
TEST_P(RingTest, ExtractsARangeBetweenEntries) {
    auto o = Open(GetParam().kind, img);
    ASSERT_EQ(o->openResult, 0);
    // A private copy, as the extraction thread makes it.
    std::unique_ptr<RawRingSource> copy;
    // CopyFrom belongs to the concrete types, hence a branch for each kind. The copy has to be
    // reopened before it can extract.
    if (o->hdd) {
        auto c = std::make_unique<RecorderHddSrc>();
        c->CopyFrom(*o->hdd);
        ASSERT_EQ(c->Reopen(), 0);
        copy = std::move(c);
    } else {
        auto c = std::make_unique<RecorderSdSrc>();
        c->CopyFrom(*o->sd);
        ASSERT_EQ(c->Reopen(), 0);
        copy = std::move(c);
    }
    // Extract takes only positions of GOPs with a time-index entry as its ends, so these are
    // collected first.
    std::vector<size_t> withEntry;
    for (size_t k = 0; k < img.recording.size(); ++k)
        if (img.recording[k].entry != 0) withEntry.push_back(k);
    ASSERT_GE(withEntry.size(), 3u);
    // From the oldest entry to the newest: the whole range, wrap included.
    const size_t a = withEntry.front(), b = withEntry.back();
    const int64_t s = int64_t(img.Linear(img.recording[a])), e = int64_t(img.Linear(img.recording[b]));

    struct Call { int kind, value; Bytes data; };
    std::vector<Call> calls;
    auto sink = [&](int kind, int value, const uint8_t* data, size_t length) {
        // The bytes are copied because they are examined after Extract has returned; a call
        // without data is kept as an empty one.
        calls.push_back({kind, value, data ? Bytes(data, data + length) : Bytes{}});
    };
    ASSERT_EQ(copy->Extract(s, e, sink), 0);
    size_t gopsSeen = 0, k = 0;
    for (; k < calls.size() && calls[k].kind == 1; ++k, ++gopsSeen) {
        EXPECT_EQ(ReadLe32(calls[k].data.data() + 12), img.recording[a + gopsSeen].time);
    }
    // The end is exclusive: the GOP at b isn't delivered. With entries on GOPs 2, 5 and 8, the six
    // GOPs 2 to 7 arrive.
    EXPECT_EQ(gopsSeen, b - a);
    // For a GOP the value is the progress in percent. At least three entries exist, so b > a and k
    // is above 0 here.
    EXPECT_EQ(calls[k - 1].value, 100);
    ASSERT_LT(k, calls.size());
    const InxHeader h = DecodeInxHeader(calls[k].data.data());
    EXPECT_EQ(calls[k].value, 1);
    // The extracted index is numbered afresh from 1, whatever the numbers on the medium. It
    // includes the entry at the end position, so entries on GOPs 2, 5 and 8 become 1 to 3.
    EXPECT_EQ(h.FirstEntry, 1u);
    EXPECT_EQ(h.LastEntry, uint32_t(withEntry.size()));
    ++k;
    ASSERT_EQ(calls.size() - k, size_t(h.LastEntry));
    for (size_t n = 0; k < calls.size(); ++k, ++n) {
        const InxEntry entry = DecodeInxEntry(calls[k].data.data());
        const auto& g = img.recording[withEntry[n]];
        // Offsets count from the start of the extracted range, so the first entry has offset 0.
        EXPECT_EQ(entry.Offset, img.Linear(g) - uint64_t(s));
        EXPECT_EQ(entry.GopTime, g.time);
    }
    EXPECT_EQ(calls.back().value, 100);

    // Ends that are not entries, reversed and out-of-range ranges are refused.
    EXPECT_EQ(copy->Extract(s + 512, e, sink), -1);
    EXPECT_EQ(copy->Extract(e, s, sink), -1);
    EXPECT_EQ(copy->Extract(s, copy->TotalLength() + 512, sink), -1);
}

TEST_P(RingTest, MediumIsNeverWritten) {
    // A hard disk keeps its time index as a file on the volume, which is checked apart. On a card
    // the index is inside the image, so the image's checksum covers it.
    const std::string indexPath = GetParam().kind == Kind::Hdd ? img.volume + "/timeindex" : std::string();
    const Bytes before = ReadFile(img.image);
    const std::string imageSum = fixtures::Md5Hex(before.data(), before.size());
    const Bytes indexBefore = indexPath.empty() ? Bytes{} : ReadFile(indexPath);
    {
        // Opens, reads to the end and closes within the block, so a write at any of these stages
        // would show in the comparison below.
        auto o = Open(GetParam().kind, img);
        ASSERT_EQ(o->openResult, 0);
        size_t len = buf.size();
        while (o->src->ReadNext(buf.data(), len) == kReadOk) len = buf.size();
    }
    // Opened again: the oldest entry is found again, not read from a
    // rewritten header.
    auto o = Open(GetParam().kind, img);
    ASSERT_EQ(o->openResult, 0);
    EXPECT_EQ(o->src->FirstEntryOverride(), img.wrapped ? img.recording.front().entry : 0u);
    if (o->sd) {
        // Also goes through close, search and open on the same object, which must find the same
        // oldest entry again.
        o->sd->Close();
        std::string path;
        ASSERT_TRUE(FindSdCard(path, *o->sd));
        ASSERT_EQ(o->sd->Open(path), 0);
        EXPECT_EQ(o->sd->FirstEntryOverride(), img.wrapped ? img.recording.front().entry : 0u);
    }
    const Bytes after = ReadFile(img.image);
    EXPECT_EQ(fixtures::Md5Hex(after.data(), after.size()), imageSum);
    if (!indexPath.empty()) {
        EXPECT_EQ(ReadFile(indexPath), indexBefore);
    }
}

// Laps below 1 leave the ring flat. The last two cases cross the highest entry number once on a
// wrapped and once on a flat ring, because the two kinds of wrap are independent of each other.
INSTANTIATE_TEST_SUITE_P(Rings, RingTest,
                         ::testing::Values(Case{"HddFlat", Kind::Hdd, 0.5, 1}, Case{"HddWrapped", Kind::Hdd, 1.7, 1},
                                           Case{"HddWrappedSparseIndex", Kind::Hdd, 2.3, 3},
                                           Case{"SdFlat", Kind::Sd, 0.6, 1}, Case{"SdWrapped", Kind::Sd, 1.5, 1},
                                           Case{"SdWrappedSparseIndex", Kind::Sd, 2.2, 4},
                                           Case{"HddEntryNumbersWrap", Kind::Hdd, 1.7, 1, true},
                                           Case{"SdEntryNumbersWrap", Kind::Sd, 0.6, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Each test makes its own images in dir and damages them there, so nothing carries over between
// tests.
class DiskFailures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gops_ = fixtures::MakeDiskGops(12);
        ASSERT_FALSE(gops_.empty());
    }
    void SetUp() override {
        dir = fixtures::TempDir("rawdisk-bad");
        ASSERT_FALSE(dir.empty());
        // CorruptIndexEntriesLeaveAnEmptyRecording computes the place of the last index entry from
        // this number; change both together.
        options.gops = 30;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Hdd and Sd build in dir itself. Tests that need several images side by side use subfolders
    // instead.
    DiskImage Hdd() { return fixtures::MakeHddImage(dir, gops_, options); }
    DiskImage Sd() { return fixtures::MakeSdImage(dir, gops_, options); }

    static std::vector<Bytes> gops_;
    std::string dir;
    DiskImageOptions options;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kRawGopBufferSize);
};
std::vector<Bytes> DiskFailures::gops_;

// Reads forward until something other than a GOP comes; never more than
// `limit` calls.
std::vector<int> ReadAll(RawRingSource& s, std::vector<uint8_t>& buf, int limit = 1000) {
    std::vector<int> results;
    for (int i = 0; i < limit; ++i) {
        size_t len = buf.size();
        const int r = s.ReadNext(buf.data(), len);
        results.push_back(r);
        // Only kReadEnd stops the loop. An error is recorded and the read tried again, and since a
        // failed read keeps its position, the limit is what ends it on damaged images.
        if (r == kReadEnd) break;
    }
    return results;
}

}  // namespace

TEST_F(DiskFailures, FindPassesOverWhatIsNotADvrDisk) {
    // One partition only.
    options.partitions = 1;
    DiskImage one = Hdd();
    ASSERT_FALSE(one.image.empty());
    RecorderHddSrc hdd;
    hdd.SetProvider(ProviderFor(one));
    DvrDiskPaths paths;
    EXPECT_FALSE(FindDvrDisk(paths, hdd));
    // After a search without result the source has no partition, so it refuses to open whatever
    // names it is given.
    EXPECT_EQ(hdd.Open("x", "y", "z", "w"), -1);  // no partition found

    // Two partitions but no time index on the volume.
    options.partitions = 2;
    DiskImage two = Hdd();
    std::filesystem::remove(two.volume + "/timeindex");
    // The same source is used again with a new provider, so this also covers a search after a
    // failed one.
    hdd.SetProvider(ProviderFor(two));
    EXPECT_FALSE(FindDvrDisk(paths, hdd));

    // A drive without the signature is passed over, also with a geometry.
    const std::string sdDir = dir + "/sd";
    std::filesystem::create_directories(sdDir);
    DiskImage sd = fixtures::MakeSdImage(sdDir, gops_, options);
    ASSERT_FALSE(sd.image.empty());
    // The hard disk image comes first, so the search has to pass over it to reach the card.
    auto both = std::make_shared<platform::ImageRawDiskProvider>(
        std::vector<platform::ImageRawDiskProvider::Image>{{two.image, "", true}, {sd.image, "", true}});
    RecorderSdSrc card;
    card.SetProvider(both);
    std::string path;
    ASSERT_TRUE(FindSdCard(path, card));
    EXPECT_EQ(path, sd.image);
    EXPECT_EQ(card.CardLayout().base, int64_t(sd.sdBase));
    EXPECT_EQ(card.CardLayout().dataOffset, int64_t(sd.sdBase + kSdDataArea));
    // The data area ends on a boundary of whole cylinders of 255 * 63 * 512 = 8225280 bytes.
    EXPECT_EQ(uint64_t(card.CardLayout().dataOffset + card.CardLayout().dataLength) % 8225280u, 0u);

    // A base offset that does not fit the card, or a wrong signature text.
    PatchFile(sd.image, kSdSignatureOffset + kSdBaseField, Le64(uint64_t(1) << 40));
    RecorderSdSrc other;
    other.SetProvider(both);
    EXPECT_FALSE(FindSdCard(path, other));
    // The right base goes back first, so the next refusal can come only from the signature.
    PatchFile(sd.image, kSdSignatureOffset + kSdBaseField, Le64(sd.sdBase));
    // The two patches together write one text, "SD RAW FORMAX" and a closing zero: eight bytes
    // here and six behind them.
    PatchFile(sd.image, kSdSignatureOffset, Bytes{'S', 'D', ' ', 'R', 'A', 'W', ' ', 'F'});
    PatchFile(sd.image, kSdSignatureOffset + 8, Bytes{'O', 'R', 'M', 'A', 'X', 0});
    EXPECT_FALSE(FindSdCard(path, other));

    // A drive the provider cannot open: refused, with the reason kept.
    EXPECT_EQ(card.Open(dir + "/not-a-drive.img"), -1);
    EXPECT_NE(card.LastOpenError(), 0);
    EXPECT_FALSE(card.IsOpen());
}

TEST_F(DiskFailures, RemovedMediumIsSeenByThePresencePoll) {
    for (Kind kind : {Kind::Hdd, Kind::Sd}) {
        DiskImage img = kind == Kind::Hdd ? Hdd() : Sd();
        ASSERT_FALSE(img.image.empty());
        auto o = Open(kind, img);
        ASSERT_EQ(o->openResult, 0);
        // The facade's presence thread: ask every 250 ms.
        std::atomic<bool> run{true}, removed{false};
        std::thread poll([&] {
            while (run && o->src->IsPresent()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // Asks once more, because the loop also ends when run is cleared while the medium is
            // still there.
            removed = !o->src->IsPresent();
        });
        // Long enough for the first check and usually a second, 250 ms later, while the image
        // still exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(removed);
        const auto pulled = std::chrono::steady_clock::now();
        std::filesystem::remove(img.image);
        // The deadline keeps a removal that goes unnoticed from hanging the test; it then fails at
        // the check below.
        while (!removed && std::chrono::steady_clock::now() - pulled < std::chrono::seconds(15))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(removed);
        // Cleared before the join, or the thread would never end if the medium still counted as
        // present. Joining before Close keeps the thread from asking a source that is being
        // closed.
        run = false;
        poll.join();
        if (o->hdd) o->hdd->Close(); else o->sd->Close();
        EXPECT_FALSE(o->src->IsPresent());
        // A closed source has no position and reports -1.
        EXPECT_EQ(o->src->Tell(), -1);
        std::filesystem::remove_all(img.volume);
    }
}

TEST_F(DiskFailures, TruncatedImagesAndIndexes) {
    DiskImage img = Hdd();
    ASSERT_FALSE(img.image.empty());
    DvrDiskPaths paths;
    int64_t partOffset = 0, partLength = 0;
    {
        // Cut while open: reads past the cut fail, nothing crashes.
        auto o = Open(Kind::Hdd, img);
        ASSERT_EQ(o->openResult, 0);
        // Paths and partition are kept while the image is whole, because the search after the cut
        // fails and can't supply them.
        paths = o->hdd->Paths();
        partOffset = o->hdd->PartitionOffset();
        partLength = o->hdd->PartitionLength();
        // The cut falls 700 bytes into GOP 10, so GOPs 0 to 9 are whole and the eleventh read is
        // the first to fail.
        const uint64_t cut = img.origin + img.recording[10].position + 700;
        ASSERT_EQ(::truncate(img.image.c_str(), off_t(cut)), 0);
        const auto results = ReadAll(*o->src, buf, 50);
        ASSERT_GE(results.size(), 11u);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(results[i], kReadOk) << i;
        EXPECT_EQ(results[10], kReadError);
        // What lies before the cut still reads.
        size_t len = buf.size();
        // The failed reads left the position on GOP 10, so going back gives GOP 9.
        EXPECT_EQ(o->src->ReadPrevious(buf.data(), len), kReadOk);
        EXPECT_EQ(ReadLe32(buf.data() + 12), img.recording[9].time);
    }
    // Cut before open: the recording partition no longer fits the drive.
    {
        RecorderHddSrc again;
        again.SetProvider(ProviderFor(img));
        DvrDiskPaths found;
        EXPECT_FALSE(FindDvrDisk(found, again));
        // Sets by hand what the search would have found, so that Open itself has to notice that
        // the partition exceeds the drive.
        again.SetPartition(partOffset, partLength);
        EXPECT_EQ(again.Open(paths), -1);
        EXPECT_FALSE(again.IsOpen());
    }
    // A time index cut short: opened, with an empty recording.
    DiskImage whole = Hdd();
    // The header and each entry take 16 bytes: 40 bytes keep the header, entry 1 and half of entry
    // 2. The last entry named by the header is gone.
    ASSERT_EQ(::truncate((whole.volume + "/timeindex").c_str(), 40), 0);
    auto o = Open(Kind::Hdd, whole);
    ASSERT_EQ(o->openResult, 0);
    EXPECT_EQ(o->src->TotalLength(), 0);
    size_t len = buf.size();
    EXPECT_EQ(o->src->ReadNext(buf.data(), len), kReadEnd);
    EXPECT_EQ(o->src->ReadPrevious(buf.data(), len), kReadStart);
    // The range is refused before the null sink is used.
    EXPECT_EQ(o->src->Extract(0, 512, nullptr), -1);
    player::TimeInxUnit u{};
    // Entry 3 would start at byte 48, behind the cut.
    EXPECT_FALSE(o->src->TimeIndexEntry(3, &u));

    // An SD card image cut short is not a card.
    const std::string sdDir = dir + "/sd";
    std::filesystem::create_directories(sdDir);
    DiskImage sd = fixtures::MakeSdImage(sdDir, gops_, options);
    // Cuts exactly where the data area begins, so the card's front part stays and no recording
    // data is left.
    ASSERT_EQ(::truncate(sd.image.c_str(), off_t(sd.sdBase + kSdDataArea)), 0);
    RecorderSdSrc card;
    card.SetProvider(ProviderFor(sd));
    std::string path;
    EXPECT_FALSE(FindSdCard(path, card));
}

TEST_F(DiskFailures, CorruptIndexEntriesLeaveAnEmptyRecording) {
    // Entry n lies at 16 * n with its position 8 bytes in, and the header holds the first number
    // at 4 and the last at 8. On a card the same layout starts at sdBase. The bad positions are
    // still multiples of 512: the last, read as signed, is -512, so only its sign is wrong.
    struct Patch {
        const char* what;
        uint64_t off;  // in the time index
        Bytes bytes;
    };
    const std::vector<Patch> patches = {
        {"last entry number out of range", 8, Le32(0x7FFFFFFF)},
        {"first entry number zero", 4, Le32(0)},
        {"first position beyond the partition", 16 + 8, Le64(uint64_t(1) << 50)},
        {"last position negative", 16 * 30 + 8, Le64(~uint64_t(0) - 511)},
    };
    for (Kind kind : {Kind::Hdd, Kind::Sd}) {
        for (const Patch& p : patches) {
            const std::string sub = dir + "/" + std::to_string(int(kind)) + p.what;
            std::filesystem::create_directories(sub);
            DiskImage img = kind == Kind::Hdd ? fixtures::MakeHddImage(sub, gops_, options)
                                              : fixtures::MakeSdImage(sub, gops_, options);
            // The last patch hits the newest entry only if there are exactly 30.
            ASSERT_EQ(img.entries, 30u);
            if (kind == Kind::Hdd) PatchFile(img.volume + "/timeindex", p.off, p.bytes);
            else PatchFile(img.image, img.sdBase + p.off, p.bytes);
            auto o = Open(kind, img);
            // A damaged index is no reason to refuse the medium: it opens, but with a recording of
            // length 0.
            ASSERT_EQ(o->openResult, 0) << p.what;
            EXPECT_EQ(o->src->TotalLength(), 0) << p.what;
            EXPECT_EQ(ReadAll(*o->src, buf, 5), std::vector<int>{kReadEnd}) << p.what;
            EXPECT_EQ(o->src->SeekLinear(1024), -1) << p.what;
        }
    }
}

TEST_F(DiskFailures, CorruptGopHeaderIsAReadErrorThatExtractionPassesOver) {
    for (Kind kind : {Kind::Hdd, Kind::Sd}) {
        const std::string sub = dir + "/gop" + std::to_string(int(kind));
        std::filesystem::create_directories(sub);
        DiskImage img = kind == Kind::Hdd ? fixtures::MakeHddImage(sub, gops_, options)
                                          : fixtures::MakeSdImage(sub, gops_, options);
        // GOP 12 claims to be 4 GiB long.
        PatchFile(img.image, img.origin + img.recording[12].position + 32, Le32(0xFFFFFE00));
        auto o = Open(kind, img);
        ASSERT_EQ(o->openResult, 0);
        const auto results = ReadAll(*o->src, buf, 5);
        ASSERT_GE(results.size(), 1u);
        // The seek itself succeeds; the bad length shows only when the GOP is read.
        ASSERT_EQ(o->src->SeekLinear(int64_t(img.Linear(img.recording[12]))), 0);
        size_t len = buf.size();
        EXPECT_EQ(o->src->ReadNext(buf.data(), len), kReadError);

        std::vector<int> kinds;
        const int64_t s = int64_t(img.Linear(img.recording[5]));
        const int64_t e = int64_t(img.Linear(img.recording[20]));
        // Extraction still returns 0: a GOP it can't read is reported to the sink and the rest
        // goes on.
        ASSERT_EQ(o->src->Extract(s, e, [&](int k, int, const uint8_t*, size_t) { kinds.push_back(k); }), 0);
        // GOPs 5 to 19 are in range, 15 in all. Number 12 comes as kind -2 and the other 14 as
        // kind 1.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1), 14);  // 15 GOPs, one unreadable
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), -2), 1);
        // One index header and the entries of GOPs 5 to 20. The end entry counts, and so does that
        // of the unreadable GOP.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 0), 1 + 16);
    }
}

TEST_F(DiskFailures, BackendFindsOpensAndWatchesBothKinds) {
    for (int kind : {RawDiskBackend::kHardDisk, RawDiskBackend::kSdCard}) {
        const std::string sub = dir + "/backend" + std::to_string(kind);
        std::filesystem::create_directories(sub);
        DiskImage img = kind == 1 ? fixtures::MakeHddImage(sub, gops_, options) : fixtures::MakeSdImage(sub, gops_, options);
        RawDiskBackend backend(ProviderFor(img));
        std::string path;
        // The kinds are 1 and 2, so 3 - kind is the other one.
        EXPECT_FALSE(backend.Find(3 - kind, path));  // the other kind is not attached
        ASSERT_TRUE(backend.Find(kind, path));
        EXPECT_EQ(path, img.image);
        ASSERT_TRUE(backend.Open(kind, path));
        ASSERT_NE(backend.Source(), nullptr);
        EXPECT_EQ(backend.Kind(), kind);
        EXPECT_TRUE(backend.CheckPresent());
        EXPECT_EQ(backend.ChannelCount(), 4);
        EXPECT_EQ(backend.Source()->TotalLength(), int64_t(img.TotalLength()));
        std::filesystem::remove(img.image);
        // The backend is still open here, so it has to notice the missing image by itself.
        EXPECT_FALSE(backend.CheckPresent());
        backend.Close();
        EXPECT_EQ(backend.Source(), nullptr);
        // Without an open source the backend has no channels to count and answers -1.
        EXPECT_EQ(backend.ChannelCount(), -1);
    }
}
