// The handlers end to end with the real link library on loopback: simulated
// DVRs log in to the server and report, and a client-mode program logs in to
// a server and follows the group's cars.
#include "appcore/app_config.h"
#include "app/events/car_list_ini.h"
#include "app/events/event_handlers.h"
#include "platform/ini.h"
#include "tests/events/events_env.h"
#include "tests/fixtures/fixtures.h"
#include "tests/halcyra/server_fixture.h"
#include "textlib/device_text.h"
#include "textlib/position_text.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/clip_sim.h"
#include "tools/sim/dvr_sim.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace qpevents;

namespace {

// Stands in for the main window: counts the map-marker messages.
class MarkerWnd : public CWnd {
public:
    std::atomic<int> online{0}, offline{0};
    LRESULT OnMarker(WPARAM w, LPARAM l) {
        if (w == kMapCarOnline) ++online;
        if (w == kMapCarOffline) {
            ++offline;
            delete reinterpret_cast<fleet::CarStatus*>(l);
        }
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(MarkerWnd, CWnd)
    ON_MESSAGE(kMsgMapMarker, OnMarker)
END_MESSAGE_MAP()

class LinkEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests read each refusal's own line: a window of 1 ms writes
        // every one (the server otherwise writes a few a minute).
        ::setenv("QP_REFUSAL_LOG_WINDOW_MS", "1", 1);
        evtest::EnsureApp();
        panel_ = evtest::MakePanel(&fleet_);
        ASSERT_TRUE(main_.CreateEx(0, nullptr, u"main", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
        SetEventWindows(main_.GetSafeHwnd(), nullptr);
        std::u16string ini = platform::Utf8ToU16((folder_.path_ / "config" / "GroupIdMgr.ini").string());
        const char16_t* rows[2][4] = {{u"east", u"3", u"accEast", u"pwEast"}, {u"west", u"4", u"accWest", u"pwWest"}};
        const char16_t* keys[4] = {u"GroupName", u"GisID", u"GisACC", u"GisPW"};
        ASSERT_TRUE(platform::WritePrivateProfileString(u"GISGroup", u"GroupNum", u"2", ini.c_str()));
        for (int i = 0; i < 2; ++i) {
            std::u16string sec = u"GISGID_" + platform::Utf8ToU16(std::to_string(i));
            for (int k = 0; k < 4; ++k)
                ASSERT_TRUE(platform::WritePrivateProfileString(sec.c_str(), keys[k], rows[i][k], ini.c_str()));
        }
        table_.SetPath(ini);
        table_.LoadFromIni();
        ASSERT_EQ(table_.Count(), 2);
        SetEventGroupTable(&table_);
    }
    void TearDown() override {
        StopEventThreads();
        zLogout();
        zUninitServer();
        evtest::WaitFor([] { return false; }, 300);
        SetEventGroupTable(nullptr);
        SetEventWindows(nullptr, nullptr);
        panel_->m_list.OnClose();
        panel_->DestroyWindow();
        panel_.reset();
        main_.DestroyWindow();
        RunMode = 0;
    }
    int RowState(const std::string& name) {
        for (auto& r : CopyCarRows(panel_.get()))
            if (platform::U16ToUtf8(r.Name) == name) return r.State;
        return -1;
    }
    int RowLinkKind(const std::string& name) {
        for (auto& r : CopyCarRows(panel_.get()))
            if (platform::U16ToUtf8(r.Name) == name) return r.LinkKind;
        return -1;
    }
    // Client mode against the server on loopback, account "viewer", with
    // the given retry count-down.
    static void ClientMode(int countdownSeconds) {
        RunMode = 1;
        CopySetting(g_AppConfig.ServerIp, u"127.0.0.1");
        CopySetting(g_AppConfig.UserName, u"viewer");
        CopySetting(g_AppConfig.PassWord, u"secret");
        SetLoginEntry(&zLogin);
        SetRetryCountdown(countdownSeconds);
    }
    static qpsim::DvrConfig Dvr(const std::string& id, uint8_t last, const std::string& acc, const std::string& pw) {
        qpsim::DvrConfig c;
        c.carId = id;
        c.mac[5] = last;
        c.account = acc;
        c.password = pw;
        return c;
    }

    evtest::Folder folder_;
    fleet::FleetModel fleet_;
    admin::GisGroupTable table_;
    std::unique_ptr<CCarInfoDlg> panel_;
    MarkerWnd main_;
};

TEST_F(LinkEventsTest, ServerLoginsStatusEventsAndClose) {
    RunMode = 0;
    ASSERT_TRUE(zInitServer(OnServerEvent));

    // Refused logins say why; the log names the account, never the password.
    const struct {
        const char* account;
        const char* password;
        const char* line;
    } refusals[] = {
        {"accEast", "wrongpw", "dvr login, refused, wrong password:BUS01("},
        {"accNorth", "wrongpw", "dvr login, refused, unknown account:BUS01("},
        // A password of another group is still a wrong password.
        {"accEast", "pwWest", "dvr login, refused, wrong password:BUS01("},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.account);
        qpsim::DvrSim bad(Dvr("BUS01", 1, r.account, r.password));
        EXPECT_EQ(evtest::OffUi([&] { return bad.Login(); }), linkproto::ACK_LOGIN_REFUSED);
        EXPECT_NE(folder_.DailyLog().find(r.line), std::string::npos) << folder_.DailyLog();
        EXPECT_NE(folder_.DailyLog().find(std::string(")U:") + r.account), std::string::npos);
    }
    EXPECT_EQ(folder_.DailyLog().find("wrongpw"), std::string::npos);
    EXPECT_EQ(folder_.DailyLog().find("illegal"), std::string::npos);
    EXPECT_EQ(fleet_.Devices().DeviceHighWater(), 0);
    // PC clients likewise.
    for (const auto& [user, line] : {std::pair{"accEast", "client login, refused, wrong password:accEast("},
                                     std::pair{"nobody", "client login, refused, unknown account:nobody("}}) {
        qpsim::PcClientSim pc("127.0.0.1", 1200);
        EXPECT_EQ(evtest::OffUi([&, u = user] { return pc.Login(u, "wrongpw"); }), linkproto::ACK_LOGIN_REFUSED);
        EXPECT_NE(folder_.DailyLog().find(line), std::string::npos) << folder_.DailyLog();
    }

    // Accepted: the car joins its group, the table, the file and the list.
    qpsim::DvrConfig busy = Dvr("BUS01", 1, "accEast", "pwEast");
    busy.connection = 1; // one viewer linked from elsewhere
    qpsim::DvrSim dvr(busy);
    ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK);
    EXPECT_NE(folder_.DailyLog().find("dvr login, accepted, carid:BUS01(127:0:0:1:"), std::string::npos);
    const uint8_t* mac = dvr.Config().mac;
    EXPECT_EQ(fleet_.Registry().GetGroupOfMac(mac), "east");
    EXPECT_EQ(panel_->m_list.GetCarGroup("BUS01"), "east");
    EXPECT_EQ(panel_->MacTextCount(), 1);
    int slot = fleet_.Devices().FindDevice(mac, "BUS01");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(fleet_.Devices().IsDeviceAlive(slot), 1);
    ASSERT_TRUE(FlushCarListIni());
    auto entries = ReadCarListIni();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->carId, u"BUS01");
    EXPECT_EQ(entries[0]->groupName, u"east");
    // The address the DVR sent reversed is kept in network order.
    EXPECT_EQ(entries[0]->carIp, u"127.0.0.1");

