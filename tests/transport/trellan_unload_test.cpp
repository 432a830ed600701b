// Trellan called from a library's thread while that library is unloaded:
// the library's destructor runs under the dynamic loader's lock and waits
// for its thread, which closes its link on the way out (as the clip
// server's fetch threads do).
#include "transport/trellan.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

int Quiet(int, int, char*, int, int) { return 0; }

struct Unload {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    bool closed = false;
    bool closedInTime = false;
};

TEST(TrellanUnload, ALibraryThreadClosesItsLinkWhileTheLibraryUnloads) {
    const int listener = zInitTcp_S(0, Quiet);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    ASSERT_EQ(zGetSockName(listener, &a), 0);
    int err = 0;
    const int link = zInitTcp_C("127.0.0.1", ntohs(a.sin_port), Quiet, &err);
    ASSERT_GE(link, 0) << err;

    Unload u;
    // The library's thread: its first call into the transport is the close.
    std::thread worker([&] {
        {
            std::unique_lock<std::mutex> l(u.mu);
            u.cv.wait(l, [&] { return u.go; });
        }
        zUninitTcp_C(link);
        std::lock_guard<std::mutex> l(u.mu);
        u.closed = true;
        u.cv.notify_all();
    });

    void* lib = dlopen(QP_UNLOAD_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto runAtUnload = reinterpret_cast<void (*)(void (*)(void*), void*)>(dlsym(lib, "RunAtUnload"));
    ASSERT_NE(runAtUnload, nullptr);
    runAtUnload(
        [](void* p) {
            auto& u = *static_cast<Unload*>(p);
            std::unique_lock<std::mutex> l(u.mu);
            u.go = true;
            u.cv.notify_all();
            u.closedInTime = u.cv.wait_for(l, 15s, [&] { return u.closed; });
        },
        &u);
    ASSERT_EQ(dlclose(lib), 0);
    worker.join();
    EXPECT_TRUE(u.closedInTime) << "the thread's close waited for the unload that waited for it";
    zUninitTcp_S(listener);
}

}  // namespace
