// Position texts of a GPS item as decimal degrees.
#pragma once

#include <string>

namespace exportlib {

// latitude: 10 bytes "ddmm.mmmmN", longitude: 11 bytes "dddmm.mmmmE"
// (not terminated). Out: longitude of at most 10 characters ("%10f"),
// latitude of at most 9 ("%9f"), third text (7 bytes, or "0.0" when none).
// Invalid texts give a fixed default position and false.
bool FormatGpsText(const char* latitude, const char* longitude, const char* third, std::string* lngOut,
                   std::string* latOut, std::string* thirdOut);

}  // namespace exportlib
