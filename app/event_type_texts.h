// Texts of the event types of a recording's event index (64 slots) and of
// the power-off reasons (5), from the language table, each at most 31
// characters. Filled at start and after every language change.
#pragma once

#include <cstddef>

inline constexpr size_t kEventTypeSlots = 64;
inline constexpr size_t kPowerOffSlots = 5;
inline constexpr size_t kEventTextSize = 32;

extern char16_t EventTypeTexts[kEventTypeSlots][kEventTextSize];
extern char16_t PowerOffTexts[kPowerOffSlots][kEventTextSize];

void LoadEventTypeTexts();
