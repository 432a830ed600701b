// Bitmap helpers: split-point stretching, strip frames and regions from a
// key colour.
#include <gtest/gtest.h>

#include "tests/ui/ui_test_env.h"
#include "ui/skin_bitmap.h"

using uitest::ToColorref;

namespace {

// A w x h bitmap whose pixel (x, y) has the colour f(x, y).
void MakeBitmap(CEnBitmap& b, int w, int h, const std::function<COLORREF(int, int)>& f) {
    // Format_RGB32 has no alpha channel, so a test compares plain colours and nothing else.
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A COLORREF keeps red in its low byte and a QRgb keeps it higher up, so the channels
            // are taken apart and packed again; a plain copy would swap red and blue.
            const COLORREF c = f(x, y);
            img.setPixel(x, y, qRgb(GetRValue(c), GetGValue(c), GetBValue(c)));
        }
    // ASSERT_ macros need a function that returns void, which is why the bitmap comes back through
    // the parameter b.
    ASSERT_TRUE(b.LoadFromImage(img));
}

// The steps of 20 give each column its own red value, so a pixel tells which source column it came
// from: column 3 is 70, column 9 is 190. Beyond x = 12 the value would no longer fit a byte.
COLORREF Column(int x, int) { return RGB(10 + 20 * x, 0, 0); }
COLORREF Row(int, int y) { return RGB(0, 10 + 20 * y, 0); }

TEST(SkinBitmap, SizeAccessors) {
    CEnBitmap none;
    EXPECT_EQ(none.GetWidth(), 0);
    EXPECT_EQ(none.GetHeight(), 0);
    CEnBitmap b;
    MakeBitmap(b, 7, 3, Column);
    EXPECT_EQ(b.GetRect(), CRect(0, 0, 7, 3));
}

// Going from 10 to 20 columns, columns 0 to 2 are copied, column 3 fills target columns 3 to 13,
// and the last six source columns end at the right edge: target 19 shows source 9. At width 6 the
// left part is dropped and target 0 shows source 4.
TEST(SkinBitmap, ComposeHorizontalKeepsEndsAndStretchesTheSplitColumn) {
    // Source 10 columns wide, split at column 3. Each target column shows
    // the source column given by the expectation.
    struct Case { int W; std::function<int(int)> sourceColumn; } cases[] = {
        {20, [](int x) { return x < 3 ? x : (x < 13 ? 3 : x - 10); }},  // wider: column 3 stretched
        {10, [](int x) { return x; }},                                  // same width: unchanged
        {6, [](int x) { return x + 4; }},                               // narrower: the right-hand part
    };
    CEnBitmap src;
    MakeBitmap(src, 10, 4, Column);
    for (const Case& c : cases) {
        CEnBitmap out;
        // The target rectangle starts at (5, 5), yet the pixels are read from (0, 0): only its
        // size shapes the result.
        ASSERT_TRUE(ComposeSkinBitmap(src, 3, 0, CRect(5, 5, 5 + c.W, 9), out));
        ASSERT_EQ(out.GetWidth(), c.W);
        ASSERT_EQ(out.GetHeight(), 4);
        for (int x = 0; x < c.W; ++x)
            EXPECT_EQ(ToColorref(out.Image().pixel(x, 2)), Column(c.sourceColumn(x), 0)) << "W " << c.W << " x " << x;
    }
}

// The same rule along y: from 8 rows to 30 with the split at row 2, rows 0 and 1 stay, row 2 fills
// target rows 2 to 24, and target row 29 shows source row 7. At height 5 the lower rows 3 to 7
// remain.
TEST(SkinBitmap, ComposeVerticalKeepsEndsAndStretchesTheSplitRow) {
    struct Case { int H; std::function<int(int)> sourceRow; } cases[] = {
        {30, [](int y) { return y < 2 ? y : (y < 24 ? 2 : y - 22); }},
        {8, [](int y) { return y; }},
        {5, [](int y) { return y + 3; }},
    };
    CEnBitmap src;
    MakeBitmap(src, 3, 8, Row);
    for (const Case& c : cases) {
        CEnBitmap out;
        ASSERT_TRUE(ComposeSkinBitmap(src, 0, 2, CRect(0, 0, 3, c.H), out));
        ASSERT_EQ(out.GetHeight(), c.H);
        for (int y = 0; y < c.H; ++y)
            EXPECT_EQ(ToColorref(out.Image().pixel(1, y)), Row(0, c.sourceRow(y))) << "H " << c.H << " y " << y;
    }
}

