// The play information's conversions, the dashboard's gauge and chart
// history, and the timeline's mapping of positions onto the time index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/play/no_client_dlg.h"
#include "app/play/play_info.h"
#include "app/play/timeline.h"
#include "platform/text.h"

using namespace qpplay;

TEST(PlayInfo, UnitsRoundHalfAwayFromZero) {
    EXPECT_EQ(SpeedInUnit(100.0f, 1), 62);
    EXPECT_EQ(SpeedInUnit(10.5f, 0), 11);
    EXPECT_EQ(TemperatureInUnit(20, 1), 68);
    EXPECT_EQ(TemperatureInUnit(-127, 0), -127);
    EXPECT_EQ(FormatPlayTime(1700000000), u"2023-11-14 22:13:20");
}

TEST(PlayInfo, ViewOfAFrame) {
    FrameData f;
    f.frameTime = 1700000000;
    std::strcpy(f.carText, "BUS01");
    std::memcpy(f.gps, "2232.1234N11403.5678E", 21);
    f.gsensor[0] = 127;
    f.gsensor[1] = 0;
    f.gsensor[2] = -127;
    f.speed = 100.0f;
    f.temperature = 255;  // no sensor
    f.indicators[2] = 1;
    PlayInfoMemory m;
    PlayInfoView v = BuildPlayInfoView(f, 0, 0, m);
    EXPECT_TRUE(v.hasTime);
    EXPECT_EQ(v.plateText, u"BUS01");
    EXPECT_TRUE(v.addTrackPoint);
    EXPECT_EQ(m.track.key, u"BUS01");
    EXPECT_EQ(m.track.time, u"1700000000");
    EXPECT_NE(v.infoText.find(u"longitude: "), std::u16string::npos);
    EXPECT_FLOAT_EQ(v.g[0], 2.0f);
    EXPECT_FLOAT_EQ(v.g[2], -2.0f);
    EXPECT_EQ(v.speed, 100);
    EXPECT_FALSE(v.hasTemperature);
    EXPECT_TRUE(v.sample.bValid && v.sample.bSpeedValid && !v.sample.bTempValid);
    EXPECT_EQ(v.indicators[2], 1);
    // A changed speed unit empties the sample and the chart once.
    v = BuildPlayInfoView(f, 1, 0, m);
    EXPECT_EQ(v.speed, 62);
    EXPECT_TRUE(v.clearHistory);
    EXPECT_FALSE(v.sample.bValid);
    v = BuildPlayInfoView(f, 1, 0, m);
    EXPECT_FALSE(v.clearHistory);
    EXPECT_TRUE(v.sample.bSpeedValid);
    // A frame without a position adds no point; a position at time 0 is
    // kept without a point.
    FrameData g;
    g.frameTime = 0;
    std::memcpy(g.gps, "2232.1234N11403.5678E", 21);
    v = BuildPlayInfoView(g, 1, 0, m);
    EXPECT_FALSE(v.addTrackPoint);
    EXPECT_FALSE(v.hasInfo);
    EXPECT_FALSE(v.hasG);  // x = 255: the panel keeps its values
}

