#include "textlib/position_text.h"

#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
// minutes that follow (mm.mmmm, 7 characters), in single precision. The
// text is checked digit by digit first. The minutes are their six digits
// divided by 10000: one correctly rounded division of exact values, so
// the same float a decimal read of "mm.mmmm" gives, without a read per
// report.
float PositionValue(const char* s, int degDigits) {
    int deg = 0;
    for (int i = 0; i < degDigits; ++i) deg = deg * 10 + (s[i] - '0');
    const char* m = s + degDigits;
    int tenThousandths = 0;
    for (int i = 0; i < 7; ++i)
        if (i != 2) tenThousandths = tenThousandths * 10 + (m[i] - '0');
    return static_cast<float>(deg) + static_cast<float>(tenThousandths) / 10000.0f / 60.0f;
}

// v as printf's "%<width>f" writes it (six decimals, right-aligned in
// width), cut to width characters. Every report is formatted so, hence
// to_chars, which gives printf's digits for far less work.
void FormatFixedCut(char* out, size_t width, double v) {
    char text[400];  // the longest double in fixed notation is about 320 characters
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
    const size_t n = r.ec == std::errc() ? size_t(r.ptr - text) : 0;
    const size_t pad = n < width ? width - n : 0;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, text, std::min(n, width - pad));
    out[pad + std::min(n, width - pad)] = 0;
}

// One value as "d...dmm.mmmmH" of exactly width characters, or false.
bool FormatNmea(double v, int degDigits, char pos, char neg, char* out, size_t width) {
    if (!std::isfinite(v)) return false;
    char letter = v >= 0 ? pos : neg;
    double a = std::fabs(v);
    if (a >= std::pow(10.0, degDigits)) return false;
    int d = static_cast<int>(a);
    double m = (a - d) * 60.0;
    int mi = static_cast<int>(m);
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

}  // namespace

bool NmeaToDegreeValues(const char* lat, const char* lon, double* latOut, double* lonOut) {
    if (!latOut || !lonOut) return false;
    if (!CheckPosition(lat, 4, 10, 'N', 'S') || !CheckPosition(lon, 5, 11, 'E', 'W')) {
        *latOut = std::strtod(kDefaultLatitude, nullptr);
        *lonOut = std::strtod(kDefaultLongitude, nullptr);
        return false;
    }
    float la = PositionValue(lat, 2);
    float lo = PositionValue(lon, 3);
    if (lat[9] == 'S') la = -la;
    if (lon[10] == 'W') lo = -lo;
    *latOut = static_cast<double>(la);
    *lonOut = static_cast<double>(lo);
    return true;
}

void FormatDegrees(double lat, double lon, char* latOut, char* lonOut) {
    if (!latOut || !lonOut) return;
    FormatFixedCut(lonOut, 10, lon);
    FormatFixedCut(latOut, 9, lat);
}

bool NmeaToDegrees(const char* lat, const char* lon, char* latOut, char* lonOut) {
    if (!latOut || !lonOut) return false;
    double la = 0, lo = 0;
    if (!NmeaToDegreeValues(lat, lon, &la, &lo)) {
        std::memcpy(latOut, kDefaultLatitude, sizeof kDefaultLatitude);
        std::memcpy(lonOut, kDefaultLongitude, sizeof kDefaultLongitude);
        return false;
    }
    FormatDegrees(la, lo, latOut, lonOut);
    return true;
}

bool DegreesToNmea(const char16_t* lon, const char16_t* lat, char* lonOut, char* latOut) {
    if (!lonOut || !latOut) return false;
    char lonText[11], latText[10];
    if (!FormatNmea(ReadNumber(lon), 3, 'E', 'W', lonText, 11) ||
        !FormatNmea(ReadNumber(lat), 2, 'N', 'S', latText, 10))
        return false;
    std::memcpy(lonOut, lonText, 11);
    std::memcpy(latOut, latText, 10);
    return true;
}
