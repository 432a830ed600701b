/*
 * Connects the main window to the controllers that do its work. The message map sends each
 * command, timer and posted message to a handler, and most handlers only forward to playback,
 * network play, map side, administration or start-up. The *Parts, PlayControls and PlayHooks
 * functions build the bundles of control addresses and callbacks that those controllers receive
 * while the window object is still being constructed. Control binding, start-up, key handling,
 * timers and the release of the libraries follow, and there the order of calls matters.
 */
#include "app/main_dlg.h"

#include <cstdio>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/export/date_time_picker.h"
#include "app/find/find_locate_dlg.h"
#include "app/path/draw_his_path_dlg.h"
#include "app/library_table.h"
// After the library table: the play-parameter record is the player's.
#include "app/events/car_list.h"
#include "app/netplay/net_play.h"
#include "app/netplay/net_play_his_dlg.h"
#include "app/play/no_client_dlg.h"
#include "app/play/play_info.h"
#include "app/push/phone_push.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "lang/language.h"
#include "linkproto/protocol.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace {

// All timers of the window arrive in the one OnTimer, so these ids must differ from each other and
// from those that playback and network play claim there.
constexpr UINT_PTR kTimerPushPurge = qpstart::NetworkStart::kTimerPushPurge, kTimerPlay = 1, kTimerOsd = 100;

// RunMode is read anew at each call and not stored in the window.
bool IsServer() { return RunMode == 0; }

}  // namespace

