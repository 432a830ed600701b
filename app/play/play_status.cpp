// The play state machine of the main window: the player's status reports,
// disk scan results, link events and errors (carried here from the
// player's threads), opening a recording or a DVR disk, stop, close,
// seeks and the action that waits for a close.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/library_table.h"
#include "app/events/car_list.h"
#include "app/main_ids.h"
#include "app/play/playback_controller.h"
#include "ui/skin_controls.h"
#include "ui/slider.h"
#include "app/play/play_info.h"
#include "app/play/play_state.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/fs.h"
#include "platform/rawdisk.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;
using namespace qpplay;

namespace {

void Log(LanguageKey key) { fleet::WriteDailyLog(LangText(key)); }
void LogText(const std::u16string& text) { fleet::WriteDailyLog(text); }

bool SendPlay(int command, intptr_t p1 = 0, int p2 = 0, int p3 = 0, const char* text = nullptr) {
    return PlayMsg(command, p1, p2, p3, text);
}

// A 64-bit position travels as two 32-bit arguments, low half in p2 and high half in p3. Position
// 4294967301 (0x100000005) goes out as p2 = 5 and p3 = 1. The casts go through unsigned types so
// that a low half of 0x80000000 or more keeps its bits.
void SendSeek(int64_t position) {
    const uint64_t u = static_cast<uint64_t>(position);
    SendPlay(PLAYCMD_SEEK, 0, static_cast<int>(static_cast<uint32_t>(u & 0xFFFFFFFFu)),
             static_cast<int>(static_cast<uint32_t>(u >> 32)));
}

}  // namespace

// ---- buttons and texts --------------------------------------------------------------

void PlaybackController::SetStatusText(const std::u16string& text) {
    c_.statusText->SetText(text, 0, 0xFFFFFF, 0x222222);
    c_.statusText->RedrawWindow();
}

// Either button may be missing, and then its half of the swap is skipped. The hidden button is
// disabled too, and the shown one loses its hover mark before the redraw, so it isn't painted as
// if the mouse were still over it.
void PlaybackController::SwapButtons(int hideId, int showId) {
    if (CSkinButton* hide = c_.button(hideId)) {
        hide->ShowWindow(SW_HIDE);
        hide->EnableWindow(FALSE);
    }
    if (CSkinButton* show = c_.button(showId)) {
        show->EnableWindow(TRUE);
        show->ShowWindow(SW_SHOW);
        show->m_bHover = FALSE;
        show->RedrawWindow();
    }
}

void PlaybackController::ButtonsToPlay() { SwapButtons(IDC_BTN_PAUSE, IDC_BTN_PLAY); }
void PlaybackController::ButtonsToPause() { SwapButtons(IDC_BTN_PLAY, IDC_BTN_PAUSE); }

// ---- player status ------------------------------------------------------------------

LRESULT PlaybackController::OnPlayerStatusMsg(WPARAM w, LPARAM l) {
    HandlePlayerStatus(static_cast<int>(w), static_cast<int>(l));
    return 0;
}

