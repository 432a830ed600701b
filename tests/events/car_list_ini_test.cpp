// CarList.ini: loading into the list, registry and device table, and the
// writers (new car, delete, whole list) with the texts DVRs may send.
#include "app/events/car_list_ini.h"
#include "platform/ini.h"
#include "tests/events/events_env.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

using namespace qpevents;
using evtest::U;

namespace {

// Each test gets its own folder, fleet model and panel. A test seeds the ini file through Write
// and WriteCar or through the production writers, then checks what the load puts into the panel's
// rows and the fleet's registry and device table, or what ReadCarListIni returns. SaveCarToIni and
// DeleteCarFromIni may leave their change pending, so a test calls FlushCarListIni or
// StopCarListWriter before it reads the file back.
class CarListIniTest : public ::testing::Test {
protected:
    void SetUp() override {
        evtest::EnsureApp();
        panel_ = evtest::MakePanel(&fleet_);
        path_ = CarListIniPath();
    }
    // Runs even when SetUp failed half way, hence the null check. The list is closed and the
    // window destroyed while the panel object still exists.
    void TearDown() override {
        if (panel_) {
            panel_->m_list.OnClose();
            panel_->DestroyWindow();
        }
        panel_.reset();
    }
    // Writes straight to the file, past the car list's own writers, so it also plays the part of
    // an edit from outside. A failed ASSERT here leaves only this helper; the test goes on, marked
    // as failed.
    void Write(const char16_t* section, const std::u16string& key, const std::u16string& value) {
        ASSERT_TRUE(platform::WritePrivateProfileString(section, key.c_str(), value.c_str(), path_.c_str()));
    }
    void WriteCar(int i, const std::u16string& group, const std::u16string& uid, const std::u16string& id,
                  const std::u16string& lat, const std::u16string& lon) {
        std::u16string n = U(std::to_string(i));
        Write(u"CAR_LIST", u"GroupName_" + n, group);
        Write(u"CAR_LIST", u"CarUID_" + n, uid);
        Write(u"CAR_LIST", u"CarID_" + n, id);
        Write(u"CAR_LIST", u"CarIP_" + n, u"10.0.0." + n);
        Write(u"CAR_LIST", u"CarLatitude_" + n, lat);
        Write(u"CAR_LIST", u"Carlongitude_" + n, lon);
        Write(u"CAR_LIST", u"Model_" + n, u"M" + n);
    }

    // Members are destroyed in reverse order: the panel goes before the fleet model it was given a
    // pointer to, and the folder goes last.
    evtest::Folder folder_;
    fleet::FleetModel fleet_;
    std::unique_ptr<CCarInfoDlg> panel_;
    std::u16string path_;
};

TEST_F(CarListIniTest, LoadKeepsSlotsOfEmptyEntriesAndMarksCarsWithPositions) {
    // The count is 3 but only slots 0 and 2 are written. The gap gives no row, yet BUS3 must stay
    // at index 2, so the table's high water is 3 with two rows.
    Write(u"GroupID_0", u"CarNum", u"3");
    WriteCar(0, u"east", u"00-1a-2b-3c-4d-01", u"BUS1", u"24.999920", u"121.502708");
    WriteCar(2, u"west", u"00-1a-2b-3c-4d-03", u"BUS3", u"", u"");
    std::vector<std::u16string> markers;
    SetCarListMapSink({[&](const std::u16string&, const std::u16string& id, const std::u16string&,
                           const std::u16string&, const std::u16string&) { markers.push_back(id); },
                       {}});
    ASSERT_TRUE(LoadCarListFromIni());
    // The sink refers to the local vector, so it is replaced before that vector goes out of scope.
    SetCarListMapSink({});

    EXPECT_EQ(GetCarRowCount(panel_.get()), 2);
    EXPECT_EQ(CountOnlineCars(panel_.get()), 0);
    EXPECT_EQ(markers, std::vector<std::u16string>{u"BUS1"});  // no position: no marker
    EXPECT_EQ(fleet_.Devices().DeviceHighWater(), 3);
    const uint8_t mac3[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x03};
    EXPECT_EQ(fleet_.Devices().FindDevice(mac3, "BUS3"), 2);
    fleet::DeviceView v;
    ASSERT_TRUE(fleet_.Devices().GetDeviceEntry(2, &v));
    // A car without position is kept at 0 N / 0 E in the table.
    EXPECT_EQ(std::string(v.Record.latitude, sizeof v.Record.latitude), "0000.0000N");
    EXPECT_EQ(fleet_.Registry().GetGroupOfMac(mac3), "west");
    EXPECT_EQ(panel_->m_list.GetCarGroup("BUS1"), "east");

    // A new DVR takes slot 3 and is written under it, CarNum 4.
    linkproto::CarInfo car{};
    linkproto::SetText(car.carId, "NEWCAR");
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x09};
    std::memcpy(car.mac, mac, 6);
    // The car enters the table before it is saved, as in SaveCars. It gets the slot after the high
    // water, not the gap at 1, which must still be empty in the file below.
    ASSERT_EQ(fleet_.Devices().AddDevice(5, car, 1), 1);
    admin::GisGroupEntry group;
    std::strcpy(group.GroupName, "north");
    ASSERT_TRUE(SaveCarToIni(car, group));
    ASSERT_TRUE(FlushCarListIni());
    auto entries = ReadCarListIni();
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(entries[3]);
    EXPECT_EQ(entries[3]->carId, u"NEWCAR");
    EXPECT_EQ(entries[3]->groupName, u"north");
    EXPECT_EQ(entries[3]->carUid, u"00-1a-2b-3c-4d-09");
    EXPECT_EQ(entries[3]->latitude, u"");  // no position yet
    EXPECT_FALSE(entries[1]);
    ASSERT_TRUE(entries[0]);
    EXPECT_EQ(entries[0]->carId, u"BUS1");

