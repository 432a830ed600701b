/*
 * Plays both ends of a bypass relay. RelayDvrSim takes a connect order on the login link, opens a
 * RelayStreamLink to the relay and registers; that link records the requests it gets and sends
 * GOPs from its own thread once a live request comes. ViewerSim registers in the other role, asks
 * for the stream and counts what arrives. OnPacket fills the lists while other threads may read
 * them, so each class guards them with mu_ and signals cv_ for the Wait calls.
 */
#include "tools/sim/relay_sims.h"

namespace qpsim {

using namespace linkproto;

// ---- the DVR's relay link ----------------------------------------------------------------

RelayStreamLink::~RelayStreamLink() {
    Detach();  // no request can start the streamer again
    StopStreaming();
}

std::vector<std::vector<uint8_t>> RelayStreamLink::Requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

bool RelayStreamLink::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return requests_.size() >= n; });
}

// Builds a stream-data packet: a pckRqt head with flags and GOP length, then the GOP itself. The
// index wraps round, so with 3 GOPs i = 4 sends GOP 1 again.
std::vector<uint8_t> RelayStreamLink::StreamPacket(size_t i) const {
    if (opts_.gops.empty()) return {};
    const std::vector<uint8_t>& gop = opts_.gops[i % opts_.gops.size()];
    pckRqt head{};
    head.flags = opts_.streamFlags;
    head.gopLength = uint32_t(gop.size());
    std::vector<uint8_t> body(sizeof head + gop.size());
    std::memcpy(body.data(), &head, sizeof head);
    if (!gop.empty()) std::memcpy(body.data() + sizeof head, gop.data(), gop.size());
    return BuildPacket(Tag::kStreamRequest, CMD_STREAM_DATA, body.data(), body.size());
}

void RelayStreamLink::StartStreaming() {
    // exchange returns the old value, so a live request during streaming starts no second thread.
    if (streaming_.exchange(true)) return;
    // A streamer that has sent its last GOP is still joinable, and assigning a new thread over it
    // would terminate the program.
    if (streamer_.joinable()) streamer_.join();
    streamer_ = std::thread([this] {
        for (uint32_t i = 0; streaming_.load() && (opts_.maxGops == 0 || i < opts_.maxGops); ++i) {
            if (opts_.beforeGop) opts_.beforeGop(i);
            // Counted before it leaves: a viewer may have the GOP before
            // Send returns.
            ++sent_;
            if (!Send(StreamPacket(i))) {
                --sent_;
                break;
            }
            // The pause is cut into 2 ms steps so that a stop is noticed before a long interval is
            // over.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.intervalMs);
            while (streaming_.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        streaming_ = false;
    });
}

void RelayStreamLink::StopStreaming() {
    streaming_ = false;
    // A thread cannot join itself, so a call from the streamer only clears the flag.
    if (streamer_.joinable() && streamer_.get_id() != std::this_thread::get_id()) streamer_.join();
}

bool RelayStreamLink::OnPacket(const PacketView& v, const uint8_t* data, size_t length) {
    switch (v.hdr.Command) {
    case CMD_LIVE_REQ: case CMD_HISTORY: case CMD_STREAM_CTRL: case CMD_STREAM_STOP: {
        {
            std::lock_guard<std::mutex> g(mu_);
            requests_.emplace_back(data, data + length);
        }
        cv_.notify_all();
        if (v.hdr.Command == CMD_STREAM_STOP) {
            streaming_ = false;  // the streamer ends within one interval
            return false;
        }
        // The acknowledgement is sent before a new streamer starts, so it goes ahead of the first
        // GOP. History and control requests are recorded and acknowledged but start no stream.
        AckPacket a = MakeAck(v.hdr, ACK_OK);
        SendRecord(a);
        if (v.hdr.Command == CMD_LIVE_REQ) StartStreaming();
        return false;
    }
    default:
        return true;
    }
}

// ---- the DVR -----------------------------------------------------------------------------

RelayDvrSim::RelayDvrSim(DvrConfig cfg, RelayDvrOptions opts)
    : DvrSim(std::move(cfg)), opts_(std::move(opts)) {
    SetLinkCounter([this] {
        const std::shared_ptr<RelayStreamLink> s = Stream();
        return s && s->Connected() ? 1 : 0;
    });
}

RelayDvrSim::~RelayDvrSim() {
    StopReporting(); // the reports read the relay link
    // After Detach no order can set stream_ again. The link is then moved out, so that mu_ is free
    // while the link's destructor joins its streamer.
    Detach();
    std::shared_ptr<RelayStreamLink> s;
    {
        std::lock_guard<std::mutex> g(mu_);
        s = std::move(stream_);
    }
    s.reset();
}

std::vector<std::pair<int, int>> RelayDvrSim::Orders() const {
    std::lock_guard<std::mutex> g(mu_);
    return orders_;
}

bool RelayDvrSim::WaitOrders(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return orders_.size() >= n; });
}

