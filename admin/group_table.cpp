/*
 * Keeps login groups in an INI file or a database table and answers login lookups from a copy in
 * memory. The free functions load, add and delete stored groups without touching that copy, so a
 * change shows in lookups after the next LoadFromIni or LoadFromDb. GisGroupTable holds its
 * entries as a shared pointer to a constant vector: a load fills a new vector and swaps it in
 * under a mutex, and a lookup takes a snapshot and searches that. Texts sit in 32-byte zero-filled
 * UTF-8 fields, and SetGroupField cuts them to fit before they are compared or stored.
 */
#include "admin/group_table.h"

#include "database/tables.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"

#include <cstring>

namespace admin {

namespace {

const char16_t kMain[] = u"GISGroup";
const char16_t kNum[] = u"GroupNum";

std::u16string Section(int i) { return u"GISGID_" + platform::U16(std::to_string(i)); }

// A missing section or key gives an empty text, and a value too long for the buffer is cut to what
// fits.
std::u16string ReadText(const std::u16string& section, const char16_t* key,
                        const std::u16string& path) {
    char16_t buf[1024];
    platform::GetPrivateProfileString(section.c_str(), key, u"", buf, 1024, path.c_str());
    return buf;
}

// A missing key reads as 0, so a file without GroupNum counts as having no groups.
int ReadInt(const std::u16string& section, const char16_t* key, const std::u16string& path) {
    return int(platform::GetPrivateProfileInt(section.c_str(), key, 0, path.c_str()));
}

bool WriteText(const std::u16string& section, const char16_t* key, const std::u16string& value,
               const std::u16string& path) {
    return platform::WritePrivateProfileString(section.c_str(), key, value.c_str(), path.c_str(),
                                               platform::IniMode::Private);
}

std::u16string Num(int v) { return platform::U16(std::to_string(v)); }

// strnlen bounds the read: a field without a terminator yields 32 bytes and does not run on into
// the next member.
std::string Text(const char* field) { return std::string(field, strnlen(field, kGroupTextSize)); }

// The index picks the section, while the GisID written comes from the entry; DeleteGroupFromIni
// relies on the two being equal. The chain stops at the first write that fails.
bool WriteSection(const std::u16string& path, int index, const GisGroupEntry& e) {
    const std::u16string s = Section(index);
    return WriteText(s, u"GroupName", platform::Utf8ToU16(Text(e.GroupName)), path) &&
           WriteText(s, u"GisID", Num(e.GisID), path) &&
           WriteText(s, u"GisACC", platform::Utf8ToU16(Text(e.GisACC)), path) &&
           WriteText(s, u"GisPW", platform::Utf8ToU16(Text(e.GisPW)), path);
}

}  // namespace

void SetGroupField(char* field, const std::u16string& text) {
    std::string s = platform::U16ToUtf8(text);
    if (s.size() > kGroupTextSize - 1) {
        // s[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
        // (10xxxxxx), the cut moves back to the start of that character. With 30 ASCII bytes and
        // one 3-byte character, cut goes from 31 to 30 and the whole character is left out.
        size_t cut = kGroupTextSize - 1;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    // Clearing the whole field supplies the terminator, which memcpy does not copy, and removes
    // the rest of a longer earlier text.
    std::memset(field, 0, kGroupTextSize);
    std::memcpy(field, s.data(), s.size());
}

std::u16string GroupIniPath() {
    return platform::Utf8ToU16(platform::ProgramFolder()) + u"/config/usr/GroupIdMgr.ini";
}

void LoadGroupsFromIni(const std::u16string& path, std::vector<GisGroupEntry>& out) {
    out.clear();
    int n = ReadInt(kMain, kNum, path);
    if (n <= 0) return;
    if (n > kMaxGroups) n = kMaxGroups;
    for (int i = 0; i < n; ++i) {
        const std::u16string s = Section(i);
        GisGroupEntry e;
        SetGroupField(e.GroupName, ReadText(s, u"GroupName", path));
        e.GisID = ReadInt(s, u"GisID", path);
        SetGroupField(e.GisACC, ReadText(s, u"GisACC", path));
        SetGroupField(e.GisPW, ReadText(s, u"GisPW", path));
        out.push_back(e);
    }
}

void LoadGroupsFromDb(std::vector<GisGroupEntry>& out) {
    out.clear();
    std::vector<GroupRecord> rows;
    SelectAllGroups(rows);
    for (const auto& r : rows) {
        if (out.size() >= size_t(kMaxGroups)) break;
        GisGroupEntry e;
        // The id comes from the row, so here it need not equal the entry's position in the list.
        e.GisID = r.Id;
        SetGroupField(e.GroupName, r.DBName);
        SetGroupField(e.GisACC, r.DBUser);
        SetGroupField(e.GisPW, r.Password);
        out.push_back(e);
    }
}

// Entries are tested in list order, and within one entry the name comes before the account and the
// id. The stored fields are already cut to 31 bytes, so name and account must be cut the same way
// or a long text would not be found equal to its stored form.
int CheckGroupUnique(const std::vector<GisGroupEntry>& list, const std::string& name,
                     const std::string& account, int32_t id) {
    for (const auto& e : list) {
        if (Text(e.GroupName) == name) return -1;
        if (Text(e.GisACC) == account) return -2;
        if (e.GisID == id) return -3;
    }
    return 0;
}

bool WriteGroupIni(const std::u16string& path, const std::vector<GisGroupEntry>& list) {
    // The new count comes from the file, not from the list, so the list must already contain the
    // added group. With GroupNum 3, AddGroup loads three groups, appends a fourth, and count is 4.
    // A shorter list is refused before anything is written, which also keeps list[i] below in
    // range.
    const int count = ReadInt(kMain, kNum, path) + 1;
    if (count > int(list.size())) return false;
    bool ok = WriteText(kMain, kNum, Num(count), path);
    for (int i = 0; ok && i < count; ++i) ok = WriteSection(path, i, list[size_t(i)]);
    return ok;
}

int AddGroup(bool databaseMode, const std::u16string& iniPath, const std::u16string& name,
             const std::u16string& account, const std::u16string& password) {
    std::vector<GisGroupEntry> list;
    if (databaseMode)
        LoadGroupsFromDb(list);
    else
        LoadGroupsFromIni(iniPath, list);
    GisGroupEntry e;
    // Passing the new texts through the fields first means that the check and the storage both see
    // the cut form.
    SetGroupField(e.GroupName, name);
    SetGroupField(e.GisACC, account);
    SetGroupField(e.GisPW, password);
    const int n = int(list.size());
    const int unique = CheckGroupUnique(list, Text(e.GroupName), Text(e.GisACC), n);
    if (unique == -1 || unique == -2) return unique;
    // The table and the lists hold 256 groups; a 257th would never take part
    // in a login, so it is refused here.
    if (n >= kMaxGroups) return GROUP_TABLE_FULL;
    if (databaseMode) {
        // Id is not set here; the texts are read back from the cut fields so that the row matches
        // what was checked.
        GroupRecord r;
        r.DBName = platform::Utf8ToU16(Text(e.GroupName));
        r.DBUser = platform::Utf8ToU16(Text(e.GisACC));
        r.Password = platform::Utf8ToU16(Text(e.GisPW));
        return InsertGroup(r) ? GROUP_ADDED : GROUP_WRITE_FAILED;
    }
    // A new file group gets its zero-based position as id, which is also its section number: after
    // three groups it is 3, stored in GISGID_3.
    e.GisID = n;
    list.push_back(e);
    return WriteGroupIni(iniPath, list) ? GROUP_ADDED : GROUP_WRITE_FAILED;
}

// Works from a copy read before any write, because the sections behind the deleted one are erased
// and then written again one place lower. With four groups and id 1, the count becomes 3, sections
// 1 to 3 are erased, and the copies of 2 and 3 return as sections 1 and 2.
bool DeleteGroupFromIni(const std::u16string& path, int32_t id) {
    std::vector<GisGroupEntry> copy;
    LoadGroupsFromIni(path, copy);
    const int n = ReadInt(kMain, kNum, path);
    if (id < 0 || id >= n) return false;
    bool ok = WriteText(kMain, kNum, Num(n - 1), path);
    // A null key with a null value removes the whole section, as in the Windows call of the same
    // name.
    for (int i = id; ok && i < n; ++i)
        ok = platform::WritePrivateProfileString(Section(i).c_str(), nullptr, nullptr,
                                                 path.c_str(), platform::IniMode::Private);
    for (size_t i = size_t(id) + 1; ok && i < copy.size(); ++i) {
        // The lowered GisID doubles as the target section, so the stored ids must equal their
        // section numbers.
        GisGroupEntry e = copy[i];
        e.GisID -= 1;
        ok = WriteSection(path, e.GisID, e);
    }
    return ok;
}

// --- GisGroupTable ---------------------------------------------------------

GisGroupTable::GisGroupTable()
    : path_(GroupIniPath()), entries_(std::make_shared<std::vector<GisGroupEntry>>()) {}

// The lock covers just the copy of the pointer; the caller then reads a vector that no later load
// changes.
std::shared_ptr<const std::vector<GisGroupEntry>> GisGroupTable::Snapshot() const {
    std::lock_guard<std::mutex> lk(m_);
    return entries_;
}

// The vector is built before the lock is taken, so lookups wait for a pointer exchange and not for
// the copying. The old table lives on until the last snapshot of it is released.
void GisGroupTable::Swap(std::vector<GisGroupEntry> entries) {
    auto fresh = std::make_shared<const std::vector<GisGroupEntry>>(std::move(entries));
    std::lock_guard<std::mutex> lk(m_);
    entries_ = std::move(fresh);
}

void GisGroupTable::LoadFromIni() {
    std::vector<GisGroupEntry> v;
    LoadGroupsFromIni(path_, v);
    Swap(std::move(v));
}

void GisGroupTable::LoadFromDb() {
    std::vector<GisGroupEntry> v;
    LoadGroupsFromDb(v);
    Swap(std::move(v));
}

// Returns a pointer into v, valid as long as the caller keeps that vector alive. Lengths are
// compared before bytes, so "abc" does not match a stored "abcd"; of several matching entries the
// first wins.
const GisGroupEntry* GisGroupTable::Match(const std::vector<GisGroupEntry>& v, const char* pw,
                                          const char* acc) const {
    if (!pw || !acc) return nullptr;
    const size_t pwLen = strnlen(pw, kGroupTextSize);
    const size_t accLen = strnlen(acc, kGroupTextSize);
    if (pwLen == 0 || accLen == 0 || pwLen == kGroupTextSize || accLen == kGroupTextSize)
        return nullptr;  // empty, or no terminator within the field
    for (const auto& e : v) {
        const size_t ePw = strnlen(e.GisPW, kGroupTextSize);
        const size_t eAcc = strnlen(e.GisACC, kGroupTextSize);
        if (ePw == 0 || eAcc == 0) continue;
        if (ePw == pwLen && eAcc == accLen && std::memcmp(e.GisPW, pw, pwLen) == 0 &&
            std::memcmp(e.GisACC, acc, accLen) == 0)
            return &e;
    }
    return nullptr;
}

int GisGroupTable::FindIdByLogin(const char* password, const char* account) const {
    // The snapshot must stay in a named variable: e points into its vector, which a load on
    // another thread could otherwise free.
    auto snap = Snapshot();
    const GisGroupEntry* e = Match(*snap, password, account);
    return e ? e->GisID : -1;
}

bool GisGroupTable::FindEntryByLogin(const char* password, const char* account,
                                     GisGroupEntry& out) const {
    auto snap = Snapshot();
    const GisGroupEntry* e = Match(*snap, password, account);
    if (!e) return false;
    // Copied out because the entry may vanish with the snapshot on return; out stays untouched
    // when nothing matches.
    out = *e;
    return true;
}

// Applies the same length limits as Match and skips the same entries without a password, so an
// account reported here belongs to a group that can log in.
bool GisGroupTable::HasAccount(const char* account) const {
    if (!account) return false;
    const size_t accLen = strnlen(account, kGroupTextSize);
    if (accLen == 0 || accLen == kGroupTextSize) return false;
    auto snap = Snapshot();
    for (const auto& e : *snap) {
        if (strnlen(e.GisPW, kGroupTextSize) == 0) continue;  // such a group takes no login
        if (strnlen(e.GisACC, kGroupTextSize) == accLen && std::memcmp(e.GisACC, account, accLen) == 0) return true;
    }
    return false;
}

int GisGroupTable::Count() const { return int(Snapshot()->size()); }

std::vector<GisGroupEntry> GisGroupTable::Entries() const { return *Snapshot(); }

}  // namespace admin
