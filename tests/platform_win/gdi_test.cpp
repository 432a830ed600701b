// Drawing: pixel rules on tiny images, blits, regions, fonts, window DCs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kernel.h"
#include "platform/win/menu.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform_win/win_test_env.h"

namespace {

// A memory DC over a w x h bitmap filled with a colour.
struct Canvas {
    CDC dc;
    CBitmap bmp;
    CBitmap* old = nullptr;
    Canvas(int w, int h, COLORREF fill = 0xFFFFFF) {
        dc.CreateCompatibleDC(nullptr);
        bmp.CreateCompatibleBitmap(&dc, w, h);
        old = dc.SelectObject(&bmp);
        dc.FillSolidRect(0, 0, w, h, fill);
    }
    ~Canvas() { dc.SelectObject(old); }
    // Rows of the image as characters: '#' for c, '.' otherwise.
    std::string Mask(COLORREF c) {
        const QImage& img = bmp.Image();
        std::string s;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) s += dc.GetPixel(x, y) == c ? '#' : '.';
            s += '\n';
        }
        return s;
    }
};

TEST(Gdi, ColourRefIsBlueGreenRed) {
    Canvas c(2, 1);
    c.dc.SetPixel(0, 0, RGB(255, 0, 0));
    EXPECT_EQ(c.bmp.Image().pixel(0, 0) & 0xFFFFFF, 0xFF0000u);  // Qt stores 0xRRGGBB
    EXPECT_EQ(c.dc.GetPixel(0, 0), 0x0000FFu);
    EXPECT_EQ(GetRValue(c.dc.GetPixel(0, 0)), 255);
}

TEST(Gdi, RectangleAndLinesLeaveOutRightAndBottomEdges) {
    Canvas c(8, 6);
    CPen pen(PS_SOLID, 1, 0);
    CBrush brush(RGB(0, 0, 255));
    c.dc.SelectObject(&pen);
    c.dc.SelectObject(&brush);
    c.dc.Rectangle(1, 1, 6, 5);
    EXPECT_EQ(c.Mask(0),
              "........\n"
              ".#####..\n"
              ".#...#..\n"
              ".#...#..\n"
              ".#####..\n"
              "........\n");
    EXPECT_EQ(c.Mask(RGB(0, 0, 255)),
              "........\n"
              "........\n"
              "..###...\n"
              "..###...\n"
              "........\n"
              "........\n");

    Canvas l(6, 4);
    l.dc.SelectObject(&pen);
    l.dc.MoveTo(0, 0);
    l.dc.LineTo(4, 0);   // end point excluded
    l.dc.MoveTo(0, 1);
    l.dc.LineTo(3, 3);   // diagonal, end point excluded
    l.dc.MoveTo(5, 3);
    l.dc.LineTo(5, 3);   // zero length draws nothing
    EXPECT_EQ(l.Mask(0),
              "####..\n"
              "#.....\n"
              ".##...\n"
              "......\n");

    // Without a pen the fill is one pixel smaller both ways.
    Canvas n(5, 4);
    n.dc.SelectStockObject(NULL_PEN);
    n.dc.SelectObject(&brush);
    n.dc.Rectangle(0, 0, 4, 3);
    EXPECT_EQ(n.Mask(RGB(0, 0, 255)),
              "###..\n"
              "###..\n"
              ".....\n"
              ".....\n");
}

TEST(Gdi, FillSolidRectIsExclusiveAndSetsTheBackgroundColour) {
    Canvas c(4, 3);
    CRect r(1, 0, 3, 2);
    c.dc.FillSolidRect(&r, RGB(1, 2, 3));
    EXPECT_EQ(c.Mask(RGB(1, 2, 3)), ".##.\n.##.\n....\n");
    EXPECT_EQ(c.dc.GetBkColor(), RGB(1, 2, 3));
}

