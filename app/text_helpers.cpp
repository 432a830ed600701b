/*
 * Turns position, MAC and hexadecimal texts into values, converts text encodings into new arrays,
 * and builds a bit mask from the settings. A position text passes a strict check before its digits
 * are copied and parsed, and the way back builds both results locally before it writes either. The
 * array conversions check for null, convert through the platform helpers, then share one copying
 * template. Only the mask depends on program state: it reads the global configuration at each
 * call.
 */
#include "app/text_helpers.h"

#include "app/app_config.h"
#include "platform/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hexadecimal digit, the terminating zero included; callers
// rely on that sign.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks "digits . digits letter" position by position, stopping at the
// first mismatch so that a short text is never read past its end.
bool CheckPosition(const char* s, int dot, int length, char pos, char neg) {
    if (!s) return false;
    for (int i = 0; i < length; ++i) {
        char c = s[i];
        bool ok = i == dot ? c == '.' : i == length - 1 ? (c == pos || c == neg) : IsDigit(c);
        if (!ok) return false;
    }
    return true;
}

// Degrees from the integer part of the first degDigits characters plus the
// minutes that follow (mm.mmmm, 7 characters), in single precision.
float PositionValue(const char* s, int degDigits) {
    // The zeroed arrays are one character longer than the longest piece copied in, so both parses
    // end at a terminator. "2459.9952N" with 2 degree digits gives 24 + 59.9952 / 60 = 24.99992.
    char deg[4] = {}, min[8] = {};
    std::memcpy(deg, s, static_cast<size_t>(degDigits));
    std::memcpy(min, s + degDigits, 7);
    return static_cast<float>(std::atoi(deg)) + std::strtof(min, nullptr) / 60.0f;
}

// Writes up to keep characters plus a zero, so out needs keep + 1 bytes. The cut costs trailing
// decimals: -24.999920 kept to 9 characters becomes -24.99992.
void FormatCut(char* out, size_t keep, const char* format, float v) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<double>(v));
    size_t n = std::min(std::strlen(text), keep);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// One value as "d...dmm.mmmmH" of exactly width characters, or false.
bool FormatNmea(double v, int degDigits, char pos, char neg, char* out, size_t width) {
    if (!std::isfinite(v)) return false;
    char letter = v >= 0 ? pos : neg;
    double a = std::fabs(v);
    // Larger degrees would not fit the fixed field: 100 is refused with 2 digits and accepted with
    // 3.
    if (a >= std::pow(10.0, degDigits)) return false;
    int d = static_cast<int>(a);
    double m = (a - d) * 60.0;
    int mi = static_cast<int>(m);
    // Minutes and their fraction are truncated, not rounded, so a carry can't produce 60 minutes
    // or a fifth decimal. 121.5 gives 121, 30 and 0, hence "12130.0000E".
    int f = static_cast<int>((m - mi) * 10000.0);
    char text[32];
    int n = std::snprintf(text, sizeof text, degDigits == 3 ? "%03d%02d.%04d%c" : "%02d%02d.%04d%c", d,
                          mi, f, letter);
    if (n != static_cast<int>(width)) return false;
    std::memcpy(out, text, width);
    return true;
}

double ReadNumber(const char16_t* text) {
    std::string utf8 = text ? platform::U16ToUtf8(text) : std::string();
    return std::atof(utf8.c_str());
}

template <class Char>
std::unique_ptr<Char[]> ToArray(const std::basic_string<Char>& s, size_t extraZeros) {
    // The caller's extraZeros must be at least 1, or the array has no terminator.
    auto out = std::make_unique<Char[]>(s.size() + extraZeros);  // value-initialised: zeros
    std::copy(s.begin(), s.end(), out.get());
    return out;
}

}  // namespace

