// The one- and two-screen layouts (the car list and the map moved into the
// pop-out window and back) and the car list's selection and deletion as the
// map sees them.
#include "app/map/map_side_controller.h"

#include "app/events/car_list.h"
#include "app/events/car_list_ini.h"
#include "app/map/info_dlg.h"
#include "app/map/map_pages.h"
#include "app/play/playback_controller.h"
#include "appcore/app_config.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "database/tables.h"
#include "fleet/fleet_model.h"
#include "lang/language.h"
#include "platform/kernel.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace qpmap {

void MapSideController::ShowDoubleScreen() {
    if (CarListInMainWindow != 1 || !infoDlg_) return;
    CarListInMainWindow = 0;
    bool created = false;
    if (!infoDlg_->GetSafeHwnd()) {
        // The new window's page reports ready by itself.
        MapReadyFlag = 0;
        created = infoDlg_->CreateWindowFor(w_.window, w_.carListPanel()) != FALSE;
        if (!created) {
            CarListInMainWindow = 1;
            return;
        }
    } else if (CCarInfoDlg* panel = w_.carListPanel()) {
        panel->SetParent(infoDlg_.get());
        infoDlg_->PlacePanel();
    }
    // Map caption and browser take the place of the list.
    w_.layout(false);
    infoDlg_->RedrawWindow();
    infoDlg_->ShowWindow(SW_SHOW);
    if (PlayerEngineState() == 0) {
        platform::Sleep(10);
        w_.window->SendMessage(WM_QP_MAP_MARKER, MAP_CLEAR_CARS, 0);
    }
    // A window made just now has loaded its page already.
    if (!created) infoDlg_->Pane().LoadMapPage(g_AppConfig.MapType);
    mainPage_.CallPageFunction(u"ClearAll_O");
}

void MapSideController::ShowSingleScreen() {
    if (CarListInMainWindow != 0) return;
    CarListInMainWindow = 1;
    if (PopOutShown()) infoDlg_->ShowWindow(SW_HIDE);
    if (CCarInfoDlg* panel = w_.carListPanel()) {
        panel->SetParent(w_.window);
        if (panel->m_list.GetSafeHwnd()) {
            panel->m_list.SetCurSel(-1);
            panel->m_list.OnSelchange();
        }
        panel->ShowWindow(SW_SHOW);
    }
    w_.layout(true);
    mainPage_.CallPageFunction(u"ClearAll_O");
    // Every car comes back onto the main page (it had none while the list
    // was away).
    OnRefreshMarkers(0, 0);
}

LRESULT MapSideController::OnCarSelected(WPARAM w, LPARAM) {
    const auto key = static_cast<qpevents::CarRowKey>(w);
    const bool pane = CarListInMainWindow == 0 && PopOutShown();
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(w_.carListPanel(), key, item)) {
        if (CarListInMainWindow == 1) {
            if (PlayerEngineState() == 0) playback_.SetInfoText(u" ");
        } else if (pane) {
            infoDlg_->SetInfoText(u" ");
        }
        return 0;
    }
    const std::u16string info = LangText(LanguageKey::IDC_STATIC_LO) + u":" + item.Longitude + u"," +
                                LangText(LanguageKey::IDC_STATIC_LA) + u":" + item.Latitude;
    SelectedCarName = item.Name;
    if (!item.Latitude.empty() && !item.Longitude.empty()) {
        const std::vector<std::u16string> args = {MarkerStateWord(item.State),
                                                  platform::Utf8ToU16(MacText(item.Mac)),
                                                  item.Name,
                                                  item.Latitude,
                                                  item.Longitude,
                                                  item.Model};
        if (CarListInMainWindow == 1) {
            const int state = PlayerEngineState();
            if (state == 0 || state == 5) {
                playback_.SetInfoText(info);
                mainPage_.CallPageFunctionArgs(u"SelMarker", args);
            }
        } else if (pane) {
            infoDlg_->SetInfoText(info);
            infoDlg_->Pane().Page().CallPageFunctionArgs(u"RenewMark_O", args);
        }
    }
    return 1;
}

LRESULT MapSideController::OnDeleteCar(WPARAM w, LPARAM) {
    const auto key = static_cast<qpevents::CarRowKey>(w);
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(w_.carListPanel(), key, item)) return 0;
    // Everything is read from the row before it goes.
    const std::string macText = MacText(item.Mac);
    const std::u16string name = item.Name;
    const std::string nameUtf8 = platform::U16ToUtf8(name);
    if (CarListInMainWindow == 1) {
        if (PlayerEngineState() == 0) mainPage_.CallPageFunction2(u"DelMark_O", name, platform::Utf8ToU16(macText));
    } else if (PopOutShown()) {
        infoDlg_->Pane().Page().CallPageFunction2(u"DelMark_O", name, platform::Utf8ToU16(macText));
    }
    w_.fleet().Devices().RemoveDeviceByName(nameUtf8.c_str());
    CCarInfoDlg* panel = w_.carListPanel();
    if (panel) {
        // The car no longer counts as logged in: its link, which may stay
        // open, finds no entry of its own when it closes.
        panel->EraseMacText(item.Mac);
        panel->m_list.DeleteCarRow(nameUtf8, item.Mac);
    }
    if (w_.databaseConnected())
        DeleteCarRows(macText, nameUtf8);
    else qpevents::DeleteCarFromIni(item.Mac, nameUtf8);
    // The position strip shows the row that took the selection over, or
    // nothing when no row is selected now.
    CarRowKey selected = qpevents::kNoCarRow;
    if (panel)
        if (CarListItem* row = panel->m_list.Item(panel->m_list.CurrentSelection())) selected = row->Key;
    OnCarSelected(static_cast<WPARAM>(selected), 0);
    return 1;
}

void MapSideController::ReloadPopOutMapPage(int mapType) {
    if (PopOutShown()) infoDlg_->Pane().LoadMapPage(mapType);
}

} // namespace qpmap
