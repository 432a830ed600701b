// The player's sound: mono PCM in the format the GOPs carry (G.711 mu-law
// expanded to 16-bit samples first), scaled by a volume gain and queued in
// a ring of fifty buffers on the sound output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/kernel.h"
#include "media/audio_pcm.h"
#include "platform/media/wave_out.h"

namespace display {

constexpr int kAudioBuffers = 50;
constexpr uint32_t kAudioBufferBytes = 81920;

// Player messages of the sound output.
constexpr int kMsgAudioFormatWhileOpen = 40010;
constexpr int kMsgAudioNoDevice = 40013;
constexpr int kMsgAudioOpenFailed = 40014;

// G.711 mu-law and gain (shared with the player and the export library).
using player::MuLawDecodeSample;
using player::BuildMuLawTable;
using player::MuLawTable;
using player::ScaleSamples;
// One 16-bit sample per input byte; produced, when given, gets the count.
void MuLawDecodeBuffer(const uint8_t* in, size_t count, int16_t* out, size_t* produced = nullptr);

class AudioOut {
public:
    // Player message hook: code, second and third values.
    using MessageProc = std::function<void(int code, int value, int extra)>;

    AudioOut();
    ~AudioOut();
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;

    void SetMessageProc(MessageProc proc) { message_ = std::move(proc); }

    // Refused (message 40010, false) while open. Safe from any thread while
    // another opens or closes the output.
    bool SetFormat(int sampleRate, int bitsPerSample);
    media::WaveFormat Format() const;
    // True at once when open. On failure raises 40013 (no device) or 40014
    // (with the error) and stays closed; error, when given, gets the
    // device's error code (2: no device).
    bool Open(int* error = nullptr);
    // Drops what is queued and closes; false when not open.
    bool Close();
    // As Close, with the queued count cleared; true when not open.
    bool Stop();
    bool IsOpen() const { return open_; }

    // The buffer at the next-header index; the index then advances (after
    // 49 back to 0). Null while closed.
    media::WaveBuffer* NextHeader();
    // Queues a buffer; false when not open or refused by the device.
    bool Write(media::WaveBuffer* header);

    bool SetGain(float gain);
    float Gain() const { return gain_; }
    void ScaleSamples(uint8_t* data, size_t length) const;

    int Queued();
    void IncrementQueued();
    void DecrementQueued();  // never below 0
    void ClearQueued();

    // Writes one piece of PCM the way the player does: next buffer, at
    // most 81,920 bytes copied, scaled when scale is set, written, counted.
    // Skipped (false) while all fifty buffers are queued, so that no
    // buffer the device still plays is overwritten.
    bool WritePiece(const uint8_t* pcm, size_t length, bool scale);

    // The device's completion notifications arrive here.
    void WaveOutProc(unsigned message);

    // The sound backend the output plays to, or last played to ("" before
    // the first open). Safe from any thread while another closes it.
    std::string Backend() const;

private:
    void Raise(int code, int value, int extra) {
        if (message_) message_(code, value, extra);
    }
    bool CloseDevice(bool clearQueued);

    // The format and the open step: a format set from one thread never
    // changes what another thread's Open is opening with.
    mutable std::mutex formatLock_;
    media::WaveFormat format_;  // under formatLock_; fixed while open
    std::unique_ptr<media::WaveOut> device_;
    media::WaveBuffer headers_[kAudioBuffers];
    std::unique_ptr<uint8_t[]> buffers_[kAudioBuffers];
    int next_ = 0;
    std::atomic<bool> open_{false};
    std::atomic<float> gain_{1.0f};
    std::atomic<int> queued_{0};
    mutable platform::CriticalSection lock_;
    std::string backend_;  // under lock_
    MessageProc message_;
};

}  // namespace display