std::shared_ptr<RelayStreamLink> RelayDvrSim::Stream() const {
    std::lock_guard<std::mutex> g(mu_);
    return stream_;
}

bool RelayDvrSim::WaitStream(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return stream_ != nullptr; });
}

// Handles only connect orders for kRelayPort that decode; the rest goes to DvrSim. The tests run
// left to right, and order has its fields only after DecodeNatShort succeeds. Kind 3 without a
// running talkback side is treated here like the other kinds.
bool RelayDvrSim::OnPacket(const PacketView& v, const uint8_t* data, size_t length) {
    NatShortBody order{};
    // An order of kind 3 (stream control: talkback and uploads) goes to the
    // talkback side when it runs.
    if (v.hdr.Command != CMD_R_CONNECT || DecodeNatShort(v, order) != DecodeError::None ||
        order.port != kRelayPort || (order.mode == 3 && Talkback()))
        return DvrSim::OnPacket(v, data, length);
    {
        std::lock_guard<std::mutex> g(mu_);
        orders_.emplace_back(order.index, order.mode);
        last_ = order;
    }
    cv_.notify_all();
    // FollowOrder locks mu_ itself, so the block above must have ended. With follow_ false the
    // order is only recorded.
    if (follow_.load()) FollowOrder();
    return true;
}

// Acts on the newest order and returns false when there is none. A failed Connect leaves stream_
// as it was; a failed registration still publishes the new link but returns false.
bool RelayDvrSim::FollowOrder() {
    NatShortBody order;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (orders_.empty()) return false;
        order = last_;
    }
    // Address 0 names the server the DVR is logged in to.
    const std::string host = OrderHost(order.ip, Config().host);
    auto link = std::make_shared<RelayStreamLink>(opts_);
    if (!link->Connect(host, order.port)) return false;
    nPacket reg{};
    reg.hdr = MakeHeader(0, CMD_BYPASS, sizeof(NatShortBody));
    reg.body.role = 0;
    // A forcedIndex_ of 0 or more replaces the index from the order; a negative one leaves it.
    int forced = forcedIndex_.load();
    reg.body.index = uint8_t(forced >= 0 ? forced : order.index);
    reg.body.mode = order.mode;
    bool sent = link->SendRecord(reg);
    {
        std::lock_guard<std::mutex> g(mu_);
        stream_ = link;
    }
    cv_.notify_all();
    return sent;
}

// ---- the viewer ----------------------------------------------------------------------------

ViewerSim::~ViewerSim() { Detach(); }

bool ViewerSim::Register(uint8_t index, uint8_t mode) {
    nPacket reg{};
    reg.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS, sizeof(NatShortBody));
    reg.body.port = kRelayPort;
    reg.body.role = 1;
    reg.body.index = index;
    reg.body.mode = mode;
    return SendRecord(reg);
}

// Goes out under CMD_BYPASS, the command of the registration too, but with a StreamRequestBody in
// place of the NatShortBody.
bool ViewerSim::SendLiveRequest(uint32_t channelMask, uint32_t options, uint8_t stream, uint8_t frameRate) {
    struct {
        PacketHeader hdr;
        StreamRequestBody body;
    } live{};
    live.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS, sizeof(StreamRequestBody));
    std::memcpy(live.body.marker, "client", 7);
    live.body.channelMask = channelMask;
    live.body.options = options;
    live.body.stream = stream;
    live.body.frameRate = frameRate;
    return SendRecord(live);
}

bool ViewerSim::SendStop() { return Send(MakeStreamStop(CMD_STREAM_STOP, Tag::kStreamStop, 1)); }

std::vector<ViewerSim::Gop> ViewerSim::Gops() const {
    std::lock_guard<std::mutex> g(mu_);
    return gops_;
}

// Limits storage only: GOPs already held stay, and counting goes on. With n = 2 set at the start
// and 5 packets received, GopCount gives 5 and Gops the first 2.
void ViewerSim::KeepAtMost(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    keep_ = n;
}

size_t ViewerSim::GopCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

bool ViewerSim::WaitGops(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return received_ >= n; });
}

bool ViewerSim::OnPacket(const PacketView& v, const uint8_t* data, size_t length) {
    if (v.hdr.Command != CMD_STREAM_DATA) return true;
    {
        std::lock_guard<std::mutex> g(mu_);
        ++received_;
        if (gops_.size() < keep_) gops_.push_back(Gop{v.hdr.Tag, std::vector<uint8_t>(data, data + length)});
    }
    cv_.notify_all();
    return false;
}

}  // namespace qpsim
