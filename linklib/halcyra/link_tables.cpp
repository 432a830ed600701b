/*
 * Tracks live links by socket number in two fixed arrays of 256 places, where socket -1 marks an
 * empty place, and builds answer packets from the statuses kept there. A DVR's node is taken by
 * AddNode and filled by UpdateNode, while AddCarIfAbsent does both steps at once for a car
 * reported over a client's login link. Searches by car id and both packet builders skip nodes
 * whose statusLength is 0, so a DVR stays out of them until its first status arrives. Scans run
 * from index 0 and the first match wins. The mutexes are not recursive, so code holding one must
 * not call another locking method of the same table.
 */
#include "linklib/halcyra/link_tables.h"

#include <algorithm>
#include <cstring>

namespace halcyra {

using namespace linkproto;

namespace {
// The view ends at the first zero byte, or at size when there is none, so fields without a
// terminator are never read past their end. It points into the caller's buffer and owns nothing.
std::string_view BoundedText(const char* p, size_t size) {
    const void* z = std::memchr(p, 0, size);
    return std::string_view(p, z ? static_cast<const char*>(z) - p : size);
}

// Two 6-byte UIDs (MACs) are the same, byte by byte; false when either is
// missing.
bool SameUid(const uint8_t* a, const uint8_t* b) {
    return a && b && std::memcmp(a, b, 6) == 0;
}
}  // namespace

// The text is read from the first byte of the status and may run past the car id field into the
// rest of CarInfo when that field has no terminator. The view points into this node's own array,
// so it must not outlive the node or the copy it was taken from.
std::string_view DvrNode::CarId() const {
    size_t n = std::min<size_t>(size_t(statusLength), sizeof(CarInfo));
    return BoundedText(reinterpret_cast<const char*>(status.data()), n);
}

std::string_view DvrNode::LoginCarId() const {
    return BoundedText(loginCarId.data(), loginCarId.size());
}

CarIdKey CarIdKey::FromField(const char* field, size_t fieldSize) {
    CarIdKey k;
    if (!field) return k;
    k.text = BoundedText(field, fieldSize);
    // A 16-byte field with 16 characters and no zero gives filled = true, and Matches then
    // compares only those 16 as a prefix, since the node's id may run on. With "AB12" and a zero,
    // the text has 4 characters and must match exactly. A field as large as CarInfo is compared
    // exactly too, because CarId never reads further.
    k.filled = k.text.size() == fieldSize && fieldSize < sizeof(CarInfo);
    return k;
}

bool CarIdKey::Matches(std::string_view nodeId) const {
    if (filled) return nodeId.substr(0, text.size()) == text && nodeId.size() >= text.size();
    return nodeId == text;
}

bool DvrNode::LoggedInWith(const uint8_t* mac) const {
    return SameUid(loginMac.data(), mac);
}

// ---- DvrNodeTable ------------------------------------------------------------

void DvrNodeTable::Free(DvrNode& n) { n = DvrNode{}; }

int DvrNodeTable::AddNode(int socket, int groupKey, uint32_t tick, const uint8_t* loginMac,
                          std::string_view loginCarId) {
    if (socket == -1 || groupKey < 0) return -1;
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < kSize; ++i) {
        DvrNode& n = nodes_[i];
        if (n.socket != -1 || !n.IsFree()) continue;
        n = DvrNode{};
        n.socket = socket;
        n.groupKey = groupKey;
        n.reportTick = tick;
        n.fresh = 1;
        if (loginMac) std::memcpy(n.loginMac.data(), loginMac, n.loginMac.size());
        // Copies at most 16 characters and adds no terminator; the zeros left by the reset above
        // pad shorter ids, and LoginCarId copes with a full field.
        loginCarId.copy(n.loginCarId.data(), n.loginCarId.size());
        ++count_;
        return i;
    }
    return -1;
}

