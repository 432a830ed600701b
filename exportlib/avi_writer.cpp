#include "exportlib/avi_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace exportlib {

// ---------------------------------------------------------------- colours

ColourTables::ColourTables() {
    static const double c[8] = {65.481, 128.553, 24.966, 37.797, 74.203, 112.0, 93.786, 18.214};
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 256; ++i) rgbToYuv[k][i] = static_cast<int32_t>(i * 256 * c[k]);
    for (int i = 0; i < 256; ++i) {
        crToR[i] = 104597 * (i - 128);
        cbToB[i] = 132201 * (i - 128);
        cbToG[i] = 25675 * (i - 128);
        crToG[i] = 53279 * (i - 128);
        luma[i] = 76309 * (i - 16);
    }
}

const ColourTables& Colours() {
    static const ColourTables tables;
    return tables;
}

namespace {
inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
}  // namespace

void YuvToRgb(const uint8_t* picture, int width, int height, uint8_t* rgb) {
    const ColourTables& t = Colours();
    const int cw = width / 2;
    const uint8_t* Y = picture;
    const uint8_t* first = picture + static_cast<size_t>(width) * height;
    const uint8_t* second = first + static_cast<size_t>(cw) * (height / 2);
    for (int by = 0; by < (height + 1) / 2; ++by) {
        for (int bx = 0; bx < (width + 1) / 2; ++bx) {
            const int ci = std::min(by, height / 2 - 1) * cw + std::min(bx, cw - 1);
            const int u = first[ci], v = second[ci];
            const int32_t r = t.crToR[v], g = t.cbToG[u] + t.crToG[v], b = t.cbToB[u];
            for (int dy = 0; dy < 2; ++dy) {
                const int y = by * 2 + dy;
                if (y >= height) break;
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = bx * 2 + dx;
                    if (x >= width) break;
                    const int32_t L = t.luma[Y[static_cast<size_t>(y) * width + x]];
                    uint8_t* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
                    p[0] = Clamp8((L + r) >> 16);
                    p[1] = Clamp8((L - g) >> 16);
                    p[2] = Clamp8((L + b) >> 16);
                }
            }
        }
    }
}

bool RgbToYuv(const uint8_t* rgb, int width, int height, uint8_t* picture) {
    const ColourTables& t = Colours();
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<uint8_t> cb, cr;
    try {
        cb.resize(n);
        cr.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto& T = t.rgbToYuv;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b0 = rgb[i * 3], b1 = rgb[i * 3 + 1], b2 = rgb[i * 3 + 2];
        picture[i] = Clamp8((T[0][b0] + T[1][b1] + T[2][b2] + 0x100000) >> 16);
        cb[i] = Clamp8((T[5][b2] - T[4][b1] - T[3][b0] + 0x800000) >> 16);
        cr[i] = Clamp8((T[5][b0] - T[7][b2] - T[6][b1] + 0x800000) >> 16);
    }
    const int cw = width / 2, ch = height / 2;
    uint8_t* first = picture + n;
    uint8_t* second = first + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const size_t a = static_cast<size_t>(y * 2) * width + x * 2, b = a + width;
            first[y * cw + x] = static_cast<uint8_t>((cb[a] + cb[a + 1] + cb[b] + cb[b + 1]) / 4);
            second[y * cw + x] = static_cast<uint8_t>((cr[a] + cr[a + 1] + cr[b] + cr[b + 1]) / 4);
        }
    }
    return true;
}

// ------------------------------------------------------------------- file

namespace {

int WritePacket(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        if (n == 0) return AVERROR(EIO);
        done += static_cast<int>(n);
    }
    return size;
}

