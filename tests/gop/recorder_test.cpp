/*
 * Writes GOPs into a .dvr/.inx pair, through RecordWriter or the fixtures, and checks what
 * RecorderFileSrc reads back: forward, backward, by seek and by extraction, on intact and on
 * damaged files. GOP times count up from 1000, so the 32-bit word at byte 12 of a returned GOP
 * tells which one it is. The length argument of a read carries the buffer's capacity in and the
 * GOP's length out, which is why it is set again before the next call. Damage is done by loading a
 * file, patching its bytes and writing it back before a reader opens it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "media/gop_parser.h"
#include "media/recorder_file.h"
#include "tests/fixtures/fixtures.h"

using namespace player;
using fixtures::Bytes;

namespace {

// A file that cannot be opened yields an empty result, not an error. The extra parentheses around
// the first iterator keep the line from being parsed as a function declaration.
Bytes ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// GOPs of small stand-in frames; the pair code never decodes.
std::vector<Bytes> SmallGops(int n, uint32_t version, uint32_t firstTime = 1000) {
    std::vector<Bytes> gops;
    for (int i = 0; i < n; ++i) {
        fixtures::GopSpec spec;
        spec.version = version;
        // Consecutive times make a GOP's number recoverable as time - firstTime.
        spec.gopTime = firstTime + uint32_t(i);
        spec.frameRate = 2;
        // The first frame runs from 300 to 1800 bytes in steps of 250 and starts over every seven
        // GOPs, so offsets cannot be guessed from one fixed GOP size. The fill byte is the GOP
        // number modulo 256, which makes neighbours differ in content too.
        spec.frames = {{Bytes(300 + size_t(i % 7) * 250, uint8_t(i)), Bytes(50, 1)}};
        fixtures::SideSpec side;
        side.status = {{"CAR-" + std::to_string(version), 20, 0, 0}};
        // Version 0 GOPs get no side data, so the car name set above is dropped for them.
        if (version > 0) spec.side = fixtures::BuildSide(side);
        gops.push_back(fixtures::BuildGop(spec).bytes);
    }
    return gops;
}

// Gives a test its own temporary folder, removed with everything in it afterwards, and one read
// buffer that successive reads overwrite.
class PairTest : public ::testing::Test {
protected:
    void SetUp() override { dir = fixtures::TempDir("gop-pair"); ASSERT_FALSE(dir.empty()); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kRawGopBufferSize);
};

}  // namespace

TEST_F(PairTest, WriterRoundTripAndIndexEvery120) {
    // The counts sit around the index step of 120: a single GOP, one GOP past the first step,
    // exactly two full steps, and a partly filled third.
    for (int count : {1, 121, 240, 250}) {
        const std::string base = dir + "/rec" + std::to_string(count);
        const auto gops = SmallGops(count, 4);
        RecordWriter w;
        ASSERT_TRUE(w.Start(base));
        EXPECT_FALSE(w.Start(base + "x"));  // already recording
        for (const auto& g : gops) ASSERT_TRUE(w.WriteGop(g.data(), g.size()));
        // The refused bytes must leave no trace in either file; the size checks below would show
        // them.
        EXPECT_FALSE(w.WriteGop(reinterpret_cast<const uint8_t*>("not a gop at all, forty bytes long......"), 40));
        ASSERT_TRUE(w.Stop());
        EXPECT_TRUE(w.Stop());  // stopping twice touches nothing

        const Bytes inx = ReadFile(base + ".inx");
        const Bytes dvr = ReadFile(base + ".dvr");
        // One entry per started group of 120 GOPs plus a closing entry: 240 GOPs give 239 / 120 +
        // 1 + 1 = 3, and 250 give 4. The header takes 16 bytes like an entry, hence the entries +
        // 1 in the size check.
        const size_t entries = size_t((count - 1) / 120 + 1) + 1;
        ASSERT_EQ(inx.size(), 16 * (entries + 1)) << count;
        const InxHeader h = DecodeInxHeader(inx.data());
        EXPECT_EQ(h.Magic, kInxMagic);
        EXPECT_EQ(h.FirstEntry, 1u);
        EXPECT_EQ(h.LastEntry, uint32_t(entries));
        uint64_t offset = 0;
        std::vector<uint64_t> offsets;
        // The expected offsets are worked out independently of the writer: a GOP starts where the
        // previous one ended, rounded up to 512 bytes.
        for (const auto& g : gops) { offsets.push_back(offset); offset += RoundUp512(g.size()); }
        EXPECT_EQ(dvr.size(), offset);
        // Entry numbers start at 1 because slot 0 is the header. Entry 3 of the 250-GOP recording
        // must point at GOP 240, with time 1240. The closing entry follows other rules and is
        // checked separately.
        for (size_t e = 1; e < entries; ++e) {
            const InxEntry entry = DecodeInxEntry(inx.data() + 16 * e);
            EXPECT_EQ(entry.Offset, offsets[(e - 1) * 120]);
            EXPECT_EQ(entry.GopTime, 1000u + uint32_t((e - 1) * 120));
        }
        // The closing entry holds the length of the .dvr, but the time of the last GOP rather than
        // a time after it.
        const InxEntry last = DecodeInxEntry(inx.data() + 16 * entries);
        EXPECT_EQ(last.Offset, dvr.size());
        EXPECT_EQ(last.GopTime, 1000u + uint32_t(count - 1));

        RecorderFileSrc src;
        ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
        EXPECT_EQ(src.TotalLength(), dvr.size());
        EXPECT_EQ(src.BeginTime(), 1000u);
        EXPECT_EQ(src.EndTime(), 1000u + uint32_t(count - 1));
        EXPECT_EQ(src.ChannelCapacity(), 4);
        char car[16];
        ASSERT_EQ(src.CarId(car), 0);
        // The name comes from the status record that SmallGops builds out of the version, here 4.
        EXPECT_STREQ(car, "CAR-4");
        for (int i = 0; i < count; ++i) {
            size_t len = buf.size();
            ASSERT_EQ(src.ReadNext(buf.data(), len), kReadOk) << i;
            // The returned length includes the padding up to 512, while the comparison covers just
            // the GOP's own bytes.
            ASSERT_EQ(len, RoundUp512(gops[size_t(i)].size()));
            ASSERT_EQ(0, std::memcmp(buf.data(), gops[size_t(i)].data(), gops[size_t(i)].size()));
        }
        size_t len = buf.size();
        EXPECT_EQ(src.ReadNext(buf.data(), len), kReadEnd);
    }
}

// The 960-byte frame and 40 further bytes make 1000, which is no multiple of 512, so the second
// GOP must start at 1024.
TEST_F(PairTest, GopOf1000BytesTakes1024) {
    fixtures::GopSpec spec;
    spec.frames = {{Bytes(960, 1)}};
    auto g = fixtures::BuildGop(spec).bytes;
    ASSERT_EQ(g.size(), 1000u);
    const auto offsets = fixtures::WritePair(dir + "/k", {g, g});
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(offsets[1], 1024u);
}

TEST_F(PairTest, BackwardReadsSkipsAndSeek) {
    for (uint32_t version : {3u, 4u}) {
        const std::string base = dir + "/b" + std::to_string(version);
        const auto gops = SmallGops(10, version);
        const auto offsets = fixtures::WritePair(base, gops);
        ASSERT_EQ(offsets.size(), 10u);
        RecorderFileSrc src;
        std::vector<int> messages;
        src.SetMessageSink([&](int m) { messages.push_back(m); });
        ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);

        size_t len = buf.size();
        // With nothing before the position, a backward read reports the start and does not move.
        EXPECT_EQ(src.ReadPrevious(buf.data(), len), kReadStart);
        EXPECT_EQ(src.Tell(), 0u);
        // Forward to GOP 6, then step back one at a time.
        for (int i = 0; i < 6; ++i) { len = buf.size(); ASSERT_EQ(src.ReadNext(buf.data(), len), kReadOk); }
        // Six reads delivered GOPs 0 to 5, so the position is the start of GOP 6, the next one to
        // read.
        EXPECT_EQ(src.Tell(), offsets[6]);
        for (int i = 5; i >= 0; --i) {
            len = buf.size();
            ASSERT_EQ(src.ReadPrevious(buf.data(), len), kReadOk) << version << " " << i;
            // A backward read leaves the position at the start of the GOP it returned, not behind
            // it. That is what lets repeated calls walk towards the start.
            EXPECT_EQ(src.Tell(), offsets[size_t(i)]);
            EXPECT_EQ(ReadLe32(buf.data() + 12), 1000u + uint32_t(i));
        }
        len = buf.size();
        EXPECT_EQ(src.ReadPrevious(buf.data(), len), kReadStart);
        EXPECT_EQ(src.Tell(), 0u);

        len = buf.size();
        // Passes over GOPs 0, 1 and 2 and returns GOP 3; as after a plain forward read, the
        // position is then behind the returned GOP.
        ASSERT_EQ(src.SkipForward(3, buf.data(), len), kReadOk);
        EXPECT_EQ(ReadLe32(buf.data() + 12), 1003u);
        EXPECT_EQ(src.Tell(), offsets[4]);
        len = buf.size();
        // A skip count of zero is refused.
        EXPECT_EQ(src.SkipForward(0, buf.data(), len), -1);
        len = buf.size();
        // From the start of GOP 4, two GOPs (3 and 2) are passed over and GOP 1 is returned.
        ASSERT_EQ(src.SkipBackward(2, buf.data(), len), kReadOk);
        EXPECT_EQ(ReadLe32(buf.data() + 12), 1001u);
        len = buf.size();
        // One GOP is left before the position, so the skip runs into the start.
        EXPECT_EQ(src.SkipBackward(5, buf.data(), len), kReadStart);

        // Seek rounds up to 512; beyond the end raises 40051.
        ASSERT_EQ(src.Seek(700), 0);
        EXPECT_EQ(src.Tell(), 1024u);
        EXPECT_EQ(src.Seek(src.TotalLength() + 1), -1);
        // Comparing the whole list also proves that the reads and skips before, including the
        // refused one, raised no message.
        EXPECT_EQ(messages, std::vector<int>{kMsgSeekBeyondEnd});
        // A seek into the middle of a GOP finds the next one.
        ASSERT_EQ(src.Seek(offsets[2] + 1), 0);
        // GOP 2 holds at least 850 frame bytes, so the rounded position still lies inside it and
        // the read has to search on to GOP 3.
        len = buf.size();
        ASSERT_EQ(src.ReadNext(buf.data(), len), kReadOk);
        EXPECT_EQ(ReadLe32(buf.data() + 12), 1003u);

        // A buffer too small for the GOP reads as an error, position kept.
        ASSERT_EQ(src.Seek(0), 0);
        len = 100;
        EXPECT_EQ(src.ReadNext(buf.data(), len), kReadError);
        EXPECT_EQ(src.Tell(), 0u);
        EXPECT_EQ(src.Close(), 0);
        // After Close a seek fails with its own message, and Tell returns a marker instead of an
        // offset.
        EXPECT_EQ(src.Seek(0), -1);
        EXPECT_EQ(messages.back(), kMsgSeekNotOpen);
        EXPECT_EQ(src.Tell(), RecorderFileSrc::kNotOpen);
    }
}

TEST_F(PairTest, OpenFailuresLeaveNothingOpen) {
    const std::string base = dir + "/o";
    fixtures::WritePair(base, SmallGops(3, 4));
    RecorderFileSrc src;
    EXPECT_EQ(src.Open(base + ".dvr", dir + "/missing.inx"), -1);
    EXPECT_FALSE(src.IsOpen());
    // Last entry number beyond the index file.
    Bytes inx = ReadFile(base + ".inx");
    // Bytes 8 to 11 of the index header hold the number of the last entry; an index for three GOPs
    // has nowhere near 50.
    WriteLe32(inx.data() + 8, 50);
    { std::ofstream(dir + "/bad.inx", std::ios::binary).write(reinterpret_cast<char*>(inx.data()), std::streamsize(inx.size())); }
    EXPECT_EQ(src.Open(base + ".dvr", dir + "/bad.inx"), -1);
    EXPECT_FALSE(src.IsOpen());
    // Truncated header.
    { std::ofstream(dir + "/short.inx", std::ios::binary).write("\xBE\xBA", 2); }
    EXPECT_EQ(src.Open(base + ".dvr", dir + "/short.inx"), -1);
    // The same object opens a good pair after three failures, so a failed Open must not leave it
    // half open. The refused second Open must in turn keep the first pair open.
    ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
    EXPECT_EQ(src.Open(base + ".dvr", base + ".inx"), -1);  // already open
    EXPECT_TRUE(src.IsOpen());
}

TEST_F(PairTest, TruncatedDvrEndsCleanly) {
    const std::string base = dir + "/t";
    const auto gops = SmallGops(4, 4);
    const auto offsets = fixtures::WritePair(base, gops);
    // The index is left as it was, so it still describes the full length while 100 bytes of GOP 3
    // remain.
    std::filesystem::resize_file(base + ".dvr", offsets[3] + 100);  // cut inside the last GOP
    RecorderFileSrc src;
    ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
    size_t len;
    for (int i = 0; i < 3; ++i) { len = buf.size(); ASSERT_EQ(src.ReadNext(buf.data(), len), kReadOk); }
    len = buf.size();
    // The cut GOP is reported once as an error and the next call reports the end. A reader that
    // stayed on the cut GOP would repeat the error forever.
    EXPECT_EQ(src.ReadNext(buf.data(), len), kReadError);
    len = buf.size();
    EXPECT_EQ(src.ReadNext(buf.data(), len), kReadEnd);
    // Garbage between GOPs is passed over block by block.
    Bytes dvr = ReadFile(base + ".dvr");
    // Overwrites the first block of GOP 1 and with it the magic number, so forward reading goes
    // from GOP 0 straight to GOP 2.
    std::memset(dvr.data() + offsets[1], 0x5A, 512);
    { std::ofstream(base + ".dvr", std::ios::binary).write(reinterpret_cast<char*>(dvr.data()), std::streamsize(dvr.size())); }
    RecorderFileSrc again;
    ASSERT_EQ(again.Open(base + ".dvr", base + ".inx"), 0);
    len = buf.size();
    ASSERT_EQ(again.ReadNext(buf.data(), len), kReadOk);
    len = buf.size();
    ASSERT_EQ(again.ReadNext(buf.data(), len), kReadOk);
    EXPECT_EQ(ReadLe32(buf.data() + 12), 1002u);
}

TEST_F(PairTest, BackwardOverADamagedGopReturnsEveryReadableGopOnce) {
    // Seven GOPs; one header is damaged. Reading backward from the end
    // returns every GOP that reading forward finds, the last one first,
    // once each, in reverse.
    struct Case {
        const char* name;
        size_t gop;       // the damaged GOP
        uint32_t word;    // header word overwritten
        uint32_t value;
        std::vector<uint32_t> backward;  // GOP numbers, in reading order
    };
    // A GOP without its magic number is lost in both directions. A wrong previous length must lose
    // nothing, so the backward reader cannot rely on that field alone to find the GOP before.
    const Case cases[] = {
        {"BrokenMagic", 1, 0, 0, {6, 5, 4, 3, 2, 0}},
        {"BrokenMagicInTheMiddle", 3, 0, 0x12345678, {6, 5, 4, 2, 1, 0}},
        {"PreviousLengthTooLong", 1, 4, 0xFFFFF, {6, 5, 4, 3, 2, 1, 0}},
        {"PreviousLengthZero", 1, 4, 0, {6, 5, 4, 3, 2, 1, 0}},
        {"PreviousLengthIntoTheGopBefore", 2, 4, 1, {6, 5, 4, 3, 2, 1, 0}},
        {"LastGopsPreviousLengthZero", 6, 4, 0, {6, 5, 4, 3, 2, 1, 0}},
    };
    const auto gops = SmallGops(7, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The GOPs are written afresh under the case's name, so damage does not carry over from
        // one case to the next.
        const std::string base = dir + "/" + c.name;
        const auto offsets = fixtures::WritePair(base, gops);
        ASSERT_EQ(offsets.size(), 7u);
        Bytes dvr = ReadFile(base + ".dvr");
        uint8_t* word = dvr.data() + offsets[c.gop] + 4 * c.word;
        // In word 4 the low 20 bits are replaced and the upper 12 keep their value, so the damage
        // is confined to the previous length. Other words are replaced whole.
        WriteLe32(word, c.word == 4 ? (ReadLe32(word) & ~0xFFFFFu) | c.value : c.value);
        { std::ofstream(base + ".dvr", std::ios::binary).write(reinterpret_cast<char*>(dvr.data()), std::streamsize(dvr.size())); }

        RecorderFileSrc src;
        ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
        std::vector<uint32_t> forward;
        for (;;) {
            size_t len = buf.size();
            // Reading forward until it stops also places the reader at the end, where the backward
            // loop below begins.
            if (src.ReadNext(buf.data(), len) != kReadOk) break;
            forward.push_back(ReadLe32(buf.data() + 12) - 1000);
        }
        std::vector<uint32_t> backward;
        for (;;) {
            size_t len = buf.size();
            const int r = src.ReadPrevious(buf.data(), len);
            if (r != kReadOk) {
                EXPECT_EQ(r, kReadStart);
                break;
            }
            ASSERT_EQ(ReadLe32(buf.data()), kGopMagic);
            const uint32_t n = ReadLe32(buf.data() + 12) - 1000;
            // Position and length must belong to the GOP whose time was read, which rules out a
            // match at a wrong offset.
            EXPECT_EQ(src.Tell(), offsets[n]);
            EXPECT_EQ(len, RoundUp512(gops[n].size()));
            backward.push_back(n);
            // Ends the test if the reader keeps returning GOPs it has already returned; the loop
            // would otherwise never finish.
            ASSERT_LE(backward.size(), 7u);
        }
        EXPECT_EQ(backward, c.backward);
        EXPECT_EQ(src.Tell(), 0u);
        // The same GOPs as forward.
        EXPECT_EQ(std::vector<uint32_t>(forward.rbegin(), forward.rend()), c.backward);
    }
}

TEST_F(PairTest, IndexEndFarBeyondTheDvrReadsBackwardAtOnce) {
    // The terminator entry claims a recording of 2^62 bytes; the .dvr holds
    // four GOPs. Reading backward from the claimed end must not walk the
    // gap block by block.
    const std::string base = dir + "/far";
    const auto offsets = fixtures::WritePair(base, SmallGops(4, 4));
    ASSERT_EQ(offsets.size(), 4u);
    Bytes inx = ReadFile(base + ".inx");
    const uint32_t last = ReadLe32(inx.data() + 8);
    // Entries are 16 bytes long with the offset in the last 8, and the header names the closing
    // entry. Overwriting its offset changes the recording's claimed length.
    WriteLe64(inx.data() + size_t(last) * 16 + 8, uint64_t(1) << 62);
    { std::ofstream(base + ".inx", std::ios::binary).write(reinterpret_cast<char*>(inx.data()), std::streamsize(inx.size())); }

    RecorderFileSrc src;
    ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
    // The total length is taken from the index, not from the size of the .dvr. At 512 bytes a
    // block, the gap would be about 2^53 steps.
    ASSERT_EQ(src.TotalLength(), uint64_t(1) << 62);
    // A seek to exactly the total length is allowed, and 2^62 is a multiple of 512, so rounding
    // does not push it beyond the end.
    ASSERT_EQ(src.Seek(src.TotalLength()), 0);
    // As from the end of the file: the last GOP comes first.
    size_t len = buf.size();
    ASSERT_EQ(src.ReadPrevious(buf.data(), len), kReadOk);
    EXPECT_EQ(src.Tell(), offsets[3]);
    EXPECT_EQ(ReadLe32(buf.data() + 12), 1003u);
    ASSERT_EQ(src.Seek(src.TotalLength()), 0);
    len = buf.size();
    // From the claimed end, GOP 3 is passed over and GOP 2 returned, so skipping has to cope with
    // the gap as well.
    ASSERT_EQ(src.SkipBackward(1, buf.data(), len), kReadOk);
    EXPECT_EQ(src.Tell(), offsets[2]);

    // The same index over an empty .dvr: backward reaches the start at once.
    { std::ofstream(base + ".dvr", std::ios::binary | std::ios::trunc); }
    RecorderFileSrc empty;
    ASSERT_EQ(empty.Open(base + ".dvr", base + ".inx"), 0);
    // The seek still succeeds, since it is checked against the index and not against the empty
    // file.
    ASSERT_EQ(empty.Seek(empty.TotalLength()), 0);
    len = buf.size();
    EXPECT_EQ(empty.ReadPrevious(buf.data(), len), kReadStart);
    EXPECT_EQ(empty.Tell(), 0u);
}

TEST_F(PairTest, SeekNearTheTopOfTheRangeDoesNotWrapToTheStart) {
    const std::string base = dir + "/top";
    ASSERT_EQ(fixtures::WritePair(base, SmallGops(2, 4)).size(), 2u);
    Bytes inx = ReadFile(base + ".inx");
    const uint32_t last = ReadLe32(inx.data() + 8);
    // This is 2^64 - 101, close enough to the top that rounding a nearby position up to 512
    // overflows 64 bits.
    const uint64_t total = ~uint64_t(0) - 100;
    WriteLe64(inx.data() + size_t(last) * 16 + 8, total);
    { std::ofstream(base + ".inx", std::ios::binary).write(reinterpret_cast<char*>(inx.data()), std::streamsize(inx.size())); }

    RecorderFileSrc src;
    std::vector<int> messages;
    src.SetMessageSink([&](int m) { messages.push_back(m); });
    ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
    // A position other than 0 makes a wrapped seek visible, because wrapping would land on 0.
    ASSERT_EQ(src.Seek(1024), 0);
    // Rounded up, these lie past 2^64: beyond the end, the position stays.
    for (uint64_t position : {total - 50, total, total + 10, ~uint64_t(0)}) {
        // The first two positions are not beyond the total as given; rounding is what takes them
        // there. 2^64 - 151 would round to 2^64, which wraps to 0 and would pass a check made
        // after the rounding.
        EXPECT_EQ(src.Seek(position), -1) << position;
        EXPECT_EQ(src.Tell(), 1024u);
    }
    EXPECT_EQ(messages, std::vector<int>(4, kMsgSeekBeyondEnd));
    ASSERT_EQ(src.Seek(total - 500), 0);
    // The counterpart that must succeed: 2^64 - 601 rounds up to 2^64 - 512, which still fits and
    // lies below the total.
    EXPECT_EQ(src.Tell(), ~uint64_t(0) - 511);
}

TEST_F(PairTest, ExtractBetweenIndexEntries) {
    const std::string base = dir + "/x";
    const auto gops = SmallGops(130, 4);
    const auto offsets = fixtures::WritePair(base, gops, 60);  // entries at GOPs 0, 60, 120 and the end
    RecorderFileSrc src;
    ASSERT_EQ(src.Open(base + ".dvr", base + ".inx"), 0);
    const uint64_t total = src.TotalLength();

    std::vector<int> kinds, values;
    std::vector<Bytes> payloads;
    // Copies the bytes of every piece, so the checks can look at them after Extract has returned.
    auto sink = [&](int kind, int value, const uint8_t* data, size_t n) {
        kinds.push_back(kind);
        values.push_back(value);
        payloads.emplace_back(data, data + n);
    };
    EXPECT_EQ(src.Extract(offsets[1], total, sink), -1);  // not an entry
    // An empty range is refused even though both ends are the same valid entry.
    EXPECT_EQ(src.Extract(offsets[60], offsets[60], sink), -1);
    // Both refusals come before anything is delivered, so a caller never has to discard a partial
    // result.
    EXPECT_TRUE(kinds.empty());

    ASSERT_EQ(src.Extract(offsets[60], total, sink), 0);
    // GOPs 60 to 129 make 70 pieces of kind 1. The index follows as kind 0: one header, then the
    // entries for GOP 60, GOP 120 and the end.
    ASSERT_EQ(kinds.size(), 70u + 1 + 3);
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(kinds[size_t(i)], 1);
        EXPECT_EQ(ReadLe32(payloads[size_t(i)].data() + 12), 1060u + uint32_t(i));
    }
    EXPECT_EQ(values[69], 100);
    EXPECT_EQ(kinds[70], 0);
    EXPECT_EQ(values[70], 1);
    const InxHeader h = DecodeInxHeader(payloads[70].data());
    EXPECT_EQ(h.FirstEntry, 1u);
    EXPECT_EQ(h.LastEntry, 3u);
    EXPECT_EQ(h.Magic, kInxMagic);
    // Offsets are counted from the start of the cut, so the first becomes 0 and the last equals
    // the length of the extracted data.
    EXPECT_EQ(DecodeInxEntry(payloads[71].data()).Offset, 0u);
    EXPECT_EQ(DecodeInxEntry(payloads[72].data()).Offset, offsets[120] - offsets[60]);
    EXPECT_EQ(DecodeInxEntry(payloads[73].data()).Offset, total - offsets[60]);
    EXPECT_EQ(values[71], 0);
    // Across the three entries the value runs 0, 50, 100, the middle one being halfway; over the
    // GOPs it also ends at 100.
    EXPECT_EQ(values[72], 50);
    EXPECT_EQ(values[73], 100);

    // The extracted pieces make a pair that reads back.
    {
        // The pieces go to the two files in the order they arrived. The enclosing block closes
        // both streams, so their data is written out before the pair is opened.
        std::ofstream d(dir + "/cut.dvr", std::ios::binary), x(dir + "/cut.inx", std::ios::binary);
        for (size_t i = 0; i < kinds.size(); ++i) {
            auto& out = kinds[i] == 1 ? d : x;
            out.write(reinterpret_cast<const char*>(payloads[i].data()), std::streamsize(payloads[i].size()));
        }
    }
    RecorderFileSrc cut;
    ASSERT_EQ(cut.Open(dir + "/cut.dvr", dir + "/cut.inx"), 0);
    EXPECT_EQ(cut.BeginTime(), 1060u);
    // The cut ends with GOP 129, so the closing entry keeps the time of the last GOP, as in a
    // written recording.
    EXPECT_EQ(cut.EndTime(), 1129u);
}

TEST_F(PairTest, WriterRefusesLongNamesAndMissingFolders) {
    RecordWriter w;
    // A file name of 300 characters is over the usual limit of 255 for one path component.
    EXPECT_FALSE(w.Start(dir + "/" + std::string(300, 'n')));
    EXPECT_FALSE(w.Start(dir + "/no/such/folder/rec"));
    EXPECT_FALSE(w.Recording());
    // A refused start must not create the missing folders as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
}

TEST_F(PairTest, RealVideoRecordingFromFixtures) {
    fixtures::RecordingOptions o;
    o.gops = 3;
    o.channels = 2;
    o.video.gopSize = o.video.frames = 10;
    const auto offsets = fixtures::MakeRecording(dir + "/real", o);
    ASSERT_EQ(offsets.size(), 3u);
    RecorderFileSrc src;
    ASSERT_EQ(src.Open(dir + "/real.dvr", dir + "/real.inx"), 0);
    EXPECT_EQ(src.SampleRate(), 8000);
    auto info = std::make_unique<GopInfo>();
    // The structure is reset once before the first parse, reused for all three GOPs and freed
    // after the last.
    ResetGopInfo(*info);
    for (int i = 0; i < 3; ++i) {
        size_t len = buf.size();
        ASSERT_EQ(src.ReadNext(buf.data(), len), kReadOk);
        ASSERT_EQ(ParseGop(buf.data(), len, 0, true, *info), 4);
        EXPECT_EQ(info->Side.GpsCount, 10);
        EXPECT_EQ(info->AudioLength, 800);
        // Indexes count from 0, so this is the last of the ten frames of the second channel; a
        // parser that stopped early would leave it without a length.
        EXPECT_GT(info->FrameLength[1][9], 0);
    }
    FreeGopInfo(*info);
}