TEST(SkinBitmap, ComposeAcrossTheSplitAxisCopiesTopRowsAndSqueezesTheMiddle) {
    // A 6-row border bitmap drawn into a 3-row border.
    CEnBitmap src;
    // Blue marks the source row and red marks only column 50, so a single pixel shows both where
    // it came from across and which row was used.
    MakeBitmap(src, 60, 6, [](int x, int y) { return x == 50 ? RGB(200, 0, 10 * y) : RGB(0, 0, 10 * y); });
    CEnBitmap out;
    // Across, 60 columns become 100: column 50 fills target columns 50 to 90, and target 99 shows
    // source 59. Down, 6 rows must fit into 3, and here the copied ends and the stretched middle
    // follow different rules.
    ASSERT_TRUE(ComposeSkinBitmap(src, 50, 0, CRect(0, 0, 100, 3), out));
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(ToColorref(out.Image().pixel(10, y)), RGB(0, 0, 10 * y)) << y;  // copied part
        // The ends are cropped, not squeezed: target row 2 has blue 20, which is source row 2.
        EXPECT_EQ(ToColorref(out.Image().pixel(99, y)), RGB(0, 0, 10 * y)) << y;
        EXPECT_EQ(GetRValue(ToColorref(out.Image().pixel(70, y))), 200) << y;      // stretched column 50
    }
    EXPECT_EQ(ToColorref(out.Image().pixel(70, 2)), RGB(200, 0, 40));  // row 4 of 6 squeezed into row 2
}

TEST(SkinBitmap, ComposeWholeStretchBothSplitsAndRefusals) {
    CEnBitmap src;
    MakeBitmap(src, 4, 4, [](int x, int y) { return RGB(x * 60, y * 60, 0); });
    CEnBitmap out;
    // With both splits at 0 the whole image is scaled, so the far corner (7, 7) shows source pixel
    // (3, 3), whose channels are 3 * 60 = 180.
    ASSERT_TRUE(ComposeSkinBitmap(src, 0, 0, CRect(0, 0, 8, 8), out));
    EXPECT_EQ(ToColorref(out.Image().pixel(0, 0)), RGB(0, 0, 0));
    EXPECT_EQ(ToColorref(out.Image().pixel(7, 7)), RGB(180, 180, 0));
    // Both split coordinates: corners stay, the middle stretches.
    ASSERT_TRUE(ComposeSkinBitmap(src, 1, 1, CRect(0, 0, 20, 20), out));
    // Only column 1 and row 1 are stretched here. They cover target positions 1 to 17, so (10, 10)
    // shows source (1, 1) and (19, 19) shows source (3, 3).
    EXPECT_EQ(ToColorref(out.Image().pixel(0, 0)), RGB(0, 0, 0));
    EXPECT_EQ(ToColorref(out.Image().pixel(19, 19)), RGB(180, 180, 0));
    EXPECT_EQ(ToColorref(out.Image().pixel(19, 0)), RGB(180, 0, 0));
    EXPECT_EQ(ToColorref(out.Image().pixel(10, 10)), RGB(60, 60, 0));
    // Nothing to build: empty source, empty target, split outside the source.
    CEnBitmap empty;
    EXPECT_FALSE(ComposeSkinBitmap(empty, 0, 0, CRect(0, 0, 5, 5), out));
    EXPECT_FALSE(ComposeSkinBitmap(src, 0, 0, CRect(0, 0, 0, 5), out));
    // The source has columns 0 to 3, so 4 is the first split that is refused.
    EXPECT_FALSE(ComposeSkinBitmap(src, 4, 0, CRect(0, 0, 9, 5), out));
    EXPECT_FALSE(ComposeSkinBitmap(src, 0, 9, CRect(0, 0, 9, 5), out));
}

