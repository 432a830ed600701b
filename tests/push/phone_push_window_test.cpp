// Phone notifications as a server runs them: the main window of this
// process in server mode, phone and DVR simulators on loopback, and loopback
// TLS fakes of the Apple gateway, its feedback service and the Android push
// service (trusted through a test CA set in AppConfig.ini).
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/wnd.h"

#include "app/admin_dialogs/admin_dialogs.h"
#include "appcore/app_config.h"
#include "app/main_dlg.h"
#include "app/push/push_msg_dlg.h"
#include "tests/admin_dialogs/with_dialog.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/push/android_fake.h"
#include "tests/push/fake_tls_server.h"
#include "tests/push/phone_push_helpers.h"
#include "tests/push/test_pki.h"
#include "tests/spine/net_play_helpers.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"

namespace fs = std::filesystem;
using namespace spinetest;
using pushtest::FakeTlsConfig;
using pushtest::FakeTlsServer;
using pushtest::TestPki;
using pushtest::AndroidFake;
using pushtest::CountMessages;
using namespace pushtest::phones;

namespace {

const char kServerKey[] = "AAAA-test-server-key_Zq9";

QJsonObject Json(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The Apple gateway: keeps each frame's token (hexadecimal) and payload.
struct AppleFake {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> frames;
    std::unique_ptr<FakeTlsServer> server;

    AppleFake() {
        const TestPki& pki = TestPki::Get();
        FakeTlsConfig cfg;
        cfg.certFile = pki.serverCert;
        cfg.keyFile = pki.serverKey;
        cfg.clientCaFile = pki.caCert;
        server = std::make_unique<FakeTlsServer>(cfg, [this](SSL* ssl, int) {
            for (;;) {
                uint8_t head[37];
                if (!pushtest::ReadExact(ssl, head, sizeof head)) return;
                const size_t n = size_t(head[35]) << 8 | head[36];
                std::string payload(n, '\0');
                if (n && !pushtest::ReadExact(ssl, payload.data(), int(n))) return;
                char hex[65];
                for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", head[3 + i]);
                std::lock_guard<std::mutex> lock(m);
                frames.emplace_back(hex, payload);
            }
        });
    }
    std::vector<std::pair<std::string, std::string>> Frames() {
        std::lock_guard<std::mutex> lock(m);
        return frames;
    }
};

std::vector<uint8_t> FeedbackRecord(uint32_t time, const char* tokenHex) {
    std::vector<uint8_t> r = {uint8_t(time >> 24), uint8_t(time >> 16), uint8_t(time >> 8), uint8_t(time), 0, 32};
    for (int i = 0; i < 32; ++i) r.push_back(uint8_t(std::stoi(std::string(tokenHex + 2 * i, 2), nullptr, 16)));
    return r;
}

struct Fakes {
    AndroidFake android;
    AppleFake apple;
    std::unique_ptr<FakeTlsServer> feedback;
};

// Opens the push control dialog through its menu command, acts on it once it
// shows and closes it.
bool WithPushDialog(CQuorvelPlayerDlg& dlg, const std::function<void(CPushMsgDlg&)>& act) {
    return admintest::WithDialog<CPushMsgDlg>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_PUSH_CONTROL, 0); },
                                              [&](CPushMsgDlg& d) {
                                                  act(d);
                                                  d.CloseDialog();
                                              });
}

std::u16string ItemText(CDialog& w, int id) {
    std::u16string text;
    w.GetDlgItemText(id, text);
    return text;
}

