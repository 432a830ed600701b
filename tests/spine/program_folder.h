// A fresh program folder for one test: the program and its libraries
// linked from the build, the resources, and an AppConfig.ini of the test's
// own (no database server reachable unless the test says so).
#pragma once

#include <string>
#include <vector>

namespace spinetest {

struct ProgramFolder {
    std::string root;     // the temporary folder of the test
    std::string folder;   // root + "/prog": the program folder
    std::string dataRoot; // root + "/data"
    std::string runtime;  // root + "/run": the lock folder of this test
    std::string boxLog;   // root + "/boxes.log"
};

// Makes the folder; libraries named in `leaveOut` are not linked in.
ProgramFolder MakeProgramFolder(const std::string& name, int runMode,
                                const std::vector<std::string>& leaveOut = {},
                                const std::string& extraIni = {});

std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
// The daily log lines of the folder's data root (all days).
std::vector<std::string> DailyLogLines(const ProgramFolder& f);

}  // namespace spinetest