DvrNodeTable::Update DvrNodeTable::UpdateNode(int socket, uint32_t tick, const uint8_t* status,
                                              size_t length, int* groupKey) {
    if (socket == -1) return Update::NoNode;
    // Cuts the length to the size of the status array, which the memcpy below relies on.
    length = std::min(length, kMaxStatusWithEvents);
    std::lock_guard<std::mutex> g(mu_);
    for (DvrNode& n : nodes_) {
        if (n.socket != socket) continue;
        // Only the first update after AddNode reports FirstStatus; nodes made by AddCarIfAbsent
        // have fresh at 0 and report Stored.
        Update r = n.fresh ? Update::FirstStatus : Update::Stored;
        n.fresh = 0;
        n.reportTick = tick;
        n.hasStatus = 1;
        std::memcpy(n.status.data(), status, length);
        // Bytes of a longer earlier status stay in the array behind this length, so statusLength
        // marks where the current one ends.
        n.statusLength = int32_t(length);
        if (groupKey) *groupKey = n.groupKey;
        return r;
    }
    return Update::NoNode;
}

std::optional<DvrNode> DvrNodeTable::FindNodeByCarId(const CarIdKey& key, int groupKey) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const DvrNode& n : nodes_) {
        if (n.socket == -1 || n.statusLength == 0) continue;
        if (groupKey >= 0 && n.groupKey != groupKey) continue;
        // The node is copied while the lock is held, so the result stays unchanged by later
        // updates.
        if (key.Matches(n.CarId())) return n;
    }
    return std::nullopt;
}

std::optional<DvrNode> DvrNodeTable::FindNodeBySocket(int socket) const {
    if (socket == -1) return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    for (const DvrNode& n : nodes_)
        if (n.socket == socket) return n;
    return std::nullopt;
}

int DvrNodeTable::RemoveNodeBySocket(int socket) {
    // Empty nodes also carry socket -1; without this check they would be counted as freed and push
    // count_ below zero.
    if (socket == -1) return 0;
    std::lock_guard<std::mutex> g(mu_);
    int freed = 0;
    for (DvrNode& n : nodes_) {
        if (n.socket != socket) continue;
        Free(n);
        ++freed;
    }
    count_ -= freed;
    return freed;
}

void DvrNodeTable::ClearNodes() {
    std::lock_guard<std::mutex> g(mu_);
    for (DvrNode& n : nodes_) Free(n);
    count_ = 0;
}

std::optional<DvrNode> DvrNodeTable::GetNode(int index) const {
    if (index < 0 || index >= kSize) return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    if (nodes_[index].socket == -1) return std::nullopt;
    return nodes_[index];
}

int DvrNodeTable::Count() const {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
}

// A socket can appear several times, since AddCarIfAbsent tags each car from one login link with
// the same socket.
std::vector<int> DvrNodeTable::Sockets() const {
    std::vector<int> out;
    std::lock_guard<std::mutex> g(mu_);
    for (const DvrNode& n : nodes_)
        if (n.socket != -1) out.push_back(n.socket);
    return out;
}

bool DvrNodeTable::AddCarIfAbsent(int socket, const uint8_t* record, size_t length, uint32_t tick) {
    if (socket == -1 || !record || length < sizeof(CarStatusRecord)) return false;
    length = std::min(length, kMaxStatusWithEvents);
    const CarInfo* car = reinterpret_cast<const CarInfo*>(record);
    std::lock_guard<std::mutex> g(mu_);
    DvrNode* free = nullptr;
    // The whole table is scanned before a node is taken, because the same car may sit behind the
    // first free place.
    for (DvrNode& n : nodes_) {
        if (n.statusLength == 0) {
            if (!free && n.socket == -1 && n.IsFree()) free = &n;
            continue;
        }
        const CarInfo* known = reinterpret_cast<const CarInfo*>(n.status.data());
        // The car id comparison is bounded since the field may be full and unterminated.
        if (SameUid(known->mac, car->mac) && strncmp(known->carId, car->carId, sizeof car->carId) == 0)
            return false;
    }
    if (!free) return false;
    *free = DvrNode{};
    free->socket = socket;
    free->groupKey = 0;
    free->reportTick = tick;
    free->hasStatus = 1;
    std::memcpy(free->status.data(), record, length);
    free->statusLength = int32_t(length);
    ++count_;
    return true;
}

