// Subtitle script texts: header, Dialogue timing, line numbers and items.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exportlib/mov/ssa_writer.h"

using exportlib::ExtractParam;
using namespace exportlib::mov;

namespace {

// Checks the subtitle writer by letting it print into temporary files, reading these back and
// comparing whole lines. Side data blocks are put together byte by byte, so a test can choose
// which groups are present, spoil the tag or cut the end off. The log text is also tested without
// a file, through the function that turns a plan and a block into one string. Flushing and
// rewinding come before reading, because the same stream was just written to.
std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Splits at newlines without keeping them. A closing newline adds no empty last element, and an
// empty text gives no lines, so the line counts in the tests are exact.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        // Without a newline, nl is npos and the length becomes huge; substr then stops at the end
        // of the text.
        out.push_back(s.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// Builds a side data block: a four-byte head whose first byte has one bit for each group present
// and whose last byte is the tag 0x5A, then the groups in the order status, speed, GPS. A group
// starts with three bytes, the first of which repeats the group's bit value.
struct Side {
    bool status = false, speed = false, gps = false;
    std::string carId = "AB-123";
    uint8_t temperature = 25;
    // The low bits hold 60 and the top four bits the decimal 5. The word is 0x503C, stored low
    // byte first as 3C 50, and is printed as 60.5.
    uint16_t speedWord = 60 | 5 << 12;
    std::string lat = "2233.1234N", lng = "11403.5678E";
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b = {uint8_t((status ? 1 : 0) | (speed ? 2 : 0) | (gps ? 4 : 0)), 0, 0, 0x5A};
        if (status) {
            b.insert(b.end(), {1, 1, 0});
            std::vector<uint8_t> rec(18, 0);
            // The id fills at most 14 bytes, because the temperature sits in byte 14. A shorter id
            // stays padded with zeros.
            std::memcpy(rec.data(), carId.data(), std::min<size_t>(carId.size(), 14));
            rec[14] = temperature;
            b.insert(b.end(), rec.begin(), rec.end());
        }
        if (speed) b.insert(b.end(), {2, 1, 0, uint8_t(speedWord), uint8_t(speedWord >> 8)});
        if (gps) {
            b.insert(b.end(), {4, 1, 0});
            std::vector<uint8_t> rec(34, 0);
            // The copies take exactly 10 and 11 characters, so a test that replaces these texts
            // must keep them at least that long.
            std::memcpy(rec.data() + 1, lat.data(), 10);
            std::memcpy(rec.data() + 11, lng.data(), 11);
            b.insert(b.end(), rec.begin(), rec.end());
        }
        return b;
    }
};

// Value initialisation leaves each show flag and channel choice at zero, so a test turns on just
// what it needs.
ExtractParam Plan() {
    ExtractParam p{};
    p.channelCount = 4;
    return p;
}

}  // namespace

TEST(SsaHeader, PlayResAndLogFontSizeFollowTheDisplaySize) {
    for (auto [w, h, size] : {std::tuple{352u, 240u, "12"}, std::tuple{704u, 576u, "24"}}) {
        std::FILE* f = std::tmpfile();
        ASSERT_TRUE(SsaWriter::SsaWriteHeader(f, w, h));
        const auto lines = Lines(ReadAll(f));
        std::fclose(f);
        ASSERT_EQ(lines.size(), 15u);
        EXPECT_EQ(lines[0], "[Script Info]");
        EXPECT_EQ(lines[3], "PlayResX: " + std::to_string(w));
        EXPECT_EQ(lines[4], "PlayResY: " + std::to_string(h));
        EXPECT_EQ(lines[7], "");
        EXPECT_EQ(lines[10], "Style: Time,Tahoma,24,&HFFFFFF,&H00FFFF,&H00FFFF,&H000000,-1,0,1,2,0,5,0,0,0,1");
        EXPECT_EQ(lines[11], std::string("Style: Log,Tahoma,") + size +
                                 ",&HFFFFFF,&H00FFFF,&H00FFFF,&H000000,-1,0,1,2,0,1,0,0,0,1");
        EXPECT_EQ(lines[14], "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect,, Text");
    }
}

