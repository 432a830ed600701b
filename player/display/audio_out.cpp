#include "player/display/audio_out.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

namespace display {

void MuLawDecodeBuffer(const uint8_t* in, size_t count, int16_t* out, size_t* produced) {
    player::MuLawDecodeBuffer(in, count, out);
    if (produced) *produced = count;
}

AudioOut::AudioOut() {
    SetFormat(22050, 16);
    BuildMuLawTable();
}

AudioOut::~AudioOut() { Stop(); }

bool AudioOut::SetFormat(int sampleRate, int bitsPerSample) {
    {
        // Under the lock Open holds from its check to the open device, so
        // the format cannot change between the two.
        std::lock_guard<std::mutex> l(formatLock_);
        if (!open_) {
            format_.channels = 1;
            format_.sampleRate = sampleRate;
            format_.bitsPerSample = bitsPerSample;
            format_.blockAlign = bitsPerSample / 8;
            format_.bytesPerSecond = sampleRate * format_.blockAlign;
            return true;
        }
    }
    Raise(kMsgAudioFormatWhileOpen, 0, 0);
    return false;
}

media::WaveFormat AudioOut::Format() const {
    std::lock_guard<std::mutex> l(formatLock_);
    return format_;
}

bool AudioOut::Open(int* error) {
    if (error) *error = 0;
    int result = media::kWaveOk;
    {
        std::lock_guard<std::mutex> f(formatLock_);
        if (open_) return true;
        std::unique_ptr<media::WaveOut> device;
        result = media::WaveOut::Open(device, format_, [this](unsigned message, media::WaveBuffer*) {
            // Notifications count only while the output is open.
            if (open_) WaveOutProc(message);
        });
        if (result == media::kWaveOk) {
            platform::CsLock l(lock_);
            device_ = std::move(device);
            backend_ = device_->Backend();
            for (int i = 0; i < kAudioBuffers; ++i) {
                buffers_[i].reset(new uint8_t[kAudioBufferBytes]);
                headers_[i] = media::WaveBuffer{};
                headers_[i].data = buffers_[i].get();
                device_->Prepare(&headers_[i]);
            }
            next_ = 0;
            open_ = true;
            return true;
        }
    }
    // Raised outside the lock: the message hook may set the format.
    if (error) *error = result;
    if (result == media::kWaveNoDevice) Raise(kMsgAudioNoDevice, 0, result);
    else Raise(kMsgAudioOpenFailed, 0, result);
    return false;
}

bool AudioOut::CloseDevice(bool clearQueued) {
    // The format stays as the device was opened with until it is closed.
    std::lock_guard<std::mutex> f(formatLock_);
    if (!open_) return false;
    open_ = false;
    platform::CsLock l(lock_);
    if (clearQueued) queued_ = 0;
    if (device_) {
        device_->Pause();
        device_->BreakLoop();
        // Whatever is still queued is dropped before its memory goes.
        device_->Reset();
        for (int i = 0; i < kAudioBuffers; ++i) device_->Unprepare(&headers_[i]);
        device_->Close();
        device_.reset();
    }
    for (int i = 0; i < kAudioBuffers; ++i) {
        headers_[i] = media::WaveBuffer{};
        buffers_[i].reset();
    }
    return true;
}

bool AudioOut::Close() { return CloseDevice(false); }

bool AudioOut::Stop() {
    if (!open_) return true;
    return CloseDevice(true);
}

media::WaveBuffer* AudioOut::NextHeader() {
    platform::CsLock l(lock_);
    if (!open_) return nullptr;
    media::WaveBuffer* h = &headers_[next_];
    next_ = next_ == kAudioBuffers - 1 ? 0 : next_ + 1;
    return h;
}

bool AudioOut::Write(media::WaveBuffer* header) {
    platform::CsLock l(lock_);
    if (!open_ || !device_ || header == nullptr) return false;
    return device_->Write(header) == media::kWaveOk;
}

bool AudioOut::SetGain(float gain) {
    if (!(gain >= 0.0f)) return false;  // negative or not a number
    gain_ = gain;
    return true;
}

void AudioOut::ScaleSamples(uint8_t* data, size_t length) const {
    display::ScaleSamples(data, length, format_.blockAlign, gain_);
}

// The count is atomic: the device's thread lowers it without waiting for
// the lock, which a closing thread may hold while it waits for the device.
int AudioOut::Queued() { return queued_; }
void AudioOut::IncrementQueued() { ++queued_; }
void AudioOut::DecrementQueued() {
    int v = queued_.load();
    while (v > 0 && !queued_.compare_exchange_weak(v, v - 1)) {
    }
}
void AudioOut::ClearQueued() { queued_ = 0; }

bool AudioOut::WritePiece(const uint8_t* pcm, size_t length, bool scale) {
    if (!open_ || pcm == nullptr || length == 0) return false;
    platform::CsLock l(lock_);
    if (!open_) return false;
    if (queued_ >= kAudioBuffers) return false;
    media::WaveBuffer* h = NextHeader();
    if (h == nullptr || (h->flags & media::kWaveBufferInQueue)) return false;
    const size_t n = std::min(length, size_t(kAudioBufferBytes));
    std::memcpy(h->data, pcm, n);
    h->length = uint32_t(n);
    if (scale) ScaleSamples(h->data, n);
    // Counted before the device can report it done.
    ++queued_;
    if (Write(h)) return true;
    DecrementQueued();
    return false;
}

void AudioOut::WaveOutProc(unsigned message) {
    if (message == media::kWomDone) DecrementQueued();
}

std::string AudioOut::Backend() const {
    platform::CsLock l(lock_);
    return backend_;
}

}  // namespace display
