// The main window's start of its run mode: the one-shot network start
// thread (server: event mask, the listeners, tried again until they
// listen, the start-up line and the event threads; client: the login loop
// and the event threads), the start-up notices shown once the ports are
// open, the listeners' state in the status line, and a server's push
// start-up. The main window's handlers forward here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/win/afxwin.h"

class CCarInfoDlg;
class CSkinStatic;
namespace qplisten {
class ServerListeners;
}

namespace qpstart {

enum : UINT {
    // The start-up notices are due: the start-up line has been printed.
    WM_QP_START_NOTICES = WM_APP + 3,
    // A change of the server's listeners: wparam 1 when all listen now;
    // lparam the status line's text (a std::string taken over by the handler).
    WM_QP_LISTENER_STATE = WM_APP + 4,
    // The database connection was lost (wparam 0) or is back (1).
    WM_QP_DATABASE_STATE = WM_APP + 5,
};

// The main window's parts the start uses.
struct StartWindow {
    CWnd* window = nullptr;  // target of the posts, owner of the push timer, parent of the boxes
    CSkinStatic* statusText = nullptr;
    std::function<CCarInfoDlg*()> carListPanel;  // null until made and after the close
    std::function<bool()> databaseConnected;
    std::function<std::string()> databaseNote; // for the start-up line, empty: nothing to say
    std::function<bool()> closing;  // the window has begun its shut-down
};

class NetworkStart {
public:
    // The window timer of the purge of inactive push registrations.
    static constexpr UINT_PTR kTimerPushPurge = 0;

    explicit NetworkStart(StartWindow window);
    ~NetworkStart();
    NetworkStart(const NetworkStart&) = delete;
    NetworkStart& operator=(const NetworkStart&) = delete;

    // Starts NetworkStartThread; Join waits for it (it ends by itself).
    void Start();
    void Join(uint32_t timeoutMs);
    // No listener is tried again from here on.
    void StopListeners();
    // The push certificate and the push clients (server); a failure is a
    // start-up notice.
    void StartCertificateAndPush();
    LRESULT OnStartNotices(WPARAM w, LPARAM l);
    LRESULT OnListenerState(WPARAM allListening, LPARAM status);
    // Reports the database connection's losses and returns to the daily
    // log and the window (WM_QP_DATABASE_STATE) from now on; Stop... ends it.
    void WatchDatabase();
    void StopWatchingDatabase();
    LRESULT OnDatabaseState(WPARAM up, LPARAM unused);

private:
    void NetworkStartThread();
    // A start-up box: logged at once, shown once the server listens.
    void StartNotice(const std::u16string& text);

    StartWindow w_;
    platform::WorkerThread networkStartThread_;
    std::unique_ptr<qplisten::ServerListeners> listeners_;  // server, made by the network start
    std::vector<std::u16string> startNotices_;             // user-interface thread
    // The status line: the listeners' state, unless the database is lost
    // (user-interface thread).
    void ShowStatus();
    std::u16string listenerStatus_;
    bool listenersOk_ = true;
    bool databaseLost_ = false;
};

}  // namespace qpstart