// ---- message map --------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CQuorvelPlayerDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_NCPAINT()
    ON_WM_SIZE()
    ON_WM_GETMINMAXINFO()
    ON_WM_CTLCOLOR()
    ON_WM_QUERYDRAGICON()
    ON_WM_NCHITTEST()
    ON_WM_NCLBUTTONDOWN()
    ON_WM_NCMOUSEMOVE()
    ON_WM_SETCURSOR()
    ON_WM_TIMER()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
    ON_WM_INITMENUPOPUP()
    ON_BN_CLICKED(IDC_BTN_PANEL, OnPanelButton)
    ON_CONTROL_RANGE(STN_CLICKED, IDC_MENU_FILE, IDC_MENU_HELP, OnMenuCaption)
    ON_COMMAND_RANGE(ID_CMD_SINGLE_SCREEN, ID_CMD_DOUBLE_SCREEN, OnLayoutCommand)
    ON_COMMAND_RANGE(ID_CMD_G2, ID_CMD_SPEED300, OnRangeCommand)
    ON_COMMAND_RANGE(ID_CMD_KMH, ID_CMD_FAHRENHEIT, OnUnitCommand)
    ON_COMMAND_RANGE(ID_CMD_PRESSURE0, ID_CMD_PRESSURE1, OnPressureCommand)
    ON_COMMAND_RANGE(ID_CMD_MAP_ONLINE, ID_CMD_MAP_LOCAL, OnMapTypeCommand)
    ON_COMMAND(ID_CMD_USER_ACCOUNT, OnUserAccount)
    ON_COMMAND(ID_CMD_NETCONFIG, OnNetConfig)
    ON_COMMAND(ID_CMD_OTHER, OnOtherSetting)
    ON_COMMAND(ID_CMD_EVENTCONFIG, OnEventSetting)
    ON_COMMAND(ID_CMD_ABOUT, OnAbout)
    ON_COMMAND(ID_CMD_LOG_MGR, OnLogMgr)
    ON_COMMAND(ID_CMD_EVENT_MGR, OnEventMgr)
    ON_COMMAND(ID_CMD_PUSH_CONTROL, OnPushControl)
    ON_COMMAND(ID_CMD_GEOFENCE, OnGeofenceEditor)
    ON_COMMAND(ID_CMD_GEOFENCE_MODE, OnGeofenceMode)
    ON_MESSAGE(WM_QP_GEOFENCE_SHOW, OnGeofenceShow)
    ON_MESSAGE(WM_QP_GEOFENCE_EDITOR_CLOSED, OnGeofenceEditorClosed)
    ON_MESSAGE(WM_QP_FIRMWARE_UPLOAD, OnFirmwareUpload)
    ON_MESSAGE(WM_QP_DVR_CONFIG, OnDvrConfig)
    ON_MESSAGE(WM_QP_IO_CONTROL, OnIoControl)
    ON_MESSAGE(WM_APP + 50, OnIoResult)
    ON_UPDATE_COMMAND_UI(ID_CMD_SINGLE_SCREEN, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_DOUBLE_SCREEN, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_G2, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_G4, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_G6, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_G8, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_SPEED50, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_SPEED100, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_SPEED150, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_SPEED200, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_SPEED300, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_TEMP50, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_TEMP100, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_KMH, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_MPH, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_CELSIUS, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_FAHRENHEIT, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_PRESSURE0, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_PRESSURE1, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_MAP_ONLINE, OnUpdateChoice)
    ON_UPDATE_COMMAND_UI(ID_CMD_MAP_LOCAL, OnUpdateChoice)
    ON_MESSAGE(WM_QP_SNAPSHOT_DONE, OnSnapshotDone)
    ON_MESSAGE(WM_QP_SLIDER_DRAG, OnSliderDrag)
    ON_MESSAGE(WM_QP_SLIDER_MOVE, OnSliderMessage)
    ON_MESSAGE(qpmap::WM_QP_INTERNET_RESULT, OnInternetResult)
    ON_MESSAGE(qpstart::WM_QP_START_NOTICES, OnStartNotices)
    ON_MESSAGE(qpstart::WM_QP_LISTENER_STATE, OnListenerState)
    ON_MESSAGE(qpstart::WM_QP_DATABASE_STATE, OnDatabaseState)
    ON_MESSAGE(WM_QP_MAP_MARKER, OnMapMarker)
    // Playing (app/play/).
    ON_WM_NCLBUTTONDBLCLK()
    ON_WM_NCRBUTTONUP()
    ON_BN_CLICKED(IDC_BTN_OPEN_FILE, OnOpenFile)
    ON_COMMAND(ID_CMD_OPENFILE, OnOpenFile)
    ON_BN_CLICKED(IDC_BTN_SEARCH_HDD, OnSearchHdd)
    ON_COMMAND(ID_CMD_SEARCH_HDD, OnSearchHdd)
    ON_BN_CLICKED(IDC_BTN_SEARCH_SD, OnSearchSd)
    ON_COMMAND(ID_CMD_SEARCH_SD, OnSearchSd)
    ON_BN_CLICKED(IDC_BTN_STOP, OnStop)
    ON_BN_CLICKED(IDC_BTN_CLOSE, OnCloseSource)
    ON_COMMAND(ID_CMD_CLOSE, OnCloseSource)
    ON_BN_CLICKED(IDC_BTN_PLAY, OnPlay)
    ON_BN_CLICKED(IDC_BTN_PAUSE, OnPause)
    ON_BN_CLICKED(IDC_BTN_STEP_BACK, OnStepBackward)
    ON_BN_CLICKED(IDC_BTN_STEP_FORWARD, OnStepForward)
    ON_BN_CLICKED(IDC_BTN_FAST_BACK, OnFastBackward)
    ON_BN_CLICKED(IDC_BTN_FAST_FORWARD, OnFastForward)
    ON_BN_CLICKED(IDC_BTN_SOUND_ON, OnSoundOn)
    ON_BN_CLICKED(IDC_BTN_SOUND_OFF, OnSoundOff)
    ON_BN_CLICKED(IDC_BTN_AUDIO_CH2, OnAudioChannel2)
    ON_BN_CLICKED(IDC_BTN_AUDIO_CH1, OnAudioChannel1)
    ON_BN_CLICKED(IDC_BTN_SPLIT, OnSplitScreen)
    ON_BN_CLICKED(IDC_BTN_FIND, OnLocate)
    ON_BN_CLICKED(IDC_BTN_EXPORT, OnExportButton)
    ON_COMMAND(ID_CMD_FINDLOCATE, OnFindLocate)
    ON_COMMAND(ID_CMD_DRAW_HIS_PATH, OnDrawHisPath)
    ON_BN_CLICKED(IDC_BTN_CAPTURE, OnSnapshotAll)
    ON_COMMAND(ID_CMD_PIC_ALL, OnSnapshotAll)
    ON_COMMAND(ID_CMD_PIC_CURRENT, OnSnapshotChannel)
    ON_COMMAND(ID_CMD_PIC_SCREEN, OnSnapshotScreen)
    ON_BN_CLICKED(IDC_BTN_RECORD_START, OnRecordStart)
    ON_COMMAND(ID_CMD_SCREEN_RECORD, OnRecordStart)
    ON_BN_CLICKED(IDC_BTN_RECORD_STOP, OnRecordStop)
    ON_MESSAGE(WM_QP_PLAYER_STATUS, OnPlayerStatusMsg)
    ON_MESSAGE(WM_QP_PLAYER_DISK_SCAN, OnPlayerDiskScanMsg)
    ON_MESSAGE(WM_QP_PLAYER_LINK_EVENT, OnPlayerLinkEventMsg)
    ON_MESSAGE(WM_QP_PLAY_INFO, OnPlayInfoMsg)
    ON_MESSAGE(WM_QP_PLAY_PROGRESS, OnPlayProgressMsg)
    ON_MESSAGE(WM_QP_SEEK_POSITION, OnSeekPosition)
    ON_MESSAGE(WM_QP_PLAY_DOWNLOADED, OnPlayDownloaded)
    ON_MESSAGE(WM_QP_SLIDER_RELEASE, OnSliderRelease)
    ON_MESSAGE(WM_QP_SLIDER_POSTEXT, OnSliderHover)
    ON_MESSAGE(WM_QP_SLIDER_MOVED, OnSliderHover)
    ON_MESSAGE(WM_QP_VOLUME, OnVolume)
    ON_NOTIFY(PPTTN_DISPLAY, IDC_TIMELINE, OnToolTipDisplay)
    ON_MESSAGE(WM_QP_NET_LIVE_PLAY, OnNetPlayRequest)
    ON_MESSAGE(WM_QP_NET_RECORD_PLAY, OnNetPlayRequest)
    ON_MESSAGE(WM_QP_PREPARE_FAILED, OnPrepareFailed)
    ON_MESSAGE(WM_QP_OPEN_LIVE_PLAY, OnOpenLivePlay)
    ON_MESSAGE(WM_QP_TALKBACK_EVENT, OnTalkbackEventMsg)
    ON_MESSAGE(WM_QP_OPEN_HISTORY_PLAY, OnOpenHistoryPlay)
    ON_MESSAGE(WM_QP_NETHIS_CLOSED, OnHistoryDialogClosed)
    ON_MESSAGE(WM_QP_MAP_READY, OnMapReady)
    ON_MESSAGE(qpmap::WM_QP_START_MAP_BROWSER, OnStartMapBrowser)
    ON_MESSAGE(WM_QP_REFRESH_MARKERS, OnRefreshMarkers)
    ON_MESSAGE(WM_QP_CAR_SELECTED, OnCarSelected)
    ON_MESSAGE(WM_QP_DELETE_CAR, OnDeleteCar)