// Commands only ask the player for something; most changes of PlayState happen here, when the
// player reports the result. A close while playing therefore takes several rounds: OnCloseSource
// asks for a stop, PS_STOPPED asks for the close, and PS_CLOSED sets the idle state and runs the
// action that waited for it.
void PlaybackController::HandlePlayerStatus(int code, int value) {
    char text[32];
    switch (code) {
    case PS_END_OF_SOURCE:
        // A screen recording ends before the playback stops.
        if (!play.recordIdle) OnRecordStop();
        // Armed before OnStop because the PS_STOPPED report uses it up. In this file only the end
        // of a source arms the replay, so a stop asked for by the operator doesn't start one.
        play.autoReplayArmed = g_AppConfig.AutoReplay != 0;
        if (const HWND history = hooks_.historyWindow()) ::PostMessage(history, WM_QP_NETHIS_STOPPED, 0, 0);
        OnStop();
        break;
    case PS_BUFFERING:
        SetStatusText(u"buffering..");
        break;
    case PS_CLOSED:
        if (value == SOURCE_LIVE || value == SOURCE_HISTORY) {
            PlayTarget& t = play.CurrentTarget;
            // A target with neither a name nor a nonzero MAC names no car, so no row is touched.
            // The row is reset before the target is cleared, since the call still needs both.
            // strnlen bounds the read to the 32 bytes of the array, even if no terminator is found
            // in them.
            if (t.name[0] || std::memcmp(t.mac, "\0\0\0\0\0\0", 6) != 0)
                SetCarRowPlaying(hooks_.carListPanel(), 0, 0, t.mac, std::string(t.name, strnlen(t.name, sizeof t.name)));
            t = PlayTarget{};
        }
        if (value == SOURCE_LIVE) {
            if (CSkinButton* talk = c_.button(IDC_BTN_TALK_ON)) {
                talk->ShowWindow(SW_HIDE);
                talk->EnableWindow(FALSE);
                talk->RedrawWindow();
            }
            if (LibraryEntryTable::zUploadAudioRelease) LibraryEntryTable::zUploadAudioRelease();
        }
        play.NetPlayKind = 0;
        // Rearms OnStop: the next live play again begins its stop with PLAYCMD_STOP_CLOSE.
        play.stopCloseSent = false;
        play.splitIndex = 0;
        WatchForPicture(false);
        Log(LanguageKey::IDS_STRING380);
        // A live play given up for want of a picture keeps saying why.
        SetStatusText(noPictureGivenUp_ ? LangText(LanguageKey::IDS_STRING236) : u"ready..");
        noPictureGivenUp_ = false;
        // Idle has to be set before the waiting action runs. That action may open the next source
        // and set PLAY_OPENED, which a later assignment of PLAY_IDLE would overwrite.
        play.PlayState = PLAY_IDLE;
        RunPendingAction();
        break;
    case PS_PLAY_FAILED:
        Log(LanguageKey::IDS_STRING383);
        play.netPlayStarting = false;
        play.netPlayOpened = false;
        break;
    case PS_PLAYING:
        ButtonsToPause();
        play.sliderDragging = false;
        play.fbLevel = 0;
        play.ffLevel = 0;
        SetStatusText(u"playing..");
        play.playStarted = true;
        play.PlayState = PLAY_PLAYING;
        // A pause ends the watch, so a live play that resumes starts it again here. A watch
        // already running is left alone: its time goes on counting and isn't extended by this
        // report.
        if (LibraryEntryTable::zTellOpenedType() == SOURCE_LIVE && !pictureWatched_) WatchForPicture(true);
        if (hooks_.carListInMainWindow()) c_.window->SendMessage(WM_QP_MAP_MARKER, MAP_CLEAR_CARS, 0);
        WakePlayInfo();
        Log(LanguageKey::IDS_STRING382);
        // A position that SeekTo parked while nothing was playing is sent now that the player can
        // take it. The mark is cleared first, so the position goes out once and the next
        // PS_PLAYING, after a pause for instance, doesn't jump back to it.
        if (play.pendingSeek == 1) {
            play.pendingSeek = 0;
            SendSeek(play.pendingSeekPos);
        }
        // Only the first PS_PLAYING of a network play marks the car's row; resuming from a pause
        // finds the flag cleared. Kinds 0 and 4 are passed on as they are and every other kind
        // becomes 3, so kind 1 marks the row with 3.
        if (play.netPlayStarting) {
            play.netPlayStarting = false;
            const int kind = play.NetPlayKind;
            PlayTarget& t = play.CurrentTarget;
            SetCarRowPlaying(hooks_.carListPanel(), kind == 0 || kind == 4 ? kind : 3, 1, t.mac,
                             std::string(t.name, strnlen(t.name, sizeof t.name)));
        }
        break;
    case PS_PAUSE_REFUSED: Log(LanguageKey::IDS_STRING385); break;
    case PS_PAUSED:
        ButtonsToPlay();
        SetStatusText(u"paused..");
        WatchForPicture(false);
        SleepPlayInfo();
        play.PlayState = PLAY_PAUSED;
        Log(LanguageKey::IDS_STRING384);
        break;
    case PS_NEXT_REFUSED: Log(LanguageKey::IDS_STRING387); break;
    case PS_NEXT_DONE:
        play.ffLevel = 0;
        Log(LanguageKey::IDS_STRING386);
        // The step may have been made while a pause had the play information asleep. Waking it
        // lets the window show the data of the frame stepped to.
        WakePlayInfo();
        break;
    case PS_PREV_REFUSED: Log(LanguageKey::IDS_STRING389); break;
    case PS_PREV_DONE:
        Log(LanguageKey::IDS_STRING388);
        WakePlayInfo();
        break;
    case PS_FF_REFUSED: Log(LanguageKey::IDS_STRING391); break;
    case PS_FF_DONE:
        play.fbLevel = 0;
        // The level is an exponent: level 3 gives 1 << 3, shown as "FF X8". The mask keeps the
        // shift count within 0..31, the range in which shifting an int of 32 bits is defined. The
        // backward case below works the same way.
        std::snprintf(text, sizeof text, "FF X%d", 1 << (play.ffLevel & 31));
        SetStatusText(platform::Utf8ToU16(text));
        play.PlayState = PLAY_FAST;
        ButtonsToPlay();
        Log(LanguageKey::IDS_STRING390);
        break;
    case PS_FB_REFUSED: Log(LanguageKey::IDS_STRING444); break;
    case PS_FB_DONE:
        play.ffLevel = 0;
        std::snprintf(text, sizeof text, "FB X%d", 1 << (play.fbLevel & 31));
        SetStatusText(platform::Utf8ToU16(text));
        play.PlayState = PLAY_FAST;
        ButtonsToPlay();
        Log(LanguageKey::IDS_STRING443);
        break;
    case PS_SEEK_DONE:
        if (play.pendingSeek == 1) {
            play.pendingSeek = 0;
            play.seekDone = true;
        }
        break;
    case PS_STOP_FAILED: Log(LanguageKey::IDS_STRING395); break;
    case PS_STOPPED:
        ClearPlayInfo();
        ButtonsToPlay();
        c_.timeline->m_nPos = 0;
        c_.timeline->RedrawWindow();
        WatchForPicture(false);
        SetStatusText(noPictureGivenUp_ ? LangText(LanguageKey::IDS_STRING236) : u"opened..");
        // Must come before the closeAfterStop step. OnCloseSource chooses by this state: with
        // PLAY_OPENED it sends PLAYCMD_CLOSE, while with the old playing state it would set
        // closeAfterStop again and ask for another stop.
        play.PlayState = PLAY_OPENED;
        Log(LanguageKey::IDS_STRING394);
        play.netPlayOpened = false;
        play.playStarted = false;
        if (play.closeAfterStop) {
            // Cleared before the call, so that a later ordinary stop isn't followed by a close.
            play.closeAfterStop = false;
            OnCloseSource();
        }
        if (play.autoReplayArmed) {
            play.autoReplayArmed = false;
            // The replay follows a second later; the window stays responsive.
            c_.window->SetTimer(kTimerAutoReplay, 1000);
        }
        break;
    case PS_SNAPSHOT_REFUSED:
        Log(LanguageKey::IDS_STRING393);
        // The last argument tells the receiver the outcome: 0 for a refused snapshot, 1 for one
        // that was taken.
        c_.window->PostMessage(WM_QP_SNAPSHOT_DONE, 0, 0);
        break;
    case PS_SNAPSHOT_DONE:
        Log(LanguageKey::IDS_STRING392);
        c_.window->PostMessage(WM_QP_SNAPSHOT_DONE, 0, 1);
        break;
    case PS_CHANNEL_FAILED: Log(LanguageKey::IDS_STRING297); break;
    case PS_NET_GOP:
        SetStatusText(u"playing...");
        // A GOP renews the bound only while the watch is on. One that arrives late, after a pause
        // or stop has ended the watch, doesn't start it again.
        if (pictureWatched_) WatchForPicture(true); // the bound starts again
        break;
    default: break;
    }
}

