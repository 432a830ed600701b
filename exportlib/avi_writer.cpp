/*
 * Records pictures and 16-bit sound into an AVI file through FFmpeg, burns text lines into the
 * pictures and joins channel pictures into one grid. The order of calls is Open or OpenFd, SetText
 * as needed, WriteFrame per picture, then Close. Sound collects in a FIFO until a full encoder
 * block is there; a picture is copied into a pooled frame, gets its text and goes to the video
 * encoder. Drain moves the packets of both encoders to the muxer, which writes through WritePacket
 * and SeekFile. An encoding or muxing error sets failed_, which lasts until the next open.
 */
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
    // Each table holds one coefficient times every byte value, scaled by 256. ToPictureColour
    // shifts the sums right by 16, so a byte v contributes v * c / 256. The largest entry, 255 *
    // 256 * 128.553, is about 8.4 million and leaves ample room in 32 bits.
    static const double c[8] = {65.481, 128.553, 24.966, 37.797, 74.203, 112.0, 93.786, 18.214};
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 256; ++i) rgbToYuv[k][i] = static_cast<int32_t>(i * 256 * c[k]);
}

const ColourTables& Colours() {
    // Built on the first call and shared afterwards; the language makes this initialization
    // thread-safe.
    static const ColourTables tables;
    return tables;
}

namespace {
inline uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// 8-bit blend of value v towards c by coverage a (0..255).
inline unsigned Blend(unsigned v, unsigned c, unsigned a) { return (c * a + v * (255 - a) + 127) / 255; }
}  // namespace

PictureColour ToPictureColour(const uint8_t rgb[3]) {
    // The added constants are the offsets 16 and 128 shifted left by 16. White gives a luma of
    // (255 * 256 * 219 + 0x100000) >> 16 = 234 and black gives 16; for both, the two chroma values
    // come out as 128.
    const auto& T = Colours().rgbToYuv;
    const uint8_t b0 = rgb[0], b1 = rgb[1], b2 = rgb[2];
    return PictureColour{Clamp8((T[0][b0] + T[1][b1] + T[2][b2] + 0x100000) >> 16),
                         Clamp8((T[5][b2] - T[4][b1] - T[3][b0] + 0x800000) >> 16),
                         Clamp8((T[5][b0] - T[7][b2] - T[6][b1] + 0x800000) >> 16)};
}

