// Movies written from real H.264 GOPs, read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../export/media_check.h"
#include "exportlib/mov/mov_writer.h"
#include "media/gop_format.h"
#include "tests/fixtures/fixtures.h"

using exportlib::ExtractParam;
using exportlib::mov::MovWriter;
using fixtures::Bytes;
using namespace exporttest;

namespace {

// Encodes 50 frames per picture size once and keeps them, since encoding is slow and many tests
// share them. With a GOP size of 25 they make two seconds, and the tests count on a key frame at 0
// and 25. The reference stays valid because a std::map does not move its elements.
const std::vector<Bytes>& Units(int width, int height) {
    static std::map<std::pair<int, int>, std::vector<Bytes>> cache;
    auto& u = cache[{width, height}];
    if (u.empty()) {
        fixtures::EncodeOptions o;
        o.width = width;
        o.height = height;
        o.frames = 50;
        o.gopSize = 25;
        u = fixtures::EncodeH264(o);
    }
    return u;
}

// Index 0 gives units 0 to 24 and index 1 gives 25 to 49; a higher index would run past the 50
// encoded frames.
std::vector<Bytes> Second(int width, int height, int index) {
    const auto& u = Units(width, height);
    return std::vector<Bytes>(u.begin() + 25 * index, u.begin() + 25 * index + 25);
}

// Copies an access unit without the NAL units of the given types. It splits at four-byte start
// codes only, so a NAL behind a three-byte code stays part of the one before it.
Bytes WithoutNals(const Bytes& unit, std::initializer_list<int> types) {
    Bytes out;
    // SIZE_MAX means no start code has been seen yet, so the first take() copies nothing.
    size_t i = 0, start = SIZE_MAX;
    auto take = [&](size_t end) {
        if (start == SIZE_MAX) return;
        // The low five bits of the first byte are the H.264 NAL type: 0x67 gives 7, a sequence
        // parameter set, and 0x65 gives 5, a key frame slice.
        const int t = unit[start] & 0x1F;
        if (std::find(types.begin(), types.end(), t) == types.end()) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin() + long(start), unit.begin() + long(end));
        }
    };
    while (i + 4 <= unit.size()) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) {
            // Closes the NAL before this start code, so it must run before start moves on.
            take(i);
            i += 4;
            start = i;
        } else {
            ++i;
        }
    }
    // No start code follows the last NAL; it ends with the unit.
    take(unit.size());
    return out;
}

// What a test varies in a GOP. The defaults give a version 4 GOP with a full second of pictures on
// three channels, two sound tracks and side data.
struct GopOptions {
    uint32_t version = 4;
    int width = 352, height = 288;
    // Which encoded second to use, 0 or 1, as Second() takes it.
    int second = 0;
    std::vector<int> channels = {0, 1, 2};  // channels with frames
    bool audio = true;
    int audioBytes = 8000;  // per track of a version-4 block
    int frames = 25;        // frames of each channel, of 25 per GOP
    bool side = true;
    uint32_t time = 1700000000;
};

