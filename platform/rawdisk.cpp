/*
 * Two providers present either the kernel's block devices or a list of image files as numbered
 * drives, and both open them through OpenFd, which yields an FdDrive. On the system side,
 * WholeDisks sets the numbering that DriveCount, PhysicalDrivePath and ListVolumes share. It scans
 * sysfs anew on each call, so a number holds just as long as the set of disks stays the same.
 * Callers take a provider from CurrentRawDiskProvider, open a drive by path or number, and can
 * hand it to ReadDriveLayout. The current provider is global state behind a mutex.
 */
#include "platform/rawdisk.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string rather than an error; callers read that as an
// absent attribute.
std::string ReadSmallFile(const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

// The outputs change together or not at all: "8:17" gives 8 and 17, while "8-17" returns false and
// leaves both as they were.
bool ParseDevNumbers(const std::string& text, unsigned& major, unsigned& minor) {
    unsigned a = 0, b = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> a >> colon >> b) || colon != ':') return false;
    major = a;
    minor = b;
    return true;
}

// A drive backed by an open file descriptor: a block device or an image.
class FdDrive : public RawDrive {
public:
    // Takes ownership of fd, which the destructor closes. If the size queries fail, size_ stays 0
    // and ReadAt refuses any non-empty read.
    FdDrive(int fd, std::string path, bool block) : fd_(fd), path_(std::move(path)), block_(block) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            rdev_ = st.st_rdev;
            // st_size does not give the capacity of a block device, so that case starts at 0 and
            // waits for the ioctl below.
            size_ = block_ ? 0 : uint64_t(st.st_size);
        }
        if (block_) {
            uint64_t bytes = 0;
            if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0) size_ = bytes;
            int sector = 0;
            if (::ioctl(fd_, BLKSSZGET, &sector) == 0 && sector >= 512) sector_ = uint32_t(sector);
        }
    }
    ~FdDrive() override { ::close(fd_); }

    bool ReadAt(uint64_t off, void* buffer, size_t n) const override {
        if (n == 0) return true;
        // Written as a subtraction because off + n could wrap around. With size 1000 and off 900,
        // n = 200 fails since 200 > 100.
        if (off > size_ || n > size_ - off) return false;
        return ReadAllAt(fd_, off, buffer, n);
    }
    uint64_t Size() const override { return size_; }
    uint32_t SectorSize() const override { return sector_; }
    const std::string& Path() const override { return path_; }

    // A block device must still report a non-zero size and still have its sysfs entry. An image
    // must still be the same file under the same path.
    bool Present() const override {
        if (block_) {
            uint64_t bytes = 0;
            if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0 || bytes == 0) return false;
            const std::string sys = "/sys/dev/block/" + std::to_string(major(rdev_)) + ":" +
                                    std::to_string(minor(rdev_));
            struct stat st {};
            return ::stat(sys.c_str(), &st) == 0;
        }
        struct stat mine {}, named {};
        // The open descriptor keeps a deleted file readable, so a link count of 0 is what shows
        // the deletion.
        if (::fstat(fd_, &mine) != 0 || mine.st_nlink == 0) return false;
        // Comparing device and inode catches another file put in place under the old name.
        return ::stat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_;
    }

private:
    int fd_;
    std::string path_;
    bool block_;
    // dev_ and ino_ identify an opened image; rdev_ is the number of a block node and leads to its
    // sysfs entry.
    dev_t dev_ = 0, rdev_ = 0;
    ino_t ino_ = 0;
    // Taken once at open; ReadAt checks against this value even if an image grows later.
    uint64_t size_ = 0;
    uint32_t sector_ = 512;
};

// Shared by both kinds of drive; wantBlock decides which file type is accepted. When error is
// given, it receives 0 on success and an errno value on failure.
std::unique_ptr<RawDrive> OpenFd(const std::string& path, bool wantBlock, int* error) {
    auto fail = [&](int e) -> std::unique_ptr<RawDrive> {
        if (error) *error = e;
        return nullptr;
    };
    // PhysicalDrivePath returns "" for an unknown number, so OpenPhysicalDrive ends here with
    // ENOENT.
    if (path.empty()) return fail(ENOENT);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    const bool ok = wantBlock ? S_ISBLK(st.st_mode) : S_ISREG(st.st_mode);
    if (!ok) {
        ::close(fd);
        return fail(wantBlock ? ENOTBLK : EINVAL);
    }
    if (error) *error = 0;
    // From here the FdDrive owns the descriptor; the failure paths above close it themselves.
    return std::make_unique<FdDrive>(fd, path, wantBlock);
}

std::string DecodeMountEscapes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it; otherwise it is
        // copied as it stands. The first digit stops at 3 so that the value fits one byte (\377 is
        // 255).
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            // For a space, "\040" gives 0 * 64 + 4 * 8 + 0 = 32.
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Guards g_provider, both its lazy creation and its replacement.
std::mutex g_providerMutex;
std::shared_ptr<RawDiskProvider> g_provider;

}  // namespace

