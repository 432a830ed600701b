/*
 * Passes a DVR's stream on to viewers and pairs clients with DVRs for NAT set-up. A client's
 * bypass request picks or creates a relay and leaves a grant; the viewer and the DVR then register
 * on the relay port, and the viewer's request goes to the DVR at once or waits until its stream
 * link registers. Packets from that link are queued in the relay's fan-out, whose own thread sends
 * them to the viewers. The relay table has one lock and each fan-out another; the table lock is
 * taken first and is released before a packet is pushed, because a push can block. A generation
 * number keeps packets of an ended stream out of the next one in the same relay.
 */
#include "linklib/halcyra/relay.h"

#include "linklib/halcyra/link_object.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <optional>

namespace halcyra {

using namespace linkproto;

namespace {

// Both sizes are the 12-byte header plus the body: 12 + 48 = 60 here and 12 + 64 = 76 below.
constexpr size_t kHistoryRequest = 60;   // CMD_HISTORY, BodyLength 48
constexpr size_t kLiveRequest = 76;      // CMD_LIVE_REQ, BodyLength 64

// Gives 0 when the socket's name can't be read, so a check against the relay port then fails.
uint16_t LocalPort(int socket) {
    sockaddr_in a{};
    return zGetSockName(socket, &a) == 0 ? ntohs(a.sin_port) : 0;
}

bool PeerOf(int socket, sockaddr_in& out) { return socket != -1 && zGetPeerName(socket, &out) == 0; }

// The address stays in network byte order. 0 means it could not be read, so a caller comparing two
// results must rule out 0, or two failed lookups would look like the same host.
uint32_t PeerIp(int socket) {
    sockaddr_in a{};
    return PeerOf(socket, a) ? a.sin_addr.s_addr : 0;
}

void SetCommand(std::vector<uint8_t>& p, uint8_t command) {
    if (p.size() >= kHeaderSize) p[offsetof(PacketHeader, Command)] = command;
}

// The option word of a live request for the DVR: video mode 1 (2 when the
// frame rate byte is 1) and the spare flag cleared.
uint32_t RelayOptions(uint32_t options, uint8_t frameRate) {
    // Clears bits 0, 1 and 6, then sets the mode in the low two bits. Options 0x47 become 0x05,
    // and with a frame rate byte of 1 they end as 0x06; the other bits pass through.
    options = (options & ~0x43u) | 1u;
    if (frameRate == 1) options = (options & ~3u) | 2u;
    return options;
}

// Whether a wrapped request carries the "client" marker of the link
// client's and the player's requests.
bool IsMarked(const PacketView& v) {
    // Seven bytes are compared, so the zero after the six letters must be there too; a longer word
    // that begins the same way doesn't count.
    if (v.received < 7) return false;
    return (std::memcmp(v.body, "client", 7) == 0) || (std::memcmp(v.body, "CLIENT", 7) == 0);
}

}  // namespace

// ---- fan-out ------------------------------------------------------------------------------

RelayFanout::~RelayFanout() {
    {
        // The flag is set under the lock so that neither a waiting push nor the sending thread can
        // miss it between testing its condition and going to sleep.
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        DropLocked();
    }
    work_.notify_all();
    room_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

// The number a new stream must present with its packets; OnRegistration stores it when the DVR's
// stream link is accepted.
uint64_t RelayFanout::Generation() {
    std::lock_guard<std::mutex> g(mu_);
    return generation_;
}

// Ends the present stream without stopping the thread. If a stream registered with generation 3,
// this makes it 4: queued packets are dropped, a push still holding 3 is refused, and the next
// stream registers with 4. A packet whose sends have begun is no longer in the queue and still
// goes out.
void RelayFanout::End() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ++generation_;
        DropLocked();
    }
    // A push blocked on a full backlog has to wake to see that its generation is over.
    room_.notify_all();
}

// The caller holds the fan-out's lock. Queued items own their buffers, so these must be released
// before the queue is cleared.
void RelayFanout::DropLocked() {
    for (Item& it : queue_) zBufferRelease(it.buffer);
    queue_.clear();
    bytes_ = 0;
}

