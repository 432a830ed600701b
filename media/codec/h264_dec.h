// H.264 decoder on libavcodec: one access unit in, at most one picture out
// (low delay, no frame threading), copied out as packed Y, V, U.
#pragma once

#include <cstdint>
#include <vector>

#include "media/codec/data_dec.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace codec {

// A decoded picture where the decoder holds it: planes in Y, V, U order
// with their pitches in bytes. Valid until the decoder's next decode,
// Flush or Close.
struct PictureView {
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int pitch[3] = {0, 0, 0};
    int width = 0, height = 0;
};

class CH264Dec : public CDataDec {
public:
    CH264Dec();
    ~CH264Dec();
    CH264Dec(const CH264Dec&) = delete;
    CH264Dec& operator=(const CH264Dec&) = delete;

    bool Open() override;
    void Close() override;
    // Decodes one access unit into picture (at least kMaxPictureBytes
    // bytes). False, with picture and outputs untouched, on corrupt input,
    // on a unit that completes no picture and on a picture above
    // kMaxPictureBytes.
    bool DecodeFrame(const uint8_t* data, int length, uint8_t* picture, int* size, int* width,
                     int* height) override;
    // Decodes one access unit like DecodeFrame but copies nothing out: view
    // shows the picture inside the decoder. Same failures (view untouched).
    bool DecodeView(const uint8_t* data, int length, PictureView& view);
    // Forgets the stream (reference pictures, pending output) but stays
    // open, so the next stream starts as on a freshly opened decoder
    // without the cost of opening one. The parameter sets of the old
    // stream would still be known, so until a unit brings a sequence
    // parameter set every unit gives no picture, as on a fresh decoder.
    void Flush();
    // Scales one packed 4:2:0 picture (sinc filter); returns the lines
    // produced, 0 on bad sizes. The scaler context is kept between calls
    // of the same geometry.
    int ScaleYuv420(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                    const uint8_t* source, uint8_t* target) override;

    bool IsOpen() const { return ctx_ != nullptr; }

private:
    bool DecodeVideoPacket(const uint8_t* data, int length);

    const AVCodec* codec_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> input_;  // the unit plus the decoder's read padding
    bool awaitingParameters_ = false;  // flushed: nothing before a sequence parameter set
};

}  // namespace codec
