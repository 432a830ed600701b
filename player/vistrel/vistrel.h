// Vistrel, the player library: the code tables, callback types, records and
// the exported functions the program binds by name. Every export is a plain
// C function; nothing is thrown across the boundary. Pointers that travel
// in callback arguments are pointer-sized.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linkproto/net_play_param.h"
#include "player/stream_events.h"
#include "media/gop_format.h"
#include "player/rawdisk/raw_index.h"

#if defined(VISTREL_BUILD)
#define VISTREL_API extern "C" __attribute__((visibility("default")))
#else
#define VISTREL_API extern "C"
#endif

// The play commands of zPlayMSG.
enum PlayCommand : int {
    PLAYCMD_CLOSE = 0,
    PLAYCMD_PLAY = 1,
    PLAYCMD_PAUSE = 2,
    PLAYCMD_NEXT = 3,
    PLAYCMD_PREV = 4,
    PLAYCMD_FF = 5,
    PLAYCMD_FB = 6,
    PLAYCMD_SEEK = 7,
    PLAYCMD_STOP = 8,
    PLAYCMD_SNAPSHOT = 9,
    PLAYCMD_BUFFER_READY = 10,
    PLAYCMD_JUMP = 11,
    PLAYCMD_STOP_CLOSE = 12,
    PLAYCMD_CLEAR_QUEUE = 13,
};

// First argument of StatusProc: even codes failed or refused, odd done.
enum PlayStatus : int {
    PS_END_OF_SOURCE = 0,  // also the result of CLEAR_QUEUE
    PS_BUFFERING = 1,
    PS_READ_FAILED = 2,
    PS_CLOSE_FAILED = 4,
    PS_CLOSED = 5,
    PS_PLAY_FAILED = 6,
    PS_PLAYING = 7,
    PS_PAUSE_REFUSED = 8,
    PS_PAUSED = 9,
    PS_NEXT_REFUSED = 10,
    PS_NEXT_DONE = 11,
    PS_PREV_REFUSED = 12,
    PS_PREV_DONE = 13,
    PS_FF_REFUSED = 14,
    PS_FF_DONE = 15,
    PS_FB_REFUSED = 16,
    PS_FB_DONE = 17,
    PS_SEEK_FAILED = 18,
    PS_SEEK_DONE = 19,
    PS_STOP_FAILED = 20,
    PS_STOPPED = 21,
    PS_SNAPSHOT_REFUSED = 22,
    PS_SNAPSHOT_DONE = 23,
    PS_CHANNEL_FAILED = 24,
    PS_JUMP_STORED = 25,
    PS_NET_GOP = 27,
};

// First argument of MessageProc.
enum PlayerMessage : int {
    PM_AUDIO_FORMAT_FAILED = 40001,
    PM_PLAY_READER_FAILED = 40004,
    PM_PLAY_DISPLAY_FAILED = 40005,
    PM_PLAY_NET_READER_FAILED = 40006,
    PM_PLAY_NET_STOPPED_READER_FAILED = 40008,
    PM_PLAY_NET_STOPPED_DISPLAY_FAILED = 40009,
    PM_AUDIO_FORMAT_WHILE_OPEN = 40010,
    PM_AUDIO_NO_DEVICE = 40013,
    PM_AUDIO_OPEN_FAILED = 40014,
    PM_CLOSE_REFUSED = 40016,
    PM_CLOSE_NOTHING_OPEN = 40017,
    PM_CLOSE_UNKNOWN_TYPE = 40018,
    PM_CLOSE_FAILED = 40019,
    PM_CLOSE_DVR_FAILED = 40020,
    PM_CLOSE_INX_FAILED = 40021,
    PM_PAUSE_NETWORK = 40022,
    PM_PAUSE_NOT_PLAYING = 40024,
    PM_NEXT_NETWORK = 40025,
    PM_NEXT_NOT_PAUSED = 40026,
    PM_PREV_NETWORK = 40028,
    PM_PREV_NOT_PAUSED = 40029,
    PM_FF_NETWORK = 40031,
    PM_FF_LEVEL = 40032,
    PM_FF_STATE = 40035,
    PM_FB_NETWORK = 40036,
    PM_FB_LEVEL = 40037,
    PM_FB_STATE = 40038,
    PM_SEEK_NETWORK = 40039,
    PM_SEEK_NO_LENGTH = 40040,
    PM_SEEK_OUT_OF_RANGE = 40041,
    PM_SEEK_NOTHING_OPEN = 40042,
    PM_SEEK_FAILED_IDLE = 40043,
    PM_SEEK_FAILED_PLAYING = 40044,
    PM_SEEK_DISPLAY_FAILED = 40047,
    PM_SOURCE_SEEK_NOTHING_OPEN = 40048,
    PM_SOURCE_SEEK_NETWORK = 40049,
    PM_FILE_SEEK_NOT_OPEN = 40050,
    PM_FILE_SEEK_BEYOND_END = 40051,
    PM_FILE_SEEK_FAILED = 40052,
    PM_DISK_POSITION = 40053,
    PM_CARD_POSITION = 40054,
    PM_STOP_NOT_PLAYING = 40055,
    PM_SNAPSHOT_NOTHING_OPEN = 40056,
    PM_SNAPSHOT_NO_CHANNELS = 40057,
};

