// The exported functions of the clip export library. One export runs at a
// time per process; every call but zExtractInfo arrives on the player's
// extract thread. Nothing is thrown across these functions.
#include <cstring>

#include "exportlib/extract_session.h"
#include "exportlib/mov/mov_output.h"

#define QP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

exportlib::ExtractState& Session() {
    static exportlib::mov::MovExportOutput movOutput;
    static exportlib::ExtractState session;
    static const bool wired = (session.SetMovOutput(&movOutput), true);
    (void)wired;
    return session;
}

}  // namespace

QP_EXPORT int zExtractInfo(char* version, char* buildTime, char* buildDate) {
    static const char kVersion[] = "5.7", kTime[] = "09:55:08", kDate[] = "Sep  5 2018";
    if (version) std::memcpy(version, kVersion, sizeof kVersion);
    if (buildTime) std::memcpy(buildTime, kTime, sizeof kTime);
    if (buildDate) std::memcpy(buildDate, kDate, sizeof kDate);
    return static_cast<int>(sizeof kDate - 1);
}

QP_EXPORT bool zExtractPre(exportlib::ExtractParam plan) {
    try {
        return Session().Pre(plan);
    } catch (...) {
        return false;
    }
}

QP_EXPORT int zExtractWrite(int kind, const void* gop, int length, const player::GopInfo* info) {
    try {
        return Session().Write(kind, static_cast<const uint8_t*>(gop), length, info);
    } catch (...) {
        return 1;
    }
}

// True when every output was written completely and is under its final
// name; callers that only need the close may ignore the result.
QP_EXPORT bool zExtractFin() {
    try {
        return Session().Fin();
    } catch (...) {
        return false;
    }
}

QP_EXPORT bool zIsExtractOpened() {
    try {
        return Session().IsOpen();
    } catch (...) {
        return false;
    }
}
