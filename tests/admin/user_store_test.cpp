/*
 * Tests the store of user names and scrambled passwords, in memory and on disk. The fixture builds
 * files by hand, a header of two 32-bit numbers followed by fixed-size records, both to feed the
 * store and to compare byte for byte what it saves. Changes are written as they are made, so a
 * second UserStore on the same path shows what reached the disk.
 */
#include "admin/user_store.h"

#include "platform/kernel.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

using namespace admin;
namespace fs = std::filesystem;

namespace {

class UserStoreTest : public ::testing::Test {
protected:
    fs::path dir;
    std::string path;
    void SetUp() override {
        dir = fixtures::TempDir("users");
        ASSERT_FALSE(dir.empty());
        path = (dir / "dvr.usr").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A missing file reads as an empty string.
    std::string Bytes() {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void WriteBytes(const std::string& b) { std::ofstream(path, std::ios::binary) << b; }
    static std::string Header(int32_t magic, int32_t count) {
        std::string s(8, '\0');
        std::memcpy(&s[0], &magic, 4);
        std::memcpy(&s[4], &count, 4);
        return s;
    }
    static std::string Record(const char* name, const char* pw) {
        UserRecord r;
        r.InUse = 1;
        // strncpy fills the rest of the field with zeros, so the record can be compared as raw
        // bytes. The password is scrambled after the copy, as it is stored that way.
        std::strncpy(r.Name, name, 32);
        std::strncpy(r.Password, pw, 32);
        ScramblePassword(r.Password);
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    }
};

// Tries each byte value from 1 to 255 over 31 characters. No scrambled byte may become zero, since
// a zero ends the text and UnscramblePassword would then stop too early.
TEST(Scramble, ReversibleLengthKeepingNeverZero) {
    for (int v = 1; v < 256; ++v) {
        char f[32] = {};
        std::memset(f, v, 31);
        ScramblePassword(f);
        for (int i = 0; i < 31; ++i) ASSERT_NE(f[i], 0) << v;
        EXPECT_EQ(f[31], 0);
        EXPECT_NE(std::memcmp(f, std::string(31, char(v)).data(), 31), 0);
        UnscramblePassword(f);
        EXPECT_EQ(std::string(f), std::string(31, char(v)));
    }
}

TEST_F(UserStoreTest, LoadFailuresLeaveAnEmptyStore) {
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;
    };
    const Case cases[] = {
        {"empty store", Header(511, 0), true},
        {"wrong magic", Header(510, 0), false},
        {"count above 1024", Header(511, 1025), false},
        {"negative count", Header(511, -1), false},
        {"short record", Header(511, 3) + Record("a", "1") + Record("b", "2"), false},
        {"half header", std::string(5, '\x01'), false},
        {"two records", Header(511, 2) + Record("a", "1") + Record("b", "2"), true},
    };
    for (const auto& c : cases) {
        WriteBytes(c.bytes);
        UserStore s(path);
        EXPECT_EQ(s.Load(), c.loads) << c.what;
        char pw[32];
        // The "short record" file holds a complete record for "a", yet "a" must not be found: a
        // failed load keeps nothing of what it read.
        EXPECT_EQ(s.FindPassword("a", pw), std::string(c.what) == "two records") << c.what;
    }
    fs::remove(path);
    UserStore missing(path);
    EXPECT_FALSE(missing.Load());
    EXPECT_FALSE(UserStore("").Load());
}

TEST_F(UserStoreTest, AddFillsFirstFreeSlotAndSavesInSlotOrder) {
    WriteBytes(Header(511, 3) + Record("a", "1") + Record("b", "2") + Record("c", "3"));
    UserStore s(path);
    // Load was not called: the store reads its file on first use, or "b" would not be found here.
    ASSERT_TRUE(s.Remove("b"));
    EXPECT_FALSE(s.Remove("b"));
    EXPECT_FALSE(s.Remove(""));
    // Slot 1, freed by "b", is used again instead of a new one at the end, so the file keeps three
    // records. The %d in the password must be stored as plain text, not taken as a format.
    ASSERT_TRUE(s.Add("d", "pw%d"));
    EXPECT_STREQ(s.Slot(1).Name, "d");
    EXPECT_EQ(Bytes(), Header(511, 3) + Record("a", "1") + Record("d", "pw%d") +
                           Record("c", "3"));
    char pw[32];
    ASSERT_TRUE(s.FindPassword("d", pw));
    EXPECT_STREQ(pw, "pw%d");

    const std::string before = Bytes();
    // A used name and an empty name are refused, and the file stays as it was.
    EXPECT_FALSE(s.Add("d", "other"));
    EXPECT_FALSE(s.Add("", "x"));
    EXPECT_EQ(Bytes(), before);
}

TEST_F(UserStoreTest, PasswordChangeRoundTripAndPrivateFile) {
    UserStore s(path);
    ASSERT_TRUE(s.Add("Administrator", "secret"));
    // Passwords are compared with regard to case, so "Secret" does not pass for "secret".
    EXPECT_FALSE(s.ChangePassword("Administrator", "Secret", "new"));
    EXPECT_FALSE(s.ChangePassword("nobody", "secret", "new"));
    ASSERT_TRUE(s.ChangePassword("Administrator", "secret", "n3w"));
    const std::string bytes = Bytes();
    // Record scrambles the new password itself, so equal bytes prove both the layout and the
    // scrambling.
    EXPECT_EQ(bytes, Header(511, 1) + Record("Administrator", "n3w"));
    EXPECT_EQ(bytes.find("n3w"), std::string::npos);  // not in clear on disk
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UserStore again(path);
    char pw[32];
    // A new object has no memory of the change, so this password comes from the file.
    ASSERT_TRUE(again.FindPassword("Administrator", pw));
    EXPECT_STREQ(pw, "n3w");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(UserStoreTest, LongTextsAreCutTo31Bytes) {
    UserRecord r;
    r.InUse = 1;
    // Name and password fill all 32 bytes without a terminating zero. Loading has to cut them to
    // 31, and the user is then found under 31 letters.
    std::memset(r.Name, 'N', 32);
    std::memset(r.Password, 'P', 32);
    ScramblePassword(r.Password);
    WriteBytes(Header(511, 1) + std::string(reinterpret_cast<const char*>(&r), sizeof r));
    UserStore s(path);
    char pw[32];
    ASSERT_TRUE(s.FindPassword(std::string(31, 'N'), pw));
    EXPECT_EQ(std::string(pw), std::string(31, 'P'));
}

TEST_F(UserStoreTest, FullStoreAndUnwritableFile) {
    UserStore s(path);
    for (int i = 0; i < kUserSlots; ++i) ASSERT_TRUE(s.Add("u" + std::to_string(i), "p"));
    EXPECT_FALSE(s.Add("one-more", "p"));
    UserStore back(path);
    char pw[32];
    // The names run from u0 to u1023, so this one took the last of the 1024 slots.
    EXPECT_TRUE(back.FindPassword("u1023", pw));

    // A store whose folder is gone still changes in memory.
    UserStore lost((dir / "gone" / "x.usr").string());
    // Add reports the change in memory; whether the file was written is told by LastSaveOk alone.
    EXPECT_TRUE(lost.Add("a", "b"));
    EXPECT_FALSE(lost.LastSaveOk());
    EXPECT_TRUE(lost.FindPassword("a", pw));
}

TEST(UserStorePaths, FourFilesUnderConfigUsr) {
    platform::SetProgramFolder("/opt/qp");
    std::set<std::string> paths;
    // A set drops duplicates, so a size of 4 shows that no two kinds of user share a file.
    for (int c = 0; c < 4; ++c) paths.insert(UserStorePath(c));
    EXPECT_EQ(paths.size(), 4u);
    EXPECT_EQ(UserStorePath(USER_LOCAL), "/opt/qp/config/usr/local.ini");
    EXPECT_EQ(UserStorePath(USER_APP), "/opt/qp/config/usr/pavapp.usr");
    // A number outside 0 to 3 gives an empty path, and a store with an empty path fails to load.
    EXPECT_EQ(UserStorePath(4), "");
}

}  // namespace
