// The main window: painted frame and layout, menus, the run mode's title,
// and the handlers, which forward to the controllers it owns (start-up and
// shut-down, network start, playback, network play, administration).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "admin/group_table.h"
#include "admin/user_store.h"
#include "app/admin_dialogs/admin_commands.h"
#include "app/main_ids.h"
#include "app/map/map_side_controller.h"
#include "app/netplay/net_play_controller.h"
#include "app/network_start.h"
#include "app/start_up_shut_down.h"
#include "app/painted_frame.h"
#include "app/play/playback_controller.h"
#include "fleet/car_registry.h"
#include "fleet/fleet_model.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"
#include "ui/pp_tooltip.h"
#include "ui/skin_bitmap.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"

// The thin bar beside the car list panel that collapses and expands it:
// the panel picture stretched over the button.
class CPanelButton : public CButton {
public:
    CEnBitmap* picture = nullptr;
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }

protected:
    DECLARE_MESSAGE_MAP()
};

// The picture buttons of the toolbar and the play bar with their bitmap
// strips and language tooltips (the key of the tip text).
struct PictureButtonSpec {
    int id;
    UINT bitmap;  // 0: no picture
    int tipKey;   // lang::LanguageKey, -1: no tooltip
    bool playBar;
};

class CQuorvelPlayerDlg;
class CCarInfoDlg;
class CNoClientDlg;
class CDateTimePicker;
class CFindLocateDlg;
class CDrawHisPathDlg;
class CNetPlayHisDlg;

class CQuorvelPlayerDlg : public CDialog {
public:
    // fleet: the program's fleet, which outlives the window; without one the
    // window makes its own (tests).
    explicit CQuorvelPlayerDlg(CWnd* parent = nullptr, fleet::FleetModel* fleet = nullptr);
    ~CQuorvelPlayerDlg() override;

    // The display went away and the process ends right after this returns
    // (user-interface thread): everything the window runs is closed as by
    // its close box, without showing anything or waiting for messages.
    void OnDisplayLost();

    // Start-up state.
    bool DatabaseConnected() const { return startUp_.DatabaseConnected(); }
    bool CarListLoaded() const { return startUp_.CarListLoaded(); }

private:
    // Declared before the play state that lives in it.
    qpplay::PlaybackController playback_{PlayControls(), PlayHooks()};

public:
    // The playback (app/play/): the play state, the player and its threads,
    // the dashboard. The play state is written on this window's thread and
    // read by the play threads and the network play's preparation.
    qpplay::PlaybackController& Playback() { return playback_; }
    qpplay::MainPlayState& play = playback_.State();

private:
    qpnetplay::NetPlayController netplay_{NetPlayParts(), playback_};

public:
    CNoClientDlg* Dashboard() { return playback_.Dashboard(); }
    // An output-control answer is waiting for another administration
    // dialog to close before its dialog opens.
    bool IoDialogWaiting() const { return admin_.IoDialogWaiting(); }

