/*
 * Turns GOPs into one QuickTime movie per channel with H.264 video, mu-law sound and a subtitle
 * file. WriteGop adds silence where sound is missing, scans the frames into frames_ and scan_, and
 * then appends samples to the movie, while their sizes, offsets and durations go to side files.
 * FinishChannel copies those side files into the moov atom behind the media data, patches the mdat
 * size and deletes them. The scan results and gop_ describe the current GOP, so the scan has to
 * run before the write. A channel whose output fails is marked and left out from then on, while
 * the others continue.
 */
#include "exportlib/mov/mov_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace exportlib::mov {

// The position matters: 0 is the movie, 1 the subtitles, and 2 + k belongs to side file k of a
// channel.
const char* const kMovExtensions[2 + kMovSideFileCount] = {
    ".mov", ".ssa", ".vsttsA", ".vsttsB", ".vstss", ".vstsc", ".vstsz", ".vstco",
    ".astts", ".astsc", ".astsz", ".astco"};

namespace {

// Starts the GOP and also each frame header inside it.
constexpr uint32_t kMagic = 0x000001FF;
constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kMacTime = 0x7C25B080;  // 1970-01-01 counted from 1904
// 48 bytes of block header and length table plus 16800 bytes of sound, as built in
// MovAddSilentAudio.
constexpr uint32_t kFillerSize = 16848;
// In mu-law 0xFF decodes to amplitude zero; a zero byte would be a loud sample.
constexpr uint8_t kMuLawSilence = 0xFF;
constexpr size_t kMaxParamSet = 64;

// Reads byte by byte, so the position needs no alignment and the host's byte order does not
// matter.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// The code sits in bits 4 to 7: 0x20 gives code 2 and so 4 channels. Codes not listed count as 8.
uint32_t ChannelCountOf(uint32_t word2) {
    switch ((word2 >> 4) & 0xF) {
    case 2: return 4;
    case 4: return 12;
    case 5: return 16;
    default: return 8;
    }
}

// Big-endian atom bytes.
struct Atom {
    // Head takes the size of the whole atom, its own 8 bytes included, so callers must know it
    // before the content is appended. Text adds neither a length nor a terminator.
    std::vector<uint8_t> b;
    void U8(uint32_t v) { b.push_back(uint8_t(v)); }
    void U16(uint32_t v) { U8(v >> 8); U8(v); }
    void U32(uint32_t v) { U16(v >> 16); U16(v); }
    void U64(uint64_t v) { U32(uint32_t(v >> 32)); U32(uint32_t(v)); }
    void Zero(size_t n) { b.insert(b.end(), n, 0); }
    void Text(const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
    void Head(uint32_t size, const char* type) { U32(size); Text(type); }
    void Bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    void Matrix() {
        // The identity matrix: 1.0 is 0x00010000 in 16.16 format, but 0x40000000 in the last cell,
        // which is 2.30.
        static constexpr uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : m) U32(v);
    }
};

// Splits Annex B data at its 3- or 4-byte start codes.
void SplitNals(const uint8_t* d, size_t n, std::vector<std::pair<size_t, size_t>>* out) {
    // Yields (offset, length) pairs without the start codes. The bytes 00 00 00 01 67 42 00 00 01
    // 68 give (4, 2) and (9, 1). Bytes ahead of the first start code are dropped, and data without
    // one gives an empty list.
    out->clear();
    // SIZE_MAX means that no start code has been seen yet.
    size_t start = SIZE_MAX;
    auto close = [&](size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && d[end - 1] == 0) --end;  // trailing zeros, the next code's leading byte
        if (end > start) out->emplace_back(start, end - start);
    };
    size_t i = 0;
    while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(n);
}

}  // namespace

// The video standard matters only for the sizes with 480 or 240 lines: code 3 is 960x576 in PAL
// and 960x480 otherwise. An unknown code still gets a usable size, the smallest one.
void MovDisplaySize(uint32_t code, bool pal, uint32_t* width, uint32_t* height) {
    switch (code) {
    case 1: *width = 1920; *height = 1080; break;
    case 2: *width = 1280; *height = 720; break;
    case 3: *width = 960; *height = pal ? 576 : 480; break;
    case 4: *width = 704; *height = pal ? 576 : 480; break;
    case 5: *width = 704; *height = pal ? 288 : 240; break;
    case 7: *width = 1280; *height = 960; break;
    default: *width = 352; *height = pal ? 288 : 240; break;
    }
}

// Keeps the pointer, so the plan must stay alive while it is set here.
MovWriter::MovWriter(const ExtractParam* plan) : plan_(plan) {}

// Channels still open are finished as usual, so their movies get a moov atom and their side files
// disappear.
MovWriter::~MovWriter() {
    for (int c = 0; c < kMaxChannels; ++c)
        if (channels_[size_t(c)].open) FinishChannel(c);
}

bool MovWriter::IsChannelOpen(int channel) const {
    return channel >= 0 && channel < kMaxChannels && channels_[size_t(channel)].open;
}

// The range test comes first because channel numbers are taken straight from frame headers. A
// failed channel stays open but is no longer wanted, so it still gets closed at the finish.
bool MovWriter::Wanted(uint32_t c) const {
    return c < uint32_t(kMaxChannels) && plan_->movChannel[c] && channels_[c].open && !channels_[c].failed;
}