// Builds the GOP bytes from the options. The channel list must not be empty, because its largest
// entry is read without a check.
Bytes MakeGop(const GopOptions& o) {
    fixtures::GopSpec spec;
    spec.version = o.version;
    spec.capacityCode = 2;
    spec.resolutionCode = fixtures::ResolutionCodeFor(o.width, o.height, spec.pal);
    spec.gopTime = o.time;
    // Frames are indexed by channel number, so the list reaches up to the highest channel:
    // channels 0 and 2 give three entries, with entry 1 left empty.
    const int top = *std::max_element(o.channels.begin(), o.channels.end());
    spec.frames.resize(size_t(top + 1));
    for (int c : o.channels) {
        spec.frames[size_t(c)] = Second(o.width, o.height, o.second);
        // Cuts frames off the end, so the key frame at the front stays; 20 keeps units 0 to 19.
        spec.frames[size_t(c)].resize(size_t(o.frames));
    }
    spec.frameRate = 25;
    if (o.audio) {
        // The two tracks have different fill bytes, so their sound can be told apart. audioBytes
        // counts for version 4 only; the older form has a fixed 8000 bytes.
        if (o.version == 4)
            spec.audio = fixtures::BuildAudioV4(
                {Bytes(size_t(o.audioBytes), 0x10), Bytes(size_t(o.audioBytes), 0x20)}, 80, 4);
        else
            spec.audio = Bytes(8000, 0x80);  // plain PCM of older GOPs
    }
    if (o.side) {
        fixtures::SideSpec s;
        // The plate and the speed come back in the Log subtitle as "CAR-7    42.0km/h".
        s.status.push_back(fixtures::StatusItem{"CAR-7", 21, 0, 0});
        s.speeds.push_back(uint16_t(42));
        spec.side = fixtures::BuildSide(s);
    }
    return fixtures::BuildGop(spec).bytes;
}

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, so the checks on its contents fail.
std::string ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reads a big-endian number, as QuickTime stores its sizes: bytes 00 00 01 F4 give 500. The
// uint8_t casts keep bytes from 0x80 up from being sign-extended where char is signed. The caller
// makes sure four bytes are there.
uint32_t Be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

using exporttest::FrameMd5;

// Gives each test a folder and an export plan. A test names a channel's movie with Stem(), hands
// the plan to a MovWriter, opens the channel, writes GOPs and finishes the channel before it reads
// the files. The writer gets a pointer to the plan, so a later Stem() can rename the next movie.
class MovTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixtures::TempDir("mov");
        ASSERT_FALSE(dir_.empty());
        // Fills the cache and stops the test when there is no encoder; Second() would otherwise
        // index into an empty list.
        ASSERT_FALSE(Units(352, 288).empty()) << "no libx264";
        plan_.channelCount = 4;
    }
    void TearDown() override {
        // Setting QP_KEEP_MOV in the environment keeps the files for a look after the run.
        if (!getenv("QP_KEEP_MOV")) exporttest::Run("rm -rf " + Quote(dir_));
    }
    // Enters the channel in the plan and returns its path without extension; the movie and the
    // subtitles add .mov and .ssa. It must be called before the channel is opened. A path longer
    // than the plan's field would be cut there but not in the returned string.
    std::string Stem(int channel, const std::string& name) {
        const std::string stem = dir_ + "/" + name;
        std::snprintf(plan_.movPath[channel], sizeof plan_.movPath[channel], "%s", stem.c_str());
        plan_.movChannel[channel] = 1;
        return stem;
    }
    // Every file with the stem but the movie and the subtitles is gone.
    void ExpectNoSideFiles(const std::string& stem) {
        // Starts at 2 because the first two extensions belong to the movie and the subtitles,
        // which stay.
        for (int k = 2; k < 2 + exportlib::mov::kMovSideFileCount; ++k)
            EXPECT_FALSE(Exists(stem + exportlib::mov::kMovExtensions[k])) << exportlib::mov::kMovExtensions[k];
    }
    StreamInfo Stream(const std::string& path, const std::string& type) {
        // Takes the first stream of the type. Without one the result is an empty map, whose []
        // gives empty strings, so the caller's comparison fails instead of throwing.
        for (const auto& s : Probe(path))
            if (s.count("codec_type") && s.at("codec_type") == type) return s;
        return {};
    }

    std::string dir_;
    // Zeroed, so a channel is marked for export only through Stem().
    ExtractParam plan_{};
};

