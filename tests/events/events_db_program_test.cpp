// The server program in database mode: with the database reachable at
// start, the group accounts and the car list come from the database (not
// from GroupIdMgr.ini and CarList.ini), a DVR's login lands in its rows, and
// a car the database still held online starts offline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/database/db_test_env.h"
#include "tests/events/db_program_env.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/dvr_sim.h"

using namespace spinetest;

namespace {

struct Row {
    std::string name, group;
    int state = -1;
};

std::vector<Row> Rows(const std::string& dump) {
    std::vector<Row> rows;
    for (const std::string& line : ReadLines(dump)) {
        const auto t1 = line.find('\t');
        const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        rows.push_back({line.substr(0, t1), line.substr(t2 + 1), std::atoi(line.c_str() + t1 + 1)});
    }
    return rows;
}

const Row* Find(const std::vector<Row>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

using dbprogram::EastDvr;

TEST(EventsDbProgram, ServerTakesGroupsAndCarListFromTheDatabase) {
    QP_REQUIRE_DB();
    const std::string name = dbtest::UniqueName("evprog");
    const DatabaseSettings s = dbtest::Settings(name);
    ASSERT_NO_FATAL_FAILURE(dbprogram::OpenWithEastGroup(s));
    // A car from an earlier run, still marked online.
    StateRecord st;
    st.GId = 1;
    st.Latitude = u"24.999920";
    st.Longitude = u"121.502708";
    st.Status = 1;
    const int sid = InsertState(st);
    ASSERT_GT(sid, 0);
    NDVRRecord old;
    old.GId = 1;
    old.SId = sid;
    old.CarID = u"OLD01";
    old.Mac = u"00-1a-2b-3c-4d-01";
    old.IP = u"10.0.0.1";
    ASSERT_GT(InsertNDVR(old), 0);
    dbtest::ResetGlobal();

    ProgramFolder f = MakeProgramFolder("eventsdb", 0);
    {
        // The database this test made, reachable this time.
        dbprogram::PointAt(f, s);
        // Files a server without database would use: left alone here.
        std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary)
            << "[GISGroup]\r\nGroupNum=1\r\n[GISGID_0]\r\nGroupName=inifile\r\nGisID=9\r\nGisACC=accEast\r\n"
               "GisPW=pwIni\r\n";
        std::ofstream(f.folder + "/config/CarList.ini", std::ios::binary)
            << "[GroupID_0]\r\nCarNum=1\r\n[CAR_LIST]\r\nGroupName_0=inifile\r\nCarUID_0=00-1a-2b-3c-4d-09\r\n"
               "CarID_0=INI01\r\n";
    }
    const std::string carListBefore = ReadFile(f.folder + "/config/CarList.ini");
    const std::string dump = f.root + "/rows.txt";
    pid_t pid = Start(f, 9000, {{"QP_CAR_LIST_DUMP", dump}});
    ASSERT_TRUE(WaitForPort(1200, 30000));

    // The accounts are the database's: the file's password is refused.
    qpsim::DvrSim fromIni(EastDvr("VAN07", 7, "pwIni"));
    EXPECT_EQ(fromIni.Login(), linkproto::ACK_LOGIN_REFUSED);
    fromIni.Close();
    qpsim::DvrSim dvr(EastDvr("VAN07", 7));
    ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
    dvr.SetPosition("12130.1625E", "2459.9952N", 33);
    ASSERT_TRUE(dvr.SendStatus());
    // A second login while it is online is refused.
    qpsim::DvrSim twin(EastDvr("VAN07", 7));
    EXPECT_EQ(twin.Login(), linkproto::ACK_LOGIN_REFUSED);
    twin.Close();

    EXPECT_EQ(WaitExit(pid, 30000), 0);
    dvr.Close();
    const auto rows = Rows(dump);
    EXPECT_EQ(rows.size(), 2u) << ReadFile(dump);
    const Row* oldRow = Find(rows, "OLD01");
    ASSERT_NE(oldRow, nullptr) << ReadFile(dump);
    EXPECT_EQ(oldRow->state, 0);
    EXPECT_EQ(oldRow->group, "east");
    const Row* newRow = Find(rows, "VAN07");
    ASSERT_NE(newRow, nullptr) << ReadFile(dump);
    EXPECT_EQ(newRow->state, 1);
    EXPECT_EQ(newRow->group, "east");
    EXPECT_EQ(Find(rows, "INI01"), nullptr);
    // A server with database neither reads nor writes CarList.ini.
    EXPECT_EQ(ReadFile(f.folder + "/config/CarList.ini"), carListBefore);

    dbtest::Admin admin;
    const std::string db = "`" + name + "`";
    EXPECT_EQ(admin.Scalar("select _s_Status as v from " + db + ".StateTable where _s_id = " + std::to_string(sid)),
              "0");
    EXPECT_EQ(admin.Scalar("select s._s_Speed as v from " + db + ".NDVRTable n join " + db +
                           ".StateTable s on s._s_id = n._s_id where n._m_CarID = ?",
                           {u"VAN07"}),
              "33");
    EXPECT_EQ(admin.Scalar("select count(*) as v from " + db + ".NDVRTable"), "2");
    // The password of the database never reaches the logs.
    for (const auto& line : DailyLogLines(f)) EXPECT_EQ(line.find(s.password), std::string::npos) << line;

    dbtest::DropDatabase(name);
    std::filesystem::remove_all(f.root);
}

}  // namespace
