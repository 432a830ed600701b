// Trellan on loopback: framing, close semantics, concurrency and many links.
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Ev {
    int side, handle, event, length;
    std::string data;
};

// Records every event of every link; hooks let a test act inside a callback.
class Recorder {
public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    void Add(int side, int h, char* data, int length, int event) {
        std::function<void(int, char*, int, int)> hook;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = hooks_.find(h);
            if (it != hooks_.end()) hook = it->second;
            else if (event == TCP_EVT_DATA && side == 0 && echo_) hook = echoHook_;
        }
        if (hook) hook(h, data, length, event);
        std::lock_guard<std::mutex> g(mu_);
        Ev e{side, h, event, length, event == TCP_EVT_DATA ? std::string(data, size_t(length)) : ""};
        events_[h].push_back(std::move(e));
        if (event == TCP_EVT_DATA && side == 0) accepted_.insert(h);
        cv_.notify_all();
    }
    void SetHook(int h, std::function<void(int, char*, int, int)> f) {
        std::lock_guard<std::mutex> g(mu_);
        hooks_[h] = std::move(f);
    }
    void SetEcho(bool on) {
        std::lock_guard<std::mutex> g(mu_);
        echo_ = on;
        echoHook_ = [](int h, char* d, int n, int) {
            int err = 0;
            zSend_S_Block(h, d, n, &err);
        };
    }
    // Waits until handle h has at least n events; returns a copy.
    std::vector<Ev> Wait(int h, size_t n, std::chrono::milliseconds t = 20s) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, t, [&] { return events_[h].size() >= n; });
        return events_[h];
    }
    std::vector<Ev> Events(int h) {
        std::lock_guard<std::mutex> g(mu_);
        return events_[h];
    }
    // Waits for an accepted link newer than minHandle whose peer port is
    // port (ports are reused between tests; handles only grow).
    int WaitAcceptedFrom(uint16_t port, int minHandle, std::chrono::milliseconds t = 20s) {
        auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(mu_);
                for (int h : accepted_) {
                    sockaddr_in a{};
                    if (h > minHandle && zGetPeerName(h, &a) == 0 && ntohs(a.sin_port) == port) return h;
                }
                for (auto& kv : peerPorts_)
                    if (kv.first > minHandle && kv.second == port) return kv.first;
            }
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }
    void NotePeerPort(int h, uint16_t port) {
        std::lock_guard<std::mutex> g(mu_);
        peerPorts_[h] = port;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, std::vector<Ev>> events_;
    std::map<int, std::function<void(int, char*, int, int)>> hooks_;
    std::set<int> accepted_;
    std::map<int, uint16_t> peerPorts_;
    bool echo_ = false;
    std::function<void(int, char*, int, int)> echoHook_;
};

int Proc(int side, int h, char* data, int length, int event) {
    if (event == TCP_EVT_CLOSED && side == 0) {
        sockaddr_in a{};
        if (zGetPeerName(h, &a) == 0) Recorder::Get().NotePeerPort(h, ntohs(a.sin_port));
    }
    Recorder::Get().Add(side, h, data, length, event);
    return 0;
}

// Polls a condition that must come true, for up to 15 s.
template <class F>
void PollUntil(F&& done) {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
}

