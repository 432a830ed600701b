#include "player/vistrel/play_source.h"

#include <cstring>
#include <vector>

#include "player/gop_parser.h"

namespace vistrel {

namespace {
constexpr uint32_t kDiskPollMs = 250;
}

PlaySource::PlaySource() {
    pair_.SetMessageSink([this](int code) { Raise(code); });
}

PlaySource::~PlaySource() {
    StopThreads();
    platform::CsLock l(cs_);
    pair_.Close();
}

void PlaySource::SetCallbacks(DiskScanProc diskScan, StreamEventProc streamEvent, ExtractProc extract) {
    diskScan_ = diskScan;
    streamEvent_ = streamEvent;
    extract_ = extract;
}

void PlaySource::SetMessageSink(MessageFn fn) {
    platform::CsLock l(cs_);
    message_ = std::move(fn);
}

void PlaySource::SetDiskBackend(std::shared_ptr<DiskBackend> backend) {
    platform::CsLock l(cs_);
    disk_ = std::move(backend);
}

void PlaySource::Raise(int code, int error, int checked) {
    if (message_) message_(code, error, checked);
}

int PlaySource::Type() { return type_; }
bool PlaySource::IsNetwork() {
    const int t = type_;
    return t == SOURCE_LIVE || t == SOURCE_HISTORY;
}

bool PlaySource::Open(int type, const std::string& path1, const std::string& path2) {
    platform::CsLock l(cs_);
    const int current = type_;
    if (current != SOURCE_NONE && current != SOURCE_HISTORY) return false;
    if (type == SOURCE_RECORDING) {
        if (pair_.Open(path1, path2) != 0) return false;
        type_ = SOURCE_RECORDING;
        return true;
    }
    if (type == SOURCE_HARD_DISK || type == SOURCE_SD_CARD) {
        StopDiskThreads();
        type_ = type;
        scanRun_ = true;
        try {
            scanThread_ = std::thread([this, type] { DiskScanBody(type); });
        } catch (...) {
            scanRun_ = false;
            type_ = SOURCE_NONE;
            return false;
        }
        return true;
    }
    return false;
}

int PlaySource::Close() {
    platform::CsLock l(cs_);
    const int type = type_;
    int result = -1;
    switch (type) {
    case SOURCE_NONE:
        Raise(PM_CLOSE_NOTHING_OPEN);
        return -1;
    case SOURCE_RECORDING:
        result = pair_.Close();
        break;
    case SOURCE_HARD_DISK:
    case SOURCE_SD_CARD:
        StopDiskThreads();
        if (disk_ && diskOpen_) disk_->Close();
        diskOpen_ = false;
        result = 0;
        break;
    case SOURCE_LIVE:
        result = 3;
        break;
    case SOURCE_HISTORY:
        result = 4;
        break;
    default:
        Raise(PM_CLOSE_UNKNOWN_TYPE);
        result = -1;
        break;
    }
    type_ = SOURCE_NONE;
    return result;
}

void PlaySource::StopDiskThreads() {
    scanRun_ = false;
    if (scanThread_.joinable()) scanThread_.join();
    presenceRun_ = false;
    if (presenceThread_.joinable()) presenceThread_.join();
}

void PlaySource::DiskScanBody(int kind) {
    Clock* clock = clock_ ? clock_ : &defaultClock_;
    std::shared_ptr<DiskBackend> disk;
    {
        platform::CsLock l(cs_);
        disk = disk_;
    }
    while (scanRun_) {
        std::string path;
        if (!disk || !disk->Find(kind, path)) {
            clock->SleepMs(kDiskPollMs);
            continue;
        }
        const bool opened = disk->Open(kind, path);
        if (opened) {
            diskOpen_ = true;
            presenceRun_ = true;
            presenceThread_ = std::thread([this, kind] { DiskPresenceBody(kind); });
        }
        if (DiskScanProc proc = diskScan_) proc(kind, path.c_str(), opened ? DISK_OPENED : DISK_FOUND_NOT_OPENED);
        return;
    }
}

void PlaySource::DiskPresenceBody(int kind) {
    Clock* clock = clock_ ? clock_ : &defaultClock_;
    std::shared_ptr<DiskBackend> disk = disk_;
    while (presenceRun_) {
        if (!disk || !disk->CheckPresent()) {
            if (DiskScanProc proc = diskScan_) proc(kind, nullptr, DISK_REMOVED);
            return;
        }
        clock->SleepMs(kDiskPollMs);
    }
}

int PlaySource::ChannelCount() {
    platform::CsLock l(cs_);
    switch (int(type_)) {
    case SOURCE_RECORDING: return pair_.ChannelCapacity();
    case SOURCE_HARD_DISK:
    case SOURCE_SD_CARD: return disk_ && diskOpen_ ? disk_->ChannelCount() : -1;
    default: return -1;
    }
}

int PlaySource::CarId(char out[16]) {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_RECORDING) return pair_.CarId(out);
    return -1;
}

