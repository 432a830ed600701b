// The server's event handling in database mode, against the private MariaDB
// test server: simulated DVRs log in through the real link library, their
// rows in NDVRTable and StateTable follow logins, status reports and link
// closes, a restarted server loads its car list from those rows, and the
// database going away mid-run costs no event after it is back.
#include "appcore/app_config.h"
#include "app/events/car_list_ini.h"
#include "app/events/event_handlers.h"
#include "database/tables.h"
#include "tests/database/db_test_env.h"
#include "tests/events/events_env.h"
#include "tools/sim/dvr_sim.h"

#include <atomic>
#include <cstring>
#include <map>

using namespace qpevents;

namespace {

void Pause(uint32_t ms) { evtest::WaitFor([] { return false; }, ms); }

std::u16string MacText(const uint8_t* m) {
    char b[24];
    std::snprintf(b, sizeof b, "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return platform::U16(b);
}

class EventsDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        QP_REQUIRE_DB();
        evtest::EnsureApp();
        db_ = dbtest::UniqueName("events");
        SetDatabaseSettings(dbtest::Settings(db_));
        ASSERT_TRUE(InitDatabase()) << "cannot open the test database " << db_;
        ASSERT_TRUE(admin_.ok);
        for (auto [name, acc, pw] : {std::tuple{u"east", u"accEast", u"pwEast"}, {u"west", u"accWest", u"pwWest"}}) {
            GroupRecord g;
            g.DBName = name;
            g.DBUser = acc;
            g.Password = pw;
            ASSERT_TRUE(InsertGroup(g));
        }
        // Group accounts come from GroupTable in database mode.
        groups_.SetDatabaseMode(true);
        groups_.Load();
        ASSERT_EQ(groups_.Count(), 2);
        eastId_ = groups_.FindIdByLogin("pwEast", "accEast");
        ASSERT_GT(eastId_, 0);
        SetEventGroupTable(&groups_);
        SetEventWindows(nullptr, nullptr);
        fleet_->Devices().SetDeviceDatabaseMode(true);
        panel_ = evtest::MakePanel(fleet_.get());
        RunMode = 0;
    }
    void TearDown() override {
        if (IsSkipped()) return;
        zUninitServer();
        Pause(300);
        SetEventGroupTable(nullptr);
        DropPanel();
        SetCarListMapSink({});
        dbtest::ResetGlobal();
        dbtest::DropDatabase(db_);
    }

    void DropPanel() {
        if (!panel_) return;
        panel_->m_list.OnClose();
        panel_->DestroyWindow();
        panel_.reset();
    }
    // What a restarted server holds before its loader runs: an empty device
    // table, an empty car list and a fresh registry.
    void Restart() {
        zUninitServer();
        Pause(300);
        DropPanel();
        fleet_ = std::make_unique<fleet::FleetModel>();
        fleet_->Devices().SetDeviceDatabaseMode(true);
        panel_ = evtest::MakePanel(fleet_.get());
    }

