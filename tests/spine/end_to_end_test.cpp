// The program end to end: a server started from its program folder, a
// simulated DVR with a group account of GroupIdMgr.ini logging in and
// reporting, and a client-mode program (a second process with a folder and
// lock of its own) logging in to that server. Both show the car online in
// their car lists; the server keeps it in CarList.ini when it closes.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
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
