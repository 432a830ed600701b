/*
 * Draws pictures into the cells of one window and keeps per-position state between calls. Create
 * makes the surfaces and remembers the window; Render then checks its arguments, makes a missing
 * surface again, refreshes the scaler and caption when sizes or text changed, and blits the
 * picture with or without the caption. Text and window pointer have their own mutexes, but
 * positions_ has none, so Create, Render and Release must not overlap on the same position.
 * Contents, ScreenOrigin and Repaint look the surface up from the remembered window instead of
 * using a position's.
 */
#include "player/display/video_display.h"

#include <QFont>
#include <QPainter>

#include <cstring>

namespace display {

int LayoutCells(SplitLayout layout) {
    switch (layout) {
    case 1: case 4: case 9: case 12: case 16: return layout;
    default: return 0;
    }
}

bool CellRect(SplitLayout layout, int position, int width, int height, QRect& cell) {
    const int cells = LayoutCells(layout);
    if (cells == 0 || position < 0) return false;
    // The single layout is handled apart because it accepts eight positions, while the check below
    // would let just position 0 through.
    if (layout == 1) {
        if (position > 7) return false;
        cell = QRect(0, 0, width, height);
        return true;
    }
    if (position >= cells) return false;
    int columns = 2, rows = 2;
    switch (layout) {
    case 4: columns = 2; rows = 2; break;
    case 9: columns = 3; rows = 3; break;
    case 12: columns = 4; rows = 3; break;
    case 16: columns = 4; rows = 4; break;
    }
    // Division drops the remainder, so a strip at the right or bottom may belong to no cell: four
    // columns in 1366 pixels are 341 wide and leave 2. In layout 12 at 1280 x 720, position 5 is
    // column 1, row 1, at (320, 240).
    const int w = width / columns, h = height / rows;
    cell = QRect((position % columns) * w, (position / columns) * h, w, h);
    return true;
}

VideoDisplay::VideoDisplay() = default;

VideoDisplay::~VideoDisplay() { Release(-1); }

bool VideoDisplay::CreatePosition(void* window, int p) {
    Position& pos = positions_[p];
    // An existing surface is kept even when another window is passed; the position must be
    // released first to move it.
    if (pos.surface) return true;
    if (window == nullptr) return false;
    auto surface = media::WindowSurface::ForWindow(window);
    if (!surface || !surface->Alive()) return false;
    pos.surface = std::move(surface);
    return true;
}

bool VideoDisplay::Create(void* window, int position) {
    if (position < -1 || position >= kPositions) return false;
    const int first = position < 0 ? 0 : position;
    const int last = position < 0 ? kPositions - 1 : position;
    for (int p = first; p <= last; ++p) {
        if (!CreatePosition(window, p)) {
            // A window that cannot carry the display takes every position down.
            Release(-1);
            return false;
        }
    }
    // The window is remembered only after a full creation. Render uses it to make a released
    // position again, which it cannot do for one made singly without a remembered window.
    if (position < 0) {
        std::lock_guard<std::mutex> l(windowMutex_);
        window_ = window;
    }
    return true;
}

// Zeroing the sizes makes the next Render set up the scaler and caption afresh. The two set-up
// counters are left alone, so they keep counting across releases.
void VideoDisplay::ReleasePosition(int p) {
    Position& pos = positions_[p];
    if (!pos.surface) return;
    pos.caption = QImage();
    pos.captionText.clear();
    pos.scaler.reset();
    pos.surface.reset();
    pos.pictureWidth = pos.pictureHeight = 0;
    pos.cellWidth = pos.cellHeight = 0;
}

void VideoDisplay::Release(int position) {
    if (position < -1 || position >= kPositions) return;
    if (position >= 0) {
        ReleasePosition(position);
        return;
    }
    for (int p = 0; p < kPositions; ++p) ReleasePosition(p);
    std::lock_guard<std::mutex> l(windowMutex_);
    window_ = nullptr;
}

bool VideoDisplay::Render(SplitLayout layout, int channel, const uint8_t* picture, int width, int height,
                          int p) {
    if (picture == nullptr) return false;
    return Render(layout, channel, media::PackedPlanes(picture, width, height), p);
}

namespace {

// The caption of a cell width: white text with a black shadow one pixel
// right and down, left aligned in a band of kCaptionBand rows, on a
// transparent background. Glyphs are not smoothed, so laying it over a
// picture gives the same pixels as drawing the text on it.
QImage DrawCaption(const std::u16string& text, int width) {
    QImage band(width, kCaptionBand, QImage::Format_ARGB32_Premultiplied);
    if (band.isNull()) return band;
    band.fill(Qt::transparent);
    QPainter painter(&band);
    if (!painter.isActive()) return QImage();
    QFont font = painter.font();
    font.setPixelSize(14);
    font.setStyleStrategy(QFont::NoAntialias);  // crisp on any picture
    painter.setFont(font);
    const QString s = QString::fromUtf16(text.data(), qsizetype(text.size()));
    const QRect area(0, 0, width, kCaptionBand);
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    // The shadow goes down first so that the white text covers it where they overlap.
    painter.setPen(Qt::black);
    painter.drawText(area.translated(1, 1), flags, s);
    painter.setPen(Qt::white);
    painter.drawText(area, flags, s);
    return band;
}

}  // namespace

bool VideoDisplay::Render(SplitLayout layout, int channel, const media::YuvPlanes& picture, int p) {
    if (p < 0 || p >= kPositions || channel < 0 || channel >= kChannels) return false;
    // A position without a surface is made here on the remembered window; with none remembered,
    // CreatePosition refuses the null and nothing is drawn.
    if (!positions_[p].surface && !CreatePosition(Window(), p)) return false;
    const int width = picture.width, height = picture.height;
    if (width <= 0 || height <= 0 || picture.plane[0] == nullptr) return false;
    QRect unused;
    // A 1 x 1 area is enough to test layout and position before any state changes; the resulting
    // rectangle may be empty and is not used.
    if (!CellRect(layout, p, 1, 1, unused)) return false;
    // Nothing can be shown (no screen): give the position up; the next
    // render after the display returns makes it again.
    if (!media::DisplayAvailable()) {
        ReleasePosition(p);
        return false;
    }
    Position& pos = positions_[p];
    // The surface is dropped once its window is gone, so a later Render tries to make a new one.
    if (!pos.surface->Alive()) {
        ReleasePosition(p);
        return false;
    }

    // Scaler, set up again when the picture size changes.
    if (!pos.scaler || width != pos.pictureWidth || height != pos.pictureHeight) {
        // Counted before the size is accepted. A refused size leaves no scaler, so repeating it
        // comes through here and counts again.
        ++pos.pictureSurfaces;
        if (!media::PictureScaler::Accepts(width, height)) {
            pos.scaler.reset();
            pos.pictureWidth = pos.pictureHeight = 0;
            return false;
        }
        pos.scaler = std::make_unique<media::PictureScaler>();
        pos.pictureWidth = width;
        pos.pictureHeight = height;
    }

    int clientWidth = 0, clientHeight = 0;
    if (!pos.surface->ClientSize(clientWidth, clientHeight)) return false;
    QRect cell;
    // The result can be ignored because the same layout and position passed the check above.
    CellRect(layout, p, clientWidth, clientHeight, cell);
    // A client area narrower or lower than the grid gives empty cells: 3 pixels over 4 columns is
    // a width of 0.
    if (cell.isEmpty()) return false;

    // Caption layer, set up again when the cell size changes.
    if (cell.width() != pos.cellWidth || cell.height() != pos.cellHeight) {
        pos.cellWidth = cell.width();
        pos.cellHeight = cell.height();
        pos.caption = QImage();
        pos.captionText.clear();
        ++pos.textSurfaces;
    }

    const std::u16string text = ChannelText(channel);
    // With the text off the drawn caption is kept, so switching it on again needs no redrawing
    // unless the text or cell size has changed.
    if (!osd_ || text.empty()) return pos.surface->Blit(cell, picture, *pos.scaler);

    // Drawing glyphs is done once per text and reused for later pictures. Since captions belong to
    // positions, moving another channel with different text into this cell also triggers a redraw.
    if (pos.caption.isNull() || text != pos.captionText) {
        pos.caption = DrawCaption(text, cell.width());
        pos.captionText = text;
        if (pos.caption.isNull()) return false;
    }
    return pos.surface->Blit(cell, picture, *pos.scaler, pos.caption);
}

bool VideoDisplay::Repaint() {
    void* window = Window();
    if (window == nullptr) return false;
    auto surface = media::WindowSurface::ForWindow(window);
    if (!surface) return false;
    surface->Erase();
    return true;
}

bool VideoDisplay::SetChannelText(int channel, const std::u16string& text) {
    if (channel < 0 || channel >= kChannels) return false;
    std::lock_guard<std::mutex> l(textMutex_);
    // At most 63 characters are copied, leaving room for the terminator. Older text may remain
    // behind it, which is harmless because ChannelText reads up to the first zero.
    const size_t n = std::min(text.size(), size_t(kChannelTextChars - 1));
    std::memcpy(text_[channel], text.data(), n * sizeof(char16_t));
    text_[channel][n] = 0;
    return true;
}

std::u16string VideoDisplay::ChannelText(int channel) const {
    if (channel < 0 || channel >= kChannels) return {};
    std::lock_guard<std::mutex> l(textMutex_);
    // The copy is made under the lock, so Render works on a stable text while another thread sets
    // a new one.
    return std::u16string(text_[channel]);
}

void* VideoDisplay::Window() const {
    std::lock_guard<std::mutex> l(windowMutex_);
    // The lock covers reading the pointer, not the use of it; the window must outlive the caller's
    // work with it.
    return window_;
}

QImage VideoDisplay::Contents() const {
    void* window = Window();
    if (window == nullptr) return QImage();
    auto surface = media::WindowSurface::ForWindow(window);
    return surface ? surface->Contents() : QImage();
}

bool VideoDisplay::ScreenOrigin(int& x, int& y) const {
    void* window = Window();
    if (window == nullptr) return false;
    auto surface = media::WindowSurface::ForWindow(window);
    return surface && surface->ScreenOrigin(x, y);
}

VideoDisplay::PositionInfo VideoDisplay::Info(int position) const {
    PositionInfo info;
    if (position < 0 || position >= kPositions) return info;
    const Position& pos = positions_[position];
    info.created = pos.surface != nullptr;
    // Without a scaler the picture size is reported as 0, and a position out of range gives the
    // default values.
    info.pictureWidth = pos.scaler ? pos.pictureWidth : 0;
    info.pictureHeight = pos.scaler ? pos.pictureHeight : 0;
    info.cellWidth = pos.cellWidth;
    info.cellHeight = pos.cellHeight;
    info.pictureSurfaces = pos.pictureSurfaces;
    info.textSurfaces = pos.textSurfaces;
    return info;
}

}  // namespace display
