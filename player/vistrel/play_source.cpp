/*
 * Routes calls to whichever record current_ points at, holding cs_ so that an open or a close
 * cannot cut in halfway through a read. Opening looks a record up by type and moves current_ to
 * it; closing moves it back to none_, so there is a record to ask even when nothing is open.
 * Extraction runs beside playback: StartExtract takes a private copy of the open record and gives
 * it to a thread that works without cs_. That thread and StopExtract meet at extracting_, which
 * tells whether the extraction is still wanted.
 */
#include "player/vistrel/play_source.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "media/gop_parser.h"
#include "player/rawdisk/raw_disk_backend.h"

namespace vistrel {

PlaySource::PlaySource() {
    SetDiskBackend(std::make_shared<player::RawDiskBackend>());
}

PlaySource::~PlaySource() {
    // Threads end before the records are released, and before cs_ is taken here: the extraction
    // thread is joined, and a callback it is still in may need that lock.
    StopThreads();
    platform::CsLock l(cs_);
    pair_.Release();
    hdd_.Release();
    sd_.Release();
}

// Only the disk records get the clock. The bare pointer carries no ownership, so the caller keeps
// the clock alive.
void PlaySource::SetClock(Clock* clock) {
    hdd_.SetClock(clock);
    sd_.SetClock(clock);
}

void PlaySource::SetCallbacks(DiskScanProc diskScan, StreamEventProc streamEvent, ExtractProc extract) {
    hdd_.SetScanProc(diskScan);
    sd_.SetScanProc(diskScan);
    // Null is allowed and drops the events or reports concerned. A new callback counts from the
    // next event, because it is looked up at the moment of the call.
    streamEvent_ = streamEvent;
    extract_ = extract;
}

void PlaySource::SetMessageSink(MessageFn fn) {
    platform::CsLock l(cs_);
    message_ = std::move(fn);
}

void PlaySource::SetDiskBackend(std::shared_ptr<DiskBackend> backend) {
    platform::CsLock l(cs_);
    // Copied for the first record and moved into the second, so both disk types work on the same
    // backend object.
    hdd_.SetBackend(backend);
    sd_.SetBackend(std::move(backend));
}

SourceRecord* PlaySource::Record(int type) {
    // By source type, from SOURCE_NONE on.
    SourceRecord* const table[] = {&none_, &pair_, &hdd_, &sd_, &live_, &history_};
    // The pair is type 0 and stands one place after none_, so type 3 gives index 4, the live
    // record. A type outside the table gives null, which callers must test.
    const int i = type - SOURCE_NONE;
    return i >= 0 && i < int(std::size(table)) ? table[i] : nullptr;
}

netsrc::StreamEventFn PlaySource::StreamEventBridge() {
    return [this](int side, int code, int value, void* extra) {
        // Loaded once into a local, so a callback cleared between the test and the call is not
        // called as null.
        if (StreamEventProc proc = streamEvent_) proc(side, code, value, extra);
    };
}

// The program's connector takes the play parameters by value.
netsrc::ConnectorFn PlaySource::ConnectorBridge(ConnectorProc connector) {
    // A null connector becomes an empty function, not a wrapper that would call null.
    if (connector == nullptr) return nullptr;
    return [connector](const uint8_t* mac, const char* name, uint8_t purpose, netsrc::TcpProc proc,
                       int32_t* linkMode, int* transportError, int* errorCode,
                       const NetPlayParam& param) {
        // The link mode passes through an int because the program's connector writes one while the
        // source keeps an int32_t. A null linkMode goes in as 0 and the connector's answer to it
        // is dropped.
        int mode = linkMode ? int(*linkMode) : 0;
        const int handle = connector(mac, name, purpose, proc, &mode, transportError, errorCode, param);
        if (linkMode) *linkMode = int32_t(mode);
        return handle;
    };
}

void PlaySource::Raise(int code, int error, int checked) {
    if (message_) message_(code, error, checked);
}

int PlaySource::Type() {
    return Current().Type();
}
bool PlaySource::IsOpen() {
    return current_ != &none_;
}
bool PlaySource::IsRecording() {
    return Current().IsRecording();
}
bool PlaySource::IsNetwork() {
    return Current().IsNetwork();
}
bool PlaySource::IsLive() {
    return Current().IsLive();
}

bool PlaySource::TakesOpen(int type, const char* path1, const char* path2) {
    const SourceRecord* record = Record(type);
    return record != nullptr && record->TakesPaths(path1, path2);
}

bool PlaySource::Open(int type, const std::string& path1, const std::string& path2) {
    platform::CsLock l(cs_);
    SourceRecord* record = Record(type);
    // The order matters: the open source must first agree to give way, then the type must exist,
    // and only then is the new record opened. If a step fails, current_ stays where it was.
    if (!Current().MakesWayForOpen() || record == nullptr || !record->Open(path1, path2)) return false;
    current_ = record;
    return true;
}

PlaySource::LiveOpen PlaySource::OpenLive(const NetPlayParam& param, int linkMode, int runMode,
                                           const uint8_t* mac, const char* name, ConnectorProc connector) {
    platform::CsLock l(cs_);
    LiveOpen r;
    if (current_ != &none_) return r;
    r.accepted = true;
    // Moved before the live source is set up, so Type(), which takes no lock, already answers live
    // to a callback raised during the call. After refused parameters it takes a Close to get back
    // to none_.
    current_ = &live_;
    live_.OpenLive(param, StreamEventBridge(), linkMode, runMode, mac, name, ConnectorBridge(connector),
                   r.configured, r.started);
    return r;
}

bool PlaySource::OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode,
                             int linkChoice, ConnectorProc connector) {
    platform::CsLock l(cs_);
    if (!Current().MakesWayForOpen()) return false;
    // A history source that is open already has a say of its own about being opened again, on top
    // of the general test above.
    if (current_ == &history_ && !history_.TakesSecondOpen()) return false;
    history_.OpenHistory(mac, name, address, runMode, linkChoice, ConnectorBridge(connector),
                         StreamEventBridge());
    current_ = &history_;
    return true;
}

