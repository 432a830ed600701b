// Fuzz target of the player's network sources: every input is a run of
// packets (see fuzz_env.h Records) that a DVR sends on the live link or on
// the history link, behind one byte that chooses the source and its state.
// The sources make real loopback links to a listener standing for the DVR;
// the packets are then handed to their transport callbacks as the
// transport hands over received packets. The live source keeps its link;
// the history source is opened afresh for each input, either waiting for
// its index or downloading into a recording pair. Besides the sanitizers
// it checks that every GOP the sources queue reads back whole and starts
// with a GOP header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "media/gop_format.h"
#include "player/netsrc/live_net_src.h"
#include "player/netsrc/recorder_net_src.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"
#include "transport/trellan.h"

using namespace netsrc;

namespace {

constexpr size_t kMaxPackets = 32;
const uint8_t kMac[6] = {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

int DvrProc(int, int, char*, int, int) { return 0; }

uint16_t g_dvrPort = 0;
LiveNetSrc* g_live = nullptr;
RecorderNetSrc* g_history = nullptr;

template <class F>
bool WaitUntil(F done) {
    const uint32_t start = platform::GetTickCount();
    while (!done()) {
        if (platform::TicksSince(start) > 15000) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

NetPlayParam Param(bool buffering) {
    NetPlayParam p{};
    std::strcpy(p.DvrAddress, "127.0.0.1");
    p.ChannelCount = 4;
    p.ChannelMask = 0xF;
    p.VideoMode = 1;
    p.AudioMode = 1;
    p.Buffering = buffering ? 1 : 0;
    p.ClientKind = 1;
    p.Stream = 1;
    p.FrameRate = 25;
    return p;
}

void Drain(NetSrcBase& src, int (*read)(NetSrcBase&, uint8_t*, size_t, size_t*)) {
    static std::vector<uint8_t> buffer(1 << 20);
    for (int i = 0; i < 64; ++i) {
        size_t length = 0;
        const int r = read(src, buffer.data(), buffer.size(), &length);
        if (r != 0) break;
        FUZZ_CHECK(length >= player::kGopHeaderSize && length <= buffer.size());
        FUZZ_CHECK(player::ReadLe32(buffer.data()) == player::kGopMagic);
    }
}

int ReadLive(NetSrcBase& s, uint8_t* b, size_t n, size_t* len) { return static_cast<LiveNetSrc&>(s).ReadGop(b, n, len); }
int ReadHistory(NetSrcBase& s, uint8_t* b, size_t n, size_t* len) {
    return static_cast<RecorderNetSrc&>(s).ReadGop(b, n, len);
}

void Deliver(TcpProc proc, int link, const std::vector<uint8_t>& packet) {
    std::vector<char> scratch(packet.begin(), packet.end());  // the transport's writable copy
    proc(TCP_SIDE_CONNECTED, link, scratch.empty() ? nullptr : scratch.data(), int(scratch.size()), TCP_EVT_DATA);
}

void Live(uint8_t mode, const std::vector<std::vector<uint8_t>>& packets) {
    g_live->ClearQueue();
    const int link = g_live->LinkHandle();
    FUZZ_CHECK(link >= 0);
    for (const auto& p : packets) {
        Deliver(&LiveNetSrc::LiveTcpProc, link, p);
        if (mode & 2) Drain(*g_live, ReadLive);
    }
    Drain(*g_live, ReadLive);
    g_live->ClearQueue();
}

void History(uint8_t mode, const std::vector<std::vector<uint8_t>>& packets) {
    RecorderNetSrc& h = *g_history;
    const std::string dir = fuzzenv::ScratchDir();
    h.Close();
    if (mode & 4) {
        // Downloading: the link is made at once, the pair files opened.
        if (h.Download(1, 2 + (mode >> 4), dir + "/dl.dvr", dir + "/dl.inx", 0, mode & 8) != 0) return;
    } else {
        // Waiting for the index: opened in the background.
        if (h.Open(kMac, "CAR-FUZZ", "127.0.0.1", 0, 0, nullptr, nullptr) != 0) return;
        if (!WaitUntil([&] { return !h.Busy(); })) std::abort();
    }
    const int link = h.LinkHandle();
    if (link < 0) return;
    for (const auto& p : packets) {
        Deliver(&RecorderNetSrc::HistoryTcpProc, link, p);
        if (mode & 2) Drain(h, ReadHistory);
    }
    Drain(h, ReadHistory);
    const std::vector<uint8_t> index = h.IndexBuffer();
    FUZZ_CHECK(index.size() <= RecorderNetSrc::kIndexBufferSize);
    h.Close();
    h.ClearQueue();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int listener = zInitTcp_S(0, DvrProc);
    sockaddr_in a{};
    if (listener < 0 || zGetSockName(listener, &a) != 0) {
        std::fprintf(stderr, "no loopback listener for the DVR\n");
        std::abort();
    }
    g_dvrPort = ntohs(a.sin_port);

    g_live = new LiveNetSrc();
    g_live->SetPorts(g_dvrPort, 0);
    if (g_live->Configure(Param(true), nullptr, LINK_DIRECT, kMac, "CAR-FUZZ", nullptr, 0) != 0 ||
        g_live->Start() != 0 || !WaitUntil([] { return g_live->Linked() && g_live->LinkHandle() >= 0; })) {
        std::fprintf(stderr, "the live source did not link\n");
        std::abort();
    }
    g_history = new RecorderNetSrc();
    g_history->SetPorts(g_dvrPort, 0);
    g_history->SetFinishDelay(0);
    // The first open gives the source its DVR and link kind for downloads.
    if (g_history->Open(kMac, "CAR-FUZZ", "127.0.0.1", 0, 0, nullptr, nullptr) != 0 ||
        !WaitUntil([] { return !g_history->Busy(); }) || g_history->LinkHandle() < 0) {
        std::fprintf(stderr, "the history source did not link\n");
        std::abort();
    }
    g_history->Close();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::Reader in(data, size);
    const uint8_t mode = in.U8();
    const auto packets = in.Records(kMaxPackets);
    if (mode & 1) History(mode, packets);
    else Live(mode, packets);
    return 0;
}
