// The DVR's end of the talkback and upload link: takes talkback audio
// (and counts what arrived) and file uploads (stored in a folder, their
// size and SHA-256 checked before the file is kept). The DVR simulator and
// the tests run it; it can also connect back to a PC as a DVR does when the
// server orders it to.
#pragma once

#include "talkback/sonvari.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonvari {

struct ReceiverConfig {
    uint16_t port = SONVARI_DVR_PORT;  // 0: no listener (connect-back only)
    std::string storeDir;              // where uploads are kept
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::string carId = "SIM0001";
    uint64_t maxFileSize = 512ull * 1024 * 1024;
    bool refuseHello = false;      // refuse every link
    bool refuseTalkStart = false;  // refuse TALK_START (the speaker is taken)
    int reachAgain = 0;            // answer this many upload HELLOs with "reach me again"
    uint64_t dropAfterBytes = 0;   // vanish once an upload has this many bytes (0: never)
    bool answerKeepAlive = true;
};

struct TalkStats {
    uint32_t links = 0;        // talkback HELLOs accepted
    uint32_t starts = 0, stops = 0, keepAlives = 0, byes = 0;
    uint64_t audioPackets = 0;
    uint64_t samples = 0;      // per channel
    uint32_t sequenceGaps = 0; // AUDIO packets out of order or missing
    uint32_t rampErrors = 0;   // samples that break the test ramp int16(n * 3)
    uint32_t nonZero = 0;      // samples that are not silence
    uint32_t malformed = 0;    // packets that did not parse
    uint32_t sampleRate = 0, channels = 0, frameMs = 0;
};

struct UploadRecord {
    std::string name;  // as stored (one safe file name)
    std::string path;  // empty when not kept
    uint64_t size = 0;      // announced
    uint64_t received = 0;
    uint32_t result = 0;    // the answer to FILE_END; 0 when the link ended first
};

class DvrReceiver {
public:
    explicit DvrReceiver(ReceiverConfig cfg);
    ~DvrReceiver();
    DvrReceiver(const DvrReceiver&) = delete;
    DvrReceiver& operator=(const DvrReceiver&) = delete;

    // Opens the listener (when a port is configured). False when it fails.
    bool Start();
    // Connects as a DVR does on a connect-back order of kind 3: to a PC
    // waiting for it, or to the server's relay port, and registers with the
    // bypass registration (role DVR, the order's relay index and mode 3).
    // False when the connection fails.
    bool ConnectBack(const std::string& host, uint16_t port, uint8_t relayIndex = 0);
    // Closes every link and the listener, as a DVR that goes away.
    void DropAll();
    // Tells every talkback link that talking is impossible / possible.
    void NotifyTalk(bool possible);

    TalkStats Talk() const;
    std::vector<UploadRecord> Uploads() const;
    int OpenLinks() const;
    // Waits until pred (called under the receiver's lock) holds.
    bool WaitFor(const std::function<bool(const TalkStats&, const std::vector<UploadRecord>&)>& pred,
                 std::chrono::milliseconds timeout) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace sonvari