TEST(Gdi, StretchBltIsNearestAndMirrorsOnNegativeExtents) {
    Canvas src(2, 2);
    src.dc.SetPixel(0, 0, 0x0000FF);
    src.dc.SetPixel(1, 0, 0x00FF00);
    src.dc.SetPixel(0, 1, 0xFF0000);
    src.dc.SetPixel(1, 1, 0x000000);
    Canvas dst(4, 4);
    dst.dc.SetStretchBltMode(COLORONCOLOR);
    ASSERT_TRUE(dst.dc.StretchBlt(0, 0, 4, 4, &src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(dst.Mask(0x0000FF), "##..\n##..\n....\n....\n");
    EXPECT_EQ(dst.Mask(0x000000), "....\n....\n..##\n..##\n");

    // Mirrored horizontally: the rectangle runs from x + w + 1 to x.
    Canvas m(4, 2);
    ASSERT_TRUE(m.dc.StretchBlt(3, 0, -4, 2, &src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(m.Mask(0x0000FF), "..##\n....\n");
    EXPECT_EQ(m.Mask(0x00FF00), "##..\n....\n");
    // Mirrored vertically through the source.
    Canvas v(2, 2);
    ASSERT_TRUE(v.dc.StretchBlt(0, 0, 2, 2, &src.dc, 0, 1, 2, -2, SRCCOPY));
    EXPECT_EQ(v.Mask(0xFF0000), "#.\n..\n");

    // Shrinking picks pixels; nothing is blended.
    Canvas s(1, 1);
    ASSERT_TRUE(s.dc.StretchBlt(0, 0, 1, 1, &src.dc, 0, 0, 2, 2, SRCCOPY));
    EXPECT_EQ(s.dc.GetPixel(0, 0), 0x0000FFu);
}

TEST(Gdi, TransparentBltSkipsExactlyTheKeyColour) {
    const COLORREF key = RGB(154, 154, 154);
    Canvas src(3, 1);
    src.dc.SetPixel(0, 0, key);
    src.dc.SetPixel(1, 0, RGB(154, 154, 155));  // one off: drawn
    src.dc.SetPixel(2, 0, RGB(10, 20, 30));
    Canvas dst(3, 1, RGB(1, 1, 1));
    ASSERT_TRUE(dst.dc.TransparentBlt(0, 0, 3, 1, &src.dc, 0, 0, 3, 1, key));
    EXPECT_EQ(dst.dc.GetPixel(0, 0), RGB(1, 1, 1));
    EXPECT_EQ(dst.dc.GetPixel(1, 0), RGB(154, 154, 155));
    EXPECT_EQ(dst.dc.GetPixel(2, 0), RGB(10, 20, 30));
}

TEST(Gdi, ClipRegionLimitsDrawing) {
    Canvas c(4, 4);
    CRgn rgn;
    rgn.CreateRectRgn(1, 1, 3, 3);
    c.dc.SelectClipRgn(&rgn);
    c.dc.FillSolidRect(0, 0, 4, 4, 0);
    EXPECT_EQ(c.Mask(0), "....\n.##.\n.##.\n....\n");
    c.dc.SelectClipRgn(static_cast<CRgn*>(nullptr));
    c.dc.FillSolidRect(0, 0, 1, 1, 0);
    EXPECT_EQ(c.dc.GetPixel(0, 0), 0u);
}

// The region of the non-key pixels of a bitmap, one rectangle per run.
HRGN RegionFromKey(const CBitmap& bmp, COLORREF key) {
    RGNDATA data;
    const QImage& img = bmp.Image();
    const QRgb k = qRgb(GetRValue(key), GetGValue(key), GetBValue(key));
    for (int y = 0; y < img.height(); ++y) {
        int x = 0;
        while (x < img.width()) {
            while (x < img.width() && img.pixel(x, y) == k) ++x;
            int x0 = x;
            while (x < img.width() && img.pixel(x, y) != k) ++x;
            if (x > x0) data.rects.push_back(RECT{x0, y, x, y + 1});
        }
    }
    return ExtCreateRegion(nullptr, 0, &data);
}

TEST(Gdi, RegionFromABitmapShapesAWindow) {
    // A 6 x 4 bitmap: key colour everywhere except a plus sign.
    const COLORREF key = 0;
    Canvas c(6, 4, key);
    c.dc.FillSolidRect(2, 0, 2, 4, 0xFFFFFF);
    c.dc.FillSolidRect(0, 1, 6, 2, 0xFFFFFF);
    CRgn rgn;
    rgn.Attach(RegionFromKey(c.bmp, key));
    EXPECT_FALSE(rgn.PtInRegion(0, 0));
    EXPECT_TRUE(rgn.PtInRegion(2, 0));
    EXPECT_TRUE(rgn.PtInRegion(0, 1));
    EXPECT_FALSE(rgn.PtInRegion(5, 3));
    CRect box;
    EXPECT_EQ(rgn.GetRgnBox(&box), COMPLEXREGION);
    EXPECT_EQ(box, CRect(0, 0, 6, 4));

    // An all-key bitmap gives an empty region.
    Canvas empty(3, 3, key);
    CRgn none;
    none.Attach(RegionFromKey(empty.bmp, key));
    EXPECT_EQ(none.GetRgnBox(&box), NULLREGION);

    // As a window region it is the window's mask; the window owns it.
    CWnd w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"shaped", WS_POPUP, CRect(0, 0, 6, 4), nullptr, 0));
    HRGN h = rgn.Detach();
    EXPECT_EQ(w.SetWindowRgn(h, TRUE), 1);
    EXPECT_TRUE(w.Widget()->mask().contains(QPoint(2, 0)));
    EXPECT_FALSE(w.Widget()->mask().contains(QPoint(0, 0)));
    CRgn copy;
    copy.CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(w.GetWindowRgn(copy), COMPLEXREGION);
    w.DestroyWindow();
    EXPECT_FALSE(DeleteObject(h)) << "the window freed its region";
}

TEST(Gdi, FontsHaveTheCellHeightAskedAndTextIsNotAntialiased) {
    for (int cell : {12, 16, 24}) {
        CFont f;
        ASSERT_TRUE(f.CreateFont(cell, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, FF_SWISS, u"Arial"));
        Canvas c(10, 10);
        c.dc.SelectObject(&f);
        TEXTMETRIC tm;
        ASSERT_TRUE(c.dc.GetTextMetrics(&tm));
        EXPECT_LE(tm.tmHeight, cell) << cell;
        EXPECT_GE(tm.tmHeight, cell - 2) << cell;
        EXPECT_GT(tm.tmAveCharWidth, 0);
    }
    // A width makes the average character width follow it.
    CFont narrow, wide;
    narrow.CreateFont(16, 5, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, FF_SWISS, u"Arial");
    wide.CreateFont(16, 12, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, FF_SWISS, u"Arial");
    Canvas m(10, 10);
    TEXTMETRIC a, b;
    m.dc.SelectObject(&narrow);
    m.dc.GetTextMetrics(&a);
    m.dc.SelectObject(&wide);
    m.dc.GetTextMetrics(&b);
    EXPECT_LT(a.tmAveCharWidth, b.tmAveCharWidth);
    EXPECT_NEAR(b.tmAveCharWidth, 12, 2);

    // Two colours only: text and background.
    CFont f;
    f.CreateFont(20, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, FF_SWISS, u"Arial");
    Canvas t(60, 24, RGB(70, 70, 70));
    t.dc.SelectObject(&f);
    t.dc.SetTextColor(0xFFFFFF);
    t.dc.SetBkMode(TRANSPARENT);
    CRect r(0, 0, 60, 24);
    t.dc.DrawText(u"Wg&8", &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    std::set<QRgb> colours;
    const QImage& img = t.bmp.Image();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) colours.insert(img.pixel(x, y) & 0xFFFFFF);
    EXPECT_EQ(colours.size(), 2u);
    EXPECT_TRUE(colours.count(0xFFFFFF));
}

// Coverage to pixels: at least one half sets a pixel; a stroke thinner than
// a pixel split across two keeps its better half when the two together
// cover one half.
TEST(Gdi, CoverageCutKeepsThinStrokes) {
    struct Case { const char* what; int w, h; std::vector<uint8_t> in; std::vector<uint8_t> out; };
    const Case cases[] = {
        {"solid and empty", 3, 1, {255, 0, 128}, {1, 0, 1}},
        {"faint alone", 3, 1, {0, 100, 0}, {0, 0, 0}},
        {"stem split across two columns", 4, 1, {0, 90, 70, 0}, {0, 1, 0, 0}},
        {"even split: the right one", 4, 1, {0, 64, 64, 0}, {0, 0, 1, 0}},
        {"too thin together", 4, 1, {0, 50, 40, 0}, {0, 0, 0, 0}},
        {"edge of a covered pixel", 3, 1, {255, 120, 0}, {1, 0, 0}},
        {"bar split across two rows", 1, 4, {0, 70, 90, 0}, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(qpwin::CutCoverage(c.in, c.w, c.h), c.out) << c.what;
}

// A font much narrower than its natural width (a read-out's width formula)
// keeps every stem: five l's are five separate strokes of about the cap
// height, not some lost between pixels.
TEST(Gdi, NarrowFontKeepsItsStems) {
    for (int width : {4, 5, 6}) {
        SCOPED_TRACE(width);
        CFont f;
        ASSERT_TRUE(f.CreateFont(26, width, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, FF_SWISS, u"Arial"));
        Canvas c(80, 28, RGB(34, 34, 34));
        c.dc.SelectObject(&f);
        c.dc.SetTextColor(0xFFFFFF);
        c.dc.SetBkMode(TRANSPARENT);
        CRect r(2, 0, 78, 28);
        c.dc.DrawText(u"l l l l l", &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        // Columns holding a tall run of text pixels, counted as strokes.
        int strokes = 0;
        bool inStroke = false;
        for (int x = 0; x < 80; ++x) {
            int run = 0, best = 0;
            for (int y = 0; y < 28; ++y) {
                run = c.dc.GetPixel(x, y) == 0xFFFFFF ? run + 1 : 0;
                best = std::max(best, run);
            }
            const bool tall = best >= 12;
            if (tall && !inStroke) ++strokes;
            inStroke = tall;
        }
        EXPECT_EQ(strokes, 5);
    }
}

TEST(Gdi, DrawTextFlagsPlaceAndMeasure) {
    Canvas c(100, 40);
    CRect calc(0, 0, 0, 0);
    int h = c.dc.DrawText(u"Hello", &calc, DT_CALCRECT | DT_SINGLELINE);
    EXPECT_GT(calc.Width(), 10);
    EXPECT_EQ(calc.Height(), h);
    const int textW = calc.Width();
    c.dc.SetTextColor(0);
    c.dc.SetBkMode(TRANSPARENT);
    CRect r(0, 0, 100, 40);
    c.dc.DrawText(u"Hello", &r, DT_RIGHT | DT_BOTTOM | DT_SINGLELINE);
    // Nothing left of the right-aligned text's start, something at the right.
    const QImage& img = c.bmp.Image();
    int minX = 100, maxY = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 100; ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == 0) { minX = std::min(minX, x); maxY = std::max(maxY, y); }
    EXPECT_GE(minX, 100 - textW - 1);
    EXPECT_GT(maxY, 25);
    // Opaque mode fills behind the text with the background colour.
    Canvas o(60, 20);
    o.dc.SetBkMode(OPAQUE);
    o.dc.SetBkColor(RGB(0, 255, 0));
    CRect or_(0, 0, 60, 20);
    o.dc.DrawText(u"Hi", &or_, DT_LEFT | DT_TOP | DT_SINGLELINE);
    EXPECT_EQ(o.dc.GetPixel(0, 0), RGB(0, 255, 0));
    EXPECT_EQ(o.dc.GetPixel(59, 19), RGB(255, 255, 255));
}

// Texts drawn again come from what was laid out before: every draw after
// others (same text in another colour, font, box or place) gives the
// pixels the same draw gives on a thread that drew nothing before.
TEST(Gdi, TextDrawnAgainMatchesTextDrawnFresh) {
    struct Case {
        const char* what;
        const char16_t* text;
        bool bold;
        COLORREF colour;
        CRect box;
        UINT format;
    };
    const Case cases[] = {
        {"first", u"BUS01 (North)", true, 0x009600, CRect(0, 0, 120, 16), DT_LEFT | DT_SINGLELINE},
        {"again, same place", u"BUS01 (North)", true, 0x009600, CRect(0, 0, 120, 16), DT_LEFT | DT_SINGLELINE},
        {"other colour", u"BUS01 (North)", true, 0x646464, CRect(0, 0, 120, 16), DT_LEFT | DT_SINGLELINE},
        {"other font", u"BUS01 (North)", false, 0x646464, CRect(0, 0, 120, 16), DT_LEFT | DT_SINGLELINE},
        {"moved down and right", u"BUS01 (North)", true, 0x009600, CRect(7, 13, 127, 29), DT_LEFT | DT_SINGLELINE},
        {"narrower box cuts it", u"BUS01 (North)", true, 0x009600, CRect(0, 0, 40, 16), DT_LEFT | DT_SINGLELINE},
        {"right-aligned", u"BUS01 (North)", true, 0x009600, CRect(0, 0, 120, 16), DT_RIGHT | DT_SINGLELINE},
        {"not clipped", u"BUS01 (North)", true, 0x009600, CRect(0, 0, 40, 16), DT_LEFT | DT_SINGLELINE | DT_NOCLIP},
        {"other text", u"BUS02 (North)", true, 0x009600, CRect(0, 0, 120, 16), DT_LEFT | DT_SINGLELINE},
        {"wrapped", u"BUS01 (North) BUS02", true, 0x009600, CRect(0, 0, 60, 40), DT_LEFT | DT_WORDBREAK},
        {"wrapped wider", u"BUS01 (North) BUS02", true, 0x009600, CRect(0, 0, 90, 40), DT_LEFT | DT_WORDBREAK},
    };
    auto draw = [](const Case& c) {
        CFont f;
        f.CreateFont(15, 0, 0, 0, c.bold ? FW_BOLD : FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, FF_SWISS, u"Arial");
        Canvas canvas(140, 44);
        canvas.dc.SelectObject(&f);
        canvas.dc.SetBkMode(TRANSPARENT);
        canvas.dc.SetTextColor(c.colour);
        CRect r = c.box;
        const int height = canvas.dc.DrawText(c.text, &r, c.format);
        CRect calc = c.box;
        canvas.dc.DrawText(c.text, &calc, c.format | DT_CALCRECT);
        return std::make_tuple(canvas.bmp.Image().copy(), height, calc.Width(), calc.Height());
    };
    for (const Case& c : cases) {
        const auto again = draw(c);
        std::tuple<QImage, int, int, int> fresh;
        platform::WorkerThread t;
        t.Start([&] { fresh = draw(c); });
        ASSERT_TRUE(t.Join(15000));
        EXPECT_EQ(std::get<0>(again), std::get<0>(fresh)) << c.what;
        EXPECT_EQ(std::get<1>(again), std::get<1>(fresh)) << c.what;
        EXPECT_EQ(std::get<2>(again), std::get<2>(fresh)) << c.what;
        EXPECT_EQ(std::get<3>(again), std::get<3>(fresh)) << c.what;
    }
}

TEST(Gdi, PaintingOutsidePaintShowsAndPersists) {
    CWnd w;
    ASSERT_TRUE(w.CreateEx(0, nullptr, u"canvas", WS_POPUP | WS_VISIBLE, CRect(0, 0, 40, 30), nullptr, 0));
    wintest::Spin(30);
    {
        CClientDC dc(&w);
        dc.FillSolidRect(5, 5, 10, 10, RGB(255, 0, 0));
    }
    // Painted from another thread too.
    platform::WorkerThread t;
    t.Start([&] {
        CClientDC dc(&w);
        dc.FillSolidRect(20, 5, 10, 10, RGB(0, 0, 255));
    });
    ASSERT_TRUE(t.Join(5000));
    wintest::Spin(30);
    QImage img = w.GrabImage();
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.pixel(6, 6) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(img.pixel(21, 6) & 0xFFFFFF, 0x0000FFu);
    // A repaint of the window keeps what was drawn (retained image).
    w.Widget()->repaint();
    img = w.GrabImage();
    EXPECT_EQ(img.pixel(6, 6) & 0xFFFFFF, 0xFF0000u);
}

TEST(Gdi, DeletedObjectsAreRefused) {
    HBRUSH b = CreateSolidBrush(0);
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_FALSE(DeleteObject(b));
    EXPECT_FALSE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
    Canvas c(2, 2);
    c.dc.FillRect(CRect(0, 0, 2, 2), b);  // a stale brush draws nothing
    EXPECT_EQ(c.dc.GetPixel(0, 0), 0xFFFFFFu);
}

// What SelectObject and the FromHandle functions hand out stays the same live
// object while its handle lives, however many others are handed out
// meanwhile (more than any table of temporary wrappers would hold), and goes
// with the handle.
TEST(Gdi, HandedOutWrappersLiveAsLongAsTheirHandles) {
    CDC mem;
    ASSERT_TRUE(mem.CreateCompatibleDC(nullptr));
    CBitmap first;
    first.CreateCompatibleBitmap(nullptr, 2, 2);
    CBitmap* initial = mem.SelectObject(&first);  // the DC's own 1 x 1 bitmap
    ASSERT_NE(initial, nullptr);
    const HGDIOBJ initialHandle = initial->m_hObject;
    CDC* dcWrapper = CDC::FromHandle(mem.m_hDC);
    CMenu menu;
    ASSERT_TRUE(menu.CreatePopupMenu());
    CMenu* menuWrapper = CMenu::FromHandle(menu.m_hMenu);

    std::vector<std::unique_ptr<CBitmap>> others;
    std::vector<std::unique_ptr<CDC>> dcs;
    std::vector<std::unique_ptr<CMenu>> menus;
    for (int i = 0; i < 5000; ++i) {
        auto b = std::make_unique<CBitmap>();
        b->CreateCompatibleBitmap(nullptr, 1, 1);
        ASSERT_NE(mem.SelectObject(b.get()), nullptr);  // a wrapper of the one selected before
        others.push_back(std::move(b));
        auto d = std::make_unique<CDC>();
        d->CreateCompatibleDC(nullptr);
        ASSERT_NE(CDC::FromHandle(d->m_hDC), nullptr);
        dcs.push_back(std::move(d));
        auto m = std::make_unique<CMenu>();
        m->CreatePopupMenu();
        ASSERT_NE(CMenu::FromHandle(m->m_hMenu), nullptr);
        menus.push_back(std::move(m));
    }
    EXPECT_EQ(initial->m_hObject, initialHandle);
    EXPECT_EQ(CBitmap::FromHandle(static_cast<HBITMAP>(initialHandle)), initial);
    EXPECT_EQ(dcWrapper->m_hDC, mem.m_hDC);
    EXPECT_EQ(CDC::FromHandle(mem.m_hDC), dcWrapper);
    EXPECT_EQ(menuWrapper->m_hMenu, menu.m_hMenu);
    EXPECT_EQ(CMenu::FromHandle(menu.m_hMenu), menuWrapper);
    // Selected back, the DC draws on its own bitmap again.
    mem.SelectObject(initial);
    EXPECT_EQ(mem.GetCurrentBitmap(), initial);
    EXPECT_EQ(mem.GetCurrentBitmap()->GetBitmapDimension(), CSize(1, 1));

    // A wrapper is only handed out for a live handle of its own kind, and
    // deleting through it frees the handle.
    EXPECT_EQ(CFont::FromHandle(static_cast<HFONT>(initialHandle)), nullptr);
    CBitmap scratch;
    scratch.CreateCompatibleBitmap(nullptr, 1, 1);
    const HBITMAP loose = static_cast<HBITMAP>(scratch.Detach());
    EXPECT_TRUE(CBitmap::FromHandle(loose)->DeleteObject());
    EXPECT_FALSE(qpwin::IsLiveGdiObject(loose, GdiObject::Bitmap));
    EXPECT_EQ(CBitmap::FromHandle(loose), nullptr);
    EXPECT_TRUE(CDC::FromHandle(dcs.back()->Detach())->DeleteDC());
    EXPECT_TRUE(CMenu::FromHandle(menus.back()->Detach())->DestroyMenu());
}

// The process ending with a shaped window still open, as Qt ends it with
// exit(1) when the X display is lost: the window's region is the window's
// until the end, not a leak; a region that nothing owns still is one. Run
// as a child process of this test (the leak check is at its exit), only in
// an AddressSanitizer build.
TEST(Gdi, RegionOfAWindowOpenAtExitIsNoLeak) {
    if (const char* child = std::getenv("QP_GDI_EXIT_CHILD"); child && *child) {
        CWnd* w = new CWnd;
        ASSERT_TRUE(w->CreateEx(0, nullptr, u"shaped", WS_POPUP, CRect(0, 0, 6, 4), nullptr, 0));
        RGNDATA data;
        data.rects = {RECT{1, 0, 4, 2}, RECT{0, 2, 6, 4}};
        ASSERT_EQ(w->SetWindowRgn(ExtCreateRegion(nullptr, 2, &data), FALSE), 1);
        CreateRectRgn(0, 0, 2, 2);  // owned by nothing, never deleted
        w = nullptr;
        std::exit(1);
    }
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak check needs an AddressSanitizer build";
#else
    const std::string dir = fixtures::TempDir("gdi-exit");
    const std::string err = dir + "/stderr";
    std::vector<std::string> env = {"QP_GDI_EXIT_CHILD=1", "QT_QPA_PLATFORM=offscreen",
                                    "ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=1:new_delete_type_mismatch=0:"
                                    "intercept_tls_get_addr=0:detect_stack_use_after_return=0",
                                    "LSAN_OPTIONS=exitcode=23:suppressions=" QP_SOURCE_DIR
                                    "/tools/sanitizers/lsan.supp"};
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("ASAN_OPTIONS=", 0) != 0 && v.rfind("LSAN_OPTIONS=", 0) != 0 &&
            v.rfind("QP_LEAK_CHECK_AT_EXIT=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0)
            env.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=Gdi.RegionOfAWindowOpenAtExitIsNoLeak";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &io, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&io);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    // The leak check ran and found the region that nothing owned...
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 23) << report;
    EXPECT_NE(report.find("in CreateRectRgn"), std::string::npos) << report;
    // ...but not the window's.
    EXPECT_EQ(report.find("in ExtCreateRegion"), std::string::npos) << report;
#endif
}

}  // namespace
