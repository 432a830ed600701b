/*
 * Runs a small TCP listener on one thread that answers probe texts. StartupWinsock must come
 * first, as it creates the eventfd that can interrupt the thread's poll; ListenOn then binds the
 * socket and starts ReceiveLoop. The loop accepts peers, receives their blocks and passes them to
 * OnReceive, which replies through SendLine to the peer being served. StopReceiveThread clears the
 * run flag, wakes the loop and closes the sockets. The peer list belongs to the thread while it
 * runs, and other threads see its results through atomics and a mutex-guarded text.
 */
#include "admin/presence_socket.h"

#include "platform/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace admin {

namespace {
constexpr size_t kMaxPeers = 16;
constexpr char kProbe[] = "SCK_EXIST";

// Receives at most one block of a peer the receive thread saw readable: the
// count, 0 for a closed peer, -1 on error (errno set).
ssize_t ReceiveBlock(int fd, uint8_t (&block)[kPresenceBlock]) {
    return ::recv(fd, block, sizeof block, 0);
}

// Waits until fd is writable (timeoutMs, -1 for no limit), then sends; the
// count, or -1.
int SendBlock(int fd, int timeoutMs, const void* data, size_t length) {
    // Waiting for POLLOUT bounds the time spent on a peer that does not read. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return, where SIGPIPE would by default end the
    // process.
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r <= 0 || !(p.revents & POLLOUT)) return -1;
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    return n < 0 ? -1 : int(n);
}
}  // namespace

CSocketHandle::~CSocketHandle() {
    // exchange hands the descriptor to one caller, so it is closed once. For a CMySocket,
    // StopReceiveThread has already left -1 here.
    const int fd = socket_.exchange(-1);
    if (fd >= 0) ::close(fd);
}
void CSocketHandle::OnReceive(const uint8_t*, size_t) {}
void CSocketHandle::OnLinkEvent(int, const void*) {}

// --- address helpers ----------------------------------------------------------

bool GetLocalHostName(std::string& out) {
    // The zeroed buffer and the size less one guarantee a terminator even if gethostname cuts the
    // name.
    char name[260] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    out = name;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    // The canonical name is an improvement, not a requirement: if the lookup fails, the plain host
    // name stays in out and the result is still true.
    if (::getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) {
            if (std::strlen(res->ai_canonname) >= 260) {
                ::freeaddrinfo(res);
                return false;
            }
            out = res->ai_canonname;
        }
        ::freeaddrinfo(res);
    }
    return true;
}

uint32_t HostAddressFromText(const std::u16string& text) {
    std::string host = platform::U16ToAnsi(text);
    // An empty text stands for this computer, so its own name is resolved below.
    if (host.empty() && !GetLocalHostName(host)) return 0;
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
    if (host == "255.255.255.255") return INADDR_NONE;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
    const uint32_t addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return addr;
}

// Leading digits are taken as the number and the rest is ignored, so "2000x" gives 2000. Other
// text is looked up as a TCP service name.
uint16_t PortFromText(const std::u16string& text) {
    const std::string s = platform::U16ToAnsi(text);
    if (s.empty()) return 0;
    if (s[0] >= '0' && s[0] <= '9') {
        long v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') break;
            v = v * 10 + (c - '0');
            // Tested after each digit, so v cannot overflow on a long text: "70000" passes 7000,
            // reaches 70000 and returns 0.
            if (v > 65535) return 0;
        }
        return uint16_t(v);
    }
    const servent* se = ::getservbyname(s.c_str(), "tcp");
    return se ? ntohs(uint16_t(se->s_port)) : 0;
}

bool MakeSockAddr(const std::u16string& host, const std::u16string& port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = HostAddressFromText(host);
    out.sin_port = htons(PortFromText(port));
    // Fails when address and port are both 0. Port 0 with a known address is accepted and lets the
    // system pick a free port.
    return !(out.sin_addr.s_addr == 0 && out.sin_port == 0);
}

// --- CMySocket ---------------------------------------------------------------------

CMySocket::CMySocket() = default;