// Second argument of StreamEventProc: see player/stream_events.h.


// First argument of ExtractProc.
enum ExtractKind : int {
    EXTRACT_INDEX = 0,      // value 1 with the range's header, then percent with each entry
    EXTRACT_GOP = 1,        // value percent, one GOP and its GopInfo
    EXTRACT_DONE = 2,
    EXTRACT_STOPPED = 3,
    EXTRACT_OPEN_FAILED = -1,
    EXTRACT_GOP_UNREADABLE = -2,
    EXTRACT_FAILED = -3,
};

// Result of zTellOpenedType.
enum SourceType : int {
    SOURCE_NONE = -1,
    SOURCE_RECORDING = 0,
    SOURCE_HARD_DISK = 1,
    SOURCE_SD_CARD = 2,
    SOURCE_LIVE = 3,
    SOURCE_HISTORY = 4,
};

// The player's own play state (zTellStatusType).
enum EngineState : int {
    ENGINE_OPENED = 0,
    ENGINE_PLAYING = 1,
    ENGINE_PAUSED = 2,
    ENGINE_FAST_FORWARD = 3,
    ENGINE_FAST_BACKWARD = 4,
    ENGINE_STOPPING = 5,
};

// DiskScanProc results (third argument; the first is 1 hard disk, 2 SD card).
enum DiskScanResult : int {
    DISK_FOUND_NOT_OPENED = 0,
    DISK_OPENED = 1,
    DISK_REMOVED = 2,
};

// Index records as the index queries fill them (16 bytes each, 128 for the
// quick index): the player's own records, so that code working with both
// the exports and the sources sees one type for each.
using player::TimeInxHd;    // word 0 tag, words 1-2 first and last entry
using player::TimeInxUnit;  // time, word as stored, position (u64)
using player::EvtInxHd;
using player::EvtInxUnit;
using player::QuickInxHd;
using player::QuickInxUnit;
static_assert(sizeof(TimeInxHd) == 16 && sizeof(TimeInxUnit) == 16);
static_assert(sizeof(QuickInxHd) == 128 && sizeof(QuickInxUnit) == 128);

// Callbacks. All run on the player's threads; none may call zRelease.
typedef void (*StatusProc)(int status, int value);
// Sixteen arguments taken from the shown GOP's side data at entry 0:
// time, car id, GPS entry (28 bytes), G-sensor (3 x i32), voltage, speed,
// temperature, indicator entry (12 bytes), tyre sensor count, first tyre
// entry, tyre layout codes (3), tyre section states (3). Absent values are
// null pointers, -1.0, 255 and -1. The pointers are valid during the call.
typedef void (*FrameProc)(uint32_t gopTime, const char* carId, const void* gps,
                          const int32_t* gsensor, float voltage, float speed, int temperature,
                          const void* indicator, int tyreCount, const void* tyre, int layout1,
                          int layout2, int layout3, int section1, int section2, int section3);
