// Index records of a DVR's hard disk or SD card as the player hands them
// to the program, and the player messages of the disk sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/gop_format.h"

namespace player {

enum RawDiskMessage : int {
    kMsgHddSeekFailed = 40053,  // a hard-disk seek target has no place in the recording
    kMsgSdSeekFailed = 40054,   // the same on an SD card
};

// Time and event index: 16-byte header and 16-byte entries. The header's
// word 0 is the index's own first word, words 1 and 2 the first and last
// entry numbers. The entries' position is a linear position once the
// source hands them out.
using EvtInxHd = InxHeader;
using EvtInxUnit = InxEntry;  // word 1 is the event word as stored

// Entry numbers run 1 .. kMaxIndexEntry in a ring.
constexpr uint32_t kMaxIndexEntry = 0xFFFFF;
// An index entry whose GOP is no longer part of the recording (already
// overwritten, or outside the recording area) carries this position.
constexpr uint64_t kNoPosition = ~uint64_t(0);

constexpr size_t kQuickRecordSize = 128;

struct QuickInxHd {
    uint32_t Word0;
    uint32_t FirstEntry;
    uint32_t LastEntry;
    uint8_t Rest[116];  // as stored
};
struct QuickInxUnit {
    uint32_t TimeEntry;  // number of a time-index entry
    uint8_t Stored[80];
    char Latitude[10];   // ddmm.mmmm + N/S
    uint8_t Gap[2];
    char Longitude[11];  // dddmm.mmmm + E/W
    uint8_t Tail[21];
};
static_assert(sizeof(QuickInxHd) == 128);
static_assert(sizeof(QuickInxUnit) == 128);
static_assert(offsetof(QuickInxUnit, Latitude) == 84);
static_assert(offsetof(QuickInxUnit, Longitude) == 96);

inline QuickInxHd DecodeQuickHeader(const uint8_t* p) {
    QuickInxHd h;
    std::memcpy(&h, p, sizeof h);
    h.Word0 = ReadLe32(p);
    h.FirstEntry = ReadLe32(p + 4);
    h.LastEntry = ReadLe32(p + 8);
    return h;
}
inline QuickInxUnit DecodeQuickEntry(const uint8_t* p) {
    QuickInxUnit u;
    std::memcpy(&u, p, sizeof u);
    u.TimeEntry = ReadLe32(p);
    return u;
}

}  // namespace player
