// The main window's find command: the find dialog, created on first use,
// refreshed from the open recording at every showing.
#include "app/find/find_locate_dlg.h"
#include "app/main_dlg.h"

void CQuorvelPlayerDlg::OnFindLocate() {
    if (play.PlayState.load() == 0) return;
    if (!findDlg_ || !findDlg_->GetSafeHwnd()) {
        findDlg_ = std::make_unique<CFindLocateDlg>(this);
        findDlg_->Dashboard = [this] { return playback_.Dashboard(); };
        if (!findDlg_->Create(CFindLocateDlg::kTemplate, this)) {
            findDlg_.reset();
            return;
        }
    }
    if (findDlg_->IsWindowVisible()) return;
    findDlg_->Prepare();
    findDlg_->ShowWindow(SW_SHOW);
}

// The toolbar's find button: the same as the menu command.
void CQuorvelPlayerDlg::OnLocate() {
    toolbar_.RedrawWindow();
    SendMessage(WM_COMMAND, ID_CMD_FINDLOCATE, 0);
}