void CheckPhones(CQuorvelPlayerDlg& dlg, const ProgramFolder& f, Fakes& x) {
    const std::string regFile = f.folder + "/config/GCMregID.ini";
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kWait));

    // No phone yet: the dialog says whether the server key is set (never
    // the key) and that no Android phone is registered; a broadcast is
    // refused with a box instead of going nowhere.
    ASSERT_TRUE(WithPushDialog(dlg, [&](CPushMsgDlg& d) {
        EXPECT_EQ(ItemText(d, CPushMsgDlg::IDC_GCM_SERVER), u"GCM Server: server key set");
        EXPECT_EQ(ItemText(d, CPushMsgDlg::IDC_GCM_ID), u"GCM ID: 0 Android phone(s) registered");
        d.SetDlgItemText(CPushMsgDlg::IDC_MESSAGE, u"nobody hears this");
        EXPECT_FALSE(d.Broadcast());
    }));
    EXPECT_EQ(BoxCount(f, "No phone is registered: the message was not sent."), 1);

    // Phones log in with their tokens: their entries reach the file soon
    // after (the file is written off the login's path).
    qpsim::PhoneSim east("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim iosEast("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim iosStale("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim west("127.0.0.1", linkproto::kLoginPort);
    ASSERT_EQ(east.Login("accEast", "pwEast", Reg(kEastToken, 2, 0x7FF | 0x4000)), linkproto::ACK_OK);
    ASSERT_EQ(iosEast.Login("accEast", "pwEast", Reg(kIos1, 1, 0x1)), linkproto::ACK_OK);
    ASSERT_EQ(iosStale.Login("accEast", "pwEast", Reg(kIos2, 1, 0)), linkproto::ACK_OK);
    ASSERT_EQ(west.Login("accWest", "pwWest", Reg(kWestToken, 2, 0x7FF)), linkproto::ACK_OK);
    int count = 0;
    std::vector<FileEntry> entries;
    ASSERT_TRUE(WaitFor([&] {
        entries = Entries(regFile, &count);
        return count == 4;
    })) << count;
    EXPECT_EQ(entries[0].group, "east");
    EXPECT_EQ(entries[0].phone, "accEast");
    EXPECT_EQ(entries[0].key, "");
    EXPECT_EQ(entries[0].regId, kEastToken);
    EXPECT_EQ(entries[0].osType, "2");
    EXPECT_EQ(entries[0].event, std::to_string(0x7FF | 0x4000));
    EXPECT_EQ(entries[1].regId, kIos1);
    EXPECT_EQ(entries[3].group, "west");
    struct stat st {};
    ASSERT_EQ(::stat(regFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(regFile).find("pwEast"), std::string::npos);

    // Hostile tokens: the login goes through, nothing is stored, the file
    // keeps its four entries.
    const std::vector<std::pair<std::string, uint8_t>> hostile = {
        {"tok\r\nPavNum=99", 2}, {"tok=x]\n[PavGID_0", 2}, {std::string(192, 'a'), 2},
        {std::string(64, 'g'), 1}, {std::string(62, 'a'), 1}, {"tok with space", 2}};
    for (const auto& [token, os] : hostile) {
        qpsim::PhoneSim bad("127.0.0.1", linkproto::kLoginPort);
        EXPECT_EQ(bad.Login("accEast", "pwEast", Reg(token, os, 0x7FF)), linkproto::ACK_OK);
        entries = Entries(regFile, &count);
        EXPECT_EQ(count, 4) << token;
        EXPECT_FALSE(HasToken(regFile, token));
    }

    // A DVR of another group raises an alarm, then one of the phones' group:
    // only the second reaches the east phones (pushes go out in order).
    qpsim::DvrSim westCar(qpsim::CarConfig("WEST1", "accWest", "pwWest"));
    qpsim::DvrSim eastCar(qpsim::CarConfig("EAST1", "accEast", "pwEast"));
    ASSERT_EQ(westCar.Login(), linkproto::ACK_OK);
    ASSERT_EQ(eastCar.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(westCar.SendStatus(Alarm()));
    // One pass sends to the phones in list order, the west phone last: had
    // the east phones been chosen, their pushes would have come first.
    ASSERT_TRUE(WaitFor([&] { return CountMessages(x.android, "[WEST1]") == 1; }));
    EXPECT_EQ(x.android.Messages().size(), 1u);
    EXPECT_TRUE(x.apple.Frames().empty());
    ASSERT_TRUE(eastCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] { return CountMessages(x.android, "[EAST1]") == 1 && x.apple.Frames().size() == 1; }));
    const std::regex body(R"(\[EAST1\]-\d{4}/\d\d/\d\d \d\d:\d\d:\d\d-Alarm->CH1)");
    {
        std::vector<QJsonObject> messages = x.android.Messages();
        // The west car's alarm went to the west phone only.
        ASSERT_EQ(messages.size(), 2u);
        const QJsonObject westMsg = messages[0], eastMsg = messages[1];
        EXPECT_EQ(westMsg.value("registration_ids").toArray().at(0).toString(), kWestToken);
        const QJsonObject data = eastMsg.value("data").toObject();
        EXPECT_EQ(eastMsg.value("registration_ids").toArray().at(0).toString(), kEastToken);
        EXPECT_TRUE(std::regex_match(data.value("message").toString().toStdString(), body))
            << data.value("message").toString().toStdString();
        EXPECT_EQ(data.value("title").toString(), "127.0.0.1");
        EXPECT_EQ(data.value("car_id").toString(), "EAST1");
        EXPECT_EQ(data.value("token").toString(), kEastToken);
        std::lock_guard<std::mutex> lock(x.android.m);
        EXPECT_NE(x.android.requests[1].first.find(std::string("key=") + kServerKey), std::string::npos);
    }
    auto frames = x.apple.Frames();
    EXPECT_EQ(frames[0].first, kIos1);
    const QJsonObject aps = Json(frames[0].second).value("aps").toObject();
    EXPECT_TRUE(std::regex_match(aps.value("alert").toObject().value("body").toString().toStdString(), body));

    // The Apple phone turns its alarm notifications off; the next alarm
    // reaches only the Android phone. A mask change from a link that holds
    // no registration of this run changes nothing.
    qpsim::PhoneSim stranger("127.0.0.1", linkproto::kLoginPort);
    ASSERT_EQ(stranger.Login("accEast", "pwEast", Reg("", 2, 0)), linkproto::ACK_OK);
    stranger.SetEventMask(0);
    EXPECT_EQ(Entries(regFile)[0].event, std::to_string(0x7FF | 0x4000));
    ASSERT_EQ(iosEast.SetEventMask(0x200), linkproto::ACK_OK);
    EXPECT_TRUE(WaitFor([&] { return Entries(regFile)[1].event == std::to_string(0x200); }));

    // A slow Android service holds up no login or status report.
    {
        std::lock_guard<std::mutex> lock(x.android.m);
        x.android.hold = true;
    }
    ASSERT_TRUE(eastCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(x.android.m);
        return x.android.held == 1;
    }));
    qpsim::PhoneSim late("127.0.0.1", linkproto::kLoginPort);
    EXPECT_EQ(late.Login("accWest", "pwWest", Reg("", 2, 0)), linkproto::ACK_OK);
    qpsim::DvrSim other(qpsim::CarConfig("EAST2", "accEast", "pwEast"));
    EXPECT_EQ(other.Login(), linkproto::ACK_OK);
    EXPECT_TRUE(other.SendStatus());
    {
        std::lock_guard<std::mutex> lock(x.android.m);
        EXPECT_EQ(x.android.held, 1);  // still waiting while the logins went through
        x.android.hold = false;
        x.android.cv.notify_all();
    }
    ASSERT_TRUE(WaitFor([&] { return CountMessages(x.android, "[EAST1]") == 2; }));

    // The operator's message: refused empty and over 256 characters, then
    // sent whole to every phone of every group (its quotes escaped).
    const std::string message = std::string(240, 'm') + " \"quoted\" \\ end";
    ASSERT_TRUE(WithPushDialog(dlg, [&](CPushMsgDlg& d) {
        EXPECT_EQ(ItemText(d, CPushMsgDlg::IDC_GCM_ID).rfind(u"GCM ID: 0 ", 0), std::u16string::npos);
        d.SetDlgItemText(CPushMsgDlg::IDC_MESSAGE, u"");
        d.SendMessage(WM_COMMAND, MAKEWPARAM(CPushMsgDlg::IDC_BROADCAST, BN_CLICKED), 0);
        d.SetDlgItemText(CPushMsgDlg::IDC_MESSAGE, std::u16string(257, u'x'));
        EXPECT_FALSE(d.Broadcast());
        d.SetDlgItemText(CPushMsgDlg::IDC_MESSAGE, platform::Utf8ToU16(message));
        EXPECT_TRUE(d.Broadcast());
    }));
    EXPECT_EQ(BoxCount(f, "Please Enter the message!"), 1);
    EXPECT_EQ(BoxCount(f, "The message max length is 256 char!"), 1);
    ASSERT_TRUE(WaitFor([&] { return CountMessages(x.android, "[Control Center]") == 2 && x.apple.Frames().size() >= 3; }));
    for (const auto& m : x.android.Messages()) {
        const QJsonObject data = m.value("data").toObject();
        if (data.value("car_id").toString() != "Control Center") continue;
        const std::string text = data.value("message").toString().toStdString();
        EXPECT_EQ(text.substr(text.size() - message.size()), message);
    }
    frames = x.apple.Frames();
    ASSERT_EQ(frames.size(), 3u);  // the alarm, then the message to both Apple phones
    EXPECT_NE(Json(frames[1].second).value("aps").toObject().value("alert").toObject().value("body").toString().toStdString().find(message), std::string::npos);

    // The Android service says the west phone is gone: its entry goes.
    {
        std::lock_guard<std::mutex> lock(x.android.m);
        x.android.answer = R"({"multicast_id":1,"success":0,"failure":1,"canonical_ids":0,"results":[{"error":"NotRegistered"}]})";
    }
    ASSERT_TRUE(westCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] { return !HasToken(regFile, kWestToken); }));

    // The feedback purge (timer 0): a record older than its registration
    // keeps it, a newer one drops it.
    dlg.SendMessage(WM_TIMER, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !HasToken(regFile, kIos2); }));
    EXPECT_TRUE(HasToken(regFile, kIos1));

    // A failing service: logged each time, one box on the screen.
    {
        std::lock_guard<std::mutex> lock(x.android.m);
        x.android.answer = "not json";
    }
    const size_t before = x.android.Messages().size();
    ASSERT_TRUE(eastCar.SendStatus(Alarm()));
    ASSERT_TRUE(eastCar.SendStatus(Alarm()));
    ASSERT_TRUE(WaitFor([&] {
        int logged = 0;
        for (const auto& l : DailyLogLines(f)) logged += l.find("Android:Send Message had error!") != std::string::npos;
        return logged == 2 && x.android.Messages().size() == before + 2;
    }));
    ASSERT_TRUE(WaitFor([&] { return BoxCount(f, "Android:Send Message had error! (accEast)") == 1; }));

    // Logout removes the phone's entry.
    ASSERT_EQ(east.Logout(), linkproto::ACK_OK);
    EXPECT_TRUE(WaitFor([&] { return !HasToken(regFile, kEastToken); }));
    EXPECT_TRUE(HasToken(regFile, kIos1));
}

}  // namespace

