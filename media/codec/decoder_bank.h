// Sixteen H.264 decoders, one per camera channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/codec/h264_dec.h"
#include "media/gop_parser.h"

namespace codec {

// Present only while the bank is ready.
struct DecoderList {
    CDataDec* Decoders[16];
    int32_t ReadyCount;
    int32_t Work[2];  // working words of the GOP parser
};

class DecoderBank {
public:
    static constexpr int kDecoders = 16;

    DecoderBank() = default;
    ~DecoderBank() { Release(); }
    DecoderBank(const DecoderBank&) = delete;
    DecoderBank& operator=(const DecoderBank&) = delete;

    // Opens decoders 0..15 in order; stops at the first that fails and
    // returns false with the bank not ready (decoders opened so far stay
    // open until Release).
    bool Initialise();
    // Drops the index and closes all sixteen decoders.
    void Release();
    // Ends every decoder's stream but keeps the decoders open and the bank
    // as it is, so the next play starts fresh streams without reopening.
    void Flush();
    bool Ready();
    // Decoder of channel k (0..15) while ready, else nullptr. Each decoder
    // keeps stream state and is used by one thread at a time.
    CH264Dec* Decoder(int channel);
    // Full GOP parse while ready; -1 when the bank is not ready.
    int Parse(const uint8_t* gop, size_t length, int selectedTrack, bool copyAudio,
              player::GopInfo& info);

    // For tests: make decoder k fail to open at the next Initialise.
    void FailOpenForTest(int k) { failAt_ = k; }

private:
    std::mutex m_;  // guards the index against Initialise/Release
    CH264Dec decoders_[kDecoders];
    std::unique_ptr<DecoderList> index_;
    int failAt_ = -1;
};

}  // namespace codec