    // The same MAC under another group's account is refused.
    qpsim::DvrSim thief(Dvr("BUS01", 1, "accWest", "pwWest"));
    EXPECT_EQ(evtest::OffUi([&] { return thief.Login(); }), linkproto::ACK_LOGIN_REFUSED);
    EXPECT_NE(folder_.DailyLog().find("dvr login, refused, car of another group (east):BUS01("), std::string::npos);
    EXPECT_EQ(fleet_.Registry().GetGroupOfMac(mac), "east");

    // Status: the row appears online with the report's connection byte
    // ("1/2"), and the table holds the position.
    dvr.SetPosition("12130.1625E", "2459.9952N", 40);
    ASSERT_TRUE(dvr.SendStatus());
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS01") == 1; }));
    EXPECT_EQ(RowLinkKind("BUS01"), 1);
    EXPECT_TRUE(evtest::WaitFor([&] { return main_.online.load() == 1; }));
    fleet::DeviceView v;
    ASSERT_TRUE(fleet_.Devices().GetDeviceEntry(slot, &v));
    EXPECT_EQ(std::string(v.Record.longitude, sizeof v.Record.longitude), "12130.1625E");
    // The same report again changes nothing and moves no marker.
    ASSERT_TRUE(dvr.SendStatus());
    evtest::WaitFor([] { return false; }, 300);
    EXPECT_EQ(main_.online.load(), 1);

