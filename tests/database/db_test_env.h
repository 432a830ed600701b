// Shared helpers of the database tests: the private test server's settings,
// an administrative connection, and capture of the debug output.
#pragma once

#include <gtest/gtest.h>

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
    bool Exec(const std::string& sql, const std::vector<std::u16string>& params = {});
    // First column of the first row as text ("" when none).
    std::string Scalar(const std::string& sql, const std::vector<std::u16string>& params = {});
    CADODatabase db;
    bool ok = false;
};
void DropDatabase(const std::string& name);
// Deletes g_pDatabase.
void ResetGlobal();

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
