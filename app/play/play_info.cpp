/*
 * Turns the latest frame data into views the window can show, and runs the two threads that feed
 * it. The info thread waits on PlayInfoEvent, builds about one view a second and queues it; the
 * window is told by a posted message and collects the queue with TakeViews. Clears and finished
 * seeks travel through the same queue as views of their own kind, so they keep their place among
 * the readings. The progress thread separately posts the play position as a percentage. Start must
 * come before the other controls, as it supplies the window and the shared flags.
 */
#include "app/play/play_info.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/library_table.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "lang/language.h"
#include "platform/text.h"

namespace qpplay {

// Formats the seconds as UTC, without a shift to the local time zone; 0 would give 1970-01-01
// 00:00:00.
std::u16string FormatPlayTime(uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return platform::Utf8ToU16(text);
}

// Rounds to the nearest whole number: 100 km/h in unit 1 is 62.2 and shows as 62.
int SpeedInUnit(float kmh, int unit) {
    const double v = unit == 1 ? kmh * 0.622 : kmh;
    return static_cast<int>(std::lround(v));
}

// The factor 9.0 keeps the fraction until rounding, so 37 degrees gives 98.6 and shows as 99.
int TemperatureInUnit(int celsius, int unit) {
    const double v = unit == 1 ? celsius * 9.0 / 5.0 + 32.0 : celsius;
    return static_cast<int>(std::lround(v));
}

// The view describes this frame alone, while m carries over between calls: a field the frame lacks
// keeps its previous value in the sample. m also remembers the units, which is how a change is
// noticed.
PlayInfoView BuildPlayInfoView(const FrameData& f, int speedUnit, int temperatureUnit, PlayInfoMemory& m) {
    PlayInfoView v;
    WaveSample& s = m.sample;
    if (f.frameTime > 0) {
        v.hasTime = true;
        v.timeText = FormatPlayTime(f.frameTime);
        const time_t t = static_cast<time_t>(f.frameTime);
        gmtime_r(&t, &s.tmTime);
        s.bValid = 1;
    }
    if (f.carText[0]) {
        auto wide = Utf8ToWide(f.carText);
        v.hasPlate = true;
        v.plateText = wide ? std::u16string(wide.get()) : std::u16string();
        m.track.key = v.plateText;
    }
    if (f.voltage >= 0) {
        v.hasVoltage = true;
        v.voltage = f.voltage;
    }
    // Latitude: 10 characters, longitude: the 11 behind it.
    char lat[11] = {}, lon[12] = {};
    // The source fields are copied without a terminator; each buffer is one longer and
    // zero-filled, so the text still ends properly.
    std::memcpy(lat, f.gps, 10);
    std::memcpy(lon, f.gps + 10, 11);
    char latDeg[16] = {}, lonDeg[16] = {};
    if (lat[0] && lon[0] && NmeaToDegrees(lat, lon, latDeg, lonDeg)) {
        m.track.latitude = platform::Utf8ToU16(latDeg);
        m.track.longitude = platform::Utf8ToU16(lonDeg);
        // Without a frame time the position is remembered, but no track point is added.
        if (f.frameTime > 0) {
            char t[16];
            std::snprintf(t, sizeof t, "%u", f.frameTime);
            m.track.time = platform::Utf8ToU16(t);
            v.addTrackPoint = true;
            v.hasInfo = true;
            v.infoText = lang::LangText(lang::LanguageKey::IDC_STATIC_LO) + u": " + m.track.longitude + u", " +
                         lang::LangText(lang::LanguageKey::IDC_STATIC_LA) + u": " + m.track.latitude;
        }
    }
    // A first axis of 255 means no reading, for all three axes. A raw value of 127 becomes 2.0.
    if (f.gsensor[0] != 255) {
        v.hasG = true;
        for (int i = 0; i < 3; ++i) v.g[i] = static_cast<float>(f.gsensor[i] * 2.0 / 127);
        s.fGx = v.g[0];
        s.fGy = v.g[1];
        s.fGz = v.g[2];
        s.bGValid = 1;
    }
    if (f.speed >= 0) {
        v.hasSpeed = true;
        v.speed = SpeedInUnit(f.speed, speedUnit);
        // Samples in different units must not share a chart. On a change the whole sample is
        // emptied, including its valid mark, so AddSensorSample ignores this one and the history
        // starts afresh with a later frame.
        if (speedUnit == m.speedUnit) {
            s.nSpeed = v.speed;
            s.bSpeedValid = 1;
        } else {
            m.speedUnit = speedUnit;
            s = WaveSample{};
            v.clearHistory = true;
        }
    }
    // Values outside -127 to 128 count as no reading. A unit change is handled as for speed, and
    // it also discards the speed just stored in the sample.
    if (f.temperature >= -127 && f.temperature <= 128) {
        const int t = TemperatureInUnit(f.temperature, temperatureUnit);
        if (temperatureUnit == m.temperatureUnit) {
            v.hasTemperature = true;
            v.temperature = t;
            s.fTemp = static_cast<float>(t);
            s.bTempValid = 1;
        } else {
            m.temperatureUnit = temperatureUnit;
            s = WaveSample{};
            v.clearHistory = true;
        }
    }
    v.sample = s;
    std::memcpy(v.indicators, f.indicators, sizeof v.indicators);
    return v;
}

// The members and run flags are set before each thread starts, because the threads read them
// without a lock.
void PlayInfoThreads::Start(HWND window, MainPlayState* flags, std::function<void(int*, int*)> units) {
    window_ = window;
    flags_ = flags;
    units_ = std::move(units);
    progressRun_ = true;
    progressThread_.Start([this] { ProgressThread(); }, "play-progress");
    infoRun_ = true;
    infoThread_.Start([this] { PlayInfoThread(); }, "play-info");
}

// The wish to be awake and the event change under one lock, so the info thread can't act on one
// without the other.
void PlayInfoThreads::Wake() {
    std::lock_guard<std::mutex> g(wakeMutex_);
    awakeWanted_ = true;
    PlayInfoEvent.Set();
}

void PlayInfoThreads::Sleep() {
    std::lock_guard<std::mutex> g(wakeMutex_);
    awakeWanted_ = false;
    PlayInfoEvent.Reset();
}

// Sets the event although sleep is wanted: the thread has to wake once to carry out the clear, and
// then resets the event itself.
void PlayInfoThreads::ClearAndSleep() {
    std::lock_guard<std::mutex> g(wakeMutex_);
    awakeWanted_ = false;
    flags_->clearDisplays = true;
    PlayInfoEvent.Set();
}

// Each run flag drops before its thread is woken, so the woken thread sees it and leaves its loop.
void PlayInfoThreads::Stop() {
    progressRun_ = false;
    progressThread_.Stop(5000, [this] { progressWake_.Set(); });
    infoRun_ = false;
    infoThread_.Stop(5000, [this] { PlayInfoEvent.Set(); });
}

// Resetting posted_ under the lock that empties the queue means a view added afterwards posts a
// new message and isn't left waiting.
std::deque<PlayInfoView> PlayInfoThreads::TakeViews() {
    std::lock_guard<std::mutex> g(viewMutex_);
    posted_ = false;
    return std::exchange(views_, {});
}

void PlayInfoThreads::Queue(PlayInfoView view) {
    bool post = false;
    {
        std::lock_guard<std::mutex> g(viewMutex_);
        views_.push_back(std::move(view));
        // A window that is slow to take them gets them in one message; the
        // queue stays short (one view a second).
        if (views_.size() > 64) views_.pop_front();
        // One message is outstanding at a time, however many views gather behind it.
        post = !posted_;
        posted_ = true;
    }
    if (post) ::PostMessage(window_, WM_QP_PLAY_INFO, 0, 0);
}

void PlayInfoThreads::PlayInfoThread() {
    PlayInfoMemory memory;
    while (infoRun_) {
        PlayInfoEvent.Wait();
        if (!infoRun_) break;
        if (flags_->clearDisplays) {
            {
                // Asleep after the clear only if no play woke it since the stop.
                std::lock_guard<std::mutex> g(wakeMutex_);
                flags_->clearDisplays = false;
                if (!awakeWanted_) PlayInfoEvent.Reset();
            }
            ClearFrameData();
            memory.sample = WaveSample{};
            PlayInfoView v;
            v.kind = PlayInfoView::CLEAR_ALL;
            Queue(std::move(v));
            continue;
        }
        // Old frame data and the old sample are dropped, so readings from before the seek don't
        // reappear after it.
        if (flags_->seekDone) {
            ClearFrameData();
            memory.sample = WaveSample{};
            PlayInfoView v;
            v.kind = PlayInfoView::CLEAR_SEEK;
            flags_->seekDone = false;
            Queue(std::move(v));
            continue;
        }
        int speedUnit = 0, temperatureUnit = 0;
        if (units_) units_(&speedUnit, &temperatureUnit);
        PlayInfoView v = BuildPlayInfoView(CopyFrameData(), speedUnit, temperatureUnit, memory);
        if (v.addTrackPoint) StoreTrackPoint(memory.track);
        Queue(std::move(v));
        // Once a second; a stop, a clear or the end wakes it earlier only
        // through the run flag.
        for (int i = 0; i < 10 && infoRun_ && !flags_->clearDisplays && !flags_->seekDone; ++i)
            platform::Sleep(100);
    }
}

void PlayInfoThreads::ProgressThread() {
    while (progressRun_) {
        // No position is posted while the user drags the slider, which would otherwise be pulled
        // back. Position 30 of 120 gives 25; an unknown position or length gives 0.
        if (!flags_->sliderDragging && LibraryEntryTable::zTellp && LibraryEntryTable::zTellTotalLen) {
            const int64_t pos = LibraryEntryTable::zTellp();
            const int64_t total = LibraryEntryTable::zTellTotalLen();
            int slider = 0;
            if (pos >= 0 && total > 0) slider = static_cast<int>(pos * 100.0 / total);
            ::PostMessage(window_, WM_QP_PLAY_PROGRESS, static_cast<WPARAM>(slider), 0);
        }
        // Waits up to a second, but Stop sets this event to end the wait early.
        progressWake_.Wait(1000);
    }
}

}  // namespace qpplay
