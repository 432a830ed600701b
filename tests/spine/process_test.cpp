// The program as a process: start and close in both run modes, the
// one-instance rule, a missing library, and the operation log lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "program_folder.h"

using namespace spinetest;


TEST(SpineProcess, ServerStartsListensAndClosesInOrder) {
    ProgramFolder f = MakeProgramFolder("server", 0);
    pid_t pid = Start(f, 4000);
    // The link server, the clip server and the presence socket listen.
    ASSERT_TRUE(WaitForPort(1200, 4000));
    EXPECT_TRUE(Connect(2210));
    std::string answer;
    EXPECT_TRUE(Connect(2000, "SCK_EXIST", &answer));
    EXPECT_EQ(answer.substr(0, 6), "NVR_OK");
    EXPECT_EQ(WaitExit(pid, 20000), 0);
    // Everything was closed with the program.
    EXPECT_FALSE(Connect(1200));
    EXPECT_FALSE(Connect(2210));

    auto lines = DailyLogLines(f);
    ASSERT_EQ(lines.size(), 2u);
    // The opening line ends right after its text: no operator name is known.
    EXPECT_EQ(lines[0].substr(8), " [Server]: application opened, user:");
    EXPECT_EQ(lines[1].substr(8), " [Server]: application closed.");
    // A fresh folder has no push certificate: only that box is shown.
    EXPECT_EQ(ReadLines(f.boxLog), std::vector<std::string>{"APNs server initialize fail"});
}

TEST(SpineProcess, ClientStartsWithoutServerSideAndCloses) {
    ProgramFolder f = MakeProgramFolder("client", 1);
    pid_t pid = Start(f, 1500);
    EXPECT_EQ(WaitExit(pid, 20000), 0);
    // The login loop tried the (absent) server once in between.
    auto lines = DailyLogLines(f);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("application opened, user:"), std::string::npos);
    EXPECT_EQ(lines[1].substr(8), " [Client]: Can't connect to server. WSockError: 111");
    EXPECT_NE(lines[2].find("application closed."), std::string::npos);
    // No push start-up in a client: no box at all.
    EXPECT_TRUE(ReadLines(f.boxLog).empty());
}

TEST(SpineProcess, SecondInstanceEndsSilently) {
    ProgramFolder f = MakeProgramFolder("twice", 1);
    pid_t first = Start(f, 6000);
    ASSERT_TRUE(WaitForPort(2000, 5000));
    pid_t second = Start(f, 100);
    EXPECT_EQ(WaitExit(second, 5000), 0);
    // The first one runs on, undisturbed, and is the only one that logged.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
    EXPECT_TRUE(Connect(2000));
    EXPECT_EQ(WaitExit(first, 20000), 0);
    int opened = 0;
    for (const auto& line : DailyLogLines(f)) opened += line.find("application opened") != std::string::npos;
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(ReadLines(f.boxLog).empty());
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
