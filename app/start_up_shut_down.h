// The main window's start-up and shut-down: the stores, the database and
// the fleet's hook-up made with the window, the start once its controls
// exist (panels, menus, libraries, player, the network start, the presence
// socket), and the ordered close: threads stop before what they use is
// freed, the car list is saved, the servers and the player are released,
// the stop line is written and the libraries are unloaded last. The main
// window's OnInitDialog, OnClose, ShutDown and the rest forward here; this
// class reaches the window only through the parts it is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admin/presence_socket.h"
#include "platform/win/afxwin.h"

class CCarInfoDlg;
class CSkinStatic;
class CSlideVolumn;
namespace admin {
class GisGroupTable;
class UserStore;
}  // namespace admin
namespace fleet {
class FleetModel;
struct CarStatus;
}  // namespace fleet
namespace qpplay {
class PlaybackController;
}
namespace qpnetplay {
class NetPlayController;
}
namespace qpadmin {
class AdminCommands;
}

namespace qpstart {

class NetworkStart;

// The main window's parts the start-up and the shut-down use.
struct StartUpWindow {
    CWnd* window = nullptr;  // the main window: title, style, icon, size, its timers, parent of the panel
    const HICON* icon = nullptr;  // loaded with the window
    CMenu* mainMenu = nullptr;
    CSkinStatic* statusText = nullptr;
    CSlideVolumn* volume = nullptr;
    fleet::FleetModel* fleet = nullptr;  // the program's fleet, which outlives the window
    // The window's car list panel and group accounts, which the start makes
    // and the close frees (the window's other parts read them meanwhile).
    std::unique_ptr<CCarInfoDlg>* carListPanel = nullptr;
    std::unique_ptr<admin::GisGroupTable>* groupTable = nullptr;
    bool* closing = nullptr;  // set when the shut-down begins
    qpplay::PlaybackController* playback = nullptr;
    qpnetplay::NetPlayController* netPlay = nullptr;
    qpadmin::AdminCommands* admin = nullptr;
    NetworkStart* networkStart = nullptr;
    // The window's own steps, each where the start or the close takes it.
    std::function<void()> createToolTips;
    std::function<void()> setupMenus;
    std::function<void()> initialLayout;
    std::function<void()> startMapSide;        // the map pages and the first reachability probe
    std::function<void()> startInternetCheck;  // the thread that probes again while offline
    std::function<void()> stopInternetCheck;   // wakes and joins it
    std::function<void()> stopIndexWorkers;    // the find and path dialogs' workers
    std::function<void()> stopWindowTimers;
    std::function<void()> releaseWindowParts;  // the brush and the map side
    std::function<void(const fleet::CarStatus&)> checkGeofence;
};

class StartUpShutDown {
public:
    explicit StartUpShutDown(StartUpWindow window);
    ~StartUpShutDown();
    StartUpShutDown(const StartUpShutDown&) = delete;
    StartUpShutDown& operator=(const StartUpShutDown&) = delete;

    // With the window's construction: user stores, paths, the database, the
    // fleet to the event handlers, the group accounts, the log folders.
    void Prepare();
    // The start once the dialog's controls exist (after the dialog's own
    // initialisation). FALSE: the start stopped short (a library or the
    // player failed, which also ended the dialog; or the presence port or
    // the car list did not open).
    BOOL InitDialog();
    // The close box: true when the dialog ends now; false when it is
    // closing already or waits for the player's report of the closed source.
    bool Close();
    // The display went away: everything is closed as by Close, without
    // showing anything or waiting for messages.
    void DisplayLost();
    // The close once nothing plays: threads, the libraries' servers, the
    // stop line in the daily log, panels and stores.
    void ShutDown();
    // Phone push and the loaded libraries, last.
    void ReleaseLibraries();

    bool DatabaseConnected() const { return databaseConnected_; }
    // What a server with database must be told at start (no group account
    // yet); empty otherwise.
    const std::string& DatabaseNote() const { return databaseNote_; }
    bool CarListLoaded() const { return carListLoaded_; }
    // Local, DVR, PC client and phone application users.
    std::array<admin::UserStore*, 4> UserStores() const;

private:
    // A library or the player could not be bound: the box, and the dialog
    // ends before it is ever shown.
    BOOL BindFailed(const char16_t* box);
    void CreateCarListPanel();
    void DestroyCarListPanel();
    // Runs a network library call that may wait for its own threads on a
    // helper thread, handling sent messages meanwhile: those threads may be
    // inside a callback that is waiting for the window.
    static void RunOffUiThread(const std::function<void()>& call, uint32_t timeoutMs);

    StartUpWindow w_;
    bool databaseConnected_ = false;
    std::string databaseNote_;
    bool carListLoaded_ = false;
    std::unique_ptr<admin::UserStore> userStores_[4];
    admin::CMySocket presence_;
    bool winsockStarted_ = false;
    bool winsockTried_ = false;
    std::u16string carListIniPath_, groupIniPath_;
    char logFolderUtf8_[260] = {};
};

}  // namespace qpstart
