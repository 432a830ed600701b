// Sound output with the classic wave-out model: open a device with a PCM
// format, prepare buffers, write them to a queue that plays in order, get a
// done notification per buffer once the device is finished with it; pause,
// restart and reset (which drops everything queued and returns it done).
//
// Backed by PulseAudio. Where no sound server or device is reachable (CI,
// a headless machine) a silent output takes its place: it plays nothing,
// but consumes the queue in real time and reports every buffer done, so
// callers see the same accounting. QP_AUDIO_OUTPUT chooses: "pulse" (the
// default, falling back to silence), "silent", or "none" (no device at
// all: open fails with kNoDevice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media {

// Results, numbered as the callers' error reports expect.
enum WaveResult : int {
    kWaveOk = 0,
    kWaveError = 1,
    kWaveNoDevice = 2,
    kWaveInvalidHandle = 5,
    kWaveNoMemory = 7,
    kWaveInvalidParam = 11,
    kWaveBadFormat = 32,
    kWaveStillPlaying = 33,
    kWaveUnprepared = 34,
};

// Notifications of the done procedure.
constexpr unsigned kWomOpen = 0x3BB;
constexpr unsigned kWomClose = 0x3BC;
constexpr unsigned kWomDone = 0x3BD;

struct WaveFormat {
    int channels = 1;
    int sampleRate = 22050;
    int bitsPerSample = 16;  // 8 (unsigned) or 16 (signed little-endian)
    int blockAlign = 2;
    int bytesPerSecond = 44100;
};

// Buffer flags.
constexpr uint32_t kWaveBufferDone = 0x01;
constexpr uint32_t kWaveBufferPrepared = 0x02;
constexpr uint32_t kWaveBufferInQueue = 0x10;

struct WaveBuffer {
    uint8_t* data = nullptr;
    uint32_t length = 0;   // bytes to play
    uint32_t flags = 0;
    uintptr_t user = 0;
};

class WaveOut {
public:
    // Called on the output's own thread for kWomDone (and on the caller's
    // thread for kWomOpen/kWomClose and for buffers dropped by Reset).
    using DoneProc = std::function<void(unsigned message, WaveBuffer* buffer)>;

    virtual ~WaveOut() = default;

    // Opens the default output. Result kWaveOk with out set, else an
    // error (kWaveNoDevice when no output exists, kWaveBadFormat).
    static int Open(std::unique_ptr<WaveOut>& out, const WaveFormat& format, DoneProc done);

    virtual int Prepare(WaveBuffer* buffer) = 0;
    // kWaveStillPlaying while the buffer is queued.
    virtual int Unprepare(WaveBuffer* buffer) = 0;
    // Queues a prepared buffer; kWaveUnprepared otherwise.
    virtual int Write(WaveBuffer* buffer) = 0;
    virtual int Pause() = 0;
    virtual int Restart() = 0;
    // Stops at once and returns every queued buffer done; the device no
    // longer touches any of them when this returns.
    virtual int Reset() = 0;
    virtual int BreakLoop() = 0;
    // kWaveStillPlaying while buffers are queued (Reset first).
    virtual int Close() = 0;

    // "pulse" or "silent".
    virtual std::string Backend() const = 0;
    virtual int QueuedBuffers() const = 0;
};

}  // namespace media
