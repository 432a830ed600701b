/*
 * Acts as one DVR on a server link: it logs in, sends status reports from its configuration and
 * answers the server's requests in OnPacket. Reports can come from a thread of their own while
 * position changes and device controls arrive on others, so stateMu_ guards the changing parts of
 * cfg_, the link counter and the stored controls. That mutex is not recursive, which decides the
 * order of several calls below. Connect-back orders are handed on to the talkback receiver or to
 * the stream side's callback.
 */
#include "tools/sim/dvr_sim.h"

#include "linkproto/device_block.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>

#ifdef QPSIM_WITH_SONVARI
#include "talkback/dvr_receiver.h"
#endif

namespace qpsim {

using namespace linkproto;

DvrSim::DvrSim(DvrConfig cfg) : cfg_(std::move(cfg)) {}

// The reporter is joined first because its loop calls SendStatus on this object. The talkback
// receiver goes after Detach because OnPacket uses it.
DvrSim::~DvrSim() {
    StopReporting();
    Detach();
    talkback_.reset();
}

bool DvrSim::StartTalkback() {
#ifdef QPSIM_WITH_SONVARI
    // A second call keeps the running receiver.
    if (talkback_) return true;
    // A DVR has somewhere to keep what it is sent: the folder named for it
    // is made when it is not there yet.
    if (!cfg_.uploadDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cfg_.uploadDir, ec);
        if (ec) return false;
    }
    sonvari::ReceiverConfig rc;
    std::memcpy(rc.mac, cfg_.mac, 6);
    rc.carId = cfg_.carId;
    rc.storeDir = cfg_.uploadDir.empty() ? std::string(".") : cfg_.uploadDir;
    rc.reachAgain = cfg_.uploadReachAgain;
    auto r = std::make_shared<sonvari::DvrReceiver>(rc);
    if (!r->Start()) return false;
    // Stored only after Start succeeded, so a failed start leaves talkback_ null and a later call
    // can try again.
    talkback_ = r;
    return true;
#else
    return false;
#endif
}

// The last three bytes are the low 24 bits of the hash. An empty id keeps the start value
// 0x811C9DC5 and so ends in 1C 9D C5. Ids that share those 24 bits get the same MAC.
void MacFromCarId(const std::string& carId, uint8_t mac[6]) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : carId) {
        h ^= c;
        h *= 16777619u;
    }
    const uint8_t m[6] = {0x02, 0x51, 0x50, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
    std::memcpy(mac, m, 6);
}

DvrConfig CarConfig(const std::string& carId, const std::string& account, const std::string& password) {
    DvrConfig c;
    c.carId = carId;
    MacFromCarId(carId, c.mac);
    c.account = account;
    c.password = password;
    return c;
}

bool ParseMac(const std::string& text, uint8_t mac[6]) {
    if (text.size() != 17) return false;
    uint8_t out[6];
    for (int i = 0; i < 6; ++i) {
        // Byte i has its digits at 3i and 3i+1 and its separator at 3i+2, so byte 1 is read from 3
        // and 4 and followed by 5. The last byte has no separator, and the ':' put in its place
        // passes the check.
        const char sep = i < 5 ? text[size_t(i) * 3 + 2] : ':';
        if (sep != ':' && sep != '-') return false;
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[size_t(i) * 3 + size_t(k)];
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                  ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                  ? c - 'A' + 10
                                                                    : -1;
            if (d < 0) return false;
            v = v * 16 + unsigned(d);
        }
        out[i] = uint8_t(v);
    }
    // Copied only once the whole text has passed, so mac is untouched on false.
    std::memcpy(mac, out, 6);
    return true;
}

// Takes no lock itself, because Record calls it with stateMu_ already held.
CarInfo DvrSim::Car() const {
    CarInfo c{};
    SetText(c.carId, cfg_.carId);
    SetText(c.model, cfg_.model);
    SetText(c.version, cfg_.version);
    std::memcpy(c.mac, cfg_.mac, 6);
    std::memcpy(c.ip, cfg_.ip, 4);
    ReverseIp(c.ip);  // DVRs send their address bytes reversed
    c.codec = cfg_.codec;
    c.channels = cfg_.channels;
    return c;
}