// Queues one packet for the given links and blocks the calling reader while the backlog is full.
// True means queued, not sent. The buffer has one owner at a time: this method until it is queued,
// then the queue, then the sending thread, and whoever holds it last releases it.
bool RelayFanout::Push(uint64_t generation, const uint8_t* data, size_t length, const Targets& targets) {
    // Framed once, outside the lock; every viewer's send shares it.
    TrellanBuffer* buffer = zBufferCreate(reinterpret_cast<const char*>(data), int(length));
    if (!buffer) {
        // A negative step means that failures are not reported; acknowledgements and history data
        // come this way.
        if (targets.failureStep >= 0)
            for (int s : targets.links)
                if (s != -1) link_.Raise(SVR_ACK_ERROR, s, 0, targets.failureStep, ENOMEM);
        return false;
    }
    std::unique_lock<std::mutex> g(mu_);
    // Waits for room, but always takes a packet into an empty backlog,
    // however large it is.
    room_.wait(g, [&] { return stopping_ || generation != generation_ || bytes_ == 0 || bytes_ + length <= kBacklog; });
    // The wait also ends when the stream is over, so having woken doesn't prove there is room. The
    // generation must be tested again before queueing.
    if (stopping_ || generation != generation_) {
        g.unlock();
        zBufferRelease(buffer);
        return false;
    }
    // The thread starts with the first packet, so a relay that carries no stream costs none. If it
    // can't be started the packet is refused and the next push tries again.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            g.unlock();
            zBufferRelease(buffer);
            return false;
        }
    }
    queue_.push_back(Item{buffer, length, targets});
    bytes_ += length;
    g.unlock();
    work_.notify_one();
    return true;
}

// The lock is held only while the queue is touched. Sending happens without it, so a slow viewer
// doesn't keep a push or the end of the stream waiting for the lock.
void RelayFanout::Run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        work_.wait(g, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        // Taken off the backlog as its sends begin, so that the reader can
        // hand over the next packet meanwhile and no more than that.
        Item it = queue_.front();
        queue_.pop_front();
        // The subtraction is capped because the count is unsigned and would otherwise wrap to a
        // huge value, leaving the backlog full for good.
        bytes_ -= std::min(bytes_, it.bytes);
        g.unlock();
        room_.notify_all();
        for (int s : it.targets.links) {
            if (s == -1) continue;
            int err = 0;
            // A failed send is reported for that viewer alone, and the loop goes on to the others.
            if (zSend_Shared(s, it.buffer, it.targets.mustQueue ? 1 : 0, &err) < 0 && it.targets.failureStep >= 0)
                link_.Raise(SVR_ACK_ERROR, s, 0, it.targets.failureStep, err);
        }
        zBufferRelease(it.buffer);
        g.lock();
    }
}

// ---- relay table ---------------------------------------------------------------------------

RelayServer::RelayServer(LinkObject& link) : link_(link) {
    // The fan-outs must exist before the reset, which ends the stream of each one.
    for (auto& f : fanouts_) f = std::make_unique<RelayFanout>(link);
    Reset();
}

// The caller holds the table lock; the fan-out's lock is taken inside it. Code that holds a
// fan-out's lock must therefore not ask for the table lock. The DVR's socket is forgotten here,
// not closed, so a caller that needs it must copy it first.
void RelayServer::EndStreamLocked(int i) {
    relays_[i].dvrStream = -1;
    fanouts_[i]->End();
}

// Returns a relay to its unused state under the table lock. No socket is closed here, so a caller
// that has links to close must collect them beforehand.
void RelayServer::FreeLocked(int i) {
    EndStreamLocked(i);
    LiveRelay& r = relays_[i];
    r.viewers.fill(-1);
    r.viewerJoined.fill(false);
    r.dvrControl = -1;
    r.count = 0;
    r.RelayMode = kFreeMode;
    r.joined = 0;
    r.waiting = 0;
    r.PendingRequest.clear();
    r.grants.clear();
}

