// The main window's painted frame, title bar, hit testing, layout and menus.
#include "app/main_dlg.h"

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/event_type_texts.h"
#include "app/library_table.h"
// After the library table: the play-parameter record is the player's.
#include "app/events/car_list.h"
#include "appcore/user_messages.h"
#include "lang/language.h"

using lang::LangText;
using lang::LanguageKey;

namespace {

// Grey has equal red, green and blue, so the byte order of COLORREF makes no difference to these
// three values. It does for the map caption colour further down.
constexpr COLORREF kClientBackground = 0x242424;
constexpr COLORREF kCaptionStrip = 0x555555;
constexpr COLORREF kWhite = 0xFFFFFF;
// This is the timer's id, not its length. OnNcMouseMove passes the delay separately.
constexpr UINT_PTR kTimerOsd = 100;

// Replaces an item's text while keeping its greyed, disabled and checked state. ModifyMenu
// rewrites the whole item, so anything not passed back in is lost. SetupMenus depends on this: it
// greys two entries first and sets their texts afterwards. A null menu or an item that is not
// there leaves everything unchanged.
void SetItemText(CMenu* menu, UINT item, UINT byFlag, const std::u16string& text) {
    if (!menu) return;
    UINT state = menu->GetMenuState(item, byFlag);
    // GetMenuState answers 0xFFFFFFFF, that is -1, when the item does not exist.
    if (state == 0xFFFFFFFF) return;
    UINT_PTR id = item;
    if (byFlag == MF_BYPOSITION) {
        // An item that opens a popup has no command id. Its submenu handle takes that place and
        // must be handed back with MF_POPUP, or the item would stop opening its popup.
        if (CMenu* sub = menu->GetSubMenu(static_cast<int>(item)))
            return (void)menu->ModifyMenu(item, MF_BYPOSITION | MF_STRING | MF_POPUP,
                                          reinterpret_cast<UINT_PTR>(sub->m_hMenu), text.c_str());
        // By position, item is an index and not a command. The real id is looked up so that the
        // renamed entry still sends the same command.
        id = menu->GetMenuItemID(static_cast<int>(item));
    }
    menu->ModifyMenu(item, byFlag | MF_STRING | (state & (MF_GRAYED | MF_DISABLED | MF_CHECKED)), id,
                     text.c_str());
}

// One range entry with its text in both unit systems. The command id is the same for either unit,
// so a choice stored as an id survives a change of unit and only the wording differs.
struct RangeLabel {
    UINT id;
    const char16_t* metric;
    const char16_t* imperial;
};
constexpr RangeLabel kSpeedLabels[] = {
    {ID_CMD_SPEED50, u"0~ 50 km/hr", u"0~ 40 mile/hr"},
    {ID_CMD_SPEED100, u"0~100 km/hr", u"0~70 mile/hr"},
    {ID_CMD_SPEED150, u"0~150 km/hr", u"0~100 mile/hr"},
    {ID_CMD_SPEED200, u"0~200 km/hr", u"0~120 mile/hr"},
    {ID_CMD_SPEED300, u"0~300 km/hr", u"0~150 mile/hr"},
};
constexpr RangeLabel kTempLabels[] = {
    {ID_CMD_TEMP50, u"-50~ +50\u2103", u"-60~ +120\u2109"},
    {ID_CMD_TEMP100, u"-50~+100\u2103", u"-60~+212\u2109"},
};

// Ties a command id to the key of its translated text. SetMenuLanguageTexts walks tables of these,
// so a new translated command entry needs just a row here.
struct EntryText {
    UINT id;
    LanguageKey key;
};
constexpr EntryText kEntryTexts[] = {
    {ID_CMD_OPENFILE, LanguageKey::ID_MENU_OPENFILE},
    {ID_CMD_SEARCH_HDD, LanguageKey::ID_MENU_SEARCH_HDD},
    {ID_CMD_SEARCH_SD, LanguageKey::ID_MENU_SEARCH_SD},
    {ID_CMD_CLOSE, LanguageKey::ID_MENU_CLOSE},
    {ID_CMD_SINGLE_SCREEN, LanguageKey::ID_MENU_SIGDISP},
    {ID_CMD_DOUBLE_SCREEN, LanguageKey::ID_MENU_DBLDISP},
    {ID_CMD_FINDLOCATE, LanguageKey::ID_MENU_FINDLOCATE},
    {ID_CMD_DRAW_HIS_PATH, LanguageKey::ID_MENU_DRAW_HIS_PATH},
    {ID_CMD_SCREEN_RECORD, LanguageKey::ID_MENU_SCREEN_RECORD},
    {ID_CMD_LOG_MGR, LanguageKey::ID_MENU_LOG_MGR},
    {ID_CMD_EVENT_MGR, LanguageKey::ID_MENU_EVENT_MGR},
    {ID_CMD_NETCONFIG, LanguageKey::ID_MENU_NETCONFIG},
    {ID_CMD_USER_ACCOUNT, LanguageKey::ID_MENU_USER_ACCOUNT},
    {ID_CMD_EVENTCONFIG, LanguageKey::ID_MENU_EVENTCONFIG},
    {ID_CMD_GEOFENCE, LanguageKey::ID_MENU_GEOFENCE},
    {ID_CMD_OTHER, LanguageKey::ID_MENU_OTHER},
    {ID_CMD_ABOUT, LanguageKey::ID_MENU_ABOUT},
};
// Kept apart from kEntryTexts because these ids live in pictureMenu_, and SetItemText looks an id
// up in the one menu it is given.
constexpr EntryText kPictureTexts[] = {
    {ID_CMD_PIC_CURRENT, LanguageKey::ID_PIC_SAVECURRENT},
    {ID_CMD_PIC_ALL, LanguageKey::ID_PIC_SAVEALL},
    {ID_CMD_PIC_SCREEN, LanguageKey::ID_PIC_SAVESCREEN},
};
// The order matters: the index is shared with menuCaptions_ and with the submenu positions of
// mainMenu_. OpenMenuPopup takes the popup and the caption to hang it under from the same number.
constexpr LanguageKey kCaptionKeys[5] = {LanguageKey::ID_MENU_FILE, LanguageKey::ID_MENU_WINDOW,
                                         LanguageKey::ID_MENU_CONTROL, LanguageKey::ID_MENU_SETTING,
                                         LanguageKey::ID_MENU_HELP};

// Names the present state for the play bar. The menu entry in SetMenuLanguageTexts picks the
// opposite key from the same flag: while Geofence is set, this gives the ON text and the menu
// shows the OFF one.
std::u16string GeofenceStateText() {
    return LangText(g_AppConfig.Geofence ? LanguageKey::ID_MENU_GEOFENCE_MODE_ON
                                         : LanguageKey::ID_MENU_GEOFENCE_MODE_OFF);
}

constexpr COLORREF kStatusBack = 0x222222;
// COLORREF is laid out as 0x00BBGGRR, so this is blue 255, green 216, red 0: a light blue, not the
// gold it would be in RGB order.
constexpr COLORREF kMapCaptionBack = 0xFFD800;
// The timeline's tip gets its text when it shows (the time under the
// cursor); with nothing to name it stays empty and no tip shows.
constexpr char16_t kTimelineTipPlaceholder[] = u"";

// Moves a child looked up by id under the given parent, in that parent's client coordinates. An id
// that is not a direct child of the parent is skipped silently, so the play bar controls must have
// been moved into playBar_ by InitialLayout before LayoutControls can place them.
void Place(CWnd* parent, int id, int x, int y, int w, int h) {
    if (!parent) return;
    if (CWnd* c = parent->GetDlgItem(id)) c->MoveWindow(x, y, w, h, TRUE);
}

}  // namespace

