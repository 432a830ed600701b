// What the find dialog makes of index entries, kept apart from the window:
// the status texts of time and event rows, the sensor sample of a quick
// entry, the seven threshold searches (input, unit conversion, test) and
// the texts of a quick row. No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/rawdisk/raw_index.h"

namespace qpfind {

// Room for tires in a quick entry: pairs from byte 16 up to the latitude
// text at byte 84. A larger count in an entry is read as this many.
inline constexpr int kMaxTires = 34;

// One sensor sample of a quick entry.
struct QuickSample {
    uint32_t timeEntry = 0;
    uint16_t speed = 0;  // km/h
    int temperature = 0; // degrees Celsius
    int8_t g[3] = {0, 0, 0};
    int tireCount = 0;   // as stored
    int tires = 0;       // tires read: the count, at most kMaxTires
    uint8_t pressure[kMaxTires] = {};
    uint8_t tireTemperature[kMaxTires] = {};  // Celsius + 40; above 185 an error
    std::string latitude, longitude;          // the stored texts
};
QuickSample DecodeQuickSample(const player::QuickInxUnit& u);

// Event code and sub-value of an index entry's event word.
inline unsigned EventCode(uint32_t word1) { return ((word1 >> 20) & 0xF) | (((word1 >> 29) & 0x3) << 4); }
inline unsigned EventSub(uint32_t word1) { return (word1 >> 24) & 0x1F; }
// Status column of a time-index row and of an event-index row.
std::u16string TimeRowStatus(uint32_t word1);
std::u16string EventRowStatus(uint32_t word1);

// The threshold searches by the id of their Search button.
enum ThresholdSearch : int {
    kSearchSpeed = 11009,
    kSearchGSensor = 11013,
    kSearchTemperature = 11017,
    kSearchTireTemperature = 11022,
    kSearchPressureAbove = 11026,
    kSearchPressureBelow = 11030,
    kSearchPosition = 11040,
};

struct PositionBox {
    double latitude = 0, longitude = 0, latitudeTolerance = 0, longitudeTolerance = 0;
};

// A threshold search as entered, with the units it was entered in.
struct ThresholdQuery {
    int search = 0;
    double value = 0;   // every search but the position search
    PositionBox box;    // the position search
    int speedUnit = 0;  // 0 km/h, 1 mile/h
    int temperatureUnit = 0;  // 0 Celsius, 1 Fahrenheit
};

// A signed whole number (blanks around it allowed); nothing else.
std::optional<long> ParseWholeNumber(const std::u16string& text);
// The leading decimal number of a text; 0 when it has none.
double ParseDecimal(const std::u16string& text);

// The query of a search from its edits' texts (the position search takes
// latitude, longitude, latitude tolerance, longitude tolerance); empty when
// the input is not valid for that search.
std::optional<ThresholdQuery> MakeQuery(int search, const std::vector<std::u16string>& edits, int speedUnit,
                                        int temperatureUnit);
// True when the sample passes the query's test.
bool Matches(const ThresholdQuery& q, const QuickSample& s);

// The eight column texts of a quick row; timeText is that of the sample's
// time-index entry ("-" when it could not be read).
std::vector<std::u16string> QuickRowTexts(const QuickSample& s, const std::u16string& timeText, int speedUnit,
                                          int temperatureUnit);

}  // namespace qpfind
