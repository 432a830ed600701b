/*
 * Checks loading of translated texts: which keys exist, how a language file is found and parsed,
 * and what the shared table holds afterwards. The text table is process-wide state, so the fixture
 * points the program folder at a temporary directory and resets the table to English before and
 * after each of its tests. Most tests write bytes to a file there, load it by bare name, then
 * compare single texts or the whole table through a snapshot. Tests that expect English first load
 * a translation, so that a reset can be told from a table nobody touched. The last two tests cover
 * concurrent readers and the language files in the source tree.
 */
#include "lang/language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

namespace fs = std::filesystem;
using lang::LanguageKey;
using platform::U16;

namespace {

// A program folder of its own with an empty config/lang/ in it.
class LanguageFiles : public ::testing::Test {
protected:
    // The folder must exist and be registered before a test loads anything, because
    // LoadLanguageFile takes a bare name and looks it up under config/lang of the program folder.
    void SetUp() override {
        root_ = fixtures::TempDir("lang");
        ASSERT_FALSE(root_.empty());
        langDir_ = root_ / "config" / "lang";
        fs::create_directories(langDir_);
        platform::SetProgramFolder(root_.string());
        lang::SetDefaultTexts();
    }
    // Resets the table so that texts loaded here do not leak into later tests in the same process.
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        lang::SetDefaultTexts();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
    // the file closed before the path is returned. Binary mode keeps CR, LF and U+0000 as given.
    // The name is joined unchecked, which lets a test write "../outside.lang" one level above the
    // language folder.
    std::string Write(const std::string& name, const std::string& bytes) {
        fs::path p = langDir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // Overwrites the same test.lang on each call, so a test can load several contents in turn. The
    // result is the loader's own: true means the file was read, not that any line matched a key.
    bool Load(const std::string& bytes) {
        Write("test.lang", bytes);
        return lang::LoadLanguageFile(u"test.lang");
    }
    // Compares one snapshot throughout, so the answer describes a single state of the table. The
    // two texts checked at the end have no key and are therefore missed by the loop.
    static bool AllEnglish() {
        auto t = lang::LanguageSnapshot();
        for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i) {
            auto key = static_cast<LanguageKey>(i);
            if (t->Text(key) != lang::EnglishText(key)) return false;
        }
        return t->pushControl == u"Push Control" && t->storageFormat == u"STORAGE FORMAT";
    }

    fs::path root_;
    fs::path langDir_;
};

// Expected wherever a line must be ignored or a load must fail, since the text then falls back to
// its default.
const std::u16string kTimeEnglish = u"Time Index";

}  // namespace

