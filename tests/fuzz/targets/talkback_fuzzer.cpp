// Fuzz target of the talkback link, both ends. The first byte of an input
// chooses the end:
//  - the DVR's receiver: the input is a run of requests (see fuzz_env.h
//    Records) a PC sends; the receiver links back to a listener standing
//    for the PC, which sends them on the real link, then a keep-alive whose
//    answer ends the input. Besides the sanitizers it checks that uploads
//    land only as plain files in the receiver's store.
//  - the PC's library (Sonvari), uploading a file or opening a talk: the
//    input is the run of answers a DVR gives. A listener on the DVR port, in
//    a network namespace of the fuzzer's own, sends them all as soon as the
//    library speaks, then drops the link; the input ends with the library's
//    final event.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "linkproto/protocol.h"
#include "platform/kernel.h"
#include "talkback/dvr_receiver.h"
#include "talkback/sonvari.h"
#include "talkback/sonvari_wire.h"
#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"
#include "transport/trellan.h"

namespace {

constexpr size_t kMaxPackets = 24;
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

template <class F>
bool WaitUntil(F done, uint32_t ms = 15000) {
    const uint32_t start = platform::GetTickCount();
    while (!done()) {
        if (platform::TicksSince(start) > ms) return false;
        platform::Sleep(1);
    }
    return true;
}

// ---- the DVR's receiver -----------------------------------------------------

sonvari::DvrReceiver* g_receiver = nullptr;
uint16_t g_pcPort = 0;
std::string g_store;
std::atomic<int> g_pcLink{-1};
std::atomic<uint32_t> g_keepAliveAnswered{0};

int PcProc(int, int socket, char* data, int length, int event) {
    if (event == TCP_EVT_CLOSED) {
        int expected = socket;
        g_pcLink.compare_exchange_strong(expected, -1);
        return 0;
    }
    linkproto::PacketView v;
    if (event != TCP_EVT_DATA ||
        linkproto::ParsePacket(reinterpret_cast<const uint8_t*>(data), size_t(length), v) != linkproto::DecodeError::None)
        return 0;
    if (v.hdr.Command == linkproto::CMD_BYPASS) g_pcLink = socket;  // the receiver linked back
    if (v.hdr.Command == sonvari::kCmdAnswer && v.hdr.SubCode == sonvari::OP_KEEPALIVE) g_keepAliveAnswered = v.hdr.Tag;
    return 0;
}

void LinkBack() {
    if (!g_receiver->ConnectBack("127.0.0.1", g_pcPort) || !WaitUntil([] { return g_pcLink.load() >= 0; })) {
        std::fprintf(stderr, "the receiver did not link back\n");
        std::abort();
    }
}

void Receiver(const std::vector<std::vector<uint8_t>>& requests) {
    if (g_pcLink.load() < 0) LinkBack();
    static uint16_t tag = 0;
    tag = uint16_t(tag % 0xFFF0 + 1);
    int err = 0;
    for (const auto& r : requests)
        if (!r.empty()) zSend_S_Block(g_pcLink.load(), reinterpret_cast<const char*>(r.data()), int(r.size()), &err);
    const auto probe = sonvari::BuildRequest(sonvari::OP_KEEPALIVE, tag);
    zSend_S_Block(g_pcLink.load(), reinterpret_cast<const char*>(probe.data()), int(probe.size()), &err);
    if (!WaitUntil([] { return g_keepAliveAnswered.load() == tag || g_pcLink.load() < 0; })) {
        std::fprintf(stderr, "the receiver answered nothing for 15 s\n");
        std::abort();
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(g_store)) {
        FUZZ_CHECK(e.is_regular_file() && e.path().parent_path() == g_store);
        std::error_code ec;
        std::filesystem::remove(e.path(), ec);
    }
}

// ---- the PC's library -------------------------------------------------------

std::mutex g_answersMu;
std::vector<std::vector<uint8_t>> g_answers;
std::atomic<bool> g_ended{false};
std::atomic<bool> g_talkStarted{false};
std::string g_file;

// Answers whatever the library sends first with all of the input's
// answers, then drops the link.
int DvrProc(int, int socket, char*, int, int event) {
    if (event != TCP_EVT_DATA) return 0;
    std::vector<std::vector<uint8_t>> answers;
    {
        std::lock_guard<std::mutex> g(g_answersMu);
        answers.swap(g_answers);
    }
    int err = 0;
    for (const auto& a : answers)
        if (!a.empty()) zSend_S(socket, reinterpret_cast<const char*>(a.data()), int(a.size()), &err);
    zUninitTcp_S(socket);
    return 0;
}

void UploadEvents(int, int type, int) {
    if (type == UPLOAD_FAILED || type == UPLOAD_COMPLETED || type == UPLOAD_SEND_ERROR) g_ended = true;
}

void TalkEvents(int, int type, int) {
    if (type == TALKBACK_STARTED) g_talkStarted = true;
    if (type == TALKBACK_LINK_FAILED || type == TALKBACK_LINK_BROKEN) g_ended = true;
}

void Library(bool talk, std::vector<std::vector<uint8_t>> answers) {
    // "Reach me again" makes an upload wait half a minute for the DVR to
    // link back; that wait is left to the simulator tests.
    for (auto& a : answers) {
        linkproto::PacketView v;
        if (linkproto::ParsePacket(a.data(), a.size(), v) != linkproto::DecodeError::None || v.received < 4 ||
            v.hdr.Command != sonvari::kCmdAnswer || v.hdr.SubCode != sonvari::OP_HELLO)
            continue;
        uint32_t result;
        std::memcpy(&result, v.body, 4);
        if (result == sonvari::RES_REACH_AGAIN) {
            result = sonvari::RES_REFUSED;
            std::memcpy(a.data() + linkproto::kHeaderSize, &result, 4);
        }
    }
    {
        std::lock_guard<std::mutex> g(g_answersMu);
        g_answers = std::move(answers);
    }
    g_ended = false;
    g_talkStarted = false;
    if (talk) {
        NetPlayParam target{};
        std::snprintf(target.DvrAddress, sizeof target.DvrAddress, "127.0.0.1");
        if (zUploadAudioInit(target, TalkEvents, 8000, 16, 1, 20, 2000, 500) != 0) std::abort();
    } else if (!WaitUntil([] { return zUploadFile(kMac, "CAR-FUZZ", "127.0.0.1", g_file.c_str(), UploadEvents, 0, 4,
                                                   nullptr) == 0; })) {
        std::fprintf(stderr, "an upload did not end\n");
        std::abort();
    }
    const bool ended = WaitUntil([&] {
        if (g_talkStarted.exchange(false)) zUploadAudioStart();
        return g_ended.load();
    });
    if (talk) zUploadAudioRelease();
    if (!ended) {
        std::fprintf(stderr, "the library reported no end for 15 s\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!fuzzenv::PrivateNetwork())
        std::fprintf(stderr, "no network namespace of its own: the talkback port may be taken\n");
    ::setenv("SONVARI_AUDIO_SOURCE", "silence", 1);
    g_store = fuzzenv::ScratchDir() + "/store";
    std::filesystem::create_directories(g_store);
    g_file = fuzzenv::ScratchDir() + "/upload.bin";
    std::vector<uint8_t> content(3000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    fuzzenv::WriteFile(g_file, content.data(), content.size());

    const int pc = zInitTcp_S(0, PcProc);
    sockaddr_in a{};
    if (pc < 0 || zGetSockName(pc, &a) != 0 || zInitTcp_S(SONVARI_DVR_PORT, DvrProc) < 0) {
        std::fprintf(stderr, "no loopback listeners\n");
        std::abort();
    }
    g_pcPort = ntohs(a.sin_port);
    sonvari::ReceiverConfig cfg;
    cfg.port = 0;
    cfg.storeDir = g_store;
    cfg.maxFileSize = 1 << 20;
    g_receiver = new sonvari::DvrReceiver(cfg);
    if (!g_receiver->Start()) std::abort();
    fuzzenv::EndAtOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::Reader in(data, size);
    const uint8_t mode = in.U8();
    const auto packets = in.Records(kMaxPackets);
    switch (mode % 3) {
    case 0: Receiver(packets); break;
    case 1: Library(false, packets); break;
    default: Library(true, packets); break;
    }
    return 0;
}
