// The main window's user messages that the event handlers and the car list
// send or post. These values are the main window's own (WM_USER+100 ..
// WM_USER+146); they are repeated here only until the program's message
// header is committed, after which this file includes it instead.
#pragma once

#include "platform/win/afxwin.h"

#include <cstdint>

namespace qpevents {

enum : UINT {
    kMsgMapMarker = WM_USER + 105,       // WM_QP_MAP_MARKER
    kMsgNetLivePlay = WM_USER + 108,     // WM_QP_NET_LIVE_PLAY
    kMsgNetRecordPlay = WM_USER + 109,   // WM_QP_NET_RECORD_PLAY
    kMsgFirmwareUpload = WM_USER + 117,  // WM_QP_FIRMWARE_UPLOAD
    kMsgDeleteCar = WM_USER + 118,       // WM_QP_DELETE_CAR
    kMsgCarSelected = WM_USER + 119,     // WM_QP_CAR_SELECTED
    kMsgDvrOffline = WM_USER + 120,      // WM_QP_DVR_OFFLINE
    kMsgIoControl = WM_USER + 121,       // WM_QP_IO_CONTROL
    kMsgGeofenceShow = WM_USER + 123,    // WM_QP_GEOFENCE_SHOW
    kMsgRefreshMarkers = WM_USER + 141,  // WM_QP_REFRESH_MARKERS
};

// wparam of the map-marker message.
enum : WPARAM {
    kMapCarOnline = 3,   // lparam: the sender's 108-byte record, read during the call
    kMapCarOffline = 5,  // lparam: a heap copy (new uint8_t[108]) the handler frees
};

// Posted car-list messages name their row by this key (wparam), never by
// the row's address: the handler looks the row up again with
// GetCarRowByKey, so a row deleted meanwhile is simply not found.
using CarRowKey = WPARAM;
inline constexpr CarRowKey kNoCarRow = static_cast<CarRowKey>(-1);

}  // namespace qpevents
