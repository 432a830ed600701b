// The modal loops of the user-interface thread, as a stack, and ending them
// for a close of the program.
#include "platform/win/modal_loops.h"

#include <algorithm>
#include <vector>

#include "platform/win/wnd.h"

namespace qpwin {

struct Loop {
    std::function<HWND()> window;  // a dialog's own loop; empty for the others
    std::function<void()> end;
    bool running = false;
    bool ended = false;
    bool IsLoopOf(HWND h) const { return window && h && window() == h; }
};

namespace {

// User-interface thread only.
std::vector<Loop*> g_loops;      // innermost last
HWND g_closing = nullptr;        // the window to close, while its close waits or runs
Loop* g_mainLoop = nullptr;      // that window's own modal loop, if it has one
bool g_closePosted = false;

void Reset() {
    g_closing = nullptr;
    g_mainLoop = nullptr;
    g_closePosted = false;
}

void End(Loop* l) {
    if (l->ended) return;
    l->ended = true;
    if (l->end) l->end();
}

// Posts the close once nothing runs above the main window's own loop and
// that loop runs (without one: once no loop is left).
void PostCloseWhenClear() {
    if (!g_closing || g_closePosted) return;
    if (g_mainLoop) {
        if (!g_mainLoop->running || g_loops.back() != g_mainLoop) return;
    } else if (!g_loops.empty()) {
        return;
    }
    g_closePosted = true;
    const HWND target = g_closing;
    // Without a loop of its own nothing waits for the close to end.
    if (!g_mainLoop) Reset();
    if (::IsWindow(target)) ::PostMessage(target, WM_CLOSE, 0, 0);
}

}  // namespace

ModalLoopScope::ModalLoopScope(std::function<void()> end) : loop_(new Loop{{}, std::move(end)}) {
    loop_->running = true;
    g_loops.push_back(loop_);
    if (g_closing) End(loop_);
}

ModalLoopScope::ModalLoopScope(std::function<HWND()> window, std::function<void()> end)
    : loop_(new Loop{std::move(window), std::move(end)}) {
    g_loops.push_back(loop_);
}

void ModalLoopScope::Run() {
    loop_->running = true;
    if (!g_closing) return;
    if (!g_mainLoop && loop_->IsLoopOf(g_closing)) g_mainLoop = loop_;
    if (loop_ == g_mainLoop) PostCloseWhenClear();
    else End(loop_);
}

ModalLoopScope::~ModalLoopScope() {
    g_loops.erase(std::remove(g_loops.begin(), g_loops.end(), loop_), g_loops.end());
    const bool mainEnded = loop_ == g_mainLoop;
    delete loop_;
    if (mainEnded) Reset();
    else PostCloseWhenClear();
}

void CloseAfterModalLoops(HWND main) {
    if (!main) return;
    if (g_closing != main) {
        Reset();
        g_closing = main;
        for (Loop* l : g_loops)
            if (l->IsLoopOf(main)) {
                g_mainLoop = l;
                break;
            }
    }
    // Innermost first, each before the loop it runs inside.
    for (auto it = g_loops.rbegin(); it != g_loops.rend() && *it != g_mainLoop; ++it) End(*it);
    PostCloseWhenClear();
}

int ModalLoopDepth() { return static_cast<int>(g_loops.size()); }

}  // namespace qpwin
