// The video display on an offscreen Qt window: cell geometry, pictures of a
// decoded GOP in their cells checked by pixels, captions, surfaces that
// follow picture and window sizes, the lost display, and snapshots.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/media/video_surface.h"
#include "media/codec/decoder_bank.h"
#include "player/display/media_out.h"
#include "player/display/snapshot.h"
#include "player/display/video_display.h"
#include "media/gop_parser.h"
#include "tests/display/display_test_util.h"
#include "tests/fixtures/fixtures.h"

namespace {

using display::CellRect;
using display::VideoDisplay;

using displaytest::Pump;

// Feeds packed pictures to the display, surface, scaler and sink, reads back what they show and
// compares it with colours worked out here from the same bytes. The helpers convert source samples
// to RGB and compare block means, which tolerates differences in scaling; the scaler test alone
// goes pixel by pixel. The fixture gives each test a shown 640 x 480 window and undoes any forced
// display state. Tests that read the screen or resize the window must pump events first, because
// painting and resizing take effect on the Qt thread.
struct Rgb {
    double r = 0, g = 0, b = 0;
};

// BT.601 limited range, as decoders deliver it.
Rgb YuvToRgb(int y, int u, int v) {
    // Stretches luma 16 to 235 over 0 to 255: 1.164 * (235 - 16) is about 255. Chroma 128 is
    // neutral, and strong chroma can push a sum outside the range, hence the clipping.
    const double c = 1.164 * (y - 16);
    auto clip = [](double x) { return std::clamp(x, 0.0, 255.0); };
    return {clip(c + 1.596 * (v - 128)), clip(c - 0.813 * (v - 128) - 0.391 * (u - 128)),
            clip(c + 2.018 * (u - 128))};
}

// A packed picture (Y, V, U) of one colour.
std::vector<uint8_t> SolidPicture(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> p(media::PackedPictureBytes(w, h));
    // Chroma sizes round up, so an odd 161 x 121 picture has 81 x 61 samples in each chroma plane.
    const size_t luma = size_t(w) * size_t(h), chroma = size_t((w + 1) / 2) * size_t((h + 1) / 2);
    std::memset(p.data(), y, luma);
    // V is stored before U, the reverse of the parameter order.
    std::memset(p.data() + luma, v, chroma);
    std::memset(p.data() + luma + chroma, u, chroma);
    return p;
}

// Mean colour of the source over columns x0 to x1 - 1 and rows y0 to y1 - 1. Pixels are converted
// before they are averaged, so that clipping acts on single pixels. The area must not be empty,
// since the sum is divided by the pixel count.
Rgb SourceMean(const std::vector<uint8_t>& pic, int w, int h, int x0, int y0, int x1, int y1) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const uint8_t* Y = pic.data();
    const uint8_t* V = Y + size_t(w) * size_t(h);
    const uint8_t* U = V + size_t(cw) * size_t(ch);
    Rgb sum;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // One chroma sample covers 2 x 2 pixels: in a picture 64 wide, pixel (5, 3) uses
            // chroma column 2 of row 1, index 1 * 32 + 2 = 34.
            const Rgb c = YuvToRgb(Y[y * w + x], U[(y / 2) * cw + x / 2], V[(y / 2) * cw + x / 2]);
            sum.r += c.r, sum.g += c.g, sum.b += c.b, ++n;
        }
    return {sum.r / n, sum.g / n, sum.b / n};
}

// Mean colour of a shown rectangle. QRect's right() and bottom() lie inside the rectangle, so both
// loops include them; an empty rectangle would divide by zero.
Rgb ShownMean(const QImage& img, const QRect& r) {
    Rgb sum;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            sum.r += qRed(p), sum.g += qGreen(p), sum.b += qBlue(p), ++n;
        }
    return {sum.r / n, sum.g / n, sum.b / n};
}

// Takes the largest channel difference instead of a mean, so that an error in one colour is not
// diluted by the other two.
double Distance(const Rgb& a, const Rgb& b) {
    return std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
}

// Largest block-mean difference between a shown cell and the picture.
double CellError(const QImage& shown, const QRect& cell, const std::vector<uint8_t>& pic, int w, int h) {
    double worst = 0;
    // The cell and the picture are both cut into 4 x 4 blocks: a 160 x 120 cell compares blocks of
    // 40 x 30 with blocks of 88 x 72 from a 352 x 288 picture.
    constexpr int kBlocks = 4;
    for (int by = 0; by < kBlocks; ++by)
        for (int bx = 0; bx < kBlocks; ++bx) {
            const QRect dst(cell.left() + bx * cell.width() / kBlocks, cell.top() + by * cell.height() / kBlocks,
                            cell.width() / kBlocks, cell.height() / kBlocks);
            // Multiplying before dividing spreads the remainder, so the blocks cover the whole
            // picture: a width of 161 is cut at 0, 40, 80, 120 and 161.
            const Rgb want = SourceMean(pic, w, h, bx * w / kBlocks, by * h / kBlocks, (bx + 1) * w / kBlocks,
                                        (by + 1) * h / kBlocks);
            // The worst block decides, so a single misplaced part of the cell is enough to fail.
            worst = std::max(worst, Distance(ShownMean(shown, dst), want));
        }
    return worst;
}