CMySocket::~CMySocket() {
    StopReceiveThread();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool CMySocket::StartupWinsock() {
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    started_ = wakeFd_ >= 0;
    return started_;
}

void CMySocket::SetOwner(PostFn post, uint32_t dataMessage, uint32_t eventMessage) {
    post_ = std::move(post);
    dataMessage_ = dataMessage;
    eventMessage_ = eventMessage;
}

bool CMySocket::CreateListenSocket(const std::u16string& port) {
    sockaddr_in addr{};
    if (!MakeSockAddr(host_, port, addr)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // close may change errno, so the cause of the failure is put aside and restored for the
        // caller.
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // Asked back from the socket because a requested port of 0 is replaced by one that the system
    // chose.
    boundPort_ = ntohs(bound.sin_port);
    socket_ = fd;
    return true;
}

bool CMySocket::StartReceiveThread() {
    uint64_t drain;
    // One read resets the eventfd to zero and the next fails at once, as it is non-blocking. A
    // wake left over from an earlier stop would otherwise keep poll returning immediately, since
    // the loop itself does not read this descriptor.
    while (::read(wakeFd_, &drain, sizeof drain) > 0) {
    }
    // Set before the thread starts, because the loop tests it first and would end at once.
    receiving_ = true;
    if (!thread_.Start([this] { ReceiveLoop(); })) {
        receiving_ = false;
        return false;
    }
    return true;
}

bool CMySocket::ListenOn(const std::u16string& port) {
    if (!started_ || listening_ || thread_.Active()) return false;
    if (!CreateListenSocket(port)) return false;
    port_ = port;
    // Set before the thread starts: SendLine returns 0 while the state is 0, so an early probe
    // would go unanswered.
    linkState_ = 2;
    if (!StartReceiveThread()) {
        linkState_ = 0;
        ::close(socket_.exchange(-1));
        return false;
    }
    listening_ = true;
    return true;
}

void CMySocket::Wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

void CMySocket::StopReceiveThread() {
    // The flag must fall before the wake, so that the loop, once poll returns, finds it false and
    // leaves. The listener is closed after the thread was told to stop; a second call finds -1 in
    // socket_ and does not close it again.
    receiving_ = false;
    thread_.Stop(1100, [this] { Wake(); });
    const int fd = socket_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    // The thread has ended: its peers are ours to close.
    if (!thread_.Active()) {
        for (auto& p : peers_) ::close(p.fd);
        peers_.clear();
    }
    linkState_ = 0;
    listening_ = false;
}

void CMySocket::DropPeer(size_t i) {
    ::shutdown(peers_[i].fd, SHUT_RDWR);
    ::close(peers_[i].fd);
    peers_.erase(peers_.begin() + long(i));
}

void CMySocket::ReceiveLoop() {
    while (receiving_ && thread_.Running()) {
        // Rebuilt each round because peers come and go: index 0 is the wake descriptor, 1 the
        // listener, and entry k belongs to peers_[k - 2].
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        const int listenFd = socket_;
        if (listenFd < 0) break;
        fds.push_back({listenFd, POLLIN, 0});
        for (const auto& p : peers_) fds.push_back({p.fd, POLLIN, 0});
        // With an idle limit and at least one peer, poll returns every 250 ms so that silent peers
        // can be timed out. Otherwise it sleeps until something happens.
        const int timeout = (idleMs_ && !peers_.empty()) ? 250 : -1;
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!receiving_) break;

        // Peers first (fds[2..]), newest last, so indices stay valid while
        // dropping from the back.
        for (size_t k = fds.size(); k-- > 2;) {
            const size_t i = k - 2;
            if (!(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) {
                if (idleMs_ && platform::TicksSince(peers_[i].lastTick) >= idleMs_) DropPeer(i);
                continue;
            }
            uint8_t buf[kPresenceBlock];
            const ssize_t n = ReceiveBlock(peers_[i].fd, buf);
            if (n > 0 && size_t(n) < kPresenceBlock) {
                peers_[i].lastTick = platform::GetTickCount();
                // Tells SendLine whom to answer during OnReceive. It is -1 again afterwards, so a
                // SendLine outside this call returns -1.
                currentPeer_ = peers_[i].fd;
                OnReceive(buf, size_t(n));
                currentPeer_ = -1;
            } else if (n == ssize_t(kPresenceBlock)) {
                // A full buffer is not a probe; it is reported and dropped.
                peers_[i].lastTick = platform::GetTickCount();
                // The block is discarded but the peer stays connected, unlike in the two branches
                // below.
                OnLinkEvent(SOCK_CLOSED, nullptr);
            } else if (n == 0) {
                OnLinkEvent(SOCK_CLOSED, nullptr);
                DropPeer(i);
            } else if (errno != EINTR && errno != EAGAIN) {
                OnLinkEvent(SOCK_RECEIVE_FAILED, nullptr);
                DropPeer(i);
            }
        }
        // Accepting comes after the peer pass, since a new or evicted peer would break the match
        // between fds and peers_.
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (peers_.size() >= kMaxPeers) {
                    // Make room by letting go of the peer silent the longest.
                    auto oldest = std::min_element(
                        peers_.begin(), peers_.end(), [](const Peer& a, const Peer& b) {
                            // The signed difference survives a wrap of the tick counter:
                            // 0xFFFFFFF0 minus 0x10 is -32, so the first counts as older.
                            return int32_t(a.lastTick - b.lastTick) < 0;
                        });
                    DropPeer(size_t(oldest - peers_.begin()));
                }
                // The idle time starts at the accept, so a peer that sends nothing is timed out
                // too.
                peers_.push_back({fd, platform::GetTickCount()});
                OnLinkEvent(SOCK_ACCEPTED, nullptr);
            }
        }
    }
}

// Returns 0 when not listening or given no text, and -1 without a current peer or on a failed
// send. The terminating zero is sent too: "NVR_OK" goes out as 6 + 2 + 1 = 9 bytes.
int CMySocket::SendLine(const std::u16string& text, int timeoutMs) {
    if (!started_ || linkState_ == 0 || text.empty()) return 0;
    std::string line = platform::U16ToAnsi(text + u"\r\n");
    if (line.size() > 255) line.resize(255);  // 256-byte buffer with its zero
    int fd = currentPeer_;
    if (fd < 0) return -1;
    return SendBlock(fd, timeoutMs, line.c_str(), line.size() + 1);
}

void CMySocket::OnReceive(const uint8_t* data, size_t length) {
    const std::string_view block(reinterpret_cast<const char*>(data), length);
    {
        // The inner scope releases the lock before the reply, which may wait without limit and
        // would hold up ReceivedText.
        std::lock_guard<std::mutex> lk(textMutex_);
        received_ = platform::AnsiToU16(block);
    }
    // Blocks are searched one by one, so the probe text must arrive within a single block.
    if (block.find(kProbe) != std::string_view::npos) SendLine(u"NVR_OK", -1);
}

void CMySocket::OnLinkEvent(int event, const void*) {
    // A lost peer is reported to the owner; the listener stays open for the
    // next one.
    if (event == SOCK_RECEIVE_FAILED && linkState_ >= 1 && linkState_ <= 3 && post_)
        post_(eventMessage_, 2, 0);
}

std::u16string CMySocket::ReceivedText() const {
    std::lock_guard<std::mutex> lk(textMutex_);
    return received_;
}

}  // namespace admin
