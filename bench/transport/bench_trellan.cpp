// Throughput of Trellan on loopback against bare non-blocking TCP doing the
// same work with the same threads, run in interleaved pairs.
//
// The work: L links; S sender threads each feed their share of the links
// with framed packets (8-byte head + payload); R receiver threads read the
// links and hand every packet over whole (contiguous) to a counter.
//   Trellan: senders call zSend_S_Block round the links they feed; the
//            transport's pool has R threads (TRELLAN_THREADS) and delivers
//            each packet to a callback.
//   Bare:    each sender writes non-blocking to whichever of its links has
//            room (epoll); each receiver reads whichever of its links has
//            data (epoll) into a buffer of the packet's size, parses the
//            head and counts the packet when it is whole.
// Both move the same bytes; each figure is Trellan's throughput over the
// bare one's, per pair, with the minimum and median over the pairs, for
// 64-byte, 1 KiB, 64 KiB and 1 MiB packets. Next to it: process CPU per
// packet of each side.
//
// First, with no link open, the bench counts how often the transport's
// threads wake up over a few idle seconds (context switches of the threads
// named trellan-*, from /proc): an idle transport should not wake at all.
//
//   bench_trellan [links=16] [MiB per run=2048] [pairs=5] [senders=links] [receivers=4]
//                 [packets per run=1000000] [idle seconds=5]
// A run moves MiB per run, or packets per run if that is less.
#include "transport/trellan.h"
#include "bench/common/paired.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    int links = 16;
    uint64_t bytesPerRun = 2048ull << 20;
    int pairs = 5;
    int senders = 16;
    int receivers = 4;
    uint64_t packetsPerRun = 1000000;
    int idleSeconds = 5;
};

struct Run {
    double wall = 0, cpu = 0;
};

// ---- Trellan --------------------------------------------------------------------------

std::atomic<uint64_t> g_packets{0};

