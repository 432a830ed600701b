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
//
//   play_window_bench map [pairs, default 5] [seconds per run, default 8]
//
// The map page beside the video: the same playback in the main window with
// the local map page shown, and with the map's window hidden once the page
// loaded, in interleaved pairs. The figure is the CPU of the program and of
// the web engine's processes it started, per second of video. Meant for a
// real X display (Xvfb with GLX), where the window is composed as on a
// screen. README.md gives the figures and where the time goes.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appcore/app_config.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/fixtures.h"
#include "tests/spine/program_folder.h"
#include "tests/spine/start_boxes.h"

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process and of every process below it (the web
// engine's zygote, renderer and graphics processes).
double TreeCpuSeconds() {
    std::vector<std::pair<pid_t, pid_t>> procs;  // pid, parent
    std::vector<double> cpu;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            if (!std::getline(in, line)) continue;
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            long long parent = 0, skip = 0, utime = 0, stime = 0;
            rest >> state >> parent;
            for (int i = 0; i < 9; ++i) rest >> skip;
            rest >> utime >> stime;
            procs.emplace_back(pid, pid_t(parent));
            cpu.push_back(double(utime + stime) / double(sysconf(_SC_CLK_TCK)));
        }
        closedir(d);
    }
    std::vector<pid_t> tree{getpid()};
    double total = 0;
    for (size_t i = 0; i < tree.size(); ++i)
        for (size_t j = 0; j < procs.size(); ++j)
            if (procs[j].second == tree[i]) {
                tree.push_back(procs[j].first);
                total += cpu[j];
            }
    return CpuSeconds() + total;
}

// Runs the event loop for ms milliseconds, sleeping while there is nothing
// to do (a loop of processEvents calls would keep a core busy of its own).
void Pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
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

// CPU seconds (of the whole process tree) per second of video of the main
// window with the local map page beside the video, shown or hidden.
double WithMap(const std::string& base, int seconds, bool shown) {
    double result = 0;
    CQuorvelPlayerDlg dlg;
    const spinetest::StartBoxCloser boxes(dlg);
    QTimer::singleShot(300, [&] {
        // The page loaded (its first paint done) before playing.
        QElapsedTimer t;
        t.start();
        while (!dlg.MapSide().Browser().DocumentReady() && t.elapsed() < 30000) Pump(50);
        if (!dlg.MapSide().Browser().DocumentReady()) std::fprintf(stderr, "map page not loaded\n");
        Pump(1000);
        if (!shown) dlg.MapSide().Browser().ShowWindow(SW_HIDE);
        dlg.Playback().OpenChosenFile(platform::Utf8ToU16(base + ".dvr"));
        Pump(1500);
        const double cpu0 = TreeCpuSeconds();
        const uint32_t t0 = qpplay::CopyFrameData().frameTime;
        Pump(seconds * 1000);
        const double cpu = TreeCpuSeconds() - cpu0;
        const uint32_t video = qpplay::CopyFrameData().frameTime - t0;
        result = video > 0 ? cpu / video : 0;
        dlg.PostMessage(WM_CLOSE);
    });
    dlg.DoModal();
    return result;
}

}  // namespace

// One measurement in this process: "window", "library", "map-shown" or
// "map-hidden"; prints the figure.
int Measure(int argc, char** argv, const std::string& mode, int seconds) {
    QApplication app(argc, argv);

    const bool map = mode.rfind("map-", 0) == 0;
    spinetest::ProgramFolder f =
        spinetest::MakeProgramFolder("play-bench", 0, {}, map ? "[UnitSetting]\r\nDefaultMapType=1\r\n" : "");
    if (map) {
        // The build's map pages (a page gets its bridge only from inside the
        // program folder).
        namespace fs = std::filesystem;
        fs::create_directories(f.folder + "/utilities/dep");
        for (const auto& e : fs::directory_iterator(std::string(QP_BIN_DIR) + "/utilities/dep"))
            fs::copy(e.path(), f.folder + "/utilities/dep/" + e.path().filename().string(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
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
    } else if (map) {
        figure = WithMap(base, seconds, mode == "map-shown");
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

// The map page shown against hidden, in interleaved pairs (which goes first
// alternates).
int MapPairs(const char* self, int pairs, int seconds) {
    std::vector<double> ratios, shownAll, hiddenAll;
    for (int r = 0; r < pairs; ++r) {
        double shown = 0, hidden = 0;
        if (r % 2 == 0) {
            shown = RunChild(self, "map-shown", seconds);
            hidden = RunChild(self, "map-hidden", seconds);
        } else {
            hidden = RunChild(self, "map-hidden", seconds);
            shown = RunChild(self, "map-shown", seconds);
        }
        const double ratio = hidden > 0 ? shown / hidden : 0;
        std::printf("pair %d: map shown %.3f, hidden %.3f CPU s per video s, ratio %.3f\n", r + 1, shown, hidden,
                    ratio);
        std::fflush(stdout);
        ratios.push_back(ratio);
        shownAll.push_back(shown);
        hiddenAll.push_back(hidden);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
    };
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("16 x D1 with the map page: shown %.3f, hidden %.3f CPU s per video s (medians); "
                "ratio min %.3f, median %.3f (goal <= 1.30); load average %.2f %.2f %.2f\n",
                median(shownAll), median(hiddenAll), *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                load[0], load[1], load[2]);
    return 0;
}

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc > 3 && std::string(argv[1]) == "--measure") return Measure(1, argv, argv[2], std::atoi(argv[3]));
    if (argc > 1 && std::string(argv[1]) == "map")
        return MapPairs(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, argc > 3 ? std::atoi(argv[3]) : 8);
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
