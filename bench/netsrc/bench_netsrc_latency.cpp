// Live latency on loopback: the DVR's stream side sends GOPs (real H.264
// from the fixture library); the reader polls the live source as the
// player's reader thread does. Reported: the median and 95th percentile
// from the send to the reader holding the GOP, that latency as a share of
// the GOP's own duration, and as a ratio to a bare Trellan link carrying
// the same packets in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/gop_format.h"
#include "player/netsrc/live_net_src.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/stream_dvr.h"
#include "transport/trellan.h"

using Clock = std::chrono::steady_clock;
using qpsim::Bytes;

namespace {

constexpr int kGops = 60;
constexpr uint32_t kIntervalMs = 25;

std::mutex g_mu;
std::vector<Clock::time_point> g_sent;  // by GOP time offset
std::vector<double> g_bare;
std::atomic<int> g_bareSeen{0};
Clock::time_point g_bareSent;

int BareProc(int, int, char*, int, int event) {
    if (event == TCP_EVT_DATA) {
        g_bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - g_bareSent).count());
        ++g_bareSeen;
    }
    return 0;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
    fixtures::RecordingOptions o;
    o.gops = kGops;
    o.channels = 4;
    o.video.width = 352;
    o.video.height = 288;
    o.video.frames = 25;
    o.video.gopSize = 25;
    o.video.fps = 25;
    std::vector<Bytes> gops = fixtures::MakeGops(o);
    if (gops.size() != size_t(kGops)) {
        std::fprintf(stderr, "no fixture GOPs (libx264 missing?)\n");
        return 1;
    }
    const uint32_t firstTime = player::ReadLe32(gops[0].data() + 12);
    const double gopMs = 1000.0 * o.video.frames / o.video.fps;

    // Reference: the same stream-data packets over a bare Trellan link.
    const int listener = zInitTcp_S(0, &BareProc);
    sockaddr_in a{};
    zGetSockName(listener, &a);
    int err = 0;
    const int bare = zInitTcp_C("127.0.0.1", ntohs(a.sin_port), &BareProc, &err);
    for (const Bytes& g : gops) {
        const Bytes pk = qpsim::StreamDvr::StreamData(g);
        const int before = g_bareSeen.load();
        g_bareSent = Clock::now();
        zSend_S_Block(bare, reinterpret_cast<const char*>(pk.data()), int(pk.size()), &err);
        while (g_bareSeen.load() == before) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
    }
    zUninitTcp_C(bare);
    zUninitTcp_S(listener);

    // The live source.
    g_sent.assign(kGops, Clock::time_point{});
    qpsim::StreamDvr dvr;
    dvr.gops = gops;
    dvr.intervalMs = kIntervalMs;
    dvr.mangle = [&](Bytes& pk) {
        const uint32_t t = player::ReadLe32(pk.data() + 44 + 12) - firstTime;
        std::lock_guard<std::mutex> l(g_mu);
        if (t < g_sent.size()) g_sent[t] = Clock::now();
    };
    const uint16_t port = dvr.Listen();
    netsrc::LiveNetSrc src;
    src.SetPorts(port, 0);
    netsrc::NetPlayParam p{};
    std::snprintf(p.DvrAddress, sizeof p.DvrAddress, "127.0.0.1");
    p.ChannelCount = 4;
    p.ChannelMask = 0xF;
    p.VideoMode = 1;
    p.ClientKind = 1;
    const uint8_t mac[6] = {};
    if (src.Configure(p, nullptr, netsrc::LINK_DIRECT, mac, "BENCH", nullptr, 0) != 0 || src.Start() != 0) {
        std::fprintf(stderr, "live source did not start\n");
        return 1;
    }
    std::vector<uint8_t> buf(player::kRawGopBufferSize);
    std::vector<double> live;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (live.size() < size_t(kGops) && Clock::now() < deadline) {
        size_t len = 0;
        if (src.ReadGop(buf.data(), buf.size(), &len) != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const auto now = Clock::now();
        const uint32_t t = player::ReadLe32(buf.data() + 12) - firstTime;
        std::lock_guard<std::mutex> l(g_mu);
        if (t < g_sent.size()) live.push_back(std::chrono::duration<double, std::milli>(now - g_sent[t]).count());
    }
    // The stop is answered by the DVR: it ends on that answer, not on the
    // source's own wait for it.
    const auto stopStart = Clock::now();
    src.Stop();
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();

    const double liveMed = Percentile(live, 0.5), live95 = Percentile(live, 0.95);
    const double bareMed = Percentile(g_bare, 0.5);
    std::printf("GOPs: %zu of %d, %zu bytes each on average, GOP duration %.0f ms\n", live.size(), kGops,
                [&] { size_t s = 0; for (auto& g : gops) s += g.size(); return s / gops.size(); }(), gopMs);
    std::printf("live source: median %.3f ms, p95 %.3f ms\n", liveMed, live95);
    std::printf("bare transport: median %.3f ms\n", bareMed);
    std::printf("latency / GOP duration: %.5f\n", liveMed / gopMs);
    std::printf("latency / bare transport: %.2f\n", bareMed > 0 ? liveMed / bareMed : 0.0);
    std::printf("answered stop: %.3f ms, %.4f of the unanswered stop's wait (%u ms)\n", stopMs,
                stopMs / netsrc::kLiveStopWaitMs, netsrc::kLiveStopWaitMs);
    return live.size() == size_t(kGops) ? 0 : 1;
}
