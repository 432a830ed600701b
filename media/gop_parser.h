// Parsers of the GOP stream: the full parse into GopInfo (reader, display,
// extraction) and the lighter probe into GopProbe (opening a recording,
// collecting GPS data). Both work in place on the caller's buffer: frames
// are recorded as offsets and lengths; only audio and the small side-data
// series are copied. Neither parser reads outside [0, TotalLength) of the
// GOP nor writes past its record; a GOP whose frames, audio or side-data
// groups run past their area is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/gop_format.h"

namespace player {

struct GpsEntry {
    char Latitude[10];   // ddmm.mmmm + N/S, not terminated
    char Longitude[11];  // dddmm.mmmm + E/W, not terminated
    char Third[7];       // passed through unchanged
};
struct GsensorEntry {
    int32_t X, Y, Z;
};
struct TyreEntry {
    int32_t SensorId;
    float Pressure;
    int32_t Temperature;
    int32_t State;
};
struct IndicatorEntry {
    uint8_t AlarmInput[8];  // inputs 1..8, each 0 or 1
    uint8_t StatusBit[4];   // status bits 1..4, each 0 or 1
};
static_assert(sizeof(GpsEntry) == 28);
static_assert(sizeof(GsensorEntry) == 12);
static_assert(sizeof(TyreEntry) == 16);
static_assert(sizeof(IndicatorEntry) == 12);

// The side-data series shared by both records.
struct SideSeries {
    int32_t GpsCount;
    GpsEntry Gps[kMaxSeries];
    int32_t GsensorCount;
    GsensorEntry Gsensor[kMaxSeries];
    int32_t VoltageCount;
    float Voltage[kMaxSeries];
    int32_t SpeedCount;
    float Speed[kMaxSeries];
    int32_t TemperatureCount;
    int32_t Temperature[kMaxSeries];
    int32_t TyreSensorCount;
    int32_t TyreSampleCount;
    TyreEntry Tyre[kMaxSeries][kMaxTyreSensors];
    int32_t TyreLayoutCode[3];
    int32_t TyreSectionState[3];
    int32_t IndicatorCount;
    IndicatorEntry Indicator[kMaxSeries];
};

// One fully parsed GOP. Whoever holds it owns AudioBuffer (FreeGopInfo).
struct GopInfo {
    int32_t Reserved;
    int32_t SeriesIndex;
    int32_t Spare;
    int32_t FramesPerGop;
    int32_t ChannelCapacity;
    int32_t Version;
    uint32_t GopTime;
    int32_t ChannelReserved[kMaxChannels];
    int32_t SlotReserved[kMaxChannels][kMaxFramesPerChannel];
    int32_t FrameOffset[kMaxChannels][kMaxFramesPerChannel];
    int32_t FrameLength[kMaxChannels][kMaxFramesPerChannel];
    int32_t Width[kMaxChannels];
    int32_t Height[kMaxChannels];
    int32_t FrameRate[kMaxChannels];
    uint8_t* AudioBuffer;  // kGopInfoAudioSize bytes
    int32_t AudioPieceOffset[kMaxAudioPieces];
    int32_t AudioPieceLength[kMaxAudioPieces];
    int32_t SampleBits;
    int32_t AudioChannels;
    int32_t SampleRate;
    int32_t AudioLength;
    int32_t DisplayFrameCount;
    int32_t CapacityCopy;
    int32_t LastWidth;
    int32_t LastHeight;
    char CarId[16];
    int32_t FrameFlag[kMaxChannels];
    SideSeries Side;
};
static_assert(offsetof(GopInfo, GopTime) == 24);
static_assert(offsetof(GopInfo, ChannelReserved) == 28);
static_assert(offsetof(GopInfo, FrameOffset) == 28 + 64 + 1920);

// The probe record. Its picture and audio buffers are allocated by
// AllocGopProbe and freed by FreeGopProbe (gop_store.h).
struct GopProbe {
    int32_t Reserved;
    int32_t State;  // -2 after allocation, 0 after each successful probe
    int32_t Version;
    int32_t FramesPerGop;
    int32_t ChannelCapacity;
    int32_t Width;
    int32_t Height;
    uint32_t GopTime;
    int32_t FrameOffset[kMaxChannels][kMaxFramesPerChannel];
    int32_t FrameLength[kMaxChannels][kMaxFramesPerChannel];
    uint8_t* AudioBuffer;  // kProbeAudioSize bytes
    int32_t AudioPieceCount;
    int32_t AudioPieceOffset[kMaxProbeAudioPieces];
    int32_t AudioPieceLength[kMaxProbeAudioPieces];
    int32_t AudioLength;
    int32_t SampleBits;
    int32_t SampleRate;
    char CarId[16];
    SideSeries Side;
    uint8_t* Picture[kMaxChannels];  // kProbePictureSize bytes each
};
static_assert(offsetof(GopProbe, State) == 4);

// Full parse. Returns the GOP's Version (0..4) or -1 when the GOP is
// invalid. selectedTrack picks the version-4 audio track (0 or 1);
// copyAudio copies the audio into info.AudioBuffer (which must be set,
// see ResetGopInfo).
int ParseGop(const uint8_t* gop, size_t length, int selectedTrack, bool copyAudio, GopInfo& info);

// Probe. 0 when parsed, -1 when invalid, the Version when the tyre layout
// check failed (callers treat that as "did not parse" for versions 1..4).
int ProbeGop(const uint8_t* gop, size_t length, GopProbe& probe);

// Clears the per-GOP tables and makes sure info owns an audio buffer. The
// record must be zeroed once before the first reset. A buffer already
// held is kept and reused, so repeated resets do not leak.
void ResetGopInfo(GopInfo& info);
// Frees the audio buffer and clears the pointer.
void FreeGopInfo(GopInfo& info);

}  // namespace player