// ---- painted controls ------------------------------------------------------------

BEGIN_MESSAGE_MAP(CPanelButton, CButton)
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CPanelButton::OnPaint() {
    // Constructed even when there is no picture to draw: CPaintDC validates the update region, and
    // without that Windows would keep sending WM_PAINT.
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    if (picture && picture->GetSafeHandle() && !r.IsRectEmpty()) DrawBitmapStretched(r, *picture, &dc);
}

// The table of picture buttons: control id, picture number, tip key and a flag. The flag is false
// for the buttons InitialLayout puts in the toolbar and true for those it puts in the play bar.
// The list is built on the first call and shared afterwards, so the returned reference stays
// valid.
const std::vector<PictureButtonSpec>& CQuorvelPlayerDlg::PictureButtons() {
    using K = LanguageKey;
    auto k = [](K key) { return static_cast<int>(key); };
    static const std::vector<PictureButtonSpec> kButtons = {
        {IDC_BTN_OPEN_FILE, 1065, k(K::ID_MENU_OPENFILE), false},
        {IDC_BTN_SEARCH_HDD, 1066, k(K::ID_MENU_SEARCH_HDD), false},
        {IDC_BTN_SEARCH_SD, 1067, k(K::ID_MENU_SEARCH_SD), false},
        {IDC_BTN_CLOSE, 1068, k(K::ID_MENU_CLOSE), false},
        {IDC_BTN_FIND, 1069, k(K::ID_MENU_FINDLOCATE), false},
        {IDC_BTN_RECORD_START, 1070, k(K::ID_MENU_SCREEN_RECORD), false},
        {IDC_BTN_RECORD_STOP, 1071, k(K::IDS_STRING216), false},
        {IDC_BTN_TALK_ON, 1072, k(K::IDS_STRING217), false},
        {IDC_BTN_TALK_OFF, 1073, k(K::IDS_STRING218), false},
        {IDC_BTN_PLAY, 1074, k(K::IDS_STRING219), true},
        {IDC_BTN_PAUSE, 1075, k(K::IDS_STRING220), true},
        {IDC_BTN_STEP_BACK, 1076, k(K::IDS_STRING221), true},
        {IDC_BTN_STEP_FORWARD, 1077, k(K::IDS_STRING222), true},
        {IDC_BTN_FAST_BACK, 1078, k(K::IDS_STRING223), true},
        {IDC_BTN_FAST_FORWARD, 1079, k(K::IDS_STRING224), true},
        {IDC_BTN_STOP, 1080, k(K::IDS_STRING225), true},
        {IDC_BTN_EXPORT, 1081, k(K::IDS_STRING226), true},
        {IDC_BTN_CAPTURE, 0, k(K::IDS_STRING227), true},
        {IDC_BTN_SPLIT, 1083, k(K::IDS_STRING273), true},
        {IDC_BTN_AUDIO_CH2, 1122, k(K::IDS_STRING1000), true},
        {IDC_BTN_AUDIO_CH1, 1123, k(K::IDS_STRING1001), true},
        {IDC_BTN_SOUND_OFF, 1084, k(K::IDS_STRING228), true},
        {IDC_BTN_SOUND_ON, 1085, k(K::IDS_STRING229), true},
    };
    return kButtons;
}

// Uses find rather than operator[], so asking for an unknown id gives null and does not add an
// empty entry to the map.
CSkinButton* CQuorvelPlayerDlg::PictureButton(int id) {
    auto it = pictureButtons_.find(id);
    return it == pictureButtons_.end() ? nullptr : it->second.get();
}

// Needs the picture buttons to be in pictureButtons_ already: operator[] would quietly insert an
// empty pointer for an id that is not there. A negative tip key means the button gets no tip.
void CQuorvelPlayerDlg::CreateToolTips() {
    tooltip_.Create(this);
    for (const auto& b : PictureButtons())
        if (b.tipKey >= 0) tooltip_.AddWindowTip(pictureButtons_[b.id].get(), LangText(static_cast<LanguageKey>(b.tipKey)));
    tooltip_.AddWindowTip(&volume_, LangText(LanguageKey::IDS_STRING230));
    // The timeline's tip is the play position, filled in when it shows.
    tooltip_.AddWindowTip(&timeline_, kTimelineTipPlaceholder);
    PlaceTimelineTip();
}

