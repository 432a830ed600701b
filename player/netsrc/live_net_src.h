// LiveNetSrc: the live video of one DVR over the link protocol. It makes
// the link (directly, through the connector, or by letting the DVR connect
// back), sends the stream request, queues the GOPs of the stream-data
// packets for the player's reader thread and keeps the queue's depth in
// check (trimming, buffering, queue-level packets to the DVR).
//
// The transport callback reaches the source through one process-wide
// pointer: the most recently constructed LiveNetSrc receives the events.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "player/netsrc/net_source.h"

namespace netsrc {

// How long Stop waits for the DVR to answer the stop request.
inline constexpr uint32_t kLiveStopWaitMs = kStopWaitMs;

class LiveNetSrc : public NetSrcBase {
public:
    LiveNetSrc();
    ~LiveNetSrc() override;

    // Stores the parameters. -1 while linked or connecting, or when the
    // parameters are invalid; 0 otherwise. mac: 6 bytes, name: up to 32.
    int Configure(const NetPlayParam& param, StreamEventFn streamEvent, int32_t linkMode,
                  const uint8_t* mac, const char* name, ConnectorFn connector, int32_t runMode);
    // Starts the connect thread. -1 while linked or connecting, with
    // invalid parameters or when no thread can be made.
    int Start();
    // 0 a GOP was copied (length set), 3 nothing now, -3 no link or the
    // GOP was larger than capacity (and was dropped).
    int ReadGop(uint8_t* buffer, size_t capacity, size_t* length = nullptr);
    int ChannelCount() const;
    // Sends the stream stop, waits for its acknowledgement or the peer's
    // close (at most 3000 ms), drops the link and the queue. -1 when not linked, while
    // connecting or with invalid parameters; else 0.
    int Stop();
    // Stop, then forgets the parameters. Returns 3.
    int Close();

    bool Linked() const { return linked_.load(); }
    bool Buffering() const { return buffering_.load(); }

    // The transport callback of the live link.
    static int LiveTcpProc(int side, int socket, char* data, int length, int event);

    // The 76-byte stream request for the stored parameters.
    std::vector<uint8_t> BuildStreamRequest(uint8_t command) const;
    // Sends it on the link; the send's result.
    int SendStreamRequest(uint8_t command);

protected:
    TcpProc LinkProc() const override { return &LiveNetSrc::LiveTcpProc; }
    std::string DvrAddress() const override;
    const NetPlayParam& ConnectorParam() const override { return param_; }
    int32_t ModeAfterConnector(int32_t written) const override { return written; }
    bool ServerSideLink() const override;

private:
    friend class CallbackTarget<LiveNetSrc>;
    int OnTcpEvent(int side, int socket, char* data, int length, int event);
    int HandlePacket(int socket, const uint8_t* data, size_t length);
    void LiveConnectThread();
    void CloseHandles() { NetSrcBase::CloseHandles(TakeLink()); }
    bool ClientSide() const;

    platform::CriticalSection linkCs_;
    NetPlayParam param_{};

    std::atomic<bool> linked_{false};
    // Set while Stop runs: a peer that ends the link in answer to the
    // stream stop (the server's relay does) ends no link unasked.
    std::atomic<bool> stopping_{false};
};

}  // namespace netsrc
