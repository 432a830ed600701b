#include "platform/media/video_surface.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QRegion>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/win/hand_over.h"

namespace media {

namespace {

std::atomic<int> g_displayOverride{-1};

constexpr int kMaxSide = 8192;
// Pictures are painted at most this often (about a screen's refresh):
// sixteen channels at 25 pictures a second each would otherwise have the
// user-interface thread paint the whole window several hundred times a
// second, mostly pictures no screen could show.
constexpr qint64 kMinPaintIntervalMs = 16;

bool OnUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

bool DisplayAvailable() {
    const int forced = g_displayOverride.load();
    if (forced >= 0) return forced != 0;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    return QGuiApplication::primaryScreen() != nullptr;
}

void SetDisplayAvailableForTest(int state) { g_displayOverride = state < 0 ? -1 : (state ? 1 : 0); }

size_t PackedPictureBytes(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const size_t cw = size_t(width + 1) / 2, ch = size_t(height + 1) / 2;
    return size_t(width) * size_t(height) + 2 * cw * ch;
}

// ---- PictureScaler ----------------------------------------------------------

YuvPlanes PackedPlanes(const uint8_t* packed, int width, int height) {
    YuvPlanes p;
    if (packed == nullptr || width <= 0 || height <= 0) return p;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    p.plane[0] = packed;
    p.plane[1] = packed + size_t(width) * size_t(height);
    p.plane[2] = p.plane[1] + size_t(cw) * size_t(ch);
    p.pitch[0] = width;
    p.pitch[1] = p.pitch[2] = cw;
    p.width = width;
    p.height = height;
    return p;
}

PictureScaler::~PictureScaler() { sws_freeContext(sws_); }

bool PictureScaler::Accepts(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

namespace {

// Loops written for the compiler to vectorise, with an AVX2 version picked
// at run time where the processor has it. Not under ThreadSanitizer: the
// dynamic linker runs the version picker while it relocates the program,
// before the sanitizer's runtime is set up, and the picker's instrumented
// entry then crashes every program that links this file at its start.
#if defined(__SANITIZE_THREAD__)
#define QP_VECTORISED __attribute__((optimize("O3")))
#else
#define QP_VECTORISED __attribute__((target_clones("avx2", "default"), optimize("O3")))
#endif

// One row of the half-size picture as 32-bit BGRA (opaque): pixel j is
// the 2 x 2 luma block at (2j, 2y) of rows a and b, averaged, with the
// chroma sample that covers it (u and v, one per pixel at this size).
// BT.601 limited range, as decoders deliver it, in 16-bit fixed point so
// that eight (SSE2) or sixteen (AVX2) pixels go through each step: every
// product keeps its upper 16 bits (x * k >> 16, as the processor's
// multiply-high gives it), in units of 1/16 of a level, rounded at the
// end. The scalar form below computes exactly what the vector forms do;
// it converts the pixels at a row's end and where there is no SSE2.
constexpr int kLumaScale = 19072;                 // 298 / 64 * 65536 / 16: (sum - 64) * 16 -> level * 16
constexpr int kVr = 13088, kUg = 3200, kVg = 6656, kUb = 16512;  // 1.596, 0.391, 0.813, 2.018: (c - 128) * 128 -> level * 16

inline int MulHigh(int x, int k) { return (x * k) >> 16; }

inline uint32_t HalfPixel(const uint8_t* a, const uint8_t* b, const uint8_t* u, const uint8_t* v, int j) {
    const int y = MulHigh((int(a[2 * j]) + a[2 * j + 1] + b[2 * j] + b[2 * j + 1] - 64) * 16, kLumaScale) + 8;
    const int cu = (int(u[j]) - 128) * 128, cv = (int(v[j]) - 128) * 128;
    const int r = std::clamp((y + MulHigh(cv, kVr)) >> 4, 0, 255);
    const int g = std::clamp((y - MulHigh(cu, kUg) - MulHigh(cv, kVg)) >> 4, 0, 255);
    const int bl = std::clamp((y + MulHigh(cu, kUb)) >> 4, 0, 255);
    return 0xff000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(bl);
}

#if defined(__SSE2__)
// The luma sums of pixel pairs of two rows (16 bytes each) as 8 words.
inline __m128i PairSums(__m128i ra, __m128i rb) {
    const __m128i low = _mm_set1_epi16(0xff);
    return _mm_add_epi16(_mm_add_epi16(_mm_and_si128(ra, low), _mm_srli_epi16(ra, 8)),
                         _mm_add_epi16(_mm_and_si128(rb, low), _mm_srli_epi16(rb, 8)));
}

// Eight pixels from their luma sums and chroma (words), as 16 bytes
// B, G, R, A each in lo (pixels 0-3) and hi (pixels 4-7).
inline void EightPixels(__m128i sum, __m128i u, __m128i v, __m128i& lo, __m128i& hi) {
    const __m128i y = _mm_add_epi16(
        _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(sum, _mm_set1_epi16(64)), 4), _mm_set1_epi16(kLumaScale)),
        _mm_set1_epi16(8));
    const __m128i cu = _mm_slli_epi16(_mm_sub_epi16(u, _mm_set1_epi16(128)), 7);
    const __m128i cv = _mm_slli_epi16(_mm_sub_epi16(v, _mm_set1_epi16(128)), 7);
    const __m128i r = _mm_srai_epi16(_mm_add_epi16(y, _mm_mulhi_epi16(cv, _mm_set1_epi16(kVr))), 4);
    const __m128i g = _mm_srai_epi16(
        _mm_sub_epi16(_mm_sub_epi16(y, _mm_mulhi_epi16(cu, _mm_set1_epi16(kUg))),
                      _mm_mulhi_epi16(cv, _mm_set1_epi16(kVg))),
        4);
    const __m128i b = _mm_srai_epi16(_mm_add_epi16(y, _mm_mulhi_epi16(cu, _mm_set1_epi16(kUb))), 4);
    const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(b, b), _mm_packus_epi16(g, g));
    const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), _mm_set1_epi8(char(0xff)));
    lo = _mm_unpacklo_epi16(bg, ra);
    hi = _mm_unpackhi_epi16(bg, ra);
}

