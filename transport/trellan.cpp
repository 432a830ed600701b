// Trellan implementation: one reader thread per link (callbacks of a link
// run in order on it, different links run at the same time), one listener
// thread per listener, and one shared writer thread that drains the output
// queues of links whose peer reads slower than they are fed. Senders write
// directly while a link's queue is empty, so the writer thread only sees
// the backlog of slow receivers and never blocks on any of them.
#include "transport/trellan.h"
#include "transport/frame_reader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <atomic>

namespace {

using Clock = std::chrono::steady_clock;

enum ConnState : int { kOpen = 0, kClosedLocally = 1, kEnded = 2 };

void PutU32(char* p, uint32_t v) {
    p[0] = char(v & 0xFF); p[1] = char((v >> 8) & 0xFF);
    p[2] = char((v >> 16) & 0xFF); p[3] = char((v >> 24) & 0xFF);
}

std::string AddrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void Diag(int handle, const sockaddr_in& peer, const char* what) {
    std::fprintf(stderr, "trellan: link %d (%s): %s\n", handle, AddrText(peer).c_str(), what);
}

struct Conn {
    int handle = -1;
    int side = 0;
    int fd = -1;
    int wakefd = -1;
    TcpEventProc proc = nullptr;
    sockaddr_in local{};
    sockaddr_in peer{};
    std::atomic<int> state{kOpen};
    std::atomic<bool> go{false};
    std::atomic<int> abortReason{0};

    // Output side, under sendMu: a queue of pieces, each either bytes of
    // its own or a framed buffer shared with other links (zSend_Shared).
    struct Piece {
        std::shared_ptr<const std::string> shared;
        std::string own;
        size_t off = 0;
        const char* Data() const { return (shared ? shared->data() : own.data()) + off; }
        size_t Left() const { return (shared ? shared->size() : own.size()) - off; }
    };
    std::mutex sendMu;
    std::condition_variable roomCv;
    std::deque<Piece> out;
    size_t queued = 0;
    bool armed = false;
    Clock::time_point lastProgress{};

    size_t Queued() const { return queued; }
    void ClearOut() {
        out.clear();
        queued = 0;
    }
    void QueueOwn(const char* data, size_t n) {
        if (n == 0) return;
        // Small packets join the last piece of their own kind.
        if (out.empty() || out.back().shared || out.back().own.size() > (256u << 10)) out.emplace_back();
        out.back().own.append(data, n);
        queued += n;
    }
    void QueueShared(const std::shared_ptr<const std::string>& buf, size_t off) {
        if (off >= buf->size()) return;
        Piece pc;
        pc.shared = buf;
        pc.off = off;
        out.push_back(std::move(pc));
        queued += buf->size() - off;
    }

    ~Conn() {
        if (fd >= 0) ::close(fd);
        if (wakefd >= 0) ::close(wakefd);
    }
};

struct Listener {
    int handle = -1;
    int fd = -1;
    int wakefd = -1;
    TcpEventProc proc = nullptr;
    sockaddr_in local{};
    std::atomic<bool> closed{false};
    ~Listener() {
        if (fd >= 0) ::close(fd);
        if (wakefd >= 0) ::close(wakefd);
    }
};

bool StartDetached(std::function<void()> body) {
    auto* heap = new std::function<void()>(std::move(body));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        try { (*f)(); } catch (...) {}
        return nullptr;
    }, heap);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heap;
        return false;
    }
    return true;
}

void Wake(int efd) {
    uint64_t one = 1;
    ssize_t r = ::write(efd, &one, sizeof one);
    (void)r;
}

