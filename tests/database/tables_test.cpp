// Row operations of the group, DVR and state tables.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "db_test_env.h"
#include "platform/text.h"

namespace {

// Runs the row operations of the group, DVR and state tables on a live MariaDB server. SetUp
// starts a new database for each test, which is why the expected keys begin at 1. The tests call
// the program's functions on its shared connection and count rows through a separate Admin object.
// A DVR row names its state row by SId, so the main test inserts states before cars and expects a
// deletion to remove both.
class Tables : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerAvailable()) GTEST_SKIP() << "QP_TEST_DB_HOST is not set: no MariaDB test server";
        name_ = dbtest::UniqueName("tb");
        SetDatabaseSettings(dbtest::Settings(name_));
        // A failed start ends the test before its body. The name is already set, so TearDown can
        // still drop whatever was created.
        ASSERT_TRUE(InitDatabase());
    }
    void TearDown() override {
        dbtest::ResetGlobal();
        if (!name_.empty()) dbtest::DropDatabase(name_);
    }
    // The table name is pasted into the SQL, so pass fixed names only.
    std::string Count(const std::string& table) {
        return admin_.Scalar("select count(*) as v from " + name_ + "." + table);
    }
    // sId must be the key of a state row when the test later follows it, as DeleteCarRows does.
    // MId stays unset, because InsertNDVR returns the key the table assigns.
    static NDVRRecord Car(const std::u16string& id, int sId, int gId = 3) {
        NDVRRecord r;
        r.GId = gId;
        r.SId = sId;
        r.CarID = id;
        r.Model = u"M1";
        r.Version = u"1.2.3";
        r.Mac = u"00-1a-2b-3c-4d-5e";
        r.IP = u"10.0.0.7";
        r.Codec = 1;
        r.Channels = 4;
        r.URL = u"rtsp://10.0.0.7:2200";
        return r;
    }
    std::string name_;
    dbtest::Admin admin_;
};

TEST_F(Tables, Groups) {
    GroupRecord g;
    // Quotes and semicolons have a meaning in SQL text, so reading them back unchanged shows that
    // they were stored as values.
    g.DBName = u"Fleet 'A'";
    g.DBUser = u"acc;1";
    g.Password = u"pw\"x";
    EXPECT_TRUE(InsertGroup(g));
    g.DBName = u"B";
    EXPECT_TRUE(InsertGroup(g));
    // One entry beforehand makes the appending visible: two rows are returned, the size becomes 3
    // and the first group sits at index 1.
    std::vector<GroupRecord> all(1);  // selections append
    EXPECT_EQ(SelectAllGroups(all), 2);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].Id, 1);
    EXPECT_EQ(all[1].DBName, u"Fleet 'A'");
    EXPECT_EQ(all[1].DBUser, u"acc;1");
    EXPECT_EQ(all[1].Password, u"pw\"x");

    GroupRecord out;
    out.DBName = u"untouched";
    // A miss must leave the caller's record as it was, so the return value is the sign of a
    // result.
    EXPECT_FALSE(SelectGroupById(out, 99));
    EXPECT_EQ(out.DBName, u"untouched");
    EXPECT_TRUE(SelectGroupById(out, 2));
    EXPECT_EQ(out.DBName, u"B");
    EXPECT_TRUE(DeleteGroupById(1));
    EXPECT_EQ(Count("GroupTable"), "1");
}

