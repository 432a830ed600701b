// Shared parts of the player's network sources: the live-play parameter
// block, the callback types, the GOP queue of owned byte buffers, and the
// set-up and teardown both sources go through: the connect thread, making
// the link by its mode (with the fallback of a direct link that fails),
// the report of a link not made, the stream stop, the queue-level packets
// and closing the link's handles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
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
// How long a stop waits for the DVR to answer the stream stop.
constexpr uint32_t kStopWaitMs = 3000;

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

// The one source of a kind that the transport callback reaches: the most
// recently constructed. Callbacks hold the lock shared; a source going away
// takes it exclusively, so no callback is inside a source while it goes.
template <class Src>
class CallbackTarget {
public:
    static void Set(Src* src) {
        std::unique_lock l(mu_);
        current_ = src;
    }
    static void Forget(Src* src) {
        std::unique_lock l(mu_);
        if (current_ == src) current_ = nullptr;
    }
    static int Dispatch(int side, int socket, char* data, int length, int event) {
        std::shared_lock l(mu_);
        return current_ ? current_->OnTcpEvent(side, socket, data, length, event) : 0;
    }

private:
    static inline std::shared_mutex mu_;
    static inline Src* current_ = nullptr;
};

// Link handles and link mode, GOP queue with its lock, the stream-event and
// message callbacks, the busy flag and the connect thread, shared by both
// network sources.
class NetSrcBase {
public:
    // GOPs the source keeps queued before playing; never changed.
    static constexpr int32_t queueDepth = 5;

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
    // The link's handles, taken away at once (see TakeLink).
    struct LinkHandles {
        int link = -1, second = -1, listener = -1;
        bool server = false; // the link handle takes the server-side close
    };

    // What tells the two sources' links apart.
    virtual TcpProc LinkProc() const = 0;
    virtual std::string DvrAddress() const = 0;
    // The play parameters handed to the connector.
    virtual const NetPlayParam& ConnectorParam() const = 0;
    // The mode that governs a link the connector made, from the one it wrote.
    virtual int32_t ModeAfterConnector(int32_t written) const = 0;
    // True when the link handle is closed with the server-side close.
    virtual bool ServerSideLink() const = 0;

    // Stores the device the connector is asked for: MAC (6 bytes, zeros
    // when null) and at most nameMax bytes of the name.
    void StoreDevice(const uint8_t* mac, const char* name, size_t nameMax, ConnectorFn connector,
                     int32_t runMode);
    // Sets busy and starts the connect thread; -1 (busy cleared) when no
    // thread can be made.
    template <class Body>
    int StartConnectThread(Body body) {
        busy_ = true;
        try {
            thread_ = std::thread(std::move(body));
        } catch (...) {
            busy_ = false;
            return -1;
        }
        return 0;
    }
    void JoinConnectThread() {
        if (thread_.joinable()) thread_.join();
    }
    // One attempt by the current mode: a client connection to the DVR's
    // stream port; a listener for the DVR to connect back (the link handle
    // until it does; pending := purpose); or the connector (purpose 0 live,
    // 1 index, 2 download). The handle or -1, the errors left as reported.
    int MakeLink(uint8_t purpose, int* transportError, int* errorCode);
    // The connect thread's link: MakeLink, listening reported (side 0, the
    // port, extra the purpose), a direct link that fails tried again at
    // once in fallbackMode. No link: handles cleared, StreamEvent 1 on side
    // with the transport error, the message sink told, -1. Else the handle,
    // which is the link handle now.
    int ConnectLink(int side, uint8_t purpose, int32_t fallbackMode);
    // Takes the link, second and listener handles away (each becomes -1)
    // and forgets a pending request; close them with CloseHandles.
    LinkHandles TakeLink();
    // Closes each handle once, the link with the close of its side, the
    // others with the server-side close.
    static void CloseHandles(const LinkHandles& h);
    static void CloseOne(int handle, bool server);

    // The stream stop and the queue-level packets (44 bytes; kind in body
    // byte 30) with the mode's send; the send's result.
    int SendStreamStop(uint8_t kind);
    int SendQueueLow(uint8_t kind);
    int SendQueueHigh(uint8_t kind);
    // After a GOP was queued (queued: the count then) with buffering over:
    // CMD_QUEUE_LOW under 2, the buffered trim from 2 x queueDepth, then
    // CMD_QUEUE_HIGH while more than queueDepth remain.
    void KeepQueueDepth(size_t queued, uint8_t kind);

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
    // The read of a source that buffers before it plays (call under
    // queueCs_): while buffering, nothing (3) unless the source has
    // finished, which ends the buffering; then the oldest GOP (0, or -3
    // when it does not fit; CMD_QUEUE_LOW of kind when fewer than two are
    // left), or with an empty queue 1 when finished, else 3, and the third
    // empty read in a row starts buffering again. length: the GOP's.
    int ReadBuffered(uint8_t* buffer, size_t capacity, size_t* length, bool finished, uint8_t kind);

    // Local port of a listener, or 0.
    static uint16_t ListenPortOf(int handle);
    // True when the peer of socket is the address the DVR was named by
    // (an IPv4 text or a host name resolving to IPv4 addresses).
    static bool PeerMatches(int socket, const std::string& address);

    std::atomic<int> link_{-1};
    std::atomic<int> second_{-1};    // listener kept after a connect-back
    std::atomic<int> listener_{-1};  // listener while waiting for it
    std::atomic<int32_t> mode_{LINK_DIRECT};
    // What to send when the DVR connects back: 0 none, else the purpose.
    std::atomic<int> pending_{0};
    platform::CriticalSection queueCs_;
    std::deque<ByteBuffer> queue_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> buffering_{false};
    int emptyReads_ = 0; // under queueCs_
    uint16_t directPort_ = kDvrStreamPort;
    uint16_t listenPort_ = kConnectBackPort;
    uint8_t mac_[6] = {};
    char name_[33] = {};
    int32_t runMode_ = 0;
    ConnectorFn connector_;
    // Set when the DVR answers the stream stop.
    platform::Event stopEvent_{false, false};
    std::thread thread_; // the connect thread

private:
    std::mutex eventMu_;
    std::shared_ptr<StreamEventFn> streamEvent_;
    std::mutex messageMu_;
    MessageFn message_;
};

}  // namespace netsrc
