// Private-profile (INI) files with the semantics the program's settings files
// have always had: case-insensitive sections and keys, reads that fall back to
// a default, and writes that change one key and keep every other line.
//
// Files may be UTF-8 (with or without BOM), UTF-16LE with BOM, or legacy
// single-byte Windows-1252; a write keeps the encoding it found (a legacy
// file that has to hold a character Windows-1252 lacks becomes UTF-8 with
// BOM instead of losing it) and new files are UTF-8. A write replaces the
// file atomically (temporary file + rename) under an exclusive lock on
// "<file>.lock", so concurrent writers in any process never lose a key (the
// lock file is there only while a write runs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// How a write treats the file's permissions. Keep: an existing file keeps
// its mode, a new one gets 0666 minus the umask. Private: the file ends up
// with mode 0600 (files holding passwords or keys).
enum class IniMode { Keep, Private };

// Copies the value of key in section into out (size characters including
// the terminating zero) and returns the number of characters copied, without
// the terminator. A value longer than the buffer is cut to size - 1
// characters. A value in matching single or double quotes loses the quotes.
// A missing file, section or key gives def (nullptr: empty; trailing blanks
// removed).
// section == nullptr: the names of all sections; key == nullptr: the keys
// of section; both as zero-separated lists ending in an extra zero. A list
// that does not fit is cut and ends in two zeros; the result is then
// size - 2.
uint32_t GetPrivateProfileString(const char16_t* section, const char16_t* key,
                                 const char16_t* def, char16_t* out, uint32_t size,
                                 const char16_t* file);

// Every "key=value" line of section in file order, values read as
// GetPrivateProfileString reads them (matching quotes removed), in one read
// of the file. Empty when the file or the section is missing.
std::vector<std::pair<std::u16string, std::u16string>> GetPrivateProfileSectionValues(const char16_t* section,
                                                                                      const char16_t* file);

// The value as a number: optional leading blanks, an optional sign, then
// decimal digits up to the first other character (no digits: 0), with
// 32-bit wrap-around. A missing key or an empty value gives def.
uint32_t GetPrivateProfileInt(const char16_t* section, const char16_t* key, int def,
                              const char16_t* file);
// A value as GetPrivateProfileInt reads it (for values taken from
// GetPrivateProfileSectionValues): an empty value gives def.
uint32_t ProfileIntValue(std::u16string_view value, int def);

// Sets key in section to value, in place when the key exists (the rest of
// the line's layout before "=" is kept), else appended at the end of the
// section, or in a new section at the end of the file.
// value == nullptr deletes the key; key == nullptr deletes the section with
// all its lines. A section, key or value holding CR or LF is refused (false,
// file untouched). False too when the file cannot be read or written; the
// old file is then left as it was.
bool WritePrivateProfileString(const char16_t* section, const char16_t* key,
                               const char16_t* value, const char16_t* file,
                               IniMode mode = IniMode::Keep);

// Replaces every line of section with the "key=value" lines of data (a
// zero-separated list ending in an extra zero; an empty list is a single
// zero), creating the section when it is missing.
bool WritePrivateProfileSection(const char16_t* section, const char16_t* data,
                                const char16_t* file, IniMode mode = IniMode::Keep);

// Replaces several sections as WritePrivateProfileSection does, in one
// atomic replacement of the file: a reader sees all of them changed or none.
// Each data is a zero-separated "key=value" list (zeros inside the string,
// an extra zero or the string's end closes it).
bool WritePrivateProfileSections(const std::vector<std::pair<std::u16string, std::u16string>>& sections,
                                 const char16_t* file, IniMode mode = IniMode::Keep);

// True when the file has a section of that name (case-insensitive).
bool ProfileSectionExists(const char16_t* section, const char16_t* file);

// Case-insensitive comparison of two names the way sections and keys are
// matched.
bool ProfileNameEquals(std::u16string_view a, std::u16string_view b);

}  // namespace platform
