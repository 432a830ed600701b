/*
 * Checks conversions between UTF-8, UTF-16 and the ANSI code page, including malformed and
 * unmappable input.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(TextConversion, Utf8RoundTripsIncludingSurrogatePairs) {
    std::string s = "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // A, e-acute, CJK, emoji
    std::u16string w = Utf8ToU16(s);
    // Ten bytes (1+2+3+4) become five units, as the emoji needs a surrogate pair: w[3] is its high
    // half.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[1], u'\u00E9');
    EXPECT_EQ(w[3], 0xD83D);
    EXPECT_EQ(U16ToUtf8(w), s);
}

TEST(TextConversion, MalformedUtf8BecomesReplacementPerBadByte) {
    struct Case { std::string in; std::u16string out; } cases[] = {
        {"\xFF" "a", u"\uFFFDa"},
        {"\xC3", u"\uFFFD"},                 // truncated sequence
        {"\xC0\x80", u"\uFFFD\uFFFD"},       // overlong zero
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (auto& c : cases) EXPECT_EQ(Utf8ToU16(c.in), c.out);
}

TEST(TextConversion, AnsiIsWindows1252) {
    EXPECT_EQ(AnsiToU16("\x80\xE9"), u"\u20AC\u00E9");
    // The CJK character has no byte in this code page and becomes '?'.
    EXPECT_EQ(U16ToAnsi(u"\u20AC\u00E9\u4E2D"), "\x80\xE9?");
}
