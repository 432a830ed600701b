// The bypass relay under load on loopback against direct delivery of the
// same packets, measured in turn: each pair is one relay run and one
// direct run (their order alternating from pair to pair), at least 5
// pairs, and every figure is printed with the minimum and the median of
// its per-pair ratio next to its goal.
//
// Relay run: 20 DVRs (simulated, logged in to an in-process link server)
// stream real H.264 GOPs (0.5 to 4 Mbit/s, a GOP a second or so) through
// the relay port 1203 to 20 viewers each. Direct run: the same 20 DVRs send
// the same packets to 20 viewers each over plain Trellan links, one sender
// thread per DVR doing the 20 sends itself, as the relay's fan-out does.
// Phases of each run:
// - steady: per-GOP latency (the DVR's send to the whole packet at the
//   viewer) p50/p99 and throughput at the viewers;
// - one slow viewer: the last viewer of the 4 Mbit/s stream stops reading
//   and every GOP is marked for the blocking send; its 19 stream-mates'
//   p99 against their p99 of the steady phase just before (goal: within
//   10 %);
// - flood: every DVR sends its GOPs back to back, each send waiting for
//   room on its link, with the blocking-send mark off again as in the
//   steady phase: throughput at capacity, in Mbit/s and in GOPs per viewer
//   per second (goal: relay >= 0.8 of direct), and latency (goal: within
//   2x of direct);
// - flood, marked: the same with every GOP marked for the blocking send,
//   which the relay may never drop.
//
// Run on demand, never while the tests run: the server binds the fixed
// ports 1200-1204 (the tests serialise on them with a CTest lock that this
// program does not take). As root it can run beside them in a network
// namespace of its own: unshare -n sh -c 'ip link set lo up && ./bench_relay'
//   bench_relay [--pairs 5] [--seconds 6]
#include "linklib/halcyra/halcyra.h"
#include "linkproto/protocol.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"
#include "tools/sim/sim_args.h"
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace linkproto;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kStreams = 20, kViewers = 20;
constexpr int kSlowStream = kStreams - 1;  // the 4 Mbit/s stream
constexpr uint32_t kBlockFlag = 0x200;     // pckRqt flags: the blocking send
constexpr size_t kStampAt = kHeaderSize + 8;  // pckRqt mid: u32 sequence, u64 send time

enum Phase { kSetup = 0, kSteady = 1, kSlow = 2, kFlood = 3, kFloodMarked = 4, kDone = 5, kPhases = 6 };
std::atomic<int> g_phase{kSetup};
unsigned g_dvrSendBuffer = 0;  // --dvr-sndbuf: the DVR's send buffer on its stream links (0: the system's)

uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void SleepMs(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms * 1000))); }

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<float>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// ---- Trellan links and their owners -----------------------------------------------------

struct Peer {
    virtual ~Peer() = default;
    virtual void OnData(int handle, uint8_t* data, size_t length) = 0;
};

std::shared_mutex g_regMu;
std::unordered_map<int, std::shared_ptr<Peer>> g_peers;
std::unordered_map<uint16_t, std::shared_ptr<Peer>> g_listeners;  // by port: owner of accepted links
std::vector<int> g_listenerHandles;

int PeerProc(int side, int handle, char* data, int length, int event) {
    if (event != TCP_EVT_DATA || length <= 0) return 0;
    std::shared_ptr<Peer> p;
    {
        std::shared_lock<std::shared_mutex> g(g_regMu);
        auto it = g_peers.find(handle);
        if (it != g_peers.end()) {
            p = it->second;
        } else if (side == TCP_SIDE_ACCEPTED) {
            sockaddr_in a{};
            if (zGetSockName(handle, &a) == 0) {
                auto l = g_listeners.find(ntohs(a.sin_port));
                if (l != g_listeners.end()) p = l->second;
            }
        }
    }
    if (p) p->OnData(handle, reinterpret_cast<uint8_t*>(data), size_t(length));
    return 0;
}

// Connects to a loopback port; the owner is known before the first event.
int Open(uint16_t port, std::shared_ptr<Peer> owner) {
    std::unique_lock<std::shared_mutex> g(g_regMu);
    int err = 0;
    int h = zInitTcp_C("127.0.0.1", port, &PeerProc, &err);
    if (h >= 0) g_peers[h] = std::move(owner);
    return h;
}

uint16_t Listen(std::shared_ptr<Peer> owner) {
    std::unique_lock<std::shared_mutex> g(g_regMu);
    int l = zInitTcp_S(0, &PeerProc);
    sockaddr_in a{};
    if (l < 0 || zGetSockName(l, &a) != 0) return 0;
    g_listenerHandles.push_back(l);
    g_listeners[ntohs(a.sin_port)] = std::move(owner);
    return ntohs(a.sin_port);
}