// Runs once the old source is closed and the state is idle, so the openers can be called directly.
// Their results aren't checked: a failed open drops the action as well, and it isn't tried again
// at the next close.
void PlaybackController::RunPendingAction() {
    switch (play.PendingAction.load()) {
    case PENDING_OPEN_FILE:
        OpenDvrFile();
        play.PendingAction = PENDING_NONE;
        break;
    case PENDING_OPEN_HDD:
        OpenDvrHdd();
        play.PendingAction = PENDING_NONE;
        break;
    case PENDING_OPEN_SD:
        OpenDvrSd();
        play.PendingAction = PENDING_NONE;
        break;
    case PENDING_CLOSE_WINDOW:
        play.PendingAction = PENDING_NONE;
        // Posted instead of sent, so the handling of PS_CLOSED is finished before the window
        // begins to close.
        c_.window->PostMessage(WM_CLOSE);
        break;
    default: break;
    }
}

void PlaybackController::OnAutoReplayTimer() {
    // Window timers repeat until they are killed; this one is meant to fire once.
    c_.window->KillTimer(kTimerAutoReplay);
    SendPlay(PLAYCMD_PLAY);
}

// ---- the live picture's watch -------------------------------------------------------

void PlaybackController::StartPictureWatch() {
    noPictureGivenUp_ = false;
    WatchForPicture(true);
}

