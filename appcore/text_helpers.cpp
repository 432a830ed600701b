/*
 * Converts texts between encodings, formats UTC times, builds the event mask from g_AppConfig and
 * looks up library symbols. The array conversions share ToArray, which adds the closing zeros, and
 * the caller owns the returned array.
 */
#include "appcore/text_helpers.h"

#include "appcore/app_config.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <dlfcn.h>

namespace {

// Copies the characters and leaves extraZeros zero elements behind them: "ab" with 2 gives a, b,
// 0, 0. At least 1 is needed for a terminated text.
template <class Char>
std::unique_ptr<Char[]> ToArray(const std::basic_string<Char>& s, size_t extraZeros) {
    auto out = std::make_unique<Char[]>(s.size() + extraZeros);  // value-initialised: zeros
    std::copy(s.begin(), s.end(), out.get());
    return out;
}

}  // namespace

std::unique_ptr<char16_t[]> AnsiToWide(const char* ansi) {
    if (!ansi) return nullptr;
    return ToArray(platform::AnsiToU16(ansi), 1);
}

std::unique_ptr<char16_t[]> Utf8ToWide(const char* utf8) {
    if (!utf8) return nullptr;
    return ToArray(platform::Utf8ToU16(utf8), 1);
}

std::unique_ptr<char[]> WideToUtf8(const char16_t* wide) {
    if (!wide) return nullptr;
    return ToArray(platform::U16ToUtf8(wide), 2);
}

std::string UtcTimeText(int64_t seconds, const char* format) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[128];
    // strftime returns 0 when the result does not fit in 128 bytes, which gives an empty string.
    const size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, n);
}

std::string CStringToUtf8(const std::u16string& wide) {
    // Like the array form, the text ends at its first zero.
    return platform::U16ToUtf8(wide.c_str());
}

bool TextEquals(const char* a, const char* b) {
    return a && b && std::strcmp(a, b) == 0;
}

int GetEventMask() {
    const AppConfig& c = g_AppConfig;
    // The position in this array is the bit number, so reordering it changes the mask. Alarm (bit
    // 0) and relay (bit 2) alone give 0x1 | 0x4 = 0x5.
    const int choices[] = {c.DefaultAlarm,    c.DefaultVLOSS,     c.DefaultRelay,
                           c.DefaultTPMS,     c.DefaultGsensor,   c.DefaultCarSpeed,
                           c.DefaultTimeAdjust, c.DefaultTemperature, c.DefaultStorage,
                           c.DefaultDoorOpen, c.Default12vShort};
    int mask = 0;
    for (int i = 0; i < 11; ++i)
        if (choices[i] != 0) mask |= 1 << i;
    return mask;
}

void* GetProcAddressW(void* module, const char16_t* name) {
    if (!module || !name) return nullptr;
    return ::dlsym(module, platform::U16ToAnsi(name).c_str());
}
