// The server's two shared tables: one node per logged-in DVR and one entry
// per logged-in PC client or phone application. Each table has one lock,
// held by each operation for its whole run and never while sending: the
// operations that feed a send hand back copies (packets, socket lists).
#pragma once

#include "linkproto/protocol.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace halcyra {

struct DvrNode {
    int32_t socket = -1;
    int32_t groupKey = -1;
    uint8_t hasStatus = 0;
    uint32_t reportTick = 0;
    int32_t statusLength = 0;
    // The last status record with its whole event block (an event count is
    // one byte, so a record and its block never exceed this).
    std::array<uint8_t, linkproto::kMaxStatusWithEvents> status{};
    uint8_t fresh = 0;
    // The MAC the DVR logged in with.
    std::array<uint8_t, 6> loginMac{};
    // The car id the DVR logged in with (zero-padded): one link carries one
    // car.
    std::array<char, 16> loginCarId{};

    bool IsFree() const { return statusLength == 0 && groupKey == -1; }
    // The car id of the stored status as a text bounded by its CarInfo.
    std::string_view CarId() const;
    // Whether mac (6 bytes) is the MAC of the node's login.
    bool LoggedInWith(const uint8_t* mac) const;
    std::string_view LoginCarId() const;
};

// A car id to look up: the text of a field of fieldSize bytes, which runs on
// past the field (into the record's model text) when it fills it.
struct CarIdKey {
    std::string_view text;
    bool filled = false;  // the text fills its field and has no terminator
    static CarIdKey FromField(const char* field, size_t fieldSize);
    bool Matches(std::string_view nodeId) const;
};

class DvrNodeTable {
public:
    static constexpr int kSize = 256;

    enum class Update { NoNode, Stored, FirstStatus };

    // Takes the first free node for a DVR that logged in with loginMac (6
    // bytes, or none) and loginCarId: its index, or -1 for socket -1, a
    // negative group key or a full table.
    int AddNode(int socket, int groupKey, uint32_t tick, const uint8_t* loginMac = nullptr,
                std::string_view loginCarId = {});
    // Stores a status in the first node of socket; *groupKey gets the node's
    // group key.
    Update UpdateNode(int socket, uint32_t tick, const uint8_t* status, size_t length,
                      int* groupKey = nullptr);
    // groupKey >= 0 limits the search to the nodes of that group.
    std::optional<DvrNode> FindNodeByCarId(const CarIdKey& key, int groupKey = -1) const;
    std::optional<DvrNode> FindNodeBySocket(int socket) const;
    // Frees every node of socket; the number freed.
    int RemoveNodeBySocket(int socket);
    void ClearNodes();
    std::optional<DvrNode> GetNode(int index) const;
    int Count() const;
    // Sockets of every node that has one.
    std::vector<int> Sockets() const;

    // Client side: keeps a car's status record (record and event block)
    // unless a node already holds a record with the same MAC and car id;
    // the node is tagged with socket (the login link). False when the car
    // is known already or no node is free.
    bool AddCarIfAbsent(int socket, const uint8_t* record, size_t length, uint32_t tick);

    // Keep-alive answer for a client of groupKey: a bare header when no node
    // exists at all, else a TablePacket and the group's status records.
    std::vector<uint8_t> BuildKeepAliveAnswer(int groupKey, uint16_t tag) const;
    // Stream-list answer for a client of groupKey.
    std::vector<uint8_t> BuildStreamList(int groupKey, uint16_t tag) const;

private:
    static void Free(DvrNode& n);

    mutable std::mutex mu_;
    std::array<DvrNode, kSize> nodes_{};
    int count_ = 0;
};

class ClientTable {
public:
    static constexpr int kSize = 256;

    // Enters an accepted login (groupKey 0 or more). A socket present
    // already keeps its first key: true when that is groupKey. False for a
    // refusal (negative key), which takes no entry, and for a full table.
    bool AddClient(int socket, int groupKey);
    // Whether AddClient could find a place for socket (present already, or
    // a free entry).
    bool HasPlaceFor(int socket) const;
    void RemoveClient(int socket);
    void Clear();
    // Group key of socket; -1 when absent.
    int KeyOfClient(int socket) const;
    int SocketAt(int index) const;
    // Sockets of the clients of groupKey (never for key -1).
    std::vector<int> SocketsOfGroup(int groupKey) const;
    // Every socket in the table.
    std::vector<int> AllSockets() const;
    int Count() const;

private:
    struct Entry {
        int32_t socket = -1;
        int32_t groupKey = -1;
    };
    mutable std::mutex mu_;
    std::array<Entry, kSize> entries_{};
};

}  // namespace halcyra
