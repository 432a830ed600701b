/*
 * Turns one GOP, a run of frame headers with data followed by audio and side data, into offsets,
 * audio pieces and per-sample series. ParseGop and ProbeGop take the same path: CheckHeader bounds
 * the parts, WalkFrames lists the frames and finds where the audio starts, the audio helpers copy
 * or check it, and ParseSide reads the block at the very end. Results go straight into the
 * caller's structure, so a failure after the header check leaves it partly updated. Frame
 * positions are offsets into the input, which must therefore outlive their use.
 */
#include "media/gop_parser.h"

#include <algorithm>
#include <cstring>

namespace player {
namespace {

// GOP-level geometry from the version table.
struct Geometry {
    // A five-bit header field for versions 3 and 4, so it can be 0 or 31 and users must clamp it
    // or test for 0.
    int framesPerGop = 0;
    int capacity = 0;
    int displayFrames = 0;
    uint32_t sideLength = 0;
};

Geometry GeometryOf(const GopHeaderWords& h) {
    Geometry g;
    switch (h.Version()) {
    case 0:
    case 1:
        g.framesPerGop = 16; g.capacity = 4; g.displayFrames = h.FrameRate();
        break;
    case 2:
        g.framesPerGop = 15; g.capacity = 8; g.displayFrames = 15;
        break;
    case 3:
        g.framesPerGop = h.FrameRate(); g.capacity = CapacityFromCode(h.CapacityCode());
        // Version 3 takes the halved rate for display: a header rate of 25 gives 25 frames per GOP
        // but 12 display frames.
        g.displayFrames = h.FrameRate4();
        break;
    default:
        g.framesPerGop = h.FrameRate(); g.capacity = CapacityFromCode(h.CapacityCode());
        g.displayFrames = h.FrameRate();
        break;
    }
    // Version 0 has no side-data block, whatever word 6 holds.
    g.sideLength = h.Version() == 0 ? 0 : h.SideLengthWord();
    return g;
}

// Checks every part of the GOP header that bounds the rest. On success
// sets frameEnd (end of the frame area, where the audio block ends).
bool CheckHeader(const uint8_t* gop, size_t length, GopHeaderWords& h, Geometry& g,
                 size_t& frameEnd, bool& walkFrames) {
    if (gop == nullptr || length < kGopHeaderSize) return false;
    h = GopHeaderWords::From(gop);
    // The buffer may be longer than the GOP but not shorter. From here on, limits come from
    // TotalLength, which this test has tied to the real length.
    if (h.Magic() != kGopMagic || length < h.TotalLength() || h.Version() > 4) return false;
    g = GeometryOf(h);
    const uint64_t total = h.TotalLength();
    const uint64_t tail = uint64_t(g.sideLength) + h.AudioLength();
    // The sums are 64-bit so that large length words cannot wrap. Subtracting the header first
    // keeps the comparison unsigned and leaves frameEnd at 40 or more.
    if (total < kGopHeaderSize || total - kGopHeaderSize < tail) return false;
    frameEnd = size_t(total - tail);
    // The empty-frame-area test reads word 6 for every version.
    const int64_t area = int64_t(total) - kGopHeaderSize - int64_t(h.SideLengthWord()) -
                         int64_t(h.AudioLength());
    // With total 1000, side 100 and audio 860 nothing is left after the 40 header bytes, so no
    // frame is walked and the audio starts at 40.
    walkFrames = area != 0;
    return true;
}

// Walks the frame headers from the GOP header on, calling onFrame(header,
// data offset) for each. Returns the end of the walk (start of the audio
// block) or -1 when a frame breaks the limits or runs past the frame area.
template <typename OnFrame>
int64_t WalkFrames(const uint8_t* gop, size_t frameEnd, const GopHeaderWords& first, OnFrame onFrame) {
    GopHeaderWords h = first;
    size_t pos = kGopHeaderSize;
    for (;;) {
        const int n = h.FrameNumber();
        // Keeps n - 1 inside the slots that the callbacks write; the channel needs no test because
        // its field has four bits.
        if (n < 1 || n > kMaxFramesPerChannel) return -1;
        const size_t dl = h.DataLength();
        // Comparing with the space left, rather than adding dl to pos, avoids overflow. After it,
        // pos never passes frameEnd, which the unsigned subtraction further down depends on.
        if (pos > frameEnd || dl > frameEnd - pos) return -1;
        onFrame(h, pos);
        pos += dl;
        if (frameEnd - pos < kGopHeaderSize) break;
        // Anything but the magic ends the frames without an error, and the audio is then taken to
        // start right here, even if that is before frameEnd.
        if (ReadLe32(gop + pos) != kGopMagic) break;
        h = GopHeaderWords::From(gop + pos);
        // Every turn moves on by at least a header, so frames with no data cannot keep the loop
        // running.
        pos += kGopHeaderSize;
    }
    return int64_t(pos);
}

// Copies the PCM audio of versions 0..3: the whole block when mono, else
// the second channel only. Returns the bytes copied (at most capacity).
size_t CopyPcm(const uint8_t* block, size_t audioLength, int sampleBits, int channels,
               uint8_t* out, size_t capacity) {
    const size_t b = size_t(sampleBits / 8);
    if (b == 0) return 0;
    if (channels <= 1) {
        // Capacity is rounded down to whole samples, so clipping never cuts a sample in half.
        const size_t n = std::min(audioLength, capacity / b * b);
        std::memcpy(out, block, n);
        return n;
    }
    const size_t k = size_t(channels);
    size_t samples = (audioLength / b) / k;
    samples = std::min(samples, capacity / b);
    // Starts one sample in and steps over a whole sample group. In 8 bytes of 16-bit stereo,
    // samples is 2 and bytes 2..3 and 6..7 are copied. With two or more channels the last read
    // still ends inside the block.
    for (size_t i = 0; i < samples; ++i) std::memcpy(out + i * b, block + b + i * k * b, b);
    return samples * b;
}

// Splits total bytes into framesPerGop pieces aligned to the sample width;
// the last piece takes the rest. Stores at most maxPieces entries and
// returns how many were stored.
int SplitPieces(size_t total, int framesPerGop, int sampleBits, int32_t* offset, int32_t* len,
                int maxPieces) {
    if (framesPerGop <= 0) return 0;
    const size_t b = std::max(1, sampleBits / 8);
    // Rounded down to whole samples: 1010 bytes over 15 frames is 67, which becomes 66 for 16-bit
    // sound. The last piece then gets 1010 - 14 x 66 = 86 bytes.
    const size_t p = total / size_t(framesPerGop) / b * b;
    int stored = 0;
    for (int i = 0; i < framesPerGop && i < maxPieces; ++i) {
        offset[i] = int32_t(size_t(i) * p);
        // When framesPerGop exceeds maxPieces the loop ends before this last piece, and the
        // remaining bytes are in no stored piece.
        len[i] = int32_t(i == framesPerGop - 1 ? total - size_t(i) * p : p);
        ++stored;
    }
    return stored;
}

// Version-4 audio block. Reads the header and the track lengths, checks
// that every track lies in the block, and with out set copies the pieces
// of the selected track. Returns -1 when the block is malformed, else the
// number of pieces copied.
int ReadAudioV4(const uint8_t* block, size_t blockLen, int selectedTrack, uint8_t* out,
                size_t outCapacity, int32_t* pieceOffset, int32_t* pieceLen, int maxPieces,
                uint32_t& pieceLength) {
    if (blockLen < kAudioBlockHeaderSize) return -1;
    const uint32_t dataOffset = ReadLe32(block + 8);
    const uint32_t tracks = ReadLe32(block + 12) & 0xFFFF;
    if (tracks >= 3) return -1;
    pieceLength = ReadLe32(block + 16) & 0xFFFF;
    const uint32_t skip = ReadLe32(block + 16) >> 16;
    // The table of track lengths, one word each, must fit behind the block header before it is
    // read.
    if (blockLen - kAudioBlockHeaderSize < 4 * size_t(tracks)) return -1;
    int pieces = 0;
    for (uint32_t t = 0; t < tracks; ++t) {
        const uint64_t trackLen = ReadLe32(block + kAudioBlockHeaderSize + 4 * t);
        if (trackLen == 0) continue;
        // Track t lies at data offset + t x its own length.
        const uint64_t start = uint64_t(dataOffset) + uint64_t(t) * trackLen;
        // Done for every track, also those not selected, so that a damaged block is rejected
        // whichever track is asked for.
        if (start > blockLen || trackLen > blockLen - start) return -1;
        // With both at 0 the copy loop would never advance.
        if (pieceLength == 0 && skip == 0) return -1;
        // A null out makes this a check only, which is how the probe uses it. A selected track
        // that does not exist gives 0 pieces, not an error.
        if (out == nullptr || int(t) != selectedTrack) continue;
        uint64_t consumed = 0;
        while (consumed < trackLen) {
            // Each piece is preceded by skip bytes that are not copied. With a track of 1000, skip
            // 8 and pieces of 320, the copies start at 8, 336 and 664; the next would end at 1312,
            // so 3 pieces or 960 bytes result.
            consumed += skip;
            if (consumed + pieceLength > trackLen) break;  // partial piece at the end
            // A full buffer or piece list ends the copy quietly with what fits.
            if (pieces >= maxPieces || size_t(pieces + 1) * pieceLength > outCapacity) break;
            std::memcpy(out + size_t(pieces) * pieceLength, block + start + consumed, pieceLength);
            pieceOffset[pieces] = int32_t(size_t(pieces) * pieceLength);
            pieceLen[pieces] = int32_t(pieceLength);
            ++pieces;
            consumed += pieceLength;
        }
    }
    return pieces;
}

// Bounded reader over the side-data block.
struct Cursor {
    const uint8_t* base;
    size_t pos;
    size_t end;
    // Testing pos first keeps end - pos from wrapping to a huge unsigned value.
    bool Has(size_t n) const { return pos <= end && n <= end - pos; }
};

enum class SideResult { Ok, Overrun, LayoutInvalid };

void FillIndicator(IndicatorEntry& e, const uint8_t* item, int version, int capacityCode) {
    if (version == 0) {
        std::memset(&e, 0, sizeof e);
        return;
    }
    const uint8_t in = item[15];
    for (int i = 0; i < 4; ++i) e.AlarmInput[i] = (in >> i) & 1;
    if (version <= 2) {
        for (int i = 4; i < 8; ++i) e.AlarmInput[i] = 0;
    } else if (capacityCode == 3) {
        // Capacity code 3 means 8 channels and brings eight alarm inputs, code 2 means 4 channels
        // and brings four. Other codes leave inputs 4 to 7 as they were in e.
        for (int i = 4; i < 8; ++i) e.AlarmInput[i] = (in >> i) & 1;
    } else if (capacityCode == 2) {
        for (int i = 4; i < 8; ++i) e.AlarmInput[i] = 0;
    }
    for (int i = 0; i < 4; ++i) e.StatusBit[i] = (item[16] >> i) & 1;
}

// The low 12 bits are the whole part and the top four the tenths: 0x503C is 60 + 5 / 10 = 60.5.
float Fixed12_4(uint16_t v) { return float(v & 0x0FFF) + float(v >> 12) / 10.0f; }

int TyreState(uint8_t flags) {
    // Bit 2 must be set for any other state to count, and the first match wins: 0x34 gives 2
    // although bit 5 is set too, 0x04 alone gives 1, 0x10 alone gives 0.
    if (!(flags & 0x04)) return 0;
    if (flags & 0x10) return 2;
    if (flags & 0x20) return 3;
    if (flags & 0x40) return 4;
    if (flags & 0x02) return 5;
    return 1;
}

// Reads a "1 byte, u16 count" group head; false when it runs past the end.
bool GroupHead(Cursor& c, size_t itemSize, uint16_t& count) {
    if (!c.Has(3)) return false;
    count = ReadLe16(c.base + c.pos + 1);
    c.pos += 3;
    // Checks all items at once, so the loops over a group read without further tests. The caller
    // must still move the cursor past them.
    return c.Has(size_t(count) * itemSize);
}

// Parses the side-data block into s. probe selects the probe's variant:
// it stops after the tyre group and accepts the two tyre formats.
SideResult ParseSide(const uint8_t* gop, size_t sideStart, size_t sideEnd, uint32_t sideLength,
                     int version, int capacityCode, int framesPerGop, SideSeries& s, char* carId,
                     bool probe) {
    // Reset before any return, so a GOP without side data reports empty series. Old entries stay
    // in the arrays and only the counts tell which are valid.
    s.GpsCount = s.GsensorCount = s.VoltageCount = s.SpeedCount = 0;
    s.TemperatureCount = s.TyreSensorCount = s.TyreSampleCount = s.IndicatorCount = 0;
    Cursor c{gop, sideStart, sideEnd};
    if (!c.Has(4)) return SideResult::Ok;
    const uint32_t SideDataTag = ReadLe32(gop + c.pos);
    // A missing tag means no side data rather than an error. The low byte holds the group bits:
    // 0x5A000005 announces status and GPS.
    if ((SideDataTag >> 8) != 0x5A0000u) return SideResult::Ok;  // no group present
    const uint8_t groups = uint8_t(SideDataTag);
    c.pos += 4;
    // Items beyond this are not stored, but their bytes are still stepped over so that the next
    // group is found.
    const int keep = std::clamp(framesPerGop, 0, kMaxSeries);
    uint16_t count = 0;

    if (groups & kSideStatus) {
        if (!GroupHead(c, kStatusItemSize, count)) return SideResult::Overrun;
        for (int i = 0; i < count; ++i) {
            const uint8_t* item = gop + c.pos + size_t(i) * kStatusItemSize;
            // Taken from the first item before the keep test, so the id is set even when
            // framesPerGop is 0. The two zero bytes end the 14 characters as a string.
            if (i == 0) {
                std::memcpy(carId, item, 14);
                std::memset(carId + 14, 0, 2);
            }
            if (i >= keep) continue;
            s.Temperature[i] = int8_t(item[14]);
            FillIndicator(s.Indicator[i], item, version, capacityCode);
            // Counts grow with the items stored, so they end at the smaller of count and keep.
            s.TemperatureCount = s.IndicatorCount = i + 1;
        }
        c.pos += size_t(count) * kStatusItemSize;
    }
    if (groups & kSideSpeed) {
        if (!GroupHead(c, 2, count)) return SideResult::Overrun;
        for (int i = 0; i < count && i < keep; ++i) {
            s.Speed[i] = Fixed12_4(ReadLe16(gop + c.pos + 2 * size_t(i)));
            s.SpeedCount = i + 1;
        }
        c.pos += size_t(count) * 2;
    }
    if (groups & kSideGps) {
        if (!GroupHead(c, kGpsItemSize, count)) return SideResult::Overrun;
        for (int i = 0; i < count && i < keep; ++i) {
            const uint8_t* item = gop + c.pos + size_t(i) * kGpsItemSize;
            // Byte 0 of the item and bytes 29 to 33 are not used; the three fields between them
            // lie back to back.
            std::memcpy(s.Gps[i].Latitude, item + 1, 10);
            std::memcpy(s.Gps[i].Longitude, item + 11, 11);
            std::memcpy(s.Gps[i].Third, item + 22, 7);
            s.GpsCount = i + 1;
        }
        c.pos += size_t(count) * kGpsItemSize;
    }
    if (groups & kSideGsensor) {
        if (!GroupHead(c, kGsensorItemSize, count)) return SideResult::Overrun;
        for (int i = 0; i < count && i < keep; ++i) {
            const uint8_t* item = gop + c.pos + size_t(i) * kGsensorItemSize;
            s.Gsensor[i] = GsensorEntry{int8_t(item[0]), int8_t(item[1]), int8_t(item[2])};
            s.GsensorCount = i + 1;
        }
        c.pos += size_t(count) * kGsensorItemSize;
    }
    if (groups & kSideTyre) {
        if (!c.Has(4)) return SideResult::Overrun;
        const uint8_t* head = gop + c.pos;
        const int samples = ReadLe16(head + 1);
        const int sensors = head[3];
        c.pos += 4;
        // Only the stored sensors are limited; the raw count still sets the distance to whatever
        // follows.
        const int keptSensors = std::min(sensors, kMaxTyreSensors);
        s.TyreSensorCount = keptSensors;
        if (probe) {
            const size_t consumed = c.pos - sideStart;
            // The formats differ only in the block's total length. With a tyre group alone and 6
            // sensors, consumed is 8 (tag and group head), so expected is 8 + 24 + 4 = 36: a side
            // length of 36 selects format 1, 40 selects format 2, and any other drops the tyre
            // data.
            const size_t expected = consumed + 4 * size_t(sensors) + 4 + ((groups & kSideSkip5) ? 5 : 0) +
                                    ((groups & kSideSkip1) ? 9 : 0);
            if (sideLength == expected) {
                // Format 1: fresh sensor words for every sample.
                const int keepSamples = std::min(keep, kMaxSeries);
                for (int m = 0; m < samples; ++m) {
                    // The sample count is not trusted against the length: reading stops at the
                    // last full set, which is no error here.
                    if (!c.Has(4 * size_t(sensors))) break;
                    if (m < keepSamples) {
                        for (int k = 0; k < keptSensors; ++k) {
                            const uint8_t* w = gop + c.pos + 4 * size_t(k);
                            // Bytes 1 and 2 are tenths and whole units, so 5 and 8 give 8.5; byte
                            // 3 is offset by 40, so 65 gives 25. State keeps the value already in
                            // the entry.
                            s.Tyre[m][k] = TyreEntry{w[0] >> 3, float(w[2]) + float(w[1]) / 10.0f,
                                                     int(w[3]) - 40, s.Tyre[m][k].State};
                        }
                        s.TyreSampleCount = m + 1;
                    }
                    c.pos += 4 * size_t(sensors);
                }
                return SideResult::Ok;
            }
            if (sideLength != expected + 4) {
                s.TyreSensorCount = 0;
                return SideResult::Ok;
            }
        }
        // Format 2: one set of sensor words shared by every sample, then
        // the tyre layout.
        if (!c.Has(4 * size_t(sensors) + 4)) return SideResult::Overrun;
        const uint8_t* words = gop + c.pos;
        if (framesPerGop > 0) {
            // Limited by the array size alone, not by framesPerGop as the other series are, so
            // there can be more tyre samples than frames. All of them get the same words.
            const int keepSamples = std::min(samples, kMaxSeries);
            for (int m = 0; m < keepSamples; ++m) {
                for (int k = 0; k < keptSensors; ++k) {
                    const uint8_t* w = words + 4 * size_t(k);
                    // Byte 2 counts upwards to 205 and above that stands for negative values: 210
                    // gives -5.
                    s.Tyre[m][k] = TyreEntry{w[0], float(w[3]), w[2] > 205 ? 205 - int(w[2]) : int(w[2]),
                                             TyreState(w[1])};
                }
                s.TyreSampleCount = m + 1;
            }
        }
        c.pos += 4 * size_t(sensors);
        const uint8_t* layout = gop + c.pos;
        c.pos += 4;
        const int c1 = layout[0], c2 = layout[1], c3 = layout[2];
        // The range tests come first because the codes index the tables. The samples are already
        // stored when the sum disagrees with the sensor count, and the groups after this one are
        // then not read.
        if (c1 > 6 || c2 > 14 || c3 > 14 ||
            kTyreLayoutA[c1] + kTyreLayoutB[c2] + kTyreLayoutB[c3] != sensors)
            return SideResult::LayoutInvalid;
        s.TyreLayoutCode[0] = c1;
        s.TyreLayoutCode[1] = 0;
        s.TyreLayoutCode[2] = 0;
        for (int k = 0; k < 3; ++k) {
            // Bits 0..2 switch the three sections on and bits 3..5 choose between states 1 and 2:
            // 0x0B gives 2, 1, 0.
            const bool on = (layout[3] >> k) & 1;
            const bool second = (layout[3] >> (k + 3)) & 1;
            s.TyreSectionState[k] = !on ? 0 : (second ? 2 : 1);
        }
    }
    // The probe ends here, so its voltage count stays at the 0 set on entry.
    if (probe) return SideResult::Ok;
    if (groups & kSideSkip5) {
        if (!c.Has(5)) return SideResult::Overrun;
        c.pos += 5;
    }
    if (groups & kSideSkip1) {
        if (!c.Has(1)) return SideResult::Overrun;
        c.pos += 1;
    }
    if (groups & kSideVoltage) {
        if (!GroupHead(c, 2, count)) return SideResult::Overrun;
        for (int i = 0; i < count && i < keep; ++i) {
            s.Voltage[i] = Fixed12_4(ReadLe16(gop + c.pos + 2 * size_t(i)));
            s.VoltageCount = i + 1;
        }
        c.pos += size_t(count) * 2;
    }
    return SideResult::Ok;
}

}  // namespace

int ParseGop(const uint8_t* gop, size_t length, int selectedTrack, bool copyAudio, GopInfo& info) {
    GopHeaderWords h;
    Geometry g;
    size_t frameEnd = 0;
    bool walk = false;
    if (!CheckHeader(gop, length, h, g, frameEnd, walk)) return -1;

    info.SampleBits = kSampleBitsTable[h.SampleBitsCode()];
    info.SampleRate = kSampleRateTable[h.SampleRateCode()];
    info.AudioChannels = kAudioChannelTable[h.AudioChannelCode()];
    info.GopTime = h.GopTime();
    info.Version = int32_t(h.Version());
    info.FramesPerGop = g.framesPerGop;
    info.ChannelCapacity = info.CapacityCopy = g.capacity;
    info.DisplayFrameCount = g.displayFrames;
    // The field is signed, so larger lengths are capped instead of turning negative. The checks
    // below use the full header value.
    info.AudioLength = int32_t(std::min<uint32_t>(h.AudioLength(), 0x7FFFFFFF));
    // Slots of an earlier GOP must not point into this one.
    std::memset(info.FrameOffset, 0, sizeof info.FrameOffset);
    std::memset(info.FrameLength, 0, sizeof info.FrameLength);

    int64_t audioPos = kGopHeaderSize;
    if (walk) {
        audioPos = WalkFrames(gop, frameEnd, h, [&](const GopHeaderWords& f, size_t pos) {
            const int c = f.Channel(), n = f.FrameNumber();
            // A second frame with the same channel and number replaces the first.
            info.FrameOffset[c][n - 1] = int32_t(pos);
            info.FrameLength[c][n - 1] = int32_t(f.DataLength());
            info.FrameRate[c] = f.FrameRate();
            int w, hh;
            // A code without a size keeps the channel's width and height from an earlier GOP; the
            // Last pair follows the latest frame with a known size.
            if (ResolutionSize(f.ResolutionCode(), f.Pal(), w, hh)) {
                info.Width[c] = info.LastWidth = w;
                info.Height[c] = info.LastHeight = hh;
            }
            info.FrameFlag[c] = f.FrameFlag();
        });
        if (audioPos < 0) return -1;
    }
    const size_t audioLen = h.AudioLength();
    const size_t audioEnd = frameEnd + audioLen;  // the side-data block starts here
    // The audio starts where the walk stopped, which may be before frameEnd, and must end before
    // the side data. The position is tested first so the subtraction cannot wrap.
    if (size_t(audioPos) > audioEnd || audioLen > audioEnd - size_t(audioPos)) return -1;

    if (audioLen > 0 && copyAudio) {
        // Asking for a copy without a buffer fails the whole parse; without copyAudio, neither the
        // buffer nor the inner layout of a version 4 block matters.
        if (info.AudioBuffer == nullptr) return -1;
        const uint8_t* block = gop + audioPos;
        if (h.Version() <= 3) {
            const size_t total = CopyPcm(block, audioLen, info.SampleBits, info.AudioChannels,
                                         info.AudioBuffer, kGopInfoAudioSize);
            SplitPieces(total, info.FramesPerGop, info.SampleBits, info.AudioPieceOffset,
                        info.AudioPieceLength, kMaxAudioPieces);
        } else {
            uint32_t pieceLength = 0;
            const int pieces = ReadAudioV4(block, audioLen, selectedTrack, info.AudioBuffer,
                                           kGopInfoAudioSize, info.AudioPieceOffset,
                                           info.AudioPieceLength, kMaxAudioPieces, pieceLength);
            if (pieces < 0) return -1;
            // Replaces the block length from the header with the bytes really copied, such as 960
            // for 3 pieces of 320; it is 0 when the selected track is absent.
            info.AudioLength = int32_t(size_t(pieces) * pieceLength);
        }
    }

    if (g.sideLength > 0) {
        const size_t total = h.TotalLength();
        // Side data is located from the end of the GOP, so a gap after the frames or the audio
        // does not shift it.
        const SideResult r = ParseSide(gop, total - g.sideLength, total, g.sideLength, info.Version,
                                       h.CapacityCode(), info.FramesPerGop, info.Side, info.CarId, false);
        // An inconsistent tyre layout is tolerated: the parse still succeeds with the groups read
        // before it.
        if (r == SideResult::Overrun) return -1;
    }
    info.Reserved = 0;
    info.SeriesIndex = 0;
    return info.Version;
}

int ProbeGop(const uint8_t* gop, size_t length, GopProbe& probe) {
    GopHeaderWords h;
    Geometry g;
    size_t frameEnd = 0;
    bool walk = false;
    if (!CheckHeader(gop, length, h, g, frameEnd, walk)) return -1;

    probe.SampleBits = kSampleBitsTable[h.SampleBitsCode()];
    probe.SampleRate = kSampleRateTable[h.SampleRateCode()];
    probe.GopTime = h.GopTime();
    probe.Version = int32_t(h.Version());
    probe.FramesPerGop = g.framesPerGop;
    probe.ChannelCapacity = g.capacity;
    probe.AudioLength = int32_t(std::min<uint32_t>(h.AudioLength(), 0x7FFFFFFF));
    std::memset(probe.FrameOffset, 0, sizeof probe.FrameOffset);
    std::memset(probe.FrameLength, 0, sizeof probe.FrameLength);

    int64_t audioPos = kGopHeaderSize;
    if (walk) {
        bool first = true;
        audioPos = WalkFrames(gop, frameEnd, h, [&](const GopHeaderWords& f, size_t pos) {
            const int c = f.Channel(), n = f.FrameNumber();
            probe.FrameOffset[c][n - 1] = int32_t(pos);
            probe.FrameLength[c][n - 1] = int32_t(f.DataLength());
            int w, hh;
            // The size is taken from the second frame header on. A GOP with a single frame
            // therefore leaves Width and Height as the caller had them.
            if (!first && ProbeResolutionSize(f.ResolutionCode(), w, hh)) {
                probe.Width = w;
                probe.Height = hh;
            }
            first = false;
        });
        if (audioPos < 0) return -1;
    }
    const size_t audioLen = h.AudioLength();
    const size_t audioEnd = frameEnd + audioLen;  // the side-data block starts here
    if (size_t(audioPos) > audioEnd || audioLen > audioEnd - size_t(audioPos)) return -1;

    probe.AudioPieceCount = 0;
    if (audioLen > 0) {
        const uint8_t* block = gop + audioPos;
        if (h.Version() <= 3) {
            // Without a buffer the copy is skipped and no pieces are reported; unlike in ParseGop,
            // this is not a failure.
            if (probe.AudioBuffer != nullptr) {
                const size_t total = CopyPcm(block, audioLen, probe.SampleBits,
                                             kAudioChannelTable[h.AudioChannelCode()],
                                             probe.AudioBuffer, kProbeAudioSize);
                probe.AudioPieceCount =
                    SplitPieces(total, probe.FramesPerGop, probe.SampleBits, probe.AudioPieceOffset,
                                probe.AudioPieceLength, kMaxProbeAudioPieces);
            }
        } else {
            uint32_t pieceLength = 0;
            // Version 4 audio is checked but not copied, so its piece count stays 0.
            if (ReadAudioV4(block, audioLen, -1, nullptr, 0, nullptr, nullptr, 0, pieceLength) < 0)
                return -1;
        }
    }

    if (g.sideLength > 0) {
        const size_t total = h.TotalLength();
        const SideResult r = ParseSide(gop, total - g.sideLength, total, g.sideLength, probe.Version,
                                       h.CapacityCode(), probe.FramesPerGop, probe.Side, probe.CarId, true);
        if (r == SideResult::Overrun) return -1;
        // Distinct from the 0 of a full success: version 0 has no side data, so the value returned
        // here is 1 to 4. State is left untouched on this path.
        if (r == SideResult::LayoutInvalid) return probe.Version;
    }
    probe.State = 0;
    return 0;
}

void ResetGopInfo(GopInfo& info) {
    info.Spare = 0;
    std::memset(info.ChannelReserved, 0, sizeof info.ChannelReserved);
    std::memset(info.SlotReserved, 0, sizeof info.SlotReserved);
    std::memset(info.FrameOffset, 0, sizeof info.FrameOffset);
    std::memset(info.FrameLength, 0, sizeof info.FrameLength);
    info.SampleBits = 0;
    // A buffer from an earlier call is kept, so a structure can be reset repeatedly without
    // leaking. The pointer must be null or a live allocation before the first call, because it is
    // read here.
    if (info.AudioBuffer == nullptr) info.AudioBuffer = new uint8_t[kGopInfoAudioSize]();
}

void FreeGopInfo(GopInfo& info) {
    delete[] info.AudioBuffer;
    // Clearing the pointer makes a second call harmless and lets ResetGopInfo allocate again.
    info.AudioBuffer = nullptr;
}

}  // namespace player
