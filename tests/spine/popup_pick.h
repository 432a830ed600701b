// Choosing an entry of a context menu with the mouse (Qt Test), as the
// operator does: a click brings up the menu, the cursor moves to the entry
// and a left click chooses it. A greyed entry takes no click; the menu is
// then closed with Escape.
#pragma once

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <functional>

#include "platform/win/wnd.h"

namespace popuppick {

struct Pick {
    bool seen = false;     // the menu with the entry came up
    bool enabled = false;  // and the entry was chosen
    QPoint entry;          // the entry's centre, screen coordinates
};

// open() is the click that brings up the menu; the menu runs its own loop
// inside it.
inline Pick PickFromPopup(UINT command, const std::function<void()>& open, uint32_t timeoutMs = 15000) {
    Pick p;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || p.seen) return;
        for (QAction* a : menu->actions()) {
            if (a->data().toUInt() != command) continue;
            const QPoint local = menu->actionGeometry(a).center();
            p.seen = true;
            p.enabled = a->isEnabled();
            p.entry = menu->mapToGlobal(local);
            QCursor::setPos(p.entry);
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, local);
        }
        if (QApplication::activePopupWidget() == menu) QTest::keyClick(menu, Qt::Key_Escape);
    });
    poll.start(50);
    open();
    qpwin::PumpUntil([&] { return p.seen; }, timeoutMs);
    poll.stop();
    return p;
}

}  // namespace popuppick
