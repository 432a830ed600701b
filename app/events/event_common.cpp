/*
 * Holds the process-wide state the event handlers share and runs the queue that carries phone
 * notices to a sender on a thread of its own. Setters store window handles, pointers and callbacks
 * under one mutex; the getters in detail copy them out under it, so callers use the result with
 * that mutex released. The queue has a separate mutex: QueuePush appends, and the worker takes the
 * whole queue as one batch and calls the sender unlocked. StartPushQueue has to run first, since
 * notices queued before it are dropped. The remaining helpers turn peer addresses, refused logins
 * and car status into log lines or window messages.
 */
#include "app/events/event_common.h"

#include "app/events/event_messages.h"
#include "fleet/counted_lines.h"
#include "fleet/event_log.h"
#include "fleet/safe_text.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "transport/trellan.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qpevents {
namespace {

// The pointers are borrowed: nothing here deletes them. The mutex covers reading a pointer, not
// the object behind it, so the owner must keep that object alive while handlers may use it.
struct Shared {
    std::mutex mu;
    HWND mainWnd = nullptr;
    HWND historyDlg = nullptr;
    CCarInfoDlg* carListPanel = nullptr;
    const admin::GisGroupTable* groups = nullptr;
    fleet::FleetModel* fleet = nullptr;
    PhoneHooks phones;
    std::function<int(int, const uint8_t*)> deviceInfo;
};
Shared& S() {
    static Shared s;
    return s;
}

constexpr size_t kPushQueueMax = 4096;
// The push thread wakes for the first notice and takes the others that
// come within this time with it, so a fleet whose every report carries
// an event wakes it a few times a second, not once per report.
constexpr auto kPushGather = std::chrono::milliseconds(100);

struct PushQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<PhonePush> items;
    std::function<void(const PhonePush&)> sender;
    bool run = false;
    // Stays set from the first notice until the batch is sent. The swap empties items while
    // notices are still unsent, so FlushPushQueue has to look at both.
    bool busy = false;
    bool idle = false; // the worker waits for a first notice: a new one wakes it
    std::thread worker;
};
PushQueue& Q() {
    static PushQueue q;
    return q;
}

}  // namespace

void SetEventWindows(HWND mainWnd, HWND historyDlg) {
    std::lock_guard<std::mutex> g(S().mu);
    S().mainWnd = mainWnd;
    S().historyDlg = historyDlg;
}
void SetCarListPanel(CCarInfoDlg* panel) {
    std::lock_guard<std::mutex> g(S().mu);
    S().carListPanel = panel;
}
void SetHistoryDialog(HWND historyDlg) {
    std::lock_guard<std::mutex> g(S().mu);
    S().historyDlg = historyDlg;
}
void SetEventGroupTable(const admin::GisGroupTable* groups) {
    std::lock_guard<std::mutex> g(S().mu);
    S().groups = groups;
}
void SetFleetModel(fleet::FleetModel* fleet) {
    std::lock_guard<std::mutex> g(S().mu);
    S().fleet = fleet;
}
void SetPhoneHooks(PhoneHooks hooks) {
    std::lock_guard<std::mutex> g(S().mu);
    S().phones = std::move(hooks);
}
void SetDeviceInfoHandler(std::function<int(int, const uint8_t*)> handler) {
    std::lock_guard<std::mutex> g(S().mu);
    S().deviceInfo = std::move(handler);
}

