/*
 * Checks the in-memory device table: slot allocation, login refresh, change detection, alive flags
 * and bulk copies. A car is found by MAC and car id together; login adds or refreshes it, and
 * later reports compare against the record kept in its slot. Slots freed by removal are used
 * again, so a slot number is not a lasting name for a car. These tests leave database mode alone,
 * so even AddDeviceDb is exercised here without a database being set up.
 */
#include "fleet/device_table.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace fleet;
using fleet_test::Report;

namespace {

Report Car(int n) {
    Report r;
    // The number goes into the id and the last two MAC bytes, so cars differ in both: 500 ends in
    // 0x01, 0xF4.
    r.CarId("CAR" + std::to_string(n)).Mac({0x00, 0x1a, 0x2b, 0x3c, uint8_t(n >> 8), uint8_t(n)});
    return r;
}

class DeviceTableTest : public ::testing::Test {
protected:
    DeviceTable t_;
};

TEST_F(DeviceTableTest, CarIsTheMacAndCarIdPair) {
    Report a = Car(1);
    // AddDevice answers 1 for a new car, 0 for a refreshed one and -1 when the table is full. Each
    // new pair below takes the next slot, from 0 to 3.
    EXPECT_EQ(t_.AddDevice(10, a.Info(), 3), 1);
    EXPECT_EQ(t_.FindDevice(a.Info().mac, "CAR1"), 0);
    // Same id, other MAC; same MAC, other id; case matters.
    Report sameIdOtherMac = Car(1).Mac({9, 9, 9, 9, 9, 9});
    EXPECT_EQ(t_.AddDevice(11, sameIdOtherMac.Info(), 3), 1);
    Report sameMacOtherId = Car(1).CarId("car1");
    EXPECT_EQ(t_.AddDevice(12, sameMacOtherId.Info(), 3), 1);
    EXPECT_EQ(t_.FindDevice(a.Info().mac, "car1"), 2);
    EXPECT_EQ(t_.FindDevice(nullptr, "CAR1"), -1);
    EXPECT_EQ(t_.FindDeviceBySocket(11), 1);
    EXPECT_EQ(t_.FindDeviceBySocket(99), -1);
    // A 16-character id without terminator still matches its text.
    Report full = Car(7).CarId("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(t_.AddDevice(13, full.Info(), 3), 1);
    EXPECT_EQ(t_.FindDevice(full.Info().mac, "ABCDEFGHIJKLMNOP"), 3);
}

TEST_F(DeviceTableTest, AppendedCarIsRefreshedInPlaceAtLogin) {
    for (int i = 0; i < 3; ++i) {
        DeviceEntry e;
        Report r = Car(i).Lat("2459.9952N");
        e.Record = r.Record();
        t_.AppendDevice(e);
    }
    ASSERT_EQ(t_.DeviceHighWater(), 3);
    t_.SetDeviceAlive(1);
    Report login = Car(1);
    // The login finds the appended car by its pair and answers 0. It takes over the socket but
    // keeps the position already in the record.
    EXPECT_EQ(t_.AddDevice(42, login.Info(), 5), 0);
    EXPECT_EQ(t_.DeviceHighWater(), 3);
    EXPECT_EQ(t_.FindDevice(login.Info().mac, "CAR1"), 1);
    EXPECT_EQ(t_.IsDeviceAlive(1), 0); // a refresh without database clears Alive
    DeviceView v;
    ASSERT_TRUE(t_.GetDeviceEntry(1, &v));
    // The ten characters fill the latitude field completely, leaving no terminator, so the string
    // is built with an explicit length.
    EXPECT_EQ(std::string(v.Record.latitude, sizeof v.Record.latitude), "2459.9952N");

    // With the database the refresh keeps Alive.
    t_.SetDeviceAlive(1);
    EXPECT_TRUE(t_.AddDeviceDb(43, login.Info(), 5));
    EXPECT_EQ(t_.IsDeviceAlive(1), 1);
    EXPECT_EQ(t_.FindDeviceBySocket(43), 1);
}

TEST_F(DeviceTableTest, RemovedSlotIsReusedAndHighWaterStays) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(t_.AddDevice(i + 1, Car(i).Info(), 0), 1);
    EXPECT_TRUE(t_.RemoveDeviceByName("CAR3"));
    EXPECT_FALSE(t_.RemoveDeviceByName("CAR3"));
    EXPECT_FALSE(t_.RemoveDeviceByName(nullptr));
    EXPECT_EQ(t_.DeviceHighWater(), 10);
    // CAR100 takes slot 3, left free by CAR3. The high-water mark counts slots ever reached, not
    // cars present, so it stays at 10.
    EXPECT_EQ(t_.AddDevice(100, Car(100).Info(), 0), 1);
    EXPECT_EQ(t_.FindDevice(Car(100).Info().mac, "CAR100"), 3);
    EXPECT_EQ(t_.DeviceHighWater(), 10);
}

TEST_F(DeviceTableTest, FullTableRefusesUntilOneIsRemoved) {
    // Cars 500 and 501 must be unknown to the table, so this relies on kDeviceSlots being no more
    // than 500.
    for (int i = 0; i < kDeviceSlots; ++i) ASSERT_EQ(t_.AddDevice(i + 1, Car(i).Info(), 0), 1);
    EXPECT_EQ(t_.AddDevice(999, Car(500).Info(), 0), -1);
    EXPECT_FALSE(t_.AddDeviceDb(999, Car(500).Info(), 0));
    // A status report normally adds an unknown car; in a full table it is dropped without a result
    // to check.
    t_.UpdateDeviceStatus(1, Car(501).Record(), 7);
    EXPECT_EQ(t_.FindDevice(Car(501).Info().mac, "CAR501"), -1);
    DeviceEntry e;
    t_.AppendDevice(e);
    EXPECT_EQ(t_.DeviceHighWater(), kDeviceSlots);
    // A known car still refreshes in a full table.
    EXPECT_EQ(t_.AddDevice(5, Car(4).Info(), 0), 0);
    ASSERT_TRUE(t_.RemoveDeviceByName("CAR77"));
    EXPECT_EQ(t_.AddDevice(999, Car(500).Info(), 0), 1);
    EXPECT_EQ(t_.FindDevice(Car(500).Info().mac, "CAR500"), 77);
}

TEST_F(DeviceTableTest, StatusCopiedOnlyOnRealChangeOrFirstAfterLogin) {
    Report base = Car(1).Lon("12130.1625E").Lat("2459.9952N").Alt("100").Speed(30).Conn(1);
    ASSERT_EQ(t_.AddDevice(5, base.Info(), 0), 1);

    struct Step {
        const char* what;
        Report rec;
        bool updated;
        const char* altitudeAfter;
    };
    // The steps build on each other, since each is compared with the last record that was copied.
    // Connection, speed and position count as changes; altitude and report time do not. A copy
    // takes the whole record, so altitude shows whether one happened: the latitude step carries
    // 100 from base and replaces the 400 left by the speed step.
    Step steps[] = {
        {"first after login, same values", base, true, "100"},
        {"altitude only", Report(base).Alt("200"), false, "100"},
        {"report time only", Report(base).Time(12345), false, "100"},
        {"connection byte", Report(base).Conn(2).Alt("300"), true, "300"},
        {"speed", Report(base).Conn(2).Speed(31).Alt("400"), true, "400"},
        {"latitude", Report(base).Conn(2).Speed(31).Lat("2500.0000N"), true, "100"},
        {"longitude", Report(base).Conn(2).Speed(31).Lat("2500.0000N").Lon("12100.0000E"),
         true, "100"},
        {"nothing new", Report(base).Conn(2).Speed(31).Lat("2500.0000N").Lon("12100.0000E")
         .Alt("500"), false, "100"},
    };
    for (auto& s : steps) {
        EXPECT_EQ(t_.UpdateDeviceIfChanged(s.rec.Record(), 5), s.updated) << s.what;
        DeviceView v;
        t_.GetDeviceEntry(0, &v);
        EXPECT_STREQ(v.Record.altitude, s.altitudeAfter) << s.what;
    }
    // Bad inputs (no link, no car id, an unknown car) touch nothing.
    Report moved = Report(base).Speed(99);
    EXPECT_FALSE(t_.UpdateDeviceIfChanged(moved.Record(), -1));
    Report noId = Report(moved).CarId("");
    EXPECT_FALSE(t_.UpdateDeviceIfChanged(noId.Record(), 5));
    Report unknown = Car(2).Speed(99);
    EXPECT_FALSE(t_.UpdateDeviceIfChanged(unknown.Record(), 5));
}

TEST_F(DeviceTableTest, ClientStatusAddsThenMeasuresInterval) {
    Report r = Car(1).Speed(10);
    t_.UpdateDeviceStatus(0xFFFFFF00u, r.Record(), 3);
    ASSERT_EQ(t_.IsDeviceAlive(0), 1);
    t_.ClearDeviceAlive(0);
    // The interval is an unsigned difference, so it survives the wrap: 0x100 - 0xFFFFFF00 = 0x200.
    // The report also sets the alive flag again after it was cleared.
    t_.UpdateDeviceStatus(0x00000100u, Report(r).Speed(20).Record(), 3); // tick wrapped
    DeviceView v[4];
    uint32_t ticks[4];
    int count = 4;
    ASSERT_TRUE(t_.GetAllDeviceEntries(&count, v, ticks));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(v[0].TickDelta, 0x200u);
    EXPECT_EQ(ticks[0], 0x100u);
    EXPECT_EQ(v[0].Record.speed, 20);
    EXPECT_EQ(t_.IsDeviceAlive(0), 1);
    // With -1 as the last argument an unknown car is not added, so the count stays at 1.
    t_.UpdateDeviceStatus(5, Car(9).Record(), -1);
    count = 4;
    t_.GetAllDeviceEntries(&count, v, ticks);
    EXPECT_EQ(count, 1);
}

TEST_F(DeviceTableTest, AllEntriesArePackedAndBounded) {
    t_.AddDevice(1, Car(0).Info(), 0);
    for (int i = 1; i <= 5; ++i) t_.AddDevice(i + 1, Car(i).Info(), 0);
    for (int i = 1; i <= 4; ++i) t_.RemoveDeviceByName(("CAR" + std::to_string(i)).c_str());
    DeviceView v[3];
    uint32_t ticks[3];
    // count goes in as the room in both arrays and comes out as the number of entries written.
    // Only occupied slots use up room: cars in slots 0 and 5 fit into three entries and land at 0
    // and 1.
    int count = 3;
    ASSERT_TRUE(t_.GetAllDeviceEntries(&count, v, ticks));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(v[0].Record.car.carId, "CAR0");
    EXPECT_STREQ(v[1].Record.car.carId, "CAR5");

    t_.AddDevice(9, Car(9).Info(), 0);
    // Three cars are present now but there is room for two, so the call reports false and count
    // stays within the arrays.
    count = 2;
    EXPECT_FALSE(t_.GetAllDeviceEntries(&count, v, ticks));
    EXPECT_EQ(count, 2);
}

TEST_F(DeviceTableTest, AliveFlagsAndViewsOfOddSlots) {
    t_.AddDevice(1, Car(0).Info(), 0);
    EXPECT_EQ(t_.IsDeviceAlive(-1), -1);
    EXPECT_EQ(t_.IsDeviceAlive(5), 0);
    t_.SetDeviceAlive(-3);
    t_.SetDeviceAlive(5);
    t_.SetDeviceAlive(0);
    EXPECT_EQ(t_.IsDeviceAlive(0), 1);
    EXPECT_EQ(t_.ClearDeviceAlive(-2), -1);
    EXPECT_EQ(t_.ClearDeviceAlive(0), 0);
    EXPECT_EQ(t_.IsDeviceAlive(0), 0);
    DeviceView v;
    v.TickDelta = 77;
    EXPECT_FALSE(t_.GetDeviceEntry(-1, &v));
    // A true result only means the index was accepted, not that the view was filled; the 77 set
    // beforehand is still there.
    EXPECT_TRUE(t_.GetDeviceEntry(9, &v)); // empty slot: buffer untouched
    EXPECT_EQ(v.TickDelta, 77u);
    EXPECT_TRUE(t_.GetDeviceEntry(300, &v));
}

TEST(StreamUrl, MacAndPaddedCarIdInUpperHex) {
    Report r;
    r.CarId("BUS001").Mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    // The id is padded to eight bytes, so BUS001 becomes 425553303031 plus 0000. The host part is
    // cut after 19 characters, which keeps an overlong name from pushing out the rest.
    EXPECT_EQ(MakeStreamUrl(r.Info(), "10.0.0.1"), "rtsp://10.0.0.1/001A2B3C4D5E4255533030310000");
    EXPECT_EQ(MakeStreamUrl(r.Info(), "a-very-long-server-name.example"),
              "rtsp://a-very-long-server-/001A2B3C4D5E4255533030310000");
}

}  // namespace
