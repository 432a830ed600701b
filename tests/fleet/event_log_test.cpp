/*
 * Checks the two text logs: alarm and geofence lines in one folder per car, and the daily log in a
 * folder of its own. Alarm lines are formatted from a decoded report and then written to the car's
 * file for the day. The file's day comes from the replaceable log clock in local time, whereas the
 * time printed in an alarm line is the report's own UTC time. The fixture therefore pins the zone,
 * the clock and both folders before a line is written, and sets the clock back afterwards.
 */
#include "fleet/event_log.h"

#include "fleet/safe_text.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "record_fixture.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace fleet;
using fleet_test::Report;
namespace fs = std::filesystem;

namespace {

// The clock is handed over as a plain function, which cannot carry state, so the time it returns
// sits in this global.
std::time_t g_now = 0;
std::time_t FakeNow() { return g_now; }

std::string ReadAll(const fs::path& p) {
    // Binary mode keeps each CR LF as written. A file that does not exist reads as an empty
    // string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Local time of a fixed day in a fixed zone (TZ set by the fixture).
std::time_t Local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = y - 1900; tm.tm_mon = mo - 1; tm.tm_mday = d;
    tm.tm_hour = h; tm.tm_min = mi; tm.tm_sec = s; tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class EventLogTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // In this notation the sign is reversed: JST-9 is nine hours ahead of UTC. It has to be
        // set before Local runs, because mktime uses the zone.
        setenv("TZ", "JST-9", 1);  // a zone far from UTC, no tz database needed
        tzset();
        dir = fixtures::TempDir("fleet-log");
        ASSERT_FALSE(dir.empty());
        g_now = Local(2024, 3, 9, 14, 3, 27);
        SetLogClock(FakeNow);
        SetEventLogRoot((dir / "event").string().c_str());
        SetDailyLogDir((dir / "log").string().c_str());
        // Only the daily folder is made here; the event folder is left for the writer to create.
        fs::create_directories(dir / "log");
        fleet_test::UseTestSettings(true);
    }
    void TearDown() override {
        SetLogClock(nullptr);
        // The read handle outlives a test, so it is closed before its folder is deleted.
        CloseDailyLogRead();
        fs::remove_all(dir);
    }
};

Report Dvr() {
    Report r;
    r.CarId("BUS01").Mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}).Time(8 * 3600 + 15 * 60 + 2);
    return r;
}

TEST(AlarmLine, WordsFollowFlagsAndStatusWord) {
    const std::string head = "08:15:02 [00-1A-2B-3C-4D-5E]";
    struct Case {
        const char* what;
        uint32_t flags;
        std::vector<uint32_t> words;
        std::string tail;
    };
    // Words are taken in order of the flags that are set, without gaps for missing groups: flags
    // 0x5 have no VLOSS word, so the second word is RELAY, and 0x4 gives RELAY3. The low twelve
    // bits of the status word each have a name, and 0x801 sets the first and the last. The channel
    // bits above them count only with flag 0x400.
    const Case cases[] = {
        {"bit order numbered from 1", 0x1, {0x80000001u}, ", ALARM1, ALARM32"},
        {"status words follow the word, not the flag", 0x10, {0x801}, ", G-sensor X, DOOR OPEN"},
        {"12V unknown channel", 0x400, {0}, ", 12V Short Unknown Channel"},
        {"12V channel 2", 0x400, {1u << 13}, ", 12V Short2"},
        {"relay word right after alarm word", 0x5, {0x1, 0x4}, ", ALARM1, RELAY3"},
        {"example line", 0x102, {0x4, 0x100}, ", VLOSS3, HDD ERROR"},
        {"status bits without the 12V flag", 0x20, {0xFFF | (0xFFu << 12)},
         ", G-sensor X, G-sensor Y, G-sensor Z, Car speed, Time adjust forward, "
         "Time adjust backward, Over heat, RECORD, HDD ERROR, SD ERROR, FAN ERROR, DOOR OPEN"},
        {"announced word missing", 0x3, {0x1}, ", ALARM1"},
    };
    for (const auto& c : cases) {
        Report r = Dvr().Events(c.flags, c.words);
        EXPECT_EQ(FormatAlarmLine(r.Decoded()), head + c.tail) << c.what;
    }
    // Report time is UTC of the signed 32-bit value, whatever the zone.
    setenv("TZ", "JST-9", 1);
    tzset();
    Report one = Dvr().Time(3600).Events(0x1, {1});
    EXPECT_EQ(FormatAlarmLine(one.Decoded()).substr(0, 8), "01:00:00");
    Report before1970 = Dvr().Time(-1).Events(0x1, {1});
    EXPECT_EQ(FormatAlarmLine(before1970.Decoded()).substr(0, 8), "23:59:59");
    Report last = Dvr().Time(INT32_MAX).Events(0x1, {1});
    EXPECT_EQ(FormatAlarmLine(last.Decoded()).substr(0, 8), "03:14:07");
    Report first = Dvr().Time(INT32_MIN).Events(0x1, {1});
    EXPECT_EQ(FormatAlarmLine(first.Decoded()).substr(0, 8), "20:45:52");
}

