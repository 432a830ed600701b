/*
 * Builds connection strings from mutex-guarded settings and brings the database into a usable
 * state. InitDatabase drives it: it connects at server level to create the database, replaces that
 * connection with one on the database itself, creates the tables, then inserts, compares and
 * rewrites the version row. Settings must be stored before it runs, because it takes its copy at
 * the start. Inserting, comparing and rewriting all take their values from CurrentVersionRecord,
 * so they agree.
 */
#include "database/startup.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "database/debug_output.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace {

std::mutex g_settingsMutex;
DatabaseSettings g_settings;

std::string Common(const DatabaseSettings& s) {
    std::string cs = "DRIVER=" + dbtext::QuoteOdbcValue(s.driver) + ";SERVER=" + dbtext::QuoteOdbcValue(s.server) + ";";
    // Port 0 adds no PORT attribute, which leaves the choice to the driver.
    if (s.port > 0) cs += "PORT=" + std::to_string(s.port) + ";";
    return cs;
}

// The connector's time-outs (seconds): connecting (the server's greeting
// included), and each wait to read an answer or to send.
std::string CallTimeouts() {
    const std::string t = std::to_string(kDbCallTimeoutS);
    return "CONN_TIMEOUT=" + t + ";READ_TIMEOUT=" + t + ";WRITE_TIMEOUT=" + t + ";";
}

// Folds only A-Z, so "v1.0" equals "V1.0" while letters outside ASCII must match exactly.
bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Nulling the pointer makes a second call harmless and lets InitDatabase leave null behind when it
// fails.
void DropDatabase() {
    if (g_pDatabase == nullptr) return;
    g_pDatabase->Close();
    delete g_pDatabase;
    g_pDatabase = nullptr;
}

}  // namespace

void SetDatabaseSettings(const DatabaseSettings& settings) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
}

DatabaseSettings ReadDatabaseSettings(const std::string& iniPath) {
    DatabaseSettings s;
    const std::u16string file = platform::Utf8ToU16(iniPath);
    // The field's present value is passed as the default, so a missing key leaves it as it was.
    // The buffer has room for 255 UTF-16 units and the terminator.
    auto text = [&](const char16_t* key, std::string& value) {
        const std::u16string def = platform::Utf8ToU16(value);
        char16_t buf[256];
        platform::GetPrivateProfileString(u"DatabaseSetting", key, def.c_str(), buf, 256, file.c_str());
        value = platform::U16ToUtf8(buf);
    };
    text(u"Driver", s.driver);
    text(u"Server", s.server);
    text(u"User", s.user);
    text(u"PassWord", s.password);
    text(u"Database", s.database);
    const int port = static_cast<int>(platform::GetPrivateProfileInt(u"DatabaseSetting", u"Port", s.port, file.c_str()));
    // An out-of-range number is ignored and the default stays; 0 is accepted and means no explicit
    // port.
    if (port >= 0 && port <= 65535) s.port = port;
    return s;
}

DatabaseSettings GetDatabaseSettings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

// The password is always brace-quoted, so ";" or "}" in it cannot end the
// attribute or add another. Option 2 makes an update report the rows it
// matched, not the rows it changed; option 1 keeps column widths. No trace
// option is set on either string.
std::string ServerConnectionString(const DatabaseSettings& s) {
    return Common(s) + "UID=" + dbtext::QuoteOdbcValue(s.user) +
           ";PWD=" + dbtext::QuoteOdbcValue(s.password) + "; OPTION=3;CHARSET=utf8mb4;" + CallTimeouts();
}

std::string DatabaseConnectionString(const DatabaseSettings& s) {
    return Common(s) + "DATABASE=" + dbtext::QuoteOdbcValue(s.database) +
           ";UID=" + dbtext::QuoteOdbcValue(s.user) + ";PWD=" + dbtext::QuoteOdbcValue(s.password) +
           "; OPTION=3;CHARSET=utf8mb4;" + CallTimeouts();
}

std::string BuildTimeToDateTime(const char* date, const char* time) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Three letters and the terminator; the %3s below keeps sscanf within it.
    char mon[4] = {0};
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    if (date == nullptr || time == nullptr || std::sscanf(date, "%3s %d %d", mon, &day, &year) != 3 ||
        std::sscanf(time, "%d:%d:%d", &h, &m, &s) != 3)
        return std::string();
    int month = 0;
    // "Sep" matches index 8 and gives month 9; an unknown name leaves 0, which the range check
    // rejects.
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(mon, kMonths[i]) == 0) month = i + 1;
    if (month == 0 || day < 1 || day > 31 || year < 1000 || year > 9999 || h < 0 || h > 23 || m < 0 || m > 59 ||
        s < 0 || s > 59)
        return std::string();
    char buf[32];
    // The ranges checked above fix the result at 19 characters, so it fits the buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, h, m, s);
    return buf;
}

