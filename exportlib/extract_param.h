// The export plan: which outputs the clip export library writes, where, at
// which frame sizes and rates, and with which texts over the pictures. The
// program fills it and hands it by value to zExtractPre, so its layout is
// fixed byte for byte (little-endian, 9628 bytes). Texts are zero-terminated
// UTF-8. The padding fields are part of the record and stay zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace exportlib {

constexpr int kMaxChannels = 16;
constexpr int kPathBytes = 260;
constexpr int kGridSlot = 16;  // aviPath[16] is the grid file

struct ExtractParam {
    int32_t channelCount;            // 4, 8, 12 or 16
    int32_t sampleRate;              // Hz
    int32_t sampleBits;              // bits per sample of the source
    uint8_t aviChannel[kMaxChannels];  // nonzero: AVI file of this channel
    uint8_t aviAll;                  // nonzero: grid AVI of all channels
    uint8_t pad0[3];
    int32_t planWidth;               // GOP-wide frame size of the first GOP
    int32_t planHeight;
    int32_t width[kMaxChannels];     // per channel output size
    int32_t height[kMaxChannels];
    int32_t fps[kMaxChannels];       // per channel frames per GOP
    uint8_t dvrCopy;                 // nonzero: native .dvr/.inx copy
    char dvrPath[kPathBytes];
    char inxPath[kPathBytes];
    char aviPath[kMaxChannels + 1][kPathBytes];  // [16]: grid file
    char movPath[kMaxChannels][kPathBytes];      // without extension
    uint8_t movChannel[kMaxChannels];
    char targetDir[kPathBytes];
    uint8_t pad1[3];
    int32_t speedUnit;               // 1: mile/h, else km/h
    int32_t temperatureUnit;         // 1: Fahrenheit, else Celsius
    uint8_t showDateTime;
    uint8_t showPlate;
    uint8_t showSpeed;
    uint8_t showTemperature;
    uint8_t showLngLat;
    uint8_t pad2[3];
};

static_assert(std::is_standard_layout_v<ExtractParam>);
static_assert(std::is_trivially_copyable_v<ExtractParam>);
static_assert(sizeof(ExtractParam) == 9628);
static_assert(offsetof(ExtractParam, channelCount) == 0);
static_assert(offsetof(ExtractParam, sampleRate) == 4);
static_assert(offsetof(ExtractParam, sampleBits) == 8);
static_assert(offsetof(ExtractParam, aviChannel) == 12);
static_assert(offsetof(ExtractParam, aviAll) == 28);
static_assert(offsetof(ExtractParam, pad0) == 29);
static_assert(offsetof(ExtractParam, planWidth) == 32);
static_assert(offsetof(ExtractParam, planHeight) == 36);
static_assert(offsetof(ExtractParam, width) == 40);
static_assert(offsetof(ExtractParam, height) == 104);
static_assert(offsetof(ExtractParam, fps) == 168);
static_assert(offsetof(ExtractParam, dvrCopy) == 232);
static_assert(offsetof(ExtractParam, dvrPath) == 233);
static_assert(offsetof(ExtractParam, inxPath) == 493);
static_assert(offsetof(ExtractParam, aviPath) == 753);
static_assert(offsetof(ExtractParam, movPath) == 5173);
static_assert(offsetof(ExtractParam, movChannel) == 9333);
static_assert(offsetof(ExtractParam, targetDir) == 9349);
static_assert(offsetof(ExtractParam, pad1) == 9609);
static_assert(offsetof(ExtractParam, speedUnit) == 9612);
static_assert(offsetof(ExtractParam, temperatureUnit) == 9616);
static_assert(offsetof(ExtractParam, showDateTime) == 9620);
static_assert(offsetof(ExtractParam, showPlate) == 9621);
static_assert(offsetof(ExtractParam, showSpeed) == 9622);
static_assert(offsetof(ExtractParam, showTemperature) == 9623);
static_assert(offsetof(ExtractParam, showLngLat) == 9624);
static_assert(offsetof(ExtractParam, pad2) == 9625);

}  // namespace exportlib
