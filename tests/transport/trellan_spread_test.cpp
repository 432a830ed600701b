// How Trellan's pool places links on its threads (TRELLAN_THREADS=4, set
// by the test's environment). A link stays on the thread that reads it, so
// the links that carry like traffic, those one listener accepts, must be
// spread over all the threads, whatever other links the process opens or
// accepts between them; otherwise half the pool does all the reading.
//
// The peers are plain sockets writing Trellan frames; a link's thread is
// the thread its first packet's callback runs on.
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 4;
constexpr int kLinksPerListener = 2 * kWorkers;

// The thread of each accepted link's first packet, by the packet's tag
// (which listener the peer dialled, and the peer's number).
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint32_t, std::thread::id> threadOf;
};
Seen g;

int Proc(int side, int, char* data, int length, int event) {
    if (side != TCP_SIDE_ACCEPTED || event != TCP_EVT_DATA || length != 4) return 0;
    uint32_t tag;
    std::memcpy(&tag, data, 4);
    std::lock_guard<std::mutex> l(g.mu);
    g.threadOf.emplace(tag, std::this_thread::get_id());
    g.cv.notify_all();
    return 0;
}

int Quiet(int, int, char*, int, int) { return 0; }

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

uint16_t ListenerPort(int handle) {
    sockaddr_in a{};
    EXPECT_EQ(zGetSockName(handle, &a), 0);
    return ntohs(a.sin_port);
}

// A plain-socket peer: connects and sends one frame carrying `tag`.
int PeerSays(uint16_t port, uint32_t tag) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    unsigned char frame[TRELLAN_FRAME_HEAD + 4];
    const uint32_t words[3] = {TRELLAN_FRAME_MAGIC, 4, tag};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) frame[w * 4 + b] = (unsigned char)(words[w] >> (8 * b));
    if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != ssize_t(sizeof frame)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WaitSeen(uint32_t tag) {
    std::unique_lock<std::mutex> l(g.mu);
    return g.cv.wait_for(l, 30s, [&] { return g.threadOf.count(tag) != 0; });
}

class Spread : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("TRELLAN_THREADS"), "4");
        std::lock_guard<std::mutex> l(g.mu);
        g.threadOf.clear();
    }
    void TearDown() override {
        zUninitTcpProc(Proc);
        zUninitTcpProc(Quiet);
        for (int fd : fds_) close(fd);
    }
    std::vector<int> fds_;
};

// Each case opens links in a fixed order; then every listener's links must
// run on all the pool's threads, two on each.
TEST_F(Spread, EachListenersLinksTakeEveryThread) {
    struct Case {
        const char* what;
        int listeners;      // Trellan listeners whose peers alternate
        bool openBetween;   // the process opens a link of its own before each peer's
    };
    const Case cases[] = {
        {"links this process opens alternate with the accepted ones", 1, true},
        {"the peers of two listeners alternate", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(g.mu);
            g.threadOf.clear();
        }
        std::vector<uint16_t> ports;
        for (int i = 0; i < c.listeners; ++i) {
            const int h = zInitTcp_S(0, Proc);
            ASSERT_GE(h, 0);
            ports.push_back(ListenerPort(h));
        }
        // A quiet plain listener for the links this process opens.
        const int quiet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(quiet, 64), 0);
        fds_.push_back(quiet);
        for (int k = 0; k < kLinksPerListener; ++k) {
            for (int i = 0; i < c.listeners; ++i) {
                if (c.openBetween) {
                    int err = 0;
                    ASSERT_GE(zInitTcp_C("127.0.0.1", PortOf(quiet), Quiet, &err), 0) << err;
                }
                const uint32_t tag = uint32_t(i) << 16 | uint32_t(k);
                const int fd = PeerSays(ports[size_t(i)], tag);
                ASSERT_GE(fd, 0);
                fds_.push_back(fd);
                ASSERT_TRUE(WaitSeen(tag)) << "the packet of peer " << k << " of listener " << i << " never came";
            }
        }
        std::lock_guard<std::mutex> l(g.mu);
        for (int i = 0; i < c.listeners; ++i) {
            std::map<std::thread::id, int> perThread;
            for (int k = 0; k < kLinksPerListener; ++k) ++perThread[g.threadOf[uint32_t(i) << 16 | uint32_t(k)]];
            EXPECT_EQ(perThread.size(), size_t(kWorkers)) << "listener " << i << "'s links run on too few threads";
            for (const auto& [thread, links] : perThread)
                EXPECT_EQ(links, kLinksPerListener / kWorkers) << "listener " << i;
        }
        zUninitTcpProc(Proc);
        zUninitTcpProc(Quiet);
    }
}

}  // namespace
