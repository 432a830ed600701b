// A DVR's stream side: it listens for the player on its stream port (or
// connects back to it), answers live stream requests with GOPs, serves its
// recording's time index and the GOP data of a range of entries to a
// history request, and records every packet the player sends. Loopback
// only. One StreamDvr at a time per process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linkproto/protocol.h"

namespace qpsim {

using Bytes = std::vector<uint8_t>;

struct Received {
    int socket;
    Bytes packet;
    linkproto::PacketHeader hdr() const {
        linkproto::PacketHeader h{};
        std::memcpy(&h, packet.data(), sizeof h);
        return h;
    }
};

// Sets every GOP's previous-length field as a recording pair holds it
// (512-byte units for version 4), as a DVR's own recording has them.
void ChainGops(std::vector<Bytes>& gops);

// The GOPs of a .dvr file in order (and, when asked, the offset of each);
// blocks without a whole GOP are skipped.
std::vector<Bytes> ReadRecordingGops(const std::string& dvrPath, std::vector<uint64_t>* positions = nullptr);

class StreamDvr {
public:
    StreamDvr();
    ~StreamDvr();

    // The GOPs it streams (live: round and round; history: entry e is GOP
    // (e - 1) modulo their number).
    std::vector<Bytes> gops;
    uint32_t intervalMs = 1000;            // live: one GOP a second
    uint32_t historyIntervalMs = 0;
    uint32_t streamAnswer = linkproto::ACK_OK;
    uint32_t stopAnswer = linkproto::ACK_OK;
    uint32_t dataAnswer = linkproto::ACK_OK;
    uint32_t indexAnswer = linkproto::ACK_OK;  // not OK: refuses the index request
    bool answerStop = true;
    bool streamOnRequest = true;           // false: the test pushes GOPs itself
    bool sendEndMarker = true;
    int indexEntries = 0;                  // 0: "no index" answer
    // The index entries' event words and positions (entry e at e - 1);
    // when empty, entry e has word e and position e x 4096.
    std::vector<uint32_t> entryWords;
    std::vector<uint64_t> entryPositions;
    int vanishAfter = -1;                  // close every link after this many GOPs
    // Called with each stream-data packet before it is sent (may alter it).
    std::function<void(Bytes&)> mangle;

    // Serves a recording pair: every GOP of the .dvr file becomes one index
    // entry (its time, its offset in the file, and the event word of the
    // pair's index entry at that offset, 0 where there is none). False when
    // the file holds no GOP.
    bool LoadRecording(const std::string& dvrPath);

    // Listens on port (0: an ephemeral one); returns it (0 on failure).
    uint16_t Listen(uint16_t port = 0);
    uint16_t Port() const { return port_; }
    // Connects to the player's listener and opens with the 0x1A packet.
    bool ConnectBack(uint16_t port, bool sendOpening = true);
    // Sends raw bytes on the current link.
    bool SendRaw(const Bytes& packet);
    // One stream-data packet carrying gop.
    static Bytes StreamData(const Bytes& gop, uint32_t more = 0, uint16_t tag = 1);
    // Drops every link and the listener at once.
    void Vanish();

    // Waits for a packet from the player with command (and tag when >= 0).
    bool WaitPacket(uint8_t command, int tag, std::chrono::milliseconds timeout, Received* out = nullptr);
    std::vector<Received> All();
    size_t Count(uint8_t command);
    uint32_t GopsSent() const { return sent_.load(); }
    bool WaitGopsSent(uint32_t n, std::chrono::milliseconds timeout);
    int LinkSocket() const { return link_.load(); }
    // Links to players open now (accepted or connected back).
    int Links() const;
    int Accepted() const { return accepted_.load(); }

private:
    static int Proc(int side, int socket, char* data, int length, int event);
    void OnData(int side, int socket, const uint8_t* p, size_t n);
    void OnClosed(int socket);
    void StartJob(int socket, bool live, int first, int last);
    void StopJob();
    void JobBody(int socket, bool live, int first, int last, uint64_t generation);
    bool SendGop(int socket, const Bytes& gop, uint32_t more, uint16_t tag);
    void Ack(int socket, const linkproto::PacketHeader& req, uint32_t result);

    uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<int> link_{-1};
    std::atomic<int> accepted_{0};
    std::atomic<uint32_t> sent_{0};
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Received> inbox_;
    std::vector<int> sockets_;
    std::thread job_;
};

}  // namespace qpsim
