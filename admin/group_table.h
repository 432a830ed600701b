// Group accounts: the table every server login is checked against, loaded
// from GroupIdMgr.ini or from the database's GroupTable, and the file's add
// and delete operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace admin {

constexpr int kMaxGroups = 256;
constexpr size_t kGroupTextSize = 32;

struct GisGroupEntry {
    char GroupName[kGroupTextSize] = {};
    int32_t GisID = 0;
    char GisACC[kGroupTextSize] = {};
    char GisPW[kGroupTextSize] = {};
};

// Copies a wide text as UTF-8 into a 32-byte field, cut to 31 bytes without
// splitting a character.
void SetGroupField(char* field, const std::u16string& text);

// <program folder>/config/usr/GroupIdMgr.ini
std::u16string GroupIniPath();

// Reads "GroupNum" and the sections GISGID_0.. into out (at most 256).
void LoadGroupsFromIni(const std::u16string& path, std::vector<GisGroupEntry>& out);
// Reads every GroupTable row (at most 256) into out.
void LoadGroupsFromDb(std::vector<GisGroupEntry>& out);

// -1 name used, -2 account used, -3 id used, 0 none; first hit wins.
int CheckGroupUnique(const std::vector<GisGroupEntry>& list, const std::string& name,
                     const std::string& account, int32_t id);

enum GroupAddResult : int {
    GROUP_ADDED = 0,
    GROUP_NAME_USED = -1,
    GROUP_ACCOUNT_USED = -2,
    GROUP_TABLE_FULL = -4,
    GROUP_WRITE_FAILED = -5,
};
// Reloads the groups (file or database), checks the name and the account
// and appends the group. The file is written with mode 0600.
int AddGroup(bool databaseMode, const std::u16string& iniPath, const std::u16string& name,
             const std::u16string& account, const std::u16string& password);
// Rewrites the file's count and sections from list, the count being the
// file's "GroupNum" plus one.
bool WriteGroupIni(const std::u16string& path, const std::vector<GisGroupEntry>& list);
// Removes the group with this section index and renumbers those behind it.
bool DeleteGroupFromIni(const std::u16string& path, int32_t id);

class GisGroupTable {
public:
    GisGroupTable();
    void SetDatabaseMode(bool on) { databaseMode_ = on; }
    bool DatabaseMode() const { return databaseMode_; }
    void SetPath(std::u16string path) { path_ = std::move(path); }
    const std::u16string& Path() const { return path_; }

    // Each load builds the new table aside and swaps it in whole, so a
    // lookup on another thread sees the old table or the new one.
    void LoadFromIni();
    void LoadFromDb();
    void Load() { databaseMode_ ? LoadFromDb() : LoadFromIni(); }

    // password and account are 32-byte fields of a login; only their first
    // 32 bytes count. -1 when no group has both; an entry with an empty
    // account or password never matches.
    int FindIdByLogin(const char* password, const char* account) const;
    bool FindEntryByLogin(const char* password, const char* account, GisGroupEntry& out) const;

    // True when some group has this account (a 32-byte login field), with
    // whatever password: tells a wrong password from an unknown account.
    bool HasAccount(const char* account) const;

    int Count() const;
    std::vector<GisGroupEntry> Entries() const;

private:
    std::shared_ptr<const std::vector<GisGroupEntry>> Snapshot() const;
    void Swap(std::vector<GisGroupEntry> entries);
    const GisGroupEntry* Match(const std::vector<GisGroupEntry>& v, const char* pw,
                               const char* acc) const;

    std::u16string path_;
    bool databaseMode_ = false;
    mutable std::mutex m_;
    std::shared_ptr<const std::vector<GisGroupEntry>> entries_;
};

}  // namespace admin
