/*
 * Builds and decodes link packets with free functions that keep no mutable state between calls.
 * Builders fill a packed record or a byte vector, and those returning a vector end in
 * BuildPacketWithLength, which puts the 12 header bytes before the body. On the receiving side
 * ParsePacket comes first and makes a PacketView that points into the caller's buffer; the caller
 * then picks the decoder from hdr.Command, because the decoders do not check the command
 * themselves. The buffer must outlive the view and the GOP pointer from DecodeStreamData, while
 * the other decoders copy what they return.
 */
#include "linkproto/protocol.h"

#include <algorithm>
#include <cstdio>

namespace linkproto {

namespace {
struct CmdName {
    uint8_t code;
    const char* name;
};
// Both lookups below search this table, so a LinkCommand without a row here counts as unknown and
// has no name.
constexpr CmdName kCommands[] = {
    {CMD_LOGIN, "CMD_LOGIN"}, {CMD_LOGOUT, "CMD_LOGOUT"}, {CMD_NAT_PORT, "CMD_NAT_PORT"},
    {CMD_NAT_READY, "CMD_NAT_READY"}, {CMD_R_CONNECT, "CMD_R_CONNECT"},
    {CMD_CLIP_BEGIN, "CMD_CLIP_BEGIN"}, {CMD_NAT_ASSIGN, "CMD_NAT_ASSIGN"},
    {CMD_BYPASS, "CMD_BYPASS"}, {CMD_BYPASS_REQ, "CMD_BYPASS_REQ"}, {CMD_ACK, "CMD_ACK"},
    {CMD_DVR_STATUS, "CMD_DVR_STATUS"}, {CMD_LIVE_REQ, "CMD_LIVE_REQ"},
    {CMD_STREAM_DATA, "CMD_STREAM_DATA"}, {CMD_STREAM_STOP, "CMD_STREAM_STOP"},
    {CMD_QUEUE_LOW, "CMD_QUEUE_LOW"}, {CMD_QUEUE_HIGH, "CMD_QUEUE_HIGH"},
    {CMD_HISTORY, "CMD_HISTORY"}, {CMD_KEEPALIVE, "CMD_KEEPALIVE"},
    {CMD_GROUP_LIST, "CMD_GROUP_LIST"}, {CMD_STREAM_LIST, "CMD_STREAM_LIST"},
    {CMD_STATUS_PUSH, "CMD_STATUS_PUSH"}, {CMD_GEOFENCE_EVENT, "CMD_GEOFENCE_EVENT"},
    {CMD_STREAM_CTRL, "CMD_STREAM_CTRL"}, {CMD_VIDEO_EVENT, "CMD_VIDEO_EVENT"},
    {CMD_APP_LOGIN, "CMD_APP_LOGIN"}, {CMD_APP_LOGOUT, "CMD_APP_LOGOUT"},
    {CMD_CLIP_FETCH, "CMD_CLIP_FETCH"}, {CMD_CLIP_DATA, "CMD_CLIP_DATA"},
    {CMD_DEVICE_INFO, "CMD_DEVICE_INFO"}, {CMD_DEVICE_CTRL, "CMD_DEVICE_CTRL"},
};

// These four use memcpy because the offsets they are given need not be aligned for the integer
// type. No byte swap is needed: the header asserts that the host is little-endian like the wire.
void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t GetU16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
uint32_t GetU32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
}  // namespace

bool IsKnownCommand(uint8_t command) {
    for (const auto& c : kCommands)
        if (c.code == command) return true;
    return false;
}

const char* CommandName(uint8_t command) {
    for (const auto& c : kCommands)
        if (c.code == command) return c.name;
    return "unknown";
}

const char* DecodeErrorText(DecodeError e) {
    switch (e) {
    case DecodeError::None: return "ok";
    case DecodeError::TooShort: return "packet shorter than its 12-byte header";
    case DecodeError::BodyTruncated: return "body shorter than the command needs";
    case DecodeError::BadLength: return "body length not allowed for the command";
    case DecodeError::BadValue: return "count or length in the body points outside it";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "?";
}

void SetText(char* field, size_t size, std::string_view text) {
    // Clearing the whole field first leaves zeros after a short text, so no old bytes travel in
    // the packet.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::string GetText(const char* field, size_t size) {
    // The search is bounded by size because a text that fills its field has no terminator; in that
    // case all size bytes are taken.
    const void* z = std::memchr(field, 0, size);
    return std::string(field, z ? static_cast<const char*>(z) - field : size);
}

PacketHeader MakeHeader(uint16_t tag, uint8_t command, uint32_t bodyLength, uint8_t subCode) {
    PacketHeader h{};
    h.magic = PACKET_MAGIC;
    h.Tag = tag;
    h.Command = command;
    h.SubCode = subCode;
    h.BodyLength = bodyLength;
    return h;
}

// The BodyLength in hdr is sent as given and may differ from bodySize. A null body is accepted
// when bodySize is 0, since the copy is then skipped.
std::vector<uint8_t> BuildPacketWithLength(const PacketHeader& hdr, const void* body, size_t bodySize) {
    std::vector<uint8_t> p(kHeaderSize + bodySize);
    std::memcpy(p.data(), &hdr, kHeaderSize);
    if (bodySize) std::memcpy(p.data() + kHeaderSize, body, bodySize);
    return p;
}

std::vector<uint8_t> BuildPacket(uint16_t tag, uint8_t command, const void* body, size_t bodySize,
                                 uint8_t subCode) {
    return BuildPacketWithLength(MakeHeader(tag, command, uint32_t(bodySize), subCode), body, bodySize);
}

AckPacket MakeAck(const PacketHeader& request, uint32_t result) {
    AckPacket a{};
    // Copying the request's header carries its magic, tag and sub-code into the answer, so the
    // sender gets back the tag it used.
    a.hdr = request;
    a.hdr.Command = CMD_ACK;
    a.hdr.BodyLength = 4;
    a.result = result;
    return a;
}

pckLogIn MakeClientLogin(bool logout, std::string_view user, std::string_view password) {
    pckLogIn p{};
    // The announced length of 96 bytes is what makes DecodeLogin take this as a client; a DVR
    // login announces 120. Logout carries the same body, credentials included.
    p.hdr = MakeHeader(logout ? Tag::kLogout : Tag::kLogin, logout ? CMD_LOGOUT : CMD_LOGIN,
                       sizeof(LoginBody));
    p.body.clientKind = 2;
    SetText(p.body.user, user);
    SetText(p.body.password, password);
    return p;
}

std::vector<uint8_t> MakeDvrLogin(bool logout, const CarInfo& car, std::string_view account,
                                  std::string_view password) {
    DvrLoginBody b{};
    b.car = car;
    SetText(b.account, account);
    SetText(b.password, password);
    return BuildRecordPacket(logout ? Tag::kLogout : Tag::kLogin, logout ? CMD_LOGOUT : CMD_LOGIN, b);
}

std::vector<uint8_t> MakeAppLogin(bool logout, std::string_view account, std::string_view password,
                                  std::string_view token, uint8_t osType, uint32_t eventMask,
                                  uint32_t time) {
    // The 116 fixed bytes are 52 of registration data before the token and 64 of credentials after
    // it. With a 64-byte token the body is 180 bytes, the account starts at 116 and the password
    // at 148.
    std::vector<uint8_t> body(116 + token.size(), 0);
    // DecodeAppLogin reads this word to decide whether registration data is present: 52 means
    // none, so a body with a token must hold another value here.
    PutU16(body.data(), token.empty() ? 52 : 0);
    body[18] = osType;
    PutU32(body.data() + 36, eventMask);
    PutU32(body.data() + 40, time);
    std::memcpy(body.data() + 52, token.data(), token.size());
    size_t n = body.size();
    // Both credentials are placed from the end, because their distance from the start varies with
    // the token length.
    SetText(reinterpret_cast<char*>(body.data() + n - 64), 32, account);
    SetText(reinterpret_cast<char*>(body.data() + n - 32), 32, password);
    return BuildPacket(logout ? Tag::kLogout : Tag::kLogin, logout ? CMD_APP_LOGOUT : CMD_APP_LOGIN,
                       body.data(), body.size());
}

std::vector<uint8_t> MakeStatusPacket(uint8_t command, uint16_t tag, CarStatusRecord rec,
                                      const std::vector<uint8_t>& eventBlock) {
    // eventCount is a single byte, so a longer block is cut to 255 bytes; the count and the bytes
    // sent then still agree. rec was passed by value, so the caller's record keeps its old count.
    size_t n = std::min<size_t>(eventBlock.size(), 255);
    rec.eventCount = uint8_t(n);
    std::vector<uint8_t> body(sizeof rec + n);
    std::memcpy(body.data(), &rec, sizeof rec);
    if (n) std::memcpy(body.data() + sizeof rec, eventBlock.data(), n);
    return BuildPacket(tag, command, body.data(), body.size());
}

VideoEventPacket MakeVideoEvent(uint32_t mask) {
    VideoEventPacket p{};
    p.hdr = MakeHeader(0, CMD_VIDEO_EVENT, 4);
    p.mask = mask;
    return p;
}

PacketHeader MakeDeviceInfoRequest() {
    // Only a header is returned, with its length set by hand; BuildPacket with an empty body would
    // announce 0 instead of 12.
    return MakeHeader(Tag::kDeviceInfoRequest, CMD_DEVICE_INFO, 12, 1);
}

std::vector<uint8_t> MakeStreamStop(uint8_t command, uint16_t tag, uint8_t kind) {
    StreamStopBody b{};
    b.kind = kind;
    return BuildRecordPacket(tag, command, b);
}

std::vector<uint8_t> MakeRecordTable(uint8_t command, uint16_t tag,
                                     const std::vector<std::vector<uint8_t>>& records) {
    TablePacket t{};
    // The count field has 16 bits, so callers must pass at most 65535 records.
    t.count = uint16_t(records.size());
    std::vector<uint8_t> body(sizeof t);
    std::memcpy(body.data(), &t, sizeof t);
    // Records are joined without padding or a length of their own. For a table with event blocks,
    // each element must therefore be 108 bytes plus exactly its eventCount, or the reader loses
    // its place at the next record.
    for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
    return BuildPacket(tag, command, body.data(), body.size());
}

StreamListEntry MakeStreamListEntry(const CarStatusRecord& rec) {
    StreamListEntry e{};
    std::memcpy(e.carId, rec.car.carId, sizeof e.carId);
    // Room for two digits and the terminator snprintf writes; only the two digits are copied, as
    // the hex fields have no terminator.
    char hex[3];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", rec.car.mac[i]);
        std::memcpy(e.macHex + 2 * i, hex, 2);
    }
    for (int i = 0; i < 8; ++i) {
        // The cast matters where char is signed: byte 0xE9 would otherwise widen to FFFFFFE9 and
        // be cut to "FF" instead of giving "E9".
        std::snprintf(hex, sizeof hex, "%02X", uint8_t(rec.car.carId[i]));
        std::memcpy(e.idHex + 2 * i, hex, 2);
    }
    e.channels = rec.car.channels;
    return e;
}

std::vector<uint8_t> MakeStreamList(uint16_t tag, const std::vector<CarStatusRecord>& records) {
    // The stride sizes the body but not the entry positions. Three records give 159 bytes: entries
    // at 0, 48 and 96, then 15 zero bytes from 144 on.
    std::vector<uint8_t> body(records.size() * kStreamListStride, 0);
    for (size_t i = 0; i < records.size(); ++i) {
        StreamListEntry e = MakeStreamListEntry(records[i]);
        std::memcpy(body.data() + i * sizeof e, &e, sizeof e);
    }
    return BuildPacket(tag, CMD_STREAM_LIST, body.data(), body.size());
}

geofence_event_packet MakeGeofenceEvent(std::string_view carId, std::string_view macText,
                                        int32_t value1, int32_t value2) {
    geofence_event_packet p{};
    // The record includes its own header, so that is subtracted: 54 - 12 = 42 body bytes.
    p.hdr = MakeHeader(0, CMD_GEOFENCE_EVENT, sizeof p - kHeaderSize);
    SetText(p.carId, carId);
    SetText(p.mac, macText);
    p.value1 = value1;
    p.value2 = value2;
    return p;
}

// The magic is not checked here; a caller that needs the check uses HasMagic. A packet of exactly
// 12 bytes is valid and gives received = 0. On failure out is left as an empty view.
DecodeError ParsePacket(const void* data, size_t length, PacketView& out) {
    out = PacketView{};
    if (!data || length < kHeaderSize) return DecodeError::TooShort;
    std::memcpy(&out.hdr, data, kHeaderSize);
    out.body = static_cast<const uint8_t*>(data) + kHeaderSize;
    out.received = length - kHeaderSize;
    return DecodeError::None;
}

DecodeError DecodeAck(const PacketView& v, uint32_t& result) { return ReadBody(v, result); }

DecodeError DecodeLogin(const PacketView& v, LoginRequest& out) {
    // The announced length alone tells the two layouts apart. ReadBody then still requires the
    // bytes to have arrived, so an announced 120 with 100 received gives BodyTruncated.
    if (v.hdr.BodyLength == sizeof(LoginBody)) {
        out.kind = LoginKind::Client;
        return ReadBody(v, out.client);
    }
    if (v.hdr.BodyLength == sizeof(DvrLoginBody)) {
        out.kind = LoginKind::Dvr;
        return ReadBody(v, out.dvr);
    }
    return DecodeError::BadLength;
}

DecodeError DecodeAppLogin(const PacketView& v, AppLogin& out) {
    out = AppLogin{};
    // Counting from the smaller of announced and received keeps the offsets from the end inside
    // the buffer and leaves out bytes beyond BodyLength.
    size_t n = v.Announced();
    if (n < 64) return DecodeError::BodyTruncated;
    const uint8_t* b = v.body;
    out.account = GetText(reinterpret_cast<const char*>(b + n - 64), 32);
    out.password = GetText(reinterpret_cast<const char*>(b + n - 32), 32);
    // Shorter bodies still yield account and password but no registration. From 116 bytes up, the
    // fixed fields and the token, which may be empty, lie before the credentials.
    if (n >= 116 && GetU16(b) != 52) {
        out.hasRegistration = true;
        out.osType = b[18];
        out.eventMask = GetU32(b + 36);
        out.time = GetU32(b + 40);
        out.token.assign(reinterpret_cast<const char*>(b + 52), n - 116);
    }
    return DecodeError::None;
}

DecodeError DecodeStatusAt(const PacketView& v, size_t offset, CarStatusRecord& rec,
                           std::vector<uint8_t>* eventBlock, size_t* consumed) {
    // Success here also proves offset <= received, so the subtraction below cannot wrap. rec is
    // already filled if the event block then turns out to be truncated.
    if (DecodeError e = ReadBody(v, rec, offset); e != DecodeError::None) return e;
    size_t need = sizeof rec + rec.eventCount;
    if (v.received - offset < need) return DecodeError::BodyTruncated;
    // Callers that pass no eventBlock still get the length check and the right consumed value, so
    // they can step to the next record.
    if (eventBlock)
        eventBlock->assign(v.body + offset + sizeof rec, v.body + offset + need);
    if (consumed) *consumed = need;
    return DecodeError::None;
}

DecodeError DecodeRecordTable(const PacketView& v, bool withEventBlocks, std::vector<StatusEntry>& out) {
    out.clear();
    if (v.hdr.BodyLength == 0 || v.received == 0) return DecodeError::None;
    TablePacket t{};
    if (DecodeError e = ReadBody(v, t); e != DecodeError::None) return e;
    size_t off = sizeof t;
    // The loop relies on count only as far as the bytes last, and out grows one decoded record at
    // a time. With event blocks of 8 and 0 bytes, the records start at 40 and 156 and the table
    // ends at 264.
    for (unsigned i = 0; i < t.count; ++i) {
        StatusEntry s;
        size_t used = 0;
        DecodeError e = withEventBlocks ? DecodeStatusAt(v, off, s.rec, &s.events, &used)
                                        : ReadBody(v, s.rec, off);
        // Running out of bytes inside the table means its count is too high, hence BadValue rather
        // than BodyTruncated. Entries decoded before that stay in out.
        if (e != DecodeError::None) return DecodeError::BadValue;
        // Without event blocks the step is a fixed 108 bytes, even if a record's eventCount is not
        // zero.
        if (!withEventBlocks) used = sizeof s.rec;
        off += used;
        out.push_back(std::move(s));
    }
    return DecodeError::None;
}

DecodeError DecodeStreamList(const PacketView& v, std::vector<StreamListEntry>& out) {
    out.clear();
    if (v.hdr.BodyLength % kStreamListStride != 0) return DecodeError::BadLength;
    size_t n = v.hdr.BodyLength / kStreamListStride;
    // Only the packed 48 bytes per entry must have arrived: an announced 159 means three entries
    // and needs 144 bytes. Checking before the resize also keeps a large BodyLength from causing
    // an allocation beyond what was received.
    if (v.received < n * sizeof(StreamListEntry)) return DecodeError::BodyTruncated;
    out.resize(n);
    if (n) std::memcpy(out.data(), v.body, n * sizeof(StreamListEntry));
    return DecodeError::None;
}

DecodeError DecodeNatShort(const PacketView& v, NatShortBody& out) { return ReadBody(v, out); }
DecodeError DecodeNatRequest(const PacketView& v, NatReqBody& out) { return ReadBody(v, out); }

DecodeError DecodeGeofenceEvent(const PacketView& v, geofence_event_packet& out) {
    if (v.received + kHeaderSize < sizeof out) return DecodeError::BodyTruncated;
    // The output record starts with a header that the view holds apart from the body, so the two
    // parts are copied separately.
    std::memcpy(&out.hdr, &v.hdr, kHeaderSize);
    std::memcpy(reinterpret_cast<uint8_t*>(&out) + kHeaderSize, v.body, sizeof out - kHeaderSize);
    return DecodeError::None;
}

DecodeError DecodeVideoEvent(const PacketView& v, uint32_t& mask) { return ReadBody(v, mask); }
DecodeError DecodeStreamRequest(const PacketView& v, StreamRequestBody& out) { return ReadBody(v, out); }
DecodeError DecodeStreamStop(const PacketView& v, StreamStopBody& out) { return ReadBody(v, out); }

DecodeError DecodeStreamData(const PacketView& v, pckRqt& head, const uint8_t*& gop, size_t& gopLength) {
    gop = nullptr;
    gopLength = 0;
    if (DecodeError e = ReadBody(v, head); e != DecodeError::None) return e;
    size_t avail = v.Announced();
    // ReadBody looked only at the received bytes, so a small BodyLength can still make avail less
    // than 32; testing that first keeps the subtraction from wrapping. With 100 bytes available,
    // gopLength may be at most 68.
    if (avail < sizeof head || head.gopLength > avail - sizeof head) return DecodeError::BadValue;
    gop = v.body + sizeof head;
    gopLength = head.gopLength;
    return DecodeError::None;
}

// The flags word comes first, then one word for each group that is set, in this fixed order. No
// index is written, so DecodeEventBlock must test the flags in the same order. Flags 0x11 give 12
// bytes: flags, alarm and status word.
std::vector<uint8_t> EncodeEventBlock(const EventBlock& e) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t w) {
        uint8_t b[4];
        PutU32(b, w);
        out.insert(out.end(), b, b + 4);
    };
    put(e.EventFlags);
    if (e.EventFlags & EVT_ALARM) put(e.alarm);
    if (e.EventFlags & EVT_VLOSS) put(e.vloss);
    if (e.EventFlags & EVT_RELAY) put(e.relay);
    if (e.EventFlags & EVT_TPMS) put(e.tpms);
    // The mask covers EVT_GSENSOR to EVT_12V_SHORT, which share one status word however many are
    // set. EVT_GEOFENCE lies outside it and adds no word.
    if (e.EventFlags & 0x7F0u) put(e.EventStatusWord);
    return out;
}

