/*
 * Finds a DVR disk in the background and answers the facade's calls from it once it has opened.
 * Open starts the scan thread, which polls the backend until a disk turns up, opens it, sets
 * diskOpen_ and starts the presence thread. From then on seeks, reads and index requests reach the
 * raw source through Disk or OnDisk; before that they fail or give a fallback value. Extraction
 * works on a separate copy of the source. The threads must be stopped before the disk is closed or
 * a new scan begins.
 */
#include "player/vistrel/disk_record.h"

#include <climits>

#include "player/rawdisk/raw_disk_backend.h"

namespace vistrel {

namespace {

constexpr uint32_t kDiskPollMs = 250;

// A closed copy of the open disk's record, opened again by the extraction
// thread.
template <class Disk>
class DiskExtract final : public ExtractRecord {
public:
    explicit DiskExtract(const Disk& open) { disk_.CopyFrom(open); }
    // Reopen works from the path that CopyFrom took over, so no new disk search is needed.
    bool Open() override { return disk_.Reopen() == 0; }
    int Extract(uint64_t start, uint64_t end, const player::ExtractSink& sink) override {
        // The source counts in signed offsets: a value above INT64_MAX would turn negative in the
        // casts below, so it is refused first.
        if (start > uint64_t(INT64_MAX) || end > uint64_t(INT64_MAX)) return -1;
        return disk_.Extract(int64_t(start), int64_t(end), sink);
    }
    void Stop() override { disk_.StopExtract(); }
    void Close() override { disk_.Close(); }

private:
    Disk disk_;
};

} // namespace

DiskRecord::DiskRecord(int kind, MessageFn raise) : SourceRecord(std::move(raise)), kind_(kind) {}

DiskRecord::~DiskRecord() {
    StopThreads();
}

void DiskRecord::SetBackend(std::shared_ptr<DiskBackend> backend) {
    disk_ = std::move(backend);
    if (player::RawDiskBackend* raw = RawBackend()) {
        // The source is picked by kind_ and not through Disk(), which gives null until a disk has
        // opened; messages raised during the opening are thus passed on too.
        player::RawRingSource& own = kind_ == SOURCE_HARD_DISK
                                         ? static_cast<player::RawRingSource&>(raw->Hdd())
                                         : static_cast<player::RawRingSource&>(raw->Sd());
        own.SetMessageSink([this](int code) { Raise(code); });
    }
}

player::RawDiskBackend* DiskRecord::RawBackend() {
    return dynamic_cast<player::RawDiskBackend*>(disk_.get());
}

player::RawRingSource* DiskRecord::Disk() {
    if (!diskOpen_) return nullptr;
    player::RawDiskBackend* raw = RawBackend();
    return raw ? raw->Source() : nullptr;
}

bool DiskRecord::Open(const std::string& /*path1*/, const std::string& /*path2*/) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier scan is
    // joined before scanThread_ is set again.
    StopThreads();
    diskOpen_ = false;
    // Set before the thread starts: DiskScanBody tests it first and would otherwise return at once
    // without looking for a disk.
    scanRun_ = true;
    try {
        // The thread gets its own shared_ptr, so a later SetBackend neither frees nor swaps the
        // backend under it.
        scanThread_ = std::thread([this, disk = disk_] { DiskScanBody(disk); });
    } catch (...) {
        scanRun_ = false;
        return false;
    }
    return true;
}

int DiskRecord::Close() {
    StopThreads();
    Release();
    return 0;
}

void DiskRecord::Release() {
    // Close and StopThreads are separate steps: Close() joins the threads first, so no presence
    // check runs on a disk being closed.
    if (disk_ && diskOpen_) disk_->Close();
    diskOpen_ = false;
}

void DiskRecord::StopThreads() {
    // The order matters. The scan thread may still set presenceRun_ and start presenceThread_
    // while it finishes, so it is joined first; clearing presenceRun_ earlier could be undone by
    // it, and the second join would then wait on a loop nobody stopped.
    scanRun_ = false;
    if (scanThread_.joinable()) scanThread_.join();
    presenceRun_ = false;
    if (presenceThread_.joinable()) presenceThread_.join();
}

void DiskRecord::DiskScanBody(std::shared_ptr<DiskBackend> disk) {
    Clock* clock = clock_ ? clock_ : &defaultClock_;
    while (scanRun_) {
        std::string path;
        if (!disk || !disk->Find(kind_, path)) {
            // A stop is noticed only after this sleep, so StopThreads can wait for about one poll
            // interval.
            clock->SleepMs(kDiskPollMs);
            continue;
        }
        // A found disk ends the scan whether it opens or not: a failed open is reported once as
        // DISK_FOUND_NOT_OPENED and is not tried again until the next Open.
        const bool opened = disk->Open(kind_, path);
        if (opened) {
            diskOpen_ = true;
            presenceRun_ = true;
            presenceThread_ = std::thread([this, disk] { DiskPresenceBody(disk); });
        }
        // The atomic is read once into a local, so the pointer tested is the pointer called even
        // if SetScanProc changes it meanwhile.
        if (DiskScanProc proc = scanProc_)
            proc(kind_, path.c_str(), opened ? DISK_OPENED : DISK_FOUND_NOT_OPENED);
        return;
    }
}

