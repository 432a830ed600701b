// Trellan on loopback against bare non-blocking TCP doing the same framed
// work with the same threads, run in interleaved pairs.
//
// The work: L links; S sender threads each feed their share of the links
// with framed packets (8-byte head + payload); R receiver threads read the
// links and hand every packet over whole (contiguous) to a counter, which
// counts it on the link's own counter and reads its first byte.
//   Trellan: senders call zSend_S_Block round the links they feed; the
//            transport's pool has R threads (TRELLAN_THREADS) and delivers
//            each packet to a callback.
//   Bare:    each sender writes non-blocking to whichever of its links has
//            room (epoll); each receiver owns L/R links and reads whichever
//            has data (epoll) in blocks of 256 KiB (Trellan's staging size)
//            into the link's buffer, cuts the frames there and hands each
//            whole packet over in place; the start of an unfinished frame
//            moves to the front (the buffer grows for a longer frame).
// Both move the same bytes in the same packets and wait for the last one
// without polling. Per pair: throughput and the whole process's CPU time
// per delivered packet (and context switches per packet) of each side;
// the ratios Trellan / bare in throughput and bare / Trellan in CPU per
// packet, with the minimum and median over the pairs, for 64-byte, 1 KiB,
// 64 KiB and 1 MiB packets, and the load average when each size began and
// ended (the machine may be shared).
//
// First, with no link open, the bench counts how often the transport's
// threads wake up over a few idle seconds (context switches of the threads
// named trellan-*, from /proc): an idle transport should not wake at all.
//
// Then short transfers at the sizes of 64 KiB and more: fresh links that
// move only their first 32 MiB each (see ShortTransfers).
//
//   bench_trellan [links=16] [MiB per run=2048] [pairs=5] [senders=links] [receivers=4]
//                 [packets per run=1000000] [idle seconds=5] [sizes=64,1024,65536,1048576]
//                 [only=both|trellan|bare] [seconds per run=2] [short MiB per link=32]
//                 [short rounds=5]
// A run moves MiB per run, or packets per run if that is less, but at
// least as many packets as the faster side's warm-up says take seconds per
// run: a run of a few tenths of a second is at the mercy of one stall.
// MiB per run 0 leaves the long transfers out, short MiB 0 the short ones.
// `only` runs one side alone (its figures then stand for both), for a
// profiler.
#include "transport/trellan.h"
#include "bench/common/paired.h"
#include "bench/common/wakeups.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::vector<size_t> sizes = {64, 1024, 64 * 1024, 1 << 20};
    int only = 0;  // 1: Trellan runs only, 2: bare runs only (for a profiler); 0: both, in pairs
    double minSeconds = 2;  // least length of a run
    uint64_t shortBytes = 32ull << 20; // short transfers: what each fresh link moves (0: none)
    int shortRounds = 5;               // short runs summed per side of a pair
};

// Short transfers are measured at the sizes from here up.
constexpr size_t kShortFrom = 64 * 1024;

struct Run {
    double wall = 0, cpu = 0;
    double switches = 0;  // context switches of the process (voluntary and not)
    std::string split = "-";  // Trellan: how many links each reading thread had, most first
};

double ProcessSwitches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_nvcsw + ru.ru_nivcsw);
}

// Every delivered packet is counted on its link's own counter (one cache
// line each, as a real receiver keeps per-link state), and its first byte
// is read. A link that has all its packets adds itself to `done`, and the
// last one wakes the run's main thread (no polling on either side).
constexpr size_t kStage = 256 * 1024;  // bare receiver's read block, as Trellan's staging buffer

struct alignas(64) LinkCount {
    std::atomic<uint64_t> packets{0};
    uint64_t sink = 0;
};

struct Tally {
    std::vector<LinkCount> links;
    uint64_t perLink = 0;
    std::atomic<int> done{0};
    int total = 0;
    explicit Tally(int n, uint64_t per) : links(size_t(n)), perLink(per), total(n) {}
    // Called by the one thread that holds link i at a time.
    void Packet(size_t i, const char* data) {
        LinkCount& l = links[i];
        l.sink += uint8_t(data[0]);
        if (l.packets.fetch_add(1, std::memory_order_relaxed) + 1 == perLink && done.fetch_add(1) + 1 == total)
            done.notify_all();
    }
    void WaitAll() {
        for (int d = done.load(); d < total; d = done.load()) done.wait(d);
    }
};

