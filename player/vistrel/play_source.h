// The source facade: one record of each kind of source (a table by source
// type, each kind behind the SourceRecord interface in a file of its own),
// one pointer to the record that is open, and one lock around every call
// into it. It also runs the extraction thread that hands a range of a
// recording to ExtractProc. Recording pairs, raw disks (through their
// DiskBackend) and the two network sources (live stream, history) are the
// five kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "player/vistrel/disk_record.h"
#include "player/vistrel/history_record.h"
#include "player/vistrel/live_record.h"
#include "player/vistrel/media_sinks.h"
#include "player/vistrel/pair_record.h"
#include "player/vistrel/source_record.h"
#include "player/vistrel/vistrel.h"

namespace vistrel {

class PlaySource {
public:
    using MessageFn = std::function<void(int code, int error, int checked)>;

    PlaySource();
    ~PlaySource();
    PlaySource(const PlaySource&) = delete;
    PlaySource& operator=(const PlaySource&) = delete;

    void SetClock(Clock* clock);
    void SetCallbacks(DiskScanProc diskScan, StreamEventProc streamEvent, ExtractProc extract);
    void SetMessageSink(MessageFn fn);
    // The disks the facade looks for; by default the system's drives. A
    // RawDiskBackend also serves reads, index requests and extraction.
    void SetDiskBackend(std::shared_ptr<DiskBackend> backend);

    // The open source's type (zTellOpenedType); the engine asks what the
    // open source can do instead.
    int Type();
    bool IsOpen();
    bool IsRecording();
    bool IsNetwork();
    bool IsLive();
    // Whether zOpen takes the type and its paths (types 0, 1, 2; a pair
    // needs both paths), before anything is opened.
    bool TakesOpen(int type, const char* path1, const char* path2);
    // Types 0, 1, 2; false when refused or (type 0) the pair did not open.
    bool Open(int type, const std::string& path1, const std::string& path2);
    // Live video (type 3): refused unless nothing is open. The type is 3
    // from here on even when the live source refused the parameters
    // (configured false); started tells whether the link start was taken.
    struct LiveOpen {
        bool accepted = false;
        bool configured = false;
        bool started = false;
    };
    LiveOpen OpenLive(const NetPlayParam& param, int linkMode, int runMode, const uint8_t* mac,
                      const char* name, ConnectorProc connector);
    // Network history (type 4): refused unless nothing or a history source
    // is open; true once the type is 4, whatever the history source said.
    bool OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode,
                     int linkChoice, ConnectorProc connector);
    // Starts the live link again when it is down (PLAY after STOP); true
    // when the link is up or its start was taken. History: true.
    bool RestartLink();
    // The close result: 0 pair or disk, 3 live, 4 history, -1 failure.
    int Close();

    // History only: the download and the control of the history source.
    int Download(int first, int last, const std::string& dvrPath, const std::string& inxPath,
                 int option, bool feedPlayback);
    int StopDownload();
    void SetSendRequestInxHdMode(int mode);
    // Empties the open source's GOP queue at a stop or close (a history
    // source's; nothing for the others).
    void ClearQueue();
    // Network sources: one GOP from the source's queue (0 GOP, 1 finished,
    // 3 nothing yet, -3 failed or too large).
    int ReadQueued(uint8_t* buffer, size_t& length);

    int ChannelCount();
    int CarId(char out[16]);
    int SampleRate();
    int SampleBits();
    int Seek(uint64_t position);
    int Read(ReadKind kind, int n, uint8_t* buffer, size_t& length);
    int64_t Tell();
    int64_t TotalLength();
    int BeginTime();
    int EndTime();
    bool TimeIndexHead(TimeInxHd* out);
    bool TimeIndexEntry(int n, TimeInxUnit* out);
    bool EventIndexHead(EvtInxHd* out);
    bool EventIndexEntry(int n, EvtInxUnit* out);
    bool QuickIndexHead(QuickInxHd* out);
    bool QuickIndexEntry(int n, QuickInxUnit* out);

    int StartExtract(uint64_t start, uint64_t end);
    int StopExtract();
    // Ends the scan, presence and extraction threads (engine release).
    void StopThreads();

    // Takes and releases the lock once: a source call in progress ends first.
    void Barrier() { platform::CsLock l(cs_); }

    // The network sources themselves (tests set their ports and delays).
    netsrc::LiveNetSrc& Live() { return live_.Source(); }
    netsrc::RecorderNetSrc& History() { return history_.Source(); }

private:
    void Raise(int code, int error = 0, int checked = 0);
    // The record of a source type (SOURCE_NONE .. SOURCE_HISTORY), or null.
    SourceRecord* Record(int type);
    SourceRecord& Current() { return *current_.load(); }
    void ExtractBody(uint64_t start, uint64_t end, std::shared_ptr<ExtractRecord> record);
    netsrc::StreamEventFn StreamEventBridge();
    netsrc::ConnectorFn ConnectorBridge(ConnectorProc connector);

    platform::CriticalSection cs_;
    SourceRecord::MessageFn raise_ = [this](int code, int error, int checked) {
        Raise(code, error, checked);
    };
    NoSource none_{raise_};
    PairRecord pair_{raise_};
    DiskRecord hdd_{SOURCE_HARD_DISK, raise_};
    DiskRecord sd_{SOURCE_SD_CARD, raise_};
    LiveRecord live_{raise_};
    HistoryRecord history_{raise_};
    // The open record (none_ when nothing is open); set under cs_, read
    // without it for the type.
    std::atomic<SourceRecord*> current_{&none_};

    std::atomic<StreamEventProc> streamEvent_{nullptr};
    std::atomic<ExtractProc> extract_{nullptr};
    MessageFn message_;

    std::mutex extractMutex_;
    std::thread extractThread_;
    std::shared_ptr<ExtractRecord> extracting_;  // the running extraction
    std::mutex extractStartMutex_;  // StartExtract and StopThreads, one at a time
};

}  // namespace vistrel
