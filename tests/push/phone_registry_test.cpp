// The phone registrations and notification texts without a network: the
// file they live in, the checks on what phones send, the texts and payloads.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/push/phone_push.h"
#include "app/push/phone_registry.h"
#include "linkproto/protocol.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "tests/fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace qppush;

namespace {

// The token is 64 hex digits, which make 32 bytes. The refusal cases below cut it, lengthen it or
// swap its last digit to get tokens of the wrong shape.
const std::string kIos = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
// What must happen waits this long at most.
constexpr uint32_t kWaitMs = 15000;

// RegisterPhone gets only a raw pointer into this vector, so the vector must live until the call
// returns. A temporary passed as Login(...).data() does, because it lasts to the end of the full
// expression.
std::vector<uint8_t> Login(const std::string& token, uint8_t os, uint32_t mask, uint32_t time,
                           const std::string& account = "phone1") {
    // The leading false makes this a login; the logout further down passes true in the same place.
    return linkproto::MakeAppLogin(false, account, "secret", token, os, mask, time);
}

// Gives a test its own directory and removes it with everything left inside. It is declared before
// the registry in each test, so it is destroyed after the registry and the directory outlasts the
// object that writes to it.
struct TempFile {
    // Must stay above path, whose initializer reads it: members are initialized in the order of
    // their declaration.
    std::string dir = fixtures::TempDir("phone-reg");
    std::string path = dir + "/GCMregID.ini";
    ~TempFile() { fs::remove_all(dir); }
    std::u16string Path() const { return platform::Utf8ToU16(path); }
    std::string Value(const std::string& key) const {
        char16_t buf[256] = {};
        platform::GetPrivateProfileString(u"PavGID_0", platform::Utf8ToU16(key).c_str(), u"<none>", buf, 256,
                                          Path().c_str());
        return platform::U16ToUtf8(buf);
    }
};

// A fixed moment, so that the expected texts can be written out. tm counts years from 1900 and
// months from 0, so month 11 is December and the result prints as 2026/12/17 09:05:07; the
// one-digit hour, minute and second show the zero padding.
std::tm Time() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    return t;
}

}  // namespace

