/*
 * Routes the calls of the player's disk facade to the hard-disk or the SD-card source. Find
 * locates a medium, Open makes its source the current one by setting kind_, and the later calls go
 * through Source until Close resets it.
 */
#include "player/rawdisk/raw_disk_backend.h"

namespace player {

RawDiskBackend::RawDiskBackend(std::shared_ptr<platform::RawDiskProvider> provider) {
    hdd_.SetProvider(provider);
    sd_.SetProvider(std::move(provider));
}

bool RawDiskBackend::Find(int kind, std::string& path) {
    if (kind == kHardDisk) {
        if (!FindDvrDisk(paths_, hdd_)) return false;
        path = paths_.drive;
        return true;
    }
    return kind == kSdCard && FindSdCard(path, sd_);
}

bool RawDiskBackend::Open(int kind, const std::string& path) {
    int r = -1;
    // A hard disk opens just by the path Find stored, because the source needs the whole of
    // paths_.
    if (kind == kHardDisk && path == paths_.drive) r = hdd_.Open(paths_);
    else if (kind == kSdCard) r = sd_.Open(path);
    kind_ = r == 0 ? kind : 0;
    return r == 0;
}

RawRingSource* RawDiskBackend::Source() {
    if (kind_ == kHardDisk) return &hdd_;
    if (kind_ == kSdCard) return &sd_;
    return nullptr;
}

bool RawDiskBackend::CheckPresent() {
    RawRingSource* s = Source();
    return s != nullptr && s->IsPresent();
}

void RawDiskBackend::Close() {
    hdd_.Close();
    sd_.Close();
    kind_ = 0;
}

int RawDiskBackend::ChannelCount() {
    RawRingSource* s = Source();
    return s ? s->ChannelCount() : -1;
}

}  // namespace player
