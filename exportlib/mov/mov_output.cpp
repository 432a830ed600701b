/*
 * Feeds the GOPs of one export to the movie writer and starts a new movie for a channel when its
 * frame size changes. The writer works on whichever plan was set last, so each method sets it
 * before using the writer. Opening the first channel begins the export, GOPs follow, and finishing
 * closes the channels and readies the object for the next plan.
 */
#include "exportlib/mov/mov_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/fs.h"

namespace exportlib::mov {

MovExportOutput::MovExportOutput() : writer_(&none_) {}

MovExportOutput::~MovExportOutput() = default;

bool MovExportOutput::OpenChannel(ExtractParam& plan, int channel) {
    writer_.SetPlan(&plan);
    if (!started_) {
        writer_.BeginExport();
        started_ = true;
    }
    return writer_.MovOpenChannel(channel) == 0;
}

void MovExportOutput::WriteGop(ExtractParam& plan, const uint8_t* gop, int length, const player::GopInfo& info) {
    if (gop == nullptr || length <= 0) return;
    writer_.SetPlan(&plan);
    const int channels = std::min(info.ChannelCapacity, kMaxChannels);
    for (int i = 0; i < channels; ++i) {
        // Only a channel with frames in this GOP has a size in it.
        if (!plan.movChannel[i] || !writer_.IsChannelOpen(i) || info.FrameOffset[i][0] <= 0) continue;
        const int w = info.Width[i], h = info.Height[i];
        // The plan's size is updated below, so a change from 704x480 to 1280x720 starts one new
        // movie and later GOPs of that size pass here.
        if (w <= 0 || h <= 0 || (w == plan.width[i] && h == plan.height[i])) continue;
        writer_.FinishChannel(i);
        plan.width[i] = w;
        plan.height[i] = h;
        const time_t t = static_cast<time_t>(info.GopTime);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char when[80];
        std::snprintf(when, sizeof when, "%d%02d%02d_%02d%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        const std::string dir(plan.targetDir, strnlen(plan.targetDir, kPathBytes));
        const std::string car =
            platform::SafeFileComponent(std::string_view(info.CarId, strnlen(info.CarId, sizeof info.CarId)));
        const std::string stem = dir + "/MOV_" + car + "_" + when + "_ch" + std::to_string(i + 1) + "_" +
                                 std::to_string(w) + "X" + std::to_string(h) + "@" +
                                 std::to_string(info.FrameRate[i]) + "fps";
        // The terminator needs a byte too, so a stem of exactly kPathBytes does not fit.
        if (stem.size() >= size_t(kPathBytes)) {
            plan.movPath[i][0] = 0;  // cannot be named: the channel stays closed
            continue;
        }
        std::snprintf(plan.movPath[i], kPathBytes, "%s", stem.c_str());
        writer_.MovOpenChannel(i);
    }
    writer_.WriteGop(gop, size_t(length));
}

bool MovExportOutput::FinishAll(ExtractParam& plan) {
    writer_.SetPlan(&plan);
    bool ok = true;
    // A channel that got no GOP returns 1 and does not count as failed.
    for (int i = 0; i < kMaxChannels; ++i)
        if (writer_.IsChannelOpen(i) && writer_.FinishChannel(i) < 0) ok = false;
    started_ = false;
    // Drops the pointer to the caller's plan, which need not outlive the export.
    writer_.SetPlan(&none_);
    return ok;
}

}  // namespace exportlib::mov
