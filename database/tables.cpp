#include "database/tables.h"

#include "database/debug_output.h"
#include "platform/text.h"

namespace {

using platform::U16;

struct ColDef {
    const char* name;
    const char* type;  // nullptr: a plain INTEGER NOT NULL column
};

std::string CreateStatement(const char* table, const char* key, std::initializer_list<ColDef> cols) {
    const std::string indent = "\t\t\t\t\t  ";
    std::string s = std::string("CREATE TABLE IF NOT EXISTS ") + table + "(";
    for (const auto& c : cols) {
        if (c.type == nullptr)
            s += indent + c.name + "  INTEGER NOT NULL ,";
        else
            s += indent + c.name + " " + c.type + ",";
    }
    s += indent + "PRIMARY KEY(" + key + "));";
    return s;
}

const char* const kVarchar = "VARCHAR(20) DEFAULT NULL";
const char* const kAutoKey = "INTEGER NOT NULL AUTO_INCREMENT";

const std::string& VerCreate() {
    static const std::string s = CreateStatement(
        "VerTable", "_v_id",
        {{"_v_id", kAutoKey}, {"_v_DBVer", kVarchar}, {"_v_Pdate", "DATETIME"}, {"_v_GroupVer", kVarchar},
         {"_v_DevVer", kVarchar}, {"_v_MDVRVer", kVarchar}, {"_v_StateVer", kVarchar}, {"_v_APVer", kVarchar}});
    return s;
}
const std::string& GroupCreate() {
    static const std::string s = CreateStatement(
        "GroupTable", "_g_id",
        {{"_g_id", kAutoKey}, {"_g_DBName", kVarchar}, {"_g_DBUser", kVarchar}, {"_g_Password", kVarchar}});
    return s;
}
const std::string& DevCreate() {
    static const std::string s =
        CreateStatement("DevTable", "_d_id", {{"_d_id", kAutoKey}, {"_g_id", nullptr}, {"_d_Type", kVarchar}});
    return s;
}
const std::string& NDVRCreate() {
    static const std::string s = CreateStatement(
        "NDVRTable", "_m_id",
        {{"_m_id", kAutoKey}, {"_g_id", nullptr}, {"_s_id", nullptr}, {"_m_CarID", kVarchar},
         {"_m_Model", kVarchar}, {"_m_Version", kVarchar}, {"_m_Mac", kVarchar}, {"_m_IP", kVarchar},
         {"_m_Codec", nullptr}, {"_m_Channels", nullptr}, {"_m_State", nullptr},
         {"_m_URL", "VARCHAR(100) DEFAULT NULL"}});
    return s;
}
const std::string& StateCreate() {
    static const std::string s = CreateStatement(
        "StateTable", "_s_id",
        {{"_s_id", kAutoKey}, {"_g_id", nullptr}, {"_e_id", nullptr}, {"_s_Longitude", kVarchar},
         {"_s_Latitude", kVarchar}, {"_s_Altitude", kVarchar}, {"_s_LinkState", nullptr}, {"_s_Time", kVarchar},
         {"_s_Speed", nullptr}, {"_s_Connection", nullptr}, {"_s_Status", nullptr}, {"_s_Course", kVarchar}});
    return s;
}

// Column access of the row records, in field order. A failed read leaves
// 0 or an empty text.
void Read(CADORecordset& rs, GroupRecord& r) {
    rs.ReadInt("_g_id", r.Id);
    rs.ReadText("_g_DBName", r.DBName);
    rs.ReadText("_g_DBUser", r.DBUser);
    rs.ReadText("_g_Password", r.Password);
}
void Write(CADORecordset& rs, const GroupRecord& r) {
    rs.WriteText("_g_DBName", r.DBName);
    rs.WriteText("_g_DBUser", r.DBUser);
    rs.WriteText("_g_Password", r.Password);
}
void Read(CADORecordset& rs, NDVRRecord& r) {
    rs.ReadInt("_m_id", r.MId);
    rs.ReadInt("_g_id", r.GId);
    rs.ReadInt("_s_id", r.SId);
    rs.ReadText("_m_CarID", r.CarID);
    rs.ReadText("_m_Model", r.Model);
    rs.ReadText("_m_Version", r.Version);
    rs.ReadText("_m_Mac", r.Mac);
    rs.ReadText("_m_IP", r.IP);
    rs.ReadInt("_m_Codec", r.Codec);
    rs.ReadInt("_m_Channels", r.Channels);
    rs.ReadInt("_m_State", r.State);
    rs.ReadText("_m_URL", r.URL);
}
void Write(CADORecordset& rs, const NDVRRecord& r) {
    rs.WriteInt("_g_id", r.GId);
    rs.WriteInt("_s_id", r.SId);
    rs.WriteText("_m_CarID", r.CarID);
    rs.WriteText("_m_Model", r.Model);
    rs.WriteText("_m_Version", r.Version);
    rs.WriteText("_m_Mac", r.Mac);
    rs.WriteText("_m_IP", r.IP);
    rs.WriteInt("_m_Codec", r.Codec);
    rs.WriteInt("_m_Channels", r.Channels);
    rs.WriteInt("_m_State", r.State);
    rs.WriteText("_m_URL", r.URL);
}
void Read(CADORecordset& rs, StateRecord& r) {
    rs.ReadInt("_s_id", r.SId);
    rs.ReadInt("_g_id", r.GId);
    rs.ReadInt("_e_id", r.EId);
    rs.ReadText("_s_Longitude", r.Longitude);
    rs.ReadText("_s_Latitude", r.Latitude);
    rs.ReadText("_s_Altitude", r.Altitude);
    rs.ReadInt("_s_LinkState", r.LinkState);
    rs.ReadText("_s_Time", r.Time);
    rs.ReadInt("_s_Speed", r.Speed);
    rs.ReadInt("_s_Connection", r.Connection);
    rs.ReadInt("_s_Status", r.Status);
    rs.ReadText("_s_Course", r.Course);
}
void Write(CADORecordset& rs, const StateRecord& r) {
    rs.WriteInt("_g_id", r.GId);
    rs.WriteInt("_e_id", r.EId);
    rs.WriteText("_s_Longitude", r.Longitude);
    rs.WriteText("_s_Latitude", r.Latitude);
    rs.WriteText("_s_Altitude", r.Altitude);
    rs.WriteInt("_s_LinkState", r.LinkState);
    rs.WriteText("_s_Time", r.Time);
    rs.WriteInt("_s_Speed", r.Speed);
    rs.WriteInt("_s_Connection", r.Connection);
    rs.WriteInt("_s_Status", r.Status);
    rs.WriteText("_s_Course", r.Course);
}
void Read(CADORecordset& rs, VerRecord& r) {
    rs.ReadInt("_v_id", r.VId);
    rs.ReadText("_v_DBVer", r.DBVer);
    rs.ReadText("_v_Pdate", r.Pdate);
    rs.ReadText("_v_GroupVer", r.GroupVer);
    rs.ReadText("_v_DevVer", r.DevVer);
    rs.ReadText("_v_MDVRVer", r.MDVRVer);
    rs.ReadText("_v_StateVer", r.StateVer);
    rs.ReadText("_v_APVer", r.APVer);
}
void Write(CADORecordset& rs, const VerRecord& r) {
    rs.WriteText("_v_DBVer", r.DBVer);
    rs.WriteText("_v_Pdate", r.Pdate);
    rs.WriteText("_v_GroupVer", r.GroupVer);
    rs.WriteText("_v_DevVer", r.DevVer);
    rs.WriteText("_v_MDVRVer", r.MDVRVer);
    rs.WriteText("_v_StateVer", r.StateVer);
    rs.WriteText("_v_APVer", r.APVer);
}

template <class Rec>
int ReadAll(CADORecordset& rs, std::vector<Rec>& out) {
    int n = rs.RowCount();
    if (n > 0) rs.First();
    while (!rs.AtEnd()) {
        Rec r;
        Read(rs, r);
        out.push_back(r);
        if (!rs.Next()) break;
    }
    return n < 0 ? 0 : n;
}

// Inserts through a table-mode open and returns the stored row's key (0 when
// the row was not stored).
template <class Rec>
int InsertReadKey(CADORecordset& rs, const std::string& table, const Rec& r, const char* keyColumn) {
    if (rs.HasConnection()) rs.OpenQuery(U16(table), rs.ActiveConnection(), OpenTable);
    rs.AppendRow();
    Write(rs, r);
    if (!rs.SaveRow()) return 0;
    int key = 0;
    rs.ReadInt(keyColumn, key);
    return key;
}

template <class Rec>
bool UpdateFirstMatch(CADORecordset& rs, const std::string& table, const std::string& condition,
                      const std::vector<std::u16string>& params, const Rec& r) {
    if (!rs.HasConnection()) return false;
    if (!rs.OpenQuery(U16("select * from " + table + " where " + condition), rs.ActiveConnection(),
                      OpenText, params))
        return false;
    if (rs.RowCount() <= 0) return false;
    rs.First();
    Write(rs, r);
    // The save's own result: a row that could not be stored is reported.
    return rs.SaveRow();
}

std::u16string Num(int v) { return U16(std::to_string(v)); }

}  // namespace

