// Geofences in the main window: the editor command, the mode toggle with
// its menu text and indicator, loading and clearing the fences on the map
// page, showing the selected car's group fence, and the check of each
// position. The page only draws; inside/outside is decided here from the
// same fence files the page was given.
#include <cstring>
#include <ctime>
#include <map>

#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/geofence/geofence_editor.h"
#include "app/geofence/geofence_files.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/map/map_pages.h"
#include "app/push/phone_push.h"
#include "appcore/text_helpers.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {

// The fences of the groups as last loaded (user-interface thread only).
std::map<std::string, qpgeofence::Fence>& Fences() {
    // Created at the first call and kept until the program ends, so the load and the later checks
    // work on the same map.
    static std::map<std::string, qpgeofence::Fence> fences;
    return fences;
}

}  // namespace

// The group table is handed over as a plain pointer and stays owned by this window; the modal call
// keeps the editor within its lifetime. GeofenceEditorOpen stays 1 after DoModal returns, until
// OnGeofenceEditorClosed handles the editor's message.
void CQuorvelPlayerDlg::OnGeofenceEditor() {
    if (!groupTable_) return;
    GeofenceEditorOpen = 1;
    CGeoFenceEditor editor(groupTable_.get(), &Fleet().Registry(), this);
    editor.DoModal();
}

// Run after each change of the mode, because the menu texts and the indicator are both chosen from
// the current setting.
void CQuorvelPlayerDlg::ShowGeofenceMode() {
    SetMenuLanguageTexts();
    geofenceText_.SetText(LangText(g_AppConfig.Geofence ? LanguageKey::ID_MENU_GEOFENCE_MODE_ON
                                                        : LanguageKey::ID_MENU_GEOFENCE_MODE_OFF),
                          0, 0xFFFFFF, 0x222222);
    geofenceText_.RedrawWindow();
}

void CQuorvelPlayerDlg::OnGeofenceMode() {
    CWebPage page = GetActiveMapPage();
    if (g_AppConfig.Geofence == 0) {
        // Loading comes before the mode is set to 1, and the clear after it removes the shapes
        // just sent and resets the cars' states. The first position outside a fence then counts as
        // an exit, even for a car that was outside all along.
        LoadGeoFenceGroups(page);
        ClearGeoFences(page);
        g_AppConfig.Geofence = 1;
    } else {
        ClearGeoFences(page);
        g_AppConfig.Geofence = 0;
    }
    // Saved after either branch, so the configuration holds the new mode, not the one before the
    // toggle.
    WriteAppConfigInt(u"Function", u"Geofence", g_AppConfig.Geofence);
    ShowGeofenceMode();
}

void CQuorvelPlayerDlg::LoadGeoFenceGroups(CWebPage page) {
    // Emptied before the table is tested, so without a group table there are no fences and no car
    // counts as outside.
    Fences().clear();
    if (!groupTable_) return;
    for (const admin::GisGroupEntry& g : groupTable_->Entries()) {
        const std::string group(g.GroupName, strnlen(g.GroupName, sizeof g.GroupName));
        const std::optional<std::string> line = qpgeofence::ReadFenceLine(group);
        // A group whose file cannot be read is passed over, both for the check and for the page.
        if (!line) continue;
        qpgeofence::Fence fence;
        // The entry is made only when parsing succeeds; the page gets the text in either case.
        if (qpgeofence::ParseFence(*line, fence)) Fences()[group] = std::move(fence);
        page.CallPageFunction2(u"readFileOfGroup", platform::Utf8ToU16(*line), platform::Utf8ToU16(group));
    }
}

void CQuorvelPlayerDlg::ClearGeoFences(CWebPage page, bool resetStates) {
    // The shown flag drops together with the drawing, whether or not the states are reset.
    GeofenceShownFlag = 0;
    page.CallPageFunction(u"clearmap");
    if (resetStates && carInfo_) Fleet().Events()->ResetAllGeofenceStates();
}

