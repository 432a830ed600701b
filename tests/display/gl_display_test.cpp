// The OpenGL overlay of the video display on a real X display: the test
// starts its own Xvfb (Mesa renders OpenGL in software there) and shows
// the same pictures once through the OpenGL overlay and once through the
// software one; what the X server shows in each cell must agree. Without
// Xvfb, or without an OpenGL context on it, the tests are skipped and say
// why.
#include <QApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/codec/h264_dec.h"
#include "platform/media/video_surface.h"
#include "player/display/video_display.h"
#include "tests/display/display_test_util.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/xvfb.h"

namespace {

using display::CellRect;
using display::VideoDisplay;

// Starts Xvfb on a free display and points Qt at it; stops it at the end.
class XvfbEnvironment : public ::testing::Environment {
public:
    static std::string& Missing() {
        static std::string why;
        return why;
    }
    void SetUp() override {
        if (!xvfb_.Start()) {
            // Without a display the application still runs offscreen.
            Missing() = xvfb_.Missing();
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else {
            setenv("DISPLAY", xvfb_.Display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        static int argc = 1;
        static char name[] = "display_gl_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        if (Missing().empty() && media::OpenGlSupport() == media::OpenGl::None)
            Missing() = "Qt gives no OpenGL context on Xvfb (is Mesa's libgl1-mesa-dri installed?)";
    }
    void TearDown() override {
        fixtures::KeepOpenGlDriverForLeakCheck();
        delete app_;
        app_ = nullptr;
        xvfb_.Stop();
    }

private:
    fixtures::Xvfb xvfb_;
    QApplication* app_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

using displaytest::Pump;

// A picture owned by the test, packed Y, V, U.
struct Picture {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
};

Picture Gradient(int w, int h) { return {displaytest::GradientPicture(w, h), w, h}; }

// The last of a few decoded pictures of a grainy D1 stream.
Picture Decoded(int seed) {
    fixtures::EncodeOptions o;
    o.width = 704;
    o.height = 576;
    o.frames = o.gopSize = 3;
    o.seed = seed;
    o.noise = 4;
    const auto units = fixtures::EncodeH264(o);
    codec::CH264Dec dec;
    Picture p;
    if (units.empty() || !dec.Open()) return p;
    std::vector<uint8_t> buffer(codec::kMaxPictureBytes);
    for (const auto& unit : units) {
        int size = 0;
        if (dec.DecodeFrame(unit.data(), int(unit.size()), buffer.data(), &size, &p.width, &p.height))
            p.bytes.assign(buffer.begin(), buffer.begin() + size);
    }
    return p;
}

// One picture shown in one position of a layout.
struct Shown {
    int layout, position;
    const Picture* picture;
    bool caption;
};

// Mean of each colour over a rectangle of an image.
std::array<double, 3> Mean(const QImage& img, const QRect& r) {
    std::array<double, 3> sum{0, 0, 0};
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            sum[0] += qRed(p), sum[1] += qGreen(p), sum[2] += qBlue(p);
        }
    const double n = double(r.width()) * r.height();
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// Largest difference of 16 x 16 block means between two images in a cell
// (the two paths sample a downscaled picture differently: nearest pixels
// in software, bilinear on the GPU).
double BlockError(const QImage& a, const QImage& b, const QRect& cell) {
    double worst = 0;
    for (int y = cell.top(); y + 16 <= cell.bottom() + 1; y += 16)
        for (int x = cell.left(); x + 16 <= cell.right() + 1; x += 16) {
            const auto ma = Mean(a, QRect(x, y, 16, 16)), mb = Mean(b, QRect(x, y, 16, 16));
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(ma[k] - mb[k]));
        }
    return worst;
}

// What the X server shows of a window after the pictures were drawn
// through an overlay of the asked kind. ready: the window shows them.
struct Screen {
    QImage pixels;
    bool accelerated = false;
};

Screen ShowOnScreen(bool accelerated, const std::vector<Shown>& pictures) {
    media::SetAcceleratedVideo(accelerated ? 1 : 0);
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(40, 90, 160));  // the window's own painting
    window.setPalette(palette);
    window.move(0, 0);
    window.resize(640, 480);
    window.show();
    Pump([&] { return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed(); });
    Screen out;
    {
        VideoDisplay d;
        if (!d.Create(&window, -1)) return out;
        auto surface = media::WindowSurface::ForWindow(&window);
        out.accelerated = surface->Accelerated();
        d.SetOsd(true);
        for (const Shown& s : pictures) {
            if (s.caption) d.SetChannelText(s.position, u"CH" + std::u16string(1, char16_t(u'1' + s.position)));
            else d.SetChannelText(s.position, u"");
            EXPECT_TRUE(d.Render(s.layout, s.position, s.picture->bytes.data(), s.picture->width,
                                 s.picture->height, s.position));
        }
        // Shown once a paint has run after the last picture and reached
        // the X server: the screen stops changing.
        const int paints = surface->Paints();
        Pump([&] { return surface->Paints() > paints; });
        QImage last;
        Pump([&] {
            QApplication::processEvents();
            const QImage now = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
            const bool same = !last.isNull() && now == last;
            last = now;
            return same;
        });
        out.pixels = last;
    }
    media::SetAcceleratedVideo(-1);
    return out;
}

class GlDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::Missing().empty()) GTEST_SKIP() << XvfbEnvironment::Missing();
    }
};

