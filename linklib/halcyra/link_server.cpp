// The server side of the link object: listeners, the transport callback of
// the accepted links and the dispatcher of their packets.
#include "linklib/halcyra/link_object.h"

#include "platform/kernel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace halcyra {

using namespace linkproto;

namespace {

constexpr size_t kClientLoginBody = sizeof(LoginBody);   // 96
constexpr size_t kDvrLoginBody = sizeof(DvrLoginBody);   // 120
constexpr size_t kAppCredentials = 64;                   // account + password at the end
constexpr uint32_t kDeviceInfoRequestBody = 68;          // CarInfo + 12 unread bytes

// Server events this thread is raising (nested when a callback causes
// another event on its own thread).
thread_local int t_raising = 0;

std::vector<uint8_t> HeaderOnly(const PacketHeader& h) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
    return std::vector<uint8_t>(p, p + sizeof h);
}

}  // namespace

LinkObject& LinkObject::Instance() {
    static LinkObject object;
    // Made after the object, so undone before it when the library is
    // unloaded: the server's listeners and links are closed then, and no
    // transport callback can run into the library's code any more.
    static struct Unload {
        ~Unload() {
            object.StopRefusedWatch();
            zUninitTcpProc(&LinkObject::LinkTcpProc);
        }
    } unload;
    return object;
}

// ---- lifetime ---------------------------------------------------------------------

bool LinkObject::InitServer(ServerEventProc proc) {
    if (!proc) return false;
    proc_.store(proc);
    std::lock_guard<std::mutex> g(listenerMu_);
    for (int i = 0; i < kServerListeners; ++i)
        if (listeners_[i] != -1) return false;
    // The links refused before this server's listeners open belong to no
    // one; those refused from here on are its own, however late the thread
    // that reports them first runs.
    zTakeRefusedLinks();
    int opened = 0;
    for (int i = 0; i < kServerListeners; ++i) {
        int h = zInitTcp_S(kServerPorts[i], &LinkObject::LinkTcpProc);
        if (h < 0) {
            for (int j = i - opened; j < i; ++j) {
                zUninitTcp_S(listeners_[j]);
                listeners_[j] = -1;
            }
            return false;
        }
        listeners_[i] = h;
        ++opened;
        // Links accepted in the moment before this line get no limits; the
        // transport's keep-alive still ends them when their peer is gone.
        TrellanOptions o{};
        o.maxFrame = kControlFrameCap;
        o.frameTimeoutMs = kControlFrameTimeoutMs;
        o.deadlineMs = LoginTimeoutMs();
        zSetTcpOptions(h, &o);
    }
    refusedWake_.Reset();
    try {
        refusedWatch_.Start([this] { ReportRefused(); }, "links-refused");
    } catch (...) {
        // The links are still bounded; only their count goes unreported.
    }
    return true;
}

void LinkObject::ReportRefused() {
    uint32_t period = kRefusedReportMs;
    if (const char* env = std::getenv("QP_REFUSED_REPORT_MS")) {
        const unsigned long v = std::strtoul(env, nullptr, 10);
        if (v > 0 && v <= 3600000) period = uint32_t(v);
    }
    while (refusedWatch_.Running()) {
        if (refusedWake_.Wait(period)) break; // stopping
        if (const unsigned n = zTakeRefusedLinks()) Raise(SVR_LINKS_REFUSED, 0, 0, intptr_t(n), 0);
    }
}

void LinkObject::Admit(int socket) {
    zSetLinkDeadline(socket, 0);
}

void LinkObject::AdmitGops(int socket) {
    // No deadline, and frames as large as the transport takes.
    TrellanOptions o{};
    o.frameTimeoutMs = kRelayFrameTimeoutMs;
    zSetTcpOptions(socket, &o);
}

uint32_t LinkObject::LoginTimeoutMs() {
    const char* env = std::getenv("QP_LOGIN_TIMEOUT_MS");
    if (env && *env) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(env, &end, 10);
        if (end && *end == 0 && v > 0 && v <= 3600000) return uint32_t(v);
    }
    return kLoginTimeoutMs;
}