int CountProc(int, int, char* data, int length, int event) {
    if (event == TCP_EVT_DATA && data && length > 0) g_packets.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

Run RunTrellan(const Config& cfg, size_t size, uint64_t perLink) {
    g_packets = 0;
    int l = zInitTcp_S(0, CountProc);
    sockaddr_in a{};
    zGetSockName(l, &a);
    std::vector<int> cs;
    for (int i = 0; i < cfg.links; ++i) {
        int err = 0;
        cs.push_back(zInitTcp_C("127.0.0.1", ntohs(a.sin_port), CountProc, &err));
    }
    std::vector<char> payload(size, 'x');
    const uint64_t total = perLink * uint64_t(cfg.links);
    const double c0 = qpbench::ProcessCpuSeconds();
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < cfg.senders; ++t)
        ts.emplace_back([&, t] {
            for (uint64_t k = 0; k < perLink; ++k)
                for (int i = t; i < cfg.links; i += cfg.senders) {
                    int err = 0;
                    zSend_S_Block(cs[size_t(i)], payload.data(), int(size), &err);
                }
        });
    for (auto& t : ts) t.join();
    while (g_packets.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = qpbench::ProcessCpuSeconds() - c0;
    for (int c : cs) zUninitTcp_C(c);
    zUninitTcp_S(l);
    return r;
}

// ---- bare non-blocking TCP ----------------------------------------------------------------

void PutU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

struct RecvLink {
    int fd = -1;
    std::vector<char> head = std::vector<char>(8);
    size_t headGot = 0;
    std::vector<char> body;
    size_t need = 0, got = 0;
    uint64_t packets = 0;
};

struct SendLink {
    int fd = -1;
    uint64_t left = 0;  // packets still to send
    size_t off = 0;     // bytes of the current framed packet sent
};

Run RunBare(const Config& cfg, size_t size, uint64_t perLink) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<SendLink> out(size_t(cfg.links));
    std::vector<RecvLink> in(size_t(cfg.links));
    int one = 1;
    for (int i = 0; i < cfg.links; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int s = accept(lfd, nullptr, nullptr);
        for (int fd : {c, s}) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        out[size_t(i)].fd = c;
        out[size_t(i)].left = perLink;
        in[size_t(i)].fd = s;
    }
    // One framed packet, sent again and again (as Trellan sends the same
    // caller's buffer).
    std::vector<char> framed(size + 8, 'x');
    PutU32(framed.data(), TRELLAN_FRAME_MAGIC);
    PutU32(framed.data() + 4, uint32_t(size));

    const double c0 = qpbench::ProcessCpuSeconds();
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < cfg.senders; ++t)
        ts.emplace_back([&, t] {
            int ep = epoll_create1(0);
            int open = 0;
            for (int i = t; i < cfg.links; i += cfg.senders) {
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.u32 = uint32_t(i);
                epoll_ctl(ep, EPOLL_CTL_ADD, out[size_t(i)].fd, &ev);
                ++open;
            }
            epoll_event evs[64];
            while (open > 0) {
                int n = epoll_wait(ep, evs, 64, 1000);
                for (int e = 0; e < n; ++e) {
                    SendLink& sl = out[evs[e].data.u32];
                    while (sl.left > 0) {
                        ssize_t w = send(sl.fd, framed.data() + sl.off, framed.size() - sl.off, MSG_NOSIGNAL);
                        if (w <= 0) break;
                        sl.off += size_t(w);
                        if (sl.off == framed.size()) {
                            sl.off = 0;
                            --sl.left;
                        }
                    }
                    if (sl.left == 0) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, sl.fd, nullptr);
                        --open;
                    }
                }
            }
            close(ep);
        });
    for (int t = 0; t < cfg.receivers; ++t)
        ts.emplace_back([&, t] {
            int ep = epoll_create1(0);
            int open = 0;
            for (int i = t; i < cfg.links; i += cfg.receivers) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = uint32_t(i);
                epoll_ctl(ep, EPOLL_CTL_ADD, in[size_t(i)].fd, &ev);
                in[size_t(i)].body.resize(size);
                ++open;
            }
            epoll_event evs[64];
            while (open > 0) {
                int n = epoll_wait(ep, evs, 64, 1000);
                for (int e = 0; e < n; ++e) {
                    RecvLink& rl = in[evs[e].data.u32];
                    for (;;) {
                        ssize_t r;
                        if (rl.headGot < 8) {
                            r = recv(rl.fd, rl.head.data() + rl.headGot, 8 - rl.headGot, 0);
                            if (r <= 0) break;
                            rl.headGot += size_t(r);
                            if (rl.headGot == 8) {
                                uint32_t n32;
                                std::memcpy(&n32, rl.head.data() + 4, 4);
                                rl.need = n32;
                                rl.got = 0;
                            }
                            continue;
                        }
                        r = recv(rl.fd, rl.body.data() + rl.got, rl.need - rl.got, 0);
                        if (r <= 0) break;
                        rl.got += size_t(r);
                        if (rl.got == rl.need) {
                            ++rl.packets;
                            rl.headGot = 0;
                        }
                    }
                    if (rl.packets == perLink) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, rl.fd, nullptr);
                        --open;
                    }
                }
            }
            close(ep);
        });
    for (auto& t : ts) t.join();
    Run res;
    res.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    res.cpu = qpbench::ProcessCpuSeconds() - c0;
    for (auto& s : out) close(s.fd);
    for (auto& r : in) close(r.fd);
    close(lfd);
    return res;
}

// ---- idle wake-ups ------------------------------------------------------------------------