DiskGeometry GeometryForSize(uint64_t bytes, uint32_t bytesPerSector) {
    DiskGeometry g;
    g.tracksPerCylinder = 255;
    g.sectorsPerTrack = 63;
    g.bytesPerSector = bytesPerSector == 0 ? 512 : bytesPerSector;
    // Integer division drops the incomplete last cylinder, so Size() of the result can be below
    // bytes. One cylinder is 255 * 63 * 512 = 8225280 bytes, so 1000000000 bytes give 121
    // cylinders.
    g.cylinders = bytes / (uint64_t(g.tracksPerCylinder) * g.sectorsPerTrack * g.bytesPerSector);
    return g;
}

bool ReadDriveLayout(const RawDrive& drive, std::vector<PartitionInfo>& out) {
    // Cleared before the first check, so a failed call leaves an empty list rather than old
    // entries.
    out.clear();
    uint8_t mbr[512];
    if (!drive.ReadAt(0, mbr, sizeof mbr)) return false;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
    const uint64_t sector = drive.SectorSize();
    for (int i = 0; i < 4; ++i) {
        // The table is four entries of 16 bytes from offset 446, ending at 510 where the signature
        // starts.
        const uint8_t* e = mbr + 446 + 16 * i;
        const uint8_t type = e[4];
        // Assembled byte by byte as little-endian, whatever the host's byte order: 00 08 00 00 is
        // sector 2048.
        const uint32_t lba = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
        const uint32_t count = uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
        if (type == 0 || count == 0) continue;
        // sector is 64 bits wide, so the products do not overflow 32 bits. Sector 2048 with
        // 512-byte sectors becomes offset 1048576.
        out.push_back(PartitionInfo{lba * sector, count * sector, type});
    }
    return true;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // The last line may lack its newline; it then runs to the end of the text, and the step
        // past it ends the loop.
        if (nl == std::string_view::npos) nl = text.size();
        const std::string line(text.substr(at, nl - at));
        at = nl + 1;
        // id parent major:minor root mount-point ...
        std::istringstream in(line);
        std::string id, parent, dev, root, mountPoint;
        // Lines with fewer than five fields are skipped, and the rest of the list is still parsed.
        if (!(in >> id >> parent >> dev >> root >> mountPoint)) continue;
        MountEntry m;
        if (!ParseDevNumbers(dev, m.major, m.minor)) continue;
        m.mountPoint = DecodeMountEscapes(mountPoint);
        out.push_back(std::move(m));
    }
    return out;
}

SystemRawDiskProvider::SystemRawDiskProvider(std::string sysBlock, std::string mountInfo, std::string devFolder)
    : sysBlock_(std::move(sysBlock)), mountInfo_(std::move(mountInfo)), devFolder_(std::move(devFolder)) {}

// A disk's index in the result is its drive number. A folder that cannot be read gives an empty
// list.
std::vector<std::string> SystemRawDiskProvider::WholeDisks() const {
    struct Disk {
        unsigned major, minor;
        std::string name;
    };
    std::vector<Disk> disks;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysBlock_, ec)) {
        const fs::path p = entry.path();
        // Partitions have a "partition" attribute in sysfs and whole disks do not.
        if (fs::exists(p / "partition", ec)) continue;
        unsigned ma = 0, mi = 0;
        if (!ParseDevNumbers(ReadSmallFile(p / "dev"), ma, mi)) continue;
        const std::string size = ReadSmallFile(p / "size");
        // A device without a medium, such as an empty card reader, reports size 0 and takes no
        // number.
        if (size.empty() || size == "0") continue;
        disks.push_back(Disk{ma, mi, p.filename().string()});
    }
    // Directory order is unspecified, so sorting by device number keeps the numbering repeatable:
    // 8:0 comes before 8:16.
    std::sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) {
        return a.major != b.major ? a.major < b.major : a.minor < b.minor;
    });
    std::vector<std::string> names;
    for (auto& d : disks) names.push_back(std::move(d.name));
    return names;
}

int SystemRawDiskProvider::DriveCount() const { return int(WholeDisks().size()); }

std::string SystemRawDiskProvider::PhysicalDrivePath(int n) const {
    const auto disks = WholeDisks();
    if (n < 0 || size_t(n) >= disks.size()) return {};
    return devFolder_ + "/" + disks[size_t(n)];
}

