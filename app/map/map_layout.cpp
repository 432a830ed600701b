// The one- and two-screen layouts (the car list and the map moved into the
// pop-out window and back) and the car list's selection and deletion as the
// map sees them.
#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/events/car_list_ini.h"
#include "app/main_dlg.h"
#include "app/map/info_dlg.h"
#include "app/map/map_pages.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "database/tables.h"
#include "fleet/fleet_model.h"
#include "lang/language.h"
#include "platform/kernel.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

void CQuorvelPlayerDlg::ShowDoubleScreen() {
    if (CarListInMainWindow != 1 || !infoDlg_) return;
    CarListInMainWindow = 0;
    bool created = false;
    if (!infoDlg_->GetSafeHwnd()) {
        // The new window's page reports ready by itself.
        MapReadyFlag = 0;
        created = infoDlg_->CreateWindowFor(this, carInfo_.get()) != FALSE;
        if (!created) {
            CarListInMainWindow = 1;
            return;
        }
    } else if (carInfo_) {
        carInfo_->SetParent(infoDlg_.get());
        infoDlg_->PlacePanel();
    }
    // Map caption and browser take the place of the list.
    LayoutControls(clientWidth, clientHeight);
    infoDlg_->RedrawWindow();
    infoDlg_->ShowWindow(SW_SHOW);
    if (PlayerEngineState() == 0) {
        platform::Sleep(10);
        SendMessage(WM_QP_MAP_MARKER, MAP_CLEAR_CARS, 0);
    }
    // A window made just now has loaded its page already.
    if (!created) infoDlg_->Pane().LoadMapPage(g_AppConfig.MapType);
    mainPage_.CallPageFunction(u"ClearAll_O");
}

void CQuorvelPlayerDlg::ShowSingleScreen() {
    if (CarListInMainWindow != 0) return;
    CarListInMainWindow = 1;
    if (infoDlg_ && infoDlg_->GetSafeHwnd()) infoDlg_->ShowWindow(SW_HIDE);
    if (carInfo_) {
        carInfo_->SetParent(this);
        if (carInfo_->m_list.GetSafeHwnd()) {
            carInfo_->m_list.SetCurSel(-1);
            carInfo_->m_list.OnSelchange();
        }
        carInfo_->ShowWindow(SW_SHOW);
    }
    carListCollapsed = false;
    LayoutControls(clientWidth, clientHeight);
    mainPage_.CallPageFunction(u"ClearAll_O");
    // Every car comes back onto the main page (it had none while the list
    // was away).
    OnRefreshMarkers(0, 0);
}

LRESULT CQuorvelPlayerDlg::OnCarSelected(WPARAM w, LPARAM) {
    const auto key = static_cast<qpevents::CarRowKey>(w);
    const bool pane = CarListInMainWindow == 0 && infoDlg_ && infoDlg_->GetSafeHwnd();
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(CarListPanel(), key, item)) {
        if (CarListInMainWindow == 1) {
            if (PlayerEngineState() == 0) SetInfoText(u" ");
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
                SetInfoText(info);
                mainPage_.CallPageFunctionArgs(u"SelMarker", args);
            }
        } else if (pane) {
            infoDlg_->SetInfoText(info);
            infoDlg_->Pane().Page().CallPageFunctionArgs(u"RenewMark_O", args);
        }
    }
    return 1;
}

LRESULT CQuorvelPlayerDlg::OnDeleteCar(WPARAM w, LPARAM) {
    const auto key = static_cast<qpevents::CarRowKey>(w);
    CarListItem item;
    if (key == qpevents::kNoCarRow || !GetCarRowByKey(CarListPanel(), key, item)) return 0;
    // Everything is read from the row before it goes.
    const std::string macText = MacText(item.Mac);
    const std::u16string name = item.Name;
    const std::string nameUtf8 = platform::U16ToUtf8(name);
    if (CarListInMainWindow == 1) {
        if (PlayerEngineState() == 0) mainPage_.CallPageFunction2(u"DelMark_O", name, platform::Utf8ToU16(macText));
    } else if (infoDlg_ && infoDlg_->GetSafeHwnd()) {
        infoDlg_->Pane().Page().CallPageFunction2(u"DelMark_O", name, platform::Utf8ToU16(macText));
    }
    Fleet().Devices().RemoveDeviceByName(nameUtf8.c_str());
    if (carInfo_) {
        // The car no longer counts as logged in: its link, which may stay
        // open, finds no entry of its own when it closes.
        carInfo_->EraseMacText(item.Mac);
        carInfo_->m_list.DeleteCarRow(nameUtf8, item.Mac);
    }
    if (DatabaseConnected()) DeleteCarRows(macText, nameUtf8);
    else qpevents::DeleteCarFromIni(item.Mac, nameUtf8);
    // The position strip shows the row that took the selection over, or
    // nothing when no row is selected now.
    CarRowKey selected = qpevents::kNoCarRow;
    if (carInfo_)
        if (CarListItem* row = carInfo_->m_list.Item(carInfo_->m_list.CurrentSelection())) selected = row->Key;
    OnCarSelected(static_cast<WPARAM>(selected), 0);
    return 1;
}

void CQuorvelPlayerDlg::ReloadPopOutMapPage(int mapType) {
    if (infoDlg_ && infoDlg_->GetSafeHwnd()) infoDlg_->Pane().LoadMapPage(mapType);
}