__attribute__((target("avx2"))) int HalfRowToBgraAvx2(
    const uint8_t* a, const uint8_t* b, const uint8_t* u, const uint8_t* v, uint32_t* out, int n) {
    const __m256i low = _mm256_set1_epi16(0xff);
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * j));
        const __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * j));
        const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_and_si256(ra, low), _mm256_srli_epi16(ra, 8)),
                                             _mm256_add_epi16(_mm256_and_si256(rb, low), _mm256_srli_epi16(rb, 8)));
        const __m256i uw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + j)));
        const __m256i vw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j)));
        const __m256i y = _mm256_add_epi16(
            _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(sum, _mm256_set1_epi16(64)), 4),
                               _mm256_set1_epi16(kLumaScale)),
            _mm256_set1_epi16(8));
        const __m256i cu = _mm256_slli_epi16(_mm256_sub_epi16(uw, _mm256_set1_epi16(128)), 7);
        const __m256i cv = _mm256_slli_epi16(_mm256_sub_epi16(vw, _mm256_set1_epi16(128)), 7);
        const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(y, _mm256_mulhi_epi16(cv, _mm256_set1_epi16(kVr))), 4);
        const __m256i g = _mm256_srai_epi16(
            _mm256_sub_epi16(_mm256_sub_epi16(y, _mm256_mulhi_epi16(cu, _mm256_set1_epi16(kUg))),
                             _mm256_mulhi_epi16(cv, _mm256_set1_epi16(kVg))),
            4);
        const __m256i bl = _mm256_srai_epi16(_mm256_add_epi16(y, _mm256_mulhi_epi16(cu, _mm256_set1_epi16(kUb))), 4);
        // Packing and interleaving work within each 128-bit half: pixels
        // 0-3 and 8-11 end in lo, 4-7 and 12-15 in hi.
        const __m256i bg = _mm256_unpacklo_epi8(_mm256_packus_epi16(bl, bl), _mm256_packus_epi16(g, g));
        const __m256i rA = _mm256_unpacklo_epi8(_mm256_packus_epi16(r, r), _mm256_set1_epi8(char(0xff)));
        const __m256i lo = _mm256_unpacklo_epi16(bg, rA), hi = _mm256_unpackhi_epi16(bg, rA);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return j;
}
#endif

// The row converter (see HalfPixel); the widest the processor has.
void HalfRowToBgra(const uint8_t* a, const uint8_t* b, const uint8_t* u, const uint8_t* v, uint32_t* out, int n) {
    int j = 0;
#if defined(__SSE2__)
#if !defined(__SANITIZE_THREAD__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) j = HalfRowToBgraAvx2(a, b, u, v, out, n);
#endif
    for (; j + 8 <= n; j += 8) {
        const __m128i sum = PairSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * j)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * j)));
        const __m128i zero = _mm_setzero_si128();
        const __m128i uw = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + j)), zero);
        const __m128i vw = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + j)), zero);
        __m128i lo, hi;
        EightPixels(sum, uw, vw, lo, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 4), hi);
    }
#endif
    for (; j < n; ++j) out[j] = HalfPixel(a, b, u, v, j);
}

// Writes n pixels into a row of window pixels: from[x], or from[column[x]]
// when column is given. Where the target is 16-byte aligned the stores
// bypass the caches: pictures are written once and read once, later and
// on another thread, and writing through the caches would first read
// every target line from memory (measured: half the cost of the stores).
// The writer ends with _mm_sfence before others read.
void PutRow(uint32_t* to, const uint32_t* from, const int* column, int n) {
    int x = 0;
#if defined(__SSE2__)
    while (x < n && (reinterpret_cast<uintptr_t>(to + x) & 15) != 0) {
        to[x] = column ? from[column[x]] : from[x];
        ++x;
    }
    if (column) {
        for (; x + 4 <= n; x += 4)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + x),
                             _mm_setr_epi32(int(from[column[x]]), int(from[column[x + 1]]), int(from[column[x + 2]]),
                                            int(from[column[x + 3]])));
    } else {
        for (; x + 4 <= n; x += 4)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + x),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x)));
    }
#endif
    for (; x < n; ++x) to[x] = column ? from[column[x]] : from[x];
}

// Where target position i of n falls on a grid of size cells (rounded to
// the nearest cell centre).
int Nearest(int i, int n, int size) {
    return std::min(size - 1, int((int64_t(2 * i + 1) * size) / (2 * int64_t(n))));
}

}  // namespace

