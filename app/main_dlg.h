// The main window: start-up sequence, run modes, painted frame and layout,
// menus, and the ordered shut-down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "admin/group_table.h"
#include "admin/presence_socket.h"
#include "admin/user_store.h"
#include "app/painted_frame.h"
#include "app/play/play_state.h"
#include "app/server_listeners.h"
#include "fleet/car_registry.h"
#include "platform/browser/browser.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"
#include "ui/pp_tooltip.h"
#include "ui/skin_bitmap.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"

// Control ids of dialog template 2100.
enum MainControlId : int {
    IDC_TOOLBAR = 10000,
    IDC_MAP_BROWSER = 10002,
    IDC_VIDEO_AREA = 10003,
    IDC_MAP_CAPTION = 10004,
    IDC_TIMELINE = 10005,
    IDC_STATUS_TEXT = 10006,
    IDC_BTN_PLAY = 10007,
    IDC_BTN_STEP_BACK = 10008,
    IDC_BTN_STEP_FORWARD = 10009,
    IDC_BTN_FAST_BACK = 10010,
    IDC_BTN_FAST_FORWARD = 10011,
    IDC_BTN_STOP = 10012,
    IDC_BTN_EXPORT = 10013,
    IDC_BTN_CAPTURE = 10014,
    IDC_BTN_OPEN_FILE = 10015,
    IDC_BTN_SEARCH_HDD = 10016,
    IDC_BTN_SEARCH_SD = 10017,
    IDC_BTN_CLOSE = 10018,
    IDC_BTN_FIND = 10019,
    IDC_BTN_RECORD_START = 10020,
    IDC_BTN_SOUND_OFF = 10021,
    IDC_BTN_PAUSE = 10022,
    IDC_PLATE_TEXT = 10023,
    IDC_TIME_TEXT = 10024,
    IDC_VOLUME = 10025,
    IDC_PLAY_BAR = 10026,
    IDC_BTN_SOUND_ON = 10027,
    IDC_MENU_STRIP = 10028,
    IDC_MENU_FILE = 10029,
    IDC_MENU_WINDOWS = 10030,
    IDC_MENU_CONTROL = 10031,
    IDC_MENU_SETTINGS = 10032,
    IDC_MENU_HELP = 10033,
    IDC_BTN_RECORD_STOP = 10034,
    IDC_BTN_PANEL = 10035,
    IDC_BTN_TALK_ON = 10036,
    IDC_BTN_TALK_OFF = 10037,
    IDC_BTN_SPLIT = 10038,
    IDC_BTN_AUDIO_CH2 = 10039,
    IDC_BTN_AUDIO_CH1 = 10040,
    IDC_VOLTAGE_TEXT = 10041,
    IDC_GEOFENCE_TEXT = 10042,
};

// Menu command ids of menus 2000 and 2002.
enum MainCommandId : UINT {
    ID_CMD_OPENFILE = 32810,
    ID_CMD_SINGLE_SCREEN = 32811,
    ID_CMD_DOUBLE_SCREEN = 32812,
    ID_CMD_G2 = 32813,
    ID_CMD_G4 = 32816,
    ID_CMD_G6 = 32817,
    ID_CMD_G8 = 32818,
    ID_CMD_SPEED50 = 32819,
    ID_CMD_SPEED100 = 32820,
    ID_CMD_SPEED150 = 32821,
    ID_CMD_SPEED200 = 32822,
    ID_CMD_TEMP50 = 32824,
    ID_CMD_TEMP100 = 32825,
    ID_CMD_SPEED300 = 32832,
    ID_CMD_FINDLOCATE = 32833,
    ID_CMD_NETCONFIG = 32834,
    ID_CMD_PUSH_CONTROL = 32835,
    ID_CMD_OTHER = 32843,
    ID_CMD_PIC_CURRENT = 32847,
    ID_CMD_PIC_ALL = 32848,
    ID_CMD_PIC_SCREEN = 32849,
    ID_CMD_LOG_MGR = 32850,
    ID_CMD_USER_ACCOUNT = 32851,
    ID_CMD_SEARCH_HDD = 32853,
    ID_CMD_SEARCH_SD = 32854,
    ID_CMD_CLOSE = 32855,
    ID_CMD_SCREEN_RECORD = 32856,
    ID_CMD_ABOUT = 32858,
    ID_CMD_EVENTCONFIG = 32862,
    ID_CMD_EVENT_MGR = 32863,
    ID_CMD_KMH = 32864,
    ID_CMD_MPH = 32865,
    ID_CMD_CELSIUS = 32866,
    ID_CMD_FAHRENHEIT = 32867,
    ID_CMD_PRESSURE0 = 32868,
    ID_CMD_PRESSURE1 = 32869,
    ID_CMD_MAP_ONLINE = 32870,
    ID_CMD_MAP_LOCAL = 32871,
    ID_CMD_DRAW_HIS_PATH = 32877,
    ID_CMD_GEOFENCE = 33007,
    ID_CMD_GEOFENCE_MODE = 33008,
};

