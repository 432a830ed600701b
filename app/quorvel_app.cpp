#include "app/quorvel_app.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/console.h"
#include "app/main_dlg.h"
#include "fleet/fleet_model.h"
#include "lang/language.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace {
// Held until the process ends.
std::unique_ptr<platform::SingleInstanceLock> g_instanceLock;
}  // namespace

bool CQuorvelPlayerApp::InitInstance() {
    // One instance per program folder: a second instance ends; it says which lock holds it.
    g_instanceLock = std::make_unique<platform::SingleInstanceLock>(
        InstanceLockName(kInstanceLockName, platform::ProgramFolder()));
    if (!g_instanceLock->Acquired()) {
        ReportSecondInstance(*g_instanceLock, platform::ProgramFolder());
        exitCode_ = 1;
        return false;
    }
    // A program folder to run from.
    if (platform::ProgramFolder().empty() || platform::ProgramFolder() == "/") {
        exitCode_ = 1;
        return false;
    }
    // Settings: their boxes are shown like the program's other boxes.
    SetAppMessageBoxHandler([](const std::u16string& text) { ShowAppBox(nullptr, text); });
    ReadAppConfig();
    // Language file.
    lang::LoadLanguageFile(g_AppConfig.LangFile);
    // The fleet (device table, car registry, event store, login and group
    // maps): the program's, which the window and the event handlers share.
    fleet::FleetModel fleet;
    // Window layer on this thread, then the main window.
    qpwin::InitUiThread();
    CQuorvelPlayerDlg dlg(nullptr, &fleet);
    // QP_EXIT_AFTER_START_MS=<ms>: close the window that long after the
    // start (for unattended runs and tests).
    if (const char* ms = std::getenv("QP_EXIT_AFTER_START_MS"); ms && *ms) {
        const int delay = std::atoi(ms);
        QTimer::singleShot(delay < 0 ? 0 : delay, [&dlg] {
            if (dlg.IsWindow()) dlg.PostMessage(WM_CLOSE);
        });
    }
    // Ctrl+C and kill close the window as its close box does, after ending
    // whatever dialog runs over it.
    CloseWindowOnTerminationSignals(dlg);
    // A lost display ends the process (Qt's exit); the window closes first.
    qpwin::SetDisplayLostHandler([&dlg] { dlg.OnDisplayLost(); });
    dlg.DoModal();
    qpwin::SetDisplayLostHandler({});
    return false;
}

int main(int argc, char** argv) {
    // The server holds a link per DVR, client and relay viewer: take every
    // file descriptor the system allows this process, not the small soft
    // default.
    if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    // Without a display the program runs headless.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    CQuorvelPlayerApp theApp;
    theApp.InitInstance();
    return theApp.ExitCode();
}
