// The client side of the link library: the login to a server, the
// keep-alive, the events raised for every packet of the server, the table
// of cars heard of in keep-alive answers, and the bypass set-up through the
// server's relay on port 1203.
#include "linklib/halcyra/halcyra.h"
#include "linklib/halcyra/link_object.h"

#include "platform/kernel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace halcyra {

using namespace linkproto;

namespace {

constexpr uint32_t kKeepAliveMs = 3000;
constexpr uint32_t kStopWaitMs = 1000;
// How long a logout waits for a failed login attempt's report.
constexpr uint32_t kLoginReportWaitMs = 12000;
constexpr auto kAnswerWait = std::chrono::milliseconds(5000);
constexpr size_t kMaxText = 31;

enum NatConnectError {
    NAT_OK = 0,
    NAT_NO_CAR = 30001,
    NAT_REQUEST_NOT_SENT = 30002,
    NAT_NO_ANSWER = 30003,
    NAT_RELAY_CONNECT_FAILED = 30009,
    NAT_REGISTRATION_NOT_SENT = 30010,
};

// Callbacks of the client's links this thread is running.
thread_local int t_clientCallbacks = 0;
// Set on the login thread, which raises the login's failure itself.
thread_local bool t_onLoginThread = false;

template <class T>
bool SendC(int link, const T& rec, int* error = nullptr) {
    int dummy = 0;
    return link != -1 &&
           zSend_C(link, reinterpret_cast<const char*>(&rec), int(sizeof rec), error ? error : &dummy) >= 0;
}

class LinkClient;
// The client, once made; it is freed when the library is unloaded (see
// ClientUnload), and from then on no export finds it.
std::atomic<LinkClient*> g_client{nullptr};
std::atomic<bool> g_clientGone{false};

class LinkClient {
public:
    // The client; null once the library is being unloaded.
    static LinkClient* Instance() {
        if (g_clientGone.load()) return nullptr;
        static LinkClient* c = [] {
            auto* made = new LinkClient;
            g_client = made;
            return made;
        }();
        return c;
    }

    bool Login(const char* host, int port, const char* user, const char* password, ClientEventProc proc);
    // Sends the logout and waits for the server's answer (the events it
    // brings are raised meanwhile). Unless the server refused, the login
    // link is closed when this returns, with no callback of it running and
    // none to come: also when no answer came in time. From inside one of
    // the client's own callbacks it only sends (the answer could not
    // arrive while that callback runs).
    bool Logout();
    int NatConnect(const uint8_t* mac, const char* carId, uint8_t mode, TcpEventProc proc, int* linkKind,
                   int* transportError, int* errorCode, const NetPlayParam& param);
    bool NatReady();
    bool ByPass(int* connection, TcpEventProc proc);
    bool ByPassReq(const char* carId);
    bool RconnectReq(int viaServer, const char* carId, uint16_t port, uint8_t kind);
    // When the library goes: no event reaches the program any more, the
    // login and keep-alive threads have ended and the login link is closed
    // (with no callback of it still running). False when a thread of the
    // client did not end in time and may still use it.
    bool Shutdown();

private:
    static int ClientTcpProc(int side, int socket, char* data, int length, int event);
    void ClientReceiver(int link, const uint8_t* data, size_t length);
    void OnAck(int link, const PacketView& v);
    void LoginThread();
    void KeepAliveThread(int link, uint64_t generation);
    void StartKeepAlive(int link);
    void StopKeepAlive();
    void Raise(int code, intptr_t a, intptr_t b, intptr_t c, intptr_t last) {
        ClientEventProc p = proc_.load();
        if (p) p(code, a, b, c, last);
    }
    int Link() {
        std::lock_guard<std::mutex> g(mu_);
        return ClientLink;
    }
    // Takes the login link away (closing it); -1 when there was none.
    int TakeLink() {
        std::lock_guard<std::mutex> g(mu_);
        int l = ClientLink;
        ClientLink = -1;
        return l;
    }
    // The 56-byte CarInfo of a car: from the client's car table, or on a
    // server from the logged-in DVRs.
    std::optional<CarInfo> FindCar(const char* carId, bool serverNodes);
    std::string Host() {
        std::lock_guard<std::mutex> g(mu_);
        return host_;
    }
    nPacket Registration(uint8_t* mode);

