#include "platform/kernel.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

uint32_t GetTickCount() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Event::Set() {
    {
        std::lock_guard<std::mutex> lk(m_);
        state_ = true;
    }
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
    std::unique_lock<std::mutex> lk(m_);
    auto ready = [this] { return state_; };
    if (timeoutMs == kInfinite) {
        cv_.wait(lk, ready);
    } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
        return false;
    }
    if (!manual_) state_ = false;
    return true;
}

WorkerThread::~WorkerThread() {
    if (state_) state_->run = false;
    if (thread_.joinable()) {
        if (Join(0)) return;
        thread_.detach();
    }
}

bool WorkerThread::Start(std::function<void()> body) {
    if (Active()) return false;
    if (thread_.joinable()) thread_.join();
    auto st = std::make_shared<State>();
    st->run = true;
    state_ = st;
    thread_ = std::thread([st, body = std::move(body)] {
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
    {
        std::unique_lock<std::mutex> lk(state_->m);
        auto done = [this] { return state_->done; };
        if (timeoutMs == kInfinite) state_->cv.wait(lk, done);
        else if (!state_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done)) return false;
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    return true;
}

bool WorkerThread::Stop(uint32_t timeoutMs, const std::function<void()>& wake) {
    if (!state_) return true;
    state_->run = false;
    if (wake) wake();
    if (Join(timeoutMs)) return true;
    if (thread_.joinable()) thread_.detach();
    return false;
}

static std::string LockPath(const std::string& name) {
    std::string safe;
    for (char c : name) safe += (c == '/' || c == '\\') ? '_' : c;
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (dir && *dir) ? dir : "/tmp";
    return base + "/" + safe + ".lock";
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

static std::mutex g_folderMutex;
static std::string g_programFolder;

static std::string ExePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
    std::lock_guard<std::mutex> lk(g_folderMutex);
    if (g_programFolder.empty()) {
        std::string exe = ExePath();
        auto pos = exe.rfind('/');
        g_programFolder = (pos == std::string::npos || pos == 0) ? std::string("/") : exe.substr(0, pos);
    }
    return g_programFolder;
}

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
    if (const char* r = std::getenv("QP_DATA_ROOT"); r && *r) return r;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/DVR";
    return "/tmp/DVR";
}

}  // namespace platform
