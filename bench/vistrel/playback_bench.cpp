// Playback benchmark: a 16-channel D1 recording with camera-like grain at
// about 1.5 Mbit/s a channel, played through the engine at speed 1 (the
// whole recording, so start-up is a small part), against decoding the same
// pictures alone with the same threads (sixteen, one per channel, plain
// libavcodec) measured in the same run. Ours and the reference run in turn
// over interleaved pairs; each pair's ratio compares CPU per picture. Two
// series: the engine's headless sinks, and the real display sink on a
// 1280 x 960 video window (offscreen, in software; on the X display in
// DISPLAY the overlay the program would take there, QP_VIDEO_OPENGL=1 or
// QP_VIDEO_SOFTWARE=1 choose). Then the time from a SEEK while
// playing to the first FrameProc.
//   vistrel_playback_bench [GOPs per run, default 20] [pairs, default 5]
//                          [headless|display: that series only]
#include <QApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/common/paired.h"
#include "platform/media/video_surface.h"
#include "player/display/media_out.h"
#include "player/vistrel/player_engine.h"
#include "tests/fixtures/fixtures.h"

namespace {

constexpr int kChannels = 16;
constexpr int kFramesPerGop = 25;
constexpr double kGoal = 1.3;

std::mutex m;
std::condition_variable cv;
int frameCount = 0;
int endCount = 0;
std::chrono::steady_clock::time_point lastFrame;

int closedCount = 0;

void OnStatus(int status, int) {
    std::lock_guard<std::mutex> l(m);
    if (status == PS_END_OF_SOURCE) ++endCount;
    if (status == PS_CLOSED) ++closedCount;
    cv.notify_all();
}

// Closes what is open and waits for the close before the engine is released.
void CloseAndRelease() {
    int before;
    {
        std::lock_guard<std::mutex> l(m);
        before = closedCount;
    }
    zPlayMSG(PLAYCMD_STOP_CLOSE, 0, 0, 0, nullptr);
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(30), [before] { return closedCount > before; });
    l.unlock();
    zRelease();
}
void OnFrame(uint32_t, const char*, const void*, const int32_t*, float, float, int, const void*, int,
             const void*, int, int, int, int, int, int) {
    std::lock_guard<std::mutex> l(m);
    ++frameCount;
    lastFrame = std::chrono::steady_clock::now();
    cv.notify_all();
}

// A display sink that counts the pictures drawn through the sink it wraps.
class Counting : public vistrel::DisplaySink {
public:
    explicit Counting(std::shared_ptr<vistrel::DisplaySink> inner) : inner_(std::move(inner)) {}
    bool Create(void* window) override { return inner_->Create(window); }
    void Release() override { inner_->Release(); }
    bool Draw(const vistrel::DisplayPicture& p) override {
        ++drawn;
        return inner_->Draw(p);
    }
    void SetCaption(int channel, const std::string& caption) override { inner_->SetCaption(channel, caption); }
    void SetOsd(bool on) override { inner_->SetOsd(on); }
    void Repaint() override { inner_->Repaint(); }
    bool Snapshot(const int32_t rect[4], uint32_t time, const std::string& path) override {
        return inner_->Snapshot(rect, time, path);
    }
    std::atomic<long> drawn{0};

private:
    std::shared_ptr<vistrel::DisplaySink> inner_;
};

// Plays the open recording from its start to its end at speed 1; the
// user-interface thread keeps painting meanwhile.
bool PlayToEnd() {
    {
        std::lock_guard<std::mutex> l(m);
        frameCount = 0;
        endCount = 0;
    }
    zPlayMSG(PLAYCMD_SEEK, 0, 0, 0, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m);
            if (cv.wait_for(l, std::chrono::milliseconds(5), [] { return endCount > 0; })) break;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    zPlayMSG(PLAYCMD_STOP, 0, 0, 0, nullptr);
    return true;
}

// Every picture of every channel, `gops` times over, decoded by plain
// libavcodec on one thread per channel.
bool DecodeAlone(const std::vector<std::vector<fixtures::Bytes>>& channels, int gops) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (const auto& units : channels) {
        threads.emplace_back([&units, gops, &ok] {
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
            AVCodecContext* ctx = avcodec_alloc_context3(codec);
            ctx->thread_count = 1;
            ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
            if (avcodec_open2(ctx, codec, nullptr) < 0) ok = false;
            AVPacket* pkt = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            for (int g = 0; g < gops; ++g) {
                for (const auto& u : units) {
                    av_new_packet(pkt, int(u.size()));
                    std::memcpy(pkt->data, u.data(), u.size());
                    avcodec_send_packet(ctx, pkt);
                    av_packet_unref(pkt);
                    while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
                }
            }
            av_frame_free(&frame);
            av_packet_free(&pkt);
            avcodec_free_context(&ctx);
        });
    }
    for (auto& t : threads) t.join();
    return ok;
}