// Gives each test a fresh window that is already visible when the test body starts.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = std::make_unique<QWidget>();
        window_->resize(640, 480);
        window_->show();
        Pump([&] { return window_->isVisible(); });
    }
    // The forced availability belongs to no object and would reach the next test, so it is undone
    // here even when an ASSERT ends a test early.
    void TearDown() override { media::SetDisplayAvailableForTest(-1); }
    std::unique_ptr<QWidget> window_;
};

TEST(CellGeometry, TableForEveryLayoutAndSize) {
    struct Grid {
        int layout, columns, rows;
    };
    const Grid grids[] = {{4, 2, 2}, {9, 3, 3}, {12, 4, 3}, {16, 4, 4}};
    // 703 does not divide by three: columns of 234 leave one pixel at the right outside the cells.
    // 3 x 2 is smaller than some grids, so cells get zero width or height, and CellRect must still
    // succeed.
    const QSize sizes[] = {{640, 480}, {1920, 1080}, {703, 481}, {3, 2}};
    for (const QSize s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width() << "x" << s.height());
        QRect cell;
        // With a single cell, positions 0 to 7 are accepted and make no difference to the
        // rectangle; 8 is the first one refused.
        for (int p = 0; p <= 7; ++p) {
            ASSERT_TRUE(CellRect(1, p, s.width(), s.height(), cell));
            EXPECT_EQ(cell, QRect(0, 0, s.width(), s.height()));
        }
        EXPECT_FALSE(CellRect(1, 8, s.width(), s.height(), cell));
        for (const Grid& g : grids) {
            SCOPED_TRACE(g.layout);
            const int w = s.width() / g.columns, h = s.height() / g.rows;
            for (int p = 0; p < g.layout; ++p) {
                ASSERT_TRUE(CellRect(g.layout, p, s.width(), s.height(), cell));
                // Positions run row by row: position 5 of the nine-cell layout is column 5 % 3 = 2
                // of row 5 / 3 = 1.
                EXPECT_EQ(cell, QRect((p % g.columns) * w, (p / g.columns) * h, w, h)) << "position " << p;
                // Empty cells are excused, because QRect::contains is false for a null rectangle,
                // such as a cell of 3 x 2 split four by four.
                EXPECT_TRUE(QRect(0, 0, s.width(), s.height()).contains(cell) || cell.isEmpty());
            }
            EXPECT_FALSE(CellRect(g.layout, g.layout, s.width(), s.height(), cell));
            EXPECT_FALSE(CellRect(g.layout, -1, s.width(), s.height(), cell));
        }
        for (int bad : {0, 2, 6, 8, 13, 17, -1}) EXPECT_FALSE(CellRect(bad, 0, s.width(), s.height(), cell));
    }
    // The 12-cell layout puts position 5 in column 1 of row 1.
    QRect cell;
    // Cells are 800 / 4 by 600 / 3, both 200. Three columns by four rows would put position 5 in
    // column 2 instead, so this pins the orientation of the grid.
    ASSERT_TRUE(CellRect(12, 5, 800, 600, cell));
    EXPECT_EQ(cell, QRect(200, 200, 200, 200));
}

