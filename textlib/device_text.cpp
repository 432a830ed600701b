/*
 * Converts MAC addresses, IPv4 addresses and hex dumps between text and raw bytes. The two address
 * parsers fill a local array first, so a rejected text leaves the caller's buffer untouched. The
 * hex reader instead writes as it goes and reports how many bytes it stored.
 */
#include "textlib/device_text.h"

#include <cstdio>
#include <cstring>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseMacText(const char* text, uint8_t* out6) {
    if (!out6 || !text || std::strlen(text) != 17) return false;
    uint8_t bytes[6] = {};
    for (int i = 0; i < 17; ++i) {
        int v = HexValue(text[i]);
        if (v < 0) v = 0;
        // Each byte spans three characters: for "1a-", 1 * 16 + 10 gives 26, and the dash adds 0
        // because non-hex characters count as 0.
        bytes[i / 3] = static_cast<uint8_t>(bytes[i / 3] + (i % 3 == 0 ? v * 16 : v));
    }
    std::memcpy(out6, bytes, 6);
    return true;
}

std::string MacText(const uint8_t* m) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

std::string Ipv4Text(const uint8_t* a) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buf;
}

bool ParseIpv4Text(const std::string& text, uint8_t* out4) {
    uint8_t bytes[4] = {};
    size_t at = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        int value = 0, digits = 0;
        // Reading up to four digits lets "1234" fail the length check below while value stays far
        // from overflow.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        bytes[field] = uint8_t(value);
    }
    if (at != text.size()) return false;
    for (int i = 0; i < 4; ++i) out4[i] = bytes[i];
    return true;
}

size_t HexTextToBytes(uint8_t* out, size_t outSize, const char* text) {
    if (!out || !text) return 0;
    size_t count = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    while (*p && count < outSize) {
        int hi = HexValue(p[0]);
        int value = 0;
        if (hi >= 0) {
            value = hi;
            int lo = p[1] ? HexValue(p[1]) : -1;
            // Without a valid low digit the high one stands alone, so "1a 2b 3" gives 0x1a, 0x2b,
            // 0x03.
            if (lo >= 0) value = hi * 16 + lo;
        }
        out[count++] = static_cast<uint8_t>(value);
        // Stepping by two here would skip the terminator.
        if (!p[1]) break;  // a final single digit ends the text
        p += 2;
        while (*p == ' ' || *p == '\t') ++p;
    }
    return count;
}
