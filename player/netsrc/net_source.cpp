/*
 * Makes and closes the links of the sources derived from NetSrcBase and keeps their GOP queue at a
 * working depth. ConnectLink runs on the connect thread and lets MakeLink try the current mode,
 * with a fallback when a direct link fails. The resulting handle sits in link_, where SendOnLink
 * reads it and TakeLink removes it for CloseHandles. GOPs leave the queue through TakeOldest or
 * the two trims. TakeOldest and ReadBuffered expect the caller to hold queueCs_, while ClearQueue,
 * QueuedGops and the trims take it themselves.
 */
#include "player/netsrc/net_source.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "linkproto/protocol.h"

namespace netsrc {

bool IsValidNetPlayParam(const NetPlayParam& p) {
    const int32_t n = p.ChannelCount;
    if (n != 4 && n != 8 && n != 12 && n != 16) return false;
    if (p.DvrAddress[0] == 0) return false;
    if (p.ClientKind != 1 && p.ClientKind != 2) return false;
    // The casts also reject negative modes, since -1 becomes 4294967295.
    if (uint32_t(p.AudioMode) > 3 || uint32_t(p.VideoMode) > 2) return false;
    // Video mode 0 needs no channel; modes 1 and 2 need at least one of the low 16 mask bits.
    if (p.VideoMode != 0 && (p.ChannelMask & 0xFFFF) == 0) return false;
    return true;
}

ByteBuffer ByteBuffer::Copy(const uint8_t* p, size_t n) {
    ByteBuffer b;
    // An empty GOP still gets one byte, so data is never null after a copy. The length is kept as
    // int32_t, so n must fit in it.
    b.data.reset(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(b.data.get(), p, n);
    b.length = int32_t(n);
    return b;
}

void NetSrcBase::ClearQueue() {
    platform::CsLock l(queueCs_);
    queue_.clear();
}

size_t NetSrcBase::QueuedGops() {
    platform::CsLock l(queueCs_);
    return queue_.size();
}

void NetSrcBase::SetStreamEvent(StreamEventFn fn) {
    std::lock_guard<std::mutex> l(eventMu_);
    streamEvent_ = fn ? std::make_shared<StreamEventFn>(std::move(fn)) : nullptr;
}

void NetSrcBase::Raise(int side, int code, int value, void* extra) {
    std::shared_ptr<StreamEventFn> fn;
    {
        std::lock_guard<std::mutex> l(eventMu_);
        fn = streamEvent_;
    }
    // Called without the lock, so a handler may itself call SetStreamEvent. The shared pointer
    // keeps a replaced handler alive until its call returns, which means an old handler can still
    // be running after SetStreamEvent is done.
    if (fn && *fn) (*fn)(side, code, value, extra);
}

void NetSrcBase::SetMessageSink(MessageFn fn) {
    std::lock_guard<std::mutex> l(messageMu_);
    message_ = std::move(fn);
}

void NetSrcBase::Message(int code, int error) {
    MessageFn fn;
    {
        std::lock_guard<std::mutex> l(messageMu_);
        fn = message_;
    }
    if (fn) fn(code, error, 0);
}

int NetSrcBase::SendOnLink(const std::vector<uint8_t>& packet) {
    const int h = link_.load();
    if (h < 0) return -1;
    int err = 0;
    const int32_t m = mode_.load();
    if (m == LINK_CONNECTOR || m == LINK_LISTEN)
        return zSend_S(h, reinterpret_cast<const char*>(packet.data()), int(packet.size()), &err);
    return zSend_C(h, reinterpret_cast<const char*>(packet.data()), int(packet.size()), &err);
}

void NetSrcBase::StoreDevice(const uint8_t* mac, const char* name, size_t nameMax, ConnectorFn connector,
                             int32_t runMode) {
    std::memset(mac_, 0, sizeof mac_);
    if (mac) std::memcpy(mac_, mac, sizeof mac_);
    std::memset(name_, 0, sizeof name_);
    // name_ was zeroed and its last byte is never written, so the name stays terminated. With
    // nameMax 32, a 40-character name is cut to 32.
    if (name) std::memcpy(name_, name, strnlen(name, std::min(nameMax, sizeof name_ - 1)));
    connector_ = std::move(connector);
    runMode_ = runMode;
}

int NetSrcBase::MakeLink(uint8_t purpose, int* transportError, int* errorCode) {
    const int32_t m = mode_.load();
    if (m == LINK_DIRECT) return zInitTcp_C(DvrAddress().c_str(), directPort_, LinkProc(), transportError);
    if (m == LINK_LISTEN) {
        pending_ = purpose;
        const int h = zInitTcp_S(listenPort_, LinkProc());
        // Both fields hold the same handle until the DVR connects back; LiveNetSrc::OnTcpEvent
        // relies on this to see that it is still waiting.
        listener_ = h;
        link_ = h;
        return h;
    }
    int32_t mode = m;
    // The connector writes to a local copy of the mode, and ModeAfterConnector decides what is
    // stored, even when no link was made.
    const int h = connector_ ? connector_(mac_, name_, purpose, LinkProc(), &mode, transportError, errorCode,
                                          ConnectorParam())
                             : -1;
    mode_ = ModeAfterConnector(mode);
    return h;
}

int NetSrcBase::ConnectLink(int side, uint8_t purpose, int32_t fallbackMode) {
    int handle = -1, transportError = 0, errorCode = 0;
    for (;;) {
        // Cleared for each attempt, so a failure reports the errors of the last one only.
        transportError = errorCode = 0;
        // Read before MakeLink, because a connector may change mode_ and the tests below concern
        // the mode that was tried.
        const int32_t m = mode_.load();
        handle = MakeLink(purpose, &transportError, &errorCode);
        if (m == LINK_LISTEN) {
            // The socket is asked because a listen port of 0 lets the system choose one. If
            // listening failed, the configured port is reported.
            const uint16_t port = handle >= 0 ? ListenPortOf(handle) : listenPort_;
            Raise(SIDE_LIVE, SE_LISTENING, port, reinterpret_cast<void*>(intptr_t(purpose)));
        }
        if (handle < 0 && m == LINK_DIRECT) {
            // fallbackMode must not be LINK_DIRECT, or this loop would repeat for as long as the
            // connection fails.
            mode_ = fallbackMode;
            continue;
        }
        break;
    }
    if (handle < 0) {
        listener_ = -1;
        link_ = -1;
        pending_ = 0;
        Raise(side, SE_LINK_NOT_MADE, transportError);
        Message(errorCode, transportError);
        return -1;
    }
    link_ = handle;
    return handle;
}

NetSrcBase::LinkHandles NetSrcBase::TakeLink() {
    LinkHandles t;
    // Each exchange hands a handle to one taker only, so two teardowns cannot close the same one.
    t.link = link_.exchange(-1);
    t.second = second_.exchange(-1);
    t.listener = listener_.exchange(-1);
    t.server = ServerSideLink();
    pending_ = 0;
    return t;
}

void NetSrcBase::CloseOne(int handle, bool server) {
    if (server)
        zUninitTcp_S(handle);
    else
        zUninitTcp_C(handle);
}

void NetSrcBase::CloseHandles(const LinkHandles& t) {
    const int h = t.link, s = t.second, l = t.listener;
    // While listening, link and listener are the same handle: 7 and 7 lead to one close. After a
    // connect-back, link 9 and second 7 lead to two.
    if (h >= 0) CloseOne(h, t.server);
    if (s >= 0 && s != h) zUninitTcp_S(s);
    if (l >= 0 && l != h && l != s) zUninitTcp_S(l);
}

int NetSrcBase::SendStreamStop(uint8_t kind) {
    return SendOnLink(
        linkproto::MakeStreamStop(linkproto::CMD_STREAM_STOP, linkproto::Tag::kStreamStop, kind));
}

int NetSrcBase::SendQueueLow(uint8_t kind) {
    return SendOnLink(linkproto::MakeStreamStop(linkproto::CMD_QUEUE_LOW, linkproto::Tag::kQueueLow, kind));
}

int NetSrcBase::SendQueueHigh(uint8_t kind) {
    return SendOnLink(linkproto::MakeStreamStop(linkproto::CMD_QUEUE_HIGH, linkproto::Tag::kQueueHigh, kind));
}

void NetSrcBase::KeepQueueDepth(size_t queued, uint8_t kind) {
    if (queued < 2) SendQueueLow(kind);
    // Ten queued GOPs are trimmed to 6, which is still above 5, so the DVR is also sent
    // CMD_QUEUE_HIGH. The count is read again because the trim and the reader change it.
    if (queued >= size_t(2 * queueDepth)) TrimBuffered();
    if (QueuedGops() > size_t(queueDepth))
        SendQueueHigh(kind);
}

void NetSrcBase::TrimUnbuffered() {
    platform::CsLock l(queueCs_);
    if (queue_.size() <= 3) return;
    size_t removed = 0;
    // The half is worked out anew from what is left, so 4 GOPs become 3 and 8 become 5.
    while (!queue_.empty() && removed < queue_.size() / 2) {
        queue_.pop_front();
        ++removed;
    }
}

void NetSrcBase::TrimBuffered() {
    platform::CsLock l(queueCs_);
    size_t removed = 0;
    // From 10 GOPs this removes 4: after the fourth, 4 is more than half of the remaining 6.
    while (!queue_.empty() && removed <= queue_.size() / 2) {
        queue_.pop_front();
        ++removed;
    }
}

int NetSrcBase::TakeOldest(uint8_t* buffer, size_t capacity, size_t& remaining) {
    // Taken out before the size is checked, so a GOP that does not fit cannot block the ones
    // behind it.
    ByteBuffer b = std::move(queue_.front());
    queue_.pop_front();
    remaining = queue_.size();
    if (buffer == nullptr || size_t(b.length) > capacity) return -3;
    std::memcpy(buffer, b.data.get(), size_t(b.length));
    return 0;
}

int NetSrcBase::ReadBuffered(uint8_t* buffer, size_t capacity, size_t* length, bool finished, uint8_t kind) {
    if (buffering_) {
        if (!finished) {
            emptyReads_ = 0;
            return 3;
        }
        // The source ended before the queue filled: play what came.
        buffering_ = false;
    }
    if (queue_.empty()) {
        if (finished) return 1;
        // One or two empty reads count as a short gap; any read that finds a GOP starts the count
        // again.
        if (++emptyReads_ >= 3) {
            buffering_ = true;
            emptyReads_ = 0;
        }
        return 3;
    }
    emptyReads_ = 0;
    const size_t size = size_t(queue_.front().length);
    size_t remaining = 0;
    if (TakeOldest(buffer, capacity, remaining) != 0) return -3;
    if (length) *length = size;
    if (remaining < 2) SendQueueLow(kind);
    return 0;
}

uint16_t NetSrcBase::ListenPortOf(int handle) {
    sockaddr_in a{};
    if (handle < 0 || zGetSockName(handle, &a) != 0) return 0;
    return ntohs(a.sin_port);
}

bool NetSrcBase::PeerMatches(int socket, const std::string& address) {
    sockaddr_in peer{};
    if (zGetPeerName(socket, &peer) != 0) return false;
    in_addr direct{};
    // Both addresses are in network byte order and compare directly. Only text that is not a
    // dotted IPv4 address goes on to the name lookup, which can block the calling thread.
    if (inet_pton(AF_INET, address.c_str(), &direct) == 1)
        return direct.s_addr == peer.sin_addr.s_addr;
    addrinfo hints{};
    // Limits the results to IPv4, which the cast to sockaddr_in below depends on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool match = false;
    for (addrinfo* r = res; r && !match; r = r->ai_next) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
        match = a->sin_addr.s_addr == peer.sin_addr.s_addr;
    }
    freeaddrinfo(res);
    return match;
}

}  // namespace netsrc