bool PlaySource::RestartLink() {
    platform::CsLock l(cs_);
    return Current().RestartLink();
}

int PlaySource::Download(int first, int last, const std::string& dvrPath, const std::string& inxPath,
                         int option, bool feedPlayback) {
    platform::CsLock l(cs_);
    return Current().Download(first, last, dvrPath, inxPath, option, feedPlayback);
}

int PlaySource::StopDownload() {
    platform::CsLock l(cs_);
    return Current().StopDownload();
}

void PlaySource::SetSendRequestInxHdMode(int mode) {
    platform::CsLock l(cs_);
    Current().SetSendRequestInxHdMode(mode);
}

void PlaySource::ClearQueue() {
    platform::CsLock l(cs_);
    Current().ClearQueue();
}

int PlaySource::ReadQueued(uint8_t* buffer, size_t& length) {
    platform::CsLock l(cs_);
    return Current().ReadQueued(buffer, length);
}

int PlaySource::Close() {
    platform::CsLock l(cs_);
    const int result = Current().Close();
    // The facade lets go whatever the record answered: after a result of -1 nothing is open
    // either.
    current_ = &none_;
    return result;
}

int PlaySource::ChannelCount() {
    platform::CsLock l(cs_);
    return Current().ChannelCount();
}

int PlaySource::CarId(char out[16]) {
    platform::CsLock l(cs_);
    return Current().CarId(out);
}

int PlaySource::SampleRate() {
    platform::CsLock l(cs_);
    return Current().SampleRate();
}
int PlaySource::SampleBits() {
    platform::CsLock l(cs_);
    return Current().SampleBits();
}

int PlaySource::Seek(uint64_t position) {
    platform::CsLock l(cs_);
    return Current().Seek(position);
}

// The length goes in as the room in the buffer and comes back as the size of what was read, so a
// caller that loops sets it again before the next call.
int PlaySource::Read(ReadKind kind, int n, uint8_t* buffer, size_t& length) {
    platform::CsLock l(cs_);
    return Current().Read(kind, n, buffer, length);
}

int64_t PlaySource::Tell() {
    platform::CsLock l(cs_);
    return Current().Tell();
}
int64_t PlaySource::TotalLength() {
    platform::CsLock l(cs_);
    return Current().TotalLength();
}
int PlaySource::BeginTime() {
    platform::CsLock l(cs_);
    return Current().BeginTime();
}
int PlaySource::EndTime() {
    platform::CsLock l(cs_);
    return Current().EndTime();
}

bool PlaySource::TimeIndexHead(TimeInxHd* out) {
    platform::CsLock l(cs_);
    return out != nullptr && Current().TimeIndexHead(out);
}
bool PlaySource::TimeIndexEntry(int n, TimeInxUnit* out) {
    platform::CsLock l(cs_);
    // Entries count from 1, so 0 is refused here before the record sees it.
    return out != nullptr && n >= 1 && Current().TimeIndexEntry(n, out);
}
// The event and quick indexes exist on raw disks only.
bool PlaySource::EventIndexHead(EvtInxHd* out) {
    platform::CsLock l(cs_);
    return out != nullptr && Current().EventIndexHead(out);
}
bool PlaySource::EventIndexEntry(int n, EvtInxUnit* out) {
    platform::CsLock l(cs_);
    return out != nullptr && n >= 1 && Current().EventIndexEntry(n, out);
}
bool PlaySource::QuickIndexHead(QuickInxHd* out) {
    platform::CsLock l(cs_);
    return out != nullptr && Current().QuickIndexHead(out);
}
bool PlaySource::QuickIndexEntry(int n, QuickInxUnit* out) {
    platform::CsLock l(cs_);
    return out != nullptr && n >= 1 && Current().QuickIndexEntry(n, out);
}

