// Live network play from the car list: the request, the preparation
// thread that waits for the player to be idle, the parameter dialog, the
// link mode, the open with talkback, and push-to-talk.
#include "app/netplay/net_play.h"

#include <cstdio>
#include <cstring>

#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/library_table.h"
#include "app/main_ids.h"
#include "app/netplay/net_play_controller.h"
#include "ui/skin_controls.h"
#include "app/netplay/net_play_his_dlg.h"
#include "app/netplay/net_play_param_dlg.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/text.h"

using lang::LangText;
using lang::LanguageKey;

namespace qpnetplay {

int LinkModeChoice(int linkKind, int runMode, uint8_t channelByte) {
    const int lo = channelByte & 0x0F, hi = channelByte >> 4;
    const bool server = runMode == 0;
    switch (linkKind) {
    case 0: return lo == 0 ? 0 : server ? 4 : 1;
    case 1:
        if (server) return lo == 0 ? 0 : 4;
        if (hi != 0) return 5;
        return lo == 0 ? 0 : 1;
    case 2: return server || hi == 0 ? kLinkRefused : 5;
    default:
        if (linkKind < 0) return kLinkNothing;
        return hi == 0 || hi == 1 || hi == 4 || hi == 5 ? hi : kLinkNothing;
    }
}

void OnTalkbackEvent(int flag, int type, int) {
    if (flag != 0) return;
    if (HWND wnd = qpplay::PlayWindow()) ::PostMessage(wnd, WM_QP_TALKBACK_EVENT, static_cast<WPARAM>(type), 0);
}

}  // namespace qpnetplay

using qpnetplay::NetPlayController;

namespace {

void Log(LanguageKey key) { fleet::WriteDailyLog(LangText(key)); }

std::u16string AddressText(const uint8_t ip[4]) {
    char text[20];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    return platform::Utf8ToU16(text);
}

// The car's name as the play target holds it: UTF-8, at most 32 bytes,
// zero-filled.
void SetTargetName(char (&name)[32], const char16_t* wide) {
    std::memset(name, 0, sizeof name);
    const std::string utf8 = platform::U16ToUtf8(wide);
    std::memcpy(name, utf8.data(), std::min(utf8.size(), sizeof name));
}

CarListItem* RowOfKey(CCarInfoDlg* panel, WPARAM key) {
    if (!panel || key == kNoCarRow) return nullptr;
    return panel->m_list.Item(panel->m_list.FindRowByKey(key));
}

}  // namespace

// ---- request and preparation --------------------------------------------------------

LRESULT NetPlayController::OnNetPlayRequest(WPARAM key, LPARAM kind) {
    if (key == kNoCarRow || w_.closing()) return 0;
    play.requestKind = static_cast<int>(kind);
    if (prepareThread.Active()) return 0;
    prepareRun_ = true;
    const HWND self = Owner();
    const UINT open = kind == 1 ? UINT(WM_QP_OPEN_LIVE_PLAY) : kind == 2 ? UINT(WM_QP_OPEN_HISTORY_PLAY) : 0u;
    prepareThread.Start([this, self, key, open] { NetPlayPrepareThread(self, key, open); });
    return 0;
}

void NetPlayController::NetPlayPrepareThread(HWND self, WPARAM key, UINT open) {
    // Whatever plays is stopped and closed; the open follows once the
    // player reports it idle (at most 10 s). With nothing open nothing
    // is sent: the player would refuse both the stop and the close and
    // log each refusal as an error.
    const int opened =
        LibraryEntryTable::zTellOpenedType ? LibraryEntryTable::zTellOpenedType() : SOURCE_NONE;
    if (play.PlayState.load() != qpplay::PLAY_IDLE || opened != SOURCE_NONE)
        PlayMsg(PLAYCMD_STOP_CLOSE, 0, 0, 0, nullptr);
    for (int i = 0; play.PlayState.load() != 0; ++i) {
        if (i >= 100 || !prepareRun_) {
            if (prepareRun_) ::PostMessage(self, WM_QP_PREPARE_FAILED, 0, 0);
            return;
        }
        prepareWake_.Wait(100);
    }
    if (open && prepareRun_) ::PostMessage(self, open, key, 0);
}

LRESULT NetPlayController::OnPrepareFailed(WPARAM, LPARAM) {
    ShowAppBox(Owner(), u"Realtime prepare fail");
    return 0;
}

void NetPlayController::StopNetPlayThreads() {
    prepareRun_ = false;
    prepareThread.Stop(5000, [this] { prepareWake_.Set(); });
    // The history dialog's link thread opens the player's source: it ends
    // before the player goes.
    if (CNetPlayHisDlg* history = HistoryDialog()) history->StopLinkThread(15000);
}

// ---- live play ----------------------------------------------------------------------

