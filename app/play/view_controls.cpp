// The player area's controls: play buttons, keys, the timeline with its
// time tooltip, split layouts, snapshots and stream recording.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/library_table.h"
#include "app/main_ids.h"
#include "app/play/playback_controller.h"
#include "ui/pp_tooltip.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"
#include "app/play/timeline.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;
using namespace qpplay;

namespace {

// Keys of the numeric keypad.
constexpr UINT kKeyPad1 = 0x61, kKeyPad8 = 0x68, kKeyPad9 = 0x69, kKeyPad0 = 0x60, kKeyAdd = 0x6B,
               kKeySubtract = 0x6D, kKeyDecimal = 0x6E;

void Log(LanguageKey key) { fleet::WriteDailyLog(LangText(key)); }

// Connects the timeline functions to the player library. The lambdas capture nothing and ask the
// library on every call, so a newly opened recording is seen without any reset.
TimeIndexAccess PlayerTimeIndex() {
    TimeIndexAccess a;
    a.header = [](uint32_t* first, uint32_t* last) {
        TimeInxHd hd{};
        if (!LibraryEntryTable::zTellTimeInxHd(&hd)) return false;
        *first = hd.FirstEntry;
        *last = hd.LastEntry;
        return true;
    };
    a.entry = [](uint32_t n, uint32_t* time, uint64_t* position) {
        TimeInxUnit u{};
        if (!LibraryEntryTable::zTellTimeInxUnit(static_cast<int>(n), &u)) return false;
        *time = u.GopTime;
        *position = u.Offset;
        return true;
    };
    a.beginTime = [] { return LibraryEntryTable::zTellBegTime(); };
    a.endTime = [] { return LibraryEntryTable::zTellEndTime(); };
    return a;
}

// Cells of the video area, row by row: columns and rows for a channel
// count and split layout; false when the count has no grid.
bool CellGrid(int channels, int layout, int* cols, int* rows) {
    // Layouts 1 to 4 show a page of four channels and must be tested before the full grids. 16
    // channels in layout 3 give 2 by 2, but in layout 7 they give 4 by 4.
    if (channels == 4 || (channels >= 8 && layout >= 1 && layout <= 4)) { *cols = 2; *rows = 2; return true; }
    if (channels == 8) { *cols = 3; *rows = 3; return true; }
    if (channels == 12) { *cols = 4; *rows = 3; return true; }
    if (channels == 16) { *cols = 4; *rows = 4; return true; }
    return false;
}

// The channel (1-based) of the cell at a point of the area; 0: none.
int ChannelAt(const CRect& area, CPoint p, int channels, int layout, CRect* cell) {
    int cols = 0, rows = 0;
    if (!CellGrid(channels, layout, &cols, &rows)) return 0;
    // Whole-number division leaves a few pixels at the right and bottom that belong to no cell. An
    // area 1000 wide with 3 columns has cells of 333, so its last pixel column yields channel 0.
    const int w = area.Width() / cols, h = area.Height() / rows;
    // Each page starts four channels after the one before. In layout 3 the first channel is 9, so
    // the lower left cell (i = 2) is channel 11.
    const int firstChannel = (channels >= 8 && layout >= 1 && layout <= 4) ? (layout - 1) * 4 + 1 : 1;
    const int cellCount = (channels >= 8 && layout >= 1 && layout <= 4) ? 4 : channels;
    // The cell count can be smaller than the grid: 8 channels use a 3 by 3 grid, and a point in
    // its ninth cell finds no channel.
    for (int i = 0; i < cellCount && i < cols * rows; ++i) {
        CRect r(area.left + (i % cols) * w, area.top + (i / cols) * h, 0, 0);
        r.right = r.left + w;
        r.bottom = r.top + h;
        if (r.PtInRect(p)) {
            if (cell) *cell = r;
            return firstChannel + i;
        }
    }
    return 0;
}

// The format must take exactly six ints, in the order year, month, day, hour, minute, second. The
// compiler can't check this because the format is a parameter.
std::u16string LocalStamp(const char* format) {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char text[64];
    std::snprintf(text, sizeof text, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return platform::Utf8ToU16(text);
}

}  // namespace

// ---- play buttons -------------------------------------------------------------------

void PlaybackController::OnPlay() {
    const int s = play.PlayState;
    if (s != PLAY_OPENED && s != PLAY_PAUSED && s != PLAY_FAST) return;
    const std::u16string status = c_.statusText->GetText();
    // While a disk is being opened, the status line is the only sign of it here. The comparison is
    // with the exact text, so whoever changes those two texts must change them here as well.
    if (status == u"opening hdd.." || status == u"opening sd..") return;
    PlayMsg(PLAYCMD_PLAY, 0, 0, 0, nullptr);
}

void PlaybackController::OnPause() {
    if (play.PlayState == PLAY_PLAYING) PlayMsg(PLAYCMD_PAUSE, 0, 0, 0, nullptr);
}

void PlaybackController::OnFastForward() {
    if (play.PlayState != PLAY_PLAYING && play.PlayState != PLAY_FAST) return;
    // Each press goes one level up, from 1 to 7 and then back to 1. Backward play counts its own
    // level in fbLevel.
    const int level = play.ffLevel >= 7 ? 1 : play.ffLevel + 1;
    play.ffLevel = level;
    PlayMsg(PLAYCMD_FF, level, 0, 0, nullptr);
}

void PlaybackController::OnFastBackward() {
    if (play.PlayState != PLAY_PLAYING && play.PlayState != PLAY_FAST) return;
    const int level = play.fbLevel >= 7 ? 1 : play.fbLevel + 1;
    play.fbLevel = level;
    PlayMsg(PLAYCMD_FB, level, 0, 0, nullptr);
}

// Neither step checks the play state. HandlePlayKey calls them only while paused.
void PlaybackController::OnStepBackward() { PlayMsg(PLAYCMD_PREV, 0, 0, 0, nullptr); }
void PlaybackController::OnStepForward() { PlayMsg(PLAYCMD_NEXT, 0, 0, 0, nullptr); }

void PlaybackController::OnSoundOn() {
    LibraryEntryTable::zOpenVoice();
    // The first id is hidden and the second shown, so the button on screen is the one that undoes
    // the current choice. The channel buttons below work the same way.
    SwapButtons(IDC_BTN_SOUND_ON, IDC_BTN_SOUND_OFF);
    c_.playBar->RedrawWindow();
    Log(LanguageKey::IDS_STRING228);
}

void PlaybackController::OnSoundOff() {
    LibraryEntryTable::zCloseVoice();
    SwapButtons(IDC_BTN_SOUND_OFF, IDC_BTN_SOUND_ON);
    c_.playBar->RedrawWindow();
    Log(LanguageKey::IDS_STRING229);
}

void PlaybackController::OnAudioChannel2() {
    // The stored channel counts from 0, so channel 2 is 1. HandlePlayKey reads this value to
    // decide which way its key toggles.
    play.audioChannel = 1;
    LibraryEntryTable::zSetAudioChannel(1);
    SwapButtons(IDC_BTN_AUDIO_CH2, IDC_BTN_AUDIO_CH1);
    c_.playBar->RedrawWindow();
}

void PlaybackController::OnAudioChannel1() {
    play.audioChannel = 0;
    LibraryEntryTable::zSetAudioChannel(0);
    SwapButtons(IDC_BTN_AUDIO_CH1, IDC_BTN_AUDIO_CH2);
    c_.playBar->RedrawWindow();
}

LRESULT PlaybackController::OnVolume(WPARAM w, LPARAM l) {
    // Other sliders may send the same message, so the control id is checked first.
    if (w == IDC_VOLUME) LibraryEntryTable::zSetVoiceVolume(static_cast<int>(l));
    return 0;
}

// ---- timeline -----------------------------------------------------------------------

LRESULT PlaybackController::OnSliderDrag(WPARAM w, LPARAM) {
    // While this flag is set, OnPlayProgressMsg leaves the thumb alone.
    if (w == IDC_TIMELINE) play.sliderDragging = true;
    return 0;
}

LRESULT PlaybackController::OnSliderHover(WPARAM w, LPARAM l) {
    if (w != IDC_TIMELINE) return 0;
    // Kept for OnToolTipDisplay, which gets no position of its own.
    play.hoverPosition = static_cast<int>(l);
    return 0;
}

bool PlaybackController::TimelineSeekTarget(int position, int64_t* target) {
    bool headerFailed = false;
    if (TimelineSeekPosition(PlayerTimeIndex(), position, target, &headerFailed)) return true;
    // An unreadable header means there is no index at all, so the thumb goes back to 0. If only an
    // entry can't be read, the thumb stays where it is.
    if (headerFailed) {
        c_.timeline->m_nPos = 0;
        c_.timeline->RedrawWindow();
    }
    return false;
}

LRESULT PlaybackController::OnSliderRelease(WPARAM w, LPARAM l) {
    if (w != IDC_TIMELINE) return 0;
    int64_t target = 0;
    if (!TimelineSeekTarget(static_cast<int>(l), &target)) return 0;
    play.seekDone = true;
    if (play.PlayState == PLAY_PLAYING) {
        // The command takes ints, so the 64-bit position is split into a low and a high half:
        // 5000000000 becomes 705032704 and 1. A low half of 2^31 or more turns negative as an int,
        // so it must be read as unsigned when the halves are joined.
        const uint64_t u = static_cast<uint64_t>(target);
        PlayMsg(PLAYCMD_SEEK, 0, static_cast<int>(u & 0xFFFFFFFFu), static_cast<int>(u >> 32), nullptr);
    } else {
        // Outside normal play the target is stored first and play is requested afterwards, so the
        // request finds it already in the play state.
        play.pendingSeekPos = target;
        play.pendingSeek = 1;
        OnPlay();
    }
    play.sliderDragging = false;
    return 0;
}

std::u16string PlaybackController::SliderTimeText(int position) {
    return TimelineTimeText(PlayerTimeIndex(), position);
}

// ---- keys ---------------------------------------------------------------------------

bool PlaybackController::HandlePlayKey(UINT key) {
    const int s = play.PlayState;
    const bool running = s == PLAY_PLAYING || s == PLAY_FAST;
    switch (key) {
    // Enter and Escape are used up without any action. In a dialog they would otherwise mean OK
    // and Cancel.
    case VK_RETURN: case VK_ESCAPE: return true;
    case VK_SPACE:
        // With nothing open, the space bar is left to the caller. In the other states OnPlay
        // decides for itself whether it may start.
        if (s == PLAY_IDLE) return false;
        if (s == PLAY_PLAYING) OnPause();
        else OnPlay();
        return true;
    case VK_LEFT:
        // The arrows depend on the state: while running, each press raises the fast level, and
        // while paused they move by one step.
        if (running) { OnFastBackward(); return true; }
        if (s == PLAY_PAUSED) { OnStepBackward(); return true; }
        return false;
    case VK_RIGHT:
        if (running) OnFastForward();
        else if (s == PLAY_PAUSED) OnStepForward();
        return true;
    case kKeyAdd:
        if (s == PLAY_PLAYING) PlayMsg(PLAYCMD_JUMP, 2, 0, 0, nullptr);
        return true;
    case kKeySubtract:
        if (s == PLAY_PLAYING) { PlayMsg(PLAYCMD_JUMP, 1, 0, 0, nullptr); return true; }
        return s == PLAY_PAUSED || s == PLAY_FAST;
    case kKeyDecimal:
        if (play.audioChannel == 1) OnAudioChannel1();
        else OnAudioChannel2();
        return true;
    // 9 changes the split layout and is taken here, before the digits 1 to 8 below pick a channel.
    case '9': case kKeyPad9:
        OnSplitScreen();
        return true;
    default: break;
    }
    int digit = 0;
    if (key >= '1' && key <= '8') digit = static_cast<int>(key - '0');
    // Keypad codes run on from keypad 0, so 0x63 - 0x60 gives digit 3.
    if (key >= kKeyPad1 && key <= kKeyPad8) digit = static_cast<int>(key - kKeyPad0);
    if (digit == 0) return false;
    // Unless something is running, a digit counts as used up but changes nothing.
    if (running) {
        // Pressing the digit of the channel already shown alone goes back to the split view.
        if (LibraryEntryTable::zTellFullScreenIdx() == digit) {
            LibraryEntryTable::zSetFullScreen(0);
            c_.videoArea->RedrawWindow();
        } else {
            LibraryEntryTable::zSetFullScreen(digit);
        }
    }
    return true;
}

// ---- double click and split layouts -------------------------------------------------

void PlaybackController::OnNcLButtonDblClk(UINT, CPoint point) {
    CRect area;
    c_.videoArea->GetWindowRect(&area);
    // The point of a non-client message is in screen coordinates, as is the rectangle from
    // GetWindowRect, so they compare without conversion. A double click outside the video switches
    // between maximized and restored.
    if (!area.PtInRect(point)) {
        c_.window->ShowWindow(c_.window->IsZoomed() ? SW_RESTORE : SW_MAXIMIZE);
        c_.window->RedrawWindow();
        return;
    }
    const int channels = LibraryEntryTable::zTellScreenNum();
    if (channels == -1) return;
    if (LibraryEntryTable::zTellFullScreenIdx() > 0) {
        LibraryEntryTable::zSetFullScreen(0);
    } else {
        const int k = ChannelAt(area, point, channels, LibraryEntryTable::zTellDivStatus(), nullptr);
        // The page arithmetic in ChannelAt can go past the last channel: 8 channels in layout 3
        // would give 9 to 12. Such a cell is ignored.
        if (k > 0 && k <= channels) LibraryEntryTable::zSetFullScreen(k);
    }
    c_.videoArea->RedrawWindow();
}

void PlaybackController::OnSplitScreen() {
    const int channels = LibraryEntryTable::zTellScreenNum();
    const bool single = LibraryEntryTable::zTellFullScreenIdx() > 0;
    if (single) play.splitIndex = 2;
    // The length is the number of four-channel pages plus one for the full grid. From index 0, 16
    // channels go through layouts 1, 2, 3, 4 and 7, and 12 channels through 1, 2, 3 and 6. Any
    // other count goes through 1, 2 and 5. The full grids have numbers above 4, so CellGrid does
    // not take them for pages.
    const int length = channels == 12 ? 4 : channels == 16 ? 5 : 3;
    const int index = (play.splitIndex + 1) % length;
    play.splitIndex = index;
    if (index == 0) LibraryEntryTable::zSetDivStatus(channels == 12 ? 6 : channels == 16 ? 7 : 5);
    else LibraryEntryTable::zSetDivStatus(index);
    if (single) LibraryEntryTable::zSetFullScreen(0);
    c_.videoArea->RedrawWindow();
}

// ---- snapshots ----------------------------------------------------------------------

void PlaybackController::OnNcRButtonUp(UINT, CPoint point) {
    // The picture menu opens only over a paused picture. It uses the same screen coordinates as
    // the double click.
    if (play.PlayState != PLAY_PAUSED) return;
    CRect area;
    c_.videoArea->GetWindowRect(&area);
    if (!area.PtInRect(point) || LibraryEntryTable::zTellScreenNum() == -1) return;
    CMenu* menu = c_.pictureMenu->GetSubMenu(0);
    if (!menu) return;
    // With one channel shown alone there is no group of channels to take, so this entry is grayed.
    menu->EnableMenuItem(ID_CMD_PIC_ALL, MF_BYCOMMAND |
                                             (LibraryEntryTable::zTellFullScreenIdx() > 0 ? MF_GRAYED : MF_ENABLED));
    // The channel picture is of the cell clicked here: by the time the
    // entry is chosen the cursor is on the menu, over another cell or
    // outside the video area.
    snapshotPoint_ = point;
    menu->TrackPopupMenu(TPM_LEFTALIGN, point.x, point.y, c_.window);
}

void PlaybackController::OnSnapshotAll() { TakeSnapshot(0); }
void PlaybackController::OnSnapshotChannel() { TakeSnapshot(1); }
void PlaybackController::OnSnapshotScreen() { TakeSnapshot(-1); }

// Prepares a snapshot and leaves the taking to OnSnapshotTimer. Mode 0 is the whole video area, 1
// the cell clicked last and -1 the whole screen. Rectangle, time stamp and file name are fixed
// now, so later changes to the layout or the play position do not alter them.
void PlaybackController::TakeSnapshot(int mode) {
    if (snapshotPending_) return;  // one at a time
    CRect rect;
    int64_t stamp = 0;
    if (mode == -1) {
        rect = CRect(0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    } else {
        c_.videoArea->GetWindowRect(&rect);
        // Only pictures of the video carry the time of the last stored frame. For the whole screen
        // the stamp stays 0.
        stamp = qpplay::CopyFrameData().frameTime;
    }
    // A channel shown alone fills the area, so the rectangle is already right. If the point hits
    // no cell, the whole area is kept.
    if (mode == 1 && LibraryEntryTable::zTellFullScreenIdx() <= 0) {
        const int channels = LibraryEntryTable::zTellScreenNum();
        if (channels == -1) return;
        CRect cell;
        if (ChannelAt(rect, snapshotPoint_, channels, LibraryEntryTable::zTellDivStatus(), &cell) > 0) rect = cell;
    }
    // Every early return comes before snapshotPending_ is set. Setting it sooner would block all
    // later snapshots, since only the timer clears it.
    if (rect.IsRectEmpty()) return;
    snapshotRect_ = rect;
    snapshotStamp_ = stamp;
    // The car id comes from the recording: it names no folder.
    char car[20] = {};
    std::string id;
    // 0 means the library knows the car id. At most 16 characters are used, and an empty id gets a
    // fixed name so the file name never starts with a bare underscore.
    if (LibraryEntryTable::zTellCarId(car) == 0) id.assign(car, strnlen(car, 16));
    if (id.empty()) id = "unknow";
    const std::u16string name = platform::Utf8ToU16(platform::SafeFileComponent(id)) +
                                LocalStamp("_%04d%02d%02d_%02d%02d_%02d.jpg");
    play.snapshotPath = std::u16string(g_AppConfig.PicFolder) + u"/" + name;
    snapshotPending_ = true;
    // The context menu leaves the screen first.
    c_.window->SetTimer(kTimerSnapshot, 1000);
}

void PlaybackController::OnSnapshotTimer() {
    // A window timer repeats until it is killed, and this one must fire only once.
    c_.window->KillTimer(kTimerSnapshot);
    snapshotPending_ = false;
    // The folder is created just before the picture is written, in case it does not exist yet.
    CreateDirectoryPath(std::u16string_view(g_AppConfig.PicFolder));
    // This array and the path string live only until the function returns, so PlayMsg must be done
    // with both pointers by then.
    const int32_t rect[4] = {snapshotRect_.left, snapshotRect_.top, snapshotRect_.right, snapshotRect_.bottom};
    const std::string path = platform::U16ToUtf8(play.snapshotPath);
    PlayMsg(PLAYCMD_SNAPSHOT, reinterpret_cast<intptr_t>(rect), static_cast<int>(snapshotStamp_), 0, path.c_str());
}

LRESULT PlaybackController::OnSnapshotDone(WPARAM, LPARAM l) {
    // Only a result of 1 shows the file's path. Any other value shows a text without it.
    if (l == 1) ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING263) + u" " + play.snapshotPath);
    else ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING262));
    return 0;
}