void RelayServer::Reset() {
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < kRelays; ++i) FreeLocked(i);
    nat_.fill(NatSlot{});
    NatPortCounter = 2;
    NatSlotCounter = 0;
}

// Hands out a copy taken under the lock, which may be out of date as soon as it is returned. An
// index outside the table gives an empty state.
RelayServer::RelayState RelayServer::Relay(int index) const {
    if (index < 0 || index >= kRelays) return {};
    std::lock_guard<std::mutex> g(mu_);
    return relays_[index];
}

// Searches the viewers' links, giving relay and viewer slot, or the DVR stream links, giving relay
// and -1. The caller holds the table lock.
std::pair<int, int> RelayServer::FindRelaySocketLocked(bool viewer, int socket) const {
    // Unused places hold -1, so without this test a search for -1 would find a free place.
    if (socket == -1) return {-1, -1};
    for (int i = 0; i < kRelays; ++i) {
        const LiveRelay& r = relays_[i];
        if (!viewer) {
            if (r.dvrStream == socket) return {i, -1};
            continue;
        }
        for (int j = 0; j < kViewers; ++j)
            if (r.viewers[j] == socket) return {i, j};
    }
    return {-1, -1};
}

bool RelayServer::IsLiveRelayDvrLink(int socket) const {
    if (socket == -1) return false;
    std::lock_guard<std::mutex> g(mu_);
    for (const LiveRelay& r : relays_)
        if (r.dvrControl == socket && r.RelayMode == 0) return true;
    return false;
}

// True means that the command belongs to the relay, even when its handler dropped the packet;
// false leaves it to the caller.
bool RelayServer::Dispatch(int socket, const PacketView& v, uint8_t* data, size_t length) {
    switch (v.hdr.Command) {
    case CMD_BYPASS_REQ: OnBypassRequest(socket, v); return true;
    case CMD_BYPASS:
        if (LocalPort(socket) != kRelayPort) return true;
        // Both forms share one command and are told apart by length alone: exactly one nPacket is
        // a registration, anything else a wrapped request.
        if (length == sizeof(nPacket)) OnRegistration(socket, v);
        else OnWrappedRequest(socket, v, data);
        return true;
    case CMD_STREAM_DATA: OnStreamData(socket, v, data, length); return true;
    case CMD_ACK:
        if (LocalPort(socket) == kRelayPort) OnToFirstViewer(socket, data, length);
        return true;
    case CMD_HISTORY: OnToFirstViewer(socket, data, length); return true;
    case CMD_STREAM_STOP: OnStreamStop(socket, data, length); return true;
    case CMD_STREAM_CTRL: OnStreamCtrl(socket, data, length); return true;
    case CMD_NAT_PORT: OnNatPort(socket, v, data); return true;
    case CMD_NAT_READY: OnNatReady(socket, v, data); return true;
    case CMD_R_CONNECT: return true;  // the request form is not served here
    default: return false;
    }
}

// ---- bypass request ----------------------------------------------------------------

