// Shared plumbing of the simulators: one Trellan connection to a server,
// a received-packet inbox with waits, and the loopback-only rule.
#pragma once

#include "linkproto/protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qpsim {

// True when host names a loopback address (127.0.0.0/8 or "localhost").
bool IsLoopbackHost(const std::string& host);
// The host a connect order names: its IPv4 address (network order) as
// dotted text, or fallback when the address is 0.
std::string OrderHost(uint32_t ip, const std::string& fallback);

class SimLink {
public:
    SimLink();
    virtual ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Connects (loopback only). False with *error set on failure.
    bool Connect(const std::string& host, uint16_t port, int* error = nullptr);
    void Close();
    bool Connected() const;
    int Handle() const;
    bool Send(const void* data, size_t length, int* error = nullptr);
    template <class T>
    bool SendRecord(const T& rec) { return Send(&rec, sizeof rec); }
    bool Send(const std::vector<uint8_t>& p) { return Send(p.data(), p.size()); }

    // Waits for a received packet matching pred (searched from the oldest
    // not yet taken); removes and returns it, or an empty vector.
    std::vector<uint8_t> WaitPacket(const std::function<bool(const linkproto::PacketView&)>& pred,
                                    std::chrono::milliseconds timeout);
    std::vector<uint8_t> WaitCommand(uint8_t command, std::chrono::milliseconds timeout, int tag = -1);
    // Waits for an ACK with that tag; its AckResult, or 0 when none came in
    // time or it does not decode.
    uint32_t WaitAck(std::chrono::milliseconds timeout, int tag);
    // Every packet received so far (copies, in arrival order).
    std::vector<std::vector<uint8_t>> Received() const;
    // Whether Received() keeps copies (on by default); long load runs turn
    // it off so memory does not grow with every packet.
    void KeepHistory(bool on);
    bool WaitClosed(std::chrono::milliseconds timeout);
    int CloseReason() const;

protected:
    // Closes the link and waits out a callback already running; afterwards
    // no callback reaches this object. Every derived class calls it first
    // thing in its destructor: a callback calls OnPacket and OnClosed
    // through the object's type, which the destructor chain changes before
    // this class's destructor could wait (and the members an override uses
    // must still live).
    void Detach();

    // Called on the transport thread for each packet before it is queued;
    // return true to keep it in the inbox.
    virtual bool OnPacket(const linkproto::PacketView&, const uint8_t*, size_t) { return true; }
    virtual void OnClosed(int) {}

private:
    struct Core;
    static int Proc(int side, int handle, char* data, int length, int event);
    void Deliver(char* data, int length);
    void Ended(int reason);

    std::shared_ptr<Core> core_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int handle_ = -1;
    bool closed_ = false;
    int reason_ = 0;
    std::vector<std::vector<uint8_t>> inbox_;
    std::vector<std::vector<uint8_t>> all_;
    bool keepHistory_ = true;
};

}  // namespace qpsim
