// The main map's page by Internet reachability: the map page when the probe
// address can be reached, the no-network page (or the local map, which needs
// no network) when it cannot, and a check thread that probes again every
// minute until the map page could be loaded. The map type menu.
#include "app/map/map_side_controller.h"

#include "app/map/info_dlg.h"
#include "app/map/map_pages.h"
#include "app/net_fetch.h"
#include "appcore/app_config.h"
#include "platform/text.h"

namespace qpmap {

bool ProbeReachable(const std::u16string& address) {
    return ProbeAddress(platform::U16ToUtf8(address));
}

std::u16string MapSideController::MapAddress() const {
    platform::CsLock lock(mapMutex_);
    return mapAddress_;
}

void MapSideController::CheckInternetAndLoadMap() {
    ApplyReachability(ProbeReachable(g_AppConfig.ProbeUrl));
}

void MapSideController::ApplyReachability(bool reachable) {
    if (reachable) {
        if (internetState_ != 1) {
            internetState_ = 1;
            LoadMapPage(g_AppConfig.MapType);
            internetRun_ = false;
            mapOffline_ = false;
        }
    } else if (internetState_ == -1) {
        internetState_ = 0;
        mapOffline_ = true;
        // The local map page needs no network (without a tile address it
        // draws its own background); only the online page gives way to the
        // no-network page.
        if (g_AppConfig.MapType == 1) {
            LoadMapPage(1);
            return;
        }
        std::u16string address;
        {
            platform::CsLock lock(mapMutex_);
            mapAddress_ = platform::Utf8ToU16(platform::ProgramFolder()) + u"/utilities/dep/no_net.html";
            address = mapAddress_;
        }
        if (browser_.HasBrowser()) browser_.Navigate(address);
    }
}

void MapSideController::LoadMapPage(int mapType) {
    std::u16string address;
    {
        platform::CsLock lock(mapMutex_);
        if (mapType == 1)
            mapAddress_ = platform::Utf8ToU16(platform::ProgramFolder()) + u"/utilities/dep/yandex.html";
        else
            mapAddress_ = g_AppConfig.MapPageUrl;
        address = mapAddress_;
    }
    if (browser_.HasBrowser()) browser_.Navigate(LocalMapAddress(address));
}

void MapSideController::StartInternetCheck() {
    internetRun_ = true;
    internetCheckThread_.Start([this] { InternetCheckThread(); }, "inet-check");
}

void MapSideController::StopInternetCheck() {
    internetRun_ = false;
    internetCheckThread_.Stop(5000, [this] { internetWake_.Set(); });
}

void MapSideController::InternetCheckThread() {
    // The probe runs here; its result is applied on the user-interface
    // thread, so this thread never touches the window.
    const HWND self = w_.window->m_hWnd;
    while (internetRun_) {
        if (mapOffline_) {
            const bool reachable = ProbeReachable(g_AppConfig.ProbeUrl);
            if (!internetRun_) break;
            ::PostMessage(self, WM_QP_INTERNET_RESULT, reachable ? 1 : 0, 0);
        }
        internetWake_.Wait(60000);
    }
}

LRESULT MapSideController::OnInternetResult(WPARAM w, LPARAM) {
    if (!w_.closing()) ApplyReachability(w != 0);
    return 0;
}

void MapSideController::OnMapTypeCommand(UINT id) {
    const int type = id == ID_CMD_MAP_LOCAL ? 1 : 0;
    g_AppConfig.MapType = type;
    mapTypeChoice = id;
    LoadMapPage(type);
    ReloadPopOutMapPage(type);
    WriteAppConfigInt(u"UnitSetting", u"DefaultMapType", type);
}

} // namespace qpmap