void RelayServer::OnBypassRequest(int socket, const PacketView& v) {
    NatReqBody req;
    if (ReadBody(v, req) != DecodeError::None) return;
    const int key = link_.Clients().KeyOfClient(socket);
    // The DVR is looked up under the client's own key, so a client reaches just the DVRs found for
    // that key.
    if (key == -1) return;  // no accepted login
    std::optional<DvrNode> node = link_.Nodes().FindNodeByCarId(
        CarIdKey::FromField(req.target.carId, sizeof(CarInfo)), key);
    if (!node) return;

    int index = -1;
    bool created = false;
    const uint32_t clientIp = PeerIp(socket);
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int i = 0; i < kRelays; ++i) {
            LiveRelay& r = relays_[i];
            // A live relay (mode 0) of the same DVR is joined, while a history relay turns the
            // client away. A relay in another mode is passed over, so the same DVR may get a
            // second one.
            if (r.dvrControl != node->socket) continue;
            if (r.RelayMode == 1) return;  // the DVR serves a history relay
            if (r.RelayMode == 0) {
                r.joined = 1;
                index = i;
                break;
            }
        }
        if (index == -1) {
            for (int i = 0; i < kRelays && index == -1; ++i)
                if (relays_[i].dvrControl == -1) index = i;
            if (index == -1) return;  // every relay is taken
            // A relay ended by a stop packet has lost its DVR but can still hold its old mode and
            // pending request, so it is cleared before reuse.
            FreeLocked(index);
            LiveRelay& r = relays_[index];
            r.dvrControl = node->socket;
            r.RelayMode = req.mode;
            created = true;
        } else if (req.mode == 1) {
            return;
        }
        // The grant is stored before the answer leaves, since the client may register as soon as
        // it reads it. It remembers whether the client joined a running relay, which later decides
        // if its stream request is used.
        relays_[index].grants.push_back(Grant{socket, clientIp, !created});
    }

    if (created) {
        // The DVR is told the relay's index and port and is expected to come back with role 0; the
        // client's answer carries role 1. A joining client needs no order, as the DVR already has
        // one.
        nPacket order{};
        order.hdr = MakeHeader(0, CMD_R_CONNECT, sizeof(NatShortBody));
        order.body.port = kRelayPort;
        order.body.role = 0;
        order.body.index = uint8_t(index);
        order.body.mode = req.mode;
        if (!link_.Send(node->socket, &order, sizeof order)) {
            // The relay stays taken for this DVR; the client gets no answer
            // and so no grant either.
            std::lock_guard<std::mutex> g(mu_);
            auto& gr = relays_[index].grants;
            if (!gr.empty() && gr.back().client == socket) gr.pop_back();
            return;
        }
    }

    nPacket answer{};
    answer.hdr = MakeHeader(v.hdr.Tag, CMD_BYPASS_REQ, sizeof(NatShortBody));
    answer.body.ip = req.ip;
    answer.body.port = kRelayPort;
    answer.body.role = 1;
    answer.body.index = uint8_t(index);
    // A client that joined gets mode 0, that of the relay it joined, whatever mode it asked for.
    answer.body.mode = created ? req.mode : 0;
    if (created) {
        // A new relay waits for no request yet. This is settled before the
        // answer leaves: once it has, the client may register and send its
        // request on another thread, and that request must stay waiting for
        // the DVR. A joining client leaves the request of the relay's first
        // viewer waiting too.
        std::lock_guard<std::mutex> g(mu_);
        relays_[index].waiting = 0;
    }
    if (!link_.Send(socket, &answer, sizeof answer, STEP_NAT_PC_BYPASS)) {
        // Without an answer the client won't know its relay, so its grant is withdrawn rather than
        // left for another link from the same address.
        std::lock_guard<std::mutex> g(mu_);
        auto& gr = relays_[index].grants;
        for (auto it = gr.begin(); it != gr.end(); ++it)
            if (it->client == socket) {
                gr.erase(it);
                break;
            }
        return;
    }
    link_.Raise(SVR_BYPASS_ASSIGNED, socket, 0, 2, 0);
}

// ---- registrations on port 1203 ---------------------------------------------------------

