/*
 * Plays the streaming side of a DVR: it takes connections or opens one, answers requests and sends
 * GOPs from a single job thread. Transport events reach the current object through g_dvr; OnData
 * records each packet, then answers it and starts or stops the job. A job runs only while
 * generation_ equals the number it was started with, so raising the counter ends it. The inbox and
 * socket list are shared under mu_. gops must be filled before a stream is requested, since GOPs
 * are picked modulo its size.
 */
#include "tools/sim/stream_dvr.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "media/gop_format.h"
#include "transport/trellan.h"

namespace qpsim {
namespace {

using namespace linkproto;

std::mutex g_mu;
StreamDvr* g_dvr = nullptr;

}  // namespace

// Writes into each GOP the padded size of the one before it, 0 for the first. The unit follows the
// GOP's own version: after a GOP of 1000 bytes, padded to 1024, version 4 stores 2 and other
// versions store 1024. Each GOP must hold at least 20 bytes.
void ChainGops(std::vector<Bytes>& gops) {
    uint64_t previous = 0;
    for (Bytes& g : gops) {
        const uint32_t version = player::ReadLe32(g.data() + 4) & 0xFFFFFF;
        const uint32_t prev = version == 4 ? uint32_t(previous / 512) : uint32_t(previous);
        // Only the low 20 bits are replaced; the upper 12 bits of the word keep their value.
        player::WriteLe32(g.data() + 16, (player::ReadLe32(g.data() + 16) & ~0xFFFFFu) | (prev & 0xFFFFF));
        previous = player::RoundUp512(g.size());
    }
}

namespace {

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<Bytes> ReadRecordingGops(const std::string& dvrPath, std::vector<uint64_t>* positions) {
    const Bytes file = ReadWhole(dvrPath);
    std::vector<Bytes> gops;
    for (size_t pos = 0; pos + player::kGopHeaderSize <= file.size();) {
        const player::GopHeaderWords h = player::GopHeaderWords::From(file.data() + pos);
        // The length is compared with the bytes left, so a GOP cut off at the end of the file is
        // skipped instead of read past the end. After a mismatch the search goes on at the next
        // block.
        if (h.Magic() != player::kGopMagic || h.TotalLength() == 0 || h.TotalLength() > file.size() - pos) {
            pos += player::kDvrBlock;
            continue;
        }
        gops.emplace_back(file.begin() + long(pos), file.begin() + long(pos + h.TotalLength()));
        if (positions) positions->push_back(pos);
        // GOPs start on 512-byte boundaries: one of 1000 bytes at 0 puts the next look at 1024.
        pos += player::RoundUp512(h.TotalLength());
    }
    return gops;
}

bool StreamDvr::LoadRecording(const std::string& dvrPath) {
    std::vector<uint64_t> positions;
    std::vector<Bytes> found = ReadRecordingGops(dvrPath, &positions);
    // Nothing has been assigned yet, so a failed load keeps the earlier recording.
    if (found.empty()) return false;
    // The event words of the pair's own index, by the offset they point at.
    std::map<uint64_t, uint32_t> words;
    const size_t dot = dvrPath.rfind('.');
    const std::string base = dot == std::string::npos ? dvrPath : dvrPath.substr(0, dot);
    Bytes inx = ReadWhole(base + ".inx");
    if (inx.empty()) inx = ReadWhole(base + ".INX");
    // Starts at 16 to step over the index header; a trailing piece shorter than 16 bytes is
    // ignored.
    for (size_t at = 16; at + 16 <= inx.size(); at += 16) {
        const player::InxEntry e = player::DecodeInxEntry(inx.data() + at);
        words.emplace(e.Offset, e.Zero);
    }
    entryWords.clear();
    for (uint64_t p : positions) {
        const auto w = words.find(p);
        // Keeps entryWords parallel to the GOPs, with 0 where the index has no entry for that
        // position.
        entryWords.push_back(w == words.end() ? 0 : w->second);
    }
    entryPositions = std::move(positions);
    gops = std::move(found);
    indexEntries = int(gops.size());
    return true;
}

StreamDvr::StreamDvr() {
    std::lock_guard<std::mutex> l(g_mu);
    g_dvr = this;
}

StreamDvr::~StreamDvr() {
    {
        std::lock_guard<std::mutex> l(g_mu);
        // A newer object may have taken over the callbacks, and then its registration must stay.
        // Taking g_mu also waits out a running callback, so no request can start another job after
        // StopJob below.
        if (g_dvr == this) g_dvr = nullptr;
    }
    StopJob();
    Vanish();
}

uint16_t StreamDvr::Listen(uint16_t port) {
    listener_ = zInitTcp_S(port, &StreamDvr::Proc);
    if (listener_ < 0) return 0;
    sockaddr_in a{};
    zGetSockName(listener_, &a);
    port_ = ntohs(a.sin_port);
    return port_;
}

bool StreamDvr::ConnectBack(uint16_t port, bool sendOpening) {
    int err = 0;
    const int h = zInitTcp_C("127.0.0.1", port, &StreamDvr::Proc, &err);
    if (h < 0) return false;
    {
        std::lock_guard<std::mutex> l(mu_);
        // Listed here because OnData adds only accepted sockets.
        sockets_.push_back(h);
    }
    link_ = h;
    if (!sendOpening) return true;
    nPacket p{};
    p.hdr = MakeHeader(0, CMD_BYPASS, sizeof(NatShortBody));
    return zSend_C(h, reinterpret_cast<const char*>(&p), sizeof p, &err) >= 0;
}

bool StreamDvr::SendRaw(const Bytes& packet) {
    int err = 0;
    const int h = link_.load();
    return h >= 0 && zSend_S_Block(h, reinterpret_cast<const char*>(packet.data()), int(packet.size()), &err) >= 0;
}

// Raises the generation without joining, because the job thread itself calls this when vanishAfter
// is reached.
void StreamDvr::Vanish() {
    ++generation_;
    std::vector<int> all;
    {
        std::lock_guard<std::mutex> l(mu_);
        // The list is emptied under the lock but the sockets are closed outside it, since OnClosed
        // needs mu_.
        all.swap(sockets_);
    }
    for (int h : all) zUninitTcp_S(h);
    if (listener_ >= 0) zUninitTcp_S(listener_);
    listener_ = -1;
    link_ = -1;
}

int StreamDvr::Proc(int side, int socket, char* data, int length, int event) {
    // Held through the handler, so events are handled one at a time and the destructor can wait
    // for them.
    std::lock_guard<std::mutex> l(g_mu);
    if (g_dvr == nullptr) return 0;
    if (event == TCP_EVT_DATA && data && length >= 0)
        g_dvr->OnData(side, socket, reinterpret_cast<const uint8_t*>(data), size_t(length));
    else if (event == TCP_EVT_CLOSED)
        g_dvr->OnClosed(socket);
    return 0;
}

void StreamDvr::OnClosed(int socket) {
    std::lock_guard<std::mutex> l(mu_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
    int h = socket;
    // Clears link_ only if it still names the closed socket; another connection may have become
    // the current one.
    link_.compare_exchange_strong(h, -1);
}

int StreamDvr::Links() const {
    std::lock_guard<std::mutex> l(mu_);
    return int(sockets_.size());
}

void StreamDvr::Ack(int socket, const PacketHeader& req, uint32_t result) {
    const AckPacket a = MakeAck(req, result);
    int err = 0;
    zSend_S(socket, reinterpret_cast<const char*>(&a), sizeof a, &err);
}

void StreamDvr::OnData(int side, int socket, const uint8_t* p, size_t n) {
    link_ = socket;
    {
        std::lock_guard<std::mutex> l(mu_);
        inbox_.push_back(Received{socket, Bytes(p, p + n)});
        // An accepted socket is first listed when it sends data, so Links does not count a silent
        // peer.
        if (side == TCP_SIDE_ACCEPTED &&
            std::find(sockets_.begin(), sockets_.end(), socket) == sockets_.end()) {
            sockets_.push_back(socket);
            ++accepted_;
        }
    }
    cv_.notify_all();
    PacketView v;
    if (ParsePacket(p, n, v) != DecodeError::None) return;
    const PacketHeader& h = v.hdr;
    switch (h.Command) {
    case CMD_LIVE_REQ:
    case CMD_BYPASS:
        if (v.received < sizeof(StreamRequestBody)) return;
        if (h.Tag == 3) {  // history data request
            uint32_t first = 0, span = 0;
            // The span is added to the first number and the end is included: first 5 and span 3
            // send GOPs 5 to 8, four in all.
            std::memcpy(&first, v.body + 40, 4);
            std::memcpy(&span, v.body + 52, 4);
            Ack(socket, h, dataAnswer);
            if (dataAnswer == ACK_OK) StartJob(socket, false, int(first), int(first + span));
        } else {
            // The answer goes out before the job starts, so it precedes the first GOP.
            Ack(socket, h, streamAnswer);
            if (streamAnswer == ACK_OK && streamOnRequest) StartJob(socket, true, 0, 0);
        }
        return;
    case CMD_STREAM_STOP:
        // The job is joined before the answer is sent, so no GOP follows the acknowledgement.
        StopJob();
        if (answerStop) Ack(socket, h, stopAnswer);
        return;
    case CMD_HISTORY: {
        if (indexAnswer != ACK_OK) {
            Ack(socket, h, indexAnswer);
            return;
        }
        if (v.received < sizeof(HistoryIndexBody)) return;
        HistoryIndexBody b{};
        std::memcpy(&b, v.body, sizeof b);
        Bytes body(16, 0);
        if (h.Tag == 1) {
            const uint32_t count = indexEntries > 0 ? 16 : 0;
            player::WriteLe32(body.data() + 12, count);
            Bytes head(16, 0);
            player::EncodeInxHeader(player::InxHeader{player::kInxMagic, 1, uint32_t(indexEntries), 0},
                                    head.data());
            body.insert(body.end(), head.begin(), head.end());
        } else {
            Bytes entries;
            // Entries are numbered from 1 and cut off at indexEntries: first 8 and count 5 with 10
            // entries give 8, 9 and 10, a length word of 48.
            for (uint32_t e = b.first; e < b.first + b.count && int(e) <= indexEntries; ++e) {
                uint8_t raw[16];
                // The index may be longer than the GOP list, which then repeats: with 3 GOPs,
                // entry 5 uses the second.
                const Bytes& g = gops[(e - 1) % gops.size()];
                const size_t k = e - 1;
                const uint32_t word = k < entryWords.size() ? entryWords[k] : e;
                // Without a recorded position one is made up from the entry number, so entry 3
                // gets 12288.
                const uint64_t position = k < entryPositions.size() ? entryPositions[k] : e * 4096ull;
                player::EncodeInxEntry(player::InxEntry{player::ReadLe32(g.data() + 12), word, position}, raw);
                entries.insert(entries.end(), raw, raw + 16);
            }
            player::WriteLe32(body.data() + 12, uint32_t(entries.size()));
            body.insert(body.end(), entries.begin(), entries.end());
        }
        const Bytes pk = BuildPacket(h.Tag, CMD_HISTORY, body.data(), body.size());
        int err = 0;
        zSend_S(socket, reinterpret_cast<const char*>(pk.data()), int(pk.size()), &err);
        return;
    }
    default:
        return;
    }
}

// An empty GOP gives a packet with the head alone and gopLength 0, which JobBody sends as its end
// marker.
Bytes StreamDvr::StreamData(const Bytes& gop, uint32_t more, uint16_t tag) {
    pckRqt head{};
    head.more = more;
    head.gopLength = uint32_t(gop.size());
    Bytes body(sizeof head);
    std::memcpy(body.data(), &head, sizeof head);
    body.insert(body.end(), gop.begin(), gop.end());
    return BuildPacket(tag, CMD_STREAM_DATA, body.data(), body.size());
}

bool StreamDvr::SendGop(int socket, const Bytes& gop, uint32_t more, uint16_t tag) {
    Bytes pk = StreamData(gop, more, tag);
    // The end marker is never passed to mangle.
    if (mangle && !gop.empty()) mangle(pk);
    int err = 0;
    return zSend_S_Block(socket, reinterpret_cast<const char*>(pk.data()), int(pk.size()), &err) >= 0;
}

void StreamDvr::StartJob(int socket, bool live, int first, int last) {
    StopJob();
    // Taken after StopJob, which raises the counter too; an earlier value would end the new job at
    // once.
    const uint64_t gen = ++generation_;
    job_ = std::thread([=, this] { JobBody(socket, live, first, last, gen); });
}

void StreamDvr::StopJob() {
    ++generation_;
    cv_.notify_all();
    // A thread cannot join itself, so a call from the job thread detaches it instead.
    if (job_.joinable() && job_.get_id() != std::this_thread::get_id()) job_.join();
    else if (job_.joinable()) job_.detach();
}

void StreamDvr::JobBody(int socket, bool live, int first, int last, uint64_t gen) {
    // Sleeps for the interval but wakes early on a stop; true means the job may go on.
    auto wait = [&](uint32_t ms) {
        std::unique_lock<std::mutex> l(mu_);
        return !cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return generation_.load() != gen; });
    };
    size_t i = 0;
    const int total = live ? 0 : last - first + 1;
    for (int k = 0; generation_.load() == gen; ++k) {
        // Tested before each send, so the DVR disappears in place of the next GOP. sent_ is not
        // reset when a job starts, so GOPs of earlier jobs count too.
        if (vanishAfter >= 0 && int(sent_.load()) >= vanishAfter) {
            Vanish();
            return;
        }
        if (!live && k >= total) break;
        const Bytes& g = live ? gops[i++ % gops.size()] : gops[size_t(first + k - 1) % gops.size()];
        // The share of the history still to come, in percent: four GOPs carry 75, 50, 25 and 0.
        const uint32_t more = live ? 0 : uint32_t((total - k - 1) * 100 / total);
        if (!SendGop(socket, g, more, live ? 1 : 3)) return;
        ++sent_;
        cv_.notify_all();
        if (!wait(live ? intervalMs : historyIntervalMs)) return;
    }
    // Sent only when a history job ran to its end; a stopped or replaced job leaves without it.
    if (!live && generation_.load() == gen && sendEndMarker) SendGop(socket, Bytes(), 0, 3);
}

bool StreamDvr::WaitPacket(uint8_t command, int tag, std::chrono::milliseconds timeout, Received* out) {
    std::unique_lock<std::mutex> l(mu_);
    // Kept across wakes, so each packet is checked once per call. Packets stay in the inbox, and a
    // later call with the same arguments finds the same one again.
    size_t from = 0;
    bool found = cv_.wait_for(l, timeout, [&] {
        for (; from < inbox_.size(); ++from) {
            if (inbox_[from].packet.size() < 12) continue;
            const auto h = inbox_[from].hdr();
            if (h.Command == command && (tag < 0 || h.Tag == tag)) return true;
        }
        return false;
    });
    if (found && out) *out = inbox_[from];
    return found;
}

std::vector<Received> StreamDvr::All() {
    std::lock_guard<std::mutex> l(mu_);
    return inbox_;
}

size_t StreamDvr::Count(uint8_t command) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& r : inbox_)
        if (r.packet.size() >= 12 && r.hdr().Command == command) ++n;
    return n;
}

// Waits for the running total over all jobs, not for n more GOPs from now.
bool StreamDvr::WaitGopsSent(uint32_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return sent_.load() >= n; });
}

}  // namespace qpsim
