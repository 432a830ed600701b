// The part that a DVR's hard disk and its SD card share: a ring of raw GOPs
// on 512-byte boundaries, indexed by a time index whose entries hold
// physical positions. RawRingSource finds where the recording starts and
// ends inside the ring, converts between physical positions (where the
// bytes lie) and linear positions (distance along the recording from its
// oldest GOP, across the wrap), and reads GOPs forwards and backwards.
//
// Physical positions are counted from an origin the derived source
// chooses (the start of the recording partition, or the start of the
// card); every position, length and entry number read from the medium is
// checked against the area it must lie in before it is used. Nothing is
// ever written to the medium.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rawdisk.h"
#include "media/gop_format.h"
#include "player/rawdisk/raw_index.h"
#include "media/recorder_file.h"

namespace player {

enum class IndexKind { Time, Event, Quick };

class RawRingSource {
public:
    RawRingSource();
    virtual ~RawRingSource() = default;
    RawRingSource(const RawRingSource&) = delete;
    RawRingSource& operator=(const RawRingSource&) = delete;

    // Player messages (40053 / 40054) go here; may be empty.
    void SetMessageSink(std::function<void(int)> sink) { sink_ = std::move(sink); }
    // The drives the source opens; the process-wide provider by default.
    void SetProvider(std::shared_ptr<platform::RawDiskProvider> provider) { provider_ = std::move(provider); }
    const std::shared_ptr<platform::RawDiskProvider>& Provider() const { return provider_; }

    bool IsOpen() const;
    // Asks the drive whether its medium is still there; false when closed.
    // Safe to call from another thread while the source is read.
    bool IsPresent() const;
    // errno of the last drive that could not be opened (EACCES: no read
    // permission on the device), 0 when none.
    int LastOpenError() const { return openError_; }
    void SetOpenError(int e) { openError_ = e; }

    int SeekPhysical(int64_t position);
    int SeekLinear(int64_t position);

    // length: in the buffer's capacity, out the bytes read (the GOP padded
    // to 512). 0 read, 1 end (forward), 2 start (backward), -1 not open or
    // n below 1, -3 read error or a GOP larger than the buffer.
    int ReadNext(uint8_t* buffer, size_t& length);
    int ReadPrevious(uint8_t* buffer, size_t& length);
    int SkipForward(int n, uint8_t* buffer, size_t& length);
    int SkipBackward(int n, uint8_t* buffer, size_t& length);

    // -1 when closed.
    int64_t Tell() const;
    int64_t TotalLength() const { return IsOpen() ? total_ : -1; }
    uint32_t BeginTime() const { return IsOpen() ? begin_ : 0; }
    uint32_t EndTime() const { return IsOpen() ? end_ : 0; }
    int ChannelCount() const { return IsOpen() ? channels_ : -1; }
    int SampleRate() const { return IsOpen() ? sampleRate_ : -1; }
    int SampleBits() const { return IsOpen() ? sampleBits_ : -1; }
    int CarId(char out[16]) const;

    // Ring geometry, for inspection.
    bool Wrapped() const { return wrapped_; }
    int64_t StartPosition() const { return start_; }
    int64_t SegmentEnd() const { return segEnd_; }
    int64_t WrapStart() const { return wrapStart_; }
    int64_t NewestEnd() const { return newestEnd_; }
    // The oldest entry found when a wrapped recording was opened (0: none);
    // the time-index header reports it as its first entry.
    uint32_t FirstEntryOverride() const { return firstOverride_; }

    bool LinearToPhysical(int64_t linear, int64_t& physical) const;
    bool PhysicalToLinear(int64_t physical, int64_t& linear) const;

    // Index readers: false for n below 1 (or past the index area), a
    // closed source or a short read. Time and event positions are turned
    // into linear positions (kNoPosition when outside the recording).
    bool TimeIndexHead(TimeInxHd* out) const;
    bool TimeIndexEntry(int64_t n, TimeInxUnit* out) const;
    bool EventIndexHead(EvtInxHd* out) const;
    bool EventIndexEntry(int64_t n, EvtInxUnit* out) const;
    bool QuickIndexHead(QuickInxHd* out) const;
    bool QuickIndexEntry(int64_t n, QuickInxUnit* out) const;

    // Reports every GOP between two linear positions that are both time
    // index entries (kind 1), GOPs that cannot be read (kind -2), then the
    // index of the range rebased to start (kind 0). 0 / -1.
    int Extract(int64_t start, int64_t end, const ExtractSink& sink);
    void StopExtract() { stop_ = true; }

protected:
    // Reads n bytes at byte offset off of an index; false when the bytes
    // are not there.
    virtual bool ReadIndex(IndexKind kind, uint64_t off, void* buffer, size_t n) const = 0;
    virtual int SeekMessage() const = 0;
    // Closes what the derived source holds besides the drive.
    virtual void CloseIndexes() {}

    // Where the ring lies, in physical positions: valid positions are
    // low .. high; drive offset of physical 0 is driveBase. A wrapped ring
    // ends at ringEnd and continues at wrapStart; when gopsPassRingEnd a
    // GOP that starts before ringEnd may run on past it (up to high).
    struct Area {
        int64_t driveBase = 0;
        int64_t low = 0;
        int64_t high = 0;
        int64_t ringEnd = 0;
        int64_t wrapStart = 0;
    };

    // With the drive set and the indexes readable: finds start, end, the
    // wrap and the first decodable GOP. 0 opened (also with an empty
    // recording when the time index cannot be read), -1 failed.
    int OpenRing(std::shared_ptr<platform::RawDrive> drive, const Area& area);
    void CloseRing();

    void Raise(int code) const { if (sink_) sink_(code); }

private:
    bool ReadData(int64_t physical, void* buffer, size_t n) const;
    bool ReadHeader(int64_t physical, GopHeaderWords& h) const;
    bool ReadTimeEntryRaw(uint32_t n, InxEntry& out) const;
    int64_t CurrentLinear() const;
    void LeaveFirstSegmentEnd();
    // Moves to a linear position already converted to physical p.
    void MoveTo(int64_t linear, int64_t p);
    int StepForward(uint8_t* buffer, size_t& length);
    int StepBackward(uint8_t* buffer, size_t& length);
    int ScanForward(uint8_t* buffer, size_t& length);
    int64_t FindBeforeWrap(uint64_t padded, uint32_t time) const;
    void ToLinearEntry(InxEntry& e) const;

    std::shared_ptr<platform::RawDiskProvider> provider_;
    mutable std::mutex driveMutex_;  // guards drive_ against IsPresent
    std::shared_ptr<platform::RawDrive> drive_;
    Area area_;
    int openError_ = 0;

    int64_t pos_ = 0;        // current physical position
    bool second_ = false;    // pos_ lies in the second segment of a wrapped ring
    int64_t start_ = 0;
    int64_t segEnd_ = 0;
    int64_t wrapStart_ = 0;
    int64_t newestEnd_ = 0;
    bool wrapped_ = false;
    int64_t total_ = 0;
    uint32_t begin_ = 0, end_ = 0;
    int channels_ = -1;
    int sampleRate_ = -1, sampleBits_ = -1;
    char carId_[16] = {};
    uint32_t firstOverride_ = 0;
    std::atomic<bool> stop_{false};
    std::function<void(int)> sink_;
};

}  // namespace player
