// The map page beside the video on a real X display (an Xvfb of the test's
// own, where Mesa renders OpenGL in software): the page is a window of its
// own inside the main window, so the main window stays a plain raster
// window that no video picture sends through OpenGL; the page shows on the
// screen where the map belongs while the video plays beside it. Without an
// Xvfb the test is skipped and says why.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/main_dlg.h"
#include "app/main_ids.h"
#include "appcore/app_config.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/xvfb.h"
#include "tests/spine/net_play_helpers.h"
#include "tests/spine/program_folder.h"
#include "tests/spine/start_boxes.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDeadlineMs = 30000;

// What the X server shows of a widget's area.
QImage OnScreen(QWidget* w) {
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), w->width(), w->height()).toImage();
}

// Some column of the picture holds more than one colour (a drawn page or
// picture, not a plain background).
bool Drawn(const QImage& image) {
    if (image.isNull()) return false;
    for (int x = 20; x < image.width() - 20; x += 37) {
        const QRgb first = image.pixel(x, 10);
        for (int y = 10; y < image.height() - 10; y += 7)
            if (image.pixel(x, y) != first) return true;
    }
    return false;
}

}  // namespace

TEST(MapWindowX, PageInAWindowOfItsOwnBesideTheVideo) {
    fixtures::Xvfb xvfb;
    if (!xvfb.Start()) GTEST_SKIP() << xvfb.Missing();
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "map_window_x_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    spinetest::ProgramFolder f =
        spinetest::MakeProgramFolder("mapx", 0, {}, "[UnitSetting]\r\nDefaultMapType=1\r\n");
    // The build's pages (a page gets its bridge only from inside the program
    // folder).
    fs::create_directories(f.folder + "/utilities/dep");
    for (const auto& e : fs::directory_iterator(std::string(QP_BIN_DIR) + "/utilities/dep"))
        fs::copy(e.path(), f.folder + "/utilities/dep/" + e.path().filename().string(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    netplaytest::UseProgramFolder(f);
    const std::string recording = f.root + "/CAR-0001";
    ASSERT_FALSE(fixtures::MakeRecording(recording, netplaytest::FourSmallChannels(40)).empty());

    CQuorvelPlayerDlg dlg;
    const spinetest::StartBoxCloser boxes(dlg);
    bool checked = false;
    QTimer::singleShot(300, [&] {
        struct Close {
            CQuorvelPlayerDlg& dlg;
            ~Close() { dlg.PostMessage(WM_CLOSE); }
        } close{dlg};
        checked = true;
        CExplorer1& map = dlg.MapSide().Browser();
        ASSERT_TRUE(qpwin::PumpUntil([&] { return map.DocumentReady(); }, kDeadlineMs));
        dlg.Playback().OpenChosenFile(platform::Utf8ToU16(recording + ".dvr"));
        ASSERT_TRUE(qpwin::PumpUntil([&] { return dlg.StatusText().GetText() == u"playing.."; }, kDeadlineMs));
        // The page shows where the map belongs.
        EXPECT_TRUE(qpwin::PumpUntil([&] { return Drawn(OnScreen(map.Widget())); }, kDeadlineMs));
        // The video plays beside it: the pictures on the screen change.
        QWidget* video = dlg.GetDlgItem(IDC_VIDEO_AREA)->Widget();
        QImage last;
        int changes = 0;
        EXPECT_TRUE(qpwin::PumpUntil(
            [&] {
                const QImage now = OnScreen(video);
                if (Drawn(now) && !last.isNull() && now != last) ++changes;
                last = now;
                return changes >= 3;
            },
            kDeadlineMs));
        // And the main window is flushed as plain pixels, not composed
        // through OpenGL with the page at every picture.
        ASSERT_NE(dlg.Widget()->windowHandle(), nullptr);
        EXPECT_EQ(dlg.Widget()->windowHandle()->surfaceType(), QSurface::RasterSurface);
        QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        fs::create_directories(std::string(QP_BUILD_DIR) + "/screenshots");
        shot.save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/screenshots/map_beside_video_x.png"));
    });
    dlg.DoModal();
    EXPECT_TRUE(checked);
    // The page drew through Mesa's OpenGL driver, which closing the display
    // with the application would unload before the leak check.
    fixtures::KeepOpenGlDriverForLeakCheck();
}