// ---- Trellan --------------------------------------------------------------------------

std::atomic<Tally*> g_tally{nullptr};
// A link's index in the tally, by handle (handles of one run are close
// together, so the low bits do): 0 until its first packet takes the next.
std::atomic<int> g_slots[4096];
std::atomic<int> g_nextIndex{0};
// The thread that delivered each link's first packet (by tally index): the
// transport keeps a link on the thread that reads it.
std::atomic<pthread_t> g_readerOf[1001];

int CountProc(int side, int h, char* data, int length, int event) {
    if (event != TCP_EVT_DATA || side != TCP_SIDE_ACCEPTED || !data || length <= 0 || !g_tally) return 0;
    std::atomic<int>& slot = g_slots[unsigned(h) % 4096];
    int idx = slot.load(std::memory_order_relaxed);
    if (idx == 0) {
        idx = g_nextIndex.fetch_add(1) + 1;
        slot.store(idx, std::memory_order_relaxed);
        if (idx <= 1000) g_readerOf[idx] = pthread_self();
    }
    Tally* t = g_tally.load(std::memory_order_relaxed);
    if (size_t(idx - 1) < t->links.size()) t->Packet(size_t(idx - 1), data);
    return 0;
}

int IgnoreProc(int, int, char*, int, int) { return 0; }

Run RunTrellan(const Config& cfg, size_t size, uint64_t perLink) {
    Tally tally(cfg.links, perLink);
    for (auto& s : g_slots) s.store(0);
    g_nextIndex = 0;
    int l = zInitTcp_S(0, CountProc);
    sockaddr_in a{};
    zGetSockName(l, &a);
    std::vector<int> cs;
    for (int i = 0; i < cfg.links; ++i) {
        int err = 0;
        cs.push_back(zInitTcp_C("127.0.0.1", ntohs(a.sin_port), IgnoreProc, &err));
    }
    g_tally = &tally;
    std::vector<char> payload(size, 'x');
    const double c0 = qpbench::ProcessCpuSeconds(), s0 = ProcessSwitches();
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < cfg.senders; ++t)
        ts.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "trellan-send");
            for (uint64_t k = 0; k < perLink; ++k)
                for (int i = t; i < cfg.links; i += cfg.senders) {
                    int err = 0;
                    zSend_S_Block(cs[size_t(i)], payload.data(), int(size), &err);
                }
        });
    for (auto& t : ts) t.join();
    tally.WaitAll();
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = qpbench::ProcessCpuSeconds() - c0;
    r.switches = ProcessSwitches() - s0;
    std::vector<std::pair<pthread_t, int>> perThread;
    for (int i = 1; i <= std::min(g_nextIndex.load(), 1000); ++i) {
        const pthread_t t = g_readerOf[i];
        auto it = std::find_if(perThread.begin(), perThread.end(), [&](const auto& e) { return pthread_equal(e.first, t); });
        if (it == perThread.end()) perThread.emplace_back(t, 1);
        else ++it->second;
    }
    std::sort(perThread.begin(), perThread.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!perThread.empty()) r.split.clear();
    for (const auto& e : perThread) r.split += (r.split.empty() ? "" : "/") + std::to_string(e.second);
    g_tally = nullptr;
    for (int c : cs) zUninitTcp_C(c);
    zUninitTcp_S(l);
    return r;
}

// ---- bare non-blocking TCP ----------------------------------------------------------------

void PutU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A receiving link: bytes are read in blocks of kStage into a buffer of the
// link's own and cut into frames there; the start of a frame not yet whole
// moves to the front (the buffer grows to hold a frame longer than itself,
// so every packet is handed over contiguous, as Trellan hands it).
struct RecvLink {
    int fd = -1;
    std::vector<char> buf;
    size_t have = 0;  // bytes in buf
};

struct SendLink {
    int fd = -1;
    uint64_t left = 0;  // packets still to send
    size_t off = 0;     // bytes of the current framed packet sent
};