TEST_F(MovTest, ChosenChannelsGetPlayableMoviesWithTheirSound) {
    const std::string a = Stem(0, "ch1"), c = Stem(2, "ch3");
    // The subtitle checks below look for the date, the plate and the speed, so all three are
    // switched on.
    plan_.showDateTime = 1;
    plan_.showPlate = 1;
    plan_.showSpeed = 1;
    MovWriter w(&plan_);
    w.BeginExport();
    ASSERT_EQ(w.MovOpenChannel(0), 0);
    ASSERT_EQ(w.MovOpenChannel(2), 0);
    // Each GOP takes the next encoded second and a time one second later, so pictures and
    // subtitles run on without a gap.
    for (int g = 0; g < 2; ++g) {
        GopOptions o;
        o.second = g;
        o.time = 1700000000 + uint32_t(g);
        const Bytes gop = MakeGop(o);
        ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
    }
    EXPECT_EQ(w.FinishChannel(0), 0);
    EXPECT_EQ(w.FinishChannel(2), 0);

    for (const std::string& stem : {a, c}) {
        const std::string mov = stem + ".mov";
        StreamInfo v = Stream(mov, "video"), s = Stream(mov, "audio");
        EXPECT_EQ(v["codec_name"], "h264");
        EXPECT_EQ(v["width"], "352");
        EXPECT_EQ(v["height"], "288");
        // Two GOPs of 25 frames; the 16000 samples below are the same two seconds at 8000 per
        // second.
        EXPECT_EQ(v["nb_read_frames"], "50");
        EXPECT_EQ(v["r_frame_rate"], "25/1");
        EXPECT_EQ(s["codec_name"], "pcm_mulaw");
        EXPECT_EQ(s["sample_rate"], "8000");
        EXPECT_EQ(DecodedAudioSamples(mov), 16000);
        EXPECT_EQ(DecodeErrors(mov), "");
        ExpectNoSideFiles(stem);
    }
    // The pictures are the source's, frame for frame.
    std::string src = dir_ + "/src.h264";
    {
        // The block closes the stream, so the file is complete when ffmpeg opens it.
        std::ofstream f(src, std::ios::binary);
        const Bytes es = fixtures::JoinUnits(Units(352, 288));
        f.write(reinterpret_cast<const char*>(es.data()), long(es.size()));
    }
    // Compares checksums of decoded pictures, so a lost, doubled, reordered or altered frame shows
    // up.
    const auto expected = FrameMd5("-f h264 -i " + Quote(src));
    ASSERT_EQ(expected.size(), 50u);
    EXPECT_EQ(FrameMd5("-i " + Quote(a + ".mov") + " -map 0:v"), expected);
    // Channel 2 has no length entry of its own and shares channel 0's sound.
    const CommandResult pa = exporttest::Run("ffmpeg -nostdin -v error -i " + Quote(a + ".mov") + " -map 0:a -f s16le -");
    const CommandResult pc = exporttest::Run("ffmpeg -nostdin -v error -i " + Quote(c + ".mov") + " -map 0:a -f s16le -");
    // 16000 samples of two bytes each.
    EXPECT_EQ(pa.out.size(), 32000u);
    EXPECT_EQ(pa.out, pc.out);

    // mdat size at 28, moov right behind the media data, nothing after it.
    const std::string bytes = ReadFile(a + ".mov");
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(4, 4), "ftyp");
    // The wide box starts at 20 and is 8 bytes long, which puts the size of mdat at 28 and its
    // type at 32.
    EXPECT_EQ(bytes.substr(24, 4), "wide");
    EXPECT_EQ(bytes.substr(32, 4), "mdat");
    const uint32_t mdat = Be32(bytes, 28);
    // Makes sure the next box header lies inside the file before it is read. With an mdat size of
    // 1000, moov's size would be at 1028 and its type at 1032.
    ASSERT_LT(28u + mdat + 8, bytes.size());
    EXPECT_EQ(bytes.substr(28 + mdat + 4, 4), "moov");
    EXPECT_EQ(28u + mdat + Be32(bytes, 28 + mdat), bytes.size());
    // A small movie keeps its chunk offsets in the 32-bit table, stco; co64 is the 64-bit one.
    EXPECT_NE(bytes.find("stco"), std::string::npos);
    EXPECT_EQ(bytes.find("co64"), std::string::npos);

    // Two subtitle lines per GOP, timed by the sound.
    const std::string ssa = ReadFile(a + ".ssa");
    EXPECT_EQ(ssa.rfind("[Script Info]\n", 0), 0u);
    EXPECT_NE(ssa.find("PlayResX: 352\nPlayResY: 288\n"), std::string::npos);
    // 1700000000 is 22:13:20 UTC on 14 November 2023, the time of the first GOP.
    EXPECT_NE(ssa.find("Dialogue: Marked=0,0:00:00.00,0:00:01.00,*Time,1,0000,0000,0000,,Nov 14 22:13:20 2023\n"),
              std::string::npos);
    // The numbers run over both channels, Time lines before Log lines: channel 0 has 1 and 5 for
    // Time, then 9 and 13 for Log, so its second Log line is 13.
    EXPECT_NE(ssa.find("Dialogue: Marked=0,0:00:01.00,0:00:02.00,*Log,13,0000,0000,0000,,CAR-7    42.0km/h\n"),
              std::string::npos);
    // 15 lines of header, then two lines for each of the two GOPs.
    EXPECT_EQ(std::count(ssa.begin(), ssa.end(), '\n'), 15 + 4);
    // ffmpeg reads the script with the same timings and texts.
    const CommandResult srt = exporttest::Run("ffmpeg -nostdin -v error -i " + Quote(a + ".ssa") + " -f srt -");
    EXPECT_EQ(srt.err, "");
    EXPECT_NE(srt.out.find("00:00:01,000 --> 00:00:02,000\nNov 14 22:13:21 2023\n"), std::string::npos) << srt.out;
    EXPECT_NE(srt.out.find("00:00:01,000 --> 00:00:02,000\nCAR-7    42.0km/h\n"), std::string::npos) << srt.out;
}