void BurnTextMask(uint8_t* luma, int lumaStride, uint8_t* first, uint8_t* second, int chromaStride, int width,
                  int height, const TextMask& m, PictureColour text, PictureColour shadow) {
    // The mask must lie wholly inside the picture. One that sticks out is not clipped but skipped,
    // which keeps the luma loop below within the plane.
    if (m.Empty() || m.x < 0 || m.y < 0 || m.x + m.width > width || m.y + m.height > height) return;
    // Coverage at a picture position, 0 outside the mask. Chroma blocks can reach one pixel past
    // the mask: with m.x = 5 the first block covers columns 4 and 5, and column 4 lies outside.
    auto at = [&](const std::vector<uint8_t>& plane, int x, int y) -> unsigned {
        if (x < m.x || y < m.y || x >= m.x + m.width || y >= m.y + m.height) return 0;
        return plane[static_cast<size_t>(y - m.y) * m.width + (x - m.x)];
    };
    // Chroma first: it reads the coverage of whole 2 x 2 blocks.
    const int cx0 = m.x / 2, cy0 = m.y / 2;
    // The end is rounded up so that a half-covered block at the right or bottom edge is included:
    // m.x = 5 and width 4 cover columns 5 to 8, giving blocks 2 to 4.
    const int cx1 = std::min((m.x + m.width + 1) / 2, width / 2), cy1 = std::min((m.y + m.height + 1) / 2, height / 2);
    for (int cy = cy0; cy < cy1; ++cy) {
        uint8_t* f = first + static_cast<ptrdiff_t>(cy) * chromaStride;
        uint8_t* g = second + static_cast<ptrdiff_t>(cy) * chromaStride;
        for (int cx = cx0; cx < cx1; ++cx) {
            unsigned sumF = 0, sumG = 0;
            bool touched = false;
            // Bit 0 of k is the column and bit 1 the row within the block. Each of the four pixels
            // is blended from the same old chroma value, so f[cx] and g[cx] may change only after
            // the loop. With one pixel fully covered by 128 over an old value of 200, the average
            // is (128 + 3 * 200) / 4 = 182.
            for (int k = 0; k < 4; ++k) {
                const int x = cx * 2 + (k & 1), y = cy * 2 + (k >> 1);
                const unsigned s = at(m.shadow, x, y), t = at(m.text, x, y);
                touched |= s != 0 || t != 0;
                sumF += Blend(Blend(f[cx], shadow.first, s), text.first, t);
                sumG += Blend(Blend(g[cx], shadow.second, s), text.second, t);
            }
            if (!touched) continue;
            f[cx] = static_cast<uint8_t>(sumF / 4);
            g[cx] = static_cast<uint8_t>(sumG / 4);
        }
    }
    for (int y = 0; y < m.height; ++y) {
        uint8_t* row = luma + static_cast<ptrdiff_t>(m.y + y) * lumaStride + m.x;
        const uint8_t* s = m.shadow.data() + static_cast<size_t>(y) * m.width;
        const uint8_t* t = m.text.data() + static_cast<size_t>(y) * m.width;
        for (int x = 0; x < m.width; ++x) {
            if ((s[x] | t[x]) == 0) continue;
            // The shadow goes on first and the text over it, so full text coverage hides the
            // shadow. Half coverage (128) of white 234 over a full shadow of 16 gives (234 * 128 +
            // 16 * 127 + 127) / 255 = 125.
            row[x] = static_cast<uint8_t>(Blend(Blend(row[x], shadow.y, s[x]), text.y, t[x]));
        }
    }
}

// ------------------------------------------------------------------- file

namespace {

// The muxer's write callback. write() may take only part of the data, so the loop goes on until
// all of it is out. An interrupted call is repeated, and a write of 0 bytes becomes an I/O error,
// since repeating it might never end.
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

// The muxer goes back to fill in sizes in the header, so the output must be seekable. AVSEEK_SIZE
// asks for the file size without moving, and AVSEEK_FORCE is masked out because lseek does not
// know it.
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
    // A writer dropped while open still gets its last samples and its trailer.
    if (open_) Close();
    Release();
}