END_MESSAGE_MAP()

// ---- construction -------------------------------------------------------------------

CQuorvelPlayerDlg::CQuorvelPlayerDlg(CWnd* parent, fleet::FleetModel* fleet)
    : CDialog(kMainDialogTemplate, parent),
      ownFleet_(fleet ? nullptr : std::make_unique<fleet::FleetModel>()),
      fleet_(fleet ? fleet : ownFleet_.get()) {
    // Icon, brush and the frame pictures.
    icon_ = ::LoadIcon(1001);
    blackBrush_.CreateSolidBrush(0x000000);
    // Two pictures serve four sides: 1060 is loaded for top and bottom, 1061 for left and right,
    // each into a bitmap object of its own.
    frameTop_.LoadBitmap(1060);
    frameBottom_.LoadBitmap(1060);
    frameLeft_.LoadBitmap(1061);
    frameRight_.LoadBitmap(1061);
    panelPicture_.LoadBitmap(1059);
    // The button only borrows the picture; both are members of this window, so the pointer stays
    // good as long as the button does.
    panelButton_.picture = &panelPicture_;
    // The button objects must exist before the dialog is initialised, because DoDataExchange walks
    // this map to bind them to their controls. Each sits behind a unique_ptr, so its address stays
    // the same however the map grows.
    for (const auto& b : PictureButtons()) {
        auto button = std::make_unique<CSkinButton>();
        // The play bar's pictures are keyed on grey, the toolbar's on black.
        button->m_crKey = b.playBar ? 0x9A9A9A : 0x000000;
        if (b.bitmap) button->m_bmStrip.LoadBitmap(b.bitmap);
        pictureButtons_[b.id] = std::move(button);
    }
    // The stores, the database, the fleet's hook-up and the logs.
    startUp_.Prepare();
}