Run RunBare(const Config& cfg, size_t size, uint64_t perLink) {
    Tally tally(cfg.links, perLink);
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
        in[size_t(i)].buf.resize(kStage);
    }
    // One framed packet, sent again and again (as Trellan sends the same
    // caller's buffer).
    std::vector<char> framed(size + 8, 'x');
    PutU32(framed.data(), TRELLAN_FRAME_MAGIC);
    PutU32(framed.data() + 4, uint32_t(size));

    const double c0 = qpbench::ProcessCpuSeconds(), s0 = ProcessSwitches();
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < cfg.senders; ++t)
        ts.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "bare-send");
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
            pthread_setname_np(pthread_self(), "bare-receive");
            int ep = epoll_create1(0);
            int open = 0;
            for (int i = t; i < cfg.links; i += cfg.receivers) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = uint32_t(i);
                epoll_ctl(ep, EPOLL_CTL_ADD, in[size_t(i)].fd, &ev);
                ++open;
            }
            epoll_event evs[64];
            while (open > 0) {
                int n = epoll_wait(ep, evs, 64, 1000);
                for (int e = 0; e < n; ++e) {
                    const size_t i = evs[e].data.u32;
                    RecvLink& rl = in[i];
                    for (;;) {
                        const size_t room = rl.buf.size() - rl.have;
                        const ssize_t r = recv(rl.fd, rl.buf.data() + rl.have, room, 0);
                        if (r <= 0) break;
                        rl.have += size_t(r);
                        size_t off = 0;
                        while (rl.have - off >= 8) {
                            uint32_t n32;
                            std::memcpy(&n32, rl.buf.data() + off + 4, 4);
                            if (rl.have - off - 8 < n32) {
                                if (rl.buf.size() < size_t(n32) + 8) rl.buf.resize(size_t(n32) + 8);
                                break;
                            }
                            tally.Packet(i, rl.buf.data() + off + 8);
                            off += 8 + n32;
                        }
                        if (off > 0) {
                            std::memmove(rl.buf.data(), rl.buf.data() + off, rl.have - off);
                            rl.have -= off;
                        }
                        if (size_t(r) < room) break;  // a short read: drained, back to epoll
                    }
                    if (tally.links[i].packets.load(std::memory_order_relaxed) == perLink) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, rl.fd, nullptr);
                        --open;
                    }
                }
            }
            close(ep);
        });
    for (auto& t : ts) t.join();
    tally.WaitAll();
    Run res;
    res.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    res.cpu = qpbench::ProcessCpuSeconds() - c0;
    res.switches = ProcessSwitches() - s0;
    for (auto& s : out) close(s.fd);
    for (auto& r : in) close(r.fd);
    close(lfd);
    return res;
}

// The system's load averages (1, 5, 15 minutes), as /proc/loadavg has them.
std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- idle wake-ups ------------------------------------------------------------------------