bool NmeaToDegrees(const char* lat, const char* lon, char* latOut, char* lonOut) {
    if (!latOut || !lonOut) return false;
    // One malformed text replaces both coordinates, so a default is never paired with a real
    // value.
    if (!CheckPosition(lat, 4, 10, 'N', 'S') || !CheckPosition(lon, 5, 11, 'E', 'W')) {
        std::memcpy(latOut, kDefaultLatitude, sizeof kDefaultLatitude);
        std::memcpy(lonOut, kDefaultLongitude, sizeof kDefaultLongitude);
        return false;
    }
    float la = PositionValue(lat, 2);
    float lo = PositionValue(lon, 3);
    if (lat[9] == 'S') la = -la;
    if (lon[10] == 'W') lo = -lo;
    FormatCut(lonOut, 10, "%10f", lo);
    FormatCut(latOut, 9, "%9f", la);
    return true;
}

bool DegreesToNmea(const char16_t* lon, const char16_t* lat, char* lonOut, char* latOut) {
    if (!lonOut || !latOut) return false;
    // Sized without room for a terminator; a failure on either value returns before the outputs
    // are touched.
    char lonText[11], latText[10];
    if (!FormatNmea(ReadNumber(lon), 3, 'E', 'W', lonText, 11) ||
        !FormatNmea(ReadNumber(lat), 2, 'N', 'S', latText, 10))
        return false;
    std::memcpy(lonOut, lonText, 11);
    std::memcpy(latOut, latText, 10);
    return true;
}

bool ParseMacText(const char* text, uint8_t* out6) {
    if (!out6 || !text || std::strlen(text) != 17) return false;
    uint8_t bytes[6] = {};
    for (int i = 0; i < 17; ++i) {
        int v = HexValue(text[i]);
        if (v < 0) v = 0;
        // Each byte takes three positions: high digit, low digit, separator. For "2b-", 2 * 16 +
        // 11 + 0 gives 43.
        bytes[i / 3] = static_cast<uint8_t>(bytes[i / 3] + (i % 3 == 0 ? v * 16 : v));
    }
    std::memcpy(out6, bytes, 6);
    return true;
}

std::unique_ptr<char16_t[]> AnsiToWide(const char* ansi) {
    if (!ansi) return nullptr;
    return ToArray(platform::AnsiToU16(ansi), 1);
}

std::unique_ptr<char16_t[]> Utf8ToWide(const char* utf8) {
    if (!utf8) return nullptr;
    return ToArray(platform::Utf8ToU16(utf8), 1);
}

std::unique_ptr<char[]> WideToUtf8(const char16_t* wide) {
    if (!wide) return nullptr;
    return ToArray(platform::U16ToUtf8(wide), 2);
}

std::string CStringToUtf8(const std::u16string& wide) {
    // Like the array form, the text ends at its first zero.
    return platform::U16ToUtf8(wide.c_str());
}

bool TextEquals(const char* a, const char* b) {
    // Two null texts do not count as equal.
    return a && b && std::strcmp(a, b) == 0;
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
            if (lo >= 0) value = hi * 16 + lo;
        }
        out[count++] = static_cast<uint8_t>(value);
        // Must come before the step of two, which would otherwise jump over the terminating zero.
        if (!p[1]) break;  // a final single digit ends the text
        p += 2;
        while (*p == ' ' || *p == '\t') ++p;
    }
    return count;
}

int GetEventMask() {
    const AppConfig& c = g_AppConfig;
    const int choices[] = {c.DefaultAlarm,    c.DefaultVLOSS,     c.DefaultRelay,
                           c.DefaultTPMS,     c.DefaultGsensor,   c.DefaultCarSpeed,
                           c.DefaultTimeAdjust, c.DefaultTemperature, c.DefaultStorage,
                           c.DefaultDoorOpen, c.Default12vShort};
    int mask = 0;
    for (int i = 0; i < 11; ++i)
        if (choices[i] != 0) mask |= 1 << i;
    return mask;
}

void* GetProcAddressW(void* module, const char16_t* name) {
    if (!module || !name) return nullptr;
    return ::dlsym(module, platform::U16ToAnsi(name).c_str());
}