TEST_F(GlDisplayTest, CellsShowWhatTheSoftwarePathShows) {
    const Picture d1 = Decoded(3), gradient = Gradient(352, 288), odd = Gradient(161, 121);
    ASSERT_GT(d1.width, 0) << "no H.264 encoder";
    // A D1 picture halved into a 16-way cell, one in a 4-way cell (not
    // halved), a CIF picture and a small odd one upscaled; captions on two.
    const std::vector<Shown> pictures = {
        {16, 0, &d1, true}, {16, 5, &gradient, false}, {4, 3, &d1, false}, {16, 2, &odd, true}};
    const Screen gl = ShowOnScreen(true, pictures);
    const Screen software = ShowOnScreen(false, pictures);
    ASSERT_TRUE(gl.accelerated) << "the OpenGL overlay was not chosen although Qt gives a context";
    EXPECT_FALSE(software.accelerated);
    ASSERT_EQ(gl.pixels.size(), QSize(640, 480));
    ASSERT_EQ(software.pixels.size(), QSize(640, 480));
    for (const Shown& s : pictures) {
        SCOPED_TRACE(testing::Message() << "layout " << s.layout << " position " << s.position);
        QRect cell;
        ASSERT_TRUE(CellRect(s.layout, s.position, 640, 480, cell));
        EXPECT_LT(BlockError(gl.pixels, software.pixels, cell), 8.0);
        const auto mean = Mean(gl.pixels, cell);
        EXPECT_GT(std::fabs(mean[0] - 40) + std::fabs(mean[1] - 90) + std::fabs(mean[2] - 160), 30)
            << "the picture, not the window beneath";
    }
    // The captions are there in both, white on the picture.
    auto whites = [](const QImage& img, const QRect& r) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) n += qGray(img.pixel(x, y)) >= 250;
        return n;
    };
    QRect cell;
    CellRect(16, 2, 640, 480, cell);
    const QRect band(cell.left(), cell.bottom() - 19, 40, 20);
    EXPECT_GT(whites(gl.pixels, band), 10);
    EXPECT_EQ(whites(gl.pixels, band), whites(software.pixels, band));
    // Where no picture is, the window's own painting shows through.
    CellRect(16, 8, 640, 480, cell);
    const auto ground = Mean(gl.pixels, cell);
    EXPECT_NEAR(ground[0], 40, 3);
    EXPECT_NEAR(ground[2], 160, 3);
    EXPECT_EQ(gl.pixels.pixel(cell.center()), software.pixels.pixel(cell.center()));
}

