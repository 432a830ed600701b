/*
 * Runs a live link from connecting to teardown. Start hands the connecting to a thread, which
 * sends the stream request once it has a link; a listening source leaves that to OnTcpEvent, when
 * the DVR connects back. After that, OnTcpEvent checks the socket of each event, and HandlePacket
 * turns acknowledgements into stream events and stream data into queued GOPs, which ReadGop hands
 * to the caller. linkCs_ keeps Configure, Start and Stop apart, queueCs_ guards the queue, and of
 * these two the callback path takes only queueCs_. Configure comes before Start, and Stop before
 * the next Start.
 */
#include "player/netsrc/live_net_src.h"

#include <cstring>

#include "linkproto/protocol.h"
#include "media/gop_format.h"

namespace netsrc {
namespace {

using namespace linkproto;

// The length is tested first, so the magic is read only when a whole header is there.
bool IsGopHeader(const uint8_t* p, size_t n) {
    return n >= player::kGopHeaderSize && player::ReadLe32(p) == player::kGopMagic;
}

}  // namespace

LiveNetSrc::LiveNetSrc() {
    CallbackTarget<LiveNetSrc>::Set(this);
}

LiveNetSrc::~LiveNetSrc() {
    // Forget waits until no callback is inside this source, so none runs beside the steps below. A
    // stream-event handler called from OnTcpEvent therefore must not destroy the source. The
    // handles are closed here and not in the base destructor because TakeLink needs the virtual
    // ServerSideLink.
    CallbackTarget<LiveNetSrc>::Forget(this);
    JoinConnectThread();
    CloseHandles();
    ClearQueue();
}

int LiveNetSrc::Configure(const NetPlayParam& param, StreamEventFn streamEvent, int32_t linkMode,
                          const uint8_t* mac, const char* name, ConnectorFn connector,
                          int32_t runMode) {
    platform::CsLock l(linkCs_);
    if (linked_ || busy_ || !IsValidNetPlayParam(param)) return -1;
    param_ = param;
    SetStreamEvent(std::move(streamEvent));
    mode_ = linkMode;
    StoreDevice(mac, name, 32, std::move(connector), runMode);
    return 0;
}

int LiveNetSrc::Start() {
    platform::CsLock l(linkCs_);
    if (linked_ || busy_ || !IsValidNetPlayParam(param_)) return -1;
    // Assigning to a std::thread that is still joinable ends the process, so even a finished
    // thread must be joined first.
    JoinConnectThread(); // the previous run has ended (busy is clear)
    return StartConnectThread([this] { LiveConnectThread(); });
}

bool LiveNetSrc::ClientSide() const {
    const int32_t m = mode_.load();
    return m == LINK_DIRECT || m == LINK_NAT || m == LINK_BYPASS || m == LINK_CONNECTOR_C;
}

// LINK_CONNECTOR_C sends like a client but takes the server-side close, so modes 0, 2 and 3 give
// false and 1, 4 and 5 give true.
bool LiveNetSrc::ServerSideLink() const {
    return !(ClientSide() && mode_.load() != LINK_CONNECTOR_C);
}

std::string LiveNetSrc::DvrAddress() const {
    // strnlen stops at the end of the field, so an address that fills it needs no terminator.
    return std::string(param_.DvrAddress, strnlen(param_.DvrAddress, sizeof param_.DvrAddress));
}

int LiveNetSrc::SendStreamRequest(uint8_t command) { return SendOnLink(BuildStreamRequest(command)); }

std::vector<uint8_t> LiveNetSrc::BuildStreamRequest(uint8_t command) const {
    StreamRequestBody b{};
    b.kind = param_.ClientKind;
    b.channelMask = param_.ChannelMask;
    // Video mode takes bits 0-1, audio mode bits 2-4, LogFlag bit 5 and SecondFlag bit 6. Video 2,
    // audio 3, LogFlag 1 and SecondFlag 0 give 2 + 12 + 32 = 46.
    b.options = (uint32_t(param_.VideoMode) & 3u) | (uint32_t(param_.AudioMode) & 7u) << 2 |
                uint32_t(param_.LogFlag & 1u) << 5 | uint32_t(param_.SecondFlag & 1u) << 6;
    b.halfQueue = uint32_t(queueDepth / 2);
    b.stream = param_.Stream;
    b.frameRate = param_.FrameRate;
    return BuildRecordPacket(Tag::kStreamRequest, command, b);
}

void LiveNetSrc::LiveConnectThread() {
    buffering_ = true;
    ClearQueue();
    const int handle = ConnectLink(SIDE_LIVE, 0, runMode_ == 0 ? LINK_LISTEN : LINK_BYPASS);
    if (handle < 0) {
        busy_ = false;
        return;
    }
    {
        platform::CsLock q(queueCs_);
        emptyReads_ = 0;
    }
    linked_ = true;
    // Not busy any more before the request leaves: its answer and the
    // stream may arrive (and the caller act on them) at once.
    busy_ = false;
    // In listening mode the link handle is only the listener, so the request waits until
    // OnTcpEvent has the DVR's own socket.
    if (mode_.load() != LINK_LISTEN)
        SendStreamRequest(mode_.load() == LINK_BYPASS ? CMD_BYPASS : CMD_LIVE_REQ);
    Raise(SIDE_LIVE, SE_LINK_MADE, 0);
}

int LiveNetSrc::LiveTcpProc(int side, int socket, char* data, int length, int event) {
    return CallbackTarget<LiveNetSrc>::Dispatch(side, socket, data, length, event);
}

int LiveNetSrc::OnTcpEvent(int side, int socket, char* data, int length, int event) {
    if (event == TCP_EVT_CLOSED) {
        if (!linked_ || socket != link_.load()) return 0;
        int expected = socket;
        // The exchange makes sure that either this event or TakeLink closes the handle, not both.
        // linked_ stays set, so Start and Configure return -1 until Stop has run.
        if (link_.compare_exchange_strong(expected, -1)) CloseOne(socket, ServerSideLink());
        if (stopping_) {
            stopEvent_.Set();  // nothing more to wait for
            return 0;
        }
        Raise(SIDE_LIVE, SE_LINK_CLOSED, length);
        return 0;
    }
    if (event != TCP_EVT_DATA || data == nullptr || length < 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const size_t n = size_t(length);
    PacketView v;
    if (ParsePacket(p, n, v) == DecodeError::None && v.HasMagic() && v.hdr.Command == CMD_BYPASS &&
        socket != link_.load()) {
        // A DVR connecting back: taken once, only while this source listens
        // for it, and only from the DVR it asked for.
        const int listener = listener_.load();
        // Taking a DVR sets listener_ to -1, so a second connection fails this test and is closed
        // below.
        if (side == TCP_SIDE_ACCEPTED && mode_.load() == LINK_LISTEN && listener >= 0 &&
            link_.load() == listener && PeerMatches(socket, DvrAddress())) {
            const std::vector<uint8_t> req = BuildStreamRequest(CMD_LIVE_REQ);
            int err = 0;
            // SendOnLink would not do here, because link_ still holds the listener.
            zSend_S(socket, reinterpret_cast<const char*>(req.data()), int(req.size()), &err);
            // The listener moves to second_ so that CloseHandles still finds it once link_ is the
            // DVR's socket.
            second_ = listener;
            listener_ = -1;
            link_ = socket;
        } else {
            if (side == TCP_SIDE_ACCEPTED) zUninitTcp_S(socket);
            Raise(SIDE_LIVE, SE_PACKET_REJECTED, 0);
        }
        return 0;
    }
    // Only the link itself speaks to this source.
    if (socket != link_.load() || !linked_) return 0;
    if (HandlePacket(socket, p, n) < 0) Raise(SIDE_LIVE, SE_PACKET_REJECTED, 0);
    return 0;
}

int LiveNetSrc::HandlePacket(int socket, const uint8_t* data, size_t length) {
    PacketView v;
    if (ParsePacket(data, length, v) != DecodeError::None || !v.HasMagic()) return -1;
    const uint64_t announced = v.hdr.BodyLength;
    if (v.hdr.Command == CMD_ACK) {
        if (v.hdr.Tag != Tag::kStreamRequest && v.hdr.Tag != Tag::kStreamStop) return 0;
        uint32_t result = 0;
        if (v.received < announced || DecodeAck(v, result) != DecodeError::None) return -1;
        if (v.hdr.Tag == Tag::kStreamRequest) {
            switch (result) {
            case ACK_OK: Raise(SIDE_LIVE, SE_REQUEST_ACCEPTED, 0); return 0;
            case ACK_REQUEST_FAILED: Raise(SIDE_LIVE, SE_REQUEST_FAILED, 1); return 0;
            case ACK_REQUEST_REFUSED: Raise(SIDE_LIVE, SE_REQUEST_REFUSED, 0); return 0;
            default: return -1;
            }
        }
        if (result == ACK_OK) {
            if (linked_) stopEvent_.Set();
            Raise(SIDE_LIVE, SE_STOP_ACCEPTED, 0);
        } else if (result == ACK_REQUEST_FAILED) {
            Raise(SIDE_LIVE, SE_STOP_FAILED, 2);
        }
        return 0;
    }
    if (v.hdr.Command != CMD_STREAM_DATA) return 0;
    pckRqt head{};
    if (v.received < announced || ReadBody(v, head) != DecodeError::None) return -1;
    const uint64_t gopLength = head.gopLength;
    // The received bytes cover the announced body, and the GOP must end within it, so the copy
    // below stays inside the packet.
    if (sizeof(pckRqt) + gopLength > announced) return -1;
    const uint8_t* gop = v.body + sizeof(pckRqt);
    if (!IsGopHeader(gop, size_t(gopLength))) return -1;

    size_t queued = 0;
    {
        platform::CsLock q(queueCs_);
        // Stop clears link_ before it empties the queue. Testing link_ under the queue lock means
        // a late GOP is either dropped here or removed by that ClearQueue, and never left for the
        // next run.
        if (socket != link_.load()) return 0;  // the link was dropped meanwhile
        queue_.push_back(ByteBuffer::Copy(gop, size_t(gopLength)));
        queued = queue_.size();
    }
    if (!param_.Buffering) {
        if (queued > 3) TrimUnbuffered();
        return 0;
    }
    if (buffering_) {
        // With a depth of 5, the first GOP reports 20, the third 60 and the fifth 100, which ends
        // the buffering.
        int percent = int(queued * 100 / queueDepth);
        if (percent >= 100) {
            percent = 100;
            buffering_ = false;
        }
        Raise(SIDE_LIVE, SE_BUFFERING, percent);
        return 0;
    }
    KeepQueueDepth(queued, param_.ClientKind);
    return 0;
}

int LiveNetSrc::ReadGop(uint8_t* buffer, size_t capacity, size_t* length) {
    if (length) *length = 0;
    // A lost link ends reading at once, even with GOPs still queued.
    if (link_.load() < 0) return -3;
    platform::CsLock q(queueCs_);
    // A live stream never finishes: it buffers again whenever it ran dry.
    if (param_.Buffering) return ReadBuffered(buffer, capacity, length, false, param_.ClientKind);
    if (queue_.empty()) return 3;
    size_t remaining = 0;
    const size_t size = size_t(queue_.front().length);
    if (TakeOldest(buffer, capacity, remaining) != 0) return -3;
    if (length) *length = size;
    return 0;
}

int LiveNetSrc::ChannelCount() const {
    return IsValidNetPlayParam(param_) ? param_.ChannelCount : -1;
}

int LiveNetSrc::Stop() {
    {
        platform::CsLock l(linkCs_);
        if (!linked_ || busy_ || !IsValidNetPlayParam(param_)) return -1;
        // The reset must come before the request is sent, or a quick answer would be wiped out.
        // The wait holds linkCs_, so the callback path must not take that lock, or the answer
        // could not get through.
        stopEvent_.Reset();
        stopping_ = true;
        SendStreamStop(param_.ClientKind); // nothing goes out once the link is lost
        stopEvent_.Wait(kLiveStopWaitMs);
        // Cleared before the handles are closed, so a close event that this causes is ignored in
        // OnTcpEvent.
        linked_ = false;
        CloseHandles();
        stopping_ = false;
    }
    ClearQueue();
    return 0;
}

int LiveNetSrc::Close() {
    Stop();
    platform::CsLock l(linkCs_);
    // While busy, the connect thread still reads the parameters for the connector and the stream
    // request.
    if (!busy_) param_ = NetPlayParam{};
    return 3;
}

}  // namespace netsrc
