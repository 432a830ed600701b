#include "program_folder.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace spinetest {

ProgramFolder MakeProgramFolder(const std::string& name, int runMode, const std::vector<std::string>& leaveOut,
                                const std::string& extraIni) {
    ProgramFolder f;
    f.root = (fs::temp_directory_path() / ("qp-spine-" + name + "-" + std::to_string(::getpid()))).string();
    fs::remove_all(f.root);
    f.folder = f.root + "/prog";
    f.dataRoot = f.root + "/data";
    f.runtime = f.root + "/run";
    f.boxLog = f.root + "/boxes.log";
    fs::create_directories(f.folder + "/config/usr");
    fs::create_directories(f.runtime);
    // The executable is copied (its own folder is the program folder); the
    // libraries and resources are linked.
    fs::copy_file(std::string(QP_BIN_DIR) + "/QuorvelPlayer", f.folder + "/QuorvelPlayer");
    for (const char* lib : {"libVistrel.so", "libCadrillo.so", "libHalcyra.so", "libSonvari.so", "libTrellan.so"}) {
        bool skip = false;
        for (const auto& l : leaveOut) skip = skip || l == lib;
        if (!skip) fs::create_symlink(std::string(QP_BIN_DIR) + "/" + lib, f.folder + "/" + lib);
    }
    fs::create_directory_symlink(std::string(QP_BIN_DIR) + "/resources", f.folder + "/resources");
    std::ofstream ini(f.folder + "/config/AppConfig.ini");
    ini << "[NetWorkSetting]\r\nRunMode=" << runMode << "\r\nServerIp=127.0.0.1\r\n"
        << "[DatabaseSetting]\r\nServer=127.0.0.1\r\nPort=1\r\n"
        << "[LogFileSetting]\r\nDefaultDir=" << f.dataRoot << "/log\r\n" << extraIni;
    return f;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> DailyLogLines(const ProgramFolder& f) {
    std::vector<std::string> out;
    const fs::path dir = f.dataRoot + "/log";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto lines = ReadLines(e.path().string());
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

}  // namespace spinetest
