// The server program under its full fleet, as an operator runs it: the built
// QuorvelPlayer started headless from a program folder of its own (no
// database, so CarList.ini), with simulated DVRs that report once a second,
// every report with an event block, and simulated PC clients in 5 groups.
// In the same run, interleaved report by report, the same bytes go through
// a bare loopback relay (logins answered, reports with events copied to the
// clients of the group, nothing else), the reference the push latency and
// the CPU are compared with. The relay runs in a process of its own, so
// that its CPU is taken as the program's is (the whole process: its
// threads and the kernel's work on its sends).
//
// Printed, with their goals: every status record delivered to every client
// of its group (counted), push latency p50/p99 against the bare relay, the
// first logins of the cars against the same cars logging in again, the
// program's CPU per report against the bare relay's, RSS and threads after
// the first minute and at the end, and the program's CPU when idle before
// and after. Where the bench compares, it prints the ratio of each of at
// least 5 interleaved pairs (time windows of the load, slices of the
// fleet) as min and median: the latency and the CPU per window of the
// load, the logins per slice of the fleet (first logins of a slice, then
// the same cars again).
// Before the fleet comes, the program's wake-ups over W idle seconds per
// thread (and child process), each with what it is for; the transport's
// threads should not wake at all.
//
//   bench_server [--seconds S=180] [--dvrs N=256] [--clients M=50]
//                [--check] [--late-ms L=15000] [--wake-seconds W=10] [--veth]
// --check (the short run under ctest): exits 1 when a record is lost, one
// reaches a client of another group, one is later than L ms, or a login
// is not answered. It binds the server ports 1200-1204, 2000 and 2210.
// --veth: the DVRs and PC clients (of both sides) in a network namespace
// of their own, joined to the program's and the relay's by a veth pair,
// with the clients' side receiving on a kernel thread of its own (threaded
// NAPI): each send to a client then costs its sender what a send to
// another host costs, while the segment's way through the client's socket
// and the wake-up of its reader are done on the clients' side. Needs root
// (run under unshare -n as root) and the ip and nsenter commands.
#include "bench/common/bare_relay.h"
#include "bench/common/paired.h"
#include "bench/common/wakeups.h"
#include "linkproto/protocol.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace linkproto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 5;

struct Options {
    double seconds = 180;
    int dvrs = 256;
    int clients = 50;
    bool check = false;
    double lateMs = 15000;
    double wakeSeconds = 10;
    bool veth = false;
};

// Where the bench's DVRs and clients reach the program and the relay.
std::string g_serverHost = "127.0.0.1";

uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ---- the program process ---------------------------------------------------------------

struct ProcessSample {
    double cpuSeconds = 0;
    long rssKb = 0;
    int threads = 0;
};

