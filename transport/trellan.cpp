// Trellan implementation.
//
// Threads: a fixed pool of base workers, each with an epoll set of its
// own. A link is given to the base worker with the fewest links of its
// kind (see PickHome) when it opens and stays with it: that worker reads
// its packets, cuts them into frames and hands them to the callback in
// order, so a link's callbacks run one at a time, on the thread that
// read them, with no hand-over between threads on the way. A worker
// waits for any of its links and serves those that are ready in turn,
// each for at most a bounded number of reads per turn, so a busy link
// cannot starve the others. In a base
// worker's set a link stays armed (level-triggered, only its owner waits
// there); in the shared set it is one-shot and armed again by whoever held
// it. The `busy` flag of a link is held by whichever thread handles it, so
// that no two threads ever do (see OnReadable).
//
// A callback that takes long keeps its own link from being read (TCP
// pushes back on the peer) and its worker busy. The service thread watches
// the workers' turns: once a turn has lasted kSlowTurnMs, the other links
// of that worker move to the shared set, which every base worker also
// waits on (it is nested in their sets) and which extra workers serve;
// whichever worker takes such a link keeps it if it is not holding more
// than its share. When every worker is busy that way the pool takes one
// more thread, and extra threads leave again once idle. Listeners live in
// the shared set too.
//
// One service thread drains the output queues of links whose peer reads
// slower than they are fed (senders write directly while a link's queue is
// empty), enforces the send time-out and the receive time-outs, and
// watches the workers. It has no tick of its own: it sleeps until the
// earliest of those deadlines it knows of, or until an event (output room,
// or an eventfd write from a thread that set a deadline earlier than the
// one it sleeps towards). While packets flow it looks at the workers every
// kSlowTurnMs; an idle transport does not wake at all.
//
// Memory: a worker reads into a staging buffer of its own; frames that are
// complete in it are handed over in place. Only the part of a frame that is
// still open when a read ends is kept per link, in a buffer that grows with
// the bytes that arrived (never with what a frame head announces). An
// ended link gives its large frame buffer back to a pool of bounded size,
// from which the next links take theirs before they grow one of their own.
#include "transport/trellan.h"
#include "transport/frame_reader.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the monotonic clock, at the resolution of the system's
// tick: every time-out here is far longer than that, and reading it costs
// no more than a memory read, so a send may note its time on every packet.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum ConnState : int { kOpen = 0, kClosedLocally = 1, kEnded = 2 };

constexpr size_t kStage = 256 * 1024;          // a worker's staging buffer
constexpr int kReadsPerTurn = 16;              // then other links get their turn
constexpr int kAcceptsPerPass = 64;
constexpr size_t kSmallPacket = 2048;          // framed packets up to this are sent from one copy
constexpr int kEventsPerWait = 16;             // links a base worker takes from one wait
constexpr uint64_t kSharedTag = ~uint64_t(0);  // the shared set, as seen in a base worker's set
constexpr int kMaxWorkers = 128;
constexpr int64_t kSlowTurnMs = 100;           // a turn this long counts as a blocked worker
constexpr int kExtraIdleMs = 10000;            // an extra worker leaves after this long idle
constexpr int64_t kNever = INT64_MAX;
// Links are spread over the base workers kind by kind: those this process
// opens are one kind, those a listener accepts another (listeners share
// kinds beyond this many).
constexpr int kLinkKinds = 8;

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

void SetLinkOptions(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = 30, intvl = 10, cnt = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// Receive-side limits, shared by a listener and the links it accepts.
struct Limits {
    std::atomic<uint32_t> maxFrame{TRELLAN_MAX_FRAME};
    std::atomic<uint32_t> frameTimeoutMs{0};
    std::atomic<uint32_t> idleTimeoutMs{0};
    std::atomic<uint32_t> deadlineMs{0};
    void Set(const TrellanOptions& o) {
        maxFrame = (o.maxFrame == 0 || o.maxFrame > TRELLAN_MAX_FRAME) ? TRELLAN_MAX_FRAME : o.maxFrame;
        frameTimeoutMs = o.frameTimeoutMs;
        idleTimeoutMs = o.idleTimeoutMs;
        deadlineMs = o.deadlineMs;
    }
    void CopyFrom(const Limits& o) {
        maxFrame = o.maxFrame.load();
        frameTimeoutMs = o.frameTimeoutMs.load();
        idleTimeoutMs = o.idleTimeoutMs.load();
        deadlineMs = o.deadlineMs.load();
    }
};

// Large frame buffers of ended links, for the next links' large frames:
// those from 256 KiB (below that a buffer is cheap to make) up to the size
// a reader keeps after use, 16 MiB of them in all (the buffers of 16 links
// at 1 MiB). Never destroyed, as the transport's threads use it to the end.
trellan::FramePool& FramePool() {
    static trellan::FramePool* pool =
        new trellan::FramePool(kStage, trellan::FrameReader::Limits{}.keepBig, 16u << 20);
    return *pool;
}

trellan::FrameReader::Limits ReaderLimits() {
    trellan::FrameReader::Limits l;
    l.staging = kStage;
    l.pool = &FramePool();
    return l;
}

struct Conn;

// What a thread is doing for the close wait: the link whose callback it
// runs and the link whose callbacks it waits for. Records live in a pool and
// are only reused, never freed, so a record seen through a link stays valid.
struct ThreadRecord {
    std::atomic<Conn*> waitingOn{nullptr};
    ThreadRecord* nextFree = nullptr;
};

std::mutex g_recordMu;  // also orders the close waits (see WaitCallbacks)
ThreadRecord* g_freeRecords = nullptr;

// A thread's record goes back to the pool when the thread ends, through a
// thread-specific key. No thread-local object of this library has a
// destructor: the C runtime registers one on the thread's first use, under
// the dynamic loader's lock, and a library's destructor runs under that
// lock too. A library's thread that closed its link while the library was
// being unloaded, with the unload waiting for that thread, would wait for
// the lock for ever.
void ReleaseRecord(void* p) {
    auto* rec = static_cast<ThreadRecord*>(p);
    std::lock_guard<std::mutex> g(g_recordMu);
    rec->waitingOn = nullptr;
    rec->nextFree = g_freeRecords;
    g_freeRecords = rec;
}

pthread_key_t MakeRecordKey() {
    pthread_key_t key{};
    if (pthread_key_create(&key, &ReleaseRecord) != 0) std::abort();
    return key;
}
const pthread_key_t g_recordKey = MakeRecordKey();
thread_local ThreadRecord* t_record = nullptr;

ThreadRecord* MyRecord() {
    if (t_record) return t_record;
    ThreadRecord* rec;
    {
        std::lock_guard<std::mutex> g(g_recordMu);
        if (g_freeRecords) {
            rec = g_freeRecords;
            g_freeRecords = rec->nextFree;
            rec->nextFree = nullptr;
        } else {
            rec = new ThreadRecord;
        }
    }
    pthread_setspecific(g_recordKey, rec);
    t_record = rec;
    return rec;
}

// A link. Its sender and the worker that reads it run on different cores
// at once, so what each of them writes per packet or per turn sits on
// cache lines of its own: the sender's output state, the worker's receive
// state, and between them what is set when the link opens and only read
// after (the shared pointer's counts, changed by every send, stay on the
// line before the link).
struct alignas(64) Conn {
    int handle = -1;
    int side = 0;
    int fd = -1;
    TcpEventProc proc = nullptr;
    int kind = 0;  // see kLinkKinds; set before the link joins a set
    sockaddr_in local{};
    sockaddr_in peer{};
    std::atomic<int> state{kOpen};
    std::atomic<bool> go{false};
    std::atomic<int> abortReason{0};
    // The base worker whose set holds the link, kShared for the shared
    // set, or kGone once the link is no longer open (it is not armed again
    // then). Moves between sets are made by the thread that holds busy.
    static constexpr int kShared = -1, kGone = -2;
    std::atomic<int> home{kShared};
    Limits limits;
    // Accepted under a deadline that has not been cleared yet: the link
    // waits for its peer's login (see WaitingLinks).
    std::atomic<bool> waiting{false};
    std::atomic<int64_t> deadlineAtMs{0};

    // Callbacks: inCb while one runs, under cbMu; cbOwner names its thread.
    alignas(64) std::mutex cbMu;
    std::condition_variable cbCv;
    bool inCb = false;
    std::atomic<ThreadRecord*> cbOwner{nullptr};

    // Receive state, touched only by the worker that holds the link.
    trellan::FrameReader frames{ReaderLimits()};
    uint64_t packets = 0;

    // Receive timing, read by the service thread. busy is set while a
    // thread holds the link and also hands the receive state on (OnReadable).
    std::atomic<bool> busy{false};
    std::atomic<int64_t> lastRecvMs{0};
    std::atomic<int64_t> frameStartMs{0};

    // Output side, under sendMu: a queue of pieces, each either bytes of
    // its own or a framed buffer shared with other links (zSend_Shared).
    // While a blocking sender writes a packet straight from its caller's
    // buffer (direct), nobody else writes to the socket.
    struct Piece {
        std::shared_ptr<const std::string> shared;
        std::string own;
        size_t off = 0;
        const char* Data() const { return (shared ? shared->data() : own.data()) + off; }
        size_t Left() const { return (shared ? shared->size() : own.size()) - off; }
    };
    alignas(64) std::mutex sendMu;
    std::condition_variable roomCv;
    std::deque<Piece> out;
    size_t queued = 0;
    bool armed = false;
    bool direct = false;
    int64_t lastProgressMs = 0;  // when the peer last took output (NowMs)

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
    }
};

