// The tables of the server's database, their row records and the
// operations that read, add, change and delete rows.
//
// Every operation runs on the one connection of g_pDatabase and holds its
// lock for its whole run, so operations from the user-interface thread and
// the server-event thread never interleave. Without a connection every
// operation returns its empty result. Values from outside (car ids, MAC
// texts, names) reach SQL only as bound parameters.
#pragma once

#include <string>
#include <vector>

#include "database/ado.h"

struct VerRecord {
    int VId = 0;
    std::u16string DBVer;
    std::u16string Pdate;
    std::u16string GroupVer;
    std::u16string DevVer;
    std::u16string MDVRVer;
    std::u16string StateVer;
    std::u16string APVer;
};

struct GroupRecord {
    int Id = 0;
    std::u16string DBName;
    std::u16string DBUser;
    std::u16string Password;
};

struct NDVRRecord {
    int MId = 0;
    int GId = 0;
    int SId = 0;
    std::u16string CarID;
    std::u16string Model;
    std::u16string Version;
    std::u16string Mac;  // "%02x-%02x-%02x-%02x-%02x-%02x"
    std::u16string IP;   // "%d.%d.%d.%d"
    int Codec = 0;
    int Channels = 0;
    int State = 0;
    std::u16string URL;
};

struct StateRecord {
    int SId = 0;
    int GId = 0;
    int EId = 0;
    std::u16string Longitude;
    std::u16string Latitude;
    std::u16string Altitude;
    int LinkState = 0;
    std::u16string Time;
    int Speed = 0;
    int Connection = 0;
    int Status = 0;  // 1 online, 0 offline
    std::u16string Course;
};

// Common shape of the table objects: the table's name, spelt in every
// query as in the statement that creates it (a server may compare table
// names by letter case), and a recordset bound to the connection of
// g_pDatabase at construction.
class CDbTable {
public:
    CDbTable(const char* name, const char* createStatement);
    // Runs the table's CREATE TABLE IF NOT EXISTS; true when it ran.
    bool CreateTable();
    // "delete from <table> where <condition>"; params fill its "?".
    bool DeleteWhere(const std::string& condition, const std::vector<std::u16string>& params = {});
    bool HasConnection() const { return rs_.HasConnection(); }
    const std::string& Name() const { return name_; }

protected:
    bool OpenSelect(const std::string& condition, const std::vector<std::u16string>& params);
    std::string name_;
    std::string create_;
    CADORecordset rs_;
};

// A table whose rows are read and written as records of type Rec. The
// columns of each record type (name, SQL type, field) are listed once in
// tables.cpp; the first is the auto-numbered key, which is read but never
// written. Every operation holds the connection's lock for its whole run.
template <class Rec>
class CRecordTable : public CDbTable {
public:
    // Appends the rows that match to out; the number of matching rows.
    int SelectWhere(std::vector<Rec>& out, const std::string& condition,
                    const std::vector<std::u16string>& params = {});
    int SelectAll(std::vector<Rec>& out);
    // Copies the first matching row into out; out is untouched when no row
    // matches.
    bool SelectFirst(Rec& out, const std::string& condition, const std::vector<std::u16string>& params);
    // True when a matching row was found and stored.
    bool UpdateWhere(const std::string& condition, const Rec& r,
                     const std::vector<std::u16string>& params = {});
    // Overwrites the table's first row; true when it was stored.
    bool UpdateFirst(const Rec& r);
    // Appends a row; true when it was stored.
    bool Append(const Rec& r);
    // Appends a row; the new row's key, 0 when it was not stored.
    int AppendReadKey(const Rec& r);

protected:
    CRecordTable();
};

class CVerTable : public CRecordTable<VerRecord> {
public:
    CVerTable();
    bool Insert(const VerRecord& r) { return Append(r); }
};

class CGroupTable : public CRecordTable<GroupRecord> {
public:
    CGroupTable();
    bool Insert(const GroupRecord& r) { return Append(r); }
};

class CDevTable : public CDbTable {
public:
    CDevTable();
};

class CNDVRTable : public CRecordTable<NDVRRecord> {
public:
    CNDVRTable();
    // The new row's _m_id, 0 on failure.
    int Insert(const NDVRRecord& r) { return AppendReadKey(r); }
};

class CStateTable : public CRecordTable<StateRecord> {
public:
    CStateTable();
    // The new row's _s_id, 0 on failure.
    int Insert(const StateRecord& r) { return AppendReadKey(r); }
};

// Row operations. Selections append to the given list; the selections by
// key and by car copy the first row into out and leave out untouched when
// nothing matches.
bool InsertGroup(const GroupRecord& r);
int SelectAllGroups(std::vector<GroupRecord>& out);
bool SelectGroupById(GroupRecord& out, int id);
bool DeleteGroupById(int id);

int SelectAllNDVR(std::vector<NDVRRecord>& out);
bool SelectNDVRByCarId(NDVRRecord& out, const std::string& carIdUtf8);
bool SelectNDVRByCarIdAndMac(NDVRRecord& out, const std::string& carIdUtf8, const std::string& macUtf8);
int InsertNDVR(const NDVRRecord& r);
bool UpdateNDVRById(int mId, const NDVRRecord& r);

bool SelectStateById(StateRecord& out, int sId);
bool UpdateStateById(int sId, const StateRecord& r);
int InsertState(const StateRecord& r);

// Deletes the NDVRTable row with this MAC text and car id, then its
// StateTable row. Note the argument order: MAC first, then the car id.
// False when no row matches; else the result of the StateTable delete.
bool DeleteCarRows(const std::string& macUtf8, const std::string& carIdUtf8);