uint16_t LocalPort(int h) {
    sockaddr_in a{};
    EXPECT_EQ(zGetSockName(h, &a), 0);
    return ntohs(a.sin_port);
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

std::string Frame(const std::string& payload, uint32_t magic = TRELLAN_FRAME_MAGIC) {
    std::string f(8, '\0');
    uint32_t len = uint32_t(payload.size());
    std::memcpy(&f[0], &magic, 4);
    std::memcpy(&f[4], &len, 4);
    return f + payload;
}

// A plain socket peer, to put arbitrary bytes on the wire.
struct RawPeer {
    int fd = -1;
    // receiveBuffer: a small receive window (bytes), or 0 for the system's.
    explicit RawPeer(uint16_t port, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~RawPeer() {
        if (fd >= 0) ::close(fd);
    }
    uint16_t Port() const {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
    void Write(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
    }
    // True when the transport closed the connection (EOF within t).
    bool SeesEof(std::chrono::milliseconds t = 15s) {
        timeval tv{long(t.count() / 1000), long((t.count() % 1000) * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }
    void Close() {
        ::close(fd);
        fd = -1;
    }
};

class TrellanTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().SetEcho(false);
        listener_ = zInitTcp_S(0, Proc);
        ASSERT_GE(listener_, 0);
        port_ = LocalPort(listener_);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        Recorder::Get().SetEcho(false);
        zUninitTcp_S(listener_);
    }
    int Connect() {
        int err = -1;
        int h = zInitTcp_C("127.0.0.1", port_, Proc, &err);
        EXPECT_GE(h, 0) << err;
        return h;
    }
    int AcceptedFor(int client) { return Recorder::Get().WaitAcceptedFrom(LocalPort(client), listener_); }
    static int Send(int h, const std::string& s) {
        int err = 0;
        return zSend_C(h, s.data(), int(s.size()), &err);
    }
    int listener_ = -1;
    uint16_t port_ = 0;
};

TEST_F(TrellanTest, PacketsArriveWholeAndInOrderAcrossSizes) {
    Recorder::Get().SetEcho(true);
    int c = Connect();
    // Sizes around the staging buffer and far beyond it.
    const std::vector<size_t> sizes = {1, 12, 4096, 256 * 1024 - 8, 256 * 1024, 300000, 5 * 1024 * 1024, 3};
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(Send(c, Pattern(sizes[i], unsigned(i))), int(sizes[i]));
    auto evs = Recorder::Get().Wait(c, sizes.size(), 20s);
    ASSERT_EQ(evs.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(evs[i].event, TCP_EVT_DATA);
        EXPECT_EQ(evs[i].side, 1);
        EXPECT_TRUE(evs[i].data == Pattern(sizes[i], unsigned(i))) << "packet " << i;
    }
    zUninitTcp_C(c);
}

TEST_F(TrellanTest, SplitAndCoalescedFramesAreReassembled) {
    RawPeer raw(port_);
    std::string a = Pattern(100, 1), b = Pattern(7, 2), c = Pattern(70000, 3), d = Pattern(400000, 4);
    // One byte at a time.
    std::string fa = Frame(a);
    for (char ch : fa) {
        raw.Write(std::string(1, ch));
        std::this_thread::sleep_for(1ms);
    }
    // Three frames in one write, the last one cut in the middle of its head.
    std::string all = Frame(b) + Frame(c) + Frame(d);
    raw.Write(all.substr(0, Frame(b).size() + Frame(c).size() + 5));
    std::this_thread::sleep_for(20ms);
    raw.Write(all.substr(Frame(b).size() + Frame(c).size() + 5));
    int h = Recorder::Get().WaitAcceptedFrom(raw.Port(), listener_);
    ASSERT_GE(h, 0);
    auto evs = Recorder::Get().Wait(h, 4);
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_TRUE(evs[0].data == a);
    EXPECT_TRUE(evs[1].data == b);
    EXPECT_TRUE(evs[2].data == c);
    EXPECT_TRUE(evs[3].data == d);
    EXPECT_EQ(evs[0].side, 0);
}

struct BadFrameCase {
    const char* name;
    std::string bytes;
    int reason;
};

TEST_F(TrellanTest, BadFramesCloseOnlyTheirOwnLink) {
    std::string over(8, '\0');
    uint32_t magic = TRELLAN_FRAME_MAGIC, len = TRELLAN_MAX_FRAME + 1;
    std::memcpy(&over[0], &magic, 4);
    std::memcpy(&over[4], &len, 4);
    const std::vector<BadFrameCase> cases = {
        {"bad magic", Frame("hello", 0xABCD0429u), EPROTO},
        {"bad magic after a good frame", Frame("ok") + Frame("x", 0x12345678u), EPROTO},
        {"oversize frame", over, EMSGSIZE},
    };
    Recorder::Get().SetEcho(true);
    int good = Connect();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawPeer raw(port_);
        raw.Write(tc.bytes);
        EXPECT_TRUE(raw.SeesEof());
        int h = Recorder::Get().WaitAcceptedFrom(raw.Port(), listener_);
        ASSERT_GE(h, 0);
        auto evs = Recorder::Get().Wait(h, tc.bytes.size() > 20 && tc.reason == EPROTO ? 2 : 1);
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.back().event, TCP_EVT_CLOSED);
        EXPECT_EQ(evs.back().length, tc.reason);
        // The other link goes on.
        size_t before = Recorder::Get().Events(good).size();
        ASSERT_EQ(Send(good, "still here"), 10);
        auto gevs = Recorder::Get().Wait(good, before + 1);
        ASSERT_EQ(gevs.size(), before + 1);
        EXPECT_EQ(gevs.back().data, "still here");
    }
    zUninitTcp_C(good);
}

TEST_F(TrellanTest, PeerVanishingMidFrameGivesOneCloseEvent) {
    auto raw = std::make_unique<RawPeer>(port_);
    uint16_t p = raw->Port();
    std::string f = Frame(Pattern(1000, 9));
    raw->Write(Frame("first"));
    raw->Write(f.substr(0, 500));
    int h = Recorder::Get().WaitAcceptedFrom(p, listener_);
    ASSERT_GE(h, 0);
    raw->Close();
    auto evs = Recorder::Get().Wait(h, 2);
    std::this_thread::sleep_for(100ms);
    evs = Recorder::Get().Events(h);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].data, "first");
    EXPECT_EQ(evs[1].event, TCP_EVT_CLOSED);
    EXPECT_EQ(evs[1].length, ECONNABORTED);
    int err = 0;
    EXPECT_EQ(zSend_S(h, "x", 1, &err), -1);
}

