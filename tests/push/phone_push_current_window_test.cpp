// Phone notifications over the push services' current interfaces as a
// server runs them: the main window of this process in server mode, phone
// and DVR simulators on loopback, and loopback HTTP/2 fakes of Apple's
// provider interface (token key) and of Google's token endpoint and HTTP v1
// send interface (service account), trusted through the test CA.
#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <regex>
#include <signal.h>
#include <string>

#include <gtest/gtest.h>

#include "app/main_dlg.h"
#include "tests/push/phone_push_helpers.h"
#include "tests/push/service_fakes.h"
#include "tests/push/test_pki.h"
#include "tests/spine/net_play_helpers.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"

namespace fs = std::filesystem;
using namespace spinetest;
using namespace pushtest::phones;
using pushtest::AppleService;
using pushtest::GoogleService;
using pushtest::TestPki;

namespace {

constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

struct Services {
    EVP_PKEY* tokenKey = pushtest::LoadPublicKey(TestPki::Get().appleTokenPublic);
    EVP_PKEY* accountKey = pushtest::LoadPublicKey(TestPki::Get().accountPublic);
    std::unique_ptr<AppleService> apple;
    std::unique_ptr<GoogleService> google;
    Services() {
        pushtest::H2FakeConfig c;
        c.certFile = TestPki::Get().serverCert;
        c.keyFile = TestPki::Get().serverKey;
        apple = std::make_unique<AppleService>(tokenKey, c);
        google = std::make_unique<GoogleService>(accountKey, c);
    }
    ~Services() {
        apple.reset();
        google.reset();
        EVP_PKEY_free(tokenKey);
        EVP_PKEY_free(accountKey);
    }
};

// A program folder whose [APN] names the fakes, a token key and a service
// account (written into its config folder with the given modes).
ProgramFolder MakeFolder(const std::string& name, Services& s, fs::perms keyMode) {
    const TestPki& pki = TestPki::Get();
    const std::string ini = "[APN]\r\nAppleApiUrl=" + s.apple->server->Url() + "\r\nTokenKeyFile=AuthKey.p8" +
                            "\r\nKeyId=" + s.apple->keyId + "\r\nTeamId=" + s.apple->teamId +
                            "\r\nTopic=" + s.apple->topic + "\r\nServiceAccountFile=account.json" +
                            "\r\nAndroidApiUrl=" + s.google->server->Url() + "\r\nCaFile=" + pki.caCert + "\r\n";
    ProgramFolder f = MakeProgramFolder(name, 0, {}, ini);
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary)
        << "[GISGroup]\r\nGroupNum=2\r\n"
           "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n"
           "[GISGID_1]\r\nGroupName=west\r\nGisID=4\r\nGisACC=accWest\r\nGisPW=pwWest\r\n";
    fs::copy_file(pki.appleTokenKey, f.folder + "/config/AuthKey.p8");
    pushtest::WriteServiceAccount(f.folder + "/config/account.json", s.google->TokenUrl(), s.google->projectId,
                                  s.google->clientEmail, s.google->keyId);
    fs::permissions(f.folder + "/config/AuthKey.p8", keyMode);
    fs::permissions(f.folder + "/config/account.json", keyMode);
    return f;
}

// What of the keys and tokens must never show in a log or a box.
std::vector<std::string> Secrets(Services& s) {
    std::vector<std::string> out = {"PRIVATE KEY", "ya29.", "eyJ"};  // eyJ: every JWT's header begins so
    for (const std::string& pem : {pushtest::ReadFile(TestPki::Get().appleTokenKey), TestPki::Get().accountKeyPem}) {
        const size_t line = pem.find('\n');
        out.push_back(pem.substr(line + 1, 40));
    }
    std::lock_guard<std::mutex> lock(s.google->m);
    for (const auto& t : s.google->issuedOrder) out.push_back(t.substr(5));
    return out;
}

