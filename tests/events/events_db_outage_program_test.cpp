// The server program in database mode when the database is not there as it
// should be: a database server that hangs holds no DVR login and gets the
// rows when it answers again, the loss and the return are written to the
// daily log once each, the cars that came during an outage are kept when
// the program closes before it ends, a refused database login is named in
// the start-up line, and a database without groups says so at start.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/database/db_test_env.h"
#include "tests/events/db_program_env.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/dvr_sim.h"

using namespace spinetest;

namespace {

using dbprogram::EastDvr;
using dbprogram::PointAt;

// A private server with the group, and the server program on it, its
// ports open (it runs until the test ends it).
void StartWithGroup(dbtest::PrivateServer& server, const std::string& name, ProgramFolder& f, pid_t& pid) {
    ASSERT_TRUE(server.Init());
    const DatabaseSettings s = server.Settings("QuorvelDB");
    ASSERT_NO_FATAL_FAILURE(dbprogram::OpenWithEastGroup(s));
    dbtest::ResetGlobal();
    f = MakeProgramFolder(name, 0);
    PointAt(f, s);
    pid = Start(f, 600000);
    ASSERT_TRUE(WaitForPort(1200, 30000));
}

bool WaitUntil(const std::function<bool()>& pred, uint32_t ms) {
    const uint32_t start = platform::GetTickCount();
    while (!pred()) {
        if (platform::TicksSince(start) >= ms) return pred();
        platform::Sleep(50);
    }
    return true;
}

int CountLines(const ProgramFolder& f, const std::string& text) {
    const auto lines = DailyLogLines(f);
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::string StartLine(const std::string& output) {
    for (const std::string& l : ReadLines(output))
        if (l.rfind("QuorvelPlayer started: ", 0) == 0) return l;
    return {};
}

constexpr char kLost[] = "database connection lost";
constexpr char kBack[] = "database connection back";

TEST(EventsDbOutageProgram, HungDatabaseHoldsNoLogin) {
    QP_REQUIRE_DB();
    dbtest::PrivateServer server(fixtures::TempDir("db-hang-prog"));
    ProgramFolder f;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(StartWithGroup(server, "dbhang", f, pid));
    const DatabaseSettings s = server.Settings("QuorvelDB");
    dbtest::Admin admin(s);
    ASSERT_TRUE(admin.ok);
    auto rows = [&](const std::string& carId) {
        return admin.Scalar("select count(*) as v from QuorvelDB.NDVRTable where _m_CarID = ?",
                            {platform::Utf8ToU16(carId)});
    };

    qpsim::DvrSim before(EastDvr("VAN01", 1));
    ASSERT_EQ(before.Login(), linkproto::ACK_OK);
    EXPECT_TRUE(WaitUntil([&] { return rows("VAN01") == "1"; }, 30000));

    // The database stops answering: a new DVR's login is answered all the
    // same (within the simulator's 15 s), and the car that was there goes
    // on reporting.
    ASSERT_TRUE(server.Pause());
    qpsim::DvrSim during(EastDvr("VAN02", 2));
    EXPECT_EQ(during.Login(), linkproto::ACK_OK);
    before.SetPosition("12130.1625E", "2459.9952N", 20);
    EXPECT_TRUE(before.SendStatus());
    EXPECT_TRUE(WaitUntil([&] { return CountLines(f, kLost) > 0; }, 30000));

    // It answers again: the new car's rows follow with its reports.
    server.Resume();
    during.SetPosition("12130.1625E", "2459.9952N", 30);
    EXPECT_TRUE(WaitUntil(
        [&] {
            during.SendStatus();
            return rows("VAN02") == "1";
        },
        60000));
    EXPECT_TRUE(WaitUntil([&] { return CountLines(f, kBack) > 0; }, 30000));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, 60000), 0);
    // One line for the loss and one for the return, however many calls
    // and reconnect attempts failed in between.
    EXPECT_EQ(CountLines(f, kLost), 1);
    EXPECT_EQ(CountLines(f, kBack), 1);
    for (const auto& line : DailyLogLines(f)) EXPECT_EQ(line.find(s.password), std::string::npos) << line;
}

TEST(EventsDbOutageProgram, CarsOfAnOutageAreKeptAtTheClose) {
    QP_REQUIRE_DB();
    dbtest::PrivateServer server(fixtures::TempDir("db-close-prog"));
    ProgramFolder f;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(StartWithGroup(server, "dbclose", f, pid));

    qpsim::DvrSim stored(EastDvr("VAN11", 11));
    ASSERT_EQ(stored.Login(), linkproto::ACK_OK);
    // The database goes before the second car comes, and is not back when
    // the program closes.
    ASSERT_TRUE(server.Stop());
    qpsim::DvrSim unstored(EastDvr("VAN12", 12));
    ASSERT_EQ(unstored.Login(), linkproto::ACK_OK);
    unstored.SetPosition("12130.1625E", "2459.9952N", 30);
    EXPECT_TRUE(unstored.SendStatus());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, 60000), 0);

    const std::string list = ReadFile(f.folder + "/config/CarList.ini");
    EXPECT_NE(list.find("VAN12"), std::string::npos) << list;
    EXPECT_NE(list.find("east"), std::string::npos) << list;
    EXPECT_EQ(list.find("VAN11"), std::string::npos) << list; // its rows are in the database
    EXPECT_EQ(CountLines(f, "kept in config/CarList.ini"), 1);
}

TEST(EventsDbOutageProgram, StartLineNamesARefusedDatabaseLogin) {
    QP_REQUIRE_DB();
    DatabaseSettings s = dbtest::Settings(dbtest::UniqueName("refused"));
    s.password = "not-" + s.password;
    for (const char* debug : {"0", "1"}) {
        SCOPED_TRACE(std::string("QP_DEBUG_OUTPUT=") + debug);
        ProgramFolder f = MakeProgramFolder("dbrefused", 0);
        PointAt(f, s);
        const std::string out = f.root + "/out.txt";
        const pid_t pid = Start(f, 2000, {{"QP_DEBUG_OUTPUT", debug}}, out);
        EXPECT_EQ(WaitExit(pid, 60000), 0);
        const std::string line = StartLine(out);
        EXPECT_NE(line.find("server with INI files"), std::string::npos) << ReadFile(out);
        EXPECT_NE(line.find("Access denied for user"), std::string::npos) << ReadFile(out);
        EXPECT_EQ(ReadFile(out).find(s.password), std::string::npos);
    }
}

TEST(EventsDbOutageProgram, DatabaseWithoutGroupsSaysSoAtStart) {
    QP_REQUIRE_DB();
    const DatabaseSettings s = dbtest::Settings(dbtest::UniqueName("nogroup"));
    ProgramFolder f = MakeProgramFolder("dbnogroup", 0);
    PointAt(f, s);
    const std::string out = f.root + "/out.txt";
    const pid_t pid = Start(f, 2000, {}, out);
    EXPECT_EQ(WaitExit(pid, 60000), 0);
    const std::string line = StartLine(out);
    EXPECT_NE(line.find("server with database " + s.database), std::string::npos) << ReadFile(out);
    EXPECT_NE(line.find("no group account"), std::string::npos) << line;
    EXPECT_EQ(CountLines(f, "no group account"), 1);
    dbtest::DropDatabase(s.database);
}

} // namespace