// ---------------------------------------------------------------------------
CDbTable::CDbTable(const char* queryName, const char* createStatement)
    : name_(queryName), create_(createStatement) {}

bool CDbTable::CreateTable() {
    std::vector<std::string> work{create_};
    bool all = true;
    while (!work.empty()) {
        const std::string stmt = work.back();
        std::string name = stmt.size() > 27 ? stmt.substr(27, stmt.find('(') - 27) : stmt;
        bool ok = g_pDatabase != nullptr && g_pDatabase->create_table(stmt);
        DbDebugOutput("[CADODatabase] create " + name + (ok ? " table success" : " table failed"));
        all = all && ok;
        work.pop_back();
    }
    return all;
}

bool CDbTable::OpenSelect(const std::string& condition, const std::vector<std::u16string>& params) {
    if (!rs_.HasConnection()) return false;
    std::string q = "select * from " + name_;
    if (!condition.empty()) q += " where " + condition;
    return rs_.OpenQuery(U16(q), rs_.ActiveConnection(), OpenText, params);
}

bool CDbTable::DeleteWhere(const std::string& condition, const std::vector<std::u16string>& params) {
    if (!rs_.HasConnection()) return false;
    return rs_.OpenQuery(U16("delete from " + name_ + " where " + condition), rs_.ActiveConnection(), OpenText,
                         params);
}

