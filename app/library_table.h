// LibraryEntryTable: the program's only way into its four libraries. The
// player (Vistrel), export (Cadrillo), network (Halcyra) and talkback and
// upload (Sonvari) libraries are loaded with dlopen from the program folder
// by absolute path, and every export the program uses is looked up by name
// into one process-wide pointer of the export's own name and signature.
//
// Binding runs on the user-interface thread before any thread that calls a
// library exists; unbinding after those threads and the libraries' own work
// have stopped. The table is read without locks.
#pragma once

#include <cstdint>
#include <string>

#include "player/vistrel/vistrel.h"
#include "exportlib/cadrillo_api.h"
#include "linklib/halcyra/halcyra.h"
#include "talkback/sonvari.h"

// Exports in binding order. Binding stops at the first one missing.
#define QP_VISTREL_EXPORTS(X)                                                                  \
    X(VistrelInfo) X(zInit) X(zRelease) X(zOpen) X(zOpenEx) X(zOpenRx)                         \
    X(zSetSendRequestInxHdMode) X(zSetPlayStatus) X(zClearGopQueue) X(zDownload)               \
    X(zStopDownload) X(zTellOpenedType) X(zTellGopVersion) X(zTellStatusType) X(zPlayMSG)      \
    X(zTellScreenNum) X(zTellSampleRate) X(zTellSampleBits) X(zTellFullScreenIdx)              \
    X(zSetFullScreen) X(zTellDivStatus) X(zSetDivStatus) X(zTellCarId) X(zOpenVoice)           \
    X(zCloseVoice) X(zSetVoiceVolume) X(zTellVoiceVolume) X(zSetAudioChannel) X(zTellp)        \
    X(zTellTotalLen) X(zTellBegTime) X(zTellEndTime) X(zStartExtract) X(zStopExtract)          \
    X(zTellTimeInxHd) X(zTellTimeInxUnit) X(zTellEvtInxHd) X(zTellEvtInxUnit)                  \
    X(zTellQuickInxHd) X(zTellQuickInxUnit) X(zSetRecord) X(zGetGPSData)                       \
    X(zSetMainDlgPlayInfo) X(zDisplayOsd) X(zSetAudioType)

#define QP_CADRILLO_EXPORTS(X) \
    X(zExtractInfo) X(zExtractPre) X(zExtractWrite) X(zExtractFin) X(zIsExtractOpened)

// The library's zUpDataCarListBuf is not bound: the program never calls it.
#define QP_HALCYRA_EXPORTS(X)                                                                  \
    X(HalcyraInfo) X(zInitServer) X(zUninitServer) X(zLogin) X(zLogout) X(zNatReady)           \
    X(zByPass) X(zByPassReq) X(zRconnectReq) X(zNatConnect) X(zSendGeoFenceEventToPcClient)    \
    X(zSetVideoEvent) X(zSetVideoProc) X(zSetGroupList) X(zInitAPNs) X(zConnectAPNs)           \
    X(zDisconnectAPNs) X(zInitAPNsFeedback) X(zConnectAPNsFeedback)                            \
    X(zDisconnectAPNsFeedback) X(zGetInactiveTokenList) X(zGCMPush) X(zAPNPush)                \
    X(zGetDeviceInfo) X(zSetDeviceCtrl) X(zSetPushOptions) X(zSetPushSettings) X(zPushLastError)

#define QP_SONVARI_EXPORTS(X)                                                                  \
    X(zUploadAudioInfo) X(zUploadAudioInit) X(zUploadAudioRelease) X(zUploadAudioStart)        \
    X(zUploadAudioStop) X(zUploadFile)

namespace LibraryEntryTable {
#define QP_DECLARE_ENTRY(name) extern decltype(&::name) name;
QP_VISTREL_EXPORTS(QP_DECLARE_ENTRY)
QP_HALCYRA_EXPORTS(QP_DECLARE_ENTRY)
QP_SONVARI_EXPORTS(QP_DECLARE_ENTRY)
#undef QP_DECLARE_ENTRY
// The export library's header names the pointer types only.
extern zExtractInfoFn zExtractInfo;
extern zExtractPreFn zExtractPre;
extern zExtractWriteFn zExtractWrite;
extern zExtractFinFn zExtractFin;
extern zIsExtractOpenedFn zIsExtractOpened;
}  // namespace LibraryEntryTable

// Library file names inside the program folder.
inline constexpr char kVistrelFile[] = "libVistrel.so";
inline constexpr char kCadrilloFile[] = "libCadrillo.so";
inline constexpr char kHalcyraFile[] = "libHalcyra.so";
inline constexpr char kSonvariFile[] = "libSonvari.so";

// Binders: true when every export of the library was found. A second call
// returns false and changes nothing. A missing export leaves the earlier
// pointers set and the library loaded (the unbinder frees it).
bool InitVistrelLib();
bool InitzExtractLib();
bool InitHalcyraLib();
bool InitSonvariLib();

// Unbinders: free the library when loaded and clear all its pointers.
void FreezExtractLib();
void FreeHalcyraLib();
void FreeSonvariLib();

// Whether a library's module is loaded (for checks at shut-down and tests).
bool VistrelLoaded();
bool CadrilloLoaded();
bool HalcyraLoaded();
bool SonvariLoaded();

// Thin callers shared by several parts of the program.
bool CallExtractPre(const exportlib::ExtractParam& plan);
bool OpenNetPlay(const NetPlayParam& param, int netPlayKind, const uint8_t* mac6,
                 const char* name32);
bool PlayMsg(int command, intptr_t p1, int p2, int p3, const char* text);
// The connector handed to the player with its network opens: passes its
// arguments unchanged to the network library's NAT connect. Runs on the
// player's thread; -1 while the network library is not bound.
int NatConnectRelay(const uint8_t* mac, const char* carId, uint8_t mode, VistrelTcpEventProc proc,
                    int* linkKind, int* transportError, int* errorCode, NetPlayParam param);
