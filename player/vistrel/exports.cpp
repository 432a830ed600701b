// The exported functions of the player library. Each one works on the one
// engine of the library and lets nothing escape across the boundary.
#include <cstring>
#include <string>

#include "player/vistrel/player_engine.h"
#include "player/vistrel/vistrel.h"
#ifdef VISTREL_WINDOW_SINKS
#include "player/display/media_out.h"
#endif

using vistrel::Engine;

namespace {
// Runs f and turns any exception into the failure value. T is deduced from that value and f's
// result is converted to it, so a 64-bit answer needs Guard<int64_t>: a plain -1 would make T an
// int and cut the position to 32 bits.
template <typename T, typename F>
T Guard(T failure, F&& f) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}
template <typename F>
void GuardVoid(F&& f) {
    try {
        f();
    } catch (...) {
    }
}
// Writes exactly 19 bytes, so a non-null out must have room for them: strncpy fills up to 18 with
// zeros when the text is shorter, and the last byte ends a longer one. "5.7" gives 3 characters
// and 16 zero bytes.
void CopyText(char* out, const char* text) {
    if (out == nullptr) return;
    std::strncpy(out, text, 18);
    out[18] = '\0';
}
}  // namespace

VISTREL_API bool zInit(void* videoWindow, StatusProc status, FrameProc frame, DiskScanProc diskScan,
                       StreamEventProc streamEvent, ExtractProc extract, MessageProc message) {
    return Guard(false, [&] {
#ifdef VISTREL_WINDOW_SINKS
        // A video window that is a widget of the program gets the real
        // display and sound output in place of the headless ones (once:
        // later inits keep them). Any other handle keeps the headless ones.
        if (media::IsWidget(videoWindow) && dynamic_cast<vistrel::HeadlessDisplay*>(Engine().Display().get())) {
            // Both sinks are swapped in before Init runs below with the same window. The cast
            // above also stops a later init from replacing a display that is already real.
            Engine().SetDisplay(std::make_shared<display::WindowDisplaySink>());
            Engine().SetAudio(std::make_shared<display::SoundOutSink>());
        }
#endif
        return Engine().Init(videoWindow, status, frame, diskScan, streamEvent, extract, message);
    });
}

VISTREL_API bool zRelease() {
    // An exception during the release still answers true.
    return Guard(true, [] { return Engine().Release(); });
}

VISTREL_API int VistrelInfo(char* version, char* buildTime, char* buildDate) {
    CopyText(version, "5.7");
    CopyText(buildTime, "09:55:08");
    CopyText(buildDate, "Sep  5 2018");
    return 0;
}

// The last two arguments are accepted but not used.
VISTREL_API bool zOpen(int type, const char* path1, const char* path2, int, int) {
    return Guard(false, [&] { return Engine().Open(type, path1, path2); });
}

VISTREL_API bool zOpenEx(NetPlayParam param, int linkMode, int runMode, const uint8_t* deviceMac,
                         const char* deviceName, ConnectorProc connector) {
    return Guard(false, [&] {
        return Engine().OpenLive(param, linkMode, runMode, deviceMac, deviceName, connector);
    });
}

// request: the device name, a text of at most 32 bytes; it ends at its
// first zero byte, and nothing after that is read.
VISTREL_API bool zOpenRx(const uint8_t* deviceMac, const void* request, const char* dvrAddress,
                         int runMode, int linkChoice, ConnectorProc connector) {
    return Guard(false, [&] {
        // One byte more than the longest name, all zero, so the copy below is ended even when the
        // request has 32 bytes and no zero among them. strnlen stops at 32 and keeps the copy from
        // reading further; a null request leaves an empty name.
        char name[33] = {};
        if (request != nullptr) {
            const char* text = static_cast<const char*>(request);
            std::memcpy(name, text, strnlen(text, 32));
        }
        return Engine().OpenHistory(deviceMac, name, dvrAddress, runMode, linkChoice, connector);
    });
}

