#include "app/export/export_driver.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "appcore/app_config.h"
#include "appcore/export_names.h"
#include "app/library_table.h"
#include "app/play/play_state.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "lang/language.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace qpexport {
namespace {

using lang::LangText;
using lang::LanguageKey;

exportlib::ExtractParam g_plan{};
std::atomic<HWND> g_report{nullptr};
std::atomic<bool> g_discard{false};
std::mutex g_tooLongMutex;
std::string g_tooLong;
// Outputs of the open clip that did not exist before it (extract thread only).
std::vector<std::string> g_newOutputs;
// The range's first GOP was refused: later GOPs of the same range, should the
// player hand any before its stop takes hold, are dropped (extract thread only;
// the range's end report clears it).
bool g_refused = false;

void Send(UINT msg, WPARAM w) {
    if (HWND wnd = g_report.load()) ::SendMessage(wnd, msg, w, 0);
}

void Log(LanguageKey key) { fleet::WriteDailyLog(LangText(key)); }

bool Opened() { return LibraryEntryTable::zIsExtractOpened && LibraryEntryTable::zIsExtractOpened(); }

void FirstGop(int value, const void* data, int length, player::GopInfo* info) {
    std::string tooLong;
    if (!CompletePlan(g_plan, *info, LibraryEntryTable::zTellScreenNum(), g_AppConfig.SpeedUnit,
                      g_AppConfig.TemperatureUnit, &tooLong)) {
        {
            std::lock_guard<std::mutex> g(g_tooLongMutex);
            g_tooLong = tooLong;
        }
        g_refused = true;
        Send(WM_QP_EXPORT_STATE, kStatePathTooLong);
        LibraryEntryTable::zStopExtract();
        return;
    }
    g_newOutputs.clear();
    for (const std::string& out : PlannedOutputs(g_plan))
        if (!platform::FileExists(std::string_view(out))) g_newOutputs.push_back(out);
    if (!CallExtractPre(g_plan)) {
        // Told once; the stop keeps every later GOP of the range away.
        g_refused = true;
        Send(WM_QP_EXPORT_STATE, 1);
        LibraryEntryTable::zStopExtract();
        return;
    }
    LibraryEntryTable::zExtractWrite(1, data, length, info);
    Send(WM_QP_EXPORT_PROGRESS, static_cast<WPARAM>(value));
}

}  // namespace

exportlib::ExtractParam& Plan() { return g_plan; }

void InstallExtractHandler() { qpplay::SetExtractHandler(&OnExtract); }

void SetReportWindow(HWND wnd) { g_report = wnd; }

void DiscardOnStop(bool discard) { g_discard = discard; }

std::string LastTooLongPath() {
    std::lock_guard<std::mutex> g(g_tooLongMutex);
    return g_tooLong;
}

int OnExtract(int kind, int value, const void* data, int length, const void* gopInfo) {
    auto* info = static_cast<player::GopInfo*>(const_cast<void*>(gopInfo));
    if (kind == 2 || kind == 3 || kind == -1 || kind == -3) {
        if (g_refused) {
            g_refused = false;
            return 0;  // the refused range's end: it had no clip
        }
    }
    switch (kind) {
    case 1:
        if (!info || g_refused) return 0;
        if (!Opened()) {
            FirstGop(value, data, length, info);
            return 0;
        }
        HalveOldFrameRates(*info);
        LibraryEntryTable::zExtractWrite(1, data, length, info);
        Send(WM_QP_EXPORT_PROGRESS, static_cast<WPARAM>(value));
        return 0;
    case 0:
        if (Opened()) LibraryEntryTable::zExtractWrite(0, data, length, nullptr);
        return 0;
    case 2:
        if (!Opened()) return 0;
        LibraryEntryTable::zExtractFin();
        g_newOutputs.clear();
        Send(WM_QP_EXPORT_STATE, 2);
        Log(LanguageKey::IDS_STRING400);
        return 0;
    case 3:
        if (!Opened()) return 0;
        LibraryEntryTable::zExtractFin();
        // The operator's stop leaves no short file under a final name.
        if (g_discard.exchange(false))
            for (const std::string& out : g_newOutputs) ::unlink(out.c_str());
        g_newOutputs.clear();
        Send(WM_QP_EXPORT_STATE, 4);
        Log(LanguageKey::IDS_STRING291);
        return 0;
    case -1:
    case -3:
        if (Opened()) LibraryEntryTable::zExtractFin();
        g_newOutputs.clear();
        Send(WM_QP_EXPORT_STATE, 3);
        Log(LanguageKey::IDS_STRING401);
        return 0;
    default:
        return 0;
    }
}

}  // namespace qpexport