// Positions count samples, so the rate turns them into time: 12000 at 16000 is 0.75 seconds, and
// 3605 x 8000 at 8000 is 1:00:05. A rate of zero gives time zero instead of a division by zero.
TEST(SsaTime, PositionsAtTheSampleRate) {
    auto text = [](uint32_t p, uint32_t r) {
        const SsaTime t = SsaFormatTime(p, r);
        char b[32];
        std::snprintf(b, sizeof b, "%u:%02u:%02u.%02u", t.hours, t.minutes, t.seconds, t.hundredths);
        return std::string(b);
    };
    EXPECT_EQ(text(0, 8000), "0:00:00.00");
    EXPECT_EQ(text(8000, 8000), "0:00:01.00");
    EXPECT_EQ(text(3605u * 8000, 8000), "1:00:05.00");
    EXPECT_EQ(text(12000, 16000), "0:00:00.75");
    EXPECT_EQ(text(100, 0), "0:00:00.00");
}

// A GOP uses eight numbers with four channels: the Time lines of all channels first, then their
// Log lines. Channel 2 thus has 3 and 7 in the first GOP and 11 and 15 in the second. Channels
// that were not chosen use up their numbers without printing.
TEST(SsaGopLines, NumbersRunOverAllChannelsAndOnlyChosenOnesGetLines) {
    ExtractParam plan = Plan();
    plan.movChannel[0] = plan.movChannel[2] = 1;
    std::FILE* f0 = std::tmpfile();
    std::FILE* f2 = std::tmpfile();
    SsaChannel ch[16] = {};
    // The two numbers are the start and end positions in samples, here the first second at a rate
    // of 8000.
    ch[0] = {f0, 0, 8000};
    ch[2] = {f2, 0, 8000};
    const auto side = Side{}.Bytes();  // tag only: side data present, no groups
    SsaWriter w;
    ASSERT_TRUE(w.SsaWriteGopLines(plan, 4, 8000, 1700000000, side.data(), side.size(), ch));
    ch[0] = {f0, 8000, 16000};
    ch[2] = {f2, 8000, 16000};
    ASSERT_TRUE(w.SsaWriteGopLines(plan, 4, 8000, 1700000001, side.data(), side.size(), ch));
    const auto l0 = Lines(ReadAll(f0)), l2 = Lines(ReadAll(f2));
    ASSERT_EQ(l0.size(), 4u);
    EXPECT_EQ(l0[0], "Dialogue: Marked=0,0:00:00.00,0:00:01.00,*Time,1,0000,0000,0000,,");
    EXPECT_EQ(l0[1], "Dialogue: Marked=0,0:00:00.00,0:00:01.00,*Log,5,0000,0000,0000,,");
    EXPECT_EQ(l0[2], "Dialogue: Marked=0,0:00:01.00,0:00:02.00,*Time,9,0000,0000,0000,,");
    EXPECT_EQ(l0[3], "Dialogue: Marked=0,0:00:01.00,0:00:02.00,*Log,13,0000,0000,0000,,");
    ASSERT_EQ(l2.size(), 4u);
    EXPECT_NE(l2[0].find("*Time,3,"), std::string::npos);
    EXPECT_NE(l2[1].find("*Log,7,"), std::string::npos);
    EXPECT_NE(l2[2].find("*Time,11,"), std::string::npos);
    EXPECT_NE(l2[3].find("*Log,15,"), std::string::npos);
    std::fclose(f0);
    std::fclose(f2);
    EXPECT_EQ(w.LineNumber(), 16u);
    w.ResetLineNumber();
    EXPECT_EQ(w.LineNumber(), 0u);
}

TEST(SsaGopLines, DateTimeAndNoLogLineWithoutSideData) {
    ExtractParam plan = Plan();
    plan.movChannel[1] = 1;
    plan.showDateTime = 1;
    std::FILE* f = std::tmpfile();
    SsaChannel ch[16] = {};
    // Channel 1 has Time number 2 even as the sole chosen channel. With a null block there is no
    // Log line at all, unlike an empty block with a valid tag, which gives one without text.
    ch[1] = {f, 3604u * 8000, 3605u * 8000};
    SsaWriter w;
    // 2023-11-04 05:06:07 UTC
    ASSERT_TRUE(w.SsaWriteGopLines(plan, 4, 8000, 1699074367, nullptr, 0, ch));
    EXPECT_EQ(ReadAll(f), "Dialogue: Marked=0,1:00:04.00,1:00:05.00,*Time,2,0000,0000,0000,,Nov 04 05:06:07 2023\n");
    std::fclose(f);
}

