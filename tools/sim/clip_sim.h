// Event clips of the DVR simulator: the upload of a clip to the server's
// clip port (clip begin with the status record, then one GOP per data
// piece) and a fetch of a stored clip back, as a phone does.
#pragma once

#include "tools/sim/sim_link.h"

#include <string>
#include <vector>

namespace qpsim {

class ClipUploadSim : public SimLink {
public:
    ~ClipUploadSim() override { Detach(); }
    // Connects to the clip port and sends the clip begin: the record and
    // its event block (none when events.EventFlags is 0). Returns the AckResult,
    // or 0 when no answer came within the time-out.
    uint32_t Begin(const linkproto::CarStatusRecord& record, const linkproto::EventBlock& events,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15),
                   const std::string& host = "127.0.0.1", uint16_t port = linkproto::kClipPort);
    // One data piece: the 32-byte stream-data head and the GOP; more false
    // marks the last piece of the clip.
    bool SendGop(const uint8_t* gop, size_t length, bool more);
    bool SendGop(const std::vector<uint8_t>& gop, bool more) { return SendGop(gop.data(), gop.size(), more); }
    // Begin, every GOP (the last with more false); the AckResult.
    uint32_t Upload(const linkproto::CarStatusRecord& record, const linkproto::EventBlock& events,
                    const std::vector<std::vector<uint8_t>>& gops);
};

class ClipFetchSim : public SimLink {
public:
    ~ClipFetchSim() override { Detach(); }
    struct Result {
        std::vector<std::vector<uint8_t>> gops;  // bodies of the clip-data packets
        bool ended = false;                      // the empty clip-data packet came
        bool closed = false;                     // the server closed the link
    };
    // Sends the fetch request with path (zero-terminated unless
    // terminate is false) and collects the answer until the server closes.
    Result Fetch(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 bool terminate = true, const std::string& host = "127.0.0.1",
                 uint16_t port = linkproto::kClipPort);
};

// The GOPs of a .dvr file (each found on a 512-byte boundary, cut to its
// total length); empty when the file cannot be read.
std::vector<std::vector<uint8_t>> ReadDvrGops(const std::string& dvrPath);

}  // namespace qpsim