// Swaps the texts of the tips made by CreateToolTips after a language change. The timeline is left
// out because its placeholder does not depend on the language.
void CQuorvelPlayerDlg::ReplaceToolTipTexts() {
    for (const auto& b : PictureButtons())
        if (b.tipKey >= 0)
            tooltip_.ReplaceWindowTip(pictureButtons_[b.id].get(), LangText(static_cast<LanguageKey>(b.tipKey)));
    tooltip_.ReplaceWindowTip(&volume_, LangText(LanguageKey::IDS_STRING230));
}

// Registers the timeline's present rectangle as a tip area of the dialog. The rectangle goes
// through screen coordinates because the timeline is a child of playBar_, while the tip area
// belongs to this window. It does nothing until both windows exist, so LayoutControls may call it
// before the tips are created.
void CQuorvelPlayerDlg::PlaceTimelineTip() {
    if (!tooltip_.GetSafeHwnd() || !timeline_.GetSafeHwnd()) return;
    CRect r;
    timeline_.GetWindowRect(&r);
    ScreenToClient(&r);
    // The area does not follow the control when it moves, so the old one is dropped before a new
    // one is added under the same id.
    tooltip_.DropRectTip(this, IDC_TIMELINE);
    tooltip_.PutRectTip(this, r, kTimelineTipPlaceholder, IDC_TIMELINE);
}

// ---- menus --------------------------------------------------------------------------

void CQuorvelPlayerDlg::SetupMenus() {
    mainMenu_.LoadMenu(kMainMenu);
    pictureMenu_.LoadMenu(kPictureMenu);
    // Event menu items greyed on a client.
    if (RunMode != 0) {
        // Greying comes before the texts are set below. SetItemText carries the state over, so the
        // entries stay grey.
        mainMenu_.EnableMenuItem(ID_CMD_EVENTCONFIG, MF_BYCOMMAND | MF_GRAYED);
        mainMenu_.EnableMenuItem(ID_CMD_EVENT_MGR, MF_BYCOMMAND | MF_GRAYED);
    }
    // Menu choices.
    layoutChoice = ID_CMD_SINGLE_SCREEN;
    // Each choice holds the command id of the ticked entry in its group, which OnUpdateChoice
    // compares with the entry being shown. The speed and temperature unit choices are not set
    // here; ApplyUnitLabels derives them from the configuration.
    gRangeChoice = ID_CMD_G2;
    speedRangeChoice = ID_CMD_SPEED150;
    tempRangeChoice = ID_CMD_TEMP100;
    // A stored value of 1 picks the second option; any other value falls back to ID_CMD_PRESSURE0.
    // The map type below works the same way, with online as the fallback.
    pressureUnitChoice = g_AppConfig.PressureUnit == 1 ? ID_CMD_PRESSURE1 : ID_CMD_PRESSURE0;
    map_.mapTypeChoice = g_AppConfig.MapType == 1 ? ID_CMD_MAP_LOCAL : ID_CMD_MAP_ONLINE;
    // Unit labels.
    ApplyUnitLabels();
    // Menu texts in the language.
    SetMenuLanguageTexts();
}

// Brings the menu in line with g_AppConfig: the range texts, the unit signs and the two unit
// choices. Callers must update the configuration first. With SpeedUnit 1, for example, the
// ID_CMD_SPEED100 entry reads "0~70 mile/hr" and speedUnitChoice becomes ID_CMD_MPH.
void CQuorvelPlayerDlg::ApplyUnitLabels() {
    const bool mph = g_AppConfig.SpeedUnit == 1;
    for (const auto& l : kSpeedLabels) SetItemText(&mainMenu_, l.id, MF_BYCOMMAND, mph ? l.imperial : l.metric);
    speedUnitChoice = mph ? ID_CMD_MPH : ID_CMD_KMH;
    SetItemText(&mainMenu_, ID_CMD_CELSIUS, MF_BYCOMMAND, u"\u2103");
    SetItemText(&mainMenu_, ID_CMD_FAHRENHEIT, MF_BYCOMMAND, u"\u2109");
    const bool fahrenheit = g_AppConfig.TemperatureUnit == 1;
    for (const auto& l : kTempLabels)
        SetItemText(&mainMenu_, l.id, MF_BYCOMMAND, fahrenheit ? l.imperial : l.metric);
    tempUnitChoice = fahrenheit ? ID_CMD_FAHRENHEIT : ID_CMD_CELSIUS;
}

// Command entries are found by id, but popups have no id and are found by position. Adding,
// removing or moving a popup in the menu resource therefore means changing the indexes here too.
void CQuorvelPlayerDlg::SetMenuLanguageTexts() {
    for (const auto& e : kEntryTexts) SetItemText(&mainMenu_, e.id, MF_BYCOMMAND, LangText(e.key));
    SetItemText(&mainMenu_, ID_CMD_GEOFENCE_MODE, MF_BYCOMMAND,
                LangText(g_AppConfig.Geofence ? LanguageKey::ID_MENU_GEOFENCE_MODE_OFF
                                              : LanguageKey::ID_MENU_GEOFENCE_MODE_ON));
    for (const auto& e : kPictureTexts) SetItemText(&pictureMenu_, e.id, MF_BYCOMMAND, LangText(e.key));
    if (CMenu* windows = mainMenu_.GetSubMenu(1)) {
        SetItemText(windows, 0, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_WINDOW_TYPE));
        SetItemText(windows, 1, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_WAVE));
        SetItemText(windows, 2, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_UNIT_SETTING));
        if (CMenu* chart = windows->GetSubMenu(1)) {
            SetItemText(chart, 0, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_GSENSOR));
            SetItemText(chart, 1, MF_BYPOSITION, LangText(LanguageKey::IDC_STATIC_S));
            SetItemText(chart, 2, MF_BYPOSITION, LangText(LanguageKey::IDC_STATIC_G3));
        }
        if (CMenu* unit = windows->GetSubMenu(2)) {
            SetItemText(unit, 0, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_SPEED_PER_HOUR_UNIT));
            SetItemText(unit, 1, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_TEMPERATRUE_UNIT));
            // The map type follows the two units (no pressure unit popup: a
            // pressure choice would change nothing).
            SetItemText(unit, 2, MF_BYPOSITION, LangText(LanguageKey::ID_MENU_MAP_TYPE));
        }
    }
}