TEST(SsaLogText, ItemsInOrderWithTheirPadding) {
    // Given as raw bytes, so the comparison does not depend on how this source file is encoded.
    const std::string C = "\xA2\x4A", F = "\xA2\x4B", colon = "\xA1\x47";
    struct Case {
        const char* name;
        bool plate, temp, speed, lnglat;
        int speedUnit, tempUnit;
        Side side;
        std::string expected;
    };
    Side all;
    all.status = all.speed = all.gps = true;
    Side noDigits = all;
    noDigits.lat = "ABCD.EFGHN";
    noDigits.lng = "ABCDE.FGHIE";
    Side south = all;
    south.lat = "2233.1234S";
    south.lng = "11403.5678W";
    Side cold = all;
    cold.temperature = 0xF6;  // -10 degrees
    // Worked values: 25 degrees are 25 x 9 / 5 + 32 = 77, 60.5 km/h are 37.6 miles, and 2233.1234
    // is 22 degrees plus 33.1234 / 60, or 22.552057. South and west add a minus sign but the texts
    // keep their widths of 9 and 10 characters, so the last digit is cut. Letters in place of
    // digits still give a number, not an error.
    const std::vector<Case> cases = {
        {"nothing chosen", false, false, false, false, 0, 0, all, ""},
        {"celsius alone", false, true, false, false, 0, 0, all, "25" + C},
        {"fahrenheit after plate", true, true, false, false, 0, 1, all, "AB-123    77" + F},
        {"km/h alone keeps padding", false, false, true, false, 0, 0, all, "    60.5km/h"},
        {"mile/h alone", false, false, true, false, 1, 0, all, "37.6mile/h"},
        {"mile/h after plate", true, false, true, false, 1, 0, all, "AB-123    37.6mile/h"},
        {"position alone", false, false, false, true, 0, 0, all,
         "Lng" + colon + "114.059464, Lat" + colon + "22.552057"},
        {"position south west after plate", true, false, false, true, 0, 0, south,
         "AB-123   Lng" + colon + "-114.05946, Lat" + colon + "-22.55205"},
        {"position without digits", false, false, false, true, 0, 0, noDigits,
         "Lng" + colon + "121.502708, Lat" + colon + "24.999920"},
        {"negative temperature", false, true, false, false, 0, 0, cold, "-10" + C},
        {"group absent", true, true, false, false, 0, 0, Side{}, ""},
    };
    for (const Case& c : cases) {
        ExtractParam plan = Plan();
        plan.showPlate = c.plate;
        plan.showTemperature = c.temp;
        plan.showSpeed = c.speed;
        plan.showLngLat = c.lnglat;
        plan.speedUnit = c.speedUnit;
        plan.temperatureUnit = c.tempUnit;
        const auto b = c.side.Bytes();
        EXPECT_EQ(SsaLogText(plan, b.data(), b.size()), c.expected) << c.name;
    }
}

TEST(SsaLogText, OutsideTextsCannotBreakLinesAndBadBlocksGiveNoItems) {
    ExtractParam plan = Plan();
    plan.showPlate = 1;
    plan.showSpeed = 1;
    Side s;
    s.status = s.speed = true;
    // A newline kept in the id would end the Dialogue line and let the rest start a new one, so it
    // has to come out as a question mark.
    s.carId = "AB\nDialogue";
    auto b = s.Bytes();
    EXPECT_EQ(SsaLogText(plan, b.data(), b.size()), "AB?Dialogue    60.5km/h");
    // A wrong tag holds no group.
    b[3] = 0x11;
    EXPECT_EQ(SsaLogText(plan, b.data(), b.size()), "");
    // A group whose records run past the block is not read.
    b = s.Bytes();
    // The block is 4 + 21 + 5 = 30 bytes. Cut to 20, it ends inside the status group, which needs
    // 25.
    b.resize(b.size() - 10);
    EXPECT_EQ(SsaLogText(plan, b.data(), b.size()), "");
}