inline constexpr UINT kMainDialogTemplate = 2100;
inline constexpr UINT kMainMenu = 2000;
inline constexpr UINT kPictureMenu = 2002;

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
namespace qpplay { class PlayInfoThreads; }
class CQuorvelInfoDlg;
class CDateTimePicker;
class CFindLocateDlg;
class CDrawHisPathDlg;
class CNetPlayHisDlg;
struct DeviceCtrlState;
extern CQuorvelPlayerDlg* g_pMainDlg;

// The probe of Internet reachability: true when a connection to the
// address's host can be made. Empty address: unreachable.
bool ProbeReachable(const std::u16string& address);

class CQuorvelPlayerDlg : public CDialog {
public:
    // A live play that shows no picture for this long is given up: the
    // status line says so and the source closes (app/netplay/net_play.cpp).
    static constexpr uint32_t kNoPictureBoundMs = 20000;

    explicit CQuorvelPlayerDlg(CWnd* parent = nullptr);
    ~CQuorvelPlayerDlg() override;

    // The display went away and the process ends right after this returns
    // (user-interface thread): everything the window runs is closed as by
    // its close box, without showing anything or waiting for messages.
    void OnDisplayLost();

    // Start-up state.
    bool DatabaseConnected() const { return databaseConnected_; }
    bool CarListLoaded = false;
    int CarListInMainWindow = 1;
    int InternetState() const { return internetState_.load(); }
    // The address the main map browser was last sent to (empty: none yet).
    std::u16string MapAddress() const;

    // Play state (app/play/): written on this window's thread, read by the
    // play threads and the network play's preparation.
    qpplay::MainPlayState play;
    std::u16string recordBasePath;   // base name of the current stream recording
    std::u16string snapshotPath;     // the file of the last snapshot
    CPoint snapshotPoint;
    CNoClientDlg* Dashboard() { return dashboard_.get(); }
    // An output-control answer is waiting for another administration
    // dialog to close before its dialog opens.
    bool IoDialogWaiting() const { return ioDialogWaiting_; }

