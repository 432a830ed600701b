// QuickTime movie output of an export: one movie per chosen camera channel,
// with the channel's H.264 frames (start codes turned into 4-byte lengths,
// parameter sets moved into the sample description) and the GOP's mu-law
// sound, plus an SSA subtitle file beside it.
//
// Media data is appended as the GOPs arrive; the sample tables go to ten
// side files beside the movie (big-endian records) and are copied into the
// `moov` atom appended at finish, so memory does not grow with the export.
//
// Use per export: BeginExport, then MovOpenChannel for every wanted channel,
// WriteGop for every GOP, FinishChannel for every opened channel. A frame
// size change of a channel is FinishChannel, a new stem in the plan's
// movPath entry and MovOpenChannel again. All calls on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exportlib/extract_param.h"
#include "exportlib/mov/ssa_writer.h"

namespace exportlib::mov {

// The side files of one movie, in the order of their extensions.
enum MovSideFile {
    kVsttsA, kVsttsB, kVstss, kVstsc, kVstsz, kVstco, kAstts, kAstsc, kAstsz, kAstco, kMovSideFileCount
};
// Extensions of the movie, the subtitle file and the ten side files.
extern const char* const kMovExtensions[2 + kMovSideFileCount];

// Display size of a resolution code (352 wide for unknown codes).
void MovDisplaySize(uint32_t resolutionCode, bool pal, uint32_t* width, uint32_t* height);

struct MovChannelState {
    std::FILE* movie = nullptr;
    std::FILE* subtitle = nullptr;
    std::array<std::FILE*, kMovSideFileCount> side{};
    std::string stem;             // path without extension
    bool open = false;            // files open, between open and close
    bool failed = false;          // a write failed; the movie is not finished
    bool headerWritten = false;   // file header and subtitle header written
    uint64_t fileOffset = 0;      // bytes written to the movie so far
    uint64_t lastChunkOffset = 0; // largest chunk offset in the tables
    uint32_t videoSamples = 0;
    uint32_t gopsWritten = 0;
    std::array<uint32_t, kMovSideFileCount> entryCount{};
    std::vector<uint8_t> sps, pps, sei;  // of the channel's last key frame
    uint32_t audioStart = 0, audioEnd = 0;
    uint32_t resolutionCode = 0, pal = 0, framesPerGop = 0;
    uint32_t timeScale = 0;
    uint32_t displayWidth = 0, displayHeight = 0;
};

struct MovGopState {
    uint32_t gopVersion = 0;
    uint32_t exportVersion = 0;
    bool firstGop = false;
    uint32_t sampleRate = 0;
    uint32_t sampleWidth = 16;
    uint32_t audioLength = 0, totalLength = 0, sideLength = 0;
    uint32_t gopChannelCount = 0;
    uint32_t frameCount = 0;
};

class MovWriter {
public:
    // The plan is read at every call: movPath and movChannel here, the
    // overlay fields in the subtitles. It must outlive the writer.
    explicit MovWriter(const ExtractParam* plan);
    // Finishes every channel still open.
    ~MovWriter();
    MovWriter(const MovWriter&) = delete;
    MovWriter& operator=(const MovWriter&) = delete;

    void SetPlan(const ExtractParam* plan) { plan_ = plan; }
    const ExtractParam* Plan() const { return plan_; }

    // Start of an export: the next GOP written decides the export's version.
    void BeginExport() { gop_.firstGop = true; }

    // Opens the movie, subtitle and side files of a channel (0..15) under the
    // plan's movPath stem. 0, or -1 when a file cannot be opened; the
    // channel is then closed again and its new files removed. A channel
    // still open is finished first.
    int MovOpenChannel(int channel);

    // One GOP for every open channel with movChannel set: scan, filler audio
    // when the GOP has none, then the samples and subtitle lines. 0 written,
    // -1 rejected (nothing of the GOP written anywhere; also a GOP without
    // frames).
    int WriteGop(const uint8_t* gop, size_t length);

    // Finishes the movie (moov appended, mdat size patched) and closes the
    // channel, deleting its side files. 0 finished, 1 when the channel got
    // no GOP (its empty movie and subtitle file are removed), -1 when the
    // channel was not open or a write failed.
    int FinishChannel(int channel);

    bool IsChannelOpen(int channel) const;
    const MovChannelState& ChannelState(int channel) const { return channels_[size_t(channel & 15)]; }
    const MovGopState& GopState() const { return gop_; }

    // Offsets and sizes above this limit take the 64-bit layout (64-bit
    // mdat header, co64 tables). 0xFFFFFFFF unless a test lowers it.
    void SetLargeFileLimit(uint64_t limit) { largeLimit_ = limit; }

    // The steps of WriteGop and FinishChannel.
    int MovScanGopFrames(const uint8_t* gop, size_t length);
    // Returns the GOP to write: the caller's bytes, or `copy` holding the GOP
    // with a filler block of mu-law silence when it has no audio.
    const uint8_t* MovAddSilentAudio(const uint8_t* gop, size_t length, std::vector<uint8_t>* copy,
                                     size_t* newLength);
    int MovWriteGop(const uint8_t* gop, size_t length);
    int MovWriteMoov(int channel);
    void MovCloseSideFiles(int channel);

private:
    struct Frame {
        size_t header;       // offset of the frame header
        uint32_t channel;
        bool key;
        size_t data, length; // coded data behind the header
    };
    struct ChannelScan {
        uint32_t frames = 0;  // frames of the channel in the GOP
        uint32_t resolutionCode = 0, pal = 0, framesPerGop = 0;
    };
    struct Nal {
        size_t offset, length;
    };

    bool Wanted(uint32_t channel) const;
    int MovTakeAudioFormat(const uint8_t* gop);
    bool MovWriteFileHeader(MovChannelState& ch);
    bool MovWriteSamples(const uint8_t* gop, size_t length);
    bool H264FindParamSets(const uint8_t* data, size_t length, std::vector<Nal>* sample, Nal* sps, Nal* pps,
                           Nal* sei) const;
    bool AppendRecord(MovChannelState& ch, int file, uint32_t value);
    bool AppendOffset(MovChannelState& ch, int file, uint64_t value);
    bool Write(MovChannelState& ch, const void* data, size_t size);
    void RemoveFiles(const std::string& stem, bool mediaToo);

    const ExtractParam* plan_;
    std::array<MovChannelState, kMaxChannels> channels_{};
    MovGopState gop_;
    SsaWriter ssa_;
    uint64_t largeLimit_ = 0xFFFFFFFFull;
    // One GOP's scan, kept between MovScanGopFrames and MovWriteGop.
    std::vector<Frame> frames_;
    std::array<ChannelScan, kMaxChannels> scan_{};
    std::vector<uint8_t> sampleBuffer_;
};

}  // namespace exportlib::mov