// Context switches (voluntary + involuntary) so far of this process's
// threads whose name starts with `prefix`, summed per thread name.
std::vector<std::pair<std::string, uint64_t>> SwitchesByName(const std::string& prefix) {
    std::vector<std::pair<std::string, uint64_t>> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::ifstream(dir + "/comm") >> name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::ifstream st(dir + "/status");
        uint64_t n = 0;
        for (std::string line; std::getline(st, line);)
            if (line.find("ctxt_switches:") != std::string::npos) n += std::stoull(line.substr(line.find(':') + 1));
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
        if (it == out.end()) out.emplace_back(name, n);
        else it->second += n;
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Starts the transport, opens and closes one listener, then counts the
// wake-ups of its threads over `seconds` with nothing open.
bool MeasureIdle(int seconds) {
    const int l = zInitTcp_S(0, CountProc);
    zUninitTcp_S(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = SwitchesByName("trellan-");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = SwitchesByName("trellan-");
    std::printf("idle transport (no links, no time-outs), wake-ups over %d s:\n", seconds);
    uint64_t total = 0;
    for (const auto& [name, n] : after) {
        uint64_t was = 0;
        for (const auto& b : before)
            if (b.first == name) was = b.second;
        std::printf("  %-16s %llu\n", name.c_str(), (unsigned long long)(n - was));
        total += n - was;
    }
    std::printf("  total %llu (goal 0): %s\n", (unsigned long long)total, total == 0 ? "met" : "NOT met");
    return total == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    bool sendersGiven = false;
    if (argc > 1) cfg.links = std::atoi(argv[1]);
    if (argc > 2) cfg.bytesPerRun = uint64_t(std::atoll(argv[2])) << 20;
    if (argc > 3) cfg.pairs = std::atoi(argv[3]);
    if (argc > 4) {
        cfg.senders = std::atoi(argv[4]);
        sendersGiven = true;
    }
    if (argc > 5) cfg.receivers = std::atoi(argv[5]);
    if (argc > 6) cfg.packetsPerRun = uint64_t(std::atoll(argv[6]));
    if (argc > 7) cfg.idleSeconds = std::atoi(argv[7]);
    if (!sendersGiven) cfg.senders = cfg.links;  // one sender thread per link
    if (cfg.links < 1 || cfg.links > 1000 || cfg.bytesPerRun == 0 || cfg.pairs < 1 || cfg.senders < 1 ||
        cfg.receivers < 1 || cfg.receivers > 64 || cfg.packetsPerRun == 0 || cfg.idleSeconds < 0)
        return 2;
    // The transport's pool gets as many threads as the bare receivers.
    const std::string threads = std::to_string(cfg.receivers);
    ::setenv("TRELLAN_THREADS", threads.c_str(), 1);

    std::printf("%d links, %llu MiB or %llu packets per run, %d pairs, %d sender and %d receiver threads\n",
                cfg.links, (unsigned long long)(cfg.bytesPerRun >> 20), (unsigned long long)cfg.packetsPerRun,
                cfg.pairs, cfg.senders, cfg.receivers);
    if (cfg.idleSeconds > 0) MeasureIdle(cfg.idleSeconds);
    std::printf("goal: Trellan throughput >= 0.8 of bare non-blocking TCP at every size\n");
    for (size_t size : {size_t(64), size_t(1024), size_t(64 * 1024), size_t(1 << 20)}) {
        const uint64_t packets = std::min<uint64_t>(cfg.packetsPerRun, cfg.bytesPerRun / size);
        const uint64_t perLink = std::max<uint64_t>(1, packets / uint64_t(cfg.links));
        const double count = double(perLink * uint64_t(cfg.links));
        const double mb = count * double(size) / 1e6;
        // One warm-up of each, not counted.
        RunBare(cfg, size, std::max<uint64_t>(1, perLink / 8));
        RunTrellan(cfg, size, std::max<uint64_t>(1, perLink / 8));
        std::vector<double> ratios;
        std::printf("%8zu-byte packets, %.0f per run:\n", size, count);
        for (int p = 0; p < cfg.pairs; ++p) {
            Run tb, tt;
            // Alternate which goes first, so neither always runs on a
            // machine the other has just warmed or loaded.
            if (p % 2 == 0) {
                tb = RunBare(cfg, size, perLink);
                tt = RunTrellan(cfg, size, perLink);
            } else {
                tt = RunTrellan(cfg, size, perLink);
                tb = RunBare(cfg, size, perLink);
            }
            ratios.push_back(tb.wall / tt.wall);
            std::printf("  pair %d: bare %8.0f MB/s %6.2f us CPU/packet  trellan %8.0f MB/s %6.2f us CPU/packet  "
                        "ratio %.2f\n",
                        p + 1, mb / tb.wall, tb.cpu / count * 1e6, mb / tt.wall, tt.cpu / count * 1e6,
                        tb.wall / tt.wall);
        }
        const double mn = *std::min_element(ratios.begin(), ratios.end()), md = qpbench::Median(ratios);
        std::printf("  ratio min %.2f median %.2f (goal >= 0.80): %s\n", mn, md, md >= 0.8 ? "met" : "NOT met");
        std::fflush(stdout);
    }
    return 0;
}