TEST_F(DisplayTest, SixteenChannelsOfADecodedGopShownInTheirCells) {
    fixtures::RecordingOptions o;
    o.gops = 1;
    o.channels = 16;
    o.video.width = 352;
    o.video.height = 288;
    o.video.frames = o.video.gopSize = 5;
    const auto gops = fixtures::MakeGops(o);
    ASSERT_EQ(gops.size(), 1u);

    codec::DecoderBank bank;
    ASSERT_TRUE(bank.Initialise());
    auto info = std::make_unique<player::GopInfo>();
    std::memset(info.get(), 0, sizeof *info);
    // The record is reset before Parse fills it, and FreeGopInfo may run only once the workers
    // have finished reading its offsets and lengths.
    player::ResetGopInfo(*info);
    ASSERT_EQ(bank.Parse(gops[0].data(), gops[0].size(), 0, false, *info), 4);

    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    EXPECT_EQ(d.Window(), window_.get());

    // Each channel worker decodes its channel and draws every frame.
    std::vector<std::vector<uint8_t>> last(16);
    // These vectors get their full size before the threads start, and a worker writes only the
    // element of its own channel, so no lock is needed.
    std::vector<int> drawn(16, 0), widths(16), heights(16);
    std::vector<std::thread> workers;
    for (int c = 0; c < 16; ++c) {
        // The channel number is captured by value, since the loop changes c while the thread is
        // running.
        workers.emplace_back([&, c] {
            std::vector<uint8_t> picture(codec::kMaxPictureBytes);
            const uint8_t* gop = gops[0].data();
            // A frame length of zero marks the end of the channel's frames.
            for (int k = 0; k < player::kMaxFramesPerChannel && info->FrameLength[c][k] > 0; ++k) {
                int size = 0, w = 0, h = 0;
                if (!bank.Decoder(c)->DecodeFrame(gop + info->FrameOffset[c][k], info->FrameLength[c][k],
                                                  picture.data(), &size, &w, &h))
                    return;
                // Counts successful draws only; a frame that does not decode ends the worker
                // early, and the count then falls short of the five expected below.
                if (d.Render(16, c, picture.data(), w, h, c)) ++drawn[c];
                // The next decode overwrites the buffer, so the picture is copied; what remains at
                // the end is the last frame, the one the cell should show. Only the first size
                // bytes belong to it.
                last[c].assign(picture.begin(), picture.begin() + size);
                widths[c] = w;
                heights[c] = h;
            }
        });
    }
    // The results may be read only after the joins, which also make the workers' writes visible to
    // this thread.
    for (auto& t : workers) t.join();

    auto surface = media::WindowSurface::ForWindow(window_.get());
    ASSERT_TRUE(surface);
    // Widgets are painted by this thread's event loop, which stood still during the joins, so
    // events have to be pumped before a paint can be seen.
    ASSERT_TRUE(Pump([&] { return surface->Paints() > 0; })) << "the window was never painted";

    const QImage shown = d.Contents();
    ASSERT_EQ(shown.size(), QSize(640, 480));
    for (int c = 0; c < 16; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(drawn[c], 5);
        ASSERT_EQ(widths[c], 352);
        QRect cell;
        CellRect(16, c, 640, 480, cell);
        // The same limit of 12 is used both ways: the channel's own cell must stay below it and
        // the neighbouring cell above it, so a display that showed one picture everywhere would
        // fail.
        EXPECT_LT(CellError(shown, cell, last[c], 352, 288), 12.0);
        // The neighbour's picture differs: the mapping of channels to cells is checked.
        QRect other;
        CellRect(16, (c + 1) % 16, 640, 480, other);
        EXPECT_GT(CellError(shown, other, last[c], 352, 288), 12.0);
    }
    // What the window paints is what the display holds.
    const QImage painted = window_->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(painted.size(), shown.size());
    // Steps of 37 and 41 do not line up with the 160 x 120 cells, so the samples fall on different
    // spots from cell to cell.
    for (int y = 5; y < 480; y += 37)
        for (int x = 3; x < 640; x += 41) ASSERT_EQ(painted.pixel(x, y), shown.pixel(x, y)) << x << "," << y;
    player::FreeGopInfo(*info);
}

// Pictures of many sizes, odd ones included, in cells they fill several
// times over (averaged 2 x 2 before they are scaled) or not: every cell
// shows its picture, block by block.
TEST_F(DisplayTest, PicturesOfAnySizeShownInTheirCells) {
    // The sizes sit around the limits of a 160 x 120 cell: 322 x 242 halves to 161 x 121, just
    // enough to fill it, 400 x 200 is more than twice as wide but not twice as high, and 48 x 36
    // has to be enlarged.
    const QSize sizes[] = {{704, 576}, {353, 291}, {322, 242}, {400, 200}, {161, 121}, {48, 36}};
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    // Each size goes to a position not used before, so a picture left by an earlier round cannot
    // pass for the new one.
    int position = 0;
    for (const QSize size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        const auto pic = displaytest::GradientPicture(size.width(), size.height());
        ASSERT_TRUE(d.Render(16, 0, pic.data(), size.width(), size.height(), position));
        QRect cell;
        CellRect(16, position, 640, 480, cell);  // 160 x 120
        EXPECT_LT(CellError(d.Contents(), cell, pic, size.width(), size.height()), 12.0);
        ++position;
    }
}