    // A report with an event: logged, stored, row in warning.
    linkproto::EventBlock ev;
    ev.EventFlags = 0x1;
    ev.alarm = 0x1;
    ASSERT_TRUE(dvr.SendStatus(ev));
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS01") == 3; }));
    // The row may change before the handler has stored the event.
    EXPECT_TRUE(evtest::WaitFor([&] { return panel_->m_list.HasCarEvents(mac); }));
    EXPECT_TRUE(evtest::WaitFor([&] { return std::filesystem::exists(folder_.path_ / "events" / "BUS01"); }));

    // The link closes: the car goes offline everywhere.
    dvr.Close();
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS01") == 0; }));
    EXPECT_TRUE(evtest::WaitFor([&] { return main_.offline.load() == 1; }));
    // The log line is the handler's last step: the rest is done once it is there.
    EXPECT_TRUE(evtest::WaitFor([&] { return folder_.DailyLog().find("DISCONNECT: ") != std::string::npos; }));
    EXPECT_EQ(fleet_.Devices().IsDeviceAlive(slot), 0);
    EXPECT_EQ(panel_->MacTextCount(), 0);
    EXPECT_FALSE(panel_->m_list.HasCarEvents(mac));  // offline cars lose their events

    // Logging in again brings it back without a second file entry.
    qpsim::DvrSim again(Dvr("BUS01", 1, "accEast", "pwEast"));
    ASSERT_EQ(evtest::OffUi([&] { return again.Login(); }), linkproto::ACK_OK);
    ASSERT_TRUE(FlushCarListIni());
    EXPECT_EQ(ReadCarListIni().size(), 1u);
    again.Close();
    evtest::WaitFor([&] { return fleet_.Devices().IsDeviceAlive(slot) == 0; });

    // A new car whose first report carries an event is added in warning,
    // with its connection byte, before any later report.
    qpsim::DvrConfig c2 = Dvr("BUS02", 2, "accEast", "pwEast");
    c2.connection = 2;
    qpsim::DvrSim second(c2);
    ASSERT_EQ(evtest::OffUi([&] { return second.Login(); }), linkproto::ACK_OK);
    ASSERT_TRUE(second.SendStatus(ev));
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS02") != -1; }));
    EXPECT_EQ(RowState("BUS02"), 3);
    EXPECT_EQ(RowLinkKind("BUS02"), 2);
    second.Close();
    evtest::WaitFor([&] { return RowState("BUS02") == 0; });
}

// A finished clip's report carries the clip's path after its event block.
// With many events the clip's name, and so the report, grows past a record
// and the largest event block; the report still reaches the car's events
// and the phone notice names the clip.
TEST_F(LinkEventsTest, AClipReportWithALongPathReachesTheEventsAndTheNotice) {
    RunMode = 0;
    std::mutex mu;
    std::vector<std::string> clipPaths;
    StartPushQueue([&](const PhonePush& p) {
        std::lock_guard<std::mutex> g(mu);
        if (!p.notice.clipPath.empty()) clipPaths.push_back(p.notice.clipPath);
    });
    ASSERT_TRUE(zInitServer(OnServerEvent));
    const std::string root = (folder_.path_ / "clips").string();
    ASSERT_TRUE(zSetVideoProc(root.c_str()));
    qpsim::DvrSim dvr(Dvr("BUS05", 5, "accEast", "pwEast"));
    ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK);
    ASSERT_TRUE(dvr.SendStatus());
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS05") == 1; }));
    ASSERT_FALSE(panel_->m_list.HasCarEvents(dvr.Config().mac));

    // Every alarm, video loss, relay and tyre bit: the name takes tags up
    // to the path limit.
    linkproto::EventBlock ev;
    ev.EventFlags = linkproto::EVT_ALARM | linkproto::EVT_VLOSS | linkproto::EVT_RELAY | linkproto::EVT_TPMS;
    ev.alarm = ev.vloss = ev.relay = ev.tpms = 0xFFFFFFFFu;
    fixtures::RecordingOptions o;
    o.gops = 1;
    o.video.width = 176;
    o.video.height = 144;
    o.video.frames = 5;
    o.video.gopSize = 5;
    o.video.fps = 5;
    o.carId = "BUS05";
    qpsim::ClipUploadSim up;
    ASSERT_EQ(evtest::OffUi([&] { return up.Upload(dvr.Record(), ev, fixtures::MakeGops(o)); }), linkproto::ACK_OK);

    EXPECT_TRUE(evtest::WaitFor([&] { return panel_->m_list.HasCarEvents(dvr.Config().mac); }));
    ASSERT_TRUE(evtest::WaitFor([&] {
        std::lock_guard<std::mutex> g(mu);
        return !clipPaths.empty();
    }));
    std::string path;
    {
        std::lock_guard<std::mutex> g(mu);
        path = clipPaths.front();
    }
    StopPushQueue();
    EXPECT_GT(sizeof(linkproto::CarStatusRecord) + 20 + path.size() + 1, linkproto::kMaxStatusWithEvents) << path;
    EXPECT_TRUE(std::filesystem::exists(path + ".dvr")) << path;
    up.Close();
    dvr.Close();
    evtest::WaitFor([&] { return RowState("BUS05") == 0; });
}

