/*
 * Builds link packets and carries received ones from the transport's callbacks to a reading
 * thread. LinkHub::OnEvent finds or creates the inbox of a handle and feeds it data or the close;
 * the reader blocks in Inbox::Next until a packet, a close, a poke or the timeout. The hub's mutex
 * guards the map and the sink, and each inbox has a mutex of its own, taken only after the hub's
 * is released. The text functions at the end serve fixed-size fields and uploaded file names.
 */
#include "talkback/sonvari_wire.h"

#include <cerrno>
#include <cstring>

namespace sonvari {

std::vector<uint8_t> BuildRequest(uint8_t op, uint16_t tag, const void* body, size_t size) {
    return linkproto::BuildPacket(tag, kCmdRequest, body, size, op);
}

std::vector<uint8_t> BuildAnswer(uint8_t op, uint16_t tag, const SonvariAnswer& a) {
    return linkproto::BuildPacket(tag, kCmdAnswer, &a, sizeof a, op);
}

std::vector<uint8_t> BuildRequest2(uint8_t op, uint16_t tag, const void* head, size_t headSize,
                                   const void* payload, size_t payloadSize) {
    std::vector<uint8_t> p(linkproto::kHeaderSize + headSize + payloadSize);
    linkproto::PacketHeader h = linkproto::MakeHeader(tag, kCmdRequest, uint32_t(headSize + payloadSize), op);
    std::memcpy(p.data(), &h, sizeof h);
    // memcpy must not get a null pointer even for zero bytes, so empty parts are skipped.
    if (headSize) std::memcpy(p.data() + linkproto::kHeaderSize, head, headSize);
    if (payloadSize) std::memcpy(p.data() + linkproto::kHeaderSize + headSize, payload, payloadSize);
    return p;
}

// ---- Inbox -------------------------------------------------------------------

void Inbox::Push(const char* data, int length) {
    // kHeaderSize is cast to int because a negative length compared as unsigned would pass for a
    // huge one.
    if (!data || length < int(linkproto::kHeaderSize)) return;  // not a packet
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    if (q_.size() >= kMaxQueued) {
        // The reader stopped reading: the link is useless from here on.
        closed_ = true;
        // The packet that found the queue full is dropped, but the 4096 before it can still be
        // read.
        reason_ = ENOBUFS;
    } else {
        q_.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    }
    cv_.notify_all();
}

void Inbox::Close(int reason) {
    std::lock_guard<std::mutex> g(mu_);
    // The first reason wins: after an overflow ENOBUFS stays, whatever the transport reports
    // later.
    if (closed_) return;
    closed_ = true;
    reason_ = reason;
    cv_.notify_all();
}

int Inbox::Next(Packet& out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !q_.empty() || closed_ || poked_; });
    // Queued packets go out before a poke or a close is reported, so a closed inbox is drained
    // first. A poke on a closed, empty inbox yields one 0, then -1.
    if (!q_.empty()) {
        out.bytes = std::move(q_.front());
        q_.pop_front();
        linkproto::ParsePacket(out.bytes.data(), out.bytes.size(), out.view);
        return 1;
    }
    if (poked_) {
        poked_ = false;
        return 0;
    }
    return closed_ ? -1 : 0;
}

bool Inbox::Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
}

int Inbox::ClosedReason() const {
    std::lock_guard<std::mutex> g(mu_);
    return reason_;
}

void Inbox::Poke() {
    std::lock_guard<std::mutex> g(mu_);
    // The flag stays set until Next consumes it, so a poke sent before the wait begins is not
    // lost.
    poked_ = true;
    cv_.notify_all();
}

// ---- LinkHub -----------------------------------------------------------------

int LinkHub::OnEvent(int side, int handle, char* data, int length, int event) {
    std::shared_ptr<Inbox> box;
    std::function<void(int)> sink;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = links_.find(handle);
        if (it != links_.end()) {
            // The shared pointer keeps the inbox alive if Forget erases the handle before the
            // event is delivered below.
            box = it->second;
        } else if (side == TCP_SIDE_ACCEPTED) {
            if (!acceptSink_) {
                // Nobody waits for this link.
                if (event == TCP_EVT_DATA) zUninitTcp_S(handle);
                return 0;
            }
            box = std::make_shared<Inbox>();
            links_[handle] = box;
            sink = acceptSink_;
            fresh = true;
        } else {
            box = std::make_shared<Inbox>();
            links_[handle] = box;
        }
    }
    if (event == TCP_EVT_DATA) box->Push(data, length);
    else if (event == TCP_EVT_CLOSED) box->Close(length);
    // Called without the lock, so the sink may call Adopt or Forget, and after delivery, so the
    // first packet is already in the inbox.
    if (fresh && sink) sink(handle);
    return 0;
}

std::shared_ptr<Inbox> LinkHub::Adopt(int handle) {
    std::lock_guard<std::mutex> g(mu_);
    auto& box = links_[handle];
    if (!box) box = std::make_shared<Inbox>();
    return box;
}

void LinkHub::Forget(int handle) {
    std::lock_guard<std::mutex> g(mu_);
    links_.erase(handle);
}

void LinkHub::SetAcceptSink(std::function<void(int)> sink) {
    std::lock_guard<std::mutex> g(mu_);
    acceptSink_ = std::move(sink);
}

// ---- texts -------------------------------------------------------------------

void CopyText(char* field, size_t size, const std::string& text) {
    linkproto::SetText(field, size, text);
}

std::string FieldText(const char* field, size_t size) { return linkproto::GetText(field, size); }

std::string SafeFileName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ':') c = '_';
    }
    // 127 bytes at most, which leaves room for a terminating zero in the 128-byte name field.
    if (name.size() > kMaxFileName - 1) {
        name.resize(kMaxFileName - 1);
        // Do not leave half a UTF-8 sequence at the cut.
        size_t j = name.size();
        while (j > 0 && (static_cast<unsigned char>(name[j - 1]) & 0xC0) == 0x80) --j;
        if (j > 0) {
            // Example: a three-byte character starts at index 125. The cut at 127 keeps two of its
            // bytes, j stops at 126, and 127 - 125 = 2 is less than 3, so the name shrinks to 125
            // bytes.
            unsigned char lead = static_cast<unsigned char>(name[j - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (name.size() - (j - 1) < need) name.resize(j - 1);
        }
    }
    if (name.empty() || name == "." || name == "..") name = "upload.bin";
    return name;
}

}  // namespace sonvari
