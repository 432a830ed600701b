// The program's surroundings for the fuzz targets that go through its
// event handlers and car list: a headless QApplication on this thread (the
// user-interface thread), a program folder of the process's own with its
// logs, the car list panel with a car registry, and two group accounts
// the seeds log in with.
#pragma once

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <sanitizer/lsan_interface.h>

#include <filesystem>
#include <memory>
#include <string>

#include "admin/group_table.h"
#include "app/events/car_list.h"
#include "app/events/event_handlers.h"
#include "appcore/app_config.h"
#include "fleet/car_registry.h"
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "platform/ini.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/resources.h"
#include "platform/win/wnd.h"
#include "tests/fuzz/targets/fuzz_env.h"

namespace fuzzapp {

// Account and password of the groups (group 3 "east", group 4 "west").
constexpr const char* kAccount = "accEast";
constexpr const char* kPassword = "pwEast";

struct App {
    fleet::FleetModel fleet;
    admin::GisGroupTable groups;
    std::unique_ptr<CCarInfoDlg> panel;
    std::string folder;
};

inline App& Start(int runMode) {
    fuzzenv::EndAtOnce();
    static App* app = [runMode] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "qp_fuzzer";
        static char* argv[] = {name, nullptr};
        // Qt's start and fontconfig's first font look-up keep blocks to the
        // end of the process that no pointer reaches: not leaks of ours.
        __lsan_disable();
        new QApplication(argc, argv);
        qpwin::InitUiThread();
        (void)QFontDatabase::families();
        for (const char* family : {"Arial", "Tahoma", "SimSun", "Sans Serif"}) {
            QImage warm(64, 16, QImage::Format_RGB32);
            QPainter p(&warm);
            p.setFont(QFont(family, 9));
            p.drawText(0, 12, QString::fromUtf8("Warm \xE4\xB8\xAD"));
        }
        __lsan_enable();

        auto* a = new App;
        a->folder = fuzzenv::ScratchDir() + "/program";
        std::filesystem::create_directories(a->folder + "/config");
        std::filesystem::create_directories(a->folder + "/logs");
        platform::SetProgramFolder(a->folder);
        qpwin::SetResourceFolder(std::string(QP_SOURCE_DIR) + "/resources");
        fleet::SetDailyLogDir((a->folder + "/logs").c_str());
        fleet::SetEventLogRoot((a->folder + "/events").c_str());
        a->fleet.Devices().SetDeviceDatabaseMode(false);
        RunMode = runMode;

        const std::u16string ini = platform::Utf8ToU16(a->folder + "/config/GroupIdMgr.ini");
        const char16_t* rows[2][4] = {{u"east", u"3", u"accEast", u"pwEast"}, {u"west", u"4", u"accWest", u"pwWest"}};
        const char16_t* keys[4] = {u"GroupName", u"GisID", u"GisACC", u"GisPW"};
        platform::WritePrivateProfileString(u"GISGroup", u"GroupNum", u"2", ini.c_str());
        for (int i = 0; i < 2; ++i) {
            std::u16string sec = u"GISGID_" + platform::Utf8ToU16(std::to_string(i));
            for (int k = 0; k < 4; ++k) platform::WritePrivateProfileString(sec.c_str(), keys[k], rows[i][k], ini.c_str());
        }
        a->groups.SetPath(ini);
        a->groups.LoadFromIni();
        qpevents::SetEventGroupTable(&a->groups);

        a->panel = std::make_unique<CCarInfoDlg>();
        if (!a->panel->CreatePanel(nullptr, CRect(0, 0, 240, 400))) {
            std::fprintf(stderr, "cannot create the car list panel\n");
            std::abort();
        }
        a->panel->Observe(&a->fleet);
        qpevents::SetFleetModel(&a->fleet);
        qpevents::SetCarListPanel(a->panel.get());
        return a;
    }();
    return *app;
}

// Lets the user-interface thread handle what other threads sent it.
inline void Pump() { qpwin::PumpUntil([] { return false; }, 0); }

}  // namespace fuzzapp
