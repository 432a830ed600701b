/*
 * Converts the dialog's input, index words and quick-index samples into queries, decisions and row
 * texts. MakeQuery checks the edits once; the search then decodes each unit with DecodeQuickSample
 * and asks Matches, and the hits are worded by QuickRowTexts. Samples keep their stored units
 * throughout: Matches converts the threshold to them, while QuickRowTexts converts the sample to
 * the units on display. Nothing is kept from one call to the next.
 */
#include "app/find/find_rows.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/event_type_texts.h"
#include "platform/text.h"
#include "textlib/position_text.h"

namespace qpfind {
namespace {

// A slot of the event-type table; empty past its end.
std::u16string Slot(unsigned n) { return n < kEventTypeSlots ? std::u16string(EventTypeTexts[n]) : std::u16string(); }

std::u16string Text(const std::string& s) { return platform::Utf8ToU16(s); }

// "CH" and a two-digit channel before a text.
std::u16string Channel(unsigned s, const std::u16string& text) {
    char ch[16];
    std::snprintf(ch, sizeof ch, "CH%02u ", s);
    return Text(ch) + text;
}

std::string U8(const std::u16string& s) { return platform::U16ToUtf8(s); }

long Round(double v) { return std::lround(v); }

// Fahrenheit threshold to Celsius, rounded half away from zero.
long FahrenheitToCelsius(double v) { return Round((v - 32.0) * 5.0 / 9.0); }

// Decimal degrees of a sample's position texts; false when malformed.
bool Degrees(const QuickSample& s, double* lat, double* lon, std::string* latText = nullptr,
             std::string* lonText = nullptr) {
    // NmeaToDegrees is given texts of exactly these lengths; any other length counts as no
    // position.
    if (s.latitude.size() != 10 || s.longitude.size() != 11) return false;
    char la[10] = {}, lo[11] = {};
    if (!NmeaToDegrees(s.latitude.c_str(), s.longitude.c_str(), la, lo)) return false;
    // Each output may be null: Matches asks for the numbers and QuickRowTexts for the texts.
    if (lat) *lat = std::atof(la);
    if (lon) *lon = std::atof(lo);
    if (latText) *latText = la;
    if (lonText) *lonText = lo;
    return true;
}

}  // namespace

QuickSample DecodeQuickSample(const player::QuickInxUnit& u) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&u);
    QuickSample s;
    s.timeEntry = u.TimeEntry;
    // The low byte comes first: 0x2C followed by 0x01 gives 300.
    s.speed = static_cast<uint16_t>(p[4] | p[5] << 8);
    const int t = p[6] | p[7] << 8;
    // Values above 127 stand for negative degrees, so 246 becomes -10.
    s.temperature = t > 127 ? t - 256 : t;
    // Each axis is a signed byte; the users scale it by 2/127, so 127 is 2.0 G and -64 about -1.01
    // G.
    for (int i = 0; i < 3; ++i) s.g[i] = static_cast<int8_t>(p[8 + i]);
    s.tireCount = p[12];
    // tireCount keeps the stored number for its column, while tires is capped at the size of the
    // arrays and is the bound for loops over them.
    s.tires = s.tireCount < kMaxTires ? s.tireCount : kMaxTires;
    for (int j = 0; j < s.tires; ++j) {
        // Two bytes per tire from offset 16, pressure first: the second tire is at 18 and 19.
        s.pressure[j] = p[16 + 2 * j];
        s.tireTemperature[j] = p[17 + 2 * j];
    }
    // The length is given explicitly, so the copy does not depend on a terminator in the field;
    // c_str() adds one for later use.
    s.latitude.assign(u.Latitude, sizeof u.Latitude);
    s.longitude.assign(u.Longitude, sizeof u.Longitude);
    return s;
}

// Codes other than 1, 2, 7 and 8 give an empty status, even though TimeThinning may have listed
// the row for its event bits. For code 2 the sub number picks the text, with slot 2 as the
// fallback past the table's end.
std::u16string TimeRowStatus(uint32_t word1) {
    const unsigned e = EventCode(word1), s = EventSub(word1);
    if (e == 1 || e == 7 || e == 8) return Slot(e);
    if (e == 2) return s < kPowerOffSlots ? std::u16string(PowerOffTexts[s]) : Slot(2);
    return {};
}

