// Sixteen D1 channels (704 x 576, 25 frames a second) decoded by sixteen
// workers, once decoding alone and once decoding and drawing each picture
// into its cell of a 16-cell video window (1280 x 960, offscreen unless a
// display is set). Prints both times and their ratio; the drawing's cost
// is the ratio above 1.
//
//   display_bench [seconds of video, default 4]
#include <QApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/codec/h264_dec.h"
#include "player/display/video_display.h"
#include "tests/fixtures/fixtures.h"

namespace {

using Units = std::vector<fixtures::Bytes>;

double RunChannels(const std::vector<Units>& channels, int repeats, display::VideoDisplay* shown) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int c = 0; c < 16; ++c) {
        workers.emplace_back([&, c] {
            codec::CH264Dec dec;
            if (!dec.Open()) std::abort();
            std::vector<uint8_t> picture(codec::kMaxPictureBytes);
            for (int r = 0; r < repeats; ++r) {
                for (const auto& unit : channels[size_t(c)]) {
                    int size = 0, w = 0, h = 0;
                    if (!dec.DecodeFrame(unit.data(), int(unit.size()), picture.data(), &size, &w, &h)) continue;
                    if (shown) shown->Render(16, c, picture.data(), w, h, c);
                }
            }
            dec.Close();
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
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    QApplication app(argc, argv);

    std::vector<Units> channels;
    for (int c = 0; c < 16; ++c) {
        fixtures::EncodeOptions o;
        o.width = 704;
        o.height = 576;
        o.frames = 25;
        o.gopSize = 25;
        o.seed = c;
        channels.push_back(fixtures::EncodeH264(o));
        if (channels.back().empty()) {
            std::fprintf(stderr, "no H.264 encoder\n");
            return 1;
        }
    }

    QWidget window;
    window.resize(1280, 960);
    window.show();
    display::VideoDisplay shown;
    if (!shown.Create(&window, -1)) {
        std::fprintf(stderr, "display not created\n");
        return 1;
    }

    RunChannels(channels, 1, nullptr);  // warm-up
    const double decode = RunChannels(channels, seconds, nullptr);
    const double drawn = RunChannels(channels, seconds, &shown);
    const double frames = 16.0 * 25.0 * seconds;
    std::printf("16 x D1, %d s of video (%.0f pictures)\n", seconds, frames);
    std::printf("decode alone:        %.3f s (%.0f pictures/s)\n", decode, frames / decode);
    std::printf("decode and display:  %.3f s (%.0f pictures/s)\n", drawn, frames / drawn);
    std::printf("ratio display/decode: %.2f\n", drawn / decode);
    return 0;
}
