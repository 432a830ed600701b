/*
 * Turns the first GOP of a range into the measures and file names of an export plan, and lists the
 * files such a plan produces. CompletePlan halves old frame rates, copies sizes and rates into the
 * plan, builds the names in a temporary list and stores them once all of them fit. PlannedOutputs
 * later reads those same path fields, so it is meaningful after CompletePlan has succeeded.
 */
#include "appcore/export_names.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "appcore/text_helpers.h"
#include "platform/fs.h"

namespace qpexport {
namespace {

using exportlib::kPathBytes;

// Formats into a field-sized text; empty when it would not fit.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // An overlong or failed format yields kPathBytes characters, one more than a field can hold
    // beside its zero, so the length check in CompletePlan refuses it.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::string(kPathBytes, 'x');  // over any field
    return std::string(buf, static_cast<size_t>(n));
}

// The text must be shorter than the field: nothing is checked here, and the closing zero comes
// from the memset.
void Put(char (&field)[kPathBytes], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size());
}

}  // namespace

std::string GopTimeText(uint32_t gopTime) { return UtcTimeText(gopTime, "%Y%m%d_%H%M_%S").substr(0, 19); }

// Works in place, so a second call on the same old GOP would halve the rates again.
void HalveOldFrameRates(player::GopInfo& info) {
    if (info.Version >= 4) return;
    for (int c = 0; c < info.ChannelCapacity && c < exportlib::kMaxChannels; ++c) info.FrameRate[c] /= 2;
}

bool CompletePlan(exportlib::ExtractParam& plan, player::GopInfo& info, int screenNum, int speedUnit,
                  int temperatureUnit, std::string* tooLong) {
    HalveOldFrameRates(info);
    for (int c = 0; c < info.ChannelCapacity && c < exportlib::kMaxChannels; ++c) {
        plan.width[c] = info.Width[c];
        plan.height[c] = info.Height[c];
        plan.fps[c] = info.FrameRate[c];
    }
    plan.planWidth = info.LastWidth;
    plan.planHeight = info.LastHeight;
    plan.speedUnit = speedUnit;
    plan.temperatureUnit = temperatureUnit;

    const std::string when = GopTimeText(info.GopTime);
    const std::string car = platform::SafeFileComponent(std::string(info.CarId, strnlen(info.CarId, sizeof info.CarId)));
    const char* dir = plan.targetDir;
    // Clamped to 0..kMaxChannels, so neither a negative nor an oversized channel count can lead
    // the name loop outside the plan's arrays.
    const int n = screenNum < 0 ? 0 : screenNum > exportlib::kMaxChannels ? exportlib::kMaxChannels : screenNum;

    // Every name is built first; the fields change only when all fit.
    struct Name {
        char* field;
        std::string text;
        size_t ending = 0;  // bytes the library appends (".mov", ".ssa")
    };
    std::vector<Name> names;
    for (int c = 0; c < n; ++c) {
        if (plan.aviChannel[c])
            names.push_back({plan.aviPath[c], Format("%s/AVI_%s_%s_ch%d_%dX%d@%dfps.avi", dir, car.c_str(),
                                                     when.c_str(), c + 1, plan.width[c], plan.height[c], plan.fps[c])});
        if (plan.movChannel[c])
            names.push_back({plan.movPath[c], Format("%s/MOV_%s_%s_ch%d_%dX%d@%dfps", dir, car.c_str(), when.c_str(),
                                                     c + 1, plan.width[c], plan.height[c], plan.fps[c]), 4});
    }
    if (plan.aviAll)
        names.push_back({plan.aviPath[exportlib::kGridSlot], Format("%s/AVI_%s_%s_ch_all.avi", dir, car.c_str(), when.c_str())});
    if (plan.dvrCopy) {
        names.push_back({plan.dvrPath, Format("%s/%s_%s.dvr", dir, car.c_str(), when.c_str())});
        names.push_back({plan.inxPath, Format("%s/%s_%s.inx", dir, car.c_str(), when.c_str())});
    }
    for (const Name& name : names) {
        // The ending counts although it is not in the field. With 260-byte fields, a MOV text of
        // 255 characters passes (255 + 4 = 259) and one of 256 is refused.
        if (name.text.size() + name.ending > kPathBytes - 1) {
            if (tooLong) *tooLong = name.text;
            return false;
        }
    }
    // Each field pointer is the start of a kPathBytes array, so the cast gives Put back the array
    // size that the plain pointer lost.
    for (const Name& name : names) Put(*reinterpret_cast<char(*)[kPathBytes]>(name.field), name.text);
    return true;
}

std::vector<std::string> PlannedOutputs(const exportlib::ExtractParam& plan) {
    std::vector<std::string> out;
    auto text = [](const char (&field)[kPathBytes]) { return std::string(field, strnlen(field, kPathBytes)); };
    for (int c = 0; c < exportlib::kMaxChannels; ++c) {
        if (plan.aviChannel[c] && plan.aviPath[c][0]) out.push_back(text(plan.aviPath[c]));
        // A chosen channel with an empty path got no name and is left out. A named MOV gives two
        // files, as its field holds the path without an ending.
        if (plan.movChannel[c] && plan.movPath[c][0]) {
            out.push_back(text(plan.movPath[c]) + ".mov");
            out.push_back(text(plan.movPath[c]) + ".ssa");
        }
    }
    if (plan.aviAll && plan.aviPath[exportlib::kGridSlot][0]) out.push_back(text(plan.aviPath[exportlib::kGridSlot]));
    if (plan.dvrCopy && plan.dvrPath[0]) {
        out.push_back(text(plan.dvrPath));
        out.push_back(text(plan.inxPath));
    }
    return out;
}

}  // namespace qpexport