// Runs from the initialiser of playback_, the first of the controllers, when the controls declared
// further down are not constructed yet. Taking their addresses is fine at that point, but nothing
// here may read or call them. The same holds for the other bundle functions: whatever is declared
// later may only be pointed to or captured for later use.
qpplay::PlaybackControls CQuorvelPlayerDlg::PlayControls() {
    qpplay::PlaybackControls c;
    c.window = this;
    c.videoArea = &videoArea_;
    c.playBar = &playBar_;
    c.statusText = &statusText_;
    // The playback's info text appears in the map caption's control.
    c.infoText = &mapCaption_;
    c.voltageText = &voltageText_;
    c.plateText = &plateText_;
    c.timeText = &timeText_;
    c.timeline = &timeline_;
    c.pictureMenu = &pictureMenu_;
    // A callback and not a pointer, because the constructor's body fills the button map only after
    // playback_ has been built.
    c.button = [this](int id) { return PictureButton(id); };
    return c;
}

// Network play is constructed after playback and is given a reference to it, so the way back from
// playback to network play has to go through callbacks that look at netplay_ when they are called.
qpplay::PlaybackHooks CQuorvelPlayerDlg::PlayHooks() {
    qpplay::PlaybackHooks h;
    h.historyWindow = [this] { return netplay_.HistoryWindow(); };
    h.historyLinkEvent = [this](const qpplay::LinkEvent& e) { netplay_.PassHistoryLinkEvent(e); };
    // CarListInMainWindow is a reference to a field of map_, bound later than playback_; it may be
    // read only when the hook runs.
    h.carListInMainWindow = [this] { return CarListInMainWindow == 1; };
    h.carListPanel = [this] { return CarListPanel(); };
    return h;
}

// The car list panel, the buttons and the closing flag are all fetched at the time of use, since
// none of them is ready when netplay_ is constructed.
qpnetplay::NetPlayWindow CQuorvelPlayerDlg::NetPlayParts() {
    qpnetplay::NetPlayWindow w;
    w.window = this;
    w.carListPanel = [this] { return CarListPanel(); };
    w.button = [this](int id) { return PictureButton(id); };
    // Reads the flag on each call. A value copied here would be taken before shutDown_ has its
    // initial false and would not follow later changes.
    w.closing = [this] { return shutDown_; };
    return w;
}

// start_ is declared just before startUp_, so the database questions are callbacks into an object
// that does not exist yet when this bundle is built.
qpstart::StartWindow CQuorvelPlayerDlg::StartParts() {
    qpstart::StartWindow w;
    w.window = this;
    w.statusText = &statusText_;
    w.carListPanel = [this] { return CarListPanel(); };
    w.databaseConnected = [this] { return DatabaseConnected(); };
    w.databaseNote = [this] { return startUp_.DatabaseNote(); };
    w.closing = [this] { return shutDown_; };
    return w;
}