struct Listener {
    int handle = -1;
    int fd = -1;
    TcpEventProc proc = nullptr;
    int kind = 1;  // of the links it accepts (see kLinkKinds)
    sockaddr_in local{};
    Limits limits;
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool accepting = false;
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// Links waiting for their peer's login (accepted under a deadline not yet
// cleared), by peer address in accept order. They are bounded per address
// and in total below the open-file limit, so links that never log in
// cannot take the descriptors that logins, their files and the program's
// own files need: a new waiting link beyond either bound closes the oldest
// waiting link of the address that holds the most of them (its own, when
// the address is at its bound).
struct WaitingLinks {
    std::mutex mu;
    std::unordered_map<uint32_t, std::deque<std::shared_ptr<Conn>>> byAddress;
    size_t total = 0;
    uint64_t refused = 0; // closed for the bounds, not yet taken by zTakeRefusedLinks

    // The bounds at the current open-file limit: half of a limit up to
    // 2048, else all but 1024; a quarter of that per address.
    static void Bounds(size_t* total, size_t* perAddress) {
        size_t limit = 1u << 20;
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limit = size_t(r.rlim_cur);
        const size_t t = std::max<size_t>(limit <= 2048 ? limit / 2 : limit - 1024, 16);
        *total = t;
        *perAddress = std::max<size_t>(t / 4, 8);
    }
};

// One worker's slot. A base worker waits on a set of its own (with the
// shared set nested in it); an extra worker waits on the shared set.
struct WorkerSlot {
    int index = -1;  // base worker: its number; extra worker: -1
    int epfd = -1;   // base worker: its own set
    std::atomic<int64_t> turnStartMs{0};  // when its current turn with a link began; 0 while it waits
    std::atomic<uint64_t> turns{0};       // turns taken so far
    std::atomic<int> links{0};            // base worker: links in its set
    std::atomic<int> kindLinks[kLinkKinds] = {};  // the same, by kind
    void Count(const Conn& c, int d) {
        links += d;
        kindLinks[c.kind] += d;
    }
    std::unique_ptr<char[]> stage;        // the worker's staging buffer (see ReadTurn)
    // Seen by the service thread only.
    uint64_t turnsSeen = 0;
    int64_t shedFor = 0;  // the slow turn whose other links were moved off
};

// Open links by handle, in shards: a send or a worker looks its link up
// under the lock of one shard only, so threads busy with different links
// do not meet on one lock. Links are added and removed under the
// transport's mu_ as well, so a caller holding mu_ sees no change between
// a Find and an Erase.
class ConnTable {
public:
    std::shared_ptr<Conn> Find(int h) const {
        const Shard& s = At(h);
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.map.find(h);
        return it == s.map.end() ? nullptr : it->second;
    }
    void Put(int h, const std::shared_ptr<Conn>& c) {  // may throw bad_alloc
        Shard& s = At(h);
        std::lock_guard<std::mutex> g(s.mu);
        s.map[h] = c;
    }
    void Erase(int h) {
        Shard& s = At(h);
        std::lock_guard<std::mutex> g(s.mu);
        s.map.erase(h);
    }
    // Every open link, one shard at a time.
    template <class F>
    void ForEach(F&& f) const {
        for (const Shard& s : shards_) {
            std::lock_guard<std::mutex> g(s.mu);
            for (const auto& kv : s.map) f(kv.second);
        }
    }

private:
    static constexpr unsigned kShards = 64;
    struct alignas(64) Shard {
        mutable std::mutex mu;
        std::unordered_map<int, std::shared_ptr<Conn>> map;
    };
    Shard& At(int h) { return shards_[unsigned(h) % kShards]; }
    const Shard& At(int h) const { return shards_[unsigned(h) % kShards]; }
    Shard shards_[kShards];
};

bool StartThread(std::function<void()> body) {
    try {
        // The body goes in a lambda of ours, not as the std::function it is:
        // Qt WebEngine exports its own copy of std::thread's state for a bare
        // std::function<void()> (built without type information), and in a
        // program that links it the dynamic linker binds ours to that copy.
        std::thread([body = std::move(body)] { body(); }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

class Transport {
public:
    static Transport& Get() {
        // Never destroyed: the pool's threads run until the process ends.
        static Transport* t = new Transport;
        return *t;
    }

    int Listen(unsigned short port, TcpEventProc proc);
    int Connect(const char* host, unsigned short port, TcpEventProc proc, int* error);
    int Send(int h, const char* data, int length, bool block, int* error);
    int SendShared(int h, const std::shared_ptr<const std::string>& framed, bool mustQueue, int* error);
    int Close(int h);
    int CloseAllOf(TcpEventProc proc);
    int Address(int h, bool peer, sockaddr_in* out);
    int SetOptions(int h, const TrellanOptions& o);
    int SetDeadline(int h, unsigned ms);
    int SetBuffers(int h, unsigned receiveBytes, unsigned sendBytes);
    unsigned TakeRefused();

private:
    Transport();
    int NextHandle() {
        int h = next_++;
        if (next_ <= 0) next_ = 1;  // 2^31 handles before any wrap
        return h;
    }
    std::shared_ptr<Conn> FindConn(int h) { return conns_.Find(h); }
    // kind: 0 for a link this process opens, else its listener's (Listener::kind).
    std::shared_ptr<Conn> AddConn(int fd, int side, TcpEventProc proc, const Limits* limits, int kind);
    // Registers (EPOLL_CTL_ADD) or arms again (MOD) a listener in the
    // shared set, or a link in its home set (see ArmLinkIn).
    void ArmListener(int fd, int handle, int op = EPOLL_CTL_MOD);
    void ArmLink(const Conn& c, int op = EPOLL_CTL_MOD) { ArmLinkIn(HomeSet(c.home.load()), c, op); }
    void ArmLinkIn(int set, const Conn& c, int op);
    int HomeSet(int home) const { return home < 0 ? shared_ : base_[size_t(home)]->epfd; }
    // The base worker that is not stuck in a slow turn (Conn::kShared: all
    // are) with the fewest links of the given kind, and among those the
    // fewest links. Counting kinds apart keeps each kind spread evenly:
    // in a process that both opens and accepts links, or accepts on two
    // listeners, counting all links alike can put every link of one kind
    // (say the busy ones) on half the workers, and leave the other half
    // with the links of the other kind.
    int PickHome(int64_t now, int kind) const;
    // The link is no longer open: it leaves its set (it is read no more,
    // and a level-triggered link left there would be reported again and
    // again) and its base worker counts it no more.
    void LeaveHome(Conn& c) {
        const int home = c.home.exchange(Conn::kGone);
        if (home == Conn::kGone) return;
        epoll_ctl(HomeSet(home), EPOLL_CTL_DEL, c.fd, nullptr);
        if (home >= 0) base_[size_t(home)]->Count(c, -1);
    }

    // Workers.
    void StartWorker(int index);  // index -1: an extra worker
    void WorkerLoop(std::shared_ptr<WorkerSlot> slot);
    void Handle(const epoll_event& ev, WorkerSlot& slot);
    void OnReadable(const std::shared_ptr<Conn>& c, WorkerSlot& slot);
    void OnAcceptable(const std::shared_ptr<Listener>& l);
    bool ReadTurn(const std::shared_ptr<Conn>& c, char* stage);  // false: the link is gone
    // A callback section (see ReadTurn): Enter is false when the link is
    // no longer open.
    bool EnterCallbacks(Conn& c);
    void LeaveCallbacks(Conn& c);
    void End(const std::shared_ptr<Conn>& c, int reason);
    void WaitCallbacks(Conn& c);
    // A link closed here leaves closing_ once no callback of it runs.
    void Settled(const Conn& c);

    // Service thread. The checks return when they are next due (kNever:
    // nothing pending).
    void ServiceLoop();
    int64_t CheckTimeouts(int64_t now);
    int64_t CheckSendTimeouts(int64_t now);
    // Moves the other links of workers stuck in a slow turn to the shared
    // set and grows the pool when every worker is busy.
    int64_t WatchWorkers(int64_t now);
    void Shed(WorkerSlot& slot);
    // A deadline at `atMs` (ms on NowMs's clock) was set: wakes the service
    // thread unless it already sleeps towards an earlier one.
    void Nudge(int64_t atMs) {
        if (atMs < planned_.load()) WakeService();
    }
    void WakeService() {
        const uint64_t one = 1;
        ssize_t r = ::write(serviceWake_, &one, sizeof one);
        (void)r;
    }
    void Abort(Conn& c, int reason, const char* why);

    // Waiting links: c joins (and closes the oldest beyond the bounds), or
    // leaves (admitted or gone).
    void JoinWaiting(const std::shared_ptr<Conn>& c);
    void LeaveWaiting(Conn& c);
    WaitingLinks waiting_;

    // Output queue helpers, called with c->sendMu held.
    int FlushLocked(Conn& c);  // 0 ok (maybe partial), else errno
    void ArmLocked(const std::shared_ptr<Conn>& c);
    void DisarmLocked(Conn& c);
    void AbortLocked(Conn& c, int reason);
    // False, with *error set, when the link is no longer open or what is
    // queued cannot be flushed (the link is then aborted).
    bool SendableLocked(Conn& c, int* error);
    // After a direct send or a flush: hands what is left to the service
    // thread, or ends the write side of a link closed here.
    void SettleLocked(const std::shared_ptr<Conn>& c);

    std::mutex mu_;
    int next_ = 1;
    std::atomic<unsigned> listenerKinds_{0};  // listeners take the kinds in turn
    ConnTable conns_;  // changed under mu_ too
    std::unordered_map<int, std::shared_ptr<Listener>> listeners_;
    // Links closed here whose callback was still running when the close
    // returned (a close from inside its own callback, or from one it waits
    // for): a later close of the handle, or of its callback's links, waits
    // for that callback as well.
    std::unordered_map<int, std::shared_ptr<Conn>> closing_;

    // Readiness of listeners and of links no base worker holds (one-shot);
    // nested in every base worker's set.
    int shared_ = -1;
    std::vector<std::shared_ptr<WorkerSlot>> base_;  // fixed once built

    std::mutex poolMu_;
    std::vector<std::shared_ptr<WorkerSlot>> slots_;  // every worker
    int baseWorkers_ = 4;
    std::atomic<int> workers_{0};
    std::atomic<int> idle_{0};

    int wepfd_ = -1;  // links with queued output (EPOLLOUT)
    int serviceWake_ = -1;
    // When the service thread next checks its deadlines; kNever while it
    // sleeps without one and while it checks them.
    std::atomic<int64_t> planned_{kNever};
    std::mutex wmu_;
    std::unordered_map<int, std::shared_ptr<Conn>> armed_;
};

Transport::Transport() {
    shared_ = epoll_create1(EPOLL_CLOEXEC);
    wepfd_ = epoll_create1(EPOLL_CLOEXEC);
    serviceWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // handle 0 is never given out
    epoll_ctl(wepfd_, EPOLL_CTL_ADD, serviceWake_, &ev);

    unsigned n = std::thread::hardware_concurrency();
    int workers = int(n < 4 ? 4 : (n > 16 ? 16 : n));
    if (const char* env = std::getenv("TRELLAN_THREADS")) {
        int v = std::atoi(env);
        if (v >= 1 && v <= 64) workers = v;
    }
    baseWorkers_ = workers;
    for (int i = 0; i < workers; ++i) {
        auto slot = std::make_shared<WorkerSlot>();
        slot->index = i;
        slot->epfd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event nest{};
        nest.events = EPOLLIN;
        nest.data.u64 = kSharedTag;
        epoll_ctl(slot->epfd, EPOLL_CTL_ADD, shared_, &nest);
        base_.push_back(slot);
    }
    for (int i = 0; i < workers; ++i) StartWorker(i);
    if (!StartThread([this] { ServiceLoop(); }))
        std::fprintf(stderr, "trellan: cannot start the service thread\n");
}

void Transport::ArmListener(int fd, int handle, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = uint64_t(uint32_t(handle));
    epoll_ctl(shared_, op, fd, &ev);
}

void Transport::ArmLinkIn(int set, const Conn& c, int op) {
    epoll_event ev{};
    // Only the owner waits on a base worker's set: there a link stays
    // armed (level-triggered) and costs no call per turn. The shared set
    // has many waiters: one-shot, armed again by whoever held the link.
    ev.events = EPOLLIN | EPOLLRDHUP | (set == shared_ ? EPOLLONESHOT : 0u);
    ev.data.u64 = uint64_t(uint32_t(c.handle));
    epoll_ctl(set, op, c.fd, &ev);
}

int Transport::PickHome(int64_t now, int kind) const {
    int best = Conn::kShared;
    int bestKind = 0, bestAll = 0;
    for (const auto& s : base_) {
        const int64_t start = s->turnStartMs.load(std::memory_order_relaxed);
        if (start != 0 && now - start >= kSlowTurnMs) continue;
        const int ofKind = s->kindLinks[kind].load(), all = s->links.load();
        if (best < 0 || ofKind < bestKind || (ofKind == bestKind && all < bestAll)) {
            best = s->index;
            bestKind = ofKind;
            bestAll = all;
        }
    }
    return best;
}

// ---- workers ----------------------------------------------------------------------

void Transport::StartWorker(int index) {
    std::shared_ptr<WorkerSlot> slot;
    if (index >= 0) {
        slot = base_[size_t(index)];
    } else {
        slot = std::make_shared<WorkerSlot>();
        slot->epfd = shared_;
    }
    {
        std::lock_guard<std::mutex> g(poolMu_);
        slots_.push_back(slot);
    }
    ++workers_;
    if (!StartThread([this, slot] { WorkerLoop(slot); })) {
        --workers_;
        std::lock_guard<std::mutex> g(poolMu_);
        slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
        std::fprintf(stderr, "trellan: cannot start a worker thread\n");
    }
}

void Transport::WorkerLoop(std::shared_ptr<WorkerSlot> slot) {
    pthread_setname_np(pthread_self(), "trellan-worker");
    if (!slot->stage) slot->stage.reset(new char[kStage]);
    const bool extra = slot->index < 0;
    epoll_event evs[kEventsPerWait];
    for (;;) {
        ++idle_;
        int n = epoll_wait(slot->epfd, evs, extra ? 1 : kEventsPerWait, extra ? kExtraIdleMs : -1);
        --idle_;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "trellan: epoll_wait failed (%s)\n", std::strerror(errno));
            ::poll(nullptr, 0, 100);
            continue;
        }
        if (n == 0) {
            // An extra worker that found nothing to do leaves.
            std::lock_guard<std::mutex> g(poolMu_);
            if (workers_.load() > baseWorkers_) {
                --workers_;
                slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
                return;
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 != kSharedTag) {
                Handle(evs[i], *slot);
                continue;
            }
            // The shared set has a link or listener ready: take one.
            epoll_event one;
            if (epoll_wait(shared_, &one, 1, 0) == 1) Handle(one, *slot);
        }
        slot->turnStartMs = 0;
    }
}

void Transport::Handle(const epoll_event& ev, WorkerSlot& slot) {
    const int64_t start = NowMs();
    slot.turnStartMs.store(start, std::memory_order_relaxed);
    slot.turns.fetch_add(1, std::memory_order_relaxed);
    // The service thread looks at the workers while packets flow; this
    // wakes it when it sleeps without a nearer deadline.
    Nudge(start + kSlowTurnMs);
    const int h = int(uint32_t(ev.data.u64));
    if (std::shared_ptr<Conn> c = conns_.Find(h)) {
        OnReadable(c, slot);
        return;
    }
    std::shared_ptr<Listener> l;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto lt = listeners_.find(h);
        if (lt != listeners_.end()) l = lt->second;
    }
    // A link or listener closed meanwhile: it stays disarmed.
    if (l) OnAcceptable(l);
}

void Transport::OnAcceptable(const std::shared_ptr<Listener>& l) {
    {
        std::lock_guard<std::mutex> g(l->mu);
        if (l->closed) return;
        l->accepting = true;
    }
    bool pause = false;
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::fprintf(stderr, "trellan: accept failed (%s), retrying\n", std::strerror(errno));
                pause = true;
            }
            break;
        }
        if (!AddConn(fd, TCP_SIDE_ACCEPTED, l->proc, &l->limits, l->kind))
            ::close(fd);
    }
    if (pause) ::poll(nullptr, 0, 100);
    std::lock_guard<std::mutex> g(l->mu);
    l->accepting = false;
    if (l->closed) l->cv.notify_all();
    else ArmListener(l->fd, l->handle);
}

