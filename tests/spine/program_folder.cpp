/*
 * Sets up a disposable program folder, runs the program from it as a child process and reads back
 * what it left. MakeProgramFolder lays out the tree and returns its owner; Start launches the
 * program there and notes the pid in that owner; WaitExit reaps it. Remove uses those pids to stop
 * children still running before it deletes the tree. The port helpers probe or occupy TCP ports
 * around such a run.
 */
#include "program_folder.h"
#include "tests/fixtures/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace spinetest {

ProgramFolder::ProgramFolder(ProgramFolder&& other) noexcept { *this = std::move(other); }

ProgramFolder& ProgramFolder::operator=(ProgramFolder&& other) noexcept {
    // Without this check a self-move would let Remove kill the children and delete the folder the
    // object still owns.
    if (this != &other) {
        Remove();
        // Each field is left empty, not merely moved from, because an empty root and started list
        // make the other object's destructor do nothing.
        root = std::exchange(other.root, {});
        folder = std::exchange(other.folder, {});
        dataRoot = std::exchange(other.dataRoot, {});
        runtime = std::exchange(other.runtime, {});
        boxLog = std::exchange(other.boxLog, {});
        started = std::exchange(other.started, {});
    }
    return *this;
}

ProgramFolder::~ProgramFolder() { Remove(); }

void ProgramFolder::Remove() noexcept {
    // Only a child not reaped yet is ours to stop: waitpid says so.
    for (pid_t pid : started) {
        // Zero means still running. The pid comes back if the child has ended and is reaped here;
        // -1 means WaitExit reaped it earlier, and that number may now belong to an unrelated
        // process.
        if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    started.clear();
    if (root.empty()) return;
    std::error_code ec;
    fs::remove_all(root, ec);
    root.clear();
}

ProgramFolder MakeProgramFolder(const std::string& name, int runMode, const std::vector<std::string>& leaveOut,
                                const std::string& extraIni) {
    ProgramFolder f;
    // Once root is set, a throw in any later step runs f's destructor, which deletes the
    // half-built tree.
    f.root = fixtures::TempDir("spine-" + name);
    f.folder = f.root + "/prog";
    f.dataRoot = f.root + "/data";
    f.runtime = f.root + "/run";
    f.boxLog = f.root + "/boxes.log";
    fs::create_directories(f.folder + "/config/usr");
    fs::create_directories(f.runtime);
    fs::permissions(f.runtime, fs::perms::owner_all);
    // The executable is hard-linked, or copied across file systems (its own
    // folder is the program folder); the libraries and resources are linked.
    const std::string exe = std::string(QP_BIN_DIR) + "/QuorvelPlayer";
    std::error_code linkError;
    fs::create_hard_link(exe, f.folder + "/QuorvelPlayer", linkError);
    if (linkError) fs::copy_file(exe, f.folder + "/QuorvelPlayer");
    for (const char* lib : {"libVistrel.so", "libCadrillo.so", "libHalcyra.so", "libSonvari.so", "libTrellan.so"}) {
        bool skip = false;
        for (const auto& l : leaveOut) skip = skip || l == lib;
        if (!skip) fs::create_symlink(std::string(QP_BIN_DIR) + "/" + lib, f.folder + "/" + lib);
    }
    fs::create_directory_symlink(std::string(QP_BIN_DIR) + "/resources", f.folder + "/resources");
    std::ofstream ini(f.folder + "/config/AppConfig.ini");
    // extraIni lands directly after the DefaultDir line, so keys without a section header of their
    // own join [LogFileSetting].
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
    // Line order holds within one file, but directory_iterator visits files in no specified order,
    // so several days may not come out by date.
    for (const auto& e : fs::directory_iterator(dir)) {
        auto lines = ReadLines(e.path().string());
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

pid_t Start(const ProgramFolder& f, int exitAfterMs, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& output) {
    // Taken before the fork: if the parent dies before prctl runs, no death signal comes, and only
    // getppid no longer matching this value shows it.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The program goes with the test: a test killed at its time limit
        // would otherwise leave it running, holding the fixed ports the next
        // tests need.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        if (!output.empty()) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // Headless unless the test names a display of its own.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The test's values override the display default but not the four variables set next, so
        // env can't redirect the data root, runtime folder, box log or exit delay.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", f.runtime.c_str(), 1);
        ::setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
        ::setenv("QP_EXIT_AFTER_START_MS", std::to_string(exitAfterMs).c_str(), 1);
        const std::string exe = f.folder + "/QuorvelPlayer";
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed fork returns -1 and isn't recorded. The child's own failures arrive as exit codes:
    // 125 for the parent-death setup, 126 for the output file, 127 for the exec.
    if (pid > 0) f.started.push_back(pid);
    return pid;
}

// Exit status, or -1 when the process did not end in time (it is killed).
int WaitExit(pid_t pid, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A normal exit gives its code; death by a signal gives 128 plus its number, so SIGKILL
        // (9) reads as 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Connects to a loopback port and optionally exchanges one block.
bool Connect(uint16_t port, const std::string& send, std::string* answer) {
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
        // One recv takes at most 63 bytes and waits up to 3 seconds. Without data the answer stays
        // untouched and the result stays true, so callers wanting a reply must check the answer.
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

int HoldPort(uint16_t port) {
    // Close-on-exec keeps a program launched by Start from inheriting the socket and holding the
    // port. A returned socket is the caller's to close.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace spinetest