// The converter for cells at most half the picture, pixel by pixel:
// grain over the whole range of Y, U and V (so that colours clip), planes
// with padded rows, cells that take every half-size column or leave some
// out, and cells starting at every 4-byte offset within 16 bytes. Each
// pixel is the BT.601 colour of its 2 x 2 luma block's mean and the chroma
// sample covering it (the block nearest the pixel's centre), and nothing
// beyond the cell's row is written.
TEST(PictureScaler, SmallCellsConvertedPixelByPixel) {
    struct Case {
        int width, height, cellWidth, cellHeight;
    };
    // 704 x 576 into 352 x 288 uses each 2 x 2 block once. 101 x 67 has 50 x 33 whole blocks, of
    // which 37 columns and 21 rows are picked.
    const Case cases[] = {{704, 576, 352, 288}, {704, 576, 320, 240}, {706, 578, 353, 289},
                          {101, 67, 37, 21},    {64, 36, 31, 17},     {34, 20, 17, 10}};
    // A fixed seed makes the grain the same in every run. The unsigned product wraps by design,
    // and bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
    uint32_t seed = 12345;
    auto random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (const Case& c : cases) {
        const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
        // Rows are longer than the picture and their padding holds random bytes too, so stepping
        // by width instead of pitch gives wrong colours.
        const int pitchY = c.width + 24, pitchC = cw + 40;
        std::vector<uint8_t> Y(size_t(pitchY) * c.height), V(size_t(pitchC) * ch), U(size_t(pitchC) * ch);
        for (auto* plane : {&Y, &V, &U})
            for (auto& b : *plane) b = random();
        media::YuvPlanes planes;
        planes.plane[0] = Y.data();
        planes.plane[1] = V.data();
        planes.plane[2] = U.data();
        planes.pitch[0] = pitchY;
        planes.pitch[1] = planes.pitch[2] = pitchC;
        planes.width = c.width;
        planes.height = c.height;
        // Rounded down, so the last column or row of an odd picture is in no block: a width of 101
        // gives 50 blocks, and luma column 100 is not used.
        const int hw = c.width / 2, hh = c.height / 2;
        // Finds the block under the centre of pixel i, (i + 0.5) * size / n rounded down, in whole
        // numbers. With 37 pixels over 50 blocks, pixel 0 takes block 0, pixel 1 takes 150 / 74 =
        // 2 and pixel 36 takes 3650 / 74 = 49.
        auto nearest = [](int i, int n, int size) { return std::min(size - 1, (2 * i + 1) * size / (2 * n)); };
        for (int shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " into " << c.cellWidth << "x"
                                            << c.cellHeight << ", shifted " << shift);
            // Eight spare pixels a row make room for a shift of up to three and still leave at
            // least five behind the cell to check for stray writes.
            const int pitch = (c.cellWidth + 8) * 4;
            std::vector<uint32_t> target(size_t(pitch / 4) * c.cellHeight + 8, 0x12345678u);
            // A shift moves the start by 4 bytes, so the four shifts reach the four possible
            // 4-byte offsets within 16 bytes whatever the buffer's own address.
            uint8_t* origin = reinterpret_cast<uint8_t*>(target.data() + shift);
            media::PictureScaler scaler;
            ASSERT_TRUE(scaler.ScaleInto(planes, origin, pitch, c.cellWidth, c.cellHeight));
            double worst = 0;
            for (int y = 0; y < c.cellHeight; ++y) {
                const uint32_t* row = reinterpret_cast<const uint32_t*>(origin + size_t(y) * pitch);
                const int hy = nearest(y, c.cellHeight, hh);
                for (int x = 0; x < c.cellWidth; ++x) {
                    const int hx = nearest(x, c.cellWidth, hw);
                    const uint8_t* a = Y.data() + size_t(2 * hy) * pitchY + 2 * hx;
                    const double luma = (a[0] + a[1] + a[pitchY] + a[pitchY + 1]) / 4.0;
                    const double cy = 1.164 * (luma - 16), cu = U[size_t(hy) * pitchC + hx] - 128.0,
                                 cv = V[size_t(hy) * pitchC + hx] - 128.0;
                    auto clip = [](double v) { return std::clamp(v, 0.0, 255.0); };
                    const double want[3] = {clip(cy + 1.596 * cv), clip(cy - 0.391 * cu - 0.813 * cv),
                                            clip(cy + 2.018 * cu)};
                    const uint32_t got = row[x];
                    // The top byte is alpha and must be opaque; red, green and blue follow below
                    // it.
                    ASSERT_EQ(got >> 24, 0xffu) << x << "," << y;
                    const double shown[3] = {double((got >> 16) & 0xff), double((got >> 8) & 0xff),
                                             double(got & 0xff)};
                    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(shown[k] - want[k]));
                }
                // x + shift stays below pitch / 4, so the check ends before the next row of the
                // buffer. With a shift of 3 it covers five pixels.
                for (int x = c.cellWidth; x < pitch / 4 - shift && x < c.cellWidth + 8 - shift; ++x)
                    ASSERT_EQ(row[x], 0x12345678u) << "written past the cell at " << x << "," << y;
            }
            // The expected colour is not rounded, so 1.5 leaves room for a converter that rounds
            // the luma mean and the result to whole numbers.
            EXPECT_LE(worst, 1.5);
        }
    }
}

TEST_F(DisplayTest, BadRendersDrawNothing) {
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    // Luma 200 converts to a grey of about 214, so anything drawn by mistake stands out from the
    // black that is checked below.
    const auto pic = SolidPicture(64, 48, 200, 128, 128);
    EXPECT_FALSE(d.Render(4, 0, pic.data(), 0, 48, 0));
    EXPECT_FALSE(d.Render(4, 0, pic.data(), 64, 0, 0));
    // From here one argument at a time is out of range: layout 6, position 9 of nine cells,
    // channel 16, position 16 of sixteen cells, and position 8 of the single layout.
    EXPECT_FALSE(d.Render(6, 0, pic.data(), 64, 48, 0));
    EXPECT_FALSE(d.Render(9, 0, pic.data(), 64, 48, 9));
    EXPECT_FALSE(d.Render(16, 16, pic.data(), 64, 48, 0));
    EXPECT_FALSE(d.Render(16, 0, pic.data(), 64, 48, 16));
    EXPECT_FALSE(d.Render(1, 0, pic.data(), 64, 48, 8));
    const QImage shown = d.Contents();
    for (int y = 0; y < shown.height(); y += 16)
        for (int x = 0; x < shown.width(); x += 16) ASSERT_EQ(qGray(shown.pixel(x, y)), 0);
    // The single layout takes positions up to 7, each the whole window.
    EXPECT_TRUE(d.Render(1, 0, pic.data(), 64, 48, 7));
    // This point is near the bottom right corner, so the picture must have filled the whole
    // window.
    EXPECT_GT(qGray(d.Contents().pixel(600, 400)), 150);

    // No window: nothing to create on.
    VideoDisplay none;
    EXPECT_FALSE(none.Create(nullptr, -1));
    // After a failed Create, drawing and repainting report failure as well.
    EXPECT_FALSE(none.Render(4, 0, pic.data(), 64, 48, 0));
    EXPECT_FALSE(none.Repaint());
    // A value that is no widget is refused, not followed.
    int notAWidget = 0;
    EXPECT_FALSE(none.Create(&notAWidget, 0));
}