TEST(PhonePush, RegistrationsNotificationsAndPurge) {
    static int argc = 1;
    static char name[] = "phone_push_window_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const TestPki& pki = TestPki::Get();

    Fakes x;
    FakeTlsConfig fb;
    fb.certFile = pki.serverCert;
    fb.keyFile = pki.serverKey;
    fb.clientCaFile = pki.caCert;
    x.feedback = std::make_unique<FakeTlsServer>(fb, [](SSL* ssl, int) {
        for (const auto& r : {FeedbackRecord(1000, kIos1), FeedbackRecord(0xF0000000u, kIos2)})
            pushtest::WriteAll(ssl, r.data(), int(r.size()));
    });

    // The older interfaces, kept for private gateways that still speak them.
    const std::string ini = "[APN]\r\nAppleInterface=legacy\r\nAndroidInterface=legacy\r\nPushServer=" +
                            x.apple.server->HostPort() +
                            "\r\nFeedbackServer=" + x.feedback->HostPort() + "\r\nCaFile=" + pki.caCert +
                            "\r\nAndroidPushUrl=" + x.android.Url() + "\r\nGcmServerKey=" + kServerKey + "\r\n";
    ProgramFolder f = MakeProgramFolder("phonepush", 0, {}, ini);
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary)
        << "[GISGroup]\r\nGroupNum=2\r\n"
           "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n"
           "[GISGID_1]\r\nGroupName=west\r\nGisID=4\r\nGisACC=accWest\r\nGisPW=pwWest\r\n";
    fs::copy_file(pki.clientPem, f.folder + "/config/PAPNsCK.pem");
    netplaytest::UseProgramFolder(f);

    {
        CQuorvelPlayerDlg dlg;
        bool checked = false;
        QTimer::singleShot(300, [&] {
            CheckPhones(dlg, f, x);
            checked = true;
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
    }
    // The list was written once more at the close.
    EXPECT_TRUE(HasToken(f.folder + "/config/GCMregID.ini", kIos1));
    fs::remove_all(f.root);
}
