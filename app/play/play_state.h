// The play state of the main window and what the player's callbacks hand
// to it. The callbacks run on the player's threads: they store under a lock
// or in atomics and post to the main window, which runs every step that
// touches a window or the play state's order on its own thread. Nothing
// here ever waits for the user-interface thread, so the window may wait in
// the player (a release, a stop) without a deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "linkproto/net_play_param.h"
#include "platform/win/wintypes.h"

// Messages the player's callbacks and the play threads post to the main
// window (a range of the window's own, apart from the shared user messages).
enum : UINT {
    WM_QP_PLAYER_STATUS = WM_APP + 0x230,  // wparam code, lparam value
    WM_QP_PLAYER_DISK_SCAN,                // wparam kind, lparam result
    WM_QP_PLAYER_LINK_EVENT,               // lparam: a heap LinkEvent, freed by the handler
    WM_QP_PLAYER_ERROR,                    // nothing: the callback writes its log line itself
    WM_QP_PLAY_INFO,                       // the play-information views queued by PlayInfoThread
    WM_QP_PLAY_PROGRESS,                   // wparam timeline position 0..100
    WM_QP_AUTO_REPLAY,                     // internal: the replay's delay ended
};

namespace qpplay {

// What to do once the open source reports closed.
enum PendingActionCode : int {
    PENDING_NONE = 0,
    PENDING_OPEN_FILE = 3,
    PENDING_OPEN_HDD = 4,
    PENDING_OPEN_SD = 5,
    PENDING_CLOSE_WINDOW = 7,
};

// The main window's play state (MainPlayState::PlayState).
enum PlayStateCode : int {
    PLAY_IDLE = 0,
    PLAY_OPENED = 1,
    PLAY_PLAYING = 2,
    PLAY_PAUSED = 3,
    PLAY_FAST = 4,
};

// The car of the current network play.
struct PlayTarget {
    uint8_t mac[6] = {};
    char name[32] = {};
    NetPlayParam param{};
};

// The main window's play state, in one place: the state itself, the action
// that waits for a close, the link mode of the live play and the flags
// around them. Written on the user-interface thread (the callbacks' work is
// carried there); atomics because the play threads and the network play's
// preparation read them without a lock.
struct MainPlayState {
    std::atomic<int> PlayState{PLAY_IDLE};         // PlayStateCode
    std::atomic<int> PendingAction{PENDING_NONE};  // PendingActionCode
    std::atomic<int> NetPlayKind{0};
    std::atomic<bool> stopCloseSent{false};
    std::atomic<bool> closeAfterStop{false};
    std::atomic<bool> autoReplayArmed{false};
    std::atomic<bool> netPlayStarting{false};
    std::atomic<bool> netPlayOpened{false};
    std::atomic<bool> playStarted{false};
    std::atomic<bool> fileOpenAllowed{true};
    std::atomic<int> pendingSeek{0};
    std::atomic<int64_t> pendingSeekPos{0};
    std::atomic<bool> seekDone{false};
    std::atomic<bool> clearDisplays{false};
    std::atomic<int> requestKind{0};
    std::atomic<int> ffLevel{0}, fbLevel{0};
    std::atomic<int> splitIndex{0};
    // The view controls' state.
    std::atomic<bool> sliderDragging{false};
    std::atomic<int> hoverPosition{1};
    std::atomic<int> audioChannel{0};
    std::atomic<bool> recordIdle{true};
    // User-interface thread only.
    PlayTarget CurrentTarget;
    std::u16string recordFilePath;  // the .dvr chosen last
    std::u16string recordBasePath;  // base name of the current stream recording
    std::u16string snapshotPath;    // the file of the last snapshot
};

// The last displayed frame's data (OnPlayerData), read by PlayInfoThread.
struct FrameData {
    uint32_t frameTime = 0;
    char carText[17] = {};
    char gps[28] = {};
    int32_t gsensor[3] = {255, 0, 0};
    float voltage = -1.0f;
    float speed = -1.0f;
    int temperature = 255;
    uint8_t indicators[12] = {};
};
void StoreFrameData(uint32_t gopTime, const char* carId, const void* gps, const int32_t* gsensor,
                    float voltage, float speed, int temperature, const void* indicator);
FrameData CopyFrameData();
void ClearFrameData();

// The next point of the played car's map track: filled before
// WM_QP_MAP_MARKER with MAP_ADD_TRACK_POINT is posted, read by the map.
struct MapTrackPoint {
    std::u16string key, time, latitude, longitude;
};
void StoreTrackPoint(const MapTrackPoint& point);
MapTrackPoint LastTrackPoint();

// The main window the callbacks post to (null: nothing is posted).
void SetPlayWindow(HWND wnd);
HWND PlayWindow();

// The player's callbacks, handed to zInit in this order.
void OnPlayerStatus(int code, int value);
void OnPlayerData(uint32_t gopTime, const char* carId, const void* gps, const int32_t* gsensor,
                  float voltage, float speed, int temperature, const void* indicator, int tyreCount,
                  const void* tyre, int layout1, int layout2, int layout3, int section1, int section2,
                  int section3);
void OnPlayerDiskScan(int kind, const char* path, int result);
void OnPlayerLinkEvent(int side, int code, int value, void* extra);
int OnPlayerExtract(int kind, int value, const void* data, int length, const void* gopInfo);
void OnPlayerError(int code, int error, int checked);

// The export driver's handler of extraction reports (none: reports are
// answered with 0). Set before an export starts.
using ExtractHandler = int (*)(int kind, int value, const void* data, int length, const void* gopInfo);
void SetExtractHandler(ExtractHandler handler);

// A link event carried to the main window. The history side's index entry
// is copied: its pointer lives only during the callback.
struct LinkEvent {
    int side = 0, code = 0, value = 0;
    intptr_t extra = 0;
    uint8_t entry[16] = {};
};

}  // namespace qpplay
