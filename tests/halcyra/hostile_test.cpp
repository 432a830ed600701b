// The link and clip server against hostile peers, each test with a server
// of its own: this program started again as a child process (so that its
// memory, its open-file limit and its settings are the server's alone),
// attacked over loopback by raw sockets that speak Trellan's framing while
// simulated DVRs use the server as they should.
#include "linklib/halcyra/halcyra.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/clip_sim.h"
#include "tools/sim/dvr_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace linkproto;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 15s;

// ---- the server, in the child ------------------------------------------------------

std::mutex g_outMu;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_outMu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The one account of the server's clients and phones: "acc", "pw", of
// group 1 (every DVR is taken in, into group 1).
constexpr const char* kUser = "acc";
constexpr const char* kPassword = "pw";

int AccountGroup(const char* account, const char* password) {
    return GetText(account, 32) == kUser && GetText(password, 32) == kPassword ? 1 : -1;
}

int ServeProc(int code, intptr_t, intptr_t b, intptr_t c, intptr_t d) {
    const auto* packet = reinterpret_cast<const uint8_t*>(b);
    switch (code) {
    case SVR_DVR_LOGIN: Say("dvr login"); return 1;
    case SVR_CLIENT_LOGIN: {
        Say("client login");
        LoginBody login;
        std::memcpy(&login, packet + kHeaderSize, sizeof login);
        return AccountGroup(login.user, login.password);
    }
    case SVR_APP_LOGIN: {
        Say("app login");
        PacketHeader h;
        std::memcpy(&h, packet, sizeof h);
        const char* creds = reinterpret_cast<const char*>(packet + kHeaderSize + h.BodyLength - 64);
        return AccountGroup(creds, creds + 32);
    }
    case SVR_DVR_STATUS: Say("status"); return 1;
    case SVR_LINKS_REFUSED: Say("refused " + std::to_string(c)); return 1;
    case SVR_VIDEOCLIP_DONE: Say("done " + std::to_string(d)); return 1;
    case SVR_BYPASS_REGISTERED: Say("registered " + std::to_string(c)); return 1;
    default: return 1;
    }
}

// The link server started as on a busy machine, where the threads that
// zInitServer starts may first run long after it returned: here they wait
// on one processor behind a spinning thread of higher real-time priority
// until the first byte on stdin (or its end), while the transport's
// threads, started before by the clip server, serve the links. Says
// "ready" once they wait, "unheld" when this process may not hold them
// (no real-time priority, or one processor).
struct Hold {
    cpu_set_t cpu;              // the processor of the held threads
    std::atomic<int> state{0};  // 0 starting, 1 held, 2 unheld
    std::atomic<bool> released{false};
};

// The spinner starts elsewhere at the usual priority (a sanitizer's start
// of a thread waits for its creator), then takes the held processor.
void* Spin(void* p) {
    auto* hold = static_cast<Hold*>(p);
    const sched_param above{2};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &above) != 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof hold->cpu, &hold->cpu) != 0) {
        hold->state = 2;
        return nullptr;
    }
    hold->state = 1;
    while (!hold->released.load()) {}
    return nullptr;
}