TEST_F(MovTest, GopsWithoutUsableSoundGetSilence) {
    struct Case {
        const char* name;
        uint32_t version;
        int rate;
    };
    // Version 4 without sound gives a track at 8000 Hz. Version 3 gives one at 16000 Hz, and its
    // PCM block is replaced by silence too.
    for (const Case& k : {Case{"no audio block", 4, 8000}, Case{"version 3 plain PCM", 3, 16000}}) {
        SCOPED_TRACE(k.name);
        const std::string stem = Stem(0, std::string("silent") + std::to_string(k.version));
        MovWriter w(&plan_);
        w.BeginExport();
        ASSERT_EQ(w.MovOpenChannel(0), 0);
        for (int g = 0; g < 2; ++g) {
            GopOptions o;
            o.version = k.version;
            o.second = g;
            // The version 3 GOP does carry an audio block, so that case shows the block is not
            // used.
            o.audio = k.version == 3;
            const Bytes gop = MakeGop(o);
            ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
        }
        ASSERT_EQ(w.FinishChannel(0), 0);
        const std::string mov = stem + ".mov";
        StreamInfo s = Stream(mov, "audio");
        EXPECT_EQ(s["sample_rate"], std::to_string(k.rate));
        EXPECT_EQ(Stream(mov, "video")["nb_read_frames"], "50");
        EXPECT_EQ(DecodeErrors(mov), "");
        const CommandResult pcm = exporttest::Run("ffmpeg -nostdin -v error -i " + Quote(mov) + " -map 0:a -f s16le -");
        // Two seconds at the track's rate, 8000 or 16000. As 16-bit samples that makes 32000 or
        // 64000 bytes.
        const size_t samples = k.version == 4 ? 16000 : 32000;  // the filler is 8000 samples
        ASSERT_EQ(pcm.out.size(), 2 * samples);
        EXPECT_EQ(pcm.out, std::string(2 * samples, '\0')) << "silence decodes to zero";
    }
}

