/*
 * Opens sets of TCP ports and retries those that fail until they listen. Open tries every set once
 * on the caller's thread and starts the retry thread if one failed; each later round probes a
 * set's ports first and opens the set only when all are free. Failed stores the reason,
 * NotListening and Status turn the stored state into text, and the report callback passes it on.
 * tryMu_ guards that state on both threads, and once Stop has set stopped_ no set is opened again.
 */
#include "app/server_listeners.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qplisten {

namespace {

// Status compares the reason with the exact text "in use" to choose its wording, so the two must
// change together.
std::string Reason(int error) {
    switch (error) {
    case EADDRINUSE: return "in use";
    case EACCES: return "not permitted";
    default: return std::strerror(error);
    }
}

std::string Every(uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

std::vector<PortProblem> PortsNotFree(const std::vector<uint16_t>& ports) {
    std::vector<PortProblem> problems;
    for (uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            problems.push_back({port, Reason(errno)});
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        // The second call runs only if the first succeeded, so errno belongs to the one that
        // failed; it is read before close, which could overwrite it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
            problems.push_back({port, Reason(errno)});
        ::close(fd);
    }
    return problems;
}

ServerListeners::ServerListeners(std::vector<Set> sets, Report report, uint32_t retryMs)
    : report_(std::move(report)), retryMs_(retryMs) {
    for (auto& s : sets) sets_.push_back(State{std::move(s), false, {}, {}});
}

ServerListeners::~ServerListeners() {
    Stop();
}

// Returns true only when the text differs from the last one, so a port that stays blocked is not
// reported every round. With 1201 taken and retryMs_ 5000 the text is "port 1201 in use (trying
// again every 5 s)".
bool ServerListeners::Failed(State& s, std::vector<PortProblem> busy) const {
    if (busy.empty()) busy = PortsNotFree(s.set.ports);
    std::string why;
    for (const PortProblem& p : busy)
        why += (why.empty() ? "port " : ", port ") + std::to_string(p.port) + " " + p.reason;
    // The probe can find every port free although open failed, which leaves no port to name.
    if (why.empty())
        why = s.set.ports.size() == 1 ? "the port could not be opened" : "the ports could not be opened";
    why += " (trying again every " + Every(retryMs_) + ")";
    s.listening = false;
    s.busy = std::move(busy);
    if (why == s.problem) return false;
    s.problem = std::move(why);
    return true;
}

std::string ServerListeners::NotListening(const State& s) const {
    return "NOT listening on TCP " + s.set.name + ": " + s.problem;
}

std::pair<bool, std::string> ServerListeners::Status() const {
    // Short enough for the status line: the ports in the way, or the sets'
    // ports when none is found in the way.
    std::string ports;
    bool inUse = true;
    for (const State& s : sets_) {
        // An empty problem means the set has not failed so far: during Open's first pass, sets not
        // yet tried are left out.
        if (s.listening || s.problem.empty()) continue;
        std::string these;
        for (const PortProblem& p : s.busy) {
            these += (these.empty() ? "" : ", ") + std::to_string(p.port);
            inUse = inUse && p.reason == "in use";
        }
        if (these.empty()) {
            // "1200-1204 (DVRs)" gives "1200-1204"; a name without a space is used whole.
            these = s.set.name.substr(0, s.set.name.find(' '));
            inUse = false;
        }
        ports += (ports.empty() ? "" : ", ") + these;
    }
    if (ports.empty()) return {true, "TCP ports listening"};
    return {false, "TCP " + ports + (inUse ? " in use" : " not open") + ", retrying"};
}

std::string ServerListeners::Open() {
    std::lock_guard<std::mutex> t(tryMu_);
    if (stopped_) return {};
    std::string listening, failing;
    bool retry = false;
    for (State& s : sets_) {
        s.listening = s.set.open();
        if (s.listening) {
            listening += (listening.empty() ? "listening on TCP " : " and ") + s.set.name;
            continue;
        }
        Failed(s, {});
        const std::string line = NotListening(s);
        failing += (failing.empty() ? "" : "; ") + line;
        const auto [all, status] = Status();
        // Runs with tryMu_ held, so the callback must not call Open or Stop, which lock the same
        // mutex.
        report_(all, line, status);
        retry = true;
    }
    if (retry) retry_.Start([this] { RetryLoop(); }, "listen-retry");
    if (listening.empty()) return failing;
    return failing.empty() ? listening : listening + "; " + failing;
}

void ServerListeners::RetryLoop() {
    while (retry_.Running()) {
        if (wake_.Wait(retryMs_)) return; // stopping
        std::lock_guard<std::mutex> t(tryMu_);
        // Stop may have taken the lock between the end of the wait and this point.
        if (stopped_) return;
        bool all = true;
        for (State& s : sets_) {
            if (s.listening) continue;
            // A set opens only when all its ports are free: a try that fails
            // on a later port would open and close the earlier ones.
            std::vector<PortProblem> busy = PortsNotFree(s.set.ports);
            if (busy.empty() && s.set.open()) {
                s.listening = true;
                s.problem.clear();
                s.busy.clear();
                const auto [all, status] = Status();
                report_(all, "now listening on TCP " + s.set.name, status);
                continue;
            }
            all = false;
            if (Failed(s, std::move(busy))) {
                const auto [all, status] = Status();
                report_(all, NotListening(s), status);
            }
        }
        if (all) return;
    }
}

void ServerListeners::Stop() {
    wake_.Set();
    {
        std::lock_guard<std::mutex> t(tryMu_);
        stopped_ = true;
    }
    // The lock is released by now, because the retry thread needs it to see stopped_ and return.
    retry_.Stop(15000, [this] { wake_.Set(); });
}

} // namespace qplisten