int64_t SeekFile(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st{};
        if (fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off_t r = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

}  // namespace

// ----------------------------------------------------------------- writer

AviWriter::AviWriter() = default;

AviWriter::~AviWriter() {
    if (open_) Close();
    Release();
}

void AviWriter::Release() {
    if (fmt_) {
        AVIOContext* pb = fmt_->pb;
        avformat_free_context(fmt_);
        fmt_ = nullptr;
        if (pb) {
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
    }
    avcodec_free_context(&venc_);
    avcodec_free_context(&aenc_);
    av_frame_free(&vframe_);
    av_frame_free(&aframe_);
    av_packet_free(&pkt_);
    if (fifo_) {
        av_audio_fifo_free(fifo_);
        fifo_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    vst_ = ast_ = nullptr;
    text_.Destroy();
    bitmap_.clear();
    bitmap_.shrink_to_fit();
    open_ = false;
    videoPts_ = audioPts_ = 0;
}

bool AviWriter::Open(const std::string& path, int width, int height, int fps, int sampleRate,
                     int sampleBits) {
    if (open_) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (!OpenFd(fd, path, width, height, fps, sampleRate, sampleBits)) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool AviWriter::OpenFd(int fd, const std::string& name, int width, int height, int fps,
                       int sampleRate, int sampleBits) {
    if (open_) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    Release();
    fd_ = fd;
    failed_ = false;
    name_ = name;
    // The encoder works on 4:2:0 pictures of even size.
    if (fd < 0 || width <= 0 || height <= 0 || (width & 1) || (height & 1) || fps <= 0 ||
        fps > 1000 || sampleRate <= 0) {
        Release();
        return false;
    }
    auto fail = [this] {
        Release();
        return false;
    };
    const AVOutputFormat* ofmt = av_guess_format("avi", nullptr, nullptr);
    if (!ofmt) return fail();
    if (avformat_alloc_output_context2(&fmt_, ofmt, nullptr, nullptr) < 0 || !fmt_) return fail();
    auto* iobuf = static_cast<unsigned char*>(av_malloc(1 << 16));
    if (!iobuf) return fail();
    fmt_->pb = avio_alloc_context(iobuf, 1 << 16, 1, &fd_, nullptr, WritePacket, SeekFile);
    if (!fmt_->pb) {
        av_free(iobuf);
        return fail();
    }
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    const bool globalHeader = (ofmt->flags & AVFMT_GLOBALHEADER) != 0;

    // Video: the container's default codec (MPEG-4 Part 2).
    const AVCodec* vcodec = avcodec_find_encoder(ofmt->video_codec);
    if (!vcodec) return fail();
    venc_ = avcodec_alloc_context3(vcodec);
    if (!venc_) return fail();
    venc_->bit_rate = static_cast<int64_t>(width) * height;
    venc_->width = width;
    venc_->height = height;
    venc_->time_base = AVRational{1, fps};
    venc_->framerate = AVRational{fps, 1};
    venc_->gop_size = 12;
    venc_->max_b_frames = 0;
    venc_->pix_fmt = AV_PIX_FMT_YUV420P;
    if (globalHeader) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(venc_, vcodec, nullptr) < 0) return fail();
    vst_ = avformat_new_stream(fmt_, nullptr);
    if (!vst_ || avcodec_parameters_from_context(vst_->codecpar, venc_) < 0) return fail();
    vst_->time_base = venc_->time_base;
    vst_->avg_frame_rate = venc_->framerate;

    // Audio: Windows Media Audio v1, mono, planar float samples.
    const AVCodec* acodec = avcodec_find_encoder(AV_CODEC_ID_WMAV1);
    if (!acodec) return fail();
    aenc_ = avcodec_alloc_context3(acodec);
    if (!aenc_) return fail();
    aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    aenc_->sample_rate = sampleRate;
    av_channel_layout_default(&aenc_->ch_layout, 1);
    aenc_->bit_rate = 192000;
    aenc_->time_base = AVRational{1, sampleRate};
    if (globalHeader) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(aenc_, acodec, nullptr) < 0 || aenc_->frame_size <= 0) return fail();
    ast_ = avformat_new_stream(fmt_, nullptr);
    if (!ast_ || avcodec_parameters_from_context(ast_->codecpar, aenc_) < 0) return fail();
    ast_->time_base = aenc_->time_base;

    vframe_ = av_frame_alloc();
    aframe_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, aenc_->frame_size * 4);
    if (!vframe_ || !aframe_ || !pkt_ || !fifo_) return fail();
    aframe_->nb_samples = aenc_->frame_size;
    aframe_->format = AV_SAMPLE_FMT_FLTP;
    aframe_->sample_rate = sampleRate;
    if (av_channel_layout_copy(&aframe_->ch_layout, &aenc_->ch_layout) < 0 ||
        av_frame_get_buffer(aframe_, 0) < 0)
        return fail();

    if (avformat_write_header(fmt_, nullptr) < 0 || fmt_->pb->error) return fail();

    width_ = width;
    height_ = height;
    fps_ = fps;
    sampleRate_ = sampleRate;
    sampleBits_ = sampleBits;
    videoPts_ = audioPts_ = 0;
    open_ = true;

    // The overlay's bitmap and font; without them the frames carry no text.
    fontHeight_ = OverlayFontHeight(width, height);
    try {
        bitmap_.assign(static_cast<size_t>(width) * height * 3, 0);
        if (!text_.Create("Arial", fontHeight_)) bitmap_.clear();
    } catch (const std::bad_alloc&) {
        bitmap_.clear();
    }
    return true;
}

void AviWriter::SetText(const char16_t* line1, int x1, int y1, const char16_t* line2, int x2, int y2) {
    line1_ = line1;
    line2_ = line2;
    x1_ = x1;
    y1_ = y1;
    x2_ = x2;
    y2_ = y2;
}

bool AviWriter::Drain(AVCodecContext* ctx, AVStream* st) {
    for (;;) {
        const int r = avcodec_receive_packet(ctx, pkt_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            failed_ = true;
            return false;
        }
        // The sound encoder stamps its packets from minus its start delay.
        // An AVI sound track has no time stamps of its own (its time is the
        // byte position), so the packets are muxed at that position; left
        // negative, the muxer would shift every stream by the delay and fill
        // the gap with empty video frames.
        if (ctx == aenc_ && ctx->initial_padding > 0) {
            if (pkt_->pts != AV_NOPTS_VALUE) pkt_->pts += ctx->initial_padding;
            if (pkt_->dts != AV_NOPTS_VALUE) pkt_->dts += ctx->initial_padding;
        }
        av_packet_rescale_ts(pkt_, ctx->time_base, st->time_base);
        pkt_->stream_index = st->index;
        if (av_interleaved_write_frame(fmt_, pkt_) < 0 || fmt_->pb->error) {
            failed_ = true;
            av_packet_unref(pkt_);
            return false;
        }
    }
}

bool AviWriter::SendAudioFrame(bool flush) {
    if (flush) {
        if (avcodec_send_frame(aenc_, nullptr) < 0) return false;
        return Drain(aenc_, ast_);
    }
    if (av_frame_make_writable(aframe_) < 0) return false;
    const int want = aenc_->frame_size;
    const int got = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(aframe_->data), want);
    if (got < 0) return false;
    auto* samples = reinterpret_cast<float*>(aframe_->data[0]);
    std::fill(samples + got, samples + want, 0.0f);  // the last block is padded with silence
    aframe_->nb_samples = want;
    aframe_->pts = audioPts_;
    audioPts_ += want;
    if (avcodec_send_frame(aenc_, aframe_) < 0) return false;
    return Drain(aenc_, ast_);
}

