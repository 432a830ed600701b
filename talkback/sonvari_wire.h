// The packets of the talkback and upload link (described in sonvari.h) and
// the plumbing both ends share: a per-link inbox fed by Trellan's threads.
#pragma once

#include "linkproto/protocol.h"
#include "talkback/sonvari.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonvari {

constexpr uint8_t kCmdRequest = linkproto::CMD_STREAM_CTRL;  // PC -> DVR
constexpr uint8_t kCmdAnswer = linkproto::CMD_ACK;           // DVR -> PC

enum Op : uint8_t {
    OP_HELLO = 0x01,
    OP_FILE_BEGIN = 0x02,
    OP_FILE_DATA = 0x03,
    OP_FILE_END = 0x04,
    OP_TALK_START = 0x05,
    OP_AUDIO = 0x06,
    OP_TALK_STOP = 0x07,
    OP_KEEPALIVE = 0x08,
    OP_BYE = 0x09,
    OP_NOTE_BUSY = 0x0A,  // DVR notice: talking impossible
    OP_NOTE_FREE = 0x0B,  // DVR notice: talking possible
};

enum Purpose : uint8_t { PURPOSE_TALKBACK = 1, PURPOSE_UPLOAD = 2 };

enum Result : uint32_t {
    RES_OK = 1,
    RES_REFUSED = 0x10000031,
    RES_REACH_AGAIN = 0x10000040,
    RES_SIZE_MISMATCH = 0x10000041,
    RES_CHECKSUM_MISMATCH = 0x10000042,
    RES_STORE_FAILED = 0x10000043,
};

constexpr uint16_t kWireVersion = 1;
constexpr uint32_t kMaxChunk = 64 * 1024;
constexpr size_t kMaxFileName = 128;

#pragma pack(push, 1)
struct SonvariHello {
    char magic[4];  // "SNVR"
    uint16_t version;
    uint8_t purpose;
    uint8_t zero1;
    uint8_t mac[6];
    uint8_t zero2[2];
    char carName[32];
    uint32_t sampleRate;
    uint16_t bitsPerSample;
    uint16_t channels;
    uint32_t frameMs;
    uint8_t zero3[12];
};
struct SonvariFileBegin {
    uint64_t size;
    uint32_t chunk;
    uint32_t zero;
    char name[kMaxFileName];
};
struct SonvariFileEnd {
    uint64_t size;
    uint8_t sha256[32];
};
struct SonvariAudioHead {
    uint32_t sequence;
    uint32_t samples;
};
struct SonvariAnswer {
    uint32_t result;
    uint64_t value;
    uint8_t mac[6];
    char carId[14];
};
#pragma pack(pop)
static_assert(sizeof(SonvariHello) == 72);
static_assert(sizeof(SonvariFileBegin) == 144);
static_assert(sizeof(SonvariFileEnd) == 40);
static_assert(sizeof(SonvariAnswer) == 32);

// Builds one packet: link header (command, sub-code op, tag) and body.
std::vector<uint8_t> BuildRequest(uint8_t op, uint16_t tag, const void* body = nullptr, size_t size = 0);
std::vector<uint8_t> BuildAnswer(uint8_t op, uint16_t tag, const SonvariAnswer& a);
// FILE_DATA and AUDIO: a small head and a payload in one packet.
std::vector<uint8_t> BuildRequest2(uint8_t op, uint16_t tag, const void* head, size_t headSize,
                                   const void* payload, size_t payloadSize);

// One received packet, parsed.
struct Packet {
    std::vector<uint8_t> bytes;
    linkproto::PacketView view;
    uint8_t Command() const { return view.hdr.Command; }
    uint8_t Op() const { return view.hdr.SubCode; }
    uint16_t Tag() const { return view.hdr.Tag; }
};

// True when the packet has the link magic and carries at least sizeof(T)
// body bytes; copies them.
template <class T>
bool ReadBody(const Packet& p, T& out) {
    return p.view.HasMagic() && linkproto::ReadBody(p.view, out) == linkproto::DecodeError::None;
}

// The inbox of one link, filled on transport threads.
class Inbox {
public:
    void Push(const char* data, int length);
    void Close(int reason);
    // Waits for the next packet. 1: got one; 0: timed out; -1: the link is
    // closed and nothing is left (reason in ClosedReason()).
    int Next(Packet& out, uint32_t timeoutMs);
    bool Closed() const;
    int ClosedReason() const;
    // Wakes a waiter in Next without a packet (it returns 0 at once).
    void Poke();

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> q_;
    bool closed_ = false;
    bool poked_ = false;
    int reason_ = 0;
    static constexpr size_t kMaxQueued = 4096;
};

// Routes Trellan events to inboxes by handle. One hub per transport
// callback: the owner's static TcpEventProc forwards to OnEvent.
class LinkHub {
public:
    int OnEvent(int side, int handle, char* data, int length, int event);
    // The inbox of a handle, created when the handle is not known yet
    // (events may arrive before the opener registers the handle).
    std::shared_ptr<Inbox> Adopt(int handle);
    void Forget(int handle);
    // Accepted links (side 0) whose first event arrives while a sink is set
    // are handed to it; without a sink they are closed.
    void SetAcceptSink(std::function<void(int handle)> sink);

private:
    std::mutex mu_;
    std::map<int, std::shared_ptr<Inbox>> links_;
    std::function<void(int)> acceptSink_;
};

// Text helpers.
void CopyText(char* field, size_t size, const std::string& text);
std::string FieldText(const char* field, size_t size);
// The last path component of a UTF-8 path, reduced to one safe file name
// (no separators, no "..", no control characters); "upload.bin" when
// nothing is left.
std::string SafeFileName(const std::string& path);

}  // namespace sonvari