std::vector<VolumeInfo> SystemRawDiskProvider::ListVolumes() const {
    std::vector<VolumeInfo> out;
    std::ifstream f(mountInfo_);
    if (!f) return out;
    std::stringstream all;
    all << f.rdbuf();
    // Read once, so the drive numbers within this list agree with each other.
    const auto disks = WholeDisks();

    // major:minor of every block device -> its name and the disk it is on.
    struct Node {
        unsigned major, minor;
        std::string name, disk;
    };
    std::vector<Node> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysBlock_, ec)) {
        const fs::path p = entry.path();
        Node n{};
        if (!ParseDevNumbers(ReadSmallFile(p / "dev"), n.major, n.minor)) continue;
        n.name = p.filename().string();
        n.disk = n.name;
        if (fs::exists(p / "partition", ec)) {
            // The class entry is a link into the device tree, where a partition's folder lies
            // inside its disk's folder. Resolving .../sdb/sdb1 and taking the parent's name gives
            // "sdb".
            const fs::path real = fs::canonical(p, ec);
            if (ec) continue;
            n.disk = real.parent_path().filename().string();
        }
        nodes.push_back(std::move(n));
    }

    std::set<std::string> seen;
    for (const MountEntry& m : ParseMountInfo(all.str())) {
        if (m.major == 0) continue;  // no block device behind it
        for (const Node& n : nodes) {
            if (n.major != m.major || n.minor != m.minor) continue;
            // A device mounted in several places is listed once, with the first mount point in the
            // file.
            if (!seen.insert(n.name).second) break;
            VolumeInfo v;
            v.rootPath = m.mountPoint;
            v.device = n.name;
            const auto it = std::find(disks.begin(), disks.end(), n.disk);
            // The disk may be missing from the numbered list, for example when its size reads 0;
            // the volume is still listed, with -1.
            v.driveNumber = it == disks.end() ? -1 : int(it - disks.begin());
            // Read from the whole disk's folder, not the partition's; a missing attribute counts
            // as not removable.
            v.removable = ReadSmallFile(fs::path(sysBlock_) / n.disk / "removable") == "1";
            out.push_back(std::move(v));
            break;
        }
    }
    return out;
}

std::unique_ptr<RawDrive> SystemRawDiskProvider::OpenDrive(const std::string& path, int* error) const {
    // Only block devices pass here; a regular file is refused with ENOTBLK.
    return OpenFd(path, true, error);
}

std::unique_ptr<RawDrive> OpenImageDrive(const std::string& path, int* error) {
    return OpenFd(path, false, error);
}

std::vector<VolumeInfo> ImageRawDiskProvider::ListVolumes() const {
    std::vector<VolumeInfo> out;
    for (size_t i = 0; i < images_.size(); ++i) {
        if (images_[i].volumeFolder.empty()) continue;
        VolumeInfo v;
        v.rootPath = images_[i].volumeFolder;
        v.device = images_[i].imagePath;
        // The index in images_, not in the result, so skipped images do not shift the numbers and
        // PhysicalDrivePath(driveNumber) leads back to this image.
        v.driveNumber = int(i);
        v.removable = images_[i].removable;
        out.push_back(std::move(v));
    }
    return out;
}

std::string ImageRawDiskProvider::PhysicalDrivePath(int n) const {
    if (n < 0 || size_t(n) >= images_.size()) return {};
    return images_[size_t(n)].imagePath;
}

std::unique_ptr<RawDrive> ImageRawDiskProvider::OpenDrive(const std::string& path, int* error) const {
    for (const Image& image : images_) {
        // The text must equal a listed path exactly; another spelling of the same file ends in
        // ENOENT.
        if (!path.empty() && image.imagePath == path) return OpenImageDrive(path, error);
    }
    if (error) *error = ENOENT;
    return nullptr;
}

// For "a.img|/mnt/a;b.img" the result is a.img with folder /mnt/a, then b.img with no folder.
std::vector<ImageRawDiskProvider::Image> ParseDiskImages(std::string_view text) {
    std::vector<ImageRawDiskProvider::Image> images;
    while (!text.empty()) {
        const size_t end = std::min(text.find(';'), text.size());
        const std::string_view entry = text.substr(0, end);
        // Also drops the ';', but never more than is left, since remove_prefix must not pass the
        // end.
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t bar = entry.find('|');
        ImageRawDiskProvider::Image image;
        image.imagePath = std::string(entry.substr(0, bar));
        if (bar != std::string_view::npos) image.volumeFolder = std::string(entry.substr(bar + 1));
        if (!image.imagePath.empty()) images.push_back(std::move(image));
    }
    return images;
}

std::shared_ptr<RawDiskProvider> CurrentRawDiskProvider() {
    std::lock_guard<std::mutex> l(g_providerMutex);
    // The environment is consulted only while no provider is set, so later changes to it have no
    // effect until the provider is reset.
    if (!g_provider) {
        const char* images = std::getenv("QP_DISK_IMAGES");
        if (images && *images) g_provider = std::make_shared<ImageRawDiskProvider>(ParseDiskImages(images));
        else g_provider = std::make_shared<SystemRawDiskProvider>();
    }
    return g_provider;
}

// Passing null makes the next CurrentRawDiskProvider call choose a default again. Callers holding
// the former provider keep it alive through their shared_ptr.
void SetRawDiskProvider(std::shared_ptr<RawDiskProvider> provider) {
    std::lock_guard<std::mutex> l(g_providerMutex);
    g_provider = std::move(provider);
}

}  // namespace platform
