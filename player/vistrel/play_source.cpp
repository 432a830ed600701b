#include "player/vistrel/play_source.h"

#include <climits>
#include <cstring>
#include <vector>

#include "media/gop_parser.h"
#include "player/rawdisk/raw_disk_backend.h"

namespace vistrel {

namespace {
constexpr uint32_t kDiskPollMs = 250;
}

PlaySource::PlaySource() {
    pair_.SetMessageSink([this](int code) { Raise(code); });
    SetDiskBackend(std::make_shared<player::RawDiskBackend>());
    live_.SetMessageSink([this](int code, int error, int checked) { Raise(code, error, checked); });
    history_.SetMessageSink([this](int code, int error, int checked) { Raise(code, error, checked); });
}

PlaySource::~PlaySource() {
    StopThreads();
    platform::CsLock l(cs_);
    pair_.Close();
    if (disk_ && diskOpen_) disk_->Close();
    diskOpen_ = false;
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
    if (player::RawDiskBackend* raw = RawBackend()) {
        raw->Hdd().SetMessageSink([this](int code) { Raise(code); });
        raw->Sd().SetMessageSink([this](int code) { Raise(code); });
    }
}

player::RawDiskBackend* PlaySource::RawBackend() {
    return dynamic_cast<player::RawDiskBackend*>(disk_.get());
}

player::RawRingSource* PlaySource::Disk() {
    const int t = type_;
    if ((t != SOURCE_HARD_DISK && t != SOURCE_SD_CARD) || !diskOpen_) return nullptr;
    player::RawDiskBackend* raw = RawBackend();
    return raw ? raw->Source() : nullptr;
}

netsrc::StreamEventFn PlaySource::StreamEventBridge() {
    return [this](int side, int code, int value, void* extra) {
        if (StreamEventProc proc = streamEvent_) proc(side, code, value, extra);
    };
}

// The program's connector takes the play parameters by value.
netsrc::ConnectorFn PlaySource::ConnectorBridge(ConnectorProc connector) {
    if (connector == nullptr) return nullptr;
    return [connector](const uint8_t* mac, const char* name, uint8_t purpose, netsrc::TcpProc proc,
                       int32_t* linkMode, int* transportError, int* errorCode,
                       const NetPlayParam& param) {
        int mode = linkMode ? int(*linkMode) : 0;
        const int handle = connector(mac, name, purpose, proc, &mode, transportError, errorCode, param);
        if (linkMode) *linkMode = int32_t(mode);
        return handle;
    };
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
        diskOpen_ = false;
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

PlaySource::LiveOpen PlaySource::OpenLive(const NetPlayParam& param, int linkMode, int runMode,
                                           const uint8_t* mac, const char* name, ConnectorProc connector) {
    platform::CsLock l(cs_);
    LiveOpen r;
    if (type_ != SOURCE_NONE) return r;
    r.accepted = true;
    type_ = SOURCE_LIVE;
    r.configured = live_.Configure(param, StreamEventBridge(), int32_t(linkMode), mac, name,
                                   ConnectorBridge(connector), int32_t(runMode)) == 0;
    if (r.configured) r.started = live_.Start() == 0;
    return r;
}

bool PlaySource::OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode,
                             int linkChoice, ConnectorProc connector) {
    platform::CsLock l(cs_);
    const int current = type_;
    if (current != SOURCE_NONE && current != SOURCE_HISTORY) return false;
    // A history source that is still linking or linked takes no second
    // open: it would be refused without a word, and no index would come.
    if (current == SOURCE_HISTORY && (history_.Busy() || history_.LinkHandle() >= 0)) return false;
    history_.Open(mac, name, address, int32_t(runMode), uint8_t(linkChoice), ConnectorBridge(connector),
                  StreamEventBridge());
    type_ = SOURCE_HISTORY;
    return true;
}

bool PlaySource::RestartLink() {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_HISTORY) return true;
    if (type_ != SOURCE_LIVE) return false;
    // A stopped play keeps its link: only a link that is down is made again.
    if (live_.Linked() && live_.LinkHandle() >= 0) return true;
    if (live_.Busy()) return true;
    return live_.Start() == 0;
}