void StartPushQueue(std::function<void(const PhonePush&)> sender) {
    PushQueue& q = Q();
    std::lock_guard<std::mutex> g(q.mu);
    q.sender = std::move(sender);
    // A second start keeps the running worker and only replaces the sender, which takes effect
    // with the next batch taken.
    if (q.run) return;
    q.run = true;
    q.worker = std::thread([&q] {
        std::unique_lock<std::mutex> lk(q.mu);
        for (;;) {
            q.idle = true;
            q.cv.wait(lk, [&] { return !q.run || !q.items.empty(); });
            q.idle = false;
            if (q.items.empty()) break; // stopped and drained
            q.busy = true;
            // Nothing wakes the thread while it gathers, except a stop.
            q.cv.wait_for(lk, kPushGather, [&] { return !q.run; });
            std::deque<PhonePush> batch;
            // Emptying the queue in one step gives new notices the full 4096 places again while
            // this batch is being sent.
            batch.swap(q.items);
            // Copied under the lock, because StartPushQueue may replace q.sender while the batch
            // goes out unlocked.
            auto sender = q.sender;
            lk.unlock();
            for (const PhonePush& p : batch) {
                // An exception leaving a thread function would end the process. Catching it per
                // notice loses that notice and lets the rest of the batch go on.
                try {
                    if (sender) sender(p);
                } catch (...) {}
            }
            lk.lock();
            q.busy = false;
            // For FlushPushQueue, which waits on the same condition variable for busy to clear.
            q.cv.notify_all();
        }
    });
}

// Waiting notices are discarded, but a batch the worker has already taken is still sent, and the
// join waits for it. Call FlushPushQueue first to keep the waiting ones. It must not be called
// from the sender, as a thread cannot join itself.
void StopPushQueue() {
    PushQueue& q = Q();
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (!q.run) return;
        q.run = false;
        q.items.clear();
    }
    q.cv.notify_all();
    if (q.worker.joinable()) q.worker.join();
}

bool FlushPushQueue(uint32_t timeoutMs) {
    PushQueue& q = Q();
    std::unique_lock<std::mutex> lk(q.mu);
    // True at once when nothing is queued or being sent, also if the queue was never started. A
    // fresh notice first spends up to 100 ms gathering, so a time-out of 50 ms will usually give
    // false. A time-out discards nothing.
    return q.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return q.items.empty() && !q.busy; });
}

void QueuePhonePush(PhonePush push) { detail::QueuePush(std::move(push)); }

namespace detail {

HWND MainWindow() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().mainWnd;
}
CCarInfoDlg* CarListPanel() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().carListPanel;
}
void ForgetCarListPanel(const CCarInfoDlg* panel) {
    std::lock_guard<std::mutex> g(S().mu);
    // Compared first, so a panel that closes late does not clear the one that replaced it.
    if (S().carListPanel == panel) S().carListPanel = nullptr;
}
HWND HistoryDialog() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().historyDlg;
}
const admin::GisGroupTable* Groups() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().groups;
}
// Returns a copy so the hooks run without this mutex; it is not recursive, and a hook calling a
// getter here would otherwise block itself.
PhoneHooks Phones() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().phones;
}
std::function<int(int, const uint8_t*)> DeviceInfoHandler() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().deviceInfo;
}

void QueuePush(PhonePush push) {
    PushQueue& q = Q();
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (!q.run) return;
        if (q.items.size() < kPushQueueMax) {
            q.items.push_back(std::move(push));
            if (q.idle) {
                // Cleared here rather than left to the worker, so further notices arriving before
                // it runs do not signal again. notify_all is needed because a flush may wait on
                // the same variable.
                q.idle = false;
                q.cv.notify_all();
            }
            return;
        }
    }
    // Reached only when the queue is full, and after the lock is released, so writing the log does
    // not hold up the queue.
    LogLine("push queue full, notification dropped: " + push.notice.carId);
}

std::string PeerText(int socket) {
    sockaddr_in a{};
    if (zGetPeerName(socket, &a) != 0) return "unknown ip";
    // The address is in network byte order, so reading it byte by byte prints its parts in the
    // usual order on any machine.
    const auto* b = reinterpret_cast<const uint8_t*>(&a.sin_addr.s_addr);
    return Printf("%d:%d:%d:%d", b[0], b[1], b[2], b[3]);
}
int PeerPort(int socket) {
    sockaddr_in a{};
    return zGetPeerName(socket, &a) == 0 ? ntohs(a.sin_port) : 0;
}
int LocalPort(int socket) {
    sockaddr_in a{};
    return zGetSockName(socket, &a) == 0 ? ntohs(a.sin_port) : 0;
}