// Walks all indexes and maps each to its name and back through both the UTF-8 and the UTF-16
// lookup. The set refuses a repeated name, so 359 entries at the end prove the names distinct.
TEST(LanguageTable, HoldsEveryKeyOnceInTableOrderWithItsEnglishText) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i) {
        auto key = static_cast<LanguageKey>(i);
        auto name = lang::LanguageKeyName(key);
        ASSERT_FALSE(name.empty()) << i;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(lang::FindLanguageKey(name), key) << name;
        EXPECT_EQ(lang::FindLanguageKey(U16(std::string(name))), key) << name;
    }
    // Key values are table indexes, running from 0 to 358. Adding or moving a key changes these
    // numbers, and 359 below stands for the first value past the end.
    EXPECT_EQ(names.size(), 359u);
    EXPECT_EQ(lang::LanguageKeyName(LanguageKey::IDC_STATIC_TIME), "IDC_STATIC_TIME");
    EXPECT_EQ(static_cast<int>(LanguageKey::IDC_STATIC_TIME), 0);
    EXPECT_EQ(static_cast<int>(LanguageKey::IDS_STRING666), 358);
    // Order inside a family follows the table, not the numbers.
    EXPECT_LT(static_cast<int>(LanguageKey::IDS_STRING1001), static_cast<int>(LanguageKey::IDS_STRING239));
    EXPECT_TRUE(lang::LanguageKeyName(static_cast<LanguageKey>(359)).empty());
    // An index past the end gives empty text instead of reading beyond the table.
    EXPECT_EQ(lang::LangText(static_cast<LanguageKey>(359)), u"");

    // Spelling mistakes in the expected texts are deliberate data: they must match the table
    // character for character, so correcting one here alone breaks the test.
    struct Case { LanguageKey key; std::u16string english; };
    const Case cases[] = {
        {LanguageKey::IDC_STATIC_TIME, u"Time Index"},
        {LanguageKey::IDC_STATIC_JT, u"JEPG File Directory"},
        {LanguageKey::IDC_BTN_BRD, u"Boardcast"},
        {LanguageKey::IDC_EDIT_TALKMSG, u""},
        {LanguageKey::IDC_STATIC_GPNOTICE_TEXT, u"(Enter Capital letter only)"},
        {LanguageKey::ID_MENU_TEMPERATRUE_UNIT, u"Temperature Unit"},
        {LanguageKey::ID_MENU_CLOSE, u"Close/Stop Search"},
        {LanguageKey::IDC_STATIC_STARTTM, u"Src start time:"},
        {LanguageKey::IDS_STRING307, u"loading data,please wait..."},
        {LanguageKey::IDS_STRING451, u"No Internet connection, Program will not work normaly"},
        {LanguageKey::IDS_EVENT_TYPE_0, u"UNKNOW"},
        {LanguageKey::IDS_EVENT_TYPE_48, u"12V SHORT"},
        {LanguageKey::IDS_EVENT_POWER_OFF_1, u"BAT LOW POWER OFF"},
        {LanguageKey::IDS_STRING257, u"Open file fail,an unkown error occurred!"},
        {LanguageKey::IDS_STRING337, u"Send username & password fail. WSockError:"},
        {LanguageKey::IDS_STRING429, u"pload dvr bin file completed."},
        {LanguageKey::IDS_STRING440, u"dvr link breakup,carid:"},
        {LanguageKey::IDS_STRING604, u"Sorry, PassWord maximun value is 8"},
        {LanguageKey::IDS_STRING611, u"Error, Start Time is later than End Time"},
    };
    // This test has no fixture, so it must put the table into its default state itself before
    // LangText can be compared with the English texts.
    lang::SetDefaultTexts();
    for (const auto& c : cases) {
        EXPECT_EQ(lang::EnglishText(c.key), c.english) << lang::LanguageKeyName(c.key);
        EXPECT_EQ(lang::LangText(c.key), c.english) << lang::LanguageKeyName(c.key);
    }
    // The legal notice is two lines.
    auto notice = lang::LangText(LanguageKey::IDS_STRING666);
    // One line feed separates two lines; a second one, even at the very end, would fail.
    EXPECT_EQ(std::count(notice.begin(), notice.end(), u'\n'), 1);
    // No default is a format string.
    for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i)
        EXPECT_EQ(lang::EnglishText(static_cast<LanguageKey>(i)).find(u'%'), std::u16string_view::npos) << i;
}

// A near miss must find nothing: other case, a space on either side, a missing last letter, the
// empty name, and the display-name key "Language", which is not a text key.
TEST(LanguageTable, KeyLookupIsExact) {
    for (const char* name : {"idc_static_time", "IDC_STATIC_TIME ", " IDC_STATIC_TIME", "IDC_STATIC_TIM", "", "Language"})
        EXPECT_FALSE(lang::FindLanguageKey(std::string_view(name)).has_value()) << name;
    // A character outside ASCII after a valid name must not be dropped or narrowed away during the
    // lookup, or the rest would match.
    EXPECT_FALSE(lang::FindLanguageKey(std::u16string_view(u"IDC_STATIC_TIME\u00e9")).has_value());
    // The name has 15 units, so a length of 16 takes in the U+0000. A lookup that stopped at the
    // zero would wrongly find the key.
    EXPECT_FALSE(lang::FindLanguageKey(std::u16string_view(u"IDC_STATIC_TIME\0", 16)).has_value());
}

