// The main window's start-up and its ordered shut-down.
#include "app/start_up_shut_down.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "admin/group_table.h"
#include "admin/user_store.h"
#include "app/admin_dialogs/admin_commands.h"
#include "app/app_box.h"
#include "app/console.h"
#include "app/event_type_texts.h"
#include "app/library_table.h"
// After the library table: the play-parameter record is the player's.
#include "app/events/car_list.h"
#include "app/events/car_list_changes.h"
#include "app/events/car_list_ini.h"
#include "app/events/event_handlers.h"
#include "app/main_ids.h"
#include "app/netplay/net_play_controller.h"
#include "app/network_start.h"
#include "app/play/no_client_dlg.h"
#include "app/play/playback_controller.h"
#include "app/push/phone_push.h"
#include "appcore/app_config.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "database/startup.h"
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "fleet/fleet_settings.h"
#include "lang/language.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"

using lang::LangText;
using lang::LanguageKey;
using qpstart::StartUpShutDown;

namespace {

constexpr int kStartWidth = 1280, kStartHeight = 768;

std::string Utf8(const std::u16string& s) { return platform::U16ToUtf8(s); }

bool IsServer() { return RunMode == 0; }

// What the fleet's records read of the program's settings.
class ProgramFleetSettings : public fleet::Settings {
public:
    bool ServerMode() const override { return RunMode == 0; }
    std::string StreamServer() const override { return platform::U16ToAnsi(std::u16string(g_AppConfig.ServerIp)); }
};

// QP_CAR_LIST_DUMP=<file>: writes the car list as the window starts to
// close, one "name<TAB>state<TAB>group" line per row in display order (for
// unattended runs and tests). Control characters of car ids become '?'.
void DumpCarList(CCarInfoDlg* panel) {
    const char* path = std::getenv("QP_CAR_LIST_DUMP");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::trunc);
    auto clean = [](std::string s) {
        for (char& c : s)
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        return s;
    };
    for (const CarListItem& row : CopyCarRows(panel)) {
        const std::string name = platform::U16ToUtf8(row.Name);
        out << clean(name) << '\t' << row.State << '\t'
            << clean(panel ? panel->m_list.GetCarGroup(name) : std::string()) << '\n';
    }
}

}  // namespace

StartUpShutDown::StartUpShutDown(StartUpWindow window) : w_(std::move(window)) {}

StartUpShutDown::~StartUpShutDown() = default;

std::array<admin::UserStore*, 4> StartUpShutDown::UserStores() const {
    std::array<admin::UserStore*, 4> stores{};
    for (size_t i = 0; i < stores.size(); ++i) stores[i] = userStores_[i].get();
    return stores;
}

// ---- with the window's construction ----------------------------------------------------

void StartUpShutDown::Prepare() {
    // The user stores: local, DVR, PC client, phone application.
    const int categories[4] = {admin::USER_LOCAL, admin::USER_DVR, admin::USER_CLIENT, admin::USER_APP};
    for (int i = 0; i < 4; ++i) userStores_[i] = std::make_unique<admin::UserStore>(admin::UserStorePath(categories[i]));
    admin::RestrictSecretFiles();

    // Paths.
    const std::u16string folder = platform::Utf8ToU16(platform::ProgramFolder());
    carListIniPath_ = folder + u"/config/CarList.ini";
    qpevents::SetCarListIniPath(carListIniPath_);
    groupIniPath_ = folder + u"/config/usr/GroupIdMgr.ini";

    // The database, in every run mode.
    SetDatabaseSettings(ReadDatabaseSettings(Utf8(AppConfigPath())));
    databaseConnected_ = InitDatabaseForStart();

    // The fleet the handlers and the loaders fill, and the group accounts.
    qpevents::SetFleetModel(w_.fleet);
    std::unique_ptr<admin::GisGroupTable>& groups = *w_.groupTable;
    groups = std::make_unique<admin::GisGroupTable>();
    groups->SetPath(groupIniPath_);
    groups->SetDatabaseMode(databaseConnected_);
    if (databaseConnected_) groups->LoadFromDb();
    else groups->LoadFromIni();
    // With the database the groups are GroupTable's alone: a new database
    // has none, and every login is refused until one is made.
    if (databaseConnected_ && IsServer() && groups->Count() == 0)
        databaseNote_ =
            "no group account in its GroupTable: every login is refused until a group is added with "
            "Settings > User Account";

    // Log folders in UTF-8.
    CopyUtf8Folder(logFolderUtf8_, sizeof logFolderUtf8_, g_AppConfig.LogFolder);
    fleet::SetDailyLogDir(logFolderUtf8_);
    fleet::SetEventLogRoot(g_AppConfig.EventFolderUtf8);
    fleet::UseSettings(std::make_shared<ProgramFleetSettings>());

    // Flags.
    carListLoaded_ = false;
}