// Sets the texts again in whatever language LangText now returns. The unit labels need no refresh
// because they are fixed strings. Captions and the geofence text are redrawn at once so that the
// old words do not linger.
void CQuorvelPlayerDlg::RefreshLanguage() {
    LoadEventTypeTexts();
    SetMenuLanguageTexts();
    ReplaceToolTipTexts();
    for (int i = 0; i < 5; ++i) {
        menuCaptions_[i].SetText(LangText(kCaptionKeys[i]), kWhite, 0);
        menuCaptions_[i].RedrawWindow();
    }
    geofenceText_.SetText(GeofenceStateText(), 0, kWhite, kStatusBack);
    geofenceText_.RedrawWindow();
}

// Shows the popup for a caption, numbered 0 to 4 from the left, directly below it. TrackPopupMenu
// does not return until the menu closes, so what follows it runs after the user has chosen or
// cancelled.
void CQuorvelPlayerDlg::OpenMenuPopup(int index) {
    CMenu* popup = mainMenu_.GetSubMenu(index);
    if (!popup || index < 0 || index > 4) return;
    // The control menu depends on what is open, so its entries are set each time it is shown. Type
    // -1 greys all three. Types 3 and 4 grey the find entry but leave the path and recording
    // entries on. Other types enable all three. Without the callback the entries keep their last
    // state.
    if (index == 2 && LibraryEntryTable::zTellOpenedType) {
        const int type = LibraryEntryTable::zTellOpenedType();
        const bool findOn = type != -1 && type != 3 && type != 4;
        const bool pathOn = type != -1;
        popup->EnableMenuItem(ID_CMD_FINDLOCATE, MF_BYCOMMAND | (findOn ? MF_ENABLED : MF_GRAYED));
        popup->EnableMenuItem(ID_CMD_DRAW_HIS_PATH, MF_BYCOMMAND | (pathOn ? MF_ENABLED : MF_GRAYED));
        popup->EnableMenuItem(ID_CMD_SCREEN_RECORD, MF_BYCOMMAND | (pathOn ? MF_ENABLED : MF_GRAYED));
    }
    CRect r;
    menuCaptions_[index].GetWindowRect(&r);
    popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, r.left, r.bottom, this);
    if (index == 1) ApplyUnitLabels();
}

// Relies on the five caption ids being consecutive from IDC_MENU_FILE: IDC_MENU_FILE + 2 becomes
// index 2, the control menu. OpenMenuPopup rejects a result outside 0 to 4.
void CQuorvelPlayerDlg::OnMenuCaption(UINT id) { OpenMenuPopup(static_cast<int>(id) - IDC_MENU_FILE); }

void CQuorvelPlayerDlg::OnInitMenuPopup(CMenu* popup, UINT index, BOOL sysMenu) {
    CWnd::OnInitMenuPopup(popup, index, sysMenu);
}

// Makes each group behave like radio buttons: an entry is ticked when its own id equals the stored
// choice of its group. Ids outside these groups return early so that their tick is not touched. A
// new entry must be listed here and in the handler that stores the choice.
void CQuorvelPlayerDlg::OnUpdateChoice(CCmdUI* ui) {
    UINT choice = 0;
    switch (ui->m_nID) {
        case ID_CMD_SINGLE_SCREEN: case ID_CMD_DOUBLE_SCREEN: choice = layoutChoice; break;
        case ID_CMD_G2: case ID_CMD_G4: case ID_CMD_G6: case ID_CMD_G8: choice = gRangeChoice; break;
        case ID_CMD_SPEED50: case ID_CMD_SPEED100: case ID_CMD_SPEED150: case ID_CMD_SPEED200:
        case ID_CMD_SPEED300: choice = speedRangeChoice; break;
        case ID_CMD_TEMP50: case ID_CMD_TEMP100: choice = tempRangeChoice; break;
        case ID_CMD_KMH: case ID_CMD_MPH: choice = speedUnitChoice; break;
        case ID_CMD_CELSIUS: case ID_CMD_FAHRENHEIT: choice = tempUnitChoice; break;
        case ID_CMD_PRESSURE0: case ID_CMD_PRESSURE1: choice = pressureUnitChoice; break;
        case ID_CMD_MAP_ONLINE:
        case ID_CMD_MAP_LOCAL: choice = map_.mapTypeChoice; break;
        default: return;
    }
    ui->SetCheck(ui->m_nID == choice ? 1 : 0);
}

void CQuorvelPlayerDlg::OnLayoutCommand(UINT id) {
    layoutChoice = id;
    if (id == ID_CMD_DOUBLE_SCREEN) ShowDoubleScreen();
    else ShowSingleScreen();
}

// Records the choice for the menu ticks, then passes the id on to the charts. An id outside the
// three groups changes no tick but is still passed on.
void CQuorvelPlayerDlg::OnRangeCommand(UINT id) {
    switch (id) {
        case ID_CMD_G2: case ID_CMD_G4: case ID_CMD_G6: case ID_CMD_G8: gRangeChoice = id; break;
        case ID_CMD_SPEED50: case ID_CMD_SPEED100: case ID_CMD_SPEED150: case ID_CMD_SPEED200:
        case ID_CMD_SPEED300: speedRangeChoice = id; break;
        case ID_CMD_TEMP50: case ID_CMD_TEMP100: tempRangeChoice = id; break;
        default: break;
    }
    playback_.ApplyChartRange(id);
}