CVerTable::CVerTable() : CDbTable("vertable", VerCreate().c_str()) {}
CGroupTable::CGroupTable() : CDbTable("groupTable", GroupCreate().c_str()) {}
CDevTable::CDevTable() : CDbTable("devTable", DevCreate().c_str()) {}
CNDVRTable::CNDVRTable() : CDbTable("NDVRTable", NDVRCreate().c_str()) {}
CStateTable::CStateTable() : CDbTable("StateTable", StateCreate().c_str()) {}

bool CVerTable::Insert(const VerRecord& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (rs_.HasConnection()) rs_.OpenQuery(U16(name_), rs_.ActiveConnection(), OpenTable);
    rs_.AppendRow();
    Write(rs_, r);
    return rs_.SaveRow();
}

bool CVerTable::UpdateFirst(const VerRecord& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (rs_.HasConnection()) rs_.OpenQuery(U16(name_), rs_.ActiveConnection(), OpenTable);
    rs_.First();
    Write(rs_, r);
    return rs_.SaveRow();
}

int CVerTable::SelectWhere(std::vector<VerRecord>& out, const std::string& condition,
                           const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!OpenSelect(condition, params)) return 0;
    return ReadAll(rs_, out);
}

bool CGroupTable::Insert(const GroupRecord& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (rs_.HasConnection()) rs_.OpenQuery(U16(name_), rs_.ActiveConnection(), OpenTable);
    rs_.AppendRow();
    Write(rs_, r);
    return rs_.SaveRow();
}

