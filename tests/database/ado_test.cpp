// Connection and recordset wrapper against the real MariaDB server.
#include <gtest/gtest.h>

#include <cctype>

#include "db_test_env.h"
#include "platform/text.h"

using platform::U16;

namespace {

// Holds characters with a meaning in SQL literals or connection strings. The log checks search for
// its first five characters, so even a password cut at a later brace would be noticed.
const std::string kOddPassword = "p'w;d}x{y=z";

TEST(AdoConnect, NoServerFailsCleanlyAndKeepsThePasswordOut) {
    dbtest::Capture cap;
    DatabaseSettings s = dbtest::Settings("QuorvelDB");
    s.server = "127.0.0.1";
    s.port = 1;  // nothing listens there
    s.password = kOddPassword;
    CADODatabase db;
    EXPECT_FALSE(db.Open(U16(DatabaseConnectionString(s))));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(cap.Has("[CADODatabase] opening : ")) << cap.All();
    // The opening line is still logged, with the PWD attribute present but emptied.
    EXPECT_TRUE(cap.Has("PWD=;")) << cap.All();
    EXPECT_TRUE(cap.Has("[CADODatabase] CADODatabase::Open error occurs"));
    EXPECT_TRUE(cap.Has("CADODataBase Error\n\tCode = "));
    for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("p'w;d"), std::string::npos) << l;

    // The program then runs without a database.
    SetDatabaseSettings(s);
    // A failed start leaves the global pointer null. The record functions below then have to
    // report failure through their return values, 0 for counts and ids and false for the others,
    // without touching a connection.
    EXPECT_FALSE(InitDatabase());
    EXPECT_EQ(g_pDatabase, nullptr);
    for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("p'w;d"), std::string::npos) << l;
    // Without a connection every operation has its empty result.
    std::vector<NDVRRecord> rows;
    NDVRRecord r;
    EXPECT_EQ(SelectAllNDVR(rows), 0);
    EXPECT_FALSE(SelectNDVRByCarId(r, "car"));
    EXPECT_EQ(InsertNDVR(r), 0);
    EXPECT_EQ(InsertState(StateRecord{}), 0);
    EXPECT_FALSE(UpdateStateById(1, StateRecord{}));
    EXPECT_FALSE(DeleteCarRows("00-00-00-00-00-00", "car"));
    // Built without a database while the global one is null, so it has no connection. AtEnd is
    // true even though nothing was opened, which lets a loop over the rows end at once.
    CADORecordset rs;
    EXPECT_FALSE(rs.HasConnection());
    EXPECT_FALSE(rs.OpenQuery(u"select 1", rs.ActiveConnection(), OpenText));
    EXPECT_TRUE(rs.AtEnd());
}

TEST(AdoConnect, StringsQuoteEveryValueAndRedactThePassword) {
    DatabaseSettings s;
    s.password = "a;b}c";
    const std::string cs = DatabaseConnectionString(s);
    // The value is wrapped in braces and a closing brace inside it is doubled, so a;b}c becomes
    // {a;b}}c}. The semicolon then no longer ends the attribute.
    EXPECT_NE(cs.find("PWD={a;b}}c};"), std::string::npos) << cs;
    EXPECT_NE(cs.find("; OPTION=3;"), std::string::npos);
    EXPECT_EQ(ServerConnectionString(s).find("OPTION=4"), std::string::npos);
    // Redaction has to follow the same brace rule. Cutting at the first semicolon would leave
    // b}}c} in the log; the whole braced value must go while the attributes behind it stay.
    const std::string red = dbtext::RedactConnectionString(cs);
    EXPECT_EQ(red.find("a;b"), std::string::npos) << red;
    EXPECT_NE(red.find("PWD=; OPTION=3;"), std::string::npos) << red;
    // A value without braces ends at the next semicolon, and the rest of the string is unchanged.
    EXPECT_EQ(dbtext::RedactConnectionString("DRIVER={x};UID=root;PWD=plain; OPTION=3;"),
              "DRIVER={x};UID=root;PWD=; OPTION=3;");
}

