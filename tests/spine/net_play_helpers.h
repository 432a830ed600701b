// What the network play tests of the main window share: waiting while the
// window's events run, the daily log, car rows, the parameter dialog's OK.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/main_dlg.h"
#include "app/netplay/net_play_param_dlg.h"
#include "platform/win/afxwin.h"
#include "platform/win/wnd.h"
#include "program_folder.h"
#include "talkback/dvr_receiver.h"
#include "tests/fixtures/fixtures.h"
#include "tools/sim/dvr_sim.h"

namespace netplaytest {

using spinetest::ProgramFolder;

inline constexpr int kDeadlineMs = 30000;

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
}

inline bool LogHas(const ProgramFolder& f, const std::string& text) {
    const auto lines = spinetest::DailyLogLines(f);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// This process becomes the program of folder f, headless: its data root,
// its box log, the silent microphone, its settings and window layer.
inline void UseProgramFolder(const ProgramFolder& f) {
    ::setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
    ::setenv("SONVARI_AUDIO_SOURCE", "silence", 1);
    platform::SetProgramFolder(f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();
}

// A recording of `gops` GOPs of four channels of small real pictures, as
// the simulated DVRs send them.
inline fixtures::RecordingOptions FourSmallChannels(int gops) {
    fixtures::RecordingOptions o;
    o.gops = gops;
    o.channels = 4;
    o.video.width = 176;
    o.video.height = 144;
    o.video.frames = 5;
    o.video.gopSize = 5;
    o.video.fps = 25;
    return o;
}

inline const char kGroups[] =
    "[GISGroup]\r\nGroupNum=1\r\n"
    "[GISGID_0]\r\nGroupName=east\r\nGisID=3\r\nGisACC=accEast\r\nGisPW=pwEast\r\n";

// A simulated car of the group above with four channels.
inline qpsim::DvrConfig EastCar(const std::string& carId) {
    qpsim::DvrConfig cfg;
    cfg.carId = carId;
    cfg.account = "accEast";
    cfg.password = "pwEast";
    cfg.channels = 4;
    return cfg;
}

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
    int tick = -1;  // channel boxes to tick before OK (bit i = box i+1); -1: as shown
    void Arm() {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            CNetPlayParamDlg* p = CNetPlayParamDlg::Running();
            if (!p || !p->GetSafeHwnd()) return;
            ++shown;
            box1Checked = p->IsDlgButtonChecked(IDC_NPP_CH1) == BST_CHECKED;
            box4Enabled = p->GetDlgItem(IDC_NPP_CH1 + 3)->IsWindowEnabled();
            box5Enabled = p->GetDlgItem(IDC_NPP_CH1 + 4)->IsWindowEnabled();
            if (tick >= 0)
                for (int i = 0; i < 16; ++i)
                    p->CheckDlgButton(IDC_NPP_CH1 + i, (tick >> i) & 1 ? BST_CHECKED : BST_UNCHECKED);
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

// Talkback of a live play: the library reports the link, the talk button is
// shown and, while pressed, carries the (silent) microphone to the DVR.
inline void TalkReachesTheDvr(CQuorvelPlayerDlg& dlg, const ProgramFolder& f, qpsim::DvrSim& dvr) {
    CSkinButton* talk = dlg.PictureButton(IDC_BTN_TALK_ON);
    ASSERT_TRUE(WaitFor([&] { return talk->IsWindowVisible() && talk->IsWindowEnabled(); }));
    EXPECT_TRUE(LogHas(f, "start talkback ok."));
    ClickTalk(dlg, WM_LBUTTONDOWN);
    sonvari::DvrReceiver* rx = dvr.Talkback();
    ASSERT_NE(rx, nullptr);
    ASSERT_TRUE(WaitFor([&] { return rx->Talk().samples >= 16000; }));
    ClickTalk(dlg, WM_LBUTTONUP);
    ASSERT_TRUE(WaitFor([&] { return rx->Talk().stops >= 1; }));
    EXPECT_EQ(rx->Talk().nonZero, 0u);
    EXPECT_EQ(rx->Talk().sampleRate, 16000u);
}

// Selects the car's row and sends the car menu's command for it.
inline void CarMenuCommand(CQuorvelPlayerDlg& dlg, const std::u16string& name, UINT command) {
    CListBoxEx& list = List(dlg);
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.Item(i) && name == list.Item(i)->Name) list.SelectRow(i);
    list.SendMessage(WM_COMMAND, command, 0);
}

}  // namespace netplaytest
