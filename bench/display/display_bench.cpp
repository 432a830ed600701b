// Display benchmark: sixteen D1 channels (704 x 576, camera-like grain at
// about 1.5 Mbit/s) decoded by sixteen workers, once decoding and drawing
// each picture through the real display sink into its cell of a 16-cell
// video window (1280 x 960, offscreen unless a display is set, captions
// on, the user-interface thread painting meanwhile; on an X display the
// overlay the program would take there, QP_VIDEO_OPENGL=1 or
// QP_VIDEO_SOFTWARE=1 choose), and once decoding the
// same pictures alone with the same threads and decoders. Ours and the
// reference run in turn over interleaved pairs; the ratio is CPU (all
// threads) of ours over the reference, so the drawing's cost is what lies
// above 1.
//   display_bench [seconds of video per run, default 4] [pairs, default 5]
#include <QApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/paired.h"
#include "media/codec/h264_dec.h"
#include "platform/media/video_surface.h"
#include "player/display/media_out.h"
#include "tests/fixtures/fixtures.h"

namespace {

using Units = std::vector<fixtures::Bytes>;
constexpr double kGoal = 1.3;

bool RunChannels(const std::vector<Units>& channels, int repeats, display::WindowDisplaySink* sink) {
    std::atomic<int> finished{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int c = 0; c < 16; ++c) {
        workers.emplace_back([&, c] {
            codec::CH264Dec dec;
            if (!dec.Open()) ok = false;
            int frame = 0;
            for (int r = 0; r < repeats; ++r) {
                for (const auto& unit : channels[size_t(c)]) {
                    codec::PictureView v;
                    if (!dec.DecodeView(unit.data(), int(unit.size()), v)) {
                        ok = false;
                        continue;
                    }
                    if (sink == nullptr) continue;
                    vistrel::DisplayPicture p;
                    p.channel = c;
                    p.cell = c;
                    p.cells = 16;
                    p.frame = frame++;
                    p.width = v.width;
                    p.height = v.height;
                    for (int k = 0; k < 3; ++k) {
                        p.planes[k] = v.plane[k];
                        p.pitches[k] = v.pitch[k];
                    }
                    if (!sink->Draw(p)) ok = false;
                }
            }
            ++finished;
        });
    }
    // The user-interface thread paints while the workers run.
    while (finished < 16) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : workers) t.join();
    QApplication::processEvents();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    const int pairs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    QApplication app(argc, argv);

    std::vector<Units> channels;
    size_t bytes = 0;
    for (int c = 0; c < 16; ++c) {
        fixtures::EncodeOptions o;
        o.width = 704;
        o.height = 576;
        o.frames = 25;
        o.gopSize = 25;
        o.seed = c;
        o.noise = 6;
        o.bitRate = 1500000;
        channels.push_back(fixtures::EncodeH264(o));
        if (channels.back().empty()) {
            std::fprintf(stderr, "no H.264 encoder\n");
            return 1;
        }
        for (const auto& u : channels.back()) bytes += u.size();
    }

    QWidget window;
    window.resize(1280, 960);
    window.show();
    display::WindowDisplaySink sink;
    if (!sink.Create(&window)) {
        std::fprintf(stderr, "display not created\n");
        return 1;
    }
    sink.SetOsd(true);
    for (int c = 0; c < 16; ++c) sink.SetCaption(c, "CH" + std::to_string(c + 1) + " D1-P @25 fps");

    RunChannels(channels, 1, &sink);  // warm-up
    auto surface = media::WindowSurface::ForWindow(&window);
    std::printf("display: %s overlay on Qt's %s platform (OpenGL renderer: %s)\n",
                surface && surface->Accelerated() ? "OpenGL" : "software",
                qPrintable(QGuiApplication::platformName()), media::OpenGlRenderer().c_str());
    std::printf("16 x D1 (%.2f Mbit/s a channel), %d s of video a run (%d pictures)\n",
                double(bytes) * 8 / 16 / 1e6, seconds, 16 * 25 * seconds);
    const qpbench::Pairs p = qpbench::RunPairs(
        pairs, nullptr, [&] { return RunChannels(channels, seconds, &sink); },
        [&] { return RunChannels(channels, seconds, nullptr); });
    const bool cpu = qpbench::Report("decode and display / decode alone", p, true, kGoal);
    qpbench::Report("decode and display / decode alone", p, false, kGoal);
    return cpu ? 0 : 2;
}
