/*
 * Pins down how the profile functions read and rewrite INI files, down to the exact bytes left on
 * disk. The usual path is to lay down raw bytes with Put, act through Get or Write, then compare
 * Bytes with the expected text, so a change to untouched lines shows up as well as a wrong value.
 * Later tests cover replacement of the file, its permissions, symbolic links and writers running
 * at the same time. The tests share the fixture's path but no files, since SetUp makes a new
 * folder.
 */
#include "platform/ini.h"

#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Keeps the same file name in two forms: path_ for direct access by the test, wpath_ for the
// functions under test.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixtures::TempDir("ini");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/test.ini";
        wpath_ = Utf8ToU16(path_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the bytes without going through the profile functions, so a test controls encoding
    // and line endings exactly. Earlier contents are replaced.
    void Put(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    std::string Bytes() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The default "?" stands for "not found" in the tests, which keeps a missing key apart from
    // one with an empty value.
    std::u16string Get(const char16_t* sec, const char16_t* key, const char16_t* def = u"?",
                       uint32_t size = 256) {
        // Filled with a non-zero character so that a terminator the call failed to write is
        // noticed.
        std::u16string buf(size, u'\x7F');
        uint32_t n = GetPrivateProfileString(sec, key, def, buf.data(), size, wpath_.c_str());
        EXPECT_EQ(buf[n], 0) << "result is zero-terminated";
        // Cuts by the returned length, not at the first zero, so lists of names keep the zeros
        // between their entries.
        return buf.substr(0, n);
    }
    bool Write(const char16_t* sec, const char16_t* key, const char16_t* value,
               IniMode mode = IniMode::Keep) {
        return WritePrivateProfileString(sec, key, value, wpath_.c_str(), mode);
    }
    mode_t Mode() const {
        struct stat st{};
        ::stat(path_.c_str(), &st);
        // Drops the file type bits and keeps the permission bits, so the result compares directly
        // with values such as 0640.
        return st.st_mode & 07777;
    }

    std::string dir_, path_;
    std::u16string wpath_;
};

// Several tests compare against this text byte for byte. It mixes CRLF endings, comments, an
// indented key, both kinds of quotes and a line without an equals sign, so edits here change
// expected lengths and results below.
const std::string kSample =
    "; settings written by hand\r\n"
    "[NetWorkSetting]\r\n"
    "RunMode=1\r\n"
    "  ServerIp = 10.0.0.5  \r\n"
    "; the password\r\n"
    "PassWord=\"sec ret\"\r\n"
    "\r\n"
    "[UnitSetting]\r\n"
    "DefaultSpeedUnit=1\r\n"
    "Quoted='x'\r\n"
    "Novalue\r\n";

}  // namespace

TEST_F(IniTest, ReadsTableOfLookups) {
    Put(kSample);
    struct Case { const char16_t* sec; const char16_t* key; const char16_t* expected; } cases[] = {
        {u"NetWorkSetting", u"RunMode", u"1"},
        {u"networksetting", u"RUNMODE", u"1"},             // case-insensitive
        {u"NetWorkSetting", u"ServerIp", u"10.0.0.5"},       // blanks trimmed
        {u"NetWorkSetting", u"PassWord", u"sec ret"},        // quotes removed
        {u"UnitSetting", u"Quoted", u"x"},
        {u"UnitSetting", u"RunMode", u"?"},                  // key of another section
        {u"NoSuch", u"RunMode", u"?"},
        {u"NetWorkSetting", u"; the password", u"?"},        // comments are not keys
        {u"UnitSetting", u"Novalue", u"?"},
        {u" UnitSetting\t", u"DefaultSpeedUnit\t ", u"1"},  // names asked with blanks
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(c.sec, c.key), c.expected) << U16ToUtf8(c.sec) << "/" << U16ToUtf8(c.key);
}

TEST_F(IniTest, MissingFileAndDefaults) {
    EXPECT_EQ(Get(u"A", u"B", u"dflt  "), u"dflt");  // trailing blanks of the default dropped
    EXPECT_EQ(Get(u"A", u"B", nullptr), u"");
    EXPECT_EQ(GetPrivateProfileInt(u"A", u"B", 42, wpath_.c_str()), 42u);
    // Reading with defaults must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IniTest, TruncatesToBufferSizeMinusOne) {
    Put("[S]\nK=abcdefgh\n");
    // A size of 4 leaves room for three characters and the terminator; 9 is the smallest size that
    // holds all eight characters of the value.
    EXPECT_EQ(Get(u"S", u"K", u"", 4), u"abc");
    EXPECT_EQ(Get(u"S", u"K", u"", 9), u"abcdefgh");
    EXPECT_EQ(Get(u"S", u"K", u"", 1), u"");
    EXPECT_EQ(Get(u"S", u"Missing", u"longdefault", 5), u"long");
    char16_t c = u'x';
    EXPECT_EQ(GetPrivateProfileString(u"S", u"K", u"", &c, 0, wpath_.c_str()), 0u);
    EXPECT_EQ(c, u'x');  // a zero-size buffer is not touched
}