TEST_F(Tables, RegisterUpdateAndDeleteACar) {
    StateRecord st;
    st.GId = 3;
    // Returns the new row's key. Two equal records give two rows: state 1 for the first car below,
    // state 2 for the second.
    EXPECT_EQ(InsertState(st), 1);
    EXPECT_EQ(InsertState(st), 2);
    // A car id made to break out of a quoted SQL text is only a value.
    const std::string hostile = "a');DROP TABLE x;--\"";  // fits the 20-character column
    const int mId = InsertNDVR(Car(platform::Utf8ToU16(hostile), 1));
    EXPECT_EQ(mId, 1);
    EXPECT_EQ(InsertNDVR(Car(u"plain", 2)), 2);

    NDVRRecord found;
    ASSERT_TRUE(SelectNDVRByCarId(found, hostile));
    EXPECT_EQ(found.MId, 1);
    EXPECT_EQ(found.SId, 1);
    EXPECT_EQ(found.GId, 3);
    EXPECT_EQ(found.Mac, u"00-1a-2b-3c-4d-5e");
    EXPECT_EQ(found.Channels, 4);
    EXPECT_EQ(found.URL, u"rtsp://10.0.0.7:2200");
    NDVRRecord none;
    none.CarID = u"keep";
    // Pasted into a quoted condition, this text would be true for every row. As a value it matches
    // no car.
    EXPECT_FALSE(SelectNDVRByCarId(none, "x' or '1'='1"));
    EXPECT_EQ(none.CarID, u"keep");
    EXPECT_EQ(Count("NDVRTable"), "2");

    // An empty text keeps the stored value; the new address is written.
    NDVRRecord upd = found;
    // Model has to read M1 again after the update.
    upd.Model.clear();
    upd.URL = u"rtsp://10.0.0.8:2200";
    EXPECT_TRUE(UpdateNDVRById(found.MId, upd));
    // Unchanged values still count as a found row.
    EXPECT_TRUE(UpdateNDVRById(found.MId, upd));
    // False means that no row has this key. MariaDB by default counts only changed rows as
    // affected, which would be 0 for the repeated update above as well, so the two cases must be
    // told apart.
    EXPECT_FALSE(UpdateNDVRById(99, upd));
    ASSERT_TRUE(SelectNDVRByCarId(found, hostile));
    EXPECT_EQ(found.Model, u"M1");
    EXPECT_EQ(found.URL, u"rtsp://10.0.0.8:2200");

    // A status change and a closed link.
    StateRecord s;
    s.GId = 3;
    s.Longitude = u"121.123456";
    s.Latitude = u"31.654321";
    s.Altitude = u"12";
    s.LinkState = 2;
    s.Speed = 88;
    s.Connection = 1;
    s.Status = 1;
    EXPECT_TRUE(UpdateStateById(found.SId, s));
    EXPECT_FALSE(UpdateStateById(99, s));
    StateRecord back;
    ASSERT_TRUE(SelectStateById(back, found.SId));
    EXPECT_EQ(back.Longitude, u"121.123456");
    EXPECT_EQ(back.Speed, 88);
    EXPECT_EQ(back.Status, 1);
    EXPECT_EQ(back.Time, u"");  // never written: stays NULL
    // Zero is a real value for a number and is written, unlike an empty text, which leaves the
    // column alone.
    back.Status = 0;
    EXPECT_TRUE(UpdateStateById(back.SId, back));
    ASSERT_TRUE(SelectStateById(back, found.SId));
    EXPECT_EQ(back.Status, 0);
    EXPECT_EQ(back.Latitude, u"31.654321");
    // State 1 was updated twice with an empty Time and state 2 never, so both are still NULL.
    EXPECT_EQ(admin_.Scalar("select count(*) as v from " + name_ + ".StateTable where _s_Time is null"), "2");

    std::vector<NDVRRecord> all;
    EXPECT_EQ(SelectAllNDVR(all), 2);

    // Deleting: the MAC must match too; then both rows go.
    EXPECT_FALSE(DeleteCarRows("00-00-00-00-00-00", hostile));
    EXPECT_FALSE(DeleteCarRows("00-1a-2b-3c-4d-5e", "nosuch"));
    // A refused deletion must not remove one half of the pair.
    EXPECT_EQ(Count("NDVRTable"), "2");
    EXPECT_EQ(Count("StateTable"), "2");
    // Both cars carry the same MAC, so it is the car id that selects the row; its SId of 1 then
    // leads to the state row.
    EXPECT_TRUE(DeleteCarRows("00-1a-2b-3c-4d-5e", hostile));
    EXPECT_EQ(Count("NDVRTable"), "1");
    EXPECT_EQ(Count("StateTable"), "1");
    EXPECT_FALSE(SelectStateById(back, 1));
}

// Car ids are not unique in the table: the second insert succeeds, and the lookup returns the row
// with the lower key. The differing groups show which one came back.
TEST_F(Tables, SameCarIdTwiceGivesTheFirst) {
    EXPECT_EQ(InsertNDVR(Car(u"dup", 1, 1)), 1);
    EXPECT_EQ(InsertNDVR(Car(u"dup", 2, 2)), 2);
    NDVRRecord r;
    ASSERT_TRUE(SelectNDVRByCarId(r, "dup"));
    EXPECT_EQ(r.MId, 1);
    EXPECT_EQ(r.GId, 1);
}

// Both threads insert, read and update at the same time. If one thread's insert could slip between
// the other's insert and the fetching of its key, a key would appear twice and the set would hold
// fewer than 80.
TEST_F(Tables, TwoThreadsShareTheConnection) {
    std::vector<int> a, b;
    auto work = [](std::vector<int>& keys, int gid) {
        for (int i = 0; i < 40; ++i) {
            StateRecord s;
            s.GId = gid;
            keys.push_back(InsertState(s));
            StateRecord back;
            SelectStateById(back, keys.back());
            UpdateStateById(keys.back(), back);
        }
    };
    // std::thread copies its arguments, so std::ref is needed to fill the vectors here. Each
    // thread has its own, so they need no lock and are read only after both joins.
    std::thread t1(work, std::ref(a), 1), t2(work, std::ref(b), 2);
    t1.join();
    t2.join();
    std::set<int> keys(a.begin(), a.end());
    keys.insert(b.begin(), b.end());
    EXPECT_EQ(keys.size(), 80u);
    // A single 0 would still count as one of the 80 distinct values, so it is ruled out
    // separately.
    EXPECT_EQ(keys.count(0), 0u);
    EXPECT_EQ(Count("StateTable"), "80");
}

}  // namespace