// The empty name returns false because no file is loaded, yet it still resets the table, so the
// "Zeit" loaded just before has to disappear. Channel labels exist for 1 to 16, and the numbers on
// either side give empty text.
TEST_F(LanguageFiles, EmptyNameMeansEnglishWithChannelLabels) {
    ASSERT_TRUE(Load("IDC_STATIC_TIME=Zeit\n"));
    EXPECT_FALSE(lang::LoadLanguageFile(u""));
    EXPECT_TRUE(AllEnglish());
    for (int ch = 1; ch <= 16; ++ch) EXPECT_EQ(lang::ChannelLabel(ch), U16("CH" + std::to_string(ch)));
    EXPECT_EQ(lang::ChannelLabel(0), u"");
    EXPECT_EQ(lang::ChannelLabel(17), u"");
}

TEST_F(LanguageFiles, FilesThatCannotBeOpenedLeaveEverythingEnglish) {
    fs::create_directories(langDir_ / "sub");
    Write("../outside.lang", "IDC_STATIC_TIME=outside\n");
    fs::path sub = langDir_ / "sub";
    std::ofstream(sub / "x.lang") << "IDC_STATIC_TIME=sub\n";
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The loader must
    // therefore find out that it is not a regular file without getting stuck in the open.
    ASSERT_EQ(mkfifo((langDir_ / "pipe.lang").c_str(), 0600), 0);

    // The files behind the two names with a slash do exist, so they must be refused for their
    // form. In the last name, 9 units of "test.lang" are followed by U+0000 and "x", 11 in all;
    // cutting it at the zero would open the real test.lang.
    const std::u16string names[] = {
        u"missing.lang",        // no such file
        u"sub",                 // a folder
        u"pipe.lang",           // not a regular file (must not block)
        u"sub/x.lang",          // not a single file name
        u"../outside.lang",     // outside the language folder
        std::u16string(u"test.lang\0x", 11),  // U+0000 inside the name
    };
    // Each round starts from a translated table, and the assertion on "Zeit" confirms it.
    // AllEnglish then shows that the failed load itself restored the defaults.
    for (const auto& name : names) {
        ASSERT_TRUE(Load("IDC_STATIC_TIME=Zeit\n"));
        ASSERT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), u"Zeit");
        EXPECT_FALSE(lang::LoadLanguageFile(name)) << platform::U16ToUtf8(name);
        EXPECT_TRUE(AllEnglish()) << platform::U16ToUtf8(name);
    }
}

// The limit applies to the full path, folder included, and counts UTF-16 units. 259 units are
// accepted and 260 are refused.
TEST_F(LanguageFiles, PathLimitIs259Characters) {
    const std::string prefix = root_.string() + "/config/lang/";
    // Leaves room for a name of some length; with a longer temporary path the subtraction below
    // could wrap around, as sizes are unsigned.
    ASSERT_LT(prefix.size() + 20, 259u);
    // Names made of a two-unit character and ASCII, so the limit counts UTF-16 units.
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
    // Takes off 2 units for the emoji. With a prefix of 40, room is 217: the path has 40 + 2 + 217
    // = 259 units but 261 bytes, so a byte count would refuse it. One more letter gives 260 units
    // but 259 code points, so a code point count would accept it.
    const std::size_t room = 259 - prefix.size() - 2;
    std::string atLimit = emoji + std::string(room, 'a');
    std::string overLimit = emoji + std::string(room + 1, 'a');
    // File systems commonly limit one name to 255 bytes. Staying below that makes sure a refusal
    // comes from the path limit and not from a file that could not be created.
    ASSERT_LE(atLimit.size(), 255u);
    ASSERT_LE(overLimit.size(), 255u);
    Write(atLimit, "IDC_STATIC_TIME=at limit\n");
    Write(overLimit, "IDC_STATIC_TIME=over limit\n");

    EXPECT_TRUE(lang::LoadLanguageFile(U16(atLimit)));
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), u"at limit");
    // The file exists with a usable line, so only the path length stands in the way. The text goes
    // back to English instead of keeping "at limit".
    EXPECT_FALSE(lang::LoadLanguageFile(U16(overLimit)));
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), kTimeEnglish);
}

