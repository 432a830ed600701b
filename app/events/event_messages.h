// The main window's user messages that the event handlers and the car list
// send or post, under the short names this folder uses. The values come from
// the main window's message header; nothing is defined twice.
#pragma once

#include "appcore/user_messages.h"

namespace qpevents {

enum : UINT {
    kMsgMapMarker = WM_QP_MAP_MARKER,
    kMsgNetLivePlay = WM_QP_NET_LIVE_PLAY,
    kMsgNetRecordPlay = WM_QP_NET_RECORD_PLAY,
    kMsgFirmwareUpload = WM_QP_FIRMWARE_UPLOAD,
    kMsgDeleteCar = WM_QP_DELETE_CAR,
    kMsgCarSelected = WM_QP_CAR_SELECTED,
    kMsgDvrOffline = WM_QP_DVR_OFFLINE,
    kMsgIoControl = WM_QP_IO_CONTROL,
    kMsgDvrConfig = WM_QP_DVR_CONFIG,
    kMsgGeofenceShow = WM_QP_GEOFENCE_SHOW,
    kMsgRefreshMarkers = WM_QP_REFRESH_MARKERS,
};

// wparam of the map-marker message.
enum : WPARAM {
    kMapCarOnline = MAP_CAR_ONLINE,    // lparam: the sender's fleet::CarStatus, read during the call
    kMapCarOffline = MAP_CAR_OFFLINE,  // lparam: a heap fleet::CarStatus the handler frees
};

// Posted car-list messages name their row by this key (wparam), never by
// the row's address: the handler looks the row up again with
// GetCarRowByKey, so a row deleted meanwhile is simply not found.
using ::CarRowKey;
using ::kNoCarRow;

}  // namespace qpevents