void RelayServer::OnRegistration(int socket, const PacketView& v) {
    NatShortBody reg;
    if (ReadBody(v, reg) != DecodeError::None) return;
    const int k = reg.index;
    // The index comes from the packet and is used on the table below, so it is checked first.
    if (k >= kRelays) return;
    const uint32_t peer = PeerIp(socket);

    if (reg.role == 1) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (FindRelaySocketLocked(true, socket).first != -1) return;  // registered already
            LiveRelay& r = relays_[k];
            if (r.dvrControl == -1) return;
            // Only from the address of an accepted client that was given
            // this relay.
            auto grant = r.grants.end();
            for (auto it = r.grants.begin(); it != r.grants.end(); ++it) {
                // The viewer registers on a new link, so the address is what ties it to the login.
                // The login must still be accepted at this moment.
                if (it->peerIp == peer && link_.Clients().KeyOfClient(it->client) != -1) {
                    grant = it;
                    break;
                }
            }
            if (grant == r.grants.end()) return;
            int slot = -1;
            for (int j = 0; j < kViewers && slot == -1; ++j)
                if (r.viewers[j] == -1) slot = j;
            if (slot == -1) return;  // the relay is full
            r.viewers[slot] = socket;
            r.viewerJoined[slot] = grant->joined;
            // A grant admits one viewer. The joined flag is copied out first, because erasing
            // invalidates the iterator.
            r.grants.erase(grant);
            ++r.count;
        }
        link_.Raise(SVR_BYPASS_REGISTERED, socket, 0, 1, 0);
        return;
    }

    // The DVR's stream link: only for a relay that waits for this DVR, and
    // only from the address of the DVR's own login link.
    std::vector<uint8_t> request;
    {
        std::lock_guard<std::mutex> g(mu_);
        LiveRelay& r = relays_[k];
        if (r.dvrControl == -1 || r.dvrStream != -1) return;
        if (FindRelaySocketLocked(false, socket).first != -1) return;
        // The test against 0 is needed because two unreadable addresses would compare equal.
        if (PeerIp(r.dvrControl) != peer || peer == 0) return;
        r.dvrStream = socket;
        streamGeneration_[k] = fanouts_[k]->Generation();
        // A viewer's request came before the DVR did. It was stored until now, and its command is
        // set again from the relay's mode before it is sent.
        if (r.waiting && !r.PendingRequest.empty()) {
            request = r.PendingRequest;
            switch (r.RelayMode) {
            case 0: case 2: SetCommand(request, CMD_LIVE_REQ); break;
            case 1: SetCommand(request, CMD_HISTORY); break;
            case 3: SetCommand(request, CMD_STREAM_CTRL); break;
            default: break;
            }
        } else if (!r.waiting) {
            r.joined = 0;
        }
    }
    // The relay reads a DVR no faster than its viewers take the stream:
    // what the DVR sent meanwhile waits in this link, so that wait is kept
    // to what a small receive buffer holds.
    zSetLinkBuffers(socket, kDvrStreamReceive, 0);
    link_.Raise(SVR_BYPASS_REGISTERED, socket, 0, 0, 0);
    if (request.empty()) return;
    if (link_.Send(socket, request)) {
        std::lock_guard<std::mutex> g(mu_);
        LiveRelay& r = relays_[k];
        // The send ran without the lock, so the relay may have ended or been taken by another
        // stream. The stored request is cleared only if this link still holds the relay; after a
        // failed send it is kept.
        if (r.dvrStream == socket) {
            r.PendingRequest.clear();
            r.waiting = 0;
        }
    }
}

// ---- a viewer's wrapped stream request ---------------------------------------------------

