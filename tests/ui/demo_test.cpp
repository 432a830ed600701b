// Read-out mapping and painting, and the demo dialog with every painted
// control of the subsystem (screenshot in the build folder).
#include <gtest/gtest.h>

#include <memory>

#include "tests/ui/ui_test_env.h"
#include "ui/pp_tooltip.h"
#include "ui/readouts.h"
#include "ui/skin_controls.h"
#include "ui/skin_scroll.h"
#include "ui/slider.h"
#include "ui/sub_dialog.h"
#include "ui/tab_ctrl.h"

using uitest::Spin;
using uitest::ToColorref;

namespace {

// Pins the chart arithmetic for a 600 by 200 control. The plot is eight bands high, 194 - 8 * 24 =
// 2, and the g trace uses the upper four, from y 2 to 98. Speed has the two below, 98 to 146, and
// temperature two more that start 8 above the bottom line, 138 to 186.
TEST(Readouts, ChartGeometryAndLevelMapping) {
    const qpui::WaveGeometry g = qpui::WaveGeometry::For(600, 200);
    EXPECT_EQ(g.x0, 25);
    EXPECT_EQ(g.step, 10);
    EXPECT_EQ(g.xEnd, 615);
    EXPECT_EQ(g.yBottom, 194);
    EXPECT_EQ(g.band, 24);
    EXPECT_EQ(g.yTop, 2);
    // Each case can be redone by hand, since a value moves up its bands in proportion to its
    // range. Temperature 0 in -50 to 100 gives 186 - 50 * 48 / 150 = 170, speed 150 of 250 gives
    // 146 - 28.8, so 117, and g -0.5 in -2 to 2 gives 98 - 1.5 * 96 / 4 = 62.
    struct Case { const char* what; std::function<bool(int*)> map; int y; } cases[] = {
        {"temp 0", [&](int* y) { return qpui::WaveTempY(g, 0, -50, 100, y); }, 170},
        {"temp 100", [&](int* y) { return qpui::WaveTempY(g, 100, -50, 100, y); }, 138},
        {"temp -50", [&](int* y) { return qpui::WaveTempY(g, -50, -50, 100, y); }, 186},
        {"speed 0", [&](int* y) { return qpui::WaveSpeedY(g, 0, 250, y); }, 146},
        {"speed 150", [&](int* y) { return qpui::WaveSpeedY(g, 150, 250, y); }, 117},
        {"speed 500", [&](int* y) { return qpui::WaveSpeedY(g, 500, 250, y); }, 50},   // not clipped to its band
        {"g 2", [&](int* y) { return qpui::WaveGY(g, 2, -2, 2, y); }, 2},
        {"g -0.5", [&](int* y) { return qpui::WaveGY(g, -0.5f, -2, 2, y); }, 62},
    };
    for (const Case& c : cases) {
        // Starts at -1, which no case expects, so a mapping that returns true without writing y
        // still fails.
        int y = -1;
        ASSERT_TRUE(c.map(&y)) << c.what;
        EXPECT_EQ(y, c.y) << c.what;
    }
    int y = 0;
    EXPECT_FALSE(qpui::WaveTempY(g, 10, 20, 20, &y));   // spans of zero draw no trace
    EXPECT_FALSE(qpui::WaveSpeedY(g, 10, 0, &y));
    EXPECT_FALSE(qpui::WaveGY(g, 1, 3, 3, &y));
}

// One set of every read-out, shared by the paint test and the demo dialog. The host is declared
// first, so it is destroyed after the controls that may be its children.
struct ReadoutPanel {
    uitest::Recorder host;
    CSkinSpeedDig dig;
    CSkinSpeedText speed;
    CSkinTemp temp;
    CSkinGPS gps;
    CSkinSpeedPic gauge;
    CSkinAlarm alarm[3];
    CSkinWave wave;
    // With a null parent the panel makes its own popup host. Otherwise the controls become
    // children of the given window and the host stays without a window. x0 and y0 shift the whole
    // layout.
    void Create(CWnd* parent, int x0, int y0) {
        CWnd* p = parent;
        if (!p) {
            host.CreateEx(0, nullptr, u"", WS_POPUP | WS_VISIBLE, CRect(40, 40, 700, 330), nullptr, 0);
            p = &host;
        }
        // Turns an offset and a size into the corner coordinates CRect takes: with an origin of 5,
        // 5, at(170, 26, 150, 22) is CRect(175, 31, 325, 53).
        auto at = [&](int x, int y, int w, int h) { return CRect(x0 + x, y0 + y, x0 + x + w, y0 + y + h); };
        dig.Create(u"", WS_CHILD | WS_VISIBLE, at(0, 0, 160, 48), p, 501);
        speed.Create(u"", WS_CHILD | WS_VISIBLE, at(170, 0, 150, 22), p, 502);
        temp.Create(u"", WS_CHILD | WS_VISIBLE, at(170, 26, 150, 22), p, 503);
        gps.Create(u"", WS_CHILD | WS_VISIBLE, at(330, 0, 120, 62), p, 504);
        gauge.Create(u"", WS_CHILD | WS_VISIBLE, at(0, 52, 160, 36), p, 505);
        for (int i = 0; i < 3; ++i) {
            alarm[i].Create(u"", WS_CHILD | WS_VISIBLE, at(460 + 40 * i, 0, 36, 34), p, 506 + i);
            // The bitmaps come in off/on pairs with consecutive ids, 1039 and 1040 for the first
            // alarm up to 1043 and 1044 for the third.
            alarm[i].m_bmOff.LoadBitmap(1039 + 2 * i);
            alarm[i].m_bmOn.LoadBitmap(1040 + 2 * i);
        }
        alarm[1].m_bOn = 1;
        wave.Create(u"", WS_CHILD | WS_VISIBLE, at(0, 92, 600, 160), p, 510);
        gauge.LoadPictures();
        dig.m_nSpeed = 7;
        dig.m_strUnit = u"km/h";
        speed.m_nSpeed = 7;
        speed.m_strUnit = u"km/h";
        temp.m_nTemp = 36;
        temp.m_strUnit = u"C";
        gps.m_fGx = -0.5f;
        gps.m_fGy = 0.25f;
        gps.m_fGz = 1.0f;
        gauge.m_nLevel = 20;  // above 15: drawn as the top level
    }
    // Fills n samples in time order and names the last one, n - 1, as the newest, so n must be at
    // least 1. Speed rises by 10 per sample from 20, which lets a test work out the newest value:
    // 110 for ten samples.
    void Samples(int n) {
        std::vector<WaveSample> s(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            WaveSample& w = s[static_cast<size_t>(i)];
            w.bValid = w.bGValid = w.bSpeedValid = w.bTempValid = 1;
            w.nSpeed = 20 + 10 * i;
            w.fTemp = 30 + i;
            // Cycles through about -0.2, 0 and 0.2, so the trace zigzags instead of lying flat.
            w.fGx = 0.2f * (i % 3) - 0.2f;
            w.fGy = 0.5f;
            w.fGz = -1.0f + 0.1f * i;
        }
        wave.StoreSamples(s.data(), n, n - 1);
    }
    void Paint() {
        for (CWnd* w : std::initializer_list<CWnd*>{&dig, &speed, &temp, &gps, &gauge, &alarm[0], &alarm[1], &alarm[2], &wave}) {
            // UpdateWindow paints at once only if something is invalid, hence the Invalidate
            // before it.
            w->Invalidate();
            w->UpdateWindow();
        }
    }
};

TEST(Readouts, PaintPanelsTextsAndChart) {
    ReadoutPanel p;
    p.Create(nullptr, 5, 5);
    p.Paint();
    QImage fresh = p.wave.GrabImage();
    // A fresh chart: grid and labels only, no trace colour anywhere.
    int traces = 0;
    // The scan begins at column 26, one past the axis at x0 = 25. One pixel in any of the three
    // colours is enough to fail.
    for (int y = 0; y < fresh.height(); ++y)
        for (int x = 26; x < fresh.width(); ++x) {
            const COLORREF c = ToColorref(fresh.pixel(x, y));
            traces += c == qpui::kSpeedColour || c == qpui::kGxColour || c == qpui::kGzColour;
        }
    EXPECT_EQ(traces, 0);
    // The size must match the one ReadoutPanel::Create gives the wave control, or the grid and
    // trace positions checked below would be off.
    const qpui::WaveGeometry g = qpui::WaveGeometry::For(600, 160);
    EXPECT_EQ(ToColorref(fresh.pixel(g.x0, g.yBottom - 3)), qpui::kChartGrid);
    EXPECT_EQ(ToColorref(fresh.pixel(300, g.yTop)), qpui::kChartGrid);

    // Ten samples, newest at the axis: traces only in the ten leftmost places.
    p.Samples(10);
    p.wave.Invalidate();
    p.wave.UpdateWindow();
    QImage chart = p.wave.GrabImage();
    int left = 0, right = 0;
    for (int y = 0; y < chart.height(); ++y)
        for (int x = 0; x < chart.width(); ++x) {
            // The tenth sample back from the axis lies at x0 + 9 * step = 25 + 90 = 115, so speed
            // pixels beyond that column count as right.
            if (ToColorref(chart.pixel(x, y)) != qpui::kSpeedColour) continue;
            (x <= g.x0 + 9 * g.step ? left : right) += 1;
        }
    EXPECT_GT(left, 0);
    EXPECT_EQ(right, 0);
    int y0 = 0;
    // The newest of ten samples has speed 20 + 10 * 9 = 110, and 250 has to be the range the chart
    // itself draws with for the pixel below to match.
    ASSERT_TRUE(qpui::WaveSpeedY(g, 20 + 10 * 9, 250, &y0));
    EXPECT_EQ(ToColorref(chart.pixel(g.x0, y0)), qpui::kSpeedColour);  // newest sample on the axis

    // Text read-outs: panel, frame.
    const QImage s = p.speed.GrabImage();
    EXPECT_EQ(ToColorref(s.pixel(0, 0)), qpui::kPanelFrame);
    // One pixel inside the right frame line and halfway down, where the background is expected
    // rather than text.
    EXPECT_EQ(ToColorref(s.pixel(s.width() - 2, s.height() / 2)), qpui::kPanelBack);
    // Glyph shapes depend on the font, so one pixel in the exact speed colour anywhere is accepted
    // as proof of text.
    bool speedText = false;
    for (int x = 0; x < s.width() && !speedText; ++x)
        for (int y = 0; y < s.height(); ++y) speedText |= ToColorref(s.pixel(x, y)) == qpui::kSpeedColour;
    EXPECT_TRUE(speedText);
    uitest::SaveShot(p.host.GrabImage(), "ui_readouts.png");
    p.host.DestroyWindow();
}

// Builds the dialog hidden, fills it, shows it, lets events run and then checks a few pixels of
// the grabbed image. Layout and state have to be set before the grab.
TEST(Demo, SkinnedDialogWithEveryControl) {
    CSubDialog dlg(9412);
    ASSERT_TRUE(dlg.Create(9412, nullptr));
    CRect c;
    dlg.GetClientRect(&c);

    CSkinStatic strip;
    strip.Create(u"", WS_CHILD | WS_VISIBLE, CRect(0, 24, c.right, 44), &dlg, 10028);
    strip.m_bmBack.LoadBitmap(1002);
    CSkinMenuText menus[3];
    const char16_t* names[3] = {u"File", u"Windows", u"Settings"};
    for (int i = 0; i < 3; ++i) {
        // Each item is 60 wide on a pitch of 64, which gives 4 to 64, 68 to 128 and 132 to 192, on
        // the same rows as the strip behind them.
        menus[i].Create(u"", WS_CHILD | WS_VISIBLE, CRect(4 + 64 * i, 24, 64 + 64 * i, 44), &dlg, 10029 + i);
        menus[i].SetText(names[i], 0xFFFFFF, 0);
    }
    CSkinButton buttons[4];
    const UINT strips[4] = {1065, 1066, 1074, 1075};
    for (int i = 0; i < 4; ++i) {
        // The first two buttons are 32 pixels square and the other two 48. On a pitch of 54 the
        // last one ends at 216, left of the captions at 230.
        const int size = i < 2 ? 32 : 48;
        buttons[i].Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(CPoint(6 + 54 * i, 50), CSize(size, size)), &dlg, 10015 + i);
        buttons[i].m_crKey = i < 2 ? 0 : 0x9A9A9A;
        buttons[i].m_bmStrip.LoadBitmap(strips[i]);
    }
    buttons[3].EnableWindow(FALSE);
    CSkinStatic caption;
    caption.Create(u"", WS_CHILD | WS_VISIBLE, CRect(230, 50, 400, 70), &dlg, 10004);
    // The last argument is the colour of the box behind the text. COLORREF holds blue in the high
    // byte, so 0xFFD800 is blue 255, green 216 and red 0.
    caption.SetText(u"Car list", 0, 0, 0xFFD800);
    CSkinStatic geofence;
    geofence.Create(u"", WS_CHILD | WS_VISIBLE, CRect(230, 74, 400, 94), &dlg, 10042);
    geofence.SetText(u"Geofence Enable", 0, 0xFFFFFF, 0x222222);

