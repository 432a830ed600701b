// Load of the link server on loopback: 256 simulated DVRs report at 1/s and
// 10/s (10% of the reports with events) to the server with 50 PC clients
// logged in, in 5 groups. The same senders and clients then run against a
// bare relay on the same transport (logins answered, event reports copied to
// the group's clients, nothing else), so the ratios show what the server
// itself costs. Also: a login storm of 256 DVRs in one second and the 257th
// refused.
//   bench_halcyra [seconds per run=5]
#include "linklib/halcyra/halcyra.h"
#include "bench/common/bare_relay.h"
#include "linkproto/protocol.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace linkproto;
using Clock = std::chrono::steady_clock;

namespace {

// Both targets are driven by one routine that logs in the simulated peers, sends timed reports
// from eight threads, waits until the target's own counter shows them handled, and gathers the
// clients' latencies. The counter is the callback's for the server and the relay's own for the
// relay, and it keeps growing from run to run. Latency needs no side table: each report carries
// its send time in its spare bytes, and the receiving client subtracts it from the same process's
// clock. Every run drops its peers before the next, and the login storm comes last.
constexpr int kDvrs = 256, kClients = 50, kGroups = 5;

uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// User plus system time of the whole process, so the simulated DVRs and clients are counted along
// with the target.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Reads the digits at the end of a name: "dvr17" gives 17, a name of digits alone is read whole,
// and one without trailing digits gives 0.
int IndexOf(const uint8_t* text) {
    std::string s = GetText(reinterpret_cast<const char*>(text), 32);
    size_t p = s.find_last_not_of("0123456789");
    return std::atoi(s.c_str() + (p == std::string::npos ? 0 : p + 1));
}

// ---- the server's callback ------------------------------------------------------------

std::atomic<uint64_t> g_reports{0};
std::atomic<bool> g_refuseAll{false};

// Logins are grouped by number modulo 5, so "dvr7" and "client7" both land in group 2. That puts
// 10 clients in each group and 51 or 52 DVRs.
int ServerProc(int code, intptr_t, intptr_t b, intptr_t, intptr_t) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
    switch (code) {
    case SVR_DVR_LOGIN: return g_refuseAll ? -1 : IndexOf(p + 12 + 56) % kGroups;
    case SVR_CLIENT_LOGIN: return IndexOf(p + 12 + 32) % kGroups;
    case SVR_DVR_STATUS: ++g_reports; return 0;
    default: return 1;
    }
}

// ---- peers ------------------------------------------------------------------------------

class TimedClient : public qpsim::PcClientSim {
public:
    using PcClientSim::PcClientSim;
    // Detaching here comes before mu_ and lat_ are destroyed, which OnPacket uses.
    ~TimedClient() override { Detach(); }
    std::vector<double> Latencies() {
        std::lock_guard<std::mutex> g(mu_);
        return lat_;
    }

protected:
    bool OnPacket(const PacketView& v, const uint8_t*, size_t) override {
        // The length check must come first, since the stamp is read from inside the record.
        if (v.hdr.Command == CMD_STATUS_PUSH && v.received >= sizeof(CarStatusRecord)) {
            uint64_t stamp;
            std::memcpy(&stamp, v.body + offsetof(CarStatusRecord, spare), 8);
            std::lock_guard<std::mutex> g(mu_);
            lat_.push_back(double(NowNs() - stamp) / 1e6);
            return false;
        }
        return true;
    }

private:
    std::mutex mu_;
    std::vector<double> lat_;
};

struct RunResult {
    double reportsPerSec = 0, drainMs = 0, p50 = 0, p99 = 0, cpu = 0;
    uint64_t sent = 0, handled = 0, pushes = 0;
    long rssKb = 0;
};

// The handled counter must be the one that the target behind this port increments, or the drain
// wait below runs to its limit.
RunResult Run(uint16_t port, int ratePerSec, double seconds, const std::atomic<uint64_t>& handled) {
    long rss0 = RssKb();
    std::vector<std::unique_ptr<qpsim::DvrSim>> dvrs;
    for (int i = 0; i < kDvrs; ++i) {
        qpsim::DvrConfig c;
        c.port = port;
        c.carId = "BENCH" + std::to_string(i);
        // Car id and account end in the same number, so either one yields the same group.
        c.account = "dvr" + std::to_string(i);
        dvrs.push_back(std::make_unique<qpsim::DvrSim>(c));
        if (dvrs.back()->Login() != ACK_OK) std::fprintf(stderr, "DVR %d not logged in\n", i);
    }
    std::vector<std::unique_ptr<TimedClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TimedClient>("127.0.0.1", port));
        if (clients.back()->Login("client" + std::to_string(i), "pw") != ACK_OK)
            std::fprintf(stderr, "client %d not logged in\n", i);
    }
    std::vector<uint8_t> block = EncodeEventBlock(EventBlock{EVT_ALARM, 1, 0, 0, 0, 0});
    // The counter is not reset between runs, so its value at the start is subtracted from every
    // later reading.
    uint64_t base = handled.load();
    std::atomic<uint64_t> sent{0};
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / ratePerSec);
    // At 10/s for 5 s this is 50 ticks, or 12800 reports from 256 DVRs.
    const int ticks = int(seconds * ratePerSec);
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (int k = 0; k < ticks; ++k) {
                // Wake times are counted from t0, so a late tick does not shift the following
                // ones. The offset is 0 for thread 0, 997 µs for thread 1 and 979 µs for thread 7.
                std::this_thread::sleep_until(t0 + period * k + std::chrono::microseconds(t * 997 % 1000));
                // A stride of 8 gives each DVR to one thread: thread 3 drives 3, 11, up to 251.
                for (int i = t; i < kDvrs; i += 8) {
                    CarStatusRecord rec = dvrs[size_t(i)]->Record();
                    uint64_t stamp = NowNs();
                    std::memcpy(rec.spare, &stamp, 8);
                    // Events rotate through the DVRs: tick 0 picks 0, 10, 20 and so on, tick 1
                    // picks 9, 19, 29, so each tick carries 25 or 26.
                    bool events = (i + k) % 10 == 0;
                    if (dvrs[size_t(i)]->Send(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, events ? block : std::vector<uint8_t>{})))
                        ++sent;
                }
            }
        });
    for (auto& s : senders) s.join();
    auto sendEnd = Clock::now();
    // Only successful sends are awaited, and a lost report ends the wait after 30 s with handled
    // below sent.
    while (handled.load() - base < sent.load() && Clock::now() - sendEnd < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto drained = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // last pushes
    RunResult r;
    r.cpu = CpuSeconds() - cpu0;
    r.sent = sent.load();
    r.handled = handled.load() - base;
    // The time includes the drain, so a target that falls behind shows a lower rate.
    r.reportsPerSec = double(r.handled) / std::chrono::duration<double>(drained - t0).count();
    r.drainMs = std::chrono::duration<double, std::milli>(drained - sendEnd).count();
    std::vector<double> lat;
    for (auto& c : clients) {
        auto l = c->Latencies();
        lat.insert(lat.end(), l.begin(), l.end());
    }
    r.pushes = lat.size();
    // Without pushes both percentiles stay 0, which the ratios in main test for.
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        r.p50 = lat[lat.size() / 2];
        r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    // Read while all peers still exist, so their memory and the collected latencies are part of
    // the growth.
    r.rssKb = RssKb() - rss0;
    clients.clear();
    dvrs.clear();
    // Gives the target time to notice the disconnects before the next 256 DVRs log in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return r;
}