void RelayServer::OnWrappedRequest(int socket, const PacketView& v, const uint8_t* data) {
    const uint32_t bodyLength = v.hdr.BodyLength;
    // The copies below trust the body length, so the whole body must have arrived.
    if (v.received < bodyLength) return;  // cut short: nothing to hand on
    std::vector<uint8_t> req;
    const bool marked = IsMarked(v);
    if (marked) {
        if (bodyLength == 48 || bodyLength == 172) {
            req.assign(data, data + kHeaderSize + bodyLength);
            SetCommand(req, bodyLength == 48 ? CMD_HISTORY : CMD_STREAM_CTRL);
        } else if (bodyLength == 64) {
            req.assign(data, data + kLiveRequest);
            SetCommand(req, CMD_LIVE_REQ);
            // Clears the first half of the body, marker included, before the request goes to the
            // DVR.
            std::memset(req.data() + kHeaderSize, 0, 32);
            StreamRequestBody b;
            std::memcpy(&b, req.data() + kHeaderSize, sizeof b);
            b.options = RelayOptions(b.options, b.frameRate);
            std::memcpy(req.data() + kHeaderSize, &b, sizeof b);
        } else {
            return;
        }
    } else {
        if (v.received < 2) return;
        uint16_t o;
        std::memcpy(&o, v.body, 2);
        // An offset beyond the body would make the unsigned subtraction below wrap.
        if (o > bodyLength) return;
        // An unmarked body starts with the offset of its parameters, and what follows that offset
        // tells the kind. A body of 40 with offset 8 leaves 32 bytes, a live request; 16 bytes
        // would be a history request.
        const uint32_t q = bodyLength - o;
        const uint8_t* params = v.body + o;
        if (q == 16) {
            req.assign(kHistoryRequest, 0);
            PacketHeader h = v.hdr;
            h.Command = CMD_HISTORY;
            h.BodyLength = 48;
            std::memcpy(req.data(), &h, sizeof h);
            // The parameters go into the second part of the body: 12 + 32 + 16 = 60 fills the
            // history request exactly, as 12 + 32 + 32 = 76 does the live one.
            std::memcpy(req.data() + kHeaderSize + 32, params, 16);
        } else if (q == 32) {
            req.assign(kLiveRequest, 0);
            PacketHeader h = v.hdr;
            h.Command = CMD_LIVE_REQ;
            h.BodyLength = 64;
            std::memcpy(req.data(), &h, sizeof h);
            std::memcpy(req.data() + kHeaderSize + 32, params, 32);
            uint32_t options;
            std::memcpy(&options, req.data() + kHeaderSize + 36, 4);
            options = (options & ~0x43u) | 1u;
            std::memcpy(req.data() + kHeaderSize + 36, &options, 4);
        } else {
            return;
        }
    }

    int i, dvr;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto [ri, rj] = FindRelaySocketLocked(true, socket);
        if (ri == -1) return;
        LiveRelay& r = relays_[ri];
        if (r.viewerJoined[rj]) return;  // the DVR already streams to this relay
        i = ri;
        dvr = r.dvrStream;
        // The DVR's stream link isn't there yet, so the request is left for its registration to
        // send. A relay stores one request, and a later one replaces it.
        if (dvr == -1) {
            r.PendingRequest = std::move(req);
            r.waiting = 1;
            return;
        }
        r.PendingRequest.clear();
    }
    bool sent = link_.Send(dvr, req);
    if (sent && !marked) {
        std::lock_guard<std::mutex> g(mu_);
        relays_[i].waiting = 0;
    }
}

// ---- stream data and forwards -------------------------------------------------------------

void RelayServer::OnStreamData(int socket, const PacketView& v, uint8_t* data, size_t length) {
    uint32_t flags = 0;
    if (v.received >= 8) std::memcpy(&flags, v.body + 4, 4);
    // Bits 8 to 11 decide whether the packet must be queued: flags 0x300 give 3 and set it, flags
    // 0xFF give 0 and don't. A body under 8 bytes counts as flags 0.
    const bool mustQueue = ((flags >> 8) & 0xF) != 0;
    // Re-tagged in the transport's scratch copy before it is framed.
    uint16_t tag = Tag::kRelayedStream;
    std::memcpy(data + offsetof(PacketHeader, Tag), &tag, 2);
    FanOut(socket, data, length, false, mustQueue, STEP_BYPASS_DATA);
}

void RelayServer::OnToFirstViewer(int socket, const uint8_t* data, size_t length) {
    FanOut(socket, data, length, true, false, -1);
}

// Copies the viewers and the generation under the table lock, then pushes without it. If the
// stream ends in between, the old generation makes the push refuse the packet, so it can't reach
// the relay's next viewers.
void RelayServer::FanOut(int socket, const uint8_t* data, size_t length, bool firstViewerOnly, bool mustQueue,
                         int step) {
    RelayFanout::Targets targets;
    targets.links.fill(-1);
    targets.mustQueue = mustQueue;
    targets.failureStep = step;
    RelayFanout* fanout;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> g(mu_);
        const int i = FindRelaySocketLocked(false, socket).first;
        if (i == -1) return;
        const LiveRelay& r = relays_[i];
        if (firstViewerOnly) {
            // The first viewer is the one in the lowest occupied slot, which need not be the one
            // that joined earliest.
            for (int s : r.viewers)
                if (s != -1) {
                    targets.links[0] = s;
                    break;
                }
        } else {
            std::copy(r.viewers.begin(), r.viewers.end(), targets.links.begin());
        }
        fanout = fanouts_[i].get();
        generation = streamGeneration_[i];
    }
    if (std::all_of(targets.links.begin(), targets.links.end(), [](int s) { return s == -1; })) return;
    // In order with everything else this DVR link sent: acknowledgements
    // and history data take the same way as the stream.
    fanout->Push(generation, data, length, targets);
}

