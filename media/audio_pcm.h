// Sound samples shared by the player, its outputs and the export library:
// G.711 mu-law expansion and gain applied to PCM in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace player {

// One mu-law byte as a 16-bit linear sample (0xFF and 0x7F are silence).
int16_t MuLawDecodeSample(uint8_t code);
// The 256 expanded values, indexed by the mu-law byte.
const int16_t* MuLawTable();
// Builds the table ahead of its first use (the player and the export
// library do it when they are loaded).
inline void BuildMuLawTable() { (void)MuLawTable(); }
// Expands count mu-law bytes into count samples.
void MuLawDecodeBuffer(const uint8_t* in, size_t count, int16_t* out);

// Multiplies PCM samples by gain in place, clipped to the sample range (a
// wrapped sample is a loud crack). blockAlign 1: unsigned 8-bit samples
// around 128; otherwise 16-bit little-endian samples, blockAlign bytes apart.
void ScaleSamples(uint8_t* data, size_t length, int blockAlign, float gain);

}  // namespace player
