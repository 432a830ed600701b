// qp_relay_sim: the two ends of a bypass relay on loopback.
//   dvr:    a DVR that logs in, reports its status, follows the server's
//           bypass orders (connects to the relay port and registers) and
//           streams GOPs when the relayed live request arrives;
//   viewer: a PC client that logs in, asks for a bypass to a car, registers
//           as a viewer with the relay it was given, sends the live request
//           and counts the stream data it receives.
#include "tools/sim/clip_sim.h"
#include "tools/sim/client_sims.h"
#include "tools/sim/relay_sims.h"
#include "tools/sim/sim_args.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace qpsim;
using namespace linkproto;

namespace {

const char kUsage[] =
    "qp_relay_sim dvr    --car ID --account A [--password P | env QP_SIM_PASSWORD] [--host 127.0.0.1]\n"
    "                    [--port 1200] [--clip FILE.dvr | --gop-bytes n] [--interval ms] [--gops n]\n"
    "                    [--block] [--seconds s] [--link-flags n] [--upload-dir DIR]\n"
    "qp_relay_sim viewer --car ID --user U [--password P | env QP_SIM_PASSWORD] [--host 127.0.0.1]\n"
    "                    [--port 1200] [--mode 0-3] [--seconds s]\n"
    "dvr: streams the GOPs of FILE.dvr (or patterned GOPs of --gop-bytes, 65536 by default) every\n"
    "--interval ms (1000) on each live request from the relay, --gops in all (0: no limit);\n"
    "--block marks them for the relay's blocking send. Runs --seconds (60), then logs out.\n"
    "Its status reports carry the number of its open relay links as the connection byte (0 while\n"
    "nobody watches) and the link-state byte --link-flags (0x11 by default: reachable only through\n"
    "the relay, so a client-mode program's live play goes through it). It takes talkback on its\n"
    "talkback port, as a DVR does (and file uploads, kept in --upload-dir, the working folder by\n"
    "default), also over the relay when the server orders it there.\n"
    "viewer: one bypass request, registration and live request; counts GOPs for --seconds (10).\n";

// Calls everySecond after each full second of sleep, with s counting from 1; 0 seconds means no
// call. The callback's own time comes on top, and the wait does not end early when a link closes,
// so callers test for that themselves.
void Wait(uint64_t seconds, const std::function<void(uint64_t)>& everySecond) {
    for (uint64_t s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        everySecond(s);
    }
}

// Plays the DVR: options, GOP source, login, talkback, then a report loop for --seconds. The
// streaming itself runs inside RelayDvrSim as orders and requests arrive; this function only shows
// its progress. Returns 2 for bad options, 1 for a clip without GOPs, a login not accepted or a
// login link found closed at the end.
int RunDvr(Args& a) {
    DvrConfig c;
    c.host = a.Str("host", "127.0.0.1");
    c.port = uint16_t(a.Num("port", kLoginPort, 65535));
    c.carId = a.Str("car", c.carId);
    c.account = a.Str("account");
    c.password = a.Password();
    c.linkFlags = uint8_t(a.Num("link-flags", 0x11, 0xFF));
    c.uploadDir = a.Str("upload-dir");
    RelayDvrOptions o;
    o.intervalMs = uint32_t(a.Num("interval", 1000, 3600000));
    o.maxGops = uint32_t(a.Num("gops", 0, 100000000));
    o.streamFlags = a.Has("block") ? 0x200 : 0;
    const size_t gopBytes = size_t(a.Num("gop-bytes", 65536, 32u * 1024 * 1024));
    const uint64_t seconds = a.Num("seconds", 60, 86400);
    if (!a.Bad().empty()) {
        std::fprintf(stderr, "qp_relay_sim: bad argument %s\n", a.Bad().c_str());
        return 2;
    }
    if (!IsLoopbackHost(c.host)) {
        std::fprintf(stderr, "qp_relay_sim: only loopback hosts are allowed\n");
        return 2;
    }
    if (a.Has("clip")) {
        o.gops = ReadDvrGops(a.Str("clip"));
        if (o.gops.empty()) {
            std::fprintf(stderr, "qp_relay_sim: no GOPs in %s\n", a.Str("clip").c_str());
            return 1;
        }
    } else {
        // Without --clip there is one made-up GOP, which is sent again and again. Byte i is i * 7
        // modulo 256, so it runs 0, 7, 14 and byte 37 is 259 - 256 = 3. The pattern repeats after
        // 256 bytes.
        std::vector<uint8_t> g(gopBytes);
        for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(i * 7);
        o.gops.push_back(std::move(g));
    }

    RelayDvrSim dvr(c, o);
    uint32_t r = dvr.Login();
    std::printf("login: 0x%08X\n", r);
    if (r != ACK_OK) return 1;
    // A DVR takes the operator's voice while its video goes through the relay.
    if (!dvr.StartTalkback())
        std::fprintf(stderr,
                     "qp_relay_sim: the talkback port cannot be opened (another simulator on this "
                     "machine has it?): this DVR takes no talkback\n");
    dvr.SendStatus();
    // Orders() returns the whole list each time and the list only grows, so this index makes each
    // order appear once.
    size_t ordersSeen = 0;
    Wait(seconds, [&](uint64_t s) {
        auto orders = dvr.Orders();
        for (; ordersSeen < orders.size(); ++ordersSeen)
            std::printf("bypass order: relay %d, mode %d\n", orders[ordersSeen].first, orders[ordersSeen].second);
        // Together with the report sent before the wait, 60 seconds give 1 + 12 reports.
        if (s % 5 == 0) dvr.SendStatus();
        // The shared pointer keeps this link alive while it is printed, even if a new order
        // replaces it meanwhile.
        if (auto st = dvr.Stream())
            std::printf("%llus: relay link %s, %u GOPs sent\n", (unsigned long long)s,
                        st->Connected() ? "open" : "closed", st->GopsSent());
        std::fflush(stdout);
    });
    if (!dvr.Connected()) {
        std::printf("the server closed the login link\n");
        return 1;
    }
    std::printf("logout: 0x%08X\n", dvr.Logout());
    return 0;
}

// Plays the viewer over two links: pc stays logged in to the server and asks for the relay, v goes
// to the relay port named in the answer. The order is fixed, since the index and port for the
// registration come from that answer. Returns 0 only if Gops() holds at least one GOP at the end.
int RunViewer(Args& a) {
    const std::string host = a.Str("host", "127.0.0.1");
    const uint16_t port = uint16_t(a.Num("port", kLoginPort, 65535));
    const std::string car = a.Str("car");
    const std::string user = a.Str("user");
    const std::string password = a.Password();
    const uint8_t mode = uint8_t(a.Num("mode", 0, 3));
    const uint64_t seconds = a.Num("seconds", 10, 86400);
    if (!a.Bad().empty() || car.empty()) {
        std::fprintf(stderr, "qp_relay_sim: bad argument %s\n", car.empty() ? "(no --car)" : a.Bad().c_str());
        return 2;
    }
    if (!IsLoopbackHost(host)) {
        std::fprintf(stderr, "qp_relay_sim: only loopback hosts are allowed\n");
        return 2;
    }

    PcClientSim pc(host, port);
    uint32_t r = pc.Login(user, password);
    std::printf("login: 0x%08X\n", r);
    if (r != ACK_OK) return 1;

    // Taken before the bypass request, so the printed delay covers relay assignment, registration
    // and live request as well as the first GOP's own way.
    const auto t0 = std::chrono::steady_clock::now();
    pckNatReq req{};
    req.hdr = MakeHeader(Tag::kNatRequest, CMD_BYPASS_REQ, sizeof(NatReqBody));
    req.body.ip = htonl(INADDR_LOOPBACK);
    req.body.mode = mode;
    SetText(req.body.target.carId, car);
    std::vector<uint8_t> answer;
    // A failed send leaves answer empty and ends in the same message as a timeout.
    if (pc.SendRecord(req)) answer = pc.WaitCommand(CMD_BYPASS_REQ, std::chrono::seconds(5));
    nPacket p{};
    // The exact size is required because the bytes are copied straight into p.
    if (answer.size() != sizeof p) {
        std::printf("bypass: no answer (car not logged in, not in the group, or no relay free)\n");
        return 1;
    }
    std::memcpy(&p, answer.data(), sizeof p);
    std::printf("bypass: relay %u on port %u (answer mode byte %u)\n", p.body.index, p.body.port, p.body.mode);

    ViewerSim v;
    if (!v.Open(host, p.body.port) || !v.Register(p.body.index, mode)) {
        std::printf("relay: cannot connect or register\n");
        return 1;
    }
    // Only mode 0 sends a live request; the other modes stop at the registration and then just
    // count what arrives.
    if (mode == 0 && !v.SendLiveRequest()) {
        std::printf("relay: live request not sent\n");
        return 1;
    }
    // This wait of up to 10 seconds comes before the --seconds period. A timeout prints nothing,
    // and the counting goes on.
    if (v.WaitGops(1, std::chrono::seconds(10)))
        std::printf("first GOP after %.1f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    Wait(seconds, [&](uint64_t s) {
        std::printf("%llus: %zu GOPs%s\n", (unsigned long long)s, v.GopCount(), v.Connected() ? "" : ", link closed");
        std::fflush(stdout);
    });
    uint64_t bytes = 0;
    size_t retagged = 0;
    auto gops = v.Gops();
    for (auto& g : gops) {
        bytes += g.packet.size();
        retagged += g.tag == Tag::kRelayedStream;
    }
    // Bits over --seconds: 1250000 bytes in 10 s are 10 Mbit / 10 = 1.00 Mbit/s. For 0 seconds the
    // divisor is 1. Headers count too, since ViewerSim stores whole packets.
    std::printf("received %zu GOPs (%zu with tag 4), %llu bytes, %.2f Mbit/s\n", gops.size(), retagged,
                (unsigned long long)bytes, double(bytes) * 8 / 1e6 / double(seconds ? seconds : 1));
    // The stop goes out on the relay link while the login link is still up; the logout follows.
    if (v.Connected()) v.SendStop();
    std::printf("logout: 0x%08X\n", pc.Logout());
    return gops.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "dvr" && mode != "viewer") {
        std::fputs(kUsage, mode == "--help" ? stdout : stderr);
        return mode == "--help" ? 0 : 2;
    }
    // Shifted by one so that the mode word stands where the program name would be. mode is not
    // empty here, so argc is at least 2.
    Args a(argc - 1, argv + 1);
    if (a.Has("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return mode == "dvr" ? RunDvr(a) : RunViewer(a);
}