bool InitServerHeld(const char* root) {
    if (!zSetVideoProc(root)) return false;
    Hold hold;
    std::thread releaser([&] {
        while (hold.state.load() == 0) std::this_thread::sleep_for(1ms);
        if (hold.state.load() != 1) {
            Say("unheld");
            return;
        }
        Say("ready");
        char b;
        (void)!::read(0, &b, 1);
        hold.released = true;
    });
    cpu_set_t all, others;
    CPU_ZERO(&hold.cpu);
    if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) >= 2) {
        int cpu = CPU_SETSIZE - 1;
        while (!CPU_ISSET(cpu, &all)) --cpu;
        CPU_SET(cpu, &hold.cpu);
        others = all;
        CPU_CLR(cpu, &others);
    }
    const sched_param server{1}, normal{0};
    bool ok = true;
    if (CPU_COUNT(&hold.cpu) == 1 && pthread_setaffinity_np(pthread_self(), sizeof hold.cpu, &hold.cpu) == 0 &&
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &server) == 0) {
        // The threads started now inherit this one's priority and
        // processor, and get it only once this one waits: after the
        // spinner has taken it.
        ok = zInitServer(&ServeProc);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &normal);
        pthread_attr_setaffinity_np(&attr, sizeof others, &others);
        pthread_t spinner;
        if (pthread_create(&spinner, &attr, &Spin, &hold) == 0) {
            while (hold.state.load() == 0) {}
            pthread_join(spinner, nullptr);
        } else {
            ok = false;
        }
        pthread_attr_destroy(&attr);
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        pthread_setaffinity_np(pthread_self(), sizeof all, &all);
    }
    if (hold.state.load() == 0) hold.state = 2;
    releaser.join();
    return ok;
}

// --serve ROOT [NOFILE [held]]: the servers until stdin ends (NOFILE 0:
// this process's limit).
int Serve(const char* root, const char* nofile, bool held) {
    const rlim_t n = nofile ? rlim_t(std::strtoul(nofile, nullptr, 10)) : 0;
    if (n) {
        rlimit r{n, n};
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 3;
    }
    if (held) {
        if (!InitServerHeld(root)) return 2;
    } else {
        if (!zInitServer(&ServeProc) || !zSetVideoProc(root)) return 2;
        Say("ready");
    }
    char b[64];
    while (::read(0, b, sizeof b) > 0) {}
    zUninitServer();
    return 0;
}

// ---- the test side -----------------------------------------------------------------

class ServerProcess {
public:
    // env: extra "NAME=value" settings; nofile: the server's open-file
    // limit (soft and hard), 0 to keep this process's; held: the link
    // server's own threads held back until Release (see InitServerHeld).
    ServerProcess(const std::vector<std::string>& env, unsigned nofile = 0, bool held = false)
        : root_(fixtures::TempDir("hostile")) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {"/proc/self/exe", "--serve", root_};
        if (nofile || held) args.push_back(std::to_string(nofile ? nofile : 0));
        if (held) args.push_back("held");
        std::vector<std::string> vars = env;
        for (char** e = environ; *e; ++e) vars.push_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve("/proc/self/exe", argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~ServerProcess() {
        if (toChild_ >= 0) ::close(toChild_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
        if (fromChild_ >= 0) ::close(fromChild_);
        std::filesystem::remove_all(root_);
    }

    void Release() { (void)!::write(toChild_, "r", 1); }

    bool WaitLine(const std::string& prefix, std::chrono::milliseconds t = kWait) {
        return WaitFor([&] { return Find(prefix) >= 0; }, t);
    }
    // The number after the lines starting with prefix, summed.
    long Sum(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu_);
        long n = 0;
        for (auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) n += std::strtol(l.c_str() + prefix.size(), nullptr, 10);
        return n;
    }
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    size_t Rss() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/statm").c_str(), "r");
        long pages = 0, rss = 0;
        if (f) {
            if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
            std::fclose(f);
        }
        return size_t(rss) * size_t(sysconf(_SC_PAGESIZE));
    }
    const std::string& Root() const { return root_; }

    template <class F>
    static bool WaitFor(F&& done, std::chrono::milliseconds t = kWait) {
        const auto end = std::chrono::steady_clock::now() + t;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    int Find(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    }
    void Read() {
        std::string part;
        char b[256];
        for (;;) {
            const ssize_t n = ::read(fromChild_, b, sizeof b);
            if (n <= 0) return;
            part.append(b, size_t(n));
            for (size_t at; (at = part.find('\n')) != std::string::npos; part.erase(0, at + 1)) {
                std::lock_guard<std::mutex> g(mu_);
                lines_.push_back(part.substr(0, at));
            }
        }
    }

    std::string root_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

std::string FrameHead(uint32_t length) {
    std::string h(8, '\0');
    const uint32_t magic = TRELLAN_FRAME_MAGIC;
    std::memcpy(&h[0], &magic, 4);
    std::memcpy(&h[4], &length, 4);
    return h;
}

// A raw TCP link from the given loopback address (network order; 0: any).
int RawConnect(uint16_t port, uint32_t from = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = from;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends bytes until all went or the server cut the link; how many went.
size_t SendUntilCut(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
    }
    return off;
}

// The server ended the link (end of stream or reset) within the wait.
bool SeesEnd(int fd) {
    char b[64];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
}

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) ::close(fd);
    }
};