// Each case is a whole file and the text IDC_STATIC_TIME has after loading it.
TEST_F(LanguageFiles, LineRules) {
    // Gives a line of exactly 600 units, 90 more than the 510 that are kept.
    const std::string longText(600 - 16, 'x');  // "IDC_STATIC_TIME=" is 16 units
    // Contents with an embedded U+0000 are built with an explicit length, since a plain literal
    // would end at the zero. That length must be adjusted when the content is edited:
    // "IDC_STATIC_TIME=ab", the zero, "cd" and LF make 18 + 1 + 2 + 1 = 22.
    struct Case { const char* what; std::string file; std::u16string time; };
    // A line keeps its first 510 units, so after the 16 of "IDC_STATIC_TIME=" 494 remain for text.
    // 300 emoji need 600 units and are cut to 494 / 2 = 247 whole pairs. The CR of a CR LF is not
    // text: with 509 units before it, the CR is unit 510 and fits, but must still be removed. At
    // the end of the file without LF, a CR stays. The BOM counts as part of the first line, so a
    // key there no longer matches.
    const Case cases[] = {
        {"plain", "IDC_STATIC_TIME=Zeitindex\n", u"Zeitindex"},
        {"no final LF", "IDC_STATIC_TIME=Zeitindex", u"Zeitindex"},
        {"last duplicate wins", "IDC_STATIC_TIME=one\nIDC_STATIC_TIME=two\n", u"two"},
        {"lower-case key", "idc_static_time=x\n", kTimeEnglish},
        {"space before =", "IDC_STATIC_TIME =x\n", kTimeEnglish},
        {"tab before key", "\tIDC_STATIC_TIME=x\n", kTimeEnglish},
        {"spaces kept in text", "IDC_STATIC_TIME= x \n", u" x "},
        {"= inside text", "IDC_STATIC_TIME=a=b=\n", u"a=b="},
        {"empty text", "IDC_STATIC_TIME=\n", u""},
        {"empty text at EOF", "IDC_STATIC_TIME=", u""},
        {"backslash n stays", "IDC_STATIC_TIME=a\\nb\n", u"a\\nb"},
        {"percent stays", "IDC_STATIC_TIME=100%s%d\n", u"100%s%d"},
        {"CR LF", "IDC_STATIC_TIME=crlf\r\nIDC_STATIC_EVENT=e\r\n", u"crlf"},
        {"inner CR kept", "IDC_STATIC_TIME=a\rb\n", u"a\rb"},
        {"two CRs, one removed", "IDC_STATIC_TIME=a\r\r\n", u"a\r"},
        {"CR at EOF kept", "IDC_STATIC_TIME=a\r", u"a\r"},
        {"no =", "IDC_STATIC_TIME\n", kTimeEnglish},
        {"U+0000 ends content", std::string("IDC_STATIC_TIME=ab\0cd\n", 22), u"ab"},
        {"U+0000 in key", std::string("IDC_STATIC_TIME\0=x\n", 19), kTimeEnglish},
        {"display-name line ignored", "Language=Deutsch\nIDC_STATIC_TIME=Zeit\n", u"Zeit"},
        {"BOM hides first key", "\xEF\xBB\xBFIDC_STATIC_TIME=x\n", kTimeEnglish},
        {"BOM before other line", "\xEF\xBB\xBFLanguage=D\r\nIDC_STATIC_TIME=Zeit\r\n", u"Zeit"},
        {"UTF-8 text", "IDC_STATIC_TIME=\xE6\x97\xB6\xE9\x97\xB4\xE7\xB4\xA2\xE5\xBC\x95\n", u"\u65F6\u95F4\u7D22\u5F15"},
        {"astral text", "IDC_STATIC_TIME=\xF0\x9F\x98\x80!\n", u"\U0001F600!"},
        {"malformed UTF-8", "IDC_STATIC_TIME=a\xFF\xC3(b\n", u"a\uFFFD\uFFFD(b"},
        {"600-unit line", "IDC_STATIC_TIME=" + longText + "\nIDC_STATIC_EVENT=next\n",
         std::u16string(510 - 16, u'x')},
        {"510 units + CR LF", "IDC_STATIC_TIME=" + std::string(494, 'y') + "\r\n", std::u16string(494, u'y')},
        {"509 units + CR LF", "IDC_STATIC_TIME=" + std::string(493, 'y') + "\r\n", std::u16string(493, u'y')},
        {"511 units + CR LF", "IDC_STATIC_TIME=" + std::string(495, 'y') + "\r\n", std::u16string(494, u'y')},
        {"limit counts UTF-16 units",
         "IDC_STATIC_TIME=" + [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xF0\x9F\x98\x80"; return s; }() + "\n",
         [] { std::u16string s; for (int i = 0; i < 247; ++i) s += u"\U0001F600"; return s; }()},
        {"U+0000 beyond the limit is skipped",
         "IDC_STATIC_TIME=" + std::string(494, 'z') + std::string("\0", 1) + "\n", std::u16string(494, u'z')},
    };
    for (const auto& c : cases) {
        // Loading succeeds even for files whose line is ignored; a bad line is skipped and is no
        // error.
        EXPECT_TRUE(Load(c.file)) << c.what;
        EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), c.time) << c.what;
    }
}