// Waits for pred without running the user-interface thread.
bool WaitBlockingUi(const std::function<bool()>& pred, int ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string TablePosition(const fleet::DeviceTable& devices, int slot) {
    fleet::DeviceView v;
    if (!devices.GetDeviceEntry(slot, &v)) return {};
    return std::string(v.Record.longitude, sizeof v.Record.longitude);
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(LinkEventsTest, ServerEventsNeverWaitForTheUserInterfaceThreadAndKeepEachCarsOrder) {
    RunMode = 0;
    ASSERT_TRUE(zInitServer(OnServerEvent));
    // This (user-interface) thread runs no window work until the end: the
    // login, a hundred moves and the close are all handled without it.
    qpsim::DvrSim dvr(Dvr("BUS09", 9, "accEast", "pwEast"));
    ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
    const int slot = fleet_.Devices().FindDevice(dvr.Config().mac, "BUS09");
    ASSERT_GE(slot, 0);
    std::string last;
    for (int i = 0; i < 100; ++i) {
        char lon[16];
        std::snprintf(lon, sizeof lon, "121%02d.%04dE", i % 60, i);
        last = lon;
        dvr.SetPosition(last, "2459.9952N", static_cast<uint16_t>(i));
        ASSERT_TRUE(dvr.SendStatus());
    }
    ASSERT_TRUE(WaitBlockingUi([&] { return TablePosition(fleet_.Devices(), slot) == last; }))
        << TablePosition(fleet_.Devices(), slot);
    dvr.Close();
    ASSERT_TRUE(WaitBlockingUi([&] { return folder_.DailyLog().find("DISCONNECT: ") != std::string::npos; }));
    EXPECT_EQ(fleet_.Devices().IsDeviceAlive(slot), 0);
    EXPECT_EQ(main_.online.load(), 0);

    // The list then takes the changes in their order: the car's row came
    // and went offline, with one online marker for all the moves (no car is
    // selected) and the offline marker after it.
    ASSERT_TRUE(evtest::WaitFor([&] { return main_.offline.load() == 1; }));
    EXPECT_EQ(RowState("BUS09"), 0);
    EXPECT_EQ(main_.online.load(), 1);
    char lat[16] = {}, lon[16] = {};
    ASSERT_TRUE(NmeaToDegrees("2459.9952N", last.c_str(), lat, lon));
    for (auto& r : CopyCarRows(panel_.get())) {
        if (platform::U16ToUtf8(r.Name) == "BUS09") {
            EXPECT_EQ(platform::U16ToUtf8(r.Longitude), lon);
        }
    }
}

TEST_F(LinkEventsTest, WithoutDatabaseASecondLoginTakesTheCarOverFromTheFirstLink) {
    RunMode = 0;
    ASSERT_TRUE(zInitServer(OnServerEvent));
    qpsim::DvrSim first(Dvr("BUS02", 2, "accEast", "pwEast"));
    ASSERT_EQ(evtest::OffUi([&] { return first.Login(); }), linkproto::ACK_OK);
    const int slot = fleet_.Devices().FindDevice(first.Config().mac, "BUS02");
    ASSERT_GE(slot, 0);
    first.SetPosition("12101.0000E", "2459.9952N", 1);
    ASSERT_TRUE(first.SendStatus());
    ASSERT_TRUE(evtest::WaitFor([&] { return TablePosition(fleet_.Devices(), slot) == "12101.0000E"; }));

    qpsim::DvrSim second(Dvr("BUS02", 2, "accEast", "pwEast"));
    ASSERT_EQ(evtest::OffUi([&] { return second.Login(); }), linkproto::ACK_OK);
    EXPECT_EQ(fleet_.Devices().FindDevice(first.Config().mac, "BUS02"), slot);
    second.SetPosition("12102.0000E", "2459.9952N", 2);
    ASSERT_TRUE(second.SendStatus());
    ASSERT_TRUE(evtest::WaitFor([&] { return TablePosition(fleet_.Devices(), slot) == "12102.0000E"; }));

    // The first link is no longer the car's: its report changes nothing, and
    // its close leaves its lines while the car stays online.
    first.SetPosition("12103.0000E", "2459.9952N", 3);
    ASSERT_TRUE(first.SendStatus());
    first.Close();
    ASSERT_TRUE(evtest::WaitFor([&] { return Occurrences(folder_.DailyLog(), "DISCONNECT: ") == 1; }));
    EXPECT_EQ(Occurrences(folder_.DailyLog(), "dvr logout, carid:BUS02("), 1u);
    EXPECT_EQ(TablePosition(fleet_.Devices(), slot), "12102.0000E");
    EXPECT_EQ(fleet_.Devices().IsDeviceAlive(slot), 1);
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS02") == 1; }));
    EXPECT_EQ(main_.offline.load(), 0);
    ASSERT_TRUE(FlushCarListIni());
    EXPECT_EQ(ReadCarListIni().size(), 1u);

    second.Close();
    ASSERT_TRUE(evtest::WaitFor([&] { return Occurrences(folder_.DailyLog(), "DISCONNECT: ") == 2; }));
    EXPECT_EQ(fleet_.Devices().IsDeviceAlive(slot), 0);
    EXPECT_TRUE(evtest::WaitFor([&] { return RowState("BUS02") == 0 && main_.offline.load() == 1; }));
}

// A DVR of another group that borrows a car's id (with a MAC of its own)
// is refused like one that borrows its MAC, and what the server writes at
// its close keeps every car in its own group, so that after a restart the
// real car still logs in and the borrowed MAC still does not.
TEST_F(LinkEventsTest, ACarIdOfAnotherGroupIsRefusedAndEachCarKeepsItsGroupAcrossARestart) {
    RunMode = 0;
    ASSERT_TRUE(zInitServer(OnServerEvent));
    qpsim::DvrSim east(Dvr("BUS05", 5, "accEast", "pwEast"));
    ASSERT_EQ(evtest::OffUi([&] { return east.Login(); }), linkproto::ACK_OK);
    ASSERT_TRUE(east.SendStatus());
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS05") == 1; }));
    east.Close();
    ASSERT_TRUE(
        evtest::WaitFor([&] { return folder_.DailyLog().find("DISCONNECT: ") != std::string::npos; }));

    // West borrows the id with another MAC, then with the car's own MAC.
    for (uint8_t mac : {uint8_t(6), uint8_t(5)}) {
        SCOPED_TRACE(int(mac));
        qpsim::DvrSim west(Dvr("BUS05", mac, "accWest", "pwWest"));
        EXPECT_EQ(evtest::OffUi([&] { return west.Login(); }), linkproto::ACK_LOGIN_REFUSED);
    }
    EXPECT_EQ(Occurrences(folder_.DailyLog(), "dvr login, refused, car of another group (east):BUS05("), 2u)
        << folder_.DailyLog();
    EXPECT_EQ(panel_->m_list.GetCarGroup("BUS05"), "east");

    // The program closes (the list is written whole) and starts again.
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("BUS05") == 0; }));
    ASSERT_TRUE(SaveCarListToIni());
    zUninitServer();
    panel_->m_list.OnClose();
    panel_->DestroyWindow();
    panel_.reset();
    fleet::FleetModel restarted;
    panel_ = evtest::MakePanel(&restarted);
    auto entries = ReadCarListIni();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->groupName, u"east");
    EXPECT_EQ(entries[0]->carUid, platform::Utf8ToU16(MacText(east.Config().mac)));
    ASSERT_TRUE(LoadCarListFromIni());
    ASSERT_TRUE(zInitServer(OnServerEvent));

    qpsim::DvrSim west(Dvr("BUS05", 5, "accWest", "pwWest"));
    EXPECT_EQ(evtest::OffUi([&] { return west.Login(); }), linkproto::ACK_LOGIN_REFUSED);
    qpsim::DvrSim eastAgain(Dvr("BUS05", 5, "accEast", "pwEast"));
    EXPECT_EQ(evtest::OffUi([&] { return eastAgain.Login(); }), linkproto::ACK_OK);
    EXPECT_EQ(restarted.Registry().GetGroupOfMac(eastAgain.Config().mac), "east");
    eastAgain.Close();
    ASSERT_TRUE(evtest::WaitFor([&] { return Occurrences(folder_.DailyLog(), "DISCONNECT: ") == 2; }));
    panel_->m_list.OnClose();
    panel_->DestroyWindow();
    panel_ = evtest::MakePanel(&fleet_); // TearDown's, with the fixture's fleet
}