// Sends one packet, framed, on a raw link; false when the link is cut.
bool RawSend(int fd, const void* packet, size_t length) {
    std::string bytes = FrameHead(uint32_t(length));
    bytes.append(static_cast<const char*>(packet), length);
    return SendUntilCut(fd, bytes) == bytes.size();
}
bool RawSend(int fd, const std::vector<uint8_t>& p) {
    return RawSend(fd, p.data(), p.size());
}

// The next packet on a raw link (header first); empty at its end, on an
// error or when nothing came within the link's 15 s receive time-out.
std::vector<uint8_t> RawReceive(int fd) {
    auto readAll = [fd](void* to, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd, static_cast<char*>(to) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    };
    uint32_t head[2];
    if (!readAll(head, sizeof head) || head[0] != TRELLAN_FRAME_MAGIC || head[1] > (1u << 20)) return {};
    std::vector<uint8_t> p(head[1]);
    if (!readAll(p.data(), p.size())) return {};
    return p;
}

// The result of the next acknowledgement on a raw link (packets of other
// commands are skipped); 0 when none came.
uint32_t RawAck(int fd) {
    for (;;) {
        const std::vector<uint8_t> p = RawReceive(fd);
        if (p.empty()) return 0;
        AckPacket ack;
        if (p.size() < sizeof ack) continue;
        std::memcpy(&ack, p.data(), sizeof ack);
        if (ack.hdr.Command == CMD_ACK) return ack.result;
    }
}

qpsim::DvrConfig Dvr(const std::string& carId) {
    qpsim::DvrConfig c;
    c.carId = carId;
    c.account = "acc";
    c.password = "pw";
    return c;
}

// One real GOP of the fixture library's default recording.
fixtures::Bytes OneGop() {
    fixtures::RecordingOptions o;
    o.gops = 1;
    return fixtures::MakeGops(o).at(0);
}

// Each of the links announces a 60 MiB frame and sends 8 MiB of it: the
// port refuses the frame at its head, so the server holds nothing for it,
// and the DVR that uses it as it should is not disturbed.
void LargeFramesLeaveRssFlat(ServerProcess& server, qpsim::DvrSim& dvr, const std::vector<int>& links) {
    const size_t before = server.Rss();
    const std::string bytes = FrameHead(60u << 20) + std::string(8u << 20, 'x');
    size_t sent = 0;
    for (int fd : links) sent += SendUntilCut(fd, bytes);
    const size_t after = server.Rss();
    for (size_t i = 0; i < links.size(); ++i) EXPECT_TRUE(SeesEnd(links[i])) << i;
    const size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, size_t(24) << 20) << "grew by " << grown << " with " << sent << " bytes sent";
    EXPECT_TRUE(dvr.SendStatus());
    EXPECT_TRUE(dvr.Connected());
}