// Everything up to the LF is one line, so the key in the middle, 2016 units in, is thrown away
// with the overflow. Parsing picks up again right after the LF, where "next" is found.
TEST_F(LanguageFiles, LineAfterAnOverlongLineIsReadNormally) {
    ASSERT_TRUE(Load("IDC_STATIC_TIME=" + std::string(2000, 'x') + "IDC_STATIC_EVENT=hidden\nIDC_STATIC_EVENT=next\n"));
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_EVENT), u"next");
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), std::u16string(494, u'x'));
}

TEST_F(LanguageFiles, CrLfAndLfFilesGiveTheSameTexts) {
    std::string lf, crlf;
    // Translates every third key, which leaves untranslated neighbours in both files to compare as
    // well. The index in each text shows up a value stored under the wrong key.
    for (std::size_t i = 0; i < lang::kLanguageKeyCount; i += 3) {
        std::string line = std::string(lang::LanguageKeyName(static_cast<LanguageKey>(i))) + "=T" + std::to_string(i);
        lf += line + "\n";
        crlf += line + "\r\n";
    }
    ASSERT_TRUE(Load(lf));
    // This snapshot is kept across the second load and must still hold the texts of the first, or
    // the comparison would be between one table and itself.
    auto fromLf = lang::LanguageSnapshot();
    ASSERT_TRUE(Load(crlf));
    auto fromCrLf = lang::LanguageSnapshot();
    EXPECT_EQ(fromLf->keyed, fromCrLf->keyed);
    // Equal tables could both be untranslated, so one key from the file and one left out of it are
    // checked too. IDC_STATIC_TIME has index 0 and gets "T0".
    EXPECT_EQ(fromLf->Text(LanguageKey::IDC_STATIC_TIME), u"T0");
    EXPECT_EQ(fromLf->Text(LanguageKey::IDC_STATIC_EVENT), u"Event Index");
}

