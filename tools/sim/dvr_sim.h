// DVR simulator: logs in to a server with its account, reports status
// (position, speed, events) at a chosen rate, answers the server's
// requests, and logs out. Usable inside tests and from qp_dvr_sim.
#pragma once

#include "tools/sim/sim_link.h"

#include <atomic>
#include <memory>
#include <thread>

namespace sonvari {
class DvrReceiver;
}

namespace qpsim {

struct DvrConfig {
    std::string host = "127.0.0.1";
    uint16_t port = linkproto::kLoginPort;
    std::string carId = "SIM0001";
    std::string model = "QV-8CH";
    std::string version = "1.0.0";
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    uint8_t ip[4] = {127, 0, 0, 1};  // the address it reports (sent reversed)
    uint8_t codec = 1;
    uint8_t channels = 4;
    std::string account;
    std::string password;
    std::string longitude = "12130.0000E";  // dddmm.mmmm + E/W
    std::string latitude = "2503.0000N";    // ddmm.mmmm + N/S
    std::string altitude = "12.5";
    uint16_t speed = 0;
    // Viewers linked to the DVR from elsewhere. The connection byte of its
    // status reports is these plus the viewer links of its own stream side
    // (see SetLinkCounter), at most 2: 0 when nobody watches.
    uint8_t connection = 0;
    uint8_t linkFlags = 0;  // the link-state byte of its status reports
    // What the DVR answers to a stream request (ACK_OK, ACK_REQUEST_FAILED
    // or ACK_REQUEST_REFUSED).
    uint32_t streamAnswer = linkproto::ACK_OK;
    // Device information sent after the CarInfo of a CMD_DEVICE_INFO answer.
    std::vector<uint8_t> deviceInfo = std::vector<uint8_t>(1280, 0);
    // Talkback and file uploads (StartTalkback): uploads are kept here.
    std::string uploadDir;
    int uploadReachAgain = 0;  // ask the PC this many times to be reached again
};

// A MAC of its own for a car id (locally administered, 02:51:50 and three
// bytes of the id's hash), so simulated DVRs started side by side differ.
void MacFromCarId(const std::string& carId, uint8_t mac[6]);
// A DVR of that car id (its MAC from the id) logging in with an account.
DvrConfig CarConfig(const std::string& carId, const std::string& account, const std::string& password);
// Reads "00:1A:2B:3C:4D:5E" (or with "-"); false for anything else.
bool ParseMac(const std::string& text, uint8_t mac[6]);

class DvrSim : public SimLink {
public:
    explicit DvrSim(DvrConfig cfg);
    ~DvrSim() override;

    const DvrConfig& Config() const { return cfg_; }
    linkproto::CarInfo Car() const;
    linkproto::CarStatusRecord Record() const;  // current status, no events

    // Connects and sends the login; returns the AckResult, or 0 when no
    // answer came within the time-out (or the connection failed).
    uint32_t Login(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    uint32_t Logout(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    void SetPosition(const std::string& lon, const std::string& lat, uint16_t speed);
    // One status report, with an event block when events.EventFlags is not 0.
    bool SendStatus(const linkproto::EventBlock& events = {});
    // Reports every intervalMs on a thread of its own, count times (0 =
    // until StopReporting), at most 100000 reports.
    void StartReporting(uint32_t intervalMs, uint32_t count, const linkproto::EventBlock& events = {});
    void StopReporting();
    uint32_t ReportsSent() const { return reports_.load(); }

    // Last CMD_VIDEO_EVENT mask from the server (-1: none yet).
    int64_t VideoEventMask() const { return videoMask_.load(); }
    // Device-control blocks received (the bytes after the header that its
    // BodyLength announces beyond the CarInfo the server took out), and
    // the BodyLength of each one's header.
    std::vector<std::vector<uint8_t>> DeviceControls() const;
    std::vector<uint32_t> DeviceControlLengths() const;
    // Device information with `outputs` switchable outputs (at most 16):
    // one device record named name, items "OUT1".. all off. A control
    // request sets the states it carries, as a DVR does.
    static std::vector<uint8_t> MakeDeviceInfo(const std::string& name, int outputs);

    // Takes talkback audio and file uploads on the talkback port, and
    // follows connect-back orders of kind 3 (to the PC or to the relay).
    // False when the port cannot be opened or the simulator was built
    // without the talkback receiver.
    bool StartTalkback();
    // What the talkback receiver got; null before StartTalkback.
    sonvari::DvrReceiver* Talkback() const { return talkback_.get(); }

    // Follows connect-back orders for the stream side (kinds 0 live, 1 and
    // 2 history): fn gets the host, the port and the kind. Set before the
    // login.
    using StreamConnectBack = std::function<void(const std::string& host, uint16_t port, uint8_t kind)>;
    void SetStreamConnectBack(StreamConnectBack fn) { streamConnectBack_ = std::move(fn); }
    // Counts the viewer links (live or recorded play) the stream side has
    // open; each status report carries the count. Set before reporting.
    void SetLinkCounter(std::function<int()> fn) {
        std::lock_guard<std::mutex> g(stateMu_);
        linkCounter_ = std::move(fn);
    }
    // The connection byte the next status report carries.
    uint8_t ConnectionState() const;

protected:
    bool OnPacket(const linkproto::PacketView& v, const uint8_t* data, size_t length) override;

private:
    void AnswerDeviceInfo(const linkproto::PacketHeader& req);

    DvrConfig cfg_;
    mutable std::mutex stateMu_;
    std::thread reporter_;
    std::atomic<bool> reporting_{false};
    std::atomic<uint32_t> reports_{0};
    std::atomic<int64_t> videoMask_{-1};
    std::vector<std::vector<uint8_t>> controls_;
    std::vector<uint32_t> controlLengths_;
    std::shared_ptr<sonvari::DvrReceiver> talkback_;
    StreamConnectBack streamConnectBack_;
    std::function<int()> linkCounter_;
};

}  // namespace qpsim
