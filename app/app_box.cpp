/*
 * Shows a message box, or stands in for one where nobody can see it. The text is first flattened
 * to one line and appended to a log file if the environment names one. A lost display then yields
 * IDCANCEL; a headless platform asks the installed answer function, or returns IDOK without one.
 * Otherwise the real box opens.
 */
#include "app/app_box.h"

#include <QGuiApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/text.h"
#include "platform/win/dialog.h"
#include "platform/win/wnd.h"

namespace {

std::string OneLine(const std::u16string& text) {
    std::string s = platform::U16ToUtf8(text);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return s;
}

bool Headless() {
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

std::atomic<AppBoxAnswer> g_headlessAnswer{nullptr};

}  // namespace

// Passing null brings back the default answer, IDOK.
void SetHeadlessBoxAnswer(AppBoxAnswer answer) { g_headlessAnswer = answer; }

int ShowAppBox(HWND owner, const std::u16string& text, UINT type) {
    static std::mutex logMutex;
    const std::string line = OneLine(text);
    if (const char* log = std::getenv("QP_MESSAGEBOX_LOG"); log && *log) {
        std::lock_guard<std::mutex> g(logMutex);
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    if (qpwin::DisplayLost()) {
        // Nothing can be shown any more: the text goes to the terminal.
        std::fprintf(stderr, "QuorvelPlayer: %s\n", line.c_str());
        return IDCANCEL;
    }
    if (Headless()) {
        std::fprintf(stderr, "QuorvelPlayer: %s\n", line.c_str());
        if (AppBoxAnswer answer = g_headlessAnswer.load()) return answer(text, type);
        return IDOK;
    }
    return ::MessageBox(owner, text.c_str(), nullptr, type);
}