// Without mediaToo the loop starts at 2 and spares the movie and its subtitles.
void MovWriter::RemoveFiles(const std::string& stem, bool mediaToo) {
    for (int k = mediaToo ? 0 : 2; k < 2 + kMovSideFileCount; ++k) ::unlink((stem + kMovExtensions[k]).c_str());
}

// Returns 0 with all files of the channel open, or -1 with none of them open. A channel still in
// use is finished first, because the state reset below would lose its file handles.
int MovWriter::MovOpenChannel(int channel) {
    if (channel < 0 || channel >= kMaxChannels) return -1;
    if (channels_[size_t(channel)].open) FinishChannel(channel);
    MovChannelState& ch = channels_[size_t(channel)];
    ch = MovChannelState{};
    ssa_.ResetLineNumber();
    const char* field = plan_->movPath[channel];
    // The path field may be filled to its last byte without a terminator.
    ch.stem.assign(field, strnlen(field, kPathBytes));
    if (ch.stem.empty()) return -1;

    std::FILE** slots[2 + kMovSideFileCount];
    slots[0] = &ch.movie;
    slots[1] = &ch.subtitle;
    for (int k = 0; k < kMovSideFileCount; ++k) slots[2 + k] = &ch.side[size_t(k)];
    // Side files are opened for reading too, because MovWriteMoov reads them back.
    for (int k = 0; k < 2 + kMovSideFileCount; ++k) {
        *slots[k] = std::fopen((ch.stem + kMovExtensions[k]).c_str(), k < 2 ? "wb" : "wb+");
        if (*slots[k] == nullptr) {
            // Undoes the files opened so far; slot k itself holds no file.
            for (int j = 0; j < k; ++j) {
                std::fclose(*slots[j]);
                *slots[j] = nullptr;
                ::unlink((ch.stem + kMovExtensions[j]).c_str());
            }
            return -1;
        }
    }
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(ch.movie, nullptr, _IOFBF, 1 << 20);
    ch.open = true;
    return 0;
}

// Lists the frames of a GOP laid out as frames, audio block, side data. Returns -1 when a length
// or header does not fit and 1 otherwise, even without frames, in which case frames_ stays empty.
int MovWriter::MovScanGopFrames(const uint8_t* gop, size_t length) {
    frames_.clear();
    scan_ = {};
    gop_.frameCount = 0;
    if (gop == nullptr || length < kHeaderSize || Le32(gop) != kMagic) return -1;
    const uint32_t total = Le32(gop + 32), audio = Le32(gop + 36), side = Le16(gop + 26);
    // The sum is formed in 64 bits so that a huge audio length cannot wrap, and total is checked
    // against the header size before that is subtracted.
    if (total < kHeaderSize || total > length || uint64_t(audio) + side > total - kHeaderSize) return -1;
    const size_t frameEnd = total - side - audio;
    if (frameEnd == kHeaderSize) return 1;  // no frame data
    // Starts at 0 because the GOP header is at the same time the header of the first frame.
    size_t pos = 0;
    while (pos < frameEnd) {
        if (frameEnd - pos < kHeaderSize || Le32(gop + pos) != kMagic) return -1;
        const uint8_t* h = gop + pos;
        // The length has 20 bits. It is compared with what remains behind the header, so a frame
        // cannot reach into the audio block.
        const size_t dataLength = Le32(h + 20) & 0xFFFFF;
        if (dataLength > frameEnd - pos - kHeaderSize) return -1;
        const uint32_t c = Le32(h + 8) & 0xF;
        frames_.push_back(Frame{pos, c, (h[28] & 3) == 1, pos + kHeaderSize, dataLength});
        ChannelScan& s = scan_[c];
        // The channel's first frame in the GOP sets its format. A byte 28 of 0x79 means a key
        // frame (low bits 1) and 30 frames per GOP (0x79 >> 2).
        if (s.frames++ == 0) {
            s.resolutionCode = (Le32(h + 8) >> 8) & 0xF;
            s.pal = (Le32(h + 16) >> 23) & 1;
            s.framesPerGop = (h[28] >> 2) & 0x1F;
        }
        pos += kHeaderSize + dataLength;
    }
    gop_.frameCount = uint32_t(frames_.size());
    return 1;
}

