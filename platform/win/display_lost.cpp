// The X display going away while the program runs. Qt's X connection says
// so with a warning and then ends the process with exit(1), from inside
// whatever event loop runs; the program's handler is called in between, on
// the user-interface thread, so that what it runs is closed in order
// instead of being torn down by the exit's destructors.
#include "platform/win/wnd.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <atomic>
#include <mutex>

#if defined(QP_HAVE_XCB) && QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#define QP_WATCH_X_DISPLAY 1
#endif

namespace qpwin {

namespace {

std::mutex g_lostMutex;
std::function<void()> g_lostHandler;
std::atomic<bool> g_lost{false};
QtMessageHandler g_previousHandler = nullptr;

bool XConnectionBroken() {
#ifdef QP_WATCH_X_DISPLAY
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return false;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    return c && xcb_connection_has_error(c) != 0;
#else
    return false;
#endif
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previousHandler) g_previousHandler(type, context, text);
    else qt_message_output(type, context, text);
    // Qt warns of a broken X connection just before it ends the process.
    if (type == QtDebugMsg || type == QtInfoMsg || !IsUiThread() || g_lost || !XConnectionBroken()) return;
    g_lost = true;
    std::function<void()> lost;
    {
        std::lock_guard<std::mutex> lock(g_lostMutex);
        lost = g_lostHandler;
    }
    if (lost) lost();
}

}  // namespace

void SetDisplayLostHandler(std::function<void()> lost) {
    std::lock_guard<std::mutex> lock(g_lostMutex);
    g_lostHandler = std::move(lost);
    static std::once_flag installed;
    std::call_once(installed, [] { g_previousHandler = qInstallMessageHandler(OnQtMessage); });
}

bool DisplayLost() { return g_lost; }

}  // namespace qpwin