// Starts the transport, opens and closes one listener, then counts the
// wake-ups of its threads over `seconds` with nothing open.
bool MeasureIdle(int seconds) {
    const int l = zInitTcp_S(0, CountProc);
    zUninitTcp_S(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = qpbench::ThreadSwitches(getpid(), false);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = qpbench::ThreadSwitches(getpid(), false);
    std::printf("idle transport (no links, no time-outs), wake-ups over %d s:\n", seconds);
    uint64_t total = 0;
    for (const auto& w : qpbench::WakeupsByName(before, after)) {
        if (w.name.find(":trellan-") == std::string::npos) continue;
        std::printf("  %-32s %llu\n", w.name.c_str(), (unsigned long long)w.wakeups);
        total += w.wakeups;
    }
    std::printf("  total %llu (goal 0): %s\n", (unsigned long long)total, total == 0 ? "met" : "NOT met");
    return total == 0;
}

// One pair's line and, per size, the summary against the goal.
struct Pairs {
    std::vector<double> speed, cpu;
    void Add(const Run& tb, const Run& tt, int pair, double count, size_t size) {
        const double mb = count * double(size) / 1e6;
        speed.push_back(tb.wall / tt.wall);
        cpu.push_back(tb.cpu / tt.cpu);
        std::printf(
            "  pair %d, %.0f packets: bare %5.2f s %7.0f MB/s %7.2f us CPU %5.2f sw/packet   "
            "trellan %5.2f s %7.0f MB/s %7.2f us CPU %5.2f sw/packet (links per thread %s)   "
            "ratio throughput %.2f CPU %.2f\n",
            pair, count, tb.wall, mb / tb.wall, tb.cpu / count * 1e6, tb.switches / count, tt.wall,
            mb / tt.wall, tt.cpu / count * 1e6, tt.switches / count, tt.split.c_str(), speed.back(),
            cpu.back());
    }
    bool Report(const char* what, size_t size) const {
        const bool met = qpbench::Median(speed) >= 0.8 && qpbench::Median(cpu) >= 0.8;
        std::printf(
            "  %s%zu B: throughput ratio min %.2f median %.2f; CPU ratio min %.2f median %.2f "
            "(goal >= 0.80): %s; load average after %s\n",
            what, size, *std::min_element(speed.begin(), speed.end()), qpbench::Median(speed),
            *std::min_element(cpu.begin(), cpu.end()), qpbench::Median(cpu), met ? "met" : "NOT met",
            LoadAverage().c_str());
        std::fflush(stdout);
        return met;
    }
};

// Both sides once (or, with `only`, one side standing for both), the
// order given by `bareFirst`.
void RunBoth(const Config& cfg, size_t size, uint64_t perLink, bool bareFirst, Run* tb, Run* tt) {
    if (cfg.only != 0) {
        *tt = cfg.only == 1 ? RunTrellan(cfg, size, perLink) : RunBare(cfg, size, perLink);
        *tb = *tt;
    } else if (bareFirst) {
        *tb = RunBare(cfg, size, perLink);
        *tt = RunTrellan(cfg, size, perLink);
    } else {
        *tt = RunTrellan(cfg, size, perLink);
        *tb = RunBare(cfg, size, perLink);
    }
}

// Long transfers: the same links carry a run's packets, whose number is
// scaled until a run lasts the least length.
bool LongTransfers(const Config& cfg, size_t size) {
    const uint64_t packets = std::min<uint64_t>(cfg.packetsPerRun, cfg.bytesPerRun / size);
    uint64_t perLink = std::max<uint64_t>(1, packets / uint64_t(cfg.links));
    // Runs shorter than the least length get longer: the faster run of
    // the warm-up (and then of each pair) says how many packets take
    // that long, with some to spare. Both runs of a pair move the same.
    auto lengthen = [&](double fasterWall, uint64_t moved) {
        if (fasterWall <= 0 || fasterWall >= cfg.minSeconds) return;
        const double want = std::min(16.0, 1.2 * cfg.minSeconds / fasterWall) * double(moved);
        perLink = std::max(perLink, uint64_t(want) + 1);
    };
    // Warm-ups of each, not counted, four times longer each time until
    // one lasts a quarter of the least length (or four of them have run).
    for (uint64_t warm = std::max<uint64_t>(1, perLink / 8), w = 0;; warm *= 4, ++w) {
        const double warmBare = cfg.only == 1 ? 1e9 : RunBare(cfg, size, warm).wall;
        const double warmTrellan = cfg.only == 2 ? 1e9 : RunTrellan(cfg, size, warm).wall;
        const double faster = std::min(warmBare, warmTrellan);
        if (faster >= cfg.minSeconds / 4 || w == 3) {
            lengthen(faster, warm);
            break;
        }
    }
    Pairs pairs;
    std::printf("%8zu-byte packets, load average %s:\n", size, LoadAverage().c_str());
    for (int p = 0; p < cfg.pairs; ++p) {
        Run tb, tt;
        // Alternate which goes first, so neither always runs on a
        // machine the other has just warmed or loaded.
        RunBoth(cfg, size, perLink, p % 2 == 0, &tb, &tt);
        pairs.Add(tb, tt, p + 1, double(perLink * uint64_t(cfg.links)), size);
        lengthen(std::min(tb.wall, tt.wall), perLink);
    }
    return pairs.Report("", size);
}

// Short transfers: every run opens its links afresh and moves only their
// first bytes (shortBytes a link), as a clip upload, a history download or
// a relay hand-over does; a link's first frames are where its receive
// buffers are set up. Such a run lasts a tenth of a second or so, so a
// pair's sides are each the sum of `shortRounds` runs, interleaved round
// by round.
bool ShortTransfers(const Config& cfg, size_t size) {
    const uint64_t perLink = std::max<uint64_t>(1, cfg.shortBytes / size);
    Run warmBare, warmTrellan;
    RunBoth(cfg, size, perLink, true, &warmBare, &warmTrellan);
    Pairs pairs;
    std::printf("%8zu-byte packets, first %llu MiB of fresh links, %d rounds a pair, load average %s:\n",
                size, (unsigned long long)(cfg.shortBytes >> 20), cfg.shortRounds, LoadAverage().c_str());
    for (int p = 0; p < cfg.pairs; ++p) {
        Run tb, tt;
        tb.split = tt.split = "";
        for (int r = 0; r < cfg.shortRounds; ++r) {
            Run b, t;
            RunBoth(cfg, size, perLink, (p + r) % 2 == 0, &b, &t);
            for (auto [sum, one] : {std::pair{&tb, &b}, std::pair{&tt, &t}}) {
                sum->wall += one->wall;
                sum->cpu += one->cpu;
                sum->switches += one->switches;
            }
            tt.split += (r ? ", " : "") + t.split;
        }
        pairs.Add(tb, tt, p + 1, double(perLink * uint64_t(cfg.links) * uint64_t(cfg.shortRounds)), size);
    }
    return pairs.Report("short, ", size);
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
    if (argc > 10) cfg.minSeconds = std::atof(argv[10]);
    if (argc > 11) cfg.shortBytes = uint64_t(std::atoll(argv[11])) << 20;
    if (argc > 12) cfg.shortRounds = std::atoi(argv[12]);
    if (argc > 9) cfg.only = std::strcmp(argv[9], "trellan") == 0 ? 1 : std::strcmp(argv[9], "bare") == 0 ? 2 : 0;
    if (argc > 8) {
        cfg.sizes.clear();
        for (const char* p = argv[8]; *p;) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(p, &end, 10);
            if (end == p || v == 0 || v > TRELLAN_MAX_FRAME) return 2;
            cfg.sizes.push_back(size_t(v));
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (!sendersGiven) cfg.senders = cfg.links;  // one sender thread per link
    if (cfg.links < 1 || cfg.links > 1000 || cfg.pairs < 1 || cfg.senders < 1 || cfg.receivers < 1 ||
        cfg.receivers > 64 || cfg.packetsPerRun == 0 || cfg.idleSeconds < 0 || !(cfg.minSeconds >= 0) ||
        cfg.shortRounds < 1)
        return 2;
    // The transport's pool gets as many threads as the bare receivers.
    const std::string threads = std::to_string(cfg.receivers);
    ::setenv("TRELLAN_THREADS", threads.c_str(), 1);

    std::printf(
        "%d links, %llu MiB or %llu packets per run but at least %.1f s, %d pairs, %d sender and %d "
        "receiver threads; short transfers: a link's first %llu MiB, %d rounds a pair\n",
        cfg.links, (unsigned long long)(cfg.bytesPerRun >> 20), (unsigned long long)cfg.packetsPerRun,
        cfg.minSeconds, cfg.pairs, cfg.senders, cfg.receivers, (unsigned long long)(cfg.shortBytes >> 20),
        cfg.shortRounds);
    if (cfg.idleSeconds > 0) MeasureIdle(cfg.idleSeconds);
    std::printf("goal: Trellan / bare >= 0.8 at every size, in throughput and in CPU per packet\n"
                "(CPU: the whole process's CPU time over the packets delivered; ratio = bare's / Trellan's)\n");
    bool allMet = true;
    if (cfg.bytesPerRun > 0)
        for (size_t size : cfg.sizes) allMet = LongTransfers(cfg, size) && allMet;
    if (cfg.shortBytes > 0)
        for (size_t size : cfg.sizes)
            if (size >= kShortFrom) allMet = ShortTransfers(cfg, size) && allMet;
    return allMet ? 0 : 1;
}
