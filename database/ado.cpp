/*
 * Talks to the database server over ODBC: it opens and reopens the connection, runs statements,
 * and gives query results as rows in memory that can be read, edited and stored back. A statement
 * normally goes through ReadyForCall, which decides whether the link can be used, then through
 * Run, and a failure goes to NoteError, which marks a broken link as lost. A later call, or a
 * keeper thread with a link of its own, then connects anew. The database object and its recordsets
 * share one DbConnection, whose recursive mutex guards the handles and the loss flags. A recordset
 * copies the whole result before it lets go of that mutex, so moving between rows and reading or
 * changing cells needs no server until SaveRow.
 */
#include "database/ado.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "database/debug_output.h"
#include "platform/kernel.h"
#include "platform/text.h"

CADODatabase* g_pDatabase = nullptr;

// The connection that replaces a lost one: made on the keeper's thread with
// an environment of its own, and taken over whole.
struct DbLink {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool open = false;
    // ODBC wants this order: disconnect, free the connection handle, then free the environment it
    // belongs to. Resetting the struct at the end makes a second Free do nothing.
    void Free() {
        if (dbc != SQL_NULL_HDBC) {
            if (open) SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
        *this = DbLink{};
    }
};

// What the connection and its keeper thread share. The keeper never takes
// the connection's mutex while it holds this one; callers never take this
// one at all (they set `wanted` and wake it).
struct DbKeeper {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    DbConnection* owner = nullptr; // null once the connection is going
    // Atomic because callers set it holding only the connection's mutex, while the keeper reads it
    // under its own lock.
    std::atomic<bool> wanted{false};
};

// Statements are created, used and freed with `mutex` held, which keeps the keeper from exchanging
// env and dbc under a running one. `open` is the logical state: it stays true while the link is
// lost, and that is what allows a reconnect. Only Disconnect, or a failed Connect from a closed
// state, leaves it false.
struct DbConnection {
    std::recursive_mutex mutex;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool open = false;
    bool lost = false;          // a call found the link gone; reconnect before the next
    bool hung = false;          // ... and it was found gone by a call that waited out its time-out
    uint32_t lastAttempt = 0;   // tick of the end of the last reconnect attempt
    uint32_t callStart = 0;     // tick at which the current call to the server began
    std::string connStr;        // UTF-8, holds the password: never logged
    std::string secret;         // the password, to keep it out of reports
    // Shared with the keeper thread, which holds a reference of its own, so the lock and the flags
    // still exist if the thread outlives this object.
    std::shared_ptr<DbKeeper> keeper = std::make_shared<DbKeeper>();
    platform::WorkerThread keeperThread;

    DbConnection() { keeper->owner = this; }
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    ~DbConnection() {
        {
            // The keeper uses `owner` only with this lock held. Once the lock is taken here, the
            // keeper is outside those blocks, and on its next turn it finds null and leaves this
            // object alone.
            std::lock_guard<std::mutex> k(keeper->m);
            keeper->owner = nullptr;
            keeper->stop = true;
        }
        keeper->cv.notify_all();
        // An attempt under way ends within the connect time-out; one that
        // outlives the wait frees only its own handles.
        keeperThread.Stop((kDbCallTimeoutS + 5) * 1000u, [k = keeper] { k->cv.notify_all(); });
        if (dbc != SQL_NULL_HDBC) {
            if (open) SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

namespace {

// Paces both sides: the least time between two reconnects made by callers, and the keeper's wait
// before each turn of its loop.
constexpr uint32_t kReconnectSpacingMs = 1000;
// SQLULEN because ODBC takes this attribute as an integer passed in place of a pointer, so it has
// to be as wide as one.
constexpr SQLULEN kLoginTimeoutS = 10;

// Decides whether an error means the link is gone, which starts the reconnect logic, or just that
// a statement failed. SQLSTATE class 08 covers connection errors; the native codes catch losses
// reported under a general state such as HY000.
bool IsLinkLost(const std::string& state, long native) {
    if (state.rfind("08", 0) == 0) return true;
    // Server gone away, lost during query, lost at reading initial packet,
    // cannot connect.
    return native == 2006 || native == 2013 || native == 2055 || native == 2002 || native == 2003;
}

// Reads the first diagnostic record of a handle. It has to run before another ODBC call on that
// handle, since such a call replaces the records. With no handle or no record it still fills in a
// state and a text, so reports are not blank.
DbError ReadDiag(SQLSMALLINT type, SQLHANDLE handle) {
    DbError e;
    SQLCHAR state[8] = {0};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024] = {0};
    SQLSMALLINT len = 0;
    if (handle != nullptr &&
        SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, msg, sizeof msg, &len))) {
        e.code = native;
        e.state = reinterpret_cast<const char*>(state);
        std::string text(reinterpret_cast<const char*>(msg));
        size_t p = 0;
        // Splits the bracketed prefixes from the message. For "[A][B]Lost link", p moves from 0 to
        // 3 to 6, so the source becomes "[A][B]" and the description "Lost link". A bracket
        // without an end stops the walk and stays in the description.
        while (p < text.size() && text[p] == '[') {
            size_t q = text.find(']', p);
            if (q == std::string::npos) break;
            p = q + 1;
        }
        e.source = text.substr(0, p);
        e.description = text.substr(p);
    } else {
        e.state = "HY000";
        e.description = "no diagnostic available";
    }
    e.linkLost = IsLinkLost(e.state, e.code);
    return e;
}

// Returns the first PWD or PASSWORD value with its quoting removed, or an empty string when there
// is none. In "UID=a;PWD={x}}y;z}" the braces protect the semicolon and the doubled brace gives
// one, so the result is "x}y;z". RedactConnectionString walks the string by the same rules; change
// both together.
std::string FindPassword(const std::string& cs) {
    // Walks KEY=VALUE; pairs; braces quote a value, "}}" is a literal "}".
    size_t i = 0;
    while (i < cs.size()) {
        size_t eq = cs.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = cs.substr(i, eq - i);
        while (!key.empty() && (key.front() == ' ' || key.front() == ';')) key.erase(0, 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string value;
        size_t j = eq + 1;
        if (j < cs.size() && cs[j] == '{') {
            ++j;
            while (j < cs.size()) {
                if (cs[j] == '}') {
                    if (j + 1 < cs.size() && cs[j + 1] == '}') { value.push_back('}'); j += 2; continue; }
                    ++j;
                    break;
                }
                value.push_back(cs[j++]);
            }
            while (j < cs.size() && cs[j] != ';') ++j;
        } else {
            while (j < cs.size() && cs[j] != ';') value.push_back(cs[j++]);
        }
        if (key == "PWD" || key == "PASSWORD") return value;
        i = j + 1;
    }
    return std::string();
}

std::string Scrub(std::string text, const std::string& secret) {
    // An empty search text would be found at position 0 again and again, and the loop below would
    // not end.
    if (secret.empty()) return text;
    size_t p;
    while ((p = text.find(secret)) != std::string::npos) text.replace(p, secret.size(), "***");
    return text;
}

// Allocates just the handles that are still null, so it can be called again after a partial
// failure or with handles kept from an earlier connection. On failure the handle concerned is set
// back to null, which is how other code tells that it is absent.
bool AllocLink(DbLink& l, DbError& err) {
    if (l.env == SQL_NULL_HENV) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &l.env))) {
            l.env = SQL_NULL_HENV;
            err = DbError{0, "HY001", "[odbc]", "cannot allocate the ODBC environment", false};
            return false;
        }
        // The version has to be set before a connection handle is allocated from this environment;
        // the driver manager refuses the allocation otherwise.
        SQLSetEnvAttr(l.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    if (l.dbc == SQL_NULL_HDBC) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, l.env, &l.dbc))) {
            l.dbc = SQL_NULL_HDBC;
            err = ReadDiag(SQL_HANDLE_ENV, l.env);
            return false;
        }
    }
    return true;
}

