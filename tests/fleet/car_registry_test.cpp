/*
 * Checks how cars are keyed and grouped, how their events are kept, and how the event block of a
 * status report turns into stored events. A MAC becomes a lower-case hex key, which leads to the
 * car's group, event list and row mark. The dispatch tests build a raw report with the Report
 * fixture, decode it, pass it to DispatchDvrEvents with a fresh EventStore and read the store back
 * under that key. The callback test sees notices that the store cannot show, because it keeps one
 * event per car and second.
 */
#include "fleet/car_registry.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace fleet;
using fleet_test::Report;

namespace {

constexpr int32_t k120005 = 12 * 3600 + 5;  // 1970-01-01 12:00:05 UTC

// Baseline report for the dispatch tests. Byte 53 of the head comes back as channelCount in the
// notice test.
Report Dvr() {
    Report r;
    r.CarId("BUS01").Mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}).Time(k120005);
    r.head[53] = 4;
    return r;
}

// Joins time and text with a bar so that a whole event list can be compared in one go, in the
// store's own order.
std::vector<std::string> EventTexts(EventStore& s, const std::string& key) {
    std::vector<std::string> out;
    for (auto& [t, e] : s.CopyCarEvents(key)) out.push_back(t + "|" + e);
    return out;
}

TEST(CarKey, MacKeyAndCarIdText) {
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(MacToKey(mac), "001a2b3c4d5e");
    const uint8_t high[6] = {0xFF, 0xF0, 0x0F, 0x99, 0xA0, 0x09};
    EXPECT_EQ(MacToKey(high), "fff00f99a009");
    // The id fills all 16 bytes and has no terminator, so CarIdText has to stop at the field's
    // length.
    const uint8_t full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                              'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    EXPECT_EQ(CarIdText(full), "ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(EventTypeName(0x4000), "GEOFENCE");
    EXPECT_STREQ(EventTypeName(0x800), "NO");
    // Two flags at once have no name either: the lookup wants exactly one known bit.
    EXPECT_STREQ(EventTypeName(0x3), "NO");
}

TEST(CarRegistry, GroupsAndFirstRecordKept) {
    CarRegistry reg;
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(reg.GetGroupOfMac(mac), "");
    reg.SetGroupOfMac(mac, "NORTH");
    EXPECT_EQ(reg.GetGroupOfKey("010203040506"), "NORTH");

    const uint8_t id[16] = {'B', 'U', 'S'};
    CarRecord a, b, c;
    a.SetCarId(id); a.SetMac(mac); a.SetLatitude("24.5");
    b.SetCarId(id); b.SetLatitude("25.0");
    const uint8_t id2[16] = {'A', 'X'};
    c.SetCarId(id2);
    reg.AddCarToGroup("NORTH", a);
    // b has the same car id as a, so it is dropped and latitude 24.5 stays. The cars come back
    // ordered by id, which puts AX first although it was added last.
    reg.AddCarToGroup("NORTH", b);
    reg.AddCarToGroup("NORTH", c);
    auto cars = reg.GetCarsOfGroup("NORTH");
    ASSERT_EQ(cars.size(), 2u);
    EXPECT_EQ(cars.begin()->GetCarId(), "AX");
    EXPECT_EQ(cars.rbegin()->GetLatitude(), "24.5");
    EXPECT_EQ(cars.rbegin()->GetMac(), "010203040506");
    EXPECT_TRUE(reg.GetCarsOfGroup("SOUTH").empty());
}

TEST(EventStore, ShowListsInTimeOrderAndOkClears) {
    EventStore s;
    std::tm t{};
    t.tm_year = 124; t.tm_mon = 0; t.tm_mday = 2; t.tm_hour = 10;
    // The later event goes in first, so the expected text proves sorting by time. Channel numbers
    // are padded to two places: "ALARM 1" but "VLOSS12".
    s.AddEvent(t, "k", EVT_ALARM, 1);
    t.tm_hour = 9; t.tm_min = 59; t.tm_sec = 59;
    s.AddEvent(t, "k", EVT_VLOSS, 12);
    const std::string expected =
        "VLOSS12 2024/01/02 09:59:59 event\nALARM 1 2024/01/02 10:00:00 event\n";
    std::string shown;
    // The callback's answer decides what happens to the list: false keeps the events and the
    // "event" mark, true clears them and turns the mark into "remove". With no events left the
    // callback is not called at all.
    s.ShowCarEvents("k", [&](const std::string& text) { shown = text; return false; });
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(s.CopyCarEvents("k").size(), 2u);
    EXPECT_EQ(s.GetRowMark("k"), "event");
    s.ShowCarEvents("k", [](const std::string&) { return true; });
    EXPECT_TRUE(s.CopyCarEvents("k").empty());
    EXPECT_EQ(s.GetRowMark("k"), "remove");
    bool asked = false;
    s.ShowCarEvents("k", [&](const std::string&) { asked = true; return true; });
    EXPECT_FALSE(asked);
    s.EraseRowMark("k");
    EXPECT_EQ(s.GetRowMark("k"), "");
}

TEST(EventStore, KeepsTheNewestEventsOfACar) {
    EventStore s;
    std::tm t{};
    t.tm_year = 124; t.tm_mon = 0; t.tm_mday = 2; t.tm_hour = 10;
    // The last index is 149, which is 10:02:29. Dropping indexes 0 to 49 leaves 10:00:50 as the
    // oldest, so the limit is 100 events. It counts per car, as the untouched "other" list shows.
    const int n = int(EventStore::kMaxEventsPerCar) + 50;
    for (int i = 0; i < n; ++i) {
        t.tm_min = i / 60;
        t.tm_sec = i % 60;
        s.AddEvent(t, "k", EVT_ALARM, 1);
    }
    s.AddEvent(t, "other", EVT_VLOSS, 2);
    const auto events = s.CopyCarEvents("k");
    ASSERT_EQ(events.size(), EventStore::kMaxEventsPerCar);
    EXPECT_EQ(events.begin()->first, "2024/01/02 10:00:50");  // the first 50 made room
    EXPECT_EQ(events.rbegin()->first, "2024/01/02 10:02:29");
    EXPECT_EQ(s.CopyCarEvents("other").size(), 1u);
}