// ---- start ---------------------------------------------------------------------------

BOOL StartUpShutDown::BindFailed(const char16_t* box) {
    ShowAppBox(w_.window->m_hWnd, box, MB_OK);
    // The dialog ends before it is ever shown; its OnDestroy unbinds what
    // was bound.
    w_.window->DestroyWindow();
    return FALSE;
}

BOOL StartUpShutDown::InitDialog() {
    CWnd& window = *w_.window;
    qpplay::PlaybackController& playback = *w_.playback;
    // Window title.
    window.SetWindowText(u"QuorvelPlayerDlg");
    // Event type texts.
    LoadEventTypeTexts();
    // Tooltips.
    w_.createToolTips();
    // Window style and icons.
    window.ModifyStyle(0, WS_CLIPCHILDREN | WS_MINIMIZEBOX);
    window.SetIcon(*w_.icon, TRUE);
    window.SetIcon(*w_.icon, FALSE);
    // Menus.
    w_.setupMenus();
    // Device table mode (database or INI).
    w_.fleet->Devices().SetDeviceDatabaseMode(databaseConnected_);
    // Car list panel and dashboard.
    CreateCarListPanel();
    playback.CreateDashboard();
    // First layout; the chart ranges of the menus' first choices.
    w_.initialLayout();
    if (CNoClientDlg* dashboard = playback.Dashboard()) {
        dashboard->SetGSensorRange(-2, 2);
        dashboard->SetSpeedRange(150);
        dashboard->SetTemperatureRange(100);
    }
    // Internet check and map page.
    w_.startMapSide();
    // Start line in the daily log. No operator name is known at this point,
    // so the line ends after the text.
    fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING369));
    if (!databaseNote_.empty())
        fleet::WriteDailyLog(
            platform::Utf8ToU16("database " + GetDatabaseSettings().database + ": " + databaseNote_));
    // The database's losses and returns, from the car list's load on.
    if (databaseConnected_) w_.networkStart->WatchDatabase();
    // Player and export libraries.
    if (!InitVistrelLib()) return BindFailed(u"InitVistrelLib fail, please check and try again!");
    if (!InitzExtractLib()) return BindFailed(u"InitzExtractLib fail, please check and try again!");
    // Car list (server) or settings menu items greyed (client).
    if (IsServer()) {
        carListLoaded_ = databaseConnected_ ? qpevents::LoadCarListFromDb() : qpevents::LoadCarListFromIni();
    } else {
        if (CMenu* settings = w_.mainMenu->GetSubMenu(3)) {
            for (UINT id : {ID_CMD_USER_ACCOUNT, ID_CMD_EVENTCONFIG, ID_CMD_GEOFENCE, ID_CMD_GEOFENCE_MODE,
                            ID_CMD_PUSH_CONTROL})
                settings->EnableMenuItem(id, MF_BYCOMMAND | MF_GRAYED);
        }
    }
    // Link library.
    if (!InitHalcyraLib()) return BindFailed(u"InitHalcyraLib fail, please check and try again!");
    // Phone registrations, certificate and push clients (server).
    if (IsServer()) {
        qppush::StartPhonePush();
        w_.networkStart->StartCertificateAndPush();
    }
    // Talkback library.
    if (!InitSonvariLib()) return BindFailed(u"InitSonvariLib fail, please check and try again!");
    // Player on the video area.
    if (!playback.InitPlayer()) return BindFailed(LangText(LanguageKey::IDS_STRING252).c_str());
    // Window size and centre on the screen.
    const int sw = ::GetSystemMetrics(SM_CXSCREEN), sh = ::GetSystemMetrics(SM_CYSCREEN);
    window.SetWindowPos(nullptr, sw >= kStartWidth ? (sw - kStartWidth) / 2 : 0,
                        sh >= kStartHeight ? (sh - kStartHeight) / 2 : 0, kStartWidth, kStartHeight, SWP_NOZORDER);
    // Network start on its own thread.
    w_.networkStart->Start();
    // Volume slider from the player.
    int volume = 0;
    if (LibraryEntryTable::zTellVoiceVolume(&volume)) {
        w_.volume->m_nPos = volume;
        w_.volume->RedrawWindow();
    }
    // Status line and play state.
    w_.statusText->SetText(u"ready..", 0, 0xFFFFFF, 0x222222);
    w_.statusText->Invalidate();
    qpplay::MainPlayState& play = playback.State();
    play.PlayState = 0;
    play.PendingAction = 0;
    play.playStarted = false;
    play.closeAfterStop = false;
    play.autoReplayArmed = false;
    play.netPlayStarting = false;
    // Presence socket and the internet check thread.
    if (!winsockTried_) {
        winsockTried_ = true;
        winsockStarted_ = presence_.StartupWinsock();
    }
    const HWND self = window.m_hWnd;
    presence_.SetOwner([self](uint32_t msg, uintptr_t w, intptr_t l) { ::PostMessage(self, msg, w, l); },
                       kPresenceDataMsg, kPresenceLinkMsg);
    if (!presence_.ListenOn(u"2000") || !carListLoaded_) return FALSE;
    w_.startInternetCheck();
    // Ready.
    return TRUE;
}

