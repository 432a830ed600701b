// The whole program against the player library alone: a 16-channel D1
// recording played in the main window (callbacks, play threads, dashboard,
// status texts) and the same recording played by the library into a plain
// window of the same size. Prints the CPU seconds per second of video of
// both, alternating the two several times in one run, and their ratio.
//
//   play_window_bench [rounds, default 2] [seconds per run, default 8]
//
// Each measurement runs in a process of its own (the program binds its
// libraries once per process), alternating window and library.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appcore/app_config.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/fixtures.h"
#include "tests/spine/program_folder.h"

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::atomic<uint32_t> g_firstTime{0}, g_lastTime{0};
void FrameSeen(uint32_t t, const char*, const void*, const int32_t*, float, float, int, const void*, int,
               const void*, int, int, int, int, int, int) {
    if (g_firstTime == 0) g_firstTime = t;
    g_lastTime = t;
}

// CPU seconds per second of video of the library alone.
double LibraryAlone(const std::string& base, int seconds) {
    QWidget window;
    window.resize(768, 460);
    window.show();
    g_firstTime = g_lastTime = 0;
    if (!LibraryEntryTable::zInit(&window, nullptr, &FrameSeen, nullptr, nullptr, nullptr, nullptr)) std::abort();
    LibraryEntryTable::zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0);
    PlayMsg(PLAYCMD_PLAY, 0, 0, 0, nullptr);
    Pump(1500);
    const double cpu0 = CpuSeconds();
    const uint32_t t0 = g_lastTime;
    Pump(seconds * 1000);
    const double cpu = CpuSeconds() - cpu0;
    const uint32_t video = g_lastTime - t0;
    LibraryEntryTable::zRelease();
    return video > 0 ? cpu / video : 0;
}

// CPU seconds per second of video of the main window.
double InWindow(const std::string& base, int seconds) {
    double result = 0;
    CQuorvelPlayerDlg dlg;
    QTimer::singleShot(300, [&] {
        dlg.Playback().OpenChosenFile(platform::Utf8ToU16(base + ".dvr"));
        Pump(1500);
        const double cpu0 = CpuSeconds();
        const uint32_t t0 = qpplay::CopyFrameData().frameTime;
        Pump(seconds * 1000);
        const double cpu = CpuSeconds() - cpu0;
        const uint32_t video = qpplay::CopyFrameData().frameTime - t0;
        result = video > 0 ? cpu / video : 0;
        dlg.PostMessage(WM_CLOSE);
    });
    dlg.DoModal();
    return result;
}

}  // namespace

// One measurement in this process: "window" or "library"; prints the figure.
int Measure(int argc, char** argv, const std::string& mode, int seconds) {
    QApplication app(argc, argv);

    spinetest::ProgramFolder f = spinetest::MakeProgramFolder("play-bench", 0);
    fixtures::RecordingOptions rec;
    rec.channels = 16;
    rec.gops = seconds * 2 + 10;
    rec.video.width = 704;
    rec.video.height = 576;
    rec.entryEvery = 1;
    const std::string base = f.root + "/CAR-0001";
    if (fixtures::MakeRecording(base, rec).empty()) return 1;

    setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
    setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
    platform::SetProgramFolder(f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();

    double figure = 0;
    if (mode == "window") {
        figure = InWindow(base, seconds);
    } else {
        if (!InitVistrelLib()) return 1;
        figure = LibraryAlone(base, seconds);
    }
    std::filesystem::remove_all(f.root);
    std::printf("%.4f\n", figure);
    return 0;
}

double RunChild(const char* self, const char* mode, int seconds) {
    const std::string command = std::string(self) + " --measure " + mode + " " + std::to_string(seconds) + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    double v = 0;
    char line[256];
    while (std::fgets(line, sizeof line, p)) v = std::atof(line);
    pclose(p);
    return v;
}

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc > 3 && std::string(argv[1]) == "--measure") return Measure(1, argv, argv[2], std::atoi(argv[3]));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 8;
    double window = 0, alone = 0;
    for (int r = 0; r < rounds; ++r) {
        const double w = RunChild(argv[0], "window", seconds);
        const double a = RunChild(argv[0], "library", seconds);
        std::printf("round %d: window %.3f, library alone %.3f CPU s per video s\n", r + 1, w, a);
        window += w;
        alone += a;
    }
    std::printf("16 x D1: main window %.3f, library alone %.3f CPU s per video s, ratio %.3f (goal <= 1.10)\n",
                window / rounds, alone / rounds, alone > 0 ? window / alone : 0.0);
    return 0;
}