LRESULT NetPlayController::OnOpenLivePlay(WPARAM key, LPARAM) {
    CarListItem* row = RowOfKey(w_.carListPanel(), key);
    if (!row || w_.closing()) return 0;
    const CarListItem item = *row;  // the row may go while the dialog runs

    auto dlg = std::make_unique<CNetPlayParamDlg>(w_.window);
    dlg->Address = AddressText(item.Ip);
    dlg->ChannelCount = item.Channels;
    dlg->Param = item.NetPlay;
    dlg->Restriction = item.LinkState;
    dlg->LinkKind = item.LinkKind;
    const INT_PTR answer = dlg->DoModal();

    bool refused = false;
    if (answer == IDOK) {
        qpplay::PlayTarget& t = play.CurrentTarget;
        t.param = dlg->Param;
        std::memcpy(t.mac, item.Mac, 6);
        if (play.PlayState != qpplay::PLAY_IDLE) {
            // Something opened meanwhile: it is closed, nothing is started.
            play.PendingAction = qpplay::PENDING_NONE;
            playback_.OnCloseSource();
        } else {
            SetTargetName(t.name, item.Name);
            const int mode = qpnetplay::LinkModeChoice(item.LinkKind, RunMode, item.LinkState);
            if (mode == qpnetplay::kLinkRefused) {
                refused = true;
            } else if (mode >= 0) {
                play.NetPlayKind = mode;
                StartNetPlay();
            }
        }
    }
    if (refused) {
        dlg.reset();
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING415));
        return 0;
    }
    // The car remembers its last parameters, also after Cancel.
    if (CarListItem* again = RowOfKey(w_.carListPanel(), key)) again->NetPlay = dlg->Param;
    return 0;
}

void NetPlayController::StartNetPlay() {
    qpplay::PlayTarget& t = play.CurrentTarget;
    play.netPlayOpened = true;
    if (!OpenNetPlay(t.param, play.NetPlayKind, t.mac, t.name)) {
        play.netPlayOpened = false;
        // A live source that refused the parameters stays open in the
        // player, and would refuse every open after it: close it.
        if (LibraryEntryTable::zTellOpenedType && LibraryEntryTable::zTellOpenedType() == SOURCE_LIVE)
            PlayMsg(PLAYCMD_CLOSE, 0, 0, 0, nullptr);
        Log(LanguageKey::IDS_STRING411);
        ShowAppBox(Owner(), LangText(LanguageKey::IDS_STRING258));
        return;
    }
    playback_.SetStatusText(u"opened..");
    play.PlayState = qpplay::PLAY_OPENED;
    if (!LibraryEntryTable::zUploadAudioInit ||
        LibraryEntryTable::zUploadAudioInit(t.param, &qpnetplay::OnTalkbackEvent, 16000, 16, 1, 100, 10000,
                                            5000) == -1)
        ShowAppBox(Owner(), u"Talkback init fail.");
    Log(LanguageKey::IDS_STRING412);
    play.netPlayStarting = true;
    playback_.StartPictureWatch();
    // Play a second later, on this thread.
    w_.window->SetTimer(kTimerNetPlayStart, 1000, nullptr);
}

void NetPlayController::OnNetPlayStartTimer() {
    w_.window->KillTimer(kTimerNetPlayStart);
    if (play.PlayState == qpplay::PLAY_OPENED && play.netPlayOpened) playback_.OnPlay();
}

// ---- talkback -----------------------------------------------------------------------

LRESULT NetPlayController::OnTalkbackEventMsg(WPARAM type, LPARAM) {
    switch (type) {
    case TALKBACK_LINK_FAILED:
        Log(LanguageKey::IDS_STRING406);
        ShowAppBox(nullptr, LangText(LanguageKey::IDS_STRING264));
        break;
    case TALKBACK_STARTED: Log(LanguageKey::IDS_STRING407); break;
    case TALKBACK_LINK_BROKEN:
        Log(LanguageKey::IDS_STRING408);
        ShowAppBox(nullptr, LangText(LanguageKey::IDS_STRING265));
        break;
    case TALKBACK_CANNOT_TALK:
    case TALKBACK_CAN_TALK:
        // Only while a live play still has its talkback.
        if (!play.netPlayOpened && play.PlayState == qpplay::PLAY_IDLE) break;
        if (CSkinButton* talk = w_.button(IDC_BTN_TALK_ON)) {
            talk->ShowWindow(SW_HIDE);
            talk->EnableWindow(type == TALKBACK_CAN_TALK);
            talk->ShowWindow(SW_SHOW);
            talk->RedrawWindow();
        }
        break;
    default: break;
    }
    return 0;
}

bool NetPlayController::HandleTalkButton(const MSG* msg) {
    CSkinButton* talk = w_.button(IDC_BTN_TALK_ON);
    if (!talk || msg->hwnd != talk->GetSafeHwnd()) return false;
    if (msg->message == WM_LBUTTONDOWN) {
        talk->SetFocus();
        if (!LibraryEntryTable::zUploadAudioStart || LibraryEntryTable::zUploadAudioStart() == -1)
            Log(LanguageKey::IDS_STRING406);
    } else if (msg->message == WM_LBUTTONUP) {
        if (LibraryEntryTable::zUploadAudioStop && LibraryEntryTable::zUploadAudioStop() != -1) {
            // Shown disabled until the library reports talking possible again.
            talk->ShowWindow(SW_HIDE);
            talk->EnableWindow(FALSE);
            talk->ShowWindow(SW_SHOW);
            talk->RedrawWindow();
        }
    }
    return false;  // the button still gets the press and the release
}
