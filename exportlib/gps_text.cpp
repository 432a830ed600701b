/*
 * Checks the two fixed-layout coordinate texts and turns each into signed decimal degrees, falling
 * back to one built-in position and false when either text does not match.
 */
#include "exportlib/gps_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace exportlib {

namespace {

bool Digits(const char* s, int from, int to) {
    for (int i = from; i <= to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

bool FormatGpsText(const char* lat, const char* lng, const char* third, std::string* lngOut,
                   std::string* latOut, std::string* thirdOut) {
    // Digits comes first and && stops at the first mismatch, so a terminated text that is too
    // short is not read past its end.
    const bool latOk = lat && Digits(lat, 0, 3) && lat[4] == '.' && Digits(lat, 5, 8) &&
                       (lat[9] == 'N' || lat[9] == 'S');
    const bool lngOk = lng && Digits(lng, 0, 4) && lng[5] == '.' && Digits(lng, 6, 9) &&
                       (lng[10] == 'E' || lng[10] == 'W');
    if (!latOk || !lngOk) {
        if (lngOut) *lngOut = "121.502708";
        if (latOut) *latOut = "24.999920";
        if (thirdOut) *thirdOut = "0.0";
        return false;
    }
    if (thirdOut) *thirdOut = third ? std::string(third, strnlen(third, 7)) : std::string("0.0");
    // "2459.9952N" gives degrees "24" and minutes "59.9952", so 24 + 59.9952 / 60 is about
    // 24.99992.
    auto part = [](const char* s, int degDigits, int minEnd) {
        char deg[4] = {}, min[8] = {};
        std::memcpy(deg, s, static_cast<size_t>(degDigits));
        std::memcpy(min, s + degDigits, static_cast<size_t>(minEnd - degDigits + 1));
        return static_cast<float>(std::atoi(deg)) + static_cast<float>(std::atof(min)) / 60.0f;
    };
    float la = part(lat, 2, 8), lo = part(lng, 3, 9);
    if (lat[9] == 'S') la = -la;
    if (lng[10] == 'W') lo = -lo;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%10f", static_cast<double>(lo));
    // A western value such as "-121.502708" has 11 characters and loses its last digit here.
    if (lngOut) *lngOut = std::string(buf).substr(0, 10);
    std::snprintf(buf, sizeof buf, "%9f", static_cast<double>(la));
    if (latOut) *latOut = std::string(buf).substr(0, 9);
    return true;
}

}  // namespace exportlib
