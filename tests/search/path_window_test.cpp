// The recorded path in the main window, in this process and headless, with
// the local map page in headless Qt WebEngine: on a recording pair the
// dialog shows the first and last index times and draws in detail one
// point per GOP from the GOPs' GPS; on a DVR hard disk image (QP_DISK_IMAGES)
// a span of an hour or more is drawn from the quick index's positions. The
// page's state is read back; wrong spans are refused with their messages;
// Clear removes the path; closing the dialog or the window while a path is
// drawn stops its thread. A picture of the dialog goes to the build folder.
#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "appcore/app_config.h"
#include "app/export/date_time_picker.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/path/draw_his_path_dlg.h"
#include "platform/browser/browser.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/disk_images.h"
#include "tests/fixtures/fixtures.h"
#include "tests/spine/net_play_helpers.h"

using namespace spinetest;
using netplaytest::WaitFor;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFirstTime = 1700000000;  // 2023-11-14 22:13:20
// A drawing stops the player, then reads the span's GOPs one by one: under
// ThreadSanitizer on a busy machine that takes a minute or more.
constexpr int kDrawDeadlineMs = 180000;

size_t BoxCount(const ProgramFolder& f, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : ReadLines(f.boxLog)) n += l.find(text) != std::string::npos;
    return n;
}

void Click(CWnd* wnd, int id) { wnd->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// The page's state, asked for and waited for.
QJsonObject PathState(CDrawHisPathDlg* path) {
    auto answer = std::make_shared<std::pair<bool, std::u16string>>(false, u"");
    if (!path->Page().InvokeScript(u"GetMapState", {}, [answer](bool, const std::u16string& v) {
            answer->first = true;
            answer->second = v;
        }))
        return {};
    WaitFor([answer] { return answer->first; });
    return QJsonDocument::fromJson(QString::fromStdU16String(answer->second).toUtf8()).object().value("path").toObject();
}

// Decimal degrees of a position text ("ddmm.mmmmN" / "dddmm.mmmmE").
double Degrees(const std::string& text, int degreeDigits) {
    return std::stod(text.substr(0, size_t(degreeDigits))) + std::stod(text.substr(size_t(degreeDigits), 7)) / 60.0;
}

struct Point {
    double lat, lng;
};

// Draws and waits for the page's line; the points it must go through, in order.
void DrawAndCheck(CDrawHisPathDlg* path, const ProgramFolder& f, const std::string& box,
                  const std::vector<Point>& points) {
    const size_t boxes = BoxCount(f, box);
    Click(path, IDC_PATH_DRAW);
    EXPECT_EQ(BoxCount(f, box), boxes + 1);
    QJsonObject state;
    ASSERT_TRUE(WaitFor([&] {
        state = PathState(path);
        return !path->PathRunning() && state.value("ended").toBool();
    }, kDrawDeadlineMs));
    const QJsonArray line = state.value("line").toArray();
    // Every point, then the last once more as the end.
    ASSERT_EQ(line.size(), qsizetype(points.size() + 1))
        << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
    for (size_t i = 0; i < points.size() + 1; ++i) {
        const Point& want = points[std::min(i, points.size() - 1)];
        EXPECT_NEAR(line.at(qsizetype(i)).toArray().at(0).toDouble(), want.lat, 1e-5) << i;
        EXPECT_NEAR(line.at(qsizetype(i)).toArray().at(1).toDouble(), want.lng, 1e-5) << i;
    }
}

void SetPicker(CDrawHisPathDlg* path, int id, int64_t seconds) {
    const SYSTEMTIME t = qpexport::PickerTimeOf(seconds);
    static_cast<CDateTimeCtrl*>(path->GetDlgItem(id))->SetTime(&t);
}

std::u16string Text(CWnd* dlg, int id) {
    std::u16string t;
    static_cast<CDialog*>(dlg)->GetDlgItemText(id, t);
    return t;
}

CDrawHisPathDlg* OpenPathDialog(CQuorvelPlayerDlg& dlg) {
    dlg.SendMessage(WM_COMMAND, ID_CMD_DRAW_HIS_PATH, 0);
    CDrawHisPathDlg* path = dlg.PathDialog();
    if (!path || !path->GetSafeHwnd() || !path->IsWindowVisible()) return nullptr;
    if (!WaitFor([&] { return path->Browser().DocumentReady(); })) return nullptr;
    return path;
}

// The dialog's picture once the path's line is painted on the page.
void SavePicture(CWnd& window, const std::string& name) {
    QImage image;
    EXPECT_TRUE(WaitFor([&] {
        image = window.GrabImage();
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                if (image.pixel(x, y) == qRgb(0x1f, 0x6f, 0xd1)) return true;
        return false;
    })) << name << ": no line painted";
    fs::create_directories(std::string(QP_BUILD_DIR) + "/screenshots");
    EXPECT_TRUE(image.save(QString::fromStdString(std::string(QP_BUILD_DIR) + "/screenshots/" + name)));
}

// A recording pair: one point per GOP of the span, from each GOP's GPS.
void PairInDetail(CQuorvelPlayerDlg& dlg, const ProgramFolder& f) {
    CDrawHisPathDlg* path = OpenPathDialog(dlg);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Text(path, IDC_PATH_SRC_START), u"2023-11-14 22:13");
    EXPECT_EQ(Text(path, IDC_PATH_SRC_END), u"2023-11-14 22:14");
    EXPECT_EQ(Text(path, IDC_PATH_DRAW), u"Draw");
    // 22:13 to 22:14: the GOPs from 22:13:20 up to the entry at 22:14:00.
    std::vector<Point> points;
    for (int i = 0; i < 40; ++i)
        points.push_back({Degrees("2232." + std::to_string(1000 + i * 30) + "N", 2), Degrees("11403.5678E", 3)});
    DrawAndCheck(path, f, "Draw time is less than 1 Hrs,painting is on the Detail mode", points);
    SavePicture(*path, "path-dialog-detail.png");
    // Again: the same line (the drawing stopped the player, which starts
    // reading from the beginning again).
    DrawAndCheck(path, f, "Draw time is less than 1 Hrs,painting is on the Detail mode", points);

    // Clear removes the path.
    Click(path, IDC_PATH_CLEAR);
    ASSERT_TRUE(WaitFor([&] { return PathState(path).value("points").toInt(-1) == 0; }));
    EXPECT_TRUE(PathState(path).value("line").toArray().isEmpty());

    // Wrong spans.
    const struct {
        int64_t start, end;
        const char* box;
    } wrong[] = {
        {kFirstTime + 40, kFirstTime, "Error, Start Time is later than End Time"},
        {kFirstTime + 120, kFirstTime + 180, "Didn't find the start time"},
        {kFirstTime, kFirstTime + 120, "Didn't find the end time"},
    };
    for (const auto& w : wrong) {
        SetPicker(path, IDC_PATH_START_PICKER, w.start);
        SetPicker(path, IDC_PATH_END_PICKER, w.end);
        const size_t before = BoxCount(f, w.box);
        Click(path, IDC_PATH_DRAW);
        EXPECT_EQ(BoxCount(f, w.box), before + 1) << w.box;
        EXPECT_FALSE(path->PathRunning());
    }

    // Closing while a path is drawn stops its thread and destroys the window.
    SetPicker(path, IDC_PATH_START_PICKER, kFirstTime);
    SetPicker(path, IDC_PATH_END_PICKER, kFirstTime + 40);
    Click(path, IDC_PATH_DRAW);
    path->SendMessage(WM_CLOSE);
    EXPECT_FALSE(path->GetSafeHwnd());
    EXPECT_FALSE(path->PathRunning());
}

