#include "db_test_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/text.h"

namespace dbtest {

namespace {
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
    return "qpt_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

Admin::Admin() {
    ok = db.Open(platform::Utf8ToU16(ServerConnectionString(Settings("mysql"))));
}

bool Admin::Exec(const std::string& sql, const std::vector<std::u16string>& params) {
    CADORecordset rs(&db);
    return rs.OpenQuery(platform::Utf8ToU16(sql), rs.ActiveConnection(), OpenText, params);
}

std::string Admin::Scalar(const std::string& sql, const std::vector<std::u16string>& params) {
    CADORecordset rs(&db);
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

Capture::Capture() {
    old_ = SetDbDebugHook([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(line);
    });
}
Capture::~Capture() { SetDbDebugHook(old_); }
std::vector<std::string> Capture::Lines() {
    std::lock_guard<std::mutex> lock(m_);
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
