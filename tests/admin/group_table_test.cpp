/*
 * Tests the groups kept in an INI file: loading, login lookup, adding, deleting and the uniqueness
 * check. The fixture gives each test a temporary folder; Groups makes the file text, Write stores
 * it and Names loads it back. The free functions work on the file at a path, while GisGroupTable
 * answers logins from the entries of its last load.
 */
#include "admin/group_table.h"

#include "platform/ini.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace admin;
namespace fs = std::filesystem;

namespace {

class GroupIniTest : public ::testing::Test {
protected:
    fs::path dir;
    std::u16string path;
    void SetUp() override {
        dir = fixtures::TempDir("groups");
        ASSERT_FALSE(dir.empty());
        path = platform::Utf8ToU16((dir / "GroupIdMgr.ini").string());
    }
    void TearDown() override { fs::remove_all(dir); }
    void Write(const std::string& text) {
        std::ofstream(platform::U16ToUtf8(path)) << text;
    }
    // Reads through LoadGroupsFromIni and joins name and id, so one comparison covers names, ids
    // and order.
    std::vector<std::string> Names() {
        std::vector<GisGroupEntry> v;
        LoadGroupsFromIni(path, v);
        std::vector<std::string> out;
        for (auto& e : v) out.push_back(std::string(e.GroupName) + ":" + std::to_string(e.GisID));
        return out;
    }
    // Group i gets the name Gi, the id i, the account ACCi and the password PWi, so a value in a
    // failed check tells which group it came from.
    static std::string Groups(int n) {
        std::string s = "[GISGroup]\nGroupNum=" + std::to_string(n) + "\n";
        for (int i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            s += "[GISGID_" + k + "]\nGroupName=G" + k + "\nGisID=" + k + "\nGisACC=ACC" + k +
                 "\nGisPW=PW" + k + "\n";
        }
        return s;
    }
};

// A login field as it arrives: 32 bytes, zero-padded.
struct Field {
    char b[32] = {};
    // A text of 32 characters fills the field and leaves no terminating zero, a case the lookup
    // has to handle.
    explicit Field(const std::string& s) { std::memcpy(b, s.data(), std::min<size_t>(s.size(), 32)); }
};

TEST_F(GroupIniTest, LoadsCountedSectionsOnly) {
    std::string text = Groups(3);
    // The file still holds three sections, but the count says two, so GISGID_2 must be ignored.
    text.replace(text.find("GroupNum=3"), 10, "GroupNum=2");
    Write(text);
    EXPECT_EQ(Names(), (std::vector<std::string>{"G0:0", "G1:1"}));
    // A counted section with missing keys still makes an entry, with an empty name and id 0.
    Write("[GISGroup]\nGroupNum=1\n[GISGID_0]\nGisACC=A\n");
    std::vector<GisGroupEntry> v;
    LoadGroupsFromIni(path, v);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_STREQ(v[0].GroupName, "");
    EXPECT_EQ(v[0].GisID, 0);
    for (const char* bad : {"", "[GISGroup]\nGroupNum=-3\n", "[GISGroup]\nGroupNum=abc\n"}) {
        Write(bad);
        EXPECT_TRUE(Names().empty()) << bad;
    }
    Write(Groups(300));
    // The count is capped at 256 even though all 300 sections exist.
    EXPECT_EQ(Names().size(), 256u);
}

TEST_F(GroupIniTest, LoginLookup) {
    std::string text = Groups(8);
    // Group 7 repeats group 3's credentials; group 5 has no password.
    text.replace(text.find("GisACC=ACC7"), 11, "GisACC=ACC3");
    text.replace(text.find("GisPW=PW7"), 9, "GisPW=PW3");
    text.replace(text.find("GisPW=PW5"), 9, "GisPW=");
    Write(text);
    GisGroupTable t;
    t.SetPath(path);
    t.LoadFromIni();
    ASSERT_EQ(t.Count(), 8);

    std::string longAcc(32, 'A');
    struct Case {
        const char* what;
        std::string pw, acc;
        int id;
    };
    // Password and account must match within one entry: PW1 and ACC2 both exist, but in groups 1
    // and 2, so that pair is refused.
    const Case cases[] = {
        {"lower index wins", "PW3", "ACC3", 3},
        {"case matters", "pw3", "ACC3", -1},
        {"no trimming", "PW3 ", "ACC3", -1},
        {"empty password entry never matches", "", "ACC5", -1},
        {"account without terminator", "PW1", longAcc, -1},
        {"unknown", "PW1", "ACC2", -1},
        {"plain match", "PW1", "ACC1", 1},
    };
    for (const auto& c : cases) {
        Field pw(c.pw), acc(c.acc);
        EXPECT_EQ(t.FindIdByLogin(pw.b, acc.b), c.id) << c.what;
    }
    GisGroupEntry e;
    EXPECT_TRUE(t.FindEntryByLogin(Field("PW3").b, Field("ACC3").b, e));
    EXPECT_STREQ(e.GroupName, "G3");
    // A null field is refused instead of being read.
    EXPECT_FALSE(t.FindEntryByLogin(nullptr, Field("ACC3").b, e));

    // A failed reload leaves an empty table: every login refused.
    fs::remove(platform::U16ToUtf8(path));
    t.LoadFromIni();
    EXPECT_EQ(t.FindIdByLogin(Field("PW1").b, Field("ACC1").b), -1);
}

TEST_F(GroupIniTest, AddChecksNameThenAccountAndAppends) {
    Write(Groups(3));
    EXPECT_EQ(AddGroup(false, path, u"G1", u"NEW", u"x"), GROUP_NAME_USED);
    EXPECT_EQ(AddGroup(false, path, u"NEW", u"ACC2", u"x"), GROUP_ACCOUNT_USED);
    EXPECT_EQ(AddGroup(false, path, u"NEW", u"NEWACC", u"12345678"), GROUP_ADDED);
    // The new group takes the next free index, 3, as its id, and GroupNum rises to 4.
    EXPECT_EQ(Names(), (std::vector<std::string>{"G0:0", "G1:1", "G2:2", "NEW:3"}));
    EXPECT_EQ(platform::GetPrivateProfileInt(u"GISGroup", u"GroupNum", 0, path.c_str()), 4u);
    struct stat st{};
    ASSERT_EQ(stat(platform::U16ToUtf8(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // holds the passwords

    // Long names are cut to 31 bytes, never inside a character.
    std::u16string longName(40, u'\u4E2D');
    EXPECT_EQ(AddGroup(false, path, longName, u"A2", u"p"), GROUP_ADDED);
    std::vector<GisGroupEntry> v;
    LoadGroupsFromIni(path, v);
    // The character takes three bytes in UTF-8. Ten of them make 30 bytes, and an eleventh would
    // pass the limit of 31.
    EXPECT_EQ(std::strlen(v[4].GroupName), 30u);

    Write(Groups(256));
    EXPECT_EQ(AddGroup(false, path, u"ONE-MORE", u"X", u"p"), GROUP_TABLE_FULL);
    // The name is checked before the room: G9 is reported as used although the table is full.
    EXPECT_EQ(AddGroup(false, path, u"G9", u"X", u"p"), GROUP_NAME_USED);
}

TEST_F(GroupIniTest, DeleteRenumbersTheGroupsBehind) {
    Write(Groups(4));
    // The groups behind index 1 move down one place with new ids, and the last section, GISGID_3,
    // disappears from the file.
    ASSERT_TRUE(DeleteGroupFromIni(path, 1));
    EXPECT_EQ(Names(), (std::vector<std::string>{"G0:0", "G2:1", "G3:2"}));
    EXPECT_FALSE(platform::ProfileSectionExists(u"GISGID_3", path.c_str()));
    std::vector<GisGroupEntry> v;
    LoadGroupsFromIni(path, v);
    // Account and password must move along with the name, or logins would reach the wrong group.
    EXPECT_STREQ(v[1].GisACC, "ACC2");
    EXPECT_STREQ(v[1].GisPW, "PW2");

    // Selecting groups 1 and 2 together: removed from the highest down.
    Write(Groups(4));
    // This order keeps the lower index valid. Deleting 1 first would move G2 to index 1, and index
    // 2 would then mean G3.
    ASSERT_TRUE(DeleteGroupFromIni(path, 2));
    ASSERT_TRUE(DeleteGroupFromIni(path, 1));
    EXPECT_EQ(Names(), (std::vector<std::string>{"G0:0", "G3:1"}));
    EXPECT_FALSE(DeleteGroupFromIni(path, 5));
    EXPECT_FALSE(DeleteGroupFromIni(path, -1));
}

// CheckGroupUnique walks entry by entry and does not compare all names first: for "B" and "a" the
// account of entry 0 is met before the name of entry 1. An account clash gives -2, an id clash -3,
// and no clash 0.
TEST(GroupUnique, FirstHitInOrder) {
    std::vector<GisGroupEntry> v(2);
    SetGroupField(v[0].GroupName, u"A");
    SetGroupField(v[0].GisACC, u"a");
    v[0].GisID = 0;
    SetGroupField(v[1].GroupName, u"B");
    SetGroupField(v[1].GisACC, u"b");
    v[1].GisID = 1;
    EXPECT_EQ(CheckGroupUnique(v, "B", "a", 9), -2);  // entry 0's account hits first
    EXPECT_EQ(CheckGroupUnique(v, "C", "c", 1), -3);
    EXPECT_EQ(CheckGroupUnique(v, "C", "c", 2), 0);
}

}  // namespace
