/*
 * Turns a timeline position into a byte position to seek to or a time to show, by way of the
 * recording's ring of index entries. Both public functions read the header for the first and last
 * entry, map the position to an entry and a fraction, then read that entry through the callbacks
 * in TimeIndexAccess. In short recordings they also read the next entry and move between the two
 * in equal steps. The two calculations must change together, or the tooltip would name a time that
 * a release does not reach. No state is kept between calls.
 */
#include "app/play/timeline.h"

#include <cstdio>

#include "app/play/play_info.h"
#include "platform/text.h"

namespace qpplay {

bool MapTimelinePosition(int p, uint32_t first, uint32_t last, TimelinePoint* out) {
    if (p < kTimelineMin || p > kTimelineMax) return false;
    // When the ring has wrapped, last lies below first and the ring size is added. With first
    // 1000000 and last 100, n is 48675. Position 100 then gives x = 1048675, which the wrap below
    // brings back to entry 100.
    const uint32_t n = first < last ? last - first : last - first + kTimeIndexRing;
    double x = first + double(p - kTimelineMin) / double(kTimelineMax - kTimelineMin) * n;
    if (x > kTimeIndexRing) x -= kTimeIndexRing;
    out->entry = static_cast<uint32_t>(x);
    out->frac = x - out->entry;
    out->span = n;
    return true;
}

namespace {
// Entry numbers start at 1, so the one after 1048575 is 1 and never 0.
uint32_t NextEntry(uint32_t i) { return i + 1 > kTimeIndexRing ? 1 : i + 1; }

// In a wrapped ring only the numbers strictly between last and first are unfilled.
bool InFilledPart(uint32_t i, uint32_t first, uint32_t last) {
    if (first < last) return i >= first && i <= last;
    return !(i > last && i < first);
}
}  // namespace

bool TimelineSeekPosition(const TimeIndexAccess& index, int p, int64_t* target, bool* headerFailed) {
    *headerFailed = false;
    if (p > 110) p = 0;
    uint32_t first = 0, last = 0;
    if (!index.header(&first, &last)) {
        *headerFailed = true;
        return false;
    }
    uint32_t t = 0;
    uint64_t pos = 0;
    // Both ends read their entry directly, so they need no neighbour and no rounding.
    if (p == kTimelineMin || p == kTimelineMax) {
        if (!index.entry(p == kTimelineMin ? first : last, &t, &pos)) return false;
        *target = static_cast<int64_t>(pos);
        return true;
    }
    TimelinePoint m;
    if (!MapTimelinePosition(p, first, last, &m)) return false;
    if (!index.entry(m.entry, &t, &pos)) return false;
    // From 100 entries on, neighbouring positions are more than one entry apart, so the entry
    // alone is precise enough.
    if (m.span >= 100) {
        *target = static_cast<int64_t>(pos);
        return true;
    }
    uint32_t t2 = 0;
    uint64_t pos2 = 0;
    if (!index.entry(NextEntry(m.entry), &t2, &pos2)) return false;
    // Between two entries: the position in proportion, rounded down to
    // a multiple of the step a timeline position covers.
    const int64_t d = static_cast<int64_t>(pos2) - static_cast<int64_t>(pos);
    // With a span of 50 and entries 1000 bytes apart, step is 500. A fraction of 0.7 sets the goal
    // at pos + 700, and the loop stops at pos + 500. A step of 0 or less would never reach the
    // goal, so the loop is skipped then.
    const int64_t step = static_cast<int64_t>(m.span / 100.0 * d);
    const int64_t goal = static_cast<int64_t>(pos) + static_cast<int64_t>(d * m.frac);
    int64_t at = static_cast<int64_t>(pos);
    if (step > 0)
        while (at + step < goal) at += step;
    *target = at;
    return true;
}

std::u16string TimelineTimeText(const TimeIndexAccess& index, int p) {
    // The last position takes the recording's end time and does not read the index. If either time
    // is 0 or cannot be asked for, the text is empty.
    if (p == kTimelineMax) {
        const int b = index.beginTime ? index.beginTime() : 0, e = index.endTime ? index.endTime() : 0;
        return b != 0 && e != 0 ? FormatPlayTime(static_cast<uint32_t>(e)) : std::u16string();
    }
    uint32_t first = 0, last = 0;
    if (!index.header(&first, &last)) return {};
    uint32_t t1 = 0, t2 = 0;
    uint64_t pos = 0;
    if (p == kTimelineMin) {
        if (!index.entry(first, &t1, &pos)) return {};
        return FormatPlayTime(t1);
    }
    TimelinePoint m;
    if (!MapTimelinePosition(p, first, last, &m)) return {};
    if (!InFilledPart(m.entry, first, last)) return {};
    if (!index.entry(m.entry, &t1, &pos)) return {};
    // A position that seeks to an entry names its time.
    if (m.frac <= 0.02 || m.span >= 100) return FormatPlayTime(t1);
    if (!index.entry(NextEntry(m.entry), &t2, &pos)) return {};
    int64_t step = static_cast<int64_t>(m.span / 100.0 * (int64_t(t2) - int64_t(t1)));
    // Times are whole seconds, so a small step can round to 0 and the loop below would not end.
    // Entries 2 s apart with a span of 40 give 0.8, which becomes 0 and is raised to 1.
    if (step < 1) step = 1;
    const int64_t goal = int64_t(t1) + static_cast<int64_t>((int64_t(t2) - int64_t(t1)) * m.frac);
    int64_t a = t1;
    while (a + step < goal) a += step;
    const int64_t b = a + step;
    char tail[48];
    std::snprintf(tail, sizeof tail, " (%d%%)", p);
    return FormatPlayTime(static_cast<uint32_t>(a)) + u" ~ " + FormatPlayTime(static_cast<uint32_t>(b)) +
           platform::Utf8ToU16(tail);
}

}  // namespace qpplay
