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
// The local map page with cars driving on it at street level, on tiles of
// a loopback tile server of the bench's own, shown against hidden (the
// map's window hidden once the map is there) in interleaved pairs, in two
// scenes: the recording playing while its car drives north (the track
// grows, the map follows), and simulated DVRs driving with nothing played.
// The figure is the CPU of the program, of the web engine's processes it
// started and of the X server, per second of video or per second. Meant
// for a real X display (Xvfb with GLX), where the window is composed as on
// a screen. README.md gives the figures and where the time goes.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/library_table.h"
#include "app/main_dlg.h"
#include "appcore/app_config.h"
#include "bench/common/paired.h"
#include "bench/play_window/tile_server.h"
#include "linkproto/protocol.h"
#include "platform/browser/browser.h"
#include "platform/browser/browser_p.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "tests/fixtures/fixtures.h"
#include "tests/spine/program_folder.h"
#include "tests/spine/start_boxes.h"
#include "tools/sim/dvr_sim.h"

namespace {

// Street level: about 1.1 m a pixel at the recording's latitude.
constexpr int kStreetZoom = 17;
// The played car and the simulated ones drive 0.01' (about 18 m) a second.
constexpr int kDriveStep = 100; // 0.0001' from GOP to GOP
constexpr int kFleetCars = 16;
// Where the recording's GPS starts, in minutes north and east.
constexpr double kCentreLat = 22 * 60 + 32.1, kCentreLon = 114 * 60 + 3.5678;

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process and of every process below it (the web
// engine's zygote, renderer and graphics processes); `below`, when given,
// receives those of the processes below, by process id.
double TreeCpuSeconds(std::map<pid_t, double>* below = nullptr) {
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
                if (below) (*below)[procs[j].first] = cpu[j];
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

// CPU seconds of one process (0 when it is gone).
double ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) rest >> skip;
    long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The X server of DISPLAY (an Xvfb, Xorg or X process given ":n" on its
// command line); 0 when there is none to be found (offscreen).
pid_t DisplayServer() {
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':') return 0;
    std::string number = display;
    number = number.substr(0, number.find('.'));
    pid_t found = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
            std::vector<std::string> args;
            for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
            if (args.empty()) continue;
            const std::string exe = args[0].substr(args[0].rfind('/') + 1);
            if (exe != "Xvfb" && exe != "Xorg" && exe != "X") continue;
            if (std::find(args.begin() + 1, args.end(), number) != args.end()) found = pid;
        }
        closedir(d);
    }
    return found;
}

// Waits in the event loop until done() or the time is up.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        Pump(50);
    }
    return true;
}

// The page's own account of itself (markers, track, zoom).
QJsonObject PageState(CQuorvelPlayerDlg& dlg) {
    auto answer = std::make_shared<std::pair<bool, std::u16string>>(false, u"");
    CWebPage page = dlg.MapSide().MainPage();
    if (!page.InvokeScript(u"GetMapState", {}, [answer](bool ok, const std::u16string& v) {
            answer->first = true;
            if (ok) answer->second = v;
        }))
        return {};
    WaitUntil([&] { return answer->first; }, 10000);
    return QJsonDocument::fromJson(QString::fromStdU16String(answer->second).toUtf8()).object();
}

// Zooms the map in as the operator does, with the page's "+" button, up to
// street level.
bool ZoomToStreets(CQuorvelPlayerDlg& dlg) {
    const auto state = dlg.MapSide().Browser().State();
    for (int i = 0; i < 40; ++i) {
        if (PageState(dlg).value("zoom").toInt() >= kStreetZoom) return true;
        if (!state || !state->page) return false;
        state->page->runJavaScript("document.querySelector('.leaflet-control-zoom-in').click()");
        Pump(400);
    }
    return false;
}