    std::string Q(const std::string& sqlWithDb) {
        std::string s = sqlWithDb;
        for (size_t p; (p = s.find("DB.")) != std::string::npos;) s.replace(p, 2, "`" + db_ + "`");
        return s;
    }
    std::string Scalar(const std::string& sql, const std::vector<std::u16string>& params = {}) {
        return admin_.Scalar(Q(sql), params);
    }
    int Count(const std::string& table) {
        return std::atoi(Scalar("select count(*) as v from DB." + table).c_str());
    }
    bool Exec(const std::string& sql, const std::vector<std::u16string>& params = {}) {
        return admin_.Exec(Q(sql), params);
    }
    // The car's rows, found by its car id as a bound parameter.
    NDVRRecord Ndvr(const std::string& carId) {
        NDVRRecord r;
        EXPECT_TRUE(SelectNDVRByCarId(r, carId)) << carId;
        return r;
    }
    StateRecord State(const std::string& carId) {
        StateRecord s;
        EXPECT_TRUE(SelectStateById(s, Ndvr(carId).SId)) << carId;
        return s;
    }
    int RowState(const std::u16string& name) {
        for (auto& r : CopyCarRows(panel_.get()))
            if (std::u16string(r.Name) == name) return r.State;
        return -1;
    }
    void KillLiveConnection() {
        CADORecordset rs;
        ASSERT_TRUE(rs.OpenQuery(u"select cast(connection_id() as char) as v", rs.ActiveConnection(), OpenText));
        std::u16string id;
        ASSERT_TRUE(rs.ReadText("v", id));
        ASSERT_TRUE(admin_.Exec("kill " + platform::U16ToUtf8(id)));
    }
    static qpsim::DvrConfig Dvr(const std::string& id, uint8_t last, const std::string& acc = "accEast",
                                const std::string& pw = "pwEast") {
        qpsim::DvrConfig c;
        c.carId = id;
        c.mac[5] = last;
        c.account = acc;
        c.password = pw;
        return c;
    }

    std::string db_;
    dbtest::Admin admin_;
    evtest::Folder folder_;
    std::unique_ptr<fleet::FleetModel> fleet_ = std::make_unique<fleet::FleetModel>();
    admin::GisGroupTable groups_;
    int eastId_ = -1;
    std::unique_ptr<CCarInfoDlg> panel_;
};