// The live picture's watch: started with the live play and again with
// every GOP that arrives, ended by a pause, a stop or the close.
void PlaybackController::WatchForPicture(bool on) {
    pictureWatched_ = on;
    if (on)
        c_.window->SetTimer(kTimerNoPicture, kNoPictureBoundMs, nullptr);
    else
        c_.window->KillTimer(kTimerNoPicture);
}

// No GOP came within the bound: a DVR that sends no video would otherwise
// leave "buffering.." for ever. The operator reads why in the status line,
// which keeps the text through the close.
void PlaybackController::OnNoPictureTimer() {
    const bool live =
        LibraryEntryTable::zTellOpenedType && LibraryEntryTable::zTellOpenedType() == SOURCE_LIVE;
    // Read before the next line clears it. A timer message can still be in the queue when a pause
    // or stop ends the watch, and this value is what lets such a late one be ignored.
    const bool watched = pictureWatched_;
    WatchForPicture(false);
    if (!watched || !live || play.PlayState == PLAY_IDLE) return;
    Log(LanguageKey::IDS_STRING413);
    // Set before the close is asked for, because PS_STOPPED and PS_CLOSED both look at it to keep
    // the reason in the status line. PS_CLOSED then resets it, so the next source starts with the
    // usual texts.
    noPictureGivenUp_ = true;
    SetStatusText(LangText(LanguageKey::IDS_STRING236));
    OnCloseSource();
}

// ---- disk scan, link events, errors -------------------------------------------------

LRESULT PlaybackController::OnPlayerDiskScanMsg(WPARAM w, LPARAM l) {
    const int kind = static_cast<int>(w), result = static_cast<int>(l);
    const bool hdd = kind == 1;
    switch (result) {
    case DISK_FOUND_NOT_OPENED: {
        const std::u16string text = LangText(hdd ? LanguageKey::IDS_STRING231 : LanguageKey::IDS_STRING233);
        LogText(text);
        ShowAppBox(Owner(), text);
        break;
    }
    case DISK_OPENED:
        SetStatusText(u"opened..");
        Log(hdd ? LanguageKey::IDS_STRING376 : LanguageKey::IDS_STRING377);
        break;
    case DISK_REMOVED:
        OnCloseSource();
        Log(hdd ? LanguageKey::IDS_STRING441 : LanguageKey::IDS_STRING442);
        ShowAppBox(Owner(), LangText(hdd ? LanguageKey::IDS_STRING232 : LanguageKey::IDS_STRING234));
        break;
    default: break;
    }
    return 0;
}