// A GOP is one second of the recording: the movie's picture and sound keep
// that time whatever sound the GOPs carry and however many frames arrived.
TEST_F(MovTest, PictureAndSoundKeepTheRecordingsTime) {
    struct Case {
        const char* name;
        uint32_t version;
        int audioBytes;  // per track; 0: no audio block
        int frames;      // of the channel, in each GOP of 25 frames
    };
    int n = 0;
    // Shorter sound, missing sound, unusable sound and missing frames must all end at the same
    // three seconds.
    for (const Case& k : {Case{"a second of sound", 4, 8000, 25}, Case{"a quarter second of sound", 4, 2000, 25},
                          Case{"no sound", 4, 0, 25}, Case{"version 3 plain PCM", 3, 8000, 25},
                          Case{"frames missing", 4, 2000, 20}}) {
        SCOPED_TRACE(k.name);
        const std::string stem = Stem(0, "time" + std::to_string(n++));
        MovWriter w(&plan_);
        w.BeginExport();
        ASSERT_EQ(w.MovOpenChannel(0), 0);
        for (int g = 0; g < 3; ++g) {
            GopOptions o;
            o.version = k.version;
            // Only two seconds are encoded, so the third GOP repeats the first one's pictures: 0,
            // 1, 0. Its time still moves on.
            o.second = g % 2;
            o.time = 1700000000 + uint32_t(g);
            o.audio = k.audioBytes > 0;
            o.audioBytes = k.audioBytes;
            o.frames = k.frames;
            const Bytes gop = MakeGop(o);
            ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
        }
        ASSERT_EQ(w.FinishChannel(0), 0);
        const std::string mov = stem + ".mov";
        // The end is checked apart from the frame count: with 20 frames per GOP the movie has 60
        // frames instead of 75 and must still last three seconds.
        EXPECT_NEAR(StreamEnd(mov, "v:0"), 3.0, 1e-3);
        EXPECT_NEAR(StreamEnd(mov, "a:0"), 3.0, 1e-3);
        EXPECT_EQ(Stream(mov, "video")["nb_read_frames"], std::to_string(3 * k.frames));
        EXPECT_EQ(DecodeErrors(mov), "");
        // The other cases have silence only, so there is no sound of their own to look for.
        if (k.version == 4 && k.audioBytes > 0) {
            // Each second starts with the GOP's own sound, silence behind it.
            const CommandResult pcm =
                exporttest::Run("ffmpeg -nostdin -v error -i " + Quote(mov) + " -map 0:a -f u8 -");
            // Unsigned 8-bit output has one byte per sample, so each second is 8000 bytes and 0x80
            // is silence.
            ASSERT_EQ(pcm.out.size(), 3u * 8000);
            const size_t own = size_t(k.audioBytes);
            for (size_t g = 0; g < 3; ++g) {
                const std::string second = pcm.out.substr(g * 8000, 8000);
                // With 2000 bytes of sound, bytes 0 to 1999 of each second must hold no silence
                // and the 6000 after them nothing else.
                EXPECT_EQ(second.substr(0, own).find(char(0x80)), std::string::npos) << g;
                EXPECT_EQ(second.substr(own), std::string(8000 - own, char(0x80))) << g;
            }
        }
    }
}

TEST_F(MovTest, LargeFileLayoutReadsBack) {
    const std::string stem = Stem(1, "wide");
    MovWriter w(&plan_);
    // Forces the 64-bit layout on a small file, so the test need not write gigabytes.
    w.SetLargeFileLimit(0);  // every offset and size takes the 64-bit form
    w.BeginExport();
    ASSERT_EQ(w.MovOpenChannel(1), 0);
    for (int g = 0; g < 2; ++g) {
        GopOptions o;
        o.second = g;
        const Bytes gop = MakeGop(o);
        ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
    }
    ASSERT_EQ(w.FinishChannel(1), 0);
    const std::string mov = stem + ".mov";
    const std::string bytes = ReadFile(mov);
    // A size of 1 tells the reader that the real size follows the type as 64 bits. The longer mdat
    // header takes the room of the wide box, so it starts at 20, and the media data begins at 36
    // in both layouts.
    EXPECT_EQ(Be32(bytes, 20), 1u);
    EXPECT_EQ(bytes.substr(24, 4), "mdat");
    // The high half comes first, at 28, and the low half at 32.
    const uint64_t size = uint64_t(Be32(bytes, 28)) << 32 | Be32(bytes, 32);
    ASSERT_LT(20 + size + 8, bytes.size());
    // The size counts from the start of mdat at 20, header included, so moov starts at 20 + size.
    EXPECT_EQ(bytes.substr(size_t(20 + size + 4), 4), "moov");
    EXPECT_NE(bytes.find("co64"), std::string::npos);
    EXPECT_EQ(bytes.find("stco"), std::string::npos);
    EXPECT_EQ(Stream(mov, "video")["nb_read_frames"], "50");
    EXPECT_EQ(DecodedAudioSamples(mov), 16000);
    EXPECT_EQ(DecodeErrors(mov), "");
}

