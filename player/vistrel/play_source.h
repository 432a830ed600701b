// The source facade: one record of each kind of source, the type of the
// one that is open, and one lock around every call into it. It also runs
// the disk-scan and disk-presence threads of the raw DVR disks and the
// extraction thread that hands a range of a recording to ExtractProc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "player/recorder_file.h"
#include "player/vistrel/media_sinks.h"
#include "player/vistrel/vistrel.h"

namespace vistrel {

// A raw DVR hard disk or SD card attached to the PC. The raw-disk sources
// provide one; without it no disk is ever found.
class DiskBackend {
public:
    virtual ~DiskBackend() = default;
    // Looks once for a DVR disk of the kind (1 hard disk, 2 SD card).
    virtual bool Find(int kind, std::string& path) = 0;
    virtual bool Open(int kind, const std::string& path) = 0;
    // The device check of an opened disk; false once it is gone.
    virtual bool CheckPresent() = 0;
    virtual void Close() = 0;
    virtual int ChannelCount() { return -1; }
};

enum class ReadKind { Next, Previous, SkipForward, SkipBackward };

// Read results of the facade.
enum SourceRead : int {
    READ_OK = 0,
    READ_END = 1,
    READ_START = 2,
    READ_NOTHING_YET = 3,  // network: no GOP queued yet
    READ_NOT_OPEN = -1,
    READ_FAILED = -3,
};

class PlaySource {
public:
    using MessageFn = std::function<void(int code, int error, int checked)>;

    PlaySource();
    ~PlaySource();
    PlaySource(const PlaySource&) = delete;
    PlaySource& operator=(const PlaySource&) = delete;

    void SetClock(Clock* clock) { clock_ = clock; }
    void SetCallbacks(DiskScanProc diskScan, StreamEventProc streamEvent, ExtractProc extract);
    void SetMessageSink(MessageFn fn);
    void SetDiskBackend(std::shared_ptr<DiskBackend> backend);

    int Type();
    bool IsNetwork();
    // Types 0, 1, 2; false when refused or (type 0) the pair did not open.
    bool Open(int type, const std::string& path1, const std::string& path2);
    // The close result: 0 pair or disk, 3 live, 4 history, -1 failure.
    int Close();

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

private:
    void Raise(int code, int error = 0, int checked = 0);
    void DiskScanBody(int kind);
    void DiskPresenceBody(int kind);
    void StopDiskThreads();
    void ExtractBody(std::string dvr, std::string inx, uint64_t start, uint64_t end,
                     std::shared_ptr<player::RecorderFileSrc> record);

    platform::CriticalSection cs_;
    std::atomic<int> type_{SOURCE_NONE};
    player::RecorderFileSrc pair_;
    std::shared_ptr<DiskBackend> disk_;
    bool diskOpen_ = false;
    Clock* clock_ = nullptr;
    SystemClock defaultClock_;

    std::atomic<DiskScanProc> diskScan_{nullptr};
    std::atomic<StreamEventProc> streamEvent_{nullptr};
    std::atomic<ExtractProc> extract_{nullptr};
    MessageFn message_;

    std::atomic<bool> scanRun_{false}, presenceRun_{false};
    std::thread scanThread_, presenceThread_;

    std::mutex extractMutex_;
    std::thread extractThread_;
    std::shared_ptr<player::RecorderFileSrc> extracting_;  // the running extraction
    std::mutex extractStartMutex_;  // StartExtract and StopThreads, one at a time
};

}  // namespace vistrel
