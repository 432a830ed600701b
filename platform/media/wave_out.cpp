/*
 * Plays PCM buffers in order on a worker thread and reports each one done. Open checks the format,
 * picks a sink (PulseAudio, or a timed silent one) and hands it to a queue object. Callers mark
 * buffers prepared and queue them under one mutex; the worker copies the front buffer out in small
 * chunks and passes them to the sink with the mutex released, so a blocking sink does not hold up
 * callers. Reset empties the queue and bumps a generation number, which tells the worker that the
 * buffer it was playing is no longer its own.
 */
#include "platform/media/wave_out.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace media {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Where the queue's bytes go: played in real time, blocking about as long
// as the sound lasts beyond what the device buffers.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Play(const uint8_t* data, size_t length) = 0;
    virtual void Flush() = 0;
    virtual std::string Name() const = 0;
};

class SilentSink : public Sink {
public:
    explicit SilentSink(int bytesPerSecond) : bytesPerSecond_(std::max(bytesPerSecond, 1)) {}
    void Play(const uint8_t*, size_t length) override {
        const auto now = SteadyClock::now();
        // After an idle spell the playhead lies in the past; without this step the next chunks
        // would return at once until it caught up.
        if (playhead_ < now) playhead_ = now;
        // 882 bytes at 44100 bytes per second advance the playhead by 20000 microseconds. The
        // multiplication is done in 64 bits because it would overflow an int.
        playhead_ += std::chrono::microseconds(int64_t(length) * 1000000 / bytesPerSecond_);
        std::this_thread::sleep_until(playhead_);
    }
    void Flush() override { playhead_ = SteadyClock::now(); }
    std::string Name() const override { return "silent"; }

private:
    int bytesPerSecond_;
    SteadyClock::time_point playhead_{};
};

class PulseSink : public Sink {
public:
    explicit PulseSink(pa_simple* s) : s_(s) {}
    ~PulseSink() override { pa_simple_free(s_); }
    // Blocks until the server's buffer has taken the data, which is what paces the worker.
    void Play(const uint8_t* data, size_t length) override {
        int err = 0;
        pa_simple_write(s_, data, length, &err);
    }
    void Flush() override {
        int err = 0;
        pa_simple_flush(s_, &err);
    }
    std::string Name() const override { return "pulse"; }

private:
    pa_simple* s_;
};

// Null when no connection can be made; Open then falls back to the silent sink.
std::unique_ptr<Sink> OpenPulse(const WaveFormat& f) {
    pa_sample_spec ss{};
    ss.format = f.bitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    ss.rate = uint32_t(f.sampleRate);
    ss.channels = uint8_t(f.channels);
    // About 100 ms in the server: enough against gaps, small enough that
    // the queue's accounting follows what is heard.
    pa_buffer_attr attr{};
    // For PulseAudio, -1 in these fields leaves the choice to the server; only the target length
    // is set here.
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(std::max(f.bytesPerSecond / 10, f.blockAlign));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "QuorvelPlayer", PA_STREAM_PLAYBACK, nullptr, "player", &ss, nullptr,
                                 &attr, &err);
    if (s == nullptr) return nullptr;
    return std::make_unique<PulseSink>(s);
}

class QueuedOut : public WaveOut {
public:
    QueuedOut(const WaveFormat& f, DoneProc done, std::unique_ptr<Sink> sink)
        : format_(f), done_(std::move(done)), sink_(std::move(sink)) {
        // About 20 ms per chunk, cut to whole sample frames: 11025 Hz 16-bit stereo gives 44100 /
        // 50 = 882, then 880 with a block of 4. Pause and Reset take effect between chunks, so
        // this size bounds their delay in the worker.
        chunk_ = size_t(std::max(f.bytesPerSecond / 50, f.blockAlign));
        chunk_ -= chunk_ % size_t(f.blockAlign);
        // Started last, when the members that Run reads are set up.
        worker_ = std::thread([this] { Run(); });
    }
    ~QueuedOut() override {
        Reset();
        Stop();
    }

