/*
 * Fetches a DVR's time index and downloads its recordings, one link at a time. Open starts a
 * thread that makes the link and asks for the index header; the answer leads to the request for
 * the entries, whose arrival ends the link. Download then makes a new link, opens the file pair
 * and asks for GOPs, which come through OnTcpEvent and HandlePacket to HandleStreamData, to be
 * written and, if wanted, queued for ReadGop. stateCs_ guards link changes, index and files,
 * queueCs_ the queue; where both are held, stateCs_ is taken first.
 */
#include "player/netsrc/recorder_net_src.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "linkproto/protocol.h"
#include "platform/file_io.h"
#include "media/gop_format.h"

namespace netsrc {
namespace {

using namespace linkproto;

constexpr uint16_t kTagIndexHeader = 1, kTagIndexEntries = 2, kTagData = 3;

// A closed descriptor (-1) or a failing fstat counts as size 0, so callers need no check of their
// own.
uint64_t FileSize(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

int OpenForWriting(const std::string& path) {
    if (path.empty()) return -1;
    // A link of that name is not followed: the download writes only files
    // of its own.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Takes the 4-bit code from a GOP header: 1, 2 and 4 give 1, 4 and 16 channels, and other codes
// fall back to 8.
int ChannelsFromCode(int code) {
    switch (code) {
    case 1: return 1;
    case 2: return 4;
    case 4: return 16;
    default: return 8;
    }
}

}  // namespace

// The index buffer gets its full size here and is not resized later; indexBytes_ tells how much of
// it is filled.
RecorderNetSrc::RecorderNetSrc() : index_(kIndexBufferSize, 0) {
    buffering_ = true;
    CallbackTarget<RecorderNetSrc>::Set(this);
}

RecorderNetSrc::~RecorderNetSrc() {
    CallbackTarget<RecorderNetSrc>::Forget(this);
    // Joined without stateCs_, which the thread may need to finish. Once it has ended it can make
    // no further link, so the handles taken below are the last ones.
    JoinConnectThread();
    LinkHandles taken;
    {
        platform::CsLock l(stateCs_);
        closing_ = true;
        taken = TakeLink();
    }
    CloseHandles(taken);
    platform::CsLock l(stateCs_);
    CloseFiles();
}

// Copies the 16 entry bytes into the report, because the caller passes a pointer into index_,
// which may be refilled once stateCs_ is left.
void RecorderNetSrc::Add(Reports& r, int side, int code, int value, intptr_t extra,
                         const uint8_t* entry) {
    Report rep{side, code, value, extra, {}, entry != nullptr};
    if (entry) std::memcpy(rep.entry, entry, 16);
    r.push_back(rep);
}

// Call without stateCs_ held, so that the receiver's code does not run under the lock. An entry is
// passed as a pointer to a local copy that lives for that one call.
void RecorderNetSrc::Emit(Reports& r) {
    for (Report& rep : r) {
        if (rep.hasEntry) {
            uint8_t copy[16];
            std::memcpy(copy, rep.entry, 16);
            Raise(rep.side, rep.code, rep.value, copy);
        } else {
            Raise(rep.side, rep.code, rep.value, reinterpret_cast<void*>(rep.extra));
        }
    }
    r.clear();
}

std::vector<uint8_t> RecorderNetSrc::IndexBuffer() {
    platform::CsLock l(stateCs_);
    return std::vector<uint8_t>(index_.begin(), index_.begin() + ptrdiff_t(indexBytes_));
}

bool RecorderNetSrc::DownloadOpen() {
    platform::CsLock l(stateCs_);
    return dvr_ >= 0;
}

// The command follows mode_ at the time of the call, so the packet has to be built after the link
// is made, when it is known whether it runs through the bypass.
std::vector<uint8_t> RecorderNetSrc::ReqInx(uint16_t tag, uint32_t first, uint32_t count) const {
    HistoryIndexBody b{};
    SetText(b.marker, "client");
    b.kind = 1;
    b.one = 1;
    b.first = first;
    b.count = count;
    return BuildRecordPacket(tag, mode_.load() == LINK_BYPASS ? CMD_BYPASS : CMD_HISTORY, b);
}

std::vector<uint8_t> RecorderNetSrc::ReqData(int32_t first, int32_t last) const {
    StreamRequestBody b{};
    SetText(b.marker, "client");
    b.kind = 1;
    b.options = 0x100u | (feed_.load() ? 0x40u : 0u);
    b.halfQueue = uint32_t(first);  // body 40: the first entry
    // The DVR is told the distance, not the last entry: first 10 and last 25 send 10 and 15.
    // Download has already made sure that last is above first.
    const uint32_t span = uint32_t(last - first);
    std::memcpy(b.zero2 + 8, &span, 4);  // body 52: last minus first
    return BuildRecordPacket(kTagData, mode_.load() == LINK_BYPASS ? CMD_BYPASS : CMD_LIVE_REQ, b);
}

const NetPlayParam& RecorderNetSrc::ConnectorParam() const {
    static const NetPlayParam zero{}; // the history links carry no play parameters
    return zero;
}

void RecorderNetSrc::CloseFiles() {
    if (dvr_ >= 0) ::close(dvr_);
    if (inx_ >= 0) ::close(inx_);
    dvr_ = inx_ = -1;
}

// Without an open index this reports success, so a GOP can still go to the .dvr. The seek to the
// end keeps entries in order wherever the file position was left.
bool RecorderNetSrc::AppendEntry(uint32_t time, uint64_t offset) {
    if (inx_ < 0) return true;
    uint8_t raw[16];
    player::EncodeInxEntry(player::InxEntry{time, 0, offset}, raw);
    return ::lseek(inx_, 0, SEEK_END) >= 0 && platform::WriteAll(inx_, raw, 16);
}

// The final entry holds the last GOP's time and the size of the .dvr, which marks where the data
// ends. It needs dvr_ still open, so call it before the descriptors are closed or cleared.
bool RecorderNetSrc::FinishPair() {
    bool ok = AppendEntry(lastTime_, FileSize(dvr_));
    if (inx_ >= 0) {
        uint64_t count = FileSize(inx_) / 16;
        // The header takes one 16-byte slot and is not counted: a 64-byte file has 4 slots, hence
        // 3 entries.
        count = count > 1 ? count - 1 : 1;
        uint8_t raw[16];
        player::EncodeInxHeader(player::InxHeader{player::kInxMagic, 1, uint32_t(count), 0}, raw);
        // pwrite stands first in the condition so that the header is written even if the final
        // entry failed.
        ok = ::pwrite(inx_, raw, 16, 0) == 16 && ok;
    }
    return ok;
}

// ---- opening and the index link ---------------------------------------------

int RecorderNetSrc::Open(const uint8_t* mac, const char* name, const char* address, int32_t runMode,
                         uint8_t connection, ConnectorFn connector, StreamEventFn streamEvent) {
    // The previous connect thread may still be finishing after it cleared
    // busy (its index request failed and it closes the source, which takes
    // stateCs_): it is joined before the lock is taken, never under it.
    std::thread previous;
    {
        platform::CsLock l(stateCs_);
        if (busy_) return -1;
        previous = std::move(thread_);
    }
    if (previous.joinable()) previous.join();
    platform::CsLock l(stateCs_);
    if (busy_ || link_.load() >= 0 || address == nullptr || address[0] == 0) return -1;
    address_.assign(address, strnlen(address, 31));
    StoreDevice(mac, name, 31, std::move(connector), runMode);
    connection_ = connection;
    SetStreamEvent(std::move(streamEvent));
    finished_ = false;
    if (thread_.joinable()) return -1;  // another Open got in between
    return StartConnectThread([this] { HistoryConnectThread(); });
}

void RecorderNetSrc::HistoryConnectThread() {
    closing_ = false;
    // A direct link first when the connection byte asks for it; then the
    // connector (client run mode) or listening (server run mode).
    const int32_t otherwise = runMode_ != 0 ? LINK_CONNECTOR : LINK_LISTEN;
    // Just the low four bits count: 0x10 tries the direct link first, 0x11 goes straight to the
    // other way.
    mode_ = (connection_ & 0x0F) == 0 ? LINK_DIRECT : otherwise;
    if (ConnectLink(SIDE_HISTORY, 1, otherwise) < 0) {
        busy_ = false;
        return;
    }
    // Not busy any more before the request leaves: its answer may arrive
    // (and the caller act on it) at once.
    busy_ = false;
    Raise(SIDE_HISTORY, SE_LINK_MADE, 0);
    // When listening there is no DVR to ask yet; OnTcpEvent sends this same request once the DVR
    // has connected back.
    if (!inxHdMode_ && mode_.load() != LINK_LISTEN) {
        if (SendOnLink(ReqInx(kTagIndexHeader, 0, 1)) < 0) {
            Close();
            Raise(SIDE_HISTORY, SE_INDEX_REQUEST_FAILED, 0);
        }
    }
}

// ---- transport events --------------------------------------------------------

int RecorderNetSrc::HistoryTcpProc(int side, int socket, char* data, int length, int event) {
    return CallbackTarget<RecorderNetSrc>::Dispatch(side, socket, data, length, event);
}

int RecorderNetSrc::OnTcpEvent(int side, int socket, char* data, int length, int event) {
    Reports reports;
    if (event == TCP_EVT_CLOSED || event >= 4) {
        {
            platform::CsLock l(stateCs_);
            // A late close event of a socket that is no longer the link must not tear down its
            // successor.
            if (socket != link_.load()) return 0;
            CloseLink();
            // closing_ is set before this side drops a link, so an expected close is not reported
            // as a lost one.
            if (!closing_) Add(reports, SIDE_HISTORY, SE_LINK_CLOSED, 0);
        }
        Emit(reports);
        return 0;
    }
    if (event != TCP_EVT_DATA || data == nullptr || length < 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const size_t n = size_t(length);
    PacketView v;
    const bool framed = ParsePacket(p, n, v) == DecodeError::None && v.HasMagic();
    // A bypass packet from a socket other than the link is how a DVR that connects back announces
    // itself; on the link itself the same command goes on to HandlePacket.
    if (framed && v.hdr.Command == CMD_BYPASS && socket != link_.load()) {
        {
            // A DVR connecting back: taken once, only while a request waits
            // for it, and only from the DVR this source was opened for.
            platform::CsLock l(stateCs_);
            const int listener = listener_.load();
            const int pending = pending_.load();
            if (side == TCP_SIDE_ACCEPTED && mode_.load() == LINK_LISTEN && listener >= 0 &&
                link_.load() == listener && pending != 0 && PeerMatches(socket, address_)) {
                // The accepted socket becomes the link and the listener is kept in second_. With
                // listener_ at -1 and pending_ at 0, a further connection fails the test above and
                // is turned away.
                second_ = listener;
                listener_ = -1;
                link_ = socket;
                pending_ = 0;
                // pending_ tells which request was waiting: 1 for the index, otherwise the
                // download, whose range Download left in first_ and last_.
                if (pending == 1) {
                    if (SendOnLink(ReqInx(kTagIndexHeader, 0, 1)) < 0) {
                        Close();
                        Add(reports, SIDE_HISTORY, SE_INDEX_REQUEST_FAILED, 0);
                    }
                } else if (SendOnLink(ReqData(first_, last_)) < 0) {
                    Add(reports, SIDE_HISTORY, SE_DATA_NOT_SENT, 0);
                }
            } else {
                if (side == TCP_SIDE_ACCEPTED) zUninitTcp_S(socket);
                Add(reports, SIDE_HISTORY, SE_PACKET_REJECTED, 0);
            }
        }
        Emit(reports);
        return 0;
    }
    if (socket != link_.load()) return 0;  // only the link speaks to this source
    int rc;
    {
        platform::CsLock l(stateCs_);
        // Compared again because the link may have been replaced or dropped while this thread
        // waited for stateCs_.
        rc = socket == link_.load() ? HandlePacket(socket, p, n, reports) : 0;
    }
    if (rc < 0) Add(reports, SIDE_HISTORY, SE_PACKET_REJECTED, 0);
    Emit(reports);
    return 0;
}

// Runs under stateCs_, taken by OnTcpEvent. A result of -1 makes the caller report a rejected
// packet; 0 also covers commands and tags that are passed over.
int RecorderNetSrc::HandlePacket(int socket, const uint8_t* data, size_t length, Reports& out) {
    // After a finished or stopped download, packets are rejected until Open or Download clears the
    // flag.
    if (finished_) return -1;
    PacketView v;
    if (ParsePacket(data, length, v) != DecodeError::None || !v.HasMagic()) return -1;
    const uint64_t announced = v.hdr.BodyLength;
    switch (v.hdr.Command) {
    case CMD_ACK: {
        uint32_t result = 0;
        if (v.received < announced || DecodeAck(v, result) != DecodeError::None) return -1;
        // An ack of the entries request carries the same tag and sets the event too, so
        // StopDownload has to reset it before it sends the stop.
        if (v.hdr.Tag == kTagIndexEntries) stopEvent_.Set();  // the stop was answered
        if (result == ACK_OK) return 0;
        if (v.hdr.Tag == kTagIndexHeader || v.hdr.Tag == kTagIndexEntries) {
            Close();
            Add(out, SIDE_HISTORY, SE_INDEX_REQUEST_FAILED, 0);
        } else if (v.hdr.Tag == kTagData) {
            // A refused download drops the link but leaves the files open; StopDownload can still
            // complete the pair, and Close or the next Download closes it.
            closing_ = true;
            CloseLink();
            Add(out, SIDE_HISTORY, SE_DATA_REFUSED, 0);
        }
        return 0;
    }
    case CMD_HISTORY: {
        if (v.received < announced || v.received < 16) return -1;
        const uint32_t count = player::ReadLe32(v.body + 12);
        if (v.hdr.Tag == kTagIndexHeader) {
            if (v.received < 32) return -1;
            if (count == 0) return 0;  // the DVR has no index
            const uint32_t first = player::ReadLe32(v.body + 16 + 4);
            const uint32_t last = player::ReadLe32(v.body + 16 + 8);
            // The upper limit makes the index fit the buffer exactly: 65535 entries of 16 bytes
            // plus the 16-byte header are 1048576 bytes.
            if (first < 1 || last < first || last > uint32_t(kMaxEntry)) return -1;
            std::memcpy(index_.data(), v.body + 16, 16);
            indexBytes_ = 16;
            // Both ends are included: first 5 and last 300 ask for 296 entries.
            if (SendOnLink(ReqInx(kTagIndexEntries, first, last - first + 1)) < 0) {
                Close();
                Add(out, SIDE_HISTORY, SE_INDEX_REQUEST_FAILED, 0);
            }
            return 0;
        }
        if (v.hdr.Tag != kTagIndexEntries) return 0;
        if (count == 0) return 0;
        // Here count is in bytes and follows a 16-byte prefix. The sum is made in 64 bits, since a
        // count near the 32-bit limit would wrap and pass the test.
        if (uint64_t(count) + 16 > v.received || uint64_t(count) + 16 > announced) return -1;
        if (indexBytes_ < 16) return -1;  // entries without a header first
        const size_t room = kIndexBufferSize - indexBytes_;
        const size_t stored = std::min<size_t>(room, count);
        std::memcpy(index_.data() + indexBytes_, v.body + 16, stored);
        indexBytes_ += stored;
        // Set before the link goes, so that its close event is not reported as SE_LINK_CLOSED.
        closing_ = true;
        CloseLink();
        // Whole entries are reported: a count of 40 gives 2, and the 8 bytes left over stay in the
        // buffer unreported.
        const size_t entries = std::min<size_t>(count / 16, (indexBytes_ - 16) / 16);
        for (size_t i = 0; i < entries; ++i)
            Add(out, SIDE_HISTORY, SE_INDEX_ENTRY, 0, 0, index_.data() + 16 + i * 16);
        Add(out, SIDE_HISTORY, SE_INDEX_COMPLETE, 0);
        return 0;
    }
    case CMD_STREAM_DATA:
        // The announced length must cover the pckRqt head, which HandleStreamData copies without a
        // check of its own.
        if (v.received < announced || announced < sizeof(pckRqt)) return -1;
        return HandleStreamData(socket, v.body, announced, out);
    default:
        return 0;
    }
}

// Handles one GOP, or the end of the data when gopLength is 0. Call it with stateCs_ entered
// exactly once, because the end branch leaves the lock while it waits.
int RecorderNetSrc::HandleStreamData(int socket, const uint8_t* body, uint64_t announced, Reports& out) {
    pckRqt head{};
    std::memcpy(&head, body, sizeof head);
    const uint64_t gopLength = head.gopLength;
    if (gopLength == 0) {
        if (dvr_ < 0) return 0;
        FinishPair();
        const int dvr = dvr_, inx = inx_;
        // Cleared before the lock is left, so that a Close or StopDownload running during the
        // pauses does not close the same descriptors again.
        dvr_ = inx_ = -1;
        closing_ = true;
        CloseLink();
        // Also set before the lock is left: later packets are rejected and ReadGop may play out
        // what is queued.
        finished_ = true;
        const uint32_t delay = finishDelayMs_.load();
        // The files are closed outside the lock: each after a pause.
        stateCs_.Leave();
        platform::Sleep(delay);
        ::close(dvr);
        platform::Sleep(delay);
        if (inx >= 0) ::close(inx);
        // Entered again because the caller's CsLock leaves it on return. The state may have
        // changed meanwhile, so nothing below relies on it.
        stateCs_.Enter();
        Add(out, SIDE_HISTORY, SE_DOWNLOAD_FINISHED, 0);
        return 0;
    }
    const uint8_t* gop = body + sizeof(pckRqt);
    // The lengths are tested before the magic is read, so a short body is not read past its end.
    if (sizeof(pckRqt) + gopLength > announced || gopLength < player::kGopHeaderSize ||
        player::ReadLe32(gop) != player::kGopMagic)
        return -1;
    const size_t len = size_t(gopLength);

    // Without a .dvr the link is dropped, yet the GOP at hand still goes on to the playback queue
    // below.
    if (dvr_ < 0) {
        closing_ = true;
        CloseLink();
        Add(out, SIDE_HISTORY, SE_DATA_REFUSED, 0);
    } else if (inx_ < 0) {
        // A second try for an index that Download could not open. If it cannot be opened now
        // either, the link ends, but this GOP is still written to the .dvr.
        inx_ = OpenForWriting(inxPath_);
        uint8_t raw[16];
        player::EncodeInxHeader(player::InxHeader{player::kInxMagic, 1, 0, 0}, raw);
        if (inx_ < 0 || !platform::WriteAll(inx_, raw, 16)) {
            closing_ = true;
            CloseLink();
            Add(out, SIDE_HISTORY, SE_DATA_REFUSED, 0);
        }
    }

    const uint32_t time = player::ReadLe32(gop + 12);
    if (dvr_ >= 0) {
        const uint64_t inxBefore = FileSize(inx_);
        bool ok = true;
        // The entry goes first and names the offset at which the GOP is about to start. With
        // spacing_ counting 0 to 119, GOPs 0, 120, 240 and so on get one.
        if (spacing_ == 0) ok = AppendEntry(time, written_);
        static const uint8_t zeros[player::kDvrBlock] = {};
        const uint64_t padded = player::RoundUp512(len);
        // Zeros fill the last block: a GOP of 1300 bytes takes 1536, so 236 are added. A failed
        // step skips the ones after it.
        ok = ok && platform::WriteAll(dvr_, gop, len) && platform::WriteAll(dvr_, zeros, size_t(padded - len));
        if (!ok) {
            // Keep the pair as it was before this GOP and end the download.
            if (::ftruncate(dvr_, off_t(written_)) == 0) (void)::lseek(dvr_, off_t(written_), SEEK_SET);
            if (inx_ >= 0 && ::ftruncate(inx_, off_t(inxBefore)) == 0)
                (void)::lseek(inx_, off_t(inxBefore), SEEK_SET);
            closing_ = true;
            CloseLink();
            Add(out, SIDE_HISTORY, SE_DATA_REFUSED, 0);
            return 0;
        }
        written_ += padded;
        lastTime_ = time;
        spacing_ = (spacing_ + 1) % kEntryEvery;
    }

    if (feed_) {
        size_t queued;
        {
            // ReadGop takes just this lock, so the reader does not wait for the disk writes done
            // under stateCs_.
            platform::CsLock q(queueCs_);
            queue_.push_back(ByteBuffer::Copy(gop, len));
            queued = queue_.size();
        }
        channels_ = ChannelsFromCode(int((player::ReadLe32(gop + 8) >> 4) & 0xF));
        if (buffering_) {
            // A queue filled to half of queueDepth reports 50. Reaching 100 ends the buffering,
            // and from then on the queue's depth is kept instead.
            int percent = int(std::min<size_t>(100, queued * 100 / queueDepth));
            if (percent >= 100) buffering_ = false;
            Add(out, SIDE_LIVE, SE_BUFFERING, percent);
        } else {
            KeepQueueDepth(queued, 0);
        }
    }
    // head.more counts down: 30 gives 70 percent. Signed 64-bit arithmetic lets a value above 100
    // go negative and be clamped to 0.
    const int64_t progress = 100 - int64_t(head.more);
    Add(out, SIDE_HISTORY, SE_DOWNLOAD_PROGRESS, int(std::clamp<int64_t>(progress, 0, 100)));
    (void)socket;
    return 0;
}

// ---- download ------------------------------------------------------------------

int RecorderNetSrc::Download(int32_t first, int32_t last, const std::string& dvrPath,
                             const std::string& inxPath, uint8_t /*ignored*/, uint8_t feedPlayback) {
    Reports reports;
    int transportError = 0, errorCode = 0;
    {
        platform::CsLock l(stateCs_);
        if (last <= first || link_.load() >= 0 || busy_) return -1;
        if (first < 1 || last > kMaxEntry) return -1;
        if (dvrPath.size() > 259 || inxPath.size() > 259) return -1;
        feed_ = feedPlayback != 0;
        // Both flags must be cleared before the link is made: finished_ would have its packets
        // rejected, and closing_ would hide its loss.
        finished_ = false;
        closing_ = false;
        written_ = 0;
        lastTime_ = 0;
        spacing_ = 0;
        first_ = first;
        last_ = last;
        {
            platform::CsLock q(queueCs_);
            buffering_ = true;
            emptyReads_ = 0;
        }
        const int handle = MakeLink(2, &transportError, &errorCode);
        if (handle < 0) {
            listener_ = -1;
            link_ = -1;
            pending_ = 0;
        } else {
            link_ = handle;
            // Files are touched once a link exists, so a failed attempt truncates nothing. A pair
            // left open by an earlier download is closed first.
            CloseFiles();
            dvrPath_ = dvrPath;
            inxPath_ = inxPath;
            // A failure here is not returned; the first GOP to arrive finds dvr_ at -1 and reports
            // SE_DATA_REFUSED.
            dvr_ = OpenForWriting(dvrPath_);
            inx_ = OpenForWriting(inxPath_);
            if (inx_ >= 0) {
                uint8_t raw[16];
                // The entry count stays 0 until FinishPair writes the real one.
                player::EncodeInxHeader(player::InxHeader{player::kInxMagic, 1, 0, 0}, raw);
                if (!platform::WriteAll(inx_, raw, 16)) {
                    ::close(inx_);
                    inx_ = -1;
                }
            }
        }
    }
    // Checked after the lock is left, so that the events below are raised without it.
    if (link_.load() < 0) {
        Raise(SIDE_HISTORY, SE_LINK_NOT_MADE, 0);
        Message(errorCode, transportError);
        return -1;
    }
    if (mode_.load() == LINK_LISTEN) {
        Raise(SIDE_LIVE, SE_LISTENING, ListenPortOf(listener_.load()), reinterpret_cast<void*>(intptr_t(2)));
        return 0;
    }
    platform::CsLock l(stateCs_);
    return SendOnLink(ReqData(first, last)) < 0 ? -1 : 0;
}

int RecorderNetSrc::StopDownload() {
    // Reset before sending, as the answer may come before the wait begins and would otherwise be
    // wiped out.
    stopEvent_.Reset();
    const int sent = SendStreamStop(0);
    // Waited for without stateCs_, which OnTcpEvent needs to handle the answer. If the stop could
    // not be sent there is nothing to wait for.
    if (sent >= 0) stopEvent_.Wait(kStopWaitMs);
    LinkHandles taken;
    {
        platform::CsLock l(stateCs_);
        closing_ = true;
        taken = TakeLink();
    }
    CloseHandles(taken);
    platform::CsLock l(stateCs_);
    // If the DVR's own end of data came during the wait, dvr_ is already -1 and the pair is
    // complete.
    if (dvr_ >= 0) {
        finished_ = true;
        FinishPair();
        CloseFiles();
        channels_ = -1;
    }
    return 0;
}

int RecorderNetSrc::ReadGop(uint8_t* buffer, size_t capacity, size_t* length) {
    if (length) *length = 0;
    platform::CsLock q(queueCs_);
    // A download that has ended plays what came, buffered or not.
    return ReadBuffered(buffer, capacity, length, finished_, 0);
}

// Unlike StopDownload it writes no final entry, so the header of an unfinished .inx keeps its
// count of 0.
int RecorderNetSrc::Close() {
    LinkHandles taken;
    {
        platform::CsLock l(stateCs_);
        closing_ = true;
        taken = TakeLink();
    }
    CloseHandles(taken);
    platform::CsLock l(stateCs_);
    CloseFiles();
    dvrPath_.clear();
    inxPath_.clear();
    channels_ = -1;
    return 4;
}

}  // namespace netsrc
