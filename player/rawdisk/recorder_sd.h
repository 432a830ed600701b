// A DVR's SD card attached to the PC: no file system, a signature sector
// that names the card and gives a base offset B, three fixed index areas
// after B, and a ring of raw GOPs over the rest of the card. Physical
// positions are byte offsets from the start of the card.
#pragma once

#include <string>

#include "player/rawdisk/raw_ring.h"

namespace player {

constexpr uint64_t kSdSignatureOffset = 15872;  // 0x3E00
constexpr char kSdSignature[] = "SD RAW FORMAT";
constexpr size_t kSdBaseField = 144;            // u64 base offset in the signature sector
constexpr uint64_t kSdTimeArea = 0;             // offsets from the base
constexpr uint64_t kSdEventArea = 16777216;
constexpr uint64_t kSdQuickArea = 33554432;
constexpr uint64_t kSdDataArea = 167772160;
constexpr uint64_t kSdTimeAreaSize = 16777216;
constexpr uint64_t kSdEventAreaSize = 16777216;
constexpr uint64_t kSdQuickAreaSize = 134217728;

class RecorderSdSrc : public RawRingSource {
public:
    struct Layout {
        int64_t base = -1;        // B
        int64_t dataOffset = -1;  // B + 160 MiB
        int64_t dataLength = -1;  // card size - data offset
        int64_t areaOffset[3] = {-1, -1, -1};  // time, event, quick
        int64_t areaSize[3] = {0, 0, 0};
    };

    RecorderSdSrc() = default;
    ~RecorderSdSrc() override { Close(); }

    // Card layout from the base offset and the card size (geometry size);
    // false when they do not make a card.
    bool SetLayout(uint64_t base, uint64_t cardSize);
    const Layout& CardLayout() const { return layout_; }
    const std::string& DrivePath() const { return path_; }

    // -1 refused (open already, no card found, empty path) or failed; 0
    // opened, also with an empty recording when the time index cannot be
    // read.
    int Open(const std::string& drive);
    // Forgets the oldest-entry override and opens again from the stored
    // path; -1 when open already or the path is empty.
    int Reopen();
    void CopyFrom(const RecorderSdSrc& other);
    int Close();

protected:
    bool ReadIndex(IndexKind kind, uint64_t off, void* buffer, size_t n) const override;
    int SeekMessage() const override { return kMsgSdSeekFailed; }

private:
    std::string path_;
    Layout layout_;
    std::shared_ptr<platform::RawDrive> drive_;
};

// Looks at every physical drive of record's provider for the signature
// sector; the first card found gives the path and the record's layout.
// Drives that cannot be opened are passed over (their errno stays in
// record.LastOpenError()).
bool FindSdCard(std::string& drivePath, RecorderSdSrc& record);

}  // namespace player