uint8_t DvrSim::ConnectionState() const {
    std::function<int()> counter;
    int state;
    {
        std::lock_guard<std::mutex> g(stateMu_);
        counter = linkCounter_;
        state = cfg_.connection;
    }
    // The counter was copied under the lock and is called outside it, so it may take locks of its
    // own or call back into this object. A negative count adds nothing. With connection 1 and
    // three links the sum is 4, and 2 is reported.
    if (counter) state += std::max(0, counter());
    return uint8_t(std::min(state, 2));
}

CarStatusRecord DvrSim::Record() const {
    // Has to come before the lock below: ConnectionState takes stateMu_ too, and locking it twice
    // on one thread would hang.
    const uint8_t connection = ConnectionState();
    std::lock_guard<std::mutex> g(stateMu_);
    CarStatusRecord r{};
    r.car = Car();
    SetText(r.longitude, cfg_.longitude);
    SetText(r.latitude, cfg_.latitude);
    SetText(r.altitude, cfg_.altitude);
    r.reportTime = int32_t(std::time(nullptr));
    r.speed = cfg_.speed;
    r.connection = connection;
    r.linkFlags = cfg_.linkFlags;
    return r;
}

uint32_t DvrSim::Login(std::chrono::milliseconds timeout) {
    if (!Connected() && !Connect(cfg_.host, cfg_.port)) return 0;
    if (!Send(MakeDvrLogin(false, Car(), cfg_.account, cfg_.password))) return 0;
    return WaitAck(timeout, Tag::kLogin);
}

uint32_t DvrSim::Logout(std::chrono::milliseconds timeout) {
    if (!Send(MakeDvrLogin(true, Car(), cfg_.account, cfg_.password))) return 0;
    return WaitAck(timeout, Tag::kLogout);
}

void DvrSim::SetPosition(const std::string& lon, const std::string& lat, uint16_t speed) {
    // One lock for all three values, so a report never pairs a new longitude with an old latitude
    // or speed.
    std::lock_guard<std::mutex> g(stateMu_);
    cfg_.longitude = lon;
    cfg_.latitude = lat;
    cfg_.speed = speed;
}

bool DvrSim::SendStatus(const EventBlock& events) {
    std::vector<uint8_t> block;
    if (events.EventFlags) block = EncodeEventBlock(events);
    bool ok = Send(MakeStatusPacket(CMD_DVR_STATUS, 0, Record(), block));
    // Counts only reports that were sent, whereas StartReporting's count also uses up a turn on a
    // failed send.
    if (ok) ++reports_;
    return ok;
}

void DvrSim::StartReporting(uint32_t intervalMs, uint32_t count, const EventBlock& events) {
    // An earlier reporter must be joined first, since assigning to a std::thread that is still
    // joinable ends the program.
    StopReporting();
    if (count == 0 || count > 100000) count = 100000;
    reporting_ = true;
    reporter_ = std::thread([this, intervalMs, count, events] {
        for (uint32_t i = 0; i < count && reporting_.load(); ++i) {
            SendStatus(events);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
            // Sleeps in slices of at most 20 ms so that StopReporting need not wait out a long
            // interval: 1000 ms is about fifty slices. The interval starts after the send, so the
            // send's own time is added to the period.
            while (reporting_.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(intervalMs, 20)));
        }
    });
}

void DvrSim::StopReporting() {
    reporting_ = false;
    if (reporter_.joinable()) reporter_.join();
}

std::vector<std::vector<uint8_t>> DvrSim::DeviceControls() const {
    std::lock_guard<std::mutex> g(stateMu_);
    return controls_;
}

std::vector<uint32_t> DvrSim::DeviceControlLengths() const {
    std::lock_guard<std::mutex> g(stateMu_);
    return controlLengths_;
}

std::vector<uint8_t> DvrSim::MakeDeviceInfo(const std::string& name, int outputs) {
    outputs = std::max(0, std::min(outputs, 16));
    DeviceHeader head{};
    // One byte less than the field is copied at most, and the zeroed header then keeps the name
    // terminated.
    std::memcpy(head.name, name.data(), std::min(name.size(), sizeof head.name - 1));
    const size_t n = sizeof head + sizeof(IoItem) * size_t(outputs);
    // The length covers the header and the items appended below, so both must use the same clamped
    // outputs.
    SetBlockLength(head, n);
    head.canControl = outputs > 0 ? 1 : 0;
    std::vector<uint8_t> info(reinterpret_cast<const uint8_t*>(&head),
                              reinterpret_cast<const uint8_t*>(&head + 1));
    for (int i = 0; i < outputs; ++i) {
        IoItem item{};
        const std::string out = "OUT" + std::to_string(i + 1);
        std::memcpy(item.name, out.data(), out.size());
        info.insert(info.end(), reinterpret_cast<const uint8_t*>(&item),
                    reinterpret_cast<const uint8_t*>(&item + 1));
    }
    return info;
}

