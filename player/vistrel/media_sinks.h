// The narrow interfaces between the playback engine and the outside world
// of time, pictures and sound: a clock the engine paces and sleeps by, a
// display sink that receives decoded pictures per channel and cell, and an
// audio sink with waveOut-like semantics (format, open, queued pieces, a
// completion count). Headless implementations record what they receive;
// the window layer plugs in the real display and sound.
#pragma once

#include "media/audio_pcm.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vistrel {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start (wraps; compare by difference).
    virtual uint32_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

// Real time.
class SystemClock : public Clock {
public:
    uint32_t NowMs() override;
    void SleepMs(uint32_t ms) override;
};

// Time that runs `factor` times faster than real time: a sleep of n ms
// takes n / factor real ms (at least 1 when n > 0) and NowMs advances by
// factor per real ms, so pacing keeps its proportions while tests need not
// wait out the fixed pauses.
class FastClock : public Clock {
public:
    explicit FastClock(uint32_t factor) : factor_(factor ? factor : 1) {}
    uint32_t NowMs() override;
    void SleepMs(uint32_t ms) override;
private:
    uint32_t factor_;
};

// One decoded picture handed to the display: planar 4:2:0 (Y, V, U),
// either as the decoder's own planes (planes and pitches, as the engine
// hands them) or packed in one buffer (data and size). Either is valid
// only during the Draw call.
struct DisplayPicture {
    int channel = 0;   // 0-based
    int cell = 0;      // cell of the layout the channel is drawn in
    int cells = 1;     // cells of the layout
    int frame = 0;     // frame index within the GOP
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, V, U
    int pitches[3] = {0, 0, 0};
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The planes of a picture in either form; false when it has neither valid
// planes nor a packed buffer as large as its size needs. (Inline: the
// display sinks use it without linking the engine.)
inline bool PicturePlanes(const DisplayPicture& p, const uint8_t* planes[3], int pitches[3]) {
    if (p.width <= 0 || p.height <= 0) return false;
    const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    if (p.planes[0] != nullptr) {
        if (p.planes[1] == nullptr || p.planes[2] == nullptr || p.pitches[0] < p.width || p.pitches[1] < cw ||
            p.pitches[2] < cw)
            return false;
        for (int k = 0; k < 3; ++k) {
            planes[k] = p.planes[k];
            pitches[k] = p.pitches[k];
        }
        return true;
    }
    const size_t luma = size_t(p.width) * size_t(p.height), chroma = size_t(cw) * size_t(ch);
    if (p.data == nullptr || p.size < luma + 2 * chroma) return false;
    planes[0] = p.data;
    planes[1] = p.data + luma;
    planes[2] = p.data + luma + chroma;
    pitches[0] = p.width;
    pitches[1] = pitches[2] = cw;
    return true;
}


class DisplaySink {
public:
    virtual ~DisplaySink() = default;
    // Creates the display on the video window; false when it cannot.
    virtual bool Create(void* window) = 0;
    virtual void Release() = 0;
    // Draws one picture; false when drawing failed.
    virtual bool Draw(const DisplayPicture& picture) = 0;
    // The caption drawn with the on-screen text of a channel.
    virtual void SetCaption(int channel, const std::string& caption) = 0;
    virtual void SetOsd(bool on) = 0;
    // Repaints the whole video window (background, layout frame).
    virtual void Repaint() = 0;
    // Saves a JPEG of the screen rectangle (left, top, right, bottom),
    // stamped with `time` when not 0. False when it could not be saved.
    virtual bool Snapshot(const int32_t rect[4], uint32_t time, const std::string& path) = 0;
};

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual bool IsOpen() = 0;
    // Refused (false) while open.
    virtual bool SetFormat(int sampleRate, int sampleBits) = 0;
    // Opens the output; true at once when open. error: the output error
    // code on failure (2: no device).
    virtual bool Open(int& error) = 0;
    virtual bool Close() = 0;
    // Queues one piece of PCM; false when not open or refused.
    virtual bool Write(const uint8_t* pcm, size_t length) = 0;
    // Pieces written and not yet played.
    virtual int Queued() = 0;
    virtual void ClearQueued() = 0;
};

// Records every call; of the pictures drawn it keeps the last kDrawnKept
// (and counts all), so a long play holds a bounded record. Thread safe;
// the getters return copies.
class HeadlessDisplay : public DisplaySink {
public:
    struct Drawn {
        int channel, cell, cells, frame, width, height;
        uint32_t sum;  // checksum of the picture bytes while checksums are on, else 0
    };
    static constexpr size_t kDrawnKept = 4096;
    bool Create(void* window) override;
    void Release() override;
    bool Draw(const DisplayPicture& picture) override;
    void SetCaption(int channel, const std::string& caption) override;
    void SetOsd(bool on) override;
    void Repaint() override;
    bool Snapshot(const int32_t rect[4], uint32_t time, const std::string& path) override;

    // Test controls and records.
    void FailCreate(bool fail);
    void FailDraw(bool fail);
    // Checksums read the picture, which costs as much as a good part of a
    // decode: off unless a test asks for them.
    void SetChecksums(bool on);
    // The last pictures drawn (at most kDrawnKept), oldest first.
    std::vector<Drawn> DrawnPictures();
    // Pictures drawn since the last ClearDrawn, also those no longer kept.
    uint64_t DrawnCount();
    void ClearDrawn();
    std::string Caption(int channel);
    int Creates();
    int Repaints();
    bool Created();
    std::vector<std::string> Snapshots();

private:
    std::mutex m_;
    bool created_ = false, failCreate_ = false, failDraw_ = false, osd_ = true;
    std::atomic<bool> checksums_{false};
    int creates_ = 0, repaints_ = 0;
    std::deque<Drawn> drawn_;
    uint64_t drawnCount_ = 0;
    std::string captions_[16];
    std::vector<std::string> snapshots_;
};

// An output that plays nothing: pieces count as played at once unless the
// test holds them queued.
class HeadlessAudio : public AudioSink {
public:
    bool IsOpen() override;
    bool SetFormat(int sampleRate, int sampleBits) override;
    bool Open(int& error) override;
    bool Close() override;
    bool Write(const uint8_t* pcm, size_t length) override;
    int Queued() override;
    void ClearQueued() override;

    void HoldQueued(int count);  // Queued() reports count while held
    void FailOpen(int error);    // 0: opens normally
    size_t BytesWritten();
    int Pieces();
    int SampleRate();
    int SampleBits();
    int Opens();

private:
    std::mutex m_;
    bool open_ = false;
    int rate_ = 22050, bits_ = 16;
    int held_ = 0, failOpen_ = 0, opens_ = 0, pieces_ = 0;
    size_t bytes_ = 0;
};

// G.711 mu-law to 16-bit PCM.
using player::MuLawDecodeBuffer;
using player::MuLawDecodeSample;

// Multiplies every 16-bit sample by gain, clipped to the sample range.
void ScaleSamples(uint8_t* pcm, size_t length, float gain);

}  // namespace vistrel