// Closes outside the lock: a close waits for the link's running callback,
// and that callback may be waiting for the lock.
void CloseAll() {
    std::unordered_map<int, std::shared_ptr<Peer>> peers;
    std::unordered_map<uint16_t, std::shared_ptr<Peer>> listeners;
    std::vector<int> handles;
    {
        std::unique_lock<std::shared_mutex> g(g_regMu);
        peers.swap(g_peers);
        listeners.swap(g_listeners);
        handles.swap(g_listenerHandles);
    }
    for (int l : handles) zUninitTcp_S(l);
    for (auto& [h, p] : peers) zUninitTcp_C(h);
}

bool SendPacket(int h, const void* p, size_t n) {
    int err = 0;
    return h >= 0 && zSend_C(h, static_cast<const char*>(p), int(n), &err) >= 0;
}

Bytes Registration(uint8_t role, uint8_t index) {
    nPacket reg{};
    reg.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS, sizeof(NatShortBody));
    reg.body.port = kRelayPort;
    reg.body.role = role;
    reg.body.index = index;
    reg.body.mode = 0;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&reg);
    return Bytes(b, b + sizeof reg);
}

// The live request: the link client's marked form on the relay port, the
// DVR's own command on a direct link.
Bytes LiveRequest(bool relayed) {
    StreamRequestBody body{};
    if (relayed) std::memcpy(body.marker, "client", 7);
    body.channelMask = 0xFF;
    body.options = 1;
    body.stream = 1;
    body.frameRate = 25;
    return relayed ? BuildPacket(Tag::kNatRequest, CMD_BYPASS, &body, sizeof body)
                   : BuildPacket(Tag::kStreamRequest, CMD_LIVE_REQ, &body, sizeof body);
}

// ---- viewers ---------------------------------------------------------------------------

struct ViewerStats {
    std::atomic<uint64_t> bytes[kPhases]{}, gops[kPhases]{};
    std::atomic<uint64_t> firstGopNs{0};
    std::mutex mu;
    std::vector<float> latencyMs[kPhases];

    void Record(const uint8_t* data, size_t length) {
        PacketHeader h{};
        if (length < kStampAt + 12) return;
        std::memcpy(&h, data, sizeof h);
        if (h.Command != CMD_STREAM_DATA) return;
        uint64_t sent = 0;
        std::memcpy(&sent, data + kStampAt + 4, 8);
        const uint64_t now = NowNs();
        // Bytes count in the phase they arrive in; GOPs and their latency
        // in the phase they were sent in (pckRqt byte 0).
        bytes[g_phase.load()] += length;
        const int ph = std::min<int>(data[kHeaderSize], kDone);
        ++gops[ph];
        uint64_t zero = 0;
        firstGopNs.compare_exchange_strong(zero, now);
        std::lock_guard<std::mutex> g(mu);
        latencyMs[ph].push_back(float(double(now - sent) / 1e6));
    }
};

struct Viewer : Peer, ViewerStats {
    void OnData(int, uint8_t* data, size_t length) override { Record(data, length); }
};