std::shared_ptr<Conn> Transport::AddConn(int fd, int side, TcpEventProc proc, const Limits* limits, int kind) {
    SetLinkOptions(fd);
    std::shared_ptr<Conn> c;
    try {
        c = std::make_shared<Conn>();
    } catch (...) {
        return nullptr;
    }
    c->side = side;
    c->proc = proc;
    c->kind = kind;
    socklen_t len = sizeof c->local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &len);
    len = sizeof c->peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&c->peer), &len);
    if (limits) c->limits.CopyFrom(*limits);
    const int64_t now = NowMs();
    c->lastRecvMs = now;
    const uint32_t deadline = c->limits.deadlineMs.load();
    c->deadlineAtMs = deadline ? now + deadline : 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        c->handle = NextHandle();
        try {
            conns_.Put(c->handle, c);
        } catch (...) {
            return nullptr;
        }
    }
    c->fd = fd;
    if (side == TCP_SIDE_ACCEPTED) c->go = true;
    if (side == TCP_SIDE_ACCEPTED && deadline) JoinWaiting(c);
    if (deadline || c->limits.idleTimeoutMs.load()) WakeService();
    const int home = PickHome(now, kind);
    if (home >= 0) base_[size_t(home)]->Count(*c, +1);
    c->home = home;
    ArmLink(*c, EPOLL_CTL_ADD);
    return c;
}

