/*
 * Produces fixed-size frames of 16-bit samples, either recorded through PulseAudio or generated
 * against a clock. The caller opens one source, then calls Read repeatedly with a frame it has
 * already sized. Both kinds block in Read, so Read sets the pace of the caller's loop. A failed
 * PulseAudio open yields silence at once, while a later failure shows as false from Read.
 */
#include "talkback/audio_source.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sonvari {
namespace {

// Generated sources keep real-time pace against a steady clock.
class PacedSource : public AudioSource {
public:
    PacedSource(int rate, int channels, bool ramp) : rate_(rate), channels_(channels), ramp_(ramp) {}
    bool Read(std::vector<int16_t>& frame) override {
        size_t perChannel = frame.size() / size_t(channels_);
        if (!started_) {
            start_ = std::chrono::steady_clock::now();
            started_ = true;
        }
        produced_ += perChannel;
        // Due times count from the first call, so sleep errors don't add up and a late caller
        // catches up without waiting. At 8000 Hz with 160 samples per channel, the first two
        // frames are due 20 and 40 ms after the start.
        auto due = start_ + std::chrono::microseconds(int64_t(produced_) * 1000000 / rate_);
        std::this_thread::sleep_until(due);
        for (size_t i = 0; i < perChannel; ++i) {
            // The ramp wraps through uint16_t: sample 10923 gives 32769, stored as -32767.
            int16_t v = ramp_ ? int16_t(uint16_t(counter_ * 3u)) : 0;
            ++counter_;
            for (int c = 0; c < channels_; ++c) frame[i * size_t(channels_) + size_t(c)] = v;
        }
        return true;
    }
    std::string Name() const override { return ramp_ ? "ramp" : "silence"; }

private:
    int rate_, channels_;
    bool ramp_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    uint64_t produced_ = 0;
    uint32_t counter_ = 0;
};

class PulseSource : public AudioSource {
public:
    explicit PulseSource(pa_simple* s) : s_(s) {}
    ~PulseSource() override { pa_simple_free(s_); }
    bool Read(std::vector<int16_t>& frame) override {
        int err = 0;
        return pa_simple_read(s_, frame.data(), frame.size() * sizeof(int16_t), &err) >= 0;
    }
    std::string Name() const override { return "pulse"; }

private:
    pa_simple* s_;
};

pa_simple* OpenPulse(int rate, int channels, int frameSamples) {
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = uint32_t(rate);
    ss.channels = uint8_t(channels);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // One read's worth of bytes, so that recorded data arrives frame by frame: 160 samples in mono
    // make 320.
    attr.fragsize = uint32_t(frameSamples * channels * 2);
    int err = 0;
    return pa_simple_new(nullptr, "QuorvelPlayer", PA_STREAM_RECORD, nullptr, "talkback", &ss, nullptr,
                         &attr, &err);
}

}  // namespace

std::unique_ptr<AudioSource> OpenAudioSource(int rate, int channels, int frameSamples) {
    const char* env = std::getenv("SONVARI_AUDIO_SOURCE");
    std::string want = env ? env : "pulse";
    if (want == "ramp") return std::make_unique<PacedSource>(rate, channels, true);
    // Any value other than "ramp" and "silence" tries PulseAudio first.
    if (want != "silence") {
        if (pa_simple* s = OpenPulse(rate, channels, frameSamples)) return std::make_unique<PulseSource>(s);
    }
    return std::make_unique<PacedSource>(rate, channels, false);
}

std::unique_ptr<AudioSource> OpenSilentSource(int rate, int channels) {
    return std::make_unique<PacedSource>(rate, channels, false);
}

}  // namespace sonvari
