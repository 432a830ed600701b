// Trellan against hostile peers, in a process of its own so that its
// memory and thread counts are its own: hundreds of links that announce
// huge frames and send nothing more, or half a frame, or nothing at all.
// The transport must hold no more memory than the bytes that arrived, time
// the links out, and spend no thread per link.
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
std::map<int, int> g_closed;  // link -> close reason
std::atomic<int> g_packets{0};

int Proc(int, int h, char*, int length, int event) {
    if (event == TCP_EVT_DATA) ++g_packets;
    if (event == TCP_EVT_CLOSED) {
        std::lock_guard<std::mutex> g(g_mu);
        g_closed[h] = length;
    }
    return 0;
}

size_t ClosedWith(int reason) {
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (auto& kv : g_closed) n += kv.second == reason;
    return n;
}

template <class F>
bool PollUntil(F&& done, std::chrono::milliseconds t = 15s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t RssBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return size_t(rss) * size_t(sysconf(_SC_PAGESIZE));
}

int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::string Head(uint32_t length) {
    std::string h(8, '\0');
    uint32_t magic = TRELLAN_FRAME_MAGIC;
    std::memcpy(&h[0], &magic, 4);
    std::memcpy(&h[4], &length, 4);
    return h;
}

int RawConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

bool SeesEof(int fd) {
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    for (;;) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Hundreds of links on both ends of loopback.
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    void Open(const TrellanOptions& o) {
        listener_ = zInitTcp_S(0, Proc);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(zSetTcpOptions(listener_, &o), 0);
        sockaddr_in a{};
        ASSERT_EQ(zGetSockName(listener_, &a), 0);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        for (int fd : peers_) ::close(fd);
        if (listener_ >= 0) zUninitTcp_S(listener_);
    }
    std::vector<int> peers_;
    int listener_ = -1;
    uint16_t port_ = 0;
};

constexpr int kLinks = 300;

TEST_F(Hostile, HugeAnnouncedFramesCostOnlyWhatArrivedAndTimeOut) {
    TrellanOptions o{};
    o.frameTimeoutMs = 2000;
    Open(o);
    // A link that carries a whole packet first, so the pool has started.
    int warm = RawConnect(port_);
    ASSERT_GE(warm, 0);
    peers_.push_back(warm);
    ASSERT_TRUE(WriteAll(warm, Head(4) + "warm"));
    ASSERT_TRUE(PollUntil([] { return g_packets.load() >= 1; }));
    const size_t rssBefore = RssBytes();
    const int threadsBefore = Threads();
    const size_t closedBefore = ClosedWith(ETIMEDOUT);

    // Each link announces a frame just under the cap; half of them send
    // 1000 bytes of it, the others nothing beyond the head.
    size_t sent = 0;
    for (int i = 0; i < kLinks; ++i) {
        int fd = RawConnect(port_);
        ASSERT_GE(fd, 0) << i;
        peers_.push_back(fd);
        std::string bytes = Head(TRELLAN_MAX_FRAME - 1);
        if (i % 2) bytes += std::string(1000, char(i));
        ASSERT_TRUE(WriteAll(fd, bytes));
        sent += bytes.size();
    }
    // Every one of them is closed for its unfinished frame...
    ASSERT_TRUE(PollUntil([&] { return ClosedWith(ETIMEDOUT) >= closedBefore + kLinks; }, 30s))
        << ClosedWith(ETIMEDOUT) - closedBefore << " of " << kLinks;
    for (size_t i = 1; i < peers_.size(); ++i) EXPECT_TRUE(SeesEof(peers_[i])) << i;
    // ...having held no more than a small multiple of what arrived (the old
    // reader took 4 MiB per announced frame: 1.2 GB here).
    const size_t rssAfter = RssBytes();
    const size_t grown = rssAfter > rssBefore ? rssAfter - rssBefore : 0;
    EXPECT_LT(grown, 32u * sent + (16u << 20)) << "grew by " << grown << " for " << sent << " bytes received";
    // And no thread per link.
    EXPECT_LT(Threads(), threadsBefore + 8);
}

TEST_F(Hostile, IdleLinksCostNoThreadAndAreTimedOut) {
    TrellanOptions o{};
    o.idleTimeoutMs = 1500;
    Open(o);
    const int threadsBefore = Threads();
    const size_t closedBefore = ClosedWith(ETIMEDOUT);
    for (int i = 0; i < kLinks; ++i) {
        int fd = RawConnect(port_);
        ASSERT_GE(fd, 0) << i;
        peers_.push_back(fd);
    }
    // While they sit there, the process has no more threads than before.
    EXPECT_LT(Threads(), threadsBefore + 8);
    ASSERT_TRUE(PollUntil([&] { return ClosedWith(ETIMEDOUT) >= closedBefore + kLinks; }, 30s))
        << ClosedWith(ETIMEDOUT) - closedBefore << " of " << kLinks;
    for (int fd : peers_) EXPECT_TRUE(SeesEof(fd));
}

}  // namespace