// Two cars of one id in different groups (a list written before such
// logins were refused) each keep their own group when the list is written.
TEST_F(LinkEventsTest, TheListWrittenAtTheCloseKeepsEachCarsOwnGroup) {
    const std::string path = (folder_.path_ / "config" / "CarList.ini").string();
    {
        std::ofstream f(path);
        f << "[GroupID_0]\nCarNum=2\n[CAR_LIST]\n"
             "GroupName_0=east\nCarUID_0=00-1a-2b-3c-4d-05\nCarID_0=BUS05\n"
             "GroupName_1=west\nCarUID_1=00-1a-2b-3c-4d-06\nCarID_1=BUS05\n";
    }
    ASSERT_TRUE(LoadCarListFromIni());
    ASSERT_TRUE(SaveCarListToIni());
    std::map<std::u16string, std::u16string> groupOfMac;
    for (auto& e : ReadCarListIni())
        if (e) groupOfMac[e->carUid] = e->groupName;
    EXPECT_EQ(groupOfMac.size(), 2u);
    EXPECT_EQ(groupOfMac[u"00-1a-2b-3c-4d-05"], u"east");
    EXPECT_EQ(groupOfMac[u"00-1a-2b-3c-4d-06"], u"west");
}

TEST_F(LinkEventsTest, ServerEventMutexNeverHoldsTheUiThreadForSendFailures) {
    // A send failure reported on this (user-interface) thread while a
    // network thread is inside the handler and waits for this thread.
    RunMode = 0;
    std::atomic<bool> inside{false};
    platform::WorkerThread net;
    uint8_t rec[108] = {};
    std::memcpy(rec, "CARX", 4);
    rec[42] = 9;
    net.Start([&] {
        inside = true;
        OnServerEvent(SVR_DVR_STATUS, 77, reinterpret_cast<intptr_t>(rec), 108, 0);
    });
    evtest::WaitFor([&] { return inside.load(); });
    EXPECT_EQ(OnServerEvent(SVR_ACK_ERROR, 5, 0, STEP_GROUP_LIST_LOGIN, 104), 1);
    EXPECT_TRUE(net.Join(0) || evtest::WaitFor([&] { return !net.Active(); }));
    EXPECT_NE(folder_.DailyLog().find("SVR_ACK_ERROR: send dvr list of group(login)(unknown ip, 5), WSA error:104."),
              std::string::npos);
    // Malformed logins are refused before anything changes.
    std::vector<uint8_t> shortLogin(12 + 60, 0);
    shortLogin[8] = 60;
    EXPECT_EQ(OnServerEvent(SVR_DVR_LOGIN, 5, reinterpret_cast<intptr_t>(shortLogin.data()), 0, 0), -1);
    std::vector<uint8_t> app(12 + 10, 0);
    app[8] = 10;
    EXPECT_EQ(OnServerEvent(SVR_APP_LOGIN, 5, reinterpret_cast<intptr_t>(app.data()), 0, 0), -1);
    EXPECT_EQ(OnServerEvent(SVR_DVR_STATUS, 5, reinterpret_cast<intptr_t>(rec), 50, 0), 1);
    EXPECT_EQ(fleet_.Devices().DeviceHighWater(), 0);
}