bool PictureScaler::ScaleInto(const YuvPlanes& picture, uint8_t* target, int targetPitch, int width, int height) {
    if (!Accepts(picture.width, picture.height) || picture.plane[0] == nullptr || picture.plane[1] == nullptr ||
        picture.plane[2] == nullptr || target == nullptr || width <= 0 || height <= 0 || targetPitch < width * 4)
        return false;
    // A target at most half the picture: the picture is averaged 2 x 2 on
    // the way (each block with the one chroma sample that covers it) and
    // the rows and columns of that half-size picture nearest to the
    // target's pixels are taken. One pass, only the rows that are shown.
    if (width * 2 <= picture.width && height * 2 <= picture.height) {
        const int hw = picture.width / 2, hh = picture.height / 2;
        if (int(columns_.size()) != width || halfWidth_ != hw) {
            columns_.resize(size_t(width));
            for (int x = 0; x < width; ++x) columns_[size_t(x)] = Nearest(x, width, hw);
            halfWidth_ = hw;
        }
        // Every column of the half-size row shown: copied as it is.
        const int* column = width == hw ? nullptr : columns_.data();
        row_.resize(size_t(hw));
        for (int y = 0; y < height; ++y) {
            const int hy = Nearest(y, height, hh);
            const uint8_t* a = picture.plane[0] + size_t(2 * hy) * size_t(picture.pitch[0]);
            const uint8_t* v = picture.plane[1] + size_t(hy) * size_t(picture.pitch[1]);
            const uint8_t* u = picture.plane[2] + size_t(hy) * size_t(picture.pitch[2]);
            HalfRowToBgra(a, a + picture.pitch[0], u, v, row_.data(), hw);
            PutRow(reinterpret_cast<uint32_t*>(target + size_t(y) * size_t(targetPitch)), row_.data(), column, width);
        }
#if defined(__SSE2__)
        // The streamed pixels are seen by the painting thread from here on.
        _mm_sfence();
#endif
        return true;
    }
    sws_ = sws_getCachedContext(sws_, picture.width, picture.height, AV_PIX_FMT_YUV420P, width, height,
                                AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return false;
    // libswscale takes the planes in Y, U, V order.
    const uint8_t* const src[4] = {picture.plane[0], picture.plane[2], picture.plane[1], nullptr};
    const int srcStride[4] = {picture.pitch[0], picture.pitch[2], picture.pitch[1], 0};
    uint8_t* const dst[4] = {target, nullptr, nullptr, nullptr};
    const int dstStride[4] = {targetPitch, 0, 0, 0};
    return sws_scale(sws_, src, srcStride, 0, picture.height, dst, dstStride) == height;
}

// ---- Stored pictures (the OpenGL overlay's) ------------------------------

namespace {

// Averages 2 x 2 blocks of a plane of width x height into one of half the
// size (rounded down); written for the compiler to vectorise.
QP_VECTORISED void HalvePlane(
    const uint8_t* src, int pitch, int width, int height, uint8_t* dst, int dstPitch) {
    const int w = width / 2, h = height / 2;
    for (int y = 0; y < h; ++y) {
        const uint8_t* __restrict a = src + size_t(2 * y) * size_t(pitch);
        const uint8_t* __restrict b = a + pitch;
        uint8_t* __restrict out = dst + size_t(y) * size_t(dstPitch);
        for (int x = 0; x < w; ++x)
            out[x] = uint8_t((unsigned(a[2 * x]) + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

// A picture kept until it is painted: packed 4:2:0 (Y, V, U, no padding).
struct StoredPicture {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
    YuvPlanes Planes() const { return width > 0 ? PackedPlanes(bytes.data(), width, height) : YuvPlanes(); }
};

// Copies picture into to; halved 2 x 2 on the way when halve is set and
// the picture is large enough (its chroma at least 2 x 2).
void StorePicture(const YuvPlanes& p, bool halve, StoredPicture& to) {
    const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    if (halve && cw >= 2 && ch >= 2) {
        const int hcw = cw / 2, hch = ch / 2;
        // Chroma of an odd half size is one sample short: the luma is cut to match.
        const int w = std::min(p.width / 2, 2 * hcw), h = std::min(p.height / 2, 2 * hch);
        to.bytes.resize(PackedPictureBytes(w, h));
        const YuvPlanes out = PackedPlanes(to.bytes.data(), w, h);
        HalvePlane(p.plane[0], p.pitch[0], 2 * w, 2 * h, const_cast<uint8_t*>(out.plane[0]), out.pitch[0]);
        for (int k = 1; k < 3; ++k)
            HalvePlane(p.plane[k], p.pitch[k], 2 * hcw, 2 * hch, const_cast<uint8_t*>(out.plane[k]), out.pitch[k]);
        to.width = w;
        to.height = h;
        return;
    }
    to.bytes.resize(PackedPictureBytes(p.width, p.height));
    const YuvPlanes out = PackedPlanes(to.bytes.data(), p.width, p.height);
    for (int k = 0; k < 3; ++k) {
        const int rows = k == 0 ? p.height : ch;
        for (int y = 0; y < rows; ++y)
            std::memcpy(const_cast<uint8_t*>(out.plane[k]) + size_t(y) * size_t(out.pitch[k]),
                        p.plane[k] + size_t(y) * size_t(p.pitch[k]), size_t(out.pitch[k]));
    }
    to.width = p.width;
    to.height = p.height;
}

std::atomic<int> g_accelerationOverride{-1};

bool EnvironmentSays(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 && std::strcmp(value, "0") != 0;
}

// Whether a window attached now takes the OpenGL overlay.
bool UseOpenGl() {
    const int forced = g_accelerationOverride.load();
    if (forced == 0) return false;
    const OpenGl gl = OpenGlSupport();
    if (gl == OpenGl::None) return false;
    if (forced == 1) return true;
    if (EnvironmentSays("QP_VIDEO_SOFTWARE")) return false;
    // A renderer that is itself software (Mesa's llvmpipe in a virtual
    // machine or a remote session) would draw every frame on the
    // processor, at far more cost than the software overlay.
    return gl == OpenGl::Hardware || EnvironmentSays("QP_VIDEO_OPENGL");
}

struct Probe {
    OpenGl support = OpenGl::None;
    std::string renderer;
};

// Probed once, on the user-interface thread.
const Probe& ProbeOpenGl() {
    static Probe probe;
    static bool done = false;
    if (done) return probe;
    done = true;
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface)) return probe;
    const char* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    probe.renderer = renderer != nullptr ? renderer : "";
    context.doneCurrent();
    QString name = QString::fromStdString(probe.renderer).toLower();
    const bool software = name.contains("llvmpipe") || name.contains("softpipe") || name.contains("swrast") ||
                          name.contains("software") || name.contains("swiftshader");
    probe.support = software ? OpenGl::Software : OpenGl::Hardware;
    return probe;
}

}  // namespace

void SetAcceleratedVideo(int state) { g_accelerationOverride = state < 0 ? -1 : (state ? 1 : 0); }

OpenGl OpenGlSupport() {
    if (!OnUiThread() || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return OpenGl::None;
    return ProbeOpenGl().support;
}

std::string OpenGlRenderer() {
    if (!OnUiThread() || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return {};
    return ProbeOpenGl().renderer;
}

// ---- WindowSurface ----------------------------------------------------------

// One cell's picture for the OpenGL overlay.
struct GlCell {
    QRect rect;
    std::mutex m;  // guards next, nextCaption and fresh
    StoredPicture next;
    QImage nextCaption;
    bool fresh = false;
    // User-interface thread only: the picture being shown and its textures.
    StoredPicture shown;
    QImage caption;
    bool upload = false;
    GLuint textures[3] = {0, 0, 0};
    int textureWidth[3] = {0, 0, 0}, textureHeight[3] = {0, 0, 0};
};

struct WindowSurface::Shared {
    // Blits take it shared (each position writes its own cell); painting,
    // resizing, erasing and reading the contents take it exclusively.
    mutable std::shared_mutex m;
    bool accelerated = false;   // pictures go to the OpenGL overlay; no backing then
    QImage backing;             // premultiplied ARGB; transparent where nothing was blitted
    uchar* bits = nullptr;      // backing's pixels, fixed while the backing lives
    int stride = 0;
    int width = 0, height = 0;
    bool known = false;
    std::atomic<bool> alive{true};
    std::atomic<bool> paintPending{false};
    std::atomic<int> paints{0};
    // The client area's top-left corner on the screen, kept by the
    // user-interface thread as the window is shown, moved and painted.
    std::atomic<bool> originKnown{false};
    std::atomic<int> originX{0}, originY{0};
    QElapsedTimer lastPaint;    // user-interface thread only
    // What changed since the last paint, and what the blitted pictures
    // cover (painted without blending).
    std::mutex regionMutex;
    QRegion dirty, opaque;
    // The OpenGL overlay's cells, and cells dropped whose textures are
    // still to be deleted.
    std::mutex cellsMutex;
    std::vector<std::shared_ptr<GlCell>> cells, retired;
    // Attach hand-shake.
    std::mutex attachMutex;
    std::condition_variable attached;
    bool attachDone = false;
    QPointer<QWidget> overlay;  // user-interface thread only

    void Resize(int w, int h, bool force = false) {
        std::unique_lock l(m);
        if (known && w == width && h == height && !force) return;
        width = std::max(w, 0);
        height = std::max(h, 0);
        known = true;
        if (accelerated) {
            backing = QImage();
            bits = nullptr;
            stride = 0;
            // The cells of the old size are gone, as the software backing's are.
            DropCells();
        } else {
            backing = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
            backing.fill(Qt::transparent);
            bits = backing.bits();
            stride = int(backing.bytesPerLine());
        }
        std::lock_guard r(regionMutex);
        opaque = QRegion();
    }
    void Dirty(const QRect& r, bool covered) {
        std::lock_guard l(regionMutex);
        dirty += r;
        if (covered) opaque += r;
    }
    void DropCells() {
        std::lock_guard l(cellsMutex);
        retired.insert(retired.end(), cells.begin(), cells.end());
        cells.clear();
    }
};

namespace {

// Follows the window's size (a filter on the window, for either overlay).
void FollowWindow(QWidget* overlay, const std::weak_ptr<WindowSurface::Shared>& shared) {
    QWidget* w = overlay->parentWidget();
    overlay->setGeometry(w->rect());
    if (auto s = shared.lock()) s->Resize(w->width(), w->height());
    overlay->raise();
}

// Keeps where the window's client area lies on the screen (snapshots name
// screen rectangles): at set-up, at each paint, and at moves, resizes and
// showings of the window or its top-level window.
void NoteOrigin(QWidget* overlay, const std::weak_ptr<WindowSurface::Shared>& shared, QEvent* event = nullptr) {
    if (event) {
        const QEvent::Type t = event->type();
        if (t != QEvent::Move && t != QEvent::Resize && t != QEvent::Show) return;
    }
    auto s = shared.lock();
    QWidget* w = overlay->parentWidget();
    if (!s || !w) return;
    const QPoint o = w->mapToGlobal(QPoint(0, 0));
    s->originX = o.x();
    s->originY = o.y();
    s->originKnown = true;
}

void SetUpOverlay(QWidget* overlay, QWidget* window) {
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setAttribute(Qt::WA_NoSystemBackground);
    overlay->setFocusPolicy(Qt::NoFocus);
    overlay->setGeometry(window->rect());
    window->installEventFilter(overlay);
    // A move of the top-level window moves the video window on the screen
    // without an event of its own.
    if (QWidget* top = window->window(); top != window) top->installEventFilter(overlay);
    overlay->raise();
    overlay->show();
}

// Where the cells that pictures cover can be copied straight into the
// pixels being painted (instead of through QPainter, which hands large
// copies to other threads and waits for them): a raster paint into a
// 32-bit image at scale 1, moved by a whole number of pixels. Gives that
// image, where this widget's origin lies in it, and the part of it that
// this paint may write (the window's own painting and other widgets
// elsewhere are left alone); null where QPainter has to do it.
QImage* DirectTarget(QPainter& p, QPoint& offset, QRegion& clip) {
    QPaintEngine* engine = p.paintEngine();
    if (engine == nullptr || engine->type() != QPaintEngine::Raster) return nullptr;
    QPaintDevice* device = engine->paintDevice();
    if (device == nullptr || device->devType() != QInternal::Image) return nullptr;
    QImage* image = static_cast<QImage*>(device);
    if ((image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied) ||
        image->devicePixelRatio() != 1.0)
        return nullptr;
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) || t.dy() != std::floor(t.dy()))
        return nullptr;
    clip = engine->systemClip();
    if (clip.isEmpty()) return nullptr;
    clip &= image->rect();
    offset = QPoint(int(t.dx()), int(t.dy()));
    return image;
}

// Copies the parts of region (window coordinates) that pictures cover
// from the backing into what p paints on, a widget whose top-left corner
// lies at origin in the window. Caller holds s.m.
void CopyCovered(QPainter& p, const WindowSurface::Shared& s, const QRegion& region, const QPoint& origin) {
    QPoint offset;
    QRegion clip;
    if (QImage* to = DirectTarget(p, offset, clip)) {
        // Copied row by row into the window's pixels on this thread, past
        // the caches (nothing reads these pixels back soon).
        const QPoint shift = offset - origin;  // window coordinates -> the image's
        for (const QRect& r : region.translated(shift) & clip) {
            const QRect from = r.translated(-shift);
            const uchar* first = s.bits + size_t(from.top()) * size_t(s.stride) + size_t(from.left()) * 4;
            for (int y = 0; y < r.height(); ++y)
                PutRow(reinterpret_cast<uint32_t*>(to->scanLine(r.top() + y) + size_t(r.left()) * 4),
                       reinterpret_cast<const uint32_t*>(first + size_t(y) * size_t(s.stride)), nullptr, r.width());
        }
#if defined(__SSE2__)
        _mm_sfence();
#endif
        return;
    }
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : region) p.drawImage(r.translated(-origin), s.backing, r);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// An opaque child of the software overlay over a part of the window that
// pictures cover: Qt paints neither the overlay nor the window beneath
// it, so a new picture costs one copy into the window's pixels and no
// fill or blend under it.
class CoveredView : public QWidget {
public:
    CoveredView(QWidget* overlay, std::weak_ptr<WindowSurface::Shared> shared, const QRect& rect)
        : QWidget(overlay), shared_(std::move(shared)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(rect);
        show();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        auto s = shared_.lock();
        if (!s) return;
        s->lastPaint.start();
        NoteOrigin(parentWidget(), shared_);
        QPainter p(this);
        std::unique_lock l(s->m);
        if (s->backing.isNull()) return;
        CopyCovered(p, *s, event->region().translated(pos()), pos());
        ++s->paints;
    }

private:
    std::weak_ptr<WindowSurface::Shared> shared_;
};

// The software overlay: a child covering the whole window that paints
// what was blitted into the backing, only where it changed. Where
// pictures cover the window it has opaque views (CoveredView), so that
// Qt paints nothing beneath them; elsewhere it blends the backing over
// the window's own painting. It lets the mouse through to the window
// beneath.
class Overlay : public QWidget {
public:
    Overlay(QWidget* window, std::weak_ptr<WindowSurface::Shared> shared)
        : QWidget(window), shared_(std::move(shared)) {
        SetUpOverlay(this, window);
        NoteOrigin(this, shared_);
    }
    ~Overlay() override {
        if (auto s = shared_.lock()) s->alive = false;
    }

    // Asks for the paint of region (window coordinates), with views
    // matching what pictures cover now.
    void Show(const QRegion& region, const QRegion& covered) {
        Cover(covered);
        const QRegion rest = region - covered;
        if (!rest.isEmpty()) update(rest);
        for (QWidget* v : views_) {
            const QRegion part = region & v->geometry();
            if (!part.isEmpty()) v->update(part.translated(-v->pos()));
        }
    }
    // Views over exactly the covered region (none after an erase or a new
    // window size).
    void Cover(const QRegion& covered) {
        if (covered == viewsRegion_) return;
        for (QWidget* v : views_) delete v;
        views_.clear();
        for (const QRect& r : covered) views_.push_back(new CoveredView(this, shared_, r));
        viewsRegion_ = covered;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) {
            FollowWindow(this, shared_);
            Cover(QRegion());
        }
        NoteOrigin(this, shared_, event);
        return false;
    }
    void paintEvent(QPaintEvent* event) override {
        auto s = shared_.lock();
        if (!s) return;
        s->lastPaint.start();
        NoteOrigin(this, shared_);
        QRegion opaque;
        {
            std::lock_guard r(s->regionMutex);
            opaque = s->opaque;
        }
        QPainter p(this);
        std::unique_lock l(s->m);
        if (s->backing.isNull()) return;
        const QRegion region = event->region();
        // Covered parts not under a view yet (they get one at the next
        // paint request) are copied too.
        CopyCovered(p, *s, region & opaque, QPoint());
        for (const QRect& r : region - opaque) p.drawImage(r, s->backing, r);
        ++s->paints;
    }

private:
    std::weak_ptr<WindowSurface::Shared> shared_;
    std::vector<QWidget*> views_;  // children, deleted with the overlay
    QRegion viewsRegion_;
};

void UseSoftware(const std::shared_ptr<WindowSurface::Shared>& s, QWidget* window);

// The OpenGL overlay: each cell's latest picture is uploaded as three
// one-channel textures when it is painted (a newer picture replaces one
// not yet painted) and converted to RGB by a shader; captions are laid
// over by QPainter. Transparent where no picture is, like the software
// overlay.
class GlOverlay : public QOpenGLWidget, protected QOpenGLFunctions {
public:
    GlOverlay(QWidget* window, std::weak_ptr<WindowSurface::Shared> shared)
        : QOpenGLWidget(window), shared_(std::move(shared)) {
        setAttribute(Qt::WA_AlwaysStackOnTop);  // composed over the window, transparent around the cells
        QSurfaceFormat f = format();
        f.setAlphaBufferSize(8);
        setFormat(f);
        SetUpOverlay(this, window);
        NoteOrigin(this, shared_);
    }
    ~GlOverlay() override {
        if (context() != nullptr) {
            makeCurrent();
            if (auto s = shared_.lock()) {
                std::lock_guard l(s->cellsMutex);
                for (auto& c : s->cells) DropTextures(*c);
                for (auto& c : s->retired) DropTextures(*c);
                s->retired.clear();
            }
            program_.reset();
            doneCurrent();
        }
        if (!replaced_)
            if (auto s = shared_.lock()) s->alive = false;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) FollowWindow(this, shared_);
        NoteOrigin(this, shared_, event);
        return false;
    }

    void initializeGL() override {
        initializeOpenGLFunctions();
        QOpenGLContext* ctx = context();
        singleChannel_ = !(ctx->isOpenGLES() && ctx->format().majorVersion() < 3);
        program_ = std::make_unique<QOpenGLShaderProgram>();
        const bool ok =
            program_->addShaderFromSourceCode(QOpenGLShader::Vertex,
                                              "attribute highp vec4 vertex;\n"
                                              "varying highp vec2 at;\n"
                                              "void main() { gl_Position = vec4(vertex.xy, 0.0, 1.0); at = vertex.zw; }\n") &&
            // BT.601 limited range, as decoders deliver it.
            program_->addShaderFromSourceCode(
                QOpenGLShader::Fragment,
                "varying highp vec2 at;\n"
                "uniform sampler2D planeY, planeU, planeV;\n"
                "void main() {\n"
                "  highp float y = 1.164 * (texture2D(planeY, at).r - 0.0625);\n"
                "  highp float u = texture2D(planeU, at).r - 0.5;\n"
                "  highp float v = texture2D(planeV, at).r - 0.5;\n"
                "  gl_FragColor = vec4(clamp(vec3(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u), 0.0, 1.0), 1.0);\n"
                "}\n") &&
            program_->link();
        if (!ok) {
            // No usable shader: the software overlay takes over.
            program_.reset();
            QTimer::singleShot(0, this, [this] {
                auto s = shared_.lock();
                if (!s || parentWidget() == nullptr) return;
                replaced_ = true;
                UseSoftware(s, parentWidget());
                deleteLater();
            });
        }
    }

    void paintGL() override {
        auto s = shared_.lock();
        if (!s) return;
        NoteOrigin(this, shared_);
        s->lastPaint.start();
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        if (!program_) return;
        std::vector<std::shared_ptr<GlCell>> cells, retired;
        {
            std::lock_guard l(s->cellsMutex);
            cells = s->cells;
            retired.swap(s->retired);
        }
        for (auto& c : retired) DropTextures(*c);
        program_->bind();
        program_->setUniformValue("planeY", 0);
        program_->setUniformValue("planeU", 1);
        program_->setUniformValue("planeV", 2);
        const int vertex = program_->attributeLocation("vertex");
        program_->enableAttributeArray(vertex);
        const float w = float(std::max(width(), 1)), h = float(std::max(height(), 1));
        for (auto& c : cells) {
            {
                std::lock_guard l(c->m);
                if (c->fresh) {
                    std::swap(c->shown, c->next);
                    c->caption = c->nextCaption;
                    c->fresh = false;
                    c->upload = true;
                }
            }
            if (c->shown.width <= 0) continue;
            if (c->upload) {
                Upload(*c);
                c->upload = false;
            }
            const QRect& r = c->rect;
            const float x0 = 2 * r.left() / w - 1, x1 = 2 * (r.left() + r.width()) / w - 1;
            const float y0 = 1 - 2 * r.top() / h, y1 = 1 - 2 * (r.top() + r.height()) / h;
            const GLfloat quad[16] = {x0, y0, 0, 0, x1, y0, 1, 0, x0, y1, 0, 1, x1, y1, 1, 1};
            program_->setAttributeArray(vertex, GL_FLOAT, quad, 4);
            // Textures 1 and 2 hold U and V; the stored planes run Y, V, U.
            const int unitOf[3] = {0, 2, 1};
            for (int k = 0; k < 3; ++k) {
                glActiveTexture(GL_TEXTURE0 + unitOf[k]);
                glBindTexture(GL_TEXTURE_2D, c->textures[k]);
            }
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        glActiveTexture(GL_TEXTURE0);
        program_->disableAttributeArray(vertex);
        program_->release();
        QPainter p(this);
        for (auto& c : cells)
            if (c->shown.width > 0 && !c->caption.isNull())
                p.drawImage(c->rect.left(), c->rect.top() + c->rect.height() - c->caption.height(), c->caption);
        p.end();
        ++s->paints;
    }

private:
    void Upload(GlCell& c) {
        const YuvPlanes planes = c.shown.Planes();
        const GLenum format = singleChannel_ ? GL_RED : GL_LUMINANCE;
        const GLint internal = singleChannel_ ? GL_R8 : GL_LUMINANCE;
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int k = 0; k < 3; ++k) {
            const int pw = planes.pitch[k], ph = k == 0 ? planes.height : (planes.height + 1) / 2;
            if (c.textures[k] == 0) glGenTextures(1, &c.textures[k]);
            glBindTexture(GL_TEXTURE_2D, c.textures[k]);
            if (c.textureWidth[k] != pw || c.textureHeight[k] != ph) {
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
                glTexImage2D(GL_TEXTURE_2D, 0, internal, pw, ph, 0, format, GL_UNSIGNED_BYTE, planes.plane[k]);
                c.textureWidth[k] = pw;
                c.textureHeight[k] = ph;
            } else {
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pw, ph, format, GL_UNSIGNED_BYTE, planes.plane[k]);
            }
        }
    }
    void DropTextures(GlCell& c) {
        for (GLuint& t : c.textures)
            if (t != 0) {
                glDeleteTextures(1, &t);
                t = 0;
            }
    }

    std::weak_ptr<WindowSurface::Shared> shared_;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    bool singleChannel_ = true;
    bool replaced_ = false;
};

void UseSoftware(const std::shared_ptr<WindowSurface::Shared>& s, QWidget* window) {
    {
        std::unique_lock l(s->m);
        s->accelerated = false;
    }
    s->DropCells();
    s->Resize(window->width(), window->height(), true);
    s->overlay = new Overlay(window, s);
}

// The widget whose address window is; user-interface thread only.
QWidget* FindWidget(void* window) {
    if (window == nullptr || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
    // Compared by value only: a stale or foreign value is never followed.
    const QWidgetList all = QApplication::allWidgets();
    for (QWidget* w : all)
        if (static_cast<void*>(w) == window) return w;
    return nullptr;
}

void AttachOnUi(const std::shared_ptr<WindowSurface::Shared>& s, void* window) {
    QWidget* found = FindWidget(window);
    if (found == nullptr) {
        s->alive = false;
    } else {
        const bool gl = UseOpenGl();
        {
            std::unique_lock l(s->m);
            s->accelerated = gl;
        }
        s->Resize(found->width(), found->height());
        if (gl) s->overlay = new GlOverlay(found, s);
        else s->overlay = new Overlay(found, s);
    }
    std::lock_guard<std::mutex> l(s->attachMutex);
    s->attachDone = true;
    s->attached.notify_all();
}

// Hands what changed to the overlay for its next paint.
void FlushPaint(const std::shared_ptr<WindowSurface::Shared>& s) {
    QRegion region, covered;
    {
        std::lock_guard l(s->regionMutex);
        region.swap(s->dirty);
        covered = s->opaque;
        s->paintPending = false;
    }
    if (!s->overlay || region.isEmpty()) return;
    // The OpenGL overlay draws its whole frame each time.
    if (qobject_cast<QOpenGLWidget*>(s->overlay.data()) != nullptr) s->overlay->update();
    else if (auto* o = dynamic_cast<Overlay*>(s->overlay.data())) o->Show(region, covered);
}

std::mutex g_registryMutex;
std::map<void*, std::shared_ptr<WindowSurface>> g_registry;

}  // namespace

bool IsWidget(void* window) { return OnUiThread() && FindWidget(window) != nullptr; }

WindowSurface::WindowSurface(void* window) : window_(window), shared_(std::make_shared<Shared>()) {}

WindowSurface::~WindowSurface() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    auto s = shared_;
    auto drop = [s] {
        if (s->overlay) delete s->overlay.data();
    };
    if (OnUiThread()) drop();
    else qpwin::PostCall(app, drop);
}

