/*
 * Feeds H.264 access units to libavcodec one at a time and returns each finished picture, either
 * as pointers into the decoder's own frame or as a packed copy in Y, V, U order. DecodeFrame
 * builds on DecodeView, which builds on DecodeVideoPacket; they share one packet, one frame and
 * one input buffer, so a new decode ends the life of the previous view. Open must succeed before a
 * decode can give a picture, while scaling keeps a context of its own and also works on a closed
 * decoder.
 */
#include "media/codec/h264_dec.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace codec {
namespace {

// YUVJ420P has the same plane layout as YUV420P and differs in value range only; its samples are
// passed on unconverted.
bool Is420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

// Whether an Annex B access unit holds a sequence parameter set.
bool HasSequenceParameterSet(const uint8_t* data, int length) {
    // The three-byte pattern also finds four-byte start codes, one position later. The low five
    // bits of the next byte are the NAL unit type: 0x67 & 0x1F is 7, a sequence parameter set.
    for (int i = 0; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) return true;
    }
    return false;
}

// Pictures from this size on are copied out with stores that bypass the
// caches: a 1080p picture (3 MB) does not stay in them anyway, and copying
// it through them would read every destination line first and push out
// the reference pictures the decoder reads next.
constexpr size_t kStreamingCopyBytes = 1 << 20;

// Copies rows of width bytes; streaming stores where the destination is
// 16-byte aligned, plain copies for the rest of each row.
void CopyPlane(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
               bool streaming) {
#if defined(__SSE2__)
    if (streaming) {
        for (int y = 0; y < height; ++y) {
            uint8_t* d = dst + size_t(y) * size_t(dstPitch);
            const uint8_t* s = src + size_t(y) * size_t(srcPitch);
            // Bytes up to the next 16-byte boundary, because _mm_stream_si128 faults on an
            // unaligned address: an address ending in 5 gives 11, one ending in 0 gives 0. The
            // source may be aligned differently, hence the unaligned loads below.
            int x = int((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
            // A row narrower than that distance is copied whole by the first memcpy, and both
            // loops are skipped.
            if (x > width) x = width;
            std::memcpy(d, s, size_t(x));
            for (; x + 64 <= width; x += 64) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 16));
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 32));
                const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 48));
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + x), a);
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + x + 16), b);
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + x + 32), c);
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + x + 48), e);
            }
            for (; x + 16 <= width; x += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(d + x),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)));
            std::memcpy(d + x, s + x, size_t(width - x));
        }
        // The streamed lines are seen by every reader from here on.
        _mm_sfence();
        return;
    }
#else
    (void)streaming;
#endif
    av_image_copy_plane(dst, dstPitch, src, srcPitch, width, height);
}

}  // namespace

CH264Dec::CH264Dec() { packet_ = av_packet_alloc(); }

CH264Dec::~CH264Dec() {
    // Close keeps the packet and the scaler so that they survive a reopen; they are released only
    // here.
    Close();
    av_packet_free(&packet_);
    sws_freeContext(sws_);
}

bool CH264Dec::Open() {
    if (ctx_ != nullptr) return true;
    // The constructor cannot report a failed packet allocation, so it surfaces here.
    if (packet_ == nullptr) return false;
    codec_ = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec_ == nullptr) return false;
    ctx_ = avcodec_alloc_context3(codec_);
    if (ctx_ == nullptr) return false;
    ctx_->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx_->codec_id = AV_CODEC_ID_H264;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // One picture back for every unit fed: no frame threads, no delay.
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    ctx_->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(ctx_, codec_, nullptr) < 0) {
        avcodec_free_context(&ctx_);
        return false;
    }
    frame_ = av_frame_alloc();
    if (frame_ == nullptr) {
        // Undoing the context keeps the rule that a non-null ctx_ means fully open, with a frame;
        // the decode methods and IsOpen test ctx_ alone.
        avcodec_free_context(&ctx_);
        return false;
    }
    return true;
}

void CH264Dec::Close() {
    // A reopened context knows no old parameter sets, so the gate that Flush sets is not needed
    // after it.
    awaitingParameters_ = false;
    if (ctx_ != nullptr) avcodec_free_context(&ctx_);
    if (frame_ != nullptr) av_frame_free(&frame_);
}