// An id that is not a speed unit is treated as a temperature unit, and anything but
// ID_CMD_FAHRENHEIT then means Celsius. The configuration is changed before ApplyUnitLabels runs,
// because that method reads the unit from there and not from the command.
void CQuorvelPlayerDlg::OnUnitCommand(UINT id) {
    if (id == ID_CMD_KMH || id == ID_CMD_MPH) {
        const int unit = id == ID_CMD_MPH ? 1 : 0;
        g_AppConfig.SpeedUnit = unit;
        speedUnitChoice = id;
        playback_.ApplyDashboardUnits();
        WriteAppConfigInt(u"UnitSetting", u"DefaultSpeedUnit", unit);
    } else {
        const int unit = id == ID_CMD_FAHRENHEIT ? 1 : 0;
        g_AppConfig.TemperatureUnit = unit;
        tempUnitChoice = id;
        playback_.ApplyDashboardUnits();
        WriteAppConfigInt(u"UnitSetting", u"DefaultTemperatureUnit", unit);
    }
    ApplyUnitLabels();
}

// ---- layout -------------------------------------------------------------------------

std::u16string CQuorvelPlayerDlg::RunModeTitle() const {
    if (RunMode == 0) return DatabaseConnected() ? u"Server with Database" : u"Server";
    if (RunMode == 1) return u"Client";
    return u"";
}

void CQuorvelPlayerDlg::InitialLayout() {
    // Parents of the table: captions in the menu strip, tool buttons in the
    // toolbar, texts, slider and play buttons in the play bar.
    for (CSkinStatic* strip : {&menuStrip_, &toolbar_, &playBar_}) strip->m_bmBack.LoadBitmap(1002);
    // SetParent comes before MoveWindow because the position is relative to the new parent.
    // Captions are 60 wide from x = 4, so the third one (i = 2) starts at 124.
    for (int i = 0; i < 5; ++i) {
        menuCaptions_[i].SetParent(&menuStrip_);
        menuCaptions_[i].SetText(LangText(kCaptionKeys[i]), kWhite, 0);
        menuCaptions_[i].MoveWindow(4 + 60 * i, 0, 60, 20);
    }
    // Each pair is a control id and its x position in the toolbar; slots are 41 apart for buttons
    // 35 wide. Record start and stop share x = 210, and talk on and off share 251, so the two
    // buttons of a pair lie on top of each other.
    static const int kToolButtons[][2] = {
        {IDC_BTN_OPEN_FILE, 5},    {IDC_BTN_SEARCH_HDD, 46},  {IDC_BTN_SEARCH_SD, 87},
        {IDC_BTN_CLOSE, 128},      {IDC_BTN_FIND, 169},       {IDC_BTN_RECORD_START, 210},
        {IDC_BTN_RECORD_STOP, 210}, {IDC_BTN_TALK_ON, 251},   {IDC_BTN_TALK_OFF, 251},
    };
    for (const auto& b : kToolButtons) {
        if (CWnd* c = GetDlgItem(b[0])) {
            c->SetParent(&toolbar_);
            c->MoveWindow(b[1], 3, 35, 35);
        }
    }
    static const int kPlayBarChildren[] = {
        IDC_STATUS_TEXT, IDC_VOLTAGE_TEXT, IDC_PLATE_TEXT, IDC_TIME_TEXT, IDC_GEOFENCE_TEXT,
        IDC_TIMELINE, IDC_BTN_PLAY, IDC_BTN_PAUSE, IDC_BTN_STEP_BACK, IDC_BTN_STEP_FORWARD,
        IDC_BTN_FAST_BACK, IDC_BTN_FAST_FORWARD, IDC_BTN_STOP, IDC_BTN_EXPORT, IDC_BTN_CAPTURE,
        IDC_BTN_SPLIT, IDC_BTN_AUDIO_CH2, IDC_BTN_AUDIO_CH1, IDC_BTN_SOUND_OFF, IDC_BTN_SOUND_ON,
        IDC_VOLUME,
    };
    // Once moved, these controls are no longer direct children of the dialog. GetDlgItem on the
    // dialog will not find them, which is why LayoutControls looks them up through playBar_.
    for (int id : kPlayBarChildren)
        if (CWnd* c = GetDlgItem(id)) c->SetParent(&playBar_);
    for (CSkinStatic* text : {&statusText_, &voltageText_, &plateText_, &timeText_})
        text->SetText(u"", 0, kWhite, kStatusBack);
    geofenceText_.SetText(GeofenceStateText(), 0, kWhite, kStatusBack);
    geofenceText_.ShowWindow(RunMode == 0 ? SW_SHOW : SW_HIDE);
    mapCaption_.SetText(std::u16string(26, u' '), 0, 0x000000, kMapCaptionBack);
    timeline_.Init(u" ");
    volume_.Init(u"当前进度");
    // Set after the controls have their new parents, since OnSize does no layout until then. The
    // sizes that arrived earlier were not acted on, so the first layout is run by hand here.
    frameReady_ = true;
    CRect rc;
    GetClientRect(&rc);
    LayoutControls(rc.Width(), rc.Height());
}

void CQuorvelPlayerDlg::OnSize(UINT, int cx, int cy) {
    if (!frameReady_) {
        Invalidate();
        return;
    }
    LayoutControls(cx, cy);
}

