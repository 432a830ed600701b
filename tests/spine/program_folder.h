// A fresh program folder for one test: the program and its libraries
// linked from the build, the resources, and an AppConfig.ini of the test's
// own (no database server reachable unless the test says so).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace spinetest {

// Owns its temporary folder: the folder goes, with the copy of the program
// in it, when the object does, whether the test passed or not; a program
// started from it that still runs then is killed first.
struct ProgramFolder {
    std::string root;     // the temporary folder of the test
    std::string folder;   // root + "/prog": the program folder
    std::string dataRoot; // root + "/data"
    std::string runtime;  // root + "/run": the lock folder of this test
    std::string boxLog;   // root + "/boxes.log"
    mutable std::vector<pid_t> started;  // processes Start ran from it

    ProgramFolder() = default;
    ProgramFolder(ProgramFolder&& other) noexcept;
    ProgramFolder& operator=(ProgramFolder&& other) noexcept;
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;
    ~ProgramFolder();

private:
    void Remove() noexcept;
};

// Makes the folder; libraries named in `leaveOut` are not linked in.
ProgramFolder MakeProgramFolder(const std::string& name, int runMode,
                                const std::vector<std::string>& leaveOut = {},
                                const std::string& extraIni = {});

std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
// The daily log lines of the folder's data root (all days).
std::vector<std::string> DailyLogLines(const ProgramFolder& f);

// Starts the program of the folder headless (unless `env` sets
// QT_QPA_PLATFORM) with its own data root, lock folder and box log; it closes itself exitAfterMs after the start. With
// `output` its standard output and error go to that file.
pid_t Start(const ProgramFolder& f, int exitAfterMs,
            const std::vector<std::pair<std::string, std::string>>& env = {},
            const std::string& output = {});
// Exit status, or -1 when the process did not end in time (it is killed).
int WaitExit(pid_t pid, int timeoutMs);
// Connects to a loopback port and optionally exchanges one block.
bool Connect(uint16_t port, const std::string& send = {}, std::string* answer = nullptr);
bool WaitForPort(uint16_t port, int timeoutMs);
// Another program listening on a port, as the transport listens (any
// address, address reuse): the socket, -1 when it cannot.
int HoldPort(uint16_t port);

}  // namespace spinetest
