// The fleet model: a status report decoded once into the typed value every
// reader takes, the stores it updates in one pass, and the observers it
// hands that same value to.
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fleet/record_fixture.h"
#include "textlib/position_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

using fleet_test::Report;

namespace {

Report Car(const std::string& id, uint8_t last) {
    Report r;
    r.CarId(id).Mac({0, 0x1a, 0x2b, 0x3c, 0x4d, last}).Lat("2430.0000N").Lon("12115.0000E").Time(1700000000);
    return r;
}

struct Recorder : fleet::FleetObserver {
    struct Seen {
        fleet::CarStatus status;
        fleet::CarView view;
    };
    std::vector<Seen> seen;
    void OnCarShown(const fleet::CarStatus& status, const fleet::CarView& view) override {
        seen.push_back({status, view});
    }
};

class FleetModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        fleet::SetEventLogRoot((dir_ / "events").string().c_str());
        fleet::SetDailyLogDir((dir_ / "logs").string().c_str());
    }
    std::filesystem::path dir_ = fixtures::TempDir("fleet-model");
};

}  // namespace

// The decoder gives the position once, as numbers and as the texts the
// list and the map show; the texts are those NmeaToDegrees writes.
TEST(CarStatus, DecodedOnceWithPositionAsNumbersAndTexts) {
    struct Case {
        const char *lat, *lon;
        bool fix;
        double latDeg, lonDeg;
    } cases[] = {
        {"2430.0000N", "12115.0000E", true, 24.5, 121.25},
        {"2445.0000S", "12130.0000W", true, -24.75, -121.5},
        {"0000.0000N", "00000.0000E", true, 0, 0},
        {"24x0.0000N", "12115.0000E", false, 24.99992, 121.502708},  // malformed: the default position
    };
    for (const Case& c : cases) {
        Report r = Car("BUS01", 1).Lat(c.lat).Lon(c.lon);
        fleet::StatusReport report;
        ASSERT_TRUE(fleet::DecodeStatusReport(r.data(), r.size(), report)) << c.lat;
        const fleet::CarStatus& s = report.status;
        EXPECT_EQ(s.hasFix, c.fix) << c.lat;
        EXPECT_NEAR(s.latitude, c.latDeg, 1e-5) << c.lat;
        EXPECT_NEAR(s.longitude, c.lonDeg, 1e-5) << c.lon;
        char lat[10] = {}, lon[11] = {};
        EXPECT_EQ(NmeaToDegrees(c.lat, c.lon, lat, lon), c.fix);
        EXPECT_STREQ(s.latitudeText, lat) << c.lat;
        EXPECT_STREQ(s.longitudeText, lon) << c.lon;
        EXPECT_EQ(s.CarId(), "BUS01");
        EXPECT_EQ(s.MacKey(), "001a2b3c4d01");
        EXPECT_EQ(s.record.reportTime, 1700000000);
    }
}

TEST(CarStatus, ShortReportsAreRefusedAndLongClipReportsTaken) {
    Report r = Car("BUS01", 1);
    fleet::StatusReport report;
    EXPECT_FALSE(fleet::DecodeStatusReport(r.data(), 107, report));
    EXPECT_FALSE(fleet::DecodeStatusReport(nullptr, 108, report));
    r.Events(fleet::EVT_ALARM, {0x1});
    EXPECT_TRUE(fleet::DecodeStatusReport(r.data(), r.size(), report));
    EXPECT_EQ(report.EventCount(), 8);
    // A finished clip's report: its path follows the event block, and the
    // whole may pass a record with the largest event block.
    const std::string clip = "/clips/BUS01/video/[BUS01]" + std::string(300, 'x');
    r.tail.insert(r.tail.end(), clip.begin(), clip.end());
    r.tail.push_back(0);
    ASSERT_GT(r.size(), linkproto::kMaxStatusWithEvents);
    EXPECT_TRUE(fleet::DecodeStatusReport(r.data(), r.size(), report));
}

