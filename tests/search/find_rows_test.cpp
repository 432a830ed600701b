// The find dialog's reading of index entries: event texts, the threshold
// searches with their units, and the texts of a quick row.
#include <gtest/gtest.h>

#include <cstring>

#include "app/event_type_texts.h"
#include "app/find/find_rows.h"

using namespace qpfind;

namespace {

// The event texts are loaded once, before the first TEST_F on this fixture; the plain TEST cases
// below run without it.
struct Texts : ::testing::Test {
    static void SetUpTestSuite() { LoadEventTypeTexts(); }
};

// Packs an event code and sub value the way the status functions unpack them. The code is split:
// its low four bits go to bits 20-23 and its next two to bits 29-30, around the five bits of the
// sub value at 24-28. Code 16 with sub value 3 gives 0x20000000 | 0x03000000 = 0x23000000. Larger
// values are cut by the masks.
uint32_t Word(unsigned e, unsigned s) {
    return ((e & 0xF) << 20) | (((e >> 4) & 0x3) << 29) | ((s & 0x1F) << 24);
}

// Builds an entry byte by byte, so the tests fix the stored layout and not just the field names.
// The tire count is independent of the pairs given, which lets a test store a count that disagrees
// with them. More than four g values would run into the tire count at byte 12.
player::QuickInxUnit Unit(uint16_t speed, uint16_t temperature, std::initializer_list<int8_t> g, uint8_t tires,
                          std::initializer_list<std::pair<uint8_t, uint8_t>> pairs, const char* lat = "2232.1234N",
                          const char* lon = "11403.5678E") {
    player::QuickInxUnit u{};
    uint8_t* p = reinterpret_cast<uint8_t*>(&u);
    u.TimeEntry = 7;
    p[4] = uint8_t(speed);
    p[5] = uint8_t(speed >> 8);
    p[6] = uint8_t(temperature);
    p[7] = uint8_t(temperature >> 8);
    int i = 0;
    for (int8_t a : g) p[8 + i++] = uint8_t(a);
    p[12] = tires;
    int j = 0;
    for (auto [pressure, temp] : pairs) {
        p[16 + 2 * j] = pressure;
        p[17 + 2 * j] = temp;
        ++j;
    }
    // The copies take exactly 10 and 11 characters without the terminator, so a replacement text
    // must be at least that long or the copy reads past its end.
    std::memcpy(u.Latitude, lat, 10);
    std::memcpy(u.Longitude, lon, 11);
    return u;
}

QuickSample Sample(const player::QuickInxUnit& u) { return DecodeQuickSample(u); }

}  // namespace

// Sub values without a text of their own fall back to a general one: code 2 gives the low battery
// text for 1 but plain POWER OFF for 9, and code 13 puts a question mark for axis 7.
TEST_F(Texts, EventRowsByCodeAndSubValue) {
    const struct {
        unsigned e, s;
        std::u16string text;
    } cases[] = {
        {0, 0, u"TIME INDEX"}, {0, 1, u"SD ALERT"}, {1, 0, u"POWER ON"}, {2, 1, u"BAT LOW POWER OFF"},
        {2, 9, u"POWER OFF"},  {3, 2, u"CH02 ALARM"}, {4, 2, u"2 SD RECORD SWITCH"}, {4, 5, u"SD RECORD SWITCH"},
        {13, 1, u"G-FORCE ALERT(Y)"}, {13, 7, u"G-FORCE ALERT(?)"}, {16, 3, u"CH03 12V SHORT"},
        {17, 0, u""},  // past the texts of the table: empty, never read beyond it
        {63, 0, u""},
    };
    for (const auto& c : cases) EXPECT_EQ(EventRowStatus(Word(c.e, c.s)), c.text) << c.e << "/" << c.s;
    EXPECT_EQ(TimeRowStatus(Word(7, 0)), u"TIME BACKWARD ADJUST");
    EXPECT_EQ(TimeRowStatus(Word(3, 1)), u"");
}