// Returns the GOP itself when it already has audio or cannot be read, otherwise the data of copy.
// That pointer is valid only as long as copy lives unchanged.
const uint8_t* MovWriter::MovAddSilentAudio(const uint8_t* gop, size_t length, std::vector<uint8_t>* copy,
                                            size_t* newLength) {
    *newLength = length;
    if (gop == nullptr || length < kHeaderSize || Le32(gop + 36) != 0) return gop;
    const uint32_t total = Le32(gop + 32), side = Le16(gop + 26);
    // Left unchanged here; MovScanGopFrames rejects such lengths.
    if (total > length || side > total) return gop;
    // The filler goes between frames and side data, since both audio and side data are located
    // backwards from the total length.
    copy->assign(gop, gop + (total - side));
    Atom f;  // little-endian words of the filler block
    auto le = [&](uint32_t v) { f.U8(v); f.U8(v >> 8); f.U8(v >> 16); f.U8(v >> 24); };
    le(0xFF1001FF);
    le(0x00010001);
    le(48);          // sample data offset
    le(2);           // two length entries
    le(0x00040050);  // 80 payload bytes behind 4 header bytes
    f.Zero(20);
    // Two shares of 8400 bytes: 100 packets of 84 bytes with 80 payload bytes each, so 8000
    // samples, one second at 8000 Hz.
    le(8400);
    le(8400);
    f.b.insert(f.b.end(), 16800, kMuLawSilence);
    copy->insert(copy->end(), f.b.begin(), f.b.end());
    copy->insert(copy->end(), gop + (total - side), gop + total);
    // Both lengths must grow with the inserted block, or the scan would take the filler for frame
    // data.
    PutLe32(copy->data() + 36, kFillerSize);
    PutLe32(copy->data() + 32, total + kFillerSize);
    *newLength = copy->size();
    return copy->data();
}

// The copy lives here because g may point into it until the samples are written. Returns 0 when
// the GOP was taken and -1 when it was rejected.
int MovWriter::WriteGop(const uint8_t* gop, size_t length) {
    std::vector<uint8_t> copy;
    size_t n = 0;
    const uint8_t* g = MovAddSilentAudio(gop, length, &copy, &n);
    if (MovScanGopFrames(g, n) < 0) return -1;
    return MovWriteGop(g, n);
}

// Loads the GOP's lengths and sound rate into gop_ for MovWriteSamples. The version is the low 24
// bits of the second word, and a version other than 3 or 4 is refused before gop_ changes.
int MovWriter::MovTakeAudioFormat(const uint8_t* gop) {
    const uint32_t version = Le32(gop + 4) & 0xFFFFFF;
    if (version != 3 && version != 4) return -1;
    gop_.gopVersion = version;
    gop_.sampleWidth = 16;
    gop_.sampleRate = version == 3 ? 16000 : 8000;
    gop_.sideLength = Le16(gop + 26);
    gop_.audioLength = Le32(gop + 36);
    gop_.totalLength = Le32(gop + 32);
    gop_.gopChannelCount = ChannelCountOf(Le32(gop + 8));
    return 0;
}

// Sorts the NAL units of a key frame by type: 7 is the SPS, 8 the PPS and 6 the SEI, and the rest
// form the sample. The first unit of each of these types is kept and repeats are dropped. The
// parameter sets leave the sample because the movie carries them in its avcC atom.
bool MovWriter::H264FindParamSets(const uint8_t* data, size_t length, std::vector<Nal>* sample, Nal* sps,
                                  Nal* pps, Nal* sei) const {
    std::vector<std::pair<size_t, size_t>> nals;
    SplitNals(data, length, &nals);
    *sps = *pps = *sei = Nal{0, 0};
    sample->clear();
    for (const auto& [at, n] : nals) {
        const int type = data[at] & 0x1F;
        Nal* set = type == 7 ? sps : type == 8 ? pps : type == 6 ? sei : nullptr;
        if (set == nullptr) {
            sample->push_back(Nal{at, n});
        } else if (set->length == 0) {
            *set = Nal{at, n};
        }
    }
    // The SEI is optional and stays at length 0 when absent; SPS, PPS and at least one picture
    // unit are required.
    return sps->length > 0 && sps->length <= kMaxParamSet && pps->length > 0 && pps->length <= kMaxParamSet &&
           !sample->empty();
}

// Each movie write goes through here until the final size patch, so fileOffset is the position of
// the next byte and can serve as a chunk offset. After a failure the offset would be unreliable,
// so further writes are refused.
bool MovWriter::Write(MovChannelState& ch, const void* data, size_t size) {
    if (ch.failed) return false;
    if (size > 0 && std::fwrite(data, 1, size, ch.movie) != size) {
        ch.failed = true;
        return false;
    }
    ch.fileOffset += size;
    return true;
}

// Stored big-endian, the order QuickTime uses, so that the finish can copy records without
// converting them. The entry count later gives the table length.
bool MovWriter::AppendRecord(MovChannelState& ch, int file, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    if (std::fwrite(b, 1, 4, ch.side[size_t(file)]) != 4) {
        ch.failed = true;
        return false;
    }
    ++ch.entryCount[size_t(file)];
    return true;
}

// Chunk offsets are kept as 64-bit records so that movies beyond 4 GiB can
// carry them; the finish writes them as 32 or 64 bits.
bool MovWriter::AppendOffset(MovChannelState& ch, int file, uint64_t value) {
    // Covers video and sound chunks alike; the finish picks the offset width from it.
    ch.lastChunkOffset = std::max(ch.lastChunkOffset, value);
    uint8_t b[8];
    for (int k = 0; k < 8; ++k) b[k] = uint8_t(value >> (56 - 8 * k));
    if (std::fwrite(b, 1, 8, ch.side[size_t(file)]) != 8) {
        ch.failed = true;
        return false;
    }
    ++ch.entryCount[size_t(file)];
    return true;
}