// Connects a link with the given string. Success with informational
// messages counts as success. The string's time-outs bound the attempt.
bool ConnectLink(DbLink& l, const std::string& connStr, DbError& err) {
    if (!AllocLink(l, err)) return false;
    SQLSetConnectAttr(l.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutS), 0);
    // SQLDriverConnect takes a non-const, zero-terminated buffer, hence the copy. It contains the
    // password, so it is overwritten as soon as the call returns, whether or not that succeeded.
    std::vector<SQLCHAR> in(connStr.begin(), connStr.end());
    in.push_back(0);
    SQLRETURN r =
        SQLDriverConnect(l.dbc, nullptr, in.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    std::fill(in.begin(), in.end(), 0);
    if (!SQL_SUCCEEDED(r)) {
        err = ReadDiag(SQL_HANDLE_DBC, l.dbc);
        // A failed attempt can leave the handle half set up; start afresh.
        SQLFreeHandle(SQL_HANDLE_DBC, l.dbc);
        // Null tells the next AllocLink to make a new handle. The environment is kept for that.
        l.dbc = SQL_NULL_HDBC;
        return false;
    }
    l.open = true;
    return true;
}

// Runs AllocLink on the connection's own handles. They are copied back on failure too, since the
// environment may have been allocated before the connection handle failed.
bool EnsureHandles(DbConnection& c, DbError& err) {
    DbLink l{c.env, c.dbc, false};
    const bool ok = AllocLink(l, err);
    c.env = l.env;
    c.dbc = l.dbc;
    return ok;
}

std::mutex g_linkHookMutex;
DbLinkHook g_linkHook;

// Copies the hook and calls it after the hook lock is released, so a hook may itself call
// SetDbLinkHook without a deadlock. The connection's mutex is still held by the caller, so a hook
// must not wait for another thread that needs the connection.
void ReportLink(bool up, const std::string& reason) {
    DbLinkHook hook;
    {
        std::lock_guard<std::mutex> lock(g_linkHookMutex);
        hook = g_linkHook;
    }
    if (hook) hook(up, reason);
}

// Ends the logical connection but keeps both handles and the connection string for the next
// Connect. Clearing `wanted` stops further keeper attempts, and with `lost` false the keeper drops
// a link it was just making.
void Disconnect(DbConnection& c) {
    if (c.dbc != SQL_NULL_HDBC && c.open) SQLDisconnect(c.dbc);
    c.open = false;
    c.lost = false;
    c.hung = false;
    c.keeper->wanted = false;
}

// Connects with the stored string on the connection's own handles. The handles are copied back
// before the result is tested, because a failed attempt frees the connection handle and a stale
// copy would be used after that.
bool Connect(DbConnection& c, DbError& err) {
    DbLink l{c.env, c.dbc, false};
    const bool ok = ConnectLink(l, c.connStr, err);
    c.env = l.env;
    c.dbc = l.dbc;
    if (!ok) return false;
    c.open = true;
    c.lost = false;
    c.hung = false;
    return true;
}

void Restored() {
    DbDebugOutput("[CADODatabase] connection to the server restored");
    ReportLink(true, std::string());
}

// The keeper: while the link is lost, one attempt a second to connect
// anew, each bounded by the connect time-out, on a link of its own; the
// callers meanwhile fail at once instead of waiting on a server that does
// not answer. A link that connects replaces the lost one.
void KeeperLoop(const std::shared_ptr<DbKeeper>& k) {
    for (;;) {
        std::string connStr;
        {
            std::unique_lock<std::mutex> lk(k->m);
            // Polled as well as woken: a caller wakes it without the lock.
            k->cv.wait_for(lk, std::chrono::milliseconds(kReconnectSpacingMs));
            if (k->stop || k->owner == nullptr) return;
            // Once started, the thread stays and idles here between losses; clearing `wanted`
            // pauses it without ending it.
            if (!k->wanted) continue;
            // While the keeper's lock is held the owner stays; no thread
            // that holds the owner's mutex ever waits for the keeper's lock.
            std::lock_guard<std::recursive_mutex> cl(k->owner->mutex);
            connStr = k->owner->connStr;
        }
        // No lock is held during the attempt, which can take the whole connect time-out. Callers
        // can go on failing quickly, and the destructor can set `stop`.
        DbLink fresh;
        DbError err;
        const bool ok = ConnectLink(fresh, connStr, err);
        std::fill(connStr.begin(), connStr.end(), '\0');
        {
            std::lock_guard<std::mutex> lk(k->m);
            DbConnection* c = k->owner;
            // Looked up again because the connection may have been destroyed while the attempt ran
            // without a lock.
            if (ok && c != nullptr && !k->stop) {
                std::lock_guard<std::recursive_mutex> cl(c->mutex);
                // The old link is replaced only if it is still lost and still meant to be open. If
                // Close or a new Open came in between, the fresh link is surplus and is freed
                // below.
                if (c->lost && c->open) {
                    if (c->dbc != SQL_NULL_HDBC) {
                        SQLDisconnect(c->dbc);
                        SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
                    }
                    if (c->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, c->env);
                    c->env = fresh.env;
                    c->dbc = fresh.dbc;
                    // Ownership has passed to the connection. Emptying `fresh` keeps the Free
                    // below from closing the handles just handed over.
                    fresh = DbLink{};
                    c->lost = false;
                    c->hung = false;
                    k->wanted = false;
                    c->lastAttempt = platform::GetTickCount();
                    Restored();
                }
            }
        }
        // Not taken over: it failed, or the link came back otherwise or was closed.
        fresh.Free();
    }
}

