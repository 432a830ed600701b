/*
 * Speaks the PC client's side of the login link: a request sends one packet and then blocks until
 * the matching answer or the timeout. OnPacket collects status pushes in a list guarded by pushMu_
 * and returns true for packets that the waiting calls may take. A keep-alive is either one
 * blocking request or a thread that sends at a fixed period and ignores the answers; the two do
 * not mix.
 */
#include "tools/sim/client_sims.h"

#include <ctime>

namespace qpsim {

using namespace linkproto;

PcClientSim::~PcClientSim() {
    // The sending thread uses this object, and destroying an unjoined std::thread ends the
    // program, so it is stopped before the link goes.
    StopKeepAlive();
    Detach();
}

uint32_t PcClientSim::Login(const std::string& user, const std::string& password,
                            std::chrono::milliseconds timeout) {
    // Kept for Logout, which sends them again. The result is 0 when no connection is made or the
    // send fails.
    user_ = user;
    password_ = password;
    if (!Connected() && !Connect(host_, port_)) return 0;
    if (!SendRecord(MakeClientLogin(false, user, password))) return 0;
    return WaitAck(timeout, Tag::kLogin);
}

uint32_t PcClientSim::Logout(std::chrono::milliseconds timeout) {
    if (!SendRecord(MakeClientLogin(true, user_, password_))) return 0;
    return WaitAck(timeout, Tag::kLogout);
}

// Fails by timeout while StartKeepAlive is active, because OnPacket then drops the answer it waits
// for.
bool PcClientSim::KeepAlive(std::vector<StatusEntry>& records, std::chrono::milliseconds timeout) {
    PacketHeader h = MakeHeader(Tag::kKeepAlive, CMD_KEEPALIVE, 0);
    if (!SendRecord(h)) return false;
    auto p = WaitCommand(CMD_KEEPALIVE, timeout);
    PacketView v;
    if (p.empty() || ParsePacket(p.data(), p.size(), v) != DecodeError::None) return false;
    return DecodeRecordTable(v, true, records) == DecodeError::None;
}

void PcClientSim::StartKeepAlive(uint32_t periodMs) {
    // Assigning to a thread that is still joinable would terminate the program. The flag must be
    // true before the new loop first tests it.
    StopKeepAlive();
    keeping_ = true;
    keeper_ = std::thread([this, periodMs] {
        while (keeping_.load()) {
            PacketHeader h = MakeHeader(Tag::kKeepAlive, CMD_KEEPALIVE, 0);
            SendRecord(h);
            // Waiting in 20 ms slices lets StopKeepAlive return soon even when the period is
            // minutes long.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
            while (keeping_.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

void PcClientSim::StopKeepAlive() {
    keeping_ = false;
    if (keeper_.joinable()) keeper_.join();
}

bool PcClientSim::GroupList(std::vector<StatusEntry>& records, std::chrono::milliseconds timeout) {
    PacketHeader h = MakeHeader(0, CMD_GROUP_LIST, 0);
    if (!SendRecord(h)) return false;
    auto p = WaitCommand(CMD_GROUP_LIST, timeout);
    PacketView v;
    if (p.empty() || ParsePacket(p.data(), p.size(), v) != DecodeError::None) return false;
    return DecodeRecordTable(v, false, records) == DecodeError::None;
}

bool PcClientSim::StreamList(std::vector<StreamListEntry>& entries, std::chrono::milliseconds timeout) {
    PacketHeader h = MakeHeader(0, CMD_STREAM_LIST, 0);
    if (!SendRecord(h)) return false;
    auto p = WaitCommand(CMD_STREAM_LIST, timeout);
    PacketView v;
    if (p.empty() || ParsePacket(p.data(), p.size(), v) != DecodeError::None) return false;
    return DecodeStreamList(v, entries) == DecodeError::None;
}

std::vector<StatusEntry> PcClientSim::Pushes() const {
    std::lock_guard<std::mutex> g(pushMu_);
    return pushes_;
}

size_t PcClientSim::PushCount() const {
    std::lock_guard<std::mutex> g(pushMu_);
    return pushes_.size();
}

bool PcClientSim::OnPacket(const PacketView& v, const uint8_t*, size_t) {
    if (v.hdr.Command == CMD_STATUS_PUSH) {
        StatusEntry s;
        // Decoded outside the lock; a push that does not decode is dropped and not counted.
        if (DecodeStatusAt(v, 0, s.rec, &s.events) == DecodeError::None) {
            std::lock_guard<std::mutex> g(pushMu_);
            pushes_.push_back(std::move(s));
        }
        return false;
    }
    // Keep-alive answers of the periodic keep-alive are not waited for.
    if (v.hdr.Command == CMD_KEEPALIVE && keeping_.load()) return false;
    return true;
}

}  // namespace qpsim
