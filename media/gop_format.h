// Byte layout of the GOP stream and of the .dvr/.inx recording pair.
// All multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace player {

// Read as a little-endian word, so the stream holds the bytes FF 01 00 00. The frame walk also
// uses it to tell another frame header from the end of the frames.
constexpr uint32_t kGopMagic = 0x000001FF;
constexpr uint32_t kGopHeaderSize = 40;      // GopHeader and FrameHeader
constexpr uint32_t kAudioBlockHeaderSize = 40;
constexpr int kMaxChannels = 16;
// Numbers start at 1, so frame n is kept in slot n - 1.
constexpr int kMaxFramesPerChannel = 30;     // FrameNumber 1..30
constexpr int kMaxSeries = 30;               // places per side-data series
constexpr int kMaxTyreSensors = 36;
constexpr int kMaxAudioPieces = 200;         // GopInfo
constexpr int kMaxProbeAudioPieces = 30;     // GopProbe
// Capacity the parser assumes for GopInfo's audio buffer; ResetGopInfo allocates exactly this
// much, and a smaller buffer would be overrun.
constexpr size_t kGopInfoAudioSize = 204800;
constexpr size_t kProbeAudioSize = 1048576;
constexpr size_t kProbePictureSize = 4147200;  // 1920 x 1080 x 2
constexpr size_t kRawGopBufferSize = 0xC00000; // 12 MiB, every raw GOP buffer
constexpr uint32_t kDvrBlock = 512;
constexpr uint8_t kSideTagHigh = 0x5A;       // upper 24 bits 0x5A0000

// Side-data group bits, in parse order.
enum SideGroup : uint8_t {
    // Each bit announces one group in the side-data block. Groups carry no type of their own, so a
    // reader must take them in this order and step over each one present to find the next.
    kSideStatus = 0x01,
    kSideSpeed = 0x02,
    kSideGps = 0x04,
    kSideGsensor = 0x08,
    kSideTyre = 0x10,
    kSideSkip5 = 0x20,
    kSideSkip1 = 0x40,
    kSideVoltage = 0x80,
};
// These sizes are the distance between items, which is more than the parser reads from a status or
// GPS item.
constexpr size_t kStatusItemSize = 18;
constexpr size_t kGpsItemSize = 34;
constexpr size_t kGsensorItemSize = 3;

