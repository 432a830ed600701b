// SourceRecord: what the source facade asks of a kind of source. The facade
// (PlaySource) holds one record of each kind in a table by source type and
// one pointer to the record that is open; every operation is a call on that
// pointer under the facade's lock. The base class answers as no source does
// (the "none" column of the facade's table): each kind overrides what it
// serves. One kind a file: NoSource here, PairRecord (pair_record.*),
// DiskRecord for the DVR hard disk and SD card (disk_record.*), LiveRecord
// and HistoryRecord (live_record.*, history_record.*, on net_record.h).
// The engine asks the open record what it can do (read by position, live,
// network), never which kind it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/recorder_file.h"
#include "player/vistrel/vistrel.h"

namespace vistrel {

enum class ReadKind { Next, Previous, SkipForward, SkipBackward };

// Read results of the facade.
enum SourceRead : int {
    READ_OK = 0,
    READ_END = 1,
    READ_START = 2,
    READ_NOTHING_YET = 3, // network: no GOP queued yet
    READ_NOT_OPEN = -1,
    READ_FAILED = -3,
};

// A backward skip from the first few GOPs of a recording, which meets its
// start before it has passed n GOPs, arrives at the first GOP instead of
// stopping short of it: the GOP is read as a backward read reads it, the
// position left at its start, so the next backward read meets the start.
template <class Source>
int SkipBackwardToFirst(Source& source, int n, uint8_t* buffer, size_t& length) {
    const bool atStart = source.Tell() == 0;
    const size_t capacity = length;
    const int r = source.SkipBackward(n, buffer, length);
    if (r != READ_START || atStart) return r;
    length = capacity;
    if (source.ReadNext(buffer, length) != READ_OK) {
        length = capacity;
        return r;
    }
    length = capacity;
    return source.ReadPrevious(buffer, length);
}

// The mirror at the end: a forward skip over the last few GOPs, which meets
// the end before it has read a GOP, arrives at the last GOP instead of
// passing it unseen: the GOP is read as a forward read reads it, the
// position left at its end, so the next forward read meets the end. A last
// GOP that starts before where the skip began was read already (or a seek
// put the position inside it): the skip meets the end as before, and the
// position goes back behind that GOP.
template <class Source>
int SkipForwardToLast(Source& source, int n, uint8_t* buffer, size_t& length) {
    const int64_t from = int64_t(source.Tell());
    const size_t capacity = length;
    const int r = source.SkipForward(n, buffer, length);
    if (r != READ_END) return r;
    length = capacity;
    if (source.ReadPrevious(buffer, length) != READ_OK) {
        length = capacity;
        return r;
    }
    const bool unseen = int64_t(source.Tell()) >= from;
    length = capacity;
    const int last = source.ReadNext(buffer, length);
    if (unseen) return last;
    length = capacity;
    return r;
}

// The four reads of a recording (pair or disk), by kind.
template <class Source>
int ReadFrom(Source& source, ReadKind kind, int n, uint8_t* buffer, size_t& length) {
    switch (kind) {
    case ReadKind::Next: return source.ReadNext(buffer, length);
    case ReadKind::Previous: return source.ReadPrevious(buffer, length);
    case ReadKind::SkipForward: return SkipForwardToLast(source, n, buffer, length);
    case ReadKind::SkipBackward: return SkipBackwardToFirst(source, n, buffer, length);
    }
    return READ_FAILED;
}

// A private copy of the open recording that one extraction reads on its own
// thread, beside playback.
class ExtractRecord {
public:
    virtual ~ExtractRecord() = default;
    virtual bool Open() = 0;
    // Hands every GOP of start..end and the range's index to sink; 0 / -1.
    virtual int Extract(uint64_t start, uint64_t end, const player::ExtractSink& sink) = 0;
    // From another thread: the running extraction ends at its next GOP.
    virtual void Stop() = 0;
    virtual void Close() = 0;
};

class SourceRecord {
public:
    // Player message: code, transport error, checked.
    using MessageFn = std::function<void(int code, int error, int checked)>;