// Writes 36 bytes: ftyp at 0, wide at 20 and the mdat header at 28. The mdat size stays 0 until
// MovWriteMoov patches it, and that patch relies on these positions.
bool MovWriter::MovWriteFileHeader(MovChannelState& ch) {
    Atom a;
    a.Head(20, "ftyp");
    a.Text("qt  ");
    a.U32(0x20050300);
    a.Text("qt  ");
    a.Head(8, "wide");
    a.Head(0, "mdat");
    return Write(ch, a.b.data(), a.b.size());
}

// Works in two passes: first it checks everything that could reject the GOP, then it writes. A
// rejected GOP therefore leaves all movies unchanged.
int MovWriter::MovWriteGop(const uint8_t* gop, size_t length) {
    if (gop == nullptr || length < kHeaderSize || Le32(gop) != kMagic) return -1;
    if (MovTakeAudioFormat(gop) < 0) return -1;
    // A sound track has one sample rate, so versions with different rates cannot be mixed within
    // an export.
    if (!gop_.firstGop && gop_.gopVersion != gop_.exportVersion) return -1;
    // A GOP without frames has nothing for a movie: it is rejected like any
    // other GOP that cannot be written, so it gets no subtitle lines either.
    if (frames_.empty()) return -1;
    // Every frame of a written channel must convert before anything is written.
    std::vector<Nal> sample;
    Nal sps, pps, sei;
    for (const Frame& f : frames_) {
        // Frames of channels that are not exported are not examined and cannot cause a rejection.
        if (!Wanted(f.channel) || f.channel >= gop_.gopChannelCount) continue;
        if (f.key) {
            if (!H264FindParamSets(gop + f.data, f.length, &sample, &sps, &pps, &sei)) return -1;
        } else {
            std::vector<std::pair<size_t, size_t>> nals;
            SplitNals(gop + f.data, f.length, &nals);
            if (nals.empty()) return -1;
        }
    }
    for (uint32_t c = 0; c < gop_.gopChannelCount; ++c) {
        if (!Wanted(c) || scan_[c].frames == 0) continue;
        MovChannelState& ch = channels_[c];
        const ChannelScan& s = scan_[c];
        ch.resolutionCode = s.resolutionCode;
        ch.pal = s.pal;
        // A header value of 0 is replaced by the number of frames found. 30 frames per GOP give a
        // time scale of 3000 units per second.
        ch.framesPerGop = s.framesPerGop > 0 ? s.framesPerGop : s.frames;
        ch.timeScale = ch.framesPerGop * 100;
        MovDisplaySize(ch.resolutionCode, ch.pal != 0, &ch.displayWidth, &ch.displayHeight);
        // The header waits for the first GOP because the subtitle header needs the display size.
        // The flag is set even after a failure, so that FinishChannel reports a failed channel and
        // not an empty one.
        if (!ch.headerWritten) {
            if (!MovWriteFileHeader(ch) || !SsaWriter::SsaWriteHeader(ch.subtitle, ch.displayWidth, ch.displayHeight))
                ch.failed = true;
            ch.headerWritten = true;
        }
    }
    MovWriteSamples(gop, length);
    // Counts seconds for the movie's duration, so a channel absent from the GOP or failed during
    // it is skipped.
    for (uint32_t c = 0; c < gop_.gopChannelCount; ++c)
        if (Wanted(c) && scan_[c].frames > 0) ++channels_[c].gopsWritten;
    return 0;
}

