// The phone registrations of a server running as a process of its own (the
// program started from a program folder of the test's), with phone and DVR
// simulators on loopback: a large stored GCMregID.ini at the start, a
// registration file that another writer keeps locked, and a push service
// that fails for every phone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/push/phone_registry.h"
#include "linkproto/protocol.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/push/phone_push_helpers.h"
#include "tests/spine/program_folder.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/dvr_sim.h"

namespace fs = std::filesystem;
using namespace spinetest;
using namespace pushtest::phones;

namespace {

// A program's start up to its ports: seconds, under a sanitizer on a busy
// machine a minute or more. The waits end as soon as it has started.
constexpr int kStartMs = 180000;
constexpr int kExitMs = 60000;

bool Until(const std::function<bool()>& done, int timeoutMs = kWait) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

const char kGroups[] =
    "[GISGroup]\r\nGroupNum=3\r\n"
    "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n"
    "[GISGID_1]\r\nGroupName=west\r\nGisID=4\r\nGisACC=accWest\r\nGisPW=pwWest\r\n"
    "[GISGID_2]\r\nGroupName=north\r\nGisID=5\r\nGisACC=accNorth\r\nGisPW=pwNorth\r\n";

// A registration token of the longest form phones send (191 characters).
std::string Token(const std::string& group, size_t i) {
    std::string t = group + "-" + std::to_string(i) + ":";
    return t + std::string(qppush::kMaxRegIdChars - t.size(), 'x');
}

struct Stored {
    std::string group, account;
    size_t count;
};

// GCMregID.ini as the server writes it: the groups' entries in turn.
void WriteRegistrations(const std::string& path, const std::vector<Stored>& groups) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    size_t total = 0;
    for (const auto& g : groups) total += g.count;
    out << "[PavGID_0]\r\nPavNum=" << total << "\r\n";
    size_t n = 0;
    for (const auto& g : groups) {
        for (size_t i = 0; i < g.count; ++i) {
            ++n;
            const std::string token = Token(g.group, i);
            out << "GroupName_" << n << "=" << g.group << "\r\nPavID_" << n << "=" << g.account << "\r\nKey_"
                << n << "=\r\nRegID_" << n << "=" << token << "\r\nRegLen_" << n << "=" << token.size()
                << "\r\nEvent_" << n << "=2047\r\nSock_" << n << "=" << 100 + n << "\r\nOStype_" << n
                << "=2\r\nTime_" << n << "=" << 1700000000 + n << "\r\n";
        }
    }
    ::chmod(path.c_str(), 0600);
}

ProgramFolder ServerFolder(const std::string& name) {
    ProgramFolder f = MakeProgramFolder(name, 0);
    std::ofstream(f.folder + "/config/usr/GroupIdMgr.ini", std::ios::binary) << kGroups;
    return f;
}

std::string RegFile(const ProgramFolder& f) {
    return f.folder + "/config/GCMregID.ini";
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The lines of a car's event logs (all days).
size_t EventLines(const ProgramFolder& f, const std::string& car) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f.dataRoot + "/event/" + car, ec))
        if (e.path().extension() == ".log") n += ReadLines(e.path().string()).size();
    return n;
}

} // namespace

// 3,000 stored registrations (every account at its bound): the ports open
// and SIGTERM closes the program within the test's waits; a re-registration
// and a new phone of a full account keep the bound, and the file written at
// the close holds the list, private.
TEST(PhoneRegistryProcess, LargeStoredFileStartsPromptlyAndStopsOnSigterm) {
    ProgramFolder f = ServerFolder("pushreg-large");
    const size_t per = qppush::kMaxPhonesPerAccount;
    const std::vector<Stored> stored = {
        {"east", "accEast", per}, {"west", "accWest", per}, {"north", "accNorth", per}};
    WriteRegistrations(RegFile(f), stored);
    const pid_t pid = Start(f, 600000, {}, f.root + "/output.txt");
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kStartMs)) << ReadFile(f.root + "/output.txt");

    // An east phone of the file logs in again; a new west phone takes the
    // place of the oldest west one.
    qpsim::PhoneSim again("127.0.0.1", linkproto::kLoginPort);
    ASSERT_EQ(again.Login("accEast", "pwEast", Reg(Token("east", 0), 2, 0x1)), linkproto::ACK_OK);
    qpsim::PhoneSim fresh("127.0.0.1", linkproto::kLoginPort);
    const std::string freshToken = Token("west", per);
    ASSERT_EQ(fresh.Login("accWest", "pwWest", Reg(freshToken, 2, 0x1)), linkproto::ACK_OK);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kExitMs), 0);

    int count = 0;
    const std::vector<FileEntry> entries = Entries(RegFile(f), &count);
    ASSERT_EQ(count, int(3 * per));
    ASSERT_EQ(entries.size(), 3 * per);
    // The file's order: the entries as stored, less the one dropped and the
    // one registered again, then those two phones as the newest.
    EXPECT_EQ(entries[0].regId, Token("east", 1));
    EXPECT_EQ(entries[per - 1].regId, Token("west", 1));
    EXPECT_EQ(entries[3 * per - 2].regId, Token("east", 0));
    EXPECT_EQ(entries[3 * per - 2].event, "1");
    EXPECT_EQ(entries[3 * per - 1].regId, freshToken);
    EXPECT_EQ(entries[3 * per - 1].group, "west");
    EXPECT_FALSE(HasToken(RegFile(f), Token("west", 0)));
    EXPECT_EQ(Mode(RegFile(f)), 0600u);
}

