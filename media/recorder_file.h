// The local recording pair: a .dvr file of GOPs on 512-byte boundaries and
// an .inx file indexing them by time. RecorderFileSrc reads a pair (forward,
// backward, skipping, seeking, extracting a range); RecordWriter writes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "media/gop_format.h"

namespace player {

// Player messages a recording source raises.
enum RecorderMessage : int {
    kMsgCloseDvrFailed = 40020,
    kMsgCloseInxFailed = 40021,
    kMsgSeekNotOpen = 40050,
    kMsgSeekBeyondEnd = 40051,
    kMsgSeekFailed = 40052,
};

// Results of the read calls.
enum RecorderRead : int {
    kReadOk = 0,
    kReadEnd = 1,    // forward: end of the recording
    kReadStart = 2,  // backward: start of the recording
    kReadNotOpen = -1,
    kReadError = -3, // read error, or a GOP larger than the buffer
};

// Extraction reports: kind 1 a GOP (value = percent done), kind -2 a GOP
// that could not be read, kind 0 the rebased index (value 1 with the
// header, then the percent of entries done with each entry).
using ExtractSink = std::function<void(int kind, int value, const uint8_t* data, size_t length)>;

// Reads time index entry n of a source; false when it is missing or does
// not lie in the recording.
using IndexEntryReader = std::function<bool(int64_t n, InxEntry& out)>;

// Entry numbers of an index run from the header's first to its last. In an
// index whose numbers run in a ring of `ring` numbers (1 .. ring; 0: no
// ring) the number after `ring` is 1, so the first may lie above the last.
// The entry count (0 when first lies above last in an index without a
// ring, or a number is out of range) and the number of the k-th entry.
int64_t IndexEntryCount(const InxHeader& head, uint32_t ring);
int64_t IndexEntryNumber(const InxHeader& head, uint32_t ring, int64_t k);

// The entries that bound a range to extract, counted from the header's
// first entry: the last entry at start before the first entry at end.
// false unless both are found in that order.
bool FindExtractEntries(const InxHeader& head, uint32_t ring, uint64_t start, uint64_t end,
                        const IndexEntryReader& read, int64_t& first, int64_t& last);
// Reports the index of the range (kind 0): the header numbering its
// entries from 1, then the entries first..last (counted as above) with
// their offsets made relative to start. false when an entry cannot be read.
bool SendExtractIndex(const InxHeader& head, uint32_t ring, int64_t first, int64_t last, uint64_t start,
                      const IndexEntryReader& read, const ExtractSink& sink);

class RecorderFileSrc {
public:
    static constexpr uint64_t kNotOpen = ~uint64_t(0);

    RecorderFileSrc() = default;
    ~RecorderFileSrc() { Close(); }
    RecorderFileSrc(const RecorderFileSrc&) = delete;
    RecorderFileSrc& operator=(const RecorderFileSrc&) = delete;

    // Player messages (40020...) go here; may be empty.
    void SetMessageSink(std::function<void(int)> sink) { sink_ = std::move(sink); }

    int Open(const std::string& dvrPath, const std::string& inxPath);
    int Close();
    bool IsOpen() const { return dvr_ >= 0; }

    // length: in the buffer size, out the bytes read (the padded GOP).
    int ReadNext(uint8_t* buffer, size_t& length);
    int ReadPrevious(uint8_t* buffer, size_t& length);
    int SkipForward(int n, uint8_t* buffer, size_t& length);
    int SkipBackward(int n, uint8_t* buffer, size_t& length);
    int Seek(uint64_t position);

    uint64_t Tell() const { return IsOpen() ? pos_ : kNotOpen; }
    uint64_t TotalLength() const { return IsOpen() ? total_ : kNotOpen; }
    uint32_t BeginTime() const { return IsOpen() ? begin_ : 0; }
    uint32_t EndTime() const { return IsOpen() ? end_ : 0; }
    int ChannelCapacity() const { return IsOpen() ? capacity_ : -1; }
    int SampleRate() const { return IsOpen() ? sampleRate_ : -1; }
    int SampleBits() const { return IsOpen() ? sampleBits_ : -1; }
    int CarId(char out[16]) const;
    const std::string& DvrPath() const { return dvrPath_; }
    const std::string& InxPath() const { return inxPath_; }

    bool TimeIndexHead(TimeInxHd* out) const;
    bool TimeIndexEntry(int64_t n, TimeInxUnit* out) const;

    // Reports every GOP between two positions that are both index entries,
    // then the index of the range rebased to start. 0 / -1.
    int Extract(uint64_t start, uint64_t end, const ExtractSink& sink);
    void StopExtract() { stop_ = true; }

private:
    void Raise(int code) const { if (sink_) sink_(code); }
    bool ReadAt(int fd, uint64_t off, void* buf, size_t n) const;
    // One step forward: finds the next GOP from pos_ and reads it into
    // buffer (or only passes over it when buffer is null).
    int StepForward(uint8_t* buffer, size_t& length);
    int StepBackward(uint8_t* buffer, size_t& length);
    // True when a GOP header (magic, non-zero total length) starts at `at`.
    bool HeaderAt(uint64_t at, GopHeaderWords& h) const;
    int TakeGopAt(uint64_t at, uint64_t n, uint8_t* buffer, size_t& length);

    int dvr_ = -1;
    int inx_ = -1;
    std::string dvrPath_, inxPath_;
    uint64_t dvrSize_ = 0;
    uint64_t total_ = 0;
    uint64_t pos_ = 0;
    uint32_t begin_ = 0, end_ = 0;
    int capacity_ = -1;
    int sampleRate_ = -1, sampleBits_ = -1;
    char carId_[16] = {};
    std::atomic<bool> stop_{false};
    std::function<void(int)> sink_;
};

// Writes a recording pair while a stream plays: an index entry for the
// first GOP and every 120th after it, each GOP padded to 512 bytes, and a
// terminator entry at the end. Start, WriteGop and Stop may be called from
// different threads; a GOP and its entry are written as one step.
class RecordWriter {
public:
    static constexpr int kEntryEvery = 120;

    ~RecordWriter() { Stop(); }

    // Creates "<base>.dvr" and "<base>.inx" (each name at most 259
    // characters). False, with nothing left open, when either fails or a
    // recording is already running.
    bool Start(const std::string& baseName);
    // Appends one GOP (and its entry when due). False when not recording,
    // when the bytes are not a GOP, or on a write error.
    bool WriteGop(const uint8_t* gop, size_t length);
    // Writes the terminator and the entry count and closes both files.
    // Returns true, also when no recording was running.
    bool Stop();
    bool Recording();

private:
    bool CloseFiles();

    std::mutex m_;
    int dvr_ = -1;
    int inx_ = -1;
    uint64_t offset_ = 0;
    int counter_ = 0;
    uint32_t lastTime_ = 0;
};

}  // namespace player
