// The map side of the main window: the map-marker message turned into page
// calls on the active page, following the selected car, the refresh of all
// markers, the page's "app:" texts and the ready handshake.
#include "app/map/map_side_controller.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/library_table.h"
#include "app/map/info_dlg.h"
#include "app/map/map_pages.h"
#include "app/play/playback_controller.h"
#include "appcore/app_config.h"
#include "appcore/user_messages.h"
#include "fleet/fleet_model.h"
#include "fleet/event_log.h"
#include "platform/text.h"

namespace {

bool StartsWith(const std::u16string& s, const char16_t* prefix) {
    const size_t n = std::char_traits<char16_t>::length(prefix);
    return s.size() >= n && s.compare(0, n, prefix) == 0;
}

// Engine states in which the main page takes car markers: opened (nothing
// playing) and stopping.
bool EngineIdle(int state) { return state == 0 || state == 5; }

}  // namespace

namespace qpmap {

MapSideController::MapSideController(MapSideWindow window, qpplay::PlaybackController& playback)
    : w_(std::move(window)),
      playback_(playback),
      geofences_({.window = w_.window,
                  .indicator = w_.geofenceIndicator,
                  .carListPanel = w_.carListPanel,
                  .groupTable = w_.groupTable,
                  .fleet = w_.fleet,
                  .menuTexts = w_.menuTexts,
                  .activePage = [this] { return GetActiveMapPage(); },
                  .mapReady = [this] { return MapReadyFlag != 0; }}) {}

MapSideController::~MapSideController() = default;

bool MapSideController::PopOutShown() {
    return infoDlg_ && infoDlg_->GetSafeHwnd();
}

void MapSideController::SetupMapSide() {
    browser_.OnBeforeNavigate = [this](const std::u16string& url) { return OnBeforeNavigate2(url); };
    browser_.OnDocumentComplete = [this](const std::u16string& url, bool ok) { OnDocumentComplete(url, ok); };
    mainPage_.SetDocument(&browser_);
    CWnd* window = w_.window;
    infoDlg_ = std::make_unique<CQuorvelInfoDlg>(
        MapPaneHooks{[this](const std::u16string& url) { HandleMapPageText(url, false); },
                     [window] { window->PostMessage(WM_QP_MAP_READY, 0, 0); }});
    // The browser engine takes a moment to start: it starts once the
    // window's start-up is done, and then shows the page chosen meanwhile.
    window->PostMessage(WM_QP_START_MAP_BROWSER, 0, 0);
}

LRESULT MapSideController::OnStartMapBrowser(WPARAM, LPARAM) {
    if (w_.closing() || browser_.HasBrowser()) return 0;
    browser_.CreateBrowser();
    const std::u16string address = MapAddress();
    if (!address.empty()) browser_.Navigate(LocalMapAddress(address));
    return 0;
}

void MapSideController::ReleaseMapSide() {
    mainPage_.SetDocument(nullptr);
    if (infoDlg_) {
        // The car list panel goes back before its host window goes.
        if (CarListInMainWindow == 0) ShowSingleScreen();
        if (infoDlg_->GetSafeHwnd()) infoDlg_->DestroyWindow();
    }
    browser_.OnBeforeNavigate = nullptr;
    browser_.OnDocumentComplete = nullptr;
}

CWebPage MapSideController::GetActiveMapPage() {
    if (CarListInMainWindow == 0 && PopOutShown()) return infoDlg_->Pane().Page();
    return mainPage_;
}

// ---- markers ------------------------------------------------------------------------------

LRESULT MapSideController::OnMapMarker(WPARAM w, LPARAM l) {
    // The offline marker's status is a heap copy that is freed here on
    // every path.
    std::unique_ptr<fleet::CarStatus> offlineCopy(w == MAP_CAR_OFFLINE ? reinterpret_cast<fleet::CarStatus*>(l)
                                                                       : nullptr);
    const bool paneExists = PopOutShown();
    std::vector<std::u16string> list;
    switch (w) {
        case MAP_CLEAR_TRACK:
            mainPage_.CallPageFunction(u"ClearAll_N");
            browser_.UpdateWindow();
            break;
        case MAP_ADD_TRACK_POINT: {
            const qpplay::MapTrackPoint p = qpplay::LastTrackPoint();
            if (p.key.empty()) break;
            list = {p.key, p.time, p.latitude, p.longitude};
            if (p.key != lastTrackKey_) {
                mainPage_.CallPageFunction(u"ClearAll_N");
                if (paneExists) infoDlg_->Pane().Page().CallPageFunction(u"ClearAll_N");
            }
            mainPage_.CallPageFunctionArgs(u"AddGLatLng_N", list);
            browser_.UpdateWindow();
            if (paneExists) {
                infoDlg_->Pane().Page().CallPageFunctionArgs(u"AddGLatLng_N", list);
                infoDlg_->Pane().Browser().UpdateWindow();
            }
            lastTrackKey_ = p.key;
            break;
        }
        case MAP_CAR_ONLINE: {
            const auto* car = reinterpret_cast<const fleet::CarStatus*>(l);
            if (!car || !MarkerTexts(*car, u"online", list)) break;
            if (CarListInMainWindow == 1) {
                if (!EngineIdle(PlayerEngineState()) || playback_.State().netPlayOpened) break;
                mainPage_.CallPageFunctionArgs(u"ModifyMark_O", list);
                FollowCarOnMap(list);
                browser_.UpdateWindow();
            } else if (paneExists) {
                infoDlg_->Pane().Page().CallPageFunctionArgs(u"ModifyMark_O", list);
                FollowCarOnMap(list);
                infoDlg_->Pane().Browser().UpdateWindow();
            }
            break;
        }
        case MAP_CLEAR_CARS:
            mainPage_.CallPageFunction(u"ClearAll_O");
            break;
        case MAP_CAR_OFFLINE: {
            if (!offlineCopy || !MarkerTexts(*offlineCopy, u"offline", list)) break;
            CWebPage* page = nullptr;
            CExplorer1* browser = nullptr;
            if (CarListInMainWindow == 1) {
                if (!EngineIdle(PlayerEngineState())) break;
                page = &mainPage_;
                browser = &browser_;
            } else if (paneExists) {
                page = &infoDlg_->Pane().Page();
                browser = &infoDlg_->Pane().Browser();
            }
            if (!page) break;
            page->CallPageFunctionArgs(u"ModifyMark_O", list);
            if (list[2] == SelectedCarName) page->CallPageFunction2(u"FindAndPanto_O", list[2], list[1]);
            browser->UpdateWindow();
            break;
        }
        default:
            break;
    }
    return 0;
}

void MapSideController::FollowCarOnMap(const std::vector<std::u16string>& list) {
    if (list.size() < 3) return;
    const std::u16string& mac = list[1];
    const std::u16string& name = list[2];
    CWebPage page = GetActiveMapPage();
    if (name == SelectedCarName && geofences_.GeofenceShownFlag == 0)
        page.CallPageFunction2(u"FindAndPanto_O", name, mac);
    // The geofence check does not hang off the marker: markers go only to
    // the selected car (or every car while none is selected) and are sent
    // again by refreshes with the car's last changed record, while every
    // online report of every car is checked, with its own time
    // (CheckGeofence).
}

LRESULT MapSideController::OnRefreshMarkers(WPARAM, LPARAM) {
    const fleet::DeviceTable& devices = w_.fleet().Devices();
    const int high = devices.DeviceHighWater();
    for (int slot = 0; slot < high; ++slot) {
        fleet::DeviceView view;
        if (!devices.GetDeviceEntry(slot, &view)) continue;
        auto car = std::make_unique<fleet::CarStatus>(fleet::CarStatusOf(view.Record));
        if (devices.IsDeviceAlive(slot)) OnMapMarker(MAP_CAR_ONLINE, reinterpret_cast<LPARAM>(car.get()));
        else OnMapMarker(MAP_CAR_OFFLINE, reinterpret_cast<LPARAM>(car.release()));
    }
    return 0;
}

LRESULT MapSideController::OnMapReady(WPARAM, LPARAM) {
    CWebPage page = GetActiveMapPage();
    // With geofences on, the page gets every group's fence (none drawn).
    if (g_AppConfig.Geofence == 1) geofences_.LoadGeoFenceGroups(page);
    // A page that (re)loads changes no fence: the cars keep their states,
    // so a car already outside does not leave again (each switch to two
    // screens loads the pop-out's page anew).
    geofences_.ClearGeoFences(page, false);
    MapReadyFlag = 1;
    OnRefreshMarkers(0, 0);
    return 0;
}

// ---- the page's texts ---------------------------------------------------------------------

bool MapSideController::HandleMapPageText(const std::u16string& url, bool mainPage) {
    auto number = [&](size_t prefix) { return std::atoi(platform::U16ToUtf8(url.substr(prefix)).c_str()); };
    int64_t position = 0;
    if (StartsWith(url, u"app:nomal&")) {
        if (SeekRecordingToTime(number(10), &position)) SeekFromMapPage(position, 0, mainPage);
        return true;
    }
    if (StartsWith(url, u"app:search&")) {
        if (SeekRecordingToQuickMark(number(11), &position)) SeekFromMapPage(position, 1, mainPage);
        return true;
    }
    if (StartsWith(url, u"app:GCMresponse&")) {
        const int code = number(16);
        if (code != 200) {
            char line[64];
            std::snprintf(line, sizeof line, "GCM push fail(%d)", code);
            fleet::WriteDailyLog(platform::Utf8ToU16(line));
        }
        return true;
    }
    return false;
}

void MapSideController::SeekFromMapPage(int64_t position, int mode, bool mainPage) {
    // The main window's seek is marked, so that the player's report of the
    // done seek is taken as such.
    if (mainPage) playback_.State().seekDone = true;
    PlayMsg(7, mode, static_cast<int>(static_cast<uint64_t>(position) & 0xFFFFFFFFu),
            static_cast<int>(static_cast<uint64_t>(position) >> 32), nullptr);
}

bool MapSideController::OnBeforeNavigate2(const std::u16string& url) {
    // The tests run in this order: seek by time, seek by quick index, focus,
    // push answer, ready.
    if (StartsWith(url, u"app:nomal&") || StartsWith(url, u"app:search&")) return HandleMapPageText(url, true);
    if (StartsWith(url, u"app:GetFocus&")) {
        browser_.FocusBrowser();
        return true;
    }
    if (StartsWith(url, u"app:GCMresponse&")) return HandleMapPageText(url, true);
    if (StartsWith(url, u"app:MapReady&")) {
        OnMapReady(0, 0);
        return true;
    }
    return false;
}

void MapSideController::OnDocumentComplete(const std::u16string&, bool) {
    // The holder follows the browser's page by itself; nothing to take.
}

} // namespace qpmap