TEST_F(TrellanTest, LocalCloseRaisesNoEventAndThePeerGetsExactlyOne) {
    int c = Connect();
    ASSERT_EQ(Send(c, "hi"), 2);
    int s = AcceptedFor(c);
    ASSERT_GE(s, 0);
    sockaddr_in before{};
    ASSERT_EQ(zGetPeerName(s, &before), 0);
    EXPECT_EQ(zUninitTcp_C(c), 0);
    auto evs = Recorder::Get().Wait(s, 2);
    std::this_thread::sleep_for(100ms);
    evs = Recorder::Get().Events(s);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].event, TCP_EVT_CLOSED);
    EXPECT_EQ(evs[1].length, 0);
    EXPECT_TRUE(Recorder::Get().Events(c).empty());
    // The address was readable during the close event (Proc noted it).
    EXPECT_EQ(Recorder::Get().WaitAcceptedFrom(ntohs(before.sin_port), listener_), s);
    // Sends after close fail, on both ends; a second close is refused.
    int err = 0;
    EXPECT_EQ(zSend_C(c, "x", 1, &err), -1);
    EXPECT_EQ(err, ENOTSOCK);
    EXPECT_EQ(zSend_S(s, "x", 1, &err), -1);
    EXPECT_EQ(zUninitTcp_C(c), -1);
    EXPECT_EQ(zSend_S(listener_, "x", 1, &err), -1);
    EXPECT_EQ(err, ENOTCONN);
}