TEST(SkinBitmap, DrawSkinBackgroundCopiesIntoTheTargetRectangle) {
    CEnBitmap src, canvas;
    MakeBitmap(src, 10, 3, Column);
    ASSERT_TRUE(canvas.CreateCompatibleBitmap(nullptr, 40, 10));
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    CBitmap* old = dc.SelectObject(&canvas);
    // The target is 30 wide, so the split column covers canvas columns 8 to 28. Column 20 falls
    // inside it, and 34 is the last column of the target, showing source column 9.
    EXPECT_TRUE(DrawSkinBackground(src, &dc, 3, 0, CRect(5, 2, 35, 5)));
    EXPECT_FALSE(DrawSkinBackground(src, &dc, 30, 0, CRect(5, 6, 35, 9)));  // split outside: nothing drawn
    // The canvas is taken out of the DC before its pixels are read and before either object is
    // destroyed.
    dc.SelectObject(old);
    EXPECT_EQ(ToColorref(canvas.Image().pixel(5, 3)), Column(0, 0));
    EXPECT_EQ(ToColorref(canvas.Image().pixel(20, 3)), Column(3, 0));
    EXPECT_EQ(ToColorref(canvas.Image().pixel(34, 3)), Column(9, 0));
    // Column 4 lies just left of the target and must still have the canvas's initial black.
    EXPECT_EQ(ToColorref(canvas.Image().pixel(4, 3)), 0u);
    // Row 7 lies inside the rectangle of the refused call, so black here proves that nothing was
    // drawn before the refusal.
    EXPECT_EQ(ToColorref(canvas.Image().pixel(20, 7)), 0u);
}

TEST(SkinBitmap, StripFrames) {
    const COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(90, 90, 90)};
    CEnBitmap strip;
    MakeBitmap(strip, 128, 32, [&](int x, int) { return colours[x / 32]; });
    for (int n = 1; n <= 4; ++n) {
        CEnBitmap frame;
        // Frames are counted from 1, so frame n comes from the strip's columns 32 * (n - 1) to 32
        // * n - 1. Opposite corners are checked to catch a cut that is off by one column.
        ASSERT_TRUE(ExtractStripFrame(strip, frame, n));
        EXPECT_EQ(frame.GetRect(), CRect(0, 0, 32, 32));
        EXPECT_EQ(ToColorref(frame.Image().pixel(0, 0)), colours[n - 1]) << n;
        EXPECT_EQ(ToColorref(frame.Image().pixel(31, 31)), colours[n - 1]) << n;
    }
    CEnBitmap out, empty;
    EXPECT_FALSE(ExtractStripFrame(strip, out, 0));
    EXPECT_FALSE(ExtractStripFrame(strip, out, 5));
    EXPECT_FALSE(ExtractStripFrame(empty, out, 1));
}

// A null handle and an empty region look the same after this conversion, so tests that must tell
// them apart check the handle first. The handle stays with the caller, who deletes it.
QRegion RegionOf(HRGN h) { return h ? h->region : QRegion(); }