void ExpectNoSecrets(Services& s, const std::vector<std::string>& lines) {
    for (const auto& secret : Secrets(s))
        for (const auto& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

void CheckPhones(CQuorvelPlayerDlg& dlg, const ProgramFolder& f, Services& s) {
    AppleService& apple = *s.apple;
    GoogleService& google = *s.google;
    const std::string regFile = f.folder + "/config/GCMregID.ini";
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kWait));

    qpsim::PhoneSim east("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim iosGone("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim iosBack("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim west("127.0.0.1", linkproto::kLoginPort);
    ASSERT_EQ(east.Login("accEast", "pwEast", Reg(kEastToken, 2, 0x7FF)), linkproto::ACK_OK);
    ASSERT_EQ(iosGone.Login("accEast", "pwEast", Reg(kIos1, 1, 0x1)), linkproto::ACK_OK);
    ASSERT_EQ(iosBack.Login("accEast", "pwEast", Reg(kIos2, 1, 0x1)), linkproto::ACK_OK);
    ASSERT_EQ(west.Login("accWest", "pwWest", Reg(kWestToken, 2, 0x7FF)), linkproto::ACK_OK);
    int count = 0;
    ASSERT_TRUE(WaitFor([&] {
        Entries(regFile, &count);
        return count == 4;
    })) << count;

    // An alarm of an east car: one request per east phone, with the texts
    // of each kind of phone.
    qpsim::DvrSim eastCar(qpsim::CarConfig("EAST1", "accEast", "pwEast"));
    qpsim::DvrSim westCar(qpsim::CarConfig("WEST1", "accWest", "pwWest"));
    ASSERT_EQ(eastCar.Login(), linkproto::ACK_OK);
    ASSERT_EQ(westCar.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(eastCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] { return google.Delivery().size() == 1 && apple.Delivery().size() == 2; }));
    const std::regex body(R"(\[EAST1\]-\d{4}/\d\d/\d\d \d\d:\d\d:\d\d-Alarm->CH1)");
    {
        const auto g = google.Delivery();
        EXPECT_EQ(g[0].token, kEastToken);
        EXPECT_TRUE(std::regex_match(g[0].data.value("message", ""), body)) << g[0].data.dump();
        EXPECT_EQ(g[0].data.value("title", ""), "127.0.0.1");
        EXPECT_EQ(g[0].data.value("car_id", ""), "EAST1");
        EXPECT_EQ(g[0].data.value("token", ""), kEastToken);
        const auto a = apple.Delivery();
        EXPECT_EQ(a[0].token, kIos1);
        EXPECT_EQ(a[1].token, kIos2);
        const nlohmann::json& aps = a[0].payload["aps"];
        EXPECT_TRUE(std::regex_match(aps["alert"].value("body", ""), body)) << a[0].payload.dump();
        EXPECT_EQ(aps["alert"].value("title", ""), "127.0.0.1");
        EXPECT_EQ(a[0].headers.at("apns-topic"), apple.topic);
        EXPECT_EQ(apple.server->Connections(), 1);
    }
    EXPECT_TRUE(apple.refusals.empty());
    EXPECT_TRUE(google.refusals.empty());

    // A held Android service holds up no login or status report.
    {
        std::lock_guard<std::mutex> lock(google.m);
        google.hold = true;
    }
    ASSERT_TRUE(westCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(google.m);
        return google.held == 1;
    }));
    qpsim::PhoneSim late("127.0.0.1", linkproto::kLoginPort);
    EXPECT_EQ(late.Login("accWest", "pwWest", Reg("", 2, 0)), linkproto::ACK_OK);
    qpsim::DvrSim other(qpsim::CarConfig("EAST2", "accEast", "pwEast"));
    EXPECT_EQ(other.Login(), linkproto::ACK_OK);
    EXPECT_TRUE(other.SendStatus());
    {
        std::lock_guard<std::mutex> lock(google.m);
        EXPECT_EQ(google.held, 1);
    }
    google.Release();
    ASSERT_TRUE(WaitFor([&] { return google.Delivery().size() == 2; }));

    // The services say tokens are gone. Android: the registration goes at
    // once. Apple: the answers' times are kept, and timer 0's purge drops
    // the registration made before its token stopped being valid and keeps
    // the one made after.
    const long long now = std::time(nullptr);
    {
        std::lock_guard<std::mutex> lock(google.m);
        google.answers[kWestToken] = {404, "NOT_FOUND", "UNREGISTERED", false};
    }
    {
        std::lock_guard<std::mutex> lock(apple.m);
        apple.answers[kIos1] = {410, "Unregistered", (now + 3600) * 1000};
        apple.answers[kIos2] = {410, "Unregistered", (now - 3600) * 1000};
    }
    ASSERT_TRUE(westCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] { return !HasToken(regFile, kWestToken); }));
    ASSERT_TRUE(eastCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(apple.m);
        return apple.refusals.size() == 2;
    }));
    EXPECT_TRUE(HasToken(regFile, kIos1));  // not before the purge
    dlg.SendMessage(WM_TIMER, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !HasToken(regFile, kIos1); }));
    EXPECT_TRUE(HasToken(regFile, kIos2));
    EXPECT_TRUE(HasToken(regFile, kEastToken));
    EXPECT_EQ(BoxCount(f, "IOS:Send Message had error! (accEast)"), 0);
}

}  // namespace