// Called with the connection's mutex held. The exchange wakes the keeper just on the change from
// false to true, so a stream of failing calls does not keep cutting its wait short. The thread
// itself is started at the first loss that needs it.
void WantKeeper(DbConnection& c) {
    if (!c.keeper->wanted.exchange(true)) c.keeper->cv.notify_all();
    if (!c.keeperThread.Active()) {
        std::shared_ptr<DbKeeper> k = c.keeper;
        c.keeperThread.Start([k] { KeeperLoop(k); }, "db-keeper");
    }
}

// Before a call that talks to the server. A link found lost is connected
// anew at once by the caller when it broke at once (a closed link, a server
// restarted), at most once a second; when that attempt fails, or the link
// was lost to a server that stopped answering, the keeper thread takes
// over and calls fail at once until it has connected.
bool ReadyForCall(DbConnection& c) {
    // The caller must hold the connection's mutex from here to the end of its statement. False
    // means nothing was sent to the server, either because the connection is closed or because the
    // link is lost and not yet back.
    if (!c.open || c.dbc == SQL_NULL_HDBC) return false;
    if (c.lost) {
        if (c.hung || c.keeper->wanted) {
            WantKeeper(c);
            return false;
        }
        // Between attempts calls fail at once. NoteError sets lastAttempt back by the same
        // spacing, so the first call after a new loss passes this test.
        if (platform::TicksSince(c.lastAttempt) < kReconnectSpacingMs) return false;
        // The dead link has to be disconnected first, because ODBC will not connect a handle it
        // still regards as connected.
        SQLDisconnect(c.dbc);
        c.open = false;
        DbError err;
        const bool ok = Connect(c, err);
        c.lastAttempt = platform::GetTickCount();
        if (!ok) {
            // Keep the logical state open so the keeper tries again.
            c.open = true;
            c.lost = true;
            // The failed attempt freed the connection handle, and a null handle counts as closed
            // here and in IsOpen. A new one keeps the connection logically open until the keeper
            // succeeds.
            if (c.dbc == SQL_NULL_HDBC) EnsureHandles(c, err);
            DbDebugOutput("[CADODatabase] reconnect failed: " +
                          Scrub(err.state + " " + err.description, c.secret));
            WantKeeper(c);
            return false;
        }
        Restored();
    }
    // NoteError measures from this tick to tell a link that broke at once from a server that gave
    // no answer.
    c.callStart = platform::GetTickCount();
    return true;
}

// Acts on the first loss alone: while `lost` is set, further errors change nothing, so the hook
// hears of one loss per outage. Errors that leave the link intact are ignored. Needs callStart to
// be set for the current call.
void NoteError(DbConnection& c, const DbError& e) {
    if (e.linkLost && !c.lost) {
        c.lost = true;
        // A call that failed only after waiting out (about) its time-out
        // met a server that does not answer: a new link would wait as long.
        c.hung = platform::TicksSince(c.callStart) >= kDbCallTimeoutS * 1000u / 2;
        // Moves the last attempt one spacing into the past. At the next ReadyForCall at least 1000
        // ms seem to have passed, so the reconnect is not held up.
        c.lastAttempt = platform::GetTickCount() - kReconnectSpacingMs;
        const std::string reason = c.hung ? "no answer within " + std::to_string(kDbCallTimeoutS) + " s"
                                          : Scrub(e.state + " " + e.description, c.secret);
        DbDebugOutput("[CADODatabase] connection to the server lost: " + reason);
        ReportLink(false, reason);
    }
}

} // namespace

// Returns the earlier hook so the caller can put it back later. A report already under way works
// on its own copy, so the old hook may still be called once after this returns.
DbLinkHook SetDbLinkHook(DbLinkHook hook) {
    std::lock_guard<std::mutex> lock(g_linkHookMutex);
    DbLinkHook old = std::move(g_linkHook);
    g_linkHook = std::move(hook);
    return old;
}

namespace {

// One bound value, either the integer or the text as isInt says. ODBC is given the addresses of
// these fields, so a Param must not move or change between binding and execution.
struct Param {
    bool isInt = false;
    SQLINTEGER i = 0;
    std::string s;
    SQLLEN ind = 0;
};

// Owns one statement handle for the length of a scope. A failed allocation leaves h null, which
// Run checks first and reports. The scope has to end before the connection's mutex is released.
class Stmt {
public:
    explicit Stmt(DbConnection& c) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &h))) h = SQL_NULL_HSTMT;
    }
    ~Stmt() {
        if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    SQLHSTMT h = SQL_NULL_HSTMT;
};