// Follows one list through login, repeated login, reload, mask change, closed link and logout.
// Each stage starts from what the stage before left in the list, so the steps cannot be reordered.
TEST(PhoneRegistry, FileKeepsEveryRegistrationAndUpdatesBySameToken) {
    TempFile f;
    PhoneRegistry reg(f.Path());
    const auto a = Login("tokA-1", 2, 0x7FF, 100);
    // 0x4001 joins bit 0x4000 with bit 0x1, so the mask is seen to survive with bits far apart.
    // The account differs from the default to show which entry a value came from.
    const auto b = Login(kIos, 1, 0x4001, 200, "phone2");
    ASSERT_TRUE(reg.RegisterPhone(7, a.data(), "east"));
    ASSERT_TRUE(reg.RegisterPhone(8, b.data(), "east"));
    // Registration returns before the file is written. Flush waits, for kWaitMs at most, until the
    // file has caught up; without it the reads below could see an older file or none.
    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), "2");
    EXPECT_EQ(f.Value("GroupName_1"), "east");
    EXPECT_EQ(f.Value("PavID_2"), "phone2");
    EXPECT_EQ(f.Value("Key_1"), "");
    EXPECT_EQ(f.Value("RegID_2"), kIos);
    // The length counts the characters of the text, 64, and not the 32 bytes they stand for.
    EXPECT_EQ(f.Value("RegLen_2"), "64");
    EXPECT_EQ(f.Value("Event_2"), std::to_string(0x4001));
    EXPECT_EQ(f.Value("Sock_1"), "7");
    EXPECT_EQ(f.Value("OStype_2"), "1");
    EXPECT_EQ(f.Value("Time_1"), "100");
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    // The mask 0777 strips the file type bits from st_mode. What remains must be read and write
    // for the owner alone, since the file holds phone tokens.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same token again: its entry changes and becomes the newest, none
    // is added; the account name stays.
    const auto again = Login("tokA-1", 2, 0x1, 300, "other");
    ASSERT_TRUE(reg.RegisterPhone(9, again.data(), "west"));
    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), "2");
    // Entries are numbered from the oldest to the newest. With tokA-1 moved to the end, the Apple
    // token slides from place 2 to place 1.
    EXPECT_EQ(f.Value("RegID_1"), kIos);
    EXPECT_EQ(f.Value("RegID_2"), "tokA-1");
    EXPECT_EQ(f.Value("GroupName_2"), "west");
    EXPECT_EQ(f.Value("PavID_2"), "phone1");
    EXPECT_EQ(f.Value("Event_2"), "1");
    EXPECT_EQ(f.Value("Sock_2"), "9");
    EXPECT_EQ(f.Value("Time_2"), "300");

    // A fresh list reads the file back; its entries are not live, so a
    // mask change from their old socket is ignored.
    PhoneRegistry loaded(f.Path());
    loaded.LoadPushRegistrations();
    // Both entries come back from the file, although the sockets they name belong to links of the
    // earlier list.
    ASSERT_EQ(loaded.Copy().size(), 2u);
    const linkproto::VideoEventPacket mask = linkproto::MakeVideoEvent(0x20);
    EXPECT_FALSE(loaded.SetPhoneEventMask(9, reinterpret_cast<const uint8_t*>(&mask)));
    // In the list that took the login, the live socket's mask changes until
    // its link closes.
    EXPECT_TRUE(reg.SetPhoneEventMask(9, reinterpret_cast<const uint8_t*>(&mask)));
    ASSERT_TRUE(reg.Flush(kWaitMs));
    // 0x20 is stored in decimal. It replaces the former mask of 1; had the two been joined, the
    // value would be 33.
    EXPECT_EQ(f.Value("Event_2"), "32");
    // Closing the link ends only the socket's right to change the mask. The registration itself
    // stays, as the count of 2 below shows.
    reg.LinkClosed(9);
    const linkproto::VideoEventPacket later = linkproto::MakeVideoEvent(0x40);
    EXPECT_FALSE(reg.SetPhoneEventMask(9, reinterpret_cast<const uint8_t*>(&later)));

    // Logout removes by token, only for an account of the token's group.
    const auto out = linkproto::MakeAppLogin(true, "phone1", "secret", "tokA-1", 2, 0, 0);
    // The second login moved tokA-1 from east to west, so a logout that names east no longer
    // matches and the file keeps both entries.
    EXPECT_FALSE(reg.UnregisterPhone(out.data(), "east"));
    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), "2");
    EXPECT_TRUE(reg.UnregisterPhone(out.data(), "west"));
    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), "1");
    EXPECT_EQ(f.Value("RegID_1"), kIos);
    // The keys of the former second place are gone too; none are left over from the longer list.
    EXPECT_EQ(f.Value("RegID_2"), "<none>");
}