void Transport::JoinWaiting(const std::shared_ptr<Conn>& c) {
    size_t total = 0, perAddress = 0;
    WaitingLinks::Bounds(&total, &perAddress);
    const uint32_t address = c->peer.sin_addr.s_addr;
    std::shared_ptr<Conn> victim;
    {
        std::lock_guard<std::mutex> g(waiting_.mu);
        auto* own = &waiting_.byAddress[address];
        std::deque<std::shared_ptr<Conn>>* from = nullptr;
        if (own->size() >= perAddress) {
            from = own;
        } else if (waiting_.total >= total) {
            for (auto& kv : waiting_.byAddress)
                if (!from || kv.second.size() > from->size()) from = &kv.second;
        }
        if (from && !from->empty()) {
            victim = std::move(from->front());
            from->pop_front();
            victim->waiting = false;
            --waiting_.total;
            ++waiting_.refused;
        }
        own->push_back(c);
        c->waiting = true;
        ++waiting_.total;
        std::erase_if(waiting_.byAddress, [](const auto& kv) { return kv.second.empty(); });
    }
    if (victim) Abort(*victim, EUSERS, "too many links waiting for their login, closing the oldest");
}

void Transport::LeaveWaiting(Conn& c) {
    if (!c.waiting.exchange(false)) return;
    std::lock_guard<std::mutex> g(waiting_.mu);
    auto it = waiting_.byAddress.find(c.peer.sin_addr.s_addr);
    if (it == waiting_.byAddress.end()) return;
    auto& q = it->second;
    auto pos =
        std::find_if(q.begin(), q.end(), [&](const std::shared_ptr<Conn>& p) { return p.get() == &c; });
    if (pos == q.end()) return;
    q.erase(pos);
    --waiting_.total;
    if (q.empty()) waiting_.byAddress.erase(it);
}