TEST(AdoConnect, LoginOkRefusedAndOddPasswords) {
    QP_REQUIRE_DB();
    dbtest::Admin admin;
    ASSERT_TRUE(admin.ok);
    const std::string user = dbtest::UniqueName("u");
    // The password holds a quote, a semicolon, braces and "=".
    ASSERT_TRUE(admin.Exec("create user '" + user + "'@'127.0.0.1' identified by ?", {U16(kOddPassword)}) ||
                admin.Exec("create user '" + user + "'@'127.0.0.1' identified by 'p''w;d}x{y=z'"));
    DatabaseSettings s = dbtest::Settings("mysql");
    s.user = user;
    s.password = kOddPassword;
    {
        dbtest::Capture cap;
        CADODatabase db;
        EXPECT_TRUE(db.Open(U16(ServerConnectionString(s)))) << cap.All();
        EXPECT_TRUE(db.IsOpen());
        EXPECT_TRUE(cap.Has("[CADODatabase] creating tables"));
        // Open with an empty string reopens with the stored one.
        EXPECT_TRUE(db.Open());
        EXPECT_TRUE(db.IsOpen());
        db.Close();
        EXPECT_FALSE(db.IsOpen());
        for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("p'w;d"), std::string::npos) << l;
    }
    // A password that tries to add attributes is only a wrong password.
    for (const std::string& pw : {std::string("p'w"), std::string("x;UID=root"), std::string("}")}) {
        dbtest::Capture cap;
        s.password = pw;
        CADODatabase db;
        EXPECT_FALSE(db.Open(U16(ServerConnectionString(s)))) << pw;
        EXPECT_TRUE(cap.Has("CADODatabase::Open error occurs"));
        for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("UID=root;"), std::string::npos) << l;
    }
    admin.Exec("drop user '" + user + "'@'127.0.0.1'");
}

TEST(AdoConnect, CreateDatabaseTwiceFindsItTheSecondTime) {
    QP_REQUIRE_DB();
    const std::string name = dbtest::UniqueName("cdb");
    const DatabaseSettings s = dbtest::Settings(name);
    CADODatabase db;
    EXPECT_TRUE(db.CreateDBifnotExist(U16(ServerConnectionString(s)), s.server, name));
    EXPECT_TRUE(db.IsOpen());  // left open for the caller
    // Starts after the first creation, so the checks below see only what the second call logs.
    dbtest::Capture cap;
    // The second time the database is there: nothing is created, and that
    // is no error.
    bool existed = false;
    // False alone is ambiguous here: it stands for a failure as well as for a database that was
    // already there. Callers that must tell them apart pass the last argument.
    EXPECT_FALSE(db.CreateDBifnotExist(U16(ServerConnectionString(s)), s.server, name, &existed));
    EXPECT_TRUE(existed);
    EXPECT_TRUE(cap.Has("[QelServerApp] connect to " + s.server + " success"));
    EXPECT_FALSE(cap.Has("[CADODatabase] CADODatabase::CreateDBifnotExist error occurs")) << cap.All();
    EXPECT_FALSE(cap.Has("CADODataBase Error"));
    // A name that differs only by letter case is another database.
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(db.CreateDBifnotExist(U16(ServerConnectionString(s)), s.server, upper, &existed));
    EXPECT_FALSE(existed);
    dbtest::DropDatabase(upper);
    EXPECT_FALSE(db.CreateDBifnotExist(u"", s.server, name));
    EXPECT_FALSE(db.CreateDBifnotExist(U16(ServerConnectionString(s)), s.server, ""));
    dbtest::DropDatabase(name);
}

// Gives each test a database of its own with two rows: one of ordinary values, one of edge cases
// such as a zero date, an empty text and NULLs. The tests change and delete rows, so they must not
// share it.
class AdoRecordset : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerAvailable()) GTEST_SKIP() << "QP_TEST_DB_HOST is not set: no MariaDB test server";
        // Set before the database is created, so TearDown cleans up even when a later step of
        // SetUp fails. After a skip it stays empty and nothing is dropped.
        name_ = dbtest::UniqueName("rs");
        dbtest::Admin admin;
        ASSERT_TRUE(admin.Exec("create database " + name_));
        db_ = std::make_unique<CADODatabase>();
        ASSERT_TRUE(db_->Open(U16(DatabaseConnectionString(dbtest::Settings(name_)))));
        ASSERT_TRUE(db_->create_table(
            "create table conv (id integer not null auto_increment, i2 smallint, i4 integer, b bit(1),"
            " dt datetime, d date, t varchar(20) default 'dflt', n integer, big bigint, dbl double,"
            " tiny tinyint, u integer unsigned, tm time, primary key(id))"));
        // An empty sql_mode lets the zero date below be stored. It holds for this session only, so
        // it has to run on the same connection as the insert and before it.
        ASSERT_TRUE(db_->create_table("set session sql_mode=''"));
        ASSERT_TRUE(db_->create_table(
            "insert into conv (i2,i4,b,dt,d,t,n,big,dbl,tiny,u,tm) values "
            "(-2,-70000,1,'2018-09-05 09:56:24','2020-02-29','h\xc3\xa9llo',null,5,1.5,3,7,'01:02:03'),"
            "(32767,0,0,'0000-00-00 00:00:00',null,'',null,null,null,null,null,null)"));
    }
    void TearDown() override {
        // The connection is closed before its database is dropped.
        db_.reset();
        if (!name_.empty()) dbtest::DropDatabase(name_);
    }
    std::string name_;
    std::unique_ptr<CADODatabase> db_;
};