TEST_F(LanguageFiles, FilesThatChangeNothingStillLoad) {
    // UTF-16LE with BOM: every second unit decodes to U+0000 and ends its line.
    std::string utf16 = "\xFF\xFE";
    // Each ASCII character becomes its byte followed by zero. The zero after an LF lands at the
    // start of the next line and ends it before any key can be read.
    for (char c : std::string("Language=Deutsch\r\nIDC_STATIC_TIME=Zeit\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    struct Case { const char* what; std::string file; };
    // These files are readable but hold no usable key. The last one uses English texts as names,
    // and IDS_EVENT_TYPE_10, which looks like one of the event keys but is not in the table.
    const Case cases[] = {
        {"empty file", ""},
        {"only line ends", "\n\r\n\n"},
        {"UTF-16 file", utf16},
        {"unknown and unkeyed names", "Push Control=Push\nSTORAGE FORMAT=Format\nIDS_EVENT_TYPE_10=Format\nFOO=bar\n"},
    };
    for (const auto& c : cases) {
        // Puts a translation in place first; a load that returned early on an empty file would
        // leave "before" standing.
        ASSERT_TRUE(Load("IDC_STATIC_TIME=before\n"));
        EXPECT_TRUE(Load(c.file)) << c.what;
        EXPECT_TRUE(AllEnglish()) << c.what;
    }
}

// Changing one key must not affect another with a neighbouring number or a related meaning. The
// storage format and push control texts have no key, so no file can change them.
TEST_F(LanguageFiles, KeysAreIndependentAndUnkeyedTextsStayEnglish) {
    ASSERT_TRUE(Load("IDS_EVENT_TYPE_3=ALARME\nIDC_STATIC_ID=Gruppenkonto\n"));
    EXPECT_EQ(lang::LangText(LanguageKey::IDS_EVENT_TYPE_3), u"ALARME");
    EXPECT_EQ(lang::LangText(LanguageKey::IDS_EVENT_TYPE_4), u"SD RECORD SWITCH");
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_ID), u"Gruppenkonto");
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_GPNM_TEXT), u"Group Account");
    EXPECT_EQ(lang::StorageFormatText(), u"STORAGE FORMAT");
    EXPECT_EQ(lang::PushControlText(), u"Push Control");
}

// Loads do not add up. half.lang translates the even indexes, and none.lang, which has only a
// display name, must then wipe all of them.
TEST_F(LanguageFiles, EveryLoadStartsFromEnglish) {
    std::string half;
    for (std::size_t i = 0; i < lang::kLanguageKeyCount; i += 2)
        half += std::string(lang::LanguageKeyName(static_cast<LanguageKey>(i))) + "=translated\n";
    Write("half.lang", half);
    Write("none.lang", "Language=None\n");
    ASSERT_TRUE(lang::LoadLanguageFile(u"half.lang"));
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), u"translated");
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_EVENT), u"Event Index");
    ASSERT_TRUE(lang::LoadLanguageFile(u"none.lang"));
    EXPECT_TRUE(AllEnglish());
}

TEST_F(LanguageFiles, MultiByteCharactersAcrossReadBoundaries) {
    // Every key gets a long text of 3- and 4-byte characters, so the file
    // spans several reads and characters are split between two of them.
    auto build = [](std::size_t leadingLineEnds, std::u16string (&expect)[lang::kLanguageKeyCount]) {
        std::string file(leadingLineEnds, '\n');
        for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i) {
            std::string key(lang::LanguageKeyName(static_cast<LanguageKey>(i)));
            std::string text;
            // Every third character has 4 bytes and 2 units, the others 3 bytes and 1 unit. 180
            // characters make 120 * 3 + 60 * 4 = 600 bytes but 240 units, which stays under the
            // line limit. Adding i shifts the pattern from key to key.
            for (std::size_t k = 0; k < 180; ++k) text += (k + i) % 3 ? "\xE4\xB8\xAD" : "\xF0\x9F\x98\x80";
            expect[i] = platform::Utf8ToU16(text).substr(0, 510 - key.size() - 1);
            file += key + "=" + text + "\n";
        }
        return file;
    };
    static std::u16string expect[lang::kLanguageKeyCount];
    // Reads are 64 KiB; shift the content until the first boundary falls
    // inside a character.
    std::string file;
    for (std::size_t shift = 0; shift < 64; ++shift) {
        file = build(shift, expect);
        // The byte at offset 65536 is the first of the second read. The bit pattern 10xxxxxx marks
        // a UTF-8 continuation byte, so its character began in the first read. Leading LFs are
        // empty lines that move the content without changing any text.
        if ((static_cast<unsigned char>(file[64 * 1024]) & 0xC0) == 0x80) break;
    }
    // Fails if no shift put a character across the boundary; the load below would then not test
    // what it is meant to.
    ASSERT_EQ(static_cast<unsigned char>(file[64 * 1024]) & 0xC0, 0x80);
    ASSERT_GT(file.size(), 3u * 64 * 1024);
    ASSERT_TRUE(Load(file));
    for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i) {
        auto key = static_cast<LanguageKey>(i);
        EXPECT_EQ(lang::LangText(key), expect[i]) << lang::LanguageKeyName(key);
    }
}

