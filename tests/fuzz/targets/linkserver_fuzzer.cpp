// Fuzz target of the server side of the link: every input is a run of
// packets (see fuzz_env.h Records), each behind one byte choosing the link
// it arrives on: the login, client, phone and relay ports (two links on the
// relay port, for a DVR stream and a viewer) and the clip server's port.
// The server runs as the program runs it, with the program's own server
// event handler and car list behind it, in a network namespace of the
// fuzzer's own. The links are real loopback links made once; each packet is
// handed to the callback of its port as the transport hands one over, so
// the handlers see real peers and local ports. After each input the links
// that were used are closed for real, so the server forgets them, and made
// again.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "linklib/halcyra/clip_server.h"
#include "linklib/halcyra/halcyra.h"
#include "linklib/halcyra/link_object.h"
#include "tests/fuzz/targets/app_env.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"
#include "transport/trellan.h"

namespace {

constexpr size_t kMaxPackets = 24;

struct Link {
    uint16_t port;
    int client = -1;
    int server = -1;
    bool used = false;
};
std::vector<Link>* g_links = nullptr;

int ClientProc(int, int, char*, int, int) { return 0; }

uint16_t LocalPort(int h) {
    sockaddr_in a{};
    return zGetSockName(h, &a) == 0 ? ntohs(a.sin_port) : 0;
}
uint16_t PeerPort(int h) {
    sockaddr_in a{};
    return zGetPeerName(h, &a) == 0 ? ntohs(a.sin_port) : 0;
}

// Connects a client and finds the server's handle of the same link.
bool Connect(Link& l) {
    int err = 0;
    l.client = zInitTcp_C("127.0.0.1", l.port, ClientProc, &err);
    l.server = -1;
    if (l.client < 0) return false;
    const uint16_t mine = LocalPort(l.client);
    return qpwin::PumpUntil(
        [&] {
            for (int h = l.client > 64 ? l.client - 64 : 0; h < l.client + 256; ++h)
                if (h != l.client && PeerPort(h) == mine && LocalPort(h) == l.port) {
                    l.server = h;
                    return true;
                }
            return false;
        },
        15000);
}

void Reconnect(Link& l) {
    const int old = l.server;
    zUninitTcp_C(l.client);
    // The server learns of the close on its own thread; wait until it let
    // the link go.
    if (old >= 0 && !qpwin::PumpUntil([&] { return LocalPort(old) == 0; }, 15000)) {
        std::fprintf(stderr, "the server kept a closed link\n");
        std::abort();
    }
    if (!Connect(l)) {
        std::fprintf(stderr, "cannot link to port %u again\n", l.port);
        std::abort();
    }
    l.used = false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!fuzzenv::PrivateNetwork())
        std::fprintf(stderr, "no network namespace of its own: the server ports may be taken\n");
    fuzzapp::Start(0);
    if (!zInitServer(OnServerEvent)) {
        std::fprintf(stderr, "the server cannot listen on its ports\n");
        std::abort();
    }
    const std::string clips = fuzzenv::ScratchDir() + "/clips";
    if (!zSetVideoProc(clips.c_str())) {
        std::fprintf(stderr, "the clip server cannot start\n");
        std::abort();
    }
    g_links = new std::vector<Link>{{1200}, {1201}, {1202}, {1203}, {1203}, {1204}, {linkproto::kClipPort}};
    for (Link& l : *g_links)
        if (!Connect(l)) {
            std::fprintf(stderr, "cannot link to port %u\n", l.port);
            std::abort();
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::Reader in(data, size);
    for (const auto& rec : in.Records(kMaxPackets)) {
        if (rec.empty()) continue;
        Link& l = (*g_links)[rec[0] % g_links->size()];
        l.used = true;
        // The transport's writable copy of the packet.
        std::vector<char> packet(rec.begin() + 1, rec.end());
        if (packet.empty()) continue;
        if (l.port == linkproto::kClipPort)
            halcyra::ClipServer::ClipTcpProc(TCP_SIDE_ACCEPTED, l.server, packet.data(), int(packet.size()), TCP_EVT_DATA);
        else
            halcyra::LinkObject::LinkTcpProc(TCP_SIDE_ACCEPTED, l.server, packet.data(), int(packet.size()), TCP_EVT_DATA);
        fuzzapp::Pump();
    }
    for (Link& l : *g_links)
        if (l.used) Reconnect(l);
    return 0;
}
