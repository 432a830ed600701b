// The main window's map side: the main map browser and its page, the
// Internet reachability check that chooses the page, the car markers and
// the selected car, the played track, the page's "app:" texts and ready
// handshake, the one- and two-screen layouts with the pop-out window, and
// the geofences (GeofenceController, owned here). The main window's map
// handlers forward here; this class knows the window only as the parts it
// is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/geofence/geofence_controller.h"
#include "app/main_ids.h"
#include "platform/browser/browser.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"

class CCarInfoDlg;
class CQuorvelInfoDlg;
class CSkinStatic;
namespace admin {
class GisGroupTable;
}
namespace fleet {
class FleetModel;
}
namespace qpplay {
class PlaybackController;
}

namespace qpmap {

enum : UINT {
    // Result of a reachability probe made off the user-interface thread:
    // wparam 1 reachable, 0 not.
    WM_QP_INTERNET_RESULT = WM_APP + 1,
    // The main map browser's start, once the window's start-up is done.
    WM_QP_START_MAP_BROWSER = WM_APP + 2,
};

// The probe of Internet reachability: true when a connection to the
// address's host can be made. Empty address: unreachable.
bool ProbeReachable(const std::u16string& address);

// The main window's parts the map side uses.
struct MapSideWindow {
    // Host of the main map browser, owner of the pop-out window, parent of
    // the geofence editor, target of the posts.
    CWnd* window = nullptr;
    CSkinStatic* geofenceIndicator = nullptr;
    std::function<CCarInfoDlg*()> carListPanel; // null while there is none
    std::function<admin::GisGroupTable*()> groupTable;
    std::function<fleet::FleetModel&()> fleet;
    std::function<bool()> databaseConnected;
    std::function<bool()> closing; // the window has begun its shut-down
    // Places the window's controls for its last size; expandCarList first
    // gives the car list panel its full width again.
    std::function<void(bool expandCarList)> layout;
    // The menu texts again (after a change of the geofence mode).
    std::function<void()> menuTexts;
};

class MapSideController {
public:
    MapSideController(MapSideWindow window, qpplay::PlaybackController& playback);
    ~MapSideController();
    MapSideController(const MapSideController&) = delete;
    MapSideController& operator=(const MapSideController&) = delete;

    // 1 while the car list and the maps sit in the main window, 0 while
    // they are in the pop-out window.
    int CarListInMainWindow = 1;
    // The map type menu's choice.
    UINT mapTypeChoice = ID_CMD_MAP_ONLINE;
    std::u16string SelectedCarName;
    // 1 after the active page's ready handshake; 0 again when the pop-out
    // window is made, until its page reports ready.
    int MapReadyFlag = 0;

    CExplorer1& Browser() { return browser_; }
    CWebPage& MainPage() { return mainPage_; }
    CQuorvelInfoDlg* InfoDlg() { return infoDlg_.get(); }
    qpgeofence::GeofenceController& Geofences() { return geofences_; }

    // Start and release (user-interface thread).
    void SetupMapSide();
    LRESULT OnStartMapBrowser(WPARAM w, LPARAM l);
    void ReleaseMapSide();

    // Internet reachability and the page (internet_check.cpp). The check
    // thread probes again every minute while the no-network page shows.
    int InternetState() const { return internetState_.load(); }
    // The address the main map browser was last sent to (empty: none yet).
    std::u16string MapAddress() const;
    void CheckInternetAndLoadMap();
    void LoadMapPage(int mapType);
    void StartInternetCheck();
    // Wakes the check thread and waits for it, so that no probe outlives
    // the window.
    void StopInternetCheck();
    LRESULT OnInternetResult(WPARAM w, LPARAM l);
    void OnMapTypeCommand(UINT id);

    // Markers and the page's texts (map_side.cpp).
    CWebPage GetActiveMapPage();
    LRESULT OnMapMarker(WPARAM w, LPARAM l);
    void FollowCarOnMap(const std::vector<std::u16string>& list);
    LRESULT OnRefreshMarkers(WPARAM w, LPARAM l);
    LRESULT OnMapReady(WPARAM w, LPARAM l);
    bool OnBeforeNavigate2(const std::u16string& url);
    // The page texts both map windows handle alike (seeks, push answer).
    bool HandleMapPageText(const std::u16string& url, bool mainPage);
    void SeekFromMapPage(int64_t position, int mode, bool mainPage);
    void OnDocumentComplete(const std::u16string& url, bool ok);

    // Layouts and the car list's selection as the map sees it
    // (map_layout.cpp).
    void ShowDoubleScreen();
    void ShowSingleScreen();
    LRESULT OnCarSelected(WPARAM w, LPARAM l);
    LRESULT OnDeleteCar(WPARAM w, LPARAM l);
    void ReloadPopOutMapPage(int mapType);

private:
    bool PopOutShown();
    void ApplyReachability(bool reachable);
    void InternetCheckThread();

    MapSideWindow w_;
    qpplay::PlaybackController& playback_;
    CExplorer1 browser_;
    CWebPage mainPage_;
    std::unique_ptr<CQuorvelInfoDlg> infoDlg_;
    std::u16string lastTrackKey_;
    qpgeofence::GeofenceController geofences_;

    std::atomic<int> internetState_{-1};
    mutable platform::CriticalSection mapMutex_;
    std::u16string mapAddress_;
    platform::WorkerThread internetCheckThread_;
    platform::Event internetWake_{true, false};
    std::atomic<bool> internetRun_{false};
    std::atomic<bool> mapOffline_{false};
};

} // namespace qpmap
