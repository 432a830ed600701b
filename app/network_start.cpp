// The start of the main window's run mode: the network start thread, the
// start-up notices, the listeners' state and a server's push start-up.
#include "app/network_start.h"

#include <cstdio>
#include <filesystem>

#include "app/app_box.h"
#include "app/console.h"
#include "app/events/car_list.h"
#include "app/events/event_handlers.h"
#include "app/library_table.h"
#include "app/net_fetch.h"
#include "app/push/phone_push.h"
#include "app/server_listeners.h"
#include "appcore/app_config.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "database/ado.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "linkproto/protocol.h"
#include "platform/text.h"
#include "ui/skin_controls.h"

using lang::LangText;
using lang::LanguageKey;
using qpstart::NetworkStart;

namespace {

// How often a listener that cannot be opened is tried again.
constexpr uint32_t kListenerRetryMs = 5000;

bool IsServer() { return RunMode == 0; }
std::string Utf8(const std::u16string& s) { return platform::U16ToUtf8(s); }

}  // namespace

NetworkStart::NetworkStart(StartWindow window) : w_(std::move(window)) {}

NetworkStart::~NetworkStart() = default;

void NetworkStart::Start() {
    networkStartThread_.Start([this] { NetworkStartThread(); }, "net-start");
}

void NetworkStart::Join(uint32_t timeoutMs) { networkStartThread_.Join(timeoutMs); }

void NetworkStart::StopListeners() {
    if (listeners_) listeners_->Stop();
}

void NetworkStart::NetworkStartThread() {
    // Car list caption.
    SetCarListCaption(w_.carListPanel(), LangText(LanguageKey::IDS_STRING239));
    const HWND self = w_.window->m_hWnd;
    if (IsServer()) {
        // Server: event mask, link server and clip store (each tried again
        // until it listens), start line, event threads.
        LibraryEntryTable::zSetVideoEvent(0, GetEventMask());
        using qplisten::ServerListeners;
        const std::vector<uint16_t> linkPorts(std::begin(linkproto::kServerPorts),
                                              std::end(linkproto::kServerPorts));
        const std::string eventFolder = g_AppConfig.EventFolderUtf8;
        std::vector<ServerListeners::Set> sets = {
            {std::to_string(linkPorts.front()) + "-" + std::to_string(linkPorts.back()) +
                 " (DVRs, clients, relay)",
             linkPorts, [] { return LibraryEntryTable::zInitServer(&OnServerEvent); }},
            {std::to_string(linkproto::kClipPort) + " (event clips)",
             {linkproto::kClipPort},
             [eventFolder] { return LibraryEntryTable::zSetVideoProc(eventFolder.c_str()); }},
        };
        listeners_ = std::make_unique<ServerListeners>(
            std::move(sets),
            [self](bool allListening, const std::string& line, const std::string& status) {
                fleet::WriteDailyLog(platform::Utf8ToU16(line));
                PostOwned(self, WM_QP_LISTENER_STATE, allListening ? 1 : 0,
                          std::make_unique<std::string>(status));
            },
            kListenerRetryMs);
        PrintStartLine(true, w_.databaseConnected(), listeners_->Open(), w_.databaseNote());
        qpevents::StartServerEventThreads();
    } else {
        // Client: login loop and event threads; the first login is tried at once.
        qpevents::SetLoginEntry(LibraryEntryTable::zLogin);
        qpevents::StartClientEventThreads();
        PrintStartLine(false, w_.databaseConnected(), {});
    }
    // Only now, with the ports open, may a box wait for the operator.
    ::PostMessage(self, WM_QP_START_NOTICES, 0, 0);
}

void NetworkStart::StartNotice(const std::u16string& text) {
    fleet::WriteDailyLog(text);
    startNotices_.push_back(text);
}

LRESULT NetworkStart::OnStartNotices(WPARAM, LPARAM) {
    // One box after the other; each holds only the operator, while the
    // server and the window's messages run on.
    std::vector<std::u16string> notices;
    notices.swap(startNotices_);
    for (const std::u16string& text : notices) {
        if (w_.closing()) break;
        ShowAppBox(w_.window->m_hWnd, text);
    }
    return 0;
}

LRESULT NetworkStart::OnListenerState(WPARAM allListening, LPARAM status) {
    const std::unique_ptr<std::string> text = TakeOwned<std::string>(status);
    if (w_.closing()) return 0;
    listenerStatus_ = platform::Utf8ToU16(*text);
    listenersOk_ = allListening != 0;
    ShowStatus();
    return 0;
}

void NetworkStart::WatchDatabase() {
    const HWND self = w_.window->m_hWnd;
    SetDbLinkHook([self](bool up, const std::string& reason) {
        // Once per loss and once per return, whichever thread found it.
        fleet::WriteDailyLog(platform::Utf8ToU16(
            up ? "database connection back: the rows of the cars that came or reported meanwhile follow with "
                 "their next report"
               : "database connection lost (" + reason +
                     "): logins and reports go on from memory until it answers again"));
        ::PostMessage(self, WM_QP_DATABASE_STATE, up ? 1 : 0, 0);
    });
}

void NetworkStart::StopWatchingDatabase() {
    SetDbLinkHook({});
}

LRESULT NetworkStart::OnDatabaseState(WPARAM up, LPARAM) {
    if (w_.closing()) return 0;
    databaseLost_ = up == 0;
    ShowStatus();
    return 0;
}

void NetworkStart::ShowStatus() {
    if (databaseLost_) {
        // The reason is in the daily log; the field holds a few words.
        w_.statusText->SetText(u"database lost", 0, 0x4040FF, 0x222222);
    } else {
        w_.statusText->SetText(listenerStatus_.empty() ? std::u16string(u"ready..") : listenerStatus_, 0,
                               listenersOk_ ? 0xFFFFFF : 0x4040FF, 0x222222);
    }
    w_.statusText->Invalidate();
}

// ---- push start-up (server) ---------------------------------------------------------

void NetworkStart::StartCertificateAndPush() {
    const std::string pemPath = Utf8(g_AppConfig.PemPath);
    const std::string certUrl = Utf8(g_AppConfig.CertificateUrl);
    if (!certUrl.empty()) {
        std::string error;
        if (!FetchCertificate(certUrl, pemPath, error)) {
            std::fprintf(stderr, "QuorvelPlayer: push certificate: %s\n", error.c_str());
            StartNotice(u"Initz PAPNsCK fail, please check and try again!");
        }
    }
    const std::string gateway = qppush::AppleGatewayText();
    if (!LibraryEntryTable::zInitAPNs(gateway.c_str(), platform::U16ToAnsi(g_AppConfig.PemPath).c_str())) {
        // Why, when Apple credentials were set up at all (a server without
        // a token key or a certificate file shows only the box, as ever).
        std::error_code ec;
        if (g_AppConfig.TokenKeyFile[0] || std::filesystem::exists(pemPath, ec))
            qppush::LogPushError("APNs server initialize fail");
        StartNotice(u"APNs server initialize fail");
        return;
    }
    const std::string feedback = platform::U16ToAnsi(g_AppConfig.FeedbackServer);
    if (!LibraryEntryTable::zInitAPNsFeedback(feedback.c_str())) {
        qppush::LogPushError("APNs Feedback service initialize fail");
        StartNotice(u"APNs Feedback service initialize fail");
        return;
    }
    w_.window->SetTimer(kTimerPushPurge, g_AppConfig.CheckAPNsInactiveTokenPeriod * 1000u);
}