TEST_F(TrellanTest, CloseFromInsideItsOwnCallback) {
    int c = Connect();
    ASSERT_EQ(Send(c, "one"), 3);
    int s = AcceptedFor(c);
    ASSERT_GE(s, 0);
    std::atomic<int> closeResult{99};
    Recorder::Get().SetHook(s, [&](int h, char*, int, int event) {
        if (event == TCP_EVT_DATA) closeResult = zUninitTcp_S(h);
    });
    ASSERT_EQ(Send(c, "two"), 3);
    Send(c, "three");  // may already fail: the server closes on "two"
    auto cevs = Recorder::Get().Wait(c, 1);
    ASSERT_EQ(cevs.size(), 1u);
    EXPECT_EQ(cevs[0].event, TCP_EVT_CLOSED);
    // The peer may see the close before the callback's call has returned.
    for (int i = 0; i < 500 && closeResult.load() == 99; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(closeResult.load(), 0);
    std::this_thread::sleep_for(100ms);
    auto sevs = Recorder::Get().Events(s);
    // "one", then "two" during which the link closed itself; nothing after.
    ASSERT_EQ(sevs.size(), 2u);
    EXPECT_EQ(sevs[1].data, "two");
}

TEST_F(TrellanTest, CloseInsideTheCloseEventIsHarmless) {
    int c = Connect();
    ASSERT_EQ(Send(c, "a"), 1);
    int s = AcceptedFor(c);
    std::atomic<int> r{99};
    Recorder::Get().SetHook(s, [&](int h, char*, int, int event) {
        if (event == TCP_EVT_CLOSED) r = zUninitTcp_S(h);
    });
    zUninitTcp_C(c);
    auto evs = Recorder::Get().Wait(s, 2);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(r.load(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Recorder::Get().Events(s).size(), 2u);
}

TEST_F(TrellanTest, ConcurrentSendsOnOneLinkNeverInterleave) {
    int c = Connect();
    ASSERT_EQ(Send(c, "hello"), 5);
    int s = AcceptedFor(c);
    ASSERT_GE(s, 0);
    constexpr int kThreads = 8, kEach = 150;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string p = Pattern(1000 + size_t(t * 5000 + i * 37), unsigned(t * 1000 + i));
                p[0] = char(t);
                std::memcpy(&p[1], &i, sizeof i);
                int err = 0;
                ASSERT_EQ(zSend_S_Block(s, p.data(), int(p.size()), &err), int(p.size())) << err;
            }
        });
    for (auto& t : ts) t.join();
    auto evs = Recorder::Get().Wait(c, kThreads * kEach, 60s);
    ASSERT_EQ(evs.size(), size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& e : evs) {
        int t = e.data[0];
        int i;
        std::memcpy(&i, &e.data[1], sizeof i);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(i, next[t]) << "packets of one sender out of order";
        std::string want = Pattern(1000 + size_t(t * 5000 + i * 37), unsigned(t * 1000 + i));
        want[0] = char(t);
        std::memcpy(&want[1], &i, sizeof i);
        ASSERT_TRUE(e.data == want) << "packet damaged";
        ++next[t];
    }
    zUninitTcp_C(c);
}