void Print(const char* name, const RunResult& r) {
    std::printf("  %-8s sent %7llu handled %7llu  %9.0f reports/s  drain %7.1f ms  pushes %7llu  "
                "latency p50 %6.3f ms p99 %6.3f ms  cpu %6.2f s  rss +%ld kB\n",
                name, (unsigned long long)r.sent, (unsigned long long)r.handled, r.reportsPerSec, r.drainMs,
                (unsigned long long)r.pushes, r.p50, r.p99, r.cpu, r.rssKb);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 and falls back to 5 seconds.
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (seconds <= 0) seconds = 5.0;
    if (!zInitServer(&ServerProc)) {
        std::fprintf(stderr, "cannot open the server ports 1200-1204\n");
        return 1;
    }
    // The relay receives the same group count and the same name parser as the server's callback
    // uses.
    benchcommon::BareRelay bare(kGroups, IndexOf);

    std::printf("%d DVRs, %d PC clients in %d groups, %.1f s per run, 10%% of reports with events\n", kDvrs,
                kClients, kGroups, seconds);
    for (int rate : {1, 10}) {
        std::printf("rate %d report/s per DVR\n", rate);
        RunResult h = Run(kLoginPort, rate, seconds, g_reports);
        RunResult b = Run(bare.Port(), rate, seconds, bare.Reports());
        Print("Halcyra", h);
        Print("bare", b);
        std::printf("  ratio Halcyra/bare: reports/s %.3f  p50 %.2f  p99 %.2f  cpu %.2f\n",
                    b.reportsPerSec > 0 ? h.reportsPerSec / b.reportsPerSec : 0, b.p50 > 0 ? h.p50 / b.p50 : 0,
                    b.p99 > 0 ? h.p99 / b.p99 : 0, b.cpu > 0 ? h.cpu / b.cpu : 0);
    }

    // Login storm: 256 DVRs within one second, then the 257th.
    std::vector<std::unique_ptr<qpsim::DvrSim>> storm(kDvrs + 1);
    // Connections are opened before the clock starts, spread over the five ports, so the storm
    // times logins alone.
    for (int i = 0; i <= kDvrs; ++i) {
        qpsim::DvrConfig c;
        c.carId = "STORM" + std::to_string(i);
        c.account = "dvr" + std::to_string(i);
        c.port = kServerPorts[i % 5];
        storm[size_t(i)] = std::make_unique<qpsim::DvrSim>(c);
        storm[size_t(i)]->Connect(c.host, c.port);
    }
    std::atomic<int> ok{0};
    // Sized in advance so that each thread writes its own elements without a lock.
    std::vector<double> waits(kDvrs);
    auto s0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
        ts.emplace_back([&, t] {
            // Sixteen threads take 16 DVRs each, so at most 16 logins wait for an answer at once.
            for (int i = t; i < kDvrs; i += 16) {
                auto c0 = Clock::now();
                if (storm[size_t(i)]->Login() == ACK_OK) ++ok;
                waits[size_t(i)] = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
            }
        });
    for (auto& t : ts) t.join();
    double stormMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
    // The first 256 are still held in storm at this point, which is what makes this login the
    // 257th.
    uint32_t last = storm[kDvrs]->Login();
    std::sort(waits.begin(), waits.end());
    std::printf("login storm: %d of %d accepted in %.1f ms (answer p50 %.2f ms, p99 %.2f ms); 257th: %s\n",
                ok.load(), kDvrs, stormMs, waits[waits.size() / 2], waits[waits.size() * 99 / 100],
                last == ACK_LOGIN_REFUSED ? "refused" : "NOT refused");
    // The DVRs are destroyed while the server is still running, before it is shut down.
    storm.clear();
    zUninitServer();
    return 0;
}
