// Choosing from the car list's context menu with the mouse (Qt Test).
#pragma once

#include <QTest>

#include "net_play_helpers.h"
#include "popup_pick.h"

namespace netplaytest {

// The car menu as the operator uses it: a right click on the car's row
// brings up the menu, a left click on the entry chooses it. Returns whether
// the entry was enabled (and so chosen).
inline bool CarMenuPick(CQuorvelPlayerDlg& dlg, const std::u16string& name, UINT command) {
    CListBoxEx& list = List(dlg);
    int row = -1;
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.Item(i) && name == list.Item(i)->Name) row = i;
    CRect r;
    if (row < 0 || list.GetItemRect(row, &r) == LB_ERR) return false;
    const popuppick::Pick p = popuppick::PickFromPopup(command, [&] {
        QTest::mouseClick(list.Widget(), Qt::RightButton, Qt::NoModifier,
                          QPoint(r.CenterPoint().x, r.CenterPoint().y));
    });
    return p.seen && p.enabled;
}

} // namespace netplaytest
