// Choosing from the car list's context menu with the mouse (Qt Test).
#pragma once

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "net_play_helpers.h"

namespace netplaytest {

// The car menu as the operator uses it: a right click on the car's row
// brings up the menu, a left click on the entry chooses it. A greyed entry
// takes no click; the menu is then closed with Escape. Returns whether the
// entry was enabled (and so chosen).
inline bool CarMenuPick(CQuorvelPlayerDlg& dlg, const std::u16string& name, UINT command) {
    CListBoxEx& list = List(dlg);
    int row = -1;
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.Item(i) && name == list.Item(i)->Name) row = i;
    CRect r;
    if (row < 0 || list.GetItemRect(row, &r) == LB_ERR) return false;
    bool enabled = false, seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || seen) return;
        for (QAction* a : menu->actions()) {
            if (a->data().toUInt() != command) continue;
            seen = true;
            enabled = a->isEnabled();
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(a).center());
        }
        if (QApplication::activePopupWidget() == menu) QTest::keyClick(menu, Qt::Key_Escape);
    });
    poll.start(50);
    // The menu runs its own loop inside the release.
    QTest::mouseClick(list.Widget(), Qt::RightButton, Qt::NoModifier,
                      QPoint(r.CenterPoint().x, r.CenterPoint().y));
    WaitFor([&] { return seen; }, 15000);
    poll.stop();
    return seen && enabled;
}

} // namespace netplaytest
