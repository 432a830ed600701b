// Text conversions of the platform layer. Wide texts of the program are
// UTF-16 (std::u16string); texts for libraries and files are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16. Malformed sequences become U+FFFD, one per bad byte;
// a U+0000 in the input is kept.
std::u16string Utf8ToU16(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string U16ToUtf8(std::u16string_view wide);

// The legacy single-byte code page of the program ("ANSI"): Windows-1252.
std::u16string AnsiToU16(std::string_view ansi);
// Characters without a Windows-1252 byte become '?'.
std::string U16ToAnsi(std::u16string_view wide);

// Convenience for literals and ASCII-only texts.
inline std::u16string U16(std::string_view utf8) { return Utf8ToU16(utf8); }

}  // namespace platform
