// The export pipeline: one plan open at a time, fed one parsed GOP at a
// time, writing per-channel AVI files, the grid AVI file and the native
// .dvr/.inx copy. All calls come from one thread, one at a time; the work of
// one GOP is spread over one thread per channel inside Write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exportlib/extract_param.h"
#include "media/audio_pcm.h"
#include "media/gop_parser.h"

namespace exportlib {

// The MOV and subtitle outputs plug in here; without one, MOV channels of a
// plan are left alone.
class MovOutput {
public:
    virtual ~MovOutput() = default;
    // Called by Pre for every channel with movChannel set; the result does
    // not stop the plan.
    virtual bool OpenChannel(ExtractParam& plan, int channel) = 0;
    // Called for every accepted GOP after the AVI outputs and the copy.
    virtual void WriteGop(ExtractParam& plan, const uint8_t* gop, int length, const player::GopInfo& info) = 0;
    // Finishes and closes every open channel; false when one failed.
    virtual bool FinishAll(ExtractParam& plan) = 0;
};

// G.711 mu-law expansion divided by 4 (-8031..8031).
using player::BuildMuLawTable;
using player::MuLawTable;

// PCM of one GOP: version 4 audio is mu-law (one 16-bit sample per byte);
// other versions carry 16-bit PCM in the first half of the audio bytes.
std::vector<uint8_t> GopAudioToPcm(const uint8_t* audio, int audioLength, int version);

// Splits PCM bytes over n frames: the share is pcm / n made even; every
// frame but the last takes a share while one remains, the last takes the
// rest. Returns n (offset, length) pairs.
std::vector<std::pair<int, int>> SplitAudio(int pcmLength, int frames);

// The two overlay lines of one GOP.
struct OverlayLines {
    std::u16string line1, line2;
};
OverlayLines BuildOverlayLines(const ExtractParam& plan, const player::GopInfo& info);

// Why a GOP was not written (0 = accepted).
enum class GopCheck { Ok, NotOpen, WrongKind, Malformed, OtherPlan };
GopCheck CheckGop(const ExtractParam& plan, bool open, int kind, const uint8_t* gop, int length,
                  const player::GopInfo* info);

class ExtractState {
public:
    ExtractState();
    ~ExtractState();
    ExtractState(const ExtractState&) = delete;
    ExtractState& operator=(const ExtractState&) = delete;

    void SetMovOutput(MovOutput* mov) { mov_ = mov; }

    // Opens every output of the plan. On failure everything opened by this
    // call is closed and its files removed; the session stays closed.
    bool Pre(const ExtractParam& plan);
    // 0 when the GOP was written, 1 when it was ignored.
    int Write(int kind, const uint8_t* gop, int length, const player::GopInfo* info);
    // Finishes and closes every output and clears the plan. True when every
    // output was written completely and is under its final name.
    bool Fin();
    bool IsOpen() const { return open_; }
    const ExtractParam& Plan() const { return plan_; }
    // Texts describing the outputs that failed in the last export.
    const std::vector<std::string>& Failures() const { return failures_; }

private:
    struct Channel;
    void Abort();
    void WriteChannels(const uint8_t* gop, int length, const player::GopInfo& info,
                       const std::vector<uint8_t>& pcm, const OverlayLines& text);
    void WriteGrid(const player::GopInfo& info, const std::vector<uint8_t>& pcm, const OverlayLines& text);

    ExtractParam plan_{};
    // Read by other threads (zIsExtractOpened) while the export runs.
    std::atomic<bool> open_{false};
    bool dvrOpen_ = false;
    bool pairFailed_ = false;
    int gridFps_ = 0;
    std::vector<std::unique_ptr<Channel>> channels_;  // 17: channels and the grid
    std::vector<std::string> failures_;
    MovOutput* mov_ = nullptr;
    struct ClipPairWriter;
    std::unique_ptr<ClipPairWriter> pair_;
    struct Decoders;
    std::unique_ptr<Decoders> decoders_;
};

}  // namespace exportlib