TEST_F(LinkEventsTest, ClientModeFollowsTheGroupsCarsAndLogsInAgainAfterARefusal) {
    // The server side here is the link library with a plain test handler.
    halcyratest::State().Reset();
    {
        std::lock_guard<std::mutex> g(halcyratest::State().mu);
        halcyratest::State().dvrGroups["accEast"] = 3;
    }
    ASSERT_TRUE(zInitServer(halcyratest::TestServerProc));
    qpsim::DvrSim dvr(Dvr("VAN07", 7, "accEast", "pwEast"));
    ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(std::chrono::seconds(15)); }), linkproto::ACK_OK);
    dvr.StartReporting(500, 0);

    ClientMode(2);
    StartClientEventThreads();
    // Refused at first: countdown in the caption, log line. The account is
    // let in while the countdown runs, so the next attempt gets in however
    // long this thread took to see the caption; the log line of the refusal
    // is written when the countdown ends.
    ASSERT_TRUE(evtest::WaitFor(
        [&] { return GetCarListCaption(panel_.get()).find(u"Login fail, wait") != std::u16string::npos; }, 20000));
    EXPECT_FALSE(ClientLoggedIn());
    {
        std::lock_guard<std::mutex> g(halcyratest::State().mu);
        halcyratest::State().clientGroups["viewer"] = 3;
    }
    EXPECT_TRUE(evtest::WaitFor(
        [&] { return folder_.DailyLog().find("Wrong username/password.") != std::string::npos; }));
    // The next attempt after the countdown gets in; keep-alives bring the car.
    ASSERT_TRUE(evtest::WaitFor([&] { return ClientLoggedIn(); }, 30000));
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("VAN07") == 1; }, 20000));
    EXPECT_EQ(panel_->m_list.GetCarGroup("VAN07"), "viewer");
    // The row is set before the marker message is sent to the main window.
    EXPECT_TRUE(evtest::WaitFor([&] { return main_.online.load() >= 1; }));
    EXPECT_TRUE(evtest::WaitFor(
        [&] { return GetCarListCaption(panel_.get()).find(u"Online:1/1") != std::u16string::npos; }));
    EXPECT_TRUE(evtest::WaitFor([&] { return folder_.DailyLog().find("LOGIN_OK: ") != std::string::npos; }));

    // The car falls silent: the watchdog takes it offline 10-11 s later.
    dvr.StopReporting();
    dvr.Close();
    ASSERT_TRUE(evtest::WaitFor([&] { return RowState("VAN07") == 0; }, 30000));
    // The row is refreshed before the offline marker is sent.
    EXPECT_TRUE(evtest::WaitFor([&] { return main_.offline.load() >= 1; }));
    const uint8_t* mac = dvr.Config().mac;
    EXPECT_EQ(fleet_.Devices().IsDeviceAlive(fleet_.Devices().FindDevice(mac, "VAN07")), 0);
    StopEventThreads();
}