TEST_F(MovTest, KeyFramesWithoutSeiAreAcceptedWithoutParameterSetsRejected) {
    const std::string stem = Stem(0, "nosei");
    MovWriter w(&plan_);
    w.BeginExport();
    ASSERT_EQ(w.MovOpenChannel(0), 0);
    fixtures::GopSpec spec;
    spec.capacityCode = 2;
    spec.resolutionCode = fixtures::ResolutionCodeFor(352, 288, spec.pal);
    spec.frames = {Second(352, 288, 0)};
    // Type 6 is SEI. Only the key frame at the front is changed; the other 24 units stay as
    // encoded.
    spec.frames[0][0] = WithoutNals(spec.frames[0][0], {6});
    // Makes sure the key frame now holds exactly a sequence set (7), a picture set (8) and the
    // slice (5), so the next result is about the missing SEI alone.
    ASSERT_EQ(fixtures::NalTypes(spec.frames[0][0]), (std::vector<int>{7, 8, 5}));
    spec.audio = fixtures::BuildAudioV4({Bytes(8000, 0x10)}, 80, 4);
    Bytes gop = fixtures::BuildGop(spec).bytes;
    EXPECT_EQ(w.WriteGop(gop.data(), gop.size()), 0);

    spec.frames = {Second(352, 288, 1)};
    // Type 8 is the picture parameter set; without it the key frame cannot be decoded by itself.
    spec.frames[0][0] = WithoutNals(spec.frames[0][0], {8});
    gop = fixtures::BuildGop(spec).bytes;
    EXPECT_EQ(w.WriteGop(gop.data(), gop.size()), -1);
    // The rejected GOP is not counted, and the channel stays open and can still be finished as a
    // movie of 25 frames.
    EXPECT_EQ(w.ChannelState(0).gopsWritten, 1u);
    ASSERT_EQ(w.FinishChannel(0), 0);
    const std::string mov = stem + ".mov";
    EXPECT_EQ(Stream(mov, "video")["nb_read_frames"], "25");
    EXPECT_EQ(DecodeErrors(mov), "");
}

TEST_F(MovTest, ChannelWithoutGopLeavesNoFile) {
    const std::string stem = Stem(3, "empty");
    MovWriter w(&plan_);
    w.BeginExport();
    ASSERT_EQ(w.MovOpenChannel(3), 0);
    const Bytes gop = MakeGop(GopOptions{});  // channel 3 has no frames in it
    ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
    // FinishChannel gives 0 for a finished movie, 1 for an open channel that got no GOP and -1 for
    // a channel that is not open.
    EXPECT_EQ(w.FinishChannel(3), 1);
    EXPECT_FALSE(Exists(stem + ".mov"));
    EXPECT_FALSE(Exists(stem + ".ssa"));
    ExpectNoSideFiles(stem);
    EXPECT_EQ(w.FinishChannel(3), -1) << "already closed";
}