// Prepares and runs sql with its parameters bound as values.
bool Run(DbConnection& c, Stmt& st, const std::string& sql, std::vector<Param>& params, DbError& err) {
    if (st.h == SQL_NULL_HSTMT) {
        err = ReadDiag(SQL_HANDLE_DBC, c.dbc);
        return false;
    }
    std::vector<SQLCHAR> text(sql.begin(), sql.end());
    text.push_back(0);
    if (!SQL_SUCCEEDED(SQLPrepare(st.h, text.data(), SQL_NTS))) {
        err = ReadDiag(SQL_HANDLE_STMT, st.h);
        return false;
    }
    SQLUSMALLINT n = 1;
    // By reference, because the driver reads the values at SQLExecute and not at the bind. With a
    // copy the bound addresses would be dead by then.
    for (auto& p : params) {
        SQLRETURN r;
        if (p.isInt) {
            p.ind = 0;
            r = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &p.i, 0, &p.ind);
        } else {
            p.ind = static_cast<SQLLEN>(p.s.size());
            // The length of an empty text is 0, but drivers can refuse a column size of 0, so 1 is
            // declared while p.ind still gives the true length.
            SQLULEN size = p.s.empty() ? 1 : p.s.size();
            r = SQLBindParameter(st.h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                 const_cast<char*>(p.s.data()), p.ind, &p.ind);
        }
        if (!SQL_SUCCEEDED(r)) {
            err = ReadDiag(SQL_HANDLE_STMT, st.h);
            return false;
        }
        ++n;
    }
    SQLRETURN r = SQLExecute(st.h);
    // SQL_NO_DATA is how ODBC 3 reports an update or delete that touched no row. The statement
    // ran, so it is not an error.
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
        err = ReadDiag(SQL_HANDLE_STMT, st.h);
        return false;
    }
    return true;
}

// Reads a column of the current row as text, piece by piece, with no limit on its length. False
// means the driver could not deliver it; a null value gives true with isNull set and an empty
// text.
bool GetText(SQLHSTMT h, SQLUSMALLINT col, std::string& out, bool& isNull) {
    out.clear();
    isNull = false;
    char buf[4096];
    for (;;) {
        SQLLEN ind = 0;
        SQLRETURN r = SQLGetData(h, col, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (r == SQL_NO_DATA) return true;
        if (!SQL_SUCCEEDED(r)) return false;
        if (ind == SQL_NULL_DATA) {
            isNull = true;
            return true;
        }
        // A full buffer holds 4095 bytes and the closing zero, which is left out. For a value of
        // 5000 bytes the first call reports 5000 and adds 4095; the second reports the remaining
        // 905, adds them and ends with SQL_SUCCESS.
        size_t n = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                       ? sizeof buf - 1
                       : static_cast<size_t>(ind);
        out.append(buf, n);
        if (r == SQL_SUCCESS) return true;
    }
}

// Gives an empty text when the driver does not know the attribute. Execute and the Store methods
// count on that to fall back on the column's plain name and on table_.
std::string ColText(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field) {
    char buf[256] = {0};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(h, col, field, buf, sizeof buf, &len, nullptr))) return {};
    return std::string(buf);
}

// Gives 0 when the attribute cannot be read, so such a column counts as signed and as no automatic
// key.
SQLLEN ColNum(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLLEN v = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(h, col, field, nullptr, 0, nullptr, &v))) return 0;
    return v;
}

// Maps a driver type to the kinds the readers know. Unsigned integers and types not listed become
// Other, which ReadInt and ReadText both refuse, so a value that might not fit is not silently
// cut.
CADORecordset::Kind KindOf(SQLSMALLINT type, bool isUnsigned) {
    using K = CADORecordset::Kind;
    switch (type) {
        case SQL_SMALLINT: return isUnsigned ? K::Other : K::Int2;
        case SQL_INTEGER: return isUnsigned ? K::Other : K::Int4;
        case SQL_BIT: return K::Bool;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TIMESTAMP:
        case SQL_DATE: return K::Date;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR: return K::Text;
        default: return K::Other;
    }
}

// The whole text has to be a decimal number that fits: an empty text, trailing characters such as
// "12a", or an overflow give false.
bool ParseLong(const std::string& s, long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

// "YYYY-MM-DD[ HH:MM:SS[.fff]]" to the program's date text; false for a
// text that is not a real calendar date (zero dates included).
bool FormatDate(const std::string& s, std::string& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
    // Three fields are a date alone and six a full time; four or five mean a time that breaks off
    // and are refused. A fraction after the seconds is not read.
    if (n != 3 && n < 6) return false;
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        se < 0 || se > 59)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Checks the day against the real length of the month. "2024-02-29" passes because 2024 is a
    // leap year and comes out as "2024-02-29 00:00:00", while "2023-02-29" has a limit of 28 and
    // is refused.
    int dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d > dim) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, se);
    out = buf;
    return true;
}

// Compares seven characters without regard to ASCII case, the blank included, so "SELECT *"
// matches but "select" followed by a line break does not. OpenQuery removes leading white space
// first.
bool StartsWithSelect(const std::u16string& q) {
    static const char16_t kSel[] = u"select ";
    if (q.size() < 7) return false;
    for (size_t i = 0; i < 7; ++i) {
        char16_t c = q[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kSel[i]) return false;
    }
    return true;
}

} // namespace

// Lets a caller hold the connection over several calls; the mutex is recursive, so the methods
// here can lock it again. Without a connection the returned lock owns nothing.
std::unique_lock<std::recursive_mutex> LockConnection(const std::shared_ptr<DbConnection>& conn) {
    if (!conn) return std::unique_lock<std::recursive_mutex>();
    return std::unique_lock<std::recursive_mutex>(conn->mutex);
}