// Twenty links that never log in, on one port.
void LargeFramesLeaveRssFlat(uint16_t port) {
    ServerProcess server({});
    ASSERT_TRUE(server.WaitLine("ready"));
    // Warm: a DVR logs in, so the transport's pool and buffers exist.
    qpsim::DvrSim dvr(Dvr("BUS40"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    Fds links;
    for (int i = 0; i < 20; ++i) {
        const int fd = RawConnect(port);
        ASSERT_GE(fd, 0) << i;
        links.fds.push_back(fd);
    }
    LargeFramesLeaveRssFlat(server, dvr, links.fds);
}

TEST(HostilePeers, ClipPortRefusesFramesAboveTheLargestGop) {
    LargeFramesLeaveRssFlat(kClipPort);
}

TEST(HostilePeers, RelayPortRefusesLargeFramesBeforeALoginOrRelay) {
    LargeFramesLeaveRssFlat(kRelayPort);
}

// The bypass answer for carId that a logged-in client asks for (mode 0).
bool Bypass(qpsim::PcClientSim& pc, const std::string& carId, nPacket& answer) {
    pckNatReq req{};
    req.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
    req.body.ip = htonl(INADDR_LOOPBACK);
    SetText(req.body.target.carId, carId);
    if (!pc.SendRecord(req)) return false;
    const std::vector<uint8_t> a = pc.WaitCommand(CMD_BYPASS_REQ, kWait);
    if (a.size() != sizeof answer) return false;
    std::memcpy(&answer, a.data(), sizeof answer);
    return true;
}

// A client of the DVR's group given a relay twenty times registers twenty
// viewers with it; each viewer then announces a frame far above any stream
// request. The viewers' links take no more than a link that has not logged
// in.
TEST(HostilePeers, RelayViewersRefuseLargeFrames) {
    ServerProcess server({});
    ASSERT_TRUE(server.WaitLine("ready"));
    qpsim::DvrSim dvr(Dvr("BUS44"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    ASSERT_TRUE(dvr.SendStatus());
    ASSERT_TRUE(server.WaitLine("status")); // a relay is given only for a DVR with status
    qpsim::PcClientSim pc("127.0.0.1", kLoginPort);
    ASSERT_EQ(pc.Login("acc", "pw"), ACK_OK);

    Fds viewers;
    for (int i = 0; i < 20; ++i) {
        nPacket answer{};
        ASSERT_TRUE(Bypass(pc, "BUS44", answer)) << i;
        const int fd = RawConnect(answer.body.port);
        ASSERT_GE(fd, 0) << i;
        viewers.fds.push_back(fd);
        nPacket reg{};
        reg.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS, sizeof(NatShortBody));
        reg.body.role = 1;
        reg.body.index = answer.body.index;
        const std::string bytes =
            FrameHead(sizeof reg) + std::string(reinterpret_cast<const char*>(&reg), sizeof reg);
        ASSERT_EQ(SendUntilCut(fd, bytes), bytes.size()) << i;
    }
    ASSERT_TRUE(ServerProcess::WaitFor([&] { return server.Count("registered 1") == 20; }))
        << server.Count("registered 1");
    LargeFramesLeaveRssFlat(server, dvr, viewers.fds);
}

// A DVR's status report with bytes after its event block: the clients of
// its group get the record and its event block, the same bytes as for the
// report without them, and nothing more.
TEST(HostilePeers, StatusPushesCarryOnlyTheRecordAndItsEventBlock) {
    ServerProcess server({});
    ASSERT_TRUE(server.WaitLine("ready"));
    qpsim::DvrSim dvr(Dvr("BUS45"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    qpsim::PcClientSim pc("127.0.0.1", kLoginPort);
    ASSERT_EQ(pc.Login("acc", "pw"), ACK_OK);

    EventBlock events;
    events.EventFlags = EVT_ALARM;
    events.alarm = 2;
    const std::vector<uint8_t> block = EncodeEventBlock(events);
    const std::vector<uint8_t> report = MakeStatusPacket(CMD_DVR_STATUS, 0x0105, dvr.Record(), block);
    const struct {
        const char* name;
        size_t tail;  // bytes after the event block
        bool counted; // BodyLength counts them
    } cases[] = {
        {"well formed", 0, true},
        {"200 KiB its BodyLength counts", 200u << 10, true},
        {"200 KiB beyond its BodyLength", 200u << 10, false},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        std::vector<uint8_t> p = report;
        p.insert(p.end(), c.tail, 0x5A);
        if (c.counted) {
            const uint32_t body = uint32_t(p.size() - kHeaderSize);
            std::memcpy(p.data() + offsetof(PacketHeader, BodyLength), &body, 4);
        }
        ASSERT_TRUE(dvr.Send(p)) << c.name;
        ++sent;
        ASSERT_TRUE(ServerProcess::WaitFor([&] { return pc.PushCount() >= sent; })) << c.name;
    }
    std::vector<std::vector<uint8_t>> pushes;
    for (auto& p : pc.Received())
        if (p.size() >= kHeaderSize && p[offsetof(PacketHeader, Command)] == CMD_STATUS_PUSH)
            pushes.push_back(p);
    ASSERT_EQ(pushes.size(), std::size(cases));
    const size_t body = sizeof(CarStatusRecord) + block.size();
    PacketHeader h;
    std::memcpy(&h, pushes[0].data(), sizeof h);
    EXPECT_EQ(h.BodyLength, body);
    EXPECT_EQ(h.Tag, 0x0105);
    for (size_t i = 0; i < pushes.size(); ++i) {
        EXPECT_EQ(pushes[i].size(), kHeaderSize + body) << cases[i].name;
        EXPECT_TRUE(pushes[i] == pushes[0]) << cases[i].name;
    }
}

// Whatever arrives on a raw link until the server ends it (or the wait
// runs out).
std::string ReadToEnd(int fd) {
    std::string got;
    char b[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return got;
        got.append(b, size_t(n));
    }
}

std::string Framed(const std::vector<uint8_t>& packet) {
    return FrameHead(uint32_t(packet.size())) + std::string(packet.begin(), packet.end());
}

// A clip is taken only from the address a DVR of that car id logged in
// from and with the MAC of that login: a host behind the same address that
// names the car with another MAC, and the car's MAC from another address,
// get no answer, and their position and alarm reach no one.
TEST(HostilePeers, ClipsAreTakenOnlyWithTheAddressAndMacOfTheCarsLogin) {
    ServerProcess server({});
    ASSERT_TRUE(server.WaitLine("ready"));
    qpsim::DvrSim dvr(Dvr("BUS46"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    ASSERT_TRUE(dvr.SendStatus());
    ASSERT_TRUE(server.WaitLine("status"));
    qpsim::PcClientSim pc("127.0.0.1", kLoginPort);
    ASSERT_EQ(pc.Login("acc", "pw"), ACK_OK);

    const fixtures::Bytes gop = OneGop();
    EventBlock alarm;
    alarm.EventFlags = EVT_ALARM;
    alarm.alarm = 1;
    const struct {
        const char* name;
        uint32_t from; // the link's address, network order
        bool ownMac;
    } cases[] = {
        {"another MAC from the DVR's address", htonl(INADDR_LOOPBACK), false},
        {"the DVR's MAC from another address", htonl(0x7F000002), true},
    };
    for (const auto& c : cases) {
        CarStatusRecord rec = dvr.Record();
        SetText(rec.longitude, "00100.0000W");
        if (!c.ownMac) rec.car.mac[5] ^= 0xFF;
        pckRqt head{};
        head.more = 0;
        head.gopLength = uint32_t(gop.size());
        std::vector<uint8_t> piece(sizeof head + gop.size());
        std::memcpy(piece.data(), &head, sizeof head);
        std::memcpy(piece.data() + sizeof head, gop.data(), gop.size());
        const char missing[] = "none";
        // The begin, the one GOP of the clip, then a fetch of nothing: the
        // server ends the link once it handled the two before.
        const std::string bytes = Framed(MakeStatusPacket(CMD_CLIP_BEGIN, 0, rec, EncodeEventBlock(alarm))) +
                                  Framed(BuildPacket(0, CMD_STREAM_DATA, piece.data(), piece.size())) +
                                  Framed(BuildPacket(0, CMD_CLIP_FETCH, missing, sizeof missing));
        const int fd = RawConnect(kClipPort, c.from);
        ASSERT_GE(fd, 0) << c.name;
        Fds link{{fd}};
        ASSERT_EQ(SendUntilCut(fd, bytes), bytes.size()) << c.name;
        EXPECT_EQ(ReadToEnd(fd).size(), 0u) << c.name << ": answered";
    }
    // The DVR itself.
    qpsim::ClipUploadSim upload;
    ASSERT_EQ(upload.Begin(dvr.Record(), alarm), ACK_OK);
    ASSERT_TRUE(upload.SendGop(gop, false));
    ASSERT_TRUE(server.WaitLine("done"));
    ASSERT_TRUE(ServerProcess::WaitFor([&] { return pc.PushCount() >= 1; }));
    EXPECT_EQ(server.Count("done"), 1);
    for (const StatusEntry& p : pc.Pushes())
        EXPECT_EQ(GetText(p.rec.longitude, sizeof p.rec.longitude), dvr.Config().longitude);
}

// Links of the clip port that begin no clip are closed at the login
// time-out; an upload that takes longer than that is not.
TEST(HostilePeers, ClipPortClosesLinksThatBeginNoClip) {
    ServerProcess server({"QP_LOGIN_TIMEOUT_MS=4000"});
    ASSERT_TRUE(server.WaitLine("ready"));
    qpsim::DvrSim dvr(Dvr("BUS41"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    ASSERT_TRUE(dvr.SendStatus());
    // A clip is taken only from a DVR whose status the server holds; the
    // status and the clip travel on links of their own.
    ASSERT_TRUE(server.WaitLine("status"));

    Fds silent;
    for (int i = 0; i < 50; ++i) {
        const int fd = RawConnect(kClipPort);
        ASSERT_GE(fd, 0) << i;
        silent.fds.push_back(fd);
    }
    // A clip begun, and its GOP sent only once the time-out has passed.
    CarStatusRecord rec = dvr.Record();
    rec.reportTime = 1714566605;
    qpsim::ClipUploadSim upload;
    ASSERT_EQ(upload.Begin(rec, {}), ACK_OK);
    for (size_t i = 0; i < silent.fds.size(); ++i) EXPECT_TRUE(SeesEnd(silent.fds[i])) << i;
    EXPECT_TRUE(upload.Connected());
    ASSERT_TRUE(upload.SendGop(OneGop(), false));
    EXPECT_TRUE(server.WaitLine("done"));
    EXPECT_TRUE(upload.Connected());
}

// At an open-file limit of 1024, more links that never log in than the
// server keeps, from one address and then from many, do not keep a DVR
// from logging in; the links closed for it are counted.
TEST(HostilePeers, IdleLinksBeyondTheBoundsLeaveRoomForALogin) {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 4096) GTEST_SKIP() << "this process may open too few files for the attack";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    ServerProcess server({"QP_REFUSED_REPORT_MS=500"}, 1024);
    ASSERT_TRUE(server.WaitLine("ready"));

    // 1,100 links from one address.
    Fds idle;
    const uint32_t attacker = htonl(0x7F000009); // 127.0.0.9
    for (int i = 0; i < 1100; ++i) {
        const int fd = RawConnect(kLoginPort, attacker);
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
    }
    qpsim::DvrSim first(Dvr("BUS42"));
    EXPECT_EQ(first.Login(), ACK_OK);
    // Then 900 more from thirty addresses of their own.
    for (int i = 0; i < 900; ++i) {
        const int fd = RawConnect(kLoginPort + 1, htonl(0x7F000100 + uint32_t(i % 30)));
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
    }
    qpsim::DvrSim second(Dvr("BUS43"));
    EXPECT_EQ(second.Login(), ACK_OK);
    EXPECT_TRUE(first.Connected());
    // The oldest of the links were closed, and each is counted.
    EXPECT_TRUE(SeesEnd(idle.fds.front()));
    EXPECT_TRUE(ServerProcess::WaitFor([&] { return server.Sum("refused ") >= 1100 + 900 - 512; }))
        << server.Sum("refused ");
}

// Links refused at once after the server started are counted as its own
// even when the thread that reports them first runs after they were
// refused, as on a busy machine.
TEST(HostilePeers, LinksRefusedBeforeTheReportThreadRunsAreReported) {
    ServerProcess server({"QP_REFUSED_REPORT_MS=200"}, 1024, true);
    ASSERT_TRUE(ServerProcess::WaitFor([&] { return server.Count("ready") + server.Count("unheld") > 0; }));
    if (server.Count("unheld")) GTEST_SKIP() << "the server's threads cannot be held back here";
    // 200 links from one address, 72 beyond its bound of 128 at this
    // limit: the oldest 72 are closed.
    Fds idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = RawConnect(kLoginPort, htonl(0x7F00000A));
        ASSERT_GE(fd, 0) << i;
        idle.fds.push_back(fd);
    }
    for (int i = 0; i < 72; ++i) ASSERT_TRUE(SeesEnd(idle.fds[size_t(i)])) << i;
    EXPECT_EQ(server.Sum("refused "), 0) << "the report thread was not held back";
    server.Release();
    EXPECT_TRUE(ServerProcess::WaitFor([&] { return server.Sum("refused ") >= 72; })) << server.Sum("refused ");
    EXPECT_EQ(server.Sum("refused "), 72);
}

// Refused logins take no client place, a good login after a refusal on the
// same link is entered with its group, and a login the full table cannot
// take is refused: every client acknowledged gets its group's status
// pushes and keep-alive answers.
TEST(HostilePeers, RefusedLoginsTakeNoClientPlace) {
    // The refused links may wait for a login as long as the test runs.
    ServerProcess server({"QP_LOGIN_TIMEOUT_MS=600000"});
    ASSERT_TRUE(server.WaitLine("ready"));
    // 256 links, from four addresses, each refused once.
    Fds refused;
    const pckLogIn unknown = MakeClientLogin(false, "nobody", "guess");
    for (int i = 0; i < 256; ++i) {
        const int fd = RawConnect(kLoginPort, htonl(0x7F000200 + uint32_t(i % 4)));
        ASSERT_GE(fd, 0) << i;
        refused.fds.push_back(fd);
        ASSERT_TRUE(RawSend(fd, &unknown, sizeof unknown)) << i;
        ASSERT_EQ(RawAck(fd), ACK_LOGIN_REFUSED) << i;
    }
    // A client that logs in at once, and one whose first try was wrong.
    qpsim::PcClientSim good("127.0.0.1", kLoginPort), retried("127.0.0.1", kLoginPort + 2);
    ASSERT_EQ(good.Login(kUser, kPassword), ACK_OK);
    ASSERT_EQ(retried.Login(kUser, "wrong"), ACK_LOGIN_REFUSED);
    ASSERT_EQ(retried.Login(kUser, kPassword), ACK_OK);
    qpsim::DvrSim dvr(Dvr("BUS50"));
    ASSERT_EQ(dvr.Login(), ACK_OK);
    EventBlock alarm;
    alarm.EventFlags = EVT_ALARM;
    alarm.alarm = 1;
    ASSERT_TRUE(dvr.SendStatus(alarm));
    for (qpsim::PcClientSim* c : {&good, &retried}) {
        EXPECT_TRUE(ServerProcess::WaitFor([&] { return c->PushCount() >= 1; }));
        std::vector<StatusEntry> records;
        EXPECT_TRUE(c->KeepAlive(records));
        EXPECT_EQ(records.size(), 1u);
    }
    // With every place taken by an accepted client, the next login is
    // refused.
    std::vector<std::unique_ptr<qpsim::PcClientSim>> more;
    for (int i = 0; i < 254; ++i) {
        more.push_back(std::make_unique<qpsim::PcClientSim>("127.0.0.1", kLoginPort));
        ASSERT_EQ(more.back()->Login(kUser, kPassword), ACK_OK) << i;
    }
    qpsim::PcClientSim late("127.0.0.1", kLoginPort);
    EXPECT_EQ(late.Login(kUser, kPassword), ACK_LOGIN_REFUSED);
}

// A link that sends wrong logins in a burst gets three refusals and is
// closed; the program is asked three times.
TEST(HostilePeers, ALinkIsClosedAtItsThirdRefusedLogin) {
    ServerProcess server({"QP_LOGIN_TIMEOUT_MS=600000"});
    ASSERT_TRUE(server.WaitLine("ready"));
    const pckLogIn client = MakeClientLogin(false, kUser, "wrong");
    const uint8_t* c = reinterpret_cast<const uint8_t*>(&client);
    struct Case {
        const char* line; // what the server says for each login it is asked
        std::vector<uint8_t> login;
    };
    const std::vector<Case> cases = {
        {"client login", std::vector<uint8_t>(c, c + sizeof client)},
        {"app login", MakeAppLogin(false, kUser, "wrong", "0123456789abcdef", 2, 0x7FF, 0)},
    };
    for (const Case& k : cases) {
        const int fd = RawConnect(kLoginPort);
        ASSERT_GE(fd, 0) << k.line;
        Fds link{{fd}};
        std::string burst;
        for (int i = 0; i < 1000; ++i) {
            burst += FrameHead(uint32_t(k.login.size()));
            burst.append(reinterpret_cast<const char*>(k.login.data()), k.login.size());
        }
        SendUntilCut(fd, burst);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(RawAck(fd), ACK_LOGIN_REFUSED) << k.line << " " << i;
        EXPECT_TRUE(SeesEnd(fd)) << k.line;
        EXPECT_TRUE(ServerProcess::WaitFor([&] { return server.Count(k.line) >= 3; })) << k.line;
        EXPECT_EQ(server.Count(k.line), 3) << k.line;
    }
}

// One link logs in one car: the same car again keeps its place; another
// car (car id or MAC) on that link is refused without the program being
// asked, and the link is closed at the third, so it cannot take the other
// DVRs' places.
TEST(HostilePeers, ALinkLogsInOneCar) {
    ServerProcess server({"QP_LOGIN_TIMEOUT_MS=600000"});
    ASSERT_TRUE(server.WaitLine("ready"));
    auto login = [](const std::string& carId, uint8_t macChange = 0) {
        CarInfo car{};
        carId.copy(car.carId, sizeof car.carId);
        qpsim::MacFromCarId(carId, car.mac);
        car.mac[5] ^= macChange;
        return MakeDvrLogin(false, car, "acc", "pw");
    };
    const int fd = RawConnect(kLoginPort);
    ASSERT_GE(fd, 0);
    Fds link{{fd}};
    ASSERT_TRUE(RawSend(fd, login("BUS60")));
    ASSERT_EQ(RawAck(fd), ACK_OK);
    ASSERT_TRUE(RawSend(fd, login("BUS60")));
    ASSERT_EQ(RawAck(fd), ACK_OK);
    // The same car id with another MAC.
    ASSERT_TRUE(RawSend(fd, login("BUS60", 0x80)));
    EXPECT_EQ(RawAck(fd), ACK_LOGIN_REFUSED);
    std::string burst;
    for (int i = 0; i < 255; ++i) {
        const std::vector<uint8_t> p = login("CAR" + std::to_string(i));
        burst += FrameHead(uint32_t(p.size()));
        burst.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
    SendUntilCut(fd, burst);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(RawAck(fd), ACK_LOGIN_REFUSED) << i;
    EXPECT_TRUE(SeesEnd(fd));
    EXPECT_EQ(server.Count("dvr login"), 2);
    qpsim::DvrSim other(Dvr("BUS61"));
    EXPECT_EQ(other.Login(), ACK_OK);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0)
        return Serve(argv[2], argc >= 4 ? argv[3] : nullptr, argc >= 5 && std::strcmp(argv[4], "held") == 0);
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
