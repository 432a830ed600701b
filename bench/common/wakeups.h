// Wake-ups of a process's threads: the context switches (voluntary and
// not) the kernel counts per thread in /proc/<pid>/task/<tid>/status. A
// thread that sleeps until woken switches once per wake-up, so the
// difference between two counts over an idle stretch is how often each
// thread woke. Threads are grouped by process and thread name; the main
// thread of the process measured is named "<process> (main thread)".
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qpbench {

struct ThreadCount {
    std::string name;  // "process:thread"
    uint64_t switches = 0;
    uint64_t voluntary = 0;  // of switches: the thread slept until woken
    uint64_t cpuNs = 0;      // time on a CPU (/proc/.../schedstat)
};

// Every thread of pid and, with children, of its descendants, by (pid, tid).
inline std::map<std::pair<int, int>, ThreadCount> ThreadSwitches(pid_t pid, bool children = true) {
    std::map<std::pair<int, int>, ThreadCount> out;
    std::vector<int> pending{int(pid)};
    while (!pending.empty()) {
        const int p = pending.back();
        pending.pop_back();
        const std::string dir = "/proc/" + std::to_string(p);
        std::string process;
        std::getline(std::ifstream(dir + "/comm"), process);
        DIR* d = opendir((dir + "/task").c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = dir + "/task/" + e->d_name;
            const int tid = std::atoi(e->d_name);
            ThreadCount c;
            std::string thread;
            std::getline(std::ifstream(task + "/comm"), thread);
            c.name = p == int(pid) && tid == p ? process + " (main thread)" : process + ":" + thread;
            std::ifstream st(task + "/status");
            for (std::string line; std::getline(st, line);)
                if (line.find("ctxt_switches:") != std::string::npos) {
                    const uint64_t n = std::stoull(line.substr(line.find(':') + 1));
                    c.switches += n;
                    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.voluntary = n;
                }
            std::ifstream(task + "/schedstat") >> c.cpuNs;
            out[{p, tid}] = c;
            if (children && tid == p) {
                std::istringstream kids([&] {
                    std::string s;
                    std::getline(std::ifstream(task + "/children"), s);
                    return s;
                }());
                for (int k; kids >> k;) pending.push_back(k);
            }
        }
        closedir(d);
    }
    return out;
}

struct NameWakeups {
    std::string name;
    int threads = 0;
    uint64_t wakeups = 0;
    uint64_t voluntary = 0;
    uint64_t cpuNs = 0;
};

// Wake-ups between two counts, per name, most first (threads that ended
// meanwhile are left out; new ones count from 0).
inline std::vector<NameWakeups> WakeupsByName(const std::map<std::pair<int, int>, ThreadCount>& before,
                                              const std::map<std::pair<int, int>, ThreadCount>& after) {
    std::vector<NameWakeups> out;
    for (const auto& [key, c] : after) {
        auto was = before.find(key);
        const bool known = was != before.end();
        const uint64_t n = c.switches - (known ? std::min(was->second.switches, c.switches) : 0);
        const uint64_t v = c.voluntary - (known ? std::min(was->second.voluntary, c.voluntary) : 0);
        const uint64_t ns = c.cpuNs - (known ? std::min(was->second.cpuNs, c.cpuNs) : 0);
        auto it = std::find_if(out.begin(), out.end(), [&](const NameWakeups& w) { return w.name == c.name; });
        if (it == out.end()) out.push_back({c.name, 1, n, v, ns});
        else {
            ++it->threads;
            it->wakeups += n;
            it->voluntary += v;
            it->cpuNs += ns;
        }
    }
    std::sort(out.begin(), out.end(), [](const NameWakeups& a, const NameWakeups& b) {
        return a.wakeups != b.wakeups ? a.wakeups > b.wakeups : a.name < b.name;
    });
    return out;
}

}  // namespace qpbench
