// Seeks asked for by the map page: to a time of the open recording
// (interpolated between time-index entries) and to a quick-index entry.
#include "app/library_table.h"
#include "app/map/map_pages.h"

// Scans upward for the first entry at or after the time, then interpolates between it and the
// entry before. With entries at 10 s (position 1000) and 20 s (position 3000), a seek to 15 s
// gives f = 0.5 and position 2000.
bool SeekRecordingToTime(const IndexReaders& index, int32_t seconds, int64_t* position) {
    uint32_t first = 0, last = 0;
    if (!index.timeHeader || !index.timeHeader(&first, &last)) return false;
    // A negative time wraps to a large one: -1 becomes 4294967295, which entries with smaller
    // times cannot match.
    const uint32_t t = static_cast<uint32_t>(seconds);
    uint32_t foundTime = 0;
    uint64_t foundPos = 0;
    bool found = false;
    uint32_t n = first;
    for (; n <= last; ++n) {
        // An entry that cannot be read is passed over and does not end the scan.
        if (index.timeEntry(n, &foundTime, &foundPos) && foundTime >= t) {
            found = true;
            break;
        }
        // With last at UINT32_MAX the loop condition always holds, and ++n would wrap to 0 and
        // scan forever.
        if (n == UINT32_MAX) break;
    }
    if (!found) return false;
    // The first entry has no predecessor, so an earlier time lands on its position: 3 s in a
    // recording whose index starts at 10 s.
    if (n == first) {
        *position = static_cast<int64_t>(foundPos);
        return true;
    }
    uint32_t prevTime = 0;
    uint64_t prevPos = 0;
    if (!index.timeEntry(n - 1, &prevTime, &prevPos)) return false;
    // A previous entry read during the scan lay below t, and t is at most foundTime, so the
    // divisor is then at least 1.
    const float f = static_cast<float>(static_cast<uint32_t>(t - prevTime)) /
                    static_cast<float>(static_cast<int64_t>(foundTime) - prevTime);
    // Both positions become double before the subtraction, so a lower foundPos gives a negative
    // step instead of an unsigned wrap.
    const double step = (static_cast<double>(foundPos) - static_cast<double>(prevPos)) * f;
    *position = static_cast<int64_t>(static_cast<double>(prevPos) + step);
    return true;
}

// Takes two look-ups: the quick entry yields the number of a time entry, and that entry yields the
// position. If quick entry 3 names time entry 40, the result is the position of entry 40. The
// output is written only on success.
bool SeekRecordingToQuickMark(const IndexReaders& index, int32_t entry, int64_t* position) {
    const uint32_t n = static_cast<uint32_t>(entry);
    uint32_t qFirst = 0, qLast = 0, tFirst = 0, tLast = 0;
    if (!index.quickHeader || !index.quickHeader(&qFirst, &qLast) || n < qFirst || n > qLast) return false;
    if (!index.timeHeader || !index.timeHeader(&tFirst, &tLast) || n < tFirst || n > tLast) return false;
    uint32_t m = 0, time = 0;
    uint64_t pos = 0;
    if (!index.quickEntry(n, &m) || !index.timeEntry(m, &time, &pos)) return false;
    *position = static_cast<int64_t>(pos);
    return true;
}

namespace {

// Each reader tests its library pointer when called, so an unbound entry makes the seek return
// false.
IndexReaders PlayerIndex() {
    IndexReaders r;
    r.timeHeader = [](uint32_t* first, uint32_t* last) {
        TimeInxHd h{};
        if (!LibraryEntryTable::zTellTimeInxHd || !LibraryEntryTable::zTellTimeInxHd(&h)) return false;
        *first = h.FirstEntry;
        *last = h.LastEntry;
        return true;
    };
    r.timeEntry = [](uint32_t n, uint32_t* time, uint64_t* pos) {
        TimeInxUnit u{};
        if (!LibraryEntryTable::zTellTimeInxUnit || !LibraryEntryTable::zTellTimeInxUnit(static_cast<int>(n), &u))
            return false;
        *time = u.GopTime;
        *pos = u.Offset;
        return true;
    };
    r.quickHeader = [](uint32_t* first, uint32_t* last) {
        QuickInxHd h{};
        if (!LibraryEntryTable::zTellQuickInxHd || !LibraryEntryTable::zTellQuickInxHd(&h)) return false;
        *first = h.FirstEntry;
        *last = h.LastEntry;
        return true;
    };
    r.quickEntry = [](uint32_t n, uint32_t* timeEntry) {
        QuickInxUnit u{};
        if (!LibraryEntryTable::zTellQuickInxUnit || !LibraryEntryTable::zTellQuickInxUnit(static_cast<int>(n), &u))
            return false;
        *timeEntry = u.TimeEntry;
        return true;
    };
    return r;
}

}  // namespace

bool SeekRecordingToTime(int32_t seconds, int64_t* position) {
    return SeekRecordingToTime(PlayerIndex(), seconds, position);
}

bool SeekRecordingToQuickMark(int32_t entry, int64_t* position) {
    return SeekRecordingToQuickMark(PlayerIndex(), entry, position);
}