// The two samples lie one step apart in speed, temperature, g value and highest pressure, so a
// threshold equal to the slow value shows that the comparison is strict: 97 > 96 is a hit, 96 > 96
// is not.
TEST(FindThresholds, InputUnitsAndTests) {
    const QuickSample fast = Sample(Unit(97, 39, {0, 0, 64}, 2, {{30, 79}, {36, 186}}));
    const QuickSample slow = Sample(Unit(96, 38, {0, 0, 63}, 2, {{30, 78}, {35, 40}}));
    const struct {
        int search;
        std::vector<std::u16string> edits;
        int speedUnit, temperatureUnit;
        bool valid, fastHit, slowHit;
    } cases[] = {
        {kSearchSpeed, {u"96"}, 0, 0, true, true, false},
        {kSearchSpeed, {u"60"}, 1, 0, true, true, false},  // 60 mile/h = 96.48 km/h -> 96
        {kSearchSpeed, {u"-5"}, 0, 0, true, false, false},  // a negative threshold finds nothing
        {kSearchSpeed, {u" 12x"}, 0, 0, false, false, false},
        {kSearchSpeed, {u""}, 0, 0, false, false, false},
        {kSearchGSensor, {u"2.5"}, 0, 0, false, false, false},
        {kSearchGSensor, {u"abc"}, 0, 0, false, false, false},
        {kSearchGSensor, {u"1.0"}, 0, 0, true, true, false},  // 64 x 2 / 127 > 1.0, 63 x 2 / 127 not
        {kSearchGSensor, {u"2.0"}, 0, 0, true, false, false},
        {kSearchGSensor, {u"0.1"}, 0, 0, true, true, true},
        {kSearchTemperature, {u"100"}, 0, 1, true, true, false},  // 100 F -> 38 C
        {kSearchTemperature, {u"38"}, 0, 0, true, true, false},
        {kSearchTireTemperature, {u"100"}, 0, 1, true, true, false},  // bytes above 78; 186 is an error
        {kSearchTireTemperature, {u"39"}, 0, 0, true, false, false},  // byte 79 is 39 C; 186 is no reading
        {kSearchPressureAbove, {u"35"}, 0, 0, true, true, false},
        {kSearchPressureBelow, {u"31"}, 0, 0, true, true, true},
        {kSearchPressureBelow, {u"30"}, 0, 0, true, false, false},
        {kSearchPosition, {u"22.53539", u"114.05946", u"0.0001", u"0.0001"}, 0, 0, true, true, true},
        {kSearchPosition, {u"22.6", u"114.05946", u"0.01", u"0.01"}, 0, 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.search) + " " + std::string(c.edits[0].begin(), c.edits[0].end()));
        const auto q = MakeQuery(c.search, c.edits, c.speedUnit, c.temperatureUnit);
        ASSERT_EQ(q.has_value(), c.valid);
        if (!q) continue;
        EXPECT_EQ(Matches(*q, fast), c.fastHit);
        EXPECT_EQ(Matches(*q, slow), c.slowHit);
    }
    // A malformed position is never a hit of the position search.
    const auto box = MakeQuery(kSearchPosition, {u"0", u"0", u"1000", u"1000"}, 0, 0);
    // The box reaches 1000 degrees either way from 0/0 and so holds every real position. The entry
    // with X in place of N or S can therefore miss only because its text is malformed.
    ASSERT_TRUE(box);
    EXPECT_TRUE(Matches(*box, fast));
    EXPECT_FALSE(Matches(*box, Sample(Unit(1, 1, {0, 0, 0}, 0, {}, "2232.1234X", "11403.5678E"))));
}

// Temperature byte 250 is read as signed, 250 - 256 = -6, while a tire's temperature byte is
// offset by 40, so 35 shows as -5. Pressures stay the same in both unit sets.
TEST(FindQuickRows, ColumnsInBothUnitSets) {
    const auto u = Unit(100, 250, {127, -127, 0}, 3, {{32, 40}, {33, 35}, {34, 186}});
    const QuickSample s = Sample(u);
    EXPECT_EQ(s.temperature, -6);
    const std::vector<std::u16string> metric = QuickRowTexts(s, u"2023/11/14 22:13:20", 0, 0);
    // The position column puts longitude first, though the search takes latitude first. Its last
    // digit is that of the decoded value: 22 + 32.1234 / 60 is 22.535390, but the text ends in
    // 391, so a change in the arithmetic or number type can break this line.
    EXPECT_EQ(metric, (std::vector<std::u16string>{u"7", u"2023/11/14 22:13:20", u"100", u"2.00/-2.00/0.00", u"-6",
                                                   u"114.059464/22.535391", u"3", u" 1:32/0 2:33/-5 3:34/error"}));
    const std::vector<std::u16string> imperial = QuickRowTexts(s, u"-", 1, 1);
    EXPECT_EQ(imperial[2], u"62");  // 100 x 0.622
    EXPECT_EQ(imperial[4], u"21");  // -6 C
    EXPECT_EQ(imperial[7], u" 1:32/32 2:33/23 3:34/error");
    EXPECT_EQ(QuickRowTexts(Sample(Unit(0, 0, {0, 0, 0}, 0, {}, "bad text..", "11403.5678E")), u"-", 0, 0)[5], u"-");
}

TEST(FindQuickRows, TireCountBeyondTheEntryReadsThirtyFourTires) {
    auto u = Unit(0, 0, {0, 0, 0}, 255, {});
    uint8_t* p = reinterpret_cast<uint8_t*>(&u);
    // Fills bytes 16 to 83, the whole room for tires, with equal pairs; byte 60 is 20 C.
    for (int j = 0; j < 34; ++j) {
        p[16 + 2 * j] = 20;
        p[17 + 2 * j] = 60;
    }
    const QuickSample s = Sample(u);
    // The stored count is kept for display, while the number of tires read is capped.
    EXPECT_EQ(s.tireCount, 255);
    EXPECT_EQ(s.tires, kMaxTires);
    const auto row = QuickRowTexts(s, u"-", 0, 0);
    EXPECT_EQ(row[6], u"255");
    EXPECT_NE(row[7].find(u" 34:20/20"), std::u16string::npos);
    EXPECT_EQ(row[7].find(u" 35:"), std::u16string::npos);
    // The latitude text right after the last tire is never read as a tire.
    const auto below = MakeQuery(kSearchPressureBelow, {u"21"}, 0, 0);
    // With every pressure at 20, below 21 must hit and above 20 must not. A 35th tire would take
    // the latitude's first character, '2' or 50, as its pressure and turn the second search into a
    // hit.
    EXPECT_TRUE(Matches(*below, s));
    const auto above = MakeQuery(kSearchPressureAbove, {u"20"}, 0, 0);
    EXPECT_FALSE(Matches(*above, s));
}
