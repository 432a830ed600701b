// Small helpers shared by the whole program: text conversions between the
// program's wide texts and the UTF-8 / ANSI texts of libraries and files,
// position texts, MAC and hexadecimal texts, folder tests and the event mask.
// They keep no state and may be called from any thread.
#pragma once

#include "platform/fs.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Folder tests (UTF-16 or UTF-8 paths, at most 259 characters).
using platform::CreateDirectoryPath;
using platform::DirectoryExists;
using platform::FileExists;

// The position shown for a car without a valid fix.
inline constexpr char kDefaultLatitude[] = "24.999920";
inline constexpr char kDefaultLongitude[] = "121.502708";

// Position texts as DVRs report them ("ddmm.mmmmN", 10 characters, and
// "dddmm.mmmmE", 11 characters; no terminator needed) to decimal degrees,
// "%9f" / "%10f" cut to 9 and 10 characters and zero-terminated; south and
// west are negative. latOut needs 10 bytes, lonOut 11. A malformed text
// writes the default position and gives false.
bool NmeaToDegrees(const char* lat, const char* lon, char* latOut, char* lonOut);

// Decimal-degree texts back to position texts: lonOut gets exactly 11
// characters ("%03d%02d.%04d" + E/W), latOut exactly 10 ("%02d%02d.%04d" +
// N/S), neither zero-terminated. Text that is not a number reads as 0.
// False, outputs untouched, when an output is missing or a value does not
// fit its field (|latitude| >= 100, |longitude| >= 1000, not finite).
bool DegreesToNmea(const char16_t* lon, const char16_t* lat, char* lonOut, char* latOut);

// "00-1A-2b-3C-4d-5E" (exactly 17 characters, separators not checked) to six
// bytes. Non-hexadecimal characters count as 0.
bool ParseMacText(const char* text, uint8_t* out6);

// Conversions into new zero-terminated arrays; null in gives null out.
std::unique_ptr<char16_t[]> AnsiToWide(const char* ansi);
std::unique_ptr<char16_t[]> Utf8ToWide(const char* utf8);
// Always zero-terminated, with two zero bytes after the text.
std::unique_ptr<char[]> WideToUtf8(const char16_t* wide);
std::string CStringToUtf8(const std::u16string& wide);

// True when both texts are present and equal.
bool TextEquals(const char* a, const char* b);

// Pairs of hexadecimal digits ("a1 b2c3"; blanks between pairs are skipped)
// to bytes, at most outSize of them; returns the count written. A pair is
// read up to its first non-hexadecimal character (none: 0); a final single
// digit is converted alone.
size_t HexTextToBytes(uint8_t* out, size_t outSize, const char* text);

// The DVR event mask of the current event choices (alarm 0x1 ... 12 V
// short 0x400).
int GetEventMask();

// The address of an exported function of a loaded library, or null.
void* GetProcAddressW(void* module, const char16_t* name);