TEST(AlarmLine, FullWordsStopBefore512Bytes) {
    // The head takes 28 bytes, ALARM1 to ALARM32 take 279, and VLOSS1 to VLOSS23 take 198, which
    // makes 505, or 507 with the ending. VLOSS24 would need nine more and reach 516, so the line
    // stops at a whole word.
    Report r = Dvr().Events(0xF, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    const std::string line = FormatAlarmLine(r.Decoded()) + ".\n";
    EXPECT_LT(line.size(), 512u);
    EXPECT_GT(line.size(), 500u);  // filled, not stopped early
    EXPECT_NE(line.find(", ALARM1,"), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 11), ", VLOSS23.\n");
    EXPECT_EQ(line.find("RELAY"), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 2), ".\n");
}

TEST_F(EventLogTest, AlarmLineLandsInCarFolderWithCrLf) {
    Report r = Dvr().Events(0x102, {0x4, 0x100});
    WriteAlarmEventLog(r.Decoded());
    const fs::path file = dir / "event" / "BUS01" / "2024-03-09.log";
    EXPECT_EQ(ReadAll(file), "08:15:02 [00-1A-2B-3C-4D-5E], VLOSS3, HDD ERROR.\r\n");

    std::tm utc{};
    utc.tm_hour = 23; utc.tm_min = 1; utc.tm_sec = 2;
    // The second line is appended to the same file, and the MAC text is written as passed, here in
    // lower case.
    WriteGeofenceEventLog("BUS01", utc, "00-1a-2b-3c-4d-5e");
    EXPECT_EQ(ReadAll(file), "08:15:02 [00-1A-2B-3C-4D-5E], VLOSS3, HDD ERROR.\r\n"
                             "23:01:02 [00-1a-2b-3c-4d-5e], Geofence.\r\n");
}

// The folder is made when a line finds it missing, also when it went away
// after the car's first line (an operator cleared the event folder).
TEST_F(EventLogTest, RemovedCarFolderIsMadeAgain) {
    Report r = Dvr().Events(0x102, {0x4, 0x100});
    WriteAlarmEventLog(r.Decoded());
    fs::remove_all(dir / "event");
    WriteAlarmEventLog(r.Decoded());
    std::tm utc{};
    utc.tm_hour = 23;
    utc.tm_min = 1;
    utc.tm_sec = 2;
    // This time only the car's folder goes, so the file read below holds just the two lines
    // written afterwards.
    fs::remove_all(dir / "event" / "BUS01");
    WriteGeofenceEventLog("BUS01", utc, "00-1a-2b-3c-4d-5e");
    WriteAlarmEventLog(r.Decoded());
    EXPECT_EQ(
        ReadAll(dir / "event" / "BUS01" / "2024-03-09.log"),
        "23:01:02 [00-1a-2b-3c-4d-5e], Geofence.\r\n08:15:02 [00-1A-2B-3C-4D-5E], VLOSS3, HDD ERROR.\r\n");
}

TEST_F(EventLogTest, CarIdsAndTextsNeverChoosePathsOrAddLines) {
    struct Case {
        const char* id;
        const char* folder;
    };
    // Separators and control characters become underscores, which leaves a single folder name
    // below the root. Dots may stay inside a longer name, but ".." as a whole becomes "__", and an
    // empty id gets "_" so that it still has a folder.
    const Case cases[] = {{"../../etc", ".._.._etc"}, {"..", "__"}, {"a/b\\c", "a_b_c"},
                          {"x\ny", "x_y"}, {"", "_"}};
    for (const auto& c : cases) {
        char path[kLogPathSize];
        ASSERT_TRUE(MakeEventLogPath(c.id, path)) << c.id;
        EXPECT_EQ(fs::path(path), dir / "event" / c.folder / "2024-03-09.log") << c.id;
    }
    std::tm utc{};
    // CR and LF each turn into a question mark, so text supplied by a device cannot start a line
    // of its own.
    WriteGeofenceEventLog("BUS02", utc, "aa\r\n00:00:00 [forged], Geofence.");
    const std::string text = ReadAll(dir / "event" / "BUS02" / "2024-03-09.log");
    EXPECT_EQ(text, "00:00:00 [aa??00:00:00 [forged], Geofence.], Geofence.\r\n");

    WriteDailyLog(platform::U16("login\r\n14:00:00 [Server]: forged"));
    EXPECT_EQ(ReadAll(dir / "log" / "2024-03-09.log"),
              "14:03:27 [Server]: login??14:00:00 [Server]: forged\r\n");
}