// Small packets written one by one make a read pass (and a hand-over to
// possibly another worker) almost per packet: the link's callbacks must
// still run one at a time and in order.
TEST_F(TrellanTest, CallbacksOfOneLinkNeverOverlapAcrossWorkers) {
    RawPeer raw(port_);
    int one = 1;
    setsockopt(raw.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    raw.Write(Frame("hello"));
    int h = Recorder::Get().WaitAcceptedFrom(raw.Port(), listener_);
    ASSERT_GE(h, 0);
    ASSERT_EQ(Recorder::Get().Wait(h, 1).size(), 1u);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    Recorder::Get().SetHook(h, [&](int, char*, int, int) {
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    constexpr uint32_t kPackets = 20000;
    for (uint32_t i = 0; i < kPackets; ++i) {
        std::string p(4 + i % 29, char(i));
        std::memcpy(&p[0], &i, sizeof i);
        raw.Write(Frame(p));
    }
    auto evs = Recorder::Get().Wait(h, 1 + kPackets, 60s);
    ASSERT_EQ(evs.size(), size_t(1 + kPackets));
    EXPECT_FALSE(overlap.load()) << "two callbacks of one link ran at once";
    for (uint32_t i = 0; i < kPackets; ++i) {
        const Ev& e = evs[1 + i];
        ASSERT_EQ(e.event, TCP_EVT_DATA);
        ASSERT_EQ(e.data.size(), 4 + i % 29);
        uint32_t seq;
        std::memcpy(&seq, e.data.data(), sizeof seq);
        ASSERT_EQ(seq, i) << "packets of one link out of order";
    }
    Recorder::Get().SetHook(h, nullptr);
}

TEST_F(TrellanTest, ManyClientsAtOnce) {
    Recorder::Get().SetEcho(true);
    constexpr int kClients = 256;
    std::vector<int> cs;
    for (int i = 0; i < kClients; ++i) cs.push_back(Connect());
    for (int i = 0; i < kClients; ++i) ASSERT_EQ(Send(cs[size_t(i)], Pattern(200 + size_t(i), unsigned(i))), 200 + i);
    for (int i = 0; i < kClients; ++i) {
        auto evs = Recorder::Get().Wait(cs[size_t(i)], 1);
        ASSERT_EQ(evs.size(), 1u) << i;
        EXPECT_TRUE(evs[0].data == Pattern(200 + size_t(i), unsigned(i)));
    }
    std::set<int> unique(cs.begin(), cs.end());
    EXPECT_EQ(unique.size(), cs.size());
    for (int h : cs) zUninitTcp_C(h);
}

TEST_F(TrellanTest, HandlesAreNeverReused) {
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        int c = Connect();
        EXPECT_TRUE(seen.insert(c).second) << "handle " << c << " given twice";
        zUninitTcp_C(c);
    }
}

TEST_F(TrellanTest, SlowReceiverStallsNeitherOthersNorTheCaller) {
    RawPeer slow(port_);
    slow.Write(Frame("hi"));
    int s = Recorder::Get().WaitAcceptedFrom(slow.Port(), listener_);
    ASSERT_GE(s, 0);
    std::string big = Pattern(1 << 20, 5);
    int err = 0, sent = 0, r = 0;
    // The caller is told the queue is full rather than held up.
    while ((r = zSend_S(s, big.data(), int(big.size()), &err)) > 0 && sent < 200) ++sent;
    ASSERT_EQ(r, -1) << "queue never filled";
    EXPECT_EQ(err, EWOULDBLOCK);
    // Another link still answers while the slow one's queue stays full.
    Recorder::Get().SetEcho(true);
    int c = Connect();
    ASSERT_EQ(Send(c, "ping"), 4);
    auto evs = Recorder::Get().Wait(c, 1);
    ASSERT_EQ(evs.size(), 1u);
    // A blocking send waits for room and goes out once the receiver reads.
    std::thread drain([&] {
        std::this_thread::sleep_for(300ms);
        timeval tv{5, 0};
        setsockopt(slow.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(1 << 20);
        size_t total = 0, want = size_t(sent + 1) * (big.size() + 8);
        while (total < want) {
            ssize_t n = ::recv(slow.fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            total += size_t(n);
        }
    });
    EXPECT_EQ(zSend_S_Block(s, big.data(), int(big.size()), &err), int(big.size())) << err;
    drain.join();
    zUninitTcp_C(c);
}

// ---- close and the callbacks that may still run ----------------------------------------

// A callback that takes its time: Close from another thread returns only
// after it has finished, and no callback of the link starts afterwards,
// however fast the peer keeps sending.
TEST_F(TrellanTest, CloseReturnsOnlyWhenNoCallbackRunsOrCanStart) {
    int c = Connect();
    ASSERT_EQ(Send(c, "first"), 5);
    int s = AcceptedFor(c);
    ASSERT_GE(s, 0);
    std::atomic<bool> inside{false}, finished{false}, closeReturned{false}, lateCallback{false};
    std::atomic<int> calls{0};
    Recorder::Get().SetHook(s, [&](int, char*, int, int) {
        if (closeReturned.load()) lateCallback = true;
        if (++calls == 1) {
            inside = true;
            // Long enough that the close below surely starts meanwhile.
            std::this_thread::sleep_for(300ms);
            finished = true;
        }
    });
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string p = Pattern(2000, 3);
        while (!stop.load()) {
            int err = 0;
            if (zSend_C(c, p.data(), int(p.size()), &err) < 0 && err != EWOULDBLOCK) break;
        }
    });
    PollUntil([&] { return inside.load(); });
    ASSERT_TRUE(inside.load());
    EXPECT_EQ(zUninitTcp_S(s), 0);
    closeReturned = true;
    EXPECT_TRUE(finished.load()) << "close returned while the callback still ran";
    // Whatever still arrives finds no callback.
    const int before = calls.load();
    std::this_thread::sleep_for(100ms);
    stop = true;
    flood.join();
    EXPECT_EQ(calls.load(), before);
    EXPECT_FALSE(lateCallback.load());
    zUninitTcp_C(c);
}

// Two links whose callbacks close each other's link at the same moment:
// neither close waits for the other callback, and both return.
TEST_F(TrellanTest, CallbacksClosingEachOthersLinksDoNotDeadlock) {
    int c1 = Connect(), c2 = Connect();
    ASSERT_EQ(Send(c1, "a"), 1);
    ASSERT_EQ(Send(c2, "b"), 1);
    int s1 = AcceptedFor(c1), s2 = AcceptedFor(c2);
    ASSERT_GE(s1, 0);
    ASSERT_GE(s2, 0);
    std::atomic<int> arrived{0}, returned{0};
    auto hook = [&](int other) {
        return [&, other](int, char*, int, int event) {
            if (event != TCP_EVT_DATA) return;
            // Both callbacks run before either closes.
            ++arrived;
            PollUntil([&] { return arrived.load() >= 2; });
            zUninitTcp_S(other);
            ++returned;
        };
    };
    Recorder::Get().SetHook(s1, hook(s2));
    Recorder::Get().SetHook(s2, hook(s1));
    ASSERT_EQ(Send(c1, "go"), 2);
    ASSERT_EQ(Send(c2, "go"), 2);
    PollUntil([&] { return returned.load() == 2; });
    EXPECT_EQ(returned.load(), 2);
    zUninitTcp_C(c1);
    zUninitTcp_C(c2);
}

// The close event counts as a callback too: a close from another thread
// during it waits for it.
TEST_F(TrellanTest, CloseWaitsForARunningCloseEvent) {
    int c = Connect();
    ASSERT_EQ(Send(c, "x"), 1);
    int s = AcceptedFor(c);
    ASSERT_GE(s, 0);
    std::atomic<bool> inside{false}, finished{false};
    Recorder::Get().SetHook(s, [&](int, char*, int, int event) {
        if (event != TCP_EVT_CLOSED) return;
        inside = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    zUninitTcp_C(c);
    PollUntil([&] { return inside.load(); });
    ASSERT_TRUE(inside.load());
    zUninitTcp_S(s);  // 0, or -1 once the close event has removed the link
    EXPECT_TRUE(finished.load());
}

// A link that closed itself from inside its callback: a close of the same
// handle from another thread meanwhile is refused (-1) but returns only once
// that callback has finished, so what it uses may be freed after it.
TEST_F(TrellanTest, CloseOfALinkThatClosedItselfWaitsForItsCallback) {
    int c = Connect();
    ASSERT_EQ(Send(c, "x"), 1);
    int s = AcceptedFor(c);
    ASSERT_GE(s, 0);
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> ownClose{99};
    Recorder::Get().SetHook(s, [&](int h, char*, int, int event) {
        if (event != TCP_EVT_DATA || inside.load()) return;
        ownClose = zUninitTcp_S(h);
        inside = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    ASSERT_EQ(Send(c, "go"), 2);
    PollUntil([&] { return inside.load(); });
    ASSERT_TRUE(inside.load());
    EXPECT_EQ(ownClose.load(), 0);
    EXPECT_EQ(zUninitTcp_S(s), -1);
    EXPECT_TRUE(finished.load()) << "the second close returned while the callback still ran";
    EXPECT_EQ(zUninitTcp_S(s), -1);
    zUninitTcp_C(c);
}

// A blocking send under way when another thread closes the link does not
// wait for a peer that reads no more (an unload joins the sending thread
// within a bound): it returns, and its packet still reaches the peer whole,
// followed by the end of the stream.
TEST_F(TrellanTest, CloseEndsABlockingSendWhosePacketStillArrivesWhole) {
    RawPeer slow(port_, 4096);
    slow.Write(Frame("hi"));
    const int s = Recorder::Get().WaitAcceptedFrom(slow.Port(), listener_);
    ASSERT_GE(s, 0);
    const std::string big = Pattern(16 << 20, 9);  // more than the socket buffers hold
    std::atomic<int> result{0}, error{0};
    std::thread sender([&] {
        int err = 0;
        result = zSend_S_Block(s, big.data(), int(big.size()), &err);
        error = err;
    });
    timeval tv{30, 0};
    setsockopt(slow.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The send is under way once its first bytes arrive; nothing more is
    // read until it has returned.
    std::vector<char> buf(1 << 16);
    const ssize_t first = ::recv(slow.fd, buf.data(), 64, 0);
    EXPECT_GT(first, 0);
    EXPECT_EQ(zUninitTcp_S(s), 0);
    sender.join();
    EXPECT_EQ(result.load(), int(big.size())) << "error " << error.load();
    std::string got(buf.data(), size_t(std::max<ssize_t>(first, 0)));
    ssize_t n;
    while ((n = ::recv(slow.fd, buf.data(), buf.size(), 0)) > 0) got.append(buf.data(), size_t(n));
    EXPECT_EQ(n, 0) << "no orderly end: errno " << errno;
    EXPECT_EQ(got.size(), big.size() + 8);
    EXPECT_TRUE(got == Frame(big)) << "the packet arrived changed";
}

// A blocking sender whose peer keeps reading is never timed out, however
// long it goes on and however often it finds the peer's window full; once
// the peer stops reading, the send that finds no room fails with ETIMEDOUT
// and the link ends with that reason.
TEST_F(TrellanTest, BlockingSendTimesOutOnlyOnceThePeerStopsReading) {
    RawPeer peer(port_, 4096);
    peer.Write(Frame("hi"));
    const int s = Recorder::Get().WaitAcceptedFrom(peer.Port(), listener_);
    ASSERT_GE(s, 0);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        timeval tv{0, 50 * 1000};
        setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(1 << 16);
        while (reading.load() && ::recv(peer.fd, buf.data(), buf.size(), 0) != 0) {
        }
    });
    // Small packets: a send that finds the window full has sent nothing
    // of its packet yet.
    const std::string packet = Pattern(1024, 4);
    int err = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TRELLAN_SEND_TIMEOUT_MS) + 3s;
    uint64_t sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(zSend_S_Block(s, packet.data(), int(packet.size()), &err), int(packet.size()))
            << "error " << err << " after " << sent << " packets";
        ++sent;
    }
    reading = false;
    reader.join();
    // Nobody reads from here on: the kernel's buffers fill and the next
    // send waits out the time-out.
    int r = 0;
    for (int i = 0; i < (1 << 17) && (r = zSend_S_Block(s, packet.data(), int(packet.size()), &err)) > 0; ++i) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    auto evs = Recorder::Get().Wait(s, 2, 30s);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].event, TCP_EVT_CLOSED);
    EXPECT_EQ(evs[1].length, ETIMEDOUT);
}

// ---- limits a listener hands to its links ------------------------------------------------

TEST_F(TrellanTest, ListenerLimitsCloseOffendingLinksWithTheirReason) {
    TrellanOptions o{};
    o.maxFrame = 1024;
    o.frameTimeoutMs = 300;
    // Far above the gaps between the ticks below, however busy the machine.
    o.idleTimeoutMs = 4000;
    o.deadlineMs = 0;
    ASSERT_EQ(zSetTcpOptions(listener_, &o), 0);
    TrellanOptions none{};
    EXPECT_EQ(zSetTcpOptions(listener_, nullptr), -1);
    EXPECT_EQ(zSetTcpOptions(123456789, &none), -1);

    struct Case {
        const char* name;
        std::string bytes;
        int reason;
    };
    std::string head(8, '\0');
    uint32_t magic = TRELLAN_FRAME_MAGIC, len = 1000;
    std::memcpy(&head[0], &magic, 4);
    std::memcpy(&head[4], &len, 4);
    const std::vector<Case> cases = {
        {"frame over the listener's cap", Frame(Pattern(1025, 1)), EMSGSIZE},
        {"frame begun and never finished", Frame("ok") + head + "part", ETIMEDOUT},
        {"a link that says nothing after its first packet", Frame("hello"), ETIMEDOUT},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawPeer raw(port_);
        raw.Write(tc.bytes);
        EXPECT_TRUE(raw.SeesEof(15s));
        int h = Recorder::Get().WaitAcceptedFrom(raw.Port(), listener_);
        ASSERT_GE(h, 0);
        PollUntil([&] {
            auto evs = Recorder::Get().Events(h);
            return !evs.empty() && evs.back().event == TCP_EVT_CLOSED;
        });
        auto evs = Recorder::Get().Events(h);
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.back().event, TCP_EVT_CLOSED);
        EXPECT_EQ(evs.back().length, tc.reason);
    }
    // A frame at the cap goes through, and a link that keeps talking stays.
    RawPeer ok(port_);
    ok.Write(Frame(Pattern(1024, 2)));
    int h = Recorder::Get().WaitAcceptedFrom(ok.Port(), listener_);
    ASSERT_GE(h, 0);
    // Ticks for longer than the idle time-out, each one seen before the next.
    constexpr size_t kTicks = 25;
    for (size_t i = 1; i <= kTicks; ++i) {
        ok.Write(Frame("tick"));
        ASSERT_EQ(Recorder::Get().Wait(h, 1 + i).size(), 1 + i);
        std::this_thread::sleep_for(200ms);
    }
    auto evs = Recorder::Get().Events(h);
    ASSERT_EQ(evs.size(), 1 + kTicks);
    EXPECT_EQ(evs[0].length, 1024);
    EXPECT_EQ(evs.back().event, TCP_EVT_DATA);
}

