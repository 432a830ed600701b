#include "player/netsrc/live_net_src.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "linkproto/protocol.h"
#include "media/gop_format.h"

namespace netsrc {
namespace {

using namespace linkproto;

// The one live source the transport callback talks to. Callbacks hold the
// lock shared; the destructor takes it exclusively, so no callback is
// inside a source while it goes away.
std::shared_mutex g_liveMu;
LiveNetSrc* g_live = nullptr;

bool IsGopHeader(const uint8_t* p, size_t n) {
    return n >= player::kGopHeaderSize && player::ReadLe32(p) == player::kGopMagic;
}

}  // namespace

LiveNetSrc::LiveNetSrc() {
    std::unique_lock l(g_liveMu);
    g_live = this;
}

LiveNetSrc::~LiveNetSrc() {
    {
        std::unique_lock l(g_liveMu);
        if (g_live == this) g_live = nullptr;
    }
    if (thread_.joinable()) thread_.join();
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
    std::memset(mac_, 0, sizeof mac_);
    if (mac) std::memcpy(mac_, mac, sizeof mac_);
    std::memset(name_, 0, sizeof name_);
    if (name) std::memcpy(name_, name, strnlen(name, 32));
    connector_ = std::move(connector);
    runMode_ = runMode;
    return 0;
}

int LiveNetSrc::Start() {
    platform::CsLock l(linkCs_);
    if (linked_ || busy_ || !IsValidNetPlayParam(param_)) return -1;
    if (thread_.joinable()) thread_.join();  // the previous run has ended (busy is clear)
    busy_ = true;
    try {
        thread_ = std::thread([this] { LiveConnectThread(); });
    } catch (...) {
        busy_ = false;
        return -1;
    }
    return 0;
}

bool LiveNetSrc::ClientSide() const {
    const int32_t m = mode_.load();
    return m == LINK_DIRECT || m == LINK_NAT || m == LINK_BYPASS || m == LINK_CONNECTOR_C;
}

void LiveNetSrc::SendQueueLevel(uint8_t command, uint16_t tag) {
    SendOnLink(MakeStreamStop(command, tag, param_.ClientKind));
}

std::vector<uint8_t> LiveNetSrc::BuildStreamRequest(uint8_t command) const {
    StreamRequestBody b{};
    b.kind = param_.ClientKind;
    b.channelMask = param_.ChannelMask;
    b.options = (uint32_t(param_.VideoMode) & 3u) | (uint32_t(param_.AudioMode) & 7u) << 2 |
                uint32_t(param_.LogFlag & 1u) << 5 | uint32_t(param_.SecondFlag & 1u) << 6;
    b.halfQueue = uint32_t(kQueueDepth / 2);
    b.stream = param_.Stream;
    b.frameRate = param_.FrameRate;
    return BuildRecordPacket(Tag::kStreamRequest, command, b);
}

void LiveNetSrc::LiveConnectThread() {
    buffering_ = true;
    ClearQueue();
    const std::string address(param_.DvrAddress, strnlen(param_.DvrAddress, sizeof param_.DvrAddress));
    int handle = -1;
    int transportError = 0;
    int errorCode = 0;
    for (;;) {
        transportError = 0;
        errorCode = 0;
        const int32_t m = mode_.load();
        if (m == LINK_DIRECT) {
            handle = zInitTcp_C(address.c_str(), directPort_, &LiveNetSrc::LiveTcpProc, &transportError);
        } else if (m == LINK_LISTEN) {
            handle = zInitTcp_S(listenPort_, &LiveNetSrc::LiveTcpProc);
            listener_ = handle;
            link_ = handle;
            const uint16_t port = handle >= 0 ? ListenPortOf(handle) : listenPort_;
            Raise(SIDE_LIVE, SE_LISTENING, port);
        } else {
            int32_t mode = m;
            handle = connector_ ? connector_(mac_, name_, 0, &LiveNetSrc::LiveTcpProc, &mode,
                                             &transportError, &errorCode, param_)
                                : -1;
            mode_ = mode;
        }
        if (handle < 0 && m == LINK_DIRECT) {
            mode_ = runMode_ == 0 ? LINK_LISTEN : LINK_BYPASS;
            continue;
        }
        break;
    }
    if (handle < 0) {
        listener_ = -1;
        link_ = -1;
        Raise(SIDE_LIVE, SE_LINK_NOT_MADE, transportError);
        Message(errorCode, transportError);
        busy_ = false;
        return;
    }
    link_ = handle;
    {
        platform::CsLock q(queueCs_);
        emptyReads_ = 0;
    }
    linked_ = true;
    // Not busy any more before the request leaves: its answer and the
    // stream may arrive (and the caller act on them) at once.
    busy_ = false;
    if (mode_.load() != LINK_LISTEN)
        SendOnLink(BuildStreamRequest(mode_.load() == LINK_BYPASS ? CMD_BYPASS : CMD_LIVE_REQ));
    Raise(SIDE_LIVE, SE_LINK_MADE, 0);
}

int LiveNetSrc::LiveTcpProc(int side, int socket, char* data, int length, int event) {
    std::shared_lock l(g_liveMu);
    if (g_live == nullptr) return 0;
    return g_live->OnTcpEvent(side, socket, data, length, event);
}

int LiveNetSrc::OnTcpEvent(int side, int socket, char* data, int length, int event) {
    if (event == TCP_EVT_CLOSED) {
        if (!linked_ || socket != link_.load()) return 0;
        int expected = socket;
        if (link_.compare_exchange_strong(expected, -1)) {
            if (ClientSide() && mode_.load() != LINK_CONNECTOR_C) zUninitTcp_C(socket);
            else zUninitTcp_S(socket);
        }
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
        const std::string address(param_.DvrAddress, strnlen(param_.DvrAddress, sizeof param_.DvrAddress));
        if (side == TCP_SIDE_ACCEPTED && mode_.load() == LINK_LISTEN && listener >= 0 &&
            link_.load() == listener && PeerMatches(socket, address)) {
            const std::vector<uint8_t> req = BuildStreamRequest(CMD_LIVE_REQ);
            int err = 0;
            zSend_S(socket, reinterpret_cast<const char*>(req.data()), int(req.size()), &err);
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
    if (sizeof(pckRqt) + gopLength > announced) return -1;
    const uint8_t* gop = v.body + sizeof(pckRqt);
    if (!IsGopHeader(gop, size_t(gopLength))) return -1;

    size_t queued = 0;
    {
        platform::CsLock q(queueCs_);
        if (socket != link_.load()) return 0;  // the link was dropped meanwhile
        queue_.push_back(ByteBuffer::Copy(gop, size_t(gopLength)));
        queued = queue_.size();
    }
    if (!param_.Buffering) {
        if (queued > 3) TrimUnbuffered();
        return 0;
    }
    if (buffering_) {
        int percent = int(queued * 100 / kQueueDepth);
        if (percent >= 100) {
            percent = 100;
            buffering_ = false;
        }
        Raise(SIDE_LIVE, SE_BUFFERING, percent);
        return 0;
    }
    if (queued < 2) SendQueueLevel(CMD_QUEUE_LOW, Tag::kQueueLow);
    if (queued >= size_t(2 * kQueueDepth)) TrimBuffered();
    if (QueuedGops() > size_t(kQueueDepth)) SendQueueLevel(CMD_QUEUE_HIGH, Tag::kQueueHigh);
    return 0;
}

int LiveNetSrc::ReadGop(uint8_t* buffer, size_t capacity, size_t* length) {
    if (length) *length = 0;
    if (link_.load() < 0) return -3;
    platform::CsLock q(queueCs_);
    size_t remaining = 0;
    if (param_.Buffering) {
        if (buffering_) {
            emptyReads_ = 0;
            return 3;
        }
        if (!queue_.empty()) {
            emptyReads_ = 0;
            const size_t size = size_t(queue_.front().length);
            if (TakeOldest(buffer, capacity, remaining) != 0) return -3;
            if (length) *length = size;
            if (remaining < 2) SendQueueLevel(CMD_QUEUE_LOW, Tag::kQueueLow);
            return 0;
        }
        if (++emptyReads_ >= 3) {
            buffering_ = true;
            emptyReads_ = 0;
        }
        return 3;
    }
    if (queue_.empty()) return 3;
    const size_t size = size_t(queue_.front().length);
    if (TakeOldest(buffer, capacity, remaining) != 0) return -3;
    if (length) *length = size;
    return 0;
}

int LiveNetSrc::ChannelCount() const {
    return IsValidNetPlayParam(param_) ? param_.ChannelCount : -1;
}

void LiveNetSrc::CloseHandles() {
    const int h = link_.exchange(-1);
    const int s = second_.exchange(-1);
    const int l = listener_.exchange(-1);
    if (h >= 0) {
        if (ClientSide() && mode_.load() != LINK_CONNECTOR_C) zUninitTcp_C(h);
        else zUninitTcp_S(h);
    }
    if (s >= 0 && s != h) zUninitTcp_S(s);
    if (l >= 0 && l != h && l != s) zUninitTcp_S(l);
}

int LiveNetSrc::Stop() {
    {
        platform::CsLock l(linkCs_);
        if (!linked_ || busy_ || !IsValidNetPlayParam(param_)) return -1;
        stopEvent_.Reset();
        stopping_ = true;
        if (link_.load() >= 0) SendOnLink(MakeStreamStop(CMD_STREAM_STOP, Tag::kStreamStop, param_.ClientKind));
        stopEvent_.Wait(kLiveStopWaitMs);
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
    if (!busy_) param_ = NetPlayParam{};
    return 3;
}

}  // namespace netsrc
