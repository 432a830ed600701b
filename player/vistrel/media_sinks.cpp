/*
 * Provides the clocks and the headless display and sound output that stand in when there is no
 * real device. The headless sinks show and play nothing: they note what they were given, in
 * counters and lists that the getters return, and can be told to fail. Their records are kept
 * under a mutex, since pictures and sound may come from one thread while another reads the
 * results. The clocks and the sample scaling pass on to the platform and the audio code.
 */
#include "player/vistrel/media_sinks.h"

#include "media/audio_pcm.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/kernel.h"

namespace vistrel {

uint32_t SystemClock::NowMs() { return platform::GetTickCount(); }
void SystemClock::SleepMs(uint32_t ms) { platform::Sleep(ms); }

// Time runs factor_ times faster than the system tick, and SleepMs shortens its waits by the same
// factor. With a factor of 10, SleepMs(250) sleeps 25 real ms, in which NowMs moves on by about
// 250.
uint32_t FastClock::NowMs() { return platform::GetTickCount() * factor_; }
void FastClock::SleepMs(uint32_t ms) {
    if (ms == 0) return;
    uint32_t real = ms / factor_;
    // A short wait can divide down to 0, as 5 ms does at a factor of 10. It is raised to 1 ms so
    // that a polling loop still gives up the processor.
    platform::Sleep(real ? real : 1);
}

bool HeadlessDisplay::Create(void*) {
    std::lock_guard<std::mutex> l(m_);
    // Counts attempts, so a creation that is made to fail is included.
    ++creates_;
    if (failCreate_) return false;
    created_ = true;
    return true;
}
void HeadlessDisplay::Release() {
    std::lock_guard<std::mutex> l(m_);
    created_ = false;
}
bool HeadlessDisplay::Draw(const DisplayPicture& p) {
    // Every 61st byte of the picture, packed as Y, V, U.
    uint32_t sum = 0;
    // The checksum is worked out before the lock is taken, so readers need not wait for a whole
    // picture to be summed.
    const uint8_t* planes[3];
    int pitches[3];
    if (checksums_ && PicturePlanes(p, planes, pitches)) {
        size_t packed = 0;  // offset of the next row in the packed picture
        for (int k = 0; k < 3; ++k) {
            // The two colour planes have half the size, rounded up: a picture 5 wide has colour
            // rows of 3.
            const int w = k == 0 ? p.width : (p.width + 1) / 2, h = k == 0 ? p.height : (p.height + 1) / 2;
            // packed grows by the visible width and not by the pitch, so padding at the row ends
            // is left out and equal pictures give equal sums whatever their pitch.
            for (int r = 0; r < h; ++r, packed += size_t(w)) {
                const uint8_t* row = planes[k] + size_t(r) * size_t(pitches[k]);
                // Starts at the first byte of the row whose packed offset is a multiple of 61.
                // With rows of 100, row 1 begins at offset 100; 100 % 61 is 39, so i starts at 22,
                // which is offset 122. The outer % 61 turns a start of 61 into 0 when the row
                // itself begins on a multiple.
                for (size_t i = (61 - packed % 61) % 61; i < size_t(w); i += 61) sum = sum * 31 + row[i];
            }
        }
    }
    std::lock_guard<std::mutex> l(m_);
    // A failed draw changes neither the list nor the count.
    if (failDraw_) return false;
    drawn_.push_back(Drawn{p.channel, p.cell, p.cells, p.frame, p.width, p.height, sum});
    // The list keeps just the newest kDrawnKept pictures, while drawnCount_ goes on counting until
    // ClearDrawn.
    if (drawn_.size() > kDrawnKept) drawn_.pop_front();
    ++drawnCount_;
    return true;
}
void HeadlessDisplay::SetCaption(int channel, const std::string& caption) {
    std::lock_guard<std::mutex> l(m_);
    // A channel outside 0 to 15 is ignored here, and Caption answers an empty text for it.
    if (channel >= 0 && channel < 16) captions_[channel] = caption;
}
void HeadlessDisplay::SetOsd(bool on) {
    std::lock_guard<std::mutex> l(m_);
    osd_ = on;
}
void HeadlessDisplay::Repaint() {
    std::lock_guard<std::mutex> l(m_);
    ++repaints_;
}
bool HeadlessDisplay::Snapshot(const int32_t*, uint32_t, const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    // Only the path is noted; no picture file is written, and the rectangle is ignored.
    snapshots_.push_back(path);
    return true;
}
void HeadlessDisplay::FailCreate(bool fail) { std::lock_guard<std::mutex> l(m_); failCreate_ = fail; }
void HeadlessDisplay::FailDraw(bool fail) { std::lock_guard<std::mutex> l(m_); failDraw_ = fail; }
void HeadlessDisplay::SetChecksums(bool on) { checksums_ = on; }
std::vector<HeadlessDisplay::Drawn> HeadlessDisplay::DrawnPictures() {
    std::lock_guard<std::mutex> l(m_);
    return std::vector<Drawn>(drawn_.begin(), drawn_.end());
}
uint64_t HeadlessDisplay::DrawnCount() { std::lock_guard<std::mutex> l(m_); return drawnCount_; }
void HeadlessDisplay::ClearDrawn() {
    std::lock_guard<std::mutex> l(m_);
    drawn_.clear();
    drawnCount_ = 0;
}
std::string HeadlessDisplay::Caption(int channel) {
    std::lock_guard<std::mutex> l(m_);
    return channel >= 0 && channel < 16 ? captions_[channel] : std::string();
}
int HeadlessDisplay::Creates() { std::lock_guard<std::mutex> l(m_); return creates_; }
int HeadlessDisplay::Repaints() { std::lock_guard<std::mutex> l(m_); return repaints_; }
bool HeadlessDisplay::Created() { std::lock_guard<std::mutex> l(m_); return created_; }
std::vector<std::string> HeadlessDisplay::Snapshots() { std::lock_guard<std::mutex> l(m_); return snapshots_; }

bool HeadlessAudio::IsOpen() { std::lock_guard<std::mutex> l(m_); return open_; }
bool HeadlessAudio::SetFormat(int rate, int bits) {
    std::lock_guard<std::mutex> l(m_);
    // The format cannot change while the output is open: close it, set the format, then open
    // again.
    if (open_) return false;
    rate_ = rate;
    bits_ = bits;
    return true;
}
bool HeadlessAudio::Open(int& error) {
    std::lock_guard<std::mutex> l(m_);
    error = 0;
    // Opening twice succeeds without counting again. As this comes before the failure test,
    // FailOpen has no effect on an output that is already open.
    if (open_) return true;
    if (failOpen_) {
        // failOpen_ is both the switch and the error code handed out; 0 lets the open succeed.
        error = failOpen_;
        return false;
    }
    open_ = true;
    ++opens_;
    return true;
}
bool HeadlessAudio::Close() {
    std::lock_guard<std::mutex> l(m_);
    if (!open_) return false;
    open_ = false;
    return true;
}
bool HeadlessAudio::Write(const uint8_t*, size_t length) {
    std::lock_guard<std::mutex> l(m_);
    if (!open_) return false;
    // Only the length is added up; the samples themselves are not looked at.
    bytes_ += length;
    ++pieces_;
    return true;
}
int HeadlessAudio::Queued() { std::lock_guard<std::mutex> l(m_); return held_; }
void HeadlessAudio::ClearQueued() { std::lock_guard<std::mutex> l(m_); held_ = 0; }
// Sets what Queued reports. Write does not change it, so the number stays until ClearQueued or
// another call here.
void HeadlessAudio::HoldQueued(int count) { std::lock_guard<std::mutex> l(m_); held_ = count; }
void HeadlessAudio::FailOpen(int error) { std::lock_guard<std::mutex> l(m_); failOpen_ = error; }
size_t HeadlessAudio::BytesWritten() { std::lock_guard<std::mutex> l(m_); return bytes_; }
int HeadlessAudio::Pieces() { std::lock_guard<std::mutex> l(m_); return pieces_; }
int HeadlessAudio::SampleRate() { std::lock_guard<std::mutex> l(m_); return rate_; }
int HeadlessAudio::SampleBits() { std::lock_guard<std::mutex> l(m_); return bits_; }
int HeadlessAudio::Opens() { std::lock_guard<std::mutex> l(m_); return opens_; }

void ScaleSamples(uint8_t* pcm, size_t length, float gain) { player::ScaleSamples(pcm, length, 2, gain); }

}  // namespace vistrel