TEST(EventStore, GeofenceStatesResetToInside) {
    EventStore s;
    EXPECT_EQ(s.GetGeofenceState("never"), "");
    s.SetGeofenceState("a", "outside");
    s.ResetAllGeofenceStates();
    EXPECT_EQ(s.GetGeofenceState("a"), "inside");
    // This key was only read before the reset, never set, and still reads "inside" afterwards.
    EXPECT_EQ(s.GetGeofenceState("never"), "inside");
}

TEST(DispatchDvrEvents, DecodesBlocks) {
    const std::string key = "001a2b3c4d5e";
    const std::string at = "1970/01/01 12:00:05|";
    // The block is a flags word followed by one word for each group that is present. Flags 0x3
    // with words 0x5 and 0x2 yield ALARM 1, ALARM 3 and VLOSS 2, all in the same second, so only
    // VLOSS 2 remains. For the 12V flag the channel comes from bit 12 upwards of the status word:
    // bit 13 is channel 2.
    struct Case {
        const char* what;
        uint32_t flags;
        std::vector<uint32_t> words;
        std::vector<std::string> events;  // what the store holds afterwards
    };
    const Case cases[] = {
        {"last of one second wins", 0x3, {0x5, 0x2}, {at + "VLOSS 2"}},
        {"12V short without channel", 0x400, {0x0}, {at + "12V SHORT"}},
        {"12V short channel 2", 0x400, {1u << 13}, {at + "12V SHORT 2"}},
        {"door open ignores status word", 0x200, {0x0}, {at + "DOOR OPEN"}},
        {"status word follows the present words", 0x11, {0x0, 0x4}, {at + "G-SENSOR 3"}},
        {"storage bits 7..9", 0x100, {1u << 9}, {at + "STORAGE 3"}},
        {"no named flag", 0x800, {0xFFFFFFFF}, {}},
        {"flags clear", 0x0, {0xFFFFFFFF}, {}},
    };
    for (const auto& c : cases) {
        EventStore s;
        Report r = Dvr().Events(c.flags, c.words);
        DispatchDvrEvents(r.Decoded(), s);
        EXPECT_EQ(EventTexts(s, key), c.events) << c.what;
        if (!c.events.empty()) {
            EXPECT_EQ(s.GetRowMark(key), "event") << c.what;
        }
    }
}

TEST(DispatchDvrEvents, ShortBlocksStayInsideWhatWasReceived) {
    const std::string key = "001a2b3c4d5e";
    {   // flags word only: nothing
        // With a status word behind it, flag 0x200 would record DOOR OPEN; four bytes of flags
        // alone record nothing.
        EventStore s;
        Report r = Dvr().Events(0x200, {});
        DispatchDvrEvents(r.Decoded(), s);
        EXPECT_TRUE(s.CopyCarEvents(key).empty());
    }
    {   // count claims 40 bytes, 8 arrived: the missing VLOSS word records nothing
        EventStore s;
        Report r = Dvr().Events(0x3, {0x1});
        r.EventCount(40);
        DispatchDvrEvents(r.Decoded(), s);
        auto ev = s.CopyCarEvents(key);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev.begin()->second, "ALARM 1");
    }
    {   // the received length cuts a block the count says is longer
        EventStore s;
        Report r = Dvr().Events(0x1, {0x1});
        DispatchDvrEvents(r.Decoded(110), s);
        EXPECT_TRUE(s.CopyCarEvents(key).empty());
        StatusReport cut;
        EXPECT_FALSE(DecodeStatusReport(r.data(), 50, cut));
    }
    {   // 12V short with its status word missing: channel unknown
        EventStore s;
        Report r = Dvr().Events(0x400, {});
        r.Add32(0);
        // Four bytes of flags and three of the status word remain, so the event is kept but its
        // channel cannot be read.
        r.tail.pop_back();  // 7 bytes of block
        r.EventCount(7);
        DispatchDvrEvents(r.Decoded(), s);
        auto ev = s.CopyCarEvents(key);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev.begin()->second, "12V SHORT");
    }
}

TEST(DispatchDvrEvents, NotifiesWithClipTextAndCarFields) {
    EventStore s;
    // Word 0x3 sets channels 1 and 2. Both are notified, although they share one second and the
    // store could keep only the later one.
    Report r = Dvr().Events(0x1, {0x3});
    r.head[96] = 1;
    const std::string clip = "/clips/BUS01/video/a.dvr";
    // The clip path follows the event block and has no terminator, so its end has to come from the
    // received length.
    r.tail.insert(r.tail.end(), clip.begin(), clip.end());  // no terminator
    std::vector<DvrEventNotice> got;
    DispatchDvrEvents(r.Decoded(), s, [&](const DvrEventNotice& n) { got.push_back(n); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].clipPath, clip);
    EXPECT_EQ(got[0].carId, "BUS01");
    EXPECT_EQ(got[0].channel, 1);
    EXPECT_EQ(got[1].channel, 2);
    EXPECT_EQ(got[1].bit, uint32_t(EVT_ALARM));
    EXPECT_EQ(got[1].clipFlag, 1);
    EXPECT_EQ(got[1].channelCount, 4);
    EXPECT_EQ(got[1].time.tm_hour, 12);
}

}  // namespace
