// The link protocol spoken on every TCP link of the system: the 12-byte
// packet header, the command codes, the acknowledgement, the bodies and the
// records they carry. All integers are little-endian on the wire; the
// records below are laid out byte for byte as they travel, so they may be
// copied to and from packets with memcpy. Every decoder checks the bytes it
// reads against the bytes actually received, never against BodyLength
// alone (some packets carry a BodyLength that differs from what is sent).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the link records are little-endian in memory and on the wire");

namespace linkproto {

constexpr uint32_t PACKET_MAGIC = 0xABCD0429u;
constexpr size_t kHeaderSize = 12;

enum LinkCommand : uint8_t {
    CMD_LOGIN = 0x10,
    CMD_LOGOUT = 0x11,
    CMD_NAT_PORT = 0x14,
    CMD_NAT_READY = 0x15,
    CMD_R_CONNECT = 0x16,
    CMD_CLIP_BEGIN = 0x18,
    CMD_NAT_ASSIGN = 0x19,
    CMD_BYPASS = 0x1A,
    CMD_BYPASS_REQ = 0x1B,
    CMD_ACK = 0x1F,
    CMD_DVR_STATUS = 0x21,
    CMD_LIVE_REQ = 0x30,
    CMD_STREAM_DATA = 0x31,
    CMD_STREAM_STOP = 0x32,
    CMD_QUEUE_LOW = 0x37,
    CMD_QUEUE_HIGH = 0x38,
    CMD_HISTORY = 0x40,
    CMD_KEEPALIVE = 0x42,
    CMD_GROUP_LIST = 0x43,
    CMD_STREAM_LIST = 0x45,
    CMD_STATUS_PUSH = 0x46,
    CMD_GEOFENCE_EVENT = 0x47,
    CMD_STREAM_CTRL = 0x50,
    CMD_VIDEO_EVENT = 0x60,
    CMD_APP_LOGIN = 0x80,
    CMD_APP_LOGOUT = 0x81,
    CMD_CLIP_FETCH = 0x83,
    CMD_CLIP_DATA = 0x84,
    CMD_DEVICE_INFO = 0x85,
    CMD_DEVICE_CTRL = 0x86,
};
// True for the commands listed above.
bool IsKnownCommand(uint8_t command);
const char* CommandName(uint8_t command);  // "CMD_LOGIN", or "unknown"

enum AckResult : uint32_t {
    ACK_OK = 1,
    ACK_LOGIN_REFUSED = 0x10000010,
    ACK_LOGOUT_REFUSED = 0x10000011,
    ACK_NO_TARGET = 0x10000022,
    ACK_REQUEST_FAILED = 0x10000030,
    ACK_REQUEST_REFUSED = 0x10000031,
};

// Tags in use.
namespace Tag {
constexpr uint16_t kLogin = 0, kLogout = 1, kKeepAlive = 2, kQueueLow = 3, kQueueHigh = 4,
                   kDeviceInfoRequest = 7, kClipData = 12, kDeviceInfoRelay = 13;
constexpr uint16_t kStreamRequest = 1, kStreamStop = 2, kNatRequest = 2, kClipAck = 3,
                   kRelayedStream = 4;
}  // namespace Tag

// EventTypeBit values of the event block and of event masks.
enum EventTypeBit : uint32_t {
    EVT_ALARM = 0x1, EVT_VLOSS = 0x2, EVT_RELAY = 0x4, EVT_TPMS = 0x8,
    EVT_GSENSOR = 0x10, EVT_CAR_SPEED = 0x20, EVT_TIME_ADJUST = 0x40,
    EVT_TEMPERATURE = 0x80, EVT_STORAGE = 0x100, EVT_DOOR_OPEN = 0x200,
    EVT_12V_SHORT = 0x400, EVT_GEOFENCE = 0x4000,
};

// Ports.
constexpr uint16_t kServerPorts[] = {1200, 1201, 1202, 1203, 1204};
constexpr uint16_t kLoginPort = 1200, kRelayPort = 1203, kClipPort = 2210,
                   kDvrStreamPort = 2200, kConnectBackPort = 2201;

#pragma pack(push, 1)

struct PacketHeader {
    uint32_t magic;
    uint16_t Tag;
    uint8_t Command;
    uint8_t SubCode;
    uint32_t BodyLength;
};

struct CarInfo {
    char carId[16];
    char model[16];
    char version[10];
    uint8_t mac[6];
    uint8_t ip[4];  // as the DVR sends it: reversed; network order after the server's fix
    uint8_t codec;
    uint8_t channels;
    uint8_t spare[2];
};

struct CarStatusRecord {
    CarInfo car;
    char longitude[11];  // dddmm.mmmm then E or W
    char latitude[10];   // ddmm.mmmm then N or S
    char altitude[10];
    uint8_t linkFlags;
    int32_t reportTime;  // seconds since 1970, UTC
    uint16_t speed;
    uint8_t connection;
    uint8_t eventCount;  // event-block bytes after the record
    uint8_t clipFlag;
    uint8_t spare[11];
};

struct AckPacket {  // ackPck
    PacketHeader hdr;
    uint32_t result;
};

struct NatShortBody {
    uint32_t ip;  // network byte order
    uint16_t port;
    uint8_t role;   // 1 viewer (bypass), 0 DVR
    uint8_t index;  // relay index or NAT slot
    uint8_t mode;
    uint8_t zero[3];
};
struct nPacket {
    PacketHeader hdr;
    NatShortBody body;
};

struct NatReqBody {
    uint32_t ip;
    uint16_t port;
    uint16_t zero1;
    uint8_t mode;
    uint8_t zero2[3];
    CarInfo target;
};
struct pckNatReq {
    PacketHeader hdr;
    NatReqBody body;
};

struct LoginBody {
    uint8_t zero[30];
    uint8_t clientKind;  // 2
    uint8_t zero2;
    char user[32];
    char password[32];
};
struct pckLogIn {
    PacketHeader hdr;
    LoginBody body;
};
using pckLogOut = pckLogIn;

struct DvrLoginBody {
    CarInfo car;
    char account[32];
    char password[32];
};

struct TablePacket {
    uint8_t zero[2];
    uint16_t count;
    uint8_t zero2[36];
};

struct StreamListEntry {
    char carId[16];
    char macHex[12];  // "%02X" per MAC byte, no terminator
    char idHex[16];   // first 8 car id bytes as "%02X"
    uint8_t channels;
    uint8_t zero[3];
};
constexpr size_t kStreamListStride = 53;  // what BodyLength counts per entry

struct geofence_event_packet {
    PacketHeader hdr;
    char carId[16];
    char mac[18];
    int32_t value1;
    int32_t value2;
};

struct VideoEventPacket {
    PacketHeader hdr;
    uint32_t mask;
};

// Body of a stream request (CMD_LIVE_REQ, also the marked CMD_BYPASS form).
struct StreamRequestBody {
    char marker[26];      // zero, or "client" for marked requests
    uint8_t address[4];   // bypass address in the marked relay form
    uint8_t kind;         // request kind
    uint8_t zero1;
    uint32_t channelMask; // bit i = channel i+1
    uint32_t options;     // bits 0-1 video, 2-4 audio, 5 log, 6 spare
    uint32_t halfQueue;
    uint8_t zero2[16];
    uint8_t stream;
    uint8_t frameRate;
    uint8_t zero3[2];
};

// Body of the history index request (CMD_HISTORY, 48 bytes).
struct HistoryIndexBody {
    char marker[30];  // "client"
    uint8_t kind;     // 1
    uint8_t zero1;
    uint32_t one;     // 1
    uint32_t first;   // tag 1: 0; tag 2: first entry
    uint32_t count;   // tag 1: 1; tag 2: number of entries
    uint32_t zero2;
};

// Body of stream stop, queue-low and queue-high.
struct StreamStopBody {
    uint8_t zero[30];
    uint8_t kind;
    uint8_t zero1;
};

// Stream-data header at the start of a CMD_STREAM_DATA body.
struct pckRqt {
    uint8_t head[4];
    uint32_t flags;       // relay: bits 8-11 choose the blocking send
    uint8_t mid[12];
    uint32_t more;        // clip upload: 0 = last piece; history: percent to come
    uint32_t gopLength;
    uint32_t tail;
};

#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 12);
static_assert(offsetof(PacketHeader, Tag) == 4 && offsetof(PacketHeader, Command) == 6 &&
              offsetof(PacketHeader, SubCode) == 7 && offsetof(PacketHeader, BodyLength) == 8);
static_assert(sizeof(CarInfo) == 56);
static_assert(offsetof(CarInfo, model) == 16 && offsetof(CarInfo, version) == 32 &&
              offsetof(CarInfo, mac) == 42 && offsetof(CarInfo, ip) == 48 &&
              offsetof(CarInfo, codec) == 52 && offsetof(CarInfo, channels) == 53 &&
              offsetof(CarInfo, spare) == 54);
static_assert(sizeof(CarStatusRecord) == 108);
static_assert(offsetof(CarStatusRecord, longitude) == 56 && offsetof(CarStatusRecord, latitude) == 67 &&
              offsetof(CarStatusRecord, altitude) == 77 && offsetof(CarStatusRecord, linkFlags) == 87 &&
              offsetof(CarStatusRecord, reportTime) == 88 && offsetof(CarStatusRecord, speed) == 92 &&
              offsetof(CarStatusRecord, connection) == 94 && offsetof(CarStatusRecord, eventCount) == 95 &&
              offsetof(CarStatusRecord, clipFlag) == 96 && offsetof(CarStatusRecord, spare) == 97);
static_assert(sizeof(AckPacket) == 16);
static_assert(sizeof(NatShortBody) == 12 && sizeof(nPacket) == 24);
static_assert(offsetof(NatShortBody, port) == 4 && offsetof(NatShortBody, role) == 6 &&
              offsetof(NatShortBody, index) == 7 && offsetof(NatShortBody, mode) == 8);
static_assert(sizeof(NatReqBody) == 68 && sizeof(pckNatReq) == 80);
static_assert(offsetof(NatReqBody, port) == 4 && offsetof(NatReqBody, mode) == 8 &&
              offsetof(NatReqBody, target) == 12);
static_assert(sizeof(LoginBody) == 96 && sizeof(pckLogIn) == 108);
static_assert(offsetof(LoginBody, clientKind) == 30 && offsetof(LoginBody, user) == 32 &&
              offsetof(LoginBody, password) == 64);
static_assert(sizeof(DvrLoginBody) == 120);
static_assert(offsetof(DvrLoginBody, account) == 56 && offsetof(DvrLoginBody, password) == 88);
static_assert(sizeof(TablePacket) == 40 && offsetof(TablePacket, count) == 2);
static_assert(sizeof(StreamListEntry) == 48);
static_assert(offsetof(StreamListEntry, macHex) == 16 && offsetof(StreamListEntry, idHex) == 28 &&
              offsetof(StreamListEntry, channels) == 44);
static_assert(sizeof(geofence_event_packet) == 54 && offsetof(geofence_event_packet, mac) == 28 &&
              offsetof(geofence_event_packet, value1) == 46);
static_assert(sizeof(VideoEventPacket) == 16);
static_assert(sizeof(StreamRequestBody) == 64);
static_assert(offsetof(StreamRequestBody, address) == 26 && offsetof(StreamRequestBody, kind) == 30 &&
              offsetof(StreamRequestBody, channelMask) == 32 && offsetof(StreamRequestBody, options) == 36 &&
              offsetof(StreamRequestBody, halfQueue) == 40 && offsetof(StreamRequestBody, stream) == 60 &&
              offsetof(StreamRequestBody, frameRate) == 61);
static_assert(sizeof(HistoryIndexBody) == 48 && offsetof(HistoryIndexBody, kind) == 30 &&
              offsetof(HistoryIndexBody, one) == 32 && offsetof(HistoryIndexBody, first) == 36 &&
              offsetof(HistoryIndexBody, count) == 40);
static_assert(sizeof(StreamStopBody) == 32 && offsetof(StreamStopBody, kind) == 30);
static_assert(sizeof(pckRqt) == 32 && offsetof(pckRqt, flags) == 4 && offsetof(pckRqt, more) == 20 &&
              offsetof(pckRqt, gopLength) == 24);

// Largest CarStatusRecord with its event block (an event count is a byte).
constexpr size_t kMaxStatusWithEvents = sizeof(CarStatusRecord) + 255;

// ---- fixed-size texts -------------------------------------------------------

// Copies text into a fixed field: zero-padded; a text that fills the field
// has no terminator; longer texts are cut.
void SetText(char* field, size_t size, std::string_view text);
template <size_t N>
void SetText(char (&field)[N], std::string_view text) { SetText(field, N, text); }
// Reads a fixed field up to its first zero or its end.
std::string GetText(const char* field, size_t size);
template <size_t N>
std::string GetText(const char (&field)[N]) { return GetText(field, N); }

// ---- building packets ---------------------------------------------------------

PacketHeader MakeHeader(uint16_t tag, uint8_t command, uint32_t bodyLength, uint8_t subCode = 0);

// Header + body bytes; BodyLength = body size unless given.
std::vector<uint8_t> BuildPacket(uint16_t tag, uint8_t command, const void* body, size_t bodySize,
                                 uint8_t subCode = 0);
std::vector<uint8_t> BuildPacketWithLength(const PacketHeader& hdr, const void* body, size_t bodySize);
template <class Body>
std::vector<uint8_t> BuildRecordPacket(uint16_t tag, uint8_t command, const Body& body, uint8_t subCode = 0) {
    static_assert(std::is_trivially_copyable_v<Body> && !std::is_pointer_v<Body>);
    return BuildPacket(tag, command, &body, sizeof body, subCode);
}

// CMD_ACK answering request: its header unchanged except Command and
// BodyLength 4, then the result.
AckPacket MakeAck(const PacketHeader& request, uint32_t result);

pckLogIn MakeClientLogin(bool logout, std::string_view user, std::string_view password);
std::vector<uint8_t> MakeDvrLogin(bool logout, const CarInfo& car, std::string_view account,
                                  std::string_view password);
// Phone-app login or logout body: registration data (token text, OS type,
// event mask, time) followed by account and password. Without a token the
// body starts with the value 52 (no registration).
std::vector<uint8_t> MakeAppLogin(bool logout, std::string_view account, std::string_view password,
                                  std::string_view token, uint8_t osType, uint32_t eventMask,
                                  uint32_t time);
// Status report: CMD_DVR_STATUS (or any other command) with record and
// event block; the record's eventCount is set from the block.
std::vector<uint8_t> MakeStatusPacket(uint8_t command, uint16_t tag, CarStatusRecord rec,
                                      const std::vector<uint8_t>& eventBlock);
VideoEventPacket MakeVideoEvent(uint32_t mask);
PacketHeader MakeDeviceInfoRequest();  // tag 7, sub-code 1, BodyLength 12, nothing after
std::vector<uint8_t> MakeStreamStop(uint8_t command, uint16_t tag, uint8_t kind);
// Keep-alive answer / group list body from records (with or without event
// blocks as given).
std::vector<uint8_t> MakeRecordTable(uint8_t command, uint16_t tag,
                                     const std::vector<std::vector<uint8_t>>& records);
// Stream-list answer for the given records: BodyLength counts 53 bytes per
// entry, the body is that long with entries packed at 48 bytes and zeros
// after them.
std::vector<uint8_t> MakeStreamList(uint16_t tag, const std::vector<CarStatusRecord>& records);
StreamListEntry MakeStreamListEntry(const CarStatusRecord& rec);
geofence_event_packet MakeGeofenceEvent(std::string_view carId, std::string_view macText,
                                        int32_t value1, int32_t value2);

// ---- reading packets ------------------------------------------------------------

// One received packet: the header, and the body bytes actually received
// (which may differ from BodyLength).
struct PacketView {
    PacketHeader hdr{};
    const uint8_t* body = nullptr;
    size_t received = 0;  // body bytes present after the header
    bool HasMagic() const { return hdr.magic == PACKET_MAGIC; }
    // Bytes both announced and received.
    size_t Announced() const { return hdr.BodyLength < received ? hdr.BodyLength : received; }
};

enum class DecodeError {
    None = 0,
    TooShort,         // fewer than 12 bytes
    BodyTruncated,    // fewer body bytes than the command needs
    BadLength,        // a BodyLength the command does not allow
    BadValue,         // a count or length inside the body points outside it
};
const char* DecodeErrorText(DecodeError e);

DecodeError ParsePacket(const void* data, size_t length, PacketView& out);

// Copies sizeof(T) bytes at body offset into out; BodyTruncated when they
// were not received.
template <class T>
DecodeError ReadBody(const PacketView& v, T& out, size_t offset = 0) {
    if (offset > v.received || v.received - offset < sizeof(T)) return DecodeError::BodyTruncated;
    std::memcpy(&out, v.body + offset, sizeof(T));
    return DecodeError::None;
}

DecodeError DecodeAck(const PacketView& v, uint32_t& result);

enum class LoginKind { Client, Dvr };
struct LoginRequest {
    LoginKind kind = LoginKind::Client;
    LoginBody client{};
    DvrLoginBody dvr{};
};
// CMD_LOGIN / CMD_LOGOUT: 96 is a PC client, 120 a DVR, others BadLength.
DecodeError DecodeLogin(const PacketView& v, LoginRequest& out);

struct AppLogin {
    bool hasRegistration = false;
    std::string account, password, token;
    uint8_t osType = 0;
    uint32_t eventMask = 0, time = 0;
};
// Phone-app login/logout: account and password are the last 64 body bytes.
DecodeError DecodeAppLogin(const PacketView& v, AppLogin& out);

// A record and its event block at body offset; consumed = 108 + event count.
DecodeError DecodeStatusAt(const PacketView& v, size_t offset, CarStatusRecord& rec,
                           std::vector<uint8_t>* eventBlock, size_t* consumed = nullptr);

struct StatusEntry {
    CarStatusRecord rec{};
    std::vector<uint8_t> events;
};
// Keep-alive answer (records carry event blocks) or group list (108-byte
// records): a TablePacket and its count of records. An empty body yields
// no entries.
DecodeError DecodeRecordTable(const PacketView& v, bool withEventBlocks, std::vector<StatusEntry>& out);
DecodeError DecodeStreamList(const PacketView& v, std::vector<StreamListEntry>& out);
DecodeError DecodeNatShort(const PacketView& v, NatShortBody& out);
DecodeError DecodeNatRequest(const PacketView& v, NatReqBody& out);
DecodeError DecodeGeofenceEvent(const PacketView& v, geofence_event_packet& out);
DecodeError DecodeVideoEvent(const PacketView& v, uint32_t& mask);
DecodeError DecodeStreamRequest(const PacketView& v, StreamRequestBody& out);
DecodeError DecodeStreamStop(const PacketView& v, StreamStopBody& out);
// Stream data: its header and the GOP that must lie inside the body.
DecodeError DecodeStreamData(const PacketView& v, pckRqt& head, const uint8_t*& gop, size_t& gopLength);

// ---- event block ----------------------------------------------------------------

struct EventBlock {
    uint32_t EventFlags = 0; // EventTypeBit bits
    uint32_t alarm = 0, vloss = 0, relay = 0, tpms = 0;
    uint32_t EventStatusWord = 0; // present when any of 0x7F0 is set

    // The event word of the ALARM, VLOSS, RELAY or TPMS flag; 0 for any
    // other flag.
    uint32_t EventWord(uint32_t flag) const {
        return flag == EVT_ALARM   ? alarm
               : flag == EVT_VLOSS ? vloss
               : flag == EVT_RELAY ? relay
               : flag == EVT_TPMS  ? tpms
                                   : 0;
    }
};
std::vector<uint8_t> EncodeEventBlock(const EventBlock& e);
// Reads as far as the bytes allow; false when the block is shorter than
// its flags announce (the words read so far are kept).
bool DecodeEventBlock(const uint8_t* data, size_t size, EventBlock& out);

// IPv4 helpers: the DVR sends its address bytes reversed.
void ReverseIp(uint8_t ip[4]);

}  // namespace linkproto