    // Deleting index 0 moves the others down.
    const uint8_t mac1[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x01};
    // Four entries become three: the gap moves from 1 to 0, BUS3 from 2 to 1 and NEWCAR from 3 to
    // 2.
    ASSERT_TRUE(DeleteCarFromIni(mac1, "BUS1"));
    ASSERT_TRUE(FlushCarListIni());
    entries = ReadCarListIni();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[0]);
    ASSERT_TRUE(entries[1]);
    EXPECT_EQ(entries[1]->carId, u"BUS3");
    // The car is already gone, so a second delete reports false.
    EXPECT_FALSE(DeleteCarFromIni(mac1, "BUS1"));
}

TEST_F(CarListIniTest, WholeListSurvivesASaveWhateverTheIdsHold) {
    // Ids of every length from 1 to 16, and texts that would otherwise be
    // trimmed, unquoted or split into lines.
    std::vector<std::string> ids;
    // Each length has its own letter, from "a" to sixteen times "p", so a shortened id cannot pass
    // for another one.
    for (int n = 1; n <= 16; ++n) ids.push_back(std::string(size_t(n), char('a' + n - 1)));
    ids.push_back(" lead");
    ids.push_back("trail ");
    ids.push_back("\"quoted\"");
    ids.push_back("x=y;[z]");
    for (size_t i = 0; i < ids.size(); ++i) {
        uint8_t mac[6] = {2, 0, 0, 0, 0, uint8_t(i)};
        uint8_t ip[4] = {10, 0, 0, uint8_t(i)};
        // Cars with an even index get a position and those with an odd index get none, so both
        // kinds go through the save.
        AddCarRow(panel_.get(), mac, U(ids[i]), ip, i % 2 ? u"" : u"25.000000", i % 2 ? u"" : u"121.500000");
        panel_->m_list.SetCarGroup(ids[i], "grp " + std::to_string(i));
    }
    uint8_t evil[6] = {2, 0, 0, 0, 1, 0};
    uint8_t ip[4] = {1, 2, 3, 4};
    AddCarRow(panel_.get(), evil, u"a\r\nGroupID_0", ip, u"", u"");
    ASSERT_EQ(GetCarRowCount(panel_.get()), int(ids.size() + 1));
    ASSERT_TRUE(SaveCarListToIni());

    // Reload into a fresh list.
    panel_->m_list.OnClose();
    // With the rows and the table emptied, the rows checked below can only come from the file.
    fleet_.Devices().FreeAllDevices();
    ASSERT_TRUE(LoadCarListFromIni());
    auto rows = CopyCarRows(panel_.get());
    ASSERT_EQ(rows.size(), ids.size() + 1);
    std::set<std::string> loaded;
    for (auto& r : rows) loaded.insert(platform::U16ToUtf8(r.Name));
    for (auto& id : ids) EXPECT_TRUE(loaded.count(id)) << "lost: [" << id << "]";
    EXPECT_TRUE(loaded.count("a??GroupID_0"));
    EXPECT_EQ(panel_->m_list.GetCarGroup(std::string(15, 'o')), "grp 14");
    EXPECT_EQ(panel_->m_list.GetCarGroup(std::string(16, 'p')), "grp 15");
    // Sixteen ids by length, then " lead" at 16 and "trail " at 17, put the quoted id at index 18.
    EXPECT_EQ(panel_->m_list.GetCarGroup("\"quoted\""), "grp 18");
    EXPECT_EQ(platform::GetPrivateProfileInt(u"GroupID_0", u"CarNum", 0, path_.c_str()), ids.size() + 1);
    // The file still reads as one count and one list.
    CarListItem row;
    // An id cut at its line break would give a second row named "a". The position and the last IP
    // byte 0 show that the one found is the first car, not the one at 1.2.3.4.
    int found = 0;
    for (auto& r : rows)
        if (platform::U16ToUtf8(r.Name) == "a") {
            row = r;
            ++found;
        }
    ASSERT_EQ(found, 1);
    EXPECT_EQ(row.Latitude, u"25.000000");
    EXPECT_EQ(row.Ip[3], 0);
}

