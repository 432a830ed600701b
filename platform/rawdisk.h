// Raw disk access of the platform layer: the volumes the system has mounted
// with the number of the physical drive under each, read-only handles on
// whole drives (size, geometry, presence, the partition table of the MBR),
// and a provider over image files that stands in for real drives.
//
// Drives are only ever opened read-only: nothing here can write to a disk.
// Opening a block device needs read permission on its node (the "disk"
// group or a udev rule grants it), not a program running as root; a
// refused open reports its errno through the provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One mounted volume: its root folder and the physical drive it lies on.
struct VolumeInfo {
    std::string rootPath;   // folder the volume is mounted on
    std::string device;     // "sdb1", "mmcblk0p1", or the image path
    int driveNumber = -1;   // number of the physical drive, -1 unknown
    bool removable = false;
};

// One entry of a drive's partition table, in bytes.
struct PartitionInfo {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint8_t type = 0;
};

// Drive geometry in the form the disk class reports it for a drive whose
// only known property is its size: 255 heads, 63 sectors per track, and
// as many whole cylinders as fit.
struct DiskGeometry {
    uint64_t cylinders = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
    uint64_t Size() const {
        return cylinders * tracksPerCylinder * sectorsPerTrack * bytesPerSector;
    }
};
DiskGeometry GeometryForSize(uint64_t bytes, uint32_t bytesPerSector = 512);

// A whole drive opened read-only.
class RawDrive {
public:
    virtual ~RawDrive() = default;
    // Reads exactly n bytes at off; false on a short read or an error
    // (also for any range past the end of the drive).
    virtual bool ReadAt(uint64_t off, void* buffer, size_t n) const = 0;
    virtual uint64_t Size() const = 0;
    virtual uint32_t SectorSize() const { return 512; }
    // True while the medium is still there (the drive was not pulled, the
    // card not taken out, the image not removed).
    virtual bool Present() const = 0;
    virtual const std::string& Path() const = 0;
    DiskGeometry Geometry() const { return GeometryForSize(Size(), SectorSize()); }
};

// The partitions of the MBR in sector 0, in table order, empty entries
// left out. False when sector 0 cannot be read or carries no MBR
// signature. Entries are reported as stored; callers check them against
// the drive's size before use (EntryFits).
bool ReadDriveLayout(const RawDrive& drive, std::vector<PartitionInfo>& out);
inline bool EntryFits(const PartitionInfo& p, uint64_t driveSize) {
    return p.length > 0 && p.offset <= driveSize && p.length <= driveSize - p.offset;
}

class RawDiskProvider {
public:
    virtual ~RawDiskProvider() = default;
    // Mounted volumes that lie on a drive this provider can open.
    virtual std::vector<VolumeInfo> ListVolumes() const = 0;
    // Physical drives are numbered 0 .. DriveCount() - 1.
    virtual int DriveCount() const = 0;
    // The path text of physical drive n ("" when there is none).
    virtual std::string PhysicalDrivePath(int n) const = 0;
    // Opens a drive by its path text, read-only; null on failure with the
    // errno in *error (EACCES when permission is refused).
    virtual std::unique_ptr<RawDrive> OpenDrive(const std::string& path, int* error = nullptr) const = 0;
    std::unique_ptr<RawDrive> OpenPhysicalDrive(int n, int* error = nullptr) const {
        return OpenDrive(PhysicalDrivePath(n), error);
    }
};

// The system's drives: whole block devices from /sys/class/block, volumes
// from /proc/self/mountinfo. Drive paths are device nodes ("/dev/sdb").
class SystemRawDiskProvider : public RawDiskProvider {
public:
    // Folders to read from; tests point them at prepared copies.
    explicit SystemRawDiskProvider(std::string sysBlock = "/sys/class/block",
                                   std::string mountInfo = "/proc/self/mountinfo",
                                   std::string devFolder = "/dev");
    std::vector<VolumeInfo> ListVolumes() const override;
    int DriveCount() const override;
    std::string PhysicalDrivePath(int n) const override;
    std::unique_ptr<RawDrive> OpenDrive(const std::string& path, int* error = nullptr) const override;

    // Whole disks ("sda", "vda", "mmcblk0") in drive-number order.
    std::vector<std::string> WholeDisks() const;

private:
    std::string sysBlock_, mountInfo_, devFolder_;
};

// Image files standing for physical drives: drive n is the n-th image; a
// folder given with an image stands for the volume on it (where a DVR
// disk's index files lie).
class ImageRawDiskProvider : public RawDiskProvider {
public:
    struct Image {
        std::string imagePath;
        std::string volumeFolder;  // may be empty
        bool removable = true;
    };
    ImageRawDiskProvider() = default;
    explicit ImageRawDiskProvider(std::vector<Image> images) : images_(std::move(images)) {}
    void Add(Image image) { images_.push_back(std::move(image)); }

    std::vector<VolumeInfo> ListVolumes() const override;
    int DriveCount() const override { return int(images_.size()); }
    std::string PhysicalDrivePath(int n) const override;
    // Opens only paths of the provider's own images.
    std::unique_ptr<RawDrive> OpenDrive(const std::string& path, int* error = nullptr) const override;

private:
    std::vector<Image> images_;
};

// Opens any regular file read-only as a drive (used by the image provider
// and by tools that inspect one image).
std::unique_ptr<RawDrive> OpenImageDrive(const std::string& path, int* error = nullptr);

// The provider the player's disk sources use unless given another: the
// system's drives until SetRawDiskProvider replaces it. With QP_DISK_IMAGES
// set in the environment, copies of DVR disks in image files stand for the
// drives instead: "image[|volume folder]" entries separated by ';'.
std::shared_ptr<RawDiskProvider> CurrentRawDiskProvider();
// The images a QP_DISK_IMAGES text names (entries without an image left out).
std::vector<ImageRawDiskProvider::Image> ParseDiskImages(std::string_view text);
void SetRawDiskProvider(std::shared_ptr<RawDiskProvider> provider);

// One line of /proc/self/mountinfo reduced to what the volume list needs.
struct MountEntry {
    unsigned major = 0, minor = 0;
    std::string mountPoint;  // octal escapes decoded
};
std::vector<MountEntry> ParseMountInfo(std::string_view text);

}  // namespace platform
