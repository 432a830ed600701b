// A DVR's hard disk attached to the PC: a partition with a file system
// whose root holds the index files "timeindex", "eventindex" and
// "quickindex", and a second partition that the DVR fills with raw GOPs
// as a ring. Physical positions count from the start of that partition.
#pragma once

#include <string>

#include "player/rawdisk/raw_ring.h"

namespace player {

// The ring of a wrapped disk ends this far before the end of its partition.
constexpr int64_t kHddRingReserve = 10485760;

struct DvrDiskPaths {
    std::string drive;       // path text of the physical drive
    std::string timeIndex;   // <volume root>/timeindex
    std::string eventIndex;  // <volume root>/eventindex
    std::string quickIndex;  // <volume root>/quickindex
};

class RecorderHddSrc : public RawRingSource {
public:
    RecorderHddSrc() = default;
    ~RecorderHddSrc() override { Close(); }

    // Where the recording partition lies on the drive (set by FindDvrDisk).
    void SetPartition(int64_t offset, int64_t length);
    int64_t PartitionOffset() const { return partOffset_; }
    int64_t PartitionLength() const { return partLength_; }
    const DvrDiskPaths& Paths() const { return paths_; }

    // -1 refused (open already, no partition, an empty path) or failed
    // (the drive or an index file cannot be opened); 0 opened, also with
    // an empty recording when the time index cannot be read.
    int Open(const std::string& drive, const std::string& timeIndex, const std::string& eventIndex,
             const std::string& quickIndex);
    int Open(const DvrDiskPaths& paths) {
        return Open(paths.drive, paths.timeIndex, paths.eventIndex, paths.quickIndex);
    }
    // Opens again from the stored paths; -1 when open already or a path is
    // empty.
    int Reopen();
    // Makes this a closed copy of other: its paths, partition and provider.
    void CopyFrom(const RecorderHddSrc& other);
    // Closes the drive and the index files, forgets partition and paths.
    int Close();

protected:
    bool ReadIndex(IndexKind kind, uint64_t off, void* buffer, size_t n) const override;
    int SeekMessage() const override { return kMsgHddSeekFailed; }
    void CloseIndexes() override;

private:
    DvrDiskPaths paths_;
    int64_t partOffset_ = -1;
    int64_t partLength_ = -1;
    int index_[3] = {-1, -1, -1};
};

// Looks through the mounted volumes of record's provider for the one whose
// root holds "timeindex"; the drive under it must carry more than one
// partition, the second being the recording partition. Fills paths and
// the record's partition; false when no DVR disk is attached.
bool FindDvrDisk(DvrDiskPaths& paths, RecorderHddSrc& record);

}  // namespace player