    std::mutex mu_;  // the link state below
    int ClientLink = -1;
    std::string host_, user_, password_;
    uint16_t port_ = 0;
    std::atomic<ClientEventProc> proc_{nullptr};
    std::atomic<bool> connecting_{false};
    std::atomic<bool> loggedIn_{false};

    // The answer a logout waits for: on logoutLink_, 0 none yet, 1 logged
    // out or the link gone, 2 refused.
    std::mutex logoutMu_;
    std::condition_variable logoutCv_;
    int logoutLink_ = -1;
    int logoutAnswer_ = 0;
    void LogoutAnswered(int link, int answer) {
        {
            std::lock_guard<std::mutex> g(logoutMu_);
            if (logoutLink_ != link) return;
            logoutAnswer_ = answer;
        }
        logoutCv_.notify_all();
    }

    std::mutex threadMu_;  // the two threads' handles
    platform::WorkerThread loginThread_;
    platform::WorkerThread keepAlive_;
    std::mutex kaMu_;
    std::condition_variable kaCv_;
    uint64_t kaGeneration_ = 0;

    // The latest NAT or bypass answer, written on a transport thread and
    // awaited by NatConnect.
    std::mutex answerMu_;
    std::condition_variable answerCv_;
    uint16_t AnswerPort = 0;
    int AnswerMethod = -1;
    nPacket BypassPacket{};

    DvrNodeTable cars_;
};

// ---- login and logout -----------------------------------------------------------------

bool LinkClient::Login(const char* host, int port, const char* user, const char* password,
                       ClientEventProc proc) {
    if (!proc || !host || !user || !password) return false;
    if (strnlen(host, kMaxText + 1) > kMaxText || strnlen(user, kMaxText + 1) > kMaxText ||
        strnlen(password, kMaxText + 1) > kMaxText || port <= 0 || port > 65535)
        return false;
    std::lock_guard<std::mutex> tg(threadMu_);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (connecting_.load() || ClientLink != -1) return false;
        host_ = host;
        port_ = uint16_t(port);
        user_ = user;
        password_ = password;
    }
    proc_.store(proc);
    connecting_ = true;
    // The last login thread has cleared connecting_ as its last step: it
    // ends at once, and is joined here rather than left behind.
    loginThread_.Join(platform::kInfinite);
    if (!loginThread_.Start([this] { LoginThread(); })) {
        connecting_ = false;
        return false;
    }
    return true;
}

void LinkClient::LoginThread() {
    t_onLoginThread = true;
    std::string host, user, password;
    uint16_t port;
    {
        std::lock_guard<std::mutex> g(mu_);
        host = host_;
        user = user_;
        password = password_;
        port = port_;
    }
    int error = 0;
    int link = zInitTcp_C(host.c_str(), port, &LinkClient::ClientTcpProc, &error);
    if (link < 0) {
        connecting_ = false;  // before the program hears of it: it may try again at once
        Raise(CLT_LOGIN_FAILED, error, 0, 0, 0);
        return;
    }
    {
        // From here the link itself refuses a second login; the login may
        // be answered, and even logged out again, before this thread has
        // run its next line.
        std::lock_guard<std::mutex> g(mu_);
        ClientLink = link;
        connecting_ = false;
    }
    // Cleared before the login leaves: its answer may arrive at once.
    loggedIn_ = false;
    pckLogIn login = MakeClientLogin(false, user, password);
    if (!SendC(link, login, &error)) {
        zUninitTcp_C(link);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (ClientLink == link) ClientLink = -1;
        }
        Raise(CLT_LOGIN_FAILED, error, 0, 1, 0);
        return;
    }
}

bool LinkClient::Shutdown() {
    proc_.store(nullptr);
    {
        // A login under way ends within the transport's connect time-out.
        std::lock_guard<std::mutex> tg(threadMu_);
        loginThread_.Join(platform::kInfinite);
    }
    StopKeepAlive();
    TakeLink();
    zUninitTcpProc(&LinkClient::ClientTcpProc);
    std::lock_guard<std::mutex> tg(threadMu_);
    return !loginThread_.Active() && !keepAlive_.Active();
}

// The library's unloading (or the end of the process) shuts the client
// down and frees it. Its callbacks use nothing else of the library.
struct ClientUnload {
    ~ClientUnload() {
        g_clientGone = true;
        LinkClient* c = g_client.exchange(nullptr);
        if (!c) return;
        try {
            if (c->Shutdown()) delete c;
        } catch (...) {
        }
    }
} g_clientUnload;

