#include "fleet/device_table.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace fleet;
using fleet_test::Report;

namespace {

Report Car(int n) {
    Report r;
    r.CarId("CAR" + std::to_string(n)).Mac({0x00, 0x1a, 0x2b, 0x3c, uint8_t(n >> 8), uint8_t(n)});
    return r;
}

class DeviceTableTest : public ::testing::Test {
protected:
    void SetUp() override { FreeAllDevices(); }
    void TearDown() override { FreeAllDevices(); }
};

TEST_F(DeviceTableTest, CarIsTheMacAndCarIdPair) {
    Report a = Car(1);
    EXPECT_EQ(AddDevice(10, a.data(), 3), 1);
    EXPECT_EQ(FindDevice(a.data() + 42, "CAR1"), 0);
    // Same id, other MAC; same MAC, other id; case matters.
    Report sameIdOtherMac = Car(1).Mac({9, 9, 9, 9, 9, 9});
    EXPECT_EQ(AddDevice(11, sameIdOtherMac.data(), 3), 1);
    Report sameMacOtherId = Car(1).CarId("car1");
    EXPECT_EQ(AddDevice(12, sameMacOtherId.data(), 3), 1);
    EXPECT_EQ(FindDevice(a.data() + 42, "car1"), 2);
    EXPECT_EQ(FindDevice(nullptr, "CAR1"), -1);
    EXPECT_EQ(FindDeviceBySocket(11), 1);
    EXPECT_EQ(FindDeviceBySocket(99), -1);
    // A 16-character id without terminator still matches its text.
    Report full = Car(7).CarId("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(AddDevice(13, full.data(), 3), 1);
    EXPECT_EQ(FindDevice(full.data() + 42, "ABCDEFGHIJKLMNOP"), 3);
}

TEST_F(DeviceTableTest, AppendedCarIsRefreshedInPlaceAtLogin) {
    for (int i = 0; i < 3; ++i) {
        DeviceEntry e;
        Report r = Car(i).Lat("2459.9952N");
        std::copy(r.head.begin(), r.head.end(), e.Record.begin());
        AppendDevice(e);
    }
    ASSERT_EQ(DeviceHighWater(), 3);
    SetDeviceAlive(1);
    Report login = Car(1);
    EXPECT_EQ(AddDevice(42, login.data(), 5), 0);
    EXPECT_EQ(DeviceHighWater(), 3);
    EXPECT_EQ(FindDevice(login.data() + 42, "CAR1"), 1);
    EXPECT_EQ(IsDeviceAlive(1), 0);  // a refresh without database clears Alive
    DeviceView v;
    ASSERT_TRUE(GetDeviceEntry(1, &v));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Record.data() + 67), 10), "2459.9952N");

    // With the database the refresh keeps Alive.
    SetDeviceAlive(1);
    EXPECT_TRUE(AddDeviceDb(43, login.data(), 5));
    EXPECT_EQ(IsDeviceAlive(1), 1);
    EXPECT_EQ(FindDeviceBySocket(43), 1);
}

TEST_F(DeviceTableTest, RemovedSlotIsReusedAndHighWaterStays) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(AddDevice(i + 1, Car(i).data(), 0), 1);
    EXPECT_TRUE(RemoveDeviceByName("CAR3"));
    EXPECT_FALSE(RemoveDeviceByName("CAR3"));
    EXPECT_FALSE(RemoveDeviceByName(nullptr));
    EXPECT_EQ(DeviceHighWater(), 10);
    EXPECT_EQ(AddDevice(100, Car(100).data(), 0), 1);
    EXPECT_EQ(FindDevice(Car(100).data() + 42, "CAR100"), 3);
    EXPECT_EQ(DeviceHighWater(), 10);
}

TEST_F(DeviceTableTest, FullTableRefusesUntilOneIsRemoved) {
    for (int i = 0; i < kDeviceSlots; ++i) ASSERT_EQ(AddDevice(i + 1, Car(i).data(), 0), 1);
    EXPECT_EQ(AddDevice(999, Car(500).data(), 0), -1);
    EXPECT_FALSE(AddDeviceDb(999, Car(500).data(), 0));
    UpdateDeviceStatus(1, Car(501).data(), 108, 7);
    EXPECT_EQ(FindDevice(Car(501).data() + 42, "CAR501"), -1);
    DeviceEntry e;
    AppendDevice(e);
    EXPECT_EQ(DeviceHighWater(), kDeviceSlots);
    // A known car still refreshes in a full table.
    EXPECT_EQ(AddDevice(5, Car(4).data(), 0), 0);
    ASSERT_TRUE(RemoveDeviceByName("CAR77"));
    EXPECT_EQ(AddDevice(999, Car(500).data(), 0), 1);
    EXPECT_EQ(FindDevice(Car(500).data() + 42, "CAR500"), 77);
}

