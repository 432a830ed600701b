// Hand-overs to another thread through Qt's event queue (posted events and
// queued calls), in a form ThreadSanitizer can follow.
//
// Qt passes a posted event or a queued call from the sending thread to the
// receiving one under its own lock. Qt is not instrumented, so
// ThreadSanitizer does not see that lock: to it, what the sender wrote into
// the event or the call's captures and what the receiver reads from them
// (and frees) look unordered. The sender releases a shared counter after its
// last write and the receiver acquires it before its first read, which
// shows the sanitizer the order Qt's lock gives (a locked add and a load).
// Header only: the media surfaces use it without linking the window layer.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <utility>

namespace qpwin {

inline std::atomic<unsigned>& HandOverCounter() {
    static std::atomic<unsigned> counter{0};
    return counter;
}

// After the sender's last write to what it hands over. (A read-modify-write,
// so that every sender's release counts, not only the latest one's.)
inline void ReleaseHandOver() { HandOverCounter().fetch_add(1, std::memory_order_release); }

// Before the receiver's first read of what was handed over, and before it
// is freed.
inline void AcquireHandOver() { (void)HandOverCounter().load(std::memory_order_acquire); }

// Runs fn later on the thread of `to`, from its event loop (a queued call).
template <class F>
void PostCall(QObject* to, F fn) {
    // Qt keeps a call object move-constructed from this one: that move
    // releases once the captures are in place; the call and the destructor
    // (also of a call that never ran) acquire first.
    struct Call {
        F fn;
        explicit Call(F&& f) : fn(std::move(f)) {}
        Call(Call&& other) noexcept : fn(std::move(other.fn)) { ReleaseHandOver(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        Call& operator=(Call&&) = delete;
        ~Call() { AcquireHandOver(); }
        void operator()() {
            AcquireHandOver();
            fn();
        }
    };
    QMetaObject::invokeMethod(to, Call(std::move(fn)), Qt::QueuedConnection);
}

}  // namespace qpwin