typedef void (*DiskScanProc)(int kind, const char* path, int result);
typedef void (*StreamEventProc)(int side, int event, int value, void* extra);
// gopInfo is a const player::GopInfo* for kind 1, else null.
typedef int (*ExtractProc)(int kind, int value, const void* data, int length, const void* gopInfo);
typedef void (*MessageProc)(int message, int error, int checked);
// The transport event callback a connector hands to the link it makes.
typedef int (*VistrelTcpEventProc)(int side, int socket, char* data, int length, int event);
// Makes a network link to a DVR on the player's behalf (the link library's
// NAT connect): MAC, car id, mode, event callback, out link kind, out
// transport error, out error code, play parameters; the link or -1.
typedef int (*ConnectorProc)(const uint8_t* mac, const char* carId, uint8_t mode,
                             VistrelTcpEventProc proc, int* linkKind, int* transportError,
                             int* errorCode, NetPlayParam param);

// Initialisation and release.
VISTREL_API bool zInit(void* videoWindow, StatusProc status, FrameProc frame, DiskScanProc diskScan,
                       StreamEventProc streamEvent, ExtractProc extract, MessageProc message);
VISTREL_API bool zRelease();
VISTREL_API int VistrelInfo(char* version, char* buildTime, char* buildDate);

// Opening.
VISTREL_API bool zOpen(int type, const char* path1, const char* path2, int a, int b);
VISTREL_API bool zOpenEx(NetPlayParam param, int linkMode, int runMode, const uint8_t* deviceMac,
                         const char* deviceName, ConnectorProc connector);
VISTREL_API bool zOpenRx(const uint8_t* deviceMac, const void* request, const char* dvrAddress,
                         int runMode, int linkChoice, ConnectorProc connector);

// Commands and state.
VISTREL_API bool zPlayMSG(int command, intptr_t p1, int p2, int p3, const char* text);
VISTREL_API int zTellStatusType();
VISTREL_API void zSetPlayStatus(int state);
VISTREL_API void zSetMainDlgPlayInfo(int value);
VISTREL_API int zTellOpenedType();
VISTREL_API int zTellGopVersion();

// Queries of the open source.
VISTREL_API int zTellScreenNum();
VISTREL_API int zTellSampleRate();
VISTREL_API int zTellSampleBits();
VISTREL_API int zTellCarId(char* buffer);
VISTREL_API int64_t zTellp();
VISTREL_API int64_t zTellTotalLen();
VISTREL_API int zTellBegTime();
VISTREL_API int zTellEndTime();
VISTREL_API bool zTellTimeInxHd(TimeInxHd* out);
VISTREL_API bool zTellTimeInxUnit(int n, TimeInxUnit* out);
VISTREL_API bool zTellEvtInxHd(EvtInxHd* out);
VISTREL_API bool zTellEvtInxUnit(int n, EvtInxUnit* out);
VISTREL_API bool zTellQuickInxHd(QuickInxHd* out);
VISTREL_API bool zTellQuickInxUnit(int n, QuickInxUnit* out);
VISTREL_API bool zGetGPSData(int from, int to, char* latitude, char* longitude);

// Display.
VISTREL_API int zTellFullScreenIdx();
VISTREL_API bool zSetFullScreen(int index);
VISTREL_API int zTellDivStatus();
VISTREL_API bool zSetDivStatus(int code);
VISTREL_API bool zDisplayOsd(bool on);

// Audio.
VISTREL_API bool zOpenVoice();
VISTREL_API void zCloseVoice();
VISTREL_API bool zSetVoiceVolume(int volume);
VISTREL_API bool zTellVoiceVolume(int* volume);
VISTREL_API bool zSetAudioChannel(int channel);
VISTREL_API bool zSetAudioType(int channel);

// Recording, extraction, history.
VISTREL_API bool zSetRecord(const char* baseName, bool on);
VISTREL_API int zStartExtract(int startLow, int startHigh, int endLow, int endHigh);
VISTREL_API int zStopExtract();
VISTREL_API bool zDownload(int firstEntry, int endEntry, const char* dataPath, const char* indexPath,
                           int option, bool preview);
VISTREL_API int zStopDownload();
VISTREL_API void zSetSendRequestInxHdMode(int mode);
VISTREL_API void zClearGopQueue();