    int Prepare(WaveBuffer* b) override {
        if (b == nullptr || (b->data == nullptr && b->length > 0)) return kWaveInvalidParam;
        std::lock_guard<std::mutex> l(m_);
        b->flags |= kWaveBufferPrepared;
        return kWaveOk;
    }
    int Unprepare(WaveBuffer* b) override {
        if (b == nullptr) return kWaveInvalidParam;
        std::lock_guard<std::mutex> l(m_);
        if (b->flags & kWaveBufferInQueue) return kWaveStillPlaying;
        b->flags &= ~kWaveBufferPrepared;
        return kWaveOk;
    }
    // Only the pointer is queued, so the caller must keep the buffer and its data alive until it
    // is returned done.
    int Write(WaveBuffer* b) override {
        if (b == nullptr) return kWaveInvalidParam;
        std::lock_guard<std::mutex> l(m_);
        if (closed_) return kWaveInvalidHandle;
        if (!(b->flags & kWaveBufferPrepared)) return kWaveUnprepared;
        if (b->flags & kWaveBufferInQueue) return kWaveStillPlaying;
        b->flags = (b->flags & ~kWaveBufferDone) | kWaveBufferInQueue;
        queue_.push_back(b);
        cv_.notify_all();
        return kWaveOk;
    }
    // The chunk being played finishes; offset_ is kept, so Restart goes on from the next byte.
    int Pause() override {
        std::lock_guard<std::mutex> l(m_);
        paused_ = true;
        return kWaveOk;
    }
    int Restart() override {
        std::lock_guard<std::mutex> l(m_);
        paused_ = false;
        cv_.notify_all();
        return kWaveOk;
    }
    int Reset() override {
        std::deque<WaveBuffer*> dropped;
        {
            std::unique_lock<std::mutex> l(m_);
            // Makes a worker that is inside Play drop its buffer pointer without touching it
            // again. The sound it is playing comes from its own copy.
            ++generation_;
            dropped.swap(queue_);
            offset_ = 0;
            flush_ = true;
            for (WaveBuffer* b : dropped) b->flags = (b->flags & ~kWaveBufferInQueue) | kWaveBufferDone;
            // A notification in progress on the worker finishes first.
            if (std::this_thread::get_id() != worker_.get_id())
                cv_.wait(l, [&] { return !notifying_; });
            cv_.notify_all();
        }
        // Called without the mutex, so the done procedure may call Write or Prepare again.
        for (WaveBuffer* b : dropped)
            if (done_) done_(kWomDone, b);
        return kWaveOk;
    }
    int BreakLoop() override { return kWaveOk; }  // buffers never loop here
    int Close() override {
        {
            std::lock_guard<std::mutex> l(m_);
            if (closed_) return kWaveInvalidHandle;
            if (!queue_.empty()) return kWaveStillPlaying;
        }
        // Joins the worker, so a last kWomDone still in progress ends before kWomClose is sent,
        // unless Close is called from that notification.
        Stop();
        if (done_) done_(kWomClose, nullptr);
        return kWaveOk;
    }
    std::string Backend() const override { return sink_->Name(); }
    int QueuedBuffers() const override {
        std::lock_guard<std::mutex> l(m_);
        return int(queue_.size());
    }

private:
    void Stop() {
        {
            std::lock_guard<std::mutex> l(m_);
            closed_ = true;
            cv_.notify_all();
        }
        // A thread cannot join itself, so a call from the done procedure only marks the output
        // closed.
        if (worker_.joinable() && std::this_thread::get_id() != worker_.get_id()) worker_.join();
    }

    void Run() {
        std::vector<uint8_t> chunk(chunk_);
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            // A flush is carried out even while paused; buffers wait for Restart.
            cv_.wait(l, [&] { return closed_ || flush_ || (!paused_ && !queue_.empty()); });
            if (closed_) return;
            if (flush_) {
                flush_ = false;
                l.unlock();
                sink_->Flush();
                l.lock();
                continue;
            }
            WaveBuffer* b = queue_.front();
            // A 2000-byte buffer with 882-byte chunks goes out as 882, 882 and 236. An empty
            // buffer gives 0, skips the sink and is reported done at once.
            const size_t n = std::min(chunk_, size_t(b->length) - std::min(offset_, size_t(b->length)));
            if (n > 0) {
                std::memcpy(chunk.data(), b->data + offset_, n);
                const uint64_t generation = generation_;
                l.unlock();
                sink_->Play(chunk.data(), n);
                l.lock();
                if (generation != generation_) continue;  // reset meanwhile
                offset_ += n;
            }
            // Going round the loop between chunks lets a close, flush or pause be seen before the
            // buffer ends.
            if (offset_ < b->length) continue;
            queue_.pop_front();
            offset_ = 0;
            // The flags change before the notification, so the done procedure can queue the same
            // buffer again; the worker does not touch it afterwards.
            b->flags = (b->flags & ~kWaveBufferInQueue) | kWaveBufferDone;
            notifying_ = true;
            l.unlock();
            if (done_) done_(kWomDone, b);
            l.lock();
            notifying_ = false;
            cv_.notify_all();
        }
    }

    WaveFormat format_;
    DoneProc done_;
    std::unique_ptr<Sink> sink_;
    size_t chunk_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<WaveBuffer*> queue_;
    size_t offset_ = 0;  // bytes of the front buffer played
    uint64_t generation_ = 0;
    bool paused_ = false, closed_ = false, flush_ = false, notifying_ = false;
    std::thread worker_;
};

// The later arithmetic relies on these checks: blockAlign is at least 1, so the chunk rounding
// never divides by zero, and the byte rate is at most 192000 * 4 = 768000.
bool ValidFormat(const WaveFormat& f) {
    if (f.channels < 1 || f.channels > 2) return false;
    if (f.bitsPerSample != 8 && f.bitsPerSample != 16) return false;
    if (f.sampleRate < 1000 || f.sampleRate > 192000) return false;
    if (f.blockAlign != f.channels * f.bitsPerSample / 8) return false;
    return f.bytesPerSecond == f.sampleRate * f.blockAlign;
}

}  // namespace

int WaveOut::Open(std::unique_ptr<WaveOut>& out, const WaveFormat& format, DoneProc done) {
    out.reset();
    if (!ValidFormat(format)) return kWaveBadFormat;
    const char* env = std::getenv("QP_AUDIO_OUTPUT");
    // Values other than "none" and "silent" all try PulseAudio.
    const std::string want = env ? env : "pulse";
    if (want == "none") return kWaveNoDevice;
    std::unique_ptr<Sink> sink;
    if (want != "silent") sink = OpenPulse(format);
    if (!sink) sink = std::make_unique<SilentSink>(format.bytesPerSecond);
    out = std::make_unique<QueuedOut>(format, done, std::move(sink));
    // Sent once out is set, so the done procedure can already use the output.
    if (done) done(kWomOpen, nullptr);
    return kWaveOk;
}

}  // namespace media