bool MovWriter::MovWriteSamples(const uint8_t* gop, size_t length) {
    (void)length;
    const uint32_t channelCount = std::min<uint32_t>(gop_.gopChannelCount, kMaxChannels);
    // 1. Audio shares of the block.
    const size_t audioAt = gop_.totalLength - gop_.sideLength - gop_.audioLength;
    const uint8_t* block = gop + audioAt;
    const uint32_t blockLength = gop_.audioLength;
    uint32_t shareStart[kMaxChannels] = {}, shareLength[kMaxChannels] = {};
    uint32_t payload = 0, skip = 0;
    // 40 bytes of block header plus at least one 4-byte length entry.
    if (blockLength >= 44) {
        const uint32_t dataOffset = Le32(block + 8), entries = Le32(block + 12) & 0xFFFF;
        payload = Le16(block + 16);
        skip = Le16(block + 18);
        // Shares lie one behind the other: with data at 48 and lengths of 8400, the second starts
        // at 8448. The sum is kept in 64 bits so that bad lengths cannot wrap it.
        uint64_t start = dataOffset;
        for (uint32_t i = 0; i < channelCount && payload > 0; ++i) {
            uint64_t at = dataOffset, len = 0;
            if (i < entries && 40 + 4 * i + 4 <= blockLength) {
                at = start;
                len = Le32(block + 40 + 4 * i);
                start += len;
            } else if (i >= entries) {
                // Channels beyond the table share the first entry's sound, which starts at
                // dataOffset.
                len = Le32(block + 40);
            }
            if (at >= blockLength) continue;  // share outside the block: no audio
            shareStart[i] = uint32_t(at);
            // A share that runs over the end of the block is cut there.
            shareLength[i] = uint32_t(std::min<uint64_t>(len, blockLength - at));
        }
    }
    // 2. The export's first GOP fixes its version and sound format.
    if (gop_.firstGop) {
        gop_.exportVersion = gop_.gopVersion;
        gop_.sampleRate = gop_.gopVersion == 4 ? 8000 : 16000;
        if (gop_.gopVersion == 4) {
            static constexpr uint32_t widths[3] = {16, 8, 32};
            const uint32_t code = (Le32(gop + 20) >> 22) & 3;
            if (code < 3) gop_.sampleWidth = widths[code];
        }
        gop_.firstGop = false;
    }
    // 3. Frames: one sample and one chunk each.
    std::vector<Nal> nals;
    Nal sps, pps, sei;
    std::vector<std::pair<size_t, size_t>> split;
    uint32_t lastFrameTime = Le32(gop + 12);
    for (const Frame& f : frames_) {
        // Frames of channels not exported count too, and a time of 0 keeps the last known one. The
        // subtitles use the result.
        if (const uint32_t t = Le32(gop + f.header + 12)) lastFrameTime = t;
        if (!Wanted(f.channel) || f.channel >= channelCount) continue;
        MovChannelState& ch = channels_[f.channel];
        const uint8_t* data = gop + f.data;
        if (f.key) {
            // The result needs no test because MovWriteGop has already run the same check on this
            // frame.
            H264FindParamSets(data, f.length, &nals, &sps, &pps, &sei);
            ch.sps.assign(data + sps.offset, data + sps.offset + sps.length);
            ch.pps.assign(data + pps.offset, data + pps.offset + pps.length);
            ch.sei.assign(data + sei.offset, data + sei.offset + sei.length);
        } else {
            SplitNals(data, f.length, &split);
            nals.clear();
            for (const auto& [at, n] : split) nals.push_back(Nal{at, n});
        }
        // QuickTime samples have no start codes. Each unit gets a 4-byte big-endian length
        // instead, so a 5-byte unit takes 9 bytes.
        sampleBuffer_.clear();
        for (const Nal& n : nals) {
            const uint32_t size = uint32_t(n.length);
            const uint8_t be[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
            sampleBuffer_.insert(sampleBuffer_.end(), be, be + 4);
            sampleBuffer_.insert(sampleBuffer_.end(), data + n.offset, data + n.offset + n.length);
        }
        // The offset must be recorded before Write moves fileOffset past the sample.
        AppendOffset(ch, kVstco, ch.fileOffset);
        ++ch.videoSamples;
        // Sync samples are numbered from 1, hence after the increment.
        if (f.key) AppendRecord(ch, kVstss, ch.videoSamples);
        AppendRecord(ch, kVstsz, uint32_t(sampleBuffer_.size()));
        Write(ch, sampleBuffer_.data(), sampleBuffer_.size());
    }
    // 4. Audio and timing of every channel that took part in the GOP.
    const uint32_t rate = gop_.sampleRate ? gop_.sampleRate : 8000;
    std::array<SsaChannel, kMaxChannels> ssa{};
    for (uint32_t i = 0; i < channelCount; ++i) {
        if (!Wanted(i) || scan_[i].frames == 0) continue;
        MovChannelState& ch = channels_[i];
        sampleBuffer_.clear();
        const uint32_t period = skip + payload;
        if (period > 0 && shareLength[i] > 0) {
            const uint8_t* share = block + shareStart[i];
            // Only whole packets count: 8400 / 84 * 80 = 8000. The loop below leaves out the first
            // skip bytes of each packet and stops at this number, which drops a partial packet at
            // the end.
            const uint32_t count = shareLength[i] / period * payload;
            for (uint32_t k = 0; k < shareLength[i] && sampleBuffer_.size() < count; ++k)
                if (k % period >= skip) sampleBuffer_.push_back(share[k]);
        }
        // A GOP is one second of the recording. Sound shorter than that
        // (or none) is made up to the second with silence behind it, so
        // that the sound track stays in step with the video; longer sound
        // is kept whole.
        if (sampleBuffer_.size() < rate) sampleBuffer_.resize(rate, kMuLawSilence);
        const uint32_t samples = uint32_t(sampleBuffer_.size());
        // A mu-law byte is one sample, so these positions in the sound track are sample numbers.
        // The subtitle lines of the GOP get the same range.
        ch.audioStart = ch.audioEnd;
        ch.audioEnd += samples;
        // The sound of a GOP is one chunk, and the kAstsc record written behind it holds its
        // sample count.
        AppendOffset(ch, kAstco, ch.fileOffset);
        Write(ch, sampleBuffer_.data(), sampleBuffer_.size());
        AppendRecord(ch, kAstsc, samples);
        // The video keeps the recording's own time, whatever the sound:
        // the channel's frames of the GOP share one second of its time
        // scale (frames per GOP times 100), the key frame taking what the
        // division leaves.
        const uint32_t frames = scan_[i].frames;
        const uint32_t second = ch.timeScale;
        // With a scale of 3000, 7 frames get 428 units each and the first gets 3000 - 6 * 428 =
        // 432, so the GOP fills its second exactly. The lower bound of 1 keeps every duration
        // above zero.
        const uint32_t each = std::max<uint32_t>(1, second / frames);
        const uint32_t rest = each * (frames - 1);
        AppendRecord(ch, kVsttsA, 1);
        AppendRecord(ch, kVsttsB, second > rest ? second - rest : 1);
        AppendRecord(ch, kVsttsA, frames - 1);
        AppendRecord(ch, kVsttsB, each);
        // A failed channel gets no file and therefore no subtitle lines.
        ssa[i] = SsaChannel{ch.failed ? nullptr : ch.subtitle, ch.audioStart, ch.audioEnd};
    }
    // 5. Subtitle lines.
    const uint8_t* side = gop + (gop_.totalLength - gop_.sideLength);
    if (!ssa_.SsaWriteGopLines(*plan_, channelCount, rate, lastFrameTime, side, gop_.sideLength, ssa.data())) {
        // The call reports one result for all channels, so the stream error flags tell which
        // subtitle file failed.
        for (uint32_t i = 0; i < channelCount; ++i)
            if (ssa[i].file && std::ferror(ssa[i].file)) channels_[i].failed = true;
    }
    return true;
}

// Returns 1 when the channel got no GOP, 0 when the movie is complete and -1 on failure. The atoms
// are written front to back and each starts with its size, so all sizes are computed before the
// first byte.
int MovWriter::MovWriteMoov(int channel) {
    if (!IsChannelOpen(channel)) return -1;
    MovChannelState& ch = channels_[size_t(channel)];
    if (!ch.headerWritten) return 1;
    if (ch.failed) return -1;
    // One sample per chunk, read back below as the single entry of the video's stsc table.
    AppendRecord(ch, kVstsc, 1);
    AppendRecord(ch, kAstts, ch.audioEnd);
    AppendRecord(ch, kAstsz, ch.audioEnd);
    for (std::FILE* f : ch.side) {
        // A stream opened for update needs this repositioning between writing and reading.
        if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) ch.failed = true;
    }
    if (ch.failed) return -1;

    // MovComputeAtomSizes: leaves first.
    const bool wideOffsets = ch.lastChunkOffset > largeLimit_;
    const uint32_t offsetBytes = wideOffsets ? 8 : 4;
    // Counts kVsttsA alone, since each record there has a partner in kVsttsB.
    const uint32_t nStts = ch.entryCount[kVsttsA];
    const uint32_t nStss = ch.entryCount[kVstss];
    const uint32_t nStsz = ch.entryCount[kVstsz];
    const uint32_t nVco = ch.entryCount[kVstco];
    const uint32_t nAsc = ch.entryCount[kAstsc];
    const uint32_t nAco = ch.entryCount[kAstco];
    // 8 bytes of atom header and 11 fixed bytes around the two parameter sets. The sizes here must
    // match the bytes appended below; a change in one place needs the same change in the other.
    const uint32_t avcC = 19 + uint32_t(ch.sps.size() + ch.pps.size());
    const uint32_t avc1 = 86 + avcC;
    // Tables start with 16 bytes (header, version, count), and stsz has 4 more. Ten GOPs of 30
    // frames give 20 stts entries, so 16 + 8 * 20 = 176 bytes, and 300 sizes, so 1220 bytes.
    const uint32_t vStsd = 16 + avc1, vStts = 16 + 8 * nStts, vStss = 16 + 4 * nStss, vStsc = 28,
                   vStsz = 20 + 4 * nStsz, vStco = 16 + offsetBytes * nVco;
    const uint32_t vStbl = 8 + vStsd + vStts + vStss + vStsc + vStsz + vStco;
    const uint32_t vMinf = 8 + 20 + 36 + vStbl;
    const uint32_t vMdia = 8 + 32 + 45 + vMinf;
    const uint32_t vTrak = 8 + 92 + vMdia;
    const uint32_t aStsc = 16 + 12 * nAsc, aStco = 16 + offsetBytes * nAco;
    const uint32_t aStbl = 8 + 52 + 24 + aStsc + 20 + aStco;
    const uint32_t aMinf = 8 + 16 + 36 + aStbl;
    const uint32_t aMdia = 8 + 32 + 45 + aMinf;
    const uint32_t aTrak = 8 + 92 + aMdia;
    const uint32_t moov = 8 + 108 + vTrak + aTrak;

    const uint32_t scale = ch.timeScale;
    // One second per GOP: 10 GOPs at scale 3000 last 30000 units.
    const uint32_t duration = ch.gopsWritten * scale;
    const uint32_t rate = gop_.sampleRate ? gop_.sampleRate : 8000;
    // Converts samples to movie units: 80000 * 3000 / 8000 = 30000. The product needs 64 bits.
    const uint32_t soundDuration = uint32_t(uint64_t(ch.audioEnd) * scale / rate);

    // Taken now because writing the moov atom moves fileOffset on.
    const uint64_t mdatEnd = ch.fileOffset;
    std::vector<uint8_t> io(1 << 16);
    auto flush = [&](Atom& a) {
        Write(ch, a.b.data(), a.b.size());
        a.b.clear();
    };
    // Copies n records of a side file; 64-bit offset records become 32-bit
    // unless the movie needs the wide layout.
    auto copyRecords = [&](Atom& a, int file, uint32_t n, bool offsets) {
        // Pending atom bytes must reach the file before the records that belong behind them.
        flush(a);
        const size_t in = offsets ? 8 : 4, out = offsets ? offsetBytes : 4;
        const size_t per = io.size() / in;
        while (n > 0 && !ch.failed) {
            const size_t take = std::min<size_t>(n, per);
            if (std::fread(io.data(), in, take, ch.side[size_t(file)]) != take) {
                ch.failed = true;
                break;
            }
            if (in != out)
                for (size_t k = 0; k < take; ++k) std::memmove(io.data() + k * 4, io.data() + k * 8 + 4, 4);
            Write(ch, io.data(), take * out);
            n -= uint32_t(take);
        }
    };
    // A short read marks the channel failed, which ends the loops that depend on it.
    auto readRecord = [&](int file) {
        uint8_t b[4] = {};
        if (std::fread(b, 1, 4, ch.side[size_t(file)]) != 4) ch.failed = true;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    auto tkhd = [](Atom& a, uint32_t id, uint32_t dur, uint32_t volume, uint32_t w, uint32_t h) {
        a.Head(92, "tkhd");
        a.U32(0x0000000F);
        a.U32(kMacTime);
        a.U32(kMacTime);
        a.U32(id);
        a.Zero(4);
        a.U32(dur);
        a.Zero(8);
        a.U16(0);
        a.U16(0);
        a.U16(volume);
        a.Zero(2);
        a.Matrix();
        // Track sizes are 16.16 fixed point.
        a.U32(w << 16);
        a.U32(h << 16);
    };
    auto mdhd = [](Atom& a, uint32_t timeScale, uint32_t dur) {
        a.Head(32, "mdhd");
        a.U32(0);
        a.U32(kMacTime);
        a.U32(kMacTime);
        a.U32(timeScale);
        a.U32(dur);
        a.U16(0);
        a.U16(0);
    };
    auto hdlr = [](Atom& a, const char* subtype, const char* name) {
        // The fixed size of 45 holds only for names of five letters such as "Video"; with
        // "Handler" they make the 12 characters announced by the length byte.
        a.Head(45, "hdlr");
        a.U32(0);
        a.Text("mhlr");
        a.Text(subtype);
        a.Zero(12);
        a.U8(12);
        a.Text(name);
        a.Text("Handler");
    };
    auto dinf = [](Atom& a) {
        a.Head(36, "dinf");
        a.Head(28, "dref");
        a.U32(0);
        a.U32(1);
        a.Head(12, "url ");
        // Flag 1 says that the media data is in this same file.
        a.U32(1);
    };
    const char* co = wideOffsets ? "co64" : "stco";

    Atom a;
    a.Head(moov, "moov");
    a.Head(108, "mvhd");
    a.U32(0);
    a.U32(kMacTime);
    a.U32(kMacTime);
    a.U32(scale);
    a.U32(duration);
    a.U32(0x00010000);
    a.U16(0x0100);
    a.Zero(10);
    a.Matrix();
    a.Zero(24);
    // The next free track number; 1 and 2 are taken below.
    a.U32(3);
    // Video track.
    a.Head(vTrak, "trak");
    tkhd(a, 1, duration, 0, ch.displayWidth, ch.displayHeight);
    a.Head(vMdia, "mdia");
    mdhd(a, scale, duration);
    hdlr(a, "vide", "Video");
    a.Head(vMinf, "minf");
    a.Head(20, "vmhd");
    a.U32(1);
    a.Zero(8);
    dinf(a);
    a.Head(vStbl, "stbl");
    a.Head(vStsd, "stsd");
    a.U32(0);
    a.U32(1);
    a.Head(avc1, "avc1");
    a.Zero(6);
    a.U16(1);
    a.U16(0);
    a.U16(0);
    a.Text("VELK");
    a.U32(512);
    a.U32(512);
    a.U16(ch.displayWidth);
    a.U16(ch.displayHeight);
    a.U32(0x00480000);
    a.U32(0x00480000);
    a.U32(0);
    a.U16(1);
    a.Zero(32);
    a.U16(24);
    a.U16(0xFFFF);
    a.Head(avcC, "avcC");
    a.U8(1);
    a.U8(0x42);
    a.U8(0x00);
    a.U8(0x1E);
    // The low two bits are the length size minus one, so 3 announces the 4-byte unit lengths
    // written by MovWriteSamples.
    a.U8(0xFF);
    a.U8(0xE1);
    a.U16(uint32_t(ch.sps.size()));
    a.Bytes(ch.sps);
    a.U8(1);
    a.U16(uint32_t(ch.pps.size()));
    a.Bytes(ch.pps);
    a.Head(vStts, "stts");
    a.U32(0);
    a.U32(nStts);
    flush(a);
    {
        // Entries interleave the records of the two time-to-sample files.
        std::vector<uint8_t> entries;
        entries.reserve(8 * 4096);
        for (uint32_t k = 0; k < nStts && !ch.failed; ++k) {
            const uint32_t count = readRecord(kVsttsA), delta = readRecord(kVsttsB);
            Atom e;
            e.U32(count);
            e.U32(delta);
            entries.insert(entries.end(), e.b.begin(), e.b.end());
            // Written out every 4096 entries so that long exports do not hold the whole table in
            // memory.
            if (entries.size() >= 8 * 4096) {
                Write(ch, entries.data(), entries.size());
                entries.clear();
            }
        }
        Write(ch, entries.data(), entries.size());
    }
    a.Head(vStss, "stss");
    a.U32(0);
    a.U32(nStss);
    copyRecords(a, kVstss, nStss, false);
    a.Head(vStsc, "stsc");
    a.U32(0);
    a.U32(1);
    a.U32(1);
    a.U32(readRecord(kVstsc));
    a.U32(1);
    a.Head(vStsz, "stsz");
    a.U32(0);
    // A common sample size of 0 means that one size per sample follows.
    a.U32(0);
    a.U32(nStsz);
    copyRecords(a, kVstsz, nStsz, false);
    a.Head(vStco, co);
    a.U32(0);
    a.U32(nVco);
    copyRecords(a, kVstco, nVco, true);
    // Sound track.
    a.Head(aTrak, "trak");
    // The track header counts in movie units, while the media header below counts in samples.
    tkhd(a, 2, soundDuration, 0x0100, 0, 0);
    a.Head(aMdia, "mdia");
    mdhd(a, rate, ch.audioEnd);
    hdlr(a, "soun", "Sound");
    a.Head(aMinf, "minf");
    a.Head(16, "smhd");
    a.U32(0);
    a.U16(0);
    a.U16(0);
    dinf(a);
    a.Head(aStbl, "stbl");
    a.Head(52, "stsd");
    a.U32(0);
    a.U32(1);
    a.Head(36, "ulaw");
    a.Zero(6);
    a.U16(1);
    a.U16(0);
    a.U16(0);
    a.U32(0);
    a.U16(1);
    a.U16(gop_.sampleWidth);
    a.U16(0xFFFE);
    a.U16(0);
    a.U32(rate << 16);
    // One entry covers the whole track: audioEnd samples of duration 1.
    a.Head(24, "stts");
    a.U32(0);
    a.U32(1);
    a.U32(ch.audioEnd);
    a.U32(1);
    a.Head(aStsc, "stsc");
    a.U32(0);
    a.U32(nAsc);
    // Each chunk gets its own entry because GOPs can differ in the amount of sound.
    for (uint32_t k = 1; k <= nAsc && !ch.failed; ++k) {
        a.U32(k);
        a.U32(readRecord(kAstsc));
        a.U32(1);
        if (a.b.size() >= 1 << 16) flush(a);
    }
    a.Head(20, "stsz");
    a.U32(0);
    // All samples have size 1, so no size table follows.
    a.U32(1);
    a.U32(ch.audioEnd);
    a.Head(aStco, co);
    a.U32(0);
    a.U32(nAco);
    copyRecords(a, kAstco, nAco, true);
    flush(a);
    if (ch.failed) return -1;

    // Patch the mdat size; beyond the 32-bit limit the header grows into
    // the `wide` atom in front of it.
    const uint64_t mdat = mdatEnd - 28;
    Atom patch;
    long at = 28;
    if (mdat > largeLimit_) {
        // Size 1 announces a 64-bit size behind the type. The 16-byte header covers wide and the
        // old mdat header, so the media still starts at 36 and the chunk offsets stay right; the
        // size grows by the 8 bytes gained.
        at = 20;
        patch.U32(1);
        patch.Text("mdat");
        patch.U64(mdat + 8);
    } else {
        patch.U32(uint32_t(mdat));
    }
    // Goes around Write because patching adds nothing to the end of the file.
    if (std::fflush(ch.movie) != 0 || std::fseek(ch.movie, at, SEEK_SET) != 0 ||
        std::fwrite(patch.b.data(), 1, patch.b.size(), ch.movie) != patch.b.size() || std::fflush(ch.movie) != 0) {
        ch.failed = true;
        return -1;
    }
    return 0;
}

// Closes the movie and subtitles too, and deletes the side files. Closing flushes buffered data,
// so a failure there marks the channel; the side files are no longer needed, so theirs is ignored.
void MovWriter::MovCloseSideFiles(int channel) {
    if (!IsChannelOpen(channel)) return;
    MovChannelState& ch = channels_[size_t(channel)];
    if (ch.movie && std::fclose(ch.movie) != 0) ch.failed = true;
    if (ch.subtitle && std::fclose(ch.subtitle) != 0) ch.failed = true;
    for (std::FILE*& f : ch.side) {
        if (f) std::fclose(f);
        f = nullptr;
    }
    ch.movie = ch.subtitle = nullptr;
    RemoveFiles(ch.stem, false);
    ch.open = false;
}

// Returns 0 for a complete movie, 1 for a channel without a GOP and -1 on failure or when it is
// not open. The moov atom has to come first, since closing deletes the tables it is built from.
int MovWriter::FinishChannel(int channel) {
    if (!IsChannelOpen(channel)) return -1;
    MovChannelState& ch = channels_[size_t(channel)];
    const int moov = MovWriteMoov(channel);
    const bool empty = !ch.headerWritten;
    MovCloseSideFiles(channel);
    if (empty) {
        // A channel that got no GOP leaves no movie behind.
        RemoveFiles(ch.stem, true);
        return 1;
    }
    // The flag is tested again because closing the files can still set it. A failed movie keeps
    // its movie and subtitle files.
    return moov == 0 && !ch.failed ? 0 : -1;
}

}  // namespace exportlib::mov