    // Playing: each handler forwards to the playback (app/play/).
    void SetStatusText(const std::u16string& text) { playback_.SetStatusText(text); }
    void SetInfoText(const std::u16string& text) { playback_.SetInfoText(text); }
    void SetVoltageText(float volts) { playback_.SetVoltageText(volts); }
    void SetPlateText(const std::u16string& text) { playback_.SetPlateText(text); }
    void SetTimeText(const std::u16string& text) { playback_.SetTimeText(text); }
    bool OpenDvrFile() { return playback_.OpenDvrFile(); }
    void OpenDvrHdd() { playback_.OpenDvrHdd(); }
    void OpenDvrSd() { playback_.OpenDvrSd(); }
    void OnOpenFile() { playback_.OnOpenFile(); }
    void OnSearchHdd() { playback_.OnSearchHdd(); }
    void OnSearchSd() { playback_.OnSearchSd(); }
    void OnStop() { playback_.OnStop(); }
    void OnCloseSource() { playback_.OnCloseSource(); }
    void OnPlay() { playback_.OnPlay(); }
    void OnPause() { playback_.OnPause(); }
    void OnStepBackward() { playback_.OnStepBackward(); }
    void OnStepForward() { playback_.OnStepForward(); }
    void OnFastBackward() { playback_.OnFastBackward(); }
    void OnFastForward() { playback_.OnFastForward(); }
    void OnSoundOn() { playback_.OnSoundOn(); }
    void OnSoundOff() { playback_.OnSoundOff(); }
    void OnAudioChannel2() { playback_.OnAudioChannel2(); }
    void OnAudioChannel1() { playback_.OnAudioChannel1(); }
    void OnSplitScreen() { playback_.OnSplitScreen(); }
    void OnSnapshotAll() { playback_.OnSnapshotAll(); }
    void OnSnapshotChannel() { playback_.OnSnapshotChannel(); }
    void OnSnapshotScreen() { playback_.OnSnapshotScreen(); }
    void OnRecordStart() { playback_.OnRecordStart(); }
    void OnRecordStop() { playback_.OnRecordStop(); }
    void OnNcLButtonDblClk(UINT hit, CPoint point) { playback_.OnNcLButtonDblClk(hit, point); }
    void OnNcRButtonUp(UINT hit, CPoint point) { playback_.OnNcRButtonUp(hit, point); }
    void OnToolTipDisplay(NMHDR* hdr, LRESULT* result) { playback_.OnToolTipDisplay(hdr, result); }
    LRESULT OnPlayerStatusMsg(WPARAM w, LPARAM l) { return playback_.OnPlayerStatusMsg(w, l); }
    LRESULT OnPlayerDiskScanMsg(WPARAM w, LPARAM l) { return playback_.OnPlayerDiskScanMsg(w, l); }
    LRESULT OnPlayerLinkEventMsg(WPARAM w, LPARAM l) { return playback_.OnPlayerLinkEventMsg(w, l); }
    LRESULT OnPlayInfoMsg(WPARAM w, LPARAM l) { return playback_.OnPlayInfoMsg(w, l); }
    LRESULT OnPlayProgressMsg(WPARAM w, LPARAM l) { return playback_.OnPlayProgressMsg(w, l); }
    LRESULT OnSeekPosition(WPARAM w, LPARAM l) { return playback_.OnSeekPosition(w, l); }
    LRESULT OnPlayDownloaded(WPARAM w, LPARAM l) { return playback_.OnPlayDownloaded(w, l); }
    LRESULT OnSliderDrag(WPARAM w, LPARAM l) { return playback_.OnSliderDrag(w, l); }
    LRESULT OnSliderHover(WPARAM w, LPARAM l) { return playback_.OnSliderHover(w, l); }
    LRESULT OnSliderRelease(WPARAM w, LPARAM l) { return playback_.OnSliderRelease(w, l); }
    LRESULT OnVolume(WPARAM w, LPARAM l) { return playback_.OnVolume(w, l); }
    LRESULT OnSnapshotDone(WPARAM w, LPARAM l) { return playback_.OnSnapshotDone(w, l); }
    // The find button (app/find/).
    void OnLocate();
    void OnExportButton();
    void OnFindLocate();
    CFindLocateDlg* FindDialog() const { return findDlg_.get(); }
    void OnDrawHisPath();
    CDrawHisPathDlg* PathDialog() const { return pathDlg_.get(); }
    // Cancels the find dialog's search and stops the path thread, waiting
    // for both (they read the player's indexes).
    void StopIndexWorkers();
    CDateTimePicker* ExportDialog() const { return exportDlg_.get(); }
    // Network play of a car: each handler forwards to the network play
    // (app/netplay/).
    qpnetplay::NetPlayController& NetPlay() { return netplay_; }
    LRESULT OnNetPlayRequest(WPARAM key, LPARAM kind) { return netplay_.OnNetPlayRequest(key, kind); }
    LRESULT OnPrepareFailed(WPARAM w, LPARAM l) { return netplay_.OnPrepareFailed(w, l); }
    LRESULT OnOpenLivePlay(WPARAM key, LPARAM l) { return netplay_.OnOpenLivePlay(key, l); }
    LRESULT OnTalkbackEventMsg(WPARAM type, LPARAM l) { return netplay_.OnTalkbackEventMsg(type, l); }
    LRESULT OnOpenHistoryPlay(WPARAM key, LPARAM l) { return netplay_.OnOpenHistoryPlay(key, l); }
    LRESULT OnHistoryDialogClosed(WPARAM w, LPARAM l) { return netplay_.OnHistoryDialogClosed(w, l); }
    CNetPlayHisDlg* HistoryDialog() const { return netplay_.HistoryDialog(); }
    void StartNetPlay() { netplay_.StartNetPlay(); }

    // Menus and their current choices.
    CMenu& MainMenu() { return mainMenu_; }
    CMenu& PictureMenu() { return pictureMenu_; }
    UINT layoutChoice = ID_CMD_SINGLE_SCREEN;
    UINT gRangeChoice = ID_CMD_G2;
    UINT speedRangeChoice = ID_CMD_SPEED150;
    UINT tempRangeChoice = ID_CMD_TEMP100;
    UINT speedUnitChoice = ID_CMD_KMH;
    UINT tempUnitChoice = ID_CMD_CELSIUS;
    UINT pressureUnitChoice = ID_CMD_PRESSURE0;