VISTREL_API bool zPlayMSG(int command, intptr_t p1, int p2, int p3, const char* text) {
    // The call only posts the command: the arguments are packed into a Command that is moved to
    // the engine. An exception on the way answers true.
    return Guard(true, [&] {
        vistrel::Command c;
        c.code = command;
        c.p1 = p1;
        c.p2 = p2;
        c.p3 = p3;
        // hasText keeps a null text apart from an empty one; both would leave c.text empty. A null
        // pointer must not be assigned to a string either.
        if (text != nullptr) {
            c.text = text;
            c.hasText = true;
        }
        // The capture rectangle is read now: the caller's memory need not
        // outlive the call.
        if (command == PLAYCMD_SNAPSHOT && p1 != 0)
            std::memcpy(c.rect, reinterpret_cast<const int32_t*>(p1), sizeof c.rect);
        return Engine().Post(std::move(c));
    });
}

VISTREL_API int zTellStatusType() { return Engine().State(); }
VISTREL_API void zSetPlayStatus(int state) { Engine().SetState(state); }
VISTREL_API void zSetMainDlgPlayInfo(int) {}
VISTREL_API int zTellOpenedType() { return Engine().Source().Type(); }
VISTREL_API int zTellGopVersion() { return Engine().GopVersion(); }

VISTREL_API int zTellScreenNum() {
    // A disk source answers -1 as well while no disk is open, so -1 does not by itself mean an
    // exception.
    return Guard(-1, [] { return Engine().Source().ChannelCount(); });
}
VISTREL_API int zTellSampleRate() { return Engine().SampleRate(); }
VISTREL_API int zTellSampleBits() { return Engine().SampleBits(); }

VISTREL_API int zTellCarId(char* buffer) {
    return Guard(-1, [&] {
        // Refused for sources that are not recordings, and before anything is written: on every -1
        // the caller's buffer is left as it was.
        if (buffer == nullptr || !Engine().Source().IsRecording()) return -1;
        // The id is fetched into a local array first, so a failed CarId cannot leave half an id
        // with the caller.
        char id[16] = {};
        if (Engine().Source().CarId(id) != 0) return -1;
        // The caller must provide 16 bytes. The last one is overwritten with zero, so at most 15
        // characters of the id come through.
        std::memcpy(buffer, id, 16);
        buffer[15] = '\0';
        return 0;
    });
}

VISTREL_API int64_t zTellp() { return Guard<int64_t>(-1, [] { return Engine().Source().Tell(); }); }
VISTREL_API int64_t zTellTotalLen() {
    return Guard<int64_t>(-1, [] { return Engine().Source().TotalLength(); });
}
// A disk source gives 0 until its disk has opened, which differs from the -1 given for an
// exception.
VISTREL_API int zTellBegTime() { return Guard(-1, [] { return Engine().Source().BeginTime(); }); }
VISTREL_API int zTellEndTime() { return Guard(-1, [] { return Engine().Source().EndTime(); }); }

// The index calls below are plain forwards; with a disk source they answer false until the disk
// has opened.
VISTREL_API bool zTellTimeInxHd(TimeInxHd* out) {
    return Guard(false, [&] { return Engine().Source().TimeIndexHead(out); });
}
VISTREL_API bool zTellTimeInxUnit(int n, TimeInxUnit* out) {
    return Guard(false, [&] { return Engine().Source().TimeIndexEntry(n, out); });
}
VISTREL_API bool zTellEvtInxHd(EvtInxHd* out) {
    return Guard(false, [&] { return Engine().Source().EventIndexHead(out); });
}
VISTREL_API bool zTellEvtInxUnit(int n, EvtInxUnit* out) {
    return Guard(false, [&] { return Engine().Source().EventIndexEntry(n, out); });
}
VISTREL_API bool zTellQuickInxHd(QuickInxHd* out) {
    return Guard(false, [&] { return Engine().Source().QuickIndexHead(out); });
}
VISTREL_API bool zTellQuickInxUnit(int n, QuickInxUnit* out) {
    return Guard(false, [&] { return Engine().Source().QuickIndexEntry(n, out); });
}

