/*
 * Maps the record structs to database tables and runs row operations on them. One column list per
 * record type drives the CREATE statement, the reading of a row and the writing of a row, so the
 * three cannot drift apart. The free functions at the end take the connection's lock, build a
 * table object, whose recordset binds to the connection of g_pDatabase as it is built, and run
 * their operation on it. The methods of CRecordTable lock again, which works because the mutex is
 * recursive.
 */
#include "database/tables.h"

#include "database/debug_output.h"
#include "platform/text.h"

namespace {

using platform::U16;

// The width has to hold the formatted texts of the records: a MAC text takes 17 characters (six
// pairs and five dashes) and a dotted IP at most 15. The URL column has its own, wider type.
const char* const kVarchar = "VARCHAR(20) DEFAULT NULL";
const char* const kAutoKey = "INTEGER NOT NULL AUTO_INCREMENT";

// One column of a table: its name, its type in the CREATE statement
// (nullptr: a plain INTEGER NOT NULL column) and the record field it fills,
// a number or a text (none for a table read without a record).
template <class Rec>
struct Column {
    // Leaves both field pointers null, so Read and Write pass over such a column.
    Column(const char* n, const char* t) : name(n), type(t) {}
    Column(const char* n, const char* t, int Rec::*f) : name(n), type(t), num(f) {}
    Column(const char* n, const char* t, std::u16string Rec::*f) : name(n), type(t), text(f) {}
    const char* name;
    const char* type;
    // At most one of the two is set, chosen by the constructor overload that matches the field's
    // type; Read and Write test them to pick the int or the text call.
    int Rec::*num = nullptr;
    std::u16string Rec::*text = nullptr;
};

// A table's name, in its CREATE statement and in every query, and its
// columns in field order; the first column is the primary key.
template <class Rec>
struct TableSpec {
    const char* table;
    std::vector<Column<Rec>> columns;
};

// Declared without a body on purpose of use: each record type needs its own specialization, and
// one without it fails to link. The specializations return function-local statics, so the
// references stay valid for as long as the program runs.
template <class Rec>
const TableSpec<Rec>& Spec();

template <>
const TableSpec<VerRecord>& Spec<VerRecord>() {
    using R = VerRecord;
    // The DATETIME column is filled from a text field, so its value travels as text in both
    // directions.
    static const TableSpec<R> s{"VerTable",
                                {{"_v_id", kAutoKey, &R::VId},
                                 {"_v_DBVer", kVarchar, &R::DBVer},
                                 {"_v_Pdate", "DATETIME", &R::Pdate},
                                 {"_v_GroupVer", kVarchar, &R::GroupVer},
                                 {"_v_DevVer", kVarchar, &R::DevVer},
                                 {"_v_MDVRVer", kVarchar, &R::MDVRVer},
                                 {"_v_StateVer", kVarchar, &R::StateVer},
                                 {"_v_APVer", kVarchar, &R::APVer}}};
    return s;
}

template <>
const TableSpec<GroupRecord>& Spec<GroupRecord>() {
    using R = GroupRecord;
    static const TableSpec<R> s{"GroupTable",
                                {{"_g_id", kAutoKey, &R::Id},
                                 {"_g_DBName", kVarchar, &R::DBName},
                                 {"_g_DBUser", kVarchar, &R::DBUser},
                                 {"_g_Password", kVarchar, &R::Password}}};
    return s;
}

// DevTable is created but never read or written.
struct DevRow {};
template <>
const TableSpec<DevRow>& Spec<DevRow>() {
    // No column names a field here, so this list serves the CREATE statement alone.
    static const TableSpec<DevRow> s{"DevTable", {{"_d_id", kAutoKey}, {"_g_id", nullptr}, {"_d_Type", kVarchar}}};
    return s;
}

template <>
const TableSpec<NDVRRecord>& Spec<NDVRRecord>() {
    using R = NDVRRecord;
    static const TableSpec<R> s{"NDVRTable",
                                {{"_m_id", kAutoKey, &R::MId},
                                 {"_g_id", nullptr, &R::GId},
                                 {"_s_id", nullptr, &R::SId},
                                 {"_m_CarID", kVarchar, &R::CarID},
                                 {"_m_Model", kVarchar, &R::Model},
                                 {"_m_Version", kVarchar, &R::Version},
                                 {"_m_Mac", kVarchar, &R::Mac},
                                 {"_m_IP", kVarchar, &R::IP},
                                 {"_m_Codec", nullptr, &R::Codec},
                                 {"_m_Channels", nullptr, &R::Channels},
                                 {"_m_State", nullptr, &R::State},
                                 {"_m_URL", "VARCHAR(100) DEFAULT NULL", &R::URL}}};
    return s;
}

template <>
const TableSpec<StateRecord>& Spec<StateRecord>() {
    using R = StateRecord;
    static const TableSpec<R> s{"StateTable",
                                {{"_s_id", kAutoKey, &R::SId},
                                 {"_g_id", nullptr, &R::GId},
                                 {"_e_id", nullptr, &R::EId},
                                 {"_s_Longitude", kVarchar, &R::Longitude},
                                 {"_s_Latitude", kVarchar, &R::Latitude},
                                 {"_s_Altitude", kVarchar, &R::Altitude},
                                 {"_s_LinkState", nullptr, &R::LinkState},
                                 {"_s_Time", kVarchar, &R::Time},
                                 {"_s_Speed", nullptr, &R::Speed},
                                 {"_s_Connection", nullptr, &R::Connection},
                                 {"_s_Status", nullptr, &R::Status},
                                 {"_s_Course", kVarchar, &R::Course}}};
    return s;
}

// The table's CREATE TABLE IF NOT EXISTS statement, built once.
template <class Rec>
const std::string& CreateStatement() {
    // Each column ends in a comma, the last one too, because the PRIMARY KEY clause always
    // follows. Without the indents DevTable gives "CREATE TABLE IF NOT EXISTS DevTable(_d_id
    // INTEGER NOT NULL AUTO_INCREMENT,_g_id  INTEGER NOT NULL ,_d_Type VARCHAR(20) DEFAULT
    // NULL,PRIMARY KEY(_d_id));". CreateTable depends on the fixed start of this text.
    static const std::string s = [] {
        const TableSpec<Rec>& spec = Spec<Rec>();
        const std::string indent = "\t\t\t\t\t  ";
        std::string q = std::string("CREATE TABLE IF NOT EXISTS ") + spec.table + "(";
        for (const auto& c : spec.columns) {
            if (c.type == nullptr)
                q += indent + c.name + "  INTEGER NOT NULL ,";
            else
                q += indent + c.name + " " + c.type + ",";
        }
        q += indent + "PRIMARY KEY(" + spec.columns.front().name + "));";
        return q;
    }();
    return s;
}

// Reads the current row into r, in field order. A failed read leaves 0 or
// an empty text.
template <class Rec>
void Read(CADORecordset& rs, Rec& r) {
    for (const auto& c : Spec<Rec>().columns) {
        if (c.num) rs.ReadInt(c.name, r.*c.num);
        if (c.text) rs.ReadText(c.name, r.*c.text);
    }
}

// Writes every column but the key into the current row.
template <class Rec>
void Write(CADORecordset& rs, const Rec& r) {
    const auto& cols = Spec<Rec>().columns;
    // Starting at 1 leaves the key to the server's numbering. The key field of the record passed
    // in is therefore ignored, on an update as well as on an insert.
    for (size_t i = 1; i < cols.size(); ++i) {
        if (cols[i].num) rs.WriteInt(cols[i].name, r.*cols[i].num);
        if (cols[i].text) rs.WriteText(cols[i].name, r.*cols[i].text);
    }
}

// Bound parameters are texts, so a numeric key is passed as its decimal digits.
std::u16string Num(int v) { return U16(std::to_string(v)); }

}  // namespace