// The sub number means different things by code: an offset into the slots from 16 on for code 0, a
// channel for 3, 5, 9, 12 and 16, and an axis for 13, where 1 gives "(Y)" and 3 or more "(?)".
std::u16string EventRowStatus(uint32_t word1) {
    const unsigned e = EventCode(word1), s = EventSub(word1);
    switch (e) {
        case 0: return Slot(16 + s);
        case 1: case 6: case 7: case 8: case 10: case 11: case 14: case 15: return Slot(e);
        case 2: return s < kPowerOffSlots ? std::u16string(PowerOffTexts[s]) : Slot(2);
        case 3: case 5: case 9: case 12: return Channel(s, Slot(e));
        case 4: return (s == 1 || s == 2) ? Text(std::to_string(s) + " ") + Slot(4) : Slot(4);
        case 13: {
            static const char* const kAxis[] = {"(X)", "(Y)", "(Z)"};
            return platform::Utf8ToU16(U8(Slot(13)) + (s < 3 ? kAxis[s] : "(?)"));
        }
        case 16: return Channel(s, Slot(48));
        // Codes without a case of their own are found 32 slots further on, so 17 uses slot 49;
        // Slot returns an empty text past the table.
        default: return Slot(e + 32);
    }
}

// The whole text must be a number apart from spaces around it: " 60 " gives 60, while "60.5", "+"
// and an empty text give nothing.
std::optional<long> ParseWholeNumber(const std::u16string& text) {
    const std::string s = U8(text);
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t end = s.size();
    while (end > i && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    const std::string number = s.substr(i, end - i);
    if (number.empty()) return std::nullopt;
    size_t digits = (number[0] == '-' || number[0] == '+') ? 1 : 0;
    if (digits == number.size()) return std::nullopt;
    for (size_t k = digits; k < number.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(number[k]))) return std::nullopt;
    // strtol sets errno on failure and does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long v = std::strtol(number.c_str(), nullptr, 10);
    // The limit of one thousand million leaves room in a 32-bit long for the conversions in
    // Matches, such as the factor 1.608 or the added 40.
    if (errno == ERANGE || v > 1000000000L || v < -1000000000L) return std::nullopt;
    return v;
}

// More lenient than ParseWholeNumber: text after the number is ignored, and a text without a
// number, an infinity or a NaN reads as 0.
double ParseDecimal(const std::u16string& text) {
    const double v = std::strtod(U8(text).c_str(), nullptr);
    return std::isfinite(v) ? v : 0.0;
}

std::optional<ThresholdQuery> MakeQuery(int search, const std::vector<std::u16string>& edits, int speedUnit,
                                        int temperatureUnit) {
    ThresholdQuery q;
    q.search = search;
    q.speedUnit = speedUnit;
    q.temperatureUnit = temperatureUnit;
    switch (search) {
        case kSearchSpeed: case kSearchTemperature: case kSearchTireTemperature:
        case kSearchPressureAbove: case kSearchPressureBelow: {
            if (edits.empty()) return std::nullopt;
            const auto v = ParseWholeNumber(edits[0]);
            if (!v) return std::nullopt;
            q.value = static_cast<double>(*v);
            return q;
        }
        case kSearchGSensor: {
            if (edits.empty()) return std::nullopt;
            q.value = ParseDecimal(edits[0]);
            // An unreadable edit arrives as 0 and is refused here by the lower limit. The upper
            // limit equals a reading of 127.
            if (q.value < 0.1 || q.value > 2.0) return std::nullopt;
            return q;
        }
        case kSearchPosition: {
            if (edits.size() < 4) return std::nullopt;
            // A blank edit reads as 0 and is accepted; a blank tolerance therefore asks for an
            // exact match on that axis.
            q.box = {ParseDecimal(edits[0]), ParseDecimal(edits[1]), ParseDecimal(edits[2]), ParseDecimal(edits[3])};
            return q;
        }
        default: return std::nullopt;
    }
}