// ---------------------------------------------------------------------------
namespace dbtext {

// Writes a value so that semicolons and braces in it survive in a connection string: "a}b" becomes
// "{a}}b}". FindPassword undoes this.
std::string QuoteOdbcValue(const std::string& value) {
    std::string out = "{";
    for (char c : value) {
        out.push_back(c);
        if (c == '}') out.push_back('}');
    }
    out.push_back('}');
    return out;
}

// Gives the string in a form for the log: "UID=a;PWD=b;" becomes "UID=a;PWD=;". The key is trimmed
// and upper-cased in a copy for the comparison, while the output keeps its spelling. A tail
// without "=" is copied as it is.
std::string RedactConnectionString(const std::string& cs) {
    std::string out;
    size_t i = 0;
    while (i < cs.size()) {
        size_t eq = cs.find('=', i);
        if (eq == std::string::npos) {
            out.append(cs, i, std::string::npos);
            break;
        }
        std::string key = cs.substr(i, eq - i);
        std::string k = key;
        while (!k.empty() && (k.front() == ' ' || k.front() == ';')) k.erase(0, 1);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        size_t j = eq + 1;
        if (j < cs.size() && cs[j] == '{') {
            ++j;
            while (j < cs.size()) {
                if (cs[j] == '}') {
                    if (j + 1 < cs.size() && cs[j + 1] == '}') { j += 2; continue; }
                    ++j;
                    break;
                }
                ++j;
            }
            while (j < cs.size() && cs[j] != ';') ++j;
        } else {
            while (j < cs.size() && cs[j] != ';') ++j;
        }
        out.append(cs, i, eq + 1 - i);
        if (k != "PWD" && k != "PASSWORD") out.append(cs, eq + 1, j - eq - 1);
        if (j < cs.size()) out.push_back(';');
        i = j + 1;
    }
    return out;
}

// Quotes a table, column or database name, which cannot be sent as a bound parameter. A backtick
// inside is doubled, so "a`b" becomes "`a``b`" and cannot end the name early.
std::string QuoteIdentifier(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        out.push_back(c);
        if (c == '`') out.push_back('`');
    }
    out.push_back('`');
    return out;
}

}  // namespace dbtext

// ---------------------------------------------------------------------------
CADODatabase::CADODatabase() : conn_(std::make_shared<DbConnection>()) {
    // A failure here is not reported, because Connect tries again to allocate whatever handle is
    // missing and returns the reason then.
    DbError err;
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    EnsureHandles(*conn_, err);
}

// Closes the link but not necessarily the DbConnection: recordsets hold references to it, and
// those find it closed on their next call.
CADODatabase::~CADODatabase() { Close(); }

std::recursive_mutex& CADODatabase::Mutex() { return conn_->mutex; }

bool CADODatabase::Open(const std::u16string& connectionString) {
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    if (IsOpen()) Close();
    // With an empty argument the stored string is used again, so a closed connection can be
    // reopened without passing the password once more. The secret is taken from the same string,
    // for Scrub to remove it from reports.
    if (!connectionString.empty()) {
        conn_->connStr = platform::U16ToUtf8(connectionString);
        conn_->secret = FindPassword(conn_->connStr);
    }
    DbDebugOutput("[CADODatabase] opening : " + dbtext::RedactConnectionString(conn_->connStr));
    DbError err;
    if (!Connect(*conn_, err)) {
        DbDebugOutput("[CADODatabase] CADODatabase::Open error occurs");
        LogComError(err);
        return false;
    }
    DbDebugOutput("[CADODatabase] creating tables");
    return true;
}

// Returns true only when the database was created by this call. False with `existed` set means it
// was already there; false without it means a failure or an empty argument. The connection stays
// open in either case once it has been made.
bool CADODatabase::CreateDBifnotExist(const std::u16string& connectionString, const std::string& serverName,
                                      const std::string& databaseName, bool* existed) {
    if (existed != nullptr) *existed = false;
    if (connectionString.empty() || databaseName.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    if (IsOpen()) Close();
    conn_->connStr = platform::U16ToUtf8(connectionString);
    conn_->secret = FindPassword(conn_->connStr);
    DbDebugOutput("[QelServerApp] trying to connect " + serverName);
    DbDebugOutput("before open");
    DbError err;
    bool ok = Connect(*conn_, err);
    DbDebugOutput("after open");
    if (!ok) {
        DbDebugOutput("[QelServerApp] connect to " + serverName + " failed");
        return false;
    }
    DbDebugOutput("[QelServerApp] connect to " + serverName + " success");
    // Only a missing database is created (names compare by letter case, as
    // the server's do). A check that fails leaves the reason to the create.
    {
        Stmt st(*conn_);
        std::vector<Param> name(1);
        name[0].s = databaseName;
        // Set by hand because this path connects directly and does not go through ReadyForCall;
        // NoteError needs the tick.
        conn_->callStart = platform::GetTickCount();
        if (Run(*conn_, st, "select 1 from information_schema.schemata where binary schema_name = ?", name,
                err) &&
            SQL_SUCCEEDED(SQLFetch(st.h))) {
            if (existed != nullptr) *existed = true;
            return false;
        }
    }
    DbDebugOutput("[QelServerApp] trying to create database");
    Stmt st(*conn_);
    std::vector<Param> none;
    conn_->callStart = platform::GetTickCount();
    if (!Run(*conn_, st, "create database " + dbtext::QuoteIdentifier(databaseName), none, err)) {
        NoteError(*conn_, err);
        DbDebugOutput("[CADODatabase] CADODatabase::CreateDBifnotExist error occurs");
        LogComError(err);
        return false;
    }
    DbDebugOutput("[QelServerApp] create database success");
    return true;
}

// Runs one statement that has no parameters and whose rows, if it gives some, are not read. A
// failure is logged and returned but not repeated, since the server may have carried out the
// statement before the link broke.
bool CADODatabase::create_table(const std::string& statement) {
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    DbError err;
    bool ok = false;
    if (ReadyForCall(*conn_)) {
        Stmt st(*conn_);
        std::vector<Param> none;
        ok = Run(*conn_, st, statement, none, err);
        if (!ok) NoteError(*conn_, err);
    } else {
        err = DbError{0, "08003", "[odbc]", "the connection is not open", true};
    }
    if (!ok) {
        DbDebugOutput("[CADODatabase] CADODatabase::create_table error occurs");
        LogComError(err);
    }
    return ok;
}

// Tells the logical state, not the health of the link: it remains true during an outage, while
// calls are failing and the keeper is trying to connect.
bool CADODatabase::IsOpen() {
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    return conn_->dbc != SQL_NULL_HDBC && conn_->open;
}

void CADODatabase::Close() {
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    if (IsOpen()) Disconnect(*conn_);
}

// The native code is printed in hexadecimal, so 2006 shows as 000007d6. Source and description
// come from the driver and might quote the connection string, which is why both are scrubbed.
void CADODatabase::LogComError(const DbError& error) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(error.code));
    std::string meaning = "SQLSTATE " + error.state;
    if (error.linkLost) meaning += " (connection to the server lost)";
    std::string report = std::string("CADODataBase Error\n\tCode = ") + code + "\n\tCode meaning = " +
                         meaning + "\n\tSource = " + Scrub(error.source, conn_->secret) +
                         "\n\tDescription = " + Scrub(error.description, conn_->secret) + "\n";
    DbDebugOutput(report);
}

