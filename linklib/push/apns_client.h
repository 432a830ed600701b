// Apple push client: the binary provider interface (simple notification
// frames, command 0) and the feedback service, both over TLS with the
// provider certificate chain and private key taken from one PEM file.
//
// The exported z-functions of the link library map one to one:
//   zInitAPNs(gw, pem)         -> InitGateway(gw, pem)
//   zInitAPNsFeedback(fb)      -> InitFeedback(fb)
//   zConnectAPNs()             -> ConnectGateway()
//   zDisconnectAPNs()          -> DisconnectGateway()
//   zAPNPush(token, payload)   -> Push(token, payload)
//   zConnectAPNsFeedback()     -> ConnectFeedback()
//   zDisconnectAPNsFeedback()  -> DisconnectFeedback()
//   zGetInactiveTokenList(b,n) -> ReadFeedback(b, n)
// No call throws. The client has no lock: callers serialise gateway calls,
// and feedback calls, among themselves (the two sides are independent).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::push {

class TlsLink;

constexpr size_t kApnsTokenBytes = 32;
constexpr size_t kApnsFrameHeader = 37;      // command, token length, token, payload length
constexpr size_t kApnsMaxPayload = 2049;
constexpr size_t kApnsFrameBuffer = 2086;    // kApnsFrameHeader + kApnsMaxPayload
constexpr size_t kApnsFeedbackRecordBytes = 38;

using ApnsToken = std::array<uint8_t, kApnsTokenBytes>;

// Reads a device token written as 64 hexadecimal digits, pairs optionally
// separated by spaces. False for any other text (too short, too long, a
// stray character, a digit split from its pair).
bool ParseApnsToken(std::string_view text, ApnsToken& tokenBytes);

// Builds a simple notification frame: 0, token length 32 (big-endian), the
// token, the payload length (big-endian), the payload bytes. False for a
// bad token or a payload over kApnsMaxPayload bytes.
bool BuildApnsFrame(std::string_view tokenHex, std::string_view payload, std::vector<uint8_t>& frame);

// The gateway's answer to a frame it refused: command 8, a status, the
// notification identifier (0 for simple frames); the gateway then closes.
struct ApnsErrorResponse {
    uint8_t command = 0;
    uint8_t status = 0;
    uint32_t identifier = 0;
};
const char* ApnsStatusText(uint8_t status);

// One record of the feedback service: when the token stopped being active
// (seconds since 1970) and the token.
struct ApnsFeedbackRecord {
    uint32_t time = 0;
    ApnsToken token{};
};

enum class FeedbackParse { Ok, Truncated, BadTokenLength };
// Parses a run of feedback records. Complete records before a fault are
// kept in records; a record cut short or with a token length other than 32
// is refused and ends the parse.
FeedbackParse ParseFeedbackRecords(const uint8_t* data, size_t size, std::vector<ApnsFeedbackRecord>& records);

struct ApnsOptions {
    std::string caFile;          // trusted roots; empty: the system's store
    int connectTimeoutMs = 10000;
    int ioTimeoutMs = 15000;
};

class ApnsClient {
public:
    ApnsClient();
    ~ApnsClient();
    ApnsClient(const ApnsClient&) = delete;
    ApnsClient& operator=(const ApnsClient&) = delete;

    // Applies to the next initialisation of either side.
    void SetOptions(const ApnsOptions& options) { options_ = options; }
    const ApnsOptions& Options() const { return options_; }

    // Stores the gateway host:port and the PEM path, clears the ready flag,
    // then creates the TLS context (certificate chain and key from the PEM
    // file) and the connection object. No traffic. True: ready.
    bool InitGateway(const std::string& hostPort, const std::string& pemPath);
    // The same for the feedback service, with the PEM path of InitGateway.
    bool InitFeedback(const std::string& hostPort);

    bool GatewayReady() const { return ready_; }
    bool GatewayConnected() const;

    // Connect and handshake. A failed handshake rebuilds the gateway and
    // returns the result of that (true then means "ready": the handshake is
    // tried again with the next write). False when not ready.
    bool ConnectGateway();
    // Reads an error response the gateway may have sent, then closes.
    void DisconnectGateway();
    // Writes one frame: up to three write attempts, each failed one followed
    // by up to three rebuild-and-connect tries. True when a write took it.
    bool Push(std::string_view tokenHex, std::string_view payload);

    // Waits up to waitMs for an error response on the gateway connection.
    // A response (or a close) ends the connection; the next Push reconnects.
    std::optional<ApnsErrorResponse> TakeErrorResponse(int waitMs);

    // Connect and handshake of the feedback service; a failure rebuilds the
    // feedback objects and returns false.
    bool ConnectFeedback();
    void DisconnectFeedback();
    // Reads up to length bytes, waiting until all of them arrived: length
    // for a whole read, 0 at the end of the list, -1 on an error or when the
    // service closed in the middle (a cut-short record is not handed out).
    int ReadFeedback(void* buffer, int length);
    // Reads the whole list until the service closes. complete is false when
    // the list ended in a cut-short or malformed record (the records before
    // it are returned).
    std::vector<ApnsFeedbackRecord> ReadFeedbackList(bool* complete = nullptr);

    // The last failure of either side, for diagnostics (holds no secret).
    std::string LastError() const;

private:
    bool InitGatewayObjects();
    bool InitFeedbackObjects();
    bool WriteFrame(const std::vector<uint8_t>& frame);
    void NoteError(std::string text);
    void CheckGatewayAnswer(int waitMs);

    ApnsOptions options_;
    std::string gatewayEndpoint_, pemPath_, feedbackEndpoint_;
    bool ready_ = false;
    std::unique_ptr<TlsLink> gateway_, feedback_;
    std::optional<ApnsErrorResponse> pendingError_;
    mutable std::mutex errorLock_;  // the two sides may fail on different threads
    std::string lastError_;
};

// The library's one process-wide client, created on first use.
ApnsClient& ProcessApnsClient();

}  // namespace qp::push