// ---------------------------------------------------------------------------
CDbTable::CDbTable(const char* name, const char* createStatement) : name_(name), create_(createStatement) {}

// Goes through g_pDatabase directly, not through the recordset. A null database counts as a failed
// statement and is logged like one.
bool CDbTable::CreateTable() {
    std::vector<std::string> work{create_};
    bool all = true;
    while (!work.empty()) {
        const std::string stmt = work.back();
        // "CREATE TABLE IF NOT EXISTS " is 27 characters long, so the name runs from there to the
        // first bracket: for VerTable the bracket is at 35, which gives 8 characters. The name is
        // used for the log line only.
        std::string name = stmt.size() > 27 ? stmt.substr(27, stmt.find('(') - 27) : stmt;
        bool ok = g_pDatabase != nullptr && g_pDatabase->create_table(stmt);
        DbDebugOutput("[CADODatabase] create " + name + (ok ? " table success" : " table failed"));
        all = all && ok;
        work.pop_back();
    }
    return all;
}

// An empty condition drops the where clause and selects the whole table. The condition is pasted
// into the SQL as it is, so values belong in params, with a "?" for each in the condition.
bool CDbTable::OpenSelect(const std::string& condition, const std::vector<std::u16string>& params) {
    if (!rs_.HasConnection()) return false;
    std::string q = "select * from " + name_;
    if (!condition.empty()) q += " where " + condition;
    return rs_.OpenQuery(U16(q), rs_.ActiveConnection(), OpenText, params);
}