TEST(PhoneRegistry, LoadClosesAFileOthersCanReadToThem) {
    TempFile f;
    {
        // The inner scope closes the stream, so the text is on disk before the mode is changed and
        // the file is loaded.
        std::ofstream out(f.path);
        out << "[PavGID_0]\nPavNum=1\nGroupName_1=east\nPavID_1=phone1\nRegID_1=" << kIos
            << "\nRegLen_1=64\nEvent_1=1\nSock_1=7\nOStype_1=1\nTime_1=100\n";
    }
    // Set explicitly, because the mode of a new file depends on the umask of the process running
    // the test.
    ASSERT_EQ(::chmod(f.path.c_str(), 0644), 0);
    PhoneRegistry reg(f.Path());
    reg.LoadPushRegistrations();
    // A loose mode does not make the load fail: the entry is taken in and the file is tightened as
    // well.
    EXPECT_EQ(reg.Copy().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The bound counts an account within its group. west-1 uses the same account name as the east
// phones and is the oldest entry of all, yet it survives because it belongs to another group.
TEST(PhoneRegistry, AnAccountKeepsItsNewestRegistrations) {
    TempFile f;
    PhoneRegistry reg(f.Path());
    auto token = [](size_t i) { return "tok-" + std::to_string(i); };
    auto has = [&](const std::string& t) {
        for (const auto& r : reg.Copy())
            if (r.RegId == t) return true;
        return false;
    };
    ASSERT_TRUE(reg.RegisterPhone(1, Login("west-1", 2, 1, 1).data(), "west"));
    // Fills east exactly to the bound, so nothing has been dropped yet and the next new token is
    // the first to push one out.
    for (size_t i = 0; i < kMaxPhonesPerAccount; ++i)
        ASSERT_TRUE(reg.RegisterPhone(2, Login(token(i), 2, 1, 1).data(), "east")) << i;
    // The first east phone registers again and so becomes the newest; two
    // new ones take the places of the two oldest.
    ASSERT_TRUE(reg.RegisterPhone(3, Login(token(0), 2, 1, 2).data(), "east"));
    // The east order is now tok-1, tok-2 and so on, with tok-0 last. new-a therefore pushes out
    // tok-1, and new-b after it pushes out tok-2.
    ASSERT_TRUE(reg.RegisterPhone(4, Login("new-a", 2, 1, 3).data(), "east"));
    ASSERT_TRUE(reg.RegisterPhone(5, Login("new-b", 2, 1, 3).data(), "east"));
    // The one above the bound is west-1, which the Recipients count for east leaves out.
    EXPECT_EQ(reg.Copy().size(), kMaxPhonesPerAccount + 1);
    EXPECT_EQ(reg.Recipients(1, "east").size(), kMaxPhonesPerAccount);
    for (const std::string t : {"west-1", "tok-0", "tok-3", "new-a", "new-b"}) EXPECT_TRUE(has(t)) << t;
    for (const std::string t : {"tok-1", "tok-2"}) EXPECT_FALSE(has(t)) << t;
    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), std::to_string(kMaxPhonesPerAccount + 1));
    // The last number in the file belongs to the latest registration.
    EXPECT_EQ(f.Value("RegID_" + std::to_string(kMaxPhonesPerAccount + 1)), "new-b");

    // A file that holds more of one account (written before the bound, or
    // by hand, its keys in any case) loads that account's last entries.
    {
        // Truncating replaces what the registry wrote. The Flush above has already finished, so no
        // save from reg is pending that could overwrite this text.
        std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
        // Two more than the bound, so tok-1 and tok-2 must fall away on loading and tok-3 comes
        // first.
        const size_t n = kMaxPhonesPerAccount + 2;
        out << "[PavGID_0]\r\npavnum=" << n << "\r\n";
        for (size_t i = 1; i <= n; ++i)
            out << "groupname_" << i << "=east\r\nPAVID_" << i << "=phone1\r\nKey_" << i << "=\r\nRegId_" << i
                << "=" << token(i) << "\r\nRegLen_" << i << "=" << token(i).size() << "\r\nEvent_" << i
                << "=1\r\nSock_" << i << "=7\r\nOStype_" << i << "=2\r\nTime_" << i << "=" << i << "\r\n";
    }
    PhoneRegistry loaded(f.Path());
    loaded.LoadPushRegistrations();
    const std::vector<PushRegistration> list = loaded.Copy();
    ASSERT_EQ(list.size(), kMaxPhonesPerAccount);
    EXPECT_EQ(list.front().RegId, token(3));
    // Entry i was written with time i, so a 3 here shows that the remaining fields moved together
    // with their token.
    EXPECT_EQ(list.front().Time, 3u);
    EXPECT_EQ(list.back().RegId, token(kMaxPhonesPerAccount + 2));
}

