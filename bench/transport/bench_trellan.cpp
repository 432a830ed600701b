// Throughput of Trellan on loopback against bare TCP sockets carrying the
// same bytes, with many concurrent connections. Prints packets/s, MB/s and
// the ratio Trellan / bare for each packet size.
//   bench_trellan [connections=256] [megabytes per size=256]
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<uint64_t> g_bytes{0}, g_packets{0};

int CountProc(int, int, char*, int length, int event) {
    if (event == TCP_EVT_DATA) {
        g_bytes += uint64_t(length);
        ++g_packets;
    }
    return 0;
}

double RunTrellan(int conns, size_t size, uint64_t perConn) {
    g_bytes = 0;
    g_packets = 0;
    int l = zInitTcp_S(0, CountProc);
    sockaddr_in a{};
    zGetSockName(l, &a);
    std::vector<int> cs;
    for (int i = 0; i < conns; ++i) {
        int err = 0;
        cs.push_back(zInitTcp_C("127.0.0.1", ntohs(a.sin_port), CountProc, &err));
    }
    std::vector<char> payload(size, 'x');
    uint64_t total = perConn * uint64_t(conns);
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    int nthreads = 8;
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([&, t] {
            for (uint64_t k = 0; k < perConn; ++k)
                for (int i = t; i < conns; i += nthreads) {
                    int err = 0;
                    zSend_S_Block(cs[size_t(i)], payload.data(), int(size), &err);
                }
        });
    for (auto& t : ts) t.join();
    while (g_packets.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int c : cs) zUninitTcp_C(c);
    zUninitTcp_S(l);
    return secs;
}

double RunBare(int conns, size_t size, uint64_t perConn) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> cfd, sfd;
    int one = 1;
    for (int i = 0; i < conns; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        cfd.push_back(c);
        sfd.push_back(accept(lfd, nullptr, nullptr));
    }
    const uint64_t want = perConn * (size + 8);  // same bytes as a framed packet
    std::vector<char> payload(size + 8, 'x');
    auto t0 = Clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < conns; ++i)
        readers.emplace_back([&, i] {
            std::vector<char> buf(256 * 1024);
            uint64_t got = 0;
            while (got < want) {
                ssize_t n = recv(sfd[size_t(i)], buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += uint64_t(n);
            }
        });
    std::vector<std::thread> ts;
    int nthreads = 8;
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([&, t] {
            for (uint64_t k = 0; k < perConn; ++k)
                for (int i = t; i < conns; i += nthreads)
                    send(cfd[size_t(i)], payload.data(), payload.size(), MSG_NOSIGNAL);
        });
    for (auto& t : ts) t.join();
    for (auto& t : readers) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int f : cfd) close(f);
    for (int f : sfd) close(f);
    close(lfd);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    int conns = argc > 1 ? std::atoi(argv[1]) : 256;
    uint64_t mb = argc > 2 ? uint64_t(std::atoll(argv[2])) : 256;
    if (conns < 1 || conns > 1000 || mb < 1) return 2;
    std::printf("%d connections, %llu MB per packet size\n", conns, (unsigned long long)mb);
    std::printf("%10s %14s %12s %14s %12s %8s\n", "size", "trellan pk/s", "MB/s", "bare pk/s", "MB/s", "ratio");
    for (size_t size : {size_t(128), size_t(1400), size_t(64 * 1024), size_t(1 << 20)}) {
        uint64_t perConn = std::max<uint64_t>(1, (mb << 20) / size / uint64_t(conns));
        uint64_t packets = perConn * uint64_t(conns);
        double tb = RunBare(conns, size, perConn);
        double tt = RunTrellan(conns, size, perConn);
        double mbytes = double(packets) * double(size) / 1e6;
        std::printf("%10zu %14.0f %12.1f %14.0f %12.1f %8.2f\n", size, packets / tt, mbytes / tt, packets / tb,
                    mbytes / tb, tb / tt);
    }
    return 0;
}