// The whole screen, as the X server shows it (for a look at what was
// measured), into QP_BENCH_SHOTS when that names a folder.
void Screenshot(const std::string& name) {
    const char* dir = std::getenv("QP_BENCH_SHOTS");
    if (!dir || !*dir || !QGuiApplication::primaryScreen()) return;
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// "2232.1000N" / "11403.5678E" from minutes north / east of 0.
std::string PositionText(double minutes, bool longitude) {
    const char hemi = longitude ? (minutes < 0 ? 'W' : 'E') : (minutes < 0 ? 'S' : 'N');
    const double m = std::fabs(minutes);
    const int deg = int(m / 60);
    char buf[32];
    std::snprintf(buf, sizeof buf, longitude ? "%03d%07.4f%c" : "%02d%07.4f%c", deg, m - deg * 60.0, hemi);
    return buf;
}

// Simulated DVRs in a grid round the recording's place, each reporting once
// a second 0.01' (about 17 m, 60 km/h) further east or west, row by row,
// turning back every 8 reports (so that they stay in the map's view).
class DrivingFleet {
public:
    explicit DrivingFleet(int cars) {
        for (int i = 0; i < cars; ++i) {
            qpsim::DvrConfig c;
            char id[16];
            std::snprintf(id, sizeof id, "BUS%02d", i + 1);
            c.carId = id;
            c.mac[4] = 0x70;
            c.mac[5] = uint8_t(i + 1);
            c.account = "accBench";
            c.password = "pwBench";
            // The first car logs in first and is where the map opens: the
            // middle of the grid.
            const int row = i == 0 ? 2 : (i - 1) % 4, col = i == 0 ? 2 : ((i - 1) / 4) % 4;
            cars_.push_back({std::make_unique<qpsim::DvrSim>(c), kCentreLat + (2 - row) * 0.03,
                             kCentreLon + (col - 2) * 0.03, row % 2 == 0 ? 0.01 : -0.01});
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~DrivingFleet() {
        stop_ = true;
        thread_.join();
    }
    int LoggedIn() const { return loggedIn_.load(); }

private:
    struct Car {
        std::unique_ptr<qpsim::DvrSim> sim;
        double lat, lon, step;
    };
    void Run() {
        for (Car& c : cars_) {
            c.sim->SetPosition(PositionText(c.lon, true), PositionText(c.lat, false), 60);
            if (stop_ || c.sim->Login() != linkproto::ACK_OK) continue;
            c.sim->SendStatus();
            ++loggedIn_;
        }
        const auto every = std::chrono::milliseconds(1000 / std::max<size_t>(1, cars_.size()));
        for (int report = 1; !stop_; ++report)
            for (Car& c : cars_) {
                if (stop_) break;
                if (report % 8 == 0) c.step = -c.step;
                c.lon += c.step;
                c.sim->SetPosition(PositionText(c.lon, true), PositionText(c.lat, false), 60);
                c.sim->SendStatus();
                std::this_thread::sleep_for(every);
            }
    }
    std::vector<Car> cars_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> loggedIn_{0};
};

// One run with the local map page at street level, its window shown or
// hidden once the map is there. Scene "play": the 16-channel recording
// plays, its car driving north (the track grows and the map follows);
// CPU seconds per second of video. Scene "fleet": nothing plays, simulated
// DVRs drive (their markers move); CPU seconds per second. The CPU is that
// of the program, the web engine's processes and the X server.
struct MapFigure {
    double perSecond = 0, xServerPerSecond = 0;
};
MapFigure WithMap(const std::string& base, const std::string& scene, int seconds, bool shown) {
    MapFigure figure;
    CQuorvelPlayerDlg dlg;
    const spinetest::StartBoxCloser boxes(dlg);
    const std::string name = "map-" + scene + (shown ? "-shown" : "-hidden");
    QTimer::singleShot(300, [&] {
        auto fail = [&](const char* what) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), what);
            dlg.PostMessage(WM_CLOSE);
        };
        if (!WaitUntil([&] { return dlg.MapSide().MapReadyFlag == 1; }, 60000))
            return fail("map page not ready");
        std::unique_ptr<DrivingFleet> fleet;
        if (scene == "play") {
            dlg.Playback().OpenChosenFile(platform::Utf8ToU16(base + ".dvr"));
            if (!WaitUntil(
                    [&] {
                        return !PageState(dlg).value("track").toObject().value("points").toArray().isEmpty();
                    },
                    30000))
                return fail("no track point");
        } else {
            if (!spinetest::WaitForPort(linkproto::kLoginPort, 30000)) return fail("no link server");
            fleet = std::make_unique<DrivingFleet>(kFleetCars);
            if (!WaitUntil([&] { return PageState(dlg).value("markers").toArray().size() >= kFleetCars; },
                           60000))
                return fail("not every car on the map");
        }
        if (!ZoomToStreets(dlg)) return fail("no street-level zoom");
        Pump(1500);
        if (!shown) dlg.MapSide().Browser().ShowWindow(SW_HIDE);
        Pump(1000);
        const QJsonObject before = PageState(dlg);
        if (shown) Screenshot(name + "-start");
        const pid_t x = DisplayServer();
        std::map<pid_t, double> engine0, engine1;
        const double own0 = CpuSeconds();
        const double cpu0 = TreeCpuSeconds(&engine0), x0 = x ? ProcessCpu(x) : 0;
        const uint32_t t0 = qpplay::CopyFrameData().frameTime;
        QElapsedTimer wall;
        wall.start();
        Pump(seconds * 1000);
        const double xCpu = x ? ProcessCpu(x) - x0 : 0;
        const double cpu = TreeCpuSeconds(&engine1) - cpu0 + xCpu;
        const double own = CpuSeconds() - own0;
        double engine = 0;
        for (const auto& [pid, c] : engine1) engine += c - (engine0.count(pid) ? engine0[pid] : 0);
        const double elapsed = double(wall.elapsed()) / 1000;
        const uint32_t video = qpplay::CopyFrameData().frameTime - t0;
        if (shown) Screenshot(name + "-end");
        const QJsonObject after = PageState(dlg);
        const double per = scene == "play" ? double(video) : elapsed;
        if (per > 0) figure = {cpu / per, xCpu / per};
        const QJsonArray c0 = before.value("center").toArray(), c1 = after.value("center").toArray();
        std::fprintf(
            stderr, "%s: CPU s of the program %.2f, of %zu web engine processes %.2f, of the X server %.2f\n",
            name.c_str(), own, engine1.size(), engine, xCpu);
        std::fprintf(
            stderr,
            "%s: zoom %d, %lld markers, %lld track points, centre moved %.5f deg, X server %s, "
            "%.1f s, %u s of video, tiles \"%s\"\n",
            name.c_str(), after.value("zoom").toInt(),
            static_cast<long long>(after.value("markers").toArray().size()),
            static_cast<long long>(after.value("track").toObject().value("points").toArray().size()),
            std::hypot(c1.at(0).toDouble() - c0.at(0).toDouble(), c1.at(1).toDouble() - c0.at(1).toDouble()),
            x ? "counted" : "not found", elapsed, video,
            after.value("tiles").toString().toUtf8().constData());
        dlg.PostMessage(WM_CLOSE);
    });
    dlg.DoModal();
    return figure;
}
}  // namespace

