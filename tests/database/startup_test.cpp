// Database start-up: creation of database and tables, the version row.
#include <gtest/gtest.h>

#include <cstdio>

#include "db_test_env.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

using platform::U16;

namespace {

// Checks database start-up on a live MariaDB server, and without a server the build-time
// conversion and the settings reader. Each fixture test gets its own database name and installs
// its settings before InitDatabase, which takes no arguments. Calling ResetGlobal and then
// InitDatabase again plays a second program start on the same database. Results are judged from
// two sides: the debug text held by Capture, and SQL run through the fixture's separate Admin
// object.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and the test body is not run, but TearDown still is,
        // with name_ empty.
        if (!dbtest::ServerAvailable()) GTEST_SKIP() << "QP_TEST_DB_HOST is not set: no MariaDB test server";
        name_ = dbtest::UniqueName("st");
        SetDatabaseSettings(dbtest::Settings(name_));
    }
    void TearDown() override {
        dbtest::ResetGlobal();
        // An empty name means SetUp skipped before choosing one, so there is no database to drop.
        if (!name_.empty()) dbtest::DropDatabase(name_);
    }
    std::string Scalar(const std::string& sql) { return admin_.Scalar(sql); }
    std::string name_;
    dbtest::Admin admin_;
};

TEST_F(Startup, FirstStartCreatesSecondStartFinds) {
    {
        // The block ends this capture before the second start, so the messages of the two starts
        // cannot be mixed up.
        dbtest::Capture cap;
        ASSERT_TRUE(InitDatabase()) << cap.All();
        ASSERT_NE(g_pDatabase, nullptr);
        EXPECT_TRUE(cap.Has("create db success"));
        for (const char* t : {"VerTable", "GroupTable", "DevTable", "NDVRTable", "StateTable"})
            EXPECT_TRUE(cap.Has(std::string("[CADODatabase] create ") + t + " table success")) << t;
        EXPECT_FALSE(cap.Has("is not correct"));
        EXPECT_FALSE(cap.Has(GetDatabaseSettings().password)) << "password in the debug output";
    }
    // Exactly the five tables named above; an additional table would fail here too. Scalar gives
    // text, hence the quoted number.
    EXPECT_EQ(Scalar("select count(*) as v from information_schema.tables where table_schema='" + name_ + "'"), "5");
    VerRecord r;
    ASSERT_TRUE(SelectVerRow(r));
    EXPECT_EQ(r.VId, 1);
    EXPECT_EQ(r.DBVer, u"V1.0");
    EXPECT_EQ(r.APVer, u"5.10");
    // The build time is stored as a real date.
    EXPECT_EQ(r.Pdate, CurrentVersionRecord().Pdate);
    // "2018-09-05 09:56:24" has 10 + 1 + 8 = 19 characters.
    EXPECT_EQ(r.Pdate.size(), 19u);

    dbtest::ResetGlobal();
    dbtest::Capture cap;
    ASSERT_TRUE(InitDatabase());
    // The database is found, not created again: no failure is reported.
    EXPECT_TRUE(cap.Has("database " + name_ + " exists")) << cap.All();
    EXPECT_FALSE(cap.Has("create db failed"));
    EXPECT_FALSE(cap.Has("CreateDBifnotExist error occurs"));
    // A second start must reuse the version row, not add one per start.
    EXPECT_EQ(Scalar("select count(*) as v from " + name_ + ".VerTable"), "1");
    EXPECT_TRUE(CheckVersions());
}

TEST_F(Startup, VersionMismatchesAreReportedAndOverwritten) {
    ASSERT_TRUE(InitDatabase());
    // Needs the table from the first start, and must come before the second. Two values are really
    // different, while v1.0 against V1.0 tests the comparison's handling of case.
    ASSERT_TRUE(admin_.Exec("update " + name_ + ".VerTable set _v_APVer='5.00', _v_DBVer='v1.0', _v_StateVer='V2.0'"));
    dbtest::ResetGlobal();
    dbtest::Capture cap;
    ASSERT_TRUE(InitDatabase());
    EXPECT_TRUE(cap.Has("AP version 5.00 is not correct : 5.10")) << cap.All();
    EXPECT_TRUE(cap.Has("State table version V2.0 is not correct : V1.0"));
    EXPECT_FALSE(cap.Has("Database version"));  // differs only in case
    VerRecord r;
    ASSERT_TRUE(SelectVerRow(r));
    EXPECT_EQ(r.APVer, u"5.10");
    // The lower-case v1.0 was not reported as a mismatch, yet it is rewritten in the current
    // spelling.
    EXPECT_EQ(r.DBVer, u"V1.0");
    EXPECT_EQ(r.StateVer, u"V1.0");
}