TEST_F(DisplayTest, SurfacesFollowPictureAndCellSizes) {
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    const auto small = SolidPicture(64, 48, 100, 128, 128);
    const auto large = SolidPicture(96, 64, 100, 128, 128);
    ASSERT_TRUE(d.Render(4, 0, small.data(), 64, 48, 0));
    auto i = d.Info(0);
    EXPECT_EQ(i.pictureSurfaces, 1);
    EXPECT_EQ(i.textSurfaces, 1);
    EXPECT_EQ(i.cellWidth, 320);
    ASSERT_TRUE(d.Render(4, 0, small.data(), 64, 48, 0));
    // A second picture of the same size leaves the count at 1: the surface is reused, not made
    // anew for each frame.
    EXPECT_EQ(d.Info(0).pictureSurfaces, 1);

    ASSERT_TRUE(d.Render(4, 0, large.data(), 96, 64, 0));
    i = d.Info(0);
    EXPECT_EQ(i.pictureSurfaces, 2);
    EXPECT_EQ(i.pictureWidth, 96);
    EXPECT_EQ(i.textSurfaces, 1) << "a picture size change keeps the text surface";

    window_->resize(800, 600);
    auto surface = media::WindowSurface::ForWindow(window_.get());
    // The surface learns the new size while events run, and cells are cut from that size, so
    // drawing waits until it reports 800.
    ASSERT_TRUE(Pump([&] {
        int w = 0, h = 0;
        return surface->ClientSize(w, h) && w == 800;
    }));
    ASSERT_TRUE(d.Render(4, 0, large.data(), 96, 64, 0));
    i = d.Info(0);
    // The text surface depends on the cell, now 800 / 2 by 600 / 2, while the picture surface
    // depends on the picture, still 96 x 64.
    EXPECT_EQ(i.textSurfaces, 2);
    EXPECT_EQ(i.cellWidth, 400);
    EXPECT_EQ(i.cellHeight, 300);
    EXPECT_EQ(i.pictureSurfaces, 2) << "a window size change keeps the picture surface";
    // (399, 299) is the last pixel of cell 0, where luma 100 shows as a grey of about 98. (401,
    // 301) lies in cell 3, which has no picture.
    EXPECT_GT(qGray(d.Contents().pixel(399, 299)), 60);
    EXPECT_EQ(qGray(d.Contents().pixel(401, 301)), 0);
}

TEST_F(DisplayTest, CaptionIsWhiteWithABlackShadow) {
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    // Mid grey is far from both limits used below, 250 and 5, so white and black pixels can come
    // only from the caption.
    const auto grey = SolidPicture(64, 48, 126, 128, 128);  // about 128 grey
    // The text is set for channel 2, which is then drawn at position 1, so a caption looked up by
    // position would be missing.
    ASSERT_TRUE(d.SetChannelText(2, u"CH3 CIF-P @25 fps"));
    EXPECT_FALSE(d.SetChannelText(16, u"x"));

    auto countExtremes = [](const QImage& img, const QRect& r, int& white, int& black, int& badShadow) {
        white = black = badShadow = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const int g = qGray(img.pixel(x, y));
                if (g >= 250) {
                    ++white;
                    // The shadow is looked up one pixel right and down, so the area passed in must
                    // leave a column and a row free. Another white pixel is accepted there,
                    // because glyph strokes cover each other's shadows.
                    const int s = qGray(img.pixel(x + 1, y + 1));
                    if (s < 250 && s > 5) ++badShadow;
                } else if (g <= 5) {
                    ++black;
                }
            }
    };
    QRect cell;
    CellRect(4, 1, 640, 480, cell);
    // Rows 220 to 238 and columns 320 to 638: the last row and column are left out for the shadow
    // lookup.
    const QRect band(cell.left(), cell.bottom() - 19, cell.width() - 1, 19);
    const QRect above(cell.left(), cell.top(), cell.width(), cell.height() - 21);
    int white = 0, black = 0, bad = 0;

    // Flag off: the picture alone.
    ASSERT_TRUE(d.Render(4, 2, grey.data(), 64, 48, 1));
    // Channel 2 already has a text, so it is the flag alone that keeps the caption away here.
    countExtremes(d.Contents(), band, white, black, bad);
    EXPECT_EQ(white, 0);

    d.SetOsd(true);
    ASSERT_TRUE(d.Render(4, 2, grey.data(), 64, 48, 1));
    const QImage shown = d.Contents();
    countExtremes(shown, band, white, black, bad);
    EXPECT_GT(white, 20);
    EXPECT_GT(black, 20);
    EXPECT_EQ(bad, 0) << "every white pixel has its shadow one pixel right and down";
    countExtremes(shown, above, white, black, bad);
    EXPECT_EQ(white + black, 0) << "the caption stays in the bottom band";
    // Left aligned: text starts at the cell's left edge.
    bool nearLeft = false;
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x < band.left() + 8; ++x) nearLeft |= qGray(shown.pixel(x, y)) >= 250;
    EXPECT_TRUE(nearLeft);

    // Flag on, empty text: the picture straight into the cell.
    d.SetChannelText(2, u"");
    ASSERT_TRUE(d.Render(4, 2, grey.data(), 64, 48, 1));
    countExtremes(d.Contents(), band, white, black, bad);
    EXPECT_EQ(white, 0);

    // Texts are cut to 63 characters.
    d.SetChannelText(0, std::u16string(100, u'x'));
    EXPECT_EQ(d.ChannelText(0).size(), 63u);
}