TEST_F(TrellanTest, DeadlineClosesALinkUnlessItsOwnerMovesIt) {
    TrellanOptions o{};
    // Long enough for this thread to move the admitted link on a busy machine.
    o.deadlineMs = 3000;
    ASSERT_EQ(zSetTcpOptions(listener_, &o), 0);
    // The admitted link is accepted first, so its deadline would have come
    // by the time the late one's has.
    RawPeer admitted(port_);
    admitted.Write(Frame("login!"));
    int ha = Recorder::Get().WaitAcceptedFrom(admitted.Port(), listener_);
    ASSERT_GE(ha, 0);
    EXPECT_EQ(zSetLinkDeadline(ha, 0), 0);
    EXPECT_EQ(zSetLinkDeadline(123456789, 0), -1);
    EXPECT_EQ(zSetLinkBuffers(ha, 256u << 10, 64u << 10), 0);
    EXPECT_EQ(zSetLinkBuffers(123456789, 256u << 10, 0), -1);
    EXPECT_EQ(zSetLinkBuffers(listener_, 256u << 10, 0), -1);  // not a link
    RawPeer late(port_);
    late.Write(Frame("login?"));
    int hl = Recorder::Get().WaitAcceptedFrom(late.Port(), listener_);
    ASSERT_GE(hl, 0);
    EXPECT_TRUE(late.SeesEof(15s));
    PollUntil([&] { return Recorder::Get().Events(hl).size() == 2; });
    auto evs = Recorder::Get().Events(hl);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].event, TCP_EVT_CLOSED);
    EXPECT_EQ(evs[1].length, ETIMEDOUT);
    // The admitted link outlives its deadline.
    admitted.Write(Frame("still here"));
    PollUntil([&] { return Recorder::Get().Events(ha).size() == 2; });
    evs = Recorder::Get().Events(ha);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].data, "still here");
}

