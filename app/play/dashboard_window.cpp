// The dashboard's place in the main window (the playback owns it): created with the window, laid
// out under the play bar, and driven by the chart-range and unit commands.
#include "appcore/app_config.h"
#include "app/main_ids.h"
#include "app/play/playback_controller.h"
#include "app/play/no_client_dlg.h"

// When the strip can't be created the pointer is dropped again, and the null tests in the other
// methods then make them do nothing.
void qpplay::PlaybackController::CreateDashboard() {
    dashboard_ = std::make_unique<CNoClientDlg>();
    if (!dashboard_->CreateStrip(c_.window)) {
        dashboard_.reset();
        return;
    }
    ApplyDashboardUnits();
}

// The top edge, 61 + vh + 85, equals vh + 146, so taking the same 146 from cy makes the strip end
// exactly at cy. With cy 1000 and vh 600 it starts at 746 and is 254 high; too little room gives
// height 0, not a negative one.
void qpplay::PlaybackController::PlaceDashboard(int cx, int cy, int vh) {
    if (!dashboard_ || !dashboard_->GetSafeHwnd()) return;
    const int height = cy - vh - 146;
    dashboard_->MoveWindow(0, 61 + vh + 85, cx, height > 0 ? height : 0);
    dashboard_->RedrawWindow();
}

void qpplay::PlaybackController::ApplyChartRange(UINT id) {
    if (!dashboard_) return;
    switch (id) {
    case ID_CMD_G2: dashboard_->SetGSensorRange(-2, 2); break;
    case ID_CMD_G4: dashboard_->SetGSensorRange(-4, 4); break;
    case ID_CMD_G6: dashboard_->SetGSensorRange(-6, 6); break;
    case ID_CMD_G8: dashboard_->SetGSensorRange(-8, 8); break;
    case ID_CMD_SPEED50: dashboard_->SetSpeedRange(50); break;
    case ID_CMD_SPEED100: dashboard_->SetSpeedRange(100); break;
    case ID_CMD_SPEED150: dashboard_->SetSpeedRange(150); break;
    case ID_CMD_SPEED200: dashboard_->SetSpeedRange(200); break;
    case ID_CMD_SPEED300: dashboard_->SetSpeedRange(300); break;
    case ID_CMD_TEMP50: dashboard_->SetTemperatureRange(50); break;
    case ID_CMD_TEMP100: dashboard_->SetTemperatureRange(100); break;
    default: break;
    }
}

// A setting other than 1 counts as 0, which selects km/h or Celsius.
void qpplay::PlaybackController::ApplyDashboardUnits() {
    if (!dashboard_) return;
    dashboard_->SetSpeedUnit(g_AppConfig.SpeedUnit == 1 ? 1 : 0);
    dashboard_->SetTemperatureUnit(g_AppConfig.TemperatureUnit == 1 ? 1 : 0);
}

// Destroys the window but keeps the object, so PlaceDashboard has to test the handle as well as
// the pointer.
void qpplay::PlaybackController::DestroyDashboard() {
    if (dashboard_) dashboard_->DestroyWindow();
}
