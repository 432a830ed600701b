// The connection and recordset wrapper of the database layer, on unixODBC
// with the MariaDB ODBC driver.
//
// CADODatabase owns the one connection; CADORecordset holds the rows of one
// query, fully fetched when it opens, so counting and moving never talk to
// the server. Rows added or changed in a recordset are stored with
// parameterised INSERT/UPDATE statements; the key the server assigned is read
// back into the row. Every call that talks to the server runs under the
// connection's mutex, so the user-interface thread and the server-event
// thread can share it. No operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One failure report of the ODBC layer (the first diagnostic record).
struct DbError {
    long code = 0;            // native error number of the driver/server
    std::string state;        // SQLSTATE, e.g. "28000"
    std::string source;       // component that reported it, e.g. "[ma-3.1.15]"
    std::string description;  // message text without the component prefix
    bool linkLost = false;    // the connection to the server is gone
};

// Shared state of one ODBC connection; recordsets keep it alive.
struct DbConnection;

// Every call to the server is bounded: connecting, and each wait for the
// server's answer or for room to send (the connector's connect, read and
// write time-outs, set in the connection strings). A server that stops
// answering then fails the call like a lost link, and the threads that
// serve DVRs and clients go on without it.
constexpr int kDbCallTimeoutS = 5;

// Told once when a connection finds its link lost (with the reason: the
// server's report, or that it did not answer in time) and once when the
// link is back; not for each failed attempt in between. Called on the
// thread that found the change, which may hold the connection's lock: the
// receiver must not use the database. Returns the previous receiver.
using DbLinkHook = std::function<void(bool up, const std::string& reason)>;
DbLinkHook SetDbLinkHook(DbLinkHook hook);

class CADODatabase {
public:
    CADODatabase();
    ~CADODatabase();
    CADODatabase(const CADODatabase&) = delete;
    CADODatabase& operator=(const CADODatabase&) = delete;

    // Opens the connection; an empty string reuses the stored one. True
    // when the connection opened (with or without informational messages).
    bool Open(const std::u16string& connectionString = std::u16string());
    // Connects with a server-level string and runs "create database" when
    // the server has no database of that name. True only when the database
    // was created; *existed (when given) says that it was there already.
    // The connection is left open.
    bool CreateDBifnotExist(const std::u16string& connectionString, const std::string& serverName,
                            const std::string& databaseName, bool* existed = nullptr);
    // Runs one statement that returns no rows; true when it ran.
    bool create_table(const std::string& statement);
    bool IsOpen();
    void Close();
    void LogComError(const DbError& error);

    // The lock every database operation runs under. Recursive, so a table
    // operation may hold it across its own recordset calls.
    std::recursive_mutex& Mutex();
    std::shared_ptr<DbConnection> Connection() const { return conn_; }

private:
    std::shared_ptr<DbConnection> conn_;
};

// The one live connection of the process; null without a database.
extern CADODatabase* g_pDatabase;

enum OpenMode { OpenText = 1, OpenTable = 2, OpenStoredProc = 3 };

class CADORecordset {
public:
    // Binds to the connection of g_pDatabase as it is now.
    CADORecordset();
    // Binds to the given database (null: unbound).
    explicit CADORecordset(CADODatabase* db);
    ~CADORecordset();
    CADORecordset(const CADORecordset&) = delete;
    CADORecordset& operator=(const CADORecordset&) = delete;

    // The recordset's own connection, for OpenQuery (null when unbound).
    std::shared_ptr<DbConnection> ActiveConnection() const { return conn_; }
    bool HasConnection() const { return conn_ != nullptr; }

    // Opens a query. An empty text reruns the stored text. A text beginning
    // with "select " (any case) or mode 1 is a command, mode 2 a table name,
    // mode 3 a stored procedure; other modes open nothing. Parameters fill
    // the "?" placeholders in order as values.
    bool OpenQuery(const std::u16string& text, const std::shared_ptr<DbConnection>& connection,
                   int mode, const std::vector<std::u16string>& params = {});
    int RowCount();
    bool First();
    bool Next();
    bool AtEnd();
    bool ReadInt(const std::string& column, int& out);
    bool ReadText(const std::string& column, std::u16string& out);
    bool AppendRow();
    bool WriteText(const std::string& column, const std::u16string& text);
    bool WriteInt(const std::string& column, int value);
    bool SaveRow();
    bool IsOpen() const { return open_; }
    void Close();

    // Value kinds of a cell, after the types a client-side recordset reports.
    enum class Kind { Empty, Null, Int2, Int4, Bool, Date, Text, Other };

private:
    struct Column {
        std::string name;
        std::string baseTable;
        std::string baseName;
        Kind kind = Kind::Other;
        bool autoKey = false;
    };
    struct Cell {
        Kind kind = Kind::Empty;
        std::string data;  // UTF-8 text form of the value
        bool dirty = false;
    };
    struct Row {
        std::vector<Cell> cells;
        std::vector<Cell> original;  // values as fetched, to find the row again
        bool added = false;
    };

    int ColumnIndex(const std::string& name) const;
    Cell* CurrentCell(const std::string& column);
    bool Execute(const std::string& sql, const std::vector<std::string>& params, bool& lost);
    bool StoreAdded(Row& row);
    bool StoreChanged(Row& row);

    std::shared_ptr<DbConnection> conn_;
    std::u16string query_;
    bool open_ = false;
    std::string table_;  // table name of a mode-2 open
    std::vector<Column> columns_;
    std::vector<Row> rows_;
    size_t pos_ = 0;
};

// Holds the connection's lock for a multi-step operation (holds nothing
// when conn is null).
std::unique_lock<std::recursive_mutex> LockConnection(const std::shared_ptr<DbConnection>& conn);

// Helpers shared with the start-up code and the tests.
namespace dbtext {
// ODBC attribute value in braces, "}" doubled, so no character of it can end
// the attribute or add another.
std::string QuoteOdbcValue(const std::string& value);
// The connection string with the value of PWD/PASSWORD left out.
std::string RedactConnectionString(const std::string& connectionString);
// `name` with embedded backticks doubled.
std::string QuoteIdentifier(const std::string& name);
}  // namespace dbtext