std::shared_ptr<WindowSurface> WindowSurface::ForWindow(void* window) {
    if (window == nullptr) return nullptr;
    std::shared_ptr<WindowSurface> surface;
    {
        std::lock_guard<std::mutex> l(g_registryMutex);
        for (auto it = g_registry.begin(); it != g_registry.end();) {
            if (!it->second->Alive()) it = g_registry.erase(it);
            else ++it;
        }
        auto it = g_registry.find(window);
        if (it != g_registry.end()) return it->second;
        surface.reset(new WindowSurface(window));
        g_registry[window] = surface;
    }
    auto s = surface->shared_;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        s->alive = false;
        return nullptr;
    }
    if (OnUiThread()) {
        AttachOnUi(s, window);
        return s->alive ? surface : nullptr;
    }
    qpwin::PostCall(app, [s, window] { AttachOnUi(s, window); });
    // Usually done at once; a busy user-interface thread is not waited for
    // long (the surface then shows its first pictures a little later).
    std::unique_lock<std::mutex> l(s->attachMutex);
    s->attached.wait_for(l, std::chrono::milliseconds(200), [&] { return s->attachDone; });
    return surface;
}

bool WindowSurface::Alive() const { return shared_->alive; }

bool WindowSurface::Accelerated() const {
    std::shared_lock l(shared_->m);
    return shared_->accelerated;
}

