// The relay side of the simulated peers: a DVR that follows the server's
// bypass order (connects to the relay port, registers, answers the stream
// request and streams GOPs), and a viewer that registers with a relay,
// sends its stream request and counts the stream data it receives.
#pragma once

#include "tools/sim/dvr_sim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace qpsim {

struct RelayDvrOptions {
    // GOPs streamed in turn after a live request, one every intervalMs.
    std::vector<std::vector<uint8_t>> gops;
    uint32_t intervalMs = 40;
    uint32_t maxGops = 0;          // 0: until stopped
    uint32_t streamFlags = 0;      // the pckRqt word at body offset 4
    // Called on the streaming thread before GOP i leaves; a test may wait
    // there, for instance to keep the stream within reach of a viewer.
    std::function<void(uint32_t i)> beforeGop;
};

// The DVR's link to the relay port.
class RelayStreamLink : public SimLink {
public:
    explicit RelayStreamLink(RelayDvrOptions o) : opts_(std::move(o)) {}
    ~RelayStreamLink() override;

    // Requests received from the relay, whole packets in order.
    std::vector<std::vector<uint8_t>> Requests() const;
    bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;
    uint32_t GopsSent() const { return sent_.load(); }
    bool Streaming() const { return streaming_.load(); }
    void StopStreaming();
    // The stream-data packet of GOP i as the DVR sends it.
    std::vector<uint8_t> StreamPacket(size_t i) const;

protected:
    bool OnPacket(const linkproto::PacketView& v, const uint8_t* data, size_t length) override;
    void OnClosed(int) override { streaming_ = false; }

private:
    void StartStreaming();

    RelayDvrOptions opts_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> requests_;
    std::thread streamer_;
    std::atomic<bool> streaming_{false};
    std::atomic<uint32_t> sent_{0};
};

class RelayDvrSim : public DvrSim {
public:
    // Its status reports count the relay link it has open as a viewer.
    RelayDvrSim(DvrConfig cfg, RelayDvrOptions opts);
    ~RelayDvrSim() override;

    // Bypass orders received (relay index, mode), in order.
    std::vector<std::pair<int, int>> Orders() const;
    bool WaitOrders(size_t n, std::chrono::milliseconds timeout) const;
    // The relay link opened for the latest order (null before one).
    std::shared_ptr<RelayStreamLink> Stream() const;
    bool WaitStream(std::chrono::milliseconds timeout) const;
    // Registers with another relay index than ordered (a wrong claim).
    void SetRegisterIndex(int index) { forcedIndex_ = index; }
    // Follow bypass orders at once (true by default); when off, the latest
    // order is followed by FollowOrder.
    void SetFollowOrders(bool on) { follow_ = on; }
    bool FollowOrder();

protected:
    bool OnPacket(const linkproto::PacketView& v, const uint8_t* data, size_t length) override;

private:
    RelayDvrOptions opts_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<int, int>> orders_;
    linkproto::NatShortBody last_{};
    std::shared_ptr<RelayStreamLink> stream_;
    std::atomic<int> forcedIndex_{-1};
    std::atomic<bool> follow_{true};
};

// A viewer on the relay port.
class ViewerSim : public SimLink {
public:
    ViewerSim() = default;
    ~ViewerSim() override;

    bool Open(const std::string& host = "127.0.0.1", uint16_t port = linkproto::kRelayPort) {
        return Connect(host, port);
    }
    // The 24-byte registration with role 1.
    bool Register(uint8_t index, uint8_t mode);
    // The marked live request as the link client sends it.
    bool SendLiveRequest(uint32_t channelMask = 0xF, uint32_t options = 1, uint8_t stream = 1,
                         uint8_t frameRate = 25);
    bool SendStop();

    struct Gop {
        uint16_t tag = 0;
        std::vector<uint8_t> packet;
    };
    // Stream data received (whole packets), in order: all of it, or the
    // first `KeepAtMost` packets when set. A relay streams until stopped,
    // so a long test keeps only what it compares.
    std::vector<Gop> Gops() const;
    void KeepAtMost(size_t n);
    // Packets received, those not kept included.
    size_t GopCount() const;
    bool WaitGops(size_t n, std::chrono::milliseconds timeout) const;

protected:
    bool OnPacket(const linkproto::PacketView& v, const uint8_t* data, size_t length) override;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Gop> gops_;
    size_t received_ = 0;
    size_t keep_ = SIZE_MAX;
};

}  // namespace qpsim
