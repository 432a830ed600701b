/*
 * Supplies the database tests with server settings, a separate administrative connection, private
 * MariaDB processes and a record of the debug output. Connection data comes from environment
 * variables through Settings, and a private server replaces only the port. A shell script creates,
 * starts and stops the private servers, while pausing and resuming signal the process directly.
 * Capture replaces the process-wide debug hook and puts the previous one back when destroyed, so
 * captures have to end in the reverse order of their creation.
 */
#include "db_test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/text.h"

namespace dbtest {

namespace {
// A variable that is set but empty counts as set, so the default is not used: an empty port would
// become 0.
std::string Env(const char* name, const char* dflt = "") {
    const char* v = std::getenv(name);
    return v ? v : dflt;
}
}  // namespace

bool ServerAvailable() { return !Env("QP_TEST_DB_HOST").empty(); }

DatabaseSettings Settings(const std::string& database) {
    DatabaseSettings s;
    std::string drv = Env("QP_TEST_ODBC_DRIVER");
    if (!drv.empty()) s.driver = drv;
    s.server = Env("QP_TEST_DB_HOST", "127.0.0.1");
    s.port = std::atoi(Env("QP_TEST_DB_PORT", "3306").c_str());
    s.user = Env("QP_TEST_DB_USER", "root");
    s.password = Env("QP_TEST_DB_PASSWORD");
    s.database = database;
    return s;
}

std::string UniqueName(const std::string& tag) {
    static std::atomic<int> n{0};
    // The process id separates parallel test programs and the counter separates calls within one.
    return "qpt_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

Admin::Admin() : Admin(Settings("mysql")) {}

Admin::Admin(const DatabaseSettings& server) {
    ok = db.Open(platform::Utf8ToU16(ServerConnectionString(server)));
}

bool Admin::Exec(const std::string& sql, const std::vector<std::u16string>& params) {
    CADORecordset rs(&db);
    return rs.OpenQuery(platform::Utf8ToU16(sql), rs.ActiveConnection(), OpenText, params);
}

std::string Admin::Scalar(const std::string& sql, const std::vector<std::u16string>& params) {
    CADORecordset rs(&db);
    // The inner query must name its column v, as in "select t as v from ...". A failed query, no
    // row and NULL all come back as "".
    const std::string q = "select cast(v as char) as v from (" + sql + ") as q";
    if (!rs.OpenQuery(platform::Utf8ToU16(q), rs.ActiveConnection(), OpenText, params) || rs.RowCount() < 1)
        return "";
    rs.First();
    // Ask the server for text so any column type reads.
    std::u16string out;
    rs.ReadText("v", out);
    return platform::U16ToUtf8(out);
}

void DropDatabase(const std::string& name) {
    Admin a;
    a.Exec("drop database if exists " + dbtext::QuoteIdentifier(name));
}

void ResetGlobal() {
    delete g_pDatabase;
    g_pDatabase = nullptr;
}

int FreeLoopbackPort() {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    // With the usual low of 32768 this leaves 12768 ports from 20000 up. The minimum of 1 avoids a
    // modulo by zero when the system range starts at or below 20000. Starting from the process id
    // spreads parallel runs: id 40000 begins at 21696.
    const int first = 20000, count = std::max(1, std::min(low, 65536) - first);
    for (int i = 0; i < count; ++i) {
        const int port = first + (static_cast<int>(getpid()) + i) % count;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

namespace {
int Script(const std::string& args) {
    const std::string cmd =
        std::string("bash ") + QP_SOURCE_DIR + "/tests/database/private_mariadb.sh " + args;
    return std::system(cmd.c_str());
}
} // namespace

PrivateServer::PrivateServer(std::string folder) : dir(std::move(folder)), port(FreeLoopbackPort()) {}

PrivateServer::~PrivateServer() {
    // The order matters: the global connection goes while the server still exists, and a paused
    // process must continue before it can react to the stop. Its files are removed last, ignoring
    // errors.
    ResetGlobal();
    Resume();
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool PrivateServer::Init() {
    return port > 0 && Script("init " + dir + " " + std::to_string(port)) == 0;
}
bool PrivateServer::Start() {
    return Script("start " + dir + " " + std::to_string(port)) == 0;
}
bool PrivateServer::Stop() {
    return Script("stop " + dir) == 0;
}

pid_t PrivateServer::Pid() const {
    std::ifstream f(dir + "/mysqld.pid");
    // Stays 0 without a readable pid file. Callers must check for that, since kill with 0 would
    // signal the test's own process group.
    long pid = 0;
    f >> pid;
    return static_cast<pid_t>(pid);
}

bool PrivateServer::Pause() {
    const pid_t pid = Pid();
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
    // Paused once every thread of it has stopped.
    auto allStopped = [pid] {
        std::error_code ec;
        bool any = false;
        for (const auto& t :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream f(t.path() / "stat");
            std::string line;
            std::getline(f, line);
            // The command name in parentheses may itself contain blanks or parentheses, so the
            // last one is searched. The state letter is two characters after it, as in "12 (name)
            // T".
            const size_t paren = line.rfind(')');
            if (paren == std::string::npos || paren + 2 >= line.size()) continue;
            if (line[paren + 2] != 'T') return false;
            any = true;
        }
        // An unreadable or empty task folder does not count as paused.
        return any;
    };
    // Up to 1500 checks 10 ms apart, about 15 seconds.
    for (int i = 0; i < 1500; ++i) {
        if (allStopped()) return true;
        usleep(10000);
    }
    return false;
}

void PrivateServer::Resume() {
    const pid_t pid = Pid();
    if (pid > 0) ::kill(pid, SIGCONT);
}

DatabaseSettings PrivateServer::Settings(const std::string& database) const {
    DatabaseSettings s = dbtest::Settings(database);
    s.port = port;
    return s;
}

Capture::Capture() {
    old_ = SetDbDebugHook([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(line);
    });
}
Capture::~Capture() { SetDbDebugHook(old_); }
std::vector<std::string> Capture::Lines() {
    std::lock_guard<std::mutex> lock(m_);
    // Returns a copy, so Has and All can search it while other threads go on logging.
    return lines_;
}
bool Capture::Has(const std::string& text) {
    for (const auto& l : Lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}
std::string Capture::All() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
}

}  // namespace dbtest