void SetLinkOptions(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = 30, intvl = 10, cnt = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

class Transport {
public:
    static Transport& Get() {
        // Never destroyed: detached link threads may outlive static
        // destruction at process exit.
        static Transport* t = new Transport;
        return *t;
    }

    int Listen(unsigned short port, TcpEventProc proc);
    int Connect(const char* host, unsigned short port, TcpEventProc proc, int* error);
    int Send(int h, const char* data, int length, bool block, int* error);
    int SendShared(int h, const std::shared_ptr<const std::string>& framed, bool mustQueue, int* error);
    int Close(int h);
    int Address(int h, bool peer, sockaddr_in* out);

private:
    Transport();
    int NextHandle() {
        int h = next_++;
        if (next_ <= 0) next_ = 1;  // 2^31 handles before any wrap
        return h;
    }
    std::shared_ptr<Conn> FindConn(int h) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = conns_.find(h);
        return it == conns_.end() ? nullptr : it->second;
    }
    int AddConn(int fd, int side, TcpEventProc proc, std::shared_ptr<Conn>* made);
    void Reader(std::shared_ptr<Conn> c);
    void End(const std::shared_ptr<Conn>& c, int reason);
    void AcceptLoop(std::shared_ptr<Listener> l);
    void WriterLoop();

    // Output queue helpers, called with c->sendMu held.
    int FlushLocked(Conn& c);  // 0 ok (maybe partial), else errno
    void ArmLocked(const std::shared_ptr<Conn>& c);
    void DisarmLocked(Conn& c);
    void AbortLocked(Conn& c, int reason);
    // False, with *error set, when the link is no longer open or what is
    // queued cannot be flushed (the link is then aborted).
    bool SendableLocked(Conn& c, int* error);

    std::mutex mu_;
    int next_ = 1;
    std::unordered_map<int, std::shared_ptr<Conn>> conns_;
    std::unordered_map<int, std::shared_ptr<Listener>> listeners_;

    int epfd_ = -1;
    int writerWake_ = -1;
    std::mutex wmu_;
    std::unordered_map<int, std::shared_ptr<Conn>> armed_;
};

Transport::Transport() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    writerWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // handle 0 is never given out
    epoll_ctl(epfd_, EPOLL_CTL_ADD, writerWake_, &ev);
    if (!StartDetached([this] { WriterLoop(); }))
        std::fprintf(stderr, "trellan: cannot start the writer thread\n");
}

int Transport::Listen(unsigned short port, TcpEventProc proc) {
    if (!proc) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    auto l = std::make_shared<Listener>();
    l->fd = fd;
    l->proc = proc;
    l->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    socklen_t len = sizeof l->local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&l->local), &len);
    if (l->wakefd < 0) return -1;
    {
        std::lock_guard<std::mutex> g(mu_);
        l->handle = NextHandle();
        listeners_[l->handle] = l;
    }
    int h = l->handle;
    if (!StartDetached([this, l] { AcceptLoop(l); })) {
        std::lock_guard<std::mutex> g(mu_);
        listeners_.erase(h);
        return -1;
    }
    return h;
}

void Transport::AcceptLoop(std::shared_ptr<Listener> l) {
    pollfd p[2] = {{l->fd, POLLIN, 0}, {l->wakefd, POLLIN, 0}};
    while (!l->closed.load()) {
        int r = ::poll(p, 2, -1);
        if (l->closed.load()) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::fprintf(stderr, "trellan: accept failed (%s), retrying\n", std::strerror(errno));
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        std::shared_ptr<Conn> c;
        if (AddConn(fd, TCP_SIDE_ACCEPTED, l->proc, &c) < 0) continue;
        c->go.store(true);
        c->go.notify_all();
    }
}

int Transport::AddConn(int fd, int side, TcpEventProc proc, std::shared_ptr<Conn>* made) {
    SetLinkOptions(fd);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->side = side;
    c->proc = proc;
    c->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    socklen_t len = sizeof c->local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &len);
    len = sizeof c->peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&c->peer), &len);
    if (c->wakefd < 0) return -1;  // fd closed by the destructor
    {
        std::lock_guard<std::mutex> g(mu_);
        c->handle = NextHandle();
        conns_[c->handle] = c;
    }
    if (!StartDetached([this, c] { Reader(c); })) {
        std::lock_guard<std::mutex> g(mu_);
        conns_.erase(c->handle);
        return -1;
    }
    *made = c;
    return c->handle;
}

