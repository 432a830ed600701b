// The player library as the program binds it: loaded with dlopen from the
// build's program folder, every export found by name, and a recording
// played from open to close in real time.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string>

#include "tests/fixtures/fixtures.h"
#include "tests/fixtures/library_exports.h"
#include "tests/vistrel/callback_log.h"

namespace {

const char* const kExports[] = {
    "zInit", "zRelease", "VistrelInfo", "zOpen", "zOpenEx", "zOpenRx", "zPlayMSG", "zTellStatusType",
    "zSetPlayStatus", "zSetMainDlgPlayInfo", "zTellOpenedType", "zTellGopVersion", "zTellScreenNum",
    "zTellSampleRate", "zTellSampleBits", "zTellCarId", "zTellp", "zTellTotalLen", "zTellBegTime",
    "zTellEndTime", "zTellTimeInxHd", "zTellTimeInxUnit", "zTellEvtInxHd", "zTellEvtInxUnit",
    "zTellQuickInxHd", "zTellQuickInxUnit", "zGetGPSData", "zTellFullScreenIdx", "zSetFullScreen",
    "zTellDivStatus", "zSetDivStatus", "zDisplayOsd", "zOpenVoice", "zCloseVoice", "zSetVoiceVolume",
    "zTellVoiceVolume", "zSetAudioChannel", "zSetAudioType", "zSetRecord", "zStartExtract",
    "zStopExtract", "zDownload", "zStopDownload", "zSetSendRequestInxHdMode", "zClearGopQueue",
};

// The library is loaded once: its engine lives until the process ends.
void* Library() {
    static void* handle = dlopen(QP_BIN_DIR "/libVistrel.so", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename F>
F Bind(const char* name) {
    return reinterpret_cast<F>(dlsym(Library(), name));
}

TEST(VistrelLibrary, ExportsAllFunctionsByName) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    static_assert(sizeof(kExports) / sizeof(kExports[0]) == 45);
    for (const char* name : kExports) EXPECT_NE(dlsym(Library(), name), nullptr) << name;
}

// The functions are all the library exports: no C++ symbol of the code
// inside it (type information, template statics), which the dynamic linker
// could bind across modules and which can keep the library from unloading.
TEST(VistrelLibrary, ExportsNothingButItsFunctions) {
    const auto symbols = fixtures::DefinedDynamicSymbols(QP_BIN_DIR "/libVistrel.so");
    ASSERT_FALSE(symbols.empty());
    const std::set<std::string> functions(std::begin(kExports), std::end(kExports));
    std::string others;
    for (const auto& [name, type] : symbols)
        if (!functions.count(name) || type != 'T') others += name + " " + type + "\n";
    EXPECT_EQ(others, "");
    for (const char* name : kExports) EXPECT_TRUE(symbols.count(name)) << name;
}

TEST(VistrelLibrary, PlaysARecordingFromOpenToClose) {
    ASSERT_NE(Library(), nullptr) << dlerror();
    const std::string base = fixtures::TempDir("vistrel-lib") + "/rec";
    fixtures::RecordingOptions o;
    o.gops = 3;
    ASSERT_FALSE(fixtures::MakeRecording(base, o).empty());

    auto init = Bind<decltype(&zInit)>("zInit");
    auto release = Bind<decltype(&zRelease)>("zRelease");
    auto open = Bind<decltype(&zOpen)>("zOpen");
    auto play = Bind<decltype(&zPlayMSG)>("zPlayMSG");
    auto state = Bind<decltype(&zTellStatusType)>("zTellStatusType");
    auto opened = Bind<decltype(&zTellOpenedType)>("zTellOpenedType");
    auto& log = CallbackLog::Get();
    log.Clear();
    ASSERT_TRUE(init(nullptr, &CallbackLog::OnStatus, &CallbackLog::OnFrame, &CallbackLog::OnDiskScan,
                     &CallbackLog::OnStreamEvent, &CallbackLog::OnExtract, &CallbackLog::OnMessage));
    ASSERT_TRUE(open(0, (base + ".dvr").c_str(), (base + ".inx").c_str(), 0, 0));
    EXPECT_EQ(opened(), SOURCE_RECORDING);
    play(PLAYCMD_PLAY, 0, 0, 0, nullptr);
    EXPECT_GE(log.WaitStatus(PS_PLAYING), 0);
    EXPECT_EQ(state(), ENGINE_PLAYING);
    const int end = log.WaitStatus(PS_END_OF_SOURCE, 0, 15000);
    ASSERT_GE(end, 0);
    EXPECT_EQ(log.Frames().size(), 3u);
    const size_t before = log.StatusCount();
    play(PLAYCMD_STOP_CLOSE, 0, 0, 0, nullptr);
    ASSERT_GE(log.WaitStatus(PS_CLOSED, before), 0);
    auto st = log.Statuses();
    EXPECT_EQ(st[before], std::make_pair(int(PS_STOPPED), 0));
    EXPECT_EQ(opened(), SOURCE_NONE);
    EXPECT_TRUE(release());
}

}  // namespace