bool LinkClient::Logout() {
    std::string user, password;
    int link;
    {
        std::lock_guard<std::mutex> g(mu_);
        link = ClientLink;
        user = user_;
        password = password_;
    }
    if (link == -1) {
        // Not linked, but an attempt may still be reporting its failure to
        // the program: the caller hears back only once it has, so nothing
        // of that attempt reaches the program after the logout.
        if (t_clientCallbacks == 0 && !t_onLoginThread) {
            std::lock_guard<std::mutex> tg(threadMu_);
            loginThread_.Join(kLoginReportWaitMs);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> g(logoutMu_);
        logoutLink_ = link;
        logoutAnswer_ = 0;
    }
    pckLogOut logout = MakeClientLogin(true, user, password);
    if (!SendC(link, logout)) return false;
    if (t_clientCallbacks > 0) return true;
    int answer;
    {
        std::unique_lock<std::mutex> g(logoutMu_);
        logoutCv_.wait_for(g, kAnswerWait, [&] { return logoutAnswer_ != 0; });
        answer = logoutAnswer_;
        logoutLink_ = -1;
    }
    if (answer == 2) return true;  // the server keeps the client logged in
    // Logged out, the link lost, or no answer: the client stops here. The
    // close waits for the callback that handled the answer.
    StopKeepAlive();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (ClientLink == link) ClientLink = -1;
    }
    zUninitTcp_C(link);
    return true;
}

// ---- keep-alive ------------------------------------------------------------------------

void LinkClient::StartKeepAlive(int link) {
    StopKeepAlive();
    uint64_t gen;
    {
        std::lock_guard<std::mutex> g(kaMu_);
        gen = ++kaGeneration_;
    }
    loggedIn_ = true;
    std::lock_guard<std::mutex> tg(threadMu_);
    keepAlive_.Start([this, link, gen] { KeepAliveThread(link, gen); }, "keep-alive");
}

void LinkClient::StopKeepAlive() {
    loggedIn_ = false;
    {
        std::lock_guard<std::mutex> g(kaMu_);
        ++kaGeneration_;
    }
    kaCv_.notify_all();
    std::lock_guard<std::mutex> tg(threadMu_);
    keepAlive_.Stop(kStopWaitMs);
}

void LinkClient::KeepAliveThread(int link, uint64_t generation) {
    const PacketHeader ka = MakeHeader(Tag::kKeepAlive, CMD_KEEPALIVE, 0);
    std::unique_lock<std::mutex> g(kaMu_);
    while (loggedIn_.load() && kaGeneration_ == generation) {
        g.unlock();
        if (!SendC(link, ka)) Raise(CLT_SEND_FAILED, 0, 0, 0, link);
        g.lock();
        kaCv_.wait_for(g, std::chrono::milliseconds(kKeepAliveMs),
                       [&] { return !loggedIn_.load() || kaGeneration_ != generation; });
    }
}

// ---- received packets -------------------------------------------------------------------

int LinkClient::ClientTcpProc(int /*side*/, int socket, char* data, int length, int event) {
    struct Inside {
        Inside() { ++t_clientCallbacks; }
        ~Inside() { --t_clientCallbacks; }
    } inside;
    try {
        // The client being unloaded closes this link and waits for this
        // callback before it goes.
        LinkClient* client = Instance();
        if (!client) return 0;
        LinkClient& c = *client;
        if (event == TCP_EVT_DATA) {
            if (data && length > 0) c.ClientReceiver(socket, reinterpret_cast<const uint8_t*>(data), size_t(length));
        } else if (event == TCP_EVT_CLOSED) {
            {
                std::lock_guard<std::mutex> g(c.mu_);
                if (c.ClientLink != socket) return 0;  // a link already given up
                c.ClientLink = -1;
            }
            // Keep-alives end before the program hears of the close: none
            // of them may fail on the closed link after it.
            c.StopKeepAlive();
            zUninitTcp_C(socket);
            c.Raise(CLT_LINK_CLOSED, length, 0, 0, socket);
            c.LogoutAnswered(socket, 1);
        }
    } catch (...) {
        // Nothing may escape into the transport's thread.
    }
    return 0;
}