VISTREL_API bool zGetGPSData(int from, int to, char* latitude, char* longitude) {
    return Guard(false, [&] { return Engine().GetGpsData(from, to, latitude, longitude); });
}

VISTREL_API int zTellFullScreenIdx() { return Guard(-1, [] { return Engine().FullScreenIndex(); }); }
VISTREL_API bool zSetFullScreen(int index) {
    return Guard(false, [&] { return Engine().SetFullScreen(index); });
}
VISTREL_API int zTellDivStatus() { return Guard(-1, [] { return Engine().DivStatus(); }); }
VISTREL_API bool zSetDivStatus(int code) {
    return Guard(false, [&] { return Engine().SetDivStatus(code); });
}
VISTREL_API bool zDisplayOsd(bool on) { return Guard(false, [&] { return Engine().DisplayOsd(on); }); }

VISTREL_API bool zOpenVoice() { return Engine().OpenVoice(); }
VISTREL_API void zCloseVoice() { Engine().CloseVoice(); }
VISTREL_API bool zSetVoiceVolume(int volume) { return Engine().SetVoiceVolume(volume); }
VISTREL_API bool zTellVoiceVolume(int* volume) { return Engine().TellVoiceVolume(volume); }
VISTREL_API bool zSetAudioChannel(int channel) {
    Engine().SetAudioChannel(channel);
    return true;
}
// Sets the same channel as zSetAudioChannel, but with a wait of 100 ms on either side, so the
// caller is held for both waits.
VISTREL_API bool zSetAudioType(int channel) {
    Engine().SleepMs(100);
    Engine().SetAudioChannel(channel);
    Engine().SleepMs(100);
    return true;
}

VISTREL_API bool zSetRecord(const char* baseName, bool on) {
    return Guard(false, [&] { return Engine().SetRecord(baseName, on); });
}

VISTREL_API int zStartExtract(int startLow, int startHigh, int endLow, int endHigh) {
    return Guard(-1, [&] {
        // Each half goes through uint32_t first, because a negative int widened directly would
        // fill the upper 32 bits with ones. startHigh 1 and startLow -1 give 0x1FFFFFFFF, that is
        // 8589934591; without the inner cast the low half would swamp the high one.
        const uint64_t start = uint64_t(uint32_t(startHigh)) << 32 | uint32_t(startLow);
        const uint64_t end = uint64_t(uint32_t(endHigh)) << 32 | uint32_t(endLow);
        return Engine().Source().StartExtract(start, end);
    });
}
// An exception answers 0 here, unlike the -1 of zStartExtract.
VISTREL_API int zStopExtract() { return Guard(0, [] { return Engine().Source().StopExtract(); }); }

// Downloads and the controls below work on an open history source only.
VISTREL_API bool zDownload(int firstEntry, int endEntry, const char* dataPath, const char* indexPath,
                           int option, bool preview) {
    return Guard(false, [&] {
        // The source takes both paths as std::string, which must not be built from a null pointer.
        if (dataPath == nullptr || indexPath == nullptr) return false;
        // The source's result code is turned into a bool: 0 is success, any other value false.
        return Engine().Source().Download(firstEntry, endEntry, dataPath, indexPath, option, preview) == 0;
    });
}
VISTREL_API int zStopDownload() { return Guard(-1, [] { return Engine().Source().StopDownload(); }); }
// These two return nothing, so an exception in the source is swallowed and the caller does not
// learn of it.
VISTREL_API void zSetSendRequestInxHdMode(int mode) {
    GuardVoid([&] { Engine().Source().SetSendRequestInxHdMode(mode); });
}
VISTREL_API void zClearGopQueue() {
    GuardVoid([] { Engine().Source().ClearQueue(); });
}