// ---------------------------------------------------------------------------
CADORecordset::CADORecordset() : CADORecordset(g_pDatabase) {}

// Keeps a reference to the connection, not to the database object. With a null database the
// recordset has no connection until OpenQuery is given one.
CADORecordset::CADORecordset(CADODatabase* db) {
    if (db != nullptr) conn_ = db->Connection();
}

CADORecordset::~CADORecordset() { Close(); }

// Drops the result but keeps conn_ and query_, so OpenQuery can run the same query again when it
// is given an empty text.
void CADORecordset::Close() {
    open_ = false;
    columns_.clear();
    rows_.clear();
    table_.clear();
    pos_ = 0;
}

// Sends the statement once and reads its whole result. `lost` is set only when this very call
// found the link broken, which tells OpenQuery that a repeat may help; a link already known to be
// lost leaves it false. The parameters are all bound as text, and the server converts them.
bool CADORecordset::Execute(const std::string& sql, const std::vector<std::string>& params,
                            bool& lost) {
    lost = false;
    if (!conn_) return false;
    DbConnection& c = *conn_;
    std::lock_guard<std::recursive_mutex> lock(c.mutex);
    if (!ReadyForCall(c)) return false;  // no fresh loss: nothing to retry
    std::vector<Param> ps;
    for (const auto& p : params) {
        Param q;
        q.s = p;
        ps.push_back(std::move(q));
    }
    Stmt st(c);
    DbError err;
    if (!Run(c, st, sql, ps, err)) {
        NoteError(c, err);
        lost = err.linkLost;
        return false;
    }
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st.h, &ncols)) || ncols <= 0) {
        // A statement without rows: it ran; the recordset stays closed.
        return true;
    }
    std::vector<Column> cols;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(ncols); ++i) {
        SQLCHAR name[256] = {0};
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(st.h, i, name, sizeof name, &nameLen, &type, &size, &digits, &nullable);
        Column col;
        col.name = reinterpret_cast<const char*>(name);
        col.kind = KindOf(type, ColNum(st.h, i, SQL_DESC_UNSIGNED) == SQL_TRUE);
        col.autoKey = ColNum(st.h, i, SQL_DESC_AUTO_UNIQUE_VALUE) == SQL_TRUE;
        col.baseTable = ColText(st.h, i, SQL_DESC_BASE_TABLE_NAME);
        col.baseName = ColText(st.h, i, SQL_DESC_BASE_COLUMN_NAME);
        // A computed column, or a driver that gives no base name, leaves this empty; the Store
        // methods need some name to build their SQL from.
        if (col.baseName.empty()) col.baseName = col.name;
        cols.push_back(std::move(col));
    }
    std::vector<Row> rows;
    for (;;) {
        SQLRETURN r = SQLFetch(st.h);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) {
            DbError e = ReadDiag(SQL_HANDLE_STMT, st.h);
            NoteError(c, e);
            lost = e.linkLost;
            return false;
        }
        Row row;
        for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(ncols); ++i) {
            Cell cell;
            bool isNull = false;
            if (!GetText(st.h, i, cell.data, isNull)) {
                // A value the driver cannot give as text (e.g. an invalid
                // date) reads as an undecodable value, not as a failure.
                cell.kind = cols[i - 1].kind == Kind::Date ? Kind::Date : Kind::Other;
                cell.data.clear();
            } else {
                cell.kind = isNull ? Kind::Null : cols[i - 1].kind;
            }
            row.cells.push_back(std::move(cell));
        }
        // The values as read are kept beside the edited ones, because StoreChanged looks for the
        // row in the table by them.
        row.original = row.cells;
        rows.push_back(std::move(row));
    }
    // The members are replaced only after the last row has arrived, so a fetch that fails halfway
    // does not leave a partial result behind.
    columns_ = std::move(cols);
    rows_ = std::move(rows);
    pos_ = 0;
    open_ = true;
    return true;
}

// Turns the text into SQL according to `mode` and runs it. A text that starts with "select " is
// run as it stands whatever the mode. True does not imply rows: a statement without a result set
// succeeds and leaves the recordset closed.
bool CADORecordset::OpenQuery(const std::u16string& text, const std::shared_ptr<DbConnection>& connection,
                              int mode, const std::vector<std::u16string>& params) {
    if (open_) Close();
    if (!text.empty()) query_ = text;
    size_t lead = 0;
    while (lead < query_.size() && (query_[lead] == u' ' || query_[lead] == u'\t' || query_[lead] == u'\r' ||
                                    query_[lead] == u'\n'))
        ++lead;
    query_.erase(0, lead);
    if (!connection) return false;
    if (connection != conn_) conn_ = connection;

    std::vector<std::string> ps;
    for (const auto& p : params) ps.push_back(platform::U16ToUtf8(p));
    std::string q = platform::U16ToUtf8(query_);
    std::string sql;
    bool isSelect = StartsWithSelect(query_);
    if (isSelect || mode == OpenText) {
        sql = q;
    } else if (mode == OpenTable) {
        sql = "select * from " + dbtext::QuoteIdentifier(q);
        // Remembered for StoreAdded and StoreChanged, in case the driver does not name the base
        // table of the columns.
        table_ = q;
    } else if (mode == OpenStoredProc) {
        sql = "{call " + dbtext::QuoteIdentifier(q) + "(";
        // Builds one mark for each parameter, so a procedure p with three of them is sent as
        // "{call `p`(?,?,?)}".
        for (size_t i = 0; i < ps.size(); ++i) sql += i ? ",?" : "?";
        sql += ")}";
    } else {
        return false;
    }
    std::string table = table_;
    bool lost = false;
    bool ok = Execute(sql, ps, lost);
    // Other statements are not repeated, because the server may have carried them out before the
    // link broke, and a second run would apply them twice. The repeat reconnects through
    // ReadyForCall, but fails at once if the server had stopped answering.
    if (!ok && lost && (isSelect || mode == OpenTable)) {
        // A read is safe to repeat once the link is back.
        {
            std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
            conn_->lastAttempt = platform::GetTickCount() - kReconnectSpacingMs;
        }
        ok = Execute(sql, ps, lost);
    }
    table_ = table;
    return ok;
}