TEST_F(IniTest, ListsSectionsAndKeys) {
    Put(kSample);
    // A null section lists the sections and a null key lists the keys. Each name carries its own
    // zero, so the length is 15 + 12 = 27; the zero closing the list is not counted.
    EXPECT_EQ(Get(nullptr, nullptr), std::u16string(u"NetWorkSetting\0UnitSetting\0", 27));
    // Novalue is absent because a line without an equals sign is not a key: 17 + 7 = 24.
    EXPECT_EQ(Get(u"unitsetting", nullptr), std::u16string(u"DefaultSpeedUnit\0Quoted\0", 24));
    // A list that does not fit ends in two zeros.
    std::u16string buf(8, u'\x7F');
    // A cut list returns size minus two, here 8 - 2 = 6, because both closing zeros have to fit.
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, nullptr, buf.data(), 8, wpath_.c_str()), 6u);
    EXPECT_EQ(buf, std::u16string(u"NetWor\0\0", 8));
}

TEST_F(IniTest, IntSemantics) {
    // Parsing skips a leading blank, accepts a sign and stops at the first character that is not a
    // digit. Text without digits gives 0, not the default. The value of f is 2^32 + 1, which
    // leaves 1 in 32 bits.
    Put("[N]\na=42\nb=-7\nc= +15xyz\nd=abc\ne=\nf=4294967297\ng=12 34\n");
    struct Case { const char16_t* key; uint32_t expected; } cases[] = {
        {u"a", 42}, {u"b", static_cast<uint32_t>(-7)}, {u"c", 15}, {u"d", 0},
        {u"e", 99},  // empty value: default
        {u"f", 1},   // wraps at 32 bits
        {u"g", 12}, {u"missing", 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPrivateProfileInt(u"N", c.key, 99, wpath_.c_str()), c.expected) << U16ToUtf8(c.key);
}

TEST_F(IniTest, WriteChangesOneKeyInPlaceAndKeepsEverythingElse) {
    Put(kSample);
    ASSERT_TRUE(Write(u"networksetting", u"serverip", u"192.168.1.9"));
    std::string expected = kSample;
    // The 23 characters replaced are the whole line without its CRLF. The indent, the key's
    // spelling and the blank before the equals sign survive; the blanks around the old value do
    // not.
    expected.replace(expected.find("  ServerIp = 10.0.0.5  "), 23, "  ServerIp =192.168.1.9");
    EXPECT_EQ(Bytes(), expected);
    EXPECT_EQ(Get(u"NetWorkSetting", u"ServerIp"), u"192.168.1.9");

    // A new key goes to the end of its section, before the blank separator.
    ASSERT_TRUE(Write(u"NetWorkSetting", u"UserName", u"admin"));
    EXPECT_NE(Bytes().find("PassWord=\"sec ret\"\r\nUserName=admin\r\n\r\n[UnitSetting]"), std::string::npos);
    // A new section goes to the end of the file.
    ASSERT_TRUE(Write(u"AutoReplay", u"AutoReplay", u"1"));
    const std::string tail = "Novalue\r\n[AutoReplay]\r\nAutoReplay=1\r\n";
    EXPECT_EQ(Bytes().substr(Bytes().size() - tail.size()), tail);
}

TEST_F(IniTest, WriteToLastLineWithoutNewlineAndLfFiles) {
    Put("[A]\nx=1");
    ASSERT_TRUE(Write(u"A", u"y", u"2"));
    // The unfinished last line is ended first, or the new key would run into the value of x. Added
    // lines take the file's LF ending, whereas a new file gets CRLF.
    EXPECT_EQ(Bytes(), "[A]\nx=1\ny=2\n");
    ASSERT_TRUE(Write(u"B", u"z", u""));
    EXPECT_EQ(Bytes(), "[A]\nx=1\ny=2\n[B]\nz=\n");
    EXPECT_EQ(Get(u"B", u"z"), u"");  // present but empty is not the default
}

TEST_F(IniTest, NewFileIsCreatedAsUtf8) {
    ASSERT_TRUE(Write(u"Lang", u"Name", u"Fran\u00E7ais \u4E2D"));
    // The literal is split after \xA7 because a hex escape takes in every hex digit that follows,
    // and the a of "ais" is one.
    EXPECT_EQ(Bytes(), "[Lang]\r\nName=Fran\xC3\xA7" "ais \xE4\xB8\xAD\r\n");
    EXPECT_EQ(Get(u"lang", u"name"), u"Fran\u00E7ais \u4E2D");
}

TEST_F(IniTest, DeletesKeysAndSections) {
    Put(kSample);
    // A null value deletes the key; a null key, as used further down, deletes the whole section.
    ASSERT_TRUE(Write(u"NetWorkSetting", u"runmode", nullptr));
    EXPECT_EQ(Bytes().find("RunMode"), std::string::npos);
    EXPECT_EQ(Get(u"NetWorkSetting", u"RunMode"), u"?");
    ASSERT_TRUE(Write(u"NetWorkSetting", u"NoSuchKey", nullptr));  // nothing to do is fine

    ASSERT_TRUE(Write(u"NETWORKSETTING", nullptr, nullptr));
    // The section goes together with its inner comment and the blank line before the next header.
    // The comment above its header stays, as it belongs to no section.
    EXPECT_EQ(Bytes(), "; settings written by hand\r\n[UnitSetting]\r\nDefaultSpeedUnit=1\r\n"
                       "Quoted='x'\r\nNovalue\r\n");
    ASSERT_TRUE(Write(u"Gone", nullptr, nullptr));

    fs::remove(path_);
    ASSERT_TRUE(Write(u"A", u"B", nullptr));  // deleting in a missing file creates nothing
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IniTest, ReadsAndKeepsTheThreeEncodings) {
    // In each case one write adds a euro sign, which must be stored in the file's own encoding: E2
    // 82 AC in UTF-8, 80 in Windows-1252, AC 20 in UTF-16LE. A byte order mark is kept if present
    // and not added otherwise. The UTF-16 strings need explicit lengths because they contain zero
    // bytes.
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"utf-8", "[S]\nName=Gr\xC3\xBC\xC3\x9F" "e\n", "[S]\nName=Gr\xC3\xBC\xC3\x9F" "e\nNew=\xE2\x82\xAC\n"},
        {"utf-8 bom", "\xEF\xBB\xBF[S]\nName=Gr\xC3\xBC\xC3\x9F" "e\n",
         "\xEF\xBB\xBF[S]\nName=Gr\xC3\xBC\xC3\x9F" "e\nNew=\xE2\x82\xAC\n"},
        {"windows-1252", "[S]\nName=Gr\xFC\xDF" "e\n", "[S]\nName=Gr\xFC\xDF" "e\nNew=\x80\n"},
        {"utf-16le bom",
         std::string("\xFF\xFE[\0S\0]\0\n\0N\0a\0m\0e\0=\0G\0r\0\xFC\0\xDF\0e\0\n\0", 32),
         std::string("\xFF\xFE[\0S\0]\0\n\0N\0a\0m\0e\0=\0G\0r\0\xFC\0\xDF\0e\0\n\0"
                     "N\0e\0w\0=\0\xAC\x20\n\0", 44)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.before);
        EXPECT_EQ(Get(u"s", u"name"), u"Gr\u00FC\u00DFe");
        ASSERT_TRUE(Write(u"S", u"New", u"\u20AC"));
        EXPECT_EQ(Bytes(), c.after);
        EXPECT_EQ(Get(u"S", u"New"), u"\u20AC");
    }
}