// Another writer holds the file's write lock: registrations, mask changes
// and the choice of recipients go on meanwhile; once the lock is free the
// list is written whole, in one or two replacements of the file rather than
// one per change.
TEST(PhoneRegistry, SavesOffTheCallersPathCoalescedAndPrivate) {
    TempFile f;
    const std::string lockPath = f.path + ".lock";
    // Taken before the registry exists, so no save can slip through ahead of the lock.
    const int held = platform::AcquireLockFile(lockPath, true);
    ASSERT_GE(held, 0);
    // Non-blocking, so that the reading loop at the end stops once the queue is empty and does not
    // wait for further events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The directory is watched because the file does not exist yet and each rename puts a new one
    // in its place. IN_MOVED_TO shows a rename into the directory and IN_CLOSE_WRITE a file
    // written directly. The watch is set before any registration, so its queue holds the events
    // from the start.
    ASSERT_GE(::inotify_add_watch(watch, f.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

    // These phones share one account and one group, so this number must not exceed
    // kMaxPhonesPerAccount. Otherwise the oldest would be dropped and the count in the file would
    // fall short.
    constexpr int kPhones = 200;
    PhoneRegistry reg(f.Path());
    std::atomic<int> done{0};
    // The changes run on their own thread, so a registry that waited for the file lock would show
    // up as a missed deadline and not as a hanging test. done ends at 201: one for each of the 200
    // registrations and one for the recipient check.
    std::thread phones([&] {
        for (int i = 0; i < kPhones; ++i) {
            reg.RegisterPhone(i + 1, Login("tok-" + std::to_string(i), 2, 1, 1).data(), "east");
            ++done;
        }
        const linkproto::VideoEventPacket mask = linkproto::MakeVideoEvent(0x3);
        // Socket 200 belongs to the last phone, tok-199. The others keep mask 1, so event 0x2
        // finds exactly one recipient, and only if the change took effect in memory at once.
        reg.SetPhoneEventMask(kPhones, reinterpret_cast<const uint8_t*>(&mask));
        if (reg.Recipients(0x2, "east").size() == 1) ++done;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (done.load() < kPhones + 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An EXPECT and not an ASSERT: returning here would destroy a thread that was not joined,
    // which ends the whole process, and would leave the lock held.
    EXPECT_EQ(done.load(), kPhones + 1) << "the changes waited for the file";
    // The list has changed 201 times by now, but nothing may reach the file while another holder
    // has the lock.
    EXPECT_FALSE(fs::exists(f.path));
    // Released before the join, so that a thread that did wait for the file can finish.
    platform::ReleaseLockFile(held, lockPath);
    phones.join();

    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), std::to_string(kPhones));
    EXPECT_EQ(f.Value("RegID_" + std::to_string(kPhones)), "tok-" + std::to_string(kPhones - 1));
    EXPECT_EQ(f.Value("Event_" + std::to_string(kPhones)), "3");
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each write was a whole file put in place by a rename; nothing else
    // was left beside it.
    int replaced = 0, writtenInPlace = 0;
    // The events are read through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buf[16384];
    // One read can return several events. When the queue is empty it returns -1, which ends the
    // loop.
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // Events for other names in the directory, such as a temporary or lock file, are
            // passed over. The name is padded with zero bytes, and building a string from it stops
            // at the first one.
            if (e->len && std::string(e->name) == "GCMregID.ini") {
                replaced += (e->mask & IN_MOVED_TO) != 0;
                writtenInPlace += (e->mask & IN_CLOSE_WRITE) != 0;
            }
            // Events differ in size: a fixed header is followed by len bytes of name, padding
            // included, so the step must add both.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_GE(replaced, 1);
    EXPECT_LE(replaced, 2);
    EXPECT_EQ(writtenInPlace, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(f.dir)) names.push_back(e.path().filename().string());
    // The lock file must be gone as well, along with any temporary file a save used.
    EXPECT_EQ(names, std::vector<std::string>{"GCMregID.ini"});
}

// The registry is shared by the cases, so its count shows at once whether a refused entry was
// stored after all.
TEST(PhoneRegistry, RefusesWhatPhonesMustNotStore) {
    TempFile f;
    PhoneRegistry reg(f.Path());
    // With os 2 the cases cover the characters a token may hold and its length, where 191 passes
    // and 192 does not. With os 1 a token must come to 64 hex digits, and spaces between pairs are
    // accepted. The spaced token ends in f0 where kIos ends in f9, so it is a separate
    // registration and the count grows.
    struct Case {
        std::string token;
        uint8_t os;
        std::string account;
        bool stored;
    } cases[] = {
        {"APA91b-x_y:z.w", 2, "phone", true},
        {std::string(191, 'a'), 2, "phone", true},
        {std::string(192, 'a'), 2, "phone", false},
        {"tok\r\nPavNum=9", 2, "phone", false},
        {"tok=]", 2, "phone", false},
        {"tok en", 2, "phone", false},
        {kIos, 1, "phone", true},
        {"0a 1b 2c 3d 4e 5f 60 71 82 93 a4 b5 c6 d7 e8 f9 0a 1b 2c 3d 4e 5f 60 71 82 93 a4 b5 c6 d7 e8 f0", 1, "phone", true},
        {kIos.substr(0, 62), 1, "phone", false},
        {kIos.substr(0, 63) + "g", 1, "phone", false},
        {kIos + "00", 1, "phone", false},
        {"fine", 2, "bad\nname", false},
    };
    size_t stored = 0;
    for (const Case& c : cases) {
        const auto p = Login(c.token, c.os, 1, 1, c.account);
        std::string why;
        EXPECT_EQ(reg.RegisterPhone(3, p.data(), "east", &why), c.stored) << c.token << " " << why;
        stored += c.stored;
        // Waiting inside the loop ties each count to its own case. Written out raw, the token with
        // the line break would add a PavNum line of its own to the file.
        ASSERT_TRUE(reg.Flush(kWaitMs));
        // Accepted cases raise the count by one and refused ones leave it. It is 2 after the 191
        // characters, stays 2 through the four refusals that follow, and reaches 3 with kIos and 4
        // with the spaced token.
        EXPECT_EQ(f.Value("PavNum"), stored ? std::to_string(stored) : "<none>") << c.token;
    }
    // A body too short for a token; a group name with a line break.
    const auto none = Login("", 2, 1, 1);
    EXPECT_FALSE(reg.RegisterPhone(3, none.data(), "east"));
    const auto ok = Login("another", 2, 1, 1);
    EXPECT_FALSE(reg.RegisterPhone(3, ok.data(), "ea\nst"));
    // The same packet with a valid group is refused for its negative socket alone.
    EXPECT_FALSE(reg.RegisterPhone(-1, ok.data(), "east"));

    // A file edited by hand with a bad entry: the entry is left out.
    platform::WritePrivateProfileString(u"PavGID_0", u"RegID_1", u"has space", f.Path().c_str());
    PhoneRegistry loaded(f.Path());
    loaded.LoadPushRegistrations();
    // Four were stored and one was spoiled, so three load: a bad entry costs only itself and not
    // the rest of the file.
    EXPECT_EQ(loaded.Copy().size(), stored - 1);
}

// A record drops a registration only if its time is later. Against a registration at 500, a record
// of 499 leaves the phone in place and one of 501 removes it.
TEST(PhoneRegistry, FeedbackDropsOnlyRegistrationsOlderThanTheRecord) {
    TempFile f;
    PhoneRegistry reg(f.Path());
    const std::string other = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
    ASSERT_TRUE(reg.RegisterPhone(1, Login(kIos, 1, 1, 500).data(), "east"));
    ASSERT_TRUE(reg.RegisterPhone(2, Login(other, 1, 1, 500).data(), "east"));
    ASSERT_TRUE(reg.RegisterPhone(3, Login("android", 2, 1, 500).data(), "east"));
    FeedbackRecord older, newer, unsignedLater;
    // Records carry the token as raw bytes while the list holds hex text, so the text has to be
    // converted before the two can meet.
    ASSERT_TRUE(AppleTokenBytes(kIos, older.token));
    older.time = 499;
    ASSERT_TRUE(AppleTokenBytes(other, newer.token));
    newer.time = 501;
    EXPECT_EQ(reg.Purge({older, newer}), 1);
    auto list = reg.Copy();
    // What remains is the Apple phone with the older record and the Android phone, which no record
    // names.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].RegId, kIos);
    // Times compare unsigned: a time past 2038 is later.
    unsignedLater.token = older.token;
    // As a signed 32-bit number this value would be negative and so earlier than 500, and the
    // phone would stay.
    unsignedLater.time = 0x90000000u;
    EXPECT_EQ(reg.Purge({unsignedLater}), 1);
    ASSERT_TRUE(reg.Flush(kWaitMs));
    EXPECT_EQ(f.Value("PavNum"), "1");
}

TEST(PhoneRegistry, RecipientsByGroupAndMask) {
    TempFile f;
    PhoneRegistry reg(f.Path());
    // 0x7FF covers the bits 0x1 to 0x400. The geofence bit lies outside that range and is added by
    // hand, so this is the only east phone that is due a geofence event.
    ASSERT_TRUE(reg.RegisterPhone(1, Login("east-all", 2, 0x7FF | kEventGeofence, 1).data(), "east"));
    ASSERT_TRUE(reg.RegisterPhone(2, Login("east-alarm", 2, 0x1, 1).data(), "east"));
    ASSERT_TRUE(reg.RegisterPhone(3, Login("west-all", 2, 0xFFFFFFFF, 1).data(), "west"));
    ASSERT_TRUE(reg.RegisterPhone(4, Login("cc", 2, 0xFFFFFFFF, 1).data(), "Control Center"));
    // All mask bits are set but the os is neither 1 nor 2, so this phone must be missing from each
    // list below.
    ASSERT_TRUE(reg.RegisterPhone(5, Login("other-os", 3, 0xFFFFFFFF, 1).data(), "east"));
    // Reduces the recipients to their tokens and keeps their order, so the comparisons also check
    // that phones come in the order they registered.
    auto ids = [&](uint32_t event, const std::string& group) {
        std::vector<std::string> out;
        for (const auto& r : reg.Recipients(event, group)) out.push_back(r.RegId);
        return out;
    };
    EXPECT_EQ(ids(0x1, "east"), (std::vector<std::string>{"east-all", "east-alarm"}));
    EXPECT_EQ(ids(kEventGeofence, "east"), (std::vector<std::string>{"east-all"}));
    // No group name reaches other groups' DVR events.
    EXPECT_EQ(ids(0x1, "Control Center"), (std::vector<std::string>{"cc"}));
    // The operator's message reaches every Apple and Android phone.
    EXPECT_EQ(ids(kEventOperatorText, "Control Center"),
              (std::vector<std::string>{"east-all", "east-alarm", "west-all", "cc"}));
}

// Events tied to a channel end in its number, or in "Unknown Channel" when it is 0; speed,
// temperature, door and geofence carry none. A bit without a text, such as 0x800, and a value with
// two bits, such as 0x3, give an empty body.
TEST(PushTexts, BodiesOfEveryEvent) {
    const std::tm t = Time();
    const struct {
        uint32_t event;
        int channel;
        const char* text;
    } cases[] = {
        {0x1, 2, "[CAR1]-2026/12/17 09:05:07-Alarm->CH2"},
        {0x2, 1, "[CAR1]-2026/12/17 09:05:07-Vloss->CH1"},
        {0x4, 3, "[CAR1]-2026/12/17 09:05:07-Relay->CH3"},
        {0x8, 4, "[CAR1]-2026/12/17 09:05:07-Tpms->CH4"},
        {0x10, 1, "[CAR1]-2026/12/17 09:05:07-G Sensor->CH1"},
        {0x20, 0, "[CAR1]-2026/12/17 09:05:07-Car Speed"},
        {0x40, 2, "[CAR1]-2026/12/17 09:05:07-Time Adjust->CH2"},
        {0x80, 0, "[CAR1]-2026/12/17 09:05:07-Temperature"},
        {0x100, 3, "[CAR1]-2026/12/17 09:05:07-Storage->CH3"},
        {0x200, 0, "[CAR1]-2026/12/17 09:05:07-Door Open"},
        {0x400, 5, "[CAR1]-2026/12/17 09:05:07-12V Short->CH5"},
        {0x400, 0, "[CAR1]-2026/12/17 09:05:07-12V Short->Unknown Channel"},
        {0x4000, 0, "[CAR1]-2026/12/17 09:05:07-Geofence"},
        {0x800, 0, ""},
        {0x3, 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NotifyBody(c.event, c.channel, "CAR1", t), c.text) << c.event;
    // For this event the third argument is the message itself and not a car. Its quotes stay as
    // they are, because escaping belongs to the payload step.
    EXPECT_EQ(NotifyBody(kEventOperatorText, 0, "hello \"all\"", t), "[Control Center]-2026/12/17 09:05:07-hello \"all\"");
}

TEST(PushTexts, PayloadsAreJsonWithEscapedTexts) {
    // Holds what JSON has to escape, namely a quote, a backslash, a line feed and a control byte,
    // and ends in a byte that is not valid UTF-8.
    const std::string hostile = "a\"b\\c\nd\x01</e>\xff";
    const std::string apple = ApplePayload("srv", hostile, 1, "/clips/x", 4);
    QJsonParseError error{};
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(apple), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << apple;
    // After parsing, the text comes back unchanged except for the last byte, which became U+FFFD,
    // written in UTF-8 as ef bf bd.
    EXPECT_EQ(o.value("aps").toObject().value("alert").toObject().value("body").toString().toStdString(),
              "a\"b\\c\nd\x01</e>\xef\xbf\xbd");
    EXPECT_EQ(o.value("aps").toObject().value("badge").toInt(), 1);
    EXPECT_EQ(o.value("videoExisted").toInt(), 1);
    EXPECT_EQ(o.value("path").toString(), "/clips/x");
    EXPECT_EQ(o.value("totalChannels").toInt(), 4);
    // Checks the raw text, because a parsed object no longer shows the order of its keys. rfind
    // with position 0 matches only at the very start.
    EXPECT_EQ(apple.rfind("{\"aps\":{\"alert\":{\"title\":\"srv\",\"body\":", 0), 0u);

    const std::string android = AndroidPayload("tok", "srv", hostile, 0, "", "CAR\"1", "2026/12/17 09:05:07", 2);
    o = QJsonDocument::fromJson(QByteArray::fromStdString(android), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << android;
    EXPECT_EQ(o.value("registration_ids").toArray().at(0).toString(), "tok");
    const QJsonObject data = o.value("data").toObject();
    EXPECT_EQ(data.value("car_id").toString(), "CAR\"1");
    // The token appears twice: as the address in registration_ids and again inside the data handed
    // to the phone.
    EXPECT_EQ(data.value("token").toString(), "tok");
    EXPECT_EQ(data.value("time").toString(), "2026/12/17 09:05:07");
    EXPECT_EQ(data.value("totalChannels").toInt(), 2);
}

TEST(PushTexts, OverLongPayloadIsRefusedWhole) {
    // A sender with a gateway that records what it is given.
    TempFile f;
    auto reg = std::make_shared<PhoneRegistry>(f.Path());
    ASSERT_TRUE(reg->RegisterPhone(1, Login("tok", 2, 1, 1).data(), "east"));
    // Both lists are captured by reference and declared before the sender, so they outlive it.
    // They are read straight after PushNotify without any wait, so the gateway has to be called
    // before it returns.
    std::vector<std::string> sent, failures;
    PushGateway g;
    g.androidPush = [&](const std::string&, const std::string& payload) {
        sent.push_back(payload);
        return 0;
    };
    PhonePushSender sender(reg, g, "srv", "key",
                           [&](const std::string& f, const std::string&) { failures.push_back(f); });
    qpevents::PhonePush p;
    // The phone's mask is 1 and the notice names no group, but this event is sent regardless of
    // both.
    p.notice.bit = kEventOperatorText;
    p.notice.time = Time();
    // This field holds the message for an operator text. Escaped it comes to 400 times 6, or 2400
    // bytes, before the JSON around it is counted.
    p.notice.carId = std::string(400, '\x01');  // six bytes each once escaped
    sender.PushNotify(p);
    EXPECT_TRUE(sent.empty());
    // The refusal is reported once, and nothing shortened goes out in its place.
    ASSERT_EQ(failures.size(), 1u);
    p.notice.carId = std::string(256, 'x');
    sender.PushNotify(p);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].size(), kMaxPayloadBytes);
    // These characters need no escaping, so the message fits, and finding all 256 in a row shows
    // that it was not cut.
    EXPECT_NE(sent[0].find(std::string(256, 'x')), std::string::npos);
}
