// The program as a process: start and close in both run modes, the
// one-instance rule, a missing library, and the operation log lines.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "program_folder.h"
#include "tests/fixtures/xvfb.h"
#include "tools/sim/dvr_sim.h"

using namespace spinetest;

namespace {

// A program's start, up to its ports and its first box: with Qt WebEngine
// loading the map page it takes seconds, under ThreadSanitizer on a busy
// machine a minute or more. The waits end as soon as it has started.
constexpr int kStartMs = 180000;

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        ::usleep(50000);
    }
    return true;
}

std::string StartLine(const std::string& out) {
    for (const auto& l : ReadLines(out))
        if (l.rfind("QuorvelPlayer started: ", 0) == 0) return l;
    return {};
}

bool LogHas(const ProgramFolder& f, const std::string& text) {
    for (const auto& line : DailyLogLines(f))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The names of the top-level windows of an X display ("(has no name)" and
// the like left out), from xwininfo.
std::string WindowNames(const std::string& display) {
    std::string names;
    const std::string command = "DISPLAY=" + display + " xwininfo -root -tree 2>&1";
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) names += line;
        ::pclose(p);
    }
    return names;
}

const char kDemoGroup[] =
    "[GISGroup]\r\nGroupNum=1\r\n"
    "[GISGID_0]\r\nGroupName=demo\r\nGisID=1\r\nGisACC=demo\r\nGisPW=demo1234\r\n";

} // namespace

TEST(SpineProcess, ServerStartsListensAndClosesInOrder) {
    ProgramFolder f = MakeProgramFolder("server", 0);
    // Files with passwords left readable by others (written by hand or by
    // an older program) are made private as the program starts.
    const std::vector<std::string> secrets = {f.folder + "/config/AppConfig.ini",
                                              f.folder + "/config/usr/GroupIdMgr.ini",
                                              f.folder + "/config/usr/client.usr"};
    std::ofstream(secrets[1]) << "[GISGroup]\r\nGroupNum=0\r\n";
    std::ofstream(secrets[2]) << "";
    for (const auto& path : secrets) ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
    // It runs until told to close, so a slow start cannot close it before
    // its ports are seen.
    pid_t pid = Start(f, 600000);
    // The link server, the clip server and the presence socket listen.
    ASSERT_TRUE(WaitForPort(1200, kStartMs));
    EXPECT_TRUE(WaitForPort(2210, 30000));
    EXPECT_TRUE(WaitForPort(2000, 30000));
    std::string answer;
    EXPECT_TRUE(Connect(2000, "SCK_EXIST", &answer));
    EXPECT_EQ(answer.substr(0, 6), "NVR_OK");
    // A fresh folder has no push certificate: only that box is shown, once
    // the ports listen.
    EXPECT_TRUE(WaitUntil([&] { return !ReadLines(f.boxLog).empty(); }, kStartMs));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
    // Everything was closed with the program.
    EXPECT_FALSE(Connect(1200));
    EXPECT_FALSE(Connect(2210));

    auto lines = DailyLogLines(f);
    ASSERT_EQ(lines.size(), 3u);
    // The opening line ends right after its text: no operator name is known.
    EXPECT_EQ(lines[0].substr(8), " [Server]: application opened, user:");
    EXPECT_EQ(lines[1].substr(8), " [Server]: APNs server initialize fail");
    EXPECT_EQ(lines[2].substr(8), " [Server]: application closed.");
    EXPECT_EQ(ReadLines(f.boxLog), std::vector<std::string>{"APNs server initialize fail"});
    for (const auto& path : secrets) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST(SpineProcess, ClientStartsWithoutServerSideAndCloses) {
    ProgramFolder f = MakeProgramFolder("client", 1);
    pid_t pid = Start(f, 600000);
    // The login loop tries the (absent) server at once; a failed try is
    // logged when its retry count-down (ten seconds) ends. It is closed once
    // that line is there.
    const auto tried = [&] {
        for (const auto& line : DailyLogLines(f))
            if (line.find("Can't connect to server") != std::string::npos) return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tried() && std::chrono::steady_clock::now() < end) ::usleep(50000);
    ASSERT_TRUE(tried());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
    // Between opening and closing only failed tries are logged: the one
    // seen, and any later one (the close cuts its count-down short).
    auto lines = DailyLogLines(f);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines.front().find("application opened, user:"), std::string::npos);
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(8), " [Client]: Can't connect to server. WSockError: 111") << i;
    EXPECT_NE(lines.back().find("application closed."), std::string::npos);
    // No push start-up in a client: no box at all.
    EXPECT_TRUE(ReadLines(f.boxLog).empty());
}

