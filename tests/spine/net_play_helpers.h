// What the network play tests of the main window share: waiting while the
// window's events run, the daily log, car rows, the parameter dialog's OK.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>

#include "app/events/car_list.h"
#include "app/main_dlg.h"
#include "app/netplay/net_play_param_dlg.h"
#include "program_folder.h"

namespace netplaytest {

using spinetest::ProgramFolder;

inline constexpr int kDeadlineMs = 30000;

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline bool LogHas(const ProgramFolder& f, const std::string& text) {
    const auto lines = spinetest::DailyLogLines(f);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline const char kGroups[] =
    "[GISGroup]\r\nGroupNum=1\r\n"
    "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n";

inline CListBoxEx& List(CQuorvelPlayerDlg& dlg) { return dlg.CarListPanel()->m_list; }

inline int RowState(CQuorvelPlayerDlg& dlg, const std::u16string& name) {
    CListBoxEx& list = List(dlg);
    for (int i = 0; i < list.GetCount(); ++i)
        if (CarListItem* it = list.Item(i); it && name == it->Name) return it->State;
    return -1;
}

// Presses the parameter dialog's OK as soon as it runs (it runs modally
// inside the window's handler), noting what it showed.
struct ParamDialogAnswer {
    QTimer timer;
    int shown = 0;
    bool box4Enabled = false, box5Enabled = true, box1Checked = false;
    void Arm() {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            CNetPlayParamDlg* p = CNetPlayParamDlg::Running();
            if (!p || !p->GetSafeHwnd()) return;
            ++shown;
            box1Checked = p->IsDlgButtonChecked(IDC_NPP_CH1) == BST_CHECKED;
            box4Enabled = p->GetDlgItem(IDC_NPP_CH1 + 3)->IsWindowEnabled();
            box5Enabled = p->GetDlgItem(IDC_NPP_CH1 + 4)->IsWindowEnabled();
            p->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_NPP_OK, BN_CLICKED), 0);
        });
        timer.start();
    }
};

inline void ClickTalk(CQuorvelPlayerDlg& dlg, UINT message) {
    MSG m{};
    m.hwnd = dlg.PictureButton(IDC_BTN_TALK_ON)->GetSafeHwnd();
    m.message = message;
    dlg.PreTranslateMessage(&m);
}

// Selects the car's row and sends the car menu's command for it.
inline void CarMenuCommand(CQuorvelPlayerDlg& dlg, const std::u16string& name, UINT command) {
    CListBoxEx& list = List(dlg);
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.Item(i) && name == list.Item(i)->Name) list.SelectRow(i);
    list.SendMessage(WM_COMMAND, command, 0);
}

}  // namespace netplaytest