int PlaySource::Download(int first, int last, const std::string& dvrPath, const std::string& inxPath,
                         int option, bool feedPlayback) {
    platform::CsLock l(cs_);
    if (type_ != SOURCE_HISTORY) return -1;
    return history_.Download(first, last, dvrPath, inxPath, uint8_t(option), feedPlayback ? 1 : 0);
}

int PlaySource::StopDownload() {
    platform::CsLock l(cs_);
    if (type_ != SOURCE_HISTORY) return -1;
    return history_.StopDownload();
}

void PlaySource::SetSendRequestInxHdMode(int mode) {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_HISTORY) history_.SetSendRequestInxHdMode(mode);
}

void PlaySource::ClearHistoryQueue() {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_HISTORY) history_.ClearQueue();
}

int PlaySource::ReadQueued(uint8_t* buffer, size_t& length) {
    platform::CsLock l(cs_);
    size_t got = 0;
    int r;
    switch (int(type_)) {
    case SOURCE_LIVE: r = live_.ReadGop(buffer, length, &got); break;
    case SOURCE_HISTORY: r = history_.ReadGop(buffer, length, &got); break;
    default: return READ_FAILED;
    }
    length = r == READ_OK ? got : 0;
    return r;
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
        result = live_.Close();
        break;
    case SOURCE_HISTORY:
        result = history_.Close();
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
    case SOURCE_LIVE: return live_.ChannelCount();
    case SOURCE_HISTORY: return history_.ChannelCount();
    default: return -1;
    }
}

int PlaySource::CarId(char out[16]) {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_RECORDING) return pair_.CarId(out);
    if (player::RawRingSource* d = Disk()) return d->CarId(out);
    return -1;
}

int PlaySource::SampleRate() {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_RECORDING) return pair_.SampleRate();
    if (player::RawRingSource* d = Disk()) return d->SampleRate();
    return -1;
}
int PlaySource::SampleBits() {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_RECORDING) return pair_.SampleBits();
    if (player::RawRingSource* d = Disk()) return d->SampleBits();
    return -1;
}

int PlaySource::Seek(uint64_t position) {
    platform::CsLock l(cs_);
    switch (int(type_)) {
    case SOURCE_RECORDING: return pair_.Seek(position);
    case SOURCE_HARD_DISK:
    case SOURCE_SD_CARD: {
        player::RawRingSource* d = Disk();
        if (d == nullptr || position > uint64_t(INT64_MAX)) {
            Raise(type_ == SOURCE_HARD_DISK ? PM_DISK_POSITION : PM_CARD_POSITION);
            return -1;
        }
        return d->SeekLinear(int64_t(position));  // raises 40053 / 40054 itself
    }
    case SOURCE_LIVE:
    case SOURCE_HISTORY: Raise(PM_SOURCE_SEEK_NETWORK); return -1;
    default: Raise(PM_SOURCE_SEEK_NOTHING_OPEN); return -1;
    }
}

int PlaySource::Read(ReadKind kind, int n, uint8_t* buffer, size_t& length) {
    platform::CsLock l(cs_);
    const int t = type_;
    if (t == SOURCE_RECORDING) {
        switch (kind) {
        case ReadKind::Next: return pair_.ReadNext(buffer, length);
        case ReadKind::Previous: return pair_.ReadPrevious(buffer, length);
        case ReadKind::SkipForward: return pair_.SkipForward(n, buffer, length);
        case ReadKind::SkipBackward: return pair_.SkipBackward(n, buffer, length);
        }
        return READ_FAILED;
    }
    if (t == SOURCE_HARD_DISK || t == SOURCE_SD_CARD) {
        player::RawRingSource* d = Disk();
        if (d == nullptr) return READ_NOT_OPEN;
        switch (kind) {
        case ReadKind::Next: return d->ReadNext(buffer, length);
        case ReadKind::Previous: return d->ReadPrevious(buffer, length);
        case ReadKind::SkipForward: return d->SkipForward(n, buffer, length);
        case ReadKind::SkipBackward: return d->SkipBackward(n, buffer, length);
        }
    }
    return READ_FAILED;
}

