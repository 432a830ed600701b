// The player engine: play state, the command queue and its thread, the
// event thread, and the playback pipeline (reader, decode-and-display and
// channel workers) that moves GOPs from the source facade to the display
// and audio sinks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "media/codec/decoder_bank.h"
#include "media/gop_store.h"
#include "media/recorder_file.h"
#include "player/vistrel/channel_pool.h"
#include "player/vistrel/media_sinks.h"
#include "player/vistrel/play_source.h"
#include "player/vistrel/vistrel.h"

namespace vistrel {

struct Command {
    int code = 0;
    intptr_t p1 = 0;
    int p2 = 0;
    int p3 = 0;
    std::string text;
    bool hasText = false;
    int32_t rect[4] = {0, 0, 0, 0};  // SNAPSHOT: the capture rectangle, copied
};

// Default split layout of a channel count: 4 -> 1, 12 -> 6, 16 -> 7, else 5.
int DefaultLayout(int channels);
// The channels a layout draws (0-based), in cell order, and the cells of
// the layout.
struct LayoutPlan {
    std::vector<int> channels;
    int cells = 1;
};
LayoutPlan PlanLayout(int channelCount, int layoutCode, int fullScreenIndex);
// The caption of a channel drawn at a decoded size.
std::string ChannelCaption(int channel, int width, int height, int rate);

class PlayerEngine {
public:
    PlayerEngine();
    ~PlayerEngine();
    PlayerEngine(const PlayerEngine&) = delete;
    PlayerEngine& operator=(const PlayerEngine&) = delete;

    // Sinks and clock; set before Init (the defaults are headless / real).
    void SetDisplay(std::shared_ptr<DisplaySink> display);
    void SetAudio(std::shared_ptr<AudioSink> audio);
    void SetClock(std::shared_ptr<Clock> clock);
    std::shared_ptr<DisplaySink> Display() { return display_; }
    std::shared_ptr<AudioSink> Audio() { return audio_; }
    PlaySource& Source() { return source_; }

    bool Init(void* window, StatusProc status, FrameProc frame, DiskScanProc diskScan,
              StreamEventProc streamEvent, ExtractProc extract, MessageProc message);
    bool Release();
    bool Post(Command command);

    // Opening: zOpen (types 0, 1, 2), zOpenEx (live) and zOpenRx (history).
    bool Open(int type, const char* path1, const char* path2);
    bool OpenLive(const NetPlayParam& param, int linkMode, int runMode, const uint8_t* mac,
                  const char* name, ConnectorProc connector);
    bool OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode,
                     int linkChoice, ConnectorProc connector);

    int State() const { return state_; }
    void SetState(int s) { state_ = s; }
    int GopVersion() const { return gopVersion_; }
    int SampleRate();
    int SampleBits();

    int FullScreenIndex();
    bool SetFullScreen(int index);
    int DivStatus();
    bool SetDivStatus(int code);
    bool DisplayOsd(bool on);

    bool OpenVoice();
    void CloseVoice();
    bool SetVoiceVolume(int v);
    bool TellVoiceVolume(int* v);
    void SetAudioChannel(int channel) { audioChannel_ = channel; }
    void SleepMs(uint32_t ms) { clock_->SleepMs(ms); }

    bool SetRecord(const char* baseName, bool on);
    bool GetGpsData(int from, int to, char* latitude, char* longitude);

    // For tests.
    int SpeedFactor() const { return speed_; }
    bool Direction() const { return direction_; }
    int JumpRequest() const { return jump_; }
    // GOPs (and the end marker) waiting in the ring, the one drawn included.
    int QueuedGops() { return ring_.OccupiedCount(); }
    // Whether the thread's body runs (or is about to): the flags only, since
    // the thread objects are assigned by the command thread while others ask.
    bool ReaderActive() const { return readerRunning_; }
    bool DisplayActive() const { return displayRunning_; }
    int CommandThreadsStarted() const { return commandStarts_; }

private:
    // Command thread and commands.
    void CommandBody();
    void EventBody();
    int RunCommand(Command& c);
    int CmdClose();
    int CmdPlay(intptr_t p1);
    int PlayNetwork();
    int CmdPause();
    int CmdNext();
    int CmdPrev();
    int CmdFastForward(int level);
    int CmdFastBackward(int level);
    int CmdSeek(uint32_t low, uint32_t high);
    int CmdStop(intptr_t p1);
    int CmdSnapshot(intptr_t p1, int p2, const Command& c);
    int CmdStopClose(intptr_t p1);