// One series: ours and the reference in interleaved pairs; ours' CPU is
// scaled to the reference's picture count (at speed 1 the engine may pass
// over a late picture, which then costs nothing).
bool Series(const char* what, Counting& sink, const std::vector<std::vector<fixtures::Bytes>>& channels,
            int gops, int pairs) {
    const double reference = double(kChannels) * kFramesPerGop * gops;
    std::vector<long> drawn;
    auto ours = [&] {
        sink.drawn = 0;
        const bool ok = PlayToEnd();
        drawn.push_back(sink.drawn);
        return ok && sink.drawn > 0;
    };
    auto ref = [&] { return DecodeAlone(channels, gops); };
    qpbench::Pairs p = qpbench::RunPairs(pairs, nullptr, ours, ref);
    long least = drawn.empty() ? 0 : drawn[0];
    for (size_t i = 0; i < p.ours.size() && i < drawn.size(); ++i) {
        if (drawn[i] > 0) p.ours[i].cpu *= reference / double(drawn[i]);
        least = std::min(least, drawn[i]);
    }
    std::printf("%s: %.0f pictures a run; ours drew at least %ld of them\n", what, reference, least);
    return qpbench::Report(what, p, true, kGoal);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (!getenv("QT_QPA_PLATFORM") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int gops = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string only = argc > 3 ? argv[3] : "";
    QApplication app(argc, argv);

    const std::string dir = fixtures::TempDir("vistrel-bench");
    const std::string base = dir + "/d1x16";
    fixtures::RecordingOptions o;
    o.gops = gops;
    o.channels = kChannels;
    o.video.width = 704;
    o.video.height = 576;
    o.video.frames = o.video.gopSize = kFramesPerGop;
    o.video.noise = 6;
    o.video.bitRate = 1500000;
    std::printf("making %d GOPs of 16 x D1 (grain, 1.5 Mbit/s)...\n", gops);
    auto units = fixtures::MakeGops(o);
    if (units.empty() || fixtures::WritePair(base, units).empty()) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }
    // Every GOP carries the same encoded second of each channel.
    std::vector<std::vector<fixtures::Bytes>> channels;
    size_t bytes = 0;
    for (int c = 0; c < kChannels; ++c) {
        fixtures::EncodeOptions e = o.video;
        e.seed = o.video.seed + c;
        channels.push_back(fixtures::EncodeH264(e));
        for (const auto& u : channels.back()) bytes += u.size();
    }
    std::printf("video: %.2f Mbit/s a channel\n", double(bytes) * 8 / kChannels / 1e6);

    bool met = true;
    if (only != "display") {
        auto sink = std::make_shared<Counting>(std::make_shared<vistrel::HeadlessDisplay>());
        vistrel::Engine().SetDisplay(sink);
        zInit(nullptr, OnStatus, OnFrame, nullptr, nullptr, nullptr, nullptr);
        if (!zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0)) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        zSetDivStatus(5);  // all sixteen channels
        met = Series("16 x D1 speed 1, headless sinks", *sink, channels, gops, pairs) && met;
        CloseAndRelease();
    }
    QWidget window;
    window.resize(1280, 960);
    window.show();
    if (only != "headless") {
        auto sink = std::make_shared<Counting>(std::make_shared<display::WindowDisplaySink>());
        vistrel::Engine().SetDisplay(sink);
        zInit(&window, OnStatus, OnFrame, nullptr, nullptr, nullptr, nullptr);
        zDisplayOsd(true);
        if (!zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0)) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        zSetDivStatus(5);
        met = Series("16 x D1 speed 1, display sink", *sink, channels, gops, pairs) && met;
        auto surface = media::WindowSurface::ForWindow(&window);
        std::printf("display: %s overlay on Qt's %s platform (OpenGL renderer: %s)\n",
                    surface && surface->Accelerated() ? "OpenGL" : "software",
                    qPrintable(QGuiApplication::platformName()), media::OpenGlRenderer().c_str());

        // Seek while playing: command to the first FrameProc at the new place.
        zPlayMSG(PLAYCMD_SEEK, 0, 0, 0, nullptr);
        double total = 0;
        const int seeks = 5;
        for (int i = 0; i < seeks; ++i) {
            std::unique_lock<std::mutex> l(m);
            frameCount = 0;
            const auto t0 = std::chrono::steady_clock::now();
            l.unlock();
            zPlayMSG(PLAYCMD_SEEK, 0, 0, 0, nullptr);
            l.lock();
            while (frameCount == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
                l.unlock();
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                l.lock();
                cv.wait_for(l, std::chrono::milliseconds(5));
            }
            total += std::chrono::duration<double, std::milli>(lastFrame - t0).count();
        }
        std::printf("seek while playing to first FrameProc: %.0f ms average\n", total / seeks);
        CloseAndRelease();
    }
    std::filesystem::remove_all(dir);
    return met ? 0 : 2;
}
