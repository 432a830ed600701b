/*
 * Checks the registry kept in a file: key lookup, typed values and the parsing of damaged entries.
 * The fixture points the process-wide registry path at a temporary folder before each test and
 * away from it before deleting the folder. Tests then write through one key object and read
 * through another, or put the file there by hand.
 */
#include "platform/registry.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace platform;

namespace {
const std::u16string kEmulationKey =
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixtures::TempDir("reg");
        SetRegistryFile(dir_ + "/cfg/registry.ini");
    }
    void TearDown() override {
        SetRegistryFile("");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};
}  // namespace

TEST_F(RegistryTest, OpenExistingDoesNotCreate) {
    // A failed open must not create the file as a side effect. After Create, the same path in
    // different case still matches.
    EXPECT_FALSE(RegistryKey::OpenExisting(u"HKEY_CURRENT_USER\\Software\\Nothing"));
    EXPECT_FALSE(std::filesystem::exists(RegistryFile()));
    ASSERT_TRUE(RegistryKey::Create(u"HKEY_CURRENT_USER\\Software\\Nothing"));
    EXPECT_TRUE(RegistryKey::OpenExisting(u"hkey_current_user\\software\\NOTHING"));
}

TEST_F(RegistryTest, DwordValuesPersistAndTypesAreChecked) {
    auto key = RegistryKey::OpenExisting(kEmulationKey);  // present on every system
    ASSERT_TRUE(key);
    uint32_t v = 0;
    EXPECT_EQ(key->QueryDword(u"QuorvelPlayer", v), RegStatus::NotFound);
    ASSERT_TRUE(key->SetDword(u"QuorvelPlayer", 10000));
    ASSERT_TRUE(key->SetString(u"Text", u"abc"));

    auto again = RegistryKey::OpenExisting(kEmulationKey);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->QueryDword(u"quorvelplayer", v), RegStatus::Ok);
    EXPECT_EQ(v, 10000u);
    EXPECT_EQ(again->QueryDword(u"Text", v), RegStatus::WrongType);
    std::u16string s;
    EXPECT_EQ(again->QueryString(u"Text", s), RegStatus::Ok);
    EXPECT_EQ(s, u"abc");
    ASSERT_TRUE(again->SetDword(u"QuorvelPlayer", 0xFFFFFFFFu));
    EXPECT_EQ(again->QueryDword(u"QuorvelPlayer", v), RegStatus::Ok);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    ASSERT_TRUE(again->DeleteValue(u"QuorvelPlayer"));
    EXPECT_EQ(again->QueryDword(u"QuorvelPlayer", v), RegStatus::NotFound);
}

TEST_F(RegistryTest, MalformedStoredValuesAreWrongType) {
    std::filesystem::create_directories(dir_ + "/cfg");
    // Each value is malformed in its own way: too few digits, digits that are not hex, and no type
    // at all.
    std::ofstream(RegistryFile()) << "[HKEY_CURRENT_USER\\K]\r\na=dword:12\r\nb=dword:zzzzzzzz\r\nc=\r\n";
    auto key = RegistryKey::OpenExisting(u"HKEY_CURRENT_USER\\K");
    ASSERT_TRUE(key);
    uint32_t v = 7;
    for (const char16_t* name : {u"a", u"b", u"c"}) EXPECT_EQ(key->QueryDword(name, v), RegStatus::WrongType);
    // A failed query leaves its output alone, so the 7 set above survives all three.
    EXPECT_EQ(v, 7u);
    // A line break or '=' inside a name would make its name=value line read back differently, so
    // the write is refused.
    EXPECT_FALSE(key->SetDword(u"bad\nname", 1));
    EXPECT_FALSE(key->SetDword(u"bad=name", 1));
}
