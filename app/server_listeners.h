// The server's listening ports. The link server opens its five ports
// together (zInitServer: all or none) and the clip server its one
// (zSetVideoProc). A set that cannot be opened at start is named with the
// port that is in the way, and tried again every few seconds until it opens;
// each change (failed with its reason, or open now) is reported as one line,
// which the main window writes to the daily log and its status line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel.h"

namespace qplisten {

// A port that cannot be listened on now, and why ("in use").
struct PortProblem {
    uint16_t port;
    std::string reason;
};

// Tries to listen on each port as the transport does (any IPv4 address,
// address reuse) and closes again at once: the ports that fail, with why.
std::vector<PortProblem> PortsNotFree(const std::vector<uint16_t>& ports);

class ServerListeners {
public:
    struct Set {
        std::string name;            // "1200-1204 (DVRs, clients, relay)"
        std::vector<uint16_t> ports; // the ports the set listens on
        std::function<bool()> open;  // true when the set listens now
    };
    // One line for each change of a set: why it does not listen, or that it
    // listens now; with it whether every set listens now and a short text of
    // what does not, for a status line ("TCP 1201 in use, retrying", or
    // "TCP ports listening"). Called on the thread of Open and on the retry
    // thread.
    using Report = std::function<void(bool allListening, const std::string& line, const std::string& status)>;

    ServerListeners(std::vector<Set> sets, Report report, uint32_t retryMs);
    ~ServerListeners();
    ServerListeners(const ServerListeners&) = delete;
    ServerListeners& operator=(const ServerListeners&) = delete;

    // Opens each set once, reports each that fails and starts trying those
    // again. Returns what listens and what does not, for the start-up line:
    // "listening on TCP 1200-1204 (...) and 2210 (...)", or with a failure
    // "listening on TCP 2210 (...); NOT listening on TCP 1200-1204 (...): port
    // 1201 in use (trying again every 5 s)".
    std::string Open();
    // Ends the retries; a try under way ends first. After this no set is
    // opened any more.
    void Stop();

private:
    struct State {
        Set set;
        bool listening = false;
        std::string problem;           // why not, as last reported
        std::vector<PortProblem> busy; // the ports found in the way
    };
    // Notes that the set does not listen, and why ("port 1201 in use
    // (trying again ...)"), from the ports found in the way (probed here
    // when none are given). True when the reason is a new one.
    bool Failed(State& s, std::vector<PortProblem> busy) const;
    std::string NotListening(const State& s) const;
    // Whether every set listens, and the status text.
    std::pair<bool, std::string> Status() const;
    void RetryLoop();

    std::vector<State> sets_;
    Report report_;
    const uint32_t retryMs_;
    std::mutex tryMu_;     // held around each try and by Stop; guards sets_
    bool stopped_ = false; // under tryMu_
    platform::WorkerThread retry_;
    platform::Event wake_{true, false};
};

} // namespace qplisten