// Car i of the writer tests: id "CAR<i>", MAC 02-00-00-00-<i>.
linkproto::CarInfo NewCar(int i) {
    linkproto::CarInfo car{};
    linkproto::SetText(car.carId, "CAR" + std::to_string(i));
    // The index is spread over two bytes, so MACs stay distinct above 255: 300 gives 01-2c at the
    // end.
    const uint8_t mac[6] = {2, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
    std::memcpy(car.mac, mac, 6);
    return car;
}

// New cars as their logins add them to the table and the file.
void SaveCars(fleet::DeviceTable& devices, int count, const std::string& group) {
    admin::GisGroupEntry entry;
    std::snprintf(entry.GroupName, sizeof entry.GroupName, "%s", group.c_str());
    for (int i = 0; i < count; ++i) {
        const linkproto::CarInfo car = NewCar(i);
        // The result is not checked, because repeated calls offer cars that are already in the
        // table.
        devices.AddDevice(100 + i, car, 1);
        ASSERT_TRUE(SaveCarToIni(car, entry));
    }
}

TEST_F(CarListIniTest, ManyNewCarsAtOnceAllReachTheFileAndTheCloseWritesTheRest) {
    // No flush comes between the 200 saves, so the single flush after them has to bring every one
    // to the file.
    SaveCars(fleet_.Devices(), 200, "first");
    ASSERT_TRUE(FlushCarListIni());
    auto entries = ReadCarListIni();
    ASSERT_EQ(entries.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(entries[size_t(i)]) << i;
        EXPECT_EQ(entries[size_t(i)]->carId, U("CAR" + std::to_string(i)));
        EXPECT_EQ(entries[size_t(i)]->groupName, u"first");
    }
    // A file changed behind the program is read again before the next change.
    Write(u"CAR_LIST", u"Model_5", u"by hand");
    // CAR0 is saved again under another group: its entry changes in place and the count stays 200.
    // The hand-made model of slot 5 would be lost if the writer worked from its earlier copy.
    SaveCars(fleet_.Devices(), 1, "second");
    // Whatever is still pending when the program closes is in the file when
    // the close is over.
    StopCarListWriter();
    entries = ReadCarListIni();
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries[0]->groupName, u"second");
    EXPECT_EQ(entries[5]->model, u"by hand");
}

