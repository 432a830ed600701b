// Kernel services of the platform layer: ticks, sleeping, locks, events,
// worker threads, the single-instance lock and the program folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 like the
// system tick counter. Compare ticks only by unsigned difference.
uint32_t GetTickCount();
inline uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }
void Sleep(uint32_t ms);

// A recursive lock: the owning thread may enter it again.
class CriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }
    bool TryEnter() { return m_.try_lock(); }
    // Lockable, so std::lock_guard / std::unique_lock work too.
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }
private:
    std::recursive_mutex m_;
};

class CsLock {
public:
    explicit CsLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CsLock() { cs_.Leave(); }
    CsLock(const CsLock&) = delete;
    CsLock& operator=(const CsLock&) = delete;
private:
    CriticalSection& cs_;
};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A thread that must stay responsive while it waits (the user-interface
// thread, which other threads may be blocked on in a sent window message)
// installs a pump here. While such a thread waits in Sleep, Event::Wait or
// WorkerThread::Join/Stop, the wait is cut into short slices and the pump
// runs between them. The pump is per thread; an empty function removes it.
void SetThreadWaitPump(std::function<void()> pump);
bool HasThreadWaitPump();

// Manual- or auto-reset event. Wait returns true when signalled, false on
// timeout. An auto-reset event releases one waiter and resets itself.
class Event {
public:
    explicit Event(bool manualReset = false, bool initialState = false)
        : manual_(manualReset), state_(initialState) {}
    void Set();
    void Reset();
    bool Wait(uint32_t timeoutMs = kInfinite);
    bool IsSet() const;
private:
    bool WaitUnpumped(uint32_t timeoutMs);
    const bool manual_;
    bool state_;
    mutable std::mutex m_;
    std::condition_variable cv_;
};

// A plain worker thread with a run flag. The body polls Running() and
// waits on its own events; Stop clears the flag, calls the wake function
// (usually setting the thread's event) and waits at most timeoutMs for the
// body to return. A thread that does not end in time is left detached and
// its shared state kept alive until it does.
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts body on a new thread; false when one is already running. A
    // name (at most 15 characters are kept) is what the system shows for
    // the thread, for instance in /proc/<pid>/task/<tid>/comm.
    bool Start(std::function<void()> body, const char* name = nullptr);
    bool Running() const { return state_ && state_->run.load(); }
    bool Active() const;  // started and not yet returned
    // Clears the run flag, wakes, and joins within timeoutMs. True when
    // the thread has ended (or never ran).
    bool Stop(uint32_t timeoutMs, const std::function<void()>& wake = {});
    // Waits for the body to return, without clearing the run flag.
    bool Join(uint32_t timeoutMs);

private:
    struct State {
        std::atomic<bool> run{false};
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// An exclusive lock held on a lock file that lives only while it is held:
// the holder removes the file before it lets go, and whoever got the lock
// on a file that was removed meanwhile tries again on the current one, so
// no lock file is left behind and no two processes ever hold the lock at
// once. With wait false a lock held elsewhere fails at once (errno
// EWOULDBLOCK) and *heldText gets the start of the file (the holder's
// note). Returns the open descriptor of the held lock, or -1 (errno says
// why). A new lock file gets mode (less the umask).
int AcquireLockFile(const std::string& path, bool wait, std::string* heldText = nullptr, unsigned mode = 0600);
// Removes the lock file and ends the lock (closes fd).
void ReleaseLockFile(int fd, const std::string& path);

// The one-instance lock: a lock file that a second process can test. The
// lock ends with the process that holds it; the file goes with it. Lock files are per user: in
// $XDG_RUNTIME_DIR, else in a folder of the user's own under /tmp
// ("/tmp/QuorvelPlayer-<uid>", mode 0700; refused when someone else owns it
// or it is not a plain folder).
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    // True when this process holds the lock; false when another has it or
    // the lock file cannot be opened (Error() says why).
    bool Acquired() const { return fd_ >= 0; }
    // The lock file.
    const std::string& Path() const { return path_; }
    // When not acquired: the process id the holder wrote into the lock file
    // (0 when unknown), and the reason when the file could not be used at all.
    long HolderPid() const { return holderPid_; }
    const std::string& Error() const { return error_; }
private:
    int fd_ = -1;
    std::string path_;
    long holderPid_ = 0;
    std::string error_;
};

// Folder of this user's lock files (see SingleInstanceLock); empty with a
// reason in *error when no safe folder is available.
std::string UserLockFolder(std::string* error = nullptr);

// The folder of the running executable, without a trailing separator. Tests
// and tools may point it elsewhere before anything reads it.
std::string ProgramFolder();
void SetProgramFolder(const std::string& folder);
// File name of the running executable (the part after the last "/").
std::string ExecutableName();

// Default data root: $QP_DATA_ROOT, else $HOME/DVR, else /tmp/DVR.
std::string DefaultDataRoot();

}  // namespace platform