    // Layout values stored by the last OnSize (for the layout commands).
    int videoTop = 61, videoWidth = 0, clientWidth = 0, clientHeight = 0;
    bool carListCollapsed = false;
    bool osdOn = false;

    void RefreshLanguage();
    // Runs popup `index` (0..4) of the main menu under its caption.
    void OpenMenuPopup(int index);
    // Relabels the range entries and the unit choices from the current units.
    void ApplyUnitLabels();
    // Places every control for a client size (what OnSize does).
    void LayoutControls(int cx, int cy);
    // The run mode text of the title bar ("" for an unknown run mode).
    std::u16string RunModeTitle() const;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT DefWindowProc(UINT msg, WPARAM w, LPARAM l) override;

    // Message handlers.
    void OnPaint();
    void OnNcPaint() {}
    void OnSize(UINT type, int cx, int cy);
    void OnGetMinMaxInfo(MINMAXINFO* mmi);
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);
    HCURSOR OnQueryDragIcon();
    LRESULT OnNcHitTest(CPoint point);
    void OnNcLButtonDown(UINT hit, CPoint point);
    void OnNcMouseMove(UINT hit, CPoint point);
    BOOL OnSetCursor(CWnd* wnd, UINT hit, UINT message);
    void OnTimer(UINT_PTR id);
    // Start-up and shut-down: each forwards to the start-up and shut-down
    // (app/start_up_shut_down.*).
    void OnClose() {
        if (startUp_.Close()) CDialog::OnCancel();
    }
    void OnDestroy();
    // The close once nothing plays: threads, libraries' servers, the stop
    // line in the daily log, panels and stores.
    void ShutDown() { startUp_.ShutDown(); }
    // Phone push and the loaded libraries, last.
    void ReleaseLibraries() { startUp_.ReleaseLibraries(); }
    void OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu);
    void OnPanelButton();
    void OnMenuCaption(UINT id);
    void OnLayoutCommand(UINT id);
    void OnRangeCommand(UINT id);
    void OnUnitCommand(UINT id);
    void OnPressureCommand(UINT) {}
    // Administration commands and per-car actions: each forwards to the
    // administration commands (app/admin_dialogs/).
    void OnUserAccount() { admin_.OnUserAccount(); }
    void OnNetConfig() { admin_.OnNetConfig(); }
    void OnOtherSetting() { admin_.OnOtherSetting(); }
    void OnEventSetting() { admin_.OnEventSetting(); }
    void OnAbout() { admin_.OnAbout(); }
    void OnLogMgr() { admin_.OnLogMgr(); }
    void OnEventMgr() { admin_.OnEventMgr(); }
    LRESULT OnFirmwareUpload(WPARAM key, LPARAM l) { return admin_.OnFirmwareUpload(key, l); }
    LRESULT OnDvrConfig(WPARAM key, LPARAM l) { return admin_.OnDvrConfig(key, l); }
    LRESULT OnIoControl(WPARAM key, LPARAM l) { return admin_.OnIoControl(key, l); }
    LRESULT OnIoResult(WPARAM code, LPARAM l) { return admin_.OnIoResult(code, l); }
    // The operator's message to the phones (app/push/).
    void OnPushControl();
    void OnUpdateChoice(CCmdUI* ui);
    LRESULT OnSliderMessage(WPARAM w, LPARAM l);
    LRESULT OnStartNotices(WPARAM w, LPARAM l) { return start_.OnStartNotices(w, l); }
    LRESULT OnListenerState(WPARAM allListening, LPARAM status) { return start_.OnListenerState(allListening, status); }
    LRESULT OnDatabaseState(WPARAM up, LPARAM unused) { return start_.OnDatabaseState(up, unused); }

private:
    qpmap::MapSideWindow MapSideParts();
    qpmap::MapSideController map_{MapSideParts(), playback_};

