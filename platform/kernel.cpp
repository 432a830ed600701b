/*
 * Implements the platform's ticks, waits, worker threads and lock files on POSIX and Linux calls.
 * Waiting in Sleep, Event and WorkerThread goes through PumpedWait when the calling thread has
 * installed a pump, and is one plain blocking wait otherwise. A WorkerThread and its thread share
 * a State by shared_ptr, so either may end first. SingleInstanceLock builds a path from
 * UserLockFolder, takes it with AcquireLockFile and gives it up through ReleaseLockFile. The
 * program folder is worked out on first use and cached under a mutex.
 */
#include "platform/kernel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

uint32_t GetTickCount() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Keeps the low 32 bits, so differences survive the wrap: from 0xFFFFFFF0 to 0x10 gives 0x20,
    // 32 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

namespace {
// A plain pointer: a thread-local with a destructor would be registered
// with the library this code is linked into, and a thread's exit after that
// library was unloaded would call into unmapped code.
thread_local std::function<void()>* t_waitPump = nullptr;
constexpr uint32_t kPumpSliceMs = 2;

// Runs wait(sliceMs) in slices with the thread's pump between them until it
// returns true or timeoutMs has passed. Without a pump: one plain wait.
template <class WaitFn>
bool PumpedWait(uint32_t timeoutMs, WaitFn wait) {
    if (!t_waitPump) return wait(timeoutMs);
    const uint32_t start = GetTickCount();
    for (;;) {
        (*t_waitPump)();
        uint32_t slice = kPumpSliceMs;
        if (timeoutMs != kInfinite) {
            uint32_t spent = TicksSince(start);
            // Time is up, perhaps spent inside the pump: a last zero wait still catches a signal
            // that came meanwhile.
            if (spent >= timeoutMs) return wait(0);
            slice = std::min(slice, timeoutMs - spent);
        }
        if (wait(slice)) return true;
    }
}
}  // namespace

// The old function is deleted at once, so a pump must not replace itself while it runs. Nothing
// frees the pointer at thread exit; a thread removes its pump by passing an empty function.
void SetThreadWaitPump(std::function<void()> pump) {
    delete t_waitPump;
    t_waitPump = pump ? new std::function<void()>(std::move(pump)) : nullptr;
}
bool HasThreadWaitPump() { return t_waitPump != nullptr; }

void Sleep(uint32_t ms) {
    if (!t_waitPump) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // The wait never reports success, so only the timeout ends it; Sleep(0) still runs the pump
    // once.
    PumpedWait(ms, [](uint32_t slice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        return false;
    });
}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lk(m_);
        state_ = true;
    }
    // A Set with no waiter is not lost, because state_ stays true. Two Sets before an auto-reset
    // wait release only one waiter.
    if (manual_) cv_.notify_all(); else cv_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lk(m_);
    state_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_;
}

bool Event::Wait(uint32_t timeoutMs) {
    // A zero timeout is a pure test and does not run the pump.
    if (t_waitPump && timeoutMs != 0) {
        return PumpedWait(timeoutMs, [this](uint32_t slice) { return WaitUnpumped(slice); });
    }
    return WaitUnpumped(timeoutMs);
}

bool Event::WaitUnpumped(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(m_);
    auto ready = [this] { return state_; };
    if (timeoutMs == kInfinite) {
        cv_.wait(lk, ready);
    } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
        return false;
    }
    // Cleared under the lock that saw it set, so no second waiter can take the same signal.
    if (!manual_) state_ = false;
    return true;
}

WorkerThread::~WorkerThread() {
    // The destructor clears the flag but wakes nobody and does not wait: a body still running is
    // detached and finishes on its own copy of the State.
    if (state_) state_->run = false;
    if (thread_.joinable()) {
        if (Join(0)) return;
        thread_.detach();
    }
}

bool WorkerThread::Start(std::function<void()> body, const char* name) {
    if (Active()) return false;
    // The last body has returned but its thread may be unjoined; assigning over a joinable
    // std::thread would terminate the program.
    if (thread_.joinable()) thread_.join();
    auto st = std::make_shared<State>();
    // Set before the thread exists, so the body's first look at Running() sees true.
    st->run = true;
    state_ = st;
    // Linux refuses thread names over 15 characters plus the terminator, so a longer one is cut
    // instead of being lost.
    std::string threadName = name ? std::string(name).substr(0, 15) : std::string();
    thread_ = std::thread([st, body = std::move(body), threadName = std::move(threadName)] {
        if (!threadName.empty()) pthread_setname_np(pthread_self(), threadName.c_str());
        body();
        std::lock_guard<std::mutex> lk(st->m);
        st->done = true;
        st->cv.notify_all();
    });
    return true;
}

bool WorkerThread::Active() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lk(state_->m);
    return !state_->done;
}