void LinkClient::OnAck(int link, const PacketView& v) {
    uint32_t result = 0;
    if (DecodeAck(v, result) != DecodeError::None) return;
    switch (v.hdr.Tag) {
    case Tag::kLogin:
        if (result == ACK_LOGIN_REFUSED) {
            int l = TakeLink();
            if (l != -1) zUninitTcp_C(l);
            Raise(CLT_LOGIN_FAILED, 0, 0, 2, link);
        } else if (result == ACK_OK) {
            StartKeepAlive(link);
            Raise(CLT_LOGGED_IN, 0, 0, 0, link);
        }
        break;
    case Tag::kLogout:
        if (result == ACK_LOGOUT_REFUSED) {
            Raise(CLT_LOGOUT_REFUSED, 0, 0, 0, link);
            LogoutAnswered(link, 2);
        } else if (result == ACK_OK) {
            int l = TakeLink();
            if (l != -1) zUninitTcp_C(l);
            StopKeepAlive();
            Raise(CLT_LOGGED_OUT, 0, 0, 0, link);
            LogoutAnswered(link, 1);
        }
        break;
    case Tag::kNatRequest:
        Raise(CLT_ACK, 0, 0, intptr_t(result), link);
        break;
    default:
        break;
    }
}

void LinkClient::ClientReceiver(int link, const uint8_t* data, size_t length) {
    PacketView v;
    if (ParsePacket(data, length, v) != DecodeError::None) return;
    const size_t body = v.received;
    switch (v.hdr.Command) {
    case CMD_ACK: OnAck(link, v); break;
    case CMD_KEEPALIVE: {
        if (body < sizeof(TablePacket)) break;
        TablePacket t;
        std::memcpy(&t, v.body, sizeof t);
        size_t off = sizeof t;
        for (unsigned i = 0; i < t.count; ++i) {
            if (body - off < sizeof(CarStatusRecord)) break;
            const uint8_t* rec = v.body + off;
            const size_t n = sizeof(CarStatusRecord) + rec[offsetof(CarStatusRecord, eventCount)];
            if (body - off < n) break;  // cut short: read no further
            cars_.AddCarIfAbsent(link, rec, n, platform::GetTickCount());
            Raise(CLT_CAR_STATUS, 1, reinterpret_cast<intptr_t>(rec), intptr_t(n), link);
            off += n;
        }
        break;
    }
    case CMD_GROUP_LIST: {
        if (body == 0) {
            Raise(CLT_GROUP_RECORD, 0, 0, 0, link);
            break;
        }
        if (body < sizeof(TablePacket)) break;
        TablePacket t;
        std::memcpy(&t, v.body, sizeof t);
        size_t off = sizeof t;
        for (unsigned i = 0; i < t.count && body - off >= sizeof(CarStatusRecord); ++i) {
            Raise(CLT_GROUP_RECORD, 0, reinterpret_cast<intptr_t>(v.body + off), sizeof(CarStatusRecord), link);
            off += sizeof(CarStatusRecord);
        }
        break;
    }
    case CMD_STATUS_PUSH: {
        if (body < sizeof(CarStatusRecord)) break;
        const size_t n = sizeof(CarStatusRecord) + v.body[offsetof(CarStatusRecord, eventCount)];
        if (n > body) break;
        Raise(CLT_STATUS_PUSH, 1, reinterpret_cast<intptr_t>(v.body), intptr_t(n), link);
        break;
    }
    case CMD_GEOFENCE_EVENT:
        if (body > 0) Raise(CLT_GEOFENCE_EVENT, 1, reinterpret_cast<intptr_t>(data), intptr_t(length), link);
        break;
    case CMD_NAT_PORT: {
        NatShortBody b;
        if (ReadBody(v, b) != DecodeError::None) break;  // the no-target answer carries no port
        {
            std::lock_guard<std::mutex> g(answerMu_);
            AnswerPort = b.port;
        }
        answerCv_.notify_all();
        break;
    }
    case CMD_NAT_READY: {
        if (body < 6) break;
        uint16_t port;
        std::memcpy(&port, v.body + 4, 2);
        Raise(CLT_NAT_READY, 0, 0, port, link);
        break;
    }
    case CMD_BYPASS_REQ:
    case CMD_NAT_ASSIGN: {
        if (length < sizeof(nPacket)) break;
        {
            std::lock_guard<std::mutex> g(answerMu_);
            std::memcpy(&BypassPacket, data, sizeof BypassPacket);
            AnswerMethod = BypassPacket.body.role;
            AnswerPort = BypassPacket.body.port;
        }
        answerCv_.notify_all();
        break;
    }
    default:
        break;
    }
}