int64_t PlaySource::Tell() {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_RECORDING) return int64_t(pair_.Tell());
    if (player::RawRingSource* d = Disk()) return d->Tell();
    return -1;
}
int64_t PlaySource::TotalLength() {
    platform::CsLock l(cs_);
    if (type_ == SOURCE_RECORDING) return int64_t(pair_.TotalLength());
    if (player::RawRingSource* d = Disk()) return d->TotalLength();
    return -1;
}
int PlaySource::BeginTime() {
    platform::CsLock l(cs_);
    const int t = type_;
    if (t == SOURCE_RECORDING) return int(pair_.BeginTime());
    if (player::RawRingSource* d = Disk()) return int(d->BeginTime());
    return t == SOURCE_NONE || t == SOURCE_LIVE || t == SOURCE_HISTORY ? -1 : 0;
}
int PlaySource::EndTime() {
    platform::CsLock l(cs_);
    const int t = type_;
    if (t == SOURCE_RECORDING) return int(pair_.EndTime());
    if (player::RawRingSource* d = Disk()) return int(d->EndTime());
    return t == SOURCE_NONE || t == SOURCE_LIVE || t == SOURCE_HISTORY ? -1 : 0;
}

bool PlaySource::TimeIndexHead(TimeInxHd* out) {
    platform::CsLock l(cs_);
    if (out == nullptr) return false;
    if (type_ == SOURCE_RECORDING) return pair_.TimeIndexHead(out);
    player::RawRingSource* d = Disk();
    return d != nullptr && d->TimeIndexHead(out);
}
bool PlaySource::TimeIndexEntry(int n, TimeInxUnit* out) {
    platform::CsLock l(cs_);
    if (out == nullptr || n < 1) return false;
    if (type_ == SOURCE_RECORDING) return pair_.TimeIndexEntry(n, out);
    player::RawRingSource* d = Disk();
    return d != nullptr && d->TimeIndexEntry(n, out);
}
// The event and quick indexes exist on raw disks only.
bool PlaySource::EventIndexHead(EvtInxHd* out) {
    platform::CsLock l(cs_);
    player::RawRingSource* d = Disk();
    return out != nullptr && d != nullptr && d->EventIndexHead(out);
}
bool PlaySource::EventIndexEntry(int n, EvtInxUnit* out) {
    platform::CsLock l(cs_);
    player::RawRingSource* d = Disk();
    return out != nullptr && n >= 1 && d != nullptr && d->EventIndexEntry(n, out);
}
bool PlaySource::QuickIndexHead(QuickInxHd* out) {
    platform::CsLock l(cs_);
    player::RawRingSource* d = Disk();
    return out != nullptr && d != nullptr && d->QuickIndexHead(out);
}
bool PlaySource::QuickIndexEntry(int n, QuickInxUnit* out) {
    platform::CsLock l(cs_);
    player::RawRingSource* d = Disk();
    return out != nullptr && n >= 1 && d != nullptr && d->QuickIndexEntry(n, out);
}

void PlaySource::ExtractRecord::Stop() {
    if (pair) pair->StopExtract();
    if (disk) disk->StopExtract();
}