// Places everything from the client size, top to bottom: menu strip, toolbar, video with car list
// and map beside it, play bar, dashboard. It also stores the sizes that OnPanelButton and
// OnNcMouseMove work from, so those depend on it having run.
void CQuorvelPlayerDlg::LayoutControls(int cx, int cy) {
    // The video takes three fifths each way. Dividing first rounds down to a multiple of 3: a
    // width of 1004 gives 200 * 3 = 600, not 602.
    const int vw = (cx / 5) * 3, vh = (cy / 5) * 3;
    // Menu strip and toolbar.
    menuStrip_.MoveWindow(0, 0, cx, 20);
    toolbar_.MoveWindow(0, 20, cx, 40);
    // Video area.
    videoArea_.MoveWindow(0, 61, vw, vh);
    // The video area in client coordinates, kept for the mouse test in OnNcMouseMove. It starts at
    // 61: 20 for the menu strip, 40 for the toolbar and one pixel between.
    osdRect_ = CRect(0, 61, vw, 61 + vh);
    videoTop = 61;
    videoWidth = vw;
    clientWidth = cx;
    clientHeight = cy;
    // Car list panel and map. The panel sits at (vw, 61) while it is in this window.
    if (CarListInMainWindow == 1 && !carListCollapsed) {
        // With the list open, the columns run from left to right as panel 170, button 3, then map.
        // For cx = 1000, vw is 600: the panel covers 600 to 770, the button 770 to 773, and the
        // map starts at 773 and is 227 wide.
        if (carInfo_) carInfo_->MoveWindow(vw, 61, 170, vh - 1);
        panelButton_.MoveWindow(vw + 170, 81, 3, vh - 20);
        panelButton_.ShowWindow(SW_SHOW);
        mapCaption_.MoveWindow(vw + 170, 61, cx - vw - 170, 20);
        map_.Browser().MoveWindow(vw + 173, 81, cx - vw - 173, vh - 21);
    } else if (CarListInMainWindow == 1) {
        // Collapsed, the panel stays in place with zero width, so the button and map move left by
        // 170. OnPanelButton relies on the panel's left edge being kept.
        if (carInfo_) carInfo_->MoveWindow(vw, 61, 0, vh);
        panelButton_.MoveWindow(vw, 81, 3, vh);
        panelButton_.ShowWindow(SW_SHOW);
        mapCaption_.MoveWindow(vw, 61, cx - vw, 20);
        map_.Browser().MoveWindow(vw + 3, 81, cx - vw - 3, vh - 21);
    } else {
        panelButton_.ShowWindow(SW_HIDE);
        mapCaption_.MoveWindow(vw + 1, 61, cx - vw - 1, 20);
        map_.Browser().MoveWindow(vw + 1, 81, cx - vw - 1, vh - 21);
    }
    // Play bar controls.
    Place(&playBar_, IDC_STATUS_TEXT, 3, 8, 160, 18);
    Place(&playBar_, IDC_VOLTAGE_TEXT, vw - 350, 8, 80, 18);
    Place(&playBar_, IDC_PLATE_TEXT, vw - 250, 8, 80, 18);
    Place(&playBar_, IDC_TIME_TEXT, vw - 150, 8, 150, 18);
    Place(&playBar_, IDC_GEOFENCE_TEXT, vw + 170, 8, 100, 20);
    Place(&playBar_, IDC_TIMELINE, 3, 28, vw - 6, 7);
    // Play bar x positions, 48 apart for buttons 45 wide. Entries with the same x are two-state
    // pairs that overlap: play and pause, the two audio channels, sound off and on.
    static const int kPlayButtons[][2] = {
        {IDC_BTN_PLAY, 3},          {IDC_BTN_PAUSE, 3},         {IDC_BTN_STEP_BACK, 51},
        {IDC_BTN_STEP_FORWARD, 99}, {IDC_BTN_FAST_BACK, 147},   {IDC_BTN_FAST_FORWARD, 195},
        {IDC_BTN_STOP, 243},        {IDC_BTN_EXPORT, 291},      {IDC_BTN_SPLIT, 339},
        {IDC_BTN_AUDIO_CH2, 387},   {IDC_BTN_AUDIO_CH1, 387},   {IDC_BTN_SOUND_OFF, 435},
        {IDC_BTN_SOUND_ON, 435},
    };
    for (const auto& b : kPlayButtons) Place(&playBar_, b[0], b[1], 38, 45, 45);
    Place(&playBar_, IDC_VOLUME, 486, 60, 50, 5);
    // Play bar and dashboard.
    playBar_.MoveWindow(0, 61 + vh, cx, 85);
    // The dashboard gets the video height as well, because the space it can use depends on where
    // the play bar ends. For cy = 800, vh is 480 and the play bar runs from 541 to 626.
    playback_.PlaceDashboard(cx, cy, vh);
    // Redraw.
    videoArea_.RedrawWindow();
    playBar_.RedrawWindow();
    PaintTitleBar();
    map_.Browser().Invalidate();
    map_.Browser().UpdateWindow();
    // Comes last because it reads the timeline's screen position, which is final only after both
    // the timeline and the play bar have moved.
    PlaceTimelineTip();
}

// Folds or unfolds the car list without a full layout: the video, play bar and dashboard stay
// where they are, and the button, map caption and map are placed again from the panel's new right
// edge.
void CQuorvelPlayerDlg::OnPanelButton() {
    carListCollapsed = !carListCollapsed;
    // The panel keeps its left, top and height; only its width changes.
    CRect panel(videoWidth, videoTop, videoWidth, videoTop + (clientHeight / 5) * 3);
    if (carInfo_) {
        carInfo_->GetWindowRect(&panel);
        ScreenToClient(&panel);
    }
    // Measured from the left edge, so it also works from a collapsed panel, whose left and right
    // are equal. With its left at 600, the right edge switches between 600 and 770.
    panel.right = panel.left + (carListCollapsed ? 0 : 170);
    if (carInfo_) {
        carInfo_->MoveWindow(panel.left, panel.top, panel.Width(), panel.Height());
        carInfo_->RedrawWindow();
    }
    const int buttonHeight = panel.Height() - 20;
    panelButton_.MoveWindow(panel.right, panel.top + 20, 3, buttonHeight);
    mapCaption_.MoveWindow(panel.right, panel.top, clientWidth - panel.right, 20);
    map_.Browser().MoveWindow(panel.right + 3, panel.top + 20, clientWidth - panel.right - 3, buttonHeight);
    panelButton_.RedrawWindow();
    mapCaption_.RedrawWindow();
    map_.Browser().RedrawWindow();
}

// The limits apply to the whole window including its frame, so the client area that LayoutControls
// receives can be smaller than 900 by 700.
void CQuorvelPlayerDlg::OnGetMinMaxInfo(MINMAXINFO* mmi) {
    CDialog::OnGetMinMaxInfo(mmi);
    mmi->ptMinTrackSize.x = 900;
    mmi->ptMinTrackSize.y = 700;
}