bool AviWriter::EncodeAudio(const uint8_t* chunk, int length) {
    const int n = length / 2;
    if (n <= 0) return true;
    std::vector<float> f(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int16_t s = static_cast<int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
        f[static_cast<size_t>(i)] = static_cast<float>(s) / 32768.0f;
    }
    void* planes[1] = {f.data()};
    if (av_audio_fifo_write(fifo_, planes, n) < n) return false;
    while (av_audio_fifo_size(fifo_) >= aenc_->frame_size)
        if (!SendAudioFrame(false)) return false;
    return true;
}

void AviWriter::Overlay(uint8_t* picture) {
    const bool has1 = line1_ && line1_[0];
    const bool has2 = line2_ && line2_[0];
    if ((!has1 && !has2) || bitmap_.empty() || !text_.Ready()) return;
    static const uint8_t white[3] = {255, 255, 255};
    static const uint8_t black[3] = {0, 0, 0};
    YuvToRgb(picture, width_, height_, bitmap_.data());
    int x2 = x2_, y2 = y2_;
    if (has1)
        text_.Draw(bitmap_.data(), width_, height_, width_ * 3, line1_, x1_, y1_, white, black);
    else {
        x2 = x1_;
        y2 = y1_;
    }
    if (has2) text_.Draw(bitmap_.data(), width_, height_, width_ * 3, line2_, x2, y2, white, black);
    RgbToYuv(bitmap_.data(), width_, height_, picture);
}

bool AviWriter::EncodeVideo(uint8_t* picture, int pictureSize) {
    const size_t lumaSize = static_cast<size_t>(width_) * height_;
    const size_t chromaSize = lumaSize / 4;
    if (pictureSize < 0 || static_cast<size_t>(pictureSize) < lumaSize + 2 * chromaSize) return false;
    av_frame_unref(vframe_);
    vframe_->format = AV_PIX_FMT_YUV420P;
    vframe_->width = width_;
    vframe_->height = height_;
    vframe_->data[0] = picture;
    vframe_->data[1] = picture + lumaSize + chromaSize;  // U: the second chroma plane
    vframe_->data[2] = picture + lumaSize;               // V: the first
    vframe_->linesize[0] = width_;
    vframe_->linesize[1] = vframe_->linesize[2] = width_ / 2;
    vframe_->pts = videoPts_++;
    const int r = avcodec_send_frame(venc_, vframe_);
    // The encoder copied the caller's picture; the descriptor no longer points at it.
    for (auto& d : vframe_->data) d = nullptr;
    if (r < 0) {
        failed_ = true;
        return false;
    }
    return Drain(venc_, vst_);
}