void StartUpShutDown::CreateCarListPanel() {
    std::unique_ptr<CCarInfoDlg>& panel = *w_.carListPanel;
    panel = std::make_unique<CCarInfoDlg>();
    if (!panel->CreatePanel(w_.window, CRect(0, 61, 170, 62))) {
        panel.reset();
        return;
    }
    panel->Observe(w_.fleet);
    panel->m_list.m_hNotify = w_.window->m_hWnd;
    panel->m_list.m_nRunMode = RunMode;
    qpevents::SetEventWindows(w_.window->m_hWnd, nullptr);
    qpevents::SetCarListPanel(panel.get());
    qpevents::SetEventGroupTable(w_.groupTable->get());
    qpevents::SetFenceCheck(w_.checkGeofence);
    w_.admin->Init();
}

// ---- close ---------------------------------------------------------------------------

bool StartUpShutDown::Close() {
    if (*w_.closing) return false;
    // Timers.
    w_.stopWindowTimers();
    // Network start and client threads. The client's login loop and watchdog
    // end here; they start no new login or offline pass after this.
    w_.networkStart->Join(10000);
    if (!IsServer()) qpevents::StopEventThreads();
    // Play. A play in progress is stopped first; the player's report of the
    // closed source brings the close back here.
    qpplay::MainPlayState& play = w_.playback->State();
    if (play.PlayState != 0) {
        play.PendingAction = qpplay::PENDING_CLOSE_WINDOW;
        w_.playback->OnCloseSource();
        return false;
    }
    ShutDown();
    return true;
}

void StartUpShutDown::DisplayLost() {
    if (!*w_.closing) {
        w_.stopWindowTimers();
        w_.networkStart->Join(10000);
        if (!IsServer()) qpevents::StopEventThreads();
        // A play in progress ends with the player's release: no report of
        // its stop can reach the window any more.
        w_.playback->State().PendingAction = qpplay::PENDING_NONE;
        ShutDown();
    }
    ReleaseLibraries();
}