HBRUSH CQuorvelPlayerDlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) {
    if (wnd && wnd->GetDlgCtrlID() == IDC_VIDEO_AREA) {
        dc->SetBkMode(TRANSPARENT);
        dc->SetBkColor(0x000000);
        // The brush is used after this handler returns, so it has to be a member that outlives the
        // call and not a local one.
        return static_cast<HBRUSH>(blackBrush_.GetSafeHandle());
    }
    return CDialog::OnCtlColor(dc, wnd, ctlColor);
}

HCURSOR CQuorvelPlayerDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(icon_); }

// ---- painting -----------------------------------------------------------------------

void CQuorvelPlayerDlg::OnPaint() {
    // Created before the minimised check so that the paint request is answered on that path too.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    // A minimised window shows no client area here; the icon stands for it.
    if (IsIconic()) return;
    dc.FillSolidRect(&rc, kClientBackground);
    PaintTitleBar();
}

// Lets the default handling run first and then paints over it, because for these messages it may
// draw the standard caption and frame. WM_MOVE matters for another reason: PaintTitleBar stores
// the glyph rectangles in screen coordinates, and these go stale once the window moves.
LRESULT CQuorvelPlayerDlg::DefWindowProc(UINT msg, WPARAM w, LPARAM l) {
    LRESULT r = CDialog::DefWindowProc(msg, w, l);
    switch (msg) {
        // WM_PAINT itself ends with the title bar (OnPaint).
        case WM_MOVE: case WM_NCPAINT: case WM_NCACTIVATE: case WM_NOTIFY:
            if (IsWindow()) PaintTitleBar();
            break;
        default: break;
    }
    return r;
}

// Draws one 16 by 16 caption picture. The rectangle is in screen coordinates while a window DC
// starts at the window's top left corner, so the window's origin is subtracted. If the bitmap
// cannot be loaded, nothing is drawn.
void PaintFrameGlyph(CWnd& window, CDC* dc, const CRect& screenRect, UINT bitmap) {
    CRect wr;
    window.GetWindowRect(&wr);
    CBitmap bmp;
    if (!bmp.LoadBitmap(bitmap)) return;
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap* old = mem.SelectObject(&bmp);
    dc->BitBlt(screenRect.left - wr.left, screenRect.top - wr.top, 16, 16, &mem, 0, 0, SRCCOPY);
    // A bitmap must not be deleted while it is selected into a DC, so the old one goes back in
    // before bmp and mem are destroyed.
    mem.SelectObject(old);
}

// Sets the three glyph rectangles from the close glyph's corner, going left in steps of 19: 16 for
// the glyph and 3 for the gap. A close glyph at x = 976 puts maximise at 957 and minimise at 938.
// The same rectangles serve painting and clicks, so they must be in screen coordinates.
void CaptionGlyphs::Place(CPoint closeTopLeft) {
    close = CRect(closeTopLeft.x, closeTopLeft.y, closeTopLeft.x + 16, closeTopLeft.y + 16);
    max = close;
    max.OffsetRect(-19, 0);
    min = max;
    min.OffsetRect(-19, 0);
}

// Draws each glyph, using its lit picture when the mouse point is inside it. Without a point none
// is lit, which is how PaintTitleBar calls it. The middle glyph has a separate pair of pictures
// while the window is maximised, matching the click handler, which then restores it.
void CaptionGlyphs::Paint(CWnd& window, CDC* dc, const CPoint* mouse) const {
    auto lit = [&](const CRect& r) { return mouse && r.PtInRect(*mouse); };
    const bool zoomed = window.IsZoomed();
    PaintFrameGlyph(window, dc, close, lit(close) ? 1012 : 1011);
    PaintFrameGlyph(window, dc, max, lit(max) ? (zoomed ? 1014 : 1010) : (zoomed ? 1013 : 1009));
    PaintFrameGlyph(window, dc, min, lit(min) ? 1008 : 1007);
}

