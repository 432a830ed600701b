/*
 * Fills two tables of fixed-size, zero-terminated texts from the current language, one indexed by
 * event type and one by power-off reason. LoadEventTypeTexts writes each text through Put, which
 * cuts it to the slot size. The tables hold copies, so they keep the old language until the next
 * call.
 */
#include "app/event_type_texts.h"

#include <algorithm>
#include <string>

#include "lang/language.h"

// Static storage starts at zero, so the slots that get no text, 30 to 47 and 49 to 63, read as
// empty strings.
char16_t EventTypeTexts[kEventTypeSlots][kEventTextSize];
char16_t PowerOffTexts[kPowerOffSlots][kEventTextSize];

namespace {

// At most 31 characters are copied and the terminator follows them: a text of 40 keeps its first
// 31, an empty one gives an empty slot.
void Put(char16_t (&slot)[kEventTextSize], const std::u16string& text) {
    const size_t n = std::min(text.size(), kEventTextSize - 1);
    std::copy_n(text.data(), n, slot);
    slot[n] = 0;
}

}  // namespace

void LoadEventTypeTexts() {
    using lang::LanguageKey;
    using lang::LangText;
    // Slot 10 is left out because its text comes from StorageFormatText below.
    static const struct {
        int slot;
        LanguageKey key;
    } kTypes[] = {
        {0, LanguageKey::IDS_EVENT_TYPE_0},   {1, LanguageKey::IDS_EVENT_TYPE_1},
        {2, LanguageKey::IDS_EVENT_TYPE_2},   {3, LanguageKey::IDS_EVENT_TYPE_3},
        {4, LanguageKey::IDS_EVENT_TYPE_4},   {5, LanguageKey::IDS_EVENT_TYPE_5},
        {6, LanguageKey::IDS_EVENT_TYPE_6},   {7, LanguageKey::IDS_EVENT_TYPE_7},
        {8, LanguageKey::IDS_EVENT_TYPE_8},   {9, LanguageKey::IDS_EVENT_TYPE_9},
        {11, LanguageKey::IDS_EVENT_TYPE_11}, {12, LanguageKey::IDS_EVENT_TYPE_12},
        {13, LanguageKey::IDS_EVENT_TYPE_13}, {14, LanguageKey::IDS_EVENT_TYPE_14},
        {15, LanguageKey::IDS_EVENT_TYPE_15}, {16, LanguageKey::IDS_EVENT_TYPE_16},
        {17, LanguageKey::IDS_EVENT_TYPE_17}, {18, LanguageKey::IDS_EVENT_TYPE_18},
        {19, LanguageKey::IDS_EVENT_TYPE_19}, {20, LanguageKey::IDS_EVENT_TYPE_20},
        {21, LanguageKey::IDS_EVENT_TYPE_21}, {22, LanguageKey::IDS_EVENT_TYPE_22},
        {23, LanguageKey::IDS_EVENT_TYPE_23}, {24, LanguageKey::IDS_EVENT_TYPE_24},
        {25, LanguageKey::IDS_EVENT_TYPE_25}, {26, LanguageKey::IDS_EVENT_TYPE_26},
        {27, LanguageKey::IDS_EVENT_TYPE_27}, {28, LanguageKey::IDS_EVENT_TYPE_28},
        {29, LanguageKey::IDS_EVENT_TYPE_29}, {48, LanguageKey::IDS_EVENT_TYPE_48},
    };
    for (const auto& t : kTypes) Put(EventTypeTexts[t.slot], LangText(t.key));
    Put(EventTypeTexts[10], lang::StorageFormatText());
    // The position of a key is the index of its reason in PowerOffTexts.
    static const LanguageKey kPowerOff[kPowerOffSlots] = {
        LanguageKey::IDS_EVENT_POWER_OFF_0, LanguageKey::IDS_EVENT_POWER_OFF_1,
        LanguageKey::IDS_EVENT_POWER_OFF_2, LanguageKey::IDS_EVENT_POWER_OFF_3,
        LanguageKey::IDS_EVENT_POWER_OFF_4};
    for (size_t i = 0; i < kPowerOffSlots; ++i) Put(PowerOffTexts[i], LangText(kPowerOff[i]));
}