// The X display going away (its server ends) while the program runs on it,
// with a message box open over the main window: the program closes what it
// runs, says why on its terminal and ends with a failure code, instead of
// aborting in the destructors of the exit Qt makes then.
TEST(SpineProcess, LostDisplayClosesInOrder) {
    fixtures::Xvfb xvfb;
    if (!xvfb.Start()) GTEST_SKIP() << xvfb.Missing();
    ProgramFolder f = MakeProgramFolder("display", 0);
    const std::string out = f.root + "/out.txt";
    pid_t pid = Start(f, 600000, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", xvfb.Display()}}, out);
    // The push start-up has run and its box waits for a person (on a
    // display it is shown, not only noted): the push send thread runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (ReadLines(f.boxLog).empty() && std::chrono::steady_clock::now() < end) ::usleep(50000);
    ASSERT_FALSE(ReadLines(f.boxLog).empty()) << ReadFile(out);
    xvfb.Stop();
    EXPECT_EQ(WaitExit(pid, 60000), 1);
    const std::string said = ReadFile(out);
    EXPECT_NE(said.find("QuorvelPlayer: the connection to the display was lost; the program closes."),
              std::string::npos) << said;
    EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
    const auto lines = DailyLogLines(f);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("application closed."), std::string::npos) << lines.back();
}

TEST(SpineProcess, SecondInstanceSaysWhichLockHoldsIt) {
    ProgramFolder f = MakeProgramFolder("twice", 1);
    // The first runs until told to close, however long the second takes.
    pid_t first = Start(f, 600000);
    ASSERT_TRUE(WaitForPort(2000, kStartMs));
    const std::string out = f.root + "/second.out";
    pid_t second = Start(f, 100, {}, out);
    // Refused: it ends with a failure status, as a script starting it must see.
    EXPECT_EQ(WaitExit(second, 15000), 1);
    // It names the lock (in the user's own lock folder) and who holds it.
    const std::string said = ReadFile(out);
    EXPECT_NE(said.find("another instance (process " + std::to_string(first) + ")"), std::string::npos) << said;
    EXPECT_NE(said.find("holds the lock " + f.runtime + "/Zev.QuorvelPlayer.Network.3.0."), std::string::npos)
        << said;
    // The first one runs on, undisturbed, and is the only one that logged.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
    EXPECT_TRUE(Connect(2000));
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitExit(first, 30000), 0);
    int opened = 0;
    for (const auto& line : DailyLogLines(f)) opened += line.find("application opened") != std::string::npos;
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(ReadLines(f.boxLog).empty());
    // Neither left a lock file behind: not the one-instance lock, not the
    // write locks of the settings files.
    for (const std::string& dir : {f.runtime, f.folder}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            EXPECT_FALSE(name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) << it->path();
        }
    }
}

TEST(SpineProcess, InterruptAndTerminateCloseInOrder) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ProgramFolder f = MakeProgramFolder("signal", 0);
        const std::string out = f.root + "/out.txt";
        // No close is asked for: only the signal ends it.
        pid_t pid = Start(f, 600000, {}, out);
        ASSERT_TRUE(WaitForPort(1200, kStartMs));
        // The start-up line says what runs where.
        auto startLine = [&] {
            for (const auto& l : ReadLines(out))
                if (l.rfind("QuorvelPlayer started: ", 0) == 0) return l;
            return std::string();
        };
        ASSERT_TRUE([&] {
            for (int i = 0; i < 750 && startLine().empty(); ++i) ::usleep(20000);
            return !startLine().empty();
        }()) << ReadFile(out);
        const std::string line = startLine();
        EXPECT_NE(line.find("server with INI files"), std::string::npos) << line;
        EXPECT_NE(line.find("listening on TCP 1200-1204"), std::string::npos) << line;
        EXPECT_NE(line.find("program folder " + f.folder + ";"), std::string::npos) << line;
        EXPECT_NE(line.find("data root " + f.dataRoot + ";"), std::string::npos) << line;
        EXPECT_NE(line.find("log " + f.dataRoot + "/log/"), std::string::npos) << line;
        // The database's own debug lines stay back.
        EXPECT_EQ(ReadFile(out).find("still alive"), std::string::npos) << ReadFile(out);

        ASSERT_EQ(::kill(pid, sig), 0);
        EXPECT_EQ(WaitExit(pid, 20000), 0);
        EXPECT_FALSE(Connect(1200));
        auto lines = DailyLogLines(f);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].substr(8), " [Server]: APNs server initialize fail");
        EXPECT_EQ(lines[2].substr(8), " [Server]: application closed.");
    }
}