public:
    // The map side (app/map/): the pages, the reachability check, the
    // markers, the pop-out window and the geofences. Each handler forwards.
    qpmap::MapSideController& MapSide() { return map_; }
    int& CarListInMainWindow = map_.CarListInMainWindow;
    void SetupMapSide() { map_.SetupMapSide(); }
    void ReleaseMapSide() { map_.ReleaseMapSide(); }
    void CheckInternetAndLoadMap() { map_.CheckInternetAndLoadMap(); }
    void OnMapTypeCommand(UINT id) { map_.OnMapTypeCommand(id); }
    LRESULT OnInternetResult(WPARAM w, LPARAM l) { return map_.OnInternetResult(w, l); }
    LRESULT OnStartMapBrowser(WPARAM w, LPARAM l) { return map_.OnStartMapBrowser(w, l); }
    LRESULT OnMapMarker(WPARAM w, LPARAM l) { return map_.OnMapMarker(w, l); }
    LRESULT OnRefreshMarkers(WPARAM w, LPARAM l) { return map_.OnRefreshMarkers(w, l); }
    LRESULT OnMapReady(WPARAM w, LPARAM l) { return map_.OnMapReady(w, l); }
    LRESULT OnCarSelected(WPARAM w, LPARAM l) { return map_.OnCarSelected(w, l); }
    LRESULT OnDeleteCar(WPARAM w, LPARAM l) { return map_.OnDeleteCar(w, l); }
    void ShowDoubleScreen() { map_.ShowDoubleScreen(); }
    void ShowSingleScreen() { map_.ShowSingleScreen(); }
    // Geofences (app/geofence/, owned by the map side).
    void OnGeofenceEditor() { map_.Geofences().OnGeofenceEditor(); }
    void OnGeofenceMode() { map_.Geofences().OnGeofenceMode(); }
    LRESULT OnGeofenceShow(WPARAM key, LPARAM show) { return map_.Geofences().OnGeofenceShow(key, show); }
    LRESULT OnGeofenceEditorClosed(WPARAM w, LPARAM l) {
        return map_.Geofences().OnGeofenceEditorClosed(w, l);
    }
    void CheckGeofence(const fleet::CarStatus& car) { map_.Geofences().CheckGeofence(car); }

    // The car list panel (null until OnInitDialog has created it, and after
    // the window closed).
    CCarInfoDlg* CarListPanel() { return carInfo_.get(); }
    fleet::CarRegistry* Registry() { return &fleet_->Registry(); }
    fleet::FleetModel& Fleet() { return *fleet_; }

    // Paints the caption strip, glyphs, run mode text and border.
    void PaintTitleBar();

    // The painted controls (valid once the dialog is initialised).
    CPPToolTip& ToolTip() { return tooltip_; }
    CSkinButton* PictureButton(int id);
    CSkinStatic& StatusText() { return statusText_; }
    CSkinStatic& GeofenceText() { return geofenceText_; }
    CSlideButton& Timeline() { return timeline_; }
    CSlideVolumn& Volume() { return volume_; }
    CSkinMenuText& MenuCaption(int index) { return menuCaptions_[index]; }
    // The picture buttons of the window, in template order.
    static const std::vector<PictureButtonSpec>& PictureButtons();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    DECLARE_MESSAGE_MAP()

private:
    void InitialLayout();
    void SetupMenus();
    void SetMenuLanguageTexts();
    void CreateToolTips();
    void ReplaceToolTipTexts();
    void PlaceTimelineTip();
    // The playback's controls and the window's other parts it asks for.
    qpplay::PlaybackControls PlayControls();
    qpplay::PlaybackHooks PlayHooks();
    // The network play's window parts.
    qpnetplay::NetPlayWindow NetPlayParts();

    // The administration commands' window parts.
    qpadmin::AdminWindow AdminParts();
    qpadmin::AdminCommands admin_{AdminParts()};

    HICON icon_ = nullptr;
    CBrush blackBrush_;
    CBitmap frameTop_, frameBottom_, frameLeft_, frameRight_;
    CEnBitmap panelPicture_;
    CMenu mainMenu_, pictureMenu_;

    std::unique_ptr<admin::GisGroupTable> groupTable_;
    std::unique_ptr<fleet::FleetModel> ownFleet_;
    fleet::FleetModel* fleet_ = nullptr;
    std::unique_ptr<CCarInfoDlg> carInfo_;

    // Controls bound from the template.
    CSkinStatic menuStrip_, toolbar_, playBar_;
    CSkinMenuText menuCaptions_[5];
    CWnd videoArea_;
    std::unique_ptr<CDateTimePicker> exportDlg_;
    std::unique_ptr<CFindLocateDlg> findDlg_;
    std::unique_ptr<CDrawHisPathDlg> pathDlg_;
    CSkinStatic mapCaption_;
    CPanelButton panelButton_;
    std::map<int, std::unique_ptr<CSkinButton>> pictureButtons_;
    CSkinStatic statusText_, voltageText_, plateText_, timeText_, geofenceText_;
    CSlideButton timeline_;
    CSlideVolumn volume_;
    CPPToolTip tooltip_;

    CaptionGlyphs glyphs_;
    CRect osdRect_;                            // client coordinates
    bool frameReady_ = false;
    bool shutDown_ = false;

    // The start of the run mode (app/network_start.*).
    qpstart::StartWindow StartParts();
    qpstart::NetworkStart start_{StartParts()};

    // The start-up and the ordered close (app/start_up_shut_down.*); last,
    // as it is given the window's other parts.
    qpstart::StartUpWindow StartUpParts();
    qpstart::StartUpShutDown startUp_{StartUpParts()};
};
