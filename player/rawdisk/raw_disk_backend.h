// The raw disk sources behind the player's source facade: finds, opens and
// watches a DVR hard disk (kind 1) or SD card (kind 2), and hands the open
// source to the facade for reads, seeks, index requests and extraction.
#pragma once

#include <mutex>
#include <string>

#include "player/rawdisk/recorder_hdd.h"
#include "player/rawdisk/recorder_sd.h"
#include "player/vistrel/disk_record.h"

namespace player {

class RawDiskBackend : public vistrel::DiskBackend {
public:
    static constexpr int kHardDisk = 1;
    static constexpr int kSdCard = 2;

    RawDiskBackend() = default;
    // All sources use this provider (image files in place of drives).
    explicit RawDiskBackend(std::shared_ptr<platform::RawDiskProvider> provider);

    bool Find(int kind, std::string& path) override;
    bool Open(int kind, const std::string& path) override;
    bool CheckPresent() override;
    void Close() override;
    int ChannelCount() override;

    // The open source (null when none); calls on it run under the facade's
    // lock. Hdd()/Sd() give the records to copy for an extraction.
    RawRingSource* Source();
    RecorderHddSrc& Hdd() { return hdd_; }
    RecorderSdSrc& Sd() { return sd_; }
    int Kind() const { return kind_; }

private:
    RecorderHddSrc hdd_;
    RecorderSdSrc sd_;
    DvrDiskPaths paths_;
    int kind_ = 0;  // kind of the open source, 0 none
};

}  // namespace player