// Gives -1 for a closed recordset, to tell it from an open one with 0 rows. Rows added by
// AppendRow count even before they are saved.
int CADORecordset::RowCount() {
    if (!open_) return -1;
    return static_cast<int>(rows_.size());
}

bool CADORecordset::First() {
    if (!open_ || rows_.empty()) return false;
    pos_ = 0;
    return true;
}

// True means the position moved, not that it now stands on a row. With two rows it goes from 0 to
// 1 to 2, and the step to 2 also returns true; loops have to test AtEnd.
bool CADORecordset::Next() {
    if (!open_ || pos_ >= rows_.size()) return false;
    ++pos_;
    return true;
}

bool CADORecordset::AtEnd() {
    // A closed recordset has no current row: report the end so that a read
    // loop over it ends.
    if (!open_) return true;
    return pos_ >= rows_.size();
}

// Matches names without regard to ASCII case. When two columns share a name, as in a join, the
// first one is found.
int CADORecordset::ColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].name.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(columns_[i].name[k])) ==
                   std::tolower(static_cast<unsigned char>(name[k]));
        if (same) return static_cast<int>(i);
    }
    return -1;
}

// Null when the recordset is closed, past its last row or has no such column. The pointer leads
// into rows_, so it must not be kept across AppendRow or Close.
CADORecordset::Cell* CADORecordset::CurrentCell(const std::string& column) {
    if (!open_ || pos_ >= rows_.size()) return nullptr;
    int i = ColumnIndex(column);
    if (i < 0) return nullptr;
    return &rows_[pos_].cells[static_cast<size_t>(i)];
}

// Sets `out` to 0 first, so it is defined on failure too. A null value gives 0 and true; false
// means no such cell, a kind that is not an integer, or text that does not parse.
bool CADORecordset::ReadInt(const std::string& column, int& out) {
    out = 0;
    Cell* c = CurrentCell(column);
    if (c == nullptr) return false;
    long long v = 0;
    switch (c->kind) {
        case Kind::Empty:
        case Kind::Null: return true;
        case Kind::Int2:
            if (!ParseLong(c->data, v)) return false;
            out = static_cast<int16_t>(v);
            return true;
        case Kind::Int4:
            if (!ParseLong(c->data, v)) return false;
            out = static_cast<int32_t>(v);
            return true;
        case Kind::Bool: {
            // The driver gives a bit either as "0"/"1" or as its raw byte.
            bool set = false;
            for (char ch : c->data) set = set || (ch != '0' && ch != '\0');
            // True reads as -1 and not 1, so callers should compare with 0.
            out = set ? -1 : 0;
            return true;
        }
        default: return false;
    }
}

// A null value gives an empty text and true. Of the numeric kinds just Int4 is turned into text;
// Int2, Bool and Other return false.
bool CADORecordset::ReadText(const std::string& column, std::u16string& out) {
    out.clear();
    Cell* c = CurrentCell(column);
    if (c == nullptr) return false;
    long long v = 0;
    std::string d;
    switch (c->kind) {
        case Kind::Empty:
        case Kind::Null: return true;
        case Kind::Int4:
            if (!ParseLong(c->data, v)) return false;
            out = platform::Utf8ToU16(std::to_string(static_cast<int32_t>(v)));
            return true;
        case Kind::Date:
            // A date the driver could not deliver was stored as an empty text of kind Date, so it
            // fails in FormatDate and ends up here as well.
            out = FormatDate(c->data, d) ? platform::Utf8ToU16(d) : u"Invalid DateTime";
            return true;
        case Kind::Text: out = platform::Utf8ToU16(c->data); return true;
        default: return false;
    }
}

// Adds a row in memory and makes it the current one, so the Write methods fill it in. The server
// sees nothing of it until SaveRow. `original` gets the same number of cells, since both are
// indexed by column.
bool CADORecordset::AppendRow() {
    if (!open_) return false;
    Row row;
    row.cells.resize(columns_.size());
    row.original = row.cells;
    row.added = true;
    rows_.push_back(std::move(row));
    pos_ = rows_.size() - 1;
    return true;
}

bool CADORecordset::WriteText(const std::string& column, const std::u16string& text) {
    // An empty text leaves the cell and its dirty mark as they were and still returns true, even
    // for an unknown column.
    if (text.empty()) return true;
    Cell* c = CurrentCell(column);
    if (c == nullptr) return false;
    c->kind = Kind::Text;
    c->data = platform::U16ToUtf8(text);
    c->dirty = true;
    return true;
}

// Marks the cell as Int4 whatever the column's own kind, so that CellParam binds it as an integer.
bool CADORecordset::WriteInt(const std::string& column, int value) {
    Cell* c = CurrentCell(column);
    if (c == nullptr) return false;
    c->kind = Kind::Int4;
    c->data = std::to_string(value);
    c->dirty = true;
    return true;
}

namespace {
// Binds as an integer only what is marked Int4 and parses; the rest goes as text. Search
// conditions pass Kind::Text on purpose, so the key is sent back just as the server gave it.
Param CellParam(const std::string& data, CADORecordset::Kind kind) {
    Param p;
    long long v = 0;
    if (kind == CADORecordset::Kind::Int4 && ParseLong(data, v)) {
        p.isInt = true;
        p.i = static_cast<SQLINTEGER>(v);
    } else {
        p.s = data;
    }
    return p;
}
}  // namespace

