// The bypass relay on port 1203 and the NAT set-up: 20 live relays of up to
// 20 viewers each, the bypass requests that take them, the registrations of
// DVRs and viewers, the viewers' wrapped stream requests, the fan-out of the
// DVR's stream data, and the NAT port assignments and NAT-ready forwards.
//
// All state is under one lock, never held while a packet is sent or the
// server callback runs. Every relay decision is taken from the link a
// packet came on: a viewer belongs to the relay it registered with, a DVR
// stream link to the relay it was ordered to.
//
// What a relay's DVR sends on its stream link is handed on by a thread of
// that relay (RelayFanout), not by the thread that reads the DVR's link:
// the reader only frames each packet once and queues it. The fan-out
// thread sends each packet to every viewer without waiting for any of
// them; a viewer that reads slowly collects its own backlog in its link's
// output queue, bounded by the transport, and past that bound it misses
// packets while its stream-mates get every one at once. When the fan-out
// falls behind as a whole, the reader waits for it, which holds back the
// DVR's link only; that link's receive buffer is kept small, so that what
// waits there for the fan-out is a small fixed amount rather than the
// megabytes the system would let it hold. No GOP is dropped to keep the
// picture fresh instead: a DVR that is not held back sends as fast as the
// relay reads, and reading and discarding that flood takes the processor
// time the fan-out needs (bench/relay has the figures). Under a flood the
// GOPs therefore wait in the DVR's own send buffer, which no relay can size.
#pragma once

#include "linkproto/protocol.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct TrellanBuffer;

namespace halcyra {

class LinkObject;

// The packets one relay's DVR sent, on their way to the relay's viewers.
class RelayFanout {
public:
    // Bytes waiting for the fan-out (the packet being sent not counted)
    // before the DVR's reader waits: small packets may gather, while a GOP
    // goes only into an empty queue and so waits for no more than the
    // packet being sent.
    static constexpr size_t kBacklog = 64u << 10;
    static constexpr int kMaxTargets = 20;

    explicit RelayFanout(LinkObject& link) : link_(link) {}
    ~RelayFanout();
    RelayFanout(const RelayFanout&) = delete;
    RelayFanout& operator=(const RelayFanout&) = delete;

    struct Targets {
        std::array<int, kMaxTargets> links;  // -1: none
        bool mustQueue = false;  // queued by reference even past the normal bound
        int failureStep = -1;    // >= 0: each failed send raises SVR_ACK_ERROR with it
    };

    // The relay's stream (re)starts; returns its generation, which Push
    // takes so that a packet read just before the stream ended never
    // reaches the viewers of the next one.
    uint64_t Generation();
    // Queues one packet (copied once). Called on the DVR link's thread; it
    // waits while the backlog is over kBacklog, until the fan-out has
    // room or the stream has ended. False when the packet was dropped
    // because the stream ended or no memory was left.
    bool Push(uint64_t generation, const uint8_t* data, size_t length, const Targets& targets);
    // The stream has ended: what is queued is dropped and a waiting Push
    // returns. Never waits itself, so it may be called under other locks.
    void End();

private:
    struct Item {
        TrellanBuffer* buffer = nullptr;
        size_t bytes = 0;
        Targets targets;
    };
    void Run();
    void DropLocked();

    LinkObject& link_;
    std::mutex mu_;
    std::condition_variable work_, room_;
    std::deque<Item> queue_;
    size_t bytes_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

class RelayServer {
public:
    static constexpr int kRelays = 20;
    static constexpr int kViewers = 20;
    static constexpr int kNatSlots = 256;
    static constexpr uint8_t kFreeMode = 0xFF;
    // Receive buffer of a DVR's stream link: the bytes of the stream that
    // can wait there for the fan-out (the system would let it grow to
    // megabytes, seconds of video under load). At 256 KiB a link of 100 ms
    // round trip still carries about 20 Mbit/s.
    static constexpr unsigned kDvrStreamReceive = 256u << 10;

    explicit RelayServer(LinkObject& link);

    // Handles the relay and NAT commands; false when the command is not
    // one of them (the caller ignores it).
    bool Dispatch(int socket, const linkproto::PacketView& v, uint8_t* data, size_t length);
    // True while socket is the login link of a DVR with an open live relay.
    bool IsLiveRelayDvrLink(int socket) const;
    // Clean-up after a link closed (after its node and client entries).
    void LinkClosed(int socket, uint16_t localPort);

    // A copy of one relay's state (for diagnostics and tests).
    struct RelayState {
        int dvrStream = -1;
        std::array<int, kViewers> viewers{};
        int dvrControl = -1;
        uint8_t count = 0;
        uint8_t RelayMode = kFreeMode;
        uint8_t joined = 0;
        uint8_t waiting = 0;
        std::vector<uint8_t> PendingRequest;
    };
    RelayState Relay(int index) const;
    // Back to the state at load (every relay and NAT slot free).
    void Reset();

private:
    // A bypass answer handed to an accepted client: it lets one viewer
    // from that client's address register with the relay.
    struct Grant {
        int client = -1;
        uint32_t peerIp = 0;
        bool joined = false;  // the answer joined a relay the DVR already streams to
    };
    struct LiveRelay : RelayState {
        std::array<bool, kViewers> viewerJoined{};
        std::vector<Grant> grants;
    };
    struct NatSlot {
        int dvr = -1;
        int client = -1;
    };

    void OnBypassRequest(int socket, const linkproto::PacketView& v);
    void OnRegistration(int socket, const linkproto::PacketView& v);
    void OnWrappedRequest(int socket, const linkproto::PacketView& v, const uint8_t* data);
    void OnStreamData(int socket, const linkproto::PacketView& v, uint8_t* data, size_t length);
    void OnToFirstViewer(int socket, const uint8_t* data, size_t length);
    void OnStreamStop(int socket, const uint8_t* data, size_t length);
    void OnStreamCtrl(int socket, const uint8_t* data, size_t length);
    void OnNatPort(int socket, const linkproto::PacketView& v, const uint8_t* data);
    void OnNatReady(int socket, const linkproto::PacketView& v, const uint8_t* data);

    // With mu_ held: (relay, slot) of a viewer link, or relay of a DVR
    // stream link (slot -1); relay -1 when none.
    std::pair<int, int> FindRelaySocketLocked(bool viewer, int socket) const;
    // Frees relay i; its stream ends.
    void FreeLocked(int i);
    // Relay i's DVR stream link is gone (set to -1 by the caller or here).
    void EndStreamLocked(int i);
    // Hands a packet from relay i's DVR stream link on to the relay's
    // viewers (all of them, or the first only) through its fan-out.
    void FanOut(int socket, const uint8_t* data, size_t length, bool firstViewerOnly, bool mustQueue, int step);

    LinkObject& link_;
    mutable std::mutex mu_;
    std::array<LiveRelay, kRelays> relays_;
    std::array<uint64_t, kRelays> streamGeneration_{};
    // One per relay; its thread starts with the relay's first packet.
    std::array<std::unique_ptr<RelayFanout>, kRelays> fanouts_;
    std::array<NatSlot, kNatSlots> nat_;
    uint16_t NatPortCounter = 2;
    uint8_t NatSlotCounter = 0;
};

}  // namespace halcyra
