/*
 * Checks the conversions between texts and values: NMEA positions and decimal degrees in both
 * directions, MAC and IPv4 addresses, character sets and hex digits. Most tests walk a table of
 * inputs and expected results. Output buffers are often filled with a marker first, so a missing
 * terminator or a write during a refusal shows up. Refusals differ: DegreesToNmea and
 * ParseIpv4Text leave the output alone, whereas NmeaToDegrees writes a default position and still
 * returns false.
 */
#include "appcore/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {
// Takes a length because the NMEA texts are compared by their fixed widths, 11 and 10 characters,
// not up to a terminator.
std::string Nmea(const char* text, size_t n) { return std::string(text, n); }
}  // namespace

// The digits are whole degrees followed by minutes: 2459.9952N is 24 + 59.9952 / 60 = 24.999920. S
// and W make the result negative, and the sign takes one of the 9 or 10 characters, so a decimal
// is lost.
TEST(NmeaToDegrees, ConvertsValidPositions) {
    struct Case { const char* lat; const char* lon; const char* latOut; const char* lonOut; } cases[] = {
        {"2459.9952N", "12130.1625E", "24.999920", "121.502708"},
        {"3330.0000S", "15115.0000E", "-33.50000", "151.250000"},  // "%9f" cut to 9 characters
        {"2459.9952S", "12130.1625W", "-24.99992", "-121.50270"},
        {"0000.0000N", "00000.0000E", " 0.000000", "  0.000000"},  // "%9f" / "%10f" pad
        {"0530.0000N", "00730.0000W", " 5.500000", " -7.500000"},
    };
    for (auto& c : cases) {
        char la[10], lo[11];
        // With no zero left in the buffers, the comparison works out only if the function writes
        // the terminator itself.
        std::memset(la, 'x', sizeof la);
        std::memset(lo, 'x', sizeof lo);
        EXPECT_TRUE(NmeaToDegrees(c.lat, c.lon, la, lo)) << c.lat;
        EXPECT_STREQ(la, c.latOut) << c.lat;
        EXPECT_STREQ(lo, c.lonOut) << c.lon;
    }
}

// The texts are printf's "%9f" and "%10f" cut to 9 and 10 characters, for
// any value: rounding halves, long and negative values, zero's sign, the
// values that are no number.
TEST(FormatDegrees, WritesWhatPrintfWrites) {
    std::vector<double> values = {0.0, -0.0, 0.5e-6, 1.5e-6, 2.5e-6, -2.5e-6, 0.1234565, 24.9999204, -121.5027084,
                                  179.9999995, -179.9999995, 1e10, -1e15, 1e300, -1.7976931348623157e308,
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min()};
    // And the single-precision degrees reports are read as, over the globe.
    for (float f = -180.0f; f <= 180.0f; f += 0.0137f) values.push_back(static_cast<double>(f));
    for (double v : values) {
        char wantLat[64], wantLon[64];
        // 1e300 prints over 300 characters; snprintf stops at the buffer's end, which is enough
        // because the comparison needs just the first 9 or 10.
        std::snprintf(wantLat, sizeof wantLat, "%9f", v);
        std::snprintf(wantLon, sizeof wantLon, "%10f", v);
        // For -121.5027084 printf gives "-121.502708", which is cut to "-121.5027" here and to
        // "-121.50270" for the longitude. Cutting drops digits and does not round again.
        wantLat[9] = 0;
        wantLon[10] = 0;
        char la[10], lo[11];
        FormatDegrees(v, v, la, lo);
        EXPECT_STREQ(la, wantLat) << v;
        EXPECT_STREQ(lo, wantLon) << v;
    }
}

TEST(NmeaToDegrees, MalformedTextsGiveTheDefaultPosition) {
    // The position texts need no terminator: a longer buffer is fine.
    char unterminatedLat[10], unterminatedLon[11];
    // Exactly 10 and 11 characters are copied, without a zero, so the function must go by the
    // fixed widths and not look for an end.
    std::memcpy(unterminatedLat, "2459.9952N", 10);
    std::memcpy(unterminatedLon, "12130.1625E", 11);
    char la[10], lo[11];
    EXPECT_TRUE(NmeaToDegrees(unterminatedLat, unterminatedLon, la, lo));

    // One fault per row: an empty or short text, a comma for the point, a wrong hemisphere letter,
    // a point in the wrong place, a letter among the digits, or null.
    struct Case { const char* lat; const char* lon; } bad[] = {
        {"", "12130.1625E"}, {"2459,9952N", "12130.1625E"}, {"2459.9952X", "12130.1625E"},
        {"2459.9952N", "12130.1625N"}, {"2459.995", "12130.1625E"}, {"2459.9952N", "1213.01625E"},
        {"24a9.9952N", "12130.1625E"}, {nullptr, "12130.1625E"}, {"2459.9952N", nullptr},
    };
    for (auto& b : bad) {
        std::memset(la, 'x', sizeof la);
        std::memset(lo, 'x', sizeof lo);
        EXPECT_FALSE(NmeaToDegrees(b.lat, b.lon, la, lo)) << (b.lat ? b.lat : "null");
        // Both outputs fall back together even if just one input was bad, so a valid latitude is
        // never paired with a default longitude.
        EXPECT_STREQ(la, "24.999920");
        EXPECT_STREQ(lo, "121.502708");
    }
    EXPECT_FALSE(NmeaToDegrees("2459.9952N", "12130.1625E", nullptr, lo));
}