TEST_F(AdoRecordset, ReadConversions) {
    CADORecordset rs(db_.get());
    ASSERT_TRUE(rs.OpenQuery(u"select * from conv order by id", rs.ActiveConnection(), OpenText));
    ASSERT_EQ(rs.RowCount(), 2);
    ASSERT_TRUE(rs.First());
    struct IntCase { const char* col; int value; bool ok; };
    // A set bit reads as -1, and NULL reads as 0 with success. Column types outside the supported
    // ones fail even when their value would fit an int, as tiny (3) and u (7) do.
    for (const IntCase& c : {IntCase{"i2", -2, true}, IntCase{"i4", -70000, true}, IntCase{"b", -1, true},
                             IntCase{"n", 0, true}, IntCase{"t", 0, false}, IntCase{"dt", 0, false},
                             IntCase{"big", 0, false}, IntCase{"dbl", 0, false}, IntCase{"tiny", 0, false},
                             IntCase{"u", 0, false}, IntCase{"nosuch", 0, false}}) {
        // The odd start value shows that a failed read also overwrites the output with 0.
        int v = 12345;
        EXPECT_EQ(rs.ReadInt(c.col, v), c.ok) << c.col;
        EXPECT_EQ(v, c.value) << c.col;
    }
    struct TextCase { const char* col; const char16_t* value; bool ok; };
    // Text reads accept a different set of types: i4 works but i2 does not. A plain date gets a
    // midnight time appended, and NULL gives an empty text with success.
    for (const TextCase& c : {TextCase{"i4", u"-70000", true}, TextCase{"t", u"h\u00e9llo", true},
                              TextCase{"dt", u"2018-09-05 09:56:24", true},
                              TextCase{"d", u"2020-02-29 00:00:00", true}, TextCase{"n", u"", true},
                              TextCase{"i2", u"", false}, TextCase{"big", u"", false},
                              TextCase{"dbl", u"", false}, TextCase{"tm", u"", false},
                              TextCase{"nosuch", u"", false}}) {
        std::u16string v = u"junk";
        EXPECT_EQ(rs.ReadText(c.col, v), c.ok) << c.col;
        EXPECT_EQ(v, c.value) << c.col;
    }
    ASSERT_TRUE(rs.Next());
    int v = 1;
    EXPECT_TRUE(rs.ReadInt("i2", v));
    EXPECT_EQ(v, 32767);
    EXPECT_TRUE(rs.ReadInt("b", v));
    EXPECT_EQ(v, 0);
    std::u16string t;
    EXPECT_TRUE(rs.ReadText("dt", t));
    // A zero date is not a failure: the read succeeds with this fixed text, while the NULL date
    // below gives an empty one.
    EXPECT_EQ(t, u"Invalid DateTime");
    EXPECT_TRUE(rs.ReadText("d", t));
    EXPECT_EQ(t, u"");
    // The step past the last row still returns true; only the one after it fails. A loop therefore
    // has to test AtEnd before it reads.
    EXPECT_TRUE(rs.Next());
    EXPECT_TRUE(rs.AtEnd());
    EXPECT_FALSE(rs.Next());
    EXPECT_FALSE(rs.ReadInt("i4", v));
}

