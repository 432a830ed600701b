// The presence socket: a TCP listener (port "2000" by default) that answers
// every received block containing "SCK_EXIST" with "NVR_OK" CR LF and a
// zero byte, so other programs can tell that this one runs.
#pragma once

#include "platform/kernel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sockaddr_in;

namespace admin {

// Link events reported to OnLinkEvent.
enum SocketLinkEvent : int { SOCK_ACCEPTED = 0, SOCK_RECEIVE_FAILED = 2, SOCK_CLOSED = 4 };

constexpr size_t kPresenceBlock = 260;
constexpr uint32_t kPresenceDataMessage = 1124;
constexpr uint32_t kPresenceEventMessage = 1125;

class CSocketHandle {
public:
    virtual ~CSocketHandle();
    virtual void OnReceive(const uint8_t* data, size_t length);
    virtual void OnLinkEvent(int event, const void* data);
protected:
    std::atomic<int> socket_{-1};
};

// Address helpers. Texts are wide as the program holds them.
bool GetLocalHostName(std::string& out);
uint32_t HostAddressFromText(const std::u16string& text);  // network order, 0 = none
uint16_t PortFromText(const std::u16string& text);         // host order, 0 = none
bool MakeSockAddr(const std::u16string& host, const std::u16string& port, sockaddr_in& out);

class CMySocket : public CSocketHandle {
public:
    // post: how the owner is told of a lost peer (message, wparam, lparam).
    using PostFn = std::function<void(uint32_t, uintptr_t, intptr_t)>;
    CMySocket();
    ~CMySocket() override;
    CMySocket(const CMySocket&) = delete;
    CMySocket& operator=(const CMySocket&) = delete;

    bool StartupWinsock();
    void SetOwner(PostFn post, uint32_t dataMessage = kPresenceDataMessage,
                  uint32_t eventMessage = kPresenceEventMessage);
    // Local address to bind; empty means this computer's host name.
    void SetHost(const std::u16string& host) { host_ = host; }
    // A peer silent this long is let go (0: never).
    void SetIdleTimeout(uint32_t ms) { idleMs_ = ms; }

    bool ListenOn(const std::u16string& port);
    void StopReceiveThread();
    int SendLine(const std::u16string& text, int timeoutMs);

    void OnReceive(const uint8_t* data, size_t length) override;
    void OnLinkEvent(int event, const void* data) override;

    int LinkState() const { return linkState_; }
    bool Listening() const { return listening_; }
    uint16_t BoundPort() const { return boundPort_; }
    std::u16string ReceivedText() const;

private:
    struct Peer {
        int fd;
        uint32_t lastTick;
    };
    // A TCP listener on port (the host name's address unless SetHost
    // chose one), with the largest backlog; false (errno kept) on failure.
    bool CreateListenSocket(const std::u16string& port);
    // Starts the thread that accepts peers and receives their blocks.
    bool StartReceiveThread();
    void ReceiveLoop();
    void DropPeer(size_t i);
    void Wake();

    std::u16string port_;
    std::u16string host_;
    mutable std::mutex textMutex_;
    std::u16string received_;
    std::atomic<int> linkState_{0};
    PostFn post_;
    uint32_t dataMessage_ = kPresenceDataMessage;
    uint32_t eventMessage_ = kPresenceEventMessage;
    bool started_ = false;
    std::atomic<bool> receiving_{false};
    std::atomic<bool> listening_{false};
    std::atomic<uint16_t> boundPort_{0};
    uint32_t idleMs_ = 60000;
    int wakeFd_ = -1;
    std::vector<Peer> peers_;  // receive thread only
    std::atomic<int> currentPeer_{-1};
    platform::WorkerThread thread_;
};

}  // namespace admin
