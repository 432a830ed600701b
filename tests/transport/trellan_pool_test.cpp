// Trellan's pool with a single base worker (TRELLAN_THREADS=1, set by the
// test's environment): every link starts on the same thread, so these
// tests see what a blocked or busy link does to its neighbours.
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Per link: the sequence numbers received, and whether two callbacks of
// the link ever ran at once. A link's first packet may block its callback.
struct Links {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, std::vector<uint32_t>> seqs;
    std::map<int, int> inside;
    bool overlap = false;
    int blockHandle = -1;  // this link's callbacks wait while `blocked`
    int slowHandle = -1;   // this link's callbacks take a while each
    bool blocked = false;
    bool blockerInside = false;
};
Links g;

int Proc(int side, int h, char* data, int length, int event) {
    if (side != TCP_SIDE_ACCEPTED || event != TCP_EVT_DATA || length < 4) return 0;
    uint32_t seq;
    std::memcpy(&seq, data, 4);
    std::unique_lock<std::mutex> l(g.mu);
    if (g.inside[h]++ != 0) g.overlap = true;
    if (h == g.slowHandle) {
        // Slower than its peer sends: the link always has more to read.
        l.unlock();
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
        l.lock();
    }
    if (h == g.blockHandle) {
        g.blockerInside = true;
        g.cv.notify_all();
        g.cv.wait_for(l, 60s, [] { return !g.blocked; });
        g.blockerInside = false;
    }
    g.seqs[h].push_back(seq);
    --g.inside[h];
    g.cv.notify_all();
    return 0;
}

template <class F>
bool WaitFor(F&& done, std::chrono::seconds t = 30s) {
    std::unique_lock<std::mutex> l(g.mu);
    return g.cv.wait_for(l, t, done);
}

int Connect(uint16_t port) {
    int err = 0;
    return zInitTcp_C("127.0.0.1", port, [](int, int, char*, int, int) { return 0; }, &err);
}

bool Send(int h, uint32_t seq, size_t size = 64) {
    std::string p(size, 'x');
    std::memcpy(&p[0], &seq, 4);
    int err = 0;
    return zSend_S_Block(h, p.data(), int(p.size()), &err) == int(p.size());
}

// The accepted handle of the n-th link connected to the listener (links
// are told apart by their first packet's sequence base).
int AcceptedWith(uint32_t firstSeq) {
    int found = -1;
    WaitFor([&] {
        for (auto& [h, v] : g.seqs)
            if (!v.empty() && v.front() == firstSeq) found = h;
        return found >= 0;
    });
    return found;
}

void ExpectInOrder(int h, uint32_t first, size_t n) {
    std::lock_guard<std::mutex> l(g.mu);
    const auto& v = g.seqs[h];
    ASSERT_EQ(v.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], first + uint32_t(i)) << "packet " << i << " out of order";
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("TRELLAN_THREADS"), "1");
        listener_ = zInitTcp_S(0, Proc);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        ASSERT_EQ(zGetSockName(listener_, &a), 0);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(g.mu);
            g.blocked = false;
            g.cv.notify_all();
        }
        zUninitTcpProc(Proc);
    }
    int listener_ = -1;
    uint16_t port_ = 0;
};

// A callback that blocks holds up its own link only: the other links of
// its worker move on to another thread, keep their order and never run two
// callbacks at once, and the blocked link goes on in order once released.
TEST_F(Pool, ABlockedCallbackHoldsUpOnlyItsOwnLink) {
    const int a = Connect(port_), b = Connect(port_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(Send(a, 1000));
    ASSERT_TRUE(Send(b, 2000));
    const int sa = AcceptedWith(1000), sb = AcceptedWith(2000);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.blockHandle = sa;
        g.blocked = true;
    }
    ASSERT_TRUE(Send(a, 1001));
    ASSERT_TRUE(WaitFor([] { return g.blockerInside; }));
    // b keeps sending the whole time; its packets arrive while a waits.
    constexpr uint32_t kB = 400;
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint32_t i = 1; i < kB && !stop; ++i) Send(b, 2000 + i);
    });
    EXPECT_TRUE(WaitFor([&] { return g.seqs[sb].size() == kB; }))
        << "b got " << g.seqs[sb].size() << " of " << kB << " packets while a's callback blocked";
    stop = true;
    feeder.join();
    {
        std::lock_guard<std::mutex> l(g.mu);
        EXPECT_TRUE(g.blockerInside) << "a's callback should still be blocked";
        g.blocked = false;
        g.cv.notify_all();
    }
    for (uint32_t i = 2; i < 50; ++i) ASSERT_TRUE(Send(a, 1000 + i));
    ASSERT_TRUE(WaitFor([&] { return g.seqs[sa].size() == 50; }));
    ExpectInOrder(sa, 1000, 50);
    ExpectInOrder(sb, 2000, kB);
    EXPECT_FALSE(g.overlap) << "two callbacks of one link ran at once";
    zUninitTcp_C(a);
    zUninitTcp_C(b);
}

// A link whose peer sends faster than its callback takes the packets
// cannot starve another link of the same worker: the quiet link's packet
// arrives while the flood goes on.
TEST_F(Pool, ABusyLinkDoesNotStarveAnother) {
    const int busy = Connect(port_), quiet = Connect(port_);
    ASSERT_GE(busy, 0);
    ASSERT_GE(quiet, 0);
    ASSERT_TRUE(Send(busy, 0));
    const int sbusy = AcceptedWith(0);
    ASSERT_GE(sbusy, 0);
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.slowHandle = sbusy;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{1};
    std::thread flood([&] {
        for (uint32_t i = 1; !stop; ++i) {
            if (!Send(busy, i, 1024)) break;
            sent = i + 1;
        }
    });
    // The flood is under way before the quiet link speaks.
    ASSERT_TRUE(WaitFor([&] { return g.seqs[sbusy].size() > 1000; }));
    ASSERT_TRUE(Send(quiet, 7000000));
    const int squiet = AcceptedWith(7000000);
    stop = true;
    flood.join();
    EXPECT_GE(squiet, 0) << "the quiet link's packet never arrived";
    ASSERT_TRUE(WaitFor([&] { return g.seqs[sbusy].size() == sent.load(); }));
    ExpectInOrder(sbusy, 0, sent.load());
    EXPECT_FALSE(g.overlap);
    zUninitTcp_C(busy);
    zUninitTcp_C(quiet);
}

}  // namespace
