// The player's video display: per display position what a picture goes
// through on its way to the player's video window (a scaler for the
// picture's size, and the caption layer of the cell's size), the on-screen
// text of each channel, and the drawing of a picture into its cell of the
// split layout. Pictures are drawn from the decoder's own planes: one
// conversion, straight into the window's pixels, and no copy before it.
#pragma once

#include <QImage>
#include <QRect>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/media/video_surface.h"

namespace display {

constexpr int kPositions = 16;
constexpr int kChannels = 16;
constexpr int kChannelTextChars = 64;             // terminator included
constexpr int kCaptionBand = 20;                  // caption rows above the cell's bottom

// The split layout of the video window: its number of cells, 1, 4 (2 x 2),
// 9 (3 x 3), 12 (4 columns x 3 rows) or 16 (4 x 4).
using SplitLayout = int;

// Number of cells of a split layout: 1, 4, 9, 12 or 16; 0 for others.
int LayoutCells(SplitLayout layout);
// The cell of position p in a client area of width x height: positions run
// left to right, then top to bottom. The single layout gives the whole area
// for positions 0 to 7. False (cell untouched) for an unknown layout or a
// position outside it.
bool CellRect(SplitLayout layout, int position, int width, int height, QRect& cell);

class VideoDisplay {
public:
    VideoDisplay();
    ~VideoDisplay();
    VideoDisplay(const VideoDisplay&) = delete;
    VideoDisplay& operator=(const VideoDisplay&) = delete;

    // Makes the surfaces of one position (or all sixteen for -1) on
    // window, a QWidget* of the program. Positions already made are left
    // alone. With all sixteen made the window is remembered.
    bool Create(void* window, int position);
    // Drops the surfaces of one position (or all for -1, which also forgets
    // the window).
    void Release(int position);
    // Draws one picture of channel into position p of the layout; true
    // when drawn. The planes are read only during the call.
    bool Render(SplitLayout layout, int channel, const media::YuvPlanes& picture, int position);
    // The same for a packed Y, V, U picture of width x height.
    bool Render(SplitLayout layout, int channel, const uint8_t* picture, int width, int height, int position);
    // Repaints the whole window at once (erasing what was drawn); false
    // without a window.
    bool Repaint();

    void SetOsd(bool on) { osd_ = on; }
    bool Osd() const { return osd_; }
    // Copies text (cut to 63 characters) as the channel's on-screen text;
    // false for channels outside 0..15.
    bool SetChannelText(int channel, const std::u16string& text);
    std::u16string ChannelText(int channel) const;

    void* Window() const;
    // What the video window shows from this display, black where nothing
    // was drawn; null without a window.
    QImage Contents() const;
    // The screen position of the window's client area; false while unknown.
    bool ScreenOrigin(int& x, int& y) const;

    // State of one position, for tests and diagnostics.
    struct PositionInfo {
        bool created = false;
        int pictureWidth = 0, pictureHeight = 0;  // the picture size the scaler is set up for
        int cellWidth = 0, cellHeight = 0;        // the caption layer's cell size
        // Set-ups so far: of the scaler for a new picture size, of the
        // caption layer for a new cell size.
        int pictureSurfaces = 0, textSurfaces = 0;
    };
    PositionInfo Info(int position) const;

private:
    struct Position {
        std::shared_ptr<media::WindowSurface> surface;
        std::unique_ptr<media::PictureScaler> scaler;
        int pictureWidth = 0, pictureHeight = 0;
        // The caption drawn once per text and cell width (transparent
        // around the glyphs), laid over the cell's bottom band.
        QImage caption;
        std::u16string captionText;
        int cellWidth = 0, cellHeight = 0;
        int pictureSurfaces = 0, textSurfaces = 0;
    };
    bool CreatePosition(void* window, int p);
    void ReleasePosition(int p);

    Position positions_[kPositions];
    mutable std::mutex textMutex_;
    char16_t text_[kChannels][kChannelTextChars] = {};
    std::atomic<bool> osd_{false};
    mutable std::mutex windowMutex_;
    void* window_ = nullptr;
};

}  // namespace display