int PlaySource::SampleRate() {
    platform::CsLock l(cs_);
    return type_ == SOURCE_RECORDING ? pair_.SampleRate() : -1;
}
int PlaySource::SampleBits() {
    platform::CsLock l(cs_);
    return type_ == SOURCE_RECORDING ? pair_.SampleBits() : -1;
}

int PlaySource::Seek(uint64_t position) {
    platform::CsLock l(cs_);
    switch (int(type_)) {
    case SOURCE_RECORDING: return pair_.Seek(position);
    case SOURCE_HARD_DISK: Raise(PM_DISK_POSITION); return -1;
    case SOURCE_SD_CARD: Raise(PM_CARD_POSITION); return -1;
    case SOURCE_LIVE:
    case SOURCE_HISTORY: Raise(PM_SOURCE_SEEK_NETWORK); return -1;
    default: Raise(PM_SOURCE_SEEK_NOTHING_OPEN); return -1;
    }
}

int PlaySource::Read(ReadKind kind, int n, uint8_t* buffer, size_t& length) {
    platform::CsLock l(cs_);
    if (type_ != SOURCE_RECORDING) return READ_FAILED;
    switch (kind) {
    case ReadKind::Next: return pair_.ReadNext(buffer, length);
    case ReadKind::Previous: return pair_.ReadPrevious(buffer, length);
    case ReadKind::SkipForward: return pair_.SkipForward(n, buffer, length);
    case ReadKind::SkipBackward: return pair_.SkipBackward(n, buffer, length);
    }
    return READ_FAILED;
}

int64_t PlaySource::Tell() {
    platform::CsLock l(cs_);
    return type_ == SOURCE_RECORDING ? int64_t(pair_.Tell()) : -1;
}
int64_t PlaySource::TotalLength() {
    platform::CsLock l(cs_);
    return type_ == SOURCE_RECORDING ? int64_t(pair_.TotalLength()) : -1;
}
int PlaySource::BeginTime() {
    platform::CsLock l(cs_);
    const int t = type_;
    if (t == SOURCE_RECORDING) return int(pair_.BeginTime());
    return t == SOURCE_NONE || t == SOURCE_LIVE || t == SOURCE_HISTORY ? -1 : 0;
}
int PlaySource::EndTime() {
    platform::CsLock l(cs_);
    const int t = type_;
    if (t == SOURCE_RECORDING) return int(pair_.EndTime());
    return t == SOURCE_NONE || t == SOURCE_LIVE || t == SOURCE_HISTORY ? -1 : 0;
}

bool PlaySource::TimeIndexHead(TimeInxHd* out) {
    platform::CsLock l(cs_);
    if (out == nullptr || type_ != SOURCE_RECORDING) return false;
    player::TimeInxHd head{};
    if (!pair_.TimeIndexHead(&head)) return false;
    *out = TimeInxHd{head.Magic, head.FirstEntry, head.LastEntry, head.Reserved};
    return true;
}
bool PlaySource::TimeIndexEntry(int n, TimeInxUnit* out) {
    platform::CsLock l(cs_);
    if (out == nullptr || n < 1 || type_ != SOURCE_RECORDING) return false;
    player::TimeInxUnit e{};
    if (!pair_.TimeIndexEntry(n, &e)) return false;
    *out = TimeInxUnit{e.GopTime, e.Zero, e.Offset};
    return true;
}
// The event and quick indexes exist on raw disks only.
bool PlaySource::EventIndexHead(EvtInxHd*) { return false; }
bool PlaySource::EventIndexEntry(int, EvtInxUnit*) { return false; }
bool PlaySource::QuickIndexHead(QuickInxHd*) { return false; }
bool PlaySource::QuickIndexEntry(int, QuickInxUnit*) { return false; }