int CGroupTable::SelectWhere(std::vector<GroupRecord>& out, const std::string& condition,
                             const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!OpenSelect(condition, params)) return 0;
    return ReadAll(rs_, out);
}

int CGroupTable::SelectAll(std::vector<GroupRecord>& out) { return SelectWhere(out, std::string()); }

int CNDVRTable::SelectWhere(std::vector<NDVRRecord>& out, const std::string& condition,
                            const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!OpenSelect(condition, params)) return 0;
    return ReadAll(rs_, out);
}

int CNDVRTable::SelectAll(std::vector<NDVRRecord>& out) { return SelectWhere(out, std::string()); }

bool CNDVRTable::UpdateWhere(const std::string& condition, const NDVRRecord& r,
                             const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    return UpdateFirstMatch(rs_, name_, condition, params, r);
}

int CNDVRTable::Insert(const NDVRRecord& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    return InsertReadKey(rs_, name_, r, "_m_id");
}

int CStateTable::SelectWhere(std::vector<StateRecord>& out, const std::string& condition,
                             const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    if (!OpenSelect(condition, params)) return 0;
    return ReadAll(rs_, out);
}

bool CStateTable::UpdateWhere(const std::string& condition, const StateRecord& r,
                              const std::vector<std::u16string>& params) {
    auto lock = LockConnection(rs_.ActiveConnection());
    return UpdateFirstMatch(rs_, name_, condition, params, r);
}

int CStateTable::Insert(const StateRecord& r) {
    auto lock = LockConnection(rs_.ActiveConnection());
    return InsertReadKey(rs_, name_, r, "_s_id");
}

// ---------------------------------------------------------------------------
namespace {
// Holds the live connection's lock across a whole operation.
std::unique_lock<std::recursive_mutex> OpLock() {
    return g_pDatabase ? std::unique_lock<std::recursive_mutex>(g_pDatabase->Mutex())
                       : std::unique_lock<std::recursive_mutex>();
}
}  // namespace

bool InsertGroup(const GroupRecord& r) {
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
    std::vector<GroupRecord> rows;
    if (t.SelectWhere(rows, "_g_id=?", {Num(id)}) < 1 || rows.empty()) return false;
    out = rows.front();
    return true;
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

bool SelectNDVRByCarId(NDVRRecord& out, const std::string& carIdUtf8) {
    auto lock = OpLock();
    CNDVRTable t;
    std::vector<NDVRRecord> rows;
    if (t.SelectWhere(rows, "_m_CarID=?", {platform::Utf8ToU16(carIdUtf8)}) < 1 || rows.empty()) return false;
    out = rows.front();
    return true;
}

bool SelectNDVRByCarIdAndMac(NDVRRecord& out, const std::string& carIdUtf8, const std::string& macUtf8) {
    auto lock = OpLock();
    CNDVRTable t;
    std::vector<NDVRRecord> rows;
    if (t.SelectWhere(rows, "_m_CarID=? and _m_Mac=?",
                      {platform::Utf8ToU16(carIdUtf8), platform::Utf8ToU16(macUtf8)}) < 1 ||
        rows.empty())
        return false;
    out = rows.front();
    return true;
}

int InsertNDVR(const NDVRRecord& r) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.Insert(r);
}

bool UpdateNDVRById(int mId, const NDVRRecord& r) {
    auto lock = OpLock();
    CNDVRTable t;
    return t.UpdateWhere("_m_id=?", r, {Num(mId)});
}

bool SelectStateById(StateRecord& out, int sId) {
    auto lock = OpLock();
    CStateTable t;
    std::vector<StateRecord> rows;
    if (t.SelectWhere(rows, "_s_id=?", {Num(sId)}) < 1 || rows.empty()) return false;
    out = rows.front();
    return true;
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
    NDVRRecord row;
    if (!SelectNDVRByCarIdAndMac(row, carIdUtf8, macUtf8)) return false;
    CNDVRTable dvr;
    dvr.DeleteWhere("_m_id=?", {Num(row.MId)});
    CStateTable state;
    return state.DeleteWhere("_s_id=?", {Num(row.SId)});
}
