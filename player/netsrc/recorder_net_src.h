// RecorderNetSrc: a DVR's recordings over the link protocol. It fetches the
// DVR's time index and reports every entry, downloads the GOPs between two
// entries into a local .dvr/.inx pair (GOPs on 512-byte boundaries, an index
// entry for the first GOP and every 120th after it, and a final entry), and
// can queue the downloaded GOPs for the player's reader thread so that the
// download plays as it arrives.
//
// The transport callback reaches the source through one process-wide
// pointer: the most recently constructed RecorderNetSrc receives the events.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "player/netsrc/net_source.h"

namespace netsrc {

class RecorderNetSrc : public NetSrcBase {
public:
    static constexpr size_t kIndexBufferSize = 1048576;
    static constexpr int32_t kMaxEntry = 65535;
    static constexpr int kEntryEvery = 120;

    RecorderNetSrc();
    ~RecorderNetSrc() override;

    // When set, the index link is made without sending the index request.
    void SetSendRequestInxHdMode(int mode) { inxHdMode_ = mode != 0; }
    // The pause before each download file is closed when the DVR reports
    // the end of the data (1500 ms unless changed).
    void SetFinishDelay(uint32_t ms) { finishDelayMs_ = ms; }

    // Starts the index link in the background. -1 while connecting, while
    // a link is open, when the address is empty or no thread can be made.
    // connection: its low 4 bits 0 choose the direct link first.
    int Open(const uint8_t* mac, const char* name, const char* address, int32_t runMode,
             uint8_t connection, ConnectorFn connector, StreamEventFn streamEvent);
    // Downloads entries first..last into the pair. 0 when the request went
    // out (or, connecting back, will go out when the DVR arrives), -1 when
    // refused (last not above first, an entry outside 1..65535, a link
    // already open, no link made, or the request not sent).
    int Download(int32_t first, int32_t last, const std::string& dvrPath, const std::string& inxPath,
                 uint8_t ignored, uint8_t feedPlayback);
    // Sends the stop, drops the link and completes the pair. 0.
    int StopDownload();
    // 0 a GOP was copied, 1 the download is finished and nothing is
    // queued, 3 nothing now, -3 the GOP did not fit and was dropped.
    int ReadGop(uint8_t* buffer, size_t capacity, size_t* length = nullptr);
    // Drops the link and closes the download files as they are. Returns 4.
    int Close();

    int ChannelCount() const { return channels_.load(); }
    bool Finished() const { return finished_.load(); }
    // The index as received: the 16-byte header, then entry i at i x 16.
    std::vector<uint8_t> IndexBuffer();
    bool DownloadOpen();

    static int HistoryTcpProc(int side, int socket, char* data, int length, int event);

    std::vector<uint8_t> ReqInx(uint16_t tag, uint32_t first, uint32_t count) const;
    std::vector<uint8_t> ReqData(int32_t first, int32_t last) const;

protected:
    TcpProc LinkProc() const override { return &RecorderNetSrc::HistoryTcpProc; }
    std::string DvrAddress() const override { return address_; }
    const NetPlayParam& ConnectorParam() const override;
    // The link made by the connector is the server's bypass relay.
    int32_t ModeAfterConnector(int32_t /*written*/) const override { return LINK_BYPASS; }
    bool ServerSideLink() const override { return mode_.load() == LINK_LISTEN; }

private:
    friend class CallbackTarget<RecorderNetSrc>;
    struct Report {
        int side, code, value;
        intptr_t extra;
        uint8_t entry[16];
        bool hasEntry;
    };
    using Reports = std::vector<Report>;

    int OnTcpEvent(int side, int socket, char* data, int length, int event);
    int HandlePacket(int socket, const uint8_t* data, size_t length, Reports& out);
    int HandleStreamData(int socket, const uint8_t* body, uint64_t announced, Reports& out);
    void HistoryConnectThread();
    // The link's handles are taken away under stateCs_ (TakeLink) and
    // closed after it is left: closing waits for a running callback of the
    // link, which may be waiting for stateCs_. Inside the link's own
    // callback CloseLink may close at once (the transport does not wait for
    // that callback).
    void CloseLink() { CloseHandles(TakeLink()); }
    void CloseFiles();           // under stateCs_, the pair as it stands
    bool FinishPair();           // under stateCs_: final entry and header
    bool AppendEntry(uint32_t time, uint64_t offset);
    void Emit(Reports& r);
    static void Add(Reports& r, int side, int code, int value, intptr_t extra = 0,
                    const uint8_t* entry = nullptr);

    platform::CriticalSection stateCs_;
    std::string address_;
    uint8_t connection_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> feed_{true};
    std::atomic<int> channels_{-1};
    std::atomic<bool> inxHdMode_{false};
    std::atomic<uint32_t> finishDelayMs_{1500};
    int32_t first_ = 0, last_ = 0;

    std::vector<uint8_t> index_;
    size_t indexBytes_ = 0;

    int dvr_ = -1, inx_ = -1;
    std::string dvrPath_, inxPath_;
    uint64_t written_ = 0;     // bytes written to the .dvr
    uint32_t lastTime_ = 0;    // time of the last GOP written
    int spacing_ = 0;          // GOPs since the last index entry
};

}  // namespace netsrc