TEST(PhonePushCurrent, NotificationsPurgeAndHeldService) {
    static int argc = 1;
    static char name[] = "phone_push_current_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Services s;
    ProgramFolder f = MakeFolder("phonepush-current", s, kOwnerOnly);
    netplaytest::UseProgramFolder(f);
    {
        CQuorvelPlayerDlg dlg;
        bool checked = false;
        QTimer::singleShot(300, [&] {
            CheckPhones(dlg, f, s);
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
    }
    EXPECT_EQ(BoxCount(f, "APNs server initialize fail"), 0);
    std::vector<std::string> lines = DailyLogLines(f);
    for (const auto& l : ReadLines(f.boxLog)) lines.push_back(l);
    ExpectNoSecrets(s, lines);
}

// The program itself, started with key files that others may read: it
// refuses both, says why in its log and reaches neither service.
TEST(PhonePushCurrent, KeyFilesReadableByOthersAreRefusedAtStart) {
    Services s;
    ProgramFolder f = MakeFolder("phonepush-keymode", s, kOwnerOnly | fs::perms::group_read | fs::perms::others_read);
    const std::string output = f.root + "/output.txt";
    const pid_t pid = Start(f, 60000, {}, output);
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kWait));
    ASSERT_TRUE(WaitFor([&] { return BoxCount(f, "APNs server initialize fail") == 1; }));
    auto has = [&](const std::string& a, const std::string& b) {
        for (const auto& l : DailyLogLines(f))
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos && l.find("0644") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return has("AuthKey.p8", "APNs server initialize fail"); }));
    EXPECT_TRUE(has("account.json", "settings refused"));
    // A phone and an alarm: nothing reaches either service.
    qpsim::PhoneSim phone("127.0.0.1", linkproto::kLoginPort);
    ASSERT_EQ(phone.Login("accEast", "pwEast", Reg(kEastToken, 2, 0x7FF)), linkproto::ACK_OK);
    qpsim::DvrSim car(qpsim::CarConfig("EAST1", "accEast", "pwEast"));
    ASSERT_EQ(car.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(car.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& l : DailyLogLines(f))
            if (l.find("Android:Send Message had error!") != std::string::npos) return true;
        return false;
    }));
    EXPECT_EQ(s.apple->server->Connections(), 0);
    EXPECT_EQ(s.google->server->Connections(), 0);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
    std::vector<std::string> lines = DailyLogLines(f);
    for (const auto& l : ReadLines(f.boxLog)) lines.push_back(l);
    for (const auto& l : ReadLines(output)) lines.push_back(l);
    ExpectNoSecrets(s, lines);
}
