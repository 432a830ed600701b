// The user-interface thread: which thread it is, calls sent to it from other
// threads and their wait, posted messages and waking it.
#include "platform/win/wnd.h"

#include <QApplication>
#include <QScreen>

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/kernel.h"
#include "platform/win/hand_over.h"
#include "platform/win/wnd_p.h"

namespace qpwin {

// ---- the user-interface thread --------------------------------------------

std::atomic<bool> g_uiAlive{false};

namespace {
// Written before g_uiAlive becomes true, so a thread that sees the flag set also sees this id.
std::thread::id g_uiThread;
std::mutex g_sentMutex;
// One call handed to the user-interface thread. Waiter and runner share it, so it outlives
// whichever finishes first.
struct SentItem {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    // Also set on cancelling, so a woken caller cannot tell from it whether fn ran.
    bool done = false;
};
std::deque<std::shared_ptr<SentItem>> g_sent;

void CancelAllSent() {
    std::deque<std::shared_ptr<SentItem>> items;
    {
        std::lock_guard<std::mutex> lk(g_sentMutex);
        items.swap(g_sent);
    }
    for (auto& it : items) {
        std::lock_guard<std::mutex> lk(it->m);
        it->done = true;
        it->cv.notify_all();
    }
}

class Dispatcher : public QObject {
public:
    ~Dispatcher() override {
        // Events still queued are freed with the dispatcher.
        AcquireHandOver();
        // Must come before CancelAllSent. RunOnUiThread checks the flag under g_sentMutex, so a
        // call is either queued in time to be cancelled or turned away; in the other order one
        // could be queued afterwards and wait for ever.
        g_uiAlive = false;
        platform::SetThreadWaitPump({});
        CancelAllSent();
    }
protected:
    bool event(QEvent* e) override {
        AcquireHandOver();
        if (e->type() == kWakeEvent) {
            ProcessSentMessages();
            return true;
        }
        if (e->type() == kPostedEvent) {
            // Waiting calls run ahead of the posted message.
            ProcessSentMessages();
            auto* p = static_cast<PostedEvent*>(e);
            // The window may have been destroyed since the message was posted; it is then dropped.
            if (FindWindowData(p->h)) Dispatch(p->h, p->msg, p->w, p->l);
            return true;
        }
        if (e->type() == kUpdateEvent) {
            auto* u = static_cast<UpdateEvent*>(e);
            if (auto d = FindWindowData(u->h); d && d->widget) {
                if (u->r.isNull()) d->widget->update(); else d->widget->update(u->r);
            }
            return true;
        }
        return QObject::event(e);
    }
};
}  // namespace

QPointer<QObject> g_dispatcher;

int g_screenW = 1920, g_screenH = 1080;

void InitUiThread() {
    if (g_dispatcher) return;
    if (!QCoreApplication::instance()) return;
    g_uiThread = std::this_thread::get_id();
    g_dispatcher = new Dispatcher;
    // The application object deletes the dispatcher, which ends the layer's user-interface thread
    // state.
    g_dispatcher->setParent(QCoreApplication::instance());
    g_uiAlive = true;
    platform::SetThreadWaitPump([] { ProcessSentMessages(); });
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        g_screenW = s->geometry().width();
        g_screenH = s->geometry().height();
    }
    RegisterControlClasses();
    RegisterDialogClass();
}

// False on every thread once the dispatcher is gone, the former user-interface thread included.
bool IsUiThread() { return g_uiAlive && std::this_thread::get_id() == g_uiThread; }

void PostToDispatcher(QEvent* e) {
    // Pairs with AcquireHandOver in the dispatcher, so it has to precede the post. Qt owns the
    // event afterwards.
    ReleaseHandOver();
    QCoreApplication::postEvent(g_dispatcher.data(), e);
}

void WakeUiThread() {
    if (g_uiAlive && g_dispatcher) PostToDispatcher(new QEvent(kWakeEvent));
}

void ProcessSentMessages() {
    if (!IsUiThread()) return;
    for (;;) {
        std::shared_ptr<SentItem> item;
        {
            std::lock_guard<std::mutex> lk(g_sentMutex);
            if (g_sent.empty()) return;
            item = g_sent.front();
            g_sent.pop_front();
        }
        // Runs with g_sentMutex released, so fn may queue calls or re-enter this loop; the item is
        // already off the queue and cannot run twice.
        item->fn();
        std::lock_guard<std::mutex> lk(item->m);
        item->done = true;
        item->cv.notify_all();
    }
}

// Blocks until fn has run or been cancelled, so fn may capture the caller's locals by reference.
// The caller must hold no lock that the user-interface thread could need meanwhile.
void RunOnUiThread(const std::function<void()>& fn) {
    if (IsUiThread() || !g_uiAlive) {
        // Without a user-interface thread there are no widgets to protect.
        if (!g_uiAlive) return;
        fn();
        return;
    }
    auto item = std::make_shared<SentItem>();
    item->fn = fn;
    {
        std::lock_guard<std::mutex> lk(g_sentMutex);
        if (!g_uiAlive) return;
        g_sent.push_back(item);
        PostToDispatcher(new QEvent(kWakeEvent));
    }
    std::unique_lock<std::mutex> lk(item->m);
    // The predicate covers a call that finished before this wait began.
    item->cv.wait(lk, [&] { return item->done; });
}

// The condition is tested before the time, so a timeout of 0 still succeeds if it already holds. A
// slow handler can overrun the limit, which is checked between rounds.
bool PumpUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
    const uint32_t start = platform::GetTickCount();
    while (!pred()) {
        if (platform::TicksSince(start) >= timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ProcessSentMessages();
        if (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qpwin