LinkObject::RelaySide LinkObject::SideInRelay(int socket) const {
    for (int i = 0; i < RelayServer::kRelays; ++i) {
        const RelayServer::RelayState r = relay_.Relay(i);
        if (r.dvrStream == socket) return RelaySide::DvrStream;
        for (int v : r.viewers)
            if (v == socket) return RelaySide::Viewer;
    }
    return RelaySide::None;
}

void LinkObject::UninitServer() {
    // No new event starts from here on (the links' callbacks, the relays'
    // fan-out and the clip server raise none); those under way end first.
    StopRefusedWatch();
    StopRaising();
    {
        std::lock_guard<std::mutex> g(listenerMu_);
        for (int& h : listeners_) {
            if (h == -1) continue;
            zUninitTcp_S(h);
            h = -1;
        }
    }
    // The links the listeners accepted go too, with no callback of them
    // running any more; the relays end and drop what they had queued.
    zUninitTcpProc(&LinkObject::LinkTcpProc);
    relay_.Reset();
    nodes_.ClearNodes();
    clients_.Clear();
    {
        std::lock_guard<std::mutex> g(refusedMu_);
        refusedLogins_.clear();
    }
    {
        std::lock_guard<std::mutex> g(infoMu_);
        DeviceInfoForProgram = DeviceCtrlPending = false;
        PendingInfoDvr = PendingInfoClient = -1;
    }
}

void LinkObject::StopRaising() {
    std::unique_lock<std::mutex> g(raiseMu_);
    proc_.store(nullptr);
    raiseDone_.wait(g, [&] { return raising_ <= t_raising; });
}

// ---- callback and sends -----------------------------------------------------------

int LinkObject::Raise(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t d, int fallback) {
    ServerEventProc p;
    {
        std::lock_guard<std::mutex> g(raiseMu_);
        p = proc_.load();
        if (!p) return fallback;
        ++raising_;
    }
    struct Raised {
        LinkObject& o;
        Raised(LinkObject& object) : o(object) { ++t_raising; }
        ~Raised() {
            --t_raising;
            {
                std::lock_guard<std::mutex> g(o.raiseMu_);
                --o.raising_;
            }
            o.raiseDone_.notify_all();
        }
    } raised(*this);
    return p(code, a, b, c, d);
}

bool LinkObject::Send(int socket, const void* data, size_t length, int step) {
    int err = 0;
    if (socket != -1 && zSend_S(socket, static_cast<const char*>(data), int(length), &err) >= 0)
        return true;
    if (step >= 0) Raise(SVR_ACK_ERROR, socket, 0, step, err);
    return false;
}

void LinkObject::SendToGroup(uint8_t* packet, size_t length, int groupKey) {
    std::vector<int> targets = clients_.SocketsOfGroup(groupKey);
    if (targets.empty() || length < kHeaderSize) return;
    packet[offsetof(PacketHeader, Command)] = CMD_STATUS_PUSH;
    // Framed once; every client of the group gets the same buffer. Sends
    // only queue: a client whose queue is full fails at once and is
    // skipped, so it cannot hold up the others or the reporting DVR.
    TrellanBuffer* push = zBufferCreate(reinterpret_cast<const char*>(packet), int(length));
    if (!push) {
        for (int s : targets) Send(s, packet, length);
        return;
    }
    for (int s : targets) {
        int err = 0;
        zSend_Shared(s, push, 0, &err);
    }
    zBufferRelease(push);
}

// ---- transport callback -------------------------------------------------------------

