// Fuzz target of the client side of the link: every input is a run of
// packets (see fuzz_env.h Records) that the server sends a logged-in PC
// client. A listener on loopback stands for the server: it accepts the
// client's login, then sends the input's packets on the real link, each in
// the transport's frame, followed by a NAT-ready packet whose port numbers
// the input; the input is done when the client reports that port. Behind
// the client runs the program's own client event handler with its car list
// and event logs. An input that makes the client drop the link is done
// when the link is gone; the next input logs in again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "linklib/halcyra/halcyra.h"
#include "linkproto/protocol.h"
#include "tests/fuzz/targets/app_env.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"
#include "transport/trellan.h"

using namespace linkproto;

namespace {

constexpr size_t kMaxPackets = 24;

uint16_t g_port = 0;
std::atomic<int> g_serverLink{-1};   // the server's end of the client's link
std::atomic<bool> g_loggedIn{false};
std::atomic<bool> g_failed{false};
std::atomic<uint32_t> g_sentinel{0};

int ServerProc(int, int socket, char* data, int length, int event) {
    if (event == TCP_EVT_CLOSED) {
        int expected = socket;
        g_serverLink.compare_exchange_strong(expected, -1);
        return 0;
    }
    PacketView v;
    if (event != TCP_EVT_DATA || ParsePacket(reinterpret_cast<const uint8_t*>(data), size_t(length), v) != DecodeError::None)
        return 0;
    if (v.hdr.Command == CMD_LOGIN && v.hdr.Tag == Tag::kLogin) {
        g_serverLink = socket;
        const AckPacket ack = MakeAck(v.hdr, ACK_OK);
        int err = 0;
        zSend_S(socket, reinterpret_cast<const char*>(&ack), int(sizeof ack), &err);
    }
    return 0;
}

int ClientEvents(int code, intptr_t value, intptr_t record, intptr_t param, intptr_t socket) {
    switch (code) {
    case CLT_LOGGED_IN: g_loggedIn = true; break;
    case CLT_LOGIN_FAILED:
    case CLT_LINK_CLOSED:
    case CLT_LOGGED_OUT:
        g_loggedIn = false;
        g_failed = true;
        break;
    case CLT_NAT_READY: g_sentinel = uint32_t(param); break;
    default: break;
    }
    return OnClientEvent(code, value, record, param, socket);
}

bool Send(const std::vector<uint8_t>& p) {
    const int link = g_serverLink.load();
    int err = 0;
    return link >= 0 && zSend_S_Block(link, reinterpret_cast<const char*>(p.data()), int(p.size()), &err) >= 0;
}

void LogIn() {
    g_failed = false;
    if (!zLogin("127.0.0.1", g_port, fuzzapp::kAccount, fuzzapp::kPassword, ClientEvents) ||
        !qpwin::PumpUntil([] { return g_loggedIn.load() && g_serverLink.load() >= 0; }, 15000)) {
        std::fprintf(stderr, "the client did not log in\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzapp::Start(1);
    const int listener = zInitTcp_S(0, ServerProc);
    sockaddr_in a{};
    if (listener < 0 || zGetSockName(listener, &a) != 0) {
        std::fprintf(stderr, "no loopback listener for the server\n");
        std::abort();
    }
    g_port = ntohs(a.sin_port);
    LogIn();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_loggedIn.load()) {
        // The previous input ended the session: wait until both ends let
        // the link go, then log in again.
        qpwin::PumpUntil([] { return g_serverLink.load() < 0; }, 15000);
        LogIn();
    }
    static uint32_t sequence = 0;
    sequence = sequence % 0xFFFF + 1;
    fuzzenv::Reader in(data, size);
    for (const auto& p : in.Records(kMaxPackets))
        if (!p.empty() && !Send(p)) break;
    nPacket ready{};
    ready.hdr = MakeHeader(0, CMD_NAT_READY, sizeof(NatShortBody));
    ready.body.port = uint16_t(sequence);
    const std::vector<uint8_t> sentinel(reinterpret_cast<const uint8_t*>(&ready),
                                        reinterpret_cast<const uint8_t*>(&ready) + sizeof ready);
    Send(sentinel);
    if (!qpwin::PumpUntil([] { return g_sentinel.load() == sequence || g_failed.load(); }, 15000)) {
        std::fprintf(stderr, "the client handled no packet for 15 s\n");
        std::abort();
    }
    return 0;
}