// Frees what exists and skips what does not, so it serves a half-finished open as well as a
// finished file. It writes nothing to the file. failed_ and the text set by SetText stay as they
// are.
void AviWriter::Release() {
    if (fmt_) {
        // A custom I/O context is not freed with the format context, so its pointer is saved
        // first. The buffer is freed through pb because libavformat may have replaced the one
        // allocated in OpenFd.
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
    av_buffer_pool_uninit(&pool_);  // buffers still held are freed when let go
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    vst_ = ast_ = nullptr;
    text_.Destroy();
    // The cached masks belong to one picture size and one font height; the next file may have
    // others.
    for (Line& l : lines_) l = Line{};
    open_ = false;
    videoPts_ = audioPts_ = 0;
}

bool AviWriter::Open(const std::string& path, int width, int height, int fps, int sampleRate,
                     int sampleBits) {
    if (open_) return false;
    // O_EXCL makes an existing file an error, so nothing is overwritten, and the unlink below can
    // only hit the file created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (!OpenFd(fd, path, width, height, fps, sampleRate, sampleBits)) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Takes over fd whatever the outcome: every failure path closes it. If a file is already open,
// only the new descriptor is closed and the current recording goes on.
bool AviWriter::OpenFd(int fd, const std::string& name, int width, int height, int fps,
                       int sampleRate, int sampleBits) {
    if (open_) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    Release();
    // Stored before the checks so that Release closes it when one of them fails.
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
    // The callbacks get the address of fd_, not its value, so this object must stay where it is
    // while the context lives. There is no read callback, as the file is only written.
    fmt_->pb = avio_alloc_context(iobuf, 1 << 16, 1, &fd_, nullptr, WritePacket, SeekFile);
    if (!fmt_->pb) {
        // The buffer belongs to the I/O context only once that exists.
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
    // One bit per pixel per second, whatever the frame rate: 1280 x 720 gives 921600 bits per
    // second.
    venc_->bit_rate = static_cast<int64_t>(width) * height;
    venc_->width = width;
    venc_->height = height;
    // One tick is one frame, so videoPts_ simply counts pictures.
    venc_->time_base = AVRational{1, fps};
    venc_->framerate = AVRational{fps, 1};
    venc_->gop_size = 12;
    // Without B-frames the packets leave the encoder in display order.
    venc_->max_b_frames = 0;
    venc_->pix_fmt = AV_PIX_FMT_YUV420P;
    if (globalHeader) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(venc_, vcodec, nullptr) < 0) return fail();
    vst_ = avformat_new_stream(fmt_, nullptr);
    if (!vst_ || avcodec_parameters_from_context(vst_->codecpar, venc_) < 0) return fail();
    // Only a proposal: writing the header may settle on another time base, which is why Drain
    // rescales every packet.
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
    // The FIFO logic cuts the sound into blocks of frame_size, so an encoder without a fixed block
    // size is of no use here.
    if (avcodec_open2(aenc_, acodec, nullptr) < 0 || aenc_->frame_size <= 0) return fail();
    ast_ = avformat_new_stream(fmt_, nullptr);
    if (!ast_ || avcodec_parameters_from_context(ast_->codecpar, aenc_) < 0) return fail();
    ast_->time_base = aenc_->time_base;

    vframe_ = av_frame_alloc();
    aframe_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    // Four blocks are just the starting size; the FIFO grows when a longer chunk is written.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, aenc_->frame_size * 4);
    // Whole pictures (luma, U, V) plus the read-ahead margin encoders may use.
    const size_t lumaSize = static_cast<size_t>(width) * height;
    pool_ = av_buffer_pool_init(lumaSize + lumaSize / 2 + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
    if (!vframe_ || !aframe_ || !pkt_ || !fifo_ || !pool_) return fail();
    aframe_->nb_samples = aenc_->frame_size;
    aframe_->format = AV_SAMPLE_FMT_FLTP;
    aframe_->sample_rate = sampleRate;
    if (av_channel_layout_copy(&aframe_->ch_layout, &aenc_->ch_layout) < 0 ||
        av_frame_get_buffer(aframe_, 0) < 0)
        return fail();

    // Both streams must be set up before the header is written, and no packet may go out before
    // it. Write errors can also sit in pb->error alone, so both are tested.
    if (avformat_write_header(fmt_, nullptr) < 0 || fmt_->pb->error) return fail();

    width_ = width;
    height_ = height;
    fps_ = fps;
    sampleRate_ = sampleRate;
    sampleBits_ = sampleBits;
    videoPts_ = audioPts_ = 0;
    open_ = true;

    // The overlay's font; without it the frames carry no text.
    fontHeight_ = OverlayFontHeight(width, height);
    // Running out of memory for the font does not fail the open; the recording just goes on
    // without text.
    try {
        text_.Create("Arial", fontHeight_);
    } catch (const std::bad_alloc&) {
        text_.Destroy();
    }
    return true;
}

// Keeps the pointers and does not copy the texts, so both strings must stay alive and unchanged in
// place until they are replaced or the last picture is written. A null or empty line is not drawn.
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
        // EAGAIN means the encoder wants more input and EOF that a flush is complete; both are the
        // normal end of the loop.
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
        // This follows the shift above because the delay is counted in samples, the encoder's own
        // time unit. With a delay of 2048 a first stamp of -2048 becomes 0 before it is converted.
        av_packet_rescale_ts(pkt_, ctx->time_base, st->time_base);
        pkt_->stream_index = st->index;
        // The muxer takes over the packet's data and leaves pkt_ blank, so it can be reused
        // without an unref on success.
        if (av_interleaved_write_frame(fmt_, pkt_) < 0 || fmt_->pb->error) {
            failed_ = true;
            av_packet_unref(pkt_);
            return false;
        }
    }
}

bool AviWriter::SendAudioFrame(bool flush) {
    if (flush) {
        // A null frame puts the encoder into its draining state; it accepts no more sound
        // afterwards.
        if (avcodec_send_frame(aenc_, nullptr) < 0) return false;
        return Drain(aenc_, ast_);
    }
    // The encoder may still hold a reference to the previous block, and writing into shared data
    // would change it.
    if (av_frame_make_writable(aframe_) < 0) return false;
    const int want = aenc_->frame_size;
    // May return fewer samples than asked for, even 0; Close relies on this to send blocks of pure
    // silence.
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

// Chunks need not match the encoder's block size: full blocks are sent at once and the rest waits
// in the FIFO for the next call or for Close. An odd last byte is dropped.
bool AviWriter::EncodeAudio(const uint8_t* chunk, int length) {
    const int n = length / 2;
    if (n <= 0) return true;
    samples_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Samples are little-endian: the bytes 00 C0 form 0xC000, which is -16384 and becomes
        // -0.5.
        const int16_t s = static_cast<int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
        samples_[static_cast<size_t>(i)] = static_cast<float>(s) / 32768.0f;
    }
    void* planes[1] = {samples_.data()};
    if (av_audio_fifo_write(fifo_, planes, n) < n) return false;
    while (av_audio_fifo_size(fifo_) >= aenc_->frame_size)
        if (!SendAudioFrame(false)) return false;
    return true;
}

// Renders a line only when its text or position differs from the last call for this slot, so an
// unchanged line costs no rendering per picture. The reference points into lines_ and its content
// changes with the next new text in the slot.
const TextMask& AviWriter::LineMask(int slot, const char16_t* text, int x, int y) {
    Line& l = lines_[slot];
    if (!l.valid || l.x != x || l.y != y || l.text != text) {
        l.text = text;
        l.x = x;
        l.y = y;
        text_.Render(l.text, x, y, width_, height_, &l.mask);
        l.valid = true;
    }
    return l.mask;
}

void AviWriter::TextOverlay(uint8_t* luma, uint8_t* first, uint8_t* second) {
    const bool has1 = line1_ && line1_[0];
    const bool has2 = line2_ && line2_[0];
    if ((!has1 && !has2) || !text_.Ready()) return;
    static const uint8_t white[3] = {255, 255, 255};
    static const uint8_t black[3] = {0, 0, 0};
    static const PictureColour text = ToPictureColour(white), shadow = ToPictureColour(black);
    int x2 = x2_, y2 = y2_;
    if (has1) {
        BurnTextMask(luma, width_, first, second, width_ / 2, width_, height_, LineMask(0, line1_, x1_, y1_), text,
                     shadow);
    } else {
        // Without a first line the second one moves up into its place.
        x2 = x1_;
        y2 = y1_;
    }
    if (has2)
        BurnTextMask(luma, width_, first, second, width_ / 2, width_, height_, LineMask(1, line2_, x2, y2), text,
                     shadow);
}

// Draws into the caller's own buffer, which must hold width * height * 3 / 2 bytes in three planes
// without row padding.
void AviWriter::DrawText(uint8_t* picture) {
    if (!open_ || !picture) return;
    const size_t lumaSize = static_cast<size_t>(width_) * height_;
    TextOverlay(picture, picture + lumaSize, picture + lumaSize + lumaSize / 4);
}

bool AviWriter::EncodeVideo(const uint8_t* picture, int pictureSize) {
    const size_t lumaSize = static_cast<size_t>(width_) * height_;
    const size_t chromaSize = lumaSize / 4;
    // A short buffer is refused before any copying and does not mark the recording as failed,
    // unlike the errors below.
    if (pictureSize < 0 || static_cast<size_t>(pictureSize) < lumaSize + 2 * chromaSize) return false;
    // One copy into a pooled frame that the encoder takes by reference; the
    // text goes into that copy.
    AVBufferRef* buf = av_buffer_pool_get(pool_);
    if (!buf) {
        failed_ = true;
        return false;
    }
    av_frame_unref(vframe_);
    // The frame now owns the buffer, so unreferencing the frame is enough to give it back to the
    // pool.
    vframe_->buf[0] = buf;
    vframe_->format = AV_PIX_FMT_YUV420P;
    vframe_->width = width_;
    vframe_->height = height_;
    vframe_->data[0] = buf->data;
    vframe_->data[1] = buf->data + lumaSize;               // U
    vframe_->data[2] = buf->data + lumaSize + chromaSize;  // V
    vframe_->linesize[0] = width_;
    vframe_->linesize[1] = vframe_->linesize[2] = width_ / 2;
    std::memcpy(vframe_->data[0], picture, lumaSize);
    std::memcpy(vframe_->data[1], picture + lumaSize + chromaSize, chromaSize);  // the second plane is U
    std::memcpy(vframe_->data[2], picture + lumaSize, chromaSize);               // the first is V
    // The overlay takes the chroma planes in the stored order, hence V before U.
    TextOverlay(vframe_->data[0], vframe_->data[2], vframe_->data[1]);
    vframe_->pts = videoPts_++;
    const int r = avcodec_send_frame(venc_, vframe_);
    // Drops this side's reference whether or not the send worked; the encoder keeps its own for as
    // long as it needs the data.
    av_frame_unref(vframe_);
    if (r < 0) {
        failed_ = true;
        return false;
    }
    return Drain(venc_, vst_);
}

// Returns 0 on success and 1 otherwise. The sound is encoded before the picture is checked, so a
// call refused for a wrong picture size has still added its sound.
int AviWriter::WriteFrame(const uint8_t* audio, int audioLen, int fps, const uint8_t* picture,
                          int pictureSize, int width, int height, int /*gopVersion*/) {
    if (!open_) return 1;
    // Audio: a chunk of whole 16-bit samples, else one frame of silence.
    if (audio && audioLen > 0 && audioLen % 2 == 0) {
        if (!EncodeAudio(audio, audioLen)) {
            failed_ = true;
            return 1;
        }
    } else {
        // At 8000 samples per second and 25 frames this makes 320 samples, or 640 bytes. The
        // division rounds down, and a result of 0 samples is accepted by EncodeAudio.
        const int rate = fps > 0 ? fps : fps_;
        silence_.assign(static_cast<size_t>(sampleRate_ / rate) * 2, 0);
        if (!EncodeAudio(silence_.data(), static_cast<int>(silence_.size()))) {
            failed_ = true;
            return 1;
        }
    }
    if (!picture) {
        ++videoPts_;  // an empty frame keeps the timing
        return 0;
    }
    // A wrong size refuses this picture only; failed_ stays as it was and later calls can succeed.
    if (width != width_ || height != height_) return 1;
    const size_t need = static_cast<size_t>(width_) * height_ * 3 / 2;
    if (pictureSize < 0 || static_cast<size_t>(pictureSize) < need) return 1;
    if (!EncodeVideo(picture, pictureSize)) return 1;
    // failed_ is not cleared between pictures, so after one encoding error this keeps reporting 1.
    return failed_ ? 1 : 0;
}

// Returns true only if the whole recording reached the file without an error. The object is empty
// afterwards and can be opened again.
bool AviWriter::Close() {
    if (!open_) return false;
    bool ok = !failed_;
    // Drain: the samples short of a block (padded), the blocks the encoder
    // holds back for its overlap (as silence), then both encoders.
    if (ok && av_audio_fifo_size(fifo_) > 0) ok = SendAudioFrame(false);
    if (ok && aenc_->initial_padding > 0) {
        // Rounds up to whole blocks: with a block of 2048, a delay of 2048 needs one extra block
        // and a delay of 3000 needs two. The FIFO is empty by now, so these blocks are silence.
        const int extra = (aenc_->initial_padding + aenc_->frame_size - 1) / aenc_->frame_size;
        for (int i = 0; ok && i < extra; ++i) ok = SendAudioFrame(false);
    }
    if (ok) ok = SendAudioFrame(true);
    if (ok) {
        ok = avcodec_send_frame(venc_, nullptr) >= 0 && Drain(venc_, vst_);
    }
    // Written even after a failure, so that what was recorded still gets its index and final
    // sizes.
    if (av_write_trailer(fmt_) < 0) ok = false;
    // Pushes the last buffered bytes to the descriptor; only then does pb->error tell the final
    // state.
    avio_flush(fmt_->pb);
    if (fmt_->pb->error) ok = false;
    if (fd_ >= 0) {
        // Closed here and not left to Release because an error from close() counts as a failed
        // recording. The -1 keeps Release from closing the number a second time.
        if (::close(fd_) != 0) ok = false;
        fd_ = -1;
    }
    if (failed_) ok = false;
    Release();
    // Set after Release, so the outcome can still be seen until the next open.
    failed_ = !ok;
    return ok;
}

// ------------------------------------------------------------------- grid

bool GridLayoutFor(int channelCount, GridLayout* out) {
    GridLayout g;
    // Eight channels use a 3 x 3 grid with the last cell blank. Four cells of 640 x 360 make 1280
    // x 720; the other three layouts make 1920 x 1080. Other counts are refused and leave out
    // untouched.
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

// Puts the cells side by side, left to right and top to bottom. grid must hold columns * rows *
// cellWidth * cellHeight * 3 / 2 bytes and must not overlap the cells. The cell size comes from
// the caller; only the columns and rows are taken from the layout.
bool ComposeChannelGrid(uint8_t* grid, const uint8_t* const cells[16], const bool hasPicture[16],
                        int channelCount, int cellWidth, int cellHeight, int* size, int* gridWidth,
                        int* gridHeight) {
    GridLayout layout;
    if (!GridLayoutFor(channelCount, &layout) || !grid || !cells || !hasPicture || cellWidth <= 0 ||
        cellHeight <= 0 || (cellWidth & 1) || (cellHeight & 1))
        return false;
    const int cols = layout.columns, rows = layout.rows;
    const int gw = cellWidth * cols, gh = cellHeight * rows;
    // The grid can have more cells than channels: with 8 channels, cell 8 is absent, and its entry
    // in the arrays is not read.
    auto present = [&](int cell) {
        return cell < channelCount && cell < 16 && hasPicture[cell] && cells[cell] != nullptr;
    };
    // One plane: plane 0 luma, 1 and 2 the chroma planes in stored order.
    auto plane = [&](int which, uint8_t* out) {
        const int w = which == 0 ? cellWidth : cellWidth / 2;
        const int h = which == 0 ? cellHeight : cellHeight / 2;
        const size_t lumaSize = static_cast<size_t>(cellWidth) * cellHeight;
        // The planes lie one after another in a cell's buffer. For 640 x 360 they start at 0,
        // 230400 and 288000.
        const size_t offset = which == 0 ? 0 : which == 1 ? lumaSize : lumaSize * 5 / 4;
        // Luma 0 with neutral chroma 128 makes an absent cell black.
        const uint8_t fill = which == 0 ? 0 : 128;
        // The output is written strictly forwards: one line of each cell in the row of cells, then
        // the next line. That is why the pointer only ever moves on by w.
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
    // Each call returns the end of its plane, where the next one starts, so the three planes are
    // packed without gaps.
    uint8_t* p = plane(0, grid);
    p = plane(1, p);
    plane(2, p);
    if (size) *size = gw * gh * 3 / 2;
    if (gridWidth) *gridWidth = gw;
    if (gridHeight) *gridHeight = gh;
    return true;
}

}  // namespace exportlib