int AviWriter::WriteFrame(const uint8_t* audio, int audioLen, int fps, uint8_t* picture,
                          int pictureSize, int width, int height, int /*gopVersion*/) {
    if (!open_) return 1;
    // Audio: a chunk of whole 16-bit samples, else one frame of silence.
    if (audio && audioLen > 0 && audioLen % 2 == 0) {
        if (!EncodeAudio(audio, audioLen)) {
            failed_ = true;
            return 1;
        }
    } else {
        const int rate = fps > 0 ? fps : fps_;
        std::vector<uint8_t> silence(static_cast<size_t>(sampleRate_ / rate) * 2, 0);
        if (!EncodeAudio(silence.data(), static_cast<int>(silence.size()))) {
            failed_ = true;
            return 1;
        }
    }
    if (!picture) {
        ++videoPts_;  // an empty frame keeps the timing
        return 0;
    }
    if (width != width_ || height != height_) return 1;
    const size_t need = static_cast<size_t>(width_) * height_ * 3 / 2;
    if (pictureSize < 0 || static_cast<size_t>(pictureSize) < need) return 1;
    Overlay(picture);
    if (!EncodeVideo(picture, pictureSize)) return 1;
    return failed_ ? 1 : 0;
}

bool AviWriter::Close() {
    if (!open_) return false;
    bool ok = !failed_;
    // Drain: the samples short of a block (padded), the blocks the encoder
    // holds back for its overlap (as silence), then both encoders.
    if (ok && av_audio_fifo_size(fifo_) > 0) ok = SendAudioFrame(false);
    if (ok && aenc_->initial_padding > 0) {
        const int extra = (aenc_->initial_padding + aenc_->frame_size - 1) / aenc_->frame_size;
        for (int i = 0; ok && i < extra; ++i) ok = SendAudioFrame(false);
    }
    if (ok) ok = SendAudioFrame(true);
    if (ok) {
        ok = avcodec_send_frame(venc_, nullptr) >= 0 && Drain(venc_, vst_);
    }
    if (av_write_trailer(fmt_) < 0) ok = false;
    avio_flush(fmt_->pb);
    if (fmt_->pb->error) ok = false;
    if (fd_ >= 0) {
        if (::close(fd_) != 0) ok = false;
        fd_ = -1;
    }
    if (failed_) ok = false;
    Release();
    failed_ = !ok;
    return ok;
}

// ------------------------------------------------------------------- grid

bool GridLayoutFor(int channelCount, GridLayout* out) {
    GridLayout g;
    switch (channelCount) {
        case 4: g = {640, 360, 2, 2}; break;
        case 8: g = {640, 360, 3, 3}; break;
        case 12: g = {480, 360, 4, 3}; break;
        case 16: g = {480, 270, 4, 4}; break;
        default: return false;
    }
    if (out) *out = g;
    return true;
}

bool ComposeChannelGrid(uint8_t* grid, const uint8_t* const cells[16], const bool hasPicture[16],
                        int channelCount, int cellWidth, int cellHeight, int* size, int* gridWidth,
                        int* gridHeight) {
    GridLayout layout;
    if (!GridLayoutFor(channelCount, &layout) || !grid || !cells || !hasPicture || cellWidth <= 0 ||
        cellHeight <= 0 || (cellWidth & 1) || (cellHeight & 1))
        return false;
    const int cols = layout.columns, rows = layout.rows;
    const int gw = cellWidth * cols, gh = cellHeight * rows;
    auto present = [&](int cell) {
        return cell < channelCount && cell < 16 && hasPicture[cell] && cells[cell] != nullptr;
    };
    // One plane: plane 0 luma, 1 and 2 the chroma planes in stored order.
    auto plane = [&](int which, uint8_t* out) {
        const int w = which == 0 ? cellWidth : cellWidth / 2;
        const int h = which == 0 ? cellHeight : cellHeight / 2;
        const size_t lumaSize = static_cast<size_t>(cellWidth) * cellHeight;
        const size_t offset = which == 0 ? 0 : which == 1 ? lumaSize : lumaSize * 5 / 4;
        const uint8_t fill = which == 0 ? 0 : 128;
        for (int r = 0; r < rows; ++r)
            for (int line = 0; line < h; ++line)
                for (int c = 0; c < cols; ++c) {
                    const int cell = r * cols + c;
                    if (present(cell))
                        std::memcpy(out, cells[cell] + offset + static_cast<size_t>(line) * w, w);
                    else
                        std::memset(out, fill, w);
                    out += w;
                }
        return out;
    };
    uint8_t* p = plane(0, grid);
    p = plane(1, p);
    plane(2, p);
    if (size) *size = gw * gh * 3 / 2;
    if (gridWidth) *gridWidth = gw;
    if (gridHeight) *gridHeight = gh;
    return true;
}

}  // namespace exportlib
