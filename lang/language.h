// The language table: the process-wide texts the program shows to the
// operator or writes to its logs, each with an English default that a
// language file (<program folder>/config/lang/<name>) may replace.
//
// Thread safety: a load builds a complete new table and publishes it in one
// step, so a reader on any thread sees either the old or the new table and
// never a half-loaded one. Readers always get their own copy of a text.
//
// A language text is never a format string. Where a message carries a value,
// pass the text as an argument ("%s" style with the text as a value, or plain
// concatenation), never as the format itself: a translation may contain "%".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lang {

// The keys, in table order. The enumerator names are the key names used in
// language files.
enum class LanguageKey : uint16_t {
#define QP_LANGUAGE_KEY(key, english) key,
#include "lang/language_keys.inc"
#undef QP_LANGUAGE_KEY
};

inline constexpr std::size_t kLanguageKeyCount = 359;
inline constexpr std::size_t kChannelLabelCount = 16;

// One complete set of texts. Published tables are never changed.
struct LanguageTable {
    std::array<std::u16string, kLanguageKeyCount> keyed;
    std::u16string pushControl;    // menu item "Push Control", no key
    std::u16string storageFormat;  // event type 10 "STORAGE FORMAT", no key
    std::array<std::u16string, kChannelLabelCount> ChannelLabels;  // "CH1".."CH16"

    const std::u16string& Text(LanguageKey key) const { return keyed[static_cast<std::size_t>(key)]; }
    // A table holding every English default.
    static LanguageTable English();
};

// --- Reading ---------------------------------------------------------------

// Copy of the current text of a key.
std::u16string LangText(LanguageKey key);
std::u16string PushControlText();
std::u16string StorageFormatText();
// Label of channel 1..16 ("CH1".."CH16" in every language); empty outside.
std::u16string ChannelLabel(int channel);
// The whole current table, for callers that relabel many controls at once
// and want all texts from the same load.
std::shared_ptr<const LanguageTable> LanguageSnapshot();

// Key name of an enumerator ("IDC_STATIC_TIME"); empty for an out-of-range value.
std::string_view LanguageKeyName(LanguageKey key);
// Key by its exact (case-sensitive) name; nullopt when no key has that name.
std::optional<LanguageKey> FindLanguageKey(std::u16string_view name);
std::optional<LanguageKey> FindLanguageKey(std::string_view name);
// English default of a key (independent of the loaded language).
std::u16string_view EnglishText(LanguageKey key);

// --- Loading (user-interface thread) ---------------------------------------

// Resets every text to English and publishes that table.
void SetDefaultTexts();

// Resets the table to English, then applies every line of the file `name`
// inside <program folder>/config/lang/. False (all texts English) when the
// file cannot be opened: empty name, no such regular file, no access, a
// name that is not a single file name, or a path over 259 characters.
// True once the file was read to its end (a read error counts as the end).
bool LoadLanguageFile(std::u16string_view name);

// Applies one line "KEY=text" to the current table: the key is everything
// before the first "=" and must match exactly; anything else is ignored.
void ApplyLanguageLine(std::u16string_view line);

// The display name of a language file (the text after the first "Language="
// of the first line holding it); empty when the file cannot be opened or has
// no such line. Leaves the table alone. `path` is a full UTF-8 path.
std::u16string ReadLanguageName(const std::string& path);
std::u16string ReadLanguageName(std::u16string_view path);

// Applies one line to a table of the caller's (what ApplyLanguageLine and the
// loader do to the table they build).
void ApplyLanguageLine(LanguageTable& table, std::u16string_view line);

// Longest line, in UTF-16 code units, that a language file can hold; the
// rest of a longer line is skipped.
inline constexpr std::size_t kLanguageLineLimit = 510;
// Longest full path a language file can be opened by, in UTF-16 code units.
inline constexpr std::size_t kLanguagePathLimit = 259;

}  // namespace lang
