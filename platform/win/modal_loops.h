// The modal loops of the user-interface thread (dialogs, message boxes, file
// choosers, pop-up menus), and ending them all for a close of the program.
#pragma once

#include <functional>

#include "platform/win/wintypes.h"

namespace qpwin {

// A modal loop, registered for as long as the scope lives (user-interface
// thread). `end` ends the loop as its Cancel would; for a loop that is not
// running yet it must act once the loop runs (a flag the loop tests, or a
// queued call), since it may be called at once.
class ModalLoopScope {
public:
    // A message box, chooser or menu: it runs as soon as it is registered.
    explicit ModalLoopScope(std::function<void()> end);
    // A dialog's own loop, registered before the dialog is made: `window`
    // tells its window once there is one; Run() says the loop now runs.
    ModalLoopScope(std::function<HWND()> window, std::function<void()> end);
    ~ModalLoopScope();
    ModalLoopScope(const ModalLoopScope&) = delete;
    ModalLoopScope& operator=(const ModalLoopScope&) = delete;
    void Run();

private:
    struct Loop* loop_;
};

// Closes `main` as its close box would, whatever runs over it (user-interface
// thread): every modal loop above main's own (every one when main runs none)
// ends as by Cancel, and so does any other loop that starts until main's own
// loop has returned (or, without one, until main is gone). Main gets
// WM_CLOSE once those loops have returned and its own loop runs, never
// while its start (OnInitDialog) is still under way.
void CloseAfterModalLoops(HWND main);

// Number of modal loops registered now (user-interface thread).
int ModalLoopDepth();

}  // namespace qpwin