TEST(TrellanBasics, BadArgumentsAndUnreachablePeers) {
    int err = 0;
    EXPECT_EQ(zInitTcp_S(0, nullptr), -1);
    EXPECT_EQ(zInitTcp_C(nullptr, 1, Proc, &err), -1);
    EXPECT_EQ(err, EINVAL);
    int l = zInitTcp_S(0, Proc);
    ASSERT_GE(l, 0);
    uint16_t p = LocalPort(l);
    EXPECT_EQ(zInitTcp_S(p, Proc), -1) << "a port in use cannot be opened twice";
    zUninitTcp_S(l);
    EXPECT_EQ(zInitTcp_C("127.0.0.1", p, Proc, &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_EQ(zInitTcp_C("no-such-host.invalid", 1, Proc, &err), -1);
    EXPECT_NE(err, 0);
    EXPECT_EQ(zSend_S(123456789, "x", 1, &err), -1);
    EXPECT_EQ(zUninitTcp_S(123456789), -1);
    // A closed listener's port can be opened again at once.
    int l2 = zInitTcp_S(p, Proc);
    EXPECT_GE(l2, 0);
    zUninitTcp_S(l2);
}

TEST(TrellanBasics, ClosedLinkStillDeliversWhatWasQueued) {
    int l = zInitTcp_S(0, Proc);
    ASSERT_GE(l, 0);
    RawPeer raw(LocalPort(l));
    raw.Write(Frame("x"));
    int s = Recorder::Get().WaitAcceptedFrom(raw.Port(), l);
    ASSERT_GE(s, 0);
    std::string big = Pattern(3 << 20, 11);
    int err = 0;
    ASSERT_EQ(zSend_S(s, big.data(), int(big.size()), &err), int(big.size()));
    ASSERT_EQ(zSend_S(s, "last", 4, &err), 4);
    EXPECT_EQ(zUninitTcp_S(s), 0);
    std::string got;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::recv(raw.fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), size_t(n));
    }
    EXPECT_EQ(got, Frame(big) + Frame("last"));
    zUninitTcp_S(l);
}

}  // namespace