TEST_F(EventLogTest, DailyLinesTagDayFilesAndFit) {
    g_now = Local(2024, 3, 9, 23, 59, 59);
    WriteDailyLog(platform::U16("start upload dvr ini file"));
    // One second later it is the next local day, so the line goes to a new file; the changed
    // setting alone switches the tag to Client.
    g_now += 1;
    fleet_test::UseTestSettings(false);
    WriteDailyLog(platform::U16("LOGIN_OK: 1(2)"));
    EXPECT_EQ(ReadAll(dir / "log" / "2024-03-09.log"),
              "23:59:59 [Server]: start upload dvr ini file\r\n");
    EXPECT_EQ(ReadAll(dir / "log" / "2024-03-10.log"), "00:00:00 [Client]: LOGIN_OK: 1(2)\r\n");

    // A long text is cut so the line with its "\n" is at most 319 bytes,
    // never inside a character.
    std::tm tm{};
    const std::string longAscii(400, 'a');
    // The time and tag take 19 bytes and the line ending one, which leaves 299 of the 319 for
    // text.
    EXPECT_EQ(FormatDailyLine(tm, true, longAscii).size() + 1, kDailyLineMax);
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xE4\xB8\xAD";  // U+4E2D
    const std::string cut = FormatDailyLine(tm, true, wide);
    EXPECT_LE(cut.size() + 1, kDailyLineMax);
    // At three bytes a character at most 99 fit into those 299 bytes. The remainder check shows
    // that the cut falls between characters, and the round trip below would alter a broken one.
    EXPECT_EQ((cut.size() - 19) % 3, 0u);
    EXPECT_EQ(platform::U16ToUtf8(platform::Utf8ToU16(cut)), cut);
    EXPECT_EQ(FormatDailyLine(tm, true, "x"), "00:00:00 [Server]: x");
}

TEST_F(EventLogTest, EmptyFoldersMeanProgramFolderAndViewerReads) {
    const std::string old = platform::ProgramFolder();
    platform::SetProgramFolder(dir.string());
    // With no folders set both logs fall back to the program folder: event lines still go into a
    // folder per car, daily lines directly into it.
    SetEventLogRoot("");
    SetDailyLogDir("");
    char buf[kLogPathSize];
    ASSERT_TRUE(GetEventLogRoot(buf));
    EXPECT_EQ(std::string(buf), dir.string());
    EXPECT_FALSE(GetEventLogRoot(nullptr));
    Report r = Dvr().Events(0x1, {1});
    WriteAlarmEventLog(r.Decoded());
    EXPECT_TRUE(fs::exists(dir / "BUS01" / "2024-03-09.log"));
    WriteDailyLog(platform::U16("close"));
    EXPECT_TRUE(fs::exists(dir / "2024-03-09.log"));

    ASSERT_TRUE(OpenDailyLogForRead("2024-03-09"));
    EXPECT_FALSE(OpenDailyLogForRead("2024-03-09"));  // one handle only
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, DailyLogReadHandle()), nullptr);
    // Comparing 24 characters leaves out the line ending.
    EXPECT_EQ(std::string(line).substr(0, 24), "14:03:27 [Server]: close");
    CloseDailyLogRead();
    EXPECT_FALSE(OpenDailyLogForRead("1999-01-01"));
    platform::SetProgramFolder(old);
}

TEST_F(EventLogTest, UncreatableFolderDropsTheLine) {
    fs::path blocker = dir / "blocked";
    std::ofstream(blocker) << "file, not folder";
    // A regular file stands where the root should be, so no folder can be created below it and the
    // path call fails.
    SetEventLogRoot(blocker.string().c_str());
    char path[kLogPathSize];
    EXPECT_FALSE(MakeEventLogPath("BUS01", path));
    Report r = Dvr().Events(0x1, {1});
    WriteAlarmEventLog(r.Decoded()); // no crash, nothing written
    EXPECT_TRUE(fs::is_regular_file(blocker));
    // A null id is refused, unlike an empty one, which maps to "_".
    EXPECT_FALSE(MakeEventLogPath(nullptr, path));
    // A root near the limit leaves no room for the file name.
    SetEventLogRoot((dir.string() + "/" + std::string(240, 'r')).c_str());
    EXPECT_FALSE(MakeEventLogPath("BUS01", path));
}

}  // namespace
