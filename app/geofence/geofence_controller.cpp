// Geofences in the main window: the editor command, the mode toggle with
// its menu text and indicator, loading and clearing the fences on the map
// page, showing the selected car's group fence, and the check of each
// position.
#include "app/geofence/geofence_controller.h"

#include <cstring>
#include <ctime>

#include "admin/group_table.h"
#include "app/events/car_list.h"
#include "app/geofence/geofence_editor.h"
#include "app/library_table.h"
#include "app/push/phone_push.h"
#include "appcore/app_config.h"
#include "appcore/text_helpers.h"
#include "fleet/event_log.h"
#include "fleet/fleet_model.h"
#include "lang/language.h"
#include "platform/text.h"
#include "ui/skin_controls.h"

using lang::LangText;
using lang::LanguageKey;

namespace qpgeofence {

GeofenceController::GeofenceController(GeofenceWindow window) : w_(std::move(window)) {}

// DoModal runs its own message loop, so position checks can still arrive while the editor is open.
// The flag is therefore set before it, and CheckGeofence returns early on it. The flag is not
// taken back here but in OnGeofenceEditorClosed, which answers the message the editor posts on
// closing.
void GeofenceController::OnGeofenceEditor() {
    admin::GisGroupTable* groups = w_.groupTable();
    if (!groups) return;
    GeofenceEditorOpen = 1;
    CGeoFenceEditor editor(groups, &w_.fleet().Registry(), w_.window);
    editor.DoModal();
}

// Both texts come from g_AppConfig.Geofence, so a caller that changes the mode must do so before
// calling this.
void GeofenceController::ShowGeofenceMode() {
    w_.menuTexts();
    w_.indicator->SetText(LangText(g_AppConfig.Geofence ? LanguageKey::ID_MENU_GEOFENCE_MODE_ON
                                                        : LanguageKey::ID_MENU_GEOFENCE_MODE_OFF),
                          0, 0xFFFFFF, 0x222222);
    w_.indicator->RedrawWindow();
}

// Switching on fills fences_ before the mode becomes 1, so no check runs against an old set. The
// clear after the load takes the loaded shapes off the map again and resets the cars' states, so a
// car already outside is reported at its next position. Switching off leaves fences_ filled;
// CheckGeofence returns before using it.
void GeofenceController::OnGeofenceMode() {
    CWebPage page = w_.activePage();
    if (g_AppConfig.Geofence == 0) {
        LoadGeoFenceGroups(page);
        ClearGeoFences(page);
        g_AppConfig.Geofence = 1;
    } else {
        ClearGeoFences(page);
        g_AppConfig.Geofence = 0;
    }
    WriteAppConfigInt(u"Function", u"Geofence", g_AppConfig.Geofence);
    ShowGeofenceMode();
}

void GeofenceController::LoadGeoFenceGroups(CWebPage page) {
    fences_.clear();
    admin::GisGroupTable* groups = w_.groupTable();
    if (!groups) return;
    for (const admin::GisGroupEntry& g : groups->Entries()) {
        // strnlen stops at the size of the field, so a name that fills it without a terminating
        // zero is still read within bounds.
        const std::string group(g.GroupName, strnlen(g.GroupName, sizeof g.GroupName));
        const std::optional<std::string> line = ReadFenceLine(group);
        if (!line) continue;
        Fence fence;
        // A line that does not parse gets no entry, so cars of that group never count as outside,
        // yet the page still receives the text.
        if (ParseFence(*line, fence)) fences_[group] = std::move(fence);
        page.CallPageFunction2(u"readFileOfGroup", platform::Utf8ToU16(*line), platform::Utf8ToU16(group));
    }
}

void GeofenceController::ClearGeoFences(CWebPage page, bool resetStates) {
    GeofenceShownFlag = 0;
    page.CallPageFunction(u"clearmap");
    // Without a car list the states stay as they are; CheckGeofence does nothing in that case
    // either.
    if (resetStates && w_.carListPanel()) w_.fleet().Events()->ResetAllGeofenceStates();
}

LRESULT GeofenceController::OnGeofenceShow(WPARAM key, LPARAM show) {
    // The flag follows the selection even when the map is not ready or the mode is off and nothing
    // is drawn.
    GeofenceShownFlag = show ? 1 : 0;
    if (!w_.mapReady() || g_AppConfig.Geofence != 1) return 0;
    CarListItem item;
    if (!GetCarRowByKey(w_.carListPanel(), static_cast<qpevents::CarRowKey>(key), item)) return 0;
    const std::u16string group = platform::Utf8ToU16(w_.fleet().Registry().GetGroupOfMac(item.Mac));
    w_.activePage().CallPageFunction1(show ? u"showPolyShape" : u"hidePolyShape", group);
    return 0;
}

LRESULT GeofenceController::OnGeofenceEditorClosed(WPARAM, LPARAM) {
    GeofenceEditorOpen = 0;
    if (g_AppConfig.Geofence == 1) {
        CWebPage page = w_.activePage();
        // fences_ is a snapshot of the files, so it is read again after editing. The load sends
        // shapes to the page, hence the second clear.
        ClearGeoFences(page);
        LoadGeoFenceGroups(page);
        ClearGeoFences(page);
    }
    ShowGeofenceMode();
    return 0;
}

void GeofenceController::CheckGeofence(const fleet::CarStatus& car) {
    // Returning here leaves the stored state untouched, so the next check after the editor closes
    // compares with whatever state is stored then.
    if (g_AppConfig.Geofence != 1 || GeofenceEditorOpen != 0) return;
    if (!car.hasFix || !w_.carListPanel()) return;
    const std::string name = car.CarId();
    if (name.empty()) return;
    fleet::FleetModel& model = w_.fleet();
    const std::string key = car.MacKey();
    const std::string macText = MacText(car.Mac());
    const std::string group = model.Registry().GetGroupOfKey(key);
    // A group without a fence has no outside.
    auto fence = fences_.find(group);
    const bool outside = fence != fences_.end() && !Inside(fence->second, car.latitude, car.longitude);
    auto store = model.Events();
    const std::string previous = store->GetGeofenceState(key);
    // Only the step to outside raises an event. The positions inside, outside, outside, inside,
    // outside give two events, at the second and the fifth.
    if (outside && previous != "outside") {
        const int64_t reportTime = car.record.reportTime;
        const std::time_t t = static_cast<std::time_t>(reportTime);
        std::tm utc{};
        gmtime_r(&t, &utc);
        fleet::WriteGeofenceEventLog(name.c_str(), utc, macText.c_str());
        store->AddEvent(utc, key, fleet::EVT_GEOFENCE, 0);
        RedrawCarRowOf(w_.carListPanel(), key, name);
        qppush::PushNotify("", model.GetCarGroup(name), qppush::kEventGeofence, 0, name, utc, 0, 0);
        // The entry may be null and is then skipped. The 64-bit time travels as two ints, low half
        // first: 4294967301 is sent as 5 and 1.
        if (LibraryEntryTable::zSendGeoFenceEventToPcClient)
            LibraryEntryTable::zSendGeoFenceEventToPcClient(
                name.c_str(), macText.c_str(),
                static_cast<int>(static_cast<uint64_t>(reportTime) & 0xFFFFFFFFu),
                static_cast<int>(static_cast<uint64_t>(reportTime) >> 32));
    }
    // Stored on each completed check, not only on a change to outside; coming back inside is what
    // lets the next exit be reported.
    store->SetGeofenceState(key, outside ? "outside" : "inside");
}

} // namespace qpgeofence