    void Raise(int code, int error = 0, int checked = 0);
    void Status(int status, int value);
    void ReleaseAll(bool fromCommandThread);
    void StopPipeline(bool repaint);
    void ResetRing();
    bool StartReader();
    // network: the variant a network source's first GOP and PLAY after a
    // stop use, which closes the audio output first.
    bool StartDisplayThread(bool network = false);
    bool StartNetworkReader(bool restart);
    void AfterOpen(int channels);
    bool PipelineRunning();

    // Pipeline.
    void ReaderThread();
    // Puts a GOP the reader read into the ring, trying again while the ring
    // refuses it and it is still wanted.
    void PutGop(const player::GopImage& image);
    // The reader met the end of the source, reading for ring generation g.
    void MeetEnd(uint32_t generation);
    bool EndOfSource();
    static uint64_t PackFormat(int rate, int bits);
    void ApplyPendingFormat();
    int ReadNetworkGop(uint8_t* buffer, size_t& length, player::GopInfo& info, int& previous);
    int ReaderParse(const uint8_t* gop, size_t length, player::GopInfo& info);
    void DecodeDisplayThread();
    int RenderGop(uint32_t displayTime, const uint8_t* gop, int stepIndex, player::GopInfo& info,
                  int speed, bool forward, int mode);
    void PlayAudio(player::GopInfo& info, bool& dropGop);
    void CallFrameProc(const player::GopInfo& info);

    std::shared_ptr<DisplaySink> display_;
    std::shared_ptr<AudioSink> audio_;
    std::shared_ptr<Clock> clock_;
    PlaySource source_;
    player::GopRing ring_;
    codec::DecoderBank bank_;
    player::RecordWriter recorder_;

    void* window_ = nullptr;
    std::atomic<StatusProc> status_{nullptr};
    std::atomic<FrameProc> frame_{nullptr};
    std::atomic<MessageProc> message_{nullptr};
    std::atomic<bool> initialised_{false};

    std::atomic<int> state_{ENGINE_OPENED};
    std::atomic<bool> direction_{true};
    std::atomic<int> speed_{1};
    std::atomic<bool> paused_{false};
    std::atomic<int> jump_{0};
    // The ring generation in which the reader met the end of the source
    // (-1: not met). A reset of the ring since (a seek, fast play, a step
    // back) leaves that end behind: the play no longer ends there.
    std::atomic<int64_t> endGeneration_{-1};
    std::atomic<int> audioChannel_{0};
    std::atomic<int> lastStatusValue_{0};
    std::atomic<int> gopVersion_{0};
    std::atomic<int> sampleRate_{-1}, sampleBits_{-1};
    // A format the reader read from a GOP, for the display thread to set
    // before it opens the sound (rate in the high half; 0: none).
    std::atomic<uint64_t> pendingFormat_{0};

    std::mutex viewMutex_;  // channel count, layout, full screen, sizes
    int channels_ = -1;
    bool countUnknown_ = false;
    int fullScreen_ = 0;
    int layout_ = 5;
    int layoutDrawn_ = 5;
    int lastWidth_[16] = {};
    int lastHeight_[16] = {};

    std::atomic<int> stepIndex_{-1};
    std::atomic<int> stepCount_{0};
    std::atomic<int64_t> shownStart_{0}, shownEnd_{0};
    std::atomic<uint32_t> shownTime_{0};

    std::atomic<bool> soundOn_{true};
    std::atomic<float> gain_{1.0f};
    std::atomic<bool> osd_{true};

    // Threads and events.
    std::mutex commandMutex_;
    std::mutex runMutex_;  // one command (or open's direct stop and close) at a time
    std::deque<Command> commands_;
    platform::Event commandEvent_{true};
    std::thread commandThread_;
    std::atomic<bool> commandRun_{false};
    std::atomic<int> commandStarts_{0};
    std::thread::id commandThreadId_;

    platform::Event engineEvent_{true};
    std::thread eventThread_;
    std::atomic<bool> eventRun_{false};

    platform::Event readerEvent_{true};
    std::thread readerThread_;
    std::atomic<bool> readerRun_{false};
    std::atomic<bool> readerRunning_{false};

    platform::Event displayEvent_{true};
    platform::Event stepEvent_{false};
    std::thread displayThread_;
    std::atomic<bool> displayRunning_{false};
    // Starting the display thread (commands, or the reader at a network
    // source's first GOP) against joining it.
    std::mutex displayStartMutex_;

    std::mutex bufferingMutex_;
    bool bufferingAcknowledged_ = false;

    std::mutex releaseMutex_;  // Init / Release against each other
    ChannelPool workers_;  // the channel workers' threads, kept between GOPs
};

// The one engine of the library.
PlayerEngine& Engine();

}  // namespace vistrel
