// The timeline's positions and the recording's time index: where a
// released position seeks to, and the time its tooltip names. Both use one
// mapping of a position 1..100 onto the index entries, so the tooltip
// names the time that a release at the same position reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qpplay {

inline constexpr int kTimelineMin = 1, kTimelineMax = 100;
inline constexpr uint32_t kTimeIndexRing = 0xFFFFF;  // entries, numbered from 1

struct TimeIndexAccess {
    // first and last entry numbers; false when there is no index.
    std::function<bool(uint32_t* first, uint32_t* last)> header;
    // time (seconds) and .dvr position of entry n; false when unreadable.
    std::function<bool(uint32_t n, uint32_t* time, uint64_t* position)> entry;
    // begin and end time of the recording (0: unknown).
    std::function<int()> beginTime, endTime;
};

// Entry (with its fraction toward the next) that a position maps to:
// x = first + (p - min) / (max - min) * n, wrapped round the ring.
struct TimelinePoint {
    uint32_t entry = 0;
    double frac = 0;
    uint32_t span = 0;  // n: entries between first and last
};
bool MapTimelinePosition(int position, uint32_t first, uint32_t last, TimelinePoint* out);

// The .dvr position a release at `position` seeks to; false: no seek
// (an unreadable header also sets *headerFailed).
bool TimelineSeekPosition(const TimeIndexAccess& index, int position, int64_t* target, bool* headerFailed);
// The tooltip text of a position ("" when there is nothing to name).
std::u16string TimelineTimeText(const TimeIndexAccess& index, int position);

}  // namespace qpplay
