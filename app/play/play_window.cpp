// The playback controller's player: binding the callbacks, the play
// threads, the window timers, the text setters of the play bar and applying
// what the play threads computed.
#include <cstdio>

#include "app/library_table.h"
#include "app/main_ids.h"
#include "app/play/playback_controller.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"
#include "app/play/no_client_dlg.h"
#include "app/play/play_info.h"
#include "appcore/user_messages.h"
#include "platform/text.h"

using namespace qpplay;

namespace {
constexpr COLORREF kWhite = 0xFFFFFF, kDark = 0x222222, kInfoBack = 0xFFD800;
}

PlaybackController::PlaybackController(PlaybackControls controls, PlaybackHooks hooks)
    : c_(std::move(controls)), hooks_(std::move(hooks)) {}

// Defaulted here and not in the header: the header only forward-declares PlayInfoThreads and
// CNoClientDlg, and unique_ptr needs the complete types to delete them.
PlaybackController::~PlaybackController() = default;

// True tells the caller that the id was one of the four playback timers. Any other id gives false,
// which leaves it to the window's own timers.
bool PlaybackController::OnTimer(UINT_PTR id) {
    switch (id) {
    case kTimerAutoReplay: OnAutoReplayTimer(); return true;
    case kTimerPlayDownloaded: OnPlayDownloadedTimer(); return true;
    case kTimerSnapshot: OnSnapshotTimer(); return true;
    case kTimerNoPicture: OnNoPictureTimer(); return true;
    default: return false;
    }
}

bool PlaybackController::InitPlayer() {
    // The window is set before the callbacks are bound, since a player thread may report as soon
    // as zInit has them, and Post drops a report while the window is null.
    SetPlayWindow(Owner());
    if (!LibraryEntryTable::zInit(static_cast<void*>(c_.videoArea->Widget()), &OnPlayerStatus, &OnPlayerData,
                                  &OnPlayerDiskScan, &OnPlayerLinkEvent, &OnPlayerExtract, &OnPlayerError))
        return false;
    play.clearDisplays = false;
    playInfo_ = std::make_unique<PlayInfoThreads>();
    // The dashboard pointer is captured once, by value. The dashboard has to exist before
    // InitPlayer for its units to be used, and has to outlive the threads that hold this function.
    // Without one, both units are 0.
    CNoClientDlg* dash = dashboard_.get();
    playInfo_->Start(Owner(), &play, [dash](int* speedUnit, int* temperatureUnit) {
        *speedUnit = dash ? dash->SpeedUnit() : 0;
        *temperatureUnit = dash ? dash->TemperatureUnit() : 0;
    });
    return true;
}

void PlaybackController::StopPlayThreads() {
    // Once the window is null, reports from the player's callbacks are dropped and no longer
    // posted to a handle that may be going away.
    if (playInfo_) playInfo_->Stop();
    SetPlayWindow(nullptr);
}

void PlaybackController::WakePlayInfo() {
    if (playInfo_) playInfo_->Wake();
}

void PlaybackController::ClearPlayInfo() {
    // Without threads the request stays behind as a flag in the play state. InitPlayer resets that
    // flag before it starts the threads.
    if (playInfo_) playInfo_->ClearAndSleep();
    else play.clearDisplays = true;
}

void PlaybackController::SleepPlayInfo() {
    if (playInfo_) playInfo_->Sleep();
}

// ---- text setters -------------------------------------------------------------------

void PlaybackController::SetInfoText(const std::u16string& text) {
    c_.infoText->SetText(text, 0, 0x000000, kInfoBack);
    c_.infoText->RedrawWindow();
}

void PlaybackController::SetVoltageText(float volts) {
    char text[32];
    // Exactly -1 means no voltage, and a blank then replaces the old reading. Other values get one
    // decimal, so 12.34 shows as "12.3V".
    if (volts == -1.0f) std::snprintf(text, sizeof text, " ");
    else std::snprintf(text, sizeof text, "%2.1fV", volts);
    c_.voltageText->SetText(platform::Utf8ToU16(text), 0, kWhite, kDark);
    c_.voltageText->RedrawWindow();
}

void PlaybackController::SetPlateText(const std::u16string& text) {
    c_.plateText->SetText(text, 0, kWhite, kDark);
    c_.plateText->RedrawWindow();
}

void PlaybackController::SetTimeText(const std::u16string& text) {
    c_.timeText->SetText(text, 0, kWhite, kDark);
    c_.timeText->RedrawWindow();
}

// ---- what the play threads computed -------------------------------------------------

LRESULT PlaybackController::OnPlayProgressMsg(WPARAM w, LPARAM) {
    // A progress computed before the press is handled after it: the slider's
    // own drag state keeps the thumb under the mouse until the drag message
    // arrives.
    if (play.sliderDragging || c_.timeline->m_bDragging) return 0;
    if (c_.timeline->m_nPos == static_cast<int>(w)) return 0;  // the same position paints nothing
    c_.timeline->m_nPos = static_cast<int>(w);
    c_.timeline->Invalidate(FALSE);
    return 0;
}

LRESULT PlaybackController::OnPlayInfoMsg(WPARAM, LPARAM) {
    if (!playInfo_) return 0;
    CNoClientDlg* dash = dashboard_.get();
    // One message can bring several views. They are applied in the order taken, so a clear
    // followed by a new reading leaves the new reading on screen.
    for (const PlayInfoView& v : playInfo_->TakeViews()) {
        if (v.kind == PlayInfoView::CLEAR_ALL) {
            if (dash) dash->ClearReadouts();
            c_.window->PostMessage(WM_QP_MAP_MARKER, MAP_CLEAR_TRACK, 0);
            SetTimeText(u" ");
            SetPlateText(u" ");
            SetInfoText(u" ");
            SetVoltageText(-1.0f);
            c_.window->PostMessage(WM_QP_REFRESH_MARKERS, 0, 0);
            continue;
        }
        // A seek drops less than a full clear: time, plate, voltage and the map track stay until
        // new views replace them. Only the indicators, the sensor history and the caption go.
        if (v.kind == PlayInfoView::CLEAR_SEEK) {
            if (dash) {
                dash->ClearIndicators();
                dash->ClearSensorHistory();
            }
            SetInfoText(u" ");
            continue;
        }
        // A reading that is missing from the view leaves its old text standing.
        if (v.hasTime) SetTimeText(v.timeText);
        if (v.hasPlate) SetPlateText(v.plateText);
        if (v.hasVoltage) SetVoltageText(v.voltage);
        if (v.addTrackPoint) {
            c_.window->PostMessage(WM_QP_MAP_MARKER, MAP_ADD_TRACK_POINT, 0);
            SetInfoText(v.infoText);
        }
        // The play bar's texts and the map are served above this check, so they keep working
        // without a dashboard.
        if (!dash) continue;
        if (v.hasG) dash->SetGSensor(v.g[0], v.g[1], v.g[2]);
        if (v.hasSpeed) dash->SetSpeed(v.speed);
        // The history is cleared before AddSensorSample below, so this view's sample becomes the
        // first one of the new history. The other order would lose it.
        if (v.clearHistory) dash->ClearSensorHistory();
        if (v.hasTemperature) dash->SetTemperature(v.temperature);
        dash->AddSensorSample(v.sample);
        dash->SetIndicators(v.indicators);
        dash->UpdateIndicators();
    }
    return 0;
}
