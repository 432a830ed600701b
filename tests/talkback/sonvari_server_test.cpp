// Sonvari with the real link server and the DVR simulator: a DVR that asks
// to be reached again is brought back by the server's connect-back order,
// and a client's upload travels through the server's bypass relay, also to
// a DVR whose video goes through the relay.
#include "linklib/halcyra/halcyra.h"
#include "talkback/dvr_receiver.h"
#include "talkback/sonvari.h"
#include "tests/fixtures/temp_dir.h"
#include "tools/sim/dvr_sim.h"
#include "tools/sim/relay_sims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_statusReports{0};

// Every login is taken into group 1 and every other request accepted.
int ServerProc(int code, intptr_t, intptr_t, intptr_t, intptr_t) {
    if (code == SVR_DVR_STATUS) ++g_statusReports;
    return 1;
}

struct Ev {
    int flag, type, value;
};
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Ev> g_events;
std::vector<int> g_client;

bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds t = 20s) {
    std::unique_lock<std::mutex> g(g_mu);
    return g_cv.wait_for(g, t, pred);
}
bool Seen(int type) {
    for (auto& e : g_events)
        if (e.type == type) return true;
    return false;
}

int ClientProc(int code, intptr_t, intptr_t, intptr_t, intptr_t) {
    std::lock_guard<std::mutex> g(g_mu);
    g_client.push_back(code);
    g_cv.notify_all();
    return 0;
}

// The program's handling of the upload events: a reconnect request goes to
// the DVR through the server (run mode 0).
uint8_t g_mac[6];
std::string g_carId;
std::atomic<int> g_reconnectSent{-1};

void OnUpload(int flag, int type, int value) {
    if (flag == 1 && type == UPLOAD_RECONNECT)
        g_reconnectSent = zRconnectReq(0, g_mac, g_carId.c_str(), uint16_t(value), 3) ? 1 : 0;
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back({flag, type, value});
    g_cv.notify_all();
}

class SonvariServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixtures::TempDir("sonvari-server");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "dvr");
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_events.clear();
            g_client.clear();
        }
        g_reconnectSent = -1;
        g_statusReports = 0;
        ASSERT_TRUE(zInitServer(&ServerProc));
    }
    void TearDown() override {
        // An upload that is still running ends before the next test starts.
        Wait([] { return started_ == 0 || Seen(UPLOAD_COMPLETED) || Seen(UPLOAD_FAILED) || Seen(UPLOAD_SEND_ERROR); },
             40s);
        started_ = 0;
        zLogout();
        zUninitServer();
        fs::remove_all(dir_);
    }
    qpsim::DvrConfig Dvr(int reachAgain) {
        qpsim::DvrConfig c;
        c.carId = "UPL01";
        c.account = "acct";
        c.password = "pw";
        c.uploadDir = (dir_ / "dvr").string();
        c.uploadReachAgain = reachAgain;
        std::memcpy(g_mac, c.mac, 6);
        g_carId = c.carId;
        return c;
    }
    std::string MakeFile(size_t size) {
        std::string path = (dir_ / "firmware.bin").string();
        std::vector<char> data(size);
        std::mt19937 rng(3);
        for (auto& c : data) c = char(rng());
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        return path;
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void ClientUploadThroughTheRelay(qpsim::DvrSim& dvr);
    fs::path dir_;
    static inline int started_ = 0;
};

TEST_F(SonvariServerTest, ReconnectRequestThroughTheServerBringsTheDvrBack) {
    qpsim::DvrSim dvr(Dvr(1));
    ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(dvr.StartTalkback());
    // The server knows a DVR by its reported status.
    ASSERT_TRUE(dvr.SendStatus());
    for (auto end = std::chrono::steady_clock::now() + 15s;
         g_statusReports == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(g_statusReports.load(), 0);
    std::string path = MakeFile(700 * 1024);
    ASSERT_EQ(zUploadFile(g_mac, g_carId.c_str(), "127.0.0.1", path.c_str(), &OnUpload, 0, 4, nullptr), 0);
    started_ = 1;
    ASSERT_TRUE(Wait([] { return Seen(UPLOAD_RECONNECT); }));
    ASSERT_TRUE(Wait([] { return Seen(UPLOAD_COMPLETED) || Seen(UPLOAD_FAILED) || Seen(UPLOAD_SEND_ERROR); }, 40s));
    EXPECT_EQ(g_reconnectSent.load(), 1);
    EXPECT_TRUE(Seen(UPLOAD_COMPLETED));
    auto ups = dvr.Talkback()->Uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].result, 1u);
    EXPECT_EQ(ReadAll(ups[0].path), ReadAll(path));
}

TEST_F(SonvariServerTest, ClientUploadGoesThroughTheRelay) {
    qpsim::DvrSim dvr(Dvr(0));
    ClientUploadThroughTheRelay(dvr);
}

// The relay DVR simulator streams over the relay for orders of the stream
// kinds; an order of kind 3 is its talkback side's.
TEST_F(SonvariServerTest, ClientUploadReachesARelayDvrsTalkbackSide) {
    qpsim::RelayDvrSim dvr(Dvr(0), qpsim::RelayDvrOptions{});
    ClientUploadThroughTheRelay(dvr);
    EXPECT_EQ(dvr.Stream(), nullptr) << "the upload's order was taken for a stream";
}

void SonvariServerTest::ClientUploadThroughTheRelay(qpsim::DvrSim& dvr) {
    ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(dvr.StartTalkback());
    ASSERT_TRUE(dvr.SendStatus());
    // This process is also the client: it learns of the car from the
    // keep-alive answers.
    ASSERT_TRUE(zLogin("127.0.0.1", 1200, "user", "pw", &ClientProc));
    ASSERT_TRUE(Wait([] {
        return std::count(g_client.begin(), g_client.end(), int(CLT_CAR_STATUS)) > 0;
    }, 20s));

    std::string path = MakeFile(600 * 1024);
    // The connector is the link library's NAT connect itself, as the
    // program hands it on.
    ASSERT_EQ(zUploadFile(g_mac, g_carId.c_str(), "", path.c_str(), &OnUpload, 1, 4, &zNatConnect), 0);
    started_ = 1;
    ASSERT_TRUE(Wait([] { return Seen(UPLOAD_COMPLETED) || Seen(UPLOAD_FAILED) || Seen(UPLOAD_SEND_ERROR); }));
    EXPECT_TRUE(Seen(UPLOAD_COMPLETED));
    auto ups = dvr.Talkback()->Uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ReadAll(ups[0].path), ReadAll(path));
}

}  // namespace
