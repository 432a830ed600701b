// The sanitizer build's check of itself. A program the test starts, as the
// tests start the program and the simulators, has one deliberate fault; its
// report must be found where tools/run-sanitizers.sh reads the reports (the
// files named in ASAN_OPTIONS' log_path and QP_UBSAN_LOG_PATH when the
// script runs, else the program's error output) and, for leaks, be counted
// by the script's sorting (tools/sanitizers/report-findings.awk):
// - UndefinedBehaviorSanitizer's report of a child process is a file;
// - a vptr fault in our code is reported with Qt WebEngine loaded (whose
//   copy of std::thread's state once made the whole check give way);
// - leaks in a page's console message handler and in a load-finished slot,
//   both called from inside Qt WebEngine, count as ours;
// - a thread left running at exit counts unless Qt WebEngine's own code
//   started it (report texts sorted, in every build).
// Skipped in a build without those sanitizers.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the script prints of a report text and whether it counted a finding.
std::string Sorted(const std::string& reports, bool* counted) {
    const std::string dir = fixtures::TempDir("sanitizer-probe-sort");
    const std::string in = dir + "/report", out = dir + "/sorted";
    std::ofstream(in, std::ios::binary) << reports;
    const std::string cmd = "awk -f '" QP_SOURCE_DIR "/tools/sanitizers/report-findings.awk' '" + in + "' > '" +
                            out + "'";
    const int rc = std::system(cmd.c_str());
    *counted = WIFEXITED(rc) && WEXITSTATUS(rc) == 1;
    std::string text = ReadFile(out);
    fs::remove_all(dir);
    return text;
}

#if defined(QP_PROBE_PROGRAM)

// AddressSanitizer's log path, if the options give one.
[[maybe_unused]] std::string AsanLogPath() {
    const char* opts = std::getenv("ASAN_OPTIONS");
    if (!opts) return {};
    const std::string o = opts;
    const size_t at = o.find("log_path=");
    if (at == std::string::npos) return {};
    const size_t start = at + 9;
    return o.substr(start, o.find_first_of(": ,", start) - start);
}

[[maybe_unused]] std::string UbsanLogPath() {
    const char* p = std::getenv("QP_UBSAN_LOG_PATH");
    return p ? p : "";
}

// The report files of one process under a log path: <path>.<anything>.<pid>
// or <path>.<pid>.
std::string ReportFilesOf(const std::string& logPath, pid_t pid) {
    if (logPath.empty()) return {};
    const fs::path base(logPath);
    const std::string prefix = base.filename().string() + ".";
    const std::string suffix = "." + std::to_string(pid);
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            all += ReadFile(e.path());
    }
    return all;
}

struct ProbeRun {
    pid_t pid = -1;
    int status = -1;  // exit status, 128+signal, -1: did not end in time
    std::string out;   // standard output
    std::string err;   // error output
};

