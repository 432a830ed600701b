/*
 * Speaks to the terminal and turns its signals into an orderly close: it names the instance lock,
 * collects database lines during the start, and composes the start-up line. InitDatabaseForStart
 * must run before StartLine, which takes the failure reason from the lines collected by that call.
 * Signals travel as bytes through a socket pair from the handler to a Qt notifier, so the close
 * runs in the event loop and not inside the handler.
 */
#include "app/console.h"

#include <QCoreApplication>
#include <QImage>
#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "appcore/app_config.h"
#include "database/debug_output.h"
#include "database/startup.h"
#include "fleet/event_log.h"
#include "linkproto/protocol.h"
#include "platform/kernel.h"
#include "platform/win/modal_loops.h"
#include "platform/win/wnd.h"
#include "platform/text.h"

namespace {

// Sixteen digits with leading zeros and the terminator fill the 17 characters exactly.
std::string Hex64(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Held-back database lines of the start-up.
std::mutex g_dbLinesMutex;
std::string g_dbLines;

// The reason the database start-up gave, from its error report.
std::string DatabaseFailure() {
    std::lock_guard<std::mutex> lk(g_dbLinesMutex);
    const std::string key = "Description = ";
    // The last report wins when several were collected. A text without a closing line end is still
    // taken whole, since substr stops at the end of the string.
    const size_t at = g_dbLines.rfind(key);
    if (at == std::string::npos) return "no answer";
    const size_t start = at + key.size();
    return g_dbLines.substr(start, g_dbLines.find('\n', start) - start);
}

bool DebugOutputWanted() {
    const char* v = std::getenv("QP_DEBUG_OUTPUT");
    return v && *v && std::string(v) != "0";
}

// End 0 is read by the notifier and end 1 is written by the handler. While end 0 is -1, no handler
// has been installed.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int sig) {
    // The interrupted code may be about to read errno, so the write must not change it. write is
    // one of the calls allowed inside a signal handler.
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    (void)!::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::string InstanceLockName(const std::string& baseName, const std::string& programFolder) {
    // FNV-1a of the folder keeps the name short and free of separators.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : programFolder) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return baseName + "." + Hex64(h);
}

void ReportSecondInstance(const platform::SingleInstanceLock& lock, const std::string& programFolder) {
    if (!lock.Error().empty()) {
        std::fprintf(stderr, "QuorvelPlayer: the one-instance lock cannot be used (%s); this instance ends.\n",
                     lock.Error().c_str());
        return;
    }
    std::string holder = "another instance";
    if (lock.HolderPid() > 0) holder += " (process " + std::to_string(lock.HolderPid()) + ")";
    std::fprintf(stderr,
                 "QuorvelPlayer: %s of the program folder %s is running; it holds the lock %s. "
                 "This instance ends.\n",
                 holder.c_str(), programFolder.c_str(), lock.Path().c_str());
}

bool InitDatabaseForStart() {
    {
        std::lock_guard<std::mutex> lk(g_dbLinesMutex);
        // This lock ends before InitDatabase runs, because the hook takes the same non-recursive
        // mutex for each line.
        g_dbLines.clear();
    }
    // The lines are kept for the start-up line's reason also when they are
    // printed as they come.
    const bool print = DebugOutputWanted();
    DbDebugHook previous = SetDbDebugHook([print](const std::string& line) {
        std::string text = line;
        if (text.empty() || text.back() != '\n') text += '\n';
        if (print) std::fputs(text.c_str(), stderr);
        std::lock_guard<std::mutex> lk(g_dbLinesMutex);
        g_dbLines += text;
    });
    const bool connected = InitDatabase();
    // The earlier hook comes back here, while the collected lines stay for DatabaseFailure.
    SetDbDebugHook(std::move(previous));
    return connected;
}

std::string StartLine(bool server, bool databaseConnected, const std::string& listening,
                      const std::string& databaseNote) {
    std::string line = "QuorvelPlayer started: ";
    const DatabaseSettings db = GetDatabaseSettings();
    // Port 0 leaves the colon out: host db with port 3306 gives db:3306, with port 0 just db.
    const std::string dbServer = db.server + (db.port ? ":" + std::to_string(db.port) : std::string());
    if (server) {
        if (databaseConnected) {
            line += "server with database " + db.database + " at " + dbServer;
            if (!databaseNote.empty()) line += " (" + databaseNote + ")";
        } else {
            line += "server with INI files (config/CarList.ini, config/usr/GroupIdMgr.ini; no database at " +
                    dbServer + ": " + DatabaseFailure() + ")";
        }
        line += "; " + listening;
    } else {
        line += "client of " + platform::U16ToUtf8(g_AppConfig.ServerIp) + ":" +
                std::to_string(linkproto::kLoginPort) + " as \"" + platform::U16ToUtf8(g_AppConfig.UserName) +
                "\"";
    }
    char dir[260] = {}, log[260] = {};
    fleet::GetDailyLogDir(dir);
    fleet::MakeDailyLogPath(dir, log);
    line += "; program folder " + platform::ProgramFolder() + "; data root " + platform::DefaultDataRoot() +
            "; log " + log;
    return line;
}

void PrintStartLine(bool server, bool databaseConnected, const std::string& listening,
                    const std::string& databaseNote) {
    std::printf("%s\n", StartLine(server, databaseConnected, listening, databaseNote).c_str());
    // stdout is fully buffered when it goes to a pipe or a file; without the flush a waiting
    // starter would not see the line yet.
    std::fflush(stdout);
}

bool SaveWindowPicture(const CWnd& window) {
    const char* path = std::getenv("QP_SCREENSHOT");
    if (!path || !*path) return false;
    const QImage picture = window.GrabImage();
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(path), "PNG")) {
        std::fprintf(stderr, "QuorvelPlayer: cannot write the window's picture to %s\n", path);
        return false;
    }
    return true;
}

void CloseOnTerminationSignals(std::function<void()> close) {
    // A second call changes nothing: the first close function stays in force.
    if (g_signalPipe[0] >= 0) return;
    // The pair and the notifier exist before the handlers are installed, so the handler never
    // writes to descriptor -1. Close-on-exec keeps both ends out of programs started later.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        std::perror("QuorvelPlayer: signal pipe");
        return;
    }
    // A child of the application: it goes with it.
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [close = std::move(close)] {
        char bytes[16];
        // Up to 16 waiting signals are read at once and lead to one call of close; which signal
        // came does not matter.
        if (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) close();
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void CloseWindowOnTerminationSignals(const CWnd& window) {
    // The window is held by reference and its handle is asked for when a signal is handled, so the
    // object must still exist then.
    CloseOnTerminationSignals([&window] { qpwin::CloseAfterModalLoops(window.GetSafeHwnd()); });
}