// ---- bypass through the server --------------------------------------------------------------

std::optional<CarInfo> LinkClient::FindCar(const char* carId, bool serverNodes) {
    if (!carId) return std::nullopt;
    CarIdKey key = CarIdKey::FromField(carId, sizeof(CarInfo::carId));
    std::optional<DvrNode> n =
        serverNodes ? LinkObject::Instance().Nodes().FindNodeByCarId(key) : cars_.FindNodeByCarId(key);
    if (!n && !serverNodes && Link() == -1) n = LinkObject::Instance().Nodes().FindNodeByCarId(key);
    if (!n) return std::nullopt;
    CarInfo c;
    std::memcpy(&c, n->status.data(), sizeof c);
    return c;
}

nPacket LinkClient::Registration(uint8_t* mode) {
    nPacket reg;
    {
        std::lock_guard<std::mutex> g(answerMu_);
        reg = BypassPacket;
    }
    reg.hdr.Command = CMD_BYPASS;
    reg.hdr.BodyLength = sizeof(NatShortBody);
    reg.body.role = 1;
    if (mode) reg.body.mode = *mode;
    return reg;
}

int LinkClient::NatConnect(const uint8_t*, const char* carId, uint8_t mode, TcpEventProc proc, int* linkKind,
                           int* transportError, int* errorCode, const NetPlayParam& param) {
    int dummyErr = 0, dummyCode = 0, dummyKind = 0;
    if (!transportError) transportError = &dummyErr;
    if (!errorCode) errorCode = &dummyCode;
    if (!linkKind) linkKind = &dummyKind;
    *errorCode = NAT_OK;
    *transportError = 0;
    {
        std::lock_guard<std::mutex> g(answerMu_);
        AnswerPort = 0;
        AnswerMethod = -1;
    }
    std::optional<CarInfo> car = FindCar(carId, false);
    if (!car) {
        *errorCode = NAT_NO_CAR;
        return -1;
    }
    const int link = Link();
    pckNatReq req{};
    req.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
    sockaddr_in local{};
    if (link != -1 && zGetSockName(link, &local) == 0) req.body.ip = local.sin_addr.s_addr;
    req.body.mode = mode;
    req.body.target = *car;
    if (!SendC(link, req, transportError)) {
        Raise(CLT_SEND_FAILED, 0, 0, 0, link);
        *errorCode = NAT_REQUEST_NOT_SENT;
        return -1;
    }
    int method;
    {
        std::unique_lock<std::mutex> g(answerMu_);
        if (!answerCv_.wait_for(g, kAnswerWait, [&] { return AnswerPort != 0; })) {
            *errorCode = NAT_NO_ANSWER;
            return -1;
        }
        method = AnswerMethod;
    }
    *linkKind = method + 1;
    if (method != 1 || !proc) return -1;

    int conn = zInitTcp_C(Host().c_str(), kRelayPort, proc, transportError);
    if (conn < 0) {
        Raise(CLT_BYPASS_OPEN_FAILED, 0, 0, 0, 0);
        *errorCode = NAT_RELAY_CONNECT_FAILED;
        return -1;
    }
    nPacket reg = Registration(&mode);
    auto fail = [&] {
        zUninitTcp_C(conn);  // of no use to the caller any more
        Raise(CLT_SEND_FAILED, 0, 0, 0, 0);
        *errorCode = NAT_REGISTRATION_NOT_SENT;
        return -1;
    };
    if (!SendC(conn, reg, transportError)) return fail();
    if (mode != 0) return conn;

    // The marked live request, which the relay turns into the DVR's stream
    // request.
    struct {
        PacketHeader hdr;
        StreamRequestBody body;
    } live{};
    static_assert(sizeof live == 76);
    live.hdr = reg.hdr;
    live.hdr.BodyLength = sizeof(StreamRequestBody);
    std::memcpy(live.body.marker, "client", 7);
    std::memcpy(live.body.address, &reg.body.ip, 4);
    live.body.channelMask = param.ChannelMask;
    live.body.options = (uint32_t(param.VideoMode) & 3u) | ((uint32_t(param.AudioMode) & 7u) << 2) |
                        (uint32_t(param.LogFlag & 1u) << 5) | (uint32_t(param.SecondFlag & 1u) << 6);
    live.body.stream = param.Stream;
    live.body.frameRate = param.FrameRate;
    if (!SendC(conn, live, transportError)) return fail();
    return conn;
}