TEST_F(EventsDbTest, LoginStatusCloseAndSecondLoginKeepTheRows) {
    ASSERT_TRUE(zInitServer(OnServerEvent));
    qpsim::DvrConfig busy = Dvr("BUS01", 1);
    busy.connection = 1; // one viewer linked from elsewhere: the state row keeps it
    qpsim::DvrSim dvr(busy);
    ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK);
    EXPECT_NE(folder_.DailyLog().find("dvr login, accepted, carid:BUS01(127:0:0:1:"), std::string::npos);

    // One NDVRTable row and its StateTable row, both in the group of the
    // account; DevTable is not written by the server.
    ASSERT_EQ(Count("NDVRTable"), 1);
    ASSERT_EQ(Count("StateTable"), 1);
    EXPECT_EQ(Count("DevTable"), 0);
    NDVRRecord row = Ndvr("BUS01");
    EXPECT_EQ(row.GId, eastId_);
    EXPECT_EQ(row.Mac, MacText(dvr.Config().mac));
    EXPECT_EQ(row.Model, u"QV-8CH");
    EXPECT_EQ(row.Version, u"1.0.0");
    EXPECT_EQ(row.Codec, 1);
    EXPECT_EQ(row.Channels, 4);
    EXPECT_EQ(row.URL.rfind(u"rtsp://", 0), 0u) << platform::U16ToUtf8(row.URL);
    StateRecord st = State("BUS01");
    EXPECT_EQ(st.SId, row.SId);
    EXPECT_EQ(st.GId, eastId_);
    EXPECT_EQ(st.Status, 0);
    const int slot = fleet_->Devices().FindDevice(dvr.Config().mac, "BUS01");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(fleet_->Devices().IsDeviceAlive(slot), 1);
    EXPECT_EQ(panel_->m_list.GetCarGroup("BUS01"), "east");

    // A second login of the car while it is online is refused; nothing new
    // is stored.
    qpsim::DvrSim twin(Dvr("BUS01", 1));
    EXPECT_EQ(evtest::OffUi([&] { return twin.Login(); }), linkproto::ACK_LOGIN_REFUSED);
    EXPECT_NE(folder_.DailyLog().find("Dvr Login is exist;BUS01("), std::string::npos);
    EXPECT_EQ(Count("NDVRTable"), 1);
    EXPECT_EQ(Count("StateTable"), 1);
    EXPECT_EQ(fleet_->Devices().IsDeviceAlive(slot), 1);
    twin.Close();
    Pause(300);
    // The refused link closing does not take the first one offline.
    EXPECT_EQ(fleet_->Devices().IsDeviceAlive(slot), 1);

    // A status report: the state row takes the position, speed and link.
    dvr.SetPosition("12130.1625E", "2459.9952N", 40);
    ASSERT_TRUE(dvr.SendStatus());
    ASSERT_TRUE(evtest::WaitFor([&] { return State("BUS01").Status == 1; }));
    st = State("BUS01");
    EXPECT_EQ(st.Speed, 40);
    EXPECT_EQ(st.Connection, 1);
    EXPECT_EQ(st.Longitude.substr(0, 7), u"121.502") << platform::U16ToUtf8(st.Longitude);
    EXPECT_EQ(st.Latitude.substr(0, 6), u"24.999") << platform::U16ToUtf8(st.Latitude);
    EXPECT_EQ(st.Altitude, u"12.5");
    EXPECT_TRUE(evtest::WaitFor([&] { return RowState(u"BUS01") == 1; }));

    // The same report again writes nothing: a value changed behind the
    // program's back stays.
    ASSERT_TRUE(Exec("update DB.StateTable set _s_Speed = 99"));
    ASSERT_TRUE(dvr.SendStatus());
    Pause(400);
    EXPECT_EQ(State("BUS01").Speed, 99);
    // A changed report writes again.
    dvr.SetPosition("12130.1625E", "2459.9952N", 41);
    ASSERT_TRUE(dvr.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS01").Speed == 41; }));

    // The link closes: the state row goes offline, the rest stays.
    dvr.Close();
    ASSERT_TRUE(evtest::WaitFor([&] { return State("BUS01").Status == 0; }));
    EXPECT_EQ(State("BUS01").Speed, 41);
    EXPECT_TRUE(evtest::WaitFor([&] { return fleet_->Devices().IsDeviceAlive(slot) == 0; }));
    EXPECT_TRUE(evtest::WaitFor([&] { return RowState(u"BUS01") == 0; }));

    // Once offline the car logs in again into the same slot and rows.
    qpsim::DvrSim again(Dvr("BUS01", 1));
    ASSERT_EQ(evtest::OffUi([&] { return again.Login(); }), linkproto::ACK_OK);
    EXPECT_EQ(fleet_->Devices().FindDevice(dvr.Config().mac, "BUS01"), slot);
    EXPECT_EQ(Count("NDVRTable"), 1);
    EXPECT_EQ(Count("StateTable"), 1);
    again.SetPosition("12130.1625E", "2459.9952N", 7);
    ASSERT_TRUE(again.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS01").Status == 1 && State("BUS01").Speed == 7; }));
    again.Close();
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS01").Status == 0; }));
}

TEST_F(EventsDbTest, CarListLoadsFromTheRows) {
    // Rows as an earlier run left them: one car still marked online, one
    // whose group is gone, one without a state row.
    auto addCar = [&](const char* id, int gid, int sid, const char* mac, int status, const char* lat,
                      const char* lon) {
        if (sid == 0) {
            StateRecord s;
            s.GId = gid;
            s.Latitude = platform::U16(lat);
            s.Longitude = platform::U16(lon);
            s.Status = status;
            sid = InsertState(s);
            EXPECT_GT(sid, 0);
        }
        NDVRRecord r;
        r.GId = gid;
        r.SId = sid;
        r.CarID = platform::U16(id);
        r.Model = u"QV-4";
        r.Version = u"2.1";
        r.Mac = platform::U16(mac);
        r.IP = u"10.1.2.3";
        r.Codec = 2;
        r.Channels = 6;
        EXPECT_GT(InsertNDVR(r), 0);
        return sid;
    };
    const int westId = groups_.FindIdByLogin("pwWest", "accWest");
    const int sA = addCar("CAR-A", eastId_, 0, "00-11-22-33-44-0a", 1, "24.999920", "121.502708");
    addCar("CAR-B", 77, 0, "00-11-22-33-44-0b", 0, "", "");
    addCar("CAR-C", westId, 999, "00-11-22-33-44-0c", 0, "", "");

    std::vector<std::u16string> markers;
    int repaints = 0;
    CarListMapSink sink;
    sink.offlineMarker = [&](const std::u16string& mac, const std::u16string& id, const std::u16string&,
                             const std::u16string&, const std::u16string&) { markers.push_back(id + u"/" + mac); };
    sink.repaint = [&] { ++repaints; };
    SetCarListMapSink(sink);
    ASSERT_TRUE(LoadCarListFromDb());

    // Every car starts offline, in the database too.
    EXPECT_EQ(State("CAR-A").Status, 0);
    ASSERT_TRUE(evtest::WaitFor([&] { return GetCarRowCount(panel_.get()) == 2; }));
    EXPECT_EQ(RowState(u"CAR-A"), 0);
    EXPECT_EQ(RowState(u"CAR-B"), 0);
    EXPECT_EQ(RowState(u"CAR-C"), -1);  // no state row: no list row
    EXPECT_EQ(panel_->m_list.GetCarGroup("CAR-A"), "east");
    EXPECT_EQ(panel_->m_list.GetCarGroup("CAR-B"), "");
    const uint8_t macA[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x0a};
    EXPECT_EQ(fleet_->Registry().GetGroupOfMac(macA), "east");
    EXPECT_EQ(markers, std::vector<std::u16string>{u"CAR-A/00-11-22-33-44-0a"});
    EXPECT_EQ(repaints, 1);
    for (auto& r : CopyCarRows(panel_.get()))
        if (std::u16string(r.Name) == u"CAR-A") {
            EXPECT_EQ(r.Latitude, u"24.999920");
            EXPECT_EQ(r.Ip[0], 10);
            EXPECT_EQ(r.Ip[3], 3);
        }

    // All three are in the device table, offline, with their row keys.
    ASSERT_EQ(fleet_->Devices().DeviceHighWater(), 3);
    const int slotA = fleet_->Devices().FindDevice(macA, "CAR-A");
    ASSERT_GE(slotA, 0);
    EXPECT_EQ(fleet_->Devices().IsDeviceAlive(slotA), 0);
    fleet::DeviceView v;
    ASSERT_TRUE(fleet_->Devices().GetDeviceEntry(slotA, &v));
    const linkproto::CarStatusRecord& r = v.Record;
    // The position goes back into degrees and minutes (to a ten-thousandth
    // of a minute, give or take the last digit).
    EXPECT_EQ(std::string(r.longitude, 9), "12130.162");
    EXPECT_EQ(r.longitude[10], 'E');
    EXPECT_EQ(std::string(r.latitude, 8), "2459.995");
    EXPECT_EQ(r.latitude[9], 'N');
    const uint8_t macC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x0c};
    EXPECT_GE(fleet_->Devices().FindDevice(macC, "CAR-C"), 0);

    // The loaded car logs in into its slot and rows: nothing is added.
    qpsim::DvrConfig c = Dvr("CAR-A", 0x0a);
    std::memcpy(c.mac, macA, 6);
    qpsim::DvrSim dvr(c);
    ASSERT_TRUE(zInitServer(OnServerEvent));
    ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK);
    EXPECT_EQ(fleet_->Devices().FindDevice(macA, "CAR-A"), slotA);
    EXPECT_EQ(Count("NDVRTable"), 3);
    EXPECT_EQ(Count("StateTable"), 2);
    ASSERT_TRUE(dvr.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return State("CAR-A").Status == 1; }));
    EXPECT_EQ(Ndvr("CAR-A").SId, sA);
    dvr.Close();
    EXPECT_TRUE(evtest::WaitFor([&] { return State("CAR-A").Status == 0; }));
}

