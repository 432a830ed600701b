// Fuzz target of the GOP parsers: every input is one GOP handed to the full
// parse (both audio tracks, with and without audio) and to the probe. Beyond
// what the sanitizers catch, it checks that the records stay within their
// limits, that every frame slot lies inside the GOP and that a GOP the probe
// refuses is refused by the full parse too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "media/gop_parser.h"
#include "media/gop_store.h"
#include "tests/fuzz/targets/check.h"

using namespace player;

namespace {

void CheckSeries(const SideSeries& s) {
    for (int32_t n : {s.GpsCount, s.GsensorCount, s.VoltageCount, s.SpeedCount, s.TemperatureCount,
                      s.TyreSampleCount, s.IndicatorCount})
        FUZZ_CHECK(n >= 0 && n <= kMaxSeries);
    FUZZ_CHECK(s.TyreSensorCount >= 0 && s.TyreSensorCount <= kMaxTyreSensors);
}

template <size_t C, size_t F>
void CheckSlots(const int32_t (&offset)[C][F], const int32_t (&length)[C][F], uint64_t total) {
    for (size_t c = 0; c < C; ++c)
        for (size_t f = 0; f < F; ++f) {
            if (offset[c][f] == 0 && length[c][f] == 0) continue;
            FUZZ_CHECK(offset[c][f] >= int32_t(kGopHeaderSize) && length[c][f] >= 0);
            FUZZ_CHECK(uint64_t(offset[c][f]) + uint64_t(length[c][f]) <= total);
        }
}

void CheckPieces(const int32_t* offset, const int32_t* length, int count, size_t capacity) {
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(offset[i] >= 0 && length[i] >= 0);
        FUZZ_CHECK(uint64_t(offset[i]) + uint64_t(length[i]) <= capacity);
    }
}

// The records live for the whole run: made once before the first input,
// as the player makes its own once per source.
struct Records {
    std::unique_ptr<GopInfo> info{new GopInfo()};
    std::unique_ptr<GopProbe> probe{new GopProbe()};
    Records() {
        ResetGopInfo(*info);
        AllocGopProbe(*probe);
    }
    ~Records() {
        FreeGopInfo(*info);
        FreeGopProbe(*probe);
    }
};
Records* g_records = nullptr;

// A fresh record for every parse, so nothing of the previous input counts.
void Clear(GopInfo& info) {
    uint8_t* audio = info.AudioBuffer;
    std::memset(&info, 0, sizeof info);
    info.AudioBuffer = audio;
}
void Clear(GopProbe& probe) {
    uint8_t* audio = probe.AudioBuffer;
    uint8_t* pictures[kMaxChannels];
    std::memcpy(pictures, probe.Picture, sizeof pictures);
    std::memset(&probe, 0, sizeof probe);
    probe.AudioBuffer = audio;
    std::memcpy(probe.Picture, pictures, sizeof pictures);
    probe.State = -2;
}

int Parse(const uint8_t* data, size_t size, int track, bool audio, GopInfo& info) {
    Clear(info);
    const int r = ParseGop(data, size, track, audio, info);
    FUZZ_CHECK(r >= -1 && r <= 4);
    if (r < 0) return r;
    const uint64_t total = ReadLe32(data + 32);
    FUZZ_CHECK(total <= size && total >= kGopHeaderSize);
    FUZZ_CHECK(info.Version == r);
    CheckSlots(info.FrameOffset, info.FrameLength, total);
    CheckSeries(info.Side);
    CheckPieces(info.AudioPieceOffset, info.AudioPieceLength, kMaxAudioPieces, kGopInfoAudioSize);
    if (audio && r == 4) FUZZ_CHECK(info.AudioLength >= 0 && size_t(info.AudioLength) <= kGopInfoAudioSize);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Records records;
    g_records = &records;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Records& rec = *g_records;

    const int full = Parse(data, size, 0, true, *rec.info);
    const int other = Parse(data, size, 1, true, *rec.info);
    const int quiet = Parse(data, size, 0, false, *rec.info);
    // The selected track changes what is copied, never whether the GOP parses;
    // leaving the audio out only drops checks.
    FUZZ_CHECK(full == other);
    if (full >= 0) FUZZ_CHECK(quiet == full);

    Clear(*rec.probe);
    const int p = ProbeGop(data, size, *rec.probe);
    FUZZ_CHECK(p >= -1 && p <= 4);
    if (p == -1) {
        FUZZ_CHECK(full == -1);
    } else {
        const GopProbe& g = *rec.probe;
        FUZZ_CHECK(g.AudioPieceCount >= 0 && g.AudioPieceCount <= kMaxProbeAudioPieces);
        CheckPieces(g.AudioPieceOffset, g.AudioPieceLength, g.AudioPieceCount, kProbeAudioSize);
        CheckSlots(g.FrameOffset, g.FrameLength, ReadLe32(data + 32));
        CheckSeries(g.Side);
    }
    return 0;
}