int LinkObject::LinkTcpProc(int /*side*/, int socket, char* data, int length, int event) {
    try {
        LinkObject& o = Instance();
        switch (event) {
        case TCP_EVT_DATA:
            if (data && length > 0) o.LinkDispatcher(socket, reinterpret_cast<const uint8_t*>(data), size_t(length));
            break;
        case TCP_EVT_CLOSED:
            o.LinkClosed(socket, length);
            break;
        case 2:
            if (o.HasCallback()) o.Raise(SVR_TCP_EVENT2, socket, 0, 0, 0);
            break;
        case 3:
            if (o.HasCallback()) o.Raise(SVR_TCP_EVENT3, socket, 0, 0, 0);
            break;
        default:
            if (event >= 4) o.Raise(SVR_TCP_EVENT_OTHER, 0, 0, 0, 0);
            break;
        }
    } catch (...) {
        // Nothing may escape into the transport's thread.
    }
    return 0;
}

void LinkObject::LinkClosed(int socket, int reason) {
    if (HasCallback()) Raise(DISCONNECT, socket, 0, 0, reason);
    nodes_.RemoveNodeBySocket(socket);
    clients_.RemoveClient(socket);
    {
        std::lock_guard<std::mutex> g(refusedMu_);
        refusedLogins_.erase(socket);
    }
    sockaddr_in local{};
    uint16_t port = zGetSockName(socket, &local) == 0 ? ntohs(local.sin_port) : 0;
    RelayLinkClosed(socket, port);
}

void LinkObject::LinkDispatcher(int socket, const uint8_t* data, size_t length) {
    PacketView v;
    if (ParsePacket(data, length, v) != DecodeError::None) return;  // shorter than a header
    switch (v.hdr.Command) {
    case CMD_LOGIN: OnLogin(socket, v, data, length); break;
    case CMD_LOGOUT: OnLogout(socket, v, data); break;
    case CMD_DVR_STATUS: OnDvrStatus(socket, v, data, length); break;
    case CMD_KEEPALIVE: SendKeepAliveAnswer(socket, v); break;
    case CMD_GROUP_LIST: OnGroupListRequest(socket); break;
    case CMD_STREAM_LIST: SendStreamList(socket, v); break;
    case CMD_VIDEO_EVENT: OnVideoEvent(socket, v, data); break;
    case CMD_APP_LOGIN: OnAppLogin(socket, v, data, false); break;
    case CMD_APP_LOGOUT: OnAppLogin(socket, v, data, true); break;
    case CMD_DEVICE_INFO: OnDeviceInfo(socket, v, data); break;
    case CMD_DEVICE_CTRL: OnDeviceCtrl(socket, v, data); break;
    default:
        // The relay and NAT commands belong to the bypass relay; an
        // acknowledgement outside the relay port and unknown commands are
        // ignored.
        // (data is the transport's writable scratch copy of the packet.)
        relay_.Dispatch(socket, v, const_cast<uint8_t*>(data), length);
        if (v.hdr.Command == CMD_BYPASS) {
            switch (SideInRelay(socket)) {
            case RelaySide::DvrStream: AdmitGops(socket); break;
            case RelaySide::Viewer: Admit(socket); break;
            case RelaySide::None: break;
            }
        }
        break;
    }
}

// ---- logins ---------------------------------------------------------------------------