unsigned Transport::TakeRefused() {
    std::lock_guard<std::mutex> g(waiting_.mu);
    const uint64_t n = waiting_.refused;
    waiting_.refused = 0;
    return unsigned(std::min<uint64_t>(n, UINT32_MAX));
}

void Transport::OnReadable(const std::shared_ptr<Conn>& c, WorkerSlot& slot) {
    if (!c->go.load()) c->go.wait(false);  // the connect call has not returned yet
    // Whoever holds busy handles the link and, in the shared set, arms it
    // again after letting go, so an event that finds it held can be
    // dropped: the holder's re-arm reports what is still there (in a base
    // worker's set the link stays armed). Taking busy from the last
    // holder's release also hands the receive state on.
    if (c->busy.exchange(true, std::memory_order_acq_rel)) return;
    // An event from before the link moved to another worker's set (that
    // worker reads it now) is dropped; so is one for a link that is gone.
    const int home = c->home.load();
    if (home != slot.index && home != Conn::kShared) {
        c->busy.store(false, std::memory_order_release);
        return;
    }
    bool keep = true;
    const int ar = c->abortReason.load();
    if (ar) {
        End(c, ar);
        keep = false;
    } else {
        keep = ReadTurn(c, slot.stage.get());
    }
    keep = keep && c->state.load() == kOpen;
    // A base worker that took a link from the shared set keeps it unless
    // it holds more links of its kind than the least loaded worker.
    if (keep && slot.index >= 0 && c->home.load() == Conn::kShared) {
        const int fewest = PickHome(NowMs(), c->kind);
        int expected = Conn::kShared;
        if (fewest >= 0 && slot.kindLinks[c->kind].load() <= base_[size_t(fewest)]->kindLinks[c->kind].load() &&
            c->home.compare_exchange_strong(expected, slot.index)) {
            slot.Count(*c, +1);
            epoll_ctl(shared_, EPOLL_CTL_DEL, c->fd, nullptr);
            ArmLinkIn(slot.epfd, *c, EPOLL_CTL_ADD);
            // Closed meanwhile: that close may have missed the new set.
            if (c->home.load() == Conn::kGone) epoll_ctl(slot.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
        }
    }
    c->busy.store(false, std::memory_order_release);
    if (keep && c->home.load() == Conn::kShared) ArmLink(*c);
}

// One turn with a link: the packets it reads are handed to the callback in
// one callback section: the link is marked as in a callback once, before
// its first packet, and cleared after the last or before the turn does
// anything else (a close event, the end of the turn). A close from elsewhere waits for
// the section, and every packet checks that the link is still open before
// its callback starts, so none starts after a close has returned.
bool Transport::ReadTurn(const std::shared_ptr<Conn>& c, char* stage) {
    const uint64_t packetsBefore = c->packets;
    // Fixed while the link lives; read once, not again after every callback.
    const TcpEventProc proc = c->proc;
    const int side = c->side, handle = c->handle;
    bool inSection = false;
    auto leave = [&] {
        if (inSection) LeaveCallbacks(*c);
        inSection = false;
    };
    auto end = [&](int reason) {
        leave();
        End(c, reason);
        return false;
    };
    for (int i = 0; i < kReadsPerTurn; ++i) {
        size_t room = 0;
        char* space = c->frames.Space(stage, kStage, &room);
        if (!space) {
            Diag(c->handle, c->peer, "out of memory for a frame, closing the link");
            return end(ENOMEM);
        }
        ssize_t n = ::recv(c->fd, space, room, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int err = errno;
            const int ar = c->abortReason.load();
            return end(ar ? ar : err);
        }
        if (n == 0) {
            const int ar = c->abortReason.load();
            const bool mid = c->frames.MidFrame();
            if (mid && !ar) Diag(c->handle, c->peer, "peer closed in the middle of a frame");
            return end(ar ? ar : (mid ? ECONNABORTED : 0));
        }
        c->frames.Commit(size_t(n));
        for (;;) {
            char* data = nullptr;
            size_t len = 0;
            uint32_t word = 0;
            // The packet just delivered may have changed the cap (a login).
            c->frames.SetMaxFrame(c->limits.maxFrame.load());
            const trellan::FrameReader::Result got = c->frames.Take(&data, &len, &word);
            if (got == trellan::FrameReader::kMore) break;
            if (got == trellan::FrameReader::kPacket) {
                ++c->packets;
                if (!inSection) {
                    if (!EnterCallbacks(*c)) return false;
                    inSection = true;
                } else if (c->state.load() != kOpen) {
                    leave();
                    Settled(*c);
                    return false;
                }
                try {
                    proc(side, handle, data, int(len), TCP_EVT_DATA);
                } catch (...) {
                }
                if (c->state.load() != kOpen) {
                    leave();
                    Settled(*c);
                    return false;
                }
                continue;
            }
            char msg[96];
            int reason = EPROTO;
            if (got == trellan::FrameReader::kBadMagic) {
                std::snprintf(msg, sizeof msg, "bad frame magic 0x%08X, closing the link", word);
            } else if (got == trellan::FrameReader::kTooLong) {
                std::snprintf(msg, sizeof msg, "frame of %u bytes exceeds the limit, closing the link", word);
                reason = EMSGSIZE;
            } else {
                std::snprintf(msg, sizeof msg, "out of memory for a frame, closing the link");
                reason = ENOMEM;
            }
            Diag(c->handle, c->peer, msg);
            return end(reason);
        }
        if (const int ar = c->abortReason.load()) return end(ar);
        // A read that did not fill its room emptied the socket: the re-arm
        // (or the link's set) reports whatever came since.
        if (size_t(n) < room) break;
    }
    leave();
    const int64_t now = NowMs();
    c->lastRecvMs = now;
    if (!c->frames.MidFrame()) {
        c->frameStartMs = 0;
    } else if (c->frameStartMs.load() == 0 || c->packets != packetsBefore) {
        c->frameStartMs = now;
        if (const uint32_t frame = c->limits.frameTimeoutMs.load()) Nudge(now + frame);
    }
    return true;
}

bool Transport::EnterCallbacks(Conn& c) {
    ThreadRecord* me = MyRecord();
    std::lock_guard<std::mutex> g(c.cbMu);
    if (c.state.load() != kOpen) return false;
    c.inCb = true;
    c.cbOwner = me;
    return true;
}

void Transport::LeaveCallbacks(Conn& c) {
    {
        std::lock_guard<std::mutex> g(c.cbMu);
        c.inCb = false;
        c.cbOwner = nullptr;
    }
    c.cbCv.notify_all();
}

void Transport::Settled(const Conn& c) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = closing_.find(c.handle);
    if (it != closing_.end() && it->second.get() == &c) closing_.erase(it);
}