// ---- stream recording ---------------------------------------------------------------

void PlaybackController::OnRecordStart() {
    // Recording needs an open play, from a file or the network, and must not be running already.
    // recordIdle turns false below and stays so until OnRecordStop, which keeps a second press
    // from starting another recording.
    if (!play.recordIdle || !(play.playStarted || play.netPlayOpened)) return;
    Log(LanguageKey::IDS_STRING402);
    play.recordIdle = false;
    SwapButtons(IDC_BTN_RECORD_START, IDC_BTN_RECORD_STOP);
    CreateDirectoryPath(std::u16string_view(g_AppConfig.CaptureFolder));
    // The path has no extension. OnRecordStop adds .dvr and .inx to this same path when it names
    // the two files, so it must not change while recording.
    play.recordBasePath = std::u16string(g_AppConfig.CaptureFolder) + u"/" + LocalStamp("%04d%02d%02d_%02d%02d_%02d");
    if (!LibraryEntryTable::zSetRecord(platform::U16ToUtf8(play.recordBasePath).c_str(), true))
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING363));
}

void PlaybackController::OnRecordStop() {
    play.recordIdle = true;
    // A null path together with false ends the recording.
    LibraryEntryTable::zSetRecord(nullptr, false);
    SwapButtons(IDC_BTN_RECORD_STOP, IDC_BTN_RECORD_START);
    Log(LanguageKey::IDS_STRING403);
    ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING418) + u"\n" + play.recordBasePath + u".dvr\n" + play.recordBasePath +
                           u".inx");
}

// ---- the timeline's tooltip ---------------------------------------------------------

void PlaybackController::OnToolTipDisplay(NMHDR* hdr, LRESULT* result) {
    *result = 0;
    auto* nm = reinterpret_cast<NM_PPTOOLTIP_DISPLAY*>(hdr);
    // The notification is ignored unless it is for the timeline, which leaves the text of other
    // tools unchanged.
    if (!nm || !nm->ti || nm->ti->nIDTool != IDC_TIMELINE) return;
    // The text is worked out only when the tooltip is about to appear, from the last hover
    // position. It is empty if the index can't be read.
    nm->ti->sTooltip = SliderTimeText(play.hoverPosition);
}
