// The pipeline's pieces that need no files: audio split, mu-law, overlay
// lines, position texts, GOP acceptance and safe file names.
#include <gtest/gtest.h>

#include <cstring>

#include "exportlib/extract_session.h"
#include "exportlib/gps_text.h"
#include "platform/fs.h"

using namespace exportlib;

namespace {

// The expected lengths follow one rule: the integer quotient rounded up to an even byte count, so
// no 16-bit sample is cut between frames, and the last frame takes what is left. For 16000 bytes
// over 7 frames, 2285 becomes 2286; six of those make 13716 and leave 2284.
TEST(ExportAudio, SplitPerFrame) {
    struct Case { int pcm, frames; std::vector<int> lengths; };
    const Case cases[] = {
        {16000, 25, std::vector<int>(25, 640)},
        {16000, 7, {2286, 2286, 2286, 2286, 2286, 2286, 2284}},
        {10, 4, {2, 2, 2, 4}},
        {9, 2, {4, 5}},             // share 4: the last frame takes the rest
        {0, 3, {0, 0, 0}},
        {6, 1, {6}},
    };
    for (const Case& c : cases) {
        auto chunks = SplitAudio(c.pcm, c.frames);
        ASSERT_EQ(chunks.size(), static_cast<size_t>(c.frames));
        int pos = 0, total = 0;
        std::vector<int> got;
        for (auto [off, len] : chunks) {
            // An empty chunk may carry any offset; the others must follow each other without gap
            // or overlap.
            if (len > 0) {
                EXPECT_EQ(off, pos);
            }
            pos += len;
            total += len;
            got.push_back(len);
        }
        EXPECT_EQ(total, c.pcm);
        EXPECT_EQ(got, c.lengths) << c.pcm << "/" << c.frames;
    }
    EXPECT_TRUE(SplitAudio(100, 0).empty());
}

TEST(ExportAudio, MuLawAndPcmConversion) {
    const int16_t* mu = MuLawTable();
    EXPECT_EQ(mu[0xFF], 0);
    EXPECT_EQ(mu[0x7F], 0);
    // The table is on the 14-bit scale: 8031 is a quarter of 32124, the peak of the usual 16-bit
    // expansion.
    EXPECT_EQ(mu[0x00], -8031);
    EXPECT_EQ(mu[0x80], 8031);
    const uint8_t v4[3] = {0x00, 0x80, 0xFF};
    auto pcm = GopAudioToPcm(v4, 3, 4);
    ASSERT_EQ(pcm.size(), 6u);
    // Samples are stored low byte first: -8031 is 0xE0A1, so the bytes are A1, then E0.
    EXPECT_EQ(int16_t(pcm[0] | pcm[1] << 8), -8031);
    EXPECT_EQ(int16_t(pcm[2] | pcm[3] << 8), 8031);
    const uint8_t raw[7] = {1, 2, 3, 4, 5, 6, 7};
    // With 3 as the last argument the bytes are not expanded, and of these seven only the first
    // three come out.
    EXPECT_EQ(GopAudioToPcm(raw, 7, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(GopAudioToPcm(nullptr, 7, 4).empty());
}

// Builds a fresh record with one entry in each side-data series it fills and zero elsewhere. The
// expected overlay texts depend on these values.
player::GopInfo Info() {
    player::GopInfo info{};
    info.GopTime = 1399887015;  // 2014-05-12 09:30:15 UTC
    std::strcpy(info.CarId, "BUS12");
    info.Side.SpeedCount = 1;
    info.Side.Speed[0] = 60.5f;
    info.Side.TemperatureCount = 1;
    info.Side.Temperature[0] = 25;
    info.Side.GpsCount = 1;
    std::memcpy(info.Side.Gps[0].Latitude, "2233.1234N", 10);
    std::memcpy(info.Side.Gps[0].Longitude, "11403.5678E", 11);
    return info;
}

TEST(ExportOverlay, LinesFollowTheChosenPieces) {
    struct Case {
        uint8_t date, plate, temp, speed, pos;
        int speedUnit, tempUnit;
        std::u16string line1, line2;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 0, 0, 0, u"2014-05-12 09:30:15", u""},
        {0, 0, 0, 1, 0, 0, 0, u"", u"60.5km/h"},
        {0, 1, 0, 1, 0, 0, 0, u"", u"BUS12    60.5km/h"},
        {0, 0, 0, 1, 0, 1, 0, u"", u"37.6mile/h"},
        {0, 0, 1, 0, 0, 0, 0, u"", u"25\u2103"},
        {0, 1, 1, 0, 0, 0, 1, u"", u"BUS12    77\u2109"},
        {0, 0, 0, 0, 1, 0, 0, u"", u"Lng\uFF1A114.059464, Lat\uFF1A22.552057"},
        {0, 1, 0, 0, 1, 0, 0, u"", u"BUS12    Lng\uFF1A114.059464, Lat\uFF1A22.552057"},
    };
    for (const Case& c : cases) {
        ExtractParam p{};
        p.showDateTime = c.date;
        p.showPlate = c.plate;
        p.showTemperature = c.temp;
        p.showSpeed = c.speed;
        p.showLngLat = c.pos;
        p.speedUnit = c.speedUnit;
        p.temperatureUnit = c.tempUnit;
        const auto lines = BuildOverlayLines(p, Info());
        EXPECT_EQ(lines.line1, c.line1);
        EXPECT_EQ(lines.line2, c.line2);
    }
    // A side-data index beyond the series leaves those pieces out.
    ExtractParam p{};
    p.showSpeed = p.showTemperature = p.showLngLat = 1;
    auto info = Info();
    // Each series holds one entry, so index 1 is just past the end.
    info.SeriesIndex = 1;
    EXPECT_EQ(BuildOverlayLines(p, info).line2, u"");
    info.SeriesIndex = 0;
    info.Side.SpeedCount = 999;  // a count past the series is bounded
    info.Side.TemperatureCount = -3;
    p.showTemperature = 0;
    p.showLngLat = 0;
    EXPECT_EQ(BuildOverlayLines(p, info).line2, u"60.5km/h");
}

TEST(ExportOverlay, PositionTexts) {
    std::string lng, lat, third;
    // Latitude goes in first, but longitude comes out first. The input is degrees and minutes:
    // 2233.1234 is 22 + 33.1234 / 60 = 22.552057.
    EXPECT_TRUE(FormatGpsText("2233.1234N", "11403.5678E", nullptr, &lng, &lat, &third));
    EXPECT_EQ(lat, "22.552057");
    EXPECT_EQ(lng, "114.059464");
    EXPECT_EQ(third, "0.0");
    EXPECT_TRUE(FormatGpsText("2233.1234S", "11403.5678W", "0123456", &lng, &lat, &third));
    // Negative texts are no longer than the positive ones, 9 and 10 characters, so the sign costs
    // the last decimal.
    EXPECT_EQ(lat, "-22.55205");
    EXPECT_EQ(lng, "-114.05946");
    EXPECT_EQ(third, "0123456");
    // The outputs are filled with fixed values even here, so a caller has to look at the return
    // value to notice the failure.
    EXPECT_FALSE(FormatGpsText("abcdefghij", "abcdefghijk", nullptr, &lng, &lat, &third));
    EXPECT_EQ(lng, "121.502708");
    EXPECT_EQ(lat, "24.999920");
}

TEST(ExportGopCheck, BadGopsAreRefusedBeforeAnyRead) {
    ExtractParam p{};
    p.channelCount = 4;
    p.planWidth = 352;
    p.planHeight = 288;
    uint8_t gop[1000] = {};
    // Channel 0 has two frames, the second ending at 180 + 820 = 1000, exactly the buffer size, so
    // one byte less must be refused. The audio length stays zero, which lets the null audio buffer
    // pass.
    auto good = [] {
        player::GopInfo i{};
        i.ChannelCapacity = 4;
        i.LastWidth = 352;
        i.LastHeight = 288;
        i.Version = 4;
        i.FrameRate[0] = 2;
        i.FrameOffset[0][0] = 40;
        i.FrameLength[0][0] = 100;
        i.FrameOffset[0][1] = 180;
        i.FrameLength[0][1] = 820;
        return i;
    };
    auto info = good();
    EXPECT_EQ(CheckGop(p, true, 1, gop, 1000, &info), GopCheck::Ok);
    EXPECT_EQ(CheckGop(p, false, 1, gop, 1000, &info), GopCheck::NotOpen);
    EXPECT_EQ(CheckGop(p, true, 0, gop, 1000, &info), GopCheck::WrongKind);
    EXPECT_EQ(CheckGop(p, true, 1, nullptr, 1000, &info), GopCheck::Malformed);
    EXPECT_EQ(CheckGop(p, true, 1, gop, 1000, nullptr), GopCheck::Malformed);
    EXPECT_EQ(CheckGop(p, true, 1, gop, 999, &info), GopCheck::Malformed) << "last frame runs past";
    struct Mutation { const char* what; void (*apply)(player::GopInfo&); GopCheck want; };
    // A record that merely differs from the plan gives OtherPlan, an impossible one Malformed.
    // Adding the offset 40 to the length 0x7FFFFFFF overflows a 32-bit int, so the bounds check
    // must not rely on that sum.
    const Mutation muts[] = {
        {"capacity", [](player::GopInfo& i) { i.ChannelCapacity = 8; }, GopCheck::OtherPlan},
        {"width", [](player::GopInfo& i) { i.LastWidth = 704; }, GopCheck::OtherPlan},
        {"version", [](player::GopInfo& i) { i.Version = 5; }, GopCheck::Malformed},
        {"frames", [](player::GopInfo& i) { i.FrameRate[3] = 31; }, GopCheck::Malformed},
        {"negative frames", [](player::GopInfo& i) { i.FrameRate[1] = -1; }, GopCheck::Malformed},
        {"offset", [](player::GopInfo& i) { i.FrameOffset[0][1] = -4; }, GopCheck::Malformed},
        {"length", [](player::GopInfo& i) { i.FrameLength[0][0] = 0x7FFFFFFF; }, GopCheck::Malformed},
        {"audio", [](player::GopInfo& i) { i.AudioLength = 10; i.AudioBuffer = nullptr; }, GopCheck::Malformed},
    };
    for (const Mutation& m : muts) {
        // Starting from a fresh good record leaves one change at a time to explain the result.
        auto bad = good();
        m.apply(bad);
        EXPECT_EQ(CheckGop(p, true, 1, gop, 1000, &bad), m.want) << m.what;
    }
}

TEST(ExportNames, CarIdBecomesOneSafeComponent) {
    // The car id of a recording names export files only through this mapping.
    struct Case { std::string in, out; };
    // Separators, the colon and control characters become underscores, while spaces and UTF-8
    // bytes stay. Dots survive within a longer name but not in . and .., which name directories,
    // and an empty id still has to give a usable name. The explicit length 5 keeps the zero byte,
    // where a plain literal would end at ab.
    for (const Case& c : {Case{"BUS12", "BUS12"}, Case{"../etc", ".._etc"}, Case{"..", "__"}, Case{".", "_"},
                          Case{"", "_"}, Case{"a/b\\c:d", "a_b_c_d"}, Case{"x\ny\tz\x7F", "x_y_z_"},
                          Case{"car id", "car id"}, Case{std::string("ab\0cd", 5), "ab_cd"},
                          Case{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}})
        EXPECT_EQ(platform::SafeFileComponent(c.in), c.out) << c.in;
}

}  // namespace
