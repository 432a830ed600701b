// One AVI file with an MPEG-4 Part 2 video track and a mono Windows Media
// Audio v1 track, encoded and multiplexed by FFmpeg. Pictures are planar
// 4:2:0 in one buffer: luma, then V, then U. Up to two lines of text can be
// burnt into each picture before it is encoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exportlib/text_draw.h"

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVAudioFifo;
struct AVBufferPool;

namespace exportlib {

// The fixed-point RGB to YUV tables (BT.601 studio range) that give the
// overlay's colours their values in the picture: eight tables of 256,
// entry i = i x 256 x c for c = 65.481 128.553 24.966 37.797 74.203 112
// 93.786 18.214.
struct ColourTables {
    int32_t rgbToYuv[8][256];
    ColourTables();
};
const ColourTables& Colours();

// A colour as a 4:2:0 picture stores it: luma and the values of the first
// and second chroma planes (the first taken as Cb, the second as Cr).
struct PictureColour {
    uint8_t y, first, second;
};
// From 3 bytes, byte 0 red.
PictureColour ToPictureColour(const uint8_t rgb[3]);

// Burns one line's mask into a planar 4:2:0 picture (even size; the luma
// plane and the two chroma planes with their strides): the shadow, then
// the text, each blended by its coverage. A chroma sample becomes the
// truncated mean of the blended values of its 2 x 2 pixels, so every pixel
// and chroma sample the mask does not touch keeps its value exactly.
void BurnTextMask(uint8_t* luma, int lumaStride, uint8_t* first, uint8_t* second, int chromaStride, int width,
                  int height, const TextMask& mask, PictureColour text, PictureColour shadow);

class AviWriter {
public:
    AviWriter();
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Creates `path` (it must not exist yet) and opens the file. On failure
    // nothing is left on disk.
    bool Open(const std::string& path, int width, int height, int fps, int sampleRate, int sampleBits);
    // Same on a file the caller created; the writer owns fd from here on and
    // closes it on failure too (the caller removes the file).
    bool OpenFd(int fd, const std::string& name, int width, int height, int fps, int sampleRate,
                int sampleBits);

    // The overlay texts (caller-owned, may be null) and their positions.
    void SetText(const char16_t* line1, int x1, int y1, const char16_t* line2, int x2, int y2);
    // Burns the texts into a 4:2:0 picture of the opened size in the
    // stored plane order (luma, V, U), as WriteFrame does into its copy.
    void DrawText(uint8_t* picture);

    // Writes one frame's audio chunk (16-bit mono PCM; a chunk of no or an
    // odd length becomes silence of one frame at `fps`) and its picture.
    // A null picture writes the audio and leaves the frame empty. The
    // picture (size in bytes) must be a 4:2:0 picture of the opened size;
    // it is copied once into the encoder's frame, which gets the text, and
    // is itself left as it was. 0 when the picture was accepted by the
    // encoder and every packet so far was written, else 1.
    int WriteFrame(const uint8_t* audio, int audioLen, int fps, const uint8_t* picture, int pictureSize,
                   int width, int height, int gopVersion);

    // Drains both encoders, writes the trailer and closes the file. False
    // when the writer was not open or when anything could not be written.
    bool Close();

    bool IsOpen() const { return open_; }
    // True once a write to the file or an encoder step failed.
    bool Failed() const { return failed_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int FontHeight() const { return fontHeight_; }

private:
    bool EncodeAudio(const uint8_t* chunk, int length);
    bool SendAudioFrame(bool flush);
    bool EncodeVideo(const uint8_t* picture, int pictureSize);
    bool Drain(AVCodecContext* ctx, AVStream* st);
    // Burns the texts into the encoder frame's planes.
    void TextOverlay(uint8_t* luma, uint8_t* first, uint8_t* second);
    // The mask of one line (slot 0 or 1), rendered again only when its
    // text or position changed.
    const TextMask& LineMask(int slot, const char16_t* text, int x, int y);
    void Release();

    bool open_ = false;
    bool failed_ = false;
    int fd_ = -1;
    std::string name_;
    AVFormatContext* fmt_ = nullptr;
    AVStream* vst_ = nullptr;
    AVStream* ast_ = nullptr;
    AVCodecContext* venc_ = nullptr;
    AVCodecContext* aenc_ = nullptr;
    AVFrame* vframe_ = nullptr;
    AVFrame* aframe_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVBufferPool* pool_ = nullptr;  // picture buffers handed to the encoder by reference
    std::vector<float> samples_;    // one chunk as the sound encoder takes it
    std::vector<uint8_t> silence_;
    int64_t videoPts_ = 0;   // frames, in the video encoder's time base
    int64_t audioPts_ = 0;   // samples
    int width_ = 0, height_ = 0, fps_ = 0, sampleRate_ = 0, sampleBits_ = 0;
    const char16_t* line1_ = nullptr;
    const char16_t* line2_ = nullptr;
    int x1_ = 0, y1_ = 0, x2_ = 0, y2_ = 0;
    int fontHeight_ = 0;
    ShadowTextDrawer text_;
    struct Line {
        bool valid = false;
        std::u16string text;
        int x = 0, y = 0;
        TextMask mask;
    };
    Line lines_[2];
};

// Tiles the cell pictures into the grid picture: 2 x 2 cells for 4
// channels, 3 x 3 for 8 (the ninth cell black), 4 columns by 3 rows for 12,
// 4 x 4 for 16. A cell without a picture (hasPicture false or null cell) is
// black. False for another channel count or a missing buffer.
bool ComposeChannelGrid(uint8_t* grid, const uint8_t* const cells[16], const bool hasPicture[16],
                        int channelCount, int cellWidth, int cellHeight, int* size, int* gridWidth,
                        int* gridHeight);

// Grid geometry of a channel count: cell size and columns x rows.
struct GridLayout {
    int cellWidth = 0, cellHeight = 0, columns = 0, rows = 0;
    int Width() const { return cellWidth * columns; }
    int Height() const { return cellHeight * rows; }
};
bool GridLayoutFor(int channelCount, GridLayout* out);

}  // namespace exportlib
