// The player's callbacks. They run on the player's threads (several at
// once): each hands its report to the main window by a posted message, or
// stores frame data under a short lock. None touches a window or waits.
#include <cstring>
#include <memory>

#include "app/library_table.h"
#include "app/play/play_state.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "platform/text.h"

namespace qpplay {
namespace {

// Both are atomic because the player's threads read them while another thread may set or clear
// them.
std::atomic<HWND> g_playWindow{nullptr};
std::atomic<ExtractHandler> g_extractHandler{nullptr};

// Frame data and the track point have separate locks, so storing one never waits for a reader of
// the other.
std::mutex g_frameMutex;
FrameData g_frame;

std::mutex g_trackMutex;
MapTrackPoint g_track;

void Post(UINT msg, WPARAM w, LPARAM l) {
    // The handle is loaded once, so the window tested is also the one posted to, even if
    // SetPlayWindow(nullptr) runs in between.
    if (HWND wnd = g_playWindow.load()) ::PostMessage(wnd, msg, w, l);
}

}  // namespace

void SetPlayWindow(HWND wnd) { g_playWindow = wnd; }
HWND PlayWindow() { return g_playWindow.load(); }
void SetExtractHandler(ExtractHandler handler) { g_extractHandler = handler; }

// Merges a report into the stored frame. A null pointer or a value out of range keeps what an
// earlier report stored: a voltage of -1 changes nothing, and a temperature of -128 is skipped
// while -127 is taken. ClearFrameData is what forgets old values.
void StoreFrameData(uint32_t gopTime, const char* carId, const void* gps, const int32_t* gsensor,
                    float voltage, float speed, int temperature, const void* indicator) {
    std::lock_guard<std::mutex> g(g_frameMutex);
    g_frame.frameTime = gopTime;
    if (carId) {
        // At most 16 bytes are read, so a car id that fills all 16 needs no terminator of its own.
        std::memcpy(g_frame.carText, carId, strnlen(carId, 16));
        g_frame.carText[strnlen(carId, 16)] = '\0';
    }
    // The size comes from the destination field, so the player's buffer must hold at least that
    // many bytes. The same goes for the G-sensor and indicator data.
    if (gps) std::memcpy(g_frame.gps, gps, sizeof g_frame.gps);
    if (gsensor) std::memcpy(g_frame.gsensor, gsensor, sizeof g_frame.gsensor);
    if (voltage >= 0) g_frame.voltage = voltage;
    if (speed >= 0) g_frame.speed = speed;
    if (temperature >= -127 && temperature <= 128) g_frame.temperature = temperature;
    if (indicator) std::memcpy(g_frame.indicators, indicator, sizeof g_frame.indicators);
}

// Returns a copy made under the lock, so a reader never sees half of one report mixed with half of
// the next.
FrameData CopyFrameData() {
    std::lock_guard<std::mutex> g(g_frameMutex);
    return g_frame;
}

void ClearFrameData() {
    std::lock_guard<std::mutex> g(g_frameMutex);
    g_frame = FrameData{};
}

void StoreTrackPoint(const MapTrackPoint& point) {
    std::lock_guard<std::mutex> g(g_trackMutex);
    g_track = point;
}

MapTrackPoint LastTrackPoint() {
    std::lock_guard<std::mutex> g(g_trackMutex);
    return g_track;
}

void OnPlayerStatus(int code, int value) {
    // This table entry may be unset, hence the test. It is told of the code on the player's
    // thread, before the main window gets the message.
    if (LibraryEntryTable::zSetMainDlgPlayInfo) LibraryEntryTable::zSetMainDlgPlayInfo(code);
    Post(WM_QP_PLAYER_STATUS, static_cast<WPARAM>(code), static_cast<LPARAM>(value));
}

void OnPlayerData(uint32_t gopTime, const char* carId, const void* gps, const int32_t* gsensor,
                  float voltage, float speed, int temperature, const void* indicator, int, const void*,
                  int, int, int, int, int, int) {
    StoreFrameData(gopTime, carId, gps, gsensor, voltage, speed, temperature, indicator);
}

void OnPlayerDiskScan(int kind, const char*, int result) {
    Post(WM_QP_PLAYER_DISK_SCAN, static_cast<WPARAM>(kind), static_cast<LPARAM>(result));
}

void OnPlayerLinkEvent(int side, int code, int value, void* extra) {
    auto event = std::make_unique<LinkEvent>();
    event->side = side;
    event->code = code;
    event->value = value;
    event->extra = reinterpret_cast<intptr_t>(extra);
    // An index entry of the history side is copied now.
    if (side == 1 && code == 20 && extra) std::memcpy(event->entry, extra, sizeof event->entry);
    // Ownership of the event passes to PostOwned. With no window set, the event is freed here on
    // return.
    if (HWND wnd = g_playWindow.load()) PostOwned(wnd, WM_QP_PLAYER_LINK_EVENT, 0, std::move(event));
}

// The handler runs directly on the player's thread and its result goes back to the player. Without
// a handler the answer is 0.
int OnPlayerExtract(int kind, int value, const void* data, int length, const void* gopInfo) {
    if (ExtractHandler h = g_extractHandler.load()) return h(kind, value, data, length, gopInfo);
    return 0;
}

void OnPlayerError(int code, int error, int checked) {
    // Only a log line; the daily log takes its own lock.
    char line[96];
    // The fixed text takes 49 characters and three ints at most 33, so the line always fits.
    std::snprintf(line, sizeof line, "ErrorCode: %d; Windows ErrorCode: %d; CheckedValue: %d.", code, error,
                  checked);
    fleet::WriteDailyLog(platform::Utf8ToU16(line));
}

}  // namespace qpplay