// Built for the last member of the class, so the controllers whose addresses go in here are
// already constructed. Keep startUp_ last when adding members that it is given.
qpstart::StartUpWindow CQuorvelPlayerDlg::StartUpParts() {
    qpstart::StartUpWindow w;
    w.window = this;
    w.icon = &icon_;
    w.mainMenu = &mainMenu_;
    w.statusText = &statusText_;
    w.volume = &volume_;
    // Copied by value, which works only because fleet_ is declared, and so set, before startUp_.
    // In turn fleet_ must follow ownFleet_, whose pointer it takes when the caller passed no
    // fleet.
    w.fleet = fleet_;
    // For the panel and the group table the address of the owning unique_ptr is passed, not the
    // object: both are still null now, and a plain pointer taken here would stay null.
    w.carListPanel = &carInfo_;
    w.groupTable = &groupTable_;
    // The address of the flag itself; the other controllers get a closing callback that returns
    // its value.
    w.closing = &shutDown_;
    w.playback = &playback_;
    w.netPlay = &netplay_;
    w.admin = &admin_;
    w.networkStart = &start_;
    w.createToolTips = [this] { CreateToolTips(); };
    w.setupMenus = [this] { SetupMenus(); };
    w.initialLayout = [this] { InitialLayout(); };
    w.startMapSide = [this] {
        SetupMapSide();
        CheckInternetAndLoadMap();
    };
    w.startInternetCheck = [this] { map_.StartInternetCheck(); };
    w.stopInternetCheck = [this] { map_.StopInternetCheck(); };
    w.stopIndexWorkers = [this] { StopIndexWorkers(); };
    // Killing a timer that is not running has no effect, so this may be called whether or not the
    // two were ever started.
    w.stopWindowTimers = [this] {
        KillTimer(kTimerOsd);
        KillTimer(kTimerPlay);
    };
    w.releaseWindowParts = [this] {
        blackBrush_.DeleteObject();
        ReleaseMapSide();
    };
    w.checkGeofence = [this](const fleet::CarStatus& car) { CheckGeofence(car); };
    return w;
}

// map_ is constructed before the group table, the fleet pointer and the start-up, which is why
// even the fleet is handed over as a callback here, unlike in StartUpParts.
qpmap::MapSideWindow CQuorvelPlayerDlg::MapSideParts() {
    qpmap::MapSideWindow w;
    w.window = this;
    w.geofenceIndicator = &geofenceText_;
    w.carListPanel = [this] { return CarListPanel(); };
    w.groupTable = [this] { return groupTable_.get(); };
    // The written return type matters: without it the lambda would return a FleetModel by value
    // and not a reference to the shared one.
    w.fleet = [this]() -> fleet::FleetModel& { return *fleet_; };
    w.databaseConnected = [this] { return DatabaseConnected(); };
    w.closing = [this] { return shutDown_; };
    // With true a collapsed car list is opened before the layout; with false it stays as it is, so
    // a list the user collapsed remains collapsed. The size is the one stored by the last OnSize,
    // so the window is laid out again without being resized.
    w.layout = [this](bool expandCarList) {
        if (expandCarList) carListCollapsed = false;
        LayoutControls(clientWidth, clientHeight);
    };
    w.menuTexts = [this] { SetMenuLanguageTexts(); };
    return w;
}

// admin_ is also constructed before the group table and the start-up, so it asks for them through
// callbacks and has to expect a null group table.
qpadmin::AdminWindow CQuorvelPlayerDlg::AdminParts() {
    qpadmin::AdminWindow w;
    w.window = this;
    w.databaseConnected = [this] { return DatabaseConnected(); };
    w.userStores = [this] { return startUp_.UserStores(); };
    w.groupTable = [this] { return groupTable_.get(); };
    w.refreshLanguage = [this] { RefreshLanguage(); };
    w.carListPanel = [this] { return CarListPanel(); };
    return w;
}

// Defined here and not in the header, where the dialogs held by unique_ptr are only
// forward-declared; deleting them needs their full types. Members go in reverse order of
// declaration, so startUp_ is destroyed before the controllers it points to, and playback_ after
// them.
CQuorvelPlayerDlg::~CQuorvelPlayerDlg() = default;

