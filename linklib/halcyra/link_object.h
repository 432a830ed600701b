// The one process-wide link object of the library: listener slots, the
// program's server callback, the DVR node table, the client table, the
// packets the server keeps for later sends and the device-information
// state. Each part that threads share has a lock of its own; no lock is
// held while the server callback runs or while a packet is sent.
#pragma once

#include "linklib/halcyra/halcyra.h"
#include "linklib/halcyra/link_tables.h"
#include "linklib/halcyra/relay.h"
#include "platform/kernel.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halcyra {

class LinkObject {
public:
    static constexpr int kListenerSlots = 15;
    static constexpr int kServerListeners = 5;
    // Limits of the server's links. A link must log in (or, on the relay
    // port, register with a relay) within the login time-out, or it is
    // closed; QP_LOGIN_TIMEOUT_MS overrides it (for tests). Links take
    // frames up to the control cap, except a relay's DVR stream link once
    // it registered (it carries GOPs): logins, requests and a viewer's
    // stream requests are small; a frame begun must be complete within
    // the frame time-out.
    static constexpr uint32_t kLoginTimeoutMs = 30000;
    static constexpr uint32_t kControlFrameCap = 256 * 1024;
    static constexpr uint32_t kControlFrameTimeoutMs = 30000;
    static constexpr uint32_t kRelayFrameTimeoutMs = 120000;
    // How often links the transport closed while they waited for their
    // login are reported (SVR_LINKS_REFUSED); QP_REFUSED_REPORT_MS
    // overrides it (for tests).
    static constexpr uint32_t kRefusedReportMs = 60000;
    // A link is closed at its third refused login (of any kind), with
    // EACCES as its close reason: a peer that guesses passwords gets a few
    // tries per connection, and each costs it a new one.
    static constexpr int kRefusedLoginsPerLink = 3;

    static LinkObject& Instance();
    // The login time-out in force (QP_LOGIN_TIMEOUT_MS or the default).
    static uint32_t LoginTimeoutMs();

    // ---- server lifetime ----
    bool InitServer(ServerEventProc proc);
    // Stops the server: closes its listeners and every link they accepted
    // (no close event is raised for them), frees the DVR nodes, the client
    // entries and the relays, and forgets the callback. When it returns no
    // server event is being raised or can still be: the program may free
    // what its callback uses (except when called from inside that
    // callback, which is then the one still running).
    void UninitServer();

    // ---- the program's callback ----
    // Raises a server event; fallback is returned when no callback is set.
    int Raise(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t d, int fallback = 0);
    bool HasCallback() const { return proc_.load() != nullptr; }

    // ---- sends ----
    // Sends one packet; on failure, when step >= 0, raises SVR_ACK_ERROR.
    bool Send(int socket, const void* data, size_t length, int step = -1);
    bool Send(int socket, const std::vector<uint8_t>& p, int step = -1) {
        return Send(socket, p.data(), p.size(), step);
    }
    // Sets Command 0x46 in packet and sends it, framed once, to every
    // accepted client of groupKey; failed sends are not reported.
    void SendToGroup(uint8_t* packet, size_t length, int groupKey);

    // ---- transport callback ----
    static int LinkTcpProc(int side, int socket, char* data, int length, int event);
    void LinkDispatcher(int socket, const uint8_t* data, size_t length);
    void LinkClosed(int socket, int reason);

    // ---- exports ----
    bool SetVideoEvent(uint32_t mask);
    bool SetGroupList(const void* data, int length);
    bool SendGeoFenceEvent(const char* carId, const char* macText, int value1, int value2);
    bool GetDeviceInfo(const void* carInfo);
    int SetDeviceCtrl(const uint8_t* request, size_t length);

    DvrNodeTable& Nodes() { return nodes_; }
    ClientTable& Clients() { return clients_; }
    RelayServer& Relays() { return relay_; }

private:
    LinkObject() { listeners_.fill(-1); }

    // Relay state of the bypass relay: whether socket is the control link of
    // a DVR whose live relay is open, and the clean-up when a link closes.
    bool IsLiveRelayDvrLink(int socket) const { return relay_.IsLiveRelayDvrLink(socket); }
    void RelayLinkClosed(int socket, uint16_t port) { relay_.LinkClosed(socket, port); }

    // The link has logged in (or joined a relay as a viewer): it may stay
    // past the login time-out. Its frames stay within the control cap.
    static void Admit(int socket);
    // The link is a relay's DVR stream link: it stays, and carries GOPs.
    static void AdmitGops(int socket);
    enum class RelaySide { None, Viewer, DvrStream };
    RelaySide SideInRelay(int socket) const;

    void OnLogin(int socket, const linkproto::PacketView& v, const uint8_t* data, size_t length);
    // Answers a login with ACK_LOGIN_REFUSED and counts the refusal; the
    // link is closed at its kRefusedLoginsPerLink-th.
    void RefuseLogin(int socket, const linkproto::PacketHeader& h, int step);
    void OnLogout(int socket, const linkproto::PacketView& v, const uint8_t* data);
    void OnDvrStatus(int socket, const linkproto::PacketView& v, const uint8_t* data, size_t length);
    void SendKeepAliveAnswer(int socket, const linkproto::PacketView& v);
    void OnGroupListRequest(int socket);
    void SendStreamList(int socket, const linkproto::PacketView& v);
    void OnVideoEvent(int socket, const linkproto::PacketView& v, const uint8_t* data);
    void OnAppLogin(int socket, const linkproto::PacketView& v, const uint8_t* data, bool logout);
    void OnDeviceInfo(int socket, const linkproto::PacketView& v, const uint8_t* data);
    void OnDeviceCtrl(int socket, const linkproto::PacketView& v, const uint8_t* data);
    // The DVR node named by a client's CarInfo, when the client is an
    // accepted login of the same group.
    std::optional<DvrNode> TargetOfClient(int socket, const uint8_t* carInfo);

    // Forgets the callback and waits until no event raised before is still
    // running on another thread.
    void StopRaising();
    // Reports the links refused before their login, once a period.
    void ReportRefused();
    void StopRefusedWatch() {
        refusedWatch_.Stop(kStopWaitMs, [this] { refusedWake_.Set(); });
    }
    static constexpr uint32_t kStopWaitMs = 20000;

    platform::WorkerThread refusedWatch_;
    platform::Event refusedWake_{true};

    std::atomic<ServerEventProc> proc_{nullptr};
    // Events being raised, under raiseMu_ (see StopRaising).
    std::mutex raiseMu_;
    std::condition_variable raiseDone_;
    int raising_ = 0;

    std::mutex listenerMu_;
    std::array<int, kListenerSlots> listeners_{};

    DvrNodeTable nodes_;
    ClientTable clients_;

    // Refused logins per open link (an entry goes when its link closes).
    std::mutex refusedMu_;
    std::unordered_map<int, int> refusedLogins_;

    std::mutex packetMu_;
    std::optional<linkproto::VideoEventPacket> videoEvent_;
    std::shared_ptr<const std::vector<uint8_t>> GroupListPacket;

    // Device information and control: one pending pair for the server.
    std::mutex infoMu_;
    bool DeviceInfoForProgram = false;
    bool DeviceCtrlPending = false;
    int PendingInfoDvr = -1;
    int PendingInfoClient = -1;

    RelayServer relay_{*this};
};

}  // namespace halcyra