// A caption is laid over its cell as QPainter would draw it (source over,
// premultiplied): transparent, opaque and part-transparent pixels.
TEST_F(DisplayTest, CaptionBlendsAsQPainterDraws) {
    auto surface = media::WindowSurface::ForWindow(window_.get());
    ASSERT_TRUE(surface);
    const auto grey = SolidPicture(64, 48, 120, 100, 160);
    const media::YuvPlanes planes = media::PackedPlanes(grey.data(), 64, 48);
    media::PictureScaler scaler;
    const QRect cell(160, 120, 160, 120);
    // Drawn without a caption first, to get the plain picture on which QPainter builds the
    // expected result.
    ASSERT_TRUE(surface->Blit(cell, planes, scaler));
    QImage want = surface->Contents().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage caption(160, 20, QImage::Format_ARGB32_Premultiplied);
    caption.fill(Qt::transparent);
    for (int y = 0; y < 20; ++y)
        for (int x = 40; x < 160; ++x) {
            // Columns 0 to 39 stay transparent, followed by opaque red, half-transparent blue and
            // a fainter mixed colour. The values are premultiplied, so no colour may exceed its
            // alpha: blue 128 at alpha 128 is full blue at half strength.
            const QRgb px = x < 80 ? qRgba(255, 0, 0, 255) : x < 120 ? qRgba(0, 0, 128, 128) : qRgba(50, 60, 70, 70);
            caption.setPixel(x, y, px);
        }
    {
        QPainter p(&want);
        // The caption sits on the cell's bottom edge: 239 + 1 - 20 puts its first row at 220.
        p.drawImage(cell.left(), cell.bottom() + 1 - caption.height(), caption);
    }
    ASSERT_TRUE(surface->Blit(cell, planes, scaler, caption));
    const QImage shown = surface->Contents();
    int worst = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const QRgb a = shown.pixel(x, y), b = want.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    // One step of difference is allowed, as two ways of blending may round differently.
    EXPECT_LE(worst, 1);
    EXPECT_EQ(shown.pixel(cell.left() + 60, cell.bottom()), qRgb(255, 0, 0));
    // Column 100 lies under the half-transparent blue and column 10 under nothing, so equal pixels
    // would mean that no blending took place.
    EXPECT_NE(shown.pixel(cell.left() + 100, cell.bottom()), shown.pixel(cell.left() + 10, cell.bottom()));
}

TEST_F(DisplayTest, LostDisplayReleasesThePositionUntilItReturns) {
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    const auto pic = SolidPicture(32, 32, 150, 128, 128);
    media::SetDisplayAvailableForTest(0);
    EXPECT_FALSE(d.Render(9, 0, pic.data(), 32, 32, 4));
    EXPECT_FALSE(d.Info(4).created);
    // Only the position that was being drawn is given up. Position 3 has been set up since Create,
    // although nothing was drawn in it.
    EXPECT_TRUE(d.Info(3).created);
    media::SetDisplayAvailableForTest(1);
    // Rendering sets the position up again by itself; no second Create is needed.
    EXPECT_TRUE(d.Render(9, 0, pic.data(), 32, 32, 4));
    EXPECT_TRUE(d.Info(4).created);

    // Release of all forgets the window; repaint then has nothing to do.
    d.Release(-1);
    EXPECT_EQ(d.Window(), nullptr);
    EXPECT_FALSE(d.Info(0).created);
    EXPECT_FALSE(d.Repaint());
}

TEST_F(DisplayTest, RepaintErasesAndWorksFromAnyThread) {
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    const auto pic = SolidPicture(32, 32, 200, 128, 128);
    // This thread waits in join and handles no events, so Render, and Repaint below, must finish
    // without help from the window's thread.
    std::thread([&] { EXPECT_TRUE(d.Render(4, 0, pic.data(), 32, 32, 3)); }).join();
    EXPECT_GT(qGray(d.Contents().pixel(500, 400)), 150);
    bool ok = false;
    std::thread([&] { ok = d.Repaint(); }).join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(qGray(d.Contents().pixel(500, 400)), 0);
}

