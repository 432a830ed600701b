// The main window's playback: it owns the play state, the player's
// callbacks' window, the play threads, the dashboard and the watch of a
// live play's picture, and runs the play state machine, the play buttons,
// keys, timeline, split layouts, snapshots and stream recording. The main
// window's play handlers (CQuorvelPlayerDlg::OnPlay and the others) forward
// here; this class knows the window only as the controls it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/play/play_state.h"
#include "platform/win/afxwin.h"

class CCarInfoDlg;
class CNoClientDlg;
class CSkinButton;
class CSkinStatic;
class CSlideButton;

namespace qpplay {

class PlayInfoThreads;

// The main window's parts the playback drives. The window is the owner of
// the timers, the target of posted and sent messages and of message boxes.
struct PlaybackControls {
    CWnd* window = nullptr;
    CWnd* videoArea = nullptr;
    CWnd* playBar = nullptr;
    CSkinStatic* statusText = nullptr;
    CSkinStatic* infoText = nullptr;  // the map caption
    CSkinStatic* voltageText = nullptr;
    CSkinStatic* plateText = nullptr;
    CSkinStatic* timeText = nullptr;
    CSlideButton* timeline = nullptr;
    CMenu* pictureMenu = nullptr;
    std::function<CSkinButton*(int id)> button;
};

// What the playback asks of the rest of the main window.
struct PlaybackHooks {
    // The network history dialog's window (null while none is open).
    std::function<HWND()> historyWindow;
    // The history side's link events that dialog shows.
    std::function<void(const LinkEvent&)> historyLinkEvent;
    // The car list sits in the main window (not in the pop-out window).
    std::function<bool()> carListInMainWindow;
    // The car list panel whose rows show the played car (null: none).
    std::function<CCarInfoDlg*()> carListPanel;
};

class PlaybackController {
public:
    // A live play that shows no picture for this long is given up: the
    // status line says so and the source closes.
    static constexpr uint32_t kNoPictureBoundMs = 20000;

    PlaybackController(PlaybackControls controls, PlaybackHooks hooks);
    ~PlaybackController();
    PlaybackController(const PlaybackController&) = delete;
    PlaybackController& operator=(const PlaybackController&) = delete;

    MainPlayState& State() { return play; }

    // The player and its threads (play_window.cpp).
    bool InitPlayer();
    void StopPlayThreads();
    void SetStatusText(const std::u16string& text);
    void SetInfoText(const std::u16string& text);
    void SetVoltageText(float volts);
    void SetPlateText(const std::u16string& text);
    void SetTimeText(const std::u16string& text);
    LRESULT OnPlayInfoMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayProgressMsg(WPARAM w, LPARAM l);

    // The play state machine, opening, stop, close, seeks (play_status.cpp).
    void HandlePlayerStatus(int code, int value);
    LRESULT OnPlayerStatusMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayerDiskScanMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayerLinkEventMsg(WPARAM w, LPARAM l);
    void OnOpenFile();
    void OpenChosenFile(const std::u16string& path);
    bool OpenDvrFile();
    void OnSearchHdd();
    void OnSearchSd();
    void OpenDvrHdd();
    void OpenDvrSd();
    void OnStop();
    void OnCloseSource();
    void SeekTo(int64_t position, int mode);
    LRESULT OnSeekPosition(WPARAM w, LPARAM l);
    LRESULT OnPlayDownloaded(WPARAM w, LPARAM l);
    // The watch of a live play's picture: a new live play starts it.
    void StartPictureWatch();

    // The player area's controls (view_controls.cpp).
    void OnPlay();
    void OnPause();
    void OnStepBackward();
    void OnStepForward();
    void OnFastBackward();
    void OnFastForward();
    void OnSoundOn();
    void OnSoundOff();
    void OnAudioChannel2();
    void OnAudioChannel1();
    LRESULT OnVolume(WPARAM w, LPARAM l);
    LRESULT OnSliderDrag(WPARAM w, LPARAM l);
    LRESULT OnSliderHover(WPARAM w, LPARAM l);
    LRESULT OnSliderRelease(WPARAM w, LPARAM l);
    std::u16string SliderTimeText(int position);
    // The timeline's seek target for a released position; false: no seek.
    bool TimelineSeekTarget(int position, int64_t* target);
    bool HandlePlayKey(UINT key);
    void OnNcLButtonDblClk(UINT hit, CPoint point);
    void OnNcRButtonUp(UINT hit, CPoint point);
    void OnSplitScreen();
    void OnSnapshotAll();
    void OnSnapshotChannel();
    void OnSnapshotScreen();
    void TakeSnapshot(int mode);
    LRESULT OnSnapshotDone(WPARAM w, LPARAM l);
    void OnRecordStart();
    void OnRecordStop();
    void OnToolTipDisplay(NMHDR* hdr, LRESULT* result);

    // The dashboard under the play bar (dashboard_window.cpp).
    void CreateDashboard();
    CNoClientDlg* Dashboard() { return dashboard_.get(); }
    void PlaceDashboard(int cx, int cy, int vh);
    void ApplyChartRange(UINT id);
    void ApplyDashboardUnits();
    void DestroyDashboard();

    // The playback's window timers; false: not one of them.
    bool OnTimer(UINT_PTR id);

private:
    HWND Owner() const { return c_.window->m_hWnd; }
    void SwapButtons(int hideId, int showId);
    void ButtonsToPlay();
    void ButtonsToPause();
    void RunPendingAction();
    void SearchDisk(int action);
    bool MayOpenRawDisks() const;
    void WakePlayInfo();
    void SleepPlayInfo();
    // After a stop: the play views are cleared, and no more come until the next play.
    void ClearPlayInfo();
    void WatchForPicture(bool on);
    void OnNoPictureTimer();
    void OnAutoReplayTimer();
    void OnPlayDownloadedTimer();
    void OnSnapshotTimer();
    static constexpr UINT_PTR kTimerAutoReplay = 201, kTimerPlayDownloaded = 202, kTimerSnapshot = 203,
                              kTimerNoPicture = 205;

    MainPlayState play;
    PlaybackControls c_;
    PlaybackHooks hooks_;
    std::unique_ptr<PlayInfoThreads> playInfo_;
    std::unique_ptr<CNoClientDlg> dashboard_;
    bool pictureWatched_ = false;
    bool noPictureGivenUp_ = false;  // the status line keeps saying why
    CPoint snapshotPoint_;
    CRect snapshotRect_;
    int64_t snapshotStamp_ = 0;
    bool snapshotPending_ = false;
};

}  // namespace qpplay
