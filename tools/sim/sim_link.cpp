/*
 * Runs one client connection on the transport library and turns its callbacks into queued packets
 * that other threads can wait for. The transport calls Proc with a handle; the registry leads from
 * the handle to a Core, and the Core to the owning object, where Deliver or Ended takes over. Link
 * state is kept under mu_, and its changes wake the waiting methods through cv_. Connect takes the
 * registry lock before mu_, so no code may take them in the opposite order.
 */
#include "tools/sim/sim_link.h"

#include "transport/trellan.h"

#include <arpa/inet.h>
#include <map>

namespace qpsim {

using linkproto::PacketView;

// No name is resolved: apart from "localhost", anything that is not a dotted IPv4 address is
// refused.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

std::string OrderHost(uint32_t ip, const std::string& fallback) {
    if (ip == 0) return fallback;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // Both sides are in network order, so no swap is needed.
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The owner of a handle, guarded so that a callback never runs into a
// simulator that is being destroyed.
struct SimLink::Core {
    // Held for the whole of a callback, so taking it means that no callback is running.
    std::mutex mu;
    SimLink* owner = nullptr;
};

namespace {
std::mutex g_regMu;
std::map<int, std::shared_ptr<void>>& Registry() {
    // Never deleted, so a callback arriving while the program exits still finds a live map.
    static auto* m = new std::map<int, std::shared_ptr<void>>;
    return *m;
}
}  // namespace

SimLink::SimLink() : core_(std::make_shared<Core>()) { core_->owner = this; }

SimLink::~SimLink() { Detach(); }

// Must not be called from OnPacket or OnClosed: Proc holds the Core mutex there, and locking it
// again would deadlock.
void SimLink::Detach() {
    Close();
    std::lock_guard<std::mutex> g(core_->mu);  // waits out a running callback
    core_->owner = nullptr;
}

bool SimLink::Connect(const std::string& host, uint16_t port, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    // Checked before Close, so a refused host leaves an existing connection as it was.
    if (!IsLoopbackHost(host)) {
        *error = EACCES;
        return false;
    }
    Close();
    {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = false;
        reason_ = 0;
        inbox_.clear();
    }
    // The registry lock is held across the connect so that the first
    // callback of the new handle finds its owner.
    std::lock_guard<std::mutex> rg(g_regMu);
    int h = zInitTcp_C(host.c_str(), port, &SimLink::Proc, error);
    if (h < 0) return false;
    Registry()[h] = core_;
    // A close event for the new handle waits in Proc for the registry lock, so Ended cannot run
    // before handle_ is set and then be overwritten.
    std::lock_guard<std::mutex> g(mu_);
    handle_ = h;
    return true;
}

void SimLink::Close() {
    int h;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Taking and clearing the handle in one step lets just one of two concurrent calls shut it
        // down.
        h = handle_;
        handle_ = -1;
    }
    if (h < 0) return;
    zUninitTcp_C(h);
    std::lock_guard<std::mutex> rg(g_regMu);
    Registry().erase(h);
}

bool SimLink::Connected() const {
    std::lock_guard<std::mutex> g(mu_);
    return handle_ >= 0 && !closed_;
}

int SimLink::Handle() const {
    std::lock_guard<std::mutex> g(mu_);
    return handle_;
}

bool SimLink::Send(const void* data, size_t length, int* error) {
    int h = Handle();
    int err = 0;
    bool ok = h >= 0 && zSend_C(h, static_cast<const char*>(data), int(length), &err) >= 0;
    if (error) *error = h < 0 ? ENOTCONN : err;
    return ok;
}

int SimLink::Proc(int, int handle, char* data, int length, int event) {
    std::shared_ptr<Core> core;
    {
        std::lock_guard<std::mutex> rg(g_regMu);
        auto it = Registry().find(handle);
        if (it == Registry().end()) return 0;
        // The shared pointer keeps the Core alive after the registry lock is released, even if the
        // owner goes away meanwhile.
        core = std::static_pointer_cast<Core>(it->second);
        if (event == TCP_EVT_CLOSED) Registry().erase(it);
    }
    std::lock_guard<std::mutex> g(core->mu);
    if (!core->owner) return 0;
    if (event == TCP_EVT_DATA) core->owner->Deliver(data, length);
    else if (event == TCP_EVT_CLOSED) core->owner->Ended(length);
    return 0;
}

void SimLink::Deliver(char* data, int length) {
    PacketView v;
    if (linkproto::ParsePacket(data, size_t(length), v) != linkproto::DecodeError::None) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    // Recorded before the simulator reacts: whatever its answer sets off
    // at the server, the packet that caused it is already in Received().
    {
        std::lock_guard<std::mutex> g(mu_);
        if (keepHistory_) all_.emplace_back(p, p + length);
    }
    // Called without mu_ held, because an override may answer with Send, which locks mu_ through
    // Handle.
    bool keep = OnPacket(v, p, size_t(length));
    std::lock_guard<std::mutex> g(mu_);
    if (keep) inbox_.emplace_back(p, p + length);
    cv_.notify_all();
}

void SimLink::KeepHistory(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    keepHistory_ = on;
    if (!on) all_.clear();
}

void SimLink::Ended(int reason) {
    // Runs before closed_ is set, so the override has finished by the time WaitClosed returns
    // true.
    OnClosed(reason);
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    reason_ = reason;
    handle_ = -1;
    cv_.notify_all();
}

std::vector<uint8_t> SimLink::WaitPacket(const std::function<bool(const PacketView&)>& pred,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    std::vector<uint8_t> found;
    // The whole inbox is searched again on each wake, and packets that do not match stay queued
    // for other waits. pred runs under mu_, so it must not call this link's locking methods.
    cv_.wait_for(g, timeout, [&] {
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
            PacketView v;
            if (linkproto::ParsePacket(it->data(), it->size(), v) == linkproto::DecodeError::None && pred(v)) {
                found = std::move(*it);
                inbox_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<uint8_t> SimLink::WaitCommand(uint8_t command, std::chrono::milliseconds timeout, int tag) {
    return WaitPacket([&](const PacketView& v) { return v.hdr.Command == command && (tag < 0 || v.hdr.Tag == tag); },
                      timeout);
}

uint32_t SimLink::WaitAck(std::chrono::milliseconds timeout, int tag) {
    const std::vector<uint8_t> ack = WaitCommand(linkproto::CMD_ACK, timeout, tag);
    PacketView v;
    uint32_t result = 0;
    if (ack.empty() || linkproto::ParsePacket(ack.data(), ack.size(), v) != linkproto::DecodeError::None ||
        linkproto::DecodeAck(v, result) != linkproto::DecodeError::None)
        return 0;
    return result;
}

std::vector<std::vector<uint8_t>> SimLink::Received() const {
    std::lock_guard<std::mutex> g(mu_);
    return all_;
}

bool SimLink::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return closed_; });
}

int SimLink::CloseReason() const {
    std::lock_guard<std::mutex> g(mu_);
    return reason_;
}

}  // namespace qpsim
