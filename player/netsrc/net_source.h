// Shared parts of the player's network sources: the live-play parameter
// block, the callback types, the GOP queue of owned byte buffers and the
// link helpers both sources use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linkproto/net_play_param.h"
#include "player/stream_events.h"
#include "platform/kernel.h"
#include "transport/trellan.h"

namespace netsrc {

// The live-play parameter record, the same record the program and the
// player library hand over by value.
using ::NetPlayParam;

bool IsValidNetPlayParam(const NetPlayParam& p);

// Stream events (second argument of the stream-event callback; the first
// is the side: 0 live, 1 history).
using StreamEventCode = ::StreamEvent;
using enum ::StreamEvent;
enum StreamSide : int { SIDE_LIVE = 0, SIDE_HISTORY = 1 };

// How the link to the DVR is made (see LiveNetSrc).
enum LinkMode : int32_t {
    LINK_DIRECT = 0,      // client connection to the DVR's stream port
    LINK_CONNECTOR = 1,   // connector; server-side sends
    LINK_NAT = 2,         // connector (NAT connect result); client side
    LINK_BYPASS = 3,      // connector through the server's bypass relay
    LINK_LISTEN = 4,      // listen and let the DVR connect back
    LINK_CONNECTOR_C = 5, // connector; client-side sends
};

constexpr uint16_t kDvrStreamPort = 2200;
constexpr uint16_t kConnectBackPort = 2201;
constexpr int32_t kQueueDepth = 5;

using TcpProc = int (*)(int side, int socket, char* data, int length, int event);
// side, code, value, extra (pointer-sized; valid during the call only).
using StreamEventFn = std::function<void(int side, int code, int value, void* extra)>;
// Player message: code, transport error, 0.
using MessageFn = std::function<void(int code, int error, int checked)>;
// Makes a link to the DVR on the player's behalf: MAC (6 bytes), device
// name, purpose (0 live, 1 history index, 2 history download), the event
// callback for the link, in/out link mode, out transport error, out error
// code, the play parameters (all zero for history). The handle or -1.
using ConnectorFn = std::function<int(const uint8_t* mac, const char* name, uint8_t purpose,
                                      TcpProc proc, int32_t* linkMode, int* transportError,
                                      int* errorCode, const NetPlayParam& param)>;

// One queued GOP: owns exactly length bytes.
struct ByteBuffer {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;
    static ByteBuffer Copy(const uint8_t* p, size_t n);
};

// Link handles and link mode, GOP queue with its lock, the stream-event and
// message callbacks and the busy flag, shared by both network sources.
class NetSrcBase {
public:
    NetSrcBase() = default;
    virtual ~NetSrcBase() = default;
    NetSrcBase(const NetSrcBase&) = delete;
    NetSrcBase& operator=(const NetSrcBase&) = delete;

    // Frees every queued GOP.
    void ClearQueue();
    size_t QueuedGops();
    int LinkHandle() const { return link_.load(); }
    bool Busy() const { return busy_.load(); }
    int32_t CurrentLinkMode() const { return mode_.load(); }
    void SetMessageSink(MessageFn fn);

    // Ports used for the direct link and for connect-back listening. The
    // defaults are the DVR's stream port and the player's connect-back
    // port; 0 as listen port takes an ephemeral port (see SE_LISTENING).
    void SetPorts(uint16_t directPort, uint16_t listenPort) {
        directPort_ = directPort;
        listenPort_ = listenPort;
    }

protected:
    void Raise(int side, int code, int value, void* extra = nullptr);
    void SetStreamEvent(StreamEventFn fn);
    // Hands a player message to the message sink (checked 0).
    void Message(int code, int error);
    // Sends on the link with the server-side send where this end accepted
    // the link (connector, listening), the client-side send otherwise.
    int SendOnLink(const std::vector<uint8_t>& packet);

    // Trims the oldest GOPs (under the queue lock).
    // Without buffering: from more than 3 queued, while fewer were removed
    // than half of what is left. With buffering: while the count removed is
    // not above half of what is left.
    void TrimUnbuffered();
    void TrimBuffered();

    // Copies the oldest GOP to buffer (-3 and dropped when it does not fit,
    // 0 copied); remaining: GOPs left afterwards. Call under queueCs_ with a
    // non-empty queue.
    int TakeOldest(uint8_t* buffer, size_t capacity, size_t& remaining);

    // Local port of a listener, or 0.
    static uint16_t ListenPortOf(int handle);
    // True when the peer of socket is the address the DVR was named by
    // (an IPv4 text or a host name resolving to IPv4 addresses).
    static bool PeerMatches(int socket, const std::string& address);

    std::atomic<int> link_{-1};
    std::atomic<int> second_{-1};    // listener kept after a connect-back
    std::atomic<int> listener_{-1};  // listener while waiting for it
    std::atomic<int32_t> mode_{LINK_DIRECT};
    platform::CriticalSection queueCs_;
    std::deque<ByteBuffer> queue_;
    std::atomic<bool> busy_{false};
    uint16_t directPort_ = kDvrStreamPort;
    uint16_t listenPort_ = kConnectBackPort;

private:
    std::mutex eventMu_;
    std::shared_ptr<StreamEventFn> streamEvent_;
    std::mutex messageMu_;
    MessageFn message_;
};

}  // namespace netsrc