int PlaySource::StartExtract(uint64_t start, uint64_t end) {
    // The private record is a closed copy here; the extraction thread opens it.
    std::shared_ptr<ExtractRecord> record;
    {
        platform::CsLock l(cs_);
        record = Current().ExtractCopy();
        if (!record) return -1;
    }
    // Held to the end, so two starts, or a start and StopThreads, cannot both take and replace the
    // thread handle.
    std::lock_guard<std::mutex> starting(extractStartMutex_);
    std::thread previous;
    {
        std::lock_guard<std::mutex> l(extractMutex_);
        if (extracting_) return -1;  // one extraction at a time
        // The old thread is moved out so that it can be joined without extractMutex_, which
        // ExtractBody needs in order to finish; joining with it held could wait for ever.
        previous = std::move(extractThread_);
    }
    // An extraction that finished or was stopped is at most finishing its
    // last report; a call from inside that report leaves it to end alone.
    if (previous.joinable()) {
        if (previous.get_id() == std::this_thread::get_id()) previous.detach();
        else previous.join();
    }
    std::lock_guard<std::mutex> l(extractMutex_);
    // Set under the mutex before the thread exists: ExtractBody compares extracting_ with its own
    // record and would otherwise take itself for stopped.
    extracting_ = record;
    try {
        extractThread_ = std::thread([this, start, end, record] { ExtractBody(start, end, record); });
    } catch (...) {
        // Without this a failed start would leave the slot taken, and later starts would be
        // refused.
        extracting_.reset();
        return -1;
    }
    return 0;
}

int PlaySource::StopExtract() {
    std::lock_guard<std::mutex> l(extractMutex_);
    // Does not wait for the thread, which keeps the record alive through its own pointer. Emptying
    // extracting_ marks the run as stopped and lets another start through.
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
    // FreeGopInfo runs at the end even when no GOP was parsed, so the structure starts out zeroed.
    std::memset(&info, 0, sizeof info);
    // Every GOP is parsed from a copy before it is handed on with its record.
    auto sink = [&](int kind, int value, const uint8_t* data, size_t len) {
        if (kind != EXTRACT_GOP) {
            report(kind, value, data, int(len), nullptr);
            return;
        }
        if (extract_.load() == nullptr) return;
        if (copy.empty()) copy.resize(player::kRawGopBufferSize);
        // A GOP larger than the copy buffer is left out without a report, and so is one that
        // ParseGop refuses; the extraction goes on with the next.
        if (len > copy.size()) return;
        std::memcpy(copy.data(), data, len);
        // The same info serves all GOPs of a run, so what the callback gets is good only until it
        // returns.
        player::ResetGopInfo(info);
        if (player::ParseGop(copy.data(), len, 0, true, info) >= 0)
            report(EXTRACT_GOP, value, data, int(len), &info);
    };
    int outcome;
    int r = -1;
    const bool opened = record->Open();
    if (opened) r = record->Extract(start, end, sink);
    if (!opened) {
        outcome = EXTRACT_OPEN_FAILED;
    } else {
        bool stopped = false;
        {
            std::lock_guard<std::mutex> l(extractMutex_);
            stopped = extracting_ != record;  // StopExtract forgot it
        }
        // A failure outranks a stop: a stopped run whose Extract still returns 0 is reported as
        // stopped, one that returns anything else as failed.
        if (r != 0) outcome = EXTRACT_FAILED;
        else outcome = stopped ? EXTRACT_STOPPED : EXTRACT_DONE;
    }
    player::FreeGopInfo(info);
    record->Close();
    {
        std::lock_guard<std::mutex> l(extractMutex_);
        // Cleared ahead of the last report, so that a program hearing of the end is not refused
        // when it starts the next extraction. After StopExtract it is empty already.
        if (extracting_ == record) extracting_.reset();
    }
    report(outcome, 0, nullptr, 0, nullptr);
}

void PlaySource::StopThreads() {
    {
        // cs_ is let go before the extraction thread is joined, since a callback on that thread
        // may be waiting for it.
        platform::CsLock l(cs_);
        hdd_.StopThreads();
        sd_.StopThreads();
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