bool CH264Dec::DecodeVideoPacket(const uint8_t* data, int length) {
    if (awaitingParameters_) {
        if (!HasSequenceParameterSet(data, length)) return false;
        // The gate opens as soon as the set is seen, even if decoding this very unit then fails.
        awaitingParameters_ = false;
    }
    // The decoder may read a little past the end of its input.
    input_.resize(size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(input_.data(), data, size_t(length));
    std::memset(input_.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(packet_);
    packet_->data = input_.data();
    packet_->size = length;
    int sent = avcodec_send_packet(ctx_, packet_);
    if (sent == AVERROR(EAGAIN)) {
        // A picture of an earlier unit is still pending: drop it, feed again.
        while (avcodec_receive_frame(ctx_, frame_) >= 0) av_frame_unref(frame_);
        sent = avcodec_send_packet(ctx_, packet_);
    }
    // The packet only borrowed input_, whose storage may move at the next resize. Since the packet
    // is not reference-counted, libavcodec has taken its own copy and the pointer can be dropped.
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) return false;
    av_frame_unref(frame_);
    if (avcodec_receive_frame(ctx_, frame_) < 0) return false;
    return ctx_->width != 0 || ctx_->height != 0;
}

bool CH264Dec::DecodeView(const uint8_t* data, int length, PictureView& view) {
    if (ctx_ == nullptr || data == nullptr || length <= 0) return false;
    if (!DecodeVideoPacket(data, length)) return false;
    const int w = frame_->width, h = frame_->height;
    if (w <= 0 || h <= 0 || !Is420(frame_->format)) return false;
    // Size without row padding: 1920 x 1080 gives 3110400 and passes, 1920 x 1440 gives exactly
    // the limit and still passes. DecodeFrame relies on this check to stay inside the caller's
    // buffer.
    const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
    if (bytes <= 0 || bytes > kMaxPictureBytes) return false;
    view.plane[0] = frame_->data[0];
    // libavcodec keeps U in data[1] and V in data[2]; the swap gives the Y, V, U order used by
    // callers.
    view.plane[1] = frame_->data[2];
    view.plane[2] = frame_->data[1];
    view.pitch[0] = frame_->linesize[0];
    view.pitch[1] = frame_->linesize[2];
    view.pitch[2] = frame_->linesize[1];
    view.width = w;
    view.height = h;
    return true;
}

bool CH264Dec::DecodeFrame(const uint8_t* data, int length, uint8_t* picture, int* size, int* width,
                           int* height) {
    if (picture == nullptr) return false;
    PictureView v;
    if (!DecodeView(data, length, v)) return false;
    const int w = v.width, h = v.height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = picture;
    // Chroma sizes are rounded up, which matters for odd pictures: at 5 x 3, cw is 3 and ch is 2,
    // so V starts at 15, U at 21 and the picture ends at 27.
    uint8_t* vp = y + size_t(w) * h;
    uint8_t* u = vp + size_t(cw) * ch;
    const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
    // The whole picture decides, not the single plane: 704 x 576 (608256 bytes) is copied plainly,
    // 1280 x 720 (1382400 bytes) is streamed, its smaller chroma planes included.
    const bool streaming = size_t(bytes) >= kStreamingCopyBytes;
    CopyPlane(y, w, v.plane[0], v.pitch[0], w, h, streaming);
    CopyPlane(vp, cw, v.plane[1], v.pitch[1], cw, ch, streaming);
    CopyPlane(u, cw, v.plane[2], v.pitch[2], cw, ch, streaming);
    if (size) *size = bytes;
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

void CH264Dec::Flush() {
    if (ctx_ == nullptr) return;
    avcodec_flush_buffers(ctx_);
    if (frame_ != nullptr) av_frame_unref(frame_);
    awaitingParameters_ = true;
}

int CH264Dec::ScaleYuv420(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                          const uint8_t* source, uint8_t* target) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0 ||
        source == nullptr || target == nullptr)
        return 0;
    // The call returns the same context for the same geometry and otherwise frees the old one, so
    // its result must replace sws_ even when it is null.
    sws_ = sws_getCachedContext(sws_, sourceWidth, sourceHeight, AV_PIX_FMT_YUV420P, targetWidth,
                                targetHeight, AV_PIX_FMT_YUV420P, SWS_SINC, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return 0;
    const int scw = (sourceWidth + 1) / 2, sch = (sourceHeight + 1) / 2;
    const int tcw = (targetWidth + 1) / 2, tch = (targetHeight + 1) / 2;
    // Both chroma planes are scaled alike, so V-before-U passes through.
    const uint8_t* src[4] = {source, source + size_t(sourceWidth) * sourceHeight,
                             source + size_t(sourceWidth) * sourceHeight + size_t(scw) * sch, nullptr};
    const int srcStride[4] = {sourceWidth, scw, scw, 0};
    uint8_t* dst[4] = {target, target + size_t(targetWidth) * targetHeight,
                       target + size_t(targetWidth) * targetHeight + size_t(tcw) * tch, nullptr};
    const int dstStride[4] = {targetWidth, tcw, tcw, 0};
    // The source goes in as one slice from row 0, so a successful call returns targetHeight.
    return sws_scale(sws_, src, srcStride, 0, sourceHeight, dst, dstStride);
}

}  // namespace codec