bool LinkClient::ByPass(int* connection, TcpEventProc proc) {
    int error = 0;
    int conn = proc ? zInitTcp_C(Host().c_str(), kRelayPort, proc, &error) : -1;
    if (connection) *connection = conn;
    if (conn < 0) {
        Raise(CLT_BYPASS_OPEN_FAILED, 0, 0, 0, 0);
        return false;
    }
    nPacket reg = Registration(nullptr);
    if (!SendC(conn, reg)) {
        Raise(CLT_SEND_FAILED, 0, 0, 0, 0);
        return false;
    }
    return true;
}

bool LinkClient::ByPassReq(const char* carId) {
    std::optional<CarInfo> car = FindCar(carId, false);
    if (!car) return false;
    const int link = Link();
    pckNatReq req{};
    req.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
    req.body.target = *car;
    if (!SendC(link, req)) {
        Raise(CLT_SEND_FAILED, 0, 0, 0, link);
        return false;
    }
    return true;
}

bool LinkClient::NatReady() {
    const int link = Link();
    nPacket p{};
    p.hdr = MakeHeader(0, CMD_NAT_READY, sizeof(NatShortBody));
    if (!SendC(link, p)) {
        Raise(CLT_SEND_FAILED, 0, 0, 0, link);
        return false;
    }
    return true;
}

bool LinkClient::RconnectReq(int viaServer, const char* carId, uint16_t port, uint8_t kind) {
    if (viaServer == 0) {
        // The program runs the server: order the logged-in DVR directly.
        if (!carId) return false;
        std::optional<DvrNode> node = LinkObject::Instance().Nodes().FindNodeByCarId(
            CarIdKey::FromField(carId, sizeof(CarInfo::carId)));
        if (!node) return false;
        nPacket order{};
        order.hdr = MakeHeader(0, CMD_R_CONNECT, sizeof(NatShortBody));
        order.body.port = port;
        order.body.mode = kind;
        int error = 0;
        return zSend_S(node->socket, reinterpret_cast<const char*>(&order), int(sizeof order), &error) >= 0;
    }
    std::optional<CarInfo> car = FindCar(carId, false);
    if (!car) return false;
    const int link = Link();
    pckNatReq req{};
    req.hdr = MakeHeader(Tag::kNatRequest, CMD_R_CONNECT, sizeof(NatReqBody));
    req.body.port = port;
    req.body.mode = kind;
    req.body.target = *car;
    if (!SendC(link, req)) {
        Raise(CLT_SEND_FAILED, 0, 0, 0, link);
        return false;
    }
    return true;
}

// Runs f with the client; failed when it throws or the client is gone.
template <class F, class R>
R WithClient(F&& f, R failed) {
    try {
        LinkClient* c = LinkClient::Instance();
        return c ? f(*c) : failed;
    } catch (...) {
        return failed;
    }
}

}  // namespace
}  // namespace halcyra

using halcyra::LinkClient;

extern "C" {

bool zLogin(const char* host, int port, const char* user, const char* password, ClientEventProc proc) {
    return halcyra::WithClient([&](LinkClient& c) { return c.Login(host, port, user, password, proc); }, false);
}

bool zLogout(void) {
    return halcyra::WithClient([](LinkClient& c) { return c.Logout(); }, false);
}

int zNatConnect(const uint8_t* mac, const char* carId, uint8_t mode, TcpEventProc proc, int* linkKind,
                int* transportError, int* errorCode, NetPlayParam param) {
    return halcyra::WithClient(
        [&](LinkClient& c) {
            return c.NatConnect(mac, carId, mode, proc, linkKind, transportError, errorCode, param);
        },
        -1);
}

bool zNatReady(void) {
    return halcyra::WithClient([](LinkClient& c) { return c.NatReady(); }, false);
}

bool zByPass(int* connection, TcpEventProc proc) {
    return halcyra::WithClient([&](LinkClient& c) { return c.ByPass(connection, proc); }, false);
}

bool zByPassReq(const uint8_t*, const char* carId) {
    return halcyra::WithClient([&](LinkClient& c) { return c.ByPassReq(carId); }, false);
}

bool zRconnectReq(int viaServer, const uint8_t*, const char* carId, uint16_t port, uint8_t kind) {
    return halcyra::WithClient([&](LinkClient& c) { return c.RconnectReq(viaServer, carId, port, kind); },
                               false);
}

}  // extern "C"
