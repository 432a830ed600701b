/*
 * Finds a DVR's SD card and opens its ring on the raw device. FindSdCard looks for the signature
 * on each drive and has SetLayout turn the base field and card size into offsets. Open needs that
 * layout and passes the data area to OpenRing. The inherited code then reads the indexes through
 * ReadIndex, which takes them from the card itself instead of from files.
 */
#include "player/rawdisk/recorder_sd.h"

#include <cstring>

namespace player {

// The limit on base is tested before base + kSdDataArea is formed, so the sum stays within
// int64_t. Requiring it below cardSize leaves at least one data byte. A refused layout leaves
// layout_ as it was.
bool RecorderSdSrc::SetLayout(uint64_t base, uint64_t cardSize) {
    if (base == 0 || base % kDvrBlock != 0 || base > uint64_t(INT64_MAX) - kSdDataArea ||
        base + kSdDataArea >= cardSize || cardSize > uint64_t(INT64_MAX))
        return false;
    Layout l;
    l.base = int64_t(base);
    l.dataOffset = int64_t(base + kSdDataArea);
    l.dataLength = int64_t(cardSize) - l.dataOffset;
    l.areaOffset[0] = int64_t(base + kSdTimeArea);
    l.areaOffset[1] = int64_t(base + kSdEventArea);
    l.areaOffset[2] = int64_t(base + kSdQuickArea);
    l.areaSize[0] = int64_t(kSdTimeAreaSize);
    l.areaSize[1] = int64_t(kSdEventAreaSize);
    l.areaSize[2] = int64_t(kSdQuickAreaSize);
    layout_ = l;
    return true;
}

int RecorderSdSrc::Open(const std::string& drive) {
    if (IsOpen() || drive.empty() || layout_.dataOffset < 0 || layout_.dataLength <= 0 || !Provider())
        return -1;
    int error = 0;
    std::shared_ptr<platform::RawDrive> disk = Provider()->OpenDrive(drive, &error);
    SetOpenError(error);
    if (!disk) return -1;
    // The card must still be as large as its layout says.
    if (uint64_t(layout_.dataOffset + layout_.dataLength) > disk->Size()) return -1;
    path_ = drive;
    // Set before OpenRing, because the ring reads its time index through ReadIndex, which fails
    // without drive_.
    drive_ = disk;

    Area area;
    // Positions count from the start of the card, so low and wrapStart are dataOffset, not 0.
    area.driveBase = 0;
    area.low = layout_.dataOffset;
    area.high = layout_.dataOffset + layout_.dataLength;
    area.ringEnd = area.high;
    area.wrapStart = layout_.dataOffset;
    return OpenRing(std::move(disk), area);
}

int RecorderSdSrc::Reopen() {
    if (IsOpen() || path_.empty()) return -1;
    const std::string p = path_;
    return Open(p);  // the open starts without an override
}

void RecorderSdSrc::CopyFrom(const RecorderSdSrc& other) {
    Close();
    path_ = other.path_;
    layout_ = other.layout_;
    SetProvider(other.Provider());
}

int RecorderSdSrc::Close() {
    CloseRing();
    drive_.reset();
    path_.clear();
    layout_ = Layout{};
    return 0;
}

// The card is read in whole sectors: the record is cut from the sector(s)
// of its area that hold it.
bool RecorderSdSrc::ReadIndex(IndexKind kind, uint64_t off, void* buffer, size_t n) const {
    const int k = int(kind);
    if (!drive_ || layout_.areaOffset[k] < 0 || n == 0 || n > 2 * kDvrBlock ||
        off > uint64_t(layout_.areaSize[k]) || n > uint64_t(layout_.areaSize[k]) - off)
        return false;
    // For off 500 and n 40, first is 0 and end is 1024, so two sectors are read and the copy
    // starts at byte 500. The largest case, 1024 bytes from offset 511, ends at 1535 and needs
    // three sectors, the full buffer.
    const uint64_t first = off / kDvrBlock * kDvrBlock;
    const uint64_t end = RoundUp512(off + n);
    uint8_t sectors[3 * kDvrBlock];
    if (end - first > sizeof sectors) return false;
    if (!drive_->ReadAt(uint64_t(layout_.areaOffset[k]) + first, sectors, size_t(end - first))) return false;
    std::memcpy(buffer, sectors + (off - first), n);
    return true;
}

bool FindSdCard(std::string& drivePath, RecorderSdSrc& record) {
    const auto provider = record.Provider();
    if (!provider) return false;
    const int count = provider->DriveCount();
    for (int n = 0; n < count; ++n) {
        const std::string path = provider->PhysicalDrivePath(n);
        int error = 0;
        auto drive = provider->OpenDrive(path, &error);
        if (!drive) {
            // Kept although the search goes on, so a caller that gets false can tell a drive that
            // would not open from an absent card.
            record.SetOpenError(error);
            continue;
        }
        uint8_t sector[kDvrBlock];
        if (!drive->ReadAt(kSdSignatureOffset, sector, sizeof sector)) continue;
        if (std::memcmp(sector, kSdSignature, sizeof kSdSignature) != 0) continue;
        const uint64_t cardSize = drive->Geometry().Size();
        if (cardSize == 0 || !record.SetLayout(ReadLe64(sector + kSdBaseField), cardSize)) continue;
        drivePath = path;
        return true;
    }
    return false;
}

}  // namespace player
