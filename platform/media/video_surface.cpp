#include "platform/media/video_surface.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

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

// Averages 2 x 2 blocks of a plane of width x height into one of half the
// size (rounded down); written for the compiler to vectorise.
__attribute__((optimize("tree-vectorize"))) void HalvePlane(const uint8_t* src, int pitch, int width, int height,
                                                            uint8_t* dst, int dstPitch) {
    const int w = width / 2, h = height / 2;
    for (int y = 0; y < h; ++y) {
        const uint8_t* __restrict a = src + size_t(2 * y) * size_t(pitch);
        const uint8_t* __restrict b = a + pitch;
        uint8_t* __restrict out = dst + size_t(y) * size_t(dstPitch);
        for (int x = 0; x < w; ++x)
            out[x] = uint8_t((unsigned(a[2 * x]) + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

}  // namespace

bool PictureScaler::ScaleInto(const YuvPlanes& picture, uint8_t* target, int targetPitch, int width, int height) {
    if (!Accepts(picture.width, picture.height) || picture.plane[0] == nullptr || picture.plane[1] == nullptr ||
        picture.plane[2] == nullptr || target == nullptr || width <= 0 || height <= 0 || targetPitch < width * 4)
        return false;
    YuvPlanes from = picture;
    // Chroma planes of at least 2 x 2 are needed to halve them.
    if (width * 2 <= picture.width && height * 2 <= picture.height && picture.width >= 4 && picture.height >= 4) {
        const int hw = picture.width / 2, hh = picture.height / 2;
        const int cw = (picture.width + 1) / 2, ch = (picture.height + 1) / 2;
        const int hcw = cw / 2, hch = ch / 2;
        half_.resize(size_t(hw) * size_t(hh) + 2 * size_t(hcw) * size_t(hch));
        uint8_t* y = half_.data();
        uint8_t* v = y + size_t(hw) * size_t(hh);
        uint8_t* u = v + size_t(hcw) * size_t(hch);
        HalvePlane(picture.plane[0], picture.pitch[0], picture.width, picture.height, y, hw);
        HalvePlane(picture.plane[1], picture.pitch[1], cw, ch, v, hcw);
        HalvePlane(picture.plane[2], picture.pitch[2], cw, ch, u, hcw);
        from.plane[0] = y;
        from.plane[1] = v;
        from.plane[2] = u;
        from.pitch[0] = hw;
        from.pitch[1] = from.pitch[2] = hcw;
        // Chroma of an odd half width is one column short; libswscale reads
        // ceil(hw / 2), so it takes the width the chroma planes carry.
        from.width = std::min(hw, 2 * hcw);
        from.height = std::min(hh, 2 * hch);
    }
    sws_ = sws_getCachedContext(sws_, from.width, from.height, AV_PIX_FMT_YUV420P, width, height,
                                AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) return false;
    // libswscale takes the planes in Y, U, V order.
    const uint8_t* const src[4] = {from.plane[0], from.plane[2], from.plane[1], nullptr};
    const int srcStride[4] = {from.pitch[0], from.pitch[2], from.pitch[1], 0};
    uint8_t* const dst[4] = {target, nullptr, nullptr, nullptr};
    const int dstStride[4] = {targetPitch, 0, 0, 0};
    return sws_scale(sws_, src, srcStride, 0, from.height, dst, dstStride) == height;
}

// ---- WindowSurface ----------------------------------------------------------

struct WindowSurface::Shared {
    // Blits take it shared (each position writes its own cell); painting,
    // resizing, erasing and reading the contents take it exclusively.
    mutable std::shared_mutex m;
    QImage backing;             // premultiplied ARGB; transparent where nothing was blitted
    uchar* bits = nullptr;      // backing's pixels, fixed while the backing lives
    int stride = 0;
    int width = 0, height = 0;
    bool known = false;
    std::atomic<bool> alive{true};
    std::atomic<bool> paintPending{false};
    std::atomic<int> paints{0};
    QElapsedTimer lastPaint;    // user-interface thread only
    // Attach hand-shake.
    std::mutex attachMutex;
    std::condition_variable attached;
    bool attachDone = false;
    QPointer<QWidget> overlay;  // user-interface thread only

    void Resize(int w, int h) {
        std::unique_lock l(m);
        if (known && w == width && h == height) return;
        width = std::max(w, 0);
        height = std::max(h, 0);
        known = true;
        backing = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
        backing.fill(Qt::transparent);
        bits = backing.bits();
        stride = int(backing.bytesPerLine());
    }
};

namespace {

// A child covering the whole window that paints what was blitted. It lets
// the mouse through to the window beneath.
class Overlay : public QWidget {
public:
    Overlay(QWidget* window, std::weak_ptr<WindowSurface::Shared> shared)
        : QWidget(window), shared_(std::move(shared)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
        window->installEventFilter(this);
        raise();
        show();
    }
    ~Overlay() override {
        if (auto s = shared_.lock()) s->alive = false;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) {
            QWidget* w = parentWidget();
            setGeometry(w->rect());
            if (auto s = shared_.lock()) s->Resize(w->width(), w->height());
            raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        auto s = shared_.lock();
        if (!s) return;
        s->paintPending = false;
        s->lastPaint.start();
        QPainter p(this);
        std::unique_lock l(s->m);
        p.drawImage(0, 0, s->backing);
        ++s->paints;
    }

private:
    std::weak_ptr<WindowSurface::Shared> shared_;
};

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
        s->Resize(found->width(), found->height());
        s->overlay = new Overlay(found, s);
    }
    std::lock_guard<std::mutex> l(s->attachMutex);
    s->attachDone = true;
    s->attached.notify_all();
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
    else QMetaObject::invokeMethod(app, drop, Qt::QueuedConnection);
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
    QMetaObject::invokeMethod(app, [s, window] { AttachOnUi(s, window); }, Qt::QueuedConnection);
    // Usually done at once; a busy user-interface thread is not waited for
    // long (the surface then shows its first pictures a little later).
    std::unique_lock<std::mutex> l(s->attachMutex);
    s->attached.wait_for(l, std::chrono::milliseconds(200), [&] { return s->attachDone; });
    return surface;
}

bool WindowSurface::Alive() const { return shared_->alive; }

bool WindowSurface::ClientSize(int& width, int& height) const {
    std::shared_lock l(shared_->m);
    if (!shared_->known) return false;
    width = shared_->width;
    height = shared_->height;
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
    QMetaObject::invokeMethod(
        app,
        [s] {
            if (!s->overlay) {
                s->paintPending = false;
                return;
            }
            const qint64 since = s->lastPaint.isValid() ? s->lastPaint.elapsed() : kMinPaintIntervalMs;
            if (since >= kMinPaintIntervalMs) {
                s->overlay->update();
                return;
            }
            // Painted a moment ago: the next paint follows when the interval is up.
            QTimer::singleShot(int(kMinPaintIntervalMs - since), s->overlay.data(), [s] {
                if (s->overlay) s->overlay->update();
                else s->paintPending = false;
            });
        },
        Qt::QueuedConnection);
}

bool WindowSurface::Blit(const QRect& cell, const YuvPlanes& picture, PictureScaler& scaler,
                         const std::function<void(QImage&)>& over) {
    if (!Alive() || cell.isEmpty()) return false;
    {
        std::shared_lock l(shared_->m);
        if (!shared_->known) return false;
        const QRect bounds(0, 0, shared_->width, shared_->height);
        if (bounds.contains(cell)) {
            uint8_t* origin = shared_->bits + size_t(cell.top()) * size_t(shared_->stride) + size_t(cell.left()) * 4;
            if (!scaler.ScaleInto(picture, origin, shared_->stride, cell.width(), cell.height())) return false;
            if (over) {
                // Each position draws only on its own cell's pixels.
                QImage pixels(origin, cell.width(), cell.height(), shared_->stride, QImage::Format_ARGB32_Premultiplied);
                over(pixels);
            }
            l.unlock();
            RequestPaint();
            return true;
        }
    }
    // The window shrank under the cell: convert apart and copy what fits.
    QImage scaled(cell.size(), QImage::Format_ARGB32_Premultiplied);
    if (!scaler.ScaleInto(picture, scaled.bits(), int(scaled.bytesPerLine()), cell.width(), cell.height()))
        return false;
    if (over) over(scaled);
    return Blit(cell, scaled);
}

bool WindowSurface::Blit(const QRect& cell, const QImage& image) {
    if (!Alive() || image.isNull() || cell.isEmpty()) return false;
    QImage src = image.size() == cell.size() ? image : image.scaled(cell.size());
    if (src.format() != QImage::Format_ARGB32_Premultiplied)
        src = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        std::shared_lock l(shared_->m);
        if (!shared_->known) return false;
        const QRect part = cell.intersected(QRect(0, 0, shared_->width, shared_->height));
        for (int y = part.top(); y <= part.bottom(); ++y) {
            const uchar* from = src.constScanLine(y - cell.top()) + size_t(part.left() - cell.left()) * 4;
            uchar* to = shared_->bits + size_t(y) * size_t(shared_->stride) + size_t(part.left()) * 4;
            std::memcpy(to, from, size_t(part.width()) * 4);
        }
    }
    RequestPaint();
    return true;
}

void WindowSurface::Erase() {
    {
        std::unique_lock l(shared_->m);
        if (shared_->known) shared_->backing.fill(Qt::transparent);
    }
    Update();
}

void WindowSurface::Update() {
    if (OnUiThread()) {
        auto s = shared_;
        if (s->overlay) {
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
    p.drawImage(0, 0, shared_->backing);
    p.end();
    return out;
}

int WindowSurface::Paints() const { return shared_->paints; }

}  // namespace media