void LinkObject::OnLogin(int socket, const PacketView& v, const uint8_t* data, size_t) {
    const uint32_t bodyLength = v.hdr.BodyLength;
    intptr_t packet = reinterpret_cast<intptr_t>(data);
    if (bodyLength == kClientLoginBody) {
        if (v.received < kClientLoginBody) return;
        // A login that could not be entered is refused before the program
        // takes it in; one accepted but no longer entered (the last place
        // went meanwhile, or the link is entered with another group) too.
        if (!clients_.HasPlaceFor(socket)) return RefuseLogin(socket, v.hdr, STEP_CLIENT_LOGIN);
        const int key = Raise(SVR_CLIENT_LOGIN, socket, packet, 0, 0, -1);
        if (key < 0 || !clients_.AddClient(socket, key)) return RefuseLogin(socket, v.hdr, STEP_CLIENT_LOGIN);
        Admit(socket);
        AckPacket ack = MakeAck(v.hdr, ACK_OK);
        Send(socket, &ack, sizeof ack, STEP_CLIENT_LOGIN);
        std::shared_ptr<const std::vector<uint8_t>> list;
        {
            std::lock_guard<std::mutex> g(packetMu_);
            list = GroupListPacket;
        }
        if (list) Send(socket, *list, STEP_GROUP_LIST_LOGIN);
    } else if (bodyLength == kDvrLoginBody) {
        if (v.received < kDvrLoginBody) return;
        // One link carries one car: a login naming another car (car id or
        // MAC) than the link's is refused before the program takes that
        // car in; the same car logging in again keeps its node.
        const CarIdKey carId = CarIdKey::FromField(
            reinterpret_cast<const char*>(v.body + offsetof(CarInfo, carId)), sizeof(CarInfo::carId));
        const uint8_t* mac = v.body + offsetof(CarInfo, mac);
        const std::optional<DvrNode> own = nodes_.FindNodeBySocket(socket);
        if (own && (own->LoginCarId() != carId.text || !own->LoggedInWith(mac)))
            return RefuseLogin(socket, v.hdr, STEP_DVR_LOGIN);
        // The DVR sends its address bytes reversed: the program gets them in
        // network order, as in every status report.
        std::vector<uint8_t> login(data, data + kHeaderSize + kDvrLoginBody);
        ReverseIp(login.data() + kHeaderSize + offsetof(CarInfo, ip));
        int key = Raise(SVR_DVR_LOGIN, socket, reinterpret_cast<intptr_t>(login.data()), 0, 0, -1);
        const bool accepted =
            key >= 0 && (own ? own->groupKey == key
                             : nodes_.AddNode(socket, key, platform::GetTickCount(), mac, carId.text) != -1);
        if (!accepted) return RefuseLogin(socket, v.hdr, STEP_DVR_LOGIN);
        Admit(socket);
        AckPacket ack = MakeAck(v.hdr, ACK_OK);
        Send(socket, &ack, sizeof ack, STEP_DVR_LOGIN);
    }
}

void LinkObject::RefuseLogin(int socket, const PacketHeader& h, int step) {
    AckPacket ack = MakeAck(h, ACK_LOGIN_REFUSED);
    Send(socket, &ack, sizeof ack, step);
    {
        std::lock_guard<std::mutex> g(refusedMu_);
        if (++refusedLogins_[socket] < kRefusedLoginsPerLink) return;
    }
    // The transport raises no close event for a link closed here, so the
    // close is handled as its own would be, first, while the link's local
    // port can still be read; the answer already queued still goes out.
    LinkClosed(socket, EACCES);
    zUninitTcp_S(socket);
}

void LinkObject::OnLogout(int socket, const PacketView& v, const uint8_t* data) {
    const uint32_t bodyLength = v.hdr.BodyLength;
    int code, step;
    if (bodyLength == kClientLoginBody) {
        code = SVR_CLIENT_LOGOUT;
        step = STEP_CLIENT_LOGOUT;
    } else if (bodyLength == kDvrLoginBody) {
        code = SVR_DVR_LOGOUT;
        step = STEP_DVR_LOGOUT;
    } else {
        return;
    }
    if (v.received < bodyLength) return;
    int r = Raise(code, socket, reinterpret_cast<intptr_t>(data), 0, 0, 0);
    AckPacket ack = MakeAck(v.hdr, r != 0 ? ACK_OK : ACK_LOGOUT_REFUSED);
    Send(socket, &ack, sizeof ack, step);
}