    // Playing (app/play/*.cpp).
    void SetStatusText(const std::u16string& text);
    void SetInfoText(const std::u16string& text);
    void SetVoltageText(float volts);
    void SetPlateText(const std::u16string& text);
    void SetTimeText(const std::u16string& text);
    void HandlePlayerStatus(int code, int value);
    void OpenChosenFile(const std::u16string& path);
    bool OpenDvrFile();
    void OpenDvrHdd();
    void OpenDvrSd();
    void SeekTo(int64_t position, int mode);
    std::u16string SliderTimeText(int position);
    // The timeline's seek target for a released position; false: no seek.
    bool TimelineSeekTarget(int position, int64_t* target);
    void TakeSnapshot(int mode);
    void OnOpenFile();
    void OnSearchHdd();
    void OnSearchSd();
    void OnStop();
    void OnCloseSource();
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
    void OnSplitScreen();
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
    void OnSnapshotAll();
    void OnSnapshotChannel();
    void OnSnapshotScreen();
    void OnRecordStart();
    void OnRecordStop();
    void OnNcLButtonDblClk(UINT hit, CPoint point);
    void OnNcRButtonUp(UINT hit, CPoint point);
    bool HandlePlayKey(UINT key);
    LRESULT OnPlayerStatusMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayerDiskScanMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayerLinkEventMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayInfoMsg(WPARAM w, LPARAM l);
    LRESULT OnPlayProgressMsg(WPARAM w, LPARAM l);
    LRESULT OnSeekPosition(WPARAM w, LPARAM l);
    LRESULT OnPlayDownloaded(WPARAM w, LPARAM l);
    LRESULT OnSliderDrag(WPARAM w, LPARAM l);
    LRESULT OnSliderHover(WPARAM w, LPARAM l);
    LRESULT OnSliderRelease(WPARAM w, LPARAM l);
    LRESULT OnVolume(WPARAM w, LPARAM l);
    void OnToolTipDisplay(NMHDR* hdr, LRESULT* result);
    // Network play of a car (app/netplay/*.cpp).
    LRESULT OnNetPlayRequest(WPARAM key, LPARAM kind);
    LRESULT OnPrepareFailed(WPARAM w, LPARAM l);
    LRESULT OnOpenLivePlay(WPARAM key, LPARAM l);
    LRESULT OnTalkbackEventMsg(WPARAM type, LPARAM l);
    LRESULT OnOpenHistoryPlay(WPARAM key, LPARAM l);
    LRESULT OnHistoryDialogClosed(WPARAM w, LPARAM l);
    // The history side's link events the history dialog shows itself.
    void PassHistoryLinkEvent(const qpplay::LinkEvent& e);
    CNetPlayHisDlg* HistoryDialog() const { return historyDlg_.get(); }
    void StartNetPlay();
    bool HandleTalkButton(const MSG* msg);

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
    UINT mapTypeChoice = ID_CMD_MAP_ONLINE;

    // Layout values stored by the last OnSize (for the layout commands).
    int videoTop = 61, videoWidth = 0, clientWidth = 0, clientHeight = 0;
    bool carListCollapsed = false;
    bool osdOn = false;