void StartUpShutDown::ShutDown() {
    *w_.closing = true;
    DumpCarList(w_.carListPanel->get());
    SaveWindowPicture(*w_.window);
    // The window no longer hears of the database.
    w_.networkStart->StopWatchingDatabase();
    // Car list to CarList.ini (server without database).
    if (IsServer() && !databaseConnected_ && carListLoaded_) qpevents::SaveCarListToIni();
    // Cars whose rows the database never took (server with database).
    if (IsServer() && databaseConnected_ && carListLoaded_) {
        if (const int kept = qpevents::KeepUnstoredCars(); kept > 0)
            fleet::WriteDailyLog(
                platform::Utf8ToU16("database away at the close: " + std::to_string(kept) +
                                    " car(s) that came meanwhile kept in config/CarList.ini"));
    }
    qpevents::StopCarListWriter();
    // Server event threads.
    if (IsServer()) qpevents::StopEventThreads();
    // Link library. Its threads may be inside a handler that waits for the
    // window, so this thread keeps handling them while it waits.
    if (IsServer()) {
        // No listener is tried again from here on.
        w_.networkStart->StopListeners();
        if (LibraryEntryTable::zUninitServer) RunOffUiThread([] { LibraryEntryTable::zUninitServer(); }, 15000);
        w_.window->KillTimer(NetworkStart::kTimerPushPurge);
        qppush::StopPhonePush();
    } else if (LibraryEntryTable::zLogout) {
        RunOffUiThread([] { LibraryEntryTable::zLogout(); }, 15000);
    }
    // Play threads and the index readers, then the player: nothing plays any more.
    w_.stopIndexWorkers();
    w_.netPlay->StopNetPlayThreads();
    w_.playback->StopPlayThreads();
    if (LibraryEntryTable::zRelease && !LibraryEntryTable::zRelease())
        ShowAppBox(w_.window->m_hWnd, LangText(LanguageKey::IDS_STRING253));
    // Internet check. The check thread is woken and waited for, so no probe
    // outlives the window.
    w_.stopInternetCheck();
    // Stop line in the daily log.
    fleet::WriteDailyLog(LangText(LanguageKey::IDS_STRING370));
    // Presence socket.
    presence_.StopReceiveThread();
    // The window's brush, its map pages and the pop-out window.
    w_.releaseWindowParts();
    // Car list panel and dashboard.
    DestroyCarListPanel();
    w_.playback->DestroyDashboard();
    // User stores and group accounts (the fleet is the program's).
    for (auto& store : userStores_) store.reset();
    w_.groupTable->reset();
}

void StartUpShutDown::DestroyCarListPanel() {
    // The handlers no longer reach the window, the panel, the groups or
    // the fleet.
    qpevents::SetEventWindows(nullptr, nullptr);
    qpevents::SetCarListPanel(nullptr);
    qpevents::SetEventGroupTable(nullptr);
    qpevents::SetFleetModel(nullptr);
    qpevents::SetFenceCheck(nullptr);
    w_.admin->Release();
    std::unique_ptr<CCarInfoDlg>& panel = *w_.carListPanel;
    if (!panel) return;
    panel->m_list.OnClose();
    panel->DestroyWindow();
    panel.reset();
}

void StartUpShutDown::ReleaseLibraries() {
    // A start that failed after phone push began ends here without a close.
    qppush::StopPhonePush();
    FreezExtractLib();
    FreeHalcyraLib();
    FreeSonvariLib();
}

void StartUpShutDown::RunOffUiThread(const std::function<void()>& call, uint32_t timeoutMs) {
    platform::WorkerThread helper;
    helper.Start(call);
    // The wait of this thread keeps handling messages sent to it.
    helper.Join(timeoutMs);
}