void Transport::End(const std::shared_ptr<Conn>& c, int reason) {
    {
        std::lock_guard<std::mutex> g(c->cbMu);
        int expected = kOpen;
        if (!c->state.compare_exchange_strong(expected, kEnded)) return;  // closed locally
        LeaveHome(*c);
        c->inCb = true;
        c->cbOwner = MyRecord();
    }
    {
        std::lock_guard<std::mutex> g(c->sendMu);
        c->ClearOut();
        DisarmLocked(*c);
        c->roomCv.notify_all();
    }
    c->frames.Release();
    LeaveWaiting(*c);
    try {
        c->proc(c->side, c->handle, nullptr, reason, TCP_EVT_CLOSED);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        conns_.Erase(c->handle);
    }
    {
        std::lock_guard<std::mutex> g(c->cbMu);
        c->inCb = false;
        c->cbOwner = nullptr;
    }
    c->cbCv.notify_all();
}

// Waits until no callback of c runs. The link is no longer open, so none
// can start. A thread does not wait for its own callback, nor for one that
// (through other closing threads) waits for it.
void Transport::WaitCallbacks(Conn& c) {
    ThreadRecord* me = MyRecord();
    {
        std::lock_guard<std::mutex> g(g_recordMu);
        Conn* cur = &c;
        for (int i = 0; i < 1024 && cur; ++i) {
            ThreadRecord* owner = cur->cbOwner.load();
            if (!owner) break;
            if (owner == me) return;
            cur = owner->waitingOn.load();
        }
        me->waitingOn = &c;
    }
    {
        std::unique_lock<std::mutex> g(c.cbMu);
        c.cbCv.wait(g, [&] { return !c.inCb; });
    }
    std::lock_guard<std::mutex> g(g_recordMu);
    me->waitingOn = nullptr;
}

// ---- listeners and connections -------------------------------------------------------

int Transport::Listen(unsigned short port, TcpEventProc proc) {
    if (!proc) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    l->kind = 1 + int(listenerKinds_++ % unsigned(kLinkKinds - 1));
    socklen_t len = sizeof l->local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&l->local), &len);
    {
        std::lock_guard<std::mutex> g(mu_);
        l->handle = NextHandle();
        listeners_[l->handle] = l;
    }
    ArmListener(fd, l->handle, EPOLL_CTL_ADD);
    return l->handle;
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
    std::shared_ptr<Conn> c = AddConn(fd, TCP_SIDE_CONNECTED, proc, nullptr, 0);
    if (!c) {
        ::close(fd);
        *error = ENOMEM;
        return -1;
    }
    c->go = true;
    c->go.notify_all();
    return c->handle;
}

int Transport::SetOptions(int h, const TrellanOptions& o) {
    std::shared_ptr<Conn> c = conns_.Find(h);
    std::shared_ptr<Listener> l;
    if (!c) {
        std::lock_guard<std::mutex> g(mu_);
        auto lt = listeners_.find(h);
        if (lt == listeners_.end()) return -1;
        l = lt->second;
    }
    if (l) {
        l->limits.Set(o);
        return 0;
    }
    c->limits.Set(o);
    c->deadlineAtMs = o.deadlineMs ? NowMs() + o.deadlineMs : 0;
    if (!o.deadlineMs) LeaveWaiting(*c);
    WakeService();
    return 0;
}

int Transport::SetDeadline(int h, unsigned ms) {
    std::shared_ptr<Conn> c = FindConn(h);
    if (!c) return -1;
    c->deadlineAtMs = ms ? NowMs() + int64_t(ms) : 0;
    if (!ms) LeaveWaiting(*c);
    if (ms) WakeService();
    return 0;
}

int Transport::SetBuffers(int h, unsigned receiveBytes, unsigned sendBytes) {
    std::shared_ptr<Conn> c = FindConn(h);
    if (!c || receiveBytes > unsigned(INT32_MAX) || sendBytes > unsigned(INT32_MAX)) return -1;
    const int rcv = int(receiveBytes), snd = int(sendBytes);
    if (rcv && setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return -1;
    if (snd && setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return -1;
    return 0;
}

int Transport::Close(int h) {
    std::shared_ptr<Conn> c;
    std::shared_ptr<Listener> l;
    bool closedHere = false;
    bool closedBefore = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if ((c = conns_.Find(h))) {
            {
                std::lock_guard<std::mutex> cg(c->cbMu);
                int expected = kOpen;
                closedHere = c->state.compare_exchange_strong(expected, kClosedLocally);
                if (closedHere) LeaveHome(*c);
            }
            // Otherwise the link is ending: its close event removes it.
            if (closedHere) {
                conns_.Erase(h);
                closing_[h] = c;
            }
        } else if (auto ct = closing_.find(h); ct != closing_.end()) {
            // Closed already, but its callback may still run.
            c = ct->second;
            closedBefore = true;
        } else {
            auto lt = listeners_.find(h);
            if (lt == listeners_.end()) return -1;
            l = lt->second;
            listeners_.erase(lt);
        }
    }
    if (c) {
        if (closedHere) LeaveWaiting(*c);
        if (closedHere) {
            std::lock_guard<std::mutex> g(c->sendMu);
            c->roomCv.notify_all();
            if (c->Queued() == 0 && !c->direct) ::shutdown(c->fd, SHUT_WR);
            // Queued output stays armed; the service thread drains it,
            // bounded by the send time-out, and the last reference closes
            // the socket.
        }
        WaitCallbacks(*c);
        bool running;
        {
            std::lock_guard<std::mutex> g(c->cbMu);
            running = c->inCb;
        }
        // Still running: this is (or waits for) that callback, which
        // settles the link itself when it returns.
        if (!running) Settled(*c);
        return closedBefore ? -1 : 0;
    }
    // Stops listening at once (connects are refused from here on) once no
    // accept is under way.
    std::unique_lock<std::mutex> g(l->mu);
    l->closed = true;
    l->cv.wait(g, [&] { return !l->accepting; });
    ::close(l->fd);
    l->fd = -1;
    return 0;
}

int Transport::CloseAllOf(TcpEventProc proc) {
    std::vector<int> handles;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Listeners first: no new link of proc appears while the rest close.
        for (auto& kv : listeners_)
            if (kv.second->proc == proc) handles.insert(handles.begin(), kv.first);
        conns_.ForEach([&](const std::shared_ptr<Conn>& c) {
            if (c->proc == proc) handles.push_back(c->handle);
        });
    }
    int closed = 0;
    for (int h : handles) closed += Close(h) == 0;
    // Links accepted while the listeners closed, and links closed before
    // whose callback still runs.
    std::vector<int> late;
    {
        std::lock_guard<std::mutex> g(mu_);
        conns_.ForEach([&](const std::shared_ptr<Conn>& c) {
            if (c->proc == proc) late.push_back(c->handle);
        });
        for (auto& kv : closing_)
            if (kv.second->proc == proc) late.push_back(kv.first);
    }
    for (int h : late) closed += Close(h) == 0;
    return closed;
}

int Transport::Address(int h, bool peer, sockaddr_in* out) {
    if (!out) return -1;
    if (std::shared_ptr<Conn> c = conns_.Find(h)) {
        *out = peer ? c->peer : c->local;
        return 0;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto lt = listeners_.find(h);
    if (lt != listeners_.end() && !peer) {
        *out = lt->second->local;
        return 0;
    }
    return -1;
}

// ---- output --------------------------------------------------------------------------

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
        c.lastProgressMs = NowMs();
    }
    c.ClearOut();
    return 0;
}