// One measurement in this process: "window", "library" or
// "map-<play|fleet>-<shown|hidden>" (with the tile address); prints the
// figure (and for the map, the X server's part of it).
int Measure(int argc, char** argv, const std::string& mode, int seconds, const std::string& tiles) {
    QApplication app(argc, argv);

    const bool map = mode.rfind("map-", 0) == 0;
    std::string ini;
    if (map) ini = "[UnitSetting]\r\nDefaultMapType=1\r\n[Address]\r\nMapTileUrl=" + tiles + "\r\n";
    spinetest::ProgramFolder f = spinetest::MakeProgramFolder("play-bench", 0, {}, ini);
    if (map) {
        // The build's map pages (a page gets its bridge only from inside the
        // program folder) and the fleet's account.
        namespace fs = std::filesystem;
        fs::create_directories(f.folder + "/utilities/dep");
        for (const auto& e : fs::directory_iterator(std::string(QP_BIN_DIR) + "/utilities/dep"))
            fs::copy(e.path(), f.folder + "/utilities/dep/" + e.path().filename().string(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary)
            << "[GISGroup]\r\nGroupNum=1\r\n[GISGID_0]\r\nGroupName=bench\r\nGisID=3\r\nGisACC=accBench\r\n"
               "GisPW=pwBench\r\n";
    }
    fixtures::RecordingOptions rec;
    rec.channels = 16;
    rec.gops = seconds * 2 + (map ? 40 : 10); // the map is zoomed in while it plays
    rec.video.width = 704;
    rec.video.height = 576;
    rec.entryEvery = 1;
    rec.gpsStepPerGop = kDriveStep;
    const std::string base = f.root + "/CAR-0001";
    if (fixtures::MakeRecording(base, rec).empty()) return 1;

    setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
    setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
    platform::SetProgramFolder(f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();

    if (map) {
        const size_t dash = mode.rfind('-');
        const MapFigure m =
            WithMap(base, mode.substr(4, dash - 4), seconds, mode.substr(dash + 1) == "shown");
        std::filesystem::remove_all(f.root);
        std::printf("%.4f %.4f\n", m.perSecond, m.xServerPerSecond);
        return 0;
    }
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

// Runs one measurement in a process of its own; its last line's figures.
std::vector<double> RunChild(const char* self, const std::string& mode, int seconds,
                             const std::string& tiles = "-") {
    const bool verbose = getenv("QP_BENCH_VERBOSE") != nullptr;
    const std::string command = std::string(self) + " --measure " + mode + " " + std::to_string(seconds) +
                                " '" + tiles + "'" + (verbose ? "" : " 2>/dev/null");
    std::vector<double> v;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return v;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        v.clear();
        std::istringstream in(line);
        for (double d; in >> d;) v.push_back(d);
    }
    pclose(p);
    return v;
}

// The map page shown against hidden, in interleaved pairs (which goes first
// alternates), for each scene.
int MapPairs(const char* self, int pairs, int seconds) {
    // The tiles are drawn here, outside the measured processes.
    static int argc = 3;
    static char a0[] = "play_window_bench", a1[] = "-platform", a2[] = "offscreen";
    static char* argv[] = {a0, a1, a2, nullptr};
    QGuiApplication app(argc, argv);
    qpbench::TileServer tiles;
    if (!tiles.Start()) {
        std::fprintf(stderr, "no loopback port for the tiles\n");
        return 1;
    }
    struct Scene {
        const char* name;
        const char* unit;
        std::vector<double> ratios, shown, hidden, xShown, xHidden;
    };
    Scene scenes[] = {{"play", "CPU s per video s", {}, {}, {}, {}, {}},
                      {"fleet", "CPU s per s", {}, {}, {}, {}, {}}};
    for (int r = 0; r < pairs; ++r)
        for (Scene& s : scenes) {
            // QP_BENCH_SCENE=play or fleet runs that scene alone.
            if (const char* only = getenv("QP_BENCH_SCENE"); only && *only && std::string(only) != s.name)
                continue;
            std::vector<double> shown, hidden;
            const std::string mode = std::string("map-") + s.name;
            if (r % 2 == 0) {
                shown = RunChild(self, mode + "-shown", seconds, tiles.UrlTemplate());
                hidden = RunChild(self, mode + "-hidden", seconds, tiles.UrlTemplate());
            } else {
                hidden = RunChild(self, mode + "-hidden", seconds, tiles.UrlTemplate());
                shown = RunChild(self, mode + "-shown", seconds, tiles.UrlTemplate());
            }
            if (shown.size() < 2 || hidden.size() < 2 || shown[0] <= 0 || hidden[0] <= 0) {
                std::printf("pair %d, %s: a run failed (QP_BENCH_VERBOSE=1 shows why)\n", r + 1, s.name);
                continue;
            }
            double load[3] = {0, 0, 0};
            getloadavg(load, 3);
            s.ratios.push_back(shown[0] / hidden[0]);
            s.shown.push_back(shown[0]);
            s.hidden.push_back(hidden[0]);
            s.xShown.push_back(shown[1]);
            s.xHidden.push_back(hidden[1]);
            std::printf(
                "pair %d, %s: map shown %.3f (X server %.3f), hidden %.3f (X server %.3f) %s, ratio %.3f; "
                "load %.1f\n",
                r + 1, s.name, shown[0], shown[1], hidden[0], hidden[1], s.unit, s.ratios.back(), load[0]);
            std::fflush(stdout);
        }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    for (const Scene& s : scenes) {
        if (s.ratios.empty()) continue;
        std::printf(
            "%s at zoom %d with tiles: shown %.3f (X server %.3f), hidden %.3f (X server %.3f) %s "
            "(medians); ratio min %.3f, median %.3f (goal <= 1.30)\n",
            s.name, kStreetZoom, qpbench::Median(s.shown), qpbench::Median(s.xShown),
            qpbench::Median(s.hidden), qpbench::Median(s.xHidden), s.unit,
            *std::min_element(s.ratios.begin(), s.ratios.end()), qpbench::Median(s.ratios));
    }
    std::printf("%ld tiles served; load average %.2f %.2f %.2f\n", tiles.Served(), load[0], load[1], load[2]);
    return 0;
}

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc > 4 && std::string(argv[1]) == "--measure")
        return Measure(1, argv, argv[2], std::atoi(argv[3]), argv[4]);
    if (argc > 1 && std::string(argv[1]) == "map")
        return MapPairs(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, argc > 3 ? std::atoi(argv[3]) : 8);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 8;
    double window = 0, alone = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::vector<double> w = RunChild(argv[0], "window", seconds);
        const std::vector<double> a = RunChild(argv[0], "library", seconds);
        const double wv = w.empty() ? 0 : w[0], av = a.empty() ? 0 : a[0];
        std::printf("round %d: window %.3f, library alone %.3f CPU s per video s\n", r + 1, wv, av);
        window += wv;
        alone += av;
    }
    std::printf("16 x D1: main window %.3f, library alone %.3f CPU s per video s, ratio %.3f (goal <= 1.10)\n",
                window / rounds, alone / rounds, alone > 0 ? window / alone : 0.0);
    return 0;
}
