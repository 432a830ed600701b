/*
 * Sends Apple push notifications as binary frames over one TLS link and reads the list of inactive
 * tokens over a second one. Push builds a frame once; WriteFrame looks for a refusal the gateway
 * has already sent and then writes, and a failed write leads to a rebuilt link and another try.
 * Both links load their credentials from pemPath_, which only InitGateway sets, so it has to run
 * before InitFeedback. ready_ belongs to the gateway side alone. Failures of either side end in
 * lastError_, the one member guarded by a lock.
 */
#include "linklib/push/apns_client.h"

#include "linklib/push/push_keys.h"
#include "linklib/push/tls_link.h"

#include <openssl/crypto.h>

#include <openssl/ssl.h>

#include <cstdio>

namespace qp::push {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The casts come before the shifts: a plain byte is promoted to signed int, and one of 0x80 or
// more shifted by 24 would not fit there.
uint32_t GetU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// Spaces are skipped only where a pair may begin: "ab cd" gives two bytes, while in "a bcd" the
// space is taken as the low digit and the text is refused. On false, tokenBytes may already be
// partly overwritten.
bool ParseApnsToken(std::string_view text, ApnsToken& tokenBytes) {
    size_t i = 0, n = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        // Keeps both accesses below in range: a 33rd pair would write past the array, and a lone
        // last digit would read past the text.
        if (n == kApnsTokenBytes || i + 1 >= text.size()) return false;
        int hi = HexDigit(c), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        tokenBytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return n == kApnsTokenBytes;
}

bool BuildApnsFrame(std::string_view tokenHex, std::string_view payload, std::vector<uint8_t>& frame) {
    ApnsToken tokenBytes;
    // Both checks come before frame is touched, so a refusal leaves the caller's vector as it was.
    // The size limit also keeps the payload length within the 16 bits it is written in.
    if (!ParseApnsToken(tokenHex, tokenBytes) || payload.size() > kApnsMaxPayload) return false;
    const uint16_t networkTokenLength = static_cast<uint16_t>(kApnsTokenBytes);
    const uint16_t networkPayloadLength = static_cast<uint16_t>(payload.size());
    frame.assign(kApnsFrameHeader + payload.size(), 0);
    frame[0] = 0; // command: simple notification
    PutU16(&frame[1], networkTokenLength);
    std::copy(tokenBytes.begin(), tokenBytes.end(), frame.begin() + 3);
    // Offset 35 is 1 command byte, 2 length bytes and 32 token bytes; the payload follows at 37. A
    // 10-byte payload makes a frame of 47 bytes.
    PutU16(&frame[35], networkPayloadLength);
    std::copy(payload.begin(), payload.end(), frame.begin() + kApnsFrameHeader);
    return true;
}

const char* ApnsStatusText(uint8_t status) {
    switch (status) {
    case 0: return "no errors encountered";
    case 1: return "processing error";
    case 2: return "missing device token";
    case 3: return "missing topic";
    case 4: return "missing payload";
    case 5: return "invalid token size";
    case 6: return "invalid topic size";
    case 7: return "invalid payload size";
    case 8: return "invalid token";
    case 10: return "shutdown";
    default: return "unknown error";
    }
}

// Each record is 4 bytes of time, 2 of token length and 32 of token, 38 in all. Empty input is Ok
// and adds nothing; new records are appended to what the vector already holds.
FeedbackParse ParseFeedbackRecords(const uint8_t* data, size_t size, std::vector<ApnsFeedbackRecord>& records) {
    size_t off = 0;
    while (off < size) {
        // Six bytes reach just past the token length, so a wrong length is reported as such even
        // when the rest of the record is not there. With 20 bytes left and a length of 32, the
        // second size check returns Truncated.
        if (size - off < 6) return FeedbackParse::Truncated;
        uint16_t tokenLen = static_cast<uint16_t>((data[off + 4] << 8) | data[off + 5]);
        if (tokenLen != kApnsTokenBytes) return FeedbackParse::BadTokenLength;
        if (size - off < kApnsFeedbackRecordBytes) return FeedbackParse::Truncated;
        ApnsFeedbackRecord r;
        r.time = GetU32(data + off);
        std::copy(data + off + 6, data + off + kApnsFeedbackRecordBytes, r.token.begin());
        records.push_back(r);
        off += kApnsFeedbackRecordBytes;
    }
    return FeedbackParse::Ok;
}

ApnsClient::ApnsClient() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// Defined here because destroying the unique_ptr members needs the full TlsLink type, which the
// header only declares.
ApnsClient::~ApnsClient() = default;

// The text is printed before it is moved into lastError_, and outside the lock, so a slow stderr
// does not hold up LastError.
void ApnsClient::NoteError(std::string text) {
    std::fprintf(stderr, "apns: %s\n", text.c_str());
    std::lock_guard<std::mutex> lock(errorLock_);
    lastError_ = std::move(text);
}

std::string ApnsClient::LastError() const {
    std::lock_guard<std::mutex> lock(errorLock_);
    return lastError_;
}

// The old link goes first and the new one is stored only once Init succeeded, so a failure leaves
// gateway_ null. ready_ is not cleared here on failure: callers set it to false beforehand.
bool ApnsClient::InitGatewayObjects() {
    gateway_.reset();
    auto link = std::make_unique<TlsLink>();
    std::string error;
    TlsOptions opt{options_.caFile, options_.connectTimeoutMs, options_.ioTimeoutMs};
    if (!link->Init(gatewayEndpoint_, pemPath_, opt, error)) {
        NoteError("gateway: " + error);
        return false;
    }
    gateway_ = std::move(link);
    ready_ = true;
    return true;
}

bool ApnsClient::InitFeedbackObjects() {
    feedback_.reset();
    auto link = std::make_unique<TlsLink>();
    std::string error;
    TlsOptions opt{options_.caFile, options_.connectTimeoutMs, options_.ioTimeoutMs};
    if (!link->Init(feedbackEndpoint_, pemPath_, opt, error)) {
        NoteError("feedback: " + error);
        return false;
    }
    feedback_ = std::move(link);
    return true;
}

bool ApnsClient::InitGateway(const std::string& hostPort, const std::string& pemPath) {
    gatewayEndpoint_ = hostPort;
    pemPath_ = pemPath;
    ready_ = false;
    // A refusal that belongs to the previous gateway must not be handed out as an answer from the
    // new one.
    pendingError_.reset();
    // The file holds the private key: refused when others may read it.
    std::string text, error;
    const bool allowed = ReadKeyFile(pemPath, text, error);
    // The text was read only for the check; the link is given the path, not this copy, so the key
    // is wiped on success and failure alike.
    OPENSSL_cleanse(text.data(), text.size());
    if (!allowed) {
        NoteError("gateway: " + error);
        return false;
    }
    return InitGatewayObjects();
}

bool ApnsClient::InitFeedback(const std::string& hostPort) {
    feedbackEndpoint_ = hostPort;
    return InitFeedbackObjects();
}

bool ApnsClient::GatewayConnected() const { return gateway_ && gateway_->Connected(); }

bool ApnsClient::ConnectGateway() {
    if (!ready_ || !gateway_) return false;
    std::string error;
    if (gateway_->Connect(error)) return true;
    NoteError("gateway: " + error);
    // Cleared before the rebuild, so that ready_ stays false if the rebuild fails too.
    ready_ = false;
    return InitGatewayObjects();
}

// With waitMs 0 this only polls. Once something is readable, be it an answer or a close, the link
// is reset whatever was read.
void ApnsClient::CheckGatewayAnswer(int waitMs) {
    if (!gateway_ || !gateway_->Connected() || !gateway_->PeerReadable(waitMs)) return;
    // Whatever the gateway sends is an error response followed by its close.
    uint8_t buf[6];
    std::string error;
    int n = gateway_->ReadFull(buf, sizeof buf, error);
    // A full answer is command 8, a status byte and a 4-byte identifier. One to five bytes, or six
    // with another command, count as unrecognised; zero or less counts as a close.
    if (n == static_cast<int>(sizeof buf) && buf[0] == 8) {
        ApnsErrorResponse r{buf[0], buf[1], GetU32(buf + 2)};
        pendingError_ = r;
        char text[96];
        std::snprintf(text, sizeof text, "gateway refused a notification: status %u (%s), identifier %u",
                      unsigned(r.status), ApnsStatusText(r.status), unsigned(r.identifier));
        NoteError(text);
    } else if (n > 0) {
        NoteError("gateway sent an unrecognised answer of " + std::to_string(n) + " bytes");
    } else {
        NoteError("gateway closed the connection");
    }
    gateway_->Reset();
}

void ApnsClient::DisconnectGateway() {
    if (!ready_ || !gateway_) return;
    // Has to come before the reset, which would discard an unread refusal. One found here stays in
    // pendingError_ for TakeErrorResponse.
    CheckGatewayAnswer(0);
    gateway_->Reset();
}

// Also returns a refusal that an earlier write or disconnect came across, even if nothing arrives
// during this wait. Each one is handed out once, and a newer one replaces one not yet taken.
std::optional<ApnsErrorResponse> ApnsClient::TakeErrorResponse(int waitMs) {
    CheckGatewayAnswer(waitMs);
    auto r = pendingError_;
    pendingError_.reset();
    return r;
}

bool ApnsClient::WriteFrame(const std::vector<uint8_t>& frame) {
    if (!ready_ || !gateway_) return false;
    // A gateway that already answered has refused an earlier frame and
    // closed: writing into that connection would lose this frame silently.
    CheckGatewayAnswer(0);
    std::string error;
    if (gateway_->Write(frame.data(), static_cast<int>(frame.size()), error) > 0) return true;
    NoteError("gateway: " + error);
    return false;
}

bool ApnsClient::Push(std::string_view tokenHex, std::string_view payload) {
    std::vector<uint8_t> frame;
    if (!BuildApnsFrame(tokenHex, payload, frame)) {
        // The size is tested first, so a call with both a bad token and an oversized payload
        // reports the payload.
        NoteError(payload.size() > kApnsMaxPayload ? "payload longer than 2049 bytes"
                                                    : "device token is not 64 hexadecimal digits");
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (WriteFrame(frame)) return true;
        // No rebuild after the third write, as no further write would use it.
        if (attempt == 2) break;
        bool back = false;
        for (int r = 0; r < 3 && !back; ++r) {
            ready_ = false;
            // ConnectGateway also returns true when the handshake failed but the rebuild worked,
            // so this loop repeats only while the link objects cannot be built. The next write
            // then finds out whether the link is usable.
            back = InitGatewayObjects() && ConnectGateway();
        }
        if (!back) return false;
    }
    return false;
}

bool ApnsClient::ConnectFeedback() {
    if (!feedback_) return false;
    std::string error;
    if (feedback_->Connect(error)) return true;
    NoteError("feedback: " + error);
    // The result is ignored: the call returns false either way, and the rebuild only prepares a
    // new link for the next call. If it fails, feedback_ is null and later calls return false at
    // once.
    InitFeedbackObjects();
    return false;
}

void ApnsClient::DisconnectFeedback() {
    if (feedback_) feedback_->Reset();
}

int ApnsClient::ReadFeedback(void* buffer, int length) {
    if (!feedback_ || !feedback_->Connected() || !buffer || length <= 0) return -1;
    std::string error;
    int n = feedback_->ReadFull(buffer, length, error);
    if (n < 0) {
        NoteError("feedback: " + error);
        return -1;
    }
    // Zero bytes is the regular end of the list, but a partial count means the service closed
    // inside a record, so it becomes -1 instead of a short length.
    if (n > 0 && n < length) {
        NoteError("feedback: list ended inside a record (" + std::to_string(n) + " of " +
                  std::to_string(length) + " bytes)");
        return -1;
    }
    return n;
}

std::vector<ApnsFeedbackRecord> ApnsClient::ReadFeedbackList(bool* complete) {
    std::vector<ApnsFeedbackRecord> records;
    bool ok = true;
    for (;;) {
        uint8_t rec[kApnsFeedbackRecordBytes];
        int n = ReadFeedback(rec, sizeof rec);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        // ReadFeedback returned neither 0 nor -1, so rec holds a whole record and a wrong token
        // length is the only fault left to find here.
        if (ParseFeedbackRecords(rec, sizeof rec, records) != FeedbackParse::Ok) {
            NoteError("feedback: record with a token length other than 32");
            ok = false;
            break;
        }
    }
    if (complete) *complete = ok;
    return records;
}

ApnsClient& ProcessApnsClient() {
    static ApnsClient client;
    return client;
}

}  // namespace qp::push