// A play that starts again right after its stop (a replay): the stop's
// clear comes first and the views go on once a second after it, however
// late the thread gets to the clear.
TEST(PlayInfo, PlayRightAfterAStopKeepsItsViews) {
    MainPlayState flags;
    PlayInfoThreads info;
    info.Start(nullptr, &flags, {});
    std::vector<PlayInfoView::Kind> kinds;
    auto collect = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            for (const PlayInfoView& v : info.TakeViews()) kinds.push_back(v.kind);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // Views of the play after the last clear (a view of the play before it
    // may still come first).
    auto showsAfterClear = [&] {
        const auto clear = std::find(kinds.begin(), kinds.end(), PlayInfoView::CLEAR_ALL);
        return clear == kinds.end() ? -1 : static_cast<int>(std::count(clear, kinds.end(), PlayInfoView::SHOW));
    };
    info.Wake();
    ASSERT_TRUE(collect([&] { return !kinds.empty(); }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        kinds.clear();
        info.ClearAndSleep();
        info.Wake();
        EXPECT_TRUE(collect([&] { return showsAfterClear() >= 2; }));
    }
    // A stop with no play after it: the clear, then it sleeps.
    kinds.clear();
    info.ClearAndSleep();
    ASSERT_TRUE(collect([&] { return showsAfterClear() >= 0; }));
    EXPECT_FALSE(info.Awake());
    info.Stop();
}

TEST(Dashboard, GaugeLevelsAndHistory) {
    const int cases[][2] = {{0, 0}, {9, 0}, {10, 1}, {140, 14}, {141, 15}, {500, 15}, {-3, 0}};
    for (const auto& c : cases) EXPECT_EQ(GaugeLevel(c[0], 150), c[1]) << c[0];
    EXPECT_EQ(SpeedUnitText(1), u"mile/h");
    EXPECT_EQ(SpeedUnitText(7), u"km/h");
    EXPECT_EQ(TemperatureUnitText(1), u"\u2109");

    CNoClientDlg dash;  // no window: the history and scales only
    auto sample = [](time_t t) {
        WaveSample s;
        gmtime_r(&t, &s.tmTime);
        s.bValid = 1;
        s.nSpeed = static_cast<int>(t % 100);
        return s;
    };
    for (int i = 0; i < 61; ++i) dash.AddSensorSample(sample(1700000000 + i));
    EXPECT_EQ(dash.NewestIndex(), 59);
    EXPECT_EQ(dash.History(0).nSpeed, (1700000000 + 1) % 100);  // the first is gone
    // The same second and an earlier one replace the newest.
    WaveSample same = sample(1700000060);
    same.nSpeed = 7;
    dash.AddSensorSample(same);
    EXPECT_EQ(dash.History(59).nSpeed, 7);
    dash.AddSensorSample(sample(1700000000));
    EXPECT_EQ(dash.History(59).nSpeed, 0);
    EXPECT_EQ(dash.NewestIndex(), 59);
    dash.ClearSensorHistory();
    dash.AddSensorSample(sample(1700000100));
    EXPECT_EQ(dash.NewestIndex(), 0);
    EXPECT_TRUE(dash.History(0).bValid);
    dash.SetTemperatureRange(50);
    EXPECT_EQ(dash.Chart().m_nTempMin, -50);
    EXPECT_EQ(dash.Chart().m_nTempMax, 50);
    dash.SetSpeedRange(300);
    EXPECT_EQ(dash.Chart().m_nSpeedMax, 300);
}

namespace {
// A time index of `count` entries from entry `first`, a second and 1000
// bytes apart.
TimeIndexAccess Index(uint32_t first, uint32_t count) {
    TimeIndexAccess a;
    a.header = [=](uint32_t* f, uint32_t* l) {
        *f = first;
        *l = first + count - 1;
        return true;
    };
    a.entry = [=](uint32_t n, uint32_t* t, uint64_t* pos) {
        if (n < first || n >= first + count) return false;
        *t = 1700000000 + (n - first);
        *pos = uint64_t(n - first) * 1000;
        return true;
    };
    a.beginTime = [] { return 1700000000; };
    a.endTime = [=] { return int(1700000000 + count - 1); };
    return a;
}
}  // namespace

// The tooltip of a position names the time a release there reaches.
TEST(Timeline, TooltipNamesTheSeekTarget) {
    for (uint32_t count : {10u, 60u, 500u}) {
        const TimeIndexAccess index = Index(1, count);
        for (int p = 1; p <= 100; ++p) {
            SCOPED_TRACE(std::to_string(count) + " entries, position " + std::to_string(p));
            int64_t target = -1;
            bool headerFailed = false;
            ASSERT_TRUE(TimelineSeekPosition(index, p, &target, &headerFailed));
            const std::u16string tip = TimelineTimeText(index, p);
            ASSERT_GE(tip.size(), 19u);
            // The entry the seek lands in (positions are 1000 bytes a second).
            const std::u16string reached = FormatPlayTime(static_cast<uint32_t>(1700000000 + target / 1000));
            EXPECT_EQ(tip.substr(0, 19), reached);
        }
        EXPECT_EQ(TimelineTimeText(index, 100), FormatPlayTime(1700000000 + count - 1));
        int64_t target = -1;
        bool failed = false;
        ASSERT_TRUE(TimelineSeekPosition(index, 1, &target, &failed));
        EXPECT_EQ(target, 0);
        ASSERT_TRUE(TimelineSeekPosition(index, 100, &target, &failed));
        EXPECT_EQ(target, int64_t(count - 1) * 1000);
    }
    // A position between entries names an interval with the percentage.
    EXPECT_NE(TimelineTimeText(Index(1, 10), 50).find(u" (50%)"), std::u16string::npos);
    // No index: no seek, the slider goes back, an empty tip.
    TimeIndexAccess none = Index(1, 10);
    none.header = [](uint32_t*, uint32_t*) { return false; };
    int64_t target = 0;
    bool failed = false;
    EXPECT_FALSE(TimelineSeekPosition(none, 50, &target, &failed));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(TimelineTimeText(none, 50).empty());
}