bool WindowSurface::ClientSize(int& width, int& height) const {
    std::shared_lock l(shared_->m);
    if (!shared_->known) return false;
    width = shared_->width;
    height = shared_->height;
    return true;
}

bool WindowSurface::ScreenOrigin(int& x, int& y) const {
    if (!shared_->originKnown) return false;
    x = shared_->originX;
    y = shared_->originY;
    return true;
}

void WindowSurface::RequestPaint() {
    auto s = shared_;
    if (s->paintPending.exchange(true)) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        s->paintPending = false;
        return;
    }
    qpwin::PostCall(app, [s] {
        if (!s->overlay) {
            FlushPaint(s);
            return;
        }
        const qint64 since = s->lastPaint.isValid() ? s->lastPaint.elapsed() : kMinPaintIntervalMs;
        if (since >= kMinPaintIntervalMs) {
            FlushPaint(s);
            return;
        }
        // Painted a moment ago: the next paint follows when the interval is up.
        QTimer::singleShot(int(kMinPaintIntervalMs - since), s->overlay.data(), [s] { FlushPaint(s); });
    });
}

namespace {

// Lays caption over the bottom left of a cell's pixels (32-bit,
// premultiplied): source-over, as QPainter blends, done here because a
// painter set up for every picture cost more than the blend itself.
void LayCaption(QImage& pixels, const QImage& caption) {
    if (caption.isNull() || pixels.isNull()) return;
    const QImage band = caption.format() == QImage::Format_ARGB32_Premultiplied
                            ? caption
                            : caption.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int width = std::min(band.width(), pixels.width());
    const int top = pixels.height() - band.height();
    for (int y = std::max(0, -top); y < band.height(); ++y) {
        const uint32_t* from = reinterpret_cast<const uint32_t*>(band.constScanLine(y));
        uint32_t* to = reinterpret_cast<uint32_t*>(pixels.scanLine(top + y));
        for (int x = 0; x < width; ++x) {
            const uint32_t src = from[x], alpha = src >> 24;
            if (alpha == 0) continue;
            if (alpha == 255) {
                to[x] = src;
                continue;
            }
            // dst * (255 - alpha) / 255 per channel, two channels at a time.
            const uint32_t keep = 255 - alpha, dst = to[x];
            uint32_t rb = (dst & 0xff00ffu) * keep, ag = ((dst >> 8) & 0xff00ffu) * keep;
            rb = ((rb + ((rb >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
            ag = (ag + ((ag >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
            to[x] = src + (rb | ag);
        }
    }
}

}  // namespace

bool WindowSurface::Blit(const QRect& cell, const YuvPlanes& picture, PictureScaler& scaler, const QImage& caption) {
    if (!Alive() || cell.isEmpty()) return false;
    {
        std::shared_lock l(shared_->m);
        if (!shared_->known) return false;
        const QRect bounds(0, 0, shared_->width, shared_->height);
        if (shared_->accelerated) {
            if (!PictureScaler::Accepts(picture.width, picture.height) || picture.plane[0] == nullptr ||
                picture.plane[1] == nullptr || picture.plane[2] == nullptr)
                return false;
            std::shared_ptr<GlCell> c;
            {
                std::lock_guard cl(shared_->cellsMutex);
                auto& cells = shared_->cells;
                for (auto it = cells.begin(); it != cells.end();) {
                    if ((*it)->rect == cell) {
                        c = *it;
                        ++it;
                    } else if ((*it)->rect.intersects(cell)) {
                        // A picture of another layout covers this one.
                        shared_->retired.push_back(*it);
                        it = cells.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (!c) {
                    c = std::make_shared<GlCell>();
                    c->rect = cell;
                    cells.push_back(c);
                }
            }
            {
                std::lock_guard cl(c->m);
                StorePicture(picture, cell.width() * 2 <= picture.width && cell.height() * 2 <= picture.height,
                             c->next);
                c->nextCaption = caption;
                c->fresh = true;
            }
            l.unlock();
            shared_->Dirty(cell.intersected(bounds), true);
            RequestPaint();
            return true;
        }
        if (bounds.contains(cell)) {
            uint8_t* origin = shared_->bits + size_t(cell.top()) * size_t(shared_->stride) + size_t(cell.left()) * 4;
            if (!scaler.ScaleInto(picture, origin, shared_->stride, cell.width(), cell.height())) return false;
            if (!caption.isNull()) {
                // Each position draws only on its own cell's pixels.
                QImage pixels(origin, cell.width(), cell.height(), shared_->stride, QImage::Format_ARGB32_Premultiplied);
                LayCaption(pixels, caption);
            }
            l.unlock();
            shared_->Dirty(cell, true);
            RequestPaint();
            return true;
        }
    }
    // The window shrank under the cell: convert apart and copy what fits.
    QImage scaled(cell.size(), QImage::Format_ARGB32_Premultiplied);
    if (!scaler.ScaleInto(picture, scaled.bits(), int(scaled.bytesPerLine()), cell.width(), cell.height()))
        return false;
    LayCaption(scaled, caption);
    return Blit(cell, scaled);
}

bool WindowSurface::Blit(const QRect& cell, const QImage& image) {
    if (!Alive() || image.isNull() || cell.isEmpty()) return false;
    QImage src = image.size() == cell.size() ? image : image.scaled(cell.size());
    if (src.format() != QImage::Format_ARGB32_Premultiplied)
        src = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QRect part;
    {
        std::shared_lock l(shared_->m);
        if (!shared_->known || shared_->accelerated) return false;
        part = cell.intersected(QRect(0, 0, shared_->width, shared_->height));
        for (int y = part.top(); y <= part.bottom(); ++y) {
            const uchar* from = src.constScanLine(y - cell.top()) + size_t(part.left() - cell.left()) * 4;
            uchar* to = shared_->bits + size_t(y) * size_t(shared_->stride) + size_t(part.left()) * 4;
            std::memcpy(to, from, size_t(part.width()) * 4);
        }
    }
    shared_->Dirty(part, false);
    RequestPaint();
    return true;
}

void WindowSurface::Erase() {
    {
        std::unique_lock l(shared_->m);
        if (shared_->known && !shared_->backing.isNull()) shared_->backing.fill(Qt::transparent);
        std::lock_guard r(shared_->regionMutex);
        shared_->opaque = QRegion();
        shared_->dirty = QRegion(0, 0, shared_->width, shared_->height);
    }
    shared_->DropCells();
    Update();
}

void WindowSurface::Update() {
    if (OnUiThread()) {
        auto s = shared_;
        if (s->overlay) {
            if (auto* o = dynamic_cast<Overlay*>(s->overlay.data())) {
                QRegion covered;
                {
                    std::lock_guard r(s->regionMutex);
                    covered = s->opaque;
                }
                o->Cover(covered);
                for (QObject* v : o->children())
                    if (auto* w = qobject_cast<QWidget*>(v)) w->update();
            }
            s->overlay->update();
            if (QWidget* w = s->overlay->parentWidget()) {
                w->update();
                w->repaint();
            }
        }
        return;
    }
    RequestPaint();
}

QImage WindowSurface::Contents() const {
    std::unique_lock l(shared_->m);
    if (!shared_->known || shared_->width <= 0 || shared_->height <= 0) return QImage();
    QImage out(shared_->width, shared_->height, QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter p(&out);
    if (!shared_->accelerated) {
        p.drawImage(0, 0, shared_->backing);
        return out;
    }
    // The OpenGL overlay's cells, converted here in software.
    std::vector<std::shared_ptr<GlCell>> cells;
    {
        std::lock_guard cl(shared_->cellsMutex);
        cells = shared_->cells;
    }
    PictureScaler scaler;
    for (auto& c : cells) {
        std::lock_guard cl(c->m);
        const StoredPicture& picture = c->fresh ? c->next : c->shown;
        if (picture.width <= 0) continue;
        QImage pixels(c->rect.size(), QImage::Format_ARGB32_Premultiplied);
        if (!scaler.ScaleInto(picture.Planes(), pixels.bits(), int(pixels.bytesPerLine()), pixels.width(),
                              pixels.height()))
            continue;
        LayCaption(pixels, c->fresh ? c->nextCaption : c->caption);
        p.drawImage(c->rect.topLeft(), pixels);
    }
    return out;
}

int WindowSurface::Paints() const { return shared_->paints; }

}  // namespace media