// The child of the next test: saves 200 cars again and again, each round
// under another group name, until it is killed.
TEST(CarListIniWriter, SavesUntilKilled) {
    const char* path = std::getenv("QP_CAR_LIST_WRITER_CHILD");
    // The loop below has no end, so an ordinary run of the suite must not enter it.
    if (!path) GTEST_SKIP() << "runs only as the child of AKilledWriterLeavesTheLastCompleteFile";
    SetCarListIniPath(U(path));
    fleet::FleetModel fleet;
    SetFleetModel(&fleet);
    for (int round = 0;; ++round) SaveCars(fleet.Devices(), 200, "round " + std::to_string(round));
}

// Starts this same test program as a child that runs only the endless writer, kills it three times
// at different points, and reads what is left each time.
TEST_F(CarListIniTest, AKilledWriterLeavesTheLastCompleteFile) {
    const std::string file = (folder_.path_ / "config" / "killed.ini").string();
    const std::string filter = "--gtest_filter=CarListIniWriter.SavesUntilKilled";
    const std::string env = "QP_CAR_LIST_WRITER_CHILD=" + file;
    char exe[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    for (int kill = 0; kill < 3; ++kill) {
        char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
        // This replaces the child's whole environment. The offscreen platform lets Qt start
        // without a display.
        char* envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>("QT_QPA_PLATFORM=offscreen"), nullptr};
        pid_t pid = ::fork();
        // The child goes straight to exec. If that fails, _exit ends it without running the
        // parent's test teardown or exit handlers.
        if (pid == 0) {
            ::execve(exe, argv, envp);
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Killed in the middle of its writing, after a few complete files.
        std::set<ino_t> files;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A new inode number means another file has taken the path. The three turns wait for 3, 5
        // and 7 different ones; from the second turn on, the file left by the previous kill can
        // count as the first. The deadline stops a child that writes nothing from hanging the
        // test.
        while (files.size() < size_t(3 + kill * 2) && std::chrono::steady_clock::now() < end) {
            struct stat st{};
            if (::stat(file.c_str(), &st) == 0) files.insert(st.st_ino);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ASSERT_GE(files.size(), size_t(3 + kill * 2)) << "the child wrote no files";
        // The file is one of the complete ones: its count and every entry.
        SetCarListIniPath(U(file));
        auto entries = ReadCarListIni();
        // The path is reset before the checks, since a failed ASSERT returns at once and would
        // leave it redirected.
        SetCarListIniPath({});
        ASSERT_EQ(entries.size(), 200u);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(entries[size_t(i)]) << i;
            EXPECT_EQ(entries[size_t(i)]->carId, U("CAR" + std::to_string(i)));
            // Only the prefix is checked, because a kill in the middle of a round can leave cars
            // of two rounds in one file.
            EXPECT_EQ(entries[size_t(i)]->groupName.rfind(u"round ", 0), 0u);
            // Six pairs of hex digits and five dashes make 17 characters.
            EXPECT_EQ(entries[size_t(i)]->carUid.size(), 17u);
        }
    }
}

TEST_F(CarListIniTest, DamagedValuesReadSafely) {
    // A negative count reads as an empty list.
    Write(u"GroupID_0", u"CarNum", u"-5");
    EXPECT_TRUE(ReadCarListIni().empty());
    Write(u"GroupID_0", u"CarNum", u"2");
    WriteCar(0, u"g", u"not-a-mac", u"X", u"", u"");
    // The 40-character id is cut twice: the entry read from the file keeps 31 characters, the row
    // 16.
    WriteCar(1, u"g", u"00-00-00-00-00-07", std::u16string(40, u'L'), u"", u"");
    Write(u"CAR_LIST", u"CarIP_1", u"999.1.1.1");
    ASSERT_TRUE(LoadCarListFromIni());
    auto rows = CopyCarRows(panel_.get());
    ASSERT_EQ(rows.size(), 1u);  // a UID that is no MAC makes no row
    EXPECT_EQ(std::u16string(rows[0].Name), std::u16string(16, u'L'));
    // The octet 999 is clamped to 255.
    EXPECT_EQ(rows[0].Ip[0], 255);
    // The entry without a valid MAC still uses up slot 0, so the second car sits at index 1 and
    // the high water is 2.
    EXPECT_EQ(fleet_.Devices().DeviceHighWater(), 2);
    EXPECT_EQ(ReadCarListIni()[1]->carId.size(), 31u);
}

}  // namespace
