// The program end to end: a server started from its program folder, a
// simulated DVR with a group account of GroupIdMgr.ini logging in and
// reporting, and a client-mode program (a second process with a folder and
// lock of its own) logging in to that server. Both show the car online in
// their car lists; the server keeps it in CarList.ini when it closes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_folder.h"
#include "tools/sim/dvr_sim.h"

using namespace spinetest;

namespace {

const char kGroups[] =
    "[GISGroup]\r\nGroupNum=2\r\n"
    "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n"
    "[GISGID_1]\r\nGroupName=west\r\nGisID=4\r\nGisACC=accWest\r\nGisPW=pwWest\r\n";

void WriteGroups(const ProgramFolder& f) {
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
}

struct Row {
    std::string name;
    int state = -1;
};

std::vector<Row> Rows(const std::string& dump) {
    std::vector<Row> rows;
    for (const std::string& line : ReadLines(dump)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        rows.push_back({line.substr(0, tab), std::atoi(line.c_str() + tab + 1)});
    }
    return rows;
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The DVR simulator's command lines of the README's "Try it", as they stand
// there (the program path and the trailing "&" taken off).
std::vector<std::vector<std::string>> ReadmeSimulatorLines() {
    std::vector<std::vector<std::string>> out;
    const std::string program = "build-program/bin/qp_dvr_sim";
    bool inTryIt = false;
    for (const std::string& line : ReadLines(std::string(QP_SOURCE_DIR) + "/README.md")) {
        if (line.rfind("## ", 0) == 0) inTryIt = line == "## Try it";
        if (!inTryIt) continue;
        const auto at = line.find(program + " ");
        if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        std::istringstream words(line.substr(at + program.size()));
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            if (w != "&") args.push_back(w);
        out.push_back(args);
    }
    return out;
}

// Runs the simulator with args, its output into a file; its exit status
// (-1 when it did not end in time).
int RunSimulator(const std::vector<std::string>& args, const std::string& output) {
    const std::string exe = std::string(QP_BIN_DIR) + "/qp_dvr_sim";
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid > 0 ? WaitExit(pid, 60000) : -1;
}

qpsim::DvrConfig Dvr(const std::string& id, uint8_t last, const std::string& account, const std::string& password) {
    qpsim::DvrConfig c;
    c.carId = id;
    c.mac[5] = last;
    c.account = account;
    c.password = password;
    return c;
}

}  // namespace

TEST(SpineEndToEnd, DvrOnlineInServerAndClientCarLists) {
    ProgramFolder server = MakeProgramFolder("e2e-server", 0);
    WriteGroups(server);
    ProgramFolder client = MakeProgramFolder("e2e-client", 1);
    {
        const std::string ini = client.folder + "/config/AppConfig.ini";
        std::string text = ReadFile(ini);
        const std::string at = "ServerIp=127.0.0.1\r\n";
        text.insert(text.find(at) + at.size(), "UserName=accEast\r\nPassWord=pwEast\r\n");
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
    }
    const std::string serverRows = server.root + "/rows.txt", clientRows = client.root + "/rows.txt";

    // The server runs until it is told to end with SIGTERM.
    pid_t serverPid = Start(server, 600000, {{"QP_CAR_LIST_DUMP", serverRows}});
    ASSERT_TRUE(WaitForPort(1200, 30000));

    // A DVR with another group's password is refused; the right one gets in
    // and reports every half second.
    qpsim::DvrSim wrong(Dvr("VAN07", 7, "accEast", "pwWest"));
    EXPECT_EQ(wrong.Login(), linkproto::ACK_LOGIN_REFUSED);
    wrong.Close();
    qpsim::DvrSim dvr(Dvr("VAN07", 7, "accEast", "pwEast"));
    dvr.SetPosition("12115.0000E", "2430.0000N", 40);
    ASSERT_EQ(dvr.Login(), linkproto::ACK_OK);
    dvr.StartReporting(500, 0);

    // The client logs in with the group's account and follows its cars.
    const std::string picture = client.root + "/client.png";
    pid_t clientPid = Start(client, 8000, {{"QP_CAR_LIST_DUMP", clientRows}, {"QP_SCREENSHOT", picture}});
    EXPECT_EQ(WaitExit(clientPid, 30000), 0);
    // Headless, the window's picture was written as it closed.
    EXPECT_EQ(ReadFile(picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const auto clientList = Rows(clientRows);
    ASSERT_EQ(clientList.size(), 1u);
    EXPECT_EQ(clientList[0].name, "VAN07");
    EXPECT_EQ(clientList[0].state, 1);
    const auto clientLog = DailyLogLines(client);
    EXPECT_TRUE(AnyLineHas(clientLog, "LOGIN_OK")) << ReadFile(clientRows);
    EXPECT_FALSE(AnyLineHas(clientLog, "Can't connect to server"));

    ASSERT_EQ(::kill(serverPid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(serverPid, 30000), 0);
    dvr.StopReporting();
    dvr.Close();
    const auto serverList = Rows(serverRows);
    ASSERT_EQ(serverList.size(), 1u);
    EXPECT_EQ(serverList[0].name, "VAN07");
    EXPECT_EQ(serverList[0].state, 1);
    const auto serverLog = DailyLogLines(server);
    EXPECT_TRUE(AnyLineHas(serverLog, "dvr login, refused"));
    EXPECT_TRUE(AnyLineHas(serverLog, "dvr login, accepted, carid:VAN07"));
    EXPECT_TRUE(AnyLineHas(serverLog, "client login, accepted, user:accEast"));
    // The server without database keeps the car in CarList.ini.
    const std::string carList = ReadFile(server.folder + "/config/CarList.ini");
    EXPECT_NE(carList.find("CarID_0=VAN07"), std::string::npos) << carList;
    EXPECT_NE(carList.find("CarNum=1"), std::string::npos) << carList;
    EXPECT_NE(carList.find("CarIP_0=127.0.0.1"), std::string::npos) << carList;
    // ... with the position it last reported, saved as the server closed.
    EXPECT_NE(carList.find("CarLatitude_0=24.5"), std::string::npos) << carList;
    EXPECT_NE(carList.find("Carlongitude_0=121.25"), std::string::npos) << carList;
    EXPECT_TRUE(AnyLineHas(serverLog, "application closed."));
    // Neither program showed a box beyond the server's push start-up.
    EXPECT_TRUE(ReadLines(client.boxLog).empty());
}

// The README's "Try it" with its own sample group account: the two demo DVRs
// it starts stand at two places (two markers on the map, two positions kept
// in CarList.ini), and each says only when it starts and ends reporting
// unless asked for a line per report.
TEST(SpineEndToEnd, TryItDemoCarsStandApartAndReportQuietly) {
    ProgramFolder server = MakeProgramFolder("tryit", 0);
    std::filesystem::copy_file(std::string(QP_SOURCE_DIR) + "/config/usr/GroupIdMgr.ini",
                               server.folder + "/config/usr/GroupIdMgr.ini");
    pid_t serverPid = Start(server, 600000);
    ASSERT_TRUE(WaitForPort(1200, 30000));

    const auto lines = ReadmeSimulatorLines();
    ASSERT_EQ(lines.size(), 2u) << "the README starts two DVRs";
    // An hour of reports becomes a few, close together.
    const auto shortened = [](std::vector<std::string> args, bool verbose) {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--count") args[i + 1] = "3";
        args.insert(args.end(), {"--interval", "200"});
        if (verbose) args.push_back("--verbose");
        return args;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string out = server.root + "/sim" + std::to_string(i) + ".txt";
        ASSERT_EQ(RunSimulator(shortened(lines[i], false), out), 0) << ReadFile(out);
        const auto said = ReadLines(out);
        EXPECT_TRUE(AnyLineHas(said, "login: 0x00000001 (accepted)")) << ReadFile(out);
        EXPECT_TRUE(AnyLineHas(said, "status reports sent: 3")) << ReadFile(out);
        EXPECT_FALSE(AnyLineHas(said, "status 1 sent")) << ReadFile(out);
        EXPECT_LE(said.size(), 6u) << ReadFile(out);
    }
    // Asked for, each report has its line.
    const std::string verbose = server.root + "/verbose.txt";
    ASSERT_EQ(RunSimulator(shortened(lines[0], true), verbose), 0) << ReadFile(verbose);
    for (const char* line : {"status 1 sent", "status 2 sent", "status 3 sent"})
        EXPECT_TRUE(AnyLineHas(ReadLines(verbose), line)) << ReadFile(verbose);
    // A position the DVR could not send is refused before it logs in.
    auto badPlace = lines[1];
    for (size_t i = 0; i + 1 < badPlace.size(); ++i)
        if (badPlace[i] == "--lat") badPlace[i + 1] = "25.03N";
    const std::string refused = server.root + "/refused.txt";
    EXPECT_EQ(RunSimulator(badPlace, refused), 2);
    EXPECT_NE(ReadFile(refused).find("bad position"), std::string::npos) << ReadFile(refused);

    ASSERT_EQ(::kill(serverPid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(serverPid, 30000), 0);
    // The server kept both cars with the places they last reported.
    std::map<std::string, std::string> keys;
    for (const auto& l : ReadLines(server.folder + "/config/CarList.ini"))
        if (const auto eq = l.find('='); eq != std::string::npos) keys[l.substr(0, eq)] = l.substr(eq + 1);
    ASSERT_EQ(keys["CarNum"], "2") << ReadFile(server.folder + "/config/CarList.ini");
    const std::string first = keys["CarLatitude_0"] + "," + keys["Carlongitude_0"];
    const std::string second = keys["CarLatitude_1"] + "," + keys["Carlongitude_1"];
    EXPECT_NE(keys["CarLatitude_0"], "");
    EXPECT_NE(first, second) << "both demo cars stand at " << first;
}