// The where is written even for an empty condition, so unlike OpenSelect this needs a real one. It
// takes no lock itself; the free functions below hold OpLock around it. The result is that of the
// query, and no row count is looked at.
bool CDbTable::DeleteWhere(const std::string& condition, const std::vector<std::u16string>& params) {
    if (!rs_.HasConnection()) return false;
    return rs_.OpenQuery(U16("delete from " + name_ + " where " + condition), rs_.ActiveConnection(), OpenText,
                         params);
}

// ---------------------------------------------------------------------------
template <class Rec>
CRecordTable<Rec>::CRecordTable() : CDbTable(Spec<Rec>().table, CreateStatement<Rec>().c_str()) {}

// The result is the recordset's row count, with a negative count reported as 0, while the rows
// themselves come from walking to the end. Rows are added behind whatever out already holds.
template <class Rec>
int CRecordTable<Rec>::SelectWhere(std::vector<Rec>& out, const std::string& condition,
                                   const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!OpenSelect(condition, params)) return 0;
    int n = rs_.RowCount();
    if (n > 0) rs_.First();
    while (!rs_.AtEnd()) {
        Rec r;
        Read(rs_, r);
        out.push_back(r);
        // A failed step ends the walk; otherwise the same row could be read again and again
        // without reaching the end.
        if (!rs_.Next()) break;
    }
    return n < 0 ? 0 : n;
}

template <class Rec>
int CRecordTable<Rec>::SelectAll(std::vector<Rec>& out) {
    return SelectWhere(out, std::string());
}

template <class Rec>
bool CRecordTable<Rec>::SelectFirst(Rec& out, const std::string& condition,
                                    const std::vector<std::u16string>& params) {
    // The rows go to a local list first, which is what keeps out untouched on a miss. All matching
    // rows are read although one is used, so the condition should be narrow.
    std::vector<Rec> rows;
    if (SelectWhere(rows, condition, params) < 1 || rows.empty()) return false;
    out = rows.front();
    return true;
}

// Selects the matching rows, overwrites the first one in the recordset and saves it; further
// matches stay as they are. Write sets every column but the key, so r must be a complete record: a
// field left at its default replaces the stored value.
template <class Rec>
bool CRecordTable<Rec>::UpdateWhere(const std::string& condition, const Rec& r,
                                    const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!rs_.HasConnection()) return false;
    if (!rs_.OpenQuery(U16("select * from " + name_ + " where " + condition), rs_.ActiveConnection(), OpenText,
                       params))
        return false;
    if (rs_.RowCount() <= 0) return false;
    rs_.First();
    Write(rs_, r);
    // The save's own result: a row that could not be stored is reported.
    return rs_.SaveRow();
}

// Opens the table by its bare name, with no condition and no order, and overwrites the row that
// First lands on.
template <class Rec>
bool CRecordTable<Rec>::UpdateFirst(const Rec& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (rs_.HasConnection()) rs_.OpenQuery(U16(name_), rs_.ActiveConnection(), OpenTable);
    rs_.First();
    Write(rs_, r);
    return rs_.SaveRow();
}

template <class Rec>
bool CRecordTable<Rec>::Append(const Rec& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (rs_.HasConnection()) rs_.OpenQuery(U16(name_), rs_.ActiveConnection(), OpenTable);
    rs_.AppendRow();
    Write(rs_, r);
    return rs_.SaveRow();
}