// A viewer on a plain socket with a small receive buffer, so that it can
// stop reading: the slow viewer.
class SlowViewer : public ViewerStats {
public:
    explicit SlowViewer(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rcv = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (ok_) reader_ = std::thread([this] { Read(); });
    }
    ~SlowViewer() {
        running_ = false;
        if (reader_.joinable()) reader_.join();
        Close();
    }
    bool Ok() const { return ok_; }
    bool Send(const Bytes& p) {
        uint32_t head[2] = {TRELLAN_FRAME_MAGIC, uint32_t(p.size())};
        return ::send(fd_, head, sizeof head, MSG_NOSIGNAL) == ssize_t(sizeof head) &&
               ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == ssize_t(p.size());
    }
    void Pause(bool on) { paused_ = on; }
    void Close() {
        std::lock_guard<std::mutex> g(closeMu_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    void Read() {
        Bytes buf;
        std::vector<uint8_t> chunk(256 * 1024);
        while (running_) {
            if (paused_) {
                SleepMs(5);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
            size_t at = 0;
            while (buf.size() - at >= TRELLAN_FRAME_HEAD) {
                uint32_t len = 0;
                std::memcpy(&len, buf.data() + at + 4, 4);
                if (buf.size() - at - TRELLAN_FRAME_HEAD < len) break;
                Record(buf.data() + at + TRELLAN_FRAME_HEAD, len);
                at += TRELLAN_FRAME_HEAD + len;
            }
            buf.erase(buf.begin(), buf.begin() + long(at));
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> running_{true}, paused_{false};
    std::mutex closeMu_;
    std::thread reader_;
};

// ---- the DVR's sender ------------------------------------------------------------------

struct SendStats {
    uint64_t gops = 0, calls = 0, failed = 0, maxCallNs = 0, maxLagNs = 0;
};

// Sends the stream's GOPs on schedule to its targets: the DVR's relay link,
// or each directly connected viewer. Each GOP carries the phase it was sent
// in (pckRqt byte 0), its sequence number and send time (middle bytes).
// Flooding: GOPs back to back, each send waiting for room on its link.
class Streamer {
public:
    Streamer(std::vector<Bytes> packets, uint64_t intervalNs, bool direct)
        : packets_(std::move(packets)), intervalNs_(intervalNs), direct_(direct) {}
    ~Streamer() { Stop(); }

    void AddTarget(int h) {
        std::lock_guard<std::mutex> g(mu_);
        targets_.push_back(h);
    }
    size_t Targets() const {
        std::lock_guard<std::mutex> g(mu_);
        return targets_.size();
    }
    void Start() {
        std::lock_guard<std::mutex> g(mu_);
        if (started_) return;
        started_ = true;
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void SetFlags(uint32_t f) { flags_ = f; }
    void SetFlood(bool on) { flood_ = on; }
    SendStats Stats(int phase) const {
        std::lock_guard<std::mutex> g(mu_);
        return stats_[phase];
    }
    uint64_t IntervalNs() const { return intervalNs_; }

private:
    void Run() {
        uint64_t next = NowNs();
        std::vector<int> targets;
        for (uint32_t seq = 0; running_; ++seq) {
            Bytes& p = packets_[seq % packets_.size()];
            const uint32_t flags = flags_.load();
            std::memcpy(p.data() + kHeaderSize + 4, &flags, 4);
            std::memcpy(p.data() + kStampAt, &seq, 4);
            const uint64_t start = NowNs();
            std::memcpy(p.data() + kStampAt + 4, &start, 8);
            {
                std::lock_guard<std::mutex> g(mu_);
                targets = targets_;
            }
            const int ph = g_phase.load();
            const bool flood = flood_.load();
            p[kHeaderSize] = uint8_t(ph);
            SendStats s;
            s.gops = 1;
            s.maxLagNs = start > next && !flood ? start - next : 0;
            for (int h : targets) {
                int err = 0;
                const uint64_t t0 = NowNs();
                const bool block = flood || (direct_ && (flags & 0xF00) != 0);
                const int r = block ? zSend_S_Block(h, reinterpret_cast<const char*>(p.data()), int(p.size()), &err)
                                    : zSend_C(h, reinterpret_cast<const char*>(p.data()), int(p.size()), &err);
                ++s.calls;
                s.failed += r < 0;
                s.maxCallNs = std::max(s.maxCallNs, NowNs() - t0);
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                SendStats& t = stats_[ph];
                t.gops += s.gops;
                t.calls += s.calls;
                t.failed += s.failed;
                t.maxCallNs = std::max(t.maxCallNs, s.maxCallNs);
                t.maxLagNs = std::max(t.maxLagNs, s.maxLagNs);
            }
            // A sender more than a GOP behind starts its schedule afresh
            // (the lag is recorded above) instead of bursting to catch up.
            next += intervalNs_;
            const uint64_t now = NowNs();
            if (now > next + intervalNs_ || flood_.load()) next = now;
            while (running_ && NowNs() < next) SleepMs(std::min(20.0, double(next - NowNs()) / 1e6));
        }
    }

    std::vector<Bytes> packets_;
    const uint64_t intervalNs_;
    const bool direct_;
    mutable std::mutex mu_;
    std::vector<int> targets_;
    bool started_ = false;
    std::atomic<bool> running_{true};
    std::atomic<uint32_t> flags_{0};
    std::atomic<bool> flood_{false};
    SendStats stats_[kPhases];
    std::thread thread_;
};

// ---- relay mode: the server, the DVRs and the PC clients ------------------------------------

std::atomic<int> g_statuses{0}, g_viewerRegs{0}, g_dvrRegs{0};
std::atomic<uint64_t> g_relayDrops[kPhases];

int ServerProc(int code, intptr_t, intptr_t, intptr_t c, intptr_t) {
    switch (code) {
    case SVR_DVR_LOGIN: case SVR_CLIENT_LOGIN: return 0;  // one group for all
    case SVR_DVR_STATUS: ++g_statuses; return 0;
    case SVR_BYPASS_REGISTERED: ++(c == 1 ? g_viewerRegs : g_dvrRegs); return 0;
    case SVR_ACK_ERROR:
        if (c == STEP_BYPASS_DATA) ++g_relayDrops[g_phase.load()];
        return 0;
    default: return 1;
    }
}

// The DVR's relay link: answers the relayed live request and starts the
// stream on it.
struct RelayStreamPeer : Peer {
    explicit RelayStreamPeer(Streamer& s) : streamer(s) {}
    void OnData(int handle, uint8_t* data, size_t length) override {
        PacketView v;
        if (ParsePacket(data, length, v) != DecodeError::None || v.hdr.Command != CMD_LIVE_REQ) return;
        AckPacket a = MakeAck(v.hdr, ACK_OK);
        SendPacket(handle, &a, sizeof a);
        streamer.Start();
    }
    Streamer& streamer;
};

// A DVR logged in to the server that follows the bypass order with its
// own timed stream.
class BenchDvr : public qpsim::DvrSim {
public:
    BenchDvr(qpsim::DvrConfig c, Streamer& s) : DvrSim(std::move(c)), streamer_(s) {}
    ~BenchDvr() override { Detach(); }

protected:
    bool OnPacket(const PacketView& v, const uint8_t* data, size_t length) override {
        NatShortBody order{};
        if (v.hdr.Command != CMD_R_CONNECT || DecodeNatShort(v, order) != DecodeError::None ||
            order.port != kRelayPort)
            return DvrSim::OnPacket(v, data, length);
        int h = Open(kRelayPort, std::make_shared<RelayStreamPeer>(streamer_));
        if (h < 0) return false;
        if (g_dvrSendBuffer) zSetLinkBuffers(h, 0, g_dvrSendBuffer);
        streamer_.AddTarget(h);
        Bytes reg = Registration(0, order.index);
        SendPacket(h, reg.data(), reg.size());
        return false;
    }

private:
    Streamer& streamer_;
};

// ---- direct mode: the DVR's own listener ---------------------------------------------------

struct DirectDvr : Peer {
    explicit DirectDvr(Streamer& s) : streamer(s) {}
    void OnData(int handle, uint8_t* data, size_t length) override {
        PacketView v;
        if (ParsePacket(data, length, v) != DecodeError::None || v.hdr.Command != CMD_LIVE_REQ) return;
        if (g_dvrSendBuffer) zSetLinkBuffers(handle, 0, g_dvrSendBuffer);
        streamer.AddTarget(handle);
        streamer.Start();
    }
    Streamer& streamer;
};

// ---- one run --------------------------------------------------------------------------------

struct StreamSpec {
    double mbps = 0;
    int channels = 1;
    std::vector<Bytes> packets;
    uint64_t intervalNs = 0;
};

struct Result {
    bool ok = false;
    std::string error;
    std::vector<float> setupMs;
    double seconds[kPhases] = {};
    double mbps[kPhases] = {};           // at the viewers other than the slow one
    double delivered[kPhases] = {};      // share of the GOPs due to them
    double gopRate[kPhases] = {};        // GOPs a viewer got per second, mean over the viewers
    double p50[kPhases] = {}, p99[kPhases] = {};
    double sameStreamP99[kPhases] = {};  // the slow viewer's stream-mates
    uint64_t slowGops[kPhases] = {};
    uint64_t slowLost = 0;               // sends to the slow viewer that failed
    SendStats dvr[kPhases];              // over all DVRs: calls, failures, worst call and lag
    double cpu = 0;
};

class Run {
public:
    Run(const std::vector<StreamSpec>& specs, bool relay) : specs_(specs), relay_(relay) {}

    Result Go(double steadySeconds, double slowSeconds) {
        g_phase = kSetup;
        for (auto& d : g_relayDrops) d = 0;
        const double cpu0 = CpuSeconds();
        for (const StreamSpec& s : specs_)
            streamers_.push_back(std::make_unique<Streamer>(s.packets, s.intervalNs, !relay_));
        for (int r = 0; r < kStreams; ++r) viewers_[r].resize(kViewers);

        bool ready = relay_ ? SetUpRelay() : SetUpDirect();
        if (ready) {
            SleepMs(1500);  // every viewer has had its first GOP
            Measure(kSteady, steadySeconds);
            for (auto& s : streamers_) s->SetFlags(kBlockFlag);
            slow_->Pause(true);
            Measure(kSlow, slowSeconds);
            slow_->Pause(false);
            for (auto& s : streamers_) {
                s->SetFlags(0);
                s->SetFlood(true);
            }
            Measure(kFlood, steadySeconds);
            for (auto& s : streamers_) s->SetFlags(kBlockFlag);
            Measure(kFloodMarked, steadySeconds);
            g_phase = kDone;
            for (auto& s : streamers_) s->SetFlood(false);
            SleepMs(2000);  // what is still queued arrives
            result_.ok = true;
        }
        Collect();
        TearDown();
        result_.cpu = CpuSeconds() - cpu0;
        return result_;
    }

private:
    void Fail(const std::string& why) {
        std::lock_guard<std::mutex> g(mu_);
        if (result_.error.empty()) result_.error = why;
    }

    void Measure(int phase, double seconds) {
        const uint64_t t0 = NowNs();
        g_phase = phase;
        SleepMs(seconds * 1000);
        result_.seconds[phase] = double(NowNs() - t0) / 1e9;
    }

    bool WaitFirstGop(ViewerStats& v, uint64_t t0) {
        for (int i = 0; i < 10000 && v.firstGopNs.load() == 0; ++i) SleepMs(1);
        if (v.firstGopNs.load() == 0) return false;
        std::lock_guard<std::mutex> g(mu_);
        result_.setupMs.push_back(float(double(v.firstGopNs.load() - t0) / 1e6));
        return true;
    }

    // The slow viewer takes the last slot of the 4 Mbit/s stream.
    bool IsSlowSlot(int r, int j) const { return r == kSlowStream && j == kViewers - 1; }

    bool SetUpRelay() {
        if (!zInitServer(&ServerProc)) {
            Fail("ports 1200-1204 are busy (tests or another server running?)");
            return false;
        }
        serverUp_ = true;
        g_statuses = g_viewerRegs = g_dvrRegs = 0;
        for (int r = 0; r < kStreams; ++r) {
            qpsim::DvrConfig c;
            char car[16];
            std::snprintf(car, sizeof car, "BENCH-%02d", r);
            c.carId = car;
            c.account = "bench";
            c.password = "bench";
            c.mac[5] = uint8_t(r);
            c.channels = uint8_t(specs_[size_t(r)].channels);
            dvrs_.push_back(std::make_unique<BenchDvr>(c, *streamers_[size_t(r)]));
            if (dvrs_.back()->Login() != ACK_OK || !dvrs_.back()->SendStatus()) {
                Fail("DVR login failed");
                return false;
            }
            pcs_.push_back(std::make_unique<qpsim::PcClientSim>("127.0.0.1", kLoginPort));
            if (pcs_.back()->Login("operator", "bench") != ACK_OK) {
                Fail("client login failed");
                return false;
            }
        }
        for (int i = 0; i < 5000 && g_statuses.load() < kStreams; ++i) SleepMs(1);

        std::vector<std::thread> ts;
        for (int r = 0; r < kStreams; ++r) ts.emplace_back([this, r] { SetUpRelayStream(r); });
        for (auto& t : ts) t.join();
        for (int i = 0; i < 10000 && g_viewerRegs.load() < kStreams * kViewers; ++i) SleepMs(1);
        if (g_viewerRegs.load() != kStreams * kViewers) {
            Fail("only " + std::to_string(g_viewerRegs.load()) + " viewers registered");
            return false;
        }
        return result_.error.empty();
    }

    // Bypass request through the PC client; the relay index, or -1.
    int Bypass(int r) {
        pckNatReq req{};
        req.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
        req.body.ip = htonl(INADDR_LOOPBACK);
        req.body.mode = 0;
        SetText(req.body.target.carId, dvrs_[size_t(r)]->Config().carId);
        if (!pcs_[size_t(r)]->SendRecord(req)) return -1;
        Bytes a = pcs_[size_t(r)]->WaitCommand(CMD_BYPASS_REQ, std::chrono::seconds(5));
        if (a.size() != sizeof(nPacket)) return -1;
        nPacket p;
        std::memcpy(&p, a.data(), sizeof p);
        return p.body.role == 1 ? p.body.index : -1;
    }

    void SetUpRelayStream(int r) {
        for (int j = 0; j < kViewers; ++j) {
            const uint64_t t0 = NowNs();
            int index = Bypass(r);
            if (index < 0) return Fail("no bypass answer for stream " + std::to_string(r));
            Bytes reg = Registration(1, uint8_t(index));
            if (IsSlowSlot(r, j)) {
                slow_ = std::make_unique<SlowViewer>(kRelayPort);
                if (!slow_->Ok() || !slow_->Send(reg)) return Fail("slow viewer cannot connect");
                continue;
            }
            auto v = std::make_shared<Viewer>();
            viewers_[r][j] = v;
            int h = Open(kRelayPort, v);
            if (h < 0 || !SendPacket(h, reg.data(), reg.size())) return Fail("viewer cannot register");
            if (j == 0) {
                Bytes live = LiveRequest(true);
                if (!SendPacket(h, live.data(), live.size()) || !WaitFirstGop(*v, t0))
                    return Fail("no first GOP on stream " + std::to_string(r));
            }
        }
    }

    bool SetUpDirect() {
        std::vector<std::thread> ts;
        for (int r = 0; r < kStreams; ++r) {
            uint16_t port = Listen(std::make_shared<DirectDvr>(*streamers_[size_t(r)]));
            if (port == 0) {
                Fail("no listener");
                return false;
            }
            ports_.push_back(port);
        }
        for (int r = 0; r < kStreams; ++r) ts.emplace_back([this, r] { SetUpDirectStream(r); });
        for (auto& t : ts) t.join();
        auto targets = [&] {
            size_t n = 0;
            for (auto& s : streamers_) n += s->Targets();
            return n;
        };
        for (int i = 0; i < 10000 && targets() < size_t(kStreams * kViewers); ++i) SleepMs(1);
        if (targets() != size_t(kStreams * kViewers)) {
            Fail("only " + std::to_string(targets()) + " viewers connected");
            return false;
        }
        return result_.error.empty();
    }

    void SetUpDirectStream(int r) {
        const Bytes live = LiveRequest(false);
        for (int j = 0; j < kViewers; ++j) {
            const uint64_t t0 = NowNs();
            if (IsSlowSlot(r, j)) {
                slow_ = std::make_unique<SlowViewer>(ports_[size_t(r)]);
                if (!slow_->Ok() || !slow_->Send(live)) return Fail("slow viewer cannot connect");
                continue;
            }
            auto v = std::make_shared<Viewer>();
            viewers_[r][j] = v;
            int h = Open(ports_[size_t(r)], v);
            if (h < 0 || !SendPacket(h, live.data(), live.size())) return Fail("viewer cannot connect");
            if (j == 0 && !WaitFirstGop(*v, t0)) return Fail("no first GOP on stream " + std::to_string(r));
        }
    }

    void Collect() {
        for (int ph = kSteady; ph <= kFloodMarked; ++ph) {
            std::vector<float> all, mates;
            uint64_t bytes = 0, got = 0, due = 0;
            for (int r = 0; r < kStreams; ++r) {
                const SendStats s = streamers_[size_t(r)]->Stats(ph);
                SendStats& d = result_.dvr[ph];
                d.gops += s.gops;
                d.calls += s.calls;
                d.failed += s.failed;
                d.maxCallNs = std::max(d.maxCallNs, s.maxCallNs);
                d.maxLagNs = std::max(d.maxLagNs, s.maxLagNs);
                for (auto& v : viewers_[r]) {
                    if (!v) continue;
                    bytes += v->bytes[ph];
                    got += v->gops[ph];
                    due += s.gops;
                    std::lock_guard<std::mutex> g(v->mu);
                    all.insert(all.end(), v->latencyMs[ph].begin(), v->latencyMs[ph].end());
                    if (r == kSlowStream) mates.insert(mates.end(), v->latencyMs[ph].begin(), v->latencyMs[ph].end());
                }
            }
            const double secs = std::max(1e-3, result_.seconds[ph]);
            result_.mbps[ph] = double(bytes) * 8 / 1e6 / secs;
            result_.delivered[ph] = due ? double(got) / double(due) : 0;
            result_.gopRate[ph] = double(got) / secs / double(kStreams * kViewers - 1);
            result_.p50[ph] = Percentile(all, 0.50);
            result_.p99[ph] = Percentile(all, 0.99);
            result_.sameStreamP99[ph] = Percentile(mates, 0.99);
            if (slow_) result_.slowGops[ph] = slow_->gops[ph];
        }
        for (int ph = 0; ph < kPhases; ++ph)
            result_.slowLost += relay_ ? g_relayDrops[ph].load() : streamers_[kSlowStream]->Stats(ph).failed;
    }

    void TearDown() {
        if (slow_) slow_->Close();  // frees a sender blocked on it
        for (auto& s : streamers_) s->Stop();
        CloseAll();
        dvrs_.clear();
        pcs_.clear();
        if (serverUp_) zUninitServer();
        slow_.reset();
        SleepMs(500);  // the server side sees the closes
    }

    const std::vector<StreamSpec>& specs_;
    const bool relay_;
    std::mutex mu_;
    Result result_;
    bool serverUp_ = false;
    std::vector<std::unique_ptr<Streamer>> streamers_;
    std::vector<std::shared_ptr<Viewer>> viewers_[kStreams];
    std::unique_ptr<SlowViewer> slow_;
    std::vector<std::unique_ptr<BenchDvr>> dvrs_;
    std::vector<std::unique_ptr<qpsim::PcClientSim>> pcs_;
    std::vector<uint16_t> ports_;
};

// ---- the streams ----------------------------------------------------------------------------

// GOPs of one second of CIF video with `channels` channels (real H.264).
const std::vector<Bytes>& Gops(int channels) {
    static std::map<int, std::vector<Bytes>> cache;
    auto it = cache.find(channels);
    if (it != cache.end()) return it->second;
    fixtures::RecordingOptions o;
    o.gops = 2;
    o.channels = channels;
    o.video.width = 352;
    o.video.height = 288;
    o.video.frames = 25;
    o.video.gopSize = 25;
    o.video.fps = 25;
    o.video.seed = channels;
    o.carId = "BENCH";
    return cache[channels] = fixtures::MakeGops(o);
}

Bytes StreamPacket(const Bytes& gop) {
    pckRqt head{};
    head.gopLength = uint32_t(gop.size());
    Bytes body(sizeof head + gop.size());
    std::memcpy(body.data(), &head, sizeof head);
    std::memcpy(body.data() + sizeof head, gop.data(), gop.size());
    return BuildPacket(Tag::kStreamRequest, CMD_STREAM_DATA, body.data(), body.size());
}

// 20 streams from 0.5 to 4 Mbit/s: as many CIF channels as the rate holds,
// and a GOP interval that gives the rate exactly.
bool MakeStreams(std::vector<StreamSpec>& out) {
    const std::vector<Bytes>& one = Gops(1);
    if (one.empty()) return false;
    double perChannel = 0;
    for (const Bytes& g : one) perChannel += double(g.size()) * 8 / 1e6 / double(one.size());
    for (int r = 0; r < kStreams; ++r) {
        StreamSpec s;
        s.mbps = 0.5 + 3.5 * r / (kStreams - 1);
        s.channels = std::clamp(int(std::lround(s.mbps / perChannel)), 1, 8);
        const std::vector<Bytes>& gops = Gops(s.channels);
        if (gops.empty()) return false;
        double mean = 0;
        for (const Bytes& g : gops) {
            s.packets.push_back(StreamPacket(g));
            mean += double(s.packets.back().size()) / double(gops.size());
        }
        s.intervalNs = uint64_t(mean * 8 / (s.mbps * 1e6) * 1e9);
        out.push_back(std::move(s));
    }
    return true;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// One figure over the pairs: the median of ours and of the reference, and
// the minimum and median of the per-pair ratio, with its goal.
void Figure(const char* what, const std::vector<double>& ours, const std::vector<double>& ref, const char* goal = "",
            double limit = 0, bool atLeast = false) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) ratios.push_back(Ratio(ours[i], ref[i]));
    const double med = Median(ratios);
    std::printf("  %-46s %10.2f %10.2f %8.3f %8.3f", what, Median(ours), Median(ref), Min(ratios), med);
    if (limit > 0) std::printf("   %-8s %s", goal, (atLeast ? med >= limit : med <= limit) ? "met" : "NOT MET");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    qpsim::Args a(argc, argv);
    if (a.Has("help")) {
        std::puts("bench_relay [--pairs 5] [--seconds 6 (each phase, at most 14)] [--dvr-sndbuf BYTES]\n"
                  "Binds ports 1200-1204: do not run while the tests run.");
        return 0;
    }
    const double seconds = double(a.Num("seconds", 6, 14));  // below the 15 s send time-out
    const int pairs = int(a.Num("pairs", 5, 100));
    g_dvrSendBuffer = unsigned(a.Num("dvr-sndbuf", 0, 64 << 20));
    if (!a.Bad().empty() || pairs < 5) {
        std::fprintf(stderr, "bench_relay: bad argument %s (at least 5 pairs)\n", a.Bad().c_str());
        return 2;
    }

    std::vector<StreamSpec> specs;
    if (!MakeStreams(specs)) {
        std::fprintf(stderr, "bench_relay: no fixture GOPs (libx264 missing?)\n");
        return 1;
    }
    double offered = 0;
    for (auto& s : specs) offered += s.mbps * kViewers;
    std::printf("%d streams x %d viewers on loopback, %.2f-%.2f Mbit/s each (CIF H.264, %d-%d channels, "
                "GOP every %.0f-%.0f ms), %.0f Mbit/s offered to the viewers\n",
                kStreams, kViewers, specs.front().mbps, specs.back().mbps, specs.front().channels,
                specs.back().channels, double(specs.front().intervalNs) / 1e6,
                double(specs.back().intervalNs) / 1e6, offered);
    std::printf("%d pairs of runs (relay and direct in turn), phases of %.0f s: steady, one slow viewer on the "
                "%.1f Mbit/s stream with the blocking-send mark on every GOP, flood, flood with the mark on every GOP\n",
                pairs, seconds, specs.back().mbps);
    if (g_dvrSendBuffer) std::printf("The DVRs' send buffer on their stream links: %u bytes, in both runs\n", g_dvrSendBuffer);

    std::vector<Result> relay, direct;
    for (int p = 0; p < pairs; ++p) {
        for (int k = 0; k < 2; ++k) {
            const bool isRelay = (k == 0) == (p % 2 == 0);
            Result r = Run(specs, isRelay).Go(seconds, seconds);
            if (!r.ok) {
                std::fprintf(stderr, "bench_relay: %s run failed: %s\n", isRelay ? "relay" : "direct", r.error.c_str());
                return 1;
            }
            std::printf("  pair %d %-6s: flood %8.1f Mbit/s %6.2f GOP/s p50 %8.2f ms; marked %8.1f Mbit/s p50 %8.2f ms; "
                        "slow-stream p99 steady %6.2f, slow %6.2f ms\n",
                        p + 1, isRelay ? "relay" : "direct", r.mbps[kFlood], r.gopRate[kFlood], r.p50[kFlood],
                        r.mbps[kFloodMarked], r.p50[kFloodMarked], r.sameStreamP99[kSteady], r.sameStreamP99[kSlow]);
            std::fflush(stdout);
            (isRelay ? relay : direct).push_back(std::move(r));
        }
    }

    auto of = [](const std::vector<Result>& rs, auto f) {
        std::vector<double> v;
        for (const Result& r : rs) v.push_back(f(r));
        return v;
    };
    std::printf("\n  %-46s %10s %10s %8s %8s   %s\n", "", "relay", "direct", "ratio", "", "goal");
    std::printf("  %-46s %10s %10s %8s %8s\n", "", "(median)", "(median)", "min", "median");
    Figure("set-up to first GOP p50 (ms)", of(relay, [](const Result& r) { return double(Percentile(const_cast<std::vector<float>&>(r.setupMs), 0.5)); }),
           of(direct, [](const Result& r) { return double(Percentile(const_cast<std::vector<float>&>(r.setupMs), 0.5)); }));
    const char* names[kPhases] = {"", "steady", "slow viewer", "flood", "flood, marked", ""};
    for (int ph : {int(kSteady), int(kFlood), int(kFloodMarked)}) {
        char what[96];
        std::snprintf(what, sizeof what, "%s: throughput (Mbit/s)", names[ph]);
        Figure(what, of(relay, [ph](const Result& r) { return r.mbps[ph]; }),
               of(direct, [ph](const Result& r) { return r.mbps[ph]; }), ">= 0.8", ph != kSteady ? 0.8 : 0, true);
        std::snprintf(what, sizeof what, "%s: GOPs per viewer per second", names[ph]);
        Figure(what, of(relay, [ph](const Result& r) { return r.gopRate[ph]; }),
               of(direct, [ph](const Result& r) { return r.gopRate[ph]; }), ">= 0.8", ph != kSteady ? 0.8 : 0, true);
        std::snprintf(what, sizeof what, "%s: GOPs delivered (%%)", names[ph]);
        Figure(what, of(relay, [ph](const Result& r) { return 100 * r.delivered[ph]; }),
               of(direct, [ph](const Result& r) { return 100 * r.delivered[ph]; }));
        std::snprintf(what, sizeof what, "%s: per-GOP latency p50 (ms)", names[ph]);
        Figure(what, of(relay, [ph](const Result& r) { return r.p50[ph]; }),
               of(direct, [ph](const Result& r) { return r.p50[ph]; }), "<= 2", ph != kSteady ? 2 : 0);
        std::snprintf(what, sizeof what, "%s: per-GOP latency p99 (ms)", names[ph]);
        Figure(what, of(relay, [ph](const Result& r) { return r.p99[ph]; }),
               of(direct, [ph](const Result& r) { return r.p99[ph]; }), "<= 2", ph != kSteady ? 2 : 0);
        std::snprintf(what, sizeof what, "%s: DVR side, longest send call (ms)", names[ph]);
        Figure(what, of(relay, [ph](const Result& r) { return double(r.dvr[ph].maxCallNs) / 1e6; }),
               of(direct, [ph](const Result& r) { return double(r.dvr[ph].maxCallNs) / 1e6; }));
    }

    // The slow viewer against its own absence: the stream-mates' p99 in
    // the slow phase over their p99 in the steady phase just before it.
    std::printf("\n  %-46s %10s %10s %8s %8s   %s\n", "one slow viewer among 20", "with it", "without", "ratio", "",
                "goal");
    Figure("relay: its stream-mates' latency p99 (ms)", of(relay, [](const Result& r) { return r.sameStreamP99[kSlow]; }),
           of(relay, [](const Result& r) { return r.sameStreamP99[kSteady]; }), "<= 1.10", 1.10);
    Figure("relay: all other viewers' latency p99 (ms)", of(relay, [](const Result& r) { return r.p99[kSlow]; }),
           of(relay, [](const Result& r) { return r.p99[kSteady]; }));
    Figure("direct: its stream-mates' latency p99 (ms)", of(direct, [](const Result& r) { return r.sameStreamP99[kSlow]; }),
           of(direct, [](const Result& r) { return r.sameStreamP99[kSteady]; }));
    std::printf("  %-46s %10.0f\n", "relay: sends refused to the slow viewer", Median(of(relay, [](const Result& r) {
                    return double(r.slowLost);
                })));
    Figure("process CPU per run (s), relay / direct", of(relay, [](const Result& r) { return r.cpu; }),
           of(direct, [](const Result& r) { return r.cpu; }));
    return 0;
}