TEST_F(MovTest, RejectedGopsWriteNothing) {
    GopOptions base;
    Bytes good = MakeGop(base);
    GopOptions v2 = base;
    v2.version = 2;
    GopOptions v3 = base;
    // Accepted when it comes first, as the silence test shows; here it follows a version 4 GOP,
    // and one export keeps to one version.
    v3.version = 3;
    Bytes badFrame = good;
    badFrame[20] = 0xFF;  // first frame's data length past the frame area
    badFrame[21] = 0xFF;
    Bytes badMagic = good;
    // The second frame header starts 40 bytes plus the first frame's data length into the GOP, and
    // the length is the low 20 bits at offset 20. A length of 5000 puts it at 5040. The XOR flips
    // every bit, so the byte is sure to differ.
    badMagic[40 + (player::ReadLe32(good.data() + 20) & 0xFFFFF)] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes first;  // the export's first GOP, written
        Bytes bad;
        // Bytes to pass to WriteGop; 0 stands for the whole GOP.
        size_t length;
    };
    const std::vector<Case> cases = {
        {"version 2", {}, MakeGop(v2), 0},
        {"other version than the export", good, MakeGop(v3), 0},
        {"shorter than its total length", {}, good, good.size() - 1},
        {"frame past its area", {}, badFrame, 0},
        {"second header without magic", {}, badMagic, 0},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string stem = Stem(0, "rej" + std::to_string(n++));
        // A new writer for each case, so the version of one export does not carry over to the
        // next.
        MovWriter w(&plan_);
        w.BeginExport();
        ASSERT_EQ(w.MovOpenChannel(0), 0);
        if (!k.first.empty()) {
            ASSERT_EQ(w.WriteGop(k.first.data(), k.first.size()), 0);
        }
        EXPECT_EQ(w.WriteGop(k.bad.data(), k.length ? k.length : k.bad.size()), -1);
        // With a good first GOP the export must keep that GOP and finish normally; without one the
        // channel ends empty, with result 1.
        const bool wrote = !k.first.empty();
        EXPECT_EQ(w.ChannelState(0).gopsWritten, wrote ? 1u : 0u);
        EXPECT_EQ(w.FinishChannel(0), wrote ? 0 : 1);
        if (wrote) {
            EXPECT_EQ(Stream(stem + ".mov", "video")["nb_read_frames"], "25");
        }
    }
}

TEST_F(MovTest, GopWithoutFramesIsRejectedAndTakesNoSubtitleNumbers) {
    // A recording whose middle GOP has no frames (audio and side data only).
    fixtures::RecordingOptions ro;
    ro.gops = 3;
    ro.channels = 4;
    ro.carId = "CAR-7";
    // Counted from 0, so this is the middle GOP.
    ro.framelessGops = {1};
    const auto gops = fixtures::MakeGops(ro);
    ASSERT_EQ(gops.size(), 3u);
    const std::string a = Stem(0, "ch1"), c = Stem(2, "ch3");
    MovWriter w(&plan_);
    w.BeginExport();
    ASSERT_EQ(w.MovOpenChannel(0), 0);
    ASSERT_EQ(w.MovOpenChannel(2), 0);
    EXPECT_EQ(w.WriteGop(gops[0].data(), gops[0].size()), 0);
    // The GOP is refused as a whole, and the export goes on with the next one.
    EXPECT_EQ(w.WriteGop(gops[1].data(), gops[1].size()), -1);
    EXPECT_EQ(w.WriteGop(gops[2].data(), gops[2].size()), 0);
    EXPECT_EQ(w.ChannelState(0).gopsWritten, 2u);
    EXPECT_EQ(w.FinishChannel(0), 0);
    EXPECT_EQ(w.FinishChannel(2), 0);

    // The numbers run on as for two GOPs in a row: Time lines of channels
    // 0 and 2, then their Log lines, four numbers per channel and GOP.
    auto numbers = [](const std::string& ssa) {
        // Finds each '*' that starts a Time or Log style name and reads the number behind the next
        // comma: "*Time,5,0000" gives 5, as atoi stops at the second comma.
        std::vector<int> n;
        for (size_t at = ssa.find("*"); at != std::string::npos; at = ssa.find("*", at + 1))
            if (ssa.compare(at, 6, "*Time,") == 0 || ssa.compare(at, 5, "*Log,") == 0)
                n.push_back(std::atoi(ssa.c_str() + ssa.find(',', at) + 1));
        return n;
    };
    EXPECT_EQ(numbers(ReadFile(a + ".ssa")), (std::vector<int>{1, 5, 9, 13}));
    EXPECT_EQ(numbers(ReadFile(c + ".ssa")), (std::vector<int>{3, 7, 11, 15}));
    EXPECT_EQ(Stream(a + ".mov", "video")["nb_read_frames"], "50");
    EXPECT_EQ(DecodeErrors(a + ".mov"), "");
}