ProcessSample Sample(pid_t pid) {
    ProcessSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(all.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        // After the name: state is field 3, utime 14 and stime 15.
        if (f.size() > 12) s.cpuSeconds = double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    return s;
}

// The program's CPU over a few quiet seconds, in percent of one core.
double IdleCpuPercent(pid_t pid, double seconds = 5) {
    const double c0 = Sample(pid).cpuSeconds;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 100.0 * (Sample(pid).cpuSeconds - c0) / seconds;
}

// What each thread that may wake in an idle server is there for, by the
// end of its name ("process:thread"); the first match counts.
struct WakeReason {
    const char* name;
    const char* what;
};
constexpr WakeReason kWakeReasons[] = {
    {"(main thread)", "user-interface thread: the car list scroll bars' 500 ms timer, the progress and online-count "
                      "messages"},
    {":online-count", "online counter: the car list caption every 500 ms"},
    {":play-progress", "play progress: the slider every 1000 ms"},
    {":play-info", "play information display: woken by an event only"},
    {":clip-watch", "clip uploads' idle watch: only while an upload runs"},
    {":links-refused", "refused links' report: once a minute"},
    {":inet-check", "Internet re-check: every 60 s"},
    {":net-start", "network start: one shot"},
    {":listen-retry", "listener retry: only while a port could not be opened"},
    {":trellan-service", "transport service: only for its deadlines (none when idle)"},
    {":trellan-worker", "transport workers: only for arriving data"},
    {"QtWebEngineProc:", "map page (Qt WebEngine renderer and helpers)"},
    {":Chrome_", "map page (Qt WebEngine, in the program)"},
    {":ThreadPool", "map page (Qt WebEngine, in the program)"},
    {":Viz", "map page (Qt WebEngine, in the program)"},
    {":Compositor", "map page (Qt WebEngine, in the program)"},
    {":NetworkService", "map page (Qt WebEngine, in the program)"},
    {":MemoryInfra", "map page (Qt WebEngine, in the program)"},
    {":Thread (pooled)", "Qt's thread pool"},
};

const char* WakeReasonOf(const std::string& name) {
    for (const WakeReason& r : kWakeReasons)
        if (name.find(r.name) != std::string::npos) return r.what;
    return "";
}

// Wake-ups of the program (and its child processes) over a quiet stretch,
// per thread name, with what each thread is for. Returns those of the
// transport's threads.
uint64_t PrintIdleWakeups(pid_t pid, double seconds) {
    const auto before = qpbench::ThreadSwitches(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = qpbench::ThreadSwitches(pid);
    uint64_t total = 0, transport = 0;
    std::printf("program idle wake-ups over %.0f s (server, no database, no links), per thread:\n", seconds);
    for (const auto& w : qpbench::WakeupsByName(before, after)) {
        total += w.wakeups;
        if (w.name.find(":trellan-") != std::string::npos) transport += w.wakeups;
        if (w.wakeups == 0) continue;
        std::printf("  %-36s %2d thread%s %6.1f/s  %s\n", w.name.c_str(), w.threads, w.threads == 1 ? " " : "s",
                    double(w.wakeups) / seconds, WakeReasonOf(w.name));
    }
    std::printf("  total %.1f/s; the transport's threads %.1f/s (goal 0)\n", double(total) / seconds,
                double(transport) / seconds);
    std::fflush(stdout);
    return transport;
}

// Per thread of a process over the load: how often it slept and was woken
// and its CPU, each per status report. A thread that wakes once per report
// is a hand-off the report makes to it.
void PrintThreadsUnderLoad(const char* who, const std::map<std::pair<int, int>, qpbench::ThreadCount>& before,
                           const std::map<std::pair<int, int>, qpbench::ThreadCount>& after, uint64_t reports) {
    if (reports == 0) return;
    const double n = double(reports);
    double cpu = 0, woken = 0;
    std::printf("%s under load, per thread, per status report: wake-ups (slept until woken), switches in all, "
                "CPU us\n",
                who);
    for (const auto& w : qpbench::WakeupsByName(before, after)) {
        cpu += double(w.cpuNs) / 1000.0 / n;
        woken += double(w.voluntary) / n;
        if (w.wakeups == 0 && w.cpuNs == 0) continue;
        std::printf("  %-40s %2d thread%s %7.3f %7.3f %8.1f\n", w.name.c_str(), w.threads, w.threads == 1 ? " " : "s",
                    double(w.voluntary) / n, double(w.wakeups) / n, double(w.cpuNs) / 1000.0 / n);
    }
    std::printf("  in all: %.3f wake-ups, %.1f us of CPU per report\n", woken, cpu);
}

// ---- latency histogram -------------------------------------------------------------------

// Microseconds in buckets of 1/16 of a power of two (about 4% wide).
class Histogram {
public:
    void Add(double ms) {
        const double us = std::max(ms * 1000.0, 1.0);
        size_t b = size_t(std::log2(us) * 16.0);
        if (b >= counts_.size()) b = counts_.size() - 1;
        ++counts_[b];
        ++total_;
        max_ = std::max(max_, ms);
    }
    void Merge(const Histogram& o) {
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
        total_ += o.total_;
        max_ = std::max(max_, o.max_);
    }
    double Percentile(double p) const {
        if (total_ == 0) return 0;
        const uint64_t want = uint64_t(std::ceil(p * double(total_)));
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= want) return std::exp2(double(i + 1) / 16.0) / 1000.0;  // bucket's upper edge
        }
        return max_;
    }
    uint64_t Total() const { return total_; }
    double Max() const { return max_; }

private:
    std::array<uint64_t, 16 * 40> counts_{};
    uint64_t total_ = 0;
    double max_ = 0;
};

// Where a record carries its send time and its DVR in the spare bytes.
constexpr size_t kStampAt = offsetof(CarStatusRecord, spare);
constexpr size_t kDvrAt = kStampAt + 8;

// ---- the clients -------------------------------------------------------------------------------

// The load's windows: a record's window is taken from its send stamp.
struct Windows {
    std::atomic<uint64_t> startNs{0};
    uint64_t lengthNs = 1;
    int count = 1;
    int Of(uint64_t stamp) const {
        const uint64_t start = startNs.load();
        if (stamp < start) return 0;
        return int(std::min<uint64_t>((stamp - start) / lengthNs, uint64_t(count - 1)));
    }
};

