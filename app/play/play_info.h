// The play information beside the video: PlayInfoThread turns the last
// displayed frame's data into what the window shows (once a second while
// playing), ProgressThread moves the timeline once a second. Both only
// compute and post: the main window applies their results on its own
// thread, in the order they were made.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "app/play/play_state.h"
#include "platform/kernel.h"
#include "ui/readouts.h"

namespace qpplay {

// One pass of PlayInfoThread, as the window applies it.
struct PlayInfoView {
    enum Kind { SHOW, CLEAR_ALL, CLEAR_SEEK } kind = SHOW;
    bool hasTime = false;
    std::u16string timeText;
    bool hasPlate = false;
    std::u16string plateText;
    bool hasVoltage = false;
    float voltage = -1.0f;
    bool hasInfo = false;          // a position: info text and a track point
    std::u16string infoText;
    bool addTrackPoint = false;
    bool hasG = false;
    float g[3] = {0, 0, 0};
    bool hasSpeed = false;
    int speed = 0;
    bool hasTemperature = false;   // shown value changes
    int temperature = 0;
    bool clearHistory = false;     // a unit changed: the chart starts again
    WaveSample sample;             // handed to the chart (ignored when invalid)
    uint8_t indicators[10] = {};
};

// What PlayInfoThread keeps from frame to frame.
struct PlayInfoMemory {
    int speedUnit = 0;        // unit of the last shown speed
    int temperatureUnit = 0;  // unit of the last shown temperature
    WaveSample sample;
    MapTrackPoint track;
};

// Builds the view of one frame with the dashboard's current units.
PlayInfoView BuildPlayInfoView(const FrameData& frame, int speedUnit, int temperatureUnit,
                               PlayInfoMemory& memory);
// "%04d-%02d-%02d %02d:%02d:%02d" of seconds, broken down without a
// time-zone shift.
std::u16string FormatPlayTime(uint32_t seconds);
// Speed in the display unit (1: mile/h) and temperature (1: Fahrenheit),
// rounded half away from zero.
int SpeedInUnit(float kmh, int unit);
int TemperatureInUnit(int celsius, int unit);

class PlayInfoThreads {
public:
    ~PlayInfoThreads() { Stop(); }
    // units: the dashboard's speed and temperature units (read each pass).
    void Start(HWND window, MainPlayState* flags, std::function<void(int*, int*)> units);
    void Stop();
    // Views once a second from now on (play), or none until the next wake
    // (pause).
    void Wake();
    void Sleep();
    // The displays are cleared once (flags->clearDisplays), then it sleeps,
    // unless a wake came meanwhile: a play that starts again right after a
    // stop keeps its views, however late this thread gets to the clear.
    void ClearAndSleep();
    bool Awake() const { return PlayInfoEvent.IsSet(); }
    std::deque<PlayInfoView> TakeViews();

private:
    void PlayInfoThread();
    void ProgressThread();
    void Queue(PlayInfoView view);

    HWND window_ = nullptr;
    MainPlayState* flags_ = nullptr;
    std::function<void(int*, int*)> units_;
    platform::Event PlayInfoEvent{true, false};
    std::mutex wakeMutex_;  // the wish below and the event's state agree
    bool awakeWanted_ = false;
    platform::Event progressWake_{false, false};
    std::atomic<bool> infoRun_{false}, progressRun_{false};
    platform::WorkerThread infoThread_, progressThread_;
    std::mutex viewMutex_;
    std::deque<PlayInfoView> views_;
    bool posted_ = false;
};

}  // namespace qpplay
