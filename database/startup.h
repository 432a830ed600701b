// Database start-up: connection settings, creation of the database and its
// tables, and the version row.
#pragma once

#include <string>

#include "database/tables.h"

// Where and how the program reaches its database server. The program fills
// it from its settings before calling InitDatabase; the defaults are those of
// a server on the same machine.
struct DatabaseSettings {
    // ODBC driver: a name registered in odbcinst.ini or the driver's path.
    // Debian's odbc-mariadb registers "MariaDB Unicode".
    std::string driver = "MariaDB Unicode";
    std::string server = "localhost";  // "localhost" uses the local socket
    int port = 0;                      // 0: the driver's default (3306)
    std::string user = "root";
    std::string password;              // a secret: never logged or shown
    std::string database = "QuorvelDB";
};

void SetDatabaseSettings(const DatabaseSettings& settings);
// Reads [DatabaseSetting] Driver, Server, Port, User, PassWord and Database
// from an INI file (normally config/AppConfig.ini); a missing key keeps its
// default. Port values outside 0..65535 give the default.
DatabaseSettings ReadDatabaseSettings(const std::string& iniPath);
DatabaseSettings GetDatabaseSettings();

// The server-level string (used only to create the database) and the
// database-level string of the live connection. Both hold the password.
std::string ServerConnectionString(const DatabaseSettings& s);
std::string DatabaseConnectionString(const DatabaseSettings& s);

// Creates the database when missing, opens g_pDatabase on it, creates the
// missing tables and brings the version row up to date. True when the
// connection is live; on failure g_pDatabase is null. Shows nothing.
bool InitDatabase();

bool CreateAllTables();
bool EnsureVersionRow();
bool CheckVersions();
bool WriteCurrentVersions();
bool InsertDefaultVersionRow();
bool SelectVerRow(VerRecord& out);
bool InsertVerRow(VerRecord r);
bool UpdateVerRow(VerRecord r);

// The versions this program writes; Pdate is its build time as a valid
// "YYYY-MM-DD HH:MM:SS" date.
VerRecord CurrentVersionRecord();
// "Sep  5 2018" and "09:56:24" (the compiler's forms) to "2018-09-05 09:56:24";
// empty when the texts are not a date and a time.
std::string BuildTimeToDateTime(const char* date, const char* time);