TEST_F(EventsDbTest, HostileCarIdsAreStoredVerbatimAndSurviveARestart) {
    // Quotes, a statement separator, comment and wildcard characters, a
    // backslash and a byte of the legacy code page: every one reaches SQL
    // only as a bound parameter and comes back as the DVR sent it.
    const std::vector<std::string> ids = {"Q'\";DROP TABLE--", "x' OR '1'='1", "a\\b%_*", "Bus-\xE9"};
    ASSERT_TRUE(zInitServer(OnServerEvent));
    std::vector<std::unique_ptr<qpsim::DvrSim>> dvrs;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto& dvr = *dvrs.emplace_back(std::make_unique<qpsim::DvrSim>(Dvr(ids[i], static_cast<uint8_t>(0x20 + i))));
        ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK) << ids[i];
        dvr.SetPosition("12130.1625E", "2459.9952N", static_cast<uint16_t>(10 + i));
        ASSERT_TRUE(dvr.SendStatus());
        ASSERT_TRUE(
            evtest::WaitFor([&] { return fleet_->Devices().IsDeviceAlive(static_cast<int>(i)) == 1; }));
    }
    ASSERT_TRUE(evtest::WaitFor([&] { return Count("StateTable") == 4; }));
    EXPECT_EQ(Count("NDVRTable"), 4);
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::u16string wide = platform::AnsiToU16(ids[i]);
        EXPECT_EQ(Scalar("select _m_CarID as v from DB.NDVRTable where _m_CarID = ?", {wide}),
                  platform::U16ToUtf8(wide));
        ASSERT_TRUE(evtest::WaitFor([&] { return State(platform::U16ToUtf8(wide)).Speed == int(10 + i); }))
            << ids[i];
        EXPECT_EQ(State(platform::U16ToUtf8(wide)).Status, 1);
    }

    // The server stops without closing its links (a crash): the rows still
    // say online. The restart loads every car offline and writes that back.
    Restart();
    dvrs.clear();
    ASSERT_TRUE(Exec("update DB.StateTable set _s_Status = 1"));
    ASSERT_TRUE(LoadCarListFromDb());
    EXPECT_EQ(fleet_->Devices().DeviceHighWater(), 4);
    EXPECT_EQ(Scalar("select count(*) as v from DB.StateTable where _s_Status <> 0"), "0");

    // Each car logs in again into its loaded slot: no row is added.
    ASSERT_TRUE(zInitServer(OnServerEvent));
    for (size_t i = 0; i < ids.size(); ++i) {
        qpsim::DvrSim dvr(Dvr(ids[i], static_cast<uint8_t>(0x20 + i)));
        ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK) << ids[i];
        EXPECT_EQ(fleet_->Devices().FindDevice(dvr.Config().mac, ids[i].c_str()), static_cast<int>(i))
            << ids[i];
        dvr.Close();
        EXPECT_TRUE(
            evtest::WaitFor([&] { return fleet_->Devices().IsDeviceAlive(static_cast<int>(i)) == 0; }));
    }
    EXPECT_EQ(fleet_->Devices().DeviceHighWater(), 4);
    EXPECT_EQ(Count("NDVRTable"), 4);
    EXPECT_EQ(Count("StateTable"), 4);
}

