// Paired benchmark runs: ours and the reference measured in turn on the
// same material, the order alternating from pair to pair so that neither
// side always runs on a warmer machine. Each pair gives one ratio
// (ours / reference); the report prints the minimum and the median ratio
// next to the goal. Costs are CPU seconds (this process's threads plus
// the child processes it waited for) and wall seconds.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace qpbench {

inline double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline double ChildrenCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Cost {
    double cpu = 0, wall = 0;
};

// One run: false from the run marks the whole measurement as failed.
inline Cost Measure(const std::function<bool()>& run, bool* ok) {
    const double c0 = ProcessCpuSeconds() + ChildrenCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool good = run();
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.cpu = ProcessCpuSeconds() + ChildrenCpuSeconds() - c0;
    if (!good) *ok = false;
    return c;
}

struct Pairs {
    std::vector<Cost> ours, reference;
    bool ok = true;
};

// n pairs; `before` runs ahead of every single run (not measured).
inline Pairs RunPairs(int n, const std::function<void()>& before, const std::function<bool()>& ours,
                      const std::function<bool()>& reference) {
    Pairs p;
    for (int i = 0; i < n; ++i) {
        const bool oursFirst = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            if (before) before();
            if ((k == 0) == oursFirst) p.ours.push_back(Measure(ours, &p.ok));
            else p.reference.push_back(Measure(reference, &p.ok));
        }
    }
    return p;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Prints one line: what, the medians of both sides, min and median ratio,
// the goal (ratio at most `goal`) and whether the median meets it.
// Returns true when it does and every run succeeded.
inline bool Report(const std::string& what, const Pairs& p, bool cpu, double goal) {
    std::vector<double> ratios, ours, ref;
    for (size_t i = 0; i < p.ours.size() && i < p.reference.size(); ++i) {
        const double o = cpu ? p.ours[i].cpu : p.ours[i].wall;
        const double r = cpu ? p.reference[i].cpu : p.reference[i].wall;
        ours.push_back(o);
        ref.push_back(r);
        if (r > 0) ratios.push_back(o / r);
    }
    const double minRatio = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    const double median = Median(ratios);
    const bool met = p.ok && !ratios.empty() && median <= goal;
    std::printf("%-40s %s  ours %8.3f s  reference %8.3f s  (medians of %zu pairs)\n", what.c_str(),
                cpu ? "CPU " : "wall", Median(ours), Median(ref), ratios.size());
    std::printf("%-40s ratio min %5.2f  median %5.2f  goal <= %.2f  %s%s\n", "", minRatio, median, goal,
                met ? "met" : "NOT met", p.ok ? "" : "  (A RUN FAILED)");
    std::fflush(stdout);
    return met;
}

// Starts a command (argv[0] looked up in PATH); Wait waits for it and is
// true when it exited with 0.
inline pid_t Spawn(const std::vector<std::string>& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline bool Wait(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The commands side by side; true when every one exits with 0.
inline bool RunAll(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (const auto& c : commands) pids.push_back(Spawn(c));
    bool ok = true;
    for (pid_t pid : pids) ok = Wait(pid) && ok;
    return ok;
}

}  // namespace qpbench
