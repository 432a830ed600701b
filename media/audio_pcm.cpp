/*
 * Expands mu-law bytes through a 256-entry table, which the first caller fills from
 * MuLawDecodeSample, and applies gain to PCM bytes in place. The table does not change once built,
 * so expanding a buffer costs one lookup per byte.
 */
#include "media/audio_pcm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace player {

int16_t MuLawDecodeSample(uint8_t code) {
    // Mu-law bytes are stored inverted: 0x80 becomes 0x7F, so e is 7, m is 15 and the result is
    // (63 << 7) - 33 = 8031.
    const uint8_t u = uint8_t(~code);
    const int e = (u >> 4) & 7;
    const int m = u & 0x0F;
    const int magnitude = ((2 * m + 33) << e) - 33;
    return int16_t((u & 0x80) ? -magnitude : magnitude);
}

const int16_t* MuLawTable() {
    static const std::array<int16_t, 256> table = [] {
        std::array<int16_t, 256> t{};
        for (int c = 0; c < 256; ++c) t[size_t(c)] = MuLawDecodeSample(uint8_t(c));
        return t;
    }();
    return table.data();
}

void MuLawDecodeBuffer(const uint8_t* in, size_t count, int16_t* out) {
    const int16_t* t = MuLawTable();
    for (size_t i = 0; i < count; ++i) out[i] = t[in[i]];
}

void ScaleSamples(uint8_t* data, size_t length, int blockAlign, float gain) {
    if (data == nullptr || gain == 1.0f) return;
    if (blockAlign == 1) {
        for (size_t i = 0; i < length; ++i) {
            const float v = std::nearbyint(float(int(data[i]) - 128) * gain);
            data[i] = uint8_t(int(std::clamp(v, -128.0f, 127.0f)) + 128);
        }
        return;
    }
    const size_t step = blockAlign >= 2 ? size_t(blockAlign) : 2;
    // An odd last byte is left as it is; memcpy allows samples at odd addresses.
    for (size_t i = 0; i + 1 < length; i += step) {
        int16_t s;
        std::memcpy(&s, data + i, 2);
        const float v = std::clamp(float(s) * gain, -32768.0f, 32767.0f);
        const int16_t out = int16_t(v);
        std::memcpy(data + i, &out, 2);
    }
}

}  // namespace player