// Mesa's llvmpipe under Xvfb is a software renderer: by default the
// software overlay is taken there, unless OpenGL is asked for.
TEST_F(GlDisplayTest, OverlayChosenBySettingEnvironmentAndRenderer) {
    const bool card = media::OpenGlSupport() == media::OpenGl::Hardware;
    EXPECT_FALSE(media::OpenGlRenderer().empty());
    struct Case {
        int setting;
        const char* software;
        const char* opengl;
        bool accelerated;
    };
    const Case cases[] = {
        {-1, nullptr, nullptr, card}, {-1, "1", nullptr, false}, {-1, "0", nullptr, card},
        {-1, nullptr, "1", true},     {-1, "1", "1", false},     {0, nullptr, "1", false},
        {1, nullptr, nullptr, true},  {1, "1", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.setting << " software=" << (c.software ? c.software : "-")
                                        << " opengl=" << (c.opengl ? c.opengl : "-"));
        if (c.software) setenv("QP_VIDEO_SOFTWARE", c.software, 1);
        else unsetenv("QP_VIDEO_SOFTWARE");
        if (c.opengl) setenv("QP_VIDEO_OPENGL", c.opengl, 1);
        else unsetenv("QP_VIDEO_OPENGL");
        media::SetAcceleratedVideo(c.setting);
        QWidget window;
        window.resize(320, 240);
        window.show();
        auto surface = media::WindowSurface::ForWindow(&window);
        ASSERT_TRUE(surface);
        EXPECT_EQ(surface->Accelerated(), c.accelerated);
        EXPECT_EQ(window.findChild<QOpenGLWidget*>() != nullptr, c.accelerated);
    }
    unsetenv("QP_VIDEO_SOFTWARE");
    unsetenv("QP_VIDEO_OPENGL");
    media::SetAcceleratedVideo(-1);
}

// Erasing drops every cell's picture: the OpenGL overlay is transparent
// again and the contents are black. So does a new window size.
TEST_F(GlDisplayTest, RepaintDropsThePictures) {
    media::SetAcceleratedVideo(1);
    QWidget window;
    window.resize(320, 240);
    window.show();
    VideoDisplay d;  // 4-way cells of 160 x 120
    ASSERT_TRUE(d.Create(&window, -1));
    auto surface = media::WindowSurface::ForWindow(&window);
    ASSERT_TRUE(surface->Accelerated());
    const Picture p = Gradient(64, 48);
    ASSERT_TRUE(d.Render(4, 0, p.bytes.data(), p.width, p.height, 1));
    EXPECT_GT(qGray(d.Contents().pixel(240, 60)), 30);
    auto* overlay = window.findChild<QOpenGLWidget*>();
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(Pump([&] { return qAlpha(overlay->grabFramebuffer().pixel(240, 60)) == 255; }));
    EXPECT_EQ(qAlpha(overlay->grabFramebuffer().pixel(80, 60)), 0) << "transparent where no picture is";
    ASSERT_TRUE(d.Repaint());
    EXPECT_EQ(qGray(d.Contents().pixel(240, 60)), 0);
    EXPECT_TRUE(Pump([&] { return qAlpha(overlay->grabFramebuffer().pixel(240, 60)) == 0; }));

    // A new window size drops the pictures of the old cells too.
    ASSERT_TRUE(d.Render(4, 0, p.bytes.data(), p.width, p.height, 1));
    EXPECT_GT(qGray(d.Contents().pixel(240, 60)), 30);
    window.resize(400, 300);
    ASSERT_TRUE(Pump([&] { return d.Contents().size() == QSize(400, 300); }));
    EXPECT_EQ(qGray(d.Contents().pixel(240, 60)), 0);
    media::SetAcceleratedVideo(-1);
}

}  // namespace