TEST_F(MovTest, FrameSizeChangeEndsOneMovieAndStartsAnother) {
    // The fixture checks the encoder for 352 x 288 only; this does it for the larger size.
    ASSERT_FALSE(Units(704, 576).empty());
    const std::string small = Stem(0, "MOV_ch1_352X288");
    MovWriter w(&plan_);
    w.BeginExport();
    ASSERT_EQ(w.MovOpenChannel(0), 0);
    GopOptions o;
    o.channels = {0};
    Bytes gop = MakeGop(o);
    ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
    // The pipeline sees the new size, finishes the channel and names a new movie.
    ASSERT_EQ(w.FinishChannel(0), 0);
    // Gives the same channel a new path in the plan. It has to come before the channel is opened
    // again, or the second movie would go to the first one's name.
    const std::string large = Stem(0, "MOV_ch1_704X576");
    ASSERT_EQ(w.MovOpenChannel(0), 0);
    o.width = 704;
    o.height = 576;
    for (int g = 0; g < 2; ++g) {
        o.second = g;
        gop = MakeGop(o);
        ASSERT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
    }
    ASSERT_EQ(w.FinishChannel(0), 0);
    struct Want {
        std::string stem, width, height, frames;
        long long samples;
    };
    // One GOP went to the small movie and two to the large one, hence 25 frames with 8000 samples
    // and 50 with 16000.
    for (const Want& k : {Want{small, "352", "288", "25", 8000}, Want{large, "704", "576", "50", 16000}}) {
        const std::string mov = k.stem + ".mov";
        StreamInfo v = Stream(mov, "video");
        EXPECT_EQ(v["width"], k.width);
        EXPECT_EQ(v["height"], k.height);
        EXPECT_EQ(v["nb_read_frames"], k.frames);
        EXPECT_EQ(DecodedAudioSamples(mov), k.samples);
        EXPECT_EQ(DecodeErrors(mov), "");
        const std::string ssa = ReadFile(k.stem + ".ssa");
        EXPECT_NE(ssa.find("PlayResX: " + k.width + "\nPlayResY: " + k.height + "\n"), std::string::npos);
        // Each movie's subtitles start at its own beginning.
        EXPECT_NE(ssa.find("Dialogue: Marked=0,0:00:00.00,0:00:01.00,*Time,1,"), std::string::npos);
        ExpectNoSideFiles(k.stem);
    }
}

}  // namespace

namespace {

TEST_F(MovTest, ChannelThatCannotOpenIsNotWritten) {
    // Stem() only notes the path and does not create the folder, so opening the movie fails.
    const std::string stem = Stem(0, "missing-folder/ch1");
    const std::string ok = Stem(1, "ch2");
    MovWriter w(&plan_);
    w.BeginExport();
    EXPECT_EQ(w.MovOpenChannel(0), -1);
    EXPECT_FALSE(w.IsChannelOpen(0));
    ASSERT_EQ(w.MovOpenChannel(1), 0);
    const Bytes gop = MakeGop(GopOptions{});
    // The GOP has frames for channel 0 too, yet the channel that failed to open does not make the
    // write fail for channel 1.
    EXPECT_EQ(w.WriteGop(gop.data(), gop.size()), 0);
    // A channel that never opened gets the same answer as one already closed.
    EXPECT_EQ(w.FinishChannel(0), -1);
    EXPECT_EQ(w.FinishChannel(1), 0);
    EXPECT_EQ(Stream(ok + ".mov", "video")["nb_read_frames"], "25");
}

}  // namespace