    // Reachability check and map page choice.
    void CheckInternetAndLoadMap();
    void LoadMapPage(int mapType);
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
    void OnClose();
    void OnDestroy();
    // The close once nothing plays: threads, libraries' servers, the stop
    // line in the daily log, panels and stores.
    void ShutDown();
    // Phone push and the loaded libraries, last.
    void ReleaseLibraries();
    void OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu);
    void OnPanelButton();
    void OnMenuCaption(UINT id);
    void OnLayoutCommand(UINT id);
    void OnRangeCommand(UINT id);
    void OnUnitCommand(UINT id);
    void OnMapTypeCommand(UINT id);
    void OnPressureCommand(UINT) {}
    void OnUserAccount();
    // Administration commands and per-car actions (admin_dialogs/).
    void OnNetConfig();
    void OnOtherSetting();
    void OnEventSetting();
    void OnAbout();
    void OnLogMgr();
    void OnEventMgr();
    // The operator's message to the phones (app/push/).
    void OnPushControl();
    LRESULT OnFirmwareUpload(WPARAM key, LPARAM);
    LRESULT OnDvrConfig(WPARAM key, LPARAM);
    LRESULT OnIoControl(WPARAM key, LPARAM);
    LRESULT OnIoResult(WPARAM code, LPARAM);
    void IoControlWaitThread();
    // The device-information answer (server event 27), on the network
    // thread inside the server mutex: stores, and posts what is to be shown.
    static int HandleDeviceInfoAnswer(DeviceCtrlState& state, HWND wnd, const uint8_t* packet);
    void OnUpdateChoice(CCmdUI* ui);
    LRESULT OnSnapshotDone(WPARAM w, LPARAM l);
    LRESULT OnSliderMessage(WPARAM w, LPARAM l);
    LRESULT OnInternetResult(WPARAM w, LPARAM l);
    LRESULT OnStartNotices(WPARAM w, LPARAM l);
    LRESULT OnListenerState(WPARAM allListening, LPARAM status);
    LRESULT OnMapMarker(WPARAM w, LPARAM l);

    // Map side (app/map/): the pages, the markers, the pop-out window.
    std::u16string SelectedCarName;
    int MapReadyFlag = 0;
    int GeofenceShownFlag = 0;
    int GeofenceEditorOpen = 0;
    void SetupMapSide();
    LRESULT OnStartMapBrowser(WPARAM w, LPARAM l);
    static constexpr UINT kMsgStartMapBrowser = WM_APP + 2;
    void ReleaseMapSide();
    CExplorer1& MapBrowser() { return mapBrowser_; }
    CWebPage& MainMapPage() { return mainPage_; }
    CQuorvelInfoDlg* InfoDlg() { return infoDlg_.get(); }
    CWebPage GetActiveMapPage();
    void FollowCarOnMap(const std::vector<std::u16string>& list);
    bool OnBeforeNavigate2(const std::u16string& url);
    // The page texts both map windows handle alike (seeks, push answer).
    bool HandleMapPageText(const std::u16string& url, bool mainPage);
    void SeekFromMapPage(int64_t position, int mode, bool mainPage);
    void OnDocumentComplete(const std::u16string& url, bool ok);
    LRESULT OnRefreshMarkers(WPARAM w, LPARAM l);
    LRESULT OnMapReady(WPARAM w, LPARAM l);
    LRESULT OnCarSelected(WPARAM w, LPARAM l);
    LRESULT OnDeleteCar(WPARAM w, LPARAM l);
    void ShowDoubleScreen();
    void ShowSingleScreen();
    // Geofences (app/geofence/).
    void OnGeofenceEditor();
    void OnGeofenceMode();
    void LoadGeoFenceGroups(CWebPage page);
    // Clears the drawn fences; resetStates also takes every car back to
    // "inside" (the fences themselves changed), so that a car outside the
    // new fence counts as leaving it.
    void ClearGeoFences(CWebPage page, bool resetStates = true);
    void CheckGeofence(const std::vector<std::u16string>& list, int64_t reportTime);
    // The check of one online car's report (its own time), for every car
    // whatever the selection; the car list's changes call it.
    void CheckGeofenceOfReport(const uint8_t* record);
    LRESULT OnGeofenceShow(WPARAM key, LPARAM show);
    LRESULT OnGeofenceEditorClosed(WPARAM w, LPARAM l);
    void ShowGeofenceMode();
    void ReloadPopOutMapPage(int mapType);

    // The car list panel (null until OnInitDialog has created it, and after
    // the window closed).
    CCarInfoDlg* CarListPanel() { return carInfo_.get(); }
    fleet::CarRegistry* Registry() { return registry_.get(); }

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
    bool BindFailed(const char16_t* box);
    void InitialLayout();
    void SetupMenus();
    void SetMenuLanguageTexts();
    void NetworkStartThread();
    void InternetCheckThread();
    void ApplyReachability(bool reachable);
    void StartCertificateAndPush();
    // A start-up box: logged at once, shown once the server listens.
    void StartNotice(const std::u16string& text);
    void CreateToolTips();
    void ReplaceToolTipTexts();
    void PlaceTimelineTip();
    void CreateCarListPanel();
    void DestroyCarListPanel();
    // Playing (app/play/*.cpp).
    bool InitPlayer();
    void StopPlayThreads();
    void CreateDashboard();
    void PlaceDashboard(int cx, int cy, int vh);
    void ApplyChartRange(UINT id);
    void ApplyDashboardUnits();
    void WakePlayInfo();
    void SleepPlayInfo();
    // After a stop: the play views are cleared, and no more come until the next play.
    void ClearPlayInfo();
    void SwapButtons(int hideId, int showId);
    void ButtonsToPlay();
    void ButtonsToPause();
    void RunPendingAction();
    void SearchDisk(int action);
    bool MayOpenRawDisks() const;
    void OnAutoReplayTimer();
    void OnPlayDownloadedTimer();
    void OnSnapshotTimer();
    static constexpr UINT_PTR kTimerAutoReplay = 201, kTimerPlayDownloaded = 202, kTimerSnapshot = 203;
    // Network play (app/netplay/*.cpp).
    void StopNetPlayThreads();
    void OnNetPlayStartTimer();
    static constexpr UINT_PTR kTimerNetPlayStart = 204;
    // The watch of a live play's picture (kNoPictureBoundMs).
    static constexpr UINT_PTR kTimerNoPicture = 205;
    void WatchForPicture(bool on);
    void OnNoPictureTimer();
    bool pictureWatched_ = false;
    bool noPictureGivenUp_ = false; // the status line keeps saying why
    platform::WorkerThread prepareThread_;
    std::atomic<bool> prepareRun_{false};
    platform::Event prepareWake_{false, false};
    std::unique_ptr<qpplay::PlayInfoThreads> playInfo_;
    std::unique_ptr<CNoClientDlg> dashboard_;
    HWND nethisWindow_ = nullptr;  // the network history dialog, when open
    CRect snapshotRect_;
    int64_t snapshotStamp_ = 0;
    bool snapshotPending_ = false;

    void InitAdminCommands();
    void ReleaseAdminCommands();
    // Runs a network library call that may wait for its own threads on a
    // helper thread, handling sent messages meanwhile: those threads may be
    // inside a callback that is waiting for this window.
    void RunOffUiThread(const std::function<void()>& call, uint32_t timeoutMs);

    bool databaseConnected_ = false;
    std::atomic<int> internetState_{-1};
    mutable platform::CriticalSection mapMutex_;
    std::u16string mapAddress_;

    HICON icon_ = nullptr;
    CBrush blackBrush_;
    CBitmap frameTop_, frameBottom_, frameLeft_, frameRight_;
    CEnBitmap panelPicture_;
    CMenu mainMenu_, pictureMenu_;

    std::unique_ptr<admin::UserStore> userStores_[4];
    std::unique_ptr<admin::GisGroupTable> groupTable_;
    std::unique_ptr<fleet::CarRegistry> registry_;
    std::unique_ptr<CCarInfoDlg> carInfo_;
    std::shared_ptr<DeviceCtrlState> deviceCtrl_;
    bool ioDialogWaiting_ = false;
    bool eventThreadsStarted_ = false;
    admin::CMySocket presence_;
    bool winsockStarted_ = false;
    bool winsockTried_ = false;

    std::u16string carListIniPath_, groupIniPath_;
    char logFolderUtf8_[260] = {};

    // Controls bound from the template.
    CSkinStatic menuStrip_, toolbar_, playBar_;
    CSkinMenuText menuCaptions_[5];
    CWnd videoArea_;
    CExplorer1 mapBrowser_;
    CWebPage mainPage_;
    std::unique_ptr<CQuorvelInfoDlg> infoDlg_;
    std::unique_ptr<CDateTimePicker> exportDlg_;
    std::unique_ptr<CFindLocateDlg> findDlg_;
    std::unique_ptr<CDrawHisPathDlg> pathDlg_;
    std::unique_ptr<CNetPlayHisDlg> historyDlg_;
    std::u16string lastTrackKey_;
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

    platform::WorkerThread networkStartThread_;
    std::unique_ptr<qplisten::ServerListeners> listeners_; // server, made by the network start
    std::vector<std::u16string> startNotices_;             // user-interface thread
    platform::WorkerThread internetCheckThread_;
    platform::Event internetWake_{true, false};
    std::atomic<bool> internetRun_{false};
    std::atomic<bool> mapOffline_{false};
};