class Listener : public qpsim::PcClientSim {
public:
    Listener(uint16_t port, int group, double lateMs, const Windows& windows)
        : PcClientSim(g_serverHost, port), group_(group), lateMs_(lateMs), windows_(windows) {
        KeepHistory(false);
        counts_.perWindow.resize(size_t(windows.count));
    }
    ~Listener() override { Detach(); }

    struct Counts {
        uint64_t received = 0, late = 0, otherGroup = 0;
        Histogram latency;
        std::vector<Histogram> perWindow;
    };
    Counts Take() {
        std::lock_guard<std::mutex> g(mu_);
        return counts_;
    }

protected:
    bool OnPacket(const PacketView& v, const uint8_t*, size_t) override {
        if (v.hdr.Command == CMD_KEEPALIVE) return false;  // answers are not looked at
        if (v.hdr.Command != CMD_STATUS_PUSH || v.received < sizeof(CarStatusRecord)) return true;
        uint64_t stamp = 0;
        uint16_t dvr = 0;
        std::memcpy(&stamp, v.body + kStampAt, 8);
        std::memcpy(&dvr, v.body + kDvrAt, 2);
        const double ms = double(NowNs() - stamp) / 1e6;
        std::lock_guard<std::mutex> g(mu_);
        ++counts_.received;
        if (dvr % kGroups != group_) ++counts_.otherGroup;
        if (ms > lateMs_) ++counts_.late;
        counts_.latency.Add(ms);
        counts_.perWindow[size_t(windows_.Of(stamp))].Add(ms);
        return false;
    }

private:
    const int group_;
    const double lateMs_;
    const Windows& windows_;
    std::mutex mu_;
    Counts counts_;
};

// The bare relay's groups: "g<n>" accounts.
int GroupOfAccount(const uint8_t* field) {
    const std::string s = GetText(reinterpret_cast<const char*>(field), 32);
    return s.size() >= 2 ? std::atoi(s.c_str() + 1) % kGroups : 0;
}

// ---- the DVRs ------------------------------------------------------------------------------------

qpsim::DvrConfig Car(int i, uint16_t port) {
    qpsim::DvrConfig c;
    c.host = g_serverHost;
    c.port = port;
    c.carId = "LOAD" + std::to_string(i);
    const uint8_t mac[6] = {0x02, 0x51, 0x00, 0x00, uint8_t(i >> 8), uint8_t(i)};
    std::memcpy(c.mac, mac, 6);
    c.account = "g" + std::to_string(i % kGroups);
    c.password = "p" + std::to_string(i % kGroups);
    return c;
}

using Fleet = std::vector<std::unique_ptr<qpsim::DvrSim>>;

Fleet MakeFleet(int first, int end, uint16_t port) {
    Fleet f;
    for (int i = first; i < end; ++i) {
        f.push_back(std::make_unique<qpsim::DvrSim>(Car(i, port)));
        f.back()->KeepHistory(false);
    }
    return f;
}

struct LoginRun {
    int answered = 0, accepted = 0;
    double wallMs = 0, p50 = 0, worst = 0;
};

// Connects every DVR, then logs them all in at once from 32 threads.
LoginRun LoginAll(Fleet& fleet) {
    for (auto& d : fleet) d->Connect(d->Config().host, d->Config().port);
    std::vector<double> waits(fleet.size(), -1);
    std::atomic<int> accepted{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < 32; ++t)
        ts.emplace_back([&, t] {
            for (size_t i = size_t(t); i < fleet.size(); i += 32) {
                const auto c0 = Clock::now();
                const uint32_t r = fleet[i]->Login(std::chrono::seconds(120));
                if (r == 0) continue;
                if (r == ACK_OK) ++accepted;
                waits[i] = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
            }
        });
    for (auto& t : ts) t.join();
    LoginRun r;
    r.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.accepted = accepted.load();
    std::vector<double> got;
    for (double w : waits)
        if (w >= 0) got.push_back(w);
    r.answered = int(got.size());
    if (!got.empty()) {
        std::sort(got.begin(), got.end());
        r.p50 = got[got.size() / 2];
        r.worst = got.back();
    }
    return r;
}

void CloseAll(Fleet& fleet) {
    for (auto& d : fleet) d->Close();
}

// ---- the run ----------------------------------------------------------------------------------------

