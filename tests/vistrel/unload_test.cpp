// The player library loaded and unloaded as a program can do it (dlopen,
// dlclose): after a play and zRelease the unload takes the library out of
// the process, and loaded again it plays again. A library that stays
// mapped after its last dlclose (an exported symbol bound process-wide
// keeps it) would load again with the engine and threads of before.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "tests/fixtures/fixtures.h"
#include "tests/vistrel/callback_log.h"

namespace {

const std::string kPath = QP_BIN_DIR "/libVistrel.so";

// Whether the library is still in the process.
bool Loaded() {
    void* h = dlopen(kPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

TEST(VistrelUnload, UnloadsAfterReleaseAndPlaysWhenLoadedAgain) {
    const std::string base = fixtures::TempDir("vistrel-unload") + "/rec";
    fixtures::RecordingOptions o;
    o.gops = 2;
    ASSERT_FALSE(fixtures::MakeRecording(base, o).empty());
    auto& log = CallbackLog::Get();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(Loaded());
        void* lib = dlopen(kPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<decltype(&zInit)>(dlsym(lib, "zInit"));
        auto release = reinterpret_cast<decltype(&zRelease)>(dlsym(lib, "zRelease"));
        auto open = reinterpret_cast<decltype(&zOpen)>(dlsym(lib, "zOpen"));
        auto play = reinterpret_cast<decltype(&zPlayMSG)>(dlsym(lib, "zPlayMSG"));
        ASSERT_TRUE(init && release && open && play);
        log.Clear();
        ASSERT_TRUE(init(nullptr, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                         &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage));
        ASSERT_TRUE(open(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0));
        play(PLAYCMD_PLAY, 0, 0, 0, nullptr);
        ASSERT_GE(log.WaitStatus(PS_END_OF_SOURCE, 0, 30000), 0);
        EXPECT_EQ(log.Frames().size(), 2u);
        const size_t before = log.StatusCount();
        play(PLAYCMD_STOP_CLOSE, 0, 0, 0, nullptr);
        ASSERT_GE(log.WaitStatus(PS_CLOSED, before), 0);
        EXPECT_TRUE(release());
        ASSERT_EQ(dlclose(lib), 0);
        EXPECT_FALSE(Loaded()) << "libVistrel.so stays loaded after its last dlclose";
    }
}

} // namespace