// Feeds single lines straight into the current table, without a file and without a reset, so the
// changes add up. Lines follow the file rules: a lower-case key is ignored and U+0000 ends the
// text. The explicit 23 units carry "rest" past the zero.
TEST_F(LanguageFiles, ApplyLanguageLineChangesOneText) {
    lang::ApplyLanguageLine(u"IDC_STATIC_TIME=direct");
    lang::ApplyLanguageLine(u"idc_static_event=ignored");
    lang::ApplyLanguageLine(std::u16string_view(u"IDC_STATIC_QUICK=q\0rest", 23));
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_TIME), u"direct");
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_EVENT), u"Event Index");
    EXPECT_EQ(lang::LangText(LanguageKey::IDC_STATIC_QUICK), u"q");
}

// The name is whatever follows the first "Language=" found anywhere in a line, taken from the
// first line that has one. That is why a BOM does no harm here, although it hides the first key
// from the loader.
TEST_F(LanguageFiles, ReadLanguageName) {
    struct Case { const char* what; std::string file; std::u16string name; };
    // The literal in the last case is split because a hex escape takes in all following hex
    // digits, and the "a" of "ais" would become part of it.
    const Case cases[] = {
        {"first line", "Language=Deutsch\nIDC_STATIC_TIME=Zeit\n", u"Deutsch"},
        {"BOM", "\xEF\xBB\xBFLanguage=Deutsch\r\n", u"Deutsch"},
        {"CR LF not part of it", "Language=Deutsch\r\n", u"Deutsch"},
        {"trailing spaces kept", "Language=Deutsch  \n", u"Deutsch  "},
        {"later line", "IDC_STATIC_TIME=Zeit\nLanguage=\xE4\xB8\xAD\xE6\x96\x87\n", u"\u4E2D\u6587"},
        {"first holder wins", "Language=A\nLanguage=B\n", u"A"},
        {"anywhere in the line", "IDC_STATIC_LANGUAGE=Language=Sprache=x\n", u"Sprache=x"},
        {"case-sensitive", "language=Deutsch\n", u""},
        {"none", "IDC_STATIC_TIME=Zeit\n", u""},
        {"empty file", "", u""},
        {"no final LF", "Language=Fran\xC3\xA7" "ais", u"Fran\u00E7ais"},
    };
    for (const auto& c : cases) {
        // Unlike LoadLanguageFile, ReadLanguageName takes a full path, so the one returned by
        // Write can be passed on directly.
        std::string path = Write("named.lang", c.file);
        EXPECT_EQ(lang::ReadLanguageName(path), c.name) << c.what;
        EXPECT_EQ(lang::ReadLanguageName(U16(path)), c.name) << c.what;
    }
    // A missing file and a folder give an empty name, the same result as a file without a display
    // name.
    EXPECT_EQ(lang::ReadLanguageName((langDir_ / "missing.lang").string()), u"");
    EXPECT_EQ(lang::ReadLanguageName(langDir_.string()), u"");
    // The table is not touched.
    Write("named.lang", "Language=X\nIDC_STATIC_TIME=Zeit\n");
    lang::ReadLanguageName((langDir_ / "named.lang").string());
    EXPECT_TRUE(AllEnglish());
}

