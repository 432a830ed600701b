/*
 * Plays both ends of a clip's life over one SimLink connection: an upload opens the clip with a
 * status record and streams its GOPs, and a fetch asks for a stored path and gathers the packets
 * that come back. Begin must be answered with ACK_OK before Upload sends data, and Fetch sorts its
 * packets only after waiting for the link to close.
 */
#include "tools/sim/clip_sim.h"

#include "media/gop_format.h"
#include "tools/sim/stream_dvr.h"

namespace qpsim {

using namespace linkproto;

uint32_t ClipUploadSim::Begin(const CarStatusRecord& record, const EventBlock& events,
                              std::chrono::milliseconds timeout, const std::string& host, uint16_t port) {
    if (!Connected() && !Connect(host, port)) return 0;
    std::vector<uint8_t> block;
    if (events.EventFlags) block = EncodeEventBlock(events);
    if (!Send(MakeStatusPacket(CMD_CLIP_BEGIN, 0, record, block))) return 0;
    return WaitAck(timeout, Tag::kClipAck);
}

// The head's other fields stay zero. With the 32-byte head, a 1000-byte GOP makes a body of 1032
// bytes.
bool ClipUploadSim::SendGop(const uint8_t* gop, size_t length, bool more) {
    pckRqt head{};
    head.more = more ? 1 : 0;
    head.gopLength = uint32_t(length);
    std::vector<uint8_t> body(sizeof head + length);
    std::memcpy(body.data(), &head, sizeof head);
    if (length) std::memcpy(body.data() + sizeof head, gop, length);
    return Send(BuildPacket(0, CMD_STREAM_DATA, body.data(), body.size()));
}

uint32_t ClipUploadSim::Upload(const CarStatusRecord& record, const EventBlock& events,
                               const std::vector<std::vector<uint8_t>>& gops) {
    uint32_t r = Begin(record, events);
    if (r != ACK_OK) return r;
    // Three GOPs go out with more set to 1, 1 and 0. Data pieces are not waited on, so the result
    // is Begin's answer, or 0 once a send fails.
    for (size_t i = 0; i < gops.size(); ++i)
        if (!SendGop(gops[i], i + 1 < gops.size())) return 0;
    return r;
}

ClipFetchSim::Result ClipFetchSim::Fetch(const std::string& path, std::chrono::milliseconds timeout, bool terminate,
                                         const std::string& host, uint16_t port) {
    Result out;
    if (!Connected() && !Connect(host, port)) return out;
    std::vector<uint8_t> body(path.begin(), path.end());
    if (terminate) body.push_back(0);
    if (!Send(BuildPacket(0, CMD_CLIP_FETCH, body.data(), body.size()))) return out;
    out.closed = WaitClosed(timeout);
    // Runs after a time-out too, so a partial answer is still returned with closed false.
    for (auto& p : Received()) {
        PacketView v;
        if (ParsePacket(p.data(), p.size(), v) != DecodeError::None || v.hdr.Command != CMD_CLIP_DATA) continue;
        if (v.received == 0) {
            out.ended = true;
            continue;
        }
        out.gops.emplace_back(v.body, v.body + v.received);
    }
    return out;
}

std::vector<std::vector<uint8_t>> ReadDvrGops(const std::string& dvrPath) { return ReadRecordingGops(dvrPath); }

}  // namespace qpsim
