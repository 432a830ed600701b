// The reference the server benchmarks measure against: the same logins and
// the same status fan-out to the PC clients of a DVR's group, over the same
// transport, with nothing but a group table behind them.
#pragma once

#include "linkproto/protocol.h"
#include "transport/trellan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace benchcommon {

// Keeps one table from link to group and one list of PC links per group, and does its work in the
// transport's callback. The callback finds the object through a single static pointer, so just one
// instance may exist at a time.
class BareRelay {
public:
    // groupOf maps a login's 32-byte account field to a group 0..groups-1.
    using GroupOf = int (*)(const uint8_t* accountField);

    // groups must be at least 1, because Proc takes a remainder by the table size. Self() is set
    // before the listener starts, since Proc uses it without a null check.
    BareRelay(int groups, GroupOf groupOf) : clients_(size_t(groups)), groupOf_(groupOf) {
        Self() = this;
        listener_ = zInitTcp_S(0, &Proc);
        sockaddr_in a{};
        // The listener was opened with port 0, so the port actually bound is read back for Port().
        zGetSockName(listener_, &a);
        port_ = ntohs(a.sin_port);
    }
    ~BareRelay() {
        // The listener is shut down before the pointer that Proc relies on is cleared.
        zUninitTcp_S(listener_);
        Self() = nullptr;
    }
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;

    uint16_t Port() const { return port_; }
    // Status reports taken so far.
    const std::atomic<uint64_t>& Reports() const { return reports_; }

private:
    static BareRelay*& Self() {
        static BareRelay* self = nullptr;
        return self;
    }

    static int Proc(int, int link, char* data, int length, int event) {
        using namespace linkproto;
        BareRelay& r = *Self();
        if (event == TCP_EVT_CLOSED) {
            std::lock_guard<std::mutex> g(r.mu_);
            r.groupOfLink_.erase(link);
            // The closed link's group may be unknown, so its number is removed from all lists.
            for (auto& v : r.clients_) v.erase(std::remove(v.begin(), v.end(), link), v.end());
            return 0;
        }
        if (event != TCP_EVT_DATA || length < int(kHeaderSize)) return 0;
        PacketHeader h;
        std::memcpy(&h, data, kHeaderSize);
        const auto* body = reinterpret_cast<const uint8_t*>(data) + kHeaderSize;
        if (h.Command == CMD_LOGIN && length >= int(kHeaderSize + sizeof(LoginBody))) {
            // A login counts as a DVR's when BodyLength matches DvrLoginBody and that many bytes
            // arrived. This also selects where the account field starts: byte 56 of the body, or
            // 32 for a PC.
            const bool dvr =
                h.BodyLength == sizeof(DvrLoginBody) && length >= int(kHeaderSize + sizeof(DvrLoginBody));
            const int group = r.groupOf_(body + (dvr ? 56 : 32)) % int(r.clients_.size());
            {
                std::lock_guard<std::mutex> g(r.mu_);
                r.groupOfLink_[link] = group;
                // DVR links get a group but no list entry, so they send reports and receive none.
                if (!dvr) r.clients_[size_t(group)].push_back(link);
            }
            AckPacket a = MakeAck(h, ACK_OK);
            int err;
            zSend_S(link, reinterpret_cast<char*>(&a), sizeof a, &err);
        } else if (h.Command == CMD_DVR_STATUS && length >= int(kHeaderSize + sizeof(CarStatusRecord))) {
            ++r.reports_;
            // A report without events is counted above but not forwarded.
            if (body[offsetof(CarStatusRecord, eventCount)] == 0) return 0;
            std::vector<int> to;
            {
                // The list is copied under the lock and the sends run after its release, so a slow
                // client does not hold up logins and closes.
                std::lock_guard<std::mutex> g(r.mu_);
                auto it = r.groupOfLink_.find(link);
                if (it != r.groupOfLink_.end()) to = r.clients_[size_t(it->second)];
            }
            // The received packet is reused for the push: the command byte changes and the rest
            // goes out as it came.
            data[offsetof(PacketHeader, Command)] = char(CMD_STATUS_PUSH);
            for (int c : to) {
                int err;
                zSend_S(c, data, length, &err);
            }
        }
        return 0;
    }

    std::mutex mu_;
    std::map<int, int> groupOfLink_;  // link -> group
    // Indexed by group; the outer size is fixed by the constructor, so Proc may read it without
    // mu_.
    std::vector<std::vector<int>> clients_;
    std::atomic<uint64_t> reports_{0};
    GroupOf groupOf_;
    int listener_ = -1;
    uint16_t port_ = 0;
};

}  // namespace benchcommon
