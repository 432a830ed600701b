// The link library loaded and unloaded as the program does it (dlopen,
// dlclose): unloading ends the client's login link and its threads, the
// server's listeners and links and the clip server's threads and links, so
// no transport callback or thread can run into the library's code
// afterwards.
#include "linklib/halcyra/halcyra.h"
#include "linkproto/protocol.h"
#include "tests/fixtures/fixtures.h"
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Threads of this process.
int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Names of this process's threads, for a failure message.
std::string ThreadNames() {
    std::string names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string comm;
            if (FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
                char buf[32] = {};
                if (std::fgets(buf, sizeof buf, f)) comm = buf;
                std::fclose(f);
            }
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            names += std::string(e->d_name) + ":" + comm + " ";
        }
        closedir(d);
    }
    return names;
}

// A peer that asks the clip port for a clip and then reads nothing: the
// fetch's sends fill the link and wait for room.
int StalledFetch(const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(linkproto::kClipPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::vector<uint8_t> body(path.begin(), path.end());
    body.push_back(0);
    const std::vector<uint8_t> packet = linkproto::BuildPacket(0, linkproto::CMD_CLIP_FETCH, body.data(), body.size());
    std::vector<uint8_t> frame(8);
    const uint32_t magic = TRELLAN_FRAME_MAGIC, length = uint32_t(packet.size());
    std::memcpy(frame.data(), &magic, 4);
    std::memcpy(frame.data() + 4, &length, 4);
    frame.insert(frame.end(), packet.begin(), packet.end());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(HalcyraUnload, UnloadingStopsTheClipServerAndJoinsItsFetches) {
    // The transport's own threads run before the count is taken.
    const int listener = zInitTcp_S(0, ServerProc);
    ASSERT_GE(listener, 0);
    const int before = ThreadCount();
    const std::string beforeNames = ThreadNames();

    // A stored clip larger than a link's output queue and the socket
    // buffers together.
    const std::string root = fixtures::TempDir("clip-unload");
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root + "/CAR/video");
    std::vector<fixtures::Bytes> gops;
    for (int i = 0; i < 24; ++i) {
        fixtures::GopSpec spec;
        spec.gopTime = 1700000000u + uint32_t(i);
        spec.frames = {{fixtures::Bytes(1 << 20, uint8_t(i))}};
        gops.push_back(fixtures::BuildGop(spec).bytes);
    }
    ASSERT_FALSE(fixtures::WritePair(root + "/CAR/video/big", std::move(gops)).empty());

    const std::string path = std::string(QP_BIN_DIR) + "/libHalcyra.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto setVideoProc = reinterpret_cast<bool (*)(const char*)>(dlsym(lib, "zSetVideoProc"));
    ASSERT_NE(setVideoProc, nullptr);
    ASSERT_TRUE(setVideoProc(root.c_str()));
    const int fetch = StalledFetch(root + "/CAR/video/big");
    ASSERT_GE(fetch, 0);
    // The fetch has begun once its first bytes arrive.
    char first[64];
    ASSERT_GT(recv(fetch, first, sizeof first, 0), 0);

    ASSERT_EQ(dlclose(lib), 0);
    // The watch and the fetch were joined before the unload returned.
    const std::string afterNames = ThreadNames();
    EXPECT_EQ(ThreadCount(), before) << "before: " << beforeNames << "\nafter: " << afterNames;
    // The fetch's link was closed: what was sent drains, then the end.
    char rest[65536];
    ssize_t n;
    while ((n = recv(fetch, rest, sizeof rest, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    close(fetch);
    zUninitTcp_S(listener);
    std::filesystem::remove_all(root);
}

}  // namespace