bool WorkerThread::Join(uint32_t timeoutMs) {
    if (!state_) return true;
    if (t_waitPump && timeoutMs != 0) {
        // The copy keeps the State alive while the pump runs other code between slices.
        auto st = state_;
        bool ended = PumpedWait(timeoutMs, [st](uint32_t slice) {
            std::unique_lock<std::mutex> lk(st->m);
            return st->cv.wait_for(lk, std::chrono::milliseconds(slice), [&] { return st->done; });
        });
        if (!ended) return false;
    }
    {
        // After a pumped wait this returns at once, since done never goes back to false.
        std::unique_lock<std::mutex> lk(state_->m);
        auto done = [this] { return state_->done; };
        if (timeoutMs == kInfinite) state_->cv.wait(lk, done);
        else if (!state_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done)) return false;
    }
    if (thread_.joinable()) {
        // A thread cannot join itself, so it is detached instead.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    return true;
}

bool WorkerThread::Stop(uint32_t timeoutMs, const std::function<void()>& wake) {
    if (!state_) return true;
    // Cleared before the wake, so that a body woken by it finds Running() false.
    state_->run = false;
    if (wake) wake();
    if (Join(timeoutMs)) return true;
    // Active() stays true until the detached body returns, so Start refuses a new one until then.
    if (thread_.joinable()) thread_.detach();
    return false;
}

std::string UserLockFolder(std::string* error) {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return dir;
    // The system temporary folder is shared by every user: the lock lives in
    // a folder of this user's own there.
    const std::string folder = "/tmp/QuorvelPlayer-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + folder + ": " + std::strerror(errno);
        return {};
    }
    struct stat st{};
    // Decides for a new and an already existing folder alike. lstat does not follow a symbolic
    // link, so a link fails the directory test, as does any permission for group or others (mode
    // 0750 & 077 is 050).
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        if (error) *error = folder + " is not a private folder of this user";
        return {};
    }
    return folder;
}

int AcquireLockFile(const std::string& path, bool wait, std::string* heldText, unsigned mode) {
    // A holder removes the file just before it lets go: a lock got on a
    // removed file is no lock, and the next try opens the current one.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
        if (fd < 0) return -1;
        int r;
        while ((r = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            // close may change errno, which callers read to tell a held lock from other failures.
            const int err = errno;
            if (heldText && err == EWOULDBLOCK) {
                char text[32] = {};
                const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
                heldText->assign(text, n > 0 ? size_t(n) : 0);
            }
            ::close(fd);
            errno = err;
            return -1;
        }
        // The lock counts only if the path still names the locked file: same device and inode.
        // Otherwise a holder removed it between open and flock, and the loop opens the path again.
        struct stat held{}, current{};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
            held.st_ino == current.st_ino)
            return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// The file is removed while the lock is still held; closing first would let another process lock
// it and then lose its file.
void ReleaseLockFile(int fd, const std::string& path) {
    if (fd < 0) return;
    ::unlink(path.c_str());
    ::close(fd);
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    std::string safe;
    for (char c : name) safe += (c == '/' || c == '\\') ? '_' : c;
    const std::string folder = UserLockFolder(&error_);
    if (folder.empty()) return;
    path_ = folder + "/" + safe + ".lock";
    std::string held;
    const int fd = AcquireLockFile(path_, false, &held);
    if (fd < 0) {
        // The note "1234\n" gives 1234; an empty one, read before the holder has written its id,
        // gives 0.
        if (errno == EWOULDBLOCK) holderPid_ = std::strtol(held.c_str(), nullptr, 10);
        else error_ = "cannot open " + path_ + ": " + std::strerror(errno);
        return;
    }
    // The holder's process id, for the message of a second instance.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // (Should it fail, only that message misses the number.)
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    fd_ = fd;
}

// Without the lock fd_ is -1 and nothing is removed, so a second instance leaves the holder's file
// alone.
SingleInstanceLock::~SingleInstanceLock() { ReleaseLockFile(fd_, path_); }

static std::mutex g_folderMutex;
static std::string g_programFolder;

static std::string ExePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so the length comes from its result.
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
    std::lock_guard<std::mutex> lk(g_folderMutex);
    if (g_programFolder.empty()) {
        std::string exe = ExePath();
        auto pos = exe.rfind('/');
        // "/opt/app/player" gives "/opt/app"; "/player" or an unreadable link gives "/".
        g_programFolder = (pos == std::string::npos || pos == 0) ? std::string("/") : exe.substr(0, pos);
    }
    return g_programFolder;
}

// Trailing slashes are dropped down to a lone "/". An empty folder makes the next ProgramFolder
// work it out from the executable again.
void SetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_folderMutex);
    g_programFolder = folder;
    while (g_programFolder.size() > 1 && g_programFolder.back() == '/') g_programFolder.pop_back();
}

std::string ExecutableName() {
    std::string exe = ExePath();
    auto pos = exe.rfind('/');
    return pos == std::string::npos ? exe : exe.substr(pos + 1);
}

std::string DefaultDataRoot() {
    // A variable that is set but empty counts as missing.
    if (const char* r = std::getenv("QP_DATA_ROOT"); r && *r) return r;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/DVR";
    return "/tmp/DVR";
}

}  // namespace platform
