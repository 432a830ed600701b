// Shared set-up of the event-handling tests: one QApplication, a program
// folder of its own, a car list panel, and helpers to wait while the
// user-interface thread keeps running.
#pragma once

#include "app/events/car_list.h"
#include "app/events/event_handlers.h"
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/win/resources.h"
#include "tests/fixtures/temp_dir.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace evtest {

inline void EnsureApp() {
    static int argc = 1;
    static char name[] = "events_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    qpwin::InitUiThread();
}

// Keeps the user-interface thread running until pred holds. The default
// deadline is generous: the wait ends as soon as pred holds, and a loaded
// machine can be slow.
inline bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 15000) { return qpwin::PumpUntil(pred, ms); }

// A fresh program folder with config/, logs and the resources of the repo.
class Folder {
public:
    Folder() {
        path_ = fixtures::TempDir("events");
        std::filesystem::create_directories(path_ / "config");
        std::filesystem::create_directories(path_ / "logs");
        platform::SetProgramFolder(path_.string());
        qpwin::SetResourceFolder(std::string(QP_SOURCE_DIR) + "/resources");
        fleet::SetDailyLogDir((path_ / "logs").string().c_str());
        fleet::SetEventLogRoot((path_ / "events").string().c_str());
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::filesystem::path path_;

    std::string DailyLog() const {
        std::string all;
        for (auto& e : std::filesystem::directory_iterator(path_ / "logs")) {
            std::ifstream f(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
        }
        return all;
    }
};

// The panel as a top-level window, observing fleet, which the event
// handlers fill as the program's start-up has them do. The fleet outlives
// the panel.
inline std::unique_ptr<CCarInfoDlg> MakePanel(fleet::FleetModel* fleet) {
    auto dlg = std::make_unique<CCarInfoDlg>();
    EXPECT_TRUE(dlg->CreatePanel(nullptr, CRect(0, 0, 240, 400)));
    dlg->Observe(fleet);
    qpevents::SetFleetModel(fleet);
    qpevents::SetCarListPanel(dlg.get());
    return dlg;
}

inline std::u16string U(const std::string& s) { return platform::Utf8ToU16(s); }

// Blocking simulator calls run on a worker while this thread keeps the
// user-interface thread going.
template <class F>
inline auto OffUi(F fn) {
    using R = decltype(fn());
    R result{};
    std::atomic<bool> done{false};
    platform::WorkerThread w;
    w.Start([&] {
        result = fn();
        done = true;
    });
    WaitFor([&] { return done.load(); }, 15000);
    w.Join(1000);
    return result;
}

}  // namespace evtest