void LinkObject::OnAppLogin(int socket, const PacketView& v, const uint8_t* data, bool logout) {
    const uint32_t bodyLength = v.hdr.BodyLength;
    if (bodyLength < kAppCredentials || v.received < bodyLength) return;
    intptr_t packet = reinterpret_cast<intptr_t>(data);
    if (!logout) {
        if (!clients_.HasPlaceFor(socket)) return RefuseLogin(socket, v.hdr, STEP_APP_LOGIN);
        const int key = Raise(SVR_APP_LOGIN, socket, packet, 0, 0, -1);
        if (key < 0 || !clients_.AddClient(socket, key)) return RefuseLogin(socket, v.hdr, STEP_APP_LOGIN);
        Admit(socket);
        AckPacket ack = MakeAck(v.hdr, ACK_OK);
        Send(socket, &ack, sizeof ack, STEP_APP_LOGIN);
    } else {
        int r = Raise(SVR_APP_LOGOUT, socket, packet, 0, 0, 0);
        AckPacket ack = MakeAck(v.hdr, r != 0 ? ACK_OK : ACK_LOGOUT_REFUSED);
        Send(socket, &ack, sizeof ack, STEP_APP_LOGOUT);
    }
}

// ---- status ---------------------------------------------------------------------------

void LinkObject::OnDvrStatus(int socket, const PacketView& v, const uint8_t* data, size_t) {
    if (v.received < sizeof(CarStatusRecord)) return;
    CarStatusRecord rec;
    std::memcpy(&rec, v.body, sizeof rec);
    const size_t total = sizeof rec + rec.eventCount;
    if (total > v.received) return;  // the event block was cut short

    ReverseIp(rec.car.ip);
    sockaddr_in peer{};
    if (zGetPeerName(socket, &peer) == 0 && std::memcmp(rec.car.ip, &peer.sin_addr.s_addr, 4) != 0) {
        rec.linkFlags = 1;
        std::memcpy(rec.car.ip, &peer.sin_addr.s_addr, 4);
    }
    if (IsLiveRelayDvrLink(socket)) rec.linkFlags |= 0x10;
    rec.clipFlag = 0;

    // The corrected record goes back into the packet (the transport's
    // scratch copy, ours during the call): the program and the clients get
    // the same bytes without another copy.
    uint8_t* packet = const_cast<uint8_t*>(data);
    uint8_t* body = packet + kHeaderSize;
    std::memcpy(body, &rec, sizeof rec);

    // The report is stored in, and routed by, the reporting link's own node,
    // whatever car id it names.
    int groupKey = -1;
    DvrNodeTable::Update u = nodes_.UpdateNode(socket, platform::GetTickCount(), body, total, &groupKey);
    if (u == DvrNodeTable::Update::NoNode) return;  // not an accepted DVR login

    Raise(SVR_DVR_STATUS, socket, reinterpret_cast<intptr_t>(body), intptr_t(total), 0);

    if (u == DvrNodeTable::Update::FirstStatus) {
        std::optional<VideoEventPacket> ve;
        {
            std::lock_guard<std::mutex> g(packetMu_);
            ve = videoEvent_;
        }
        if (ve) Send(socket, &*ve, sizeof *ve);
    }
    if (rec.eventCount == 0) return;
    // The clients get the record and its event block, and nothing that may
    // have followed them in the packet: the header says so.
    PacketHeader h;
    std::memcpy(&h, packet, sizeof h);
    h.BodyLength = uint32_t(total);
    std::memcpy(packet, &h, sizeof h);
    SendToGroup(packet, kHeaderSize + total, groupKey);
}

// ---- client requests --------------------------------------------------------------------

void LinkObject::SendKeepAliveAnswer(int socket, const PacketView& v) {
    int key = clients_.KeyOfClient(socket);
    if (key == -1) return;
    Send(socket, nodes_.BuildKeepAliveAnswer(key, v.hdr.Tag));
}

void LinkObject::OnGroupListRequest(int socket) {
    if (clients_.KeyOfClient(socket) == -1) return;
    std::shared_ptr<const std::vector<uint8_t>> list;
    {
        std::lock_guard<std::mutex> g(packetMu_);
        list = GroupListPacket;
    }
    if (list) Send(socket, *list, STEP_GROUP_LIST_REQUEST);
}

void LinkObject::SendStreamList(int socket, const PacketView& v) {
    int key = clients_.KeyOfClient(socket);
    if (key == -1) return;
    Send(socket, nodes_.BuildStreamList(key, v.hdr.Tag));
}

