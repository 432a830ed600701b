// The main window (in this process, headless, server mode) while a port of
// the link server is held by another program: its status line names the
// port; once the port is free the listeners open and the line says so.
#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "appcore/app_config.h"
#include "app/main_dlg.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/afxwin.h"
#include "platform/win/wnd.h"
#include "program_folder.h"

using namespace spinetest;

TEST(SpineListenerStatus, StatusLineNamesTheHeldPortUntilTheListenersOpen) {
    static int argc = 1;
    static char name[] = "spine_listener_status_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    ProgramFolder f = MakeProgramFolder("listener-status", 0);
    ::setenv("QP_DATA_ROOT", f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", f.boxLog.c_str(), 1);
    platform::SetProgramFolder(f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    ASSERT_EQ(RunMode, 0);
    qpwin::InitUiThread();

    int held = HoldPort(1201);
    ASSERT_GE(held, 0);
    std::string whileHeld, afterwards;
    bool refusedWhileHeld = false, answeredAfterwards = false;
    {
        CQuorvelPlayerDlg dlg;
        auto status = [&] { return platform::U16ToUtf8(dlg.StatusText().GetText()); };
        QTimer::singleShot(0, [&] {
            qpwin::PumpUntil([&] { return status().find("1201") != std::string::npos; }, 30000);
            whileHeld = status();
            refusedWhileHeld = !Connect(1200);
            ::close(held);
            held = -1;
            qpwin::PumpUntil([&] { return status() == "TCP ports listening"; }, 30000);
            afterwards = status();
            answeredAfterwards = Connect(1200);
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
    }
    if (held >= 0) ::close(held);
    EXPECT_EQ(whileHeld, "TCP 1201 in use, retrying");
    EXPECT_TRUE(refusedWhileHeld);
    EXPECT_EQ(afterwards, "TCP ports listening");
    EXPECT_TRUE(answeredAfterwards);
}