std::string Printf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 511 characters plus the terminator.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void Log(const std::u16string& text, const std::string& detail) {
    // Only detail passes through SafeLineText, so text received from peers belongs there, not in
    // text.
    fleet::WriteDailyLog(text + platform::Utf8ToU16(fleet::SafeLineText(detail)));
}
void LogLine(const std::string& line) { fleet::WriteDailyLog(platform::Utf8ToU16(fleet::SafeLineText(line))); }

// ---- refused logins in the operation log --------------------------------------------

namespace {

// Of each peer address, the first lines of a minute are written one by
// one; addresses beyond kRefusalPeers in one minute share one count.
constexpr int kRefusalLinesPerWindow = 5;
constexpr uint32_t kRefusalWindowMs = 60000;
constexpr size_t kRefusalPeers = 4096;
constexpr const char* kOtherPeers = "other addresses";

// QP_REFUSAL_LOG_WINDOW_MS shortens the window (for tests).
uint32_t RefusalWindowMs() {
    const char* env = std::getenv("QP_REFUSAL_LOG_WINDOW_MS");
    const unsigned long v = env ? std::strtoul(env, nullptr, 10) : 0;
    // Unset, non-numeric, zero or larger values fall back to the full minute: "500" gives 500 ms,
    // "90000" gives 60000.
    return v > 0 && v <= kRefusalWindowMs ? uint32_t(v) : kRefusalWindowMs;
}

fleet::CountedLines& RefusalLines() {
    // Built on first use, so the environment variable is read once and later changes to it have no
    // effect.
    static fleet::CountedLines lines(
        kRefusalLinesPerWindow, RefusalWindowMs(), kRefusalPeers, kOtherPeers,
        [](const std::string& peer, uint64_t count, uint32_t seconds) {
            return Printf("login refused %llu more times from %s within %u s (not logged one by one)",
                          static_cast<unsigned long long>(count), peer.c_str(), unsigned(seconds));
        },
        &LogLine);
    return lines;
}

} // namespace

void LogRefusal(int socket, const std::string& line) {
    // The key is the address without its port, so reconnecting from another port counts towards
    // the same limit. Peers whose address cannot be read share one key.
    RefusalLines().Write(PeerText(socket), line);
}

void FlushRefusals(bool all) {
    RefusalLines().Flush(all);
}

void SendOnlineMarker(const fleet::CarStatus& status) {
    HWND h = MainWindow();
    if (h) ::SendMessage(h, kMsgMapMarker, kMapCarOnline, reinterpret_cast<LPARAM>(&status));
}

void SendOfflineMarker(const fleet::CarStatus& status) {
    HWND h = MainWindow();
    if (!h || !::IsWindow(h)) return;
    // The handler frees the copy; a window that went away meanwhile never
    // saw it.
    auto copy = std::make_unique<fleet::CarStatus>(status);
    // Until release() the unique_ptr owns the copy, so returning here frees it.
    if (!::IsWindow(h)) return;
    ::SendMessage(h, kMsgMapMarker, kMapCarOffline, reinterpret_cast<LPARAM>(copy.release()));
}

void PostHistoryOffline(const std::string& carId) {
    HWND h = HistoryDialog();
    if (!h) return;
    auto* text = new std::string(carId);
    // PostMessage returns before the handler runs, hence the heap string. The receiver owns it
    // once the post succeeds; on failure it is freed here.
    if (!::PostMessage(h, kMsgDvrOffline, 0, reinterpret_cast<LPARAM>(text))) delete text;
}

fleet::FleetModel* Fleet() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().fleet;
}

std::shared_ptr<fleet::EventStore> Store() {
    fleet::FleetModel* fleet = Fleet();
    // Fleet() has released the mutex by now, so the model is called without it.
    return fleet ? fleet->Events() : nullptr;
}

}  // namespace detail
}  // namespace qpevents