// While another writer holds the registration file's write lock, phone
// logins with registrations are answered, a DVR logs in and its alarms
// are taken; the file gets every registration once the lock is free.
TEST(PhoneRegistryProcess, RegistrationsNeitherWaitForTheFileNorHoldUpStatusReports) {
    ProgramFolder f = ServerFolder("pushreg-locked");
    const pid_t pid = Start(f, 600000, {}, f.root + "/output.txt");
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kStartMs)) << ReadFile(f.root + "/output.txt");

    const std::string lockPath = RegFile(f) + ".lock";
    int held = platform::AcquireLockFile(lockPath, true);
    ASSERT_GE(held, 0);
    struct Unlock {
        int& fd;
        const std::string& path;
        ~Unlock() {
            if (fd >= 0) platform::ReleaseLockFile(fd, path);
        }
    } unlock{held, lockPath};

    qpsim::PhoneSim first("127.0.0.1", linkproto::kLoginPort);
    EXPECT_EQ(first.Login("accEast", "pwEast", Reg(Token("east", 1), 2, 0x1)), linkproto::ACK_OK);
    qpsim::DvrSim car(qpsim::CarConfig("EAST1", "accEast", "pwEast"));
    ASSERT_EQ(car.Login(), linkproto::ACK_OK);
    ASSERT_TRUE(car.SendStatus(Alarm()));
    qpsim::PhoneSim second("127.0.0.1", linkproto::kLoginPort);
    EXPECT_EQ(second.Login("accWest", "pwWest", Reg(Token("west", 1), 2, 0x1)), linkproto::ACK_OK);
    ASSERT_TRUE(car.SendStatus(Alarm()));
    EXPECT_TRUE(Until([&] { return EventLines(f, "EAST1") == 2; })) << EventLines(f, "EAST1");
    EXPECT_FALSE(fs::exists(RegFile(f)));

    platform::ReleaseLockFile(held, lockPath);
    held = -1;
    EXPECT_TRUE(Until(
        [&] { return HasToken(RegFile(f), Token("east", 1)) && HasToken(RegFile(f), Token("west", 1)); }));
    EXPECT_EQ(Mode(RegFile(f)), 0600u);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kExitMs), 0);
}

// No push service is set up, so every notification fails for every phone:
// 40 phones and 5 alarms write a few failure lines, each with its reason,
// and one line with the count of the others, instead of a line or two per
// phone and alarm.
TEST(PhonePushProcess, FailuresForEveryPhoneAreCountedNotLoggedOneByOne) {
    ProgramFolder f = ServerFolder("push-failing");
    constexpr size_t kPhones = 40, kAlarms = 5;
    WriteRegistrations(RegFile(f), {{"east", "accEast", kPhones}});
    const pid_t pid = Start(f, 600000, {}, f.root + "/output.txt");
    ASSERT_TRUE(WaitForPort(linkproto::kLoginPort, kStartMs)) << ReadFile(f.root + "/output.txt");
    qpsim::DvrSim car(qpsim::CarConfig("EAST1", "accEast", "pwEast"));
    ASSERT_EQ(car.Login(), linkproto::ACK_OK);
    for (size_t i = 0; i < kAlarms; ++i) ASSERT_TRUE(car.SendStatus(Alarm())) << i;
    ASSERT_TRUE(Until([&] { return EventLines(f, "EAST1") == kAlarms; })) << EventLines(f, "EAST1");
    // The close sends what is queued first.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kExitMs), 0);

    size_t oneByOne = 0, counted = 0, countLines = 0, otherPushLines = 0;
    std::string firstOther;
    const std::string more = " more failures within ";
    for (const auto& line : DailyLogLines(f)) {
        const size_t at = line.find("push: ");
        if (at == std::string::npos) continue;
        if (line.find("Android:Send Message had error! (accEast): ") != std::string::npos) {
            ++oneByOne;
            EXPECT_NE(line.find("no service account"), std::string::npos) << line;
        } else if (line.find(more) != std::string::npos) {
            ++countLines;
            counted += std::strtoul(line.c_str() + at + 6, nullptr, 10);
        } else if (line.find("push: Android") != std::string::npos) {
            if (otherPushLines++ == 0) firstOther = line;
        }
    }
    EXPECT_EQ(oneByOne + counted, kPhones * kAlarms);
    EXPECT_GE(countLines, 1u);
    EXPECT_LE(oneByOne, 5 * countLines);
    EXPECT_EQ(otherPushLines, 0u) << firstOther;
}
