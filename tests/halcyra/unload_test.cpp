// The link library loaded and unloaded as the program does it (dlopen,
// dlclose): unloading ends the client's login link and its threads and the
// server's listeners and links, so no transport callback can run into the
// library's code afterwards.
#include "linklib/halcyra/halcyra.h"
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_link{-1};
std::atomic<bool> g_closed{false};

int ServerProc(int, int socket, char*, int, int event) {
    if (event == TCP_EVT_DATA) g_link = socket;  // the login packet
    if (event == TCP_EVT_CLOSED) g_closed = true;
    return 0;
}

int ClientProc(int, intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

template <class F>
bool PollUntil(F&& done) {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(HalcyraUnload, UnloadingEndsTheClientsLinkAndThreads) {
    const int listener = zInitTcp_S(0, ServerProc);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    ASSERT_EQ(zGetSockName(listener, &a), 0);

    const std::string path = std::string(QP_BIN_DIR) + "/libHalcyra.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto login = reinterpret_cast<bool (*)(const char*, int, const char*, const char*, ClientEventProc)>(
        dlsym(lib, "zLogin"));
    ASSERT_NE(login, nullptr);
    // The server takes the login and never answers: the link stays open.
    ASSERT_TRUE(login("127.0.0.1", ntohs(a.sin_port), "user", "pw", ClientProc));
    ASSERT_TRUE(PollUntil([] { return g_link.load() >= 0; }));

    ASSERT_EQ(dlclose(lib), 0);
    // The unload closed the client's end: the server sees the link go.
    EXPECT_TRUE(PollUntil([] { return g_closed.load(); }));
    // Had it stayed open, this packet would call into unmapped code.
    int err = 0;
    zSend_S(g_link.load(), "x", 1, &err);
    zUninitTcp_S(listener);
}

std::atomic<bool> g_peerClosed{false};

int PeerProc(int, int, char*, int, int event) {
    if (event == TCP_EVT_CLOSED) g_peerClosed = true;
    return 0;
}

int ServerEvents(int, intptr_t, intptr_t, intptr_t, intptr_t) { return -1; }

TEST(HalcyraUnload, UnloadingClosesTheServersListenersAndLinks) {
    const std::string path = std::string(QP_BIN_DIR) + "/libHalcyra.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<bool (*)(ServerEventProc)>(dlsym(lib, "zInitServer"));
    ASSERT_NE(init, nullptr);
    ASSERT_TRUE(init(ServerEvents));
    // A peer that has not logged in (yet) and keeps its link open.
    int err = 0;
    const int peer = zInitTcp_C("127.0.0.1", 1200, PeerProc, &err);
    ASSERT_GE(peer, 0) << err;
    const char hello[12] = {};
    ASSERT_EQ(zSend_C(peer, hello, int(sizeof hello), &err), int(sizeof hello));

    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_TRUE(PollUntil([] { return g_peerClosed.load(); }));
    EXPECT_EQ(zInitTcp_C("127.0.0.1", 1200, PeerProc, &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
    zUninitTcp_C(peer);
}

}  // namespace
