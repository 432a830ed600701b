// The bypass relay on port 1203 and the NAT set-up: 20 live relays of up to
// 20 viewers each, the bypass requests that take them, the registrations of
// DVRs and viewers, the viewers' wrapped stream requests, the fan-out of the
// DVR's stream data, and the NAT port assignments and NAT-ready forwards.
//
// All state is under one lock, never held while a packet is sent or the
// server callback runs. Every relay decision is taken from the link a
// packet came on: a viewer belongs to the relay it registered with, a DVR
// stream link to the relay it was ordered to.
#pragma once

#include "linkproto/protocol.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace halcyra {

class LinkObject;

class RelayServer {
public:
    static constexpr int kRelays = 20;
    static constexpr int kViewers = 20;
    static constexpr int kNatSlots = 256;
    static constexpr uint8_t kFreeMode = 0xFF;

    explicit RelayServer(LinkObject& link) : link_(link) { Reset(); }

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
        uint8_t mode = kFreeMode;
        uint8_t joined = 0;
        uint8_t waiting = 0;
        std::vector<uint8_t> pending;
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
    static void FreeLocked(LiveRelay& r);

    LinkObject& link_;
    mutable std::mutex mu_;
    std::array<LiveRelay, kRelays> relays_;
    std::array<NatSlot, kNatSlots> nat_;
    uint16_t natPortCounter_ = 2;
    uint8_t natSlotCounter_ = 0;
};

}  // namespace halcyra