int PlaySource::StartExtract(uint64_t start, uint64_t end) {
    // The private record is a closed copy here; the extraction thread opens it.
    auto record = std::make_shared<ExtractRecord>();
    {
        platform::CsLock l(cs_);
        const int type = type_;
        if (type == SOURCE_RECORDING) {
            record->pair = std::make_unique<player::RecorderFileSrc>();
            record->dvr = pair_.DvrPath();
            record->inx = pair_.InxPath();
        } else if (type == SOURCE_HARD_DISK || type == SOURCE_SD_CARD) {
            player::RawDiskBackend* raw = RawBackend();
            if (raw == nullptr) return -1;
            if (type == SOURCE_HARD_DISK) {
                auto copy = std::make_unique<player::RecorderHddSrc>();
                copy->CopyFrom(raw->Hdd());
                record->disk = std::move(copy);
            } else {
                auto copy = std::make_unique<player::RecorderSdSrc>();
                copy->CopyFrom(raw->Sd());
                record->disk = std::move(copy);
            }
        } else {
            return -1;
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
    extracting_ = record;
    try {
        extractThread_ = std::thread([this, start, end, record] { ExtractBody(start, end, record); });
    } catch (...) {
        extracting_.reset();
        return -1;
    }
    return 0;
}

int PlaySource::StopExtract() {
    std::lock_guard<std::mutex> l(extractMutex_);
    if (extracting_) extracting_->Stop();
    extracting_.reset();
    return 0;
}

void PlaySource::ExtractBody(uint64_t start, uint64_t end, std::shared_ptr<ExtractRecord> record) {
    auto report = [this](int kind, int value, const void* data, int length, const void* info) {
        if (ExtractProc proc = extract_) proc(kind, value, data, length, info);
    };
    std::vector<uint8_t> copy;
    player::GopInfo info;
    std::memset(&info, 0, sizeof info);
    // Every GOP is parsed from a copy before it is handed on with its record.
    auto sink = [&](int kind, int value, const uint8_t* data, size_t len) {
        if (kind != EXTRACT_GOP) {
            report(kind, value, data, int(len), nullptr);
            return;
        }
        if (extract_.load() == nullptr) return;
        if (copy.empty()) copy.resize(player::kRawGopBufferSize);
        if (len > copy.size()) return;
        std::memcpy(copy.data(), data, len);
        player::ResetGopInfo(info);
        if (player::ParseGop(copy.data(), len, 0, true, info) >= 0)
            report(EXTRACT_GOP, value, data, int(len), &info);
    };
    int outcome;
    int r = -1;
    bool opened = false;
    if (record->pair) {
        opened = !record->dvr.empty() && record->pair->Open(record->dvr, record->inx) == 0;
        if (opened) r = record->pair->Extract(start, end, sink);
    } else if (record->disk) {
        auto* hdd = dynamic_cast<player::RecorderHddSrc*>(record->disk.get());
        auto* sd = dynamic_cast<player::RecorderSdSrc*>(record->disk.get());
        opened = (hdd ? hdd->Reopen() : sd ? sd->Reopen() : -1) == 0;
        if (opened) {
            r = start > uint64_t(INT64_MAX) || end > uint64_t(INT64_MAX)
                    ? -1
                    : record->disk->Extract(int64_t(start), int64_t(end), sink);
        }
    }
    if (!opened) {
        outcome = EXTRACT_OPEN_FAILED;
    } else {
        bool stopped = false;
        {
            std::lock_guard<std::mutex> l(extractMutex_);
            stopped = extracting_ != record;  // StopExtract forgot it
        }
        if (r != 0) outcome = EXTRACT_FAILED;
        else outcome = stopped ? EXTRACT_STOPPED : EXTRACT_DONE;
    }
    player::FreeGopInfo(info);
    if (record->pair) record->pair->Close();
    if (auto* hdd = dynamic_cast<player::RecorderHddSrc*>(record->disk.get())) hdd->Close();
    if (auto* sd = dynamic_cast<player::RecorderSdSrc*>(record->disk.get())) sd->Close();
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
        if (extracting_) extracting_->Stop();
        extracting_.reset();
        t = std::move(extractThread_);
    }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

}  // namespace vistrel