// The answer carries the request's tag and is the CarInfo followed by the current device
// information. The lock is released before Send.
void DvrSim::AnswerDeviceInfo(const PacketHeader& req) {
    CarInfo c = Car();
    std::vector<uint8_t> body(sizeof c);
    std::memcpy(body.data(), &c, sizeof c);
    {
        std::lock_guard<std::mutex> g(stateMu_);
        body.insert(body.end(), cfg_.deviceInfo.begin(), cfg_.deviceInfo.end());
    }
    Send(BuildPacket(req.Tag, CMD_DEVICE_INFO, body.data(), body.size()));
}

bool DvrSim::OnPacket(const PacketView& v, const uint8_t*, size_t) {
    switch (v.hdr.Command) {
    case CMD_VIDEO_EVENT: {
        uint32_t mask = 0;
        // A malformed event leaves the last mask in place.
        if (DecodeVideoEvent(v, mask) == DecodeError::None) videoMask_ = mask;
        return true;
    }
    case CMD_DEVICE_INFO:
        AnswerDeviceInfo(v.hdr);
        return true;
    case CMD_DEVICE_CTRL: {
        // The server forwards the request's header unchanged and the block
        // behind its CarInfo: BodyLength still counts the 56 bytes of
        // CarInfo, so the block is BodyLength - 56 bytes, of which only
        // what arrived is read.
        const size_t announced = v.hdr.BodyLength > sizeof(CarInfo) ? v.hdr.BodyLength - sizeof(CarInfo) : 0;
        const size_t block = std::min(announced, v.received);
        {
            std::lock_guard<std::mutex> g(stateMu_);
            controls_.emplace_back(v.body, v.body + block);
            controlLengths_.push_back(v.hdr.BodyLength);
            // The block holds the device header and its items as the DVR
            // gave them, with the wanted states: they become the DVR's own.
            const size_t n = std::min(block, cfg_.deviceInfo.size());
            constexpr size_t kState = offsetof(IoItem, state);
            // Only whole items present in both the received block and the DVR's own information
            // are touched, and of each only the state byte. Names and header stay as configured,
            // whatever the request carries.
            for (size_t i = sizeof(DeviceHeader); i + sizeof(IoItem) <= n; i += sizeof(IoItem))
                cfg_.deviceInfo[i + kState] = v.body[i + kState];
        }
        // Called after the lock's scope has ended, because AnswerDeviceInfo takes stateMu_ itself.
        // Its answer already shows the new states.
        AnswerDeviceInfo(v.hdr);
        return true;
    }
    case CMD_LIVE_REQ: {
        AckPacket a = MakeAck(v.hdr, cfg_.streamAnswer);
        SendRecord(a);
        return true;
    }
    case CMD_STREAM_STOP: {
        AckPacket a = MakeAck(v.hdr, ACK_OK);
        SendRecord(a);
        return true;
    }
    case CMD_R_CONNECT: {
        // A link wanted on the PC (address 0: the server's host) or on the
        // server's relay: kind 3 for talkback and uploads, 0 to 2 for the
        // stream side.
        NatShortBody order{};
        if (DecodeNatShort(v, order) != DecodeError::None) return true;
        const std::string host = OrderHost(order.ip, cfg_.host);
        // Kinds 0 to 2: the stream side connects to the player.
        if (order.mode <= 2) {
            // Only loopback hosts are followed, here and for talkback below. Other orders are
            // dropped without an answer.
            if (streamConnectBack_ && IsLoopbackHost(host)) streamConnectBack_(host, order.port, order.mode);
            return true;
        }
        if (!talkback_ || order.mode != 3) return true;
        if (IsLoopbackHost(host)) talkback_->ConnectBack(host, order.port, order.index);
        return true;
    }
    default:
        return true;
    }
}

}  // namespace qpsim
