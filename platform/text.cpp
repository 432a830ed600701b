/*
 * Converts between UTF-8, UTF-16 and Windows-1252 with no shared state beyond a constant table. No
 * input makes a conversion fail: what cannot be represented is replaced and the loop goes on. The
 * Unicode directions work through whole code points, while the Windows-1252 ones map one unit at a
 * time.
 */
#include "platform/text.h"

#include <cstdint>

namespace platform {

namespace {
constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; 0 marks an unassigned byte.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Expects a code point up to 0x10FFFF that is no surrogate; U16ToUtf8 sees to that. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
}  // namespace

std::u16string Utf8ToU16(std::string_view in) {
    std::u16string out;
    // Enough for the whole result: no sequence gives more UTF-16 units than it has bytes.
    out.reserve(in.size());
    size_t i = 0, n = in.size();
    while (i < n) {
        uint8_t b = static_cast<uint8_t>(in[i]);
        if (b < 0x80) { out += static_cast<char16_t>(b); ++i; continue; }
        int len = 0;
        uint32_t cp = 0, min = 0;
        // min is the smallest code point that needs this length. A stray continuation byte matches
        // no branch, keeps len 0 and is rejected.
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            uint8_t c = static_cast<uint8_t>(in[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects overlong forms, values past the Unicode range and encoded surrogates. C0 80
        // decodes to 0, below its min of 0x80.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        // Moves on by one byte only, so a valid character after a broken sequence survives: E2 82
        // 41 gives two U+FFFD, then "A".
        if (!ok) { out += kReplacement; ++i; continue; }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string U16ToUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        // A high surrogate counts only with a low one right after it; the length test protects a
        // high surrogate at the very end.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // The low half is used up here, in addition to the loop's own step.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string AnsiToU16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (char ch : in) {
        // char may be signed, so without the cast bytes from 0x80 up could turn negative and miss
        // the range test.
        uint8_t b = static_cast<uint8_t>(ch);
        if (b >= 0x80 && b < 0xA0) {
            char16_t w = kCp1252High[b - 0x80];
            // An unassigned byte maps to the code point of the same value: 0x81 becomes U+0081.
            out += w ? w : static_cast<char16_t>(b);
        } else {
            out += static_cast<char16_t>(b);
        }
    }
    return out;
}

std::string U16ToAnsi(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char16_t w : in) {
        // These ranges have equal values in both encodings. Taking U+0000 here also keeps it from
        // matching the zero entries of the table below.
        if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) { out += static_cast<char>(w); continue; }
        char b = '?';
        // Reverse search of the table: U+20AC is entry 0 and becomes byte 0x80. A surrogate pair
        // finds no match and gives two '?', one per unit.
        for (int k = 0; k < 32; ++k) {
            if (kCp1252High[k] == w) { b = static_cast<char>(0x80 + k); break; }
        }
        out += b;
    }
    return out;
}

}  // namespace platform
