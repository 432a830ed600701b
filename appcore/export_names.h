// Completing an export plan at the first GOP of a range: the frame sizes
// and rates of the channels, the time text and the output names. Car ids
// come from the recording's bytes, so they are reduced to one safe file-name
// component before they name a file; a name that does not fit its 260-byte
// field is refused, never cut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exportlib/extract_param.h"
#include "media/gop_parser.h"

namespace qpexport {

// "%d%02d%02d_%02d%02d_%02d" of seconds since 1970 as the recorder's clock
// stamped them (no time-zone shift): 0 gives "19700101_0000_00".
std::string GopTimeText(uint32_t gopTime);

// Halves the frame rates of the first ChannelCapacity channels in place
// when the GOP version is below 4 (those GOPs carry two fields a frame).
void HalveOldFrameRates(player::GopInfo& info);

// Writes the sizes, rates, plan size, output names and units of the first
// GOP into plan, halving the GOP's frame rates first as HalveOldFrameRates
// does. screenNum is the source's channel count: chosen channels at or above
// it get no name. False, with the offending path in *tooLong, when a name
// would not fit its field; the plan's path fields are then left unchanged.
bool CompletePlan(exportlib::ExtractParam& plan, player::GopInfo& info, int screenNum, int speedUnit,
                  int temperatureUnit, std::string* tooLong);

// The final file names the plan's outputs get (AVI, grid AVI, MOV with its
// subtitles, the native pair), for the outputs it chose.
std::vector<std::string> PlannedOutputs(const exportlib::ExtractParam& plan);

}  // namespace qpexport