inline uint32_t ReadLe32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t ReadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint64_t ReadLe64(const uint8_t* p) {
    return uint64_t(ReadLe32(p)) | uint64_t(ReadLe32(p + 4)) << 32;
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void WriteLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void WriteLe64(uint8_t* p, uint64_t v) {
    WriteLe32(p, uint32_t(v)); WriteLe32(p + 4, uint32_t(v >> 32));
}
// Exact multiples stay as they are: 0 gives 0, 1 and 512 give 512, 513 gives 1024. Values within
// 511 of the 64-bit maximum would wrap.
inline uint64_t RoundUp512(uint64_t v) { return (v + kDvrBlock - 1) / kDvrBlock * kDvrBlock; }

// The ten words of a GOP or frame header, decoded from 40 bytes.
struct GopHeaderWords {
    uint32_t w[10];

    static GopHeaderWords From(const uint8_t* p) {
        GopHeaderWords h{};
        // Reads 40 bytes without a length check, so the caller must have made sure they are there.
        for (int i = 0; i < 10; ++i) h.w[i] = ReadLe32(p + 4 * i);
        return h;
    }
    uint32_t Magic() const { return w[0]; }
    // Word 1 holds two values: 0x05000003 is version 3, frame number 5.
    uint32_t Version() const { return w[1] & 0xFFFFFF; }
    int FrameNumber() const { return int(w[1] >> 24); }
    // The low bits of word 2 hold three four-bit codes: 0x234 is channel 4, capacity code 3 (8
    // channels) and resolution code 2. The mask keeps the channel in 0..15, so it can index
    // per-channel arrays unchecked.
    int Channel() const { return int(w[2] & 0xF); }
    int CapacityCode() const { return int((w[2] >> 4) & 0xF); }
    int ResolutionCode() const { return int((w[2] >> 8) & 0xF); }
    uint32_t GopTime() const { return w[3]; }
    uint32_t PreviousLength() const { return w[4] & 0xFFFFF; }
    bool Pal() const { return (w[4] >> 23) & 1; }
    // Twenty bits, so one frame holds at most 1048575 bytes.
    uint32_t DataLength() const { return w[5] & 0xFFFFF; }
    int SampleBitsCode() const { return int((w[5] >> 22) & 3); }
    int SampleRateCode() const { return int((w[5] >> 25) & 7); }
    int AudioChannelCode() const { return int((w[5] >> 28) & 7); }
    uint32_t SideLengthWord() const { return w[6] >> 16; }
    int FrameRate() const { return int((w[7] >> 2) & 0x1F); }
    // The upper four bits of the five-bit FrameRate field, which halves it rounding down: 25 reads
    // as 12 here.
    int FrameRate4() const { return int((w[7] >> 3) & 0xF); }
    int FrameFlag() const { return int((w[7] >> 16) & 1); }
    uint32_t TotalLength() const { return w[8]; }
    uint32_t AudioLength() const { return w[9]; }
};

// Code tables of the GOP header.
constexpr int kSampleRateTable[8] = {22050, 8000, 16000, 22050, 32000, 44100, 4000, 11025};
// The header accessors mask their codes to two or three bits, so every code has an entry in its
// table and no range check is needed.
constexpr int kSampleBitsTable[4] = {16, 8, 32, 16};
constexpr int kAudioChannelTable[8] = {1, 1, 2, 4, 8, 16, 1, 1};
inline int CapacityFromCode(int code) {
    // Codes 6 to 15 can occur in the four-bit field and give 0.
    static constexpr int t[6] = {0, 1, 4, 8, 12, 16};
    return code >= 0 && code < 6 ? t[code] : 0;
}

// Picture size of a resolution code as the full parse records it; false
// for codes with no recorded size.
inline bool ResolutionSize(int code, bool pal, int& width, int& height) {
    // On false, width and height are left alone, so a caller can keep an earlier size. Only codes
    // 3 to 6 depend on pal.
    switch (code) {
    case 1: width = 1920; height = 1080; return true;
    case 2: width = 1280; height = 720; return true;
    case 3: width = 960; height = pal ? 576 : 480; return true;
    case 4: width = 704; height = pal ? 576 : 480; return true;
    case 5: width = 704; height = pal ? 288 : 240; return true;
    case 6: width = 352; height = pal ? 288 : 240; return true;
    case 7: width = 1280; height = 960; return true;
    default: return false;
    }
}
// The probe's own table (no 576-line variant).
inline bool ProbeResolutionSize(int code, int& width, int& height) {
    switch (code) {
    case 2: width = 1280; height = 712; return true;
    case 3: width = 960; height = 472; return true;
    case 4: width = 704; height = 472; return true;
    case 5: width = 704; height = 240; return true;
    case 6: width = 352; height = 232; return true;
    default: return false;
    }
}

// Tyre layout tables: tyre count = A[code1] + B[code2] + B[code3].
constexpr int kTyreLayoutA[7] = {0, 4, 6, 6, 8, 8, 10};
// Indexes come from bytes in the stream and must be checked against both table sizes first. Codes
// 2, 3 and 0, for example, give 6 + 4 + 0 = 10 tyres.
constexpr int kTyreLayoutB[15] = {0, 2, 4, 4, 6, 6, 8, 6, 8, 8, 10, 8, 10, 10, 12};

// .inx records as stored.
constexpr uint32_t kInxMagic = 0x1738BABE;
struct InxHeader {
    uint32_t Magic;
    uint32_t FirstEntry;
    uint32_t LastEntry;
    uint32_t Reserved;
};
struct InxEntry {
    uint32_t GopTime;
    uint32_t Zero;
    uint64_t Offset;
};
// Pins the structs to the 16 stored bytes and the offsets that the encode and decode functions
// below write out by hand; a changed or added field must be changed in both places.
static_assert(sizeof(InxHeader) == 16 && offsetof(InxHeader, LastEntry) == 8);
static_assert(sizeof(InxEntry) == 16 && offsetof(InxEntry, Offset) == 8);
// The names the player's exports use for the same records.
using TimeInxHd = InxHeader;
using TimeInxUnit = InxEntry;

inline InxHeader DecodeInxHeader(const uint8_t* p) {
    return InxHeader{ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8), ReadLe32(p + 12)};
}
// The 64-bit offset starts at byte 8, after the two 32-bit words.
inline InxEntry DecodeInxEntry(const uint8_t* p) {
    return InxEntry{ReadLe32(p), ReadLe32(p + 4), ReadLe64(p + 8)};
}
inline void EncodeInxHeader(const InxHeader& h, uint8_t* p) {
    WriteLe32(p, h.Magic); WriteLe32(p + 4, h.FirstEntry);
    WriteLe32(p + 8, h.LastEntry); WriteLe32(p + 12, h.Reserved);
}
inline void EncodeInxEntry(const InxEntry& e, uint8_t* p) {
    WriteLe32(p, e.GopTime); WriteLe32(p + 4, e.Zero); WriteLe64(p + 8, e.Offset);
}

}  // namespace player
