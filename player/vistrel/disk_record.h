// The raw DVR hard disk (source type 1) and SD card (type 2) behind the
// source facade. Opening starts the disk-scan thread, which looks for the
// disk every 250 ms and, once it opened, starts the disk-presence thread,
// which reports the disk's removal. Reads, index requests and extraction go
// to the open disk of the backend. The facade calls the record under its
// lock, and a close joins the two threads there: they are handed the
// backend when they start and never take that lock themselves.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "player/vistrel/media_sinks.h"
#include "player/vistrel/source_record.h"

namespace player {
class RawDiskBackend;
class RawRingSource;
}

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

class DiskRecord final : public SourceRecord {
public:
    // kind: SOURCE_HARD_DISK or SOURCE_SD_CARD.
    DiskRecord(int kind, MessageFn raise);
    ~DiskRecord() override;

    void SetClock(Clock* clock) { clock_ = clock; }
    void SetScanProc(DiskScanProc proc) { scanProc_ = proc; }
    // Under the facade lock.
    void SetBackend(std::shared_ptr<DiskBackend> backend);

    int Type() const override { return kind_; }
    bool IsRecording() const override { return true; }
    // The disk is looked for: no path is needed.
    bool TakesPaths(const char* /*path1*/, const char* /*path2*/) const override { return true; }
    // Starts the disk scan (the paths are not used); false when the scan
    // thread cannot be started.
    bool Open(const std::string& path1, const std::string& path2) override;
    int Close() override;

    int ChannelCount() override;
    int CarId(char out[16]) override;
    int SampleRate() override;
    int SampleBits() override;
    int Seek(uint64_t position) override;
    int Read(ReadKind kind, int n, uint8_t* buffer, size_t& length) override;
    int64_t Tell() override;
    int64_t TotalLength() override;
    int BeginTime() override;
    int EndTime() override;
    bool TimeIndexHead(TimeInxHd* out) override;
    bool TimeIndexEntry(int n, TimeInxUnit* out) override;
    bool EventIndexHead(EvtInxHd* out) override;
    bool EventIndexEntry(int n, EvtInxUnit* out) override;
    bool QuickIndexHead(QuickInxHd* out) override;
    bool QuickIndexEntry(int n, QuickInxUnit* out) override;
    std::unique_ptr<ExtractRecord> ExtractCopy() override;

    // The scan and presence threads.
    void StopThreads() override;
    // Closes the disk when the facade goes (whatever is open then).
    void Release();

private:
    void DiskScanBody(std::shared_ptr<DiskBackend> disk);
    void DiskPresenceBody(std::shared_ptr<DiskBackend> disk);
    // The open raw disk source, or null (disk not found yet, or the
    // backend is not a raw disk one). Under the facade lock.
    player::RawRingSource* Disk();
    player::RawDiskBackend* RawBackend();
    // answer(open disk), or none while no disk is open.
    template <class T, class F>
    T OnDisk(T none, F answer) {
        player::RawRingSource* d = Disk();
        return d ? T(answer(*d)) : none;
    }

    const int kind_;
    std::shared_ptr<DiskBackend> disk_;
    std::atomic<bool> diskOpen_{false}; // set by the scan thread once the disk opened
    Clock* clock_ = nullptr;
    SystemClock defaultClock_;
    std::atomic<DiskScanProc> scanProc_{nullptr};
    std::atomic<bool> scanRun_{false}, presenceRun_{false};
    std::thread scanThread_, presenceThread_;
};

} // namespace vistrel