TEST(SkinBitmap, RegionFromKeyColour) {
    // A 6 x 2 image: key, near key, other colours.
    const COLORREF key = 0x9A9A9A;
    CEnBitmap b;
    MakeBitmap(b, 6, 2, [&](int x, int y) {
        // Row 1 is all key colour, so every expected region below is one row high.
        if (y == 1) return key;
        switch (x) {
            case 0: return key;
            case 1: return RGB(0x9B, 0x9A, 0x9A);
            case 2: return RGB(0x9C, 0x9C, 0x9C);
            // This pixel is one below the key in red only. It stays in the region even at
            // tolerance 2, because the tolerance reaches upwards from the key and not downwards.
            case 3: return RGB(0x99, 0x9A, 0x9A);
            default: return RGB(0, 0, 0);
        }
    });
    struct Case { COLORREF tolerance; QRegion expected; } cases[] = {
        {0, QRegion(1, 0, 5, 1)},                                  // only the exact key is cut out
        {RGB(1, 1, 1), QRegion(2, 0, 4, 1)},                       // key .. key + 1
        {RGB(2, 2, 2), QRegion(3, 0, 3, 1)},                       // below the key stays
    };
    for (const Case& c : cases) {
        // Each channel has its own tolerance. With RGB(1, 1, 1), pixels 0 and 1 are cut out and x
        // = 2 to 5 remain; with RGB(2, 2, 2), pixel 2 goes too.
        HRGN r = BitmapToRegion(b, key, c.tolerance);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(RegionOf(r), c.expected) << c.tolerance;
        DeleteObject(r);
    }
    // Only key pixels: an empty region (not a missing one).
    CEnBitmap allKey;
    MakeBitmap(allKey, 8, 8, [&](int, int) { return key; });
    HRGN r = BitmapToRegion(allKey, key, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(RegionOf(r).isEmpty());
    DeleteObject(r);
    CEnBitmap empty;
    // Null is kept for a bitmap with no image, which lets a caller tell it from a shape with no
    // pixels.
    EXPECT_EQ(BitmapToRegion(empty, key, 0), nullptr);
}

TEST(SkinBitmap, RegionKeyChannelsMatchByColour) {
    // Red key: red pixels are cut out, blue ones stay.
    CEnBitmap b;
    MakeBitmap(b, 2, 1, [](int x, int) { return x == 0 ? RGB(255, 0, 0) : RGB(0, 0, 255); });
    HRGN r = BitmapToRegion(b, RGB(255, 0, 0), 0);
    // If red and blue were swapped on the way, the blue pixel would be cut out and the region
    // would be (0, 0, 1, 1) instead.
    EXPECT_EQ(RegionOf(r), QRegion(1, 0, 1, 1));
    DeleteObject(r);
}

TEST(SkinBitmap, RegionWithManyRunsEqualsOneBlock) {
    // A checkerboard of 120 x 100: 6000 one-pixel runs, three blocks and more.
    const COLORREF key = 0;
    CEnBitmap b;
    MakeBitmap(b, 120, 100, [&](int x, int y) { return ((x + y) % 2) ? RGB(200, 200, 200) : key; });
    HRGN r = BitmapToRegion(b, key, 0);
    ASSERT_NE(r, nullptr);
    RGNDATA all;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 120; ++x)
            if ((x + y) % 2) all.rects.push_back(RECT{x, y, x + 1, y + 1});
    // The reference region is built from all 6000 rectangles in one call, so a run lost or doubled
    // where blocks are joined shows up as a difference.
    HRGN one = ExtCreateRegion(nullptr, static_cast<DWORD>(all.rects.size()), &all);
    EXPECT_EQ(RegionOf(r), RegionOf(one));
    EXPECT_EQ(RegionOf(r).boundingRect(), QRect(0, 0, 120, 100));
    DeleteObject(r);
    DeleteObject(one);
}

TEST(SkinBitmap, FontFacesMapToInstalledOnes) {
    EXPECT_EQ(qpui::FontFace(u"Arial"), u"Liberation Sans");
    EXPECT_EQ(qpui::FontFace(u"\u5B8B\u4F53"), u"WenQuanYi Micro Hei");
    // A face with no replacement passes through unchanged.
    EXPECT_EQ(qpui::FontFace(u"Tahoma"), u"Tahoma");
    CFont f;
    ASSERT_TRUE(qpui::CreateSkinFont(f, 14, 0, FW_NORMAL, ANSI_CHARSET, FF_SWISS, u"Arial"));
    // QFontInfo reports the font that was really matched, not the one asked for, so this check
    // needs the mapped font to be installed.
    EXPECT_EQ(QFontInfo(f.Get()->qfont).family(), QStringLiteral("Liberation Sans"));
    CFont cjk;
    ASSERT_TRUE(qpui::CreateSkinFont(cjk, 12, 0, FW_NORMAL, ANSI_CHARSET, FF_SWISS, u"\u5B8B\u4F53"));
    EXPECT_TRUE(QFontInfo(cjk.Get()->qfont).family().startsWith(QStringLiteral("WenQuanYi")));
}

}  // namespace