LRESULT PlaybackController::OnPlayerLinkEventMsg(WPARAM, LPARAM l) {
    // The message carries a heap object, and taking it into a unique_ptr at the top frees it on
    // every return path below.
    std::unique_ptr<LinkEvent> e = TakeOwned<LinkEvent>(l);
    if (!e) return 0;
    // Logs the socket error number. With always false, a value of 0 is taken as no error and
    // writes no line; the history side passes true and logs the number even when it is 0.
    auto wsock = [&](bool always) {
        if (always || e->value != 0) {
            char line[48];
            std::snprintf(line, sizeof line, "Wsock Error: %d", e->value);
            LogText(platform::Utf8ToU16(line));
        }
    };
    if (e->side == 0) {
        switch (e->code) {
        case SE_LINK_MADE:
            SetStatusText(u"linked,waiting..");
            Log(LanguageKey::IDS_STRING414);
            break;
        case SE_LINK_NOT_MADE:
            Log(LanguageKey::IDS_STRING413);
            wsock(false);
            // With kind 0 a failed link is only logged and the source stays open. Other kinds
            // close the source and tell the operator.
            if (play.NetPlayKind != 0) {
                OnCloseSource();
                ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING235));
            }
            break;
        case SE_LINK_CLOSED:
            Log(LanguageKey::IDS_STRING420);
            wsock(false);
            OnCloseSource();
            ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING243));
            break;
        case SE_BUFFERING: {
            char line[32];
            std::snprintf(line, sizeof line, "buffering:%d%%..", e->value);
            SetStatusText(platform::Utf8ToU16(line));
            // The player is told to go on only when the count reaches exactly 100; lower values,
            // such as 45 shown as "buffering:45%..", change nothing but the text.
            if (e->value == 100) SendPlay(PLAYCMD_BUFFER_READY);
            break;
        }
        case SE_REQUEST_FAILED:
            Log(LanguageKey::IDS_STRING413);
            OnStop();
            ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING236));
            break;
        case SE_REQUEST_REFUSED:
            OnStop();
            ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING237));
            break;
        case SE_LISTENING:
            // The library entry is optional, so it is tested before use. The request is built from
            // CurrentTarget, which must therefore still hold the car being played; PS_CLOSED
            // empties it.
            if (LibraryEntryTable::zRconnectReq) {
                const PlayTarget& t = play.CurrentTarget;
                LibraryEntryTable::zRconnectReq(RunMode, t.mac, t.name, e->value, static_cast<int>(e->extra));
            }
            break;
        default: break;
        }
        return 0;
    }
    // History side: the history dialog's own reports come with that dialog;
    // the log lines and the one box that needs no dialog are written here.
    switch (e->code) {
    case SE_LINK_MADE: Log(LanguageKey::IDS_STRING422); break;
    case SE_LINK_NOT_MADE:
        Log(LanguageKey::IDS_STRING423);
        wsock(true);
        break;
    case SE_LINK_CLOSED: Log(LanguageKey::IDS_STRING421); break;
    case SE_INDEX_REQUEST_FAILED: Log(LanguageKey::IDS_STRING423); break;
    case SE_DOWNLOAD_FINISHED: Log(LanguageKey::IDS_STRING426); break;
    case SE_DATA_REFUSED: Log(LanguageKey::IDS_STRING425); break;
    case SE_DATA_NOT_SENT: ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING317)); break;
    default: break;
    }
    // The hook gets a reference to an event that is freed when this method returns, so whatever it
    // needs later has to be copied.
    hooks_.historyLinkEvent(*e);
    // Pairs of link event code and the number the history dialog is sent for it: code 21, for
    // example, is posted as 3. Codes not listed post nothing from this table. Download progress is
    // handled apart as 5, because it also carries its value.
    static const int kDialogCodes[][2] = {{1, 1}, {2, 7}, {21, 3}, {22, 2}, {24, 6}, {25, 4}};
    if (const HWND history = hooks_.historyWindow()) {
        for (const auto& c : kDialogCodes)
            if (c[0] == e->code) ::PostMessage(history, WM_QP_NETHIS_LINK_EVENT, c[1], 0);
        if (e->code == SE_DOWNLOAD_PROGRESS) ::PostMessage(history, WM_QP_NETHIS_LINK_EVENT, 5, e->value);
    }
    return 0;
}

// ---- opening ------------------------------------------------------------------------

void PlaybackController::OnOpenFile() {
    if (!play.fileOpenAllowed) return;
    CFileDialog chooser(TRUE, u"dvr", u"*.dvr", OFN_HIDEREADONLY | OFN_FILEMUSTEXIST,
                        u"Dvr Files (*.dvr)|*.dvr;*.DVR|All Files (*.*)|*.*||", c_.window);
    // The folder of the last recording opened, else the download folder,
    // where the recordings fetched from DVRs are.
    const size_t slash = play.recordFilePath.rfind(u'/');
    const std::u16string last = slash == std::u16string::npos ? std::u16string() : play.recordFilePath.substr(0, slash);
    chooser.m_initialDir = !last.empty() && platform::DirectoryExists(last) ? last : std::u16string(g_AppConfig.DownloadFolder);
    if (chooser.DoModal() != IDOK) return;
    OpenChosenFile(chooser.GetPathName());
}

