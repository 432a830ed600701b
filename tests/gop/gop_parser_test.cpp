/*
 * Builds GOP byte blocks and checks what ParseGop and ProbeGop make of them. A typical test fills
 * a GopSpec, lets the fixtures turn it into bytes, and passes these through Parse or Probe, which
 * put a GuardedBuffer around them for the call. An accepted GOP gives its version number from
 * ParseGop and 0 from ProbeGop; a refused one gives -1 from either. Several tests run more than
 * one parse into the same holder, so results left from an earlier parse are part of what they
 * check. The malformed, truncated and random cases start from the one GOP that FullGop builds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "media/gop_parser.h"
#include "media/gop_store.h"
#include "tests/fixtures/fixtures.h"
#include "tests/gop/guarded.h"

using namespace player;
using fixtures::Bytes;

namespace {

// Owns a GopInfo on the heap for one test. ResetGopInfo has to run before the first parse, and
// FreeGopInfo runs in the destructor body, while the struct is still alive; the unique_ptr deletes
// the struct itself afterwards.
struct InfoHolder {
    std::unique_ptr<GopInfo> info{new GopInfo()};
    InfoHolder() { ResetGopInfo(*info); }
    ~InfoHolder() { FreeGopInfo(*info); }
    GopInfo& operator*() { return *info; }
    GopInfo* operator->() { return info.get(); }
};

// The GopProbe counterpart of InfoHolder: AllocGopProbe sets up the buffers before use, and
// FreeGopProbe releases them before the unique_ptr deletes the struct that points to them.
struct ProbeHolder {
    std::unique_ptr<GopProbe> probe{new GopProbe()};
    ProbeHolder() { AllocGopProbe(*probe); }
    ~ProbeHolder() { FreeGopProbe(*probe); }
    GopProbe& operator*() { return *probe; }
    GopProbe* operator->() { return probe.get(); }
};

// The GuardedBuffer is gone when this returns. Tests therefore apply FrameOffset to their own copy
// of the bytes, which works because the offsets count from the start of the GOP.
int Parse(const Bytes& g, GopInfo& info, int track = 0, bool audio = true) {
    GuardedBuffer b(g);
    return ParseGop(b.data(), b.size(), track, audio, info);
}
int Probe(const Bytes& g, GopProbe& p) {
    GuardedBuffer b(g);
    return ProbeGop(b.data(), b.size(), p);
}

// Small stand-in frames: the parser never looks inside frame data.
std::vector<std::vector<Bytes>> FakeFrames(int channels, int frames, size_t size = 100) {
    // The braces make a vector of that many empty channel lists, as a size does not convert
    // implicitly to a list. Frame n gets size + n bytes, so frames of one channel differ in
    // length: with the default size, frame 2 is 102 bytes long.
    std::vector<std::vector<Bytes>> f{size_t(channels)};
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < frames; ++n) f[size_t(c)].push_back(Bytes(size + size_t(n), uint8_t(c * 16 + n)));
    return f;
}

const std::vector<Bytes>& RealUnits() {
    // The static is filled by the first call, so the encoder runs once and later calls share the
    // same ten units. Callers get a reference to const and copy the units into their spec.
    static const std::vector<Bytes> units = [] {
        fixtures::EncodeOptions e;
        e.width = 352; e.height = 288; e.frames = 10; e.gopSize = 10;
        return fixtures::EncodeH264(e);
    }();
    return units;
}

}  // namespace

TEST(GopParser, RealGopOfTwoChannelsWithSideDataAndMuLawAudio) {
    ASSERT_FALSE(RealUnits().empty());
    fixtures::GopSpec spec;
    spec.version = 4;
    spec.resolutionCode = 6;
    spec.pal = true;
    spec.frames = {RealUnits(), RealUnits()};
    // Both tracks are ten pieces of 80 bytes, one piece per frame. Track 0 counts upwards and
    // track 1 is constant, so the first bytes of the output show which track was selected.
    Bytes track0(10 * 80), track1(10 * 80, 0x11);
    for (size_t i = 0; i < track0.size(); ++i) track0[i] = uint8_t(i);
    spec.audio = fixtures::BuildAudioV4({track0, track1}, 80, 4);
    fixtures::SideSpec side;
    side.status = {{"CAR-77", int8_t(-10), 0x0F, 0x05}, {"OTHER", 21, 0, 0}};
    // The top four bits hold the tenths and the low bits the whole number: 5 and 88 make 88.5. The
    // voltage below is packed the same way, 3 and 24 making 24.3.
    side.speeds = {uint16_t(0x5000 | 88)};       // 88.5 km/h
    side.gps = {fixtures::GpsItem{}};
    side.gsensor = {1, -2, 127};
    side.voltages = {uint16_t(0x3000 | 24)};     // 24.3 V
    spec.side = fixtures::BuildSide(side);
    const auto built = fixtures::BuildGop(spec);

    InfoHolder info;
    // The last argument selects audio track 1. The return value is the GOP's version, hence 4.
    ASSERT_EQ(Parse(built.bytes, *info, 1), 4);
    EXPECT_EQ(info->FramesPerGop, 10);
    EXPECT_EQ(info->ChannelCapacity, 4);
    EXPECT_EQ(info->CapacityCopy, 4);
    EXPECT_EQ(info->GopTime, spec.gopTime);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(info->Width[c], 352);
        EXPECT_EQ(info->Height[c], 288);
        EXPECT_EQ(info->FrameRate[c], 10);
        for (int n = 0; n < 10; ++n) {
            const Bytes& unit = RealUnits()[size_t(n)];
            ASSERT_EQ(info->FrameLength[c][n], int(unit.size()));
            // Compares the frame bytes themselves, so a wrong offset is caught even where the
            // length happens to be right.
            EXPECT_EQ(0, std::memcmp(built.bytes.data() + info->FrameOffset[c][n], unit.data(), unit.size()));
        }
    }
    // Track 1 selected: its ten pieces, skip bytes dropped.
    EXPECT_EQ(info->AudioLength, 800);
    // Offsets refer to the packed output: piece 3 starts at 3 * 80 = 240, not at 3 * 84 = 252 as
    // it would with the 4 skip bytes kept.
    EXPECT_EQ(info->AudioPieceOffset[3], 240);
    EXPECT_EQ(info->AudioPieceLength[3], 80);
    EXPECT_EQ(info->AudioBuffer[0], 0x11);
    ASSERT_EQ(Parse(built.bytes, *info, 0), 4);
    // Byte 81 is the second byte of piece 1. Finding the value 81 there shows that the pieces were
    // joined without the skip bytes between them.
    EXPECT_EQ(info->AudioBuffer[81], 81);

    // Two status items were stored, and the car id comes from the first one, not from "OTHER".
    EXPECT_STREQ(info->CarId, "CAR-77");
    ASSERT_EQ(info->Side.TemperatureCount, 2);
    EXPECT_EQ(info->Side.Temperature[0], -10);
    // Inputs and status bits are numbered from the lowest bit. 0x0F sets inputs 0 to 3, and 0x05
    // sets status bits 0 and 2 but not 1.
    EXPECT_EQ(info->Side.Indicator[0].AlarmInput[3], 1);
    EXPECT_EQ(info->Side.Indicator[0].AlarmInput[4], 0);  // capacity code 2
    EXPECT_EQ(info->Side.Indicator[0].StatusBit[0], 1);
    EXPECT_EQ(info->Side.Indicator[0].StatusBit[1], 0);
    ASSERT_EQ(info->Side.SpeedCount, 1);
    EXPECT_FLOAT_EQ(info->Side.Speed[0], 88.5f);
    ASSERT_EQ(info->Side.GpsCount, 1);
    EXPECT_EQ(std::string(info->Side.Gps[0].Latitude, 10), "2232.1234N");
    EXPECT_EQ(std::string(info->Side.Gps[0].Longitude, 11), "11403.5678E");
    EXPECT_EQ(std::string(info->Side.Gps[0].Third, 7), "0123456");
    ASSERT_EQ(info->Side.GsensorCount, 1);
    EXPECT_EQ(info->Side.Gsensor[0].Y, -2);
    ASSERT_EQ(info->Side.VoltageCount, 1);
    EXPECT_FLOAT_EQ(info->Side.Voltage[0], 24.3f);

    ProbeHolder probe;
    ASSERT_EQ(Probe(built.bytes, *probe), 0);
    EXPECT_EQ(probe->State, 0);
    EXPECT_EQ(probe->ChannelCapacity, 4);
    EXPECT_EQ(probe->Width, 352);
    EXPECT_EQ(probe->Height, 232);  // the probe's own table
    EXPECT_STREQ(probe->CarId, "CAR-77");
    // The GOP does hold a voltage, as the full parse above shows, but the probe does not report
    // it.
    EXPECT_EQ(probe->Side.VoltageCount, 0);
    EXPECT_EQ(probe->FrameLength[1][9], int(RealUnits()[9].size()));
}

TEST(GopParser, VersionTableGeometry) {
    // rateField and capCode go into the GOP; fpg, capacity and display are expected back. Versions
    // 0 to 2 keep a fixed frame count and capacity whatever the fields say. Version 3 takes both
    // from the fields and displays half the rate rounded down, so 31 gives 15 and 20 gives 10.
    // Version 4 displays the full rate, and the capacity code 9 yields 0.
    struct Case { uint32_t version; int rateField; int capCode; int fpg, capacity, display; };
    const Case cases[] = {
        {0, 12, 5, 16, 4, 12}, {1, 9, 5, 16, 4, 9}, {2, 3, 5, 15, 8, 15},
        {3, 31, 5, 31, 16, 15},  // word 7 = 0x7C
        {3, 20, 4, 20, 12, 10}, {4, 25, 3, 25, 8, 25}, {4, 25, 9, 25, 0, 25},
    };
    for (const auto& c : cases) {
        fixtures::GopSpec spec;
        spec.version = c.version;
        spec.capacityCode = c.capCode;
        spec.frames = FakeFrames(1, 2);
        spec.frameRate = c.rateField;
        InfoHolder info;
        ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), int(c.version));
        EXPECT_EQ(info->FramesPerGop, c.fpg) << c.version;
        EXPECT_EQ(info->ChannelCapacity, c.capacity) << c.version;
        EXPECT_EQ(info->DisplayFrameCount, c.display) << c.version;
    }
}

TEST(GopParser, VersionZeroHasNoSideDataEvenWithWordSixSet) {
    fixtures::GopSpec spec;
    spec.version = 0;
    spec.frames = FakeFrames(1, 3);
    fixtures::SideSpec side;
    side.status = {{"X", 5, 0xFF, 0xF}};
    spec.side = fixtures::BuildSide(side);  // sets word 6, which version 0 ignores
    InfoHolder info;
    // A value no parse of this GOP would produce, so the test can tell a count left untouched from
    // one set to 0.
    info->Side.SpeedCount = 7;
    ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 0);
    EXPECT_EQ(info->Side.TemperatureCount, 0);
    EXPECT_EQ(info->Side.SpeedCount, 7);  // no side parse at all
    EXPECT_EQ(info->FrameLength[0][2], 102);
}

TEST(GopParser, EmptyFrameAreaKeepsAudioAndSideData) {
    fixtures::GopSpec spec;
    spec.version = 3;
    spec.frameRate = 25;
    spec.audio = Bytes(8000, 0x42);
    fixtures::SideSpec side;
    side.status = {{"EMPTY", 1, 0, 0}};
    spec.side = fixtures::BuildSide(side);
    auto built = fixtures::BuildGop(spec);
    InfoHolder info;
    ASSERT_EQ(Parse(built.bytes, *info), 3);
    for (int n = 0; n < 30; ++n) EXPECT_EQ(info->FrameLength[0][n], 0);
    EXPECT_EQ(info->AudioLength, 8000);
    // Audio is still cut by frames per GOP although no frame exists: 8000 / 25 = 320.
    EXPECT_EQ(info->AudioPieceLength[0], 320);
    EXPECT_STREQ(info->CarId, "EMPTY");
}

TEST(GopParser, PcmAudioPieces) {
    // copied is the number of bytes that reach the pieces, and stored is the expected AudioLength.
    // Stereo input keeps one channel, so 4000 bytes give 2000 copied and 2000 / 25 = 80 per piece,
    // while AudioLength stays 4000. In the last row 1002 / 4 gives 250, and the final piece takes
    // 1002 - 750 = 252.
    struct Case { int bitsCode, chCode; size_t bytes; int fpg; int copied, piece, last, stored; };
    const Case cases[] = {
        {1, 0, 8000, 25, 8000, 320, 320, 8000},  // mono 8-bit
        {0, 2, 4000, 25, 2000, 80, 80, 4000},    // stereo 16-bit: second channel
        {1, 2, 4000, 25, 2000, 80, 80, 4000},    // stereo 8-bit
        {0, 0, 1002, 4, 1002, 250, 252, 1002},   // remainder goes to the last piece
    };
    for (const auto& c : cases) {
        fixtures::GopSpec spec;
        spec.version = 3;
        spec.frameRate = c.fpg;
        spec.sampleBitsCode = c.bitsCode;
        spec.audioChannelCode = c.chCode;
        spec.frames = FakeFrames(1, 1);
        spec.audio.resize(c.bytes);
        // Neighbouring bytes differ, so a copy that takes the wrong channel or the wrong sample
        // width shows up in the comparisons below.
        for (size_t i = 0; i < c.bytes; ++i) spec.audio[i] = uint8_t(i * 7);
        InfoHolder info;
        ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 3);
        EXPECT_EQ(info->AudioLength, c.stored);
        EXPECT_EQ(info->AudioPieceLength[0], c.piece);
        EXPECT_EQ(info->AudioPieceOffset[c.fpg - 1], (c.fpg - 1) * c.piece);
        EXPECT_EQ(info->AudioPieceLength[c.fpg - 1], c.last);
        EXPECT_EQ(info->AudioPieceOffset[c.fpg - 1] + info->AudioPieceLength[c.fpg - 1], c.copied);
        if (c.chCode == 2) {
            // Bytes per sample. Samples of the two channels alternate, so channel 2 starts at b
            // and continues at 3 * b: offsets 2 and 6 for 16-bit, 1 and 3 for 8-bit.
            const size_t b = c.bitsCode == 0 ? 2 : 1;
            EXPECT_EQ(info->AudioBuffer[0], spec.audio[b]);           // first sample of channel 2
            EXPECT_EQ(info->AudioBuffer[b], spec.audio[3 * b]);       // second sample of channel 2
        }
    }
}

// Version 3 derives the piece length by dividing the audio size by frames per GOP, so a count of 0
// must not reach that division. The GOP still counts as valid in both versions.
TEST(GopParser, ZeroFramesPerGopStoresNoPieces) {
    fixtures::GopSpec spec;
    spec.version = 4;
    spec.frameRate = 0;
    spec.frames = FakeFrames(1, 1);
    spec.audio = fixtures::BuildAudioV4({Bytes(160, 1)}, 80, 0);
    InfoHolder info;
    EXPECT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 4);
    spec.version = 3;
    spec.audio = Bytes(100, 1);
    EXPECT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 3);
}

// One GOP gives two heights: 576 from the full parse and 472 from the probe. The two size tables
// differ on purpose of these expectations, so merging them would break this test.
TEST(GopParser, ResolutionWithPalFlagInFullParseAndProbe) {
    fixtures::GopSpec spec;
    spec.version = 4;
    spec.resolutionCode = 4;
    spec.pal = true;
    spec.frames = FakeFrames(1, 2);
    const Bytes g = fixtures::BuildGop(spec).bytes;
    InfoHolder info;
    ASSERT_EQ(Parse(g, *info), 4);
    EXPECT_EQ(info->Width[0], 704);
    EXPECT_EQ(info->Height[0], 576);
    EXPECT_EQ(info->LastWidth, 704);
    ProbeHolder probe;
    ASSERT_EQ(Probe(g, *probe), 0);
    EXPECT_EQ(probe->Width, 704);
    EXPECT_EQ(probe->Height, 472);
}

TEST(GopParser, SideTagWithOtherUpperBitsMeansNoGroups) {
    fixtures::GopSpec spec;
    spec.version = 2;
    spec.frames = FakeFrames(1, 1);
    fixtures::SideSpec side;
    side.speeds = {50};
    spec.side = fixtures::BuildSide(side);
    // Changes the top byte of the four-byte tag that stands before the first group; the speed
    // group behind it stays intact but is not read.
    spec.side[3] = 0x5B;
    InfoHolder info;
    // Unlike in version 0, the count must drop to 0 here: the side area is visited and its counts
    // cleared, even though no group is accepted.
    info->Side.SpeedCount = 9;
    ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 2);
    EXPECT_EQ(info->Side.SpeedCount, 0);
}

TEST(GopParser, TyreGroupLayoutAndValues) {
    auto make = [](int sensors, uint32_t version) {
        fixtures::GopSpec spec;
        spec.version = version;
        spec.frameRate = 25;
        spec.frames = FakeFrames(1, 1);
        fixtures::SideSpec side;
        side.tyre = true;
        side.tyreSamples = 3;
        for (int i = 0; i < sensors; ++i)
            side.tyreSensors.push_back({uint8_t(i + 1), uint8_t(i == 0 ? 0x14 : 0x04), uint8_t(i == 0 ? 210 : 30),
                                        uint8_t(100 + i)});
        side.tyreLayout[0] = 1; side.tyreLayout[1] = 2; side.tyreLayout[2] = 0;
        side.tyreLayout[3] = 0x01 | 0x08 | 0x02;  // section 1 second state, section 2 on
        side.skip1 = true;
        // This group lies behind the tyre group, so its count tells whether the side parse got
        // past the tyres.
        side.voltages = {12};
        spec.side = fixtures::BuildSide(side);
        return fixtures::BuildGop(spec).bytes;
    };
    InfoHolder info;
    ASSERT_EQ(Parse(make(8, 4), *info), 4);
    EXPECT_EQ(info->Side.TyreSensorCount, 8);
    EXPECT_EQ(info->Side.TyreSampleCount, 3);
    EXPECT_EQ(info->Side.Tyre[2][0].SensorId, 1);
    EXPECT_EQ(info->Side.Tyre[2][0].Temperature, -5);
    // State follows the sensor's second byte: 0x14 on sensor 0 gives 2, and 0x04 on the others
    // gives 1.
    EXPECT_EQ(info->Side.Tyre[2][0].State, 2);
    EXPECT_FLOAT_EQ(info->Side.Tyre[0][7].Pressure, 107.0f);
    EXPECT_EQ(info->Side.Tyre[0][7].State, 1);
    EXPECT_EQ(info->Side.TyreLayoutCode[0], 1);
    EXPECT_EQ(info->Side.TyreLayoutCode[1], 0);
    // The state byte is 0x0B. Bits 0x01 and 0x08 together put section 1 in state 2, bit 0x02 alone
    // puts section 2 in state 1, and section 3 has no bit set.
    EXPECT_EQ(info->Side.TyreSectionState[0], 2);
    EXPECT_EQ(info->Side.TyreSectionState[1], 1);
    EXPECT_EQ(info->Side.TyreSectionState[2], 0);
    EXPECT_EQ(info->Side.VoltageCount, 1);

    // Seven sensors do not match layout (1, 2, 0): the side parse stops
    // before the later groups but the GOP parses.
    ASSERT_EQ(Parse(make(7, 4), *info), 4);
    EXPECT_EQ(info->Side.TyreSampleCount, 3);
    // The first parse left 1 in this count, so 0 also proves that old counts are cleared before
    // the walk stops.
    EXPECT_EQ(info->Side.VoltageCount, 0);
}

TEST(GopParser, ProbeTellsTyreFormatsBySideLength) {
    auto make = [](int sensors, size_t pad) {
        fixtures::GopSpec spec;
        spec.version = 3;
        spec.frameRate = 25;
        spec.frames = FakeFrames(1, 2);
        fixtures::SideSpec side;
        side.tyre = true;
        side.tyreSamples = 1;
        // Sensor 1 is {0x19, 5, 32, 45}. Format 2 reads id 0x19 and pressure 45 from it; format 1
        // reads id 0x19 >> 3 = 3, pressure 32 + 5 / 10 = 32.5 and temperature 45 - 40 = 5.
        for (int i = 0; i < sensors; ++i) side.tyreSensors.push_back({uint8_t(0x18 + i), 5, 32, 45});
        side.tyreLayout[0] = 1; side.tyreLayout[1] = 2;
        spec.side = fixtures::BuildSide(side);
        // The zeros change nothing but the side length, which is what the probe uses to choose the
        // format.
        spec.side.resize(spec.side.size() + pad, 0);
        return fixtures::BuildGop(spec).bytes;
    };
    ProbeHolder probe;
    // Format 2 (side length = expected + 4): layout checked like the full parse.
    EXPECT_EQ(Probe(make(7, 4), *probe), 3);
    // Seven sensors made the probe return 3, a result distinct from both success and the -1 of a
    // refused GOP; eight fit the layout.
    ASSERT_EQ(Probe(make(8, 4), *probe), 0);
    EXPECT_EQ(probe->Side.Tyre[0][1].SensorId, 0x19);
    EXPECT_FLOAT_EQ(probe->Side.Tyre[0][1].Pressure, 45.0f);
    // Format 1 (side length = expected): id >> 3, pressure byte 2 + byte 1 / 10, temperature byte 3 - 40.
    ASSERT_EQ(Probe(make(8, 0), *probe), 0);
    EXPECT_EQ(probe->Side.TyreSampleCount, 1);
    EXPECT_EQ(probe->Side.Tyre[0][1].SensorId, 0x19 >> 3);
    EXPECT_FLOAT_EQ(probe->Side.Tyre[0][1].Pressure, 32.5f);
    EXPECT_EQ(probe->Side.Tyre[0][1].Temperature, 5);
    // Any other length: the tyre group is left alone.
    ASSERT_EQ(Probe(make(7, 9), *probe), 0);
    // The probe is reused and held 1 from the format 1 case, so an unread tyre group must still
    // leave a cleared count.
    EXPECT_EQ(probe->Side.TyreSampleCount, 0);
}

TEST(GopParser, SeriesKeepAtMostFramesPerGopAndThirtyItems) {
    fixtures::GopSpec spec;
    spec.version = 3;
    spec.frameRate = 31;
    spec.frames = FakeFrames(1, 1);
    fixtures::SideSpec side;
    // Forty items are stored but at most min(frames per GOP, 30) are kept: 30 at rate 31, then 5
    // at rate 5. The parser still has to step over all forty to find the voltage group.
    for (int i = 0; i < 40; ++i) side.speeds.push_back(uint16_t(i));
    side.voltages = {5};
    spec.side = fixtures::BuildSide(side);
    InfoHolder info;
    ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 3);
    EXPECT_EQ(info->Side.SpeedCount, 30);
    EXPECT_EQ(info->Side.VoltageCount, 1);  // the groups behind were still found
    spec.frameRate = 5;
    ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 3);
    EXPECT_EQ(info->Side.SpeedCount, 5);
}

TEST(GopParser, IndicatorInputsFiveToEightFollowCapacityCode) {
    for (int code : {2, 3, 5}) {
        fixtures::GopSpec spec;
        spec.version = 3;
        spec.capacityCode = code;
        spec.frameRate = 2;
        spec.frames = FakeFrames(1, 1);
        fixtures::SideSpec side;
        // 0xF0 sets only inputs 4 to 7, so input 0 reads 0 for each of the three codes.
        side.status = {{"C", 0, 0xF0, 0}};
        spec.side = fixtures::BuildSide(side);
        InfoHolder info;
        // Fills the indicators with a marker so that three outcomes can be told apart in input 5:
        // code 3 reads the bit and gives 1, code 2 writes 0, and code 5 leaves the 7 in place.
        std::memset(info->Side.Indicator, 7, sizeof info->Side.Indicator);
        ASSERT_EQ(Parse(fixtures::BuildGop(spec).bytes, *info), 3);
        EXPECT_EQ(info->Side.Indicator[0].AlarmInput[0], 0);
        EXPECT_EQ(info->Side.Indicator[0].AlarmInput[5], code == 3 ? 1 : code == 2 ? 0 : 7) << code;
    }
}

namespace {

// A version-4 GOP with every part present, used as the base of the
// malformed cases.
fixtures::BuiltGop FullGop() {
    // The item counts below fix the group sizes that MalformedGopsAreRefused adds up by hand.
    // Adding or removing an item means adjusting the offsets there.
    fixtures::GopSpec spec;
    spec.version = 4;
    spec.frameRate = 4;
    spec.frames = FakeFrames(2, 4, 60);
    spec.audio = fixtures::BuildAudioV4({Bytes(320, 3)}, 80, 2);
    fixtures::SideSpec side;
    side.status = {{"FULL", 1, 0, 0}};
    side.speeds = {1, 2};
    side.gps = {fixtures::GpsItem{}};
    side.gsensor = {1, 2, 3};
    side.tyre = true;
    side.tyreSamples = 1;
    side.tyreSensors.resize(4);
    side.tyreLayout[0] = 1;
    side.voltages = {3};
    spec.side = fixtures::BuildSide(side);
    return fixtures::BuildGop(spec);
}

// Overwrites a little-endian field in place, without a bounds check: the whole field must lie
// inside b.
void Patch32(Bytes& b, size_t at, uint32_t v) { player::WriteLe32(b.data() + at, v); }
void Patch16(Bytes& b, size_t at, uint16_t v) { player::WriteLe16(b.data() + at, v); }

}  // namespace

TEST(GopParser, MalformedGopsAreRefused) {
    const auto base = FullGop();
    InfoHolder info;
    ProbeHolder probe;
    // The unchanged GOP must pass both parsers first; otherwise the refusals below would say
    // nothing about the mutations.
    ASSERT_EQ(Parse(base.bytes, *info), 4);
    ASSERT_EQ(Probe(base.bytes, *probe), 0);
    const size_t total = base.bytes.size();
    const size_t side = base.sideOffset;
    const size_t audio = base.audioOffset;
    // Start of the second frame's header. The frame number is at +7 and the data length at +20;
    // the first frame uses the same distances from the start of the GOP, hence the plain 7 and 20
    // in its cases.
    const size_t second = base.headers[1];

    // std::function lets lambdas with and without captures share one list. Those that capture take
    // the offsets above by reference, so these must outlive the cases.
    struct Case { const char* name; std::function<void(Bytes&)> mutate; };
    const std::vector<Case> cases = {
        {"bad magic", [](Bytes& b) { b[0] = 0xFE; }},
        {"version 5", [](Bytes& b) { b[4] = 5; }},
        {"total below header", [](Bytes& b) { Patch32(b, 32, 39); }},
        {"total beyond buffer", [&](Bytes& b) { Patch32(b, 32, uint32_t(total + 1)); }},
        {"audio and side beyond total", [&](Bytes& b) { Patch32(b, 36, uint32_t(total)); }},
        {"side length beyond total", [](Bytes& b) { Patch16(b, 26, 0xFFFF); }},
        {"frame number 0", [&](Bytes& b) { b[second + 7] = 0; }},
        {"frame number 31", [&](Bytes& b) { b[second + 7] = 31; }},
        {"first frame number 0", [](Bytes& b) { b[7] = 0; }},
        {"frame data past frame area", [&](Bytes& b) { Patch32(b, second + 20, 0xFFFFF); }},
        {"first frame data past frame area", [&](Bytes& b) { Patch32(b, 20, uint32_t(total)); }},
        {"three audio tracks", [&](Bytes& b) { Patch32(b, audio + 12, 3); }},
        {"audio track past block", [&](Bytes& b) { Patch32(b, audio + 40, 100000); }},
        {"audio data offset past block", [&](Bytes& b) { Patch32(b, audio + 8, 100000); }},
        {"piece and skip both 0", [&](Bytes& b) { Patch32(b, audio + 16, 0); }},
        {"status count past end", [&](Bytes& b) { Patch16(b, side + 5, 0x7FFF); }},
        {"speed count past end", [&](Bytes& b) { Patch16(b, side + 4 + 3 + 18 + 1, 0x7FFF); }},
        {"tyre sensors past end", [&](Bytes& b) {
             // A group starts with one byte and a 16-bit count, followed by its items: 3 + 18 for
             // status, 3 + 2 * 2 for two speeds, 3 + 34 for GPS and 3 + 3 for the g-sensor. The
             // leading 4 is the side tag, and the sensor count follows the tyre group's own 3
             // bytes.
             const size_t tyre = side + 4 + 21 + 7 + 37 + 6;  // status, speed, gps, gsensor groups
             b[tyre + 3] = 200;
         }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so a refusal comes from one mutation alone.
        Bytes b = base.bytes;
        c.mutate(b);
        EXPECT_EQ(Parse(b, *info), -1) << c.name;
        // The probe checks the audio block the same way; it leaves a tyre
        // group whose size matches neither of its formats unread.
        const bool tyre = std::string(c.name) == "tyre sensors past end";
        EXPECT_EQ(Probe(b, *probe), tyre ? 0 : -1) << c.name;
    }
}

TEST(GopParser, TruncatedAtEveryLengthIsRefused) {
    const auto base = FullGop();
    InfoHolder info;
    ProbeHolder probe;
    // Starts with an empty buffer and ends one byte short of the full GOP. The length word still
    // names the full size, so even the longest prefix has to be refused.
    for (size_t n = 0; n < base.bytes.size(); ++n) {
        GuardedBuffer b(base.bytes.data(), n);
        ASSERT_EQ(ParseGop(b.data(), b.size(), 0, true, *info), -1) << n;
        ASSERT_EQ(ProbeGop(b.data(), b.size(), *probe), -1) << n;
    }
}

TEST(GopParser, RandomCorruptionNeverReadsOutsideTheGop) {
    const auto base = FullGop();
    InfoHolder info;
    ProbeHolder probe;
    // With a fixed seed the generator yields the same sequence on each run, so a failing round can
    // be reproduced.
    std::mt19937 rng(12345);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes b = base.bytes;
        const int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = uint8_t(rng());
        // Keep the length word consistent half of the time so the walk runs.
        if (round % 2 == 0) Patch32(b, 32, uint32_t(b.size()));
        GuardedBuffer g(b);
        const int r = ParseGop(g.data(), g.size(), int(rng() % 2), true, *info);
        // The result is ignored because a damaged GOP may be accepted or refused; the call only
        // has to stay inside the buffer.
        ProbeGop(g.data(), g.size(), *probe);
        if (r >= 0) {
            ++parsed;
            // Walks the whole table, not just the frames FullGop stored, since a corrupted header
            // can place a frame under another channel or number.
            for (int c = 0; c < 16; ++c)
                for (int n = 0; n < 30; ++n)
                    ASSERT_LE(size_t(info->FrameOffset[c][n]) + size_t(info->FrameLength[c][n]), b.size());
            ASSERT_GE(info->AudioLength, 0);
        }
    }
    // Without an accepted GOP the range checks above would never have run and the test would pass
    // without testing them.
    EXPECT_GT(parsed, 0);
}

TEST(GopParser, ResetKeepsOneAudioBuffer) {
    // Managed by hand because AudioBuffer is inspected after FreeGopInfo, which InfoHolder calls
    // only in its destructor.
    GopInfo* info = new GopInfo();
    ResetGopInfo(*info);
    uint8_t* first = info->AudioBuffer;
    info->FrameLength[3][4] = 9;
    info->Spare = 5;
    // A second reset clears the fields but must keep the buffer already held; replacing the
    // pointer without freeing it would leak one buffer per reset.
    ResetGopInfo(*info);
    EXPECT_EQ(info->AudioBuffer, first);
    EXPECT_EQ(info->FrameLength[3][4], 0);
    EXPECT_EQ(info->Spare, 0);
    // Releases the audio buffer and nulls the pointer, but not the struct, which needs its own
    // delete.
    FreeGopInfo(*info);
    EXPECT_EQ(info->AudioBuffer, nullptr);
    delete info;
}