// The key is read from the recordset while it still stands on the row just saved. The outer lock
// spans both steps, so no other operation can come between the save and the read.
template <class Rec>
int CRecordTable<Rec>::AppendReadKey(const Rec& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!Append(r)) return 0;
    int key = 0;
    rs_.ReadInt(Spec<Rec>().columns.front().name, key);
    return key;
}

// The member templates are defined in this file only, so other files link against these
// instantiations. A new record type needs a line here and a Spec specialization above.
template class CRecordTable<VerRecord>;
template class CRecordTable<GroupRecord>;
template class CRecordTable<NDVRRecord>;
template class CRecordTable<StateRecord>;

CVerTable::CVerTable() = default;
CGroupTable::CGroupTable() = default;
CDevTable::CDevTable() : CDbTable(Spec<DevRow>().table, CreateStatement<DevRow>().c_str()) {}
CNDVRTable::CNDVRTable() = default;
CStateTable::CStateTable() = default;

// ---------------------------------------------------------------------------
namespace {
// Holds the live connection's lock across a whole operation.
std::unique_lock<std::recursive_mutex> OpLock() {
    // Without a database the lock is empty and owns nothing, and the operation goes on to find
    // that it has no connection.
    return g_pDatabase ? std::unique_lock<std::recursive_mutex>(g_pDatabase->Mutex())
                       : std::unique_lock<std::recursive_mutex>();
}
}  // namespace

bool InsertGroup(const GroupRecord& r) {
    // The lock comes before the table object here and in the functions below. Locals are destroyed
    // in reverse order, so the recordset is also torn down while the lock is held.
    auto lock = OpLock();
    CGroupTable t;
    return t.Insert(r);
}

int SelectAllGroups(std::vector<GroupRecord>& out) {
    auto lock = OpLock();
    CGroupTable t;
    return t.SelectAll(out);
}

bool SelectGroupById(GroupRecord& out, int id) {
    auto lock = OpLock();
    CGroupTable t;
    return t.SelectFirst(out, "_g_id=?", {Num(id)});
}

bool DeleteGroupById(int id) {
    auto lock = OpLock();
    CGroupTable t;
    return t.DeleteWhere("_g_id=?", {Num(id)});
}

int SelectAllNDVR(std::vector<NDVRRecord>& out) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.SelectAll(out);
}

// If several rows carry the same car id, the first one the query returns is taken.
bool SelectNDVRByCarId(NDVRRecord& out, const std::string& carIdUtf8) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.SelectFirst(out, "_m_CarID=?", {platform::Utf8ToU16(carIdUtf8)});
}

bool SelectNDVRByCarIdAndMac(NDVRRecord& out, const std::string& carIdUtf8, const std::string& macUtf8) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.SelectFirst(out, "_m_CarID=? and _m_Mac=?",
                         {platform::Utf8ToU16(carIdUtf8), platform::Utf8ToU16(macUtf8)});
}

int InsertNDVR(const NDVRRecord& r) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.Insert(r);
}

// The row is chosen by mId; r.MId plays no part.
bool UpdateNDVRById(int mId, const NDVRRecord& r) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.UpdateWhere("_m_id=?", r, {Num(mId)});
}

bool SelectStateById(StateRecord& out, int sId) {
    auto lock = OpLock();
    CStateTable t;
    return t.SelectFirst(out, "_s_id=?", {Num(sId)});
}

bool UpdateStateById(int sId, const StateRecord& r) {
    auto lock = OpLock();
    CStateTable t;
    return t.UpdateWhere("_s_id=?", r, {Num(sId)});
}

int InsertState(const StateRecord& r) {
    auto lock = OpLock();
    CStateTable t;
    return t.Insert(r);
}

bool DeleteCarRows(const std::string& macUtf8, const std::string& carIdUtf8) {
    auto lock = OpLock();
    // This copy supplies both keys. It has to be read before the first delete, since the link to
    // the StateTable row is stored in the row that goes away. Deleting by key removes one row even
    // if others share the car id and MAC text.
    NDVRRecord row;
    if (!SelectNDVRByCarIdAndMac(row, carIdUtf8, macUtf8)) return false;
    CNDVRTable dvr;
    dvr.DeleteWhere("_m_id=?", {Num(row.MId)});
    CStateTable state;
    return state.DeleteWhere("_s_id=?", {Num(row.SId)});
}
