// The user messages of the main window (WM_USER+100 .. WM_USER+146), sent
// or posted by worker threads, library callbacks, child controls and
// dialogs so that the work on windows and the map page runs on the
// user-interface thread.
//
// Ownership:
//  - A sent message may carry a pointer to the sender's own data; the
//    handler reads it during the call only (except MAP_CAR_OFFLINE, whose
//    heap copy the handler frees).
//  - A posted message carries numbers or a heap object that the handler
//    frees (PostOwned / TakeOwned below). A car list row is never passed by
//    its address: a posted message names the row by its key, and the
//    handler looks the row up again, so a row deleted meanwhile is simply
//    not found.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/wintypes.h"
#include "platform/win/wnd.h"
// The sliders' numbers (WM_USER+100..+104 and +113) are the painted
// controls' own.
#include "ui/ui_messages.h"

enum : UINT {
    WM_QP_MAP_MARKER = WM_USER + 105,
    WM_QP_NET_LIVE_PLAY = WM_USER + 108,
    WM_QP_NET_RECORD_PLAY = WM_USER + 109,
    WM_QP_DVR_CONFIG = WM_USER + 110,
    WM_QP_NETHIS_CLOSED = WM_USER + 111,
    WM_QP_NETHIS_LINK_EVENT = WM_USER + 112,
    WM_QP_EXPORT_STATE = WM_USER + 114,
    WM_QP_EXPORT_PROGRESS = WM_USER + 115,
    WM_QP_SEEK_POSITION = WM_USER + 116,
    WM_QP_FIRMWARE_UPLOAD = WM_USER + 117,
    WM_QP_DELETE_CAR = WM_USER + 118,
    WM_QP_CAR_SELECTED = WM_USER + 119,
    WM_QP_DVR_OFFLINE = WM_USER + 120,
    WM_QP_IO_CONTROL = WM_USER + 121,
    WM_QP_GEOFENCE_SHOW = WM_USER + 123,
    WM_QP_GEOFENCE_EDITOR_CLOSED = WM_USER + 124,
    WM_QP_OPEN_LIVE_PLAY = WM_USER + 130,
    WM_QP_OPEN_HISTORY_PLAY = WM_USER + 131,
    WM_QP_MAP_READY = WM_USER + 140,
    WM_QP_REFRESH_MARKERS = WM_USER + 141,
    WM_QP_PLAY_DOWNLOADED = WM_USER + 143,
    WM_QP_NETHIS_STOPPED = WM_USER + 144,
    WM_QP_NETHIS_STOP = WM_USER + 145,
    WM_QP_SNAPSHOT_DONE = WM_USER + 146,
};

// The presence socket reports through the slider numbers: data on +100,
// link events on +101 (wparam 2 = its receiver failed; no slider action).
inline constexpr UINT kPresenceDataMsg = WM_QP_SLIDER_DRAG;
inline constexpr UINT kPresenceLinkMsg = WM_QP_SLIDER_MOVE;

// wparam of WM_QP_MAP_MARKER. Other values are ignored.
enum MapMarkerCode : WPARAM {
    MAP_CLEAR_TRACK = 1,
    MAP_ADD_TRACK_POINT = 2,
    MAP_CAR_ONLINE = 3,   // lparam: the sender's fleet::CarStatus, read during the call
    MAP_CLEAR_CARS = 4,
    MAP_CAR_OFFLINE = 5,  // lparam: a heap fleet::CarStatus, freed by the handler
};

// The key that names a car list row in a posted message; kNoCarRow stands
// for "no row" (a cleared selection).
using CarRowKey = WPARAM;
inline constexpr CarRowKey kNoCarRow = static_cast<CarRowKey>(-1);

// Posts a heap object that the handler takes over with TakeOwned. When the
// post fails (the window is gone) the object is freed here.
template <class T>
bool PostOwned(HWND wnd, UINT msg, WPARAM wparam, std::unique_ptr<T> object) {
    T* raw = object.release();
    if (::PostMessage(wnd, msg, wparam, reinterpret_cast<LPARAM>(raw))) return true;
    delete raw;
    return false;
}
template <class T>
std::unique_ptr<T> TakeOwned(LPARAM lparam) {
    return std::unique_ptr<T>(reinterpret_cast<T*>(lparam));
}
