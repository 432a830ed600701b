// The main window's network play of a car: the car menu's request and the
// preparation thread that waits for the player to be idle, the live play's
// parameter dialog, link mode, open with talkback and push-to-talk, and the
// network history dialog. The main window's net play handlers forward here;
// the play itself runs in the playback controller it is given.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "app/play/playback_controller.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"

class CCarInfoDlg;
class CNetPlayHisDlg;
class CSkinButton;

namespace qpnetplay {

// The main window's parts the network play uses.
struct NetPlayWindow {
    CWnd* window = nullptr;  // parent of the dialogs, owner of the timer and target of posts
    std::function<CCarInfoDlg*()> carListPanel;  // null until made and after the close
    std::function<CSkinButton*(int id)> button;
    std::function<bool()> closing;  // the window has begun its shut-down
};

class NetPlayController {
public:
    NetPlayController(NetPlayWindow window, qpplay::PlaybackController& playback);
    ~NetPlayController();
    NetPlayController(const NetPlayController&) = delete;
    NetPlayController& operator=(const NetPlayController&) = delete;

    // Request and preparation (net_play.cpp).
    LRESULT OnNetPlayRequest(WPARAM key, LPARAM kind);
    LRESULT OnPrepareFailed(WPARAM w, LPARAM l);
    // Stops the preparation and the history dialog's link thread, waiting
    // for both (they open the player's sources).
    void StopNetPlayThreads();
    // Live play and talkback (net_play.cpp).
    LRESULT OnOpenLivePlay(WPARAM key, LPARAM l);
    void StartNetPlay();
    LRESULT OnTalkbackEventMsg(WPARAM type, LPARAM l);
    bool HandleTalkButton(const MSG* msg);
    // Recorded play (net_play_history.cpp).
    LRESULT OnOpenHistoryPlay(WPARAM key, LPARAM l);
    LRESULT OnHistoryDialogClosed(WPARAM w, LPARAM l);
    // The history side's link events the history dialog shows itself.
    void PassHistoryLinkEvent(const qpplay::LinkEvent& e);
    CNetPlayHisDlg* HistoryDialog() const { return historyDlg_.get(); }
    HWND HistoryWindow() const { return nethisWindow_; }

    // The network play's window timers; false: not one of them.
    bool OnTimer(UINT_PTR id);

private:
    HWND Owner() const { return w_.window->m_hWnd; }
    // Stops and closes what plays, waits for the player to be idle and
    // posts open (the live or history open of the car of key) to self.
    void NetPlayPrepareThread(HWND self, WPARAM key, UINT open);
    void OnNetPlayStartTimer();
    static constexpr UINT_PTR kTimerNetPlayStart = 204;

    NetPlayWindow w_;
    qpplay::PlaybackController& playback_;
    qpplay::MainPlayState& play;
    // The running NetPlayPrepareThread, one at a time.
    platform::WorkerThread prepareThread;
    std::atomic<bool> prepareRun_{false};
    platform::Event prepareWake_{false, false};
    std::unique_ptr<CNetPlayHisDlg> historyDlg_;
    HWND nethisWindow_ = nullptr;  // the network history dialog, when open
};

}  // namespace qpnetplay