void DiskRecord::DiskPresenceBody(std::shared_ptr<DiskBackend> disk) {
    Clock* clock = clock_ ? clock_ : &defaultClock_;
    while (presenceRun_) {
        if (!disk || !disk->CheckPresent()) {
            // Removal is reported once, with no path, and the thread ends. diskOpen_ stays set, so
            // Release still closes the backend's disk.
            if (DiskScanProc proc = scanProc_) proc(kind_, nullptr, DISK_REMOVED);
            return;
        }
        clock->SleepMs(kDiskPollMs);
    }
}

int DiskRecord::ChannelCount() {
    return disk_ && diskOpen_ ? disk_->ChannelCount() : -1;
}

int DiskRecord::CarId(char out[16]) {
    return OnDisk(-1, [&](player::RawRingSource& d) { return d.CarId(out); });
}
int DiskRecord::SampleRate() {
    return OnDisk(-1, [](player::RawRingSource& d) { return d.SampleRate(); });
}
int DiskRecord::SampleBits() {
    return OnDisk(-1, [](player::RawRingSource& d) { return d.SampleBits(); });
}

int DiskRecord::Seek(uint64_t position) {
    player::RawRingSource* d = Disk();
    if (d == nullptr || position > uint64_t(INT64_MAX)) {
        Raise(kind_ == SOURCE_HARD_DISK ? PM_DISK_POSITION : PM_CARD_POSITION);
        return -1;
    }
    return d->SeekLinear(int64_t(position)); // raises 40053 / 40054 itself
}

int DiskRecord::Read(ReadKind kind, int n, uint8_t* buffer, size_t& length) {
    return OnDisk(int(READ_NOT_OPEN),
                  [&](player::RawRingSource& d) { return ReadFrom(d, kind, n, buffer, length); });
}

int64_t DiskRecord::Tell() {
    return OnDisk(int64_t(-1), [](player::RawRingSource& d) { return d.Tell(); });
}
int64_t DiskRecord::TotalLength() {
    return OnDisk(int64_t(-1), [](player::RawRingSource& d) { return d.TotalLength(); });
}
// Before the disk opened the times are 0 (a recording not read yet).
int DiskRecord::BeginTime() {
    return OnDisk(0, [](player::RawRingSource& d) { return int(d.BeginTime()); });
}
int DiskRecord::EndTime() {
    return OnDisk(0, [](player::RawRingSource& d) { return int(d.EndTime()); });
}

bool DiskRecord::TimeIndexHead(TimeInxHd* out) {
    return OnDisk(false, [&](player::RawRingSource& d) { return d.TimeIndexHead(out); });
}
bool DiskRecord::TimeIndexEntry(int n, TimeInxUnit* out) {
    return OnDisk(false, [&](player::RawRingSource& d) { return d.TimeIndexEntry(n, out); });
}
bool DiskRecord::EventIndexHead(EvtInxHd* out) {
    return OnDisk(false, [&](player::RawRingSource& d) { return d.EventIndexHead(out); });
}
bool DiskRecord::EventIndexEntry(int n, EvtInxUnit* out) {
    return OnDisk(false, [&](player::RawRingSource& d) { return d.EventIndexEntry(n, out); });
}
bool DiskRecord::QuickIndexHead(QuickInxHd* out) {
    return OnDisk(false, [&](player::RawRingSource& d) { return d.QuickIndexHead(out); });
}
bool DiskRecord::QuickIndexEntry(int n, QuickInxUnit* out) {
    return OnDisk(false, [&](player::RawRingSource& d) { return d.QuickIndexEntry(n, out); });
}

std::unique_ptr<ExtractRecord> DiskRecord::ExtractCopy() {
    player::RawDiskBackend* raw = RawBackend();
    if (raw == nullptr) return nullptr;
    // DiskExtract is built on the concrete source type, since CopyFrom and Reopen belong to each
    // source class; hence one branch per kind.
    if (kind_ == SOURCE_HARD_DISK) return std::make_unique<DiskExtract<player::RecorderHddSrc>>(raw->Hdd());
    return std::make_unique<DiskExtract<player::RecorderSdSrc>>(raw->Sd());
}

} // namespace vistrel