int PlaySource::StartExtract(uint64_t start, uint64_t end) {
    std::string dvr, inx;
    {
        platform::CsLock l(cs_);
        const int type = type_;
        if (type != SOURCE_RECORDING && type != SOURCE_HARD_DISK && type != SOURCE_SD_CARD) return -1;
        if (type == SOURCE_RECORDING) {
            dvr = pair_.DvrPath();
            inx = pair_.InxPath();
        }
    }
    std::lock_guard<std::mutex> starting(extractStartMutex_);
    std::thread previous;
    {
        std::lock_guard<std::mutex> l(extractMutex_);
        if (extracting_) return -1;  // one extraction at a time
        previous = std::move(extractThread_);
    }
    // An extraction that finished or was stopped is at most finishing its
    // last report; a call from inside that report leaves it to end alone.
    if (previous.joinable()) {
        if (previous.get_id() == std::this_thread::get_id()) previous.detach();
        else previous.join();
    }
    std::lock_guard<std::mutex> l(extractMutex_);
    auto record = std::make_shared<player::RecorderFileSrc>();
    extracting_ = record;
    try {
        extractThread_ = std::thread([this, dvr, inx, start, end, record] {
            ExtractBody(dvr, inx, start, end, record);
        });
    } catch (...) {
        extracting_.reset();
        return -1;
    }
    return 0;
}

int PlaySource::StopExtract() {
    std::lock_guard<std::mutex> l(extractMutex_);
    if (extracting_) extracting_->StopExtract();
    extracting_.reset();
    return 0;
}

void PlaySource::ExtractBody(std::string dvr, std::string inx, uint64_t start, uint64_t end,
                             std::shared_ptr<player::RecorderFileSrc> record) {
    auto report = [this](int kind, int value, const void* data, int length, const void* info) {
        if (ExtractProc proc = extract_) proc(kind, value, data, length, info);
    };
    int outcome;
    if (dvr.empty() || record->Open(dvr, inx) != 0) {
        outcome = EXTRACT_OPEN_FAILED;
    } else {
        std::vector<uint8_t> copy(player::kRawGopBufferSize);
        player::GopInfo info;
        std::memset(&info, 0, sizeof info);
        bool stopped = false;
        const int r = record->Extract(start, end, [&](int kind, int value, const uint8_t* data, size_t len) {
            if (kind != EXTRACT_GOP) {
                report(kind, value, data, int(len), nullptr);
                return;
            }
            if (extract_.load() == nullptr || len > copy.size()) return;
            std::memcpy(copy.data(), data, len);
            player::ResetGopInfo(info);
            if (player::ParseGop(copy.data(), len, 0, true, info) >= 0)
                report(EXTRACT_GOP, value, data, int(len), &info);
        });
        player::FreeGopInfo(info);
        {
            std::lock_guard<std::mutex> l(extractMutex_);
            stopped = extracting_ != record;  // StopExtract forgot it
        }
        if (r != 0) outcome = EXTRACT_FAILED;
        else outcome = stopped ? EXTRACT_STOPPED : EXTRACT_DONE;
        record->Close();
    }
    {
        std::lock_guard<std::mutex> l(extractMutex_);
        if (extracting_ == record) extracting_.reset();
    }
    report(outcome, 0, nullptr, 0, nullptr);
}

void PlaySource::StopThreads() {
    {
        platform::CsLock l(cs_);
        StopDiskThreads();
    }
    std::lock_guard<std::mutex> starting(extractStartMutex_);
    std::thread t;
    {
        std::lock_guard<std::mutex> l(extractMutex_);
        if (extracting_) extracting_->StopExtract();
        extracting_.reset();
        t = std::move(extractThread_);
    }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

}  // namespace vistrel
