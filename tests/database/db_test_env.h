// Shared helpers of the database tests: the private test server's settings,
// an administrative connection, and capture of the debug output.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "database/ado.h"
#include "database/debug_output.h"
#include "database/startup.h"

namespace dbtest {

bool ServerAvailable();
// Settings for the test server with the given database name.
DatabaseSettings Settings(const std::string& database);
// A database name no other run or test uses.
std::string UniqueName(const std::string& tag);
// Runs statements on a connection of its own (not g_pDatabase).
class Admin {
public:
    Admin();
    // On the server of these settings (their database is not used).
    explicit Admin(const DatabaseSettings& server);
    bool Exec(const std::string& sql, const std::vector<std::u16string>& params = {});
    // First column of the first row as text ("" when none).
    std::string Scalar(const std::string& sql, const std::vector<std::u16string>& params = {});
    CADODatabase db;
    bool ok = false;
};
void DropDatabase(const std::string& name);
// Deletes g_pDatabase.
void ResetGlobal();

// A free loopback port for a private server, below the range the system
// hands out for ports of its own choice: the server binds it only after its
// data folder is made (seconds on a busy machine) and again after a restart,
// and a port of that range could meanwhile be taken by another test's
// listener on port 0 or by an outgoing link. 0 when none is free.
int FreeLoopbackPort();

// A throw-away MariaDB server of one test (tests/database/private_mariadb.sh),
// at its default settings like the shared test server, on a port and folder
// of its own, so that stopping or pausing it disturbs no other test. When
// the object goes, whether the test passed or not, g_pDatabase is dropped,
// a paused server is continued, and the server is stopped and its folder
// removed. (A test process killed meanwhile leaves only this server behind.)
class PrivateServer {
public:
    explicit PrivateServer(std::string folder);
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    // A fresh data folder, the server started and the test account made.
    bool Init();
    // Started again on its data folder; stopped (waits until it ended).
    bool Start();
    bool Stop();
    // SIGSTOP and SIGCONT of the server process: paused, it keeps its links
    // and its port open but answers nothing, as a hung server does.
    bool Pause();
    void Resume();
    // The test account on this server, with the given database.
    DatabaseSettings Settings(const std::string& database) const;
    const std::string dir;
    const int port;

private:
    pid_t Pid() const;
};

// Collects the debug lines while it lives.
class Capture {
public:
    Capture();
    ~Capture();
    std::vector<std::string> Lines();
    bool Has(const std::string& text);
    std::string All();
private:
    std::mutex m_;
    std::vector<std::string> lines_;
    DbDebugHook old_;
};

}  // namespace dbtest

#define QP_REQUIRE_DB()                                                                        \
    do {                                                                                       \
        if (!dbtest::ServerAvailable())                                                        \
            GTEST_SKIP() << "QP_TEST_DB_HOST is not set: no MariaDB test server "              \
                            "(source tools/ci/mariadb.sh and call qp_mariadb_start)";          \
    } while (0)
