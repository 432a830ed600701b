// The program as a process: start and close in both run modes, the
// one-instance rule, a missing library, and the operation log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_folder.h"

using namespace spinetest;

namespace {

pid_t Start(const ProgramFolder& f, int exitAfterMs) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", f.runtime.c_str(), 1);
        ::setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
        ::setenv("QP_EXIT_AFTER_START_MS", std::to_string(exitAfterMs).c_str(), 1);
        const std::string exe = f.folder + "/QuorvelPlayer";
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Exit status, or -1 when the process did not end in time (it is killed).
int WaitExit(pid_t pid, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Connects to a loopback port and optionally exchanges one block.
bool Connect(uint16_t port, const std::string& send = {}, std::string* answer = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && !send.empty()) {
        ok = ::send(fd, send.data(), send.size(), 0) == static_cast<ssize_t>(send.size());
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64] = {};
        ssize_t n = ok ? ::recv(fd, buf, sizeof buf - 1, 0) : -1;
        if (answer && n > 0) answer->assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool WaitForPort(uint16_t port, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Connect(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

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