TEST_F(IniTest, LegacyFileThatMustHoldOtherCharactersBecomesUtf8WithBom) {
    Put("[S]\nName=Gr\xFC\xDF" "e\n");
    // Windows-1252 has no codes for these two characters, so the whole file is converted, and the
    // old FC and DF become two bytes each.
    ASSERT_TRUE(Write(u"S", u"City", u"\u6771\u4EAC"));
    EXPECT_EQ(Bytes(), "\xEF\xBB\xBF[S]\nName=Gr\xC3\xBC\xC3\x9F" "e\nCity=\xE6\x9D\xB1\xE4\xBA\xAC\n");
    EXPECT_EQ(Get(u"S", u"Name"), u"Gr\u00FC\u00DFe");
    EXPECT_EQ(Get(u"S", u"City"), u"\u6771\u4EAC");
}

TEST_F(IniTest, LegacyFileWhoseRestWouldReadAsUtf8BecomesUtf8WithBom) {
    // "\u00EF\u00BB\u00BF" in Windows-1252 is the byte run of a UTF-8 mark:
    // once the one other legacy character goes, the bytes would read as UTF-8.
    Put("[S]\nA=\x92x\nB=\xEF\xBB\xBF\n");
    // The lone byte 92 is not valid UTF-8, which is what makes the file read as Windows-1252 until
    // this write removes it.
    ASSERT_TRUE(Write(u"S", u"A", u"plain"));
    EXPECT_EQ(Get(u"S", u"B"), u"\u00EF\u00BB\u00BF");
    // The mark at the start settles the encoding, so the three characters of B are not mistaken
    // for one.
    EXPECT_EQ(Bytes().substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(IniTest, RefusesLineBreaksAndLeavesTheFileAlone) {
    Put(kSample);
    const char16_t* bad[][3] = {
        {u"S", u"K", u"a\nb"}, {u"S", u"K", u"a\rb"}, {u"S\n", u"K", u"v"}, {u"S", u"K\r", u"v"},
        {u"S", u"K", u"\n[Injected]"},
    };
    // A line break would split the entry, and the last value would even open a section of its own.
    // The sample has no section S, so a write that went ahead would show as added text.
    for (auto& b : bad) EXPECT_FALSE(Write(b[0], b[1], b[2]));
    EXPECT_EQ(Bytes(), kSample);
    EXPECT_FALSE(Write(nullptr, u"K", u"v"));
}

TEST_F(IniTest, UnreadableOrMissingFolderFailsWithoutDamage) {
    std::u16string inMissingDir = Utf8ToU16(dir_ + "/no/such/dir/x.ini");
    // Writing creates a missing file but not the folders above it.
    EXPECT_FALSE(WritePrivateProfileString(u"S", u"K", u"v", inMissingDir.c_str()));
    // A folder in place of the file cannot be read, so it is not replaced.
    fs::create_directory(path_);
    EXPECT_FALSE(Write(u"S", u"K", u"v"));
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(IniTest, WriteReplacesTheFileAtomically) {
    Put(kSample);
    struct stat before{};
    ::stat(path_.c_str(), &before);
    ASSERT_TRUE(Write(u"UnitSetting", u"DefaultSpeedUnit", u"0"));
    struct stat after{};
    ::stat(path_.c_str(), &after);
    // Old and new file exist side by side until the rename, so their inode numbers differ; an
    // overwrite in place would keep the number.
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
    for (const auto& e : fs::directory_iterator(dir_))  // no temporary or lock files left over
        EXPECT_EQ(e.path().filename(), "test.ini") << e.path();

    // A reader running alongside a writer sees every key, every time.
    std::atomic<bool> stop{false};
    std::atomic<int> incomplete{0};
    std::thread reader([&] {
        while (!stop) {
            // The writer never changes these two keys. If the file were emptied and refilled in
            // place, the reader could catch it half written and get "?" instead.
            if (Get(u"NetWorkSetting", u"RunMode") != u"1" || Get(u"UnitSetting", u"Quoted") != u"x")
                ++incomplete;
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(Write(u"UnitSetting", u"DefaultSpeedUnit", Utf8ToU16(std::to_string(i)).c_str()));
    stop = true;
    reader.join();
    EXPECT_EQ(incomplete.load(), 0);
}

TEST_F(IniTest, ModeIsKeptOrMadePrivate) {
    Put(kSample);
    ::chmod(path_.c_str(), 0640);
    // Because a write puts a new file in place, the old permissions have to be carried over to it;
    // Keep, the default of Write, asks for that.
    ASSERT_TRUE(Write(u"A", u"B", u"1"));
    EXPECT_EQ(Mode(), 0640u);
    ASSERT_TRUE(Write(u"A", u"B", u"2", IniMode::Private));
    EXPECT_EQ(Mode(), 0600u);
    ::chmod(path_.c_str(), 0644);
    ASSERT_TRUE(Write(u"A", u"B", u"2", IniMode::Private));  // unchanged value, mode still fixed
    EXPECT_EQ(Mode(), 0600u);
    fs::remove(path_);
    ASSERT_TRUE(Write(u"A", u"B", u"1", IniMode::Private));
    EXPECT_EQ(Mode(), 0600u);
}

TEST_F(IniTest, WriteThroughSymlinkChangesTheTarget) {
    Put("[A]\nB=1\n");
    std::string link = dir_ + "/link.ini";
    fs::create_symlink(path_, link);
    ASSERT_TRUE(WritePrivateProfileString(u"A", u"B", u"2", Utf8ToU16(link).c_str()));
    // Renaming over the path as given would turn the link into a plain file and leave the target
    // at its old value.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Bytes(), "[A]\nB=2\n");
}

TEST_F(IniTest, WriteSectionReplacesOrCreates) {
    Put("[A]\nx=1\ny=2\n\n[B]\nz=3\n");
    // The literal's own closing zero follows the last \0 and gives the double zero that ends the
    // list. The header keeps its spelling, and the blank line goes with the old contents.
    ASSERT_TRUE(WritePrivateProfileSection(u"a", u"k=v\0w=u\0", wpath_.c_str()));
    EXPECT_EQ(Bytes(), "[A]\nk=v\nw=u\n[B]\nz=3\n");
    // An empty list leaves a bare header, which is enough for the section to exist.
    ASSERT_TRUE(WritePrivateProfileSection(u"C", u"", wpath_.c_str()));
    EXPECT_EQ(Bytes(), "[A]\nk=v\nw=u\n[B]\nz=3\n[C]\n");
    EXPECT_TRUE(ProfileSectionExists(u"c", wpath_.c_str()));
    EXPECT_FALSE(ProfileSectionExists(u"D", wpath_.c_str()));
}

// Four writers add 60 keys each to one section. A write replaces the whole file, so two writers
// starting from the same contents would lose a key unless they take turns, across processes as
// well as threads.
TEST_F(IniTest, ConcurrentWritersInTwoProcessesLoseNoKey) {
    constexpr int kKeys = 60;
    pid_t kids[2];
    for (int p = 0; p < 2; ++p) {
        // The children are forked before the threads start, since a fork copies just the calling
        // thread and a lock held by another would stay locked in the child.
        kids[p] = ::fork();
        ASSERT_GE(kids[p], 0);
        if (kids[p] == 0) {
            bool ok = true;
            for (int i = 0; i < kKeys; ++i) {
                std::u16string key = Utf8ToU16("p" + std::to_string(p) + "k" + std::to_string(i));
                // The call stands before && ok so that the remaining keys are still written after
                // a failure. The result travels in the exit status, as a test failure recorded in
                // the child would not reach the parent.
                ok = WritePrivateProfileString(u"Shared", key.c_str(), u"1", wpath_.c_str()) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    // This process writes too, from two threads.
    auto local = [&](int t) {
        for (int i = 0; i < kKeys; ++i) {
            std::u16string key = Utf8ToU16("t" + std::to_string(t) + "k" + std::to_string(i));
            EXPECT_TRUE(WritePrivateProfileString(u"Shared", key.c_str(), u"1", wpath_.c_str()));
        }
    };
    std::thread t0(local, 0), t1(local, 1);
    t0.join();
    t1.join();
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const char* who : {"p0", "p1", "t0", "t1"})
        for (int i = 0; i < kKeys; ++i) {
            std::u16string key = Utf8ToU16(who + ("k" + std::to_string(i)));
            // The default 0 differs from the stored 1, so a lost key fails here by name.
            EXPECT_EQ(GetPrivateProfileInt(u"Shared", key.c_str(), 0, wpath_.c_str()), 1u) << who << i;
        }
    EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

TEST_F(IniTest, MalformedLinesAreKeptAndDoNotConfuseLookups) {
    // Neither header without a closing bracket opens a section, so K=2 after "[S2" is a second K
    // of section S.
    const std::string junk = "garbage line\n[Unclosed\n=novalue\n[S]\n\x01\x02 binary\nK=1\n[S2\nK=2\n";
    Put(junk);
    EXPECT_EQ(Get(u"S", u"K"), u"1");  // the first key of the section wins
    EXPECT_EQ(Get(u"Unclosed", u"K"), u"?");
    ASSERT_TRUE(Write(u"S", u"K", u"3"));
    ASSERT_TRUE(Write(u"New", u"A", u"b"));
    std::string expected = junk;
    // Just the first K changes, the same one a lookup finds; the duplicate and the control
    // characters stay as they were.
    expected.replace(expected.find("K=1"), 3, "K=3");
    EXPECT_EQ(Bytes(), expected + "[New]\nA=b\n");
}