void Transport::ArmLocked(const std::shared_ptr<Conn>& c) {
    if (c->armed) return;
    c->armed = true;
    c->lastProgressMs = NowMs();
    {
        std::lock_guard<std::mutex> g(wmu_);
        armed_[c->handle] = c;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = uint64_t(uint32_t(c->handle));
    epoll_ctl(wepfd_, EPOLL_CTL_ADD, c->fd, &ev);
    Nudge(NowMs() + TRELLAN_SEND_TIMEOUT_MS);
}

void Transport::DisarmLocked(Conn& c) {
    if (!c.armed) return;
    c.armed = false;
    epoll_ctl(wepfd_, EPOLL_CTL_DEL, c.fd, nullptr);
    std::lock_guard<std::mutex> g(wmu_);
    armed_.erase(c.handle);
}

void Transport::AbortLocked(Conn& c, int reason) {
    int zero = 0;
    c.abortReason.compare_exchange_strong(zero, reason);
    c.ClearOut();
    DisarmLocked(c);
    c.roomCv.notify_all();
    ::shutdown(c.fd, SHUT_RDWR);  // the worker reports the close
}

bool Transport::SendableLocked(Conn& c, int* error) {
    if (c.state.load() != kOpen) {
        const int ar = c.abortReason.load();
        *error = ar ? ar : ENOTCONN;
        return false;
    }
    const int err = c.direct ? 0 : FlushLocked(c);
    if (err) {
        AbortLocked(c, err);
        *error = err;
        return false;
    }
    return true;
}

void Transport::SettleLocked(const std::shared_ptr<Conn>& c) {
    if (c->Queued() > 0) {
        const int err = FlushLocked(*c);
        if (err) {
            AbortLocked(*c, err);
            return;
        }
    }
    if (c->Queued() > 0) {
        ArmLocked(c);
    } else {
        DisarmLocked(*c);
        if (c->state.load() == kClosedLocally) ::shutdown(c->fd, SHUT_WR);
    }
    c->roomCv.notify_all();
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
    Clock::time_point deadline{};  // of a wait for room in the queue, set when one begins

    std::unique_lock<std::mutex> g(c->sendMu);
    for (;;) {
        if (!SendableLocked(*c, error)) return -1;
        if (c->Queued() == 0 && !c->direct) {
            // Straight from the caller's buffer.
            size_t sent = 0;
            bool progressed = false, waited = false;
            // What is left of the packet, to the output queue.
            auto queueRest = [&] {
                if (sent < TRELLAN_FRAME_HEAD) c->QueueOwn(head + sent, TRELLAN_FRAME_HEAD - sent);
                const size_t off = sent > TRELLAN_FRAME_HEAD ? sent - TRELLAN_FRAME_HEAD : 0;
                c->QueueOwn(data + off, size_t(length) - off);
            };
            for (;;) {
                ssize_t n;
                if (sent == 0 && total <= kSmallPacket) {
                    // A small packet goes framed in one piece: one plain
                    // send costs less than gathering head and body.
                    char framed[kSmallPacket];
                    std::memcpy(framed, head, TRELLAN_FRAME_HEAD);
                    std::memcpy(framed + TRELLAN_FRAME_HEAD, data, size_t(length));
                    n = ::send(c->fd, framed, total, MSG_NOSIGNAL | MSG_DONTWAIT);
                } else {
                    iovec iov[2];
                    int k = 0;
                    if (sent < TRELLAN_FRAME_HEAD) iov[k++] = {head + sent, TRELLAN_FRAME_HEAD - sent};
                    const size_t dataOff = sent > TRELLAN_FRAME_HEAD ? sent - TRELLAN_FRAME_HEAD : 0;
                    iov[k++] = {const_cast<char*>(data) + dataOff, size_t(length) - dataOff};
                    msghdr m{};
                    m.msg_iov = iov;
                    m.msg_iovlen = size_t(k);
                    n = ::sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    const int err = errno;
                    c->direct = false;
                    AbortLocked(*c, err);
                    *error = err;
                    return -1;
                }
                if (n > 0) {
                    sent += size_t(n);
                    progressed = true;
                    // The service thread times an armed link by its
                    // progress, even one whose queue has just run empty.
                    if (c->armed) c->lastProgressMs = NowMs();
                }
                if (sent == total) break;
                if (!block) {
                    // The caller may not wait: the rest is queued (and the
                    // queue notes its own time).
                    queueRest();
                    break;
                }
                // A blocking sender waits for room and goes on from its own
                // buffer; other senders queue behind it meanwhile. A packet
                // that goes at once reads no clock: the time-out counts from
                // the first wait of this packet or its last progress since.
                const int64_t now = NowMs();
                if (progressed || !waited) c->lastProgressMs = now;
                progressed = false;
                waited = true;
                if (now - c->lastProgressMs >= TRELLAN_SEND_TIMEOUT_MS) {
                    c->direct = false;
                    if (c->state.load() == kOpen)
                        Diag(c->handle, c->peer, "peer takes no data within the send time-out, closing the link");
                    AbortLocked(*c, ETIMEDOUT);
                    *error = ETIMEDOUT;
                    return -1;
                }
                c->direct = true;
                g.unlock();
                pollfd p{c->fd, POLLOUT, 0};
                ::poll(&p, 1, 250);
                g.lock();
                const int ar = c->abortReason.load();
                if (ar || c->state.load() == kEnded) {
                    c->direct = false;
                    c->ClearOut();
                    c->roomCv.notify_all();
                    *error = ar ? ar : ENOTCONN;
                    return -1;
                }
                if (c->state.load() == kClosedLocally) {
                    // Closed while this packet was on its way: its rest is
                    // queued like the link's other output, which drains
                    // within the send time-out after the close. The sender
                    // does not wait for a peer that may never read again
                    // (a library's unload bounds its wait for this thread).
                    queueRest();
                    break;
                }
            }
            const bool wasDirect = c->direct;
            c->direct = false;
            if (wasDirect) {
                SettleLocked(c);
            } else if (c->Queued() > 0) {
                c->lastProgressMs = NowMs();
                ArmLocked(c);
            }
            *error = 0;
            return length;
        }
        if (c->Queued() + total <= TRELLAN_SEND_QUEUE) {
            c->QueueOwn(head, TRELLAN_FRAME_HEAD);
            c->QueueOwn(data, size_t(length));
            if (!c->direct) ArmLocked(c);
            *error = 0;
            return length;
        }
        if (!block) {
            *error = EWOULDBLOCK;
            return -1;
        }
        if (deadline == Clock::time_point{})
            deadline = Clock::now() + std::chrono::milliseconds(TRELLAN_SEND_TIMEOUT_MS);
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
    if (c->Queued() == 0 && !c->direct) {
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
            c->lastProgressMs = NowMs();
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
    if (!c->direct) ArmLocked(c);
    *error = 0;
    return length;
}

// ---- service thread --------------------------------------------------------------------

void Transport::Abort(Conn& c, int reason, const char* why) {
    std::lock_guard<std::mutex> g(c.sendMu);
    if (c.state.load() != kOpen || c.abortReason.load()) return;
    Diag(c.handle, c.peer, why);
    AbortLocked(c, reason);
}

int64_t Transport::CheckTimeouts(int64_t now) {
    std::vector<std::shared_ptr<Conn>> list;
    conns_.ForEach([&](const std::shared_ptr<Conn>& c) { list.push_back(c); });
    int64_t next = kNever;
    for (auto& c : list) {
        if (c->state.load() != kOpen || c->abortReason.load()) continue;
        const int64_t deadline = c->deadlineAtMs.load();
        const uint32_t idle = c->limits.idleTimeoutMs.load();
        const uint32_t frame = c->limits.frameTimeoutMs.load();
        const int64_t frameStart = c->frameStartMs.load();
        const int64_t frameDue = frame != 0 && frameStart != 0 ? frameStart + int64_t(frame) : kNever;
        const int64_t idleDue = idle != 0 ? c->lastRecvMs.load() + int64_t(idle) : kNever;
        const int64_t due = std::min({deadline != 0 ? deadline : kNever, frameDue, idleDue});
        if (due > now) {
            next = std::min(next, due);
        } else if (c->busy.load()) {
            // A worker holds the link and updates its receive times when
            // its turn ends: look again a little later.
            next = std::min(next, now + kSlowTurnMs);
        } else if (deadline != 0 && now >= deadline) {
            Abort(*c, ETIMEDOUT, "deadline passed, closing the link");
        } else if (now >= frameDue) {
            Abort(*c, ETIMEDOUT, "frame not finished within the frame time-out, closing the link");
        } else {
            Abort(*c, ETIMEDOUT, "peer sent nothing within the idle time-out, closing the link");
        }
    }
    return next;
}

int64_t Transport::CheckSendTimeouts(int64_t now) {
    std::vector<std::shared_ptr<Conn>> list;
    {
        std::lock_guard<std::mutex> g(wmu_);
        for (auto& kv : armed_) list.push_back(kv.second);
    }
    int64_t next = kNever;
    for (auto& c : list) {
        std::lock_guard<std::mutex> g(c->sendMu);
        if (!c->armed) continue;
        const int64_t quietMs = now - c->lastProgressMs;
        if (c->direct || quietMs < TRELLAN_SEND_TIMEOUT_MS) {
            // A direct sender keeps its own time; look again once it may
            // have handed the rest back.
            next = std::min(next, c->direct ? now + kSlowTurnMs : now + (TRELLAN_SEND_TIMEOUT_MS - quietMs));
            continue;
        }
        if (c->state.load() == kOpen) {
            Diag(c->handle, c->peer, "peer takes no data within the send time-out, closing the link");
            AbortLocked(*c, ETIMEDOUT);
        } else {
            c->ClearOut();
            DisarmLocked(*c);
        }
    }
    return next;
}

int64_t Transport::WatchWorkers(int64_t now) {
    std::vector<std::shared_ptr<WorkerSlot>> slots;
    {
        std::lock_guard<std::mutex> g(poolMu_);
        slots = slots_;
    }
    bool active = false, slow = false;
    int64_t next = kNever;
    for (auto& s : slots) {
        const uint64_t turns = s->turns.load(std::memory_order_relaxed);
        if (turns != s->turnsSeen) active = true;
        s->turnsSeen = turns;
        const int64_t start = s->turnStartMs.load();
        if (start == 0) continue;
        active = true;
        if (now - start < kSlowTurnMs) {
            next = std::min(next, start + kSlowTurnMs);
            continue;
        }
        slow = true;
        // Stuck with one link: its other links go where others serve them.
        if (s->index >= 0 && s->shedFor != start) {
            s->shedFor = start;
            Shed(*s);
        }
    }
    if (slow && idle_.load() == 0 && workers_.load() < kMaxWorkers) StartWorker(-1);
    // While packets flow (or a turn is under way), look again soon; an idle
    // pool is not watched.
    return active ? std::min(next, now + kSlowTurnMs) : kNever;
}

void Transport::Shed(WorkerSlot& slot) {
    std::vector<std::shared_ptr<Conn>> mine;
    conns_.ForEach([&](const std::shared_ptr<Conn>& c) {
        if (c->home.load() == slot.index) mine.push_back(c);
    });
    for (auto& c : mine) {
        // The link in the slow turn (or any other held now) stays.
        if (c->busy.exchange(true, std::memory_order_acq_rel)) continue;
        int expected = slot.index;
        const bool moved = c->home.compare_exchange_strong(expected, Conn::kShared);
        if (moved) {
            slot.Count(*c, -1);
            epoll_ctl(slot.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
            // Registered unarmed, and armed once let go, so that no worker
            // finds it held and drops its event.
            epoll_event ev{};
            ev.events = EPOLLONESHOT;
            ev.data.u64 = uint64_t(uint32_t(c->handle));
            epoll_ctl(shared_, EPOLL_CTL_ADD, c->fd, &ev);
        }
        c->busy.store(false, std::memory_order_release);
        if (moved) ArmLink(*c);
    }
}

void Transport::ServiceLoop() {
    pthread_setname_np(pthread_self(), "trellan-service");
    epoll_event evs[64];
    int64_t due = 0;  // when the deadlines are next checked
    for (;;) {
        int timeout = -1;
        if (due != kNever) {
            const int64_t wait = due - NowMs();
            timeout = wait <= 0 ? 0 : int(std::min<int64_t>(wait, 24 * 3600 * 1000));
        }
        int n = epoll_wait(wepfd_, evs, 64, timeout);
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            int h = int(uint32_t(evs[i].data.u64));
            if (h == 0) {
                uint64_t v;
                ssize_t r = ::read(serviceWake_, &v, sizeof v);
                (void)r;
                woken = true;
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
            if (!c->armed || c->direct) continue;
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
        int64_t now = NowMs();
        if (!woken && now < due) continue;
        // Threads that set a deadline from here on wake this one (planned_
        // is kNever), so none is missed between the checks and the sleep.
        planned_.store(kNever);
        now = NowMs();
        due = std::min({WatchWorkers(now), CheckTimeouts(now), CheckSendTimeouts(now)});
        planned_.store(due);
    }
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
        auto s = std::make_shared<std::string>();
        s->reserve(TRELLAN_FRAME_HEAD + size_t(length));
        char head[TRELLAN_FRAME_HEAD];
        PutU32(head, TRELLAN_FRAME_MAGIC);
        PutU32(head + 4, uint32_t(length));
        s->append(head, TRELLAN_FRAME_HEAD);
        s->append(data, size_t(length));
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

int zUninitTcpProc(TcpEventProc proc) {
    if (!proc) return 0;
    try {
        return Transport::Get().CloseAllOf(proc);
    } catch (...) {
        return 0;
    }
}

int zSetTcpOptions(int handle, const TrellanOptions* options) {
    if (!options) return -1;
    try {
        return Transport::Get().SetOptions(handle, *options);
    } catch (...) {
        return -1;
    }
}

int zSetLinkDeadline(int socket, unsigned int ms) {
    try {
        return Transport::Get().SetDeadline(socket, ms);
    } catch (...) {
        return -1;
    }
}

unsigned int zTakeRefusedLinks(void) {
    try {
        return Transport::Get().TakeRefused();
    } catch (...) {
        return 0;
    }
}

int zSetLinkBuffers(int socket, unsigned int receiveBytes, unsigned int sendBytes) {
    try {
        return Transport::Get().SetBuffers(socket, receiveBytes, sendBytes);
    } catch (...) {
        return -1;
    }
}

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