void PlaybackController::OpenChosenFile(const std::u16string& path) {
    if (!play.fileOpenAllowed) return;
    play.recordFilePath = path;
    if (play.PlayState != PLAY_IDLE) {
        // The action is noted before the close is asked for, so it is in place when PS_CLOSED
        // arrives. The path waits in recordFilePath, and choosing another file in the meantime
        // simply replaces it.
        play.PendingAction = PENDING_OPEN_FILE;
        OnCloseSource();
    } else {
        OpenDvrFile();
    }
}

bool PlaybackController::OpenDvrFile() {
    const std::u16string& path = play.recordFilePath;
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING254));
        return false;
    }
    // Only "dvr" and "DVR" pass; "Dvr" is refused. The dot is searched in the whole path, so
    // "/rec.old/film" yields "old/film" and is refused too. A path that ends in a dot gives an
    // empty suffix, which is refused as well.
    const std::u16string suffix = path.substr(dot + 1, 31);
    if (suffix != u"dvr" && suffix != u"DVR") {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING255));
        return false;
    }
    // A recording needs its index beside it under the same base name: for "x.dvr" first "x.inx" is
    // tried, then "x.INX". If neither exists, or the index path is longer than 259 characters,
    // nothing is opened.
    std::u16string index = path.substr(0, dot) + u".inx";
    if (!FileExists(std::u16string_view(index))) index = path.substr(0, dot) + u".INX";
    if (index.size() > 259 || !FileExists(std::u16string_view(index))) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING256));
        return false;
    }
    // Both converted strings are kept in named variables because zOpen receives bare pointers into
    // them; they must live until the call has returned.
    const auto dvr8 = WideToUtf8(path.c_str());
    const auto inx8 = WideToUtf8(index.c_str());
    Log(LanguageKey::IDS_STRING371);
    if (!LibraryEntryTable::zOpen(SOURCE_RECORDING, dvr8.get(), inx8.get(), 0, 0)) {
        Log(LanguageKey::IDS_STRING375);
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING257));
        return false;
    }
    SetStatusText(u"opened..");
    play.PlayState = PLAY_OPENED;
    Log(LanguageKey::IDS_STRING374);
    // A recording starts to play as soon as it is open. PLAY_PLAYING is not set here but by the
    // player's PS_PLAYING report.
    SendPlay(PLAYCMD_PLAY);
    return true;
}

bool PlaybackController::MayOpenRawDisks() const {
    // The disks are read as raw block devices: what stands for the
    // administrator's right is read access to them. A machine without any
    // disk is not refused here; the search then reports no DVR disk.
    const std::shared_ptr<platform::RawDiskProvider> disks = platform::CurrentRawDiskProvider();
    const int count = disks->DriveCount();
    if (count == 0) return true;
    for (int i = 0; i < count; ++i) {
        int error = 0;
        // One readable drive is enough. Drives that fail to open are passed over, and the refusal
        // comes only when drives exist and none of them can be opened.
        if (disks->OpenPhysicalDrive(i, &error)) return true;
    }
    return false;
}

void PlaybackController::OnSearchHdd() { SearchDisk(PENDING_OPEN_HDD); }
void PlaybackController::OnSearchSd() { SearchDisk(PENDING_OPEN_SD); }

// The right to read disks is checked before anything is closed, so a refusal leaves the current
// play untouched. An idle window opens at once; otherwise the action waits for PS_CLOSED.
void PlaybackController::SearchDisk(int action) {
    if (!MayOpenRawDisks()) {
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING417));
        return;
    }
    if (play.PlayState != PLAY_IDLE) {
        play.PendingAction = action;
        OnCloseSource();
    } else if (action == PENDING_OPEN_HDD) {
        OpenDvrHdd();
    } else {
        OpenDvrSd();
    }
}