TEST_F(EventsDbTest, DatabaseGoingAwayMidRun) {
    ASSERT_TRUE(zInitServer(OnServerEvent));
    qpsim::DvrSim dvr(Dvr("BUS09", 9));
    ASSERT_EQ(evtest::OffUi([&] { return dvr.Login(); }), linkproto::ACK_OK);
    const int slot = fleet_->Devices().FindDevice(dvr.Config().mac, "BUS09");
    ASSERT_GE(slot, 0);

    // The live connection is killed: the next status event reconnects and
    // is stored, and the debug output says what happened.
    {
        dbtest::Capture cap;
        KillLiveConnection();
        dvr.SetPosition("12130.1625E", "2459.9952N", 30);
        ASSERT_TRUE(dvr.SendStatus());
        EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS09").Speed == 30; })) << cap.All();
        EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server lost")) << cap.All();
        EXPECT_TRUE(cap.Has("[CADODatabase] connection to the server restored")) << cap.All();
        EXPECT_FALSE(cap.Has(dbtest::Settings(db_).password));
    }

    // The state table is gone for a while: status reports and a link close
    // fail in the database with a clear error, the program goes on.
    ASSERT_TRUE(Exec("rename table DB.StateTable to DB.StateGone"));
    qpsim::DvrSim other(Dvr("BUS10", 10));
    const uint8_t* otherMac = other.Config().mac;
    {
        dvr.SetPosition("12130.1625E", "2459.9952N", 31);
        ASSERT_TRUE(dvr.SendStatus());
        EXPECT_TRUE(evtest::WaitFor([&] { return RowState(u"BUS09") == 1; }));
        // A new car logs in while its rows cannot be stored: the login
        // stands, and no NDVRTable row is left pointing at no state.
        EXPECT_EQ(evtest::OffUi([&] { return other.Login(); }), linkproto::ACK_OK);
        EXPECT_EQ(Count("NDVRTable"), 1);
        other.Close();
        EXPECT_TRUE(evtest::WaitFor([&] {
            return fleet_->Devices().IsDeviceAlive(fleet_->Devices().FindDevice(otherMac, "BUS10")) == 0;
        }));
    }
    ASSERT_TRUE(Exec("rename table DB.StateGone to DB.StateTable"));
    EXPECT_EQ(State("BUS09").Speed, 30);  // the report of the outage is lost, nothing else

    // The car that came during the outage gets its rows at its next login.
    qpsim::DvrSim otherAgain(Dvr("BUS10", 10));
    ASSERT_EQ(evtest::OffUi([&] { return otherAgain.Login(); }), linkproto::ACK_OK);
    EXPECT_EQ(Count("NDVRTable"), 2);
    EXPECT_EQ(Count("StateTable"), 2);
    otherAgain.SetPosition("12130.1625E", "2459.9952N", 5);
    ASSERT_TRUE(otherAgain.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS10").Speed == 5 && State("BUS10").Status == 1; }));
    otherAgain.Close();
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS10").Status == 0; }));

    // A car that logs in during an outage and stays online gets its rows
    // with its first report after the database is back, though that
    // report changes nothing.
    ASSERT_TRUE(Exec("rename table DB.StateTable to DB.StateGone"));
    qpsim::DvrSim during(Dvr("BUS11", 11));
    ASSERT_EQ(evtest::OffUi([&] { return during.Login(); }), linkproto::ACK_OK);
    during.SetPosition("12130.1625E", "2459.9952N", 7);
    ASSERT_TRUE(during.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return RowState(u"BUS11") == 1; }));
    ASSERT_TRUE(Exec("rename table DB.StateGone to DB.StateTable"));
    EXPECT_EQ(Count("NDVRTable"), 2);
    ASSERT_TRUE(during.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return Count("NDVRTable") == 3; }));
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS11").Speed == 7 && State("BUS11").Status == 1; }));
    EXPECT_EQ(Ndvr("BUS11").GId, eastId_);
    EXPECT_EQ(Count("StateTable"), 3);
    during.Close();
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS11").Status == 0; }));

    // Killed once more: the next event after the reconnect works.
    KillLiveConnection();
    dvr.SetPosition("12130.1625E", "2459.9952N", 32);
    ASSERT_TRUE(dvr.SendStatus());
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS09").Speed == 32 && State("BUS09").Status == 1; }));
    KillLiveConnection();
    dvr.Close();
    EXPECT_TRUE(evtest::WaitFor([&] { return State("BUS09").Status == 0; }));
    EXPECT_TRUE(evtest::WaitFor([&] { return fleet_->Devices().IsDeviceAlive(slot) == 0; }));
}

}  // namespace
