// Sonvari against the DVR simulator: talkback audio and a file upload reach
// the simulated DVR, which reports what it got.
#include "talkback/dvr_receiver.h"
#include "talkback/sonvari.h"
#include "tools/sim/dvr_sim.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the library's talkback and upload calls against a simulated DVR on loopback. Callbacks come
// in through OnEvent, which appends them to g_events under g_mu and wakes WaitType. The tests wait
// there for an event, or on the simulator's receiver for its counters, and then compare what
// arrived with what was sent.
struct Ev {
    int flag, type, value;
};
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Ev> g_events;

void OnEvent(int flag, int type, int value) {
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back({flag, type, value});
    g_cv.notify_all();
}

// Matches on type alone and searches the whole list, so an event that came before the call counts
// too. Returns false on a time-out.
bool WaitType(int type, std::chrono::milliseconds t = 20s) {
    std::unique_lock<std::mutex> g(g_mu);
    return g_cv.wait_for(g, t, [&] {
        for (auto& e : g_events)
            if (e.type == type) return true;
        return false;
    });
}

class SonvariSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixtures::TempDir("sonvari-sim");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "dvr");
        // The list is global and outlives the fixture, so events of an earlier test have to go.
        std::lock_guard<std::mutex> g(g_mu);
        g_events.clear();
    }
    void TearDown() override {
        // Runs also after a failed ASSERT has left the test early with its link still up.
        zUploadAudioRelease();
        fs::remove_all(dir_);
    }
    qpsim::DvrConfig Dvr() {
        qpsim::DvrConfig c;
        c.carId = "TALK01";
        c.uploadDir = (dir_ / "dvr").string();
        return c;
    }
    fs::path dir_;
};

TEST_F(SonvariSimTest, TalkbackReachesTheSimulator) {
    // Set before the init so that the receiver can hold the samples against the ramp; rampErrors
    // below relies on it.
    setenv("SONVARI_AUDIO_SOURCE", "ramp", 1);
    qpsim::DvrSim dvr(Dvr());
    EXPECT_EQ(dvr.Talkback(), nullptr);
    ASSERT_TRUE(dvr.StartTalkback());
    NetPlayParam p{};
    std::snprintf(p.DvrAddress, sizeof p.DvrAddress, "127.0.0.1");
    ASSERT_EQ(zUploadAudioInit(p, &OnEvent, 16000, 16, 1, 100, 10000, 5000), 0);
    ASSERT_TRUE(WaitType(TALKBACK_CAN_TALK));
    ASSERT_EQ(zUploadAudioStart(), 0);
    ASSERT_TRUE(dvr.Talkback()->WaitFor([](const sonvari::TalkStats& t, auto&) { return t.audioPackets >= 5; }, 15s));
    ASSERT_EQ(zUploadAudioStop(), 0);
    // Waiting for the stop keeps the counters from moving while they are read below.
    ASSERT_TRUE(dvr.Talkback()->WaitFor([](const sonvari::TalkStats& t, auto&) { return t.stops == 1; }, 15s));
    auto t = dvr.Talkback()->Talk();
    EXPECT_EQ(t.sampleRate, 16000u);
    EXPECT_EQ(t.rampErrors, 0u);
    EXPECT_EQ(t.sequenceGaps, 0u);
    ASSERT_EQ(zUploadAudioRelease(), 0);
}

// The upload folder is the one the simulator was given, whether or not it
// existed before (the README's example names a new one).
TEST_F(SonvariSimTest, UploadIsStoredBySimulator) {
    std::string path = (dir_ / "setup.ini").string();
    {
        std::vector<char> data(150 * 1024);
        std::mt19937 rng(3);
        for (auto& c : data) c = char(rng());
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    // The second folder and its parent "new" are not created by the test.
    for (const fs::path& folder : {dir_ / "dvr", dir_ / "new" / "bus01"}) {
        SCOPED_TRACE(folder.string());
        {
            // Without this the first pass's UPLOAD_COMPLETED would satisfy WaitType at once in the
            // second pass.
            std::lock_guard<std::mutex> g(g_mu);
            g_events.clear();
        }
        qpsim::DvrConfig cfg = Dvr();
        cfg.uploadDir = folder.string();
        // A new simulator for each folder, so its upload list holds this pass's file alone.
        qpsim::DvrSim dvr(cfg);
        ASSERT_TRUE(dvr.StartTalkback());
        ASSERT_EQ(zUploadFile(dvr.Config().mac, "TALK01", "127.0.0.1", path.c_str(), &OnEvent, 0, 4, nullptr), 0);
        ASSERT_TRUE(WaitType(UPLOAD_COMPLETED));
        auto ups = dvr.Talkback()->Uploads();
        ASSERT_EQ(ups.size(), 1u);
        EXPECT_EQ(ups[0].result, 1u);
        EXPECT_EQ(fs::path(ups[0].path).parent_path(), folder);
        std::ifstream a(path, std::ios::binary), b(ups[0].path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
    }
}

}  // namespace
