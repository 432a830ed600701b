// The main window's export button: the export-range dialog, created on
// first use and shown once it has read the open recording.
#include "app/export/date_time_picker.h"
#include "app/main_dlg.h"

void CQuorvelPlayerDlg::OnExportButton() {
    if (play.PlayState.load() == 0) return;
    if (!exportDlg_ || !exportDlg_->GetSafeHwnd()) {
        exportDlg_ = std::make_unique<CDateTimePicker>(this);
        if (!exportDlg_->Create(CDateTimePicker::kTemplate, this)) {
            exportDlg_.reset();
            return;
        }
    }
    if (exportDlg_->IsWindowVisible()) return;
    if (exportDlg_->PrepareExtract()) exportDlg_->ShowWindow(SW_SHOW);
}
