// The player in the main window: binding the callbacks, the play threads,
// the text setters of the play bar and applying what the play threads
// computed.
#include <cstdio>

#include "app/library_table.h"
#include "app/main_dlg.h"
#include "app/play/no_client_dlg.h"
#include "app/play/play_info.h"
#include "app/user_messages.h"
#include "platform/text.h"

using namespace qpplay;

namespace {
constexpr COLORREF kWhite = 0xFFFFFF, kDark = 0x222222, kInfoBack = 0xFFD800;
}

bool CQuorvelPlayerDlg::InitPlayer() {
    SetPlayWindow(m_hWnd);
    if (!LibraryEntryTable::zInit(static_cast<void*>(videoArea_.Widget()), &OnPlayerStatus, &OnPlayerData,
                                  &OnPlayerDiskScan, &OnPlayerLinkEvent, &OnPlayerExtract, &OnPlayerError))
        return false;
    play.clearDisplays = false;
    playInfo_ = std::make_unique<PlayInfoThreads>();
    CNoClientDlg* dash = dashboard_.get();
    playInfo_->Start(m_hWnd, &play, [dash](int* speedUnit, int* temperatureUnit) {
        *speedUnit = dash ? dash->SpeedUnit() : 0;
        *temperatureUnit = dash ? dash->TemperatureUnit() : 0;
    });
    return true;
}

void CQuorvelPlayerDlg::StopPlayThreads() {
    StopNetPlayThreads();
    if (playInfo_) playInfo_->Stop();
    SetPlayWindow(nullptr);
}

void CQuorvelPlayerDlg::WakePlayInfo() {
    if (playInfo_) playInfo_->Wake();
}

void CQuorvelPlayerDlg::ClearPlayInfo() {
    if (playInfo_) playInfo_->ClearAndSleep();
    else play.clearDisplays = true;
}

void CQuorvelPlayerDlg::SleepPlayInfo() {
    if (playInfo_) playInfo_->Sleep();
}

// ---- text setters -------------------------------------------------------------------

void CQuorvelPlayerDlg::SetInfoText(const std::u16string& text) {
    mapCaption_.SetText(text, 0, 0x000000, kInfoBack);
    mapCaption_.RedrawWindow();
}

void CQuorvelPlayerDlg::SetVoltageText(float volts) {
    char text[32];
    if (volts == -1.0f) std::snprintf(text, sizeof text, " ");
    else std::snprintf(text, sizeof text, "%2.1fV", volts);
    voltageText_.SetText(platform::Utf8ToU16(text), 0, kWhite, kDark);
    voltageText_.RedrawWindow();
}

void CQuorvelPlayerDlg::SetPlateText(const std::u16string& text) {
    plateText_.SetText(text, 0, kWhite, kDark);
    plateText_.RedrawWindow();
}

void CQuorvelPlayerDlg::SetTimeText(const std::u16string& text) {
    timeText_.SetText(text, 0, kWhite, kDark);
    timeText_.RedrawWindow();
}

// ---- what the play threads computed -------------------------------------------------

LRESULT CQuorvelPlayerDlg::OnPlayProgressMsg(WPARAM w, LPARAM) {
    // A progress computed before the press is handled after it: the slider's
    // own drag state keeps the thumb under the mouse until the drag message
    // arrives.
    if (play.sliderDragging || timeline_.m_bDragging) return 0;
    if (timeline_.m_nPos == static_cast<int>(w)) return 0;  // the same position paints nothing
    timeline_.m_nPos = static_cast<int>(w);
    timeline_.Invalidate(FALSE);
    return 0;
}

LRESULT CQuorvelPlayerDlg::OnPlayInfoMsg(WPARAM, LPARAM) {
    if (!playInfo_) return 0;
    CNoClientDlg* dash = dashboard_.get();
    for (const PlayInfoView& v : playInfo_->TakeViews()) {
        if (v.kind == PlayInfoView::CLEAR_ALL) {
            if (dash) dash->ClearReadouts();
            PostMessage(WM_QP_MAP_MARKER, MAP_CLEAR_TRACK, 0);
            SetTimeText(u" ");
            SetPlateText(u" ");
            SetInfoText(u" ");
            SetVoltageText(-1.0f);
            PostMessage(WM_QP_REFRESH_MARKERS, 0, 0);
            continue;
        }
        if (v.kind == PlayInfoView::CLEAR_SEEK) {
            if (dash) {
                dash->ClearIndicators();
                dash->ClearSensorHistory();
            }
            SetInfoText(u" ");
            continue;
        }
        if (v.hasTime) SetTimeText(v.timeText);
        if (v.hasPlate) SetPlateText(v.plateText);
        if (v.hasVoltage) SetVoltageText(v.voltage);
        if (v.addTrackPoint) {
            PostMessage(WM_QP_MAP_MARKER, MAP_ADD_TRACK_POINT, 0);
            SetInfoText(v.infoText);
        }
        if (!dash) continue;
        if (v.hasG) dash->SetGSensor(v.g[0], v.g[1], v.g[2]);
        if (v.hasSpeed) dash->SetSpeed(v.speed);
        if (v.clearHistory) dash->ClearSensorHistory();
        if (v.hasTemperature) dash->SetTemperature(v.temperature);
        dash->AddSensorSample(v.sample);
        dash->SetIndicators(v.indicators);
        dash->UpdateIndicators();
    }
    return 0;
}
