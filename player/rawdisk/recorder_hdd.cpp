/*
 * Finds a DVR disk and opens its recording partition together with three index files. FindDvrDisk
 * comes first: it fills the paths and calls SetPartition, without which Open refuses. Open then
 * describes the partition to OpenRing in an Area, and the inherited ring code reads index bytes
 * back through ReadIndex. Close forgets paths and partition, so another Open needs SetPartition
 * again.
 */
#include "player/rawdisk/recorder_hdd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"

namespace player {
namespace {

std::string JoinRoot(const std::string& root, const char* name) {
    if (!root.empty() && root.back() == '/') return root + name;
    return root + "/" + name;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void RecorderHddSrc::SetPartition(int64_t offset, int64_t length) {
    partOffset_ = offset;
    partLength_ = length;
}

int RecorderHddSrc::Open(const std::string& drive, const std::string& timeIndex,
                         const std::string& eventIndex, const std::string& quickIndex) {
    if (IsOpen() || partOffset_ < 0 || partLength_ <= 0 || drive.empty() || timeIndex.empty() ||
        eventIndex.empty() || quickIndex.empty())
        return -1;
    if (!Provider()) return -1;
    int error = 0;
    std::shared_ptr<platform::RawDrive> disk = Provider()->OpenDrive(drive, &error);
    SetOpenError(error);
    if (!disk) return -1;
    // The partition must lie on the drive as it is now.
    if (uint64_t(partOffset_) > disk->Size() || uint64_t(partLength_) > disk->Size() - uint64_t(partOffset_))
        return -1;
    const std::string* files[3] = {&timeIndex, &eventIndex, &quickIndex};
    // The slots follow the order of IndexKind, because ReadIndex uses the kind as the subscript.
    for (int i = 0; i < 3; ++i) {
        index_[i] = ::open(files[i]->c_str(), O_RDONLY | O_CLOEXEC);
        if (index_[i] < 0) {
            // errno is saved first, since the close calls in CloseIndexes may overwrite it.
            SetOpenError(errno);
            CloseIndexes();
            return -1;
        }
    }
    paths_ = DvrDiskPaths{drive, timeIndex, eventIndex, quickIndex};

    Area area;
    area.driveBase = partOffset_;
    area.low = 0;
    area.high = partLength_;
    // With a partition of 100,000,000 bytes the ring ends at 89,514,240, while high stays at
    // 100,000,000. A partition no larger than the reserve is used whole, which keeps ringEnd above
    // zero.
    area.ringEnd = partLength_ > kHddRingReserve ? partLength_ - kHddRingReserve : partLength_;
    area.wrapStart = 0;
    return OpenRing(std::move(disk), area);
}

int RecorderHddSrc::Reopen() {
    if (IsOpen()) return -1;
    const DvrDiskPaths p = paths_;
    return Open(p);
}

void RecorderHddSrc::CopyFrom(const RecorderHddSrc& other) {
    // Close wipes paths and partition, so it has to run before they are copied.
    Close();
    paths_ = other.paths_;
    partOffset_ = other.partOffset_;
    partLength_ = other.partLength_;
    SetProvider(other.Provider());
}

int RecorderHddSrc::Close() {
    CloseRing();
    CloseIndexes();
    partOffset_ = partLength_ = -1;
    paths_ = DvrDiskPaths{};
    return 0;
}

void RecorderHddSrc::CloseIndexes() {
    for (int& fd : index_) {
        if (fd >= 0) ::close(fd);
        // -1 marks the slot as closed, so a second call cannot close a descriptor number that has
        // since been reused.
        fd = -1;
    }
}

bool RecorderHddSrc::ReadIndex(IndexKind kind, uint64_t off, void* buffer, size_t n) const {
    const int fd = index_[int(kind)];
    return fd >= 0 && platform::ReadAllAt(fd, off, buffer, n);
}

bool FindDvrDisk(DvrDiskPaths& paths, RecorderHddSrc& record) {
    const auto provider = record.Provider();
    if (!provider) return false;
    for (const platform::VolumeInfo& volume : provider->ListVolumes()) {
        if (volume.driveNumber < 0) continue;
        const std::string timeIndex = JoinRoot(volume.rootPath, "timeindex");
        if (!IsRegularFile(timeIndex)) continue;

        const std::string drivePath = provider->PhysicalDrivePath(volume.driveNumber);
        auto drive = provider->OpenDrive(drivePath);
        std::vector<platform::PartitionInfo> layout;
        // The first volume with a timeindex file decides: a failure from here on ends the search
        // instead of trying the next volume.
        if (!drive || !platform::ReadDriveLayout(*drive, layout) || layout.size() < 2) return false;
        const platform::PartitionInfo& rec = layout[1];
        // Both values must fit int64_t before the casts below; paths and record stay untouched
        // until these checks have passed.
        if (!platform::EntryFits(rec, drive->Size()) || rec.offset > uint64_t(INT64_MAX) ||
            rec.length > uint64_t(INT64_MAX))
            return false;
        record.SetPartition(int64_t(rec.offset), int64_t(rec.length));
        paths.drive = drivePath;
        paths.timeIndex = timeIndex;
        paths.eventIndex = JoinRoot(volume.rootPath, "eventindex");
        paths.quickIndex = JoinRoot(volume.rootPath, "quickindex");
        return true;
    }
    return false;
}

}  // namespace player