ProbeRun RunProbe(const std::string& mode, int timeoutMs) {
    const std::string dir = fixtures::TempDir("sanitizer-probe");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    ProbeRun r;
    const pid_t parent = ::getpid();
    r.pid = ::fork();
    if (r.pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(QP_PROBE_PROGRAM, QP_PROBE_PROGRAM, mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (r.pid < 0) return r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (::waitpid(r.pid, &status, WNOHANG) == r.pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(r.pid, SIGKILL);
            ::waitpid(r.pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    fs::remove_all(dir);
    return r;
}

#endif

#if defined(QP_PROBE_UBSAN)
// Where the child's UndefinedBehaviorSanitizer report is: its report file
// when the script gave a path (it must be there), else its error output.
std::string UbsanReportOf(const ProbeRun& r) {
    const std::string path = UbsanLogPath();
    return path.empty() ? r.err : ReportFilesOf(path, r.pid);
}
#endif

// A child's runtime error is in its report file and counts: a signed
// overflow, and a vptr fault of ours in a program that loads Qt WebEngine.
TEST(SanitizerProbe, ChildRuntimeErrorIsWhereTheRunReadsIt) {
#if !defined(QP_PROBE_UBSAN)
    GTEST_SKIP() << "not a build with UndefinedBehaviorSanitizer";
#else
    struct Case {
        const char* mode;
        const char* error;
        const char* function;
    };
    for (const Case& c : {Case{"overflow", "runtime error: signed integer overflow", "QpSanitizerProbeOverflow"},
                          Case{"vptr", "runtime error: downcast of address", "QpSanitizerProbeVptr"}}) {
        SCOPED_TRACE(c.mode);
        const ProbeRun r = RunProbe(c.mode, 120000);
        EXPECT_NE(r.status, 0) << "the report ends the process";
        EXPECT_NE(r.status, -1) << "the probe did not end in time";
        const std::string report = UbsanReportOf(r);
        EXPECT_NE(report.find(c.error), std::string::npos) << "report:\n" << report << "\nerror output:\n" << r.err;
        EXPECT_NE(report.find(c.function), std::string::npos) << report;
        bool counted = false;
        Sorted(report, &counted);
        EXPECT_TRUE(counted);
    }
#endif
}

TEST(SanitizerProbe, LeaksInPageCallbacksCountAsOurs) {
#if !defined(QP_PROBE_ASAN)
    GTEST_SKIP() << "not a build with AddressSanitizer";
#else
    const ProbeRun r = RunProbe("page", 300000);
    ASSERT_NE(r.status, -1) << "the probe did not end in time";
    ASSERT_NE(r.out.find("page done"), std::string::npos) << "the page did not load:\n" << r.err;
    const std::string path = AsanLogPath();
    const std::string report = path.empty() ? r.err : ReportFilesOf(path, r.pid);
    bool counted = false;
    const std::string sorted = Sorted(report, &counted);
    EXPECT_TRUE(counted);
    // Both leaks are shown with their own stacks, which pass through the
    // engine (its callers).
    for (const char* leak : {"QpSanitizerProbeConsoleLeak", "QpSanitizerProbeLoadFinishedLeak"})
        EXPECT_NE(sorted.find(leak), std::string::npos) << leak << " not counted; report:\n" << report;
    EXPECT_NE(report.find("libQt6WebEngineCore.so"), std::string::npos) << report;
#endif
}

// A thread left running at exit is the engine's own when Qt WebEngine's
// code started it (the frame that called pthread_create): Chromium's pools
// are not joined at exit. One that our code started counts, also when the
// engine called that code.
TEST(SanitizerProbe, ThreadLeaksAreSortedByTheCodeThatStartedThem) {
    const std::string head =
        "==================\n"
        "WARNING: ThreadSanitizer: thread leak (pid=4242)\n"
        "  Thread T31 'Worker' (tid=4300, finished) created by thread T5 at:\n"
        "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 "
        "(libtsan.so.2+0x5e686)\n";
    const std::string tail =
        "\n  And 1 more similar thread leaks.\n\n"
        "SUMMARY: ThreadSanitizer: thread leak (somewhere)\n"
        "==================\n"
        "ThreadSanitizer: reported 1 warnings\n";
    const struct {
        const char* name;
        std::string frames;
        bool counts;
    } cases[] = {
        {"started by the engine", "    #1 <null> <null> (libQt6WebEngineCore.so.6+0x413d960)\n", false},
        {"started by our code called from the engine",
         "    #1 std::thread::_M_start_thread(std::unique_ptr<std::thread::_State>, void (*)()) <null> "
         "(libstdc++.so.6+0xd4578)\n"
         "    #2 QpOurPageCallback ../app/map/page.cpp:12 (QuorvelPlayer+0x1234)\n"
         "    #3 <null> <null> (libQt6WebEngineCore.so.6+0x413d960)\n",
         true},
        {"started by our code", "    #1 QpOurWorker ../app/worker.cpp:40 (QuorvelPlayer+0x99)\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool counted = false;
        const std::string sorted = Sorted(head + c.frames + tail, &counted);
        EXPECT_EQ(counted, c.counts) << sorted;
        EXPECT_EQ(sorted.find("WARNING: ThreadSanitizer: thread leak") != std::string::npos, c.counts) << sorted;
    }
}

}  // namespace