LRESULT CQuorvelPlayerDlg::OnGeofenceShow(WPARAM key, LPARAM show) {
    GeofenceShownFlag = show ? 1 : 0;
    if (!MapReadyFlag || g_AppConfig.Geofence != 1) return 0;
    CarListItem item;
    // The message carries only a row key. If no row matches it any more, nothing is drawn or
    // hidden, though the flag above has already changed.
    if (!GetCarRowByKey(CarListPanel(), static_cast<qpevents::CarRowKey>(key), item)) return 0;
    const std::u16string group = platform::Utf8ToU16(Fleet().Registry().GetGroupOfMac(item.Mac));
    GetActiveMapPage().CallPageFunction1(show ? u"showPolyShape" : u"hidePolyShape", group);
    return 0;
}

LRESULT CQuorvelPlayerDlg::OnGeofenceEditorClosed(WPARAM, LPARAM) {
    // Lowered whatever the mode, since OnGeofenceEditor also raises it while geofences are off.
    // The files are read again only when the mode is on; otherwise switching it on loads them.
    GeofenceEditorOpen = 0;
    if (g_AppConfig.Geofence == 1) {
        CWebPage page = GetActiveMapPage();
        ClearGeoFences(page);
        LoadGeoFenceGroups(page);
        ClearGeoFences(page);
    }
    ShowGeofenceMode();
    return 0;
}

// Compares the car's new position with its stored state and reports only the change to outside.
// The early returns leave that state alone, so a report without a fix neither raises an event nor
// counts as a return.
void CQuorvelPlayerDlg::CheckGeofence(const fleet::CarStatus& car) {
    if (g_AppConfig.Geofence != 1 || GeofenceEditorOpen != 0) return;
    if (!car.hasFix || !carInfo_) return;
    const std::string name = car.CarId();
    if (name.empty()) return;
    fleet::FleetModel& model = Fleet();
    const std::string key = car.MacKey();
    const std::string macText = MacText(car.Mac());
    const std::string group = model.Registry().GetGroupOfKey(key);
    // A group without a fence has no outside.
    auto fence = Fences().find(group);
    // With no entry for the group the first half is false, so Inside is not called and the car is
    // stored as inside.
    const bool outside = fence != Fences().end() && !qpgeofence::Inside(fence->second, car.latitude, car.longitude);
    auto store = model.Events();
    const std::string previous = store->GetGeofenceState(key);
    // Any stored value other than outside counts as not yet reported. A car that stays out for ten
    // reports gives one event, at the first.
    if (outside && previous != "outside") {
        const int64_t reportTime = car.record.reportTime;
        const std::time_t t = static_cast<std::time_t>(reportTime);
        std::tm utc{};
        // The log, the event store and the push message all take this one UTC time of the report,
        // not the time of the check.
        gmtime_r(&t, &utc);
        fleet::WriteGeofenceEventLog(name.c_str(), utc, macText.c_str());
        store->AddEvent(utc, key, fleet::EVT_GEOFENCE, 0);
        RedrawCarRowOf(CarListPanel(), key, name);
        qppush::PushNotify("", model.GetCarGroup(name), qppush::kEventGeofence, 0, name, utc, 0, 0);
        // The target may be null, and then the event is not sent there. The time is split into a
        // low and a high 32-bit half, so 8589934599 goes out as 7 and 2.
        if (LibraryEntryTable::zSendGeoFenceEventToPcClient)
            LibraryEntryTable::zSendGeoFenceEventToPcClient(
                name.c_str(), macText.c_str(), static_cast<int>(static_cast<uint64_t>(reportTime) & 0xFFFFFFFFu),
                static_cast<int>(static_cast<uint64_t>(reportTime) >> 32));
    }
    // Written last, after previous was read for the comparison; storing it earlier would hide the
    // change.
    store->SetGeofenceState(key, outside ? "outside" : "inside");
}