// What the screen shows (the window's pixels as the platform holds them):
// pictures where they were drawn and the window's own painting elsewhere,
// and the window's painting again where a picture was once an erase or
// a new window size dropped it.
TEST_F(DisplayTest, ScreenShowsPicturesOverTheWindowsOwnPainting) {
    // The colour differs from both the bright picture and black, so the window's own painting can
    // be told from an erased cell.
    const QColor own(30, 60, 90);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, own);
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    auto screen = [&](int x, int y) {
        // Reads the platform's copy of the window rather than the display's own image, and masks
        // alpha so that plain colours compare equal.
        return window_->screen()->grabWindow(window_->winId()).toImage().pixel(x, y) & 0xffffffu;
    };
    const uint32_t ownPixel = own.rgb() & 0xffffffu;
    VideoDisplay d;
    ASSERT_TRUE(d.Create(window_.get(), -1));
    const auto pic = SolidPicture(64, 48, 200, 128, 128);
    auto drawAll = [&] {
        std::thread([&] {
            for (int p = 1; p < 4; ++p) EXPECT_TRUE(d.Render(4, 0, pic.data(), 64, 48, p));
        }).join();
    };
    auto bright = [](uint32_t px) { return qGray(px) > 150; };
    drawAll();
    // Cells 1 to 3 of the 4-way split of 640 x 480 show the picture, cell 0 the window.
    ASSERT_TRUE(Pump([&] { return bright(screen(480, 120)) && bright(screen(160, 360)) && bright(screen(639, 479)); }))
        << std::hex << screen(480, 120);
    EXPECT_EQ(screen(160, 120), ownPixel);
    // The last pixel of cell 0 touches the three pictures, so a picture reaching one pixel too far
    // would show here.
    EXPECT_EQ(screen(319, 239), ownPixel);

    std::thread([&] { EXPECT_TRUE(d.Repaint()); }).join();
    ASSERT_TRUE(Pump([&] { return screen(480, 120) == ownPixel; })) << std::hex << screen(480, 120);
    EXPECT_EQ(screen(160, 360), ownPixel);
    EXPECT_EQ(screen(639, 479), ownPixel);

    drawAll();
    ASSERT_TRUE(Pump([&] { return bright(screen(480, 120)); }));
    window_->resize(800, 600);
    // Waits for the new width and for the old picture to go, since the platform window may have
    // its new size before it is painted.
    ASSERT_TRUE(Pump([&] { return window_->screen()->grabWindow(window_->winId()).width() == 800 &&
                                  screen(480, 120) == ownPixel; }))
        << std::hex << screen(480, 120);
    EXPECT_EQ(screen(799, 599), ownPixel);
    drawAll();
    // Cells are now 400 x 300: (600, 150) is the middle of cell 1 and (799, 599) the last pixel of
    // cell 3.
    ASSERT_TRUE(Pump([&] { return bright(screen(600, 150)) && bright(screen(799, 599)); }));
    EXPECT_EQ(screen(200, 150), ownPixel);
}

TEST_F(DisplayTest, DisplayCreatedFromAnotherThreadAttaches) {
    VideoDisplay d;
    bool created = false;
    // The user-interface thread keeps running while the worker creates.
    std::thread t([&] { created = d.Create(window_.get(), -1); });
    // Events must be pumped before the join: the widget belongs to this thread, and a Create that
    // needs it could not finish while join blocks.
    Pump([&] { return d.Window() != nullptr; }, 2000);
    t.join();
    ASSERT_TRUE(created);
    const auto pic = SolidPicture(32, 32, 200, 128, 128);
    EXPECT_TRUE(d.Render(16, 0, pic.data(), 32, 32, 15));
    // Position 15 covers x from 480 to 639 and y from 360 to 479, so this point is inside the last
    // cell.
    EXPECT_GT(qGray(d.Contents().pixel(630, 470)), 150);
}

// Adds a directory for the files a test writes; the test removes it at its end as the parent of
// one of those files.
class SnapshotTest : public DisplayTest {
protected:
    std::string Path(const char* name) { return dir_ + "/" + name; }
    const std::string dir_ = fixtures::TempDir("display");
};