// Takes one viewer out of its relay. While others remain the DVR isn't told; when the last one
// leaves, the stop is passed on and the DVR's stream link is closed after it.
void RelayServer::OnStreamStop(int socket, const uint8_t* data, size_t length) {
    int dvr = -1;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto [i, j] = FindRelaySocketLocked(true, socket);
        if (i == -1) return;
        LiveRelay& r = relays_[i];
        r.viewers[j] = -1;
        r.viewerJoined[j] = false;
        if (r.count > 0) --r.count;
        if (r.count == 0) {
            // Copied before the stream is ended, which sets the field to -1.
            dvr = r.dvrStream;
            EndStreamLocked(i);
            r.dvrControl = -1;
            r.grants.clear();
        }
    }
    zUninitTcp_S(socket);
    if (dvr != -1) {
        link_.Send(dvr, data, length, STEP_BYPASS_STOP);
        zUninitTcp_S(dvr);
    }
}

void RelayServer::OnStreamCtrl(int socket, const uint8_t* data, size_t length) {
    int dvr = -1;
    {
        std::lock_guard<std::mutex> g(mu_);
        int i = FindRelaySocketLocked(true, socket).first;
        if (i == -1) return;
        dvr = relays_[i].dvrStream;
    }
    if (dvr != -1) link_.Send(dvr, data, length);
}

// ---- closed links ----------------------------------------------------------------------------

void RelayServer::LinkClosed(int socket, uint16_t localPort) {
    if (socket == -1) return;
    struct Ended {
        int dvrStream;
        int index;
    };
    std::vector<Ended> ended;
    std::vector<int> toClose;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (LiveRelay& r : relays_) {
            for (auto it = r.grants.begin(); it != r.grants.end();)
                it = it->client == socket ? r.grants.erase(it) : it + 1;
        }
        // The DVR's login link: every relay of that DVR ends.
        for (int i = 0; i < kRelays; ++i) {
            LiveRelay& r = relays_[i];
            if (r.dvrControl != socket) continue;
            // The sockets are noted before the relay is freed, since freeing overwrites them with
            // -1.
            ended.push_back({r.dvrStream, i});
            if (r.dvrStream != -1) toClose.push_back(r.dvrStream);
            for (int s : r.viewers)
                if (s != -1) toClose.push_back(s);
            FreeLocked(i);
        }
        if (localPort == kRelayPort) {
            auto [i, j] = FindRelaySocketLocked(true, socket);
            if (i != -1) {
                LiveRelay& r = relays_[i];
                r.viewers[j] = -1;
                r.viewerJoined[j] = false;
                if (r.RelayMode == 1 || r.RelayMode == 2) {
                    FreeLocked(i);
                } else {
                    // A live relay goes on for the viewers that remain and ends with the last of
                    // them.
                    if (r.count > 0) --r.count;
                    if (r.count == 0) {
                        ended.push_back({r.dvrStream, i});
                        if (r.dvrStream != -1) toClose.push_back(r.dvrStream);
                        EndStreamLocked(i);
                        r.dvrControl = -1;
                        r.RelayMode = kFreeMode;
                        r.grants.clear();
                        r.PendingRequest.clear();
                        r.waiting = 0;
                    }
                }
            } else if ((i = FindRelaySocketLocked(false, socket).first) != -1) {
                LiveRelay& r = relays_[i];
                for (int& s : r.viewers) {
                    if (s != -1) toClose.push_back(s);
                    s = -1;
                }
                r.viewerJoined.fill(false);
                EndStreamLocked(i);
                r.dvrControl = -1;
                r.RelayMode = kFreeMode;
                r.count = 0;
                r.grants.clear();
                r.PendingRequest.clear();
                r.waiting = 0;
                // The event carries the closed link's own number, because the relay's field is
                // already -1. That link isn't put on the closing list.
                ended.push_back({socket, i});
            }
        }
    }
    for (int s : toClose) zUninitTcp_S(s);
    for (const Ended& e : ended) link_.Raise(SVR_LIVE_RELAY_ENDED, e.dvrStream, 0, 0, e.index);
}