// On a display, without a push certificate, the push start-up's box waits
// for a person. The server does not: its start-up line comes first, and a
// DVR logs in while the box is up, untouched. The box's text is in the
// daily log.
TEST(SpineProcess, DvrLogsInWhileTheStartUpBoxWaitsForAPerson) {
    fixtures::Xvfb xvfb;
    if (!xvfb.Start()) GTEST_SKIP() << xvfb.Missing();
    ProgramFolder f = MakeProgramFolder("notice", 0);
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kDemoGroup;
    const std::string out = f.root + "/out.txt";
    pid_t pid = Start(f, 600000, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", xvfb.Display()}}, out);
    // The box is on the screen: its text was noted as it was shown, and a
    // window has the program's box title (the main window is named
    // "QuorvelPlayerDlg" before that; Qt's hidden leader window has no
    // class).
    const std::string box = "\"QuorvelPlayer\": (\"QuorvelPlayer\" \"QuorvelPlayer\")";
    ASSERT_TRUE(WaitUntil([&] { return !ReadLines(f.boxLog).empty(); }, kStartMs)) << ReadFile(out);
    ASSERT_TRUE(WaitUntil([&] { return WindowNames(xvfb.Display()).find(box) != std::string::npos; }, 15000))
        << WindowNames(xvfb.Display()) << ReadFile(out);
    EXPECT_EQ(ReadLines(f.boxLog), std::vector<std::string>{"APNs server initialize fail"});
    EXPECT_NE(StartLine(out).find("listening on TCP 1200-1204"), std::string::npos) << ReadFile(out);

    qpsim::DvrSim dvr(qpsim::CarConfig("BUS01", "demo", "demo1234"));
    uint32_t answer = 0;
    EXPECT_TRUE(WaitUntil([&] { return (answer = dvr.Login(std::chrono::seconds(5))) != 0; }, 20000));
    EXPECT_EQ(answer, linkproto::ACK_OK);
    dvr.Close();
    // Nobody has touched the box: it is still there.
    EXPECT_NE(WindowNames(xvfb.Display()).find(box), std::string::npos);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, 30000), 0);
    EXPECT_TRUE(LogHas(f, " [Server]: APNs server initialize fail"));
    EXPECT_TRUE(LogHas(f, "dvr login, accepted, carid:BUS01"));
}

// A port held by another program: the start-up line and the daily log name
// it and the listeners it keeps shut; they are tried again every few
// seconds and listen once it is free, which the log says too.
TEST(SpineProcess, HeldPortIsNamedAndTriedAgainUntilItIsFree) {
    const struct {
        uint16_t held;
        uint16_t shut; // a port of the same listeners (0: none but the held one)
        const char* notListening;
        const char* listening; // what listens meanwhile
        const char* nowListening;
    } cases[] = {
        {1201, 1200,
         "NOT listening on TCP 1200-1204 (DVRs, clients, relay): port 1201 in use (trying again every 5 s)",
         "listening on TCP 2210 (event clips); ", "now listening on TCP 1200-1204 (DVRs, clients, relay)"},
        {2210, 0, "NOT listening on TCP 2210 (event clips): port 2210 in use (trying again every 5 s)",
         "listening on TCP 1200-1204 (DVRs, clients, relay); ", "now listening on TCP 2210 (event clips)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        int held = HoldPort(c.held);
        ASSERT_GE(held, 0);
        ProgramFolder f = MakeProgramFolder("held", 0);
        const std::string out = f.root + "/out.txt";
        pid_t pid = Start(f, 600000, {}, out);
        ASSERT_TRUE(WaitUntil([&] { return !StartLine(out).empty(); }, kStartMs)) << ReadFile(out);
        const std::string line = StartLine(out);
        EXPECT_NE(line.find(std::string("; ") + c.listening + c.notListening + "; program folder"),
                  std::string::npos)
            << line;
        EXPECT_TRUE(WaitUntil([&] { return LogHas(f, std::string(" [Server]: ") + c.notListening); }, 15000));
        if (c.shut) {
            EXPECT_FALSE(Connect(c.shut));
        }

        ::close(held);
        EXPECT_TRUE(WaitForPort(c.shut ? c.shut : c.held, 30000));
        EXPECT_TRUE(WaitUntil([&] { return LogHas(f, std::string(" [Server]: ") + c.nowListening); }, 15000));
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(WaitExit(pid, 30000), 0);
        EXPECT_FALSE(Connect(c.held));
    }
}

TEST(SpineProcess, MissingLibraryShowsOnlyItsBoxAndEnds) {
    const struct {
        const char* file;
        const char* box;
    } cases[] = {
        {"libVistrel.so", "InitVistrelLib fail, please check and try again!"},
        {"libCadrillo.so", "InitzExtractLib fail, please check and try again!"},
        {"libHalcyra.so", "InitHalcyraLib fail, please check and try again!"},
        {"libSonvari.so", "InitSonvariLib fail, please check and try again!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ProgramFolder f = MakeProgramFolder("missing", 1, {c.file});
        // No close is asked for: the program must end by itself.
        pid_t pid = Start(f, 600000);
        EXPECT_EQ(WaitExit(pid, 20000), 0);
        EXPECT_EQ(ReadLines(f.boxLog), std::vector<std::string>{c.box});
        // The window never ran: only the opening line was written.
        EXPECT_EQ(DailyLogLines(f).size(), 1u);
    }
}