// One thread switches between a fully translated table and English while two others read. A reader
// must find either all "T" or all English, which holds if a load publishes its finished table in
// one step.
TEST_F(LanguageFiles, ReadersNeverSeeAHalfLoadedTable) {
    std::string all;
    for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i)
        all += std::string(lang::LanguageKeyName(static_cast<LanguageKey>(i))) + "=T\n";
    Write("all.lang", all);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    auto reader = [&] {
        while (!stop.load()) {
            auto t = lang::LanguageSnapshot();
            // The first key decides which of the two tables this snapshot should be; the loop then
            // counts every key that disagrees.
            bool translated = t->Text(LanguageKey::IDC_STATIC_TIME) == u"T";
            for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i) {
                auto key = static_cast<LanguageKey>(i);
                bool isT = t->Text(key) == u"T";
                if (isT != translated && !(key == LanguageKey::IDC_EDIT_TALKMSG && !translated)) ++mixed;
            }
            // LangText is checked apart from the snapshot, as it may already see a newer table.
            // Either text is fine, but nothing else.
            std::u16string copy = lang::LangText(LanguageKey::IDS_STRING266);
            if (copy != u"T" && copy != lang::EnglishText(LanguageKey::IDS_STRING266)) ++mixed;
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(lang::LoadLanguageFile(u"all.lang"));
        lang::LoadLanguageFile(u"");
    }
    // Readers use the locals of this test by reference, so both must be joined before it returns.
    // The counters are final only after that.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(mixed.load(), 0);
    // Without a single completed pass, zero mixed texts would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

// The language files shipped with the program: a display name, every line
// a real key named once, every key with an English text translated, and a
// load that takes them.
TEST_F(LanguageFiles, ShippedFilesNameEveryTextOnce) {
    const fs::path shipped = fs::path(QP_SOURCE_DIR) / "lang" / "files";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(shipped)) {
        if (entry.path().extension() != ".lang") continue;
        ++files;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        // The loader looks only in the language folder of the program folder, so the file is
        // copied there before it is read by name.
        fs::copy_file(entry.path(), langDir_ / name);
        EXPECT_FALSE(lang::ReadLanguageName((langDir_ / name).string()).empty());
        // Binary mode and getline remove nothing but the LF, so a CR stays at the end of the line
        // where the next check can see it.
        std::ifstream in(entry.path(), std::ios::binary);
        std::set<std::string> seen;
        int lineNo = 0;
        for (std::string line; std::getline(in, line);) {
            ++lineNo;
            ASSERT_FALSE(!line.empty() && line.back() == '\r') << "line " << lineNo << ": LF line ends only";
            const std::u16string text = platform::Utf8ToU16(line);
            // Malformed bytes decode to U+FFFD, which encodes back to different bytes, so only
            // valid UTF-8 survives the round trip.
            EXPECT_EQ(platform::U16ToUtf8(text), line) << "line " << lineNo << " is not UTF-8";
            // The loader drops what lies beyond the limit, so a longer line would silently lose
            // the end of its text.
            EXPECT_LE(text.size(), lang::kLanguageLineLimit) << "line " << lineNo;
            const auto eq = line.find('=');
            ASSERT_NE(eq, std::string::npos) << "line " << lineNo;
            const std::string key = line.substr(0, eq);
            // The display name must come first and is not a text key, so it skips the key checks
            // below.
            if (lineNo == 1) {
                EXPECT_EQ(key, "Language");
                continue;
            }
            EXPECT_TRUE(lang::FindLanguageKey(key).has_value()) << key;
            // The loader lets the last duplicate win without complaint, so a repeated key has to
            // be caught here.
            EXPECT_TRUE(seen.insert(key).second) << key << " twice";
            // "IDC_STATIC_TIME=" has 16 characters with the "=" at index 15; 16 is not greater
            // than 16, so a line without text fails.
            EXPECT_GT(line.size(), eq + 1) << key << " has no text";
        }
        for (std::size_t i = 0; i < lang::kLanguageKeyCount; ++i) {
            const auto key = static_cast<LanguageKey>(i);
            // Keys whose English text is empty, such as IDC_EDIT_TALKMSG, may be left out of a
            // language file.
            if (lang::EnglishText(key).empty()) continue;
            EXPECT_TRUE(seen.count(std::string(lang::LanguageKeyName(key)))) << lang::LanguageKeyName(key);
        }
        ASSERT_TRUE(lang::LoadLanguageFile(platform::Utf8ToU16(name)));
        // A successful load does not prove that any text changed, so one menu text must differ
        // from its English default.
        EXPECT_NE(lang::LangText(LanguageKey::ID_MENU_OPENFILE), lang::EnglishText(LanguageKey::ID_MENU_OPENFILE));
    }
    // An existing folder without language files would otherwise pass with no check made.
    EXPECT_GE(files, 1);
}
