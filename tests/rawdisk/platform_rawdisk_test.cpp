/*
 * Checks how drives, partitions and volumes are found and read, without touching real disks.
 * SysTree builds a small imitation of the kernel's device tree and mount table, which the system
 * provider gets in place of the real paths. The image tests give the other provider a file with a
 * hand-made partition table. The geometry and text parsing tests call plain functions and need no
 * files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/rawdisk.h"
#include "tests/fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// The added line feed ends the value as the kernel's own attribute files do. The temporary stream
// is closed at the end of the statement, so the file is complete on return.
void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

class SysTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fixtures::TempDir("rawdisk-sys");
        ASSERT_FALSE(root.empty());
        // Two disks, a partition of the second, an empty loop device.
        const fs::path dev = root / "devices";
        Write(dev / "vda" / "dev", "254:0");
        Write(dev / "vda" / "size", "2048");
        Write(dev / "vda" / "removable", "0");
        Write(dev / "sdb" / "dev", "8:16");
        Write(dev / "sdb" / "size", "4096");
        Write(dev / "sdb" / "removable", "1");
        // The partition's folder lies inside its disk's folder, so following the class link of
        // sdb2 leads to sdb.
        Write(dev / "sdb" / "sdb2" / "dev", "8:18");
        Write(dev / "sdb" / "sdb2" / "size", "1024");
        Write(dev / "sdb" / "sdb2" / "partition", "2");
        Write(dev / "loop0" / "dev", "7:0");
        Write(dev / "loop0" / "size", "0");
        fs::create_directories(root / "class");
        for (const char* n : {"vda", "sdb", "loop0"}) fs::create_directory_symlink(dev / n, root / "class" / n);
        fs::create_directory_symlink(dev / "sdb" / "sdb2", root / "class" / "sdb2");
        // Field 3 is major:minor, field 5 the mount point with octal escapes.
        Write(root / "mountinfo",
              "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
              "30 27 8:18 / /media/dvr\\040disk rw,relatime - vfat /dev/sdb2 rw\n"
              "31 27 8:18 / /mnt/again rw,relatime - vfat /dev/sdb2 rw\n"
              "32 27 254:0 / / rw - ext4 /dev/vda rw\n"
              "broken line");
    }
    // remove_all deletes the links themselves and doesn't follow them.
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

}  // namespace

TEST_F(SysTree, VolumesCarryTheNumberOfTheirDrive) {
    SystemRawDiskProvider p((root / "class").string(), (root / "mountinfo").string(), "/dev");
    // Disks in device-number order; partitions and empty devices are not drives.
    EXPECT_EQ(p.WholeDisks(), (std::vector<std::string>{"sdb", "vda"}));
    EXPECT_EQ(p.DriveCount(), 2);
    EXPECT_EQ(p.PhysicalDrivePath(0), "/dev/sdb");
    // With two drives the valid numbers are 0 and 1; the first one past them gives an empty path.
    EXPECT_EQ(p.PhysicalDrivePath(2), "");

    const auto volumes = p.ListVolumes();
    ASSERT_EQ(volumes.size(), 2u);  // the second mount of sdb2 is the same volume
    // \040 is the octal escape of a space.
    EXPECT_EQ(volumes[0].rootPath, "/media/dvr disk");
    EXPECT_EQ(volumes[0].device, "sdb2");
    EXPECT_EQ(volumes[0].driveNumber, 0);
    // sdb2 has no removable file of its own; the 1 comes from its disk.
    EXPECT_TRUE(volumes[0].removable);
    EXPECT_EQ(volumes[1].rootPath, "/");
    EXPECT_EQ(volumes[1].driveNumber, 1);
    EXPECT_FALSE(volumes[1].removable);
}

TEST_F(SysTree, DrivesOpenReadOnlyAndOnlyAsDevices) {
    SystemRawDiskProvider p((root / "class").string(), (root / "mountinfo").string(), "/dev");
    int error = 0;
    // A regular file is not a drive of the system provider.
    EXPECT_EQ(p.OpenDrive((root / "mountinfo").string(), &error), nullptr);
    EXPECT_EQ(error, ENOTBLK);
    EXPECT_EQ(p.OpenDrive((root / "missing").string(), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(p.OpenDrive("", &error), nullptr);
}

TEST(RawDiskGeometry, SizeIsWholeCylinders) {
    // A cylinder is 255 * 63 * 512 = 8225280 bytes. The 1000 bytes beyond the third are dropped,
    // and a disk one byte short of a cylinder has size 0.
    const DiskGeometry g = GeometryForSize(8225280ull * 3 + 1000);
    EXPECT_EQ(g.cylinders, 3u);
    EXPECT_EQ(g.tracksPerCylinder, 255u);
    EXPECT_EQ(g.sectorsPerTrack, 63u);
    EXPECT_EQ(g.bytesPerSector, 512u);
    EXPECT_EQ(g.Size(), 8225280ull * 3);
    EXPECT_EQ(GeometryForSize(8225279).Size(), 0u);
}

TEST(RawDiskImages, LayoutPresenceAndBoundedReads) {
    const std::string dir = fixtures::TempDir("rawdisk-img"), image = dir + "/disk.img";
    ASSERT_FALSE(dir.empty());
    {
        // The inner block closes the stream, so the image is fully on disk before the provider
        // opens it.
        std::ofstream f(image, std::ios::binary);
        std::string mbr(4096, '\0');
        auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) mbr[at + i] = char(v >> (8 * i)); };
        // Table entries are 16 bytes from offset 446, with the type at +4, the first sector at +8
        // and the sector count at +12. Here sector 1 times 512 gives 512, and two sectors end at
        // 1536.
        mbr[446 + 4] = 0x0C; put32(446 + 8, 1); put32(446 + 12, 2);   // 512..1536
        mbr[462 + 4] = 0;    put32(462 + 8, 3); put32(462 + 12, 1);   // empty type: left out
        mbr[478 + 4] = 0xDA; put32(478 + 8, 4); put32(478 + 12, 100); // runs past the image
        mbr[510] = char(0x55); mbr[511] = char(0xAA);
        f << mbr;
    }
    ImageRawDiskProvider provider({{image, dir, true}});
    EXPECT_EQ(provider.OpenDrive(dir + "/other.img"), nullptr);  // not one of its images
    auto drive = provider.OpenPhysicalDrive(0);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->Size(), 4096u);
    std::vector<PartitionInfo> layout;
    ASSERT_TRUE(ReadDriveLayout(*drive, layout));
    // An entry that runs past the image stays in the layout: sector 4 starts at 2048, but 100
    // sectors need 51200 bytes. EntryFits is the separate check for that.
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[0].offset, 512u);
    EXPECT_TRUE(EntryFits(layout[0], drive->Size()));
    EXPECT_FALSE(EntryFits(layout[1], drive->Size()));

    uint8_t buf[600];
    // 3496 + 600 is exactly 4096, the last range that fits.
    EXPECT_TRUE(drive->ReadAt(3496, buf, 600));
    EXPECT_FALSE(drive->ReadAt(3497, buf, 600));          // past the end
    // Offset plus length wraps round 64 bits to 589 here, so a bounds check on the plain sum would
    // let it through.
    EXPECT_FALSE(drive->ReadAt(~uint64_t(0) - 10, buf, 600));

    EXPECT_TRUE(drive->Present());
    fs::remove(image);
    EXPECT_FALSE(drive->Present());
    fs::remove_all(dir);
}

TEST(RawDiskImages, EnvironmentTextNamesImagesAndVolumes) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> images;
    };
    // A semicolon separates images and a bar separates an image from its volume folder. In the
    // last text the empty piece and the one without an image path are dropped, which leaves two.
    const Case cases[] = {
        {"", {}},
        {"/d/hdd.img|/d/volume", {{"/d/hdd.img", "/d/volume"}}},
        {"/d/sd.img", {{"/d/sd.img", ""}}},
        {"/a.img;;|/v;/b.img|", {{"/a.img", ""}, {"/b.img", ""}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& i : ParseDiskImages(c.text)) got.push_back({i.imagePath, i.volumeFolder});
        EXPECT_EQ(got, c.images) << c.text;
    }
}