struct Side {
    explicit Side(const char* n) : name(n) {}
    const char* name;
    Fleet dvrs;
    std::vector<std::unique_ptr<Listener>> clients;
    std::atomic<uint64_t> sent[kGroups] = {};
    uint64_t Expected() const {
        uint64_t e = 0;
        for (int g = 0; g < kGroups; ++g) {
            uint64_t members = 0;
            for (size_t j = 0; j < clients.size(); ++j)
                if (int(j) % kGroups == g) ++members;
            e += sent[g].load() * members;
        }
        return e;
    }
    Listener::Counts Received() const {
        Listener::Counts all;
        for (auto& c : clients) {
            Listener::Counts one = c->Take();
            all.received += one.received;
            all.late += one.late;
            all.otherGroup += one.otherGroup;
            all.latency.Merge(one.latency);
            if (all.perWindow.size() < one.perWindow.size()) all.perWindow.resize(one.perWindow.size());
            for (size_t w = 0; w < one.perWindow.size(); ++w) all.perWindow[w].Merge(one.perWindow[w]);
        }
        return all;
    }
};

bool LogInClients(Side& side, uint16_t port, int count, double lateMs, const Windows& windows,
                  bool keepAlive) {
    bool ok = true;
    for (int j = 0; j < count; ++j) {
        const int group = j % kGroups;
        side.clients.push_back(std::make_unique<Listener>(port, group, lateMs, windows));
        if (side.clients.back()->Login("g" + std::to_string(group), "p" + std::to_string(group),
                                       std::chrono::seconds(60)) != ACK_OK) {
            std::fprintf(stderr, "%s: client %d not logged in\n", side.name, j);
            ok = false;
        }
        if (keepAlive) side.clients.back()->StartKeepAlive(3000);
    }
    return ok;
}

// One report of DVR i to one side: the record with its stamp, an alarm.
bool Report(Side& side, int i, const std::vector<uint8_t>& block) {
    qpsim::DvrSim& d = *side.dvrs[size_t(i)];
    CarStatusRecord rec = d.Record();
    const uint16_t dvr = uint16_t(i);
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + kDvrAt, &dvr, 2);
    const uint64_t stamp = NowNs();
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + kStampAt, &stamp, 8);
    if (!d.Send(MakeStatusPacket(CMD_DVR_STATUS, 0, rec, block))) return false;
    ++side.sent[i % kGroups];
    return true;
}

std::string GroupIni() {
    std::string s = "[GISGroup]\r\nGroupNum=" + std::to_string(kGroups) + "\r\n";
    for (int g = 0; g < kGroups; ++g)
        s += "[GISGID_" + std::to_string(g) + "]\r\nGroupName=fleet" + std::to_string(g) + "\r\nGisID=" +
             std::to_string(g + 1) + "\r\nGisACC=g" + std::to_string(g) + "\r\nGisPW=p" + std::to_string(g) + "\r\n";
    return s;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> double { return i + 1 < argc ? std::atof(argv[++i]) : 0; };
        if (a == "--seconds") o.seconds = next();
        else if (a == "--dvrs") o.dvrs = int(next());
        else if (a == "--clients") o.clients = int(next());
        else if (a == "--late-ms") o.lateMs = next();
        else if (a == "--wake-seconds") o.wakeSeconds = next();
        else if (a == "--check") o.check = true;
        else if (a == "--veth") o.veth = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--dvrs N] [--clients M] [--check] [--late-ms L] "
                         "[--wake-seconds W] [--veth]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    o.seconds = std::max(o.seconds, 1.0);
    o.wakeSeconds = std::clamp(o.wakeSeconds, 1.0, 600.0);
    o.dvrs = std::clamp(o.dvrs, kGroups, 256);
    o.clients = std::clamp(o.clients, kGroups, 200);
    return o;
}

// The bare relay in a child process made before this process has a thread
// of its own. It ends when the pipe to it closes (or this process dies).
struct RelayProcess {
    pid_t pid = -1;
    uint16_t port = 0;
    int keep = -1; // closing it ends the relay
};

RelayProcess StartRelayProcess() {
    RelayProcess r;
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return r;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::signal(SIGPIPE, SIG_IGN);
        benchcommon::BareRelay bare(kGroups, GroupOfAccount);
        const uint16_t port = bare.Port();
        if (::write(fromChild[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char c;
        while (::read(toChild[0], &c, 1) > 0) {}
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return r;
    }
    uint16_t port = 0;
    if (::read(fromChild[0], &port, sizeof port) == sizeof port) {
        r.pid = pid;
        r.port = port;
        r.keep = toChild[1];
    } else {
        ::close(toChild[1]);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fromChild[0]);
    return r;
}

void StopRelayProcess(RelayProcess& r) {
    if (r.pid <= 0) return;
    ::close(r.keep);
    ::waitpid(r.pid, nullptr, 0);
    r.pid = -1;
}

std::pair<double, double> MinAndMedian(const std::vector<double>& v) {
    if (v.empty()) return {0, 0};
    return {*std::min_element(v.begin(), v.end()), qpbench::Median(v)};
}

int CarNumOf(const std::string& carList) {
    std::ifstream in(carList);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("CarNum=", 0) == 0) return std::atoi(line.c_str() + 7);
    return -1;
}

// ---- --veth: the clients as other hosts ------------------------------------------------------

// The pair's addresses lie in 127.0.0.0/8, which the simulators are
// limited to: the two namespaces route 127.77.0.0/24 over the veth pair
// (route_localnet), and the clients' namespace has no loopback of its own.
constexpr const char* kServerVethAddr = "127.77.0.1";
constexpr const char* kClientVethAddr = "127.77.0.2";

bool Run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) std::fprintf(stderr, "veth set-up: '%s' failed (%d)\n", command.c_str(), rc);
    return rc == 0;
}