TEST_F(SnapshotTest, StampedJpegOfWhatIsShown) {
    ASSERT_TRUE(display::FindJpegEncoder());
    EXPECT_EQ(display::SnapshotStamp(1700000000), "2023-11-14 22:13:20");
    // Zero formats like any other time here, although Snapshot takes a time of 0 to mean no stamp.
    EXPECT_EQ(display::SnapshotStamp(0), "1970-01-01 00:00:00");

    display::WindowDisplaySink sink;
    ASSERT_TRUE(sink.Create(window_.get()));
    // Y 81 and V 240 give red 75.7 + 178.8, about 254, while green and blue fall just below zero
    // and are clipped.
    const auto red = SolidPicture(64, 48, 81, 90, 240);  // about pure red
    vistrel::DisplayPicture p;
    p.channel = 0;
    p.cells = 1;
    p.width = 64;
    p.height = 48;
    p.data = red.data();
    p.size = red.size();
    ASSERT_TRUE(sink.Draw(p));
    // The picture needs 64 * 48 + 2 * 32 * 24 = 4608 bytes, and it is offered here as 4607.
    p.size = red.size() - 1;
    EXPECT_FALSE(sink.Draw(p)) << "a picture shorter than its size says is refused";

    // The order is left, top, right, bottom, with right and bottom just outside: 420 - 100 = 320
    // and 290 - 50 = 240.
    const int32_t rect[4] = {100, 50, 420, 290};  // 320 x 240 of screen
    const std::string stamped = Path("stamped.jpg"), plain = Path("plain.jpg");
    ASSERT_TRUE(sink.Snapshot(rect, 1700000000, stamped));
    ASSERT_TRUE(sink.Snapshot(rect, 0, plain));
    QImage a(QString::fromStdString(stamped)), b(QString::fromStdString(plain));
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    EXPECT_EQ(a.size(), QSize(320, 240));
    // Away from the stamp both show the red picture.
    for (const QImage* img : {&a, &b}) {
        const QRgb c = img->pixel(200, 180);
        // JPEG changes colours slightly, so ranges are tested instead of exact values.
        EXPECT_GT(qRed(c), 200);
        EXPECT_LT(qGreen(c), 50);
    }
    // The stamp: black box with white text at the top left; none with time 0.
    int white = 0, black = 0, whitePlain = 0;
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 140; ++x) {
            const QRgb c = a.pixel(x, y);
            // The red picture has a qGray of about 87, neither above 200 nor below 40, so both
            // counts can come only from the stamp.
            white += qGray(c) > 200;
            black += qGray(c) < 40 && qRed(c) < 60;
            whitePlain += qGray(b.pixel(x, y)) > 200;
        }
    EXPECT_GT(white, 10);
    EXPECT_GT(black, 200);
    EXPECT_EQ(whitePlain, 0);

    // A file that cannot be written leaves nothing and reports it.
    const std::string bad = Path("missing-dir/x.jpg");
    EXPECT_FALSE(sink.Snapshot(rect, 1, bad));
    EXPECT_FALSE(std::filesystem::exists(bad));
    std::filesystem::remove_all(std::filesystem::path(stamped).parent_path());
}

// The program names screen rectangles: one cell of the split layout gives
// that cell's picture alone, at its size; a rectangle larger than the
// window (the whole screen) holds the window at its place, black around it.
TEST_F(SnapshotTest, ScreenRectanglesOfOneCellAndOfTheScreen) {
    display::WindowDisplaySink sink;
    ASSERT_TRUE(sink.Create(window_.get()));
    const auto red = SolidPicture(64, 48, 81, 90, 240), blue = SolidPicture(64, 48, 41, 240, 110);
    for (int cell = 0; cell < 4; ++cell) {
        vistrel::DisplayPicture p;
        p.channel = cell;
        p.cell = cell;
        p.cells = 4;
        p.width = 64;
        p.height = 48;
        // Cell 0 alone is red, so a cut that strays into a neighbouring cell brings in blue.
        p.data = cell == 0 ? red.data() : blue.data();
        p.size = red.size();
        ASSERT_TRUE(sink.Draw(p));
    }
    // Snapshot takes screen coordinates, so positions inside the window are moved by the window's
    // place on the screen.
    const QPoint origin = window_->mapToGlobal(QPoint(0, 0));
    QRect cell;
    ASSERT_TRUE(CellRect(4, 0, 640, 480, cell));
    // QRect's right() and bottom() are the last pixels inside, hence the + 1 for edges that lie
    // just outside.
    const int32_t one[4] = {origin.x() + cell.left(), origin.y() + cell.top(), origin.x() + cell.right() + 1,
                            origin.y() + cell.bottom() + 1};
    const std::string cellShot = Path("cell.jpg"), screenShot = Path("screen.jpg");
    ASSERT_TRUE(sink.Snapshot(one, 0, cellShot));
    const QImage a(QString::fromStdString(cellShot));
    ASSERT_EQ(a.size(), cell.size());
    // Points near two opposite corners reveal a shifted cut, and 10 pixels of distance keep JPEG
    // smearing at the edges out of the test.
    for (const QPoint at : {QPoint(10, 10), QPoint(cell.width() - 10, cell.height() - 10)}) {
        const QRgb c = a.pixel(at);
        EXPECT_GT(qRed(c), 200) << "only the first cell's red picture";
        EXPECT_LT(qBlue(c), 60);
    }

    // The margins are 50 left, 30 right, 40 above and 20 below, so the image measures 50 + 640 +
    // 30 by 40 + 480 + 20, which is 720 x 540.
    const int32_t screen[4] = {origin.x() - 50, origin.y() - 40, origin.x() + 640 + 30, origin.y() + 480 + 20};
    ASSERT_TRUE(sink.Snapshot(screen, 0, screenShot));
    const QImage b(QString::fromStdString(screenShot));
    ASSERT_EQ(b.size(), QSize(720, 540));
    EXPECT_LT(qGray(b.pixel(20, 20)), 30) << "outside the window";
    EXPECT_GT(qRed(b.pixel(50 + 100, 40 + 100)), 200) << "the first cell at its place";
    // Subtracting the margins gives window point (540, 380), which is in cell 3. Unequal margins
    // on opposite sides expose a window that is centred instead of placed.
    EXPECT_GT(qBlue(b.pixel(50 + 540, 40 + 380)), 150) << "the last cell at its place";
    std::filesystem::remove_all(std::filesystem::path(cellShot).parent_path());
}

}  // namespace
