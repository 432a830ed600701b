// DVR position texts ("ddmm.mmmmN" / "dddmm.mmmmE", as the status records
// carry them) and the decimal-degree texts the car list, the map and the
// stored car lists show. They keep no state and may be called from any thread.
#pragma once

#include <cstddef>

// The position shown for a car without a valid fix.
inline constexpr char kDefaultLatitude[] = "24.999920";
inline constexpr char kDefaultLongitude[] = "121.502708";

// Position texts as DVRs report them ("ddmm.mmmmN", 10 characters, and
// "dddmm.mmmmE", 11 characters; no terminator needed) to decimal degrees,
// "%9f" / "%10f" cut to 9 and 10 characters and zero-terminated; south and
// west are negative. latOut needs 10 bytes, lonOut 11. A malformed text
// writes the default position and gives false.
bool NmeaToDegrees(const char* lat, const char* lon, char* latOut, char* lonOut);

// The same position as numbers (single precision, as the texts above are
// printed from); a malformed text gives the default position and false.
bool NmeaToDegreeValues(const char* lat, const char* lon, double* latOut, double* lonOut);
// Decimal degrees as NmeaToDegrees writes them ("%9f" / "%10f" cut to 9
// and 10 characters, zero-terminated); latOut needs 10 bytes, lonOut 11.
void FormatDegrees(double lat, double lon, char* latOut, char* lonOut);

// Decimal-degree texts back to position texts: lonOut gets exactly 11
// characters ("%03d%02d.%04d" + E/W), latOut exactly 10 ("%02d%02d.%04d" +
// N/S), neither zero-terminated. Text that is not a number reads as 0.
// False, outputs untouched, when an output is missing or a value does not
// fit its field (|latitude| >= 100, |longitude| >= 1000, not finite).
bool DegreesToNmea(const char16_t* lon, const char16_t* lat, char* lonOut, char* latOut);
