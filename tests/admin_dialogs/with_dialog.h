// Window tests of the main window's modal dialogs: run what opens one, act
// on it once it shows, wait until it has gone.
#pragma once

#include <QTimer>

#include <functional>

#include "app/admin_dialogs/admin_dialogs.h"
#include "platform/win/wnd.h"

namespace admintest {

// Runs open (a command or message that brings up a dialog of type D), acts
// on the dialog once it shows, and returns when it has gone again (act
// closes it), within timeoutMs.
template <class D>
bool WithDialog(const std::function<void()>& open, const std::function<void(D&)>& act, int timeoutMs = 20000) {
    bool seen = false;
    CAdminDialog* shown = nullptr;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (seen) return;
        if (D* d = dynamic_cast<D*>(TopAdminDialog())) {
            seen = true;
            shown = d;
            poll.stop();
            act(*d);
        }
    });
    poll.start();
    open();
    return qpwin::PumpUntil([&] { return seen && TopAdminDialog() != shown; }, uint32_t(timeoutMs));
}

}  // namespace admintest
