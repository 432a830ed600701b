// The main window's "Draw the path" command: the player stops, and the
// recorded-path dialog is created when it has no window and refreshed from
// the open recording at every showing.
#include "appcore/app_config.h"
#include "app/library_table.h"
#include "app/find/find_locate_dlg.h"
#include "app/main_dlg.h"
#include "app/path/draw_his_path_dlg.h"
#include "platform/kernel.h"

void CQuorvelPlayerDlg::OnDrawHisPath() {
    // The player stops first; the wait for it runs off this thread, which
    // keeps handling what is sent to it meanwhile.
    platform::WorkerThread stopper;
    stopper.Start([] { StopPlayerAndWait(); });
    stopper.Join(CDrawHisPathDlg::kJoinBoundMs + 1000);
    if (!pathDlg_) pathDlg_ = std::make_unique<CDrawHisPathDlg>(this);
    if (!pathDlg_->GetSafeHwnd()) {
        pathDlg_->m_nMapType = g_AppConfig.MapType;
        if (!pathDlg_->Create(CDrawHisPathDlg::kTemplate, this)) return;
    }
    if (pathDlg_->IsWindowVisible()) return;
    pathDlg_->InitTimeRange();
    pathDlg_->ShowWindow(SW_SHOW);
}

void CQuorvelPlayerDlg::StopIndexWorkers() {
    if (findDlg_) findDlg_->CancelSearch();
    if (pathDlg_) pathDlg_->StopPath();
}