void PlaybackController::OpenDvrHdd() {
    if (!LibraryEntryTable::zOpen(SOURCE_HARD_DISK, nullptr, nullptr, 0, 0)) return;
    SetStatusText(u"opening hdd..");
    // Set while the search is still going on. A close asked for meanwhile then reaches the player
    // as PLAYCMD_CLOSE; in PLAY_IDLE, OnCloseSource would do nothing. The outcome of the search
    // comes later through OnPlayerDiskScanMsg.
    play.PlayState = PLAY_OPENED;
    Log(LanguageKey::IDS_STRING372);
}

void PlaybackController::OpenDvrSd() {
    if (!LibraryEntryTable::zOpen(SOURCE_SD_CARD, nullptr, nullptr, 0, 0)) return;
    SetStatusText(u"opening sd..");
    play.PlayState = PLAY_OPENED;
    Log(LanguageKey::IDS_STRING373);
}

// ---- stop, close, seek --------------------------------------------------------------

void PlaybackController::OnStop() {
    const int type = LibraryEntryTable::zTellOpenedType();
    // The first stop of a live play goes out as PLAYCMD_STOP_CLOSE. The flag stays set until
    // PS_CLOSED, so a further stop in between falls through to the plain PLAYCMD_STOP.
    if (!play.stopCloseSent && type == SOURCE_LIVE) {
        SendPlay(PLAYCMD_STOP_CLOSE);
        play.stopCloseSent = true;
        return;
    }
    SendPlay(PLAYCMD_STOP);
    // Only a history play has a dialog to inform, and only if that dialog is open.
    if (type != SOURCE_HISTORY) return;
    if (const HWND history = hooks_.historyWindow()) ::PostMessage(history, WM_QP_NETHIS_STOP, 0, 0);
}

void PlaybackController::OnCloseSource() {
    switch (play.PlayState.load()) {
    case PLAY_OPENED:
        play.netPlayOpened = false;
        play.playStarted = false;
        SendPlay(PLAYCMD_CLOSE);
        break;
    case PLAY_PLAYING: case PLAY_PAUSED: case PLAY_FAST:
        // The close can't be sent yet: the flag makes PS_STOPPED call this method again, by then
        // in PLAY_OPENED. An idle state falls to the default, sends nothing and so brings no
        // PS_CLOSED.
        play.closeAfterStop = true;
        OnStop();
        break;
    default: break;
    }
}

void PlaybackController::SeekTo(int64_t position, int mode) {
    play.seekDone = true;
    if (play.PlayState == PLAY_PLAYING) {
        SendSeek(position);
    } else if (mode == 0 || mode == 1) {
        play.pendingSeekPos = position;
        play.pendingSeek = 1;
        if (mode == 0) OnPlay();
    }
    play.sliderDragging = false;
}

LRESULT PlaybackController::OnSeekPosition(WPARAM w, LPARAM l) {
    const char16_t* text = reinterpret_cast<const char16_t*>(l);
    if (!text) return 0;
    // Decimal with leading blanks and a sign; the first other character ends it.
    const std::string s = platform::U16ToUtf8(text);
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Checked before the multiplication, because signed overflow is undefined. The limit is
        // 922337203685477579; times ten plus a digit of 9 that gives 9223372036854775799, which
        // still fits in int64_t.
        if (value > (INT64_MAX - 9) / 10) return 0;  // beyond any length
        value = value * 10 + (s[i] - '0');
    }
    if (negative) value = -value;
    // Valid positions run from 0 to the total length minus one. Text without digits reads as 0, so
    // it seeks to the start if the source isn't empty.
    if (value < 0 || value >= LibraryEntryTable::zTellTotalLen()) return 0;
    SeekTo(value, static_cast<int>(w));
    return 0;
}

LRESULT PlaybackController::OnPlayDownloaded(WPARAM, LPARAM) {
    LibraryEntryTable::zSetPlayStatus(0);
    // The play follows a second later; the window stays responsive.
    c_.window->SetTimer(kTimerPlayDownloaded, 1000);
    return 0;
}

void PlaybackController::OnPlayDownloadedTimer() {
    // Killed first so that the play is started once and not every second.
    c_.window->KillTimer(kTimerPlayDownloaded);
    play.PlayState = PLAY_OPENED;
    OnPlay();
}
