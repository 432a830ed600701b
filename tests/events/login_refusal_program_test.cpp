// The server program, in a process of its own, against peers that log in
// and out with wrong or borrowed credentials: what its operation log takes
// from them, and which phone registrations a logout may remove.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linkproto/protocol.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/client_sims.h"

using namespace spinetest;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 30000;

// A server program with two groups, east and west, each with one account.
// env: settings of its environment.
struct Server {
    ProgramFolder f;
    pid_t pid = -1;

    explicit Server(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env = {})
        : f(MakeProgramFolder(name, 0)) {
        std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary)
            << "[GISGroup]\r\nGroupNum=2\r\n"
               "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n"
               "[GISGID_1]\r\nGroupName=west\r\nGisID=4\r\nGisACC=accWest\r\nGisPW=pwWest\r\n";
        pid = Start(f, 240000, env);
    }
    // Ends the program as a termination signal does; its exit status.
    int Stop() {
        ::kill(pid, SIGTERM);
        return WaitExit(pid, kWaitMs);
    }
    size_t LogBytes() const {
        size_t n = 0;
        for (const auto& line : DailyLogLines(f)) n += line.size() + 2;
        return n;
    }
};

bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The refusals the log holds: written one by one, and counted in the lines
// that stand for those not written one by one.
struct Refusals {
    int lines = 0;
    long counted = 0;
};
Refusals LoggedRefusals(const Server& s) {
    Refusals r;
    const std::string counted = "login refused ";
    for (const auto& line : DailyLogLines(s.f)) {
        if (line.find("client login, refused") != std::string::npos) ++r.lines;
        const size_t at = line.find(counted);
        if (at != std::string::npos)
            r.counted += std::strtol(line.c_str() + at + counted.size(), nullptr, 10);
    }
    return r;
}

// One link sending 100,000 wrong logins is closed at its third; then links
// of one address that each try three times are logged a few a window, the
// rest counted in one line per window.
TEST(LoginRefusalProgram, RefusalsOfOneAddressAreCountedNotWrittenEach) {
    // Only refusals close the links here, not the login time-out.
    Server s("refusals", {{"QP_REFUSAL_LOG_WINDOW_MS", "3000"}, {"QP_LOGIN_TIMEOUT_MS", "600000"}});
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kWaitMs));

    const linkproto::pckLogIn wrong = linkproto::MakeClientLogin(false, "accEast", "guess");
    {
        qpsim::PcClientSim burst("127.0.0.1", linkproto::kLoginPort);
        ASSERT_TRUE(burst.Connect("127.0.0.1", linkproto::kLoginPort));
        burst.KeepHistory(false);
        int sent = 0;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (sent < 100000 && burst.Connected() && std::chrono::steady_clock::now() < end) {
            if (burst.SendRecord(wrong))
                ++sent;
            else
                std::this_thread::sleep_for(1ms); // its queue is full
        }
        EXPECT_TRUE(burst.WaitClosed(std::chrono::milliseconds(kWaitMs))) << sent << " logins sent";
    }
    EXPECT_LE(LoggedRefusals(s).lines, 3);
    EXPECT_LT(s.LogBytes(), size_t(64) << 10);

    // 200 links, three wrong logins each; the third closes the link.
    constexpr int kLinks = 200;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kLinks; ++i) {
        qpsim::PcClientSim c("127.0.0.1", linkproto::kLoginPort);
        for (int t = 0; t < 3; ++t) ASSERT_EQ(c.Login("accEast", "guess"), linkproto::ACK_LOGIN_REFUSED) << i;
        ASSERT_TRUE(c.WaitClosed(std::chrono::milliseconds(kWaitMs))) << i;
    }
    // Every refusal is in the log, written or counted, once the windows
    // have passed.
    const long total = 3 + 3L * kLinks;
    EXPECT_TRUE(WaitFor([&] {
        const Refusals r = LoggedRefusals(s);
        return r.lines + r.counted >= total;
    }));
    const Refusals r = LoggedRefusals(s);
    EXPECT_EQ(r.lines + r.counted, total);
    // At most five a window of 3 s (however slowly the links came), and the
    // three of the burst.
    const auto took = std::chrono::steady_clock::now() - began;
    const long windows = long(took / std::chrono::milliseconds(3000)) + 2;
    EXPECT_LE(r.lines, 3 + 5 * windows) << "of " << total;
    EXPECT_LT(r.lines, total / 4);
    // A good login is still taken and logged.
    qpsim::PcClientSim good("127.0.0.1", linkproto::kLoginPort);
    EXPECT_EQ(good.Login("accEast", "pwEast"), linkproto::ACK_OK);
    EXPECT_LT(s.LogBytes(), size_t(64) << 10);
    EXPECT_EQ(s.Stop(), 0);
}

bool HasToken(const Server& s, const std::string& token) {
    return ReadFile(s.f.folder + "/config/GCMregID.ini").find(token) != std::string::npos;
}

// A phone's registration goes only with a logout whose account and password
// are those of the group it was registered under; every other logout is
// refused and leaves it.
TEST(LoginRefusalProgram, ALogoutRemovesARegistrationOnlyWithItsGroupsAccount) {
    Server s("logout");
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kWaitMs));
    const std::string token = "eastPhoneToken-0123456789";
    qpsim::PhoneSim phone("127.0.0.1", linkproto::kLoginPort);
    qpsim::PhoneSim::Registration reg;
    reg.token = token;
    ASSERT_EQ(phone.Login("accEast", "pwEast", reg), linkproto::ACK_OK);
    // The file is written off the login's path, soon after.
    ASSERT_TRUE(WaitFor([&] { return HasToken(s, token); }));

    struct Case {
        const char *account, *password;
        uint32_t ack;
    };
    const std::vector<Case> cases = {
        {"madeup", "x", linkproto::ACK_LOGOUT_REFUSED},       // no such account
        {"accEast", "guess", linkproto::ACK_LOGOUT_REFUSED},  // wrong password
        {"accWest", "pwWest", linkproto::ACK_LOGOUT_REFUSED}, // another group's account
        {"accEast", "pwEast", linkproto::ACK_OK},
    };
    for (const Case& c : cases) {
        // A link that never logged in.
        qpsim::PhoneSim stranger("127.0.0.1", linkproto::kLoginPort);
        ASSERT_TRUE(stranger.Connect("127.0.0.1", linkproto::kLoginPort));
        ASSERT_TRUE(stranger.Send(linkproto::MakeAppLogin(true, c.account, c.password, token, 2, 0x7FF, 0)));
        EXPECT_EQ(stranger.WaitAck(std::chrono::milliseconds(kWaitMs), linkproto::Tag::kLogout), c.ack)
            << c.account;
        if (c.ack == linkproto::ACK_OK)
            EXPECT_TRUE(WaitFor([&] { return !HasToken(s, token); })) << c.account;
        else
            EXPECT_TRUE(HasToken(s, token)) << c.account;
    }
    EXPECT_EQ(s.Stop(), 0);
}

} // namespace
