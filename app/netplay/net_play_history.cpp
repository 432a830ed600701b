// The network play controller's making and timer, and recorded play of a
// car over the network: the car menu's request opens the history dialog
// for the car, and the history side's link events that the dialog shows
// reach it here.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/events/event_handlers.h"
#include "app/main_ids.h"
#include "app/netplay/net_play_controller.h"
#include "ui/skin_controls.h"
#include "app/netplay/net_play_his_dlg.h"
#include "appcore/user_messages.h"
#include "lang/language.h"
#include "platform/text.h"
#include "app/library_table.h"

using lang::LangText;
using lang::LanguageKey;
using qpnetplay::NetPlayController;

NetPlayController::NetPlayController(NetPlayWindow window, qpplay::PlaybackController& playback)
    : w_(std::move(window)), playback_(playback), play(playback.State()) {}

NetPlayController::~NetPlayController() = default;

// True tells the caller the timer was this controller's; for another id it returns false and does
// nothing.
bool NetPlayController::OnTimer(UINT_PTR id) {
    if (id != kTimerNetPlayStart) return false;
    OnNetPlayStartTimer();
    return true;
}

// The row is looked up afresh by its key, so a car that left the list after the menu came up ends
// the request quietly.
LRESULT NetPlayController::OnOpenHistoryPlay(WPARAM key, LPARAM) {
    CCarInfoDlg* panel = w_.carListPanel();
    if (!panel || key == qpevents::kNoCarRow || w_.closing()) return 0;
    CarListItem* row = panel->m_list.Item(panel->m_list.FindRowByKey(key));
    if (!row) return 0;
    // A copy, so the values below stay the same whatever happens to the list while a box is up or
    // the dialog is being made.
    const CarListItem item = *row;
    if (item.LinkKind >= 2) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING415));
        return 0;
    }
    // Cleared before the dialog is made; a failed creation below and OnHistoryDialogClosed set it
    // again.
    play.fileOpenAllowed = false;
    const std::string name = platform::U16ToUtf8(item.Name);
    qpplay::PlayTarget& t = play.CurrentTarget;
    std::memcpy(t.mac, item.Mac, 6);
    // Zeroed first so that a shorter name leaves no letters of the car before it.
    std::memset(t.name, 0, sizeof t.name);
    std::memcpy(t.name, name.data(), std::min(name.size(), sizeof t.name));

    // The dialog is made once and used again while its window lives; a later request only
    // overwrites the target fields and opens the history anew.
    if (!historyDlg_ || !historyDlg_->GetSafeHwnd()) {
        historyDlg_ = std::make_unique<CNetPlayHisDlg>(w_.window);
        if (!historyDlg_->Create(CNetPlayHisDlg::kTemplate, w_.window)) {
            historyDlg_.reset();
            play.fileOpenAllowed = true;
            return 0;
        }
        // A stored position counts only when both coordinates are nonzero; otherwise the window
        // stays where its creation put it.
        if (g_AppConfig.NetPlayDlgX != 0 && g_AppConfig.NetPlayDlgY != 0)
            historyDlg_->SetWindowPos(nullptr, g_AppConfig.NetPlayDlgX, g_AppConfig.NetPlayDlgY, 0, 0,
                                      SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // Done at each creation, because a dialog made again has another window handle.
        nethisWindow_ = historyDlg_->GetSafeHwnd();
        qpevents::SetHistoryDialog(nethisWindow_);
    }
    CNetPlayHisDlg& dlg = *historyDlg_;
    std::memcpy(dlg.Mac, item.Mac, 6);
    // Cut to 31 bytes if need be, and ended by a zero in either case.
    std::snprintf(dlg.CarNameText, sizeof dlg.CarNameText, "%s", name.c_str());
    std::snprintf(dlg.AddressText, sizeof dlg.AddressText, "%d.%d.%d.%d", item.Ip[0], item.Ip[1], item.Ip[2],
                  item.Ip[3]);
    dlg.RunMode = RunMode;
    dlg.CarList = w_.carListPanel();
    dlg.MainPlay = &play;
    dlg.Restriction = item.LinkState;
    if (dlg.OpenHistory()) {
        dlg.ShowWindow(SW_SHOW);
        return 0;
    }
    ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING259));
    // Reads t.mac, so the target may be emptied only after this call.
    MarkCarRow(w_.carListPanel(), 0, 0, t.mac, name);
    t = qpplay::PlayTarget{};
    return 0;
}

LRESULT NetPlayController::OnHistoryDialogClosed(WPARAM, LPARAM) {
    play.fileOpenAllowed = true;
    return 0;
}

// Events that come while there is no dialog window are dropped. Index entries become rows one at a
// time, and the completed index repaints the list and clears the status text.
void NetPlayController::PassHistoryLinkEvent(const qpplay::LinkEvent& e) {
    CNetPlayHisDlg* dlg = historyDlg_.get();
    if (!dlg || !dlg->GetSafeHwnd()) return;
    switch (e.code) {
    case SE_LINK_MADE: dlg->SetStatusText(LangText(LanguageKey::IDS_STRING307)); break;
    case SE_INDEX_ENTRY: dlg->AddIndexRow(e.entry); break;
    case SE_INDEX_COMPLETE:
        dlg->RepaintIndex();
        dlg->SetStatusText(u"");
        break;
    // These codes only clear the status text here; the transfer's own state is not touched.
    case SE_LINK_NOT_MADE:
    case SE_LINK_CLOSED:
    case SE_INDEX_REQUEST_FAILED:
    case SE_DOWNLOAD_FINISHED:
    case SE_DATA_REFUSED: dlg->SetStatusText(u""); break;
    default: break;
    }
}