VerRecord CurrentVersionRecord() {
    VerRecord r;
    // Must stay the id that SelectVerRow looks for, or the inserted row would not be found again.
    r.VId = 1;
    r.DBVer = u"V1.0";
    r.Pdate = platform::Utf8ToU16(BuildTimeToDateTime(__DATE__, __TIME__));
    r.GroupVer = u"V1.0";
    r.DevVer = u"V1.0";
    r.MDVRVer = u"V1.0";
    r.StateVer = u"V1.0";
    r.APVer = u"5.10";
    return r;
}

bool InitDatabase() {
    // One snapshot serves both connection strings, so a concurrent SetDatabaseSettings cannot make
    // them differ.
    const DatabaseSettings s = GetDatabaseSettings();
    DbDebugOutput("still alive");
    DbDebugOutput("new CADODatabase() for CreateDBifnotExist()");
    DropDatabase();
    g_pDatabase = new CADODatabase();
    DbDebugOutput("[QuorvelPlayerDlg] create database if not exist");
    bool existed = false;
    // A false result covers both "already there" and "failed"; existed tells them apart for the
    // log. Neither stops the start-up, since the Open below decides whether the database is
    // usable.
    const bool created = g_pDatabase->CreateDBifnotExist(platform::Utf8ToU16(ServerConnectionString(s)),
                                                         s.server, s.database, &existed);
    DbDebugOutput(created   ? "create db success"
                  : existed ? "database " + s.database + " exists"
                            : "create db failed");
    DropDatabase();

    g_pDatabase = new CADODatabase();
    DbDebugOutput("[QuorvelPlayerDlg] connect try to database");
    if (g_pDatabase->Open(platform::Utf8ToU16(DatabaseConnectionString(s)))) {
        DbDebugOutput("[QuorvelPlayerDlg] connect success");
        // The order matters: the version row needs its table, and CheckVersions must read the
        // stored versions before WriteCurrentVersions replaces them.
        CreateAllTables();
        EnsureVersionRow();
        CheckVersions();
        WriteCurrentVersions();
        DbDebugOutput("[QuorvelPlayerDlg] connect success");
        return true;
    }
    DbDebugOutput("[QuorvelPlayerDlg] connect failed");
    DropDatabase();
    DbDebugOutput("[QuorvelPlayerDlg] connect failed");
    return false;
}

bool CreateAllTables() {
    CVerTable ver;
    CGroupTable group;
    CDevTable dev;
    CNDVRTable ndvr;
    CStateTable state;
    ver.CreateTable();
    group.CreateTable();
    dev.CreateTable();
    ndvr.CreateTable();
    state.CreateTable();
    return true;
}

bool EnsureVersionRow() {
    VerRecord r;
    // Inserts only when the lookup returns false, so an existing row keeps its old versions for
    // CheckVersions to compare.
    if (!SelectVerRow(r)) InsertDefaultVersionRow();
    return true;
}

bool SelectVerRow(VerRecord& out) {
    CVerTable t;
    return t.SelectFirst(out, "_v_id=?", {u"1"});
}

bool InsertDefaultVersionRow() { return InsertVerRow(CurrentVersionRecord()); }

bool InsertVerRow(VerRecord r) {
    CVerTable t;
    return t.Insert(r);
}

bool UpdateVerRow(VerRecord r) {
    CVerTable t;
    return t.UpdateFirst(r);
}

bool WriteCurrentVersions() { return UpdateVerRow(CurrentVersionRecord()); }

// Returns false when the row cannot be read or a version differs. Pdate is not compared, as it
// follows the build time rather than a version.
bool CheckVersions() {
    VerRecord r;
    if (!SelectVerRow(r)) return false;
    const VerRecord cur = CurrentVersionRecord();
    struct Item {
        // The references point into r and cur, which therefore have to outlive the items array.
        const std::u16string& stored;
        const std::u16string& expected;
        const char* line;
    };
    const Item items[] = {
        {r.APVer, cur.APVer, "AP version %s is not correct : %s"},
        {r.DBVer, cur.DBVer, "Database version %s is not correct : %s"},
        {r.GroupVer, cur.GroupVer, "Group table version %s is not correct : %s"},
        {r.MDVRVer, cur.MDVRVer, "DVR info table version %s is not correct : %s"},
        {r.DevVer, cur.DevVer, "Device info table version %s is not correct : %s"},
        {r.StateVer, cur.StateVer, "State table version %s is not correct : %s"},
    };
    bool same = true;
    for (const auto& it : items) {
        if (SameIgnoringCase(it.stored, it.expected)) continue;
        // The loop goes on after a mismatch, so each differing version gets its own line.
        same = false;
        std::string line = it.line;
        // The stored value comes from the database: keep it to one line.
        std::string stored = platform::U16ToUtf8(it.stored);
        for (auto& c : stored)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        line.replace(line.find("%s"), 2, stored);
        line.replace(line.find("%s"), 2, platform::U16ToUtf8(it.expected));
        DbDebugOutput(line);
    }
    return same;
}