TEST_F(DeviceTableTest, StatusCopiedOnlyOnRealChangeOrFirstAfterLogin) {
    Report base = Car(1).Lon("12130.1625E").Lat("2459.9952N").Alt("100").Speed(30).Conn(1);
    ASSERT_EQ(AddDevice(5, base.data(), 0), 1);

    struct Step {
        const char* what;
        Report rec;
        bool updated;
        const char* altitudeAfter;
    };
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
        EXPECT_EQ(UpdateDeviceIfChanged(s.rec.data(), s.rec.size(), 5), s.updated) << s.what;
        DeviceView v;
        GetDeviceEntry(0, &v);
        EXPECT_STREQ(reinterpret_cast<const char*>(v.Record.data() + 77), s.altitudeAfter)
            << s.what;
    }
    // Bad inputs touch nothing.
    Report moved = Report(base).Speed(99);
    EXPECT_FALSE(UpdateDeviceIfChanged(moved.data(), 0, 5));
    EXPECT_FALSE(UpdateDeviceIfChanged(moved.data(), moved.size(), -1));
    EXPECT_FALSE(UpdateDeviceIfChanged(nullptr, 108, 5));
    EXPECT_FALSE(UpdateDeviceIfChanged(moved.data(), 50, 5));  // shorter than a record
    Report noId = Report(moved).CarId("");
    EXPECT_FALSE(UpdateDeviceIfChanged(noId.data(), noId.size(), 5));
    Report unknown = Car(2).Speed(99);
    EXPECT_FALSE(UpdateDeviceIfChanged(unknown.data(), unknown.size(), 5));
}

TEST_F(DeviceTableTest, ClientStatusAddsThenMeasuresInterval) {
    Report r = Car(1).Speed(10);
    UpdateDeviceStatus(0xFFFFFF00u, r.data(), r.size(), 3);
    ASSERT_EQ(IsDeviceAlive(0), 1);
    ClearDeviceAlive(0);
    UpdateDeviceStatus(0x00000100u, Report(r).Speed(20).data(), 108, 3);  // tick wrapped
    DeviceView v[4];
    uint32_t ticks[4];
    int count = 4;
    ASSERT_TRUE(GetAllDeviceEntries(&count, v, ticks));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(v[0].TickDelta, 0x200u);
    EXPECT_EQ(ticks[0], 0x100u);
    EXPECT_EQ(v[0].Record[92], 20);
    EXPECT_EQ(IsDeviceAlive(0), 1);
    UpdateDeviceStatus(5, nullptr, 108, 3);
    UpdateDeviceStatus(5, Car(9).data(), 108, -1);
    count = 4;
    GetAllDeviceEntries(&count, v, ticks);
    EXPECT_EQ(count, 1);
}

TEST_F(DeviceTableTest, AllEntriesArePackedAndBounded) {
    AddDevice(1, Car(0).data(), 0);
    for (int i = 1; i <= 5; ++i) AddDevice(i + 1, Car(i).data(), 0);
    for (int i = 1; i <= 4; ++i) RemoveDeviceByName(("CAR" + std::to_string(i)).c_str());
    DeviceView v[3];
    uint32_t ticks[3];
    int count = 3;
    ASSERT_TRUE(GetAllDeviceEntries(&count, v, ticks));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(v[0].Record.data()), "CAR0");
    EXPECT_STREQ(reinterpret_cast<const char*>(v[1].Record.data()), "CAR5");

    AddDevice(9, Car(9).data(), 0);
    count = 2;
    EXPECT_FALSE(GetAllDeviceEntries(&count, v, ticks));
    EXPECT_EQ(count, 2);
}

TEST_F(DeviceTableTest, AliveFlagsAndViewsOfOddSlots) {
    AddDevice(1, Car(0).data(), 0);
    EXPECT_EQ(IsDeviceAlive(-1), -1);
    EXPECT_EQ(IsDeviceAlive(5), 0);
    SetDeviceAlive(-3);
    SetDeviceAlive(5);
    SetDeviceAlive(0);
    EXPECT_EQ(IsDeviceAlive(0), 1);
    EXPECT_EQ(ClearDeviceAlive(-2), -1);
    EXPECT_EQ(ClearDeviceAlive(0), 0);
    EXPECT_EQ(IsDeviceAlive(0), 0);
    DeviceView v;
    v.TickDelta = 77;
    EXPECT_FALSE(GetDeviceEntry(-1, &v));
    EXPECT_TRUE(GetDeviceEntry(9, &v));  // empty slot: buffer untouched
    EXPECT_EQ(v.TickDelta, 77u);
    EXPECT_TRUE(GetDeviceEntry(300, &v));
}

TEST(StreamUrl, MacAndPaddedCarIdInUpperHex) {
    Report r;
    r.CarId("BUS001").Mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    EXPECT_EQ(MakeStreamUrl(r.data(), "10.0.0.1"), "rtsp://10.0.0.1/001A2B3C4D5E4255533030310000");
    EXPECT_EQ(MakeStreamUrl(r.data(), "a-very-long-server-name.example"),
              "rtsp://a-very-long-server-/001A2B3C4D5E4255533030310000");
}

}  // namespace
