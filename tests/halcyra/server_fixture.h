// A test server-event handler for the link library: it decides logins by
// account name from a table, records every event with a copy of the bytes
// it was handed, and tracks which links are open so a test can wait for
// the server to forget them.
#pragma once

#include "linklib/halcyra/halcyra.h"
#include "linkproto/protocol.h"
#include "transport/trellan.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace halcyratest {

struct Recorded {
    int code = -1;
    intptr_t a = 0, c = 0, d = 0;
    std::vector<uint8_t> bytes;  // the packet or record b pointed to
};

struct ServerState {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Recorded> events;
    // Login decisions by account / user name; absent names are refused.
    std::map<std::string, int> dvrGroups, clientGroups, appGroups;
    int logoutResult = 1;
    int videoEventResult = 1;
    std::set<intptr_t> open;
    // Links below this handle belong to an earlier test (see ForgetEarlierLinks).
    intptr_t firstLink = 0;

    void Reset() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
        dvrGroups.clear();
        clientGroups.clear();
        appGroups.clear();
        logoutResult = 1;
        videoEventResult = 1;
    }

    std::vector<Recorded> Events(int code) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Recorded> out;
        for (auto& e : events)
            if (e.code == code) out.push_back(e);
        return out;
    }

    // Waits until pred holds over the recorded events. The deadlines are
    // generous so a loaded machine does not fail a wait that returns as soon
    // as its condition holds.
    bool WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, timeout, [&] { return pred(events); });
    }
    bool WaitCount(int code, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return WaitFor(
            [&](const std::vector<Recorded>& ev) {
                size_t k = 0;
                for (auto& e : ev) k += e.code == code;
                return k >= n;
            },
            timeout);
    }
    // The server reports a link's close first and then what its clean-up
    // ends (a relay), so an earlier test's links may still be reported
    // after that test has seen them closed. Handles only grow: from here
    // on, what is reported about links made before this call is left out.
    void ForgetEarlierLinks() {
        const int h = zInitTcp_S(0, [](int, int, char*, int, int) { return 0; });
        if (h < 0) return;
        zUninitTcp_S(h);
        std::lock_guard<std::mutex> g(mu);
        firstLink = h;
    }
    // Waits until the server has reported every link that logged in as
    // closed. Only a running server reports closes: wait before stopping it.
    bool WaitAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, timeout, [&] { return open.empty(); });
    }
    // The links still taken for open, for a failure message.
    std::string OpenLinks() {
        std::lock_guard<std::mutex> g(mu);
        std::string out = "still open:";
        for (intptr_t l : open) out += " " + std::to_string(l);
        return out;
    }
    // zUninitServer closed every link without reporting it.
    void ServerStopped() {
        std::lock_guard<std::mutex> g(mu);
        open.clear();
    }
};

inline ServerState& State() {
    static ServerState s;
    return s;
}

inline std::string FieldText(const uint8_t* p, size_t n) {
    return linkproto::GetText(reinterpret_cast<const char*>(p), n);
}

inline int TestServerProc(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
    using namespace linkproto;
    ServerState& s = State();
    Recorded r;
    r.code = code;
    r.a = a;
    r.c = c;
    r.d = d;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b);
    uint32_t bodyLength = 0;
    switch (code) {
    case SVR_DVR_LOGIN: case SVR_DVR_LOGOUT: case SVR_CLIENT_LOGIN: case SVR_CLIENT_LOGOUT:
    case SVR_APP_LOGIN: case SVR_APP_LOGOUT: case SVR_VIDEO_EVENT_SET: case SVR_DEVICE_INFO:
    case SVR_DEVICE_CTRL:
        std::memcpy(&bodyLength, p + 8, 4);
        r.bytes.assign(p, p + kHeaderSize + bodyLength);
        break;
    case SVR_DVR_STATUS:
        r.bytes.assign(p, p + c);
        break;
    case SVR_VIDEOCLIP_PATH: case SVR_VIDEOCLIP_DVR: case SVR_VIDEOCLIP_INX:  // a path text
        if (p) r.bytes.assign(p, p + std::strlen(reinterpret_cast<const char*>(p)) + 1);
        break;
    default:
        break;
    }
    int result = 0;
    std::lock_guard<std::mutex> g(s.mu);
    if ((code == DISCONNECT || code == SVR_LIVE_RELAY_ENDED || code == SVR_ACK_ERROR) && a >= 0 &&
        a < s.firstLink) {
        if (code == DISCONNECT) s.open.erase(a);
        return 0;
    }
    auto decide = [&](const std::map<std::string, int>& table, const std::string& name) {
        auto it = table.find(name);
        return it == table.end() ? -1 : it->second;
    };
    switch (code) {
    case SVR_DVR_LOGIN:
        result = decide(s.dvrGroups, FieldText(p + kHeaderSize + 56, 32));
        s.open.insert(a);
        break;
    case SVR_CLIENT_LOGIN:
        result = decide(s.clientGroups, FieldText(p + kHeaderSize + 32, 32));
        s.open.insert(a);
        break;
    case SVR_APP_LOGIN:
        result = decide(s.appGroups, FieldText(p + kHeaderSize + bodyLength - 64, 32));
        s.open.insert(a);
        break;
    case SVR_DVR_LOGOUT: case SVR_CLIENT_LOGOUT: case SVR_APP_LOGOUT:
        result = s.logoutResult;
        break;
    case SVR_VIDEO_EVENT_SET:
        result = s.videoEventResult;
        break;
    case DISCONNECT:
        s.open.erase(a);
        break;
    default:
        break;
    }
    s.events.push_back(std::move(r));
    s.cv.notify_all();
    return result;
}

}  // namespace halcyratest