int Transport::Connect(const char* host, unsigned short port, TcpEventProc proc, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    if (!host || !proc) {
        *error = EINVAL;
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            *error = EHOSTUNREACH;
            return -1;
        }
        a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            *error = errno;
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, TRELLAN_CONNECT_TIMEOUT_MS);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            *error = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (r < 0 || soerr != 0) {
            *error = soerr ? soerr : errno;
            ::close(fd);
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::shared_ptr<Conn> c;
    int h = AddConn(fd, TCP_SIDE_CONNECTED, proc, &c);
    if (h < 0) {
        *error = ENOMEM;
        return -1;
    }
    c->go.store(true);
    c->go.notify_all();
    return h;
}

void Transport::Reader(std::shared_ptr<Conn> c) {
    c->go.wait(false);
    trellan::FrameReader frames;
    pollfd p[2] = {{c->fd, POLLIN, 0}, {c->wakefd, POLLIN, 0}};

    auto deliver = [&](char* data, size_t len) -> bool {
        if (c->state.load() != kOpen) return false;
        try {
            c->proc(c->side, c->handle, data, int(len), TCP_EVT_DATA);
        } catch (...) {
        }
        return c->state.load() == kOpen;
    };

    for (;;) {
        int r = ::poll(p, 2, -1);
        if (c->state.load() != kOpen) return;  // closed locally: no event
        if (r < 0) {
            if (errno == EINTR) continue;
            End(c, errno);
            return;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        char* space = frames.Space();
        ssize_t n = ::recv(c->fd, space, frames.SpaceSize(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            int ar = c->abortReason.load();
            End(c, ar ? ar : errno);
            return;
        }
        if (n == 0) {
            int ar = c->abortReason.load();
            bool mid = frames.MidFrame();
            if (mid && !ar) Diag(c->handle, c->peer, "peer closed in the middle of a frame");
            End(c, ar ? ar : (mid ? ECONNABORTED : 0));
            return;
        }
        frames.Commit(size_t(n));
        for (;;) {
            char* data = nullptr;
            size_t len = 0;
            uint32_t word = 0;
            const trellan::FrameReader::Result got = frames.Take(&data, &len, &word);
            if (got == trellan::FrameReader::kMore) break;
            if (got == trellan::FrameReader::kPacket) {
                if (!deliver(data, len)) return;
                continue;
            }
            char msg[96];
            if (got == trellan::FrameReader::kBadMagic)
                std::snprintf(msg, sizeof msg, "bad frame magic 0x%08X, closing the link", word);
            else
                std::snprintf(msg, sizeof msg, "frame of %u bytes exceeds the limit, closing the link", word);
            Diag(c->handle, c->peer, msg);
            End(c, got == trellan::FrameReader::kBadMagic ? EPROTO : EMSGSIZE);
            return;
        }
    }
}

void Transport::End(const std::shared_ptr<Conn>& c, int reason) {
    int expected = kOpen;
    if (!c->state.compare_exchange_strong(expected, kEnded)) return;  // closed locally
    {
        std::lock_guard<std::mutex> g(c->sendMu);
        c->ClearOut();
        DisarmLocked(*c);
        c->roomCv.notify_all();
    }
    try {
        c->proc(c->side, c->handle, nullptr, reason, TCP_EVT_CLOSED);
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(mu_);
    conns_.erase(c->handle);
}

int Transport::FlushLocked(Conn& c) {
    while (c.Queued() > 0) {
        iovec iov[16];
        int k = 0;
        for (auto it = c.out.begin(); it != c.out.end() && k < 16; ++it, ++k)
            iov[k] = {const_cast<char*>(it->Data()), it->Left()};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = size_t(k);
        ssize_t n = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
        size_t done = size_t(n);
        c.queued -= done;
        while (done > 0) {
            Conn::Piece& front = c.out.front();
            size_t left = front.Left();
            if (done < left) {
                front.off += done;
                break;
            }
            done -= left;
            c.out.pop_front();
        }
        c.lastProgress = Clock::now();
    }
    c.ClearOut();
    return 0;
}

void Transport::ArmLocked(const std::shared_ptr<Conn>& c) {
    if (c->armed) return;
    c->armed = true;
    c->lastProgress = Clock::now();
    {
        std::lock_guard<std::mutex> g(wmu_);
        armed_[c->handle] = c;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = uint64_t(uint32_t(c->handle));
    epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev);
}

void Transport::DisarmLocked(Conn& c) {
    if (!c.armed) return;
    c.armed = false;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
    std::lock_guard<std::mutex> g(wmu_);
    armed_.erase(c.handle);
}

void Transport::AbortLocked(Conn& c, int reason) {
    int zero = 0;
    c.abortReason.compare_exchange_strong(zero, reason);
    c.ClearOut();
    DisarmLocked(c);
    c.roomCv.notify_all();
    ::shutdown(c.fd, SHUT_RDWR);  // the reader reports the close
}

bool Transport::SendableLocked(Conn& c, int* error) {
    if (c.state.load() != kOpen) {
        const int ar = c.abortReason.load();
        *error = ar ? ar : ENOTCONN;
        return false;
    }
    const int err = FlushLocked(c);
    if (err) {
        AbortLocked(c, err);
        *error = err;
        return false;
    }
    return true;
}

void Transport::WriterLoop() {
    epoll_event evs[64];
    auto lastScan = Clock::now();
    for (;;) {
        int n = epoll_wait(epfd_, evs, 64, 250);
        for (int i = 0; i < n; ++i) {
            int h = int(uint32_t(evs[i].data.u64));
            if (h == 0) {
                uint64_t v;
                ssize_t r = ::read(writerWake_, &v, sizeof v);
                (void)r;
                continue;
            }
            std::shared_ptr<Conn> c;
            {
                std::lock_guard<std::mutex> g(wmu_);
                auto it = armed_.find(h);
                if (it != armed_.end()) c = it->second;
            }
            if (!c) continue;
            std::lock_guard<std::mutex> g(c->sendMu);
            if (!c->armed) continue;
            int err = FlushLocked(*c);
            if (err) {
                if (c->state.load() == kOpen) {
                    AbortLocked(*c, err);
                } else {
                    c->ClearOut();
                    DisarmLocked(*c);
                }
                continue;
            }
            if (c->Queued() == 0) {
                DisarmLocked(*c);
                if (c->state.load() == kClosedLocally) ::shutdown(c->fd, SHUT_WR);
            }
            c->roomCv.notify_all();
        }
        auto now = Clock::now();
        if (now - lastScan < std::chrono::milliseconds(250)) continue;
        lastScan = now;
        std::vector<std::shared_ptr<Conn>> list;
        {
            std::lock_guard<std::mutex> g(wmu_);
            for (auto& kv : armed_) list.push_back(kv.second);
        }
        for (auto& c : list) {
            std::lock_guard<std::mutex> g(c->sendMu);
            if (!c->armed) continue;
            if (now - c->lastProgress < std::chrono::milliseconds(TRELLAN_SEND_TIMEOUT_MS)) continue;
            if (c->state.load() == kOpen) {
                Diag(c->handle, c->peer, "peer takes no data within the send time-out, closing the link");
                AbortLocked(*c, ETIMEDOUT);
            } else {
                c->ClearOut();
                DisarmLocked(*c);
            }
        }
    }
}

int Transport::Send(int h, const char* data, int length, bool block, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    if (!data || length <= 0) {
        *error = EINVAL;
        return -1;
    }
    if (uint32_t(length) > TRELLAN_MAX_FRAME) {
        *error = EMSGSIZE;
        return -1;
    }
    std::shared_ptr<Conn> c = FindConn(h);
    if (!c) {
        std::lock_guard<std::mutex> g(mu_);
        *error = listeners_.count(h) ? ENOTCONN : ENOTSOCK;
        return -1;
    }
    char head[TRELLAN_FRAME_HEAD];
    PutU32(head, TRELLAN_FRAME_MAGIC);
    PutU32(head + 4, uint32_t(length));
    const size_t total = TRELLAN_FRAME_HEAD + size_t(length);
    auto deadline = Clock::now() + std::chrono::milliseconds(TRELLAN_SEND_TIMEOUT_MS);

    std::unique_lock<std::mutex> g(c->sendMu);
    for (;;) {
        if (!SendableLocked(*c, error)) return -1;
        if (c->Queued() == 0) {
            iovec iov[2] = {{head, TRELLAN_FRAME_HEAD}, {const_cast<char*>(data), size_t(length)}};
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = 2;
            ssize_t n;
            do {
                n = ::sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                const int err = errno;
                AbortLocked(*c, err);
                *error = err;
                return -1;
            }
            size_t sent = n < 0 ? 0 : size_t(n);
            if (sent < total) {
                c->ClearOut();
                if (sent < TRELLAN_FRAME_HEAD) c->QueueOwn(head + sent, TRELLAN_FRAME_HEAD - sent);
                size_t dataOff = sent > TRELLAN_FRAME_HEAD ? sent - TRELLAN_FRAME_HEAD : 0;
                c->QueueOwn(data + dataOff, size_t(length) - dataOff);
                c->lastProgress = Clock::now();
                ArmLocked(c);
            }
            *error = 0;
            return length;
        }
        if (c->Queued() + total <= TRELLAN_SEND_QUEUE) {
            c->QueueOwn(head, TRELLAN_FRAME_HEAD);
            c->QueueOwn(data, size_t(length));
            ArmLocked(c);
            *error = 0;
            return length;
        }
        if (!block) {
            *error = EWOULDBLOCK;
            return -1;
        }
        if (c->roomCv.wait_until(g, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
            *error = ETIMEDOUT;
            return -1;
        }
    }
}

int Transport::SendShared(int h, const std::shared_ptr<const std::string>& framed, bool mustQueue,
                          int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    std::shared_ptr<Conn> c = FindConn(h);
    if (!c) {
        std::lock_guard<std::mutex> g(mu_);
        *error = listeners_.count(h) ? ENOTCONN : ENOTSOCK;
        return -1;
    }
    const size_t total = framed->size();
    const int length = int(total - TRELLAN_FRAME_HEAD);
    std::lock_guard<std::mutex> g(c->sendMu);
    if (!SendableLocked(*c, error)) return -1;
    if (c->Queued() == 0) {
        ssize_t n;
        do {
            n = ::send(c->fd, framed->data(), total, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int err = errno;
            AbortLocked(*c, err);
            *error = err;
            return -1;
        }
        size_t sent = n < 0 ? 0 : size_t(n);
        if (sent < total) {
            c->QueueShared(framed, sent);
            c->lastProgress = Clock::now();
            ArmLocked(c);
        }
        *error = 0;
        return length;
    }
    // Never waits: a full queue fails at once, or, for packets that must
    // not be dropped, takes the buffer by reference up to a wider bound.
    const size_t limit = mustQueue ? TRELLAN_SHARED_QUEUE : TRELLAN_SEND_QUEUE;
    if (c->Queued() + total > limit) {
        *error = EWOULDBLOCK;
        return -1;
    }
    c->QueueShared(framed, 0);
    ArmLocked(c);
    *error = 0;
    return length;
}

int Transport::Close(int h) {
    std::shared_ptr<Conn> c;
    std::shared_ptr<Listener> l;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = conns_.find(h);
        if (it != conns_.end()) {
            c = it->second;
            int expected = kOpen;
            if (c->state.compare_exchange_strong(expected, kClosedLocally)) conns_.erase(it);
            // Otherwise the link is ending: its close event removes it.
        } else {
            auto lt = listeners_.find(h);
            if (lt == listeners_.end()) return -1;
            l = lt->second;
            listeners_.erase(lt);
        }
    }
    if (c) {
        if (c->state.load() == kClosedLocally) {
            std::lock_guard<std::mutex> g(c->sendMu);
            c->roomCv.notify_all();
            if (c->Queued() == 0) ::shutdown(c->fd, SHUT_WR);
            // Queued output stays armed; the writer drains it, bounded by
            // the send time-out, and the last reference closes the socket.
            Wake(c->wakefd);
        }
        return 0;
    }
    l->closed.store(true);
    // Stops listening at once (connects are refused from here on); the
    // descriptor itself goes with the accept thread's last reference.
    ::shutdown(l->fd, SHUT_RDWR);
    Wake(l->wakefd);
    return 0;
}

int Transport::Address(int h, bool peer, sockaddr_in* out) {
    if (!out) return -1;
    std::lock_guard<std::mutex> g(mu_);
    auto it = conns_.find(h);
    if (it != conns_.end()) {
        *out = peer ? it->second->peer : it->second->local;
        return 0;
    }
    auto lt = listeners_.find(h);
    if (lt != listeners_.end() && !peer) {
        *out = lt->second->local;
        return 0;
    }
    return -1;
}

}  // namespace

extern "C" {

int zInitTcp_S(unsigned short port, TcpEventProc proc) {
    try {
        return Transport::Get().Listen(port, proc);
    } catch (...) {
        return -1;
    }
}

int zInitTcp_C(const char* host, unsigned short port, TcpEventProc proc, int* error) {
    try {
        return Transport::Get().Connect(host, port, proc, error);
    } catch (...) {
        if (error) *error = ENOMEM;
        return -1;
    }
}

static int SendGuarded(int socket, const char* data, int length, bool block, int* error) {
    try {
        return Transport::Get().Send(socket, data, length, block, error);
    } catch (...) {
        if (error) *error = ENOMEM;
        return -1;
    }
}

int zSend_S(int socket, const char* data, int length, int* error) {
    return SendGuarded(socket, data, length, false, error);
}
int zSend_S_Block(int socket, const char* data, int length, int* error) {
    return SendGuarded(socket, data, length, true, error);
}
int zSend_C(int socket, const char* data, int length, int* error) {
    return SendGuarded(socket, data, length, false, error);
}

struct TrellanBuffer {
    std::shared_ptr<const std::string> framed;
};

TrellanBuffer* zBufferCreate(const char* data, int length) {
    if (!data || length <= 0 || uint32_t(length) > TRELLAN_MAX_FRAME) return nullptr;
    try {
        auto s = std::make_shared<std::string>(TRELLAN_FRAME_HEAD + size_t(length), '\0');
        PutU32(s->data(), TRELLAN_FRAME_MAGIC);
        PutU32(s->data() + 4, uint32_t(length));
        std::memcpy(s->data() + TRELLAN_FRAME_HEAD, data, size_t(length));
        return new TrellanBuffer{std::move(s)};
    } catch (...) {
        return nullptr;
    }
}

void zBufferRelease(TrellanBuffer* buffer) { delete buffer; }

int zSend_Shared(int socket, TrellanBuffer* buffer, int mustQueue, int* error) {
    if (!buffer || !buffer->framed) {
        if (error) *error = EINVAL;
        return -1;
    }
    try {
        return Transport::Get().SendShared(socket, buffer->framed, mustQueue != 0, error);
    } catch (...) {
        if (error) *error = ENOMEM;
        return -1;
    }
}

int zUninitTcp_S(int socket) {
    try {
        return Transport::Get().Close(socket);
    } catch (...) {
        return -1;
    }
}
int zUninitTcp_C(int socket) { return zUninitTcp_S(socket); }

int zGetSockName(int socket, struct sockaddr_in* out) {
    try {
        return Transport::Get().Address(socket, false, out);
    } catch (...) {
        return -1;
    }
}
int zGetPeerName(int socket, struct sockaddr_in* out) {
    try {
        return Transport::Get().Address(socket, true, out);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