// ---- NAT set-up ------------------------------------------------------------------------------

void RelayServer::OnNatPort(int socket, const PacketView& v, const uint8_t* data) {
    NatReqBody req;
    if (ReadBody(v, req) != DecodeError::None) return;
    const int key = link_.Clients().KeyOfClient(socket);
    if (key == -1) return;
    std::optional<DvrNode> node = link_.Nodes().FindNodeByCarId(
        CarIdKey::FromField(req.target.carId, sizeof(CarInfo)), key);
    if (!node) {
        // The request's header unchanged, then the result.
        uint8_t answer[kHeaderSize + 4];
        std::memcpy(answer, data, kHeaderSize);
        uint32_t r = ACK_NO_TARGET;
        std::memcpy(answer + kHeaderSize, &r, 4);
        link_.Send(socket, answer, sizeof answer, STEP_NAT_NO_TARGET);
        return;
    }
    uint16_t port;
    uint8_t slot;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The port offset runs from 2 to 10 and starts over. With the counter at 10, mode 3 gets
        // 3310; the next request finds 11, wraps to 2 and gets 2202 in another mode.
        uint16_t n = NatPortCounter > 10 ? 2 : NatPortCounter;
        port = uint16_t((req.mode == 3 ? 3300 : 2200) + n);
        NatPortCounter = uint16_t(n + 1);
        // The slot fits one byte, so after 255 it returns to 0 and replaces the pairing stored
        // there.
        slot = NatSlotCounter++;
        nat_[slot] = NatSlot{node->socket, socket};
    }
    nPacket a{};
    a.hdr = MakeHeader(Tag::kNatRequest, CMD_NAT_PORT, sizeof(NatShortBody));
    a.body.port = port;
    a.body.index = slot;
    // Both sides get the same port and slot; the slot is what OnNatReady uses to find the other
    // side.
    link_.Send(node->socket, &a, sizeof a, STEP_NAT_DVR_PORT);
    link_.Send(socket, &a, sizeof a, STEP_NAT_PC_PORT);
}

void RelayServer::OnNatReady(int socket, const PacketView& v, const uint8_t* data) {
    if (v.received < sizeof(NatShortBody)) return;
    const uint8_t s = v.body[offsetof(NatShortBody, index)];
    int dest = -1, from = -1;
    bool toDvr = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        const NatSlot& slot = nat_[s];
        // The PC client's address goes to the DVR as a connect order; the
        // DVR's address goes to the PC client as the ready packet.
        if (socket == slot.client && slot.client != -1) {
            dest = slot.dvr;
            from = slot.client;
            toDvr = true;
        } else if (socket == slot.dvr && slot.dvr != -1) {
            dest = slot.client;
            from = slot.dvr;
        }
    }
    if (dest == -1) return;
    sockaddr_in peer{};
    if (!PeerOf(from, peer)) return;
    nPacket p;
    std::memcpy(&p, data, sizeof p);
    // The address is that of the sender's link as seen here, replacing what the packet said. The
    // IP stays in network byte order while the port is turned to host order.
    p.body.ip = peer.sin_addr.s_addr;
    p.body.port = ntohs(peer.sin_port);
    if (toDvr) p.hdr.Command = CMD_R_CONNECT;
    link_.Raise(NAT_READY, dest, reinterpret_cast<intptr_t>(&p), 0, 0);
    link_.Send(dest, &p, sizeof p, STEP_NAT_READY);
}

}  // namespace halcyra
