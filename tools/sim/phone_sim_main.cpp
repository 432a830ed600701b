// qp_phone_sim: a phone application that logs in with a push registration.
#include "tools/sim/client_sims.h"
#include "tools/sim/sim_args.h"

#include <cstdio>

using namespace qpsim;

int main(int argc, char** argv) {
    Args a(argc, argv);
    if (a.Has("help")) {
        std::puts("qp_phone_sim --host 127.0.0.1 --port 1200 --account A [--password P | env QP_SIM_PASSWORD]\n"
                  "             [--token T] [--os 1|2] [--mask m] [--stay ms] [--logout]");
        return 0;
    }
    std::string host = a.Str("host", "127.0.0.1");
    uint16_t port = uint16_t(a.Num("port", 1200, 65535));
    PhoneSim::Registration reg;
    reg.token = a.Str("token");
    reg.osType = uint8_t(a.Num("os", 2, 2));
    // The default 0x7FF sets the lowest 11 bits of the mask.
    reg.eventMask = uint32_t(a.Num("mask", 0x7FF, 0xFFFFFFFF));
    uint32_t stay = uint32_t(a.Num("stay", 0, 600000));
    if (!a.Bad().empty() || !IsLoopbackHost(host)) {
        std::fprintf(stderr, "qp_phone_sim: bad argument or a host that is not loopback\n");
        return 2;
    }
    PhoneSim phone(host, port);
    uint32_t r = phone.Login(a.Str("account"), a.Password(), reg);
    std::printf("login: 0x%08X\n", r);
    if (r != linkproto::ACK_OK) return 1;
    // The link stays open for --stay ms after an accepted login, so that packets from the server
    // can still arrive; with the default 0 the program goes straight on.
    std::this_thread::sleep_for(std::chrono::milliseconds(stay));
    // Sent only on demand, so a run can also end without telling the server.
    if (a.Has("logout")) std::printf("logout: 0x%08X\n", phone.Logout());
    return 0;
}
