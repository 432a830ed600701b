// Sonvari loaded and unloaded as the program does it (dlopen, dlclose)
// while its talkback link is up: the unload ends the link, frees what the
// library kept of its links, and the library loads and works again.
#include "talkback/dvr_receiver.h"
#include "talkback/sonvari.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using sonvari::DvrReceiver;
using sonvari::ReceiverConfig;
using sonvari::TalkStats;

std::atomic<int> g_canTalk{0};
void OnTalk(int, int type, int) {
    if (type == TALKBACK_CAN_TALK) ++g_canTalk;
}

template <class F>
bool PollUntil(F&& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

NetPlayParam Target() {
    NetPlayParam p{};
    std::snprintf(p.DvrAddress, sizeof p.DvrAddress, "127.0.0.1");
    p.ChannelCount = 4;
    p.ChannelMask = 0xFFFF;
    p.ClientKind = 1;
    return p;
}

TEST(SonvariUnload, UnloadEndsTheLinksAndFreesTheLinkTable) {
    setenv("SONVARI_AUDIO_SOURCE", "ramp", 1);
    ReceiverConfig cfg;
    cfg.storeDir = "/nonexistent";  // no uploads here
    DvrReceiver dvr(cfg);
    ASSERT_TRUE(dvr.Start());
    const std::string path = std::string(QP_BIN_DIR) + "/libSonvari.so";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<decltype(&zUploadAudioInit)>(dlsym(lib, "zUploadAudioInit"));
        ASSERT_NE(init, nullptr);
        g_canTalk = 0;
        ASSERT_EQ(init(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
        ASSERT_TRUE(dvr.WaitFor([&](const TalkStats& t, auto&) { return t.links == uint32_t(round); }, 20s));
        ASSERT_EQ(dvr.OpenLinks(), 1);
        // Unloaded without a release, as a program that ends while talking.
        ASSERT_EQ(dlclose(lib), 0);
        EXPECT_TRUE(PollUntil([&] { return dvr.OpenLinks() == 0; }));
#if defined(__SANITIZE_ADDRESS__)
        // Nothing the library allocated outlives it.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    }
}

}  // namespace
