// qp_pc_client_sim: a PC client that logs in, keeps alive and prints the
// car records it hears.
#include "tools/sim/client_sims.h"
#include "tools/sim/sim_args.h"

#include <cstdio>

using namespace qpsim;

int main(int argc, char** argv) {
    Args a(argc, argv);
    if (a.Has("help")) {
        std::puts("qp_pc_client_sim --host 127.0.0.1 --port 1200 --user U [--password P | env QP_SIM_PASSWORD]\n"
                  "                 [--period ms] [--count n] [--logout]");
        return 0;
    }
    std::string host = a.Str("host", "127.0.0.1");
    uint16_t port = uint16_t(a.Num("port", 1200, 65535));
    uint32_t period = uint32_t(a.Num("period", 3000, 3600000));
    uint32_t count = uint32_t(a.Num("count", 3, 100000));
    // Both checks come before the client object exists, so a refused host is not contacted. The
    // exit code is 2, against 1 for a login that was not accepted.
    if (!a.Bad().empty() || !IsLoopbackHost(host)) {
        std::fprintf(stderr, "qp_pc_client_sim: bad argument or a host that is not loopback\n");
        return 2;
    }
    PcClientSim pc(host, port);
    uint32_t r = pc.Login(a.Str("user"), a.Password());
    std::printf("login: 0x%08X\n", r);
    if (r != linkproto::ACK_OK) return 1;
    // Each round sends one keep-alive and waits for its record table. A missing answer is only
    // printed; the loop ends early when the link is down.
    for (uint32_t i = 0; i < count && pc.Connected(); ++i) {
        std::vector<linkproto::StatusEntry> recs;
        if (pc.KeepAlive(recs)) {
            std::printf("keep-alive: %zu record(s)\n", recs.size());
            for (const auto& s : recs)
                std::printf("  %s %s %s speed %u events %zu\n", linkproto::GetText(s.rec.car.carId).c_str(),
                            linkproto::GetText(s.rec.longitude).c_str(), linkproto::GetText(s.rec.latitude).c_str(),
                            s.rec.speed, s.events.size());
        } else {
            std::printf("keep-alive: no answer\n");
        }
        std::fflush(stdout);
        // No pause follows the last round, so 3 rounds at 3000 ms pause for 6 seconds in all, plus
        // the time spent waiting for answers.
        if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(period));
    }
    // OnPacket gathers the pushes beside the keep-alive answers during the whole run; only their
    // number is shown.
    std::printf("status pushes: %zu\n", pc.Pushes().size());
    if (a.Has("logout")) std::printf("logout: 0x%08X\n", pc.Logout());
    return 0;
}