bool DecodeEventBlock(const uint8_t* data, size_t size, EventBlock& out) {
    out = EventBlock{};
    if (!data || size < 4) return false;
    out.EventFlags = GetU32(data);
    size_t pos = 4;
    auto take = [&](uint32_t& w) {
        // pos starts at 4 and advances only after this test, so it never passes size and the
        // difference cannot wrap.
        if (size - pos < 4) return false;
        w = GetU32(data + pos);
        pos += 4;
        return true;
    };
    // A word is consumed only when its flag is set; otherwise it keeps the 0 from the reset above.
    // Bytes left after the last announced word are ignored.
    if ((out.EventFlags & EVT_ALARM) && !take(out.alarm)) return false;
    if ((out.EventFlags & EVT_VLOSS) && !take(out.vloss)) return false;
    if ((out.EventFlags & EVT_RELAY) && !take(out.relay)) return false;
    if ((out.EventFlags & EVT_TPMS) && !take(out.tpms)) return false;
    if ((out.EventFlags & 0x7F0u) && !take(out.EventStatusWord)) return false;
    return true;
}

// Works in place and is its own inverse: 4,3,2,1 becomes 1,2,3,4, and a second call turns it back,
// so it must run just once per received address.
void ReverseIp(uint8_t ip[4]) {
    std::swap(ip[0], ip[3]);
    std::swap(ip[1], ip[2]);
}

}  // namespace linkproto