    CSlideButton timeline;
    timeline.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(6, 106, 400, 113), &dlg, 10005);
    timeline.Init(u" ");
    timeline.m_nPos = 35;
    CSlideVolumn volume;
    volume.Create(u"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(410, 104, 470, 113), &dlg, 10025);
    volume.Init(u"volume");
    volume.m_nPos = 60;

    CListBox list;
    list.Create(WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_HASSTRINGS | WS_BORDER, CRect(c.right - 180, 50, c.right - 10, 230), &dlg, 10050);
    // Forty rows cannot fit in a list 180 pixels high, so there is something to scroll. Letters
    // wrap after Z, so row 26 is "car A" again.
    for (int i = 0; i < 40; ++i) list.AddString((u"car " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26))).c_str());
    ASSERT_NE(CreateSkinScroll(&list), nullptr);

    CBaseTabCtrl tab;
    tab.CreateEx(0, WC_TABCONTROL, u"", WS_CHILD | WS_VISIBLE, CRect(620, 240, c.right - 10, 420), &dlg, 10060);
    tab.m_crSelFill = tab.m_crTabFill = tab.m_crBack = 0x464646;
    tab.m_crText = 0xFFFFFF;
    // The tab control is handed raw page pointers. Holding the pages by unique_ptr keeps those
    // addresses valid when the vector grows.
    std::vector<std::unique_ptr<CSubDialogNoTitle>> pages;
    for (const char16_t* name : {u"System", u"Network", u"Camera", u"Record", u"Sensor"}) {
        pages.push_back(std::make_unique<CSubDialogNoTitle>(9411));
        tab.AddPage(name, pages.back().get(), 9411);
    }

    ReadoutPanel readouts;
    readouts.Create(&dlg, 6, 240);
    // Speeds run from 20 to 410 here, past the 250 range, so the trace also climbs out of its own
    // bands.
    readouts.Samples(40);

    CPPToolTip tip;
    tip.Create(&dlg);
    tip.AddWindowTip(&buttons[0], u"<b>Open File</b>");

    // Both are checked before the grab because the pixel counts at the end look for the mark of
    // 1203.
    dlg.CheckDlgButton(1203, 1);
    dlg.CheckDlgButton(1204, 1);
    dlg.ShowWindow(SW_SHOW);
    dlg.Invalidate();
    dlg.UpdateWindow();
    Spin(150);
    readouts.Paint();
    for (CWnd* w : std::initializer_list<CWnd*>{&strip, &menus[0], &menus[1], &menus[2], &caption, &geofence, &timeline, &volume, &tab}) {
        w->Invalidate();
        w->UpdateWindow();
    }
    Spin(600);  // the scroll container's timer has run
    const QImage shot = dlg.GrabImage();
    const std::string path = uitest::SaveShot(shot, "ui_demo_dialog.png");
    CRect wr;
    dlg.GetWindowRect(&wr);
    // Row 8 is above the first controls, which start at 24. Column 1 at half height is left of the
    // controls there, which start at 6, so the dialog's own background shows.
    EXPECT_EQ(ToColorref(shot.pixel(wr.Width() / 2, 8)), qpui::kSkinCaption);
    EXPECT_EQ(ToColorref(shot.pixel(1, wr.Height() / 2)), qpui::kSkinBack);
    RecordProperty("screenshot", path);
    // Check box and radio button on the dark dialog: the label in the
    // dialog's text colour, the box white with a dark mark as the system
    // draws it (not the dialog's dark grey with a light grey mark).
    for (int id : {1203, 1204}) {
        const QImage control = dlg.GetDlgItem(id)->GrabImage();
        int white = 0, mark = 0, label = 0;
        for (int y = 0; y < control.height(); ++y)
            for (int x = 0; x < control.width(); ++x) {
                const COLORREF c = ToColorref(control.pixel(x, y));
                // The image holds the control alone, so x counts from its left edge: the box is
                // looked for below 16, the label above 20, and the columns between are ignored.
                if (x < 16) {
                    white += c == 0xFFFFFF;
                    mark += GetRValue(c) < 32 && GetGValue(c) < 32 && GetBValue(c) < 32;
                } else if (x > 20) {
                    label += c == qpui::kSkinText;
                }
            }
        EXPECT_GT(white, 20) << id;
        if (id == 1203) {
            EXPECT_GT(mark, 0);  // the tick; a radio button's dot is drawn softer
        }
        EXPECT_GT(label, 0) << id;
    }

    // The pages go first, then the dialog, whose child windows are destroyed with it while their
    // C++ objects are still in scope.
    for (auto& pg : pages) pg->DestroyWindow();
    dlg.DestroyWindow();
}

}  // namespace
