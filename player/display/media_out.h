// The player's real display and sound behind the engine's sink interfaces:
// pictures go to a VideoDisplay on the program's video window, sound to an
// AudioOut on the sound output.
#pragma once

#include <memory>

#include "player/display/audio_out.h"
#include "player/display/video_display.h"
#include "player/vistrel/media_sinks.h"

namespace display {

class WindowDisplaySink : public vistrel::DisplaySink {
public:
    bool Create(void* window) override;
    void Release() override;
    bool Draw(const vistrel::DisplayPicture& picture) override;
    void SetCaption(int channel, const std::string& caption) override;
    void SetOsd(bool on) override;
    void Repaint() override;
    bool Snapshot(const int32_t rect[4], uint32_t time, const std::string& path) override;

    VideoDisplay& Display() { return display_; }

private:
    VideoDisplay display_;
};

class SoundOutSink : public vistrel::AudioSink {
public:
    bool IsOpen() override;
    bool SetFormat(int sampleRate, int sampleBits) override;
    bool Open(int& error) override;
    bool Close() override;
    bool Write(const uint8_t* pcm, size_t length) override;
    int Queued() override;
    void ClearQueued() override;

    AudioOut& Output() { return out_; }

private:
    AudioOut out_;
};

}  // namespace display
