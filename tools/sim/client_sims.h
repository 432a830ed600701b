// PC-client and phone-app simulators.
#pragma once

#include "tools/sim/sim_link.h"

#include <atomic>
#include <thread>

namespace qpsim {

// A PC client: login, keep-alive (tag 2, every 3000 ms by default), group
// and stream lists, and the status pushes and geofence events it hears.
class PcClientSim : public SimLink {
public:
    PcClientSim(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
    ~PcClientSim() override;

    // AckResult, or 0 when nothing came back in time.
    uint32_t Login(const std::string& user, const std::string& password,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
    uint32_t Logout(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // One keep-alive and its answer; false on a send failure or no answer.
    bool KeepAlive(std::vector<linkproto::StatusEntry>& records,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void StartKeepAlive(uint32_t periodMs = 3000);
    void StopKeepAlive();

    bool GroupList(std::vector<linkproto::StatusEntry>& records,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool StreamList(std::vector<linkproto::StreamListEntry>& entries,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Status pushes received so far (record and event block each).
    std::vector<linkproto::StatusEntry> Pushes() const;
    // Their count, without copying them (a test that polls for thousands
    // would otherwise hold the link's reader up with its copies).
    size_t PushCount() const;

protected:
    bool OnPacket(const linkproto::PacketView& v, const uint8_t* data, size_t length) override;

private:
    std::string host_;
    uint16_t port_;
    std::string user_, password_;
    mutable std::mutex pushMu_;
    std::vector<linkproto::StatusEntry> pushes_;
    std::thread keeper_;
    std::atomic<bool> keeping_{false};
};

// A phone application: app login with a push registration, logout.
class PhoneSim : public SimLink {
public:
    PhoneSim(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
    ~PhoneSim() override { Detach(); }

    struct Registration {
        std::string token;  // empty: no registration
        uint8_t osType = 2; // 1 iOS, 2 Android
        uint32_t eventMask = 0x7FF;
    };
    uint32_t Login(const std::string& account, const std::string& password, const Registration& reg,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
    uint32_t Logout(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The phone's new event mask (server event 23); the AckResult.
    uint32_t SetEventMask(uint32_t mask, std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    uint32_t Exchange(const std::vector<uint8_t>& packet, uint16_t tag, std::chrono::milliseconds timeout);
    std::string host_;
    uint16_t port_;
    std::string account_, password_;
    Registration reg_;
};

}  // namespace qpsim