// Longitude comes first here, while NmeaToDegrees takes latitude first. Minutes are cut to four
// decimals, not rounded: 89.9999999 gives 59.999994 minutes and ends as 59.9999, where rounding
// would print 60.0000. For -0.5 the whole degrees are 0, so the W has to come from the sign of the
// full value.
TEST(DegreesToNmea, ConvertsAndRoundTrips) {
    struct Case { const char16_t* lon; const char16_t* lat; const char* lonOut; const char* latOut; } cases[] = {
        {u"151.25", u"-33.5", "15115.0000E", "3330.0000S"},
        {u"121.502708", u"24.999920", "12130.1624E", "2459.9951N"},  // the last digit may drop by one
        {u"-0.5", u"0", "00030.0000W", "0000.0000N"},
        {u"  12.5", u"abc", "01230.0000E", "0000.0000N"},  // leading blanks; not a number reads as 0
        {u"-179.999999", u"89.9999999", "17959.9999W", "8959.9999N"},
    };
    for (auto& c : cases) {
        char lo[12] = {}, la[11] = {};
        std::memset(lo, '#', 11);
        std::memset(la, '#', 10);
        EXPECT_TRUE(DegreesToNmea(c.lon, c.lat, lo, la));
        EXPECT_EQ(Nmea(lo, 11), c.lonOut);
        EXPECT_EQ(Nmea(la, 10), c.latOut);
    }
}

// Degrees have three digits for longitude and two for latitude, so 1000 and 100 no longer fit.
// Values that are not finite are refused too.
TEST(DegreesToNmea, RefusesValuesThatDoNotFitTheirFields) {
    struct Case { const char16_t* lon; const char16_t* lat; } cases[] = {
        {u"1000", u"0"}, {u"-1000.5", u"0"}, {u"0", u"100"}, {u"0", u"-150"},
        {u"nan", u"0"}, {u"0", u"inf"}, {u"1e300", u"0"},
    };
    for (auto& c : cases) {
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        // Both outputs lie in one buffer, longitude at 0 and latitude at 16, so a single
        // comparison also catches writes between or behind them.
        EXPECT_FALSE(DegreesToNmea(c.lon, c.lat, buf, buf + 16));
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(32, '#')) << "outputs untouched";
    }
    char la[10];
    EXPECT_FALSE(DegreesToNmea(u"1", u"1", nullptr, la));
}

TEST(ParseMacText, ParsesSixPairs) {
    uint8_t mac[6] = {};
    ASSERT_TRUE(ParseMacText("00-1A-2b-3C-4d-5E", mac));
    const uint8_t expected[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);

    // Separators are not checked; a digit there adds to the byte before it.
    ASSERT_TRUE(ParseMacText("001a12b:3c-4d-5e", mac) == false);  // 16 characters
    ASSERT_TRUE(ParseMacText("00:1a:2b:3c:4d:51", mac));
    // The text has the required 17 characters. The third one, a 1 in the separator's place, is
    // shifted into the first byte: 0, 0, 1 gives 0x01.
    ASSERT_TRUE(ParseMacText("0011a-2b-3c-4d-5e", mac));
    EXPECT_EQ(mac[0], 0x01);
    // Characters that are no hex digits count as 0 and do not cause a refusal; the length of 17 is
    // what decides.
    ASSERT_TRUE(ParseMacText("zz-1a-2b-3c-4d-5e", mac));
    EXPECT_EQ(mac[0], 0x00);

    // 16 and 18 characters, one on each side of the accepted length.
    const char* refused[] = {"00-1A-2b-3C-4d-5", "00-1A-2b-3C-4d-5E-", "", nullptr};
    for (const char* t : refused) EXPECT_FALSE(ParseMacText(t, mac)) << (t ? t : "null");
    EXPECT_FALSE(ParseMacText("00-1A-2b-3C-4d-5E", nullptr));
}