std::vector<uint8_t> DvrNodeTable::BuildKeepAliveAnswer(int groupKey, uint16_t tag) const {
    std::lock_guard<std::mutex> g(mu_);
    if (count_ == 0) {
        PacketHeader h = MakeHeader(tag, CMD_KEEPALIVE, 0);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        return std::vector<uint8_t>(p, p + sizeof h);
    }
    std::vector<uint8_t> out;
    out.reserve(size_t(count_) * 132 + 52);
    // Leaves room for the header and TablePacket, which are written last because the payload
    // length and record count are known only after the loop.
    out.resize(kHeaderSize + sizeof(TablePacket));
    uint16_t records = 0;
    for (const DvrNode& n : nodes_) {
        if (n.groupKey < 0 || n.groupKey != groupKey || n.statusLength == 0) continue;
        out.insert(out.end(), n.status.begin(), n.status.begin() + n.statusLength);
        ++records;
    }
    // The length excludes the header: records of 200 and 300 bytes give sizeof(TablePacket) + 500.
    // A group without statuses still gets a TablePacket, with count 0.
    PacketHeader h = MakeHeader(tag, CMD_KEEPALIVE, uint32_t(out.size() - kHeaderSize));
    TablePacket t{};
    t.count = records;
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + kHeaderSize, &t, sizeof t);
    return out;
}

std::vector<uint8_t> DvrNodeTable::BuildStreamList(int groupKey, uint16_t tag) const {
    std::vector<CarStatusRecord> recs;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (count_ == 0) {
            PacketHeader h = MakeHeader(tag, CMD_STREAM_LIST, 0);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
            return std::vector<uint8_t>(p, p + sizeof h);
        }
        for (const DvrNode& n : nodes_) {
            if (n.groupKey < 0 || n.groupKey != groupKey || n.statusLength == 0) continue;
            CarStatusRecord r{};
            // Each entry has a fixed size, so a trailing event block is cut off and a shorter
            // status is padded with zeros.
            std::memcpy(&r, n.status.data(), std::min<size_t>(sizeof r, size_t(n.statusLength)));
            recs.push_back(r);
        }
    }
    return MakeStreamList(tag, recs);
}

// ---- ClientTable ------------------------------------------------------------

bool ClientTable::AddClient(int socket, int groupKey) {
    if (socket == -1 || groupKey < 0) return false;
    std::lock_guard<std::mutex> g(mu_);
    // Looks for the socket everywhere before taking a free entry; removals leave gaps, and filling
    // one first could enter a socket twice.
    for (const Entry& e : entries_)
        if (e.socket == socket) return e.groupKey == groupKey;
    for (Entry& e : entries_) {
        if (e.socket != -1) continue;
        e.socket = socket;
        e.groupKey = groupKey;
        return true;
    }
    return false;
}

// The answer can be outdated once the lock is released, so AddClient's own result still has to be
// checked.
bool ClientTable::HasPlaceFor(int socket) const {
    if (socket == -1) return false;
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_)
        if (e.socket == socket || e.socket == -1) return true;
    return false;
}

void ClientTable::RemoveClient(int socket) {
    if (socket == -1) return;
    std::lock_guard<std::mutex> g(mu_);
    for (Entry& e : entries_)
        if (e.socket == socket) e = Entry{};
}

void ClientTable::Clear() {
    std::lock_guard<std::mutex> g(mu_);
    entries_.fill(Entry{});
}

int ClientTable::KeyOfClient(int socket) const {
    if (socket == -1) return -1;
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_)
        if (e.socket == socket) return e.groupKey;
    return -1;
}

// Gives -1 for an empty entry as well as for an index out of range.
int ClientTable::SocketAt(int index) const {
    if (index < 0 || index >= kSize) return -1;
    std::lock_guard<std::mutex> g(mu_);
    return entries_[index].socket;
}

std::vector<int> ClientTable::SocketsOfGroup(int groupKey) const {
    std::vector<int> out;
    if (groupKey < 0) return out;
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_)
        if (e.socket != -1 && e.groupKey != -1 && e.groupKey == groupKey) out.push_back(e.socket);
    return out;
}

std::vector<int> ClientTable::AllSockets() const {
    std::vector<int> out;
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_)
        if (e.socket != -1) out.push_back(e.socket);
    return out;
}

int ClientTable::Count() const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const Entry& e : entries_) n += e.socket != -1;
    return n;
}

}  // namespace halcyra