// A login entry whose attempt fails, and says so, before the call returns:
// the order the link library's own thread may also take.
bool FailsBeforeReturning(const char*, int, const char*, const char*, ClientEventProc proc) {
    proc(CLT_LOGIN_FAILED, 111, 0, 0, 0);
    return true;
}

// Every failed try starts the next one, however soon it is reported after
// the try began: against no server at all, and with the failure reported
// before the login call returns.
TEST_F(LinkEventsTest, ClientLoginLoopKeepsTryingAfterEachFailure) {
    const struct {
        const char* what;
        LoginEntry login;
    } cases[] = {{"no server", &zLogin}, {"failure reported before the call returns", &FailsBeforeReturning}};
    const auto tries = [&] {
        const std::string log = folder_.DailyLog();
        size_t n = 0;
        for (size_t at = log.find("Can't connect to server"); at != std::string::npos;
             at = log.find("Can't connect to server", at + 1))
            ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientMode(0);
        SetLoginEntry(c.login);
        const size_t before = tries();
        StartClientEventThreads();
        EXPECT_TRUE(evtest::WaitFor([&] { return tries() >= before + 5; }, 30000)) << tries() - before << " tries";
        StopEventThreads();
        EXPECT_FALSE(ClientLoggedIn());
    }
    SetRetryCountdown(10);
}

}  // namespace
