/*
 * Runs ReadAppConfig and the WriteAppConfig functions on real files in a temporary folder and
 * checks what they leave in the global settings, on disk and in the registry file. A test puts an
 * ini text in place, calls ReadAppConfig, then compares g_AppConfig, RunMode, GetEventMask or the
 * stored browser emulation value. Those globals outlive a test, so a test has to call
 * ReadAppConfig before it looks at them. Errors that would be shown to the user are collected as
 * texts instead.
 */
#include "appcore/app_config.h"

#include "appcore/text_helpers.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using platform::U16ToUtf8;
using platform::Utf8ToU16;
namespace fs = std::filesystem;

namespace {

// Values under this key are named after a program's executable file, so the tests read and write
// the one named by platform::ExecutableName().
const std::u16string kEmulationKey =
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";

// Gives each test its own program folder, data root and registry file, so no test sees what
// another one stored.
class AppConfigTest : public ::testing::Test {
protected:
    // All redirections must be in place before the first ReadAppConfig, which creates folders and
    // writes to the registry. The config folder is made here because PutConfig's stream cannot
    // create it, but the ini itself is left out so that a test can start without one.
    void SetUp() override {
        dir_ = fixtures::TempDir("appcfg");
        program_ = dir_ + "/program";
        fs::create_directories(program_ + "/config");
        platform::SetProgramFolder(program_);
        ::setenv("QP_DATA_ROOT", (dir_ + "/DVR").c_str(), 1);
        platform::SetRegistryFile(dir_ + "/registry/registry.ini");
        // The handler captures this fixture, so it must be taken out again before the fixture is
        // destroyed; TearDown does that first.
        SetAppMessageBoxHandler([this](const std::u16string& t) { boxes_.push_back(U16ToUtf8(t)); });
    }
    // The process-wide settings are reset before the folder they point into is deleted.
    void TearDown() override {
        SetAppMessageBoxHandler(nullptr);
        platform::SetRegistryFile("");
        ::unsetenv("QP_DATA_ROOT");
        fs::remove_all(dir_);
    }
    std::string ConfigFile() const { return program_ + "/config/AppConfig.ini"; }
    // Replaces the whole file. Binary mode keeps \r\n and UTF-8 bytes as given, and the temporary
    // stream closes at the end of the statement, so a following ReadAppConfig finds the complete
    // text.
    void PutConfig(const std::string& text) { std::ofstream(ConfigFile(), std::ios::binary) << text; }
    std::string ConfigText() const {
        std::ifstream in(ConfigFile(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The query's status is checked here too, so a missing value fails by itself and not just as a
    // wrong number in the caller.
    uint32_t EmulationValue() {
        uint32_t v = 0;
        auto key = platform::RegistryKey::OpenExisting(kEmulationKey);
        EXPECT_TRUE(key);
        EXPECT_EQ(key->QueryDword(Utf8ToU16(platform::ExecutableName()), v), platform::RegStatus::Ok);
        return v;
    }

    // program_ lies inside dir_, as do the data root and the registry file, so removing dir_
    // clears everything.
    std::string dir_, program_;
    // Texts of the message boxes in the order they were raised, as UTF-8; empty means nothing was
    // reported.
    std::vector<std::string> boxes_;
};

}  // namespace

TEST_F(AppConfigTest, NoFileGivesTheDefaultsAndCreatesTheFolders) {
    ReadAppConfig();
    const AppConfig& c = g_AppConfig;
    const std::u16string root = Utf8ToU16(dir_ + "/DVR");
    EXPECT_EQ(RunMode, 0);
    EXPECT_EQ(std::u16string(c.LangFile), u"");
    EXPECT_EQ(std::u16string(c.ServerIp), u"127.0.0.1");
    EXPECT_EQ(std::u16string(c.UserName), u"admin");
    EXPECT_EQ(std::u16string(c.PassWord), u"");
    EXPECT_EQ(std::u16string(c.GcmServerKey), u"");
    EXPECT_EQ(std::u16string(c.PushServer), u"gateway.push.apple.com:2195");
    EXPECT_EQ(std::u16string(c.FeedbackServer), u"feedback.push.apple.com:2196");
    EXPECT_EQ(std::u16string(c.PemPath), Utf8ToU16(program_) + u"/config/PAPNsCK.pem");
    EXPECT_EQ(c.CheckAPNsInactiveTokenPeriod, 3600u);
    EXPECT_EQ(c.IeVersion, 10000);
    EXPECT_EQ(c.CaptureMaxTimeSpan, 30);
    EXPECT_EQ(c.SpeedUnit, 0);
    EXPECT_EQ(c.TemperatureUnit, 0);
    EXPECT_EQ(c.MapType, 0);
    EXPECT_EQ(c.Geofence, 0);
    EXPECT_EQ(GetEventMask(), 0);
    EXPECT_EQ(std::u16string(c.ProbeUrl), u"");
    EXPECT_EQ(std::u16string(c.MapPageUrl), u"");
    EXPECT_EQ(std::u16string(c.CertificateUrl), u"");
    // The pointers lead into g_AppConfig's own arrays, so they show what the last read stored.
    // Leaf names need not match the field names: DownloadFolder ends in "record".
    struct { const char16_t* value; const char16_t* leaf; } folders[] = {
        {c.PicFolder, u"pic"}, {c.CaptureFolder, u"capture"}, {c.DownloadFolder, u"record"},
        {c.EventFolder, u"event"}, {c.LogFolder, u"log"},
    };
    for (auto& f : folders) {
        EXPECT_EQ(std::u16string(f.value), root + u"/" + f.leaf);
        EXPECT_TRUE(DirectoryExists(f.value)) << U16ToUtf8(f.leaf);
    }
    EXPECT_EQ(std::string(c.EventFolderUtf8), dir_ + "/DVR/event");
    EXPECT_FALSE(fs::exists(ConfigFile()));  // nothing creates the file at start
    EXPECT_EQ(EmulationValue(), 10000u);
    EXPECT_TRUE(boxes_.empty());
}

// LangFile gets 70 characters and keeps 63, ServerIp gets 40 and keeps 31: the rest is cut and the
// terminator still fits. The file is read as UTF-8, so the bytes C3 A9 become the single character
// U+00E9.
TEST_F(AppConfigTest, ReadsStoredValuesCutToTheirBuffers) {
    PutConfig(
        "[MutiLanguage]\r\nLangFile=" + std::string(70, 'L') + "\r\n"
        "[NetWorkSetting]\r\nRunMode=1\r\nServerIp=" + std::string(40, '9') + "\r\n"
        "UserName=op\xC3\xA9rateur\r\nPassWord=s3cret\r\n"
        "[EventSetting]\r\nDefaultDir=" + dir_ + "/custom/events/deep\r\n"
        "[UnitSetting]\r\nDefaultSpeedUnit=1\r\nDefaultMapType=1\r\n"
        "[NetPlayDlg]\r\nX=-20\r\nY=300\r\n"
        "[Address]\r\nMapPageUrl=https://maps.example.test/page.html\r\n");
    ReadAppConfig();
    const AppConfig& c = g_AppConfig;
    EXPECT_EQ(RunMode, 1);
    EXPECT_EQ(std::u16string(c.LangFile), std::u16string(63, u'L'));
    EXPECT_EQ(std::u16string(c.ServerIp), std::u16string(31, u'9'));
    EXPECT_EQ(std::u16string(c.UserName), u"op\u00E9rateur");
    EXPECT_EQ(std::u16string(c.PassWord), u"s3cret");  // plain text written earlier is still read
    EXPECT_EQ(c.SpeedUnit, 1);
    EXPECT_EQ(c.MapType, 1);
    EXPECT_EQ(c.NetPlayDlgX, -20);
    EXPECT_EQ(c.NetPlayDlgY, 300);
    EXPECT_EQ(std::u16string(c.MapPageUrl), u"https://maps.example.test/page.html");
    // None of the three levels existed before, so the read has to create the parents as well.
    EXPECT_TRUE(fs::is_directory(dir_ + "/custom/events/deep"));
    EXPECT_EQ(std::string(c.EventFolderUtf8), dir_ + "/custom/events/deep");
}

// The range is 15 to 86400. "-5" turns into 4294967291 and is brought down to 86400; "abc" ends at
// the lower limit and not at the default of 3600, which applies when the key is missing.
TEST_F(AppConfigTest, TokenPurgePeriodIsClampedAsUnsigned) {
    struct Case { const char* stored; uint32_t expected; } cases[] = {
        {"5", 15}, {"100000", 86400}, {"15", 15}, {"86400", 86400}, {"0", 15},
        {"-5", 86400},  // negative numbers are huge as unsigned
        {"abc", 15}, {"600", 600},
    };
    for (auto& c : cases) {
        PutConfig(std::string("[TIMER]\nCheckAPNsInactiveTokenPeriod=") + c.stored + "\n");
        ReadAppConfig();
        EXPECT_EQ(g_AppConfig.CheckAPNsInactiveTokenPeriod, c.expected) << c.stored;
    }
}

// A path that looks absolute is still put behind the program folder: "/etc/ssl/push.pem" becomes
// program_ + "/etc/ssl/push.pem". A result that is too long is cut to 259 characters, not refused.
TEST_F(AppConfigTest, PemFileIsAlwaysAppendedToTheProgramFolder) {
    PutConfig("[APN]\nPemFile=/etc/ssl/push.pem\n");
    ReadAppConfig();
    EXPECT_EQ(std::u16string(g_AppConfig.PemPath), Utf8ToU16(program_ + "/etc/ssl/push.pem"));
    PutConfig("[APN]\nPemFile=/" + std::string(300, 'p') + "\n");
    ReadAppConfig();
    EXPECT_EQ(std::u16string(g_AppConfig.PemPath).size(), 259u);
}

TEST_F(AppConfigTest, EventMaskHasOneBitPerChoice) {
    const char* keys[] = {"DefaultAlarm", "DefaultVLOSS", "DefaultRelay", "DefaultTPMS",
                          "DefaultGsensor", "DefaultCarSpeed", "DefaultTimeAdjust",
                          "DefaultTemperature", "DefaultStorage", "DefaultDoorOpen", "Default12vShort"};
    // The order of keys is the order of bits: DefaultTPMS at index 3 gives 1 << 3 = 8. The other
    // keys are missing from the file and must count as off.
    for (int i = 0; i < 11; ++i) {
        PutConfig(std::string("[EventSetting]\n") + keys[i] + "=1\n");
        ReadAppConfig();
        EXPECT_EQ(GetEventMask(), 1 << i) << keys[i];
    }
    // Any value other than 0 sets the key's bit, once: 2 and -1 act like 1. Indexes 0, 3, 8 and 10
    // give 0x1, 0x8, 0x100 and 0x400, while DefaultRelay=0 adds nothing.
    PutConfig("[EventSetting]\nDefaultAlarm=1\nDefaultTPMS=2\nDefaultStorage=-1\nDefault12vShort=1\nDefaultRelay=0\n");
    ReadAppConfig();
    EXPECT_EQ(GetEventMask(), 0x1 | 0x8 | 0x100 | 0x400);
}

TEST_F(AppConfigTest, BrowserEmulationValueWrittenOnlyWhenDifferent) {
    auto key = platform::RegistryKey::OpenExisting(kEmulationKey);
    ASSERT_TRUE(key);
    const std::u16string exe = Utf8ToU16(platform::ExecutableName());
    const std::string reg = platform::RegistryFile();

    // 10000 equals the default version used when no ini exists, so the read finds nothing to
    // change. The inode is compared because replacing the registry file with a new one would
    // change it.
    ASSERT_TRUE(key->SetDword(exe, 10000));
    struct stat before{}, after{};
    ::stat(reg.c_str(), &before);
    ReadAppConfig();
    ::stat(reg.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // equal: left alone

    PutConfig("[IE]\nVersion=11001\n");
    ReadAppConfig();
    EXPECT_EQ(EmulationValue(), 11001u);

    // A value of the wrong type counts as different and is overwritten with the number. The ini
    // from the step above is still there, so 11001 is expected again, without a message box.
    ASSERT_TRUE(key->SetString(exe, u"not a number"));
    ReadAppConfig();
    EXPECT_EQ(EmulationValue(), 11001u);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(AppConfigTest, RegistryFailuresAreReportedAndTheStartGoesOn) {
    // A folder where the registry file should be: nothing can be stored.
    fs::create_directories(platform::RegistryFile());
    ReadAppConfig();
    // One box, not one per failed step. ASSERT stops the test here because boxes_[0] is read next.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "Set registry value for IE version fail");
    EXPECT_EQ(std::u16string(g_AppConfig.ServerIp), u"127.0.0.1");  // reading went on
}

TEST_F(AppConfigTest, WritersChangeOneKeyAndMakeTheFilePrivate) {
    PutConfig("; site settings\r\n[NetWorkSetting]\r\nRunMode=0\r\nServerIp=10.1.1.1\r\n");
    ::chmod(ConfigFile().c_str(), 0644);
    // RunMode is replaced where it stands, and a missing section is added at the end. PassWord is
    // written after that new section exists, yet must land inside NetWorkSetting. The comment line
    // and ServerIp stay as they were.
    ASSERT_TRUE(WriteAppConfigInt(u"NetWorkSetting", u"RunMode", 1));
    ASSERT_TRUE(WriteAppConfigInt(u"NetPlayDlg", u"X", -12));
    ASSERT_TRUE(WriteAppConfigText(u"NetWorkSetting", u"PassWord", u"p\u00E4ss"));
    EXPECT_EQ(ConfigText(), "; site settings\r\n[NetWorkSetting]\r\nRunMode=1\r\nServerIp=10.1.1.1\r\n"
                            "PassWord=p\xC3\xA4ss\r\n[NetPlayDlg]\r\nX=-12\r\n");
    struct stat st{};
    ::stat(ConfigFile().c_str(), &st);
    // The file began as 0644; after the writes the owner alone may read it, since it can hold the
    // password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A line break inside a value would add a second RunMode line to the file, so the write is
    // refused. The read that follows shows the earlier RunMode and password unchanged.
    EXPECT_FALSE(WriteAppConfigText(u"NetWorkSetting", u"PassWord", u"a\r\nRunMode=0"));
    ReadAppConfig();
    EXPECT_EQ(RunMode, 1);
    EXPECT_EQ(std::u16string(g_AppConfig.PassWord), u"p\u00E4ss");
}

TEST(SettingCopies, CutToTheirBuffers) {
    char16_t small[4];
    CopySetting(small, u"abcdef");
    EXPECT_EQ(std::u16string(small), u"abc");
    char utf8[6];
    // After "ab" and the first U+00E9 four bytes are used; the second would fill all six and leave
    // no place for the terminator. It is dropped whole, so no half character remains.
    CopyUtf8Folder(utf8, sizeof utf8, u"ab\u00E9\u00E9");  // "ab" + 2 x 2 bytes: the second one does not fit
    EXPECT_EQ(std::string(utf8), "ab\xC3\xA9");
}