TEST_F(Startup, VersionRowWithAnotherKey) {
    ASSERT_TRUE(InitDatabase());
    ASSERT_TRUE(admin_.Exec("update " + name_ + ".VerTable set _v_id=2, _v_APVer='1.00'"));
    dbtest::ResetGlobal();
    ASSERT_TRUE(InitDatabase());
    // With the row's key changed from 1 to 2, start-up adds a row and also brings the old one up
    // to date, but SelectVerRow still finds nothing.
    EXPECT_EQ(Scalar("select count(*) as v from " + name_ + ".VerTable"), "2");
    EXPECT_EQ(Scalar("select _v_APVer as v from " + name_ + ".VerTable where _v_id=2"), "5.10");
    VerRecord r;
    EXPECT_FALSE(SelectVerRow(r));
}

TEST_F(Startup, RefusedLoginTouchesNothing) {
    DatabaseSettings s = dbtest::Settings(name_);
    // The semicolon separates fields in ADO and ODBC connection strings, so this login also covers
    // a password that contains one.
    s.password = "wrong;" + s.password;
    SetDatabaseSettings(s);
    dbtest::Capture cap;
    EXPECT_FALSE(InitDatabase());
    EXPECT_EQ(g_pDatabase, nullptr);
    EXPECT_TRUE(cap.Has("[QuorvelPlayerDlg] connect failed"));
    EXPECT_TRUE(cap.Has("create db failed"));
    EXPECT_FALSE(cap.Has(s.password));
    // Asked through the Admin object, because the refused start leaves no g_pDatabase to query.
    EXPECT_EQ(Scalar("select count(*) as v from information_schema.schemata where schema_name='" + name_ + "'"), "0");
}

// The inputs have the form of __DATE__ and __TIME__, where a one-digit day is padded with a space:
// "Sep  5 2018" becomes 2018-09-05. An unknown month, hour 25 or empty text gives an empty result,
// not a partial date.
TEST(StartupText, BuildTimeBecomesADate) {
    struct Case { const char* date; const char* time; const char* want; };
    for (const Case& c : {Case{"Sep  5 2018", "09:56:24", "2018-09-05 09:56:24"},
                          Case{"Dec 31 2024", "23:59:59", "2024-12-31 23:59:59"},
                          Case{"Foo  5 2018", "09:56:24", ""}, Case{"Sep  5 2018", "25:00:00", ""},
                          Case{"", "", ""}}) {
        EXPECT_EQ(BuildTimeToDateTime(c.date, c.time), c.want) << c.date << " " << c.time;
    }
    EXPECT_EQ(CurrentVersionRecord().Pdate.size(), 19u);
}

}  // namespace

namespace {

TEST(StartupSettings, ReadFromIniWithDefaults) {
    const std::string dir = fixtures::TempDir("db-settings");
    const std::string file = dir + "/db_settings_test.ini";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The password holds a semicolon and a closing brace, which must reach the settings as
        // plain characters. Driver and Database are left out so that their defaults show below.
        std::fputs("[databasesetting]\nServer=10.1.2.3\nPort=99999\nUser=ops\nPassWord=a;b}c\n", f);
        std::fclose(f);
    }
    const DatabaseSettings s = ReadDatabaseSettings(file);
    EXPECT_EQ(s.server, "10.1.2.3");
    EXPECT_EQ(s.port, 0);  // out of range: default
    EXPECT_EQ(s.user, "ops");
    EXPECT_EQ(s.password, "a;b}c");
    EXPECT_EQ(s.driver, "MariaDB Unicode");
    EXPECT_EQ(s.database, "QuorvelDB");
    // A missing file is no error: the reader returns a full set of defaults.
    const DatabaseSettings none = ReadDatabaseSettings(dir + "/missing.ini");
    EXPECT_EQ(none.server, "localhost");
    EXPECT_EQ(none.user, "root");
    EXPECT_EQ(none.password, "");
    std::remove(file.c_str());
}

}  // namespace