// Inserts the row, then reads it back by its automatic key. SaveRow must hold the connection's
// mutex throughout: last_insert_id belongs to the connection, and another insert in between would
// change it.
bool CADORecordset::StoreAdded(Row& row) {
    DbConnection& c = *conn_;
    std::string table;
    for (const auto& col : columns_)
        if (!col.baseTable.empty()) { table = col.baseTable; break; }
    if (table.empty()) table = table_;
    if (table.empty()) return false;
    std::string names, marks;
    std::vector<Param> ps;
    for (size_t i = 0; i < columns_.size(); ++i) {
        // Cells not written are left out, so the server fills in its defaults. With `a` and `b`
        // written, the statement is "insert into `t` (`a`,`b`) values (?,?)", its values in the
        // same order as the names.
        if (!row.cells[i].dirty) continue;
        if (!names.empty()) { names += ","; marks += ","; }
        names += dbtext::QuoteIdentifier(columns_[i].baseName);
        marks += "?";
        ps.push_back(CellParam(row.cells[i].data, row.cells[i].kind));
    }
    std::string sql = "insert into " + dbtext::QuoteIdentifier(table) + " (" + names + ") values (" + marks + ")";
    DbError err;
    {
        // The braces free this statement before the next one is run on the same connection.
        Stmt st(c);
        if (!Run(c, st, sql, ps, err)) {
            NoteError(c, err);
            return false;
        }
    }
    for (auto& cell : row.cells) cell.dirty = false;
    // Cleared as soon as the insert has succeeded, before the read-back. If that fails, a later
    // SaveRow must not insert the row a second time.
    row.added = false;
    int key = -1;
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].autoKey) { key = static_cast<int>(i); break; }
    if (key < 0) {
        row.original = row.cells;
        return true;
    }
    // Read the stored row back, so the key and the server's defaults show.
    std::string id;
    {
        Stmt st(c);
        std::vector<Param> none;
        bool isNull = false;
        if (!Run(c, st, "select last_insert_id()", none, err) || !SQL_SUCCEEDED(SQLFetch(st.h)) ||
            !GetText(st.h, 1, id, isNull) || isNull) {
            NoteError(c, err);
            row.original = row.cells;
            return true;  // stored; only the read-back failed
        }
    }
    row.cells[static_cast<size_t>(key)].kind = columns_[static_cast<size_t>(key)].kind;
    row.cells[static_cast<size_t>(key)].data = id;
    std::string list;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) list += ",";
        list += dbtext::QuoteIdentifier(columns_[i].baseName);
    }
    std::vector<Param> kp{CellParam(id, Kind::Text)};
    Stmt st(c);
    if (Run(c, st, "select " + list + " from " + dbtext::QuoteIdentifier(table) + " where " +
                       dbtext::QuoteIdentifier(columns_[static_cast<size_t>(key)].baseName) + "=?",
            kp, err) &&
        SQL_SUCCEEDED(SQLFetch(st.h))) {
        for (size_t i = 0; i < columns_.size(); ++i) {
            bool isNull = false;
            std::string v;
            // A column that cannot be read back keeps the value it already has in memory.
            if (GetText(st.h, static_cast<SQLUSMALLINT>(i + 1), v, isNull)) {
                row.cells[i].kind = isNull ? Kind::Null : columns_[i].kind;
                row.cells[i].data = v;
            }
        }
    }
    row.original = row.cells;
    return true;
}

// Updates only the cells that were written. The new values are added to `ps` before those of the
// condition, because the marks are filled from left to right: changing `b` gives "update `t` set
// `b`=? where `id`=?" with the new b, then the id.
bool CADORecordset::StoreChanged(Row& row) {
    DbConnection& c = *conn_;
    std::string table;
    for (const auto& col : columns_)
        if (!col.baseTable.empty()) { table = col.baseTable; break; }
    if (table.empty()) table = table_;
    if (table.empty()) return false;
    std::string sets;
    std::vector<Param> ps;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (!row.cells[i].dirty) continue;
        if (!sets.empty()) sets += ",";
        sets += dbtext::QuoteIdentifier(columns_[i].baseName) + "=?";
        ps.push_back(CellParam(row.cells[i].data, row.cells[i].kind));
    }
    if (ps.empty()) return true;
    std::string where;
    bool haveKey = false;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (!columns_[i].autoKey) continue;
        where = dbtext::QuoteIdentifier(columns_[i].baseName) + "=?";
        // Uses the key as it was read, so the row is still found when the key cell itself has been
        // changed.
        ps.push_back(CellParam(row.original[i].data, Kind::Text));
        haveKey = true;
        break;
    }
    if (!haveKey) {
        // No key column: find the row by every value it was read with.
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (!where.empty()) where += " and ";
            // In SQL a comparison with null is not true even for a null value, so "=?" would miss
            // the row.
            if (row.original[i].kind == Kind::Null) {
                where += dbtext::QuoteIdentifier(columns_[i].baseName) + " is null";
            } else {
                where += dbtext::QuoteIdentifier(columns_[i].baseName) + "=?";
                ps.push_back(CellParam(row.original[i].data, Kind::Text));
            }
        }
        where += " limit 1";
    }
    std::string sql = "update " + dbtext::QuoteIdentifier(table) + " set " + sets + " where " + where;
    DbError err;
    Stmt st(c);
    if (!Run(c, st, sql, ps, err)) {
        NoteError(c, err);
        return false;
    }
    // The connection reports the rows the update matched, so a row saved
    // with unchanged values still counts; 0 means the row is gone.
    SQLLEN n = 0;
    // On failure the cells stay dirty and `original` is unchanged, so the caller can try to save
    // again.
    if (!SQL_SUCCEEDED(SQLRowCount(st.h, &n)) || n < 1) return false;
    for (auto& cell : row.cells) cell.dirty = false;
    row.original = row.cells;
    return true;
}

// Stores the current row. False is also returned while the link is lost; the edits then stay in
// memory for a later attempt.
bool CADORecordset::SaveRow() {
    if (!open_ || pos_ >= rows_.size() || !conn_) return false;
    Row& row = rows_[pos_];
    bool dirty = false;
    for (const auto& cell : row.cells) dirty = dirty || cell.dirty;
    // An added row goes on even if nothing was written to it, and is inserted with the server's
    // defaults. A row that was read and not changed needs no call to the server.
    if (!row.added && !dirty) return true;
    // Held until the row is stored, so the insert, the key query and the read-back run on one link
    // with no other thread's statement between them.
    std::lock_guard<std::recursive_mutex> lock(conn_->mutex);
    if (!ReadyForCall(*conn_)) return false;
    return row.added ? StoreAdded(row) : StoreChanged(row);
}