TEST_F(AdoRecordset, OpenModes) {
    CADORecordset rs(db_.get());
    // The select prefix ignores case and wins over the mode.
    EXPECT_TRUE(rs.OpenQuery(u"   SELECT id FROM conv", rs.ActiveConnection(), OpenTable));
    EXPECT_EQ(rs.RowCount(), 2);
    // A bare table name in table mode opens the whole table.
    EXPECT_TRUE(rs.OpenQuery(u"conv", rs.ActiveConnection(), OpenTable));
    EXPECT_EQ(rs.RowCount(), 2);
    int id = 0;
    // Read without a call to First: opening already leaves the recordset on the first row.
    EXPECT_TRUE(rs.ReadInt("id", id));
    EXPECT_EQ(id, 1);
    // Not a select and neither text, table nor procedure: nothing opens.
    EXPECT_FALSE(rs.OpenQuery(u"conv", rs.ActiveConnection(), 0));
    EXPECT_FALSE(rs.OpenQuery(u"delete from conv", rs.ActiveConnection(), 4));
    EXPECT_FALSE(rs.IsOpen());
    // An empty text reruns the stored one.
    EXPECT_TRUE(rs.OpenQuery(u"select * from conv where id=?", rs.ActiveConnection(), OpenText, {u"2"}));
    EXPECT_EQ(rs.RowCount(), 1);
    EXPECT_TRUE(rs.OpenQuery(u"", rs.ActiveConnection(), OpenText, {u"1"}));
    EXPECT_EQ(rs.RowCount(), 1);
    EXPECT_TRUE(rs.ReadInt("id", id));
    EXPECT_EQ(id, 1);
    // An empty result: count 0, no first row, at end.
    EXPECT_TRUE(rs.OpenQuery(u"select * from conv where t=?", rs.ActiveConnection(), OpenText,
                             {u"x' or '1'='1"}));
    EXPECT_EQ(rs.RowCount(), 0);
    EXPECT_FALSE(rs.First());
    EXPECT_TRUE(rs.AtEnd());
    // A statement without rows runs and leaves the recordset closed.
    EXPECT_TRUE(rs.OpenQuery(u"delete from conv where id=?", rs.ActiveConnection(), OpenText, {u"2"}));
    EXPECT_FALSE(rs.IsOpen());
    // -1 means nothing is open, unlike the 0 of an open but empty result.
    EXPECT_EQ(rs.RowCount(), -1);
    // A faulty statement fails.
    EXPECT_FALSE(rs.OpenQuery(u"select * from nosuchtable", rs.ActiveConnection(), OpenText));
}

TEST_F(AdoRecordset, AppendAndChangeRows) {
    CADORecordset rs(db_.get());
    ASSERT_TRUE(rs.OpenQuery(u"conv", rs.ActiveConnection(), OpenTable));
    ASSERT_TRUE(rs.AppendRow());
    EXPECT_TRUE(rs.WriteInt("i4", 42));
    EXPECT_TRUE(rs.WriteText("t", u""));  // skipped: the column keeps its default
    // A write to an unknown column fails by itself and does not spoil the pending row: the save
    // below succeeds.
    EXPECT_FALSE(rs.WriteInt("nosuch", 1));
    ASSERT_TRUE(rs.SaveRow());
    int id = 0;
    EXPECT_TRUE(rs.ReadInt("id", id));
    // The two rows of the fixture took ids 1 and 2. The generated id and the column default can be
    // read right after the save, without opening the query again.
    EXPECT_EQ(id, 3);
    std::u16string t;
    EXPECT_TRUE(rs.ReadText("t", t));
    EXPECT_EQ(t, u"dflt");

    ASSERT_TRUE(rs.OpenQuery(u"select * from conv where id=3", rs.ActiveConnection(), OpenText));
    ASSERT_TRUE(rs.First());
    EXPECT_TRUE(rs.WriteText("t", u"a'b;c\"--"));
    EXPECT_TRUE(rs.SaveRow());
    // Saving the same values again still finds the row.
    EXPECT_TRUE(rs.WriteText("t", u"a'b;c\"--"));
    EXPECT_TRUE(rs.WriteInt("i4", 42));
    EXPECT_TRUE(rs.SaveRow());
    dbtest::Admin admin;
    // Read over a second connection, so the value is really stored and not just held in the
    // recordset.
    EXPECT_EQ(admin.Scalar("select t as v from " + name_ + ".conv where id=3"), "a'b;c\"--");
    // A row deleted behind the recordset's back cannot be saved.
    EXPECT_TRUE(admin.Exec("delete from " + name_ + ".conv where id=3"));
    EXPECT_TRUE(rs.WriteInt("i4", 7));
    EXPECT_FALSE(rs.SaveRow());
}

}  // namespace