// Called from CDialog::OnInitDialog; it attaches the C++ control objects to the windows made from
// the template. Until then the objects have no window handle.
void CQuorvelPlayerDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_MENU_STRIP, menuStrip_);
    DDX_Control(dx, IDC_TOOLBAR, toolbar_);
    DDX_Control(dx, IDC_PLAY_BAR, playBar_);
    // Relies on the five caption ids being consecutive from IDC_MENU_FILE: i = 0 binds that one, i
    // = 4 binds IDC_MENU_FILE + 4. The message map's range for OnMenuCaption depends on the same
    // numbering.
    for (int i = 0; i < 5; ++i) DDX_Control(dx, IDC_MENU_FILE + i, menuCaptions_[i]);
    DDX_Control(dx, IDC_VIDEO_AREA, videoArea_);
    DDX_Control(dx, IDC_MAP_CAPTION, mapCaption_);
    // The browser control belongs to the map side but sits in this dialog's template, so it is
    // bound here with the rest.
    DDX_Control(dx, IDC_MAP_BROWSER, map_.Browser());
    DDX_Control(dx, IDC_BTN_PANEL, panelButton_);
    for (auto& [id, button] : pictureButtons_) DDX_Control(dx, id, *button);
    DDX_Control(dx, IDC_STATUS_TEXT, statusText_);
    DDX_Control(dx, IDC_VOLTAGE_TEXT, voltageText_);
    DDX_Control(dx, IDC_PLATE_TEXT, plateText_);
    DDX_Control(dx, IDC_TIME_TEXT, timeText_);
    DDX_Control(dx, IDC_GEOFENCE_TEXT, geofenceText_);
    DDX_Control(dx, IDC_TIMELINE, timeline_);
    DDX_Control(dx, IDC_VOLUME, volume_);
}

BOOL CQuorvelPlayerDlg::OnInitDialog() {
    // Has to come first: it binds the controls through DoDataExchange, and the start-up works with
    // those controls.
    CDialog::OnInitDialog();
    return startUp_.InitDialog();
}

BOOL CQuorvelPlayerDlg::PreTranslateMessage(MSG* msg) {
    // Enter and Esc do not end the main window: it closes only through
    // WM_CLOSE, which stops everything in order.
    if (tooltip_.GetSafeHwnd()) tooltip_.FeedMessage(msg);
    // A key that playback takes ends here and is not dispatched to the focused control or used for
    // dialog navigation. The tooltip has been fed before this, so it sees such keys too. Only
    // WM_KEYDOWN is offered; key releases go on as usual.
    if (msg->message == WM_KEYDOWN && playback_.HandlePlayKey(static_cast<UINT>(msg->wParam))) return TRUE;
    // The result is not used: the talk button's handling looks at the message, which then
    // continues to the dialog.
    netplay_.HandleTalkButton(msg);
    return CDialog::PreTranslateMessage(msg);
}

// ---- shut-down ----------------------------------------------------------------------

void CQuorvelPlayerDlg::OnDisplayLost() {
    // Goes to stderr, as no window can show a message any more.
    std::fprintf(stderr, "QuorvelPlayer: the connection to the display was lost; the program closes.\n");
    startUp_.DisplayLost();
}

void CQuorvelPlayerDlg::OnDestroy() {
    // The window's own destruction is handled first and the libraries are released after it. On a
    // normal close OnClose has already run startUp_.Close(), so the release comes at the end of
    // the sequence.
    CDialog::OnDestroy();
    ReleaseLibraries();
}

// ---- timers and user messages -------------------------------------------------------

void CQuorvelPlayerDlg::OnTimer(UINT_PTR id) {
    // Only the server run mode purges. There is no return here, so the id is still offered to the
    // handlers below.
    if (id == kTimerPushPurge && IsServer()) qppush::PurgeInactiveTokensLater();
    // A handler that returns true has claimed the id and ends the search. Playback is asked first,
    // then network play; id 100 reaches the OSD branch only when both decline it.
    if (playback_.OnTimer(id)) return;
    if (netplay_.OnTimer(id)) return;
    if (id == kTimerOsd) {
        // The value of osdOn is read when the timer fires, so the latest choice counts, not the
        // one at the time the timer was set. With the player library not bound the call is
        // skipped.
        if (LibraryEntryTable::zDisplayOsd) LibraryEntryTable::zDisplayOsd(osdOn);
        // Makes the timer a one-shot: it is stopped after its first tick, even when the call above
        // was skipped, so there is no retry.
        KillTimer(kTimerOsd);
    }
}

// Bound to WM_QP_SLIDER_MOVE, while WM_QP_SLIDER_POSTEXT and WM_QP_SLIDER_MOVED go straight to
// OnSliderHover; all three end in the same playback handler.
LRESULT CQuorvelPlayerDlg::OnSliderMessage(WPARAM w, LPARAM l) {
    // The timeline's drag moves; the presence socket's notification on this
    // number (wparam 2) is not the timeline's id and changes nothing.
    return OnSliderHover(w, l);
}