void LinkObject::OnVideoEvent(int socket, const PacketView& v, const uint8_t* data) {
    if (v.received < sizeof(uint32_t) || v.received < v.hdr.BodyLength) return;
    int r = Raise(SVR_VIDEO_EVENT_SET, socket, reinterpret_cast<intptr_t>(data), 0, 0, 0);
    if (r == 0) return;
    AckPacket ack = MakeAck(v.hdr, ACK_OK);
    Send(socket, &ack, sizeof ack, STEP_VIDEO_EVENT_ACK);
}

std::optional<DvrNode> LinkObject::TargetOfClient(int socket, const uint8_t* carInfo) {
    int key = clients_.KeyOfClient(socket);
    if (key == -1) return std::nullopt;
    return nodes_.FindNodeByCarId(
        CarIdKey::FromField(reinterpret_cast<const char*>(carInfo), sizeof(CarInfo)), key);
}

// ---- device information and control -------------------------------------------------------

namespace {
// What a DVR gets for a device-control request of length bytes: the
// request's 12-byte header unchanged, BodyLength included (it still counts
// the CarInfo, which DVRs expect), and the block behind the CarInfo.
std::vector<uint8_t> ForwardedDeviceCtrl(const uint8_t* request, size_t length) {
    std::vector<uint8_t> out(request, request + kHeaderSize);
    out.insert(out.end(), request + kHeaderSize + sizeof(CarInfo), request + length);
    return out;
}
}  // namespace

void LinkObject::OnDeviceInfo(int socket, const PacketView& v, const uint8_t* data) {
    const uint32_t bodyLength = v.hdr.BodyLength;
    if (bodyLength == kDeviceInfoRequestBody) {
        // A client asks for a DVR's device information.
        if (v.received < sizeof(CarInfo)) return;
        std::optional<DvrNode> node = TargetOfClient(socket, v.body);
        if (!node) return;
        {
            std::lock_guard<std::mutex> g(infoMu_);
            DeviceInfoForProgram = false;
            PendingInfoDvr = node->socket;
            PendingInfoClient = socket;
        }
        PacketHeader req = MakeDeviceInfoRequest();
        if (!Send(node->socket, &req, sizeof req, STEP_SET_VIDEO_EVENT)) {
            std::lock_guard<std::mutex> g(infoMu_);
            if (PendingInfoDvr == node->socket && PendingInfoClient == socket)
                PendingInfoDvr = PendingInfoClient = -1;
        }
        return;
    }

    // A DVR answers.
    if (!nodes_.FindNodeBySocket(socket)) return;
    if (v.received < bodyLength) return;  // cannot hand on what did not arrive
    enum class Act { None, Program, Relay } act = Act::None;
    int client = -1;
    {
        std::lock_guard<std::mutex> g(infoMu_);
        auto relayIfAsked = [&] {
            if (PendingInfoClient == -1 || socket != PendingInfoDvr) return;
            act = Act::Relay;
            client = PendingInfoClient;
            PendingInfoDvr = PendingInfoClient = -1;
            DeviceInfoForProgram = true;
            DeviceCtrlPending = false;
        };
        if (DeviceCtrlPending && DeviceInfoForProgram) {
            DeviceCtrlPending = DeviceInfoForProgram = false;
            act = Act::Program;
        } else if (DeviceCtrlPending) {
            relayIfAsked();
        } else if (DeviceInfoForProgram) {
            DeviceCtrlPending = DeviceInfoForProgram = false;
            PendingInfoDvr = PendingInfoClient = -1;
            act = Act::Program;
        } else {
            relayIfAsked();
        }
    }
    if (act == Act::Program) {
        Raise(SVR_DEVICE_INFO, socket, reinterpret_cast<intptr_t>(data), 0, 0);
    } else if (act == Act::Relay) {
        std::vector<uint8_t> relay(data, data + kHeaderSize + bodyLength);
        PacketHeader h;
        std::memcpy(&h, relay.data(), sizeof h);
        h.Tag = Tag::kDeviceInfoRelay;
        std::memcpy(relay.data(), &h, sizeof h);
        Send(client, relay);
    }
}