// An ethtool setting of a device of this thread's network namespace.
bool Ethtool(const char* device, uint32_t command, uint32_t value) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value v{command, value};
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", device);
    ifr.ifr_data = reinterpret_cast<char*>(&v);
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    if (!ok) std::fprintf(stderr, "veth set-up: ethtool command %u on %s: %s\n", command, device, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return ok;
}

// Moves this thread (the bench's main thread, before it made a thread or a
// socket of the load) into a network namespace of its own, joined to the
// namespace of serverSide (the program's, which the relay shares) by the
// veth pair qps0 (server side) - qpc0 (clients' side). Threads and sockets
// made from here on are the clients'. The clients' side gets GRO, which
// gives the veth a NAPI context, run threaded: its receive work is done by
// a kernel thread "napi/qpc0-*".
bool EnterClientNetwork(pid_t serverSide) {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "veth set-up: a network namespace of the clients' own: %s\n", std::strerror(errno));
        return false;
    }
    const std::string server = "nsenter -t " + std::to_string(serverSide) + " -n sh -c ";
    const std::string localnet = "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet && echo 1 > "
                                 "/proc/sys/net/ipv4/conf/";
    if (!Run("ip link add qpc0 type veth peer name qps0 netns " + std::to_string(serverSide)) ||
        !Run(server + "'" + localnet + "qps0/route_localnet && ip addr add " + kServerVethAddr +
             "/24 dev qps0 && ip link set qps0 up && ip route add 127.77.0.0/24 dev qps0 table local src " +
             kServerVethAddr + "'") ||
        !Run("sh -c '" + localnet + "qpc0/route_localnet && ip addr add " + kClientVethAddr +
             "/24 dev qpc0 && ip link set qpc0 up'"))
        return false;
    // The clients' side takes a sent packet into its NAPI context only when
    // the sending device does no TSO (status frames are far below a
    // segment, so the server side loses nothing by it).
    const int clientNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int serverNs = ::open(("/proc/" + std::to_string(serverSide) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    bool tsoOff = false;
    if (clientNs >= 0 && serverNs >= 0 && ::setns(serverNs, CLONE_NEWNET) == 0) {
        tsoOff = Ethtool("qps0", ETHTOOL_STSO, 0);
        tsoOff = ::setns(clientNs, CLONE_NEWNET) == 0 && tsoOff;
    }
    for (int fd : {clientNs, serverNs})
        if (fd >= 0) ::close(fd);
    if (!tsoOff || !Ethtool("qpc0", ETHTOOL_SGRO, 1)) return false;
    // This namespace's devices show only in a sysfs mounted from it.
    if (!Run("unshare -m sh -c 'mount -t sysfs sysfs /sys && echo 1 > /sys/class/net/qpc0/threaded && "
             "grep -qx 1 /sys/class/net/qpc0/threaded'"))
        return false;
    g_serverHost = kServerVethAddr;
    return true;
}

// Packets the clients' side of the pair received and sent (its namespace
// is the main thread's, which reads this).
std::pair<uint64_t, uint64_t> ClientVethPackets() {
    std::ifstream dev("/proc/thread-self/net/dev");
    for (std::string line; std::getline(dev, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("qpc0") == std::string::npos) continue;
        std::istringstream in(line.substr(colon + 1));
        std::vector<uint64_t> f;
        for (uint64_t v; in >> v;) f.push_back(v);
        if (f.size() >= 10) return {f[1], f[9]};
    }
    return {0, 0};
}

// The kernel threads that do the clients' side's receive work (the newest
// "napi/qpc0-*", made by EnterClientNetwork).
std::vector<pid_t> ClientNapiThreads() {
    std::vector<pid_t> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t p = std::atoi(e->d_name);
            if (p <= 0) continue;
            std::string comm;
            std::getline(std::ifstream("/proc/" + std::string(e->d_name) + "/comm"), comm);
            if (comm.rfind("napi/qpc0-", 0) == 0) out.push_back(p);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    if (out.size() > 1) out.erase(out.begin(), out.end() - 1);
    return out;
}

double CpuSecondsOf(const std::vector<pid_t>& pids) {
    double s = 0;
    for (pid_t p : pids) s += Sample(p).cpuSeconds;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    bool failed = false;
    auto fail = [&](const std::string& why) {
        std::printf("FAIL: %s\n", why.c_str());
        failed = true;
    };

    // The reference first, while this process has no thread yet.
    RelayProcess relay = StartRelayProcess();
    if (relay.pid <= 0) {
        std::printf("FAIL: the bare relay could not be started\n");
        return 1;
    }

    // The program from a folder of its own, closed by the bench at the end.
    spinetest::ProgramFolder folder = spinetest::MakeProgramFolder("bench-server", 0);
    std::ofstream(folder.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << GroupIni();
    const pid_t pid = spinetest::Start(folder, int((opt.seconds + 600) * 1000));
    if (!spinetest::WaitForPort(kLoginPort, 30000)) {
        std::printf("FAIL: the program did not open port %d\n", kLoginPort);
        spinetest::WaitExit(pid, 1000);
        StopRelayProcess(relay);
        return 1;
    }

    std::printf("server program, %d DVRs reporting once a second with an event block each, %d PC clients in %d groups, "
                "%.0f s\n",
                opt.dvrs, opt.clients, kGroups, opt.seconds);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
    const double idleBefore = IdleCpuPercent(pid);
    PrintIdleWakeups(pid, opt.wakeSeconds);

    // The clients' side: this process's loopback, or other hosts behind a
    // veth pair.
    std::vector<pid_t> napi;
    if (opt.veth) {
        if (!EnterClientNetwork(pid)) {
            std::printf("FAIL: the veth pair to the clients' namespace could not be set up\n");
            ::kill(pid, SIGTERM);
            spinetest::WaitExit(pid, 60000);
            StopRelayProcess(relay);
            std::filesystem::remove_all(folder.root);
            return 1;
        }
        napi = ClientNapiThreads();
        std::printf("clients and DVRs in a network namespace of their own, reaching the program and the relay at "
                    "%s over a veth pair; their side receives on threaded NAPI (%zu kernel thread%s)\n",
                    g_serverHost.c_str(), napi.size(), napi.size() == 1 ? "" : "s");
    } else {
        std::printf("clients and DVRs on the program's loopback\n");
    }

    // The load's windows: at least 5, of at least 4 s each where the run is
    // long enough.
    Windows windows;
    windows.count = std::max(5, std::min(10, int(opt.seconds / 4)));
    windows.lengthNs = uint64_t(opt.seconds * 1e9 / windows.count);

    // The clients first (they also warm the program's links up).
    Side prog("program"), ref("bare relay");
    if (!LogInClients(prog, kLoginPort, opt.clients, opt.lateMs, windows, true))
        fail("a client could not log in to the program");
    LogInClients(ref, relay.port, opt.clients, opt.lateMs, windows, false);

    // Logins in pairs, slice by slice of the fleet: the slice's cars log in
    // for the first time, all at once, then close and log in again (known
    // to the program now), all at once. The second ones stay for the load.
    const int pairs = std::clamp(opt.dvrs / 8, 5, 8);
    std::vector<double> loginRatios;
    double firstMs = 0, knownMs = 0, firstP50 = 0, knownP50 = 0;
    bool allAnswered = true;
    for (int k = 0; k < pairs; ++k) {
        const int from = k * opt.dvrs / pairs, to = (k + 1) * opt.dvrs / pairs;
        Fleet slice = MakeFleet(from, to, kLoginPort);
        const LoginRun first = LoginAll(slice);
        CloseAll(slice);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the closes are handled
        slice = MakeFleet(from, to, kLoginPort);
        const LoginRun known = LoginAll(slice);
        for (const LoginRun* r : {&first, &known})
            allAnswered = allAnswered && r->answered == to - from && r->accepted == to - from;
        if (known.wallMs > 0) loginRatios.push_back(first.wallMs / known.wallMs);
        firstMs += first.wallMs;
        knownMs += known.wallMs;
        firstP50 = std::max(firstP50, first.p50);
        knownP50 = std::max(knownP50, known.p50);
        for (auto& d : slice) prog.dvrs.push_back(std::move(d));
    }
    if (!allAnswered) fail("not every login was answered and accepted");

    ref.dvrs = MakeFleet(0, opt.dvrs, relay.port);
    LoginAll(ref.dvrs);

    // The load: each DVR reports once a second at its own moment of the
    // second, to the program and to the bare relay in turn. Both processes'
    // CPU is taken at every window's end.
    const std::vector<uint8_t> block = EncodeEventBlock(EventBlock{EVT_ALARM, 1, 0, 0, 0, 0});
    std::vector<double> progCpuAt, refCpuAt;
    std::vector<uint64_t> reportsAt;
    auto reportsSoFar = [&] {
        uint64_t n = 0;
        for (auto& c : prog.sent) n += c.load();
        return n;
    };
    std::vector<double> napiCpuAt;
    auto sampleCpu = [&] {
        napiCpuAt.push_back(CpuSecondsOf(napi));
        progCpuAt.push_back(Sample(pid).cpuSeconds);
        refCpuAt.push_back(Sample(relay.pid).cpuSeconds);
        reportsAt.push_back(reportsSoFar());
    };
    ProcessSample atMinute;
    bool minuteTaken = false;
    const auto t0 = Clock::now();
    windows.startNs =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
    sampleCpu();
    const auto progThreadsBefore = qpbench::ThreadSwitches(pid);
    const auto refThreadsBefore = qpbench::ThreadSwitches(relay.pid);
    const int ticks = int(opt.seconds);
    std::vector<std::thread> senders;
    std::atomic<int> sendFailures{0};
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (int k = 0; k < ticks; ++k)
                for (int i = t; i < opt.dvrs; i += 8) {
                    std::this_thread::sleep_until(t0 + std::chrono::seconds(k) +
                                                  std::chrono::microseconds(int64_t(i) * 1000000 / opt.dvrs));
                    const bool progFirst = (k + i) % 2 == 0;
                    bool ok = Report(progFirst ? prog : ref, i, block);
                    ok = Report(progFirst ? ref : prog, i, block) && ok;
                    if (!ok) ++sendFailures;
                }
        });
    for (int w = 1; w <= windows.count; ++w) {
        const auto end = t0 + std::chrono::nanoseconds(int64_t(windows.lengthNs) * w);
        while (Clock::now() < end) {
            if (!minuteTaken && Clock::now() - t0 >= std::chrono::seconds(60)) {
                atMinute = Sample(pid);
                minuteTaken = true;
            }
            std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::milliseconds(200)));
        }
        if (w < windows.count) sampleCpu();
    }
    for (auto& s : senders) s.join();
    const ProcessSample atEnd = Sample(pid);
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

    // Every delivery that is still on its way gets a generous while.
    const auto drainStart = Clock::now();
    while (Clock::now() - drainStart < std::chrono::seconds(30) &&
           (prog.Received().received < prog.Expected() || ref.Received().received < ref.Expected()))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sampleCpu(); // the last window ends with the deliveries
    const auto progThreadsAfter = qpbench::ThreadSwitches(pid);
    const auto refThreadsAfter = qpbench::ThreadSwitches(relay.pid);
    const double programCpu = progCpuAt.back() - progCpuAt.front();
    const double relayCpu = refCpuAt.back() - refCpuAt.front();

    const Listener::Counts pr = prog.Received(), rr = ref.Received();
    const uint64_t progExpected = prog.Expected(), refExpected = ref.Expected();
    const uint64_t reports = reportsSoFar();

    // Quiet again: the program's idle CPU with every link closed.
    for (auto& c : prog.clients) c->StopKeepAlive();
    prog.clients.clear();
    ref.clients.clear();
    CloseAll(prog.dvrs);
    CloseAll(ref.dvrs);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idleAfter = IdleCpuPercent(pid);
    StopRelayProcess(relay);

    ::kill(pid, SIGTERM);
    const int exitCode = spinetest::WaitExit(pid, 60000);
    const int carNum = CarNumOf(folder.folder + "/config/CarList.ini");

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("status records: %llu reported to each side (%d send failures)\n", (unsigned long long)reports,
                sendFailures.load());
    for (auto* s : {&prog, &ref}) {
        const Listener::Counts c = s == &prog ? pr : rr;
        const uint64_t expected = s == &prog ? progExpected : refExpected;
        std::printf("  %-10s deliveries %llu of %llu expected, lost %lld, late (> %.0f ms) %llu, to another group %llu\n",
                    s->name, (unsigned long long)c.received, (unsigned long long)expected,
                    (long long)expected - (long long)c.received, opt.lateMs, (unsigned long long)c.late,
                    (unsigned long long)c.otherGroup);
        std::printf("  %-10s push latency p50 %.3f ms  p99 %.3f ms  max %.1f ms\n", s->name, c.latency.Percentile(0.5),
                    c.latency.Percentile(0.99), c.latency.Max());
    }
    std::vector<double> p50Ratios, p99Ratios, cpuRatios;
    for (int w = 0; w < windows.count; ++w) {
        const Histogram& a = pr.perWindow[size_t(w)];
        const Histogram& b = rr.perWindow[size_t(w)];
        if (a.Total() && b.Total()) {
            p50Ratios.push_back(ratio(a.Percentile(0.5), b.Percentile(0.5)));
            p99Ratios.push_back(ratio(a.Percentile(0.99), b.Percentile(0.99)));
        }
        if (size_t(w + 1) < progCpuAt.size()) {
            const double pc = progCpuAt[size_t(w + 1)] - progCpuAt[size_t(w)];
            const double rc = refCpuAt[size_t(w + 1)] - refCpuAt[size_t(w)];
            if (rc > 0) cpuRatios.push_back(pc / rc);
        }
    }
    const auto [p50Min, p50Med] = MinAndMedian(p50Ratios);
    const auto [p99Min, p99Med] = MinAndMedian(p99Ratios);
    std::printf(
        "  latency program/bare, whole run: p50 %.2fx  p99 %.2fx; per window (%zu windows of %.0f s): p50 "
        "min "
        "%.2fx median %.2fx, p99 min %.2fx median %.2fx (goal: p99 <= 2x)\n",
        ratio(pr.latency.Percentile(0.5), rr.latency.Percentile(0.5)),
        ratio(pr.latency.Percentile(0.99), rr.latency.Percentile(0.99)), p99Ratios.size(),
        double(windows.lengthNs) / 1e9, p50Min, p50Med, p99Min, p99Med);
    const auto [loginMin, loginMed] = MinAndMedian(loginRatios);
    std::printf(
        "logins in %d slices of about %d cars, each slice all at once: first time %.0f ms in all (slowest "
        "slice's answer p50 %.1f ms), the same cars again %.0f ms (p50 %.1f ms); first/known per slice min "
        "%.2fx median %.2fx (goal <= 2x)\n",
        pairs, opt.dvrs / pairs, firstMs, firstP50, knownMs, knownP50, loginMin, loginMed);
    const auto [cpuMin, cpuMed] = MinAndMedian(cpuRatios);
    const double perReport = reports ? 1000.0 * programCpu / double(reports) : 0.0;
    const double relayPerReport = reports ? 1000.0 * relayCpu / double(reports) : 0.0;
    std::printf(
        "CPU under load, %.0f s: program %.2f s, %.3f ms per status report (goal <= 0.2 ms); bare relay "
        "%.2f s, %.3f ms per report; program/bare whole run %.2fx, per window min %.2fx median %.2fx\n",
        loadSeconds, programCpu, perReport, relayCpu, relayPerReport, ratio(programCpu, relayCpu), cpuMin,
        cpuMed);
    if (opt.veth && reports) {
        const auto [received, sent] = ClientVethPackets();
        std::printf("the clients' side's receive (threaded NAPI, both sides' clients): %.2f s, %.3f ms per report; "
                    "its veth received %llu packets and sent %llu\n",
                    napiCpuAt.back() - napiCpuAt.front(),
                    1000.0 * (napiCpuAt.back() - napiCpuAt.front()) / double(reports), (unsigned long long)received,
                    (unsigned long long)sent);
    }
    PrintThreadsUnderLoad("program", progThreadsBefore, progThreadsAfter, reports);
    PrintThreadsUnderLoad("bare relay", refThreadsBefore, refThreadsAfter, reports);
    if (minuteTaken)
        std::printf("program RSS %ld kB and %d threads after the first minute; %ld kB (%+ld kB) and %d threads at the "
                    "end (goal: flat)\n",
                    atMinute.rssKb, atMinute.threads, atEnd.rssKb, atEnd.rssKb - atMinute.rssKb, atEnd.threads);
    else
        std::printf("program RSS %ld kB and %d threads at the end of the load (run a minute or more for the "
                    "growth after the first minute)\n",
                    atEnd.rssKb, atEnd.threads);
    std::printf("program idle CPU: before %.2f%%, after %.2f%% of one core (goal: nothing measurable)\n", idleBefore,
                idleAfter);
    std::printf("program closed with %d; CarList.ini holds %d cars\n", exitCode, carNum);

    if (opt.check) {
        if (pr.received < progExpected) fail("status records did not reach every client of their group");
        if (pr.otherGroup) fail("status records reached clients of another group");
        if (pr.late) fail("status records reached a client later than the bound");
        if (sendFailures.load()) fail("reports could not be sent");
        if (exitCode != 0) fail("the program did not close cleanly");
        if (carNum != opt.dvrs) fail("CarList.ini does not hold every car");
    }
    std::filesystem::remove_all(folder.root);
    return failed ? 1 : 0;
}
