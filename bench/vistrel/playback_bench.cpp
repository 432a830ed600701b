// Playback benchmark: a 16-channel D1 recording played through the engine
// at normal speed and in fast forward, against plain libavcodec decoding of
// the same frames measured in the same run (CPU time per GOP and ratio),
// and the time from a SEEK while playing to the first FrameProc.
//   playback_bench [gops]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "player/vistrel/player_engine.h"
#include "tests/fixtures/fixtures.h"

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::mutex m;
std::condition_variable cv;
int frameCount = 0;
int endCount = 0;
std::chrono::steady_clock::time_point lastFrame;

void OnStatus(int status, int) {
    std::lock_guard<std::mutex> l(m);
    if (status == PS_END_OF_SOURCE) ++endCount;
    cv.notify_all();
}
void OnFrame(uint32_t, const char*, const void*, const int32_t*, float, float, int, const void*, int,
             const void*, int, int, int, int, int, int) {
    std::lock_guard<std::mutex> l(m);
    ++frameCount;
    lastFrame = std::chrono::steady_clock::now();
    cv.notify_all();
}

// Plays the open recording from the start at `level` (0 normal) to its end;
// returns the CPU seconds spent and the GOPs shown.
std::pair<double, int> PlayToEnd(int level) {
    {
        std::lock_guard<std::mutex> l(m);
        frameCount = 0;
        endCount = 0;
    }
    const double cpu0 = CpuSeconds();
    zPlayMSG(PLAYCMD_SEEK, 0, 0, 0, nullptr);
    if (level > 0) zPlayMSG(PLAYCMD_FF, level, 0, 0, nullptr);
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::minutes(5), [] { return endCount > 0; });
    const double cpu = CpuSeconds() - cpu0;
    const int gops = frameCount;
    l.unlock();
    zPlayMSG(PLAYCMD_STOP, 0, 0, 0, nullptr);
    return {cpu, gops};
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const int gops = argc > 1 ? std::atoi(argv[1]) : 6;
    const std::string base = fixtures::TempDir("vistrel-bench") + "/d1x16";
    fixtures::RecordingOptions o;
    o.gops = gops;
    o.channels = 16;
    o.video.width = 704;
    o.video.height = 576;
    o.video.frames = o.video.gopSize = 25;
    std::printf("making %d GOPs of 16 x D1...\n", gops);
    auto units = fixtures::MakeGops(o);
    if (units.empty() || fixtures::WritePair(base, units).empty()) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }

    // Reference: every frame of every channel of every GOP through a plain
    // libavcodec decoder per channel.
    std::vector<std::vector<fixtures::Bytes>> channels;
    for (int c = 0; c < 16; ++c) {
        fixtures::EncodeOptions e = o.video;
        e.seed = c;
        channels.push_back(fixtures::EncodeH264(e));
    }
    const double ref0 = CpuSeconds();
    for (int c = 0; c < 16; ++c) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (int g = 0; g < gops; ++g) {
            for (auto& u : channels[size_t(c)]) {
                av_new_packet(pkt, int(u.size()));
                std::memcpy(pkt->data, u.data(), u.size());
                avcodec_send_packet(ctx, pkt);
                av_packet_unref(pkt);
                while (avcodec_receive_frame(ctx, frame) == 0) {}
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    const double refPerGop = (CpuSeconds() - ref0) / gops;

    zInit(nullptr, OnStatus, OnFrame, nullptr, nullptr, nullptr, nullptr);
    if (!zOpen(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0)) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    zSetDivStatus(5);  // all sixteen channels
    auto [cpu1, shown1] = PlayToEnd(0);
    auto [cpuFF, shownFF] = PlayToEnd(3);
    std::printf("plain FFmpeg decode: %.1f ms CPU per GOP (16 x 25 frames)\n", refPerGop * 1e3);
    if (shown1 > 0)
        std::printf("engine, speed 1:     %.1f ms CPU per GOP (%d GOPs)  ratio %.2f\n", cpu1 / shown1 * 1e3,
                    shown1, cpu1 / shown1 / refPerGop);
    if (shownFF > 0)
        std::printf("engine, FF level 3:  %.1f ms CPU per GOP (%d GOPs)  ratio %.2f\n", cpuFF / shownFF * 1e3,
                    shownFF, cpuFF / shownFF / refPerGop);

    // Seek while playing: command to the first FrameProc at the new place.
    zPlayMSG(PLAYCMD_SEEK, 0, 0, 0, nullptr);
    {
        std::unique_lock<std::mutex> l(m);
        frameCount = 0;
        cv.wait_for(l, std::chrono::seconds(30), [] { return frameCount > 0; });
    }
    double total = 0;
    const int seeks = 5;
    for (int i = 0; i < seeks; ++i) {
        std::unique_lock<std::mutex> l(m);
        frameCount = 0;
        const auto t0 = std::chrono::steady_clock::now();
        l.unlock();
        zPlayMSG(PLAYCMD_SEEK, 0, 0, 0, nullptr);
        l.lock();
        cv.wait_for(l, std::chrono::seconds(30), [] { return frameCount > 0; });
        total += std::chrono::duration<double, std::milli>(lastFrame - t0).count();
    }
    std::printf("seek while playing to first FrameProc: %.0f ms average\n", total / seeks);
    zPlayMSG(PLAYCMD_STOP_CLOSE, 0, 0, 0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    zRelease();
    return 0;
}
