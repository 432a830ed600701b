// Microphone capture for talkback: PulseAudio's default source, or a
// silent source where no sound server or device is reachable. The choice
// can be forced with SONVARI_AUDIO_SOURCE: "pulse" (the default, falling
// back to silence), "silence", or "ramp" (a test signal whose sample n of
// a talk is int16(n * 3), so a receiver can check that nothing was lost).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonvari {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Fills frame (samples per channel * channels) and returns true; paced
    // in real time. False when capture failed.
    virtual bool Read(std::vector<int16_t>& frame) = 0;
    virtual std::string Name() const = 0;
};

// Opens a source for rate (Hz), channels (1 or 2), frameSamples per
// channel per read. Never null.
std::unique_ptr<AudioSource> OpenAudioSource(int rate, int channels, int frameSamples);
// The silent source alone (used when a device fails during a talk).
std::unique_ptr<AudioSource> OpenSilentSource(int rate, int channels);

}  // namespace sonvari
