// The main window's geofences: the editor command, the mode toggle with its
// menu text and indicator, loading and clearing the fences on the active map
// page, showing the selected car's group fence, and the check of each
// position. The page only draws; inside/outside is decided here from the
// same fence files the page was given. The map side owns this and the main
// window's geofence handlers forward here.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/geofence/geofence_files.h"
#include "fleet/car_status.h"
#include "platform/browser/browser.h"
#include "platform/win/afxwin.h"

class CCarInfoDlg;
class CSkinStatic;
namespace admin {
class GisGroupTable;
}
namespace fleet {
class FleetModel;
}

namespace qpgeofence {

// The main window's parts the geofences use.
struct GeofenceWindow {
    CWnd* window = nullptr;           // parent of the editor
    CSkinStatic* indicator = nullptr; // the mode's text in the play bar
    std::function<CCarInfoDlg*()> carListPanel;
    std::function<admin::GisGroupTable*()> groupTable;
    std::function<fleet::FleetModel&()> fleet;
    // The menu texts again: the mode entry names the other mode.
    std::function<void()> menuTexts;
    // The map page that shows the cars now, and whether it reported ready.
    std::function<CWebPage()> activePage;
    std::function<bool()> mapReady;
};

class GeofenceController {
public:
    explicit GeofenceController(GeofenceWindow window);
    GeofenceController(const GeofenceController&) = delete;
    GeofenceController& operator=(const GeofenceController&) = delete;

    // 1 while a car is selected in the car list and its group's fence is
    // shown; cleared with the drawn fences.
    int GeofenceShownFlag = 0;
    // 1 while the editor is open: no car is checked meanwhile.
    int GeofenceEditorOpen = 0;

    void OnGeofenceEditor();
    void OnGeofenceMode();
    LRESULT OnGeofenceShow(WPARAM key, LPARAM show);
    LRESULT OnGeofenceEditorClosed(WPARAM w, LPARAM l);
    // The mode's menu text and indicator.
    void ShowGeofenceMode();
    void LoadGeoFenceGroups(CWebPage page);
    // Clears the drawn fences; resetStates also takes every car back to
    // "inside" (the fences themselves changed), so that a car outside the
    // new fence counts as leaving it.
    void ClearGeoFences(CWebPage page, bool resetStates = true);
    // The check of one online car's status (its report's own time and its
    // position), for every car whatever the selection; the car list's
    // changes call it.
    void CheckGeofence(const fleet::CarStatus& car);

private:
    GeofenceWindow w_;
    // The fences of the groups as last loaded (user-interface thread only).
    std::map<std::string, Fence> fences_;
};

} // namespace qpgeofence
