// qp_dvr_sim: a DVR that logs in to a server on loopback and reports its
// status at a chosen rate.
#include "tools/sim/clip_sim.h"
#include "tools/sim/dvr_sim.h"
#include "tools/sim/sim_args.h"
#include "tools/sim/stream_dvr.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>

#ifdef QPSIM_WITH_SONVARI
#include "talkback/dvr_receiver.h"
#endif

using namespace qpsim;

namespace {

// "dddmm.mmmmE" moved by `minutes` (east positive); the hemisphere letter is kept.
std::string MovedLongitude(const std::string& lon, double minutes) {
    // Splits dddmm.mmmm into degrees and minutes, adds the move to the minutes and carries whole
    // degrees. 12159.9950E moved by 0.01 gives 121 degrees and 60.0050 minutes, so one carry makes
    // it 12200.0050E. Text shorter than two characters has no number before the hemisphere letter
    // and comes back unchanged.
    if (lon.size() < 2) return lon;
    const char hemi = lon.back();
    double v = std::atof(lon.substr(0, lon.size() - 1).c_str());
    const int deg = int(v / 100);
    // West longitudes count away from the zero meridian, so a move to the east lowers them:
    // 12130.0000W moved by 0.01 becomes 12129.9900W.
    double min = v - deg * 100 + (hemi == 'W' ? -minutes : minutes);
    int d = deg;
    while (min >= 60) min -= 60, ++d;
    while (min < 0) min += 60, --d;
    char buf[32];
    // Minutes are padded to seven characters, point included: 5 minutes print as 05.0000, which
    // keeps the 11-character form that IsPositionText demands.
    std::snprintf(buf, sizeof buf, "%03d%07.4f%c", d, min, hemi);
    return buf;
}

// A position text of the DVR's form: degrees (3 digits for a longitude, 2
// for a latitude), whole minutes, 4 decimals of a minute and the hemisphere.
bool IsPositionText(const std::string& text, bool longitude) {
    // The length is settled before any character is indexed: 3 + 2 + 1 + 4 + 1 = 11 characters for
    // 12130.0000E, 10 for 2503.0000N. The loop then takes digits everywhere but at deg + 2, where
    // the point belongs.
    const size_t deg = longitude ? 3 : 2;
    if (text.size() != deg + 8) return false;
    for (size_t i = 0; i < deg + 7; ++i)
        if (i != deg + 2 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    const char hemi = text.back();
    // The tens digit of the minutes may be 5 at most, which keeps the minutes below 60. atoi sees
    // digits only, since the loop has already turned away anything else.
    return text[deg + 2] == '.' && text[deg] <= '5' && std::atoi(text.substr(0, deg).c_str()) <= (longitude ? 180 : 90) &&
           (longitude ? (hemi == 'E' || hemi == 'W') : (hemi == 'N' || hemi == 'S'));
}

}  // namespace

// Runs in fixed stages: read and check the options, open the stream side, log in, report, then
// print totals, upload the clip and log out. Exit code 2 stands for options or a recording that
// cannot be used, 1 for a port, login or talkback that failed, 0 for a finished run, even if the
// link closed before all reports were sent.
int main(int argc, char** argv) {
    Args a(argc, argv);
    if (a.Has("help")) {
        std::puts("qp_dvr_sim --host 127.0.0.1 --port 1200 --car ID --account A [--password P | env QP_SIM_PASSWORD]\n"
                  "           [--mac 02:51:50:xx:xx:xx]  (default: derived from the car id)\n"
                  "           [--interval ms] [--count n] [--lon dddmm.mmmmE] [--lat ddmm.mmmmN] [--speed n]\n"
                  "           [--drive]  (each report moves the car 0.01' further east)\n"
                  "           [--verbose]  (a line per status report; else a line when reporting starts and ends)\n"
                  "           [--events flags] [--alarm word] [--status word] [--channels n] [--logout]\n"
                  "           [--upload-dir DIR [--reach-again n]]  (take talkback and uploads)\n"
                  "           [--outputs n]  (n switchable outputs for Remote IO Control, default 0)\n"
                  "           [--clip FILE.dvr]  (upload the GOPs of FILE.dvr as an event clip on port 2210)\n"
                  "           [--history FILE.dvr [--stream-port 2200]]  (serve the pair's index and GOPs to\n"
                  "            the player's history requests, and its GOPs to live requests)");
        return 0;
    }
    DvrConfig c;
    c.host = a.Str("host", "127.0.0.1");
    c.port = uint16_t(a.Num("port", 1200, 65535));
    c.carId = a.Str("car", c.carId);
    // A server counts cars by MAC: each simulated car gets its own.
    MacFromCarId(c.carId, c.mac);
    // A given MAC replaces the derived one, so this must come after MacFromCarId.
    if (a.Has("mac") && !ParseMac(a.Str("mac"), c.mac)) {
        std::fprintf(stderr, "qp_dvr_sim: bad --mac %s (want six hex pairs such as 02:51:50:00:00:01)\n",
                     a.Str("mac").c_str());
        return 2;
    }
    c.account = a.Str("account");
    c.password = a.Password();
    c.longitude = a.Str("lon", c.longitude);
    c.latitude = a.Str("lat", c.latitude);
    // Checked before the DVR exists because MovedLongitude later takes the longitude apart without
    // testing its form.
    if (!IsPositionText(c.longitude, true) || !IsPositionText(c.latitude, false)) {
        std::fprintf(stderr, "qp_dvr_sim: bad position --lon %s --lat %s (want dddmm.mmmmE or W and ddmm.mmmmN or S, "
                     "such as --lon 12130.0000E --lat 2503.0000N)\n", c.longitude.c_str(), c.latitude.c_str());
        return 2;
    }
    c.speed = uint16_t(a.Num("speed", 0, 65535));
    c.channels = uint8_t(a.Num("channels", 4, 16));
    c.uploadDir = a.Str("upload-dir");
    c.uploadReachAgain = int(a.Num("reach-again", 0, 100));
    // With 0 outputs deviceInfo keeps the value DvrConfig gave it.
    if (const int outputs = int(a.Num("outputs", 0, 16)); outputs > 0)
        c.deviceInfo = DvrSim::MakeDeviceInfo(c.carId + " IO", outputs);
    uint32_t interval = uint32_t(a.Num("interval", 1000, 3600000));
    uint32_t count = uint32_t(a.Num("count", 10, 100000));
    linkproto::EventBlock ev;
    ev.EventFlags = uint32_t(a.Num("events", 0, 0xFFFFFFFF));
    ev.alarm = uint32_t(a.Num("alarm", 0, 0xFFFFFFFF));
    ev.EventStatusWord = uint32_t(a.Num("status", 0, 0xFFFFFFFF));
    const uint16_t streamPort = uint16_t(a.Num("stream-port", linkproto::kDvrStreamPort, 65535));
    // Asked once, after the last numeric option has been read, so that a bad argument stops the
    // run before a port is opened or a login tried.
    if (!a.Bad().empty()) {
        std::fprintf(stderr, "qp_dvr_sim: bad argument %s\n", a.Bad().c_str());
        return 2;
    }
    if (!IsLoopbackHost(c.host)) {
        std::fprintf(stderr, "qp_dvr_sim: only loopback hosts are allowed\n");
        return 2;
    }
    // The stream side: the recording pair for history and live requests.
    std::unique_ptr<StreamDvr> stream;
    if (a.Has("history")) {
        stream = std::make_unique<StreamDvr>();
        const std::string pair = a.Str("history");
        if (!stream->LoadRecording(pair)) {
            std::fprintf(stderr, "qp_dvr_sim: no GOPs in %s\n", pair.c_str());
            return 2;
        }
        if (stream->Listen(streamPort) == 0) {
            std::fprintf(stderr, "qp_dvr_sim: the stream port %u cannot be opened\n", unsigned(streamPort));
            return 1;
        }
        std::printf("history: %d entries of %s on port %u\n", stream->indexEntries, pair.c_str(),
                    unsigned(stream->Port()));
    }
    // Must stay declared after stream: locals are destroyed in reverse order, so dvr goes first,
    // while the stream object its callbacks capture by reference still exists.
    DvrSim dvr(c);
    // Its reports say how many players its stream side serves (0: idle).
    if (stream) dvr.SetLinkCounter([&stream] { return stream->Links(); });
    if (stream)
        dvr.SetStreamConnectBack([&stream](const std::string&, uint16_t port, uint8_t kind) {
            // The connection is tried while printf's arguments are evaluated, so the line comes
            // out after the attempt. The flush matters when stdout is a pipe or a file, where the
            // C library holds text back in blocks.
            std::printf("connect-back of kind %u to port %u: %s\n", unsigned(kind), unsigned(port),
                        stream->ConnectBack(port) ? "linked" : "failed");
            std::fflush(stdout);
        });
    std::printf("car %s, MAC %02X:%02X:%02X:%02X:%02X:%02X\n", c.carId.c_str(), c.mac[0], c.mac[1], c.mac[2],
                c.mac[3], c.mac[4], c.mac[5]);
    uint32_t r = dvr.Login();
    std::printf("login: 0x%08X", r);
    if (r == linkproto::ACK_OK) std::printf(" (accepted)\n");
    else if (r == linkproto::ACK_LOGIN_REFUSED)
        std::printf(" (refused: the server's daily log says why: unknown account, wrong password, car of "
                    "another group, or the server's table of cars full)\n");
    else if (r == 0) std::printf(" (no answer from %s:%u)\n", c.host.c_str(), unsigned(c.port));
    else std::printf("\n");
    std::fflush(stdout);
    if (r != linkproto::ACK_OK) return 1;
    // Talkback runs only with an upload folder, and only after the server has accepted the login.
    if (!c.uploadDir.empty() && !dvr.StartTalkback()) {
        std::fprintf(stderr, "qp_dvr_sim: the upload folder %s cannot be made or the talkback port opened\n",
                     c.uploadDir.c_str());
        return 1;
    }
    const bool drive = a.Has("drive");
    const bool verbose = a.Has("verbose");
    std::printf("reporting at %s %s every %u ms, %u reports%s\n", c.latitude.c_str(), c.longitude.c_str(),
                unsigned(interval), unsigned(count), verbose ? "" : " (--verbose prints each)");
    std::fflush(stdout);
    uint32_t sent = 0;
    // The link is tested before each report, and the pause is left out after the last one: 10
    // reports at 1000 ms take about 9 seconds.
    for (uint32_t i = 0; i < count && dvr.Connected(); ++i) {
        // The first report shows the starting position. c.longitude keeps the running value, so 10
        // reports make 9 moves and 12130.0000E ends at 12130.0900E.
        if (drive && i > 0) {
            c.longitude = MovedLongitude(c.longitude, 0.01);
            dvr.SetPosition(c.longitude, c.latitude, c.speed);
        }
        dvr.SendStatus(ev);
        ++sent;
        if (verbose) {
            std::printf("status %u sent\n", i + 1);
            std::fflush(stdout);
        }
        if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
    if (sent < count) std::printf("status reports sent: %u of %u (the server closed the link)\n", sent, count);
    else std::printf("status reports sent: %u\n", sent);
    // A negative value stands for no mask, so a mask of 0 is still printed.
    if (dvr.VideoEventMask() >= 0) std::printf("video event mask: 0x%llX\n", (long long)dvr.VideoEventMask());
#ifdef QPSIM_WITH_SONVARI
    // Null-tested because StartTalkback is called only with --upload-dir.
    if (auto* tb = dvr.Talkback()) {
        sonvari::TalkStats t = tb->Talk();
        std::printf("talkback: %u links, %u talks, %llu audio packets, %llu samples at %u Hz x %u, "
                    "%u sequence gaps, %u malformed packets\n",
                    t.links, t.starts, (unsigned long long)t.audioPackets, (unsigned long long)t.samples,
                    t.sampleRate, t.channels, t.sequenceGaps, t.malformed);
        for (auto& u : tb->Uploads())
            std::printf("upload %s: %llu of %llu bytes, %s\n", u.name.c_str(), (unsigned long long)u.received,
                        (unsigned long long)u.size, u.path.empty() ? "not kept" : u.path.c_str());
    }
#endif
    if (a.Has("clip")) {
        auto gops = ReadDvrGops(a.Str("clip"));
        ClipUploadSim clip;
        // The order of the tests matters: without GOPs no connection is tried, and without a
        // connection Upload is not called. Both cases print 0, and neither changes the exit code.
        uint32_t cr = gops.empty() || !clip.Connect(c.host, linkproto::kClipPort) ? 0 : clip.Upload(dvr.Record(), ev, gops);
        std::printf("clip: 0x%08X, %zu GOPs\n", cr, gops.size());
    }
    if (a.Has("logout")) std::printf("logout: 0x%08X\n", dvr.Logout());
    return 0;
}