void LinkObject::OnDeviceCtrl(int socket, const PacketView& v, const uint8_t* data) {
    const uint32_t bodyLength = v.hdr.BodyLength;
    if (bodyLength < sizeof(CarInfo) || v.received < bodyLength) return;
    std::optional<DvrNode> node = TargetOfClient(socket, v.body);
    if (!node) return;
    {
        std::lock_guard<std::mutex> g(infoMu_);
        DeviceCtrlPending = true;
        DeviceInfoForProgram = false;
        PendingInfoClient = socket;
        PendingInfoDvr = node->socket;
    }
    Send(node->socket, ForwardedDeviceCtrl(data, kHeaderSize + bodyLength), STEP_DEVICE_CTRL);
    Raise(SVR_DEVICE_CTRL, socket, reinterpret_cast<intptr_t>(data), 0, 0);
}

// ---- exports ----------------------------------------------------------------------------

bool LinkObject::GetDeviceInfo(const void* carInfo) {
    if (!carInfo) return false;
    {
        std::lock_guard<std::mutex> g(infoMu_);
        DeviceInfoForProgram = true;
    }
    std::optional<DvrNode> node =
        nodes_.FindNodeByCarId(CarIdKey::FromField(static_cast<const char*>(carInfo), sizeof(CarInfo)));
    if (!node) return false;
    PacketHeader req = MakeDeviceInfoRequest();
    return Send(node->socket, &req, sizeof req, STEP_SET_VIDEO_EVENT);
}

int LinkObject::SetDeviceCtrl(const uint8_t* request, size_t length) {
    constexpr size_t kHead = kHeaderSize + sizeof(CarInfo);  // 68
    if (!request || length < kHead) return -1;
    {
        std::lock_guard<std::mutex> g(infoMu_);
        DeviceCtrlPending = true;
        DeviceInfoForProgram = true;
    }
    std::optional<DvrNode> node = nodes_.FindNodeByCarId(
        CarIdKey::FromField(reinterpret_cast<const char*>(request + kHeaderSize), sizeof(CarInfo)));
    if (!node) return 1;
    return Send(node->socket, ForwardedDeviceCtrl(request, length), STEP_DEVICE_CTRL) ? 1 : -1;
}

bool LinkObject::SetVideoEvent(uint32_t mask) {
    VideoEventPacket p = MakeVideoEvent(mask);
    {
        std::lock_guard<std::mutex> g(packetMu_);
        videoEvent_ = p;
    }
    for (int s : nodes_.Sockets()) Send(s, &p, sizeof p, STEP_SET_VIDEO_EVENT);
    return true;
}

bool LinkObject::SetGroupList(const void* data, int length) {
    if (!data || length <= 0) return false;
    auto list = std::make_shared<std::vector<uint8_t>>();
    PacketHeader h = MakeHeader(0, CMD_GROUP_LIST, uint32_t(length));
    *list = HeaderOnly(h);
    const uint8_t* d = static_cast<const uint8_t*>(data);
    list->insert(list->end(), d, d + length);
    {
        std::lock_guard<std::mutex> g(packetMu_);
        GroupListPacket = list;
    }
    for (int s : clients_.AllSockets()) Send(s, *list, STEP_GROUP_LIST_CHANGE);
    return true;
}

bool LinkObject::SendGeoFenceEvent(const char* carId, const char* macText, int value1, int value2) {
    if (!carId) return true;
    std::optional<DvrNode> node = nodes_.FindNodeByCarId(CarIdKey::FromField(carId, 16));
    if (!node) return true;
    std::string_view mac = macText ? std::string_view(macText, strnlen(macText, 18)) : std::string_view();
    geofence_event_packet p = MakeGeofenceEvent(std::string_view(carId, strnlen(carId, 16)), mac, value1, value2);
    for (int s : clients_.SocketsOfGroup(node->groupKey)) Send(s, &p, sizeof p);
    return true;
}

}  // namespace halcyra