// One pass: device table, registry, event store; a car the link does not
// carry changes nothing.
TEST_F(FleetModelTest, TakesAReportIntoEveryStore) {
    fleet::FleetModel model;
    Report login = Car("BUS01", 1);
    ASSERT_EQ(model.Devices().AddDevice(7, login.Info(), 3), 1);
    model.Registry().SetGroupOfMac(login.head.data() + 42, "east");

    Report r = Car("BUS01", 1).Events(fleet::EVT_ALARM, {0x2});
    fleet::StatusReport report;
    ASSERT_TRUE(fleet::DecodeStatusReport(r.data(), r.size(), report));
    int notices = 0;
    const fleet::StatusOutcome out =
        model.TakeStatusReport(7, report, [&](const fleet::DvrEventNotice&) { ++notices; });
    EXPECT_FALSE(out.foreign);
    EXPECT_TRUE(out.updated);  // its first report since the login
    EXPECT_TRUE(out.events);
    EXPECT_EQ(notices, 1);
    EXPECT_NE(model.Events()->FormatCarEvents("001a2b3c4d01").find("ALARM 2"), std::string::npos);
    const auto cars = model.Registry().GetCarsOfGroup("east");
    ASSERT_EQ(cars.size(), 1u);
    EXPECT_EQ(cars.begin()->GetLatitude(), report.status.latitudeText);

    Report other = Car("BUS02", 2).Events(fleet::EVT_ALARM, {0x1});
    fleet::StatusReport foreign;
    ASSERT_TRUE(fleet::DecodeStatusReport(other.data(), other.size(), foreign));
    const fleet::StatusOutcome refused = model.TakeStatusReport(7, foreign, {});
    EXPECT_TRUE(refused.foreign);
    EXPECT_FALSE(refused.updated);
    EXPECT_TRUE(model.Events()->CopyCarEvents("001a2b3c4d02").empty());
}

// The observers get the decoded value itself; one removed gets nothing more.
TEST_F(FleetModelTest, ObserversGetTheTypedStatus) {
    fleet::FleetModel model;
    Recorder a, b;
    model.AddObserver(&a);
    model.AddObserver(&b);
    model.AddObserver(&a);  // once is enough
    Report r = Car("VAN07", 7).Lat("2445.0000S");
    fleet::StatusReport report;
    ASSERT_TRUE(fleet::DecodeStatusReport(r.data(), r.size(), report));
    model.ShowCar(report.status, {fleet::CarView::Report, 1, true, fleet::CarMarker::IfSelected});
    ASSERT_EQ(a.seen.size(), 1u);
    ASSERT_EQ(b.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].status.CarId(), "VAN07");
    EXPECT_NEAR(a.seen[0].status.latitude, -24.75, 1e-6);
    EXPECT_EQ(a.seen[0].view.marker, fleet::CarMarker::IfSelected);

    model.RemoveObserver(&a);
    model.ShowCar(report.status, {fleet::CarView::Offline, 0, false, fleet::CarMarker::Always});
    EXPECT_EQ(a.seen.size(), 1u);
    ASSERT_EQ(b.seen.size(), 2u);
    EXPECT_EQ(b.seen[1].view.kind, fleet::CarView::Offline);
}

TEST_F(FleetModelTest, LoginAndGroupMaps) {
    fleet::FleetModel model;
    const uint8_t mac1[6] = {1, 2, 3, 4, 5, 6}, mac2[6] = {1, 2, 3, 4, 5, 7};
    model.SetMacText(mac1, "on");
    model.SetMacText(mac2, "on");
    model.SetMacText(mac1, "on");
    EXPECT_EQ(model.MacTextCount(), 2);
    model.EraseMacText(mac2);
    EXPECT_EQ(model.MacTextCount(), 1);
    model.SetCarGroup("BUS01", std::string(70, 'g'));
    EXPECT_EQ(model.GetCarGroup("BUS01"), std::string(63, 'g'));
    EXPECT_EQ(model.GetCarGroup("BUS02"), "");
}
