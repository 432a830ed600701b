/*
 * Runs the device table against a real database and checks that the rows follow a car through
 * login, status change, second login and going offline. Each test creates its own database and
 * drops it afterwards. The table finds its car by MAC and id, while the checks read the rows
 * directly: NDVRRecord by car id, then StateRecord through the SId found there.
 */
#include "fleet/device_table.h"

#include "../database/db_test_env.h"
#include "platform/text.h"
#include "record_fixture.h"

#include <gtest/gtest.h>

using namespace fleet;
using fleet_test::Report;

namespace {

class DeviceDbTest : public ::testing::Test {
protected:
    std::string name_;
    DeviceTable t_;
    void SetUp() override {
        QP_REQUIRE_DB();
        name_ = dbtest::UniqueName("fleet");
        SetDatabaseSettings(dbtest::Settings(name_));
        ASSERT_TRUE(InitDatabase());
        t_.SetDeviceDatabaseMode(true);
        fleet_test::UseTestSettings(true, "10.1.2.3");
    }
    void TearDown() override {
        dbtest::ResetGlobal();
        // TearDown runs even if SetUp stopped early; name_ is then still empty and there is
        // nothing to drop.
        if (!name_.empty()) dbtest::DropDatabase(name_);
    }
};

Report Bus() {
    Report r;
    // The apostrophe in the id makes every statement that carries it depend on proper quoting.
    r.CarId("BUS'01").Mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    r.Text(16, 16, "M100").Text(32, 10, "V2.1");
    r.head[48] = 192; r.head[49] = 168; r.head[50] = 1; r.head[51] = 20;
    r.head[52] = 1; r.head[53] = 4;
    return r;
}

TEST_F(DeviceDbTest, LoginStatusAndOfflineKeepRowsCurrent) {
    Report car = Bus();
    ASSERT_TRUE(t_.AddDeviceDb(7, car.Info(), 3));
    NDVRRecord row;
    ASSERT_TRUE(SelectNDVRByCarId(row, "BUS'01"));
    EXPECT_EQ(row.GId, 3);
    EXPECT_EQ(row.Mac, u"00-1a-2b-3c-4d-5e");
    EXPECT_EQ(row.IP, u"192.168.1.20");
    EXPECT_EQ(row.Model, u"M100");
    EXPECT_EQ(row.Channels, 4);
    EXPECT_EQ(row.URL, u"rtsp://10.1.2.3/001A2B3C4D5E4255532730310000");
    DeviceView v;
    ASSERT_TRUE(t_.GetDeviceEntry(0, &v));

    // A changed position reaches StateTable; altitude alone does not.
    Report moved = Bus().Lat("2459.9952N").Lon("12130.1625E").Alt("55").Speed(40).Conn(1);
    ASSERT_TRUE(t_.UpdateDeviceIfChanged(moved.Record(), 7));
    StateRecord st;
    ASSERT_TRUE(SelectStateById(st, row.SId));
    EXPECT_EQ(st.Latitude, u"24.999920");
    EXPECT_EQ(st.Longitude, u"121.502708");
    EXPECT_EQ(st.Speed, 40);
    EXPECT_EQ(st.Status, 1);
    EXPECT_FALSE(t_.UpdateDeviceIfChanged(Report(moved).Alt("99").Record(), 7));
    ASSERT_TRUE(SelectStateById(st, row.SId));
    EXPECT_EQ(st.Altitude, u"55");

    // A second login refreshes in place and keeps the row ids.
    t_.SetDeviceAlive(0);
    // A new server address has to reach the stored URL, while MId and the alive flag survive the
    // login.
    fleet_test::UseTestSettings(true, "10.9.9.9");
    ASSERT_TRUE(t_.AddDeviceDb(8, car.Info(), 3));
    EXPECT_EQ(t_.IsDeviceAlive(0), 1);
    NDVRRecord again;
    ASSERT_TRUE(SelectNDVRByCarId(again, "BUS'01"));
    EXPECT_EQ(again.MId, row.MId);
    EXPECT_EQ(again.URL, u"rtsp://10.9.9.9/001A2B3C4D5E4255532730310000");

    EXPECT_TRUE(t_.SetDeviceOfflineDb("BUS'01"));
    ASSERT_TRUE(SelectStateById(st, row.SId));
    EXPECT_EQ(st.Status, 0);
    EXPECT_FALSE(t_.SetDeviceOfflineDb("NOBODY"));
    t_.SetDeviceDatabaseMode(false);
    EXPECT_FALSE(t_.SetDeviceOfflineDb("BUS'01"));
}

}  // namespace