// A hard disk, a span of over an hour: the quick index's positions.
void DiskInSimpleMode(CQuorvelPlayerDlg& dlg, const ProgramFolder& f, const fixtures::DiskImage& img) {
    CDrawHisPathDlg* path = OpenPathDialog(dlg);
    ASSERT_NE(path, nullptr);
    const uint32_t last = img.recording.back().time;
    std::vector<Point> points;
    for (const fixtures::QuickSample& q : img.quick)
        if (q.time < last / 60 * 60) points.push_back({Degrees(q.latitude, 2), Degrees(q.longitude, 3)});
    ASSERT_GE(points.size(), 10u);
    DrawAndCheck(path, f, "Draw time is more than 1 Hrs,painting is on the Simple mode", points);
    SavePicture(*path, "path-dialog-simple.png");
    // Half an hour in detail, left running as the window closes (the disk's
    // GOPs carry no GPS: the thread reads through the disk).
    SetPicker(path, IDC_PATH_START_PICKER, img.recording.front().time);
    SetPicker(path, IDC_PATH_END_PICKER, img.recording.front().time + 1800);
    Click(path, IDC_PATH_DRAW);
}

}  // namespace

TEST(PathWindow, DrawsTheRecordedPathOnItsMapPage) {
    static int argc = 1;
    static char name[] = "path_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    ProgramFolder f = MakeProgramFolder("path-window", 0, {}, "[UnitSetting]\r\nDefaultMapType=1\r\n");
    fs::create_directories(f.folder + "/utilities");
    fs::create_directory_symlink(std::string(QP_BIN_DIR) + "/utilities/dep", f.folder + "/utilities/dep");
    fixtures::RecordingOptions rec;
    rec.gops = 60;
    rec.entryEvery = 1;
    rec.firstTime = kFirstTime;
    const std::string recording = f.root + "/rec/CAR-0001";
    fs::create_directories(f.root + "/rec");
    ASSERT_FALSE(fixtures::MakeRecording(recording, rec).empty());
    // A disk whose GOPs lie a minute apart: 80 minutes.
    const std::string disk = f.root + "/disk";
    fs::create_directories(disk);
    const auto gops = fixtures::MakeDiskGops(6);
    ASSERT_FALSE(gops.empty());
    fixtures::DiskImageOptions o;
    o.gops = 80;
    o.gopSeconds = 60;
    o.ringBytes = 2 << 20;
    const fixtures::DiskImage img = fixtures::MakeHddImage(disk, gops, o);
    ASSERT_FALSE(img.image.empty());
    ASSERT_FALSE(img.wrapped);

    ::setenv("QP_DISK_IMAGES", (img.image + "|" + img.volume).c_str(), 1);
    netplaytest::UseProgramFolder(f);

    bool checked = false;
    {
        CQuorvelPlayerDlg dlg;
        QTimer::singleShot(300, [&] {
            dlg.Playback().OpenChosenFile(platform::Utf8ToU16(recording + ".dvr"));
            ASSERT_TRUE(WaitFor([&] { return dlg.StatusText().GetText() == u"playing.."; }));
            PairInDetail(dlg, f);
            if (!::testing::Test::HasFatalFailure()) {
                Click(&dlg, IDC_BTN_SEARCH_HDD);
                ASSERT_TRUE(WaitFor([&] {
                    return LibraryEntryTable::zTellOpenedType() == 1 && dlg.StatusText().GetText() == u"opened..";
                }))
                    << platform::U16ToUtf8(dlg.StatusText().GetText());
                DiskInSimpleMode(dlg, f, img);
            }
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_FALSE(dlg.PathDialog() && dlg.PathDialog()->PathRunning());
    }
    EXPECT_TRUE(checked);
    ::unsetenv("QP_DISK_IMAGES");
    fs::remove_all(f.root);
}
