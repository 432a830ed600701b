// The decoder interface shared by the player and the clip export library.
// Pictures are planar 4:2:0 in one buffer: luma, then V, then U, no row
// padding (width x height + 2 x ceil(width/2) x ceil(height/2) bytes).
#pragma once

#include <cstdint>

namespace codec {

// Largest picture a decoder hands out (1920 x 1440 x 3 / 2 bytes); callers
// give DecodeFrame a buffer of at least this size.
constexpr int kMaxPictureBytes = 4147200;

class CDataDec {
public:
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool DecodeFrame(const uint8_t* data, int length, uint8_t* picture, int* size, int* width,
                             int* height) = 0;
    virtual int ScaleYuv420(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                            const uint8_t* source, uint8_t* target) = 0;

protected:
    // Decoders are owned and deleted by their concrete type only.
    ~CDataDec() = default;
};

}  // namespace codec