    explicit SourceRecord(MessageFn raise) : raise_(std::move(raise)) {}
    virtual ~SourceRecord() = default;
    SourceRecord(const SourceRecord&) = delete;
    SourceRecord& operator=(const SourceRecord&) = delete;

    virtual int Type() const = 0;
    // A recording read by position (pair, disk): seeks, steps, fast play,
    // GPS search, car id.
    virtual bool IsRecording() const { return false; }
    // Read from its own GOP queue, never by position (live, history).
    virtual bool IsNetwork() const { return false; }
    // A live stream, whose GOPs can come late.
    virtual bool IsLive() const { return false; }
    // Whether zOpen takes these paths for the kind (null when not given).
    virtual bool TakesPaths(const char* /*path1*/, const char* /*path2*/) const { return false; }
    // An open of any kind is taken while this record is the open one.
    virtual bool MakesWayForOpen() const { return false; }

    // Recording pair (two paths) and disks (the kind's scan starts).
    virtual bool Open(const std::string& /*path1*/, const std::string& /*path2*/) { return false; }
    // The close result the facade hands on: 0 pair or disk, 3 live,
    // 4 history, -1 failure or nothing open.
    virtual int Close() {
        Raise(PM_CLOSE_NOTHING_OPEN);
        return -1;
    }

    virtual int ChannelCount() { return -1; }
    virtual int CarId(char /*out*/[16]) { return -1; }
    virtual int SampleRate() { return -1; }
    virtual int SampleBits() { return -1; }
    virtual int Seek(uint64_t /*position*/) {
        Raise(PM_SOURCE_SEEK_NOTHING_OPEN);
        return -1;
    }
    virtual int Read(ReadKind /*kind*/, int /*n*/, uint8_t* /*buffer*/, size_t& /*length*/) {
        return READ_FAILED;
    }
    virtual int64_t Tell() { return -1; }
    virtual int64_t TotalLength() { return -1; }
    virtual int BeginTime() { return -1; }
    virtual int EndTime() { return -1; }
    virtual bool TimeIndexHead(TimeInxHd* /*out*/) { return false; }
    virtual bool TimeIndexEntry(int /*n*/, TimeInxUnit* /*out*/) { return false; }
    virtual bool EventIndexHead(EvtInxHd* /*out*/) { return false; }
    virtual bool EventIndexEntry(int /*n*/, EvtInxUnit* /*out*/) { return false; }
    virtual bool QuickIndexHead(QuickInxHd* /*out*/) { return false; }
    virtual bool QuickIndexEntry(int /*n*/, QuickInxUnit* /*out*/) { return false; }
    // A closed private copy for an extraction, or null (no extraction).
    virtual std::unique_ptr<ExtractRecord> ExtractCopy() { return nullptr; }

    // Network sources: one GOP from the source's queue (0 GOP, 1 finished,
    // 3 nothing yet, -3 failed or too large); length: in the capacity, out
    // the GOP's length (0 without a GOP). Others: -3, length untouched.
    virtual int ReadQueued(uint8_t* /*buffer*/, size_t& /*length*/) { return READ_FAILED; }
    // PLAY after STOP: true when the source's link is up or its start taken.
    virtual bool RestartLink() { return false; }
    // History only.
    virtual int Download(int /*first*/, int /*last*/, const std::string& /*dvrPath*/,
                         const std::string& /*inxPath*/, int /*option*/, bool /*feedPlayback*/) {
        return -1;
    }
    virtual int StopDownload() { return -1; }
    virtual void SetSendRequestInxHdMode(int /*mode*/) {}
    // Empties the GOPs queued for playing at a stop or close (history: the
    // downloaded GOPs it queued; the others: nothing).
    virtual void ClearQueue() {}

    // Ends the threads of the record's own (engine release).
    virtual void StopThreads() {}

protected:
    void Raise(int code, int error = 0, int checked = 0) const {
        if (raise_) raise_(code, error, checked);
    }

private:
    MessageFn raise_;
};

// Nothing open: every answer is the base class's.
class NoSource final : public SourceRecord {
public:
    using SourceRecord::SourceRecord;
    int Type() const override { return SOURCE_NONE; }
    bool MakesWayForOpen() const override { return true; }
};

} // namespace vistrel