TEST(ParseIpv4Text, OnlyDottedQuadsOfBytes) {
    uint8_t ip[4] = {9, 9, 9, 9};
    ASSERT_TRUE(ParseIpv4Text("192.168.1.10", ip));
    EXPECT_EQ(Ipv4Text(ip), "192.168.1.10");
    ASSERT_TRUE(ParseIpv4Text("0.0.0.0", ip));
    ASSERT_TRUE(ParseIpv4Text("255.255.255.255", ip));
    EXPECT_EQ(ip[3], 255);
    // What an operator may type by mistake is refused whole, never cut into
    // another address.
    for (const char* t : {"300.1.2.3x", "300.1.2.3", "30.1.2.3x", "1.2.3", "1.2.3.4.5", "1..2.3", ".1.2.3",
                          "1.2.3.", " 1.2.3.4", "1.2.3.4 ", "1.2.3.0004", "a.b.c.d", "256.0.0.1", ""}) {
        // None of the texts begins with 7, so a first byte stored before the refusal would show.
        uint8_t out[4] = {7, 7, 7, 7};
        EXPECT_FALSE(ParseIpv4Text(t, out)) << t;
        EXPECT_EQ(out[0], 7) << t;
    }
}

TEST(TextConversions, ArraysAndNulls) {
    EXPECT_EQ(AnsiToWide(nullptr), nullptr);
    EXPECT_EQ(Utf8ToWide(nullptr), nullptr);
    EXPECT_EQ(WideToUtf8(nullptr), nullptr);

    // Byte 0x80 becomes the euro sign, which is its place in Windows-1252; in Latin-1 it would be
    // a control character.
    auto w = AnsiToWide("caf\xE9 \x80");
    EXPECT_EQ(std::u16string(w.get()), u"caf\u00E9 \u20AC");
    // The second character needs four UTF-8 bytes and becomes a surrogate pair, two units, in
    // UTF-16.
    auto u = Utf8ToWide("\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(std::u16string(u.get()), u"\u4E2D\U0001F600");

    auto empty = WideToUtf8(u"");
    ASSERT_NE(empty, nullptr);  // an empty text, never null
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(empty[1], 0);
    auto back = WideToUtf8(u"\u4E2D!");
    EXPECT_STREQ(back.get(), "\xE4\xB8\xAD!");
    EXPECT_EQ(back[4], 0);
    EXPECT_EQ(back[5], 0);
    EXPECT_EQ(CStringToUtf8(u"Gr\u00FC\u00DFe"), "Gr\xC3\xBC\xC3\x9F" "e");
}

// Null equals nothing, not even another null. Both orders of "abc" and "abcd" are tried, so a mere
// prefix cannot pass from either side.
TEST(TextEquals, NullsAndLengths) {
    EXPECT_TRUE(TextEquals("abc", "abc"));
    EXPECT_TRUE(TextEquals("", ""));
    EXPECT_FALSE(TextEquals("abc", "abcd"));
    EXPECT_FALSE(TextEquals("abcd", "abc"));
    EXPECT_FALSE(TextEquals(nullptr, "a"));
    EXPECT_FALSE(TextEquals(nullptr, nullptr));
}

// Digits are taken in pairs and blanks between pairs are skipped. A bad character still uses up
// its pair: "g1" gives 00 because reading stops at g, and "7k" gives 07.
TEST(HexTextToBytes, PairsBlanksAndBounds) {
    struct Case { const char* text; std::string bytes; } cases[] = {
        {"a1 b2c3", "\xA1\xB2\xC3"},
        {"A1B2", "\xA1\xB2"},
        {" 0f  10\t20", "\x0F\x10\x20"},
        {"abc", "\xAB\x0C"},          // a final single digit is converted alone
        {"g1zz7k", std::string("\x00\x00\x07", 3)},  // read up to the first non-digit
        {"", ""},
    };
    for (auto& c : cases) {
        uint8_t out[16];
        size_t n = HexTextToBytes(out, sizeof out, c.text);
        // The returned count sets the length, so bytes of value 0 are compared as well.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
    }
    // Never past the caller's buffer.
    uint8_t out[4] = {0, 0, 0, 0x55};
    // Five pairs meet room for three: the result is the number stored, not the number present, and
    // the marker behind them survives.
    EXPECT_EQ(HexTextToBytes(out, 3, "0102030405"), 3u);
    EXPECT_EQ(out[3], 0x55);
    EXPECT_EQ(HexTextToBytes(out, 3, nullptr), 0u);
}

TEST(GetProcAddressW, FindsExportsOfALoadedLibrary) {
    // A null name yields a handle for the running program, and a search through it also covers the
    // libraries loaded at its start, among them the C library with malloc.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(GetProcAddressW(self, u"malloc"), nullptr);
    EXPECT_EQ(GetProcAddressW(self, u"qpNoSuchExport"), nullptr);
    EXPECT_EQ(GetProcAddressW(nullptr, u"malloc"), nullptr);
}
