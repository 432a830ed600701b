// Shared helpers of the network source tests: a recorder of stream events
// and small real GOPs from the fixture library.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/gop_format.h"
#include "player/netsrc/net_source.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/stream_dvr.h"

namespace netsrc_test {

// The simulator's stream side stands in for the DVR.
using qpsim::Bytes;
using qpsim::ChainGops;
using qpsim::Received;
using qpsim::StreamDvr;


using namespace std::chrono_literals;

// How long something that must happen is waited for. The waits end as soon
// as it happens; the margin is for a slow, loaded machine.
constexpr std::chrono::milliseconds kWait = 15s;

// Polls pred until it holds or the time is up; returns pred's last value.
inline bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Ev {
    int side, code, value;
    intptr_t extra;
    Bytes entry;
};

class EventLog {
public:
    netsrc::StreamEventFn Fn(bool copyEntries = false) {
        return [this, copyEntries](int side, int code, int value, void* extra) {
            Ev e{side, code, value, reinterpret_cast<intptr_t>(extra), {}};
            if (copyEntries && code == netsrc::SE_INDEX_ENTRY && extra) {
                auto* p = static_cast<const uint8_t*>(extra);
                e.entry.assign(p, p + 16);
            }
            std::lock_guard<std::mutex> l(mu_);
            events_.push_back(std::move(e));
            cv_.notify_all();
        };
    }
    // Waits until code has been raised at least n times.
    bool Wait(int code, size_t n = 1, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, timeout, [&] { return CountLocked(code) >= n; });
    }
    size_t Count(int code) {
        std::lock_guard<std::mutex> l(mu_);
        return CountLocked(code);
    }
    std::vector<Ev> Of(int code) {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<Ev> out;
        for (const Ev& e : events_)
            if (e.code == code) out.push_back(e);
        return out;
    }
    std::vector<Ev> All() {
        std::lock_guard<std::mutex> l(mu_);
        return events_;
    }

private:
    size_t CountLocked(int code) const {
        size_t n = 0;
        for (const Ev& e : events_) n += e.code == code;
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Ev> events_;
};

// n real GOPs (small H.264 pictures), one second apart, chained like a
// DVR's recording.
inline std::vector<Bytes> MakeTestGops(int n, uint32_t firstTime = 1700000000) {
    fixtures::RecordingOptions o;
    o.gops = n;
    o.channels = 1;
    o.video.width = 176;
    o.video.height = 144;
    o.video.frames = 5;
    o.video.gopSize = 5;
    o.video.fps = 5;
    o.firstTime = firstTime;
    std::vector<Bytes> gops = fixtures::MakeGops(o);
    ChainGops(gops);
    return gops;
}

inline uint32_t GopTime(const Bytes& g) { return player::ReadLe32(g.data() + 12); }

inline uint16_t UnusedPort() {
    // A loopback port that was just free: bind an ephemeral one and let it go.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace netsrc_test