// Paints the caption strip, glyphs, title and frame edges through a window DC, whose origin is the
// corner of the whole window and not of the client area. It also refreshes glyphs_, on which the
// hover and click tests depend. The edges come last so that they lie over the strip.
void CQuorvelPlayerDlg::PaintTitleBar() {
    if (!IsWindow()) return;
    CDC* dc = GetWindowDC();
    if (!dc) return;
    CRect wr;
    GetWindowRect(&wr);
    const int w = wr.Width(), h = wr.Height();
    const int frameW = ::GetSystemMetrics(SM_CXFRAME), frameH = ::GetSystemMetrics(SM_CYFRAME);
    // Caption strip.
    dc->FillSolidRect(0, 0, w, frameH + ::GetSystemMetrics(SM_CYSIZE), kCaptionStrip);
    // Close, maximise and minimise glyphs.
    const int y = frameH + 3;
    // Leaves room for the frame and the glyph itself. With a window 1000 wide and a frame of 8,
    // closeX is 976. Adding the window's screen position below turns it into the screen
    // coordinates glyphs_ holds.
    const int closeX = w - frameW - 16;
    glyphs_.Place(CPoint(wr.left + closeX, wr.top + y));
    glyphs_.Paint(*this, dc);
    // Title.
    const std::u16string title = RunModeTitle();
    if (!title.empty()) {
        dc->SetTextColor(kWhite);
        dc->SetBkMode(TRANSPARENT);
        dc->TextOut(10, 10, title);
    }
    // Frame edges.
    auto edge = [&](CBitmap& bmp, int x, int yy, int ww, int hh) {
        BITMAP bm{};
        // This leaves just the lambda: an edge without a bitmap is skipped and the others are
        // still drawn.
        if (!bmp.GetSafeHandle() || !bmp.GetBitmap(&bm)) return;
        CDC mem;
        mem.CreateCompatibleDC(dc);
        CBitmap* old = mem.SelectObject(&bmp);
        dc->StretchBlt(x, yy, ww, hh, &mem, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
        mem.SelectObject(old);
    };
    edge(frameTop_, 0, 0, w, 3);
    edge(frameBottom_, 0, h - 3, w, 3);
    edge(frameLeft_, 0, 0, 3, h);
    edge(frameRight_, w - 3, 0, 3, h);
    // A DC from GetWindowDC must be given back, so any new exit added above has to release it as
    // well.
    ReleaseDC(dc);
}

// ---- hit testing and the frame's mouse ----------------------------------------------

LRESULT PaintedFrameHit(CWnd& window, CPoint p, LRESULT defaultHit) {
    CRect r;
    window.GetWindowRect(&r);
    if (p.x <= r.left + 10 && p.y <= r.top + 10) return HTTOPLEFT;
    if (p.x >= r.right - 10 && p.y <= r.top + 10) return HTTOPRIGHT;
    if (p.x <= r.left + 10 && p.y >= r.bottom - 10) return HTBOTTOMLEFT;
    if (p.x >= r.right - 10 && p.y >= r.bottom - 10) return HTBOTTOMRIGHT;
    if (p.x <= r.left + 3) return HTLEFT;
    if (p.x >= r.right - 3) return HTRIGHT;
    if (p.y <= r.top + 3) return HTTOP;
    if (p.y >= r.bottom - 3) return HTBOTTOM;
    // Calling the client area a caption lets the window be dragged by its background. It also
    // means that mouse input there arrives as non-client messages, so OnNcLButtonDown and
    // OnNcMouseMove handle it.
    return defaultHit == HTCLIENT ? HTCAPTION : defaultHit;
}

LRESULT CQuorvelPlayerDlg::OnNcHitTest(CPoint p) { return PaintedFrameHit(*this, p, CDialog::OnNcHitTest(p)); }

// Picks the resize arrow that matches the code from PaintedFrameHit. Returning TRUE ends the
// cursor handling, so the default does not replace the cursor just set.
BOOL CQuorvelPlayerDlg::OnSetCursor(CWnd* wnd, UINT hit, UINT message) {
    const char16_t* cursor = IDC_ARROW;
    switch (hit) {
        case HTTOP: case HTBOTTOM: cursor = IDC_SIZENS; break;
        case HTLEFT: case HTRIGHT: cursor = IDC_SIZEWE; break;
        case HTTOPLEFT: case HTBOTTOMRIGHT: cursor = IDC_SIZENWSE; break;
        case HTTOPRIGHT: case HTBOTTOMLEFT: cursor = IDC_SIZENESW; break;
        default: break;
    }
    (void)wnd;
    (void)message;
    ::SetCursor(::LoadCursor(nullptr, cursor));
    return TRUE;
}

// The glyphs are checked before the hit code because they lie in the caption, where the switch
// would start a window move instead. Points are in screen coordinates, as are the glyph
// rectangles.
void CQuorvelPlayerDlg::OnNcLButtonDown(UINT hit, CPoint p) {
    if (glyphs_.close.PtInRect(p)) {
        SendMessage(WM_CLOSE);
        // Returns at once, as the window may already be closed by the time SendMessage comes back.
        return;
    }
    if (glyphs_.min.PtInRect(p)) {
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
        return;
    }
    if (glyphs_.max.PtInRect(p)) {
        SendMessage(WM_SYSCOMMAND, IsZoomed() ? SC_RESTORE : SC_MAXIMIZE);
        Invalidate();
        return;
    }
    switch (hit) {
        // The number added to SC_SIZE tells Windows which edge to drag, in the order of the WMSZ_
        // constants: 1 left, 2 right, 3 top, 4 top left, up to 8 bottom right. It does not follow
        // the HT codes, so the two cannot be computed from each other by a fixed offset.
        case HTLEFT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 1, 0); return;
        case HTRIGHT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 2, 0); return;
        case HTTOP: SendMessage(WM_SYSCOMMAND, SC_SIZE + 3, 0); return;
        case HTTOPLEFT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 4, 0); return;
        case HTTOPRIGHT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 5, 0); return;
        case HTBOTTOM: SendMessage(WM_SYSCOMMAND, SC_SIZE + 6, 0); return;
        case HTBOTTOMLEFT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 7, 0); return;
        case HTBOTTOMRIGHT: SendMessage(WM_SYSCOMMAND, SC_SIZE + 8, 0); return;
        case HTCAPTION: SendMessage(WM_SYSCOMMAND, SC_MOVE + 4, 0); return;
        default: CDialog::OnNcLButtonDown(hit, p); return;
    }
}

// Tracks the mouse over the video to switch the on-screen display, and repaints the glyphs for
// hover. It sees moves over the dialog's own client area because PaintedFrameHit reports that as
// caption.
void CQuorvelPlayerDlg::OnNcMouseMove(UINT hit, CPoint p) {
    CPoint c = p;
    ScreenToClient(&c);
    const bool inside = c.x > osdRect_.left && c.x < osdRect_.right && c.y > osdRect_.top && c.y < osdRect_.bottom;
    // osdOn makes these branches act on entering and leaving, not on each move. Otherwise moves
    // outside the video would keep restarting the timer, and it would not run out while the mouse
    // was moving.
    if (inside && !osdOn) {
        osdOn = true;
        if (LibraryEntryTable::zDisplayOsd) LibraryEntryTable::zDisplayOsd(true);
        // Cancels a countdown left from an earlier exit, so that coming back within the ten
        // seconds does not let it fire while the mouse is over the video.
        KillTimer(kTimerOsd);
    } else if (!inside && osdOn) {
        osdOn = false;
        // Leaving does not switch the display off here; it starts a countdown of 10000 ms.
        SetTimer(kTimerOsd, 10000);
    }
    CDC* dc = GetWindowDC();
    if (dc) {
        glyphs_.Paint(*this, dc, &p);
        ReleaseDC(dc);
    }
    CDialog::OnNcMouseMove(hit, p);
}