bool Matches(const ThresholdQuery& q, const QuickSample& s) {
    switch (q.search) {
        case kSearchSpeed: {
            // With speed unit 1, a threshold of 60 becomes 96.48 and is rounded to 96, so 97 is
            // the first speed to pass. A negative threshold matches nothing.
            const long v = q.speedUnit == 1 ? Round(q.value * 1.608) : static_cast<long>(q.value);
            return v >= 0 && static_cast<long>(s.speed) > v;
        }
        case kSearchGSensor:
            // One axis beyond the threshold in either direction is enough. For 0.5 a reading of 32
            // passes (0.504) and 31 does not (0.488).
            for (int8_t axis : s.g) {
                const double g = axis * 2.0 / 127.0;
                if (g > q.value || g < -q.value) return true;
            }
            return false;
        case kSearchTemperature: {
            const long v = q.temperatureUnit == 1 ? FahrenheitToCelsius(q.value) : static_cast<long>(q.value);
            return s.temperature > v;
        }
        case kSearchTireTemperature: {
            // Tire temperatures are stored 40 above Celsius, so the threshold is raised to match:
            // 100 Fahrenheit becomes 77.78, rounded to 78, and a stored 79 passes.
            const long v = q.temperatureUnit == 1 ? Round((q.value - 32.0) * 5.0 / 9.0 + 40.0)
                                                  : static_cast<long>(q.value) + 40;
            // A sensor that reports an error has no temperature to compare.
            for (int j = 0; j < s.tires; ++j)
                if (s.tireTemperature[j] <= 185 && s.tireTemperature[j] > v) return true;
            return false;
        }
        case kSearchPressureAbove:
        case kSearchPressureBelow:
            // One tire is enough for a hit, and a sample without tires matches neither search.
            // Pressures are compared as stored, with no unit conversion.
            for (int j = 0; j < s.tires; ++j) {
                const long p = s.pressure[j];
                if (q.search == kSearchPressureAbove ? p > q.value : p < q.value) return true;
            }
            return false;
        case kSearchPosition: {
            double lat = 0, lon = 0;
            // A sample without a readable position is outside any box.
            if (!Degrees(s, &lat, &lon)) return false;
            const PositionBox& b = q.box;
            return lon >= b.longitude - b.longitudeTolerance && lon <= b.longitude + b.longitudeTolerance &&
                   lat >= b.latitude - b.latitudeTolerance && lat <= b.latitude + b.latitudeTolerance;
        }
        default: return false;
    }
}

// Returns eight texts in the order of the quick mode's columns; a new text needs a caption and a
// width there.
std::vector<std::u16string> QuickRowTexts(const QuickSample& s, const std::u16string& timeText, int speedUnit,
                                          int temperatureUnit) {
    auto temperature = [&](int celsius) {
        return temperatureUnit == 1 ? Round(celsius * 9.0 / 5.0 + 32.0) : static_cast<long>(celsius);
    };
    std::vector<std::u16string> row;
    row.push_back(Text(std::to_string(s.timeEntry)));
    row.push_back(timeText);
    row.push_back(Text(std::to_string(speedUnit == 1 ? Round(s.speed * 0.622) : static_cast<long>(s.speed))));
    char g[64];
    std::snprintf(g, sizeof g, "%.2f/%.2f/%.2f", s.g[0] * 2.0 / 127.0, s.g[1] * 2.0 / 127.0, s.g[2] * 2.0 / 127.0);
    row.push_back(Text(g));
    row.push_back(Text(std::to_string(temperature(s.temperature))));
    std::string lat, lon;
    // Both parts come from one conversion, so the column shows a full position or "-".
    row.push_back(Degrees(s, nullptr, nullptr, &lat, &lon) ? Text(lon + "/" + lat) : u"-");
    row.push_back(Text(std::to_string(s.tireCount)));
    std::string tires;
    for (int j = 0; j < s.tires; ++j) {
        char item[48];
        // Stored values above 185, which is 145 Celsius, are shown as an error, the same limit as
        // in Matches. A pressure of 32 with a stored 65 gives " 1:32/25" in Celsius.
        if (s.tireTemperature[j] > 185)
            std::snprintf(item, sizeof item, " %d:%d/error", j + 1, s.pressure[j]);
        else
            std::snprintf(item, sizeof item, " %d:%d/%ld", j + 1, s.pressure[j], temperature(s.tireTemperature[j] - 40));
        tires += item;
    }
    row.push_back(platform::Utf8ToU16(tires));
    return row;
}

}  // namespace qpfind
