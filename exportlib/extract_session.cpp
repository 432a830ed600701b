/*
 * Runs one clip export from plan to finished files: it decodes each GOP, scales the pictures,
 * burns in text, and writes AVI files per channel, a grid AVI, a native copy and, through an
 * attached output, MOV. Pre opens everything under temporary names, Write handles one GOP at a
 * time, and Fin closes the outputs and renames them; Abort undoes a Pre that failed halfway.
 * Within Write, WriteChannels first decodes on one thread per channel and leaves grid-sized
 * pictures in the Channel slots, then WriteGrid composes them after the threads have joined.
 * Errors in the files do not stop a running export but make Fin return false.
 */
#include "exportlib/extract_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "exportlib/avi_writer.h"
#include "exportlib/gps_text.h"
#include "exportlib/output_files.h"
#include "platform/text.h"
#include "media/codec/decoder_bank.h"
#include "media/recorder_file.h"

namespace exportlib {

using player::GopInfo;

// ------------------------------------------------------------------ audio

std::vector<uint8_t> GopAudioToPcm(const uint8_t* audio, int audioLength, int version) {
    // Version 4 sound is mu-law and doubles in size, one byte becoming a little-endian 16-bit
    // sample, so 8000 bytes give 16000. For the other versions the first half of the bytes is
    // taken over unchanged. Null or empty input gives an empty result.
    std::vector<uint8_t> pcm;
    if (!audio || audioLength <= 0) return pcm;
    if (version == 4) {
        const int16_t* mu = MuLawTable();
        pcm.resize(static_cast<size_t>(audioLength) * 2);
        for (int i = 0; i < audioLength; ++i) {
            const uint16_t s = static_cast<uint16_t>(mu[audio[i]]);
            pcm[static_cast<size_t>(i) * 2] = static_cast<uint8_t>(s & 0xFF);
            pcm[static_cast<size_t>(i) * 2 + 1] = static_cast<uint8_t>(s >> 8);
        }
    } else {
        pcm.assign(audio, audio + audioLength / 2);
    }
    return pcm;
}

// Returns one {offset, length} pair per frame. The share is rounded up to an even number so that a
// 16-bit sample is not split: 16000 bytes over 30 frames give 533, hence 534, and the last frame
// takes the remaining 514.
std::vector<std::pair<int, int>> SplitAudio(int pcmLength, int frames) {
    std::vector<std::pair<int, int>> chunks(static_cast<size_t>(std::max(frames, 0)), {0, 0});
    if (frames <= 0 || pcmLength <= 0) return chunks;
    int share = pcmLength / frames;
    if (share & 1) ++share;
    int pos = 0;
    for (int j = 0; j < frames && pos < pcmLength; ++j) {
        // Rounding up can use the bytes early. With 110 bytes and 30 frames the share is 4; 27
        // frames take 108, the next two find only 2 left and take nothing, and the last frame
        // takes those 2. If the bytes run out before that, the remaining chunks stay {0, 0}.
        const int remain = pcmLength - pos;
        int take = 0;
        if (j == frames - 1) take = remain;
        else if (remain >= share) take = share;
        chunks[static_cast<size_t>(j)] = {pos, take};
        pos += take;
    }
    return chunks;
}

// ------------------------------------------------------------------- text

namespace {

// Results longer than 255 characters are cut by snprintf, which still terminates the buffer.
std::string Printf(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// The limit counts UTF-16 code units.
std::u16string Cut(std::u16string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

// Clamping the count taken from the GOP means that the test idx < SeriesCount(...) also keeps idx
// below kMaxSeries, and a negative count admits no index.
int SeriesCount(int32_t count) { return std::clamp(count, 0, player::kMaxSeries); }

}  // namespace

OverlayLines BuildOverlayLines(const ExtractParam& plan, const GopInfo& info) {
    OverlayLines out;
    if (plan.showDateTime) {
        // gmtime_r applies no time zone, so the text shows GopTime exactly as the recording counts
        // it, whatever the zone of this machine.
        const time_t t = static_cast<time_t>(info.GopTime);
        struct tm tm{};
        gmtime_r(&t, &tm);
        out.line1 = platform::U16(Printf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    }
    std::u16string line2;
    const int idx = info.SeriesIndex;
    if (plan.showPlate) {
        // CarId may fill its array without a terminating zero, so strnlen bounds the read. Control
        // characters are then replaced by underscores.
        std::u16string id = platform::AnsiToU16(std::string(info.CarId, strnlen(info.CarId, sizeof info.CarId)));
        for (auto& c : id)
            if (c < 0x20 || c == 0x7F) c = u'_';
        line2 += id;
    }
    if (plan.showTemperature && idx >= 0 && idx < SeriesCount(info.Side.TemperatureCount)) {
        const int c = info.Side.Temperature[idx];
        const bool f = plan.temperatureUnit == 1;
        // The cast drops the fraction: 21 Celsius is 69.8 Fahrenheit and shows as 69.
        const int v = f ? static_cast<int>(c * 9.0 / 5.0 + 32.0) : c;
        const std::u16string unit = f ? u"\u2109" : u"\u2103";
        line2 = line2.empty() ? platform::U16(Printf("%d", v)) + unit : line2 + platform::U16(Printf("%6d", v)) + unit;
    }
    if (plan.showSpeed && idx >= 0 && idx < SeriesCount(info.Side.SpeedCount)) {
        const bool miles = plan.speedUnit == 1;
        // A stored speed of 60 becomes 37.32 in miles and prints as 37.3, padded to eight
        // characters when something precedes it.
        const double s = info.Side.Speed[idx] * (miles ? 0.622 : 1.0);
        const std::u16string unit = miles ? u"mile/h" : u"km/h";
        line2 = line2.empty() ? platform::U16(Printf("%.1f", s)) + unit : line2 + platform::U16(Printf("%8.1f", s)) + unit;
    }
    if (plan.showLngLat && idx >= 0 && idx < SeriesCount(info.Side.GpsCount)) {
        std::string lng, lat;
        FormatGpsText(info.Side.Gps[idx].Latitude, info.Side.Gps[idx].Longitude, nullptr, &lng, &lat, nullptr);
        const std::u16string pos = u"Lng\uFF1A" + platform::U16(lng) + u", Lat\uFF1A" + platform::U16(lat);
        line2 = line2.empty() ? pos : line2 + u"    " + pos;
    }
    out.line1 = Cut(out.line1, 32);
    out.line2 = Cut(line2, 128);
    return out;
}

// ------------------------------------------------------------- GOP check

GopCheck CheckGop(const ExtractParam& plan, bool open, int kind, const uint8_t* gop, int length,
                  const GopInfo* info) {
    // The order matters: info is read only after the null test. A GOP that passes has its frame
    // counts within limits and its frames inside the buffer, which WriteChannels relies on when it
    // adds FrameOffset to gop without further tests.
    if (!open) return GopCheck::NotOpen;
    if (kind != 1) return GopCheck::WrongKind;
    if (!gop || length <= 0 || !info) return GopCheck::Malformed;
    // The files were opened for the plan's channel count and frame size, so a GOP recorded with
    // another layout is refused rather than mixed in.
    if (info->ChannelCapacity != plan.channelCount || info->LastWidth != plan.planWidth ||
        info->LastHeight != plan.planHeight)
        return GopCheck::OtherPlan;
    if (info->Version < 0 || info->Version > 4) return GopCheck::Malformed;
    if (info->AudioLength < 0 || (info->AudioLength > 0 && !info->AudioBuffer)) return GopCheck::Malformed;
    const int channels = std::min(plan.channelCount, player::kMaxChannels);
    for (int k = 0; k < channels; ++k) {
        // FrameRate serves as the number of frames this channel has in the GOP; zero is valid and
        // means no pictures.
        const int n = info->FrameRate[k];
        if (n < 0 || n > player::kMaxFramesPerChannel) return GopCheck::Malformed;
        for (int j = 0; j < n; ++j) {
            // Held in 64 bits so that the sum of offset and length cannot overflow before it is
            // compared with the GOP's length.
            const int64_t off = info->FrameOffset[k][j], len = info->FrameLength[k][j];
            if (off < 0 || len < 0 || off + len > length) return GopCheck::Malformed;
        }
    }
    return GopCheck::Ok;
}

// ---------------------------------------------------------------- session

struct ExtractState::Channel {
    // One slot per channel plus the grid slot. During WriteChannels a slot is touched only by its
    // own channel's task, so it needs no lock.
    AviWriter writer;
    bool wanted = false;
    // tempPath is set as soon as the file exists and cleared once Fin or Abort has dealt with it;
    // Abort deletes whatever it names.
    std::string tempPath, finalPath;
    // The decoded picture. A frame that does not decode leaves it as it
    // was, so it also is the last good picture when that was of the
    // file's size.
    std::vector<uint8_t> work;
    // A picture scaled to the file's size (the grid slot: the composed grid).
    std::vector<uint8_t> out;
    // Where the last good picture of the file's size is (null: none yet).
    const std::vector<uint8_t>* lastGood = nullptr;
    // Grid: this GOP's scaled pictures, and the picture the cell shows.
    std::vector<std::vector<uint8_t>> gopCells;
    // gopCells keeps its buffers from one GOP to the next, so old pictures may still be in them.
    // Only this flag tells that entry j was decoded in the current GOP.
    std::vector<bool> gopCellOk;
    // Stays across GOPs, so a channel without a new picture goes on showing its last one.
    std::vector<uint8_t> cell;
    bool hasPicture = false;
};

// The native copy is written as "p.dvr"/"p.inx" inside a private folder
// next to its final names and moved there, never over an existing file,
// when the export finishes.
struct ExtractState::ClipPairWriter {
    player::RecordWriter writer;
    std::string dvrPath, inxPath;
    std::string tempFolder, tempDvr, tempInx;

    // An empty tempFolder means there is nothing to remove, so repeated calls do no harm. The
    // files go first because rmdir removes only an empty folder.
    void RemoveTemp() {
        if (tempFolder.empty()) return;
        ::unlink(tempDvr.c_str());
        ::unlink(tempInx.c_str());
        ::rmdir(tempFolder.c_str());
        tempFolder.clear();
    }
    // Moves both files to their final names; on failure neither final name
    // is left behind by this export and the copy stays in the temp folder.
    bool MoveToFinal() {
        // The two renames must succeed together: if the second fails, the first is undone so that
        // no .dvr appears without its .inx.
        if (!RenameNoReplace(tempDvr, dvrPath)) return false;
        if (!RenameNoReplace(tempInx, inxPath)) {
            (void)RenameNoReplace(dvrPath, tempDvr);
            return false;
        }
        ::rmdir(tempFolder.c_str());
        // Clearing the name ends this object's hold on the folder, so a later RemoveTemp does
        // nothing.
        tempFolder.clear();
        return true;
    }
};

struct ExtractState::Decoders {
    codec::DecoderBank bank;
};

ExtractState::ExtractState() : pair_(std::make_unique<ClipPairWriter>()), decoders_(std::make_unique<Decoders>()) {
    // Runs up to and including kMaxChannels, which creates 17 slots: 0 to 15 for channels and
    // kGridSlot for the grid.
    for (int i = 0; i <= kMaxChannels; ++i) channels_.push_back(std::make_unique<Channel>());
    decoders_->bank.Initialise();  // a bank that fails stays not ready: no pictures
    BuildMuLawTable();
}

// An export still open is finished, not discarded, so its files get their final names where that
// works.
ExtractState::~ExtractState() {
    if (open_) Fin();
}

namespace {

// A field holds at most 259 bytes and a zero; 260 bytes without a zero are refused, as is an empty
// field. The output is assigned only on success.
bool PathField(const char (&field)[kPathBytes], std::string* out) {
    const size_t n = strnlen(field, kPathBytes);
    if (n == 0 || n == kPathBytes) return false;  // empty or not terminated
    *out = std::string(field, n);
    return true;
}

// Clears the whole field first, so the path is terminated even when it is cut to 259 bytes.
void StorePath(char (&field)[kPathBytes], const std::string& path) {
    std::memset(field, 0, kPathBytes);
    std::memcpy(field, path.data(), std::min(path.size(), size_t(kPathBytes - 1)));
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

// Works from any point in Pre, since each step tests whether its output was started. Pre needs it
// because Fin does nothing until open_ is set. Writers are closed before their temporary files are
// deleted.
void ExtractState::Abort() {
    for (auto& ch : channels_) {
        if (ch->writer.IsOpen()) ch->writer.Close();
        if (!ch->tempPath.empty()) ::unlink(ch->tempPath.c_str());
        ch->tempPath.clear();
        ch->wanted = false;
        ch->cell.clear();
        ch->hasPicture = false;
    }
    if (dvrOpen_) pair_->writer.Stop();
    pair_->RemoveTemp();
    dvrOpen_ = false;
    if (mov_) mov_->FinishAll(plan_);
    gridFps_ = 0;
    open_ = false;
}

// Sets open_ only at the very end, so Write and Fin refuse a session that was only partly set up.
// A refused second call or channel count leaves the current plan untouched.
bool ExtractState::Pre(const ExtractParam& plan) {
    if (open_) return false;
    const int n = plan.channelCount;
    if (n != 4 && n != 8 && n != 12 && n != 16) return false;
    plan_ = plan;
    failures_.clear();
    pairFailed_ = false;

    // Creates the temporary file in the final file's own folder, which keeps the later rename
    // within one directory. Slot 0 uses the stem temp_1, slot 1 temp_2 and so on.
    auto openAvi = [&](int slot, int width, int height, int fps, const std::string& stem) {
        Channel& ch = *channels_[static_cast<size_t>(slot)];
        if (!PathField(plan_.aviPath[slot], &ch.finalPath)) return false;
        std::string temp;
        const int fd = CreateTempFileIn(FolderOf(ch.finalPath), stem, ".avi", &temp);
        if (fd < 0) return false;
        // Recorded before OpenFd, because a failed OpenFd closes the descriptor but leaves
        // removing the file to Abort.
        ch.tempPath = temp;
        ch.wanted = true;
        ch.lastGood = nullptr;
        // Only the session's copy of the plan changes. The final name has already been saved in
        // finalPath, which Fin uses for the rename.
        StorePath(plan_.aviPath[slot], temp);
        return ch.writer.OpenFd(fd, temp, width, height, fps, plan_.sampleRate, plan_.sampleBits);
    };

    bool anyMov = false;
    for (int i = 0; i < n; ++i) {
        if (plan_.aviChannel[i] &&
            !openAvi(i, plan_.width[i], plan_.height[i], plan_.fps[i], "temp_" + std::to_string(i + 1))) {
            Abort();
            return false;
        }
        if (plan_.movChannel[i] && mov_) {
            mov_->OpenChannel(plan_, i);
            anyMov = true;
        }
    }
    (void)anyMov;
    if (plan_.aviAll) {
        GridLayout g;
        GridLayoutFor(n, &g);
        // The grid runs at the highest rate in the plan, so with 15, 25 and 30 it gets 30 frames
        // per GOP; slower channels repeat pictures.
        gridFps_ = *std::max_element(plan_.fps, plan_.fps + kMaxChannels);
        for (int k = 0; k < kMaxChannels; ++k) {
            Channel& ch = *channels_[static_cast<size_t>(k)];
            // 4:2:0 takes one and a half bytes per pixel. The size set here must stay, as
            // WriteGrid accepts only pictures of exactly this size.
            ch.cell.assign(static_cast<size_t>(g.cellWidth) * g.cellHeight * 3 / 2, 0);
            ch.hasPicture = false;
        }
        if (!openAvi(kGridSlot, g.Width(), g.Height(), gridFps_, "temp_all")) {
            Abort();
            return false;
        }
    }
    if (plan_.dvrCopy) {
        // The length is tested before the compare, since size() - 4 would wrap on a shorter
        // string. Five characters are the extension and at least one of the base name.
        std::string dvr, inx;
        // The pair shares one base name: "<base>.dvr" and "<base>.inx".
        if (!PathField(plan_.dvrPath, &dvr) || !PathField(plan_.inxPath, &inx) || dvr.size() < 5 ||
            dvr.compare(dvr.size() - 4, 4, ".dvr") != 0 || inx != dvr.substr(0, dvr.size() - 4) + ".inx") {
            Abort();
            return false;
        }
        // An earlier export under the same name is kept, never overwritten.
        if (Exists(dvr) || Exists(inx)) {
            failures_.push_back(Exists(dvr) ? dvr + " already exists" : inx + " already exists");
            Abort();
            return false;
        }
        pair_->dvrPath = dvr;
        pair_->inxPath = inx;
        pair_->tempFolder = CreateTempFolderIn(FolderOf(dvr), "dvr");
        if (pair_->tempFolder.empty()) {
            failures_.push_back("could not create a temporary folder for " + dvr);
            Abort();
            return false;
        }
        pair_->tempDvr = pair_->tempFolder + "/p.dvr";
        pair_->tempInx = pair_->tempFolder + "/p.inx";
        if (!pair_->writer.Start(pair_->tempFolder + "/p")) {
            failures_.push_back("could not create " + pair_->tempDvr);
            Abort();
            return false;
        }
        // Set only after Start succeeded, as Abort and Fin use it to decide whether the writer has
        // to be stopped.
        dvrOpen_ = true;
    }
    open_ = true;
    return true;
}

// Decodes every channel that feeds an AVI or the grid, channel 0 on the calling thread and the
// others on their own. The tasks share gop, info, pcm, text and the plan for reading only. All
// threads are joined before returning, so WriteGrid can read the slots without locks.
void ExtractState::WriteChannels(const uint8_t* gop, int /*length*/, const GopInfo& info,
                                   const std::vector<uint8_t>& pcm, const OverlayLines& text) {
    const int n = plan_.channelCount;
    GridLayout g;
    GridLayoutFor(n, &g);
    const size_t cellBytes = static_cast<size_t>(g.cellWidth) * g.cellHeight * 3 / 2;
    const bool ready = decoders_->bank.Ready();

    auto task = [&](int k) {
        Channel& ch = *channels_[static_cast<size_t>(k)];
        const bool file = plan_.aviChannel[k] && ch.writer.IsOpen();
        const bool grid = plan_.aviAll != 0;
        const int frames = info.FrameRate[k];
        // Without a decoder each frame counts as undecoded, yet the file still gets its sound and
        // a black or repeated picture.
        codec::CH264Dec* dec = ready ? decoders_->bank.Decoder(k) : nullptr;
        if (grid) {
            // The resize keeps existing picture buffers for reuse, while assign resets each flag
            // to false for this GOP.
            ch.gopCells.resize(static_cast<size_t>(frames));
            ch.gopCellOk.assign(static_cast<size_t>(frames), false);
        }
        if (ch.work.size() < static_cast<size_t>(codec::kMaxPictureBytes)) ch.work.resize(codec::kMaxPictureBytes);
        const auto chunks = SplitAudio(static_cast<int>(pcm.size()), frames);
        const int W = ch.writer.Width(), H = ch.writer.Height();
        // Distance of the second text line from the bottom, growing with the picture: 720 lines
        // give 40 and y = 680, 576 lines give 25 and y = 551, and 352 x 288 gives 14 and y = 274.
        const int margin = H > 576 ? 40 : H >= 480 ? 25 : W <= 352 ? 14 : 25;
        for (int j = 0; j < frames; ++j) {
            int size = 0, w = 0, h = 0;
            const int len = info.FrameLength[k][j];
            // An empty frame does not reach the decoder. Frames go in sequence, since an H.264
            // picture may be predicted from earlier ones.
            const bool ok = dec && len > 0 &&
                            dec->DecodeFrame(gop + info.FrameOffset[k][j], len, ch.work.data(), &size, &w, &h) &&
                            w > 0 && h > 0;
            if (ok && grid) {
                ch.gopCells[static_cast<size_t>(j)].resize(cellBytes);
                dec->ScaleYuv420(w, h, g.cellWidth, g.cellHeight, ch.work.data(),
                                 ch.gopCells[static_cast<size_t>(j)].data());
                ch.gopCellOk[static_cast<size_t>(j)] = true;
            }
            // Comes after the grid scaling, because a channel can be in the grid without having a
            // file of its own.
            if (!file) continue;
            const size_t outBytes = static_cast<size_t>(W) * H * 3 / 2;
            if (ok) {
                // A picture of the file's size is used where it was decoded, without a copy;
                // another size is scaled into out. If a frame fails, lastGood is left alone and
                // the previous picture is written again.
                if (w == W && h == H) {
                    ch.lastGood = &ch.work;
                } else {
                    ch.out.resize(outBytes);
                    dec->ScaleYuv420(w, h, W, H, ch.work.data(), ch.out.data());
                    ch.lastGood = &ch.out;
                }
            } else if (!ch.lastGood) {
                // Nothing decoded yet: black.
                ch.out.resize(outBytes);
                // Black in studio range is luma 16 and chroma 128. For 704 x 576 that is 405504
                // bytes of 16 followed by 202752 bytes of 128.
                std::fill(ch.out.begin(), ch.out.begin() + static_cast<long>(static_cast<size_t>(W) * H), 16);
                std::fill(ch.out.begin() + static_cast<long>(static_cast<size_t>(W) * H), ch.out.end(), 128);
            }
            const uint8_t* picture = ch.lastGood ? ch.lastGood->data() : ch.out.data();
            // The writer does not own the strings; they stay valid because text outlives the
            // joined threads.
            ch.writer.SetText(text.line1.c_str(), 2, 2, text.line2.c_str(), 2, H - margin);
            const auto [off, alen] = chunks[static_cast<size_t>(j)];
            // The result is not checked here, since the writer remembers a failure and reports it
            // from Close in Fin.
            ch.writer.WriteFrame(pcm.data() + off, alen, frames, picture, static_cast<int>(outBytes), W, H,
                                 info.Version);
        }
    };
    // An exception leaving a thread function would terminate the process. On the calling thread it
    // would skip the joins below, with the same end.
    auto guarded = [&](int k) {
        try {
            task(k);
        } catch (...) {
            // Out of memory in one channel: that channel's frames of this GOP are lost.
        }
    };
    std::vector<std::thread> threads;
    for (int k = 1; k < n; ++k) {
        if (!plan_.aviChannel[k] && !plan_.aviAll) continue;
        try {
            threads.emplace_back(guarded, k);
        } catch (...) {
            // When no thread can be started, the channel is processed here instead, so its frames
            // are not lost.
            guarded(k);
        }
    }
    if (plan_.aviChannel[0] || plan_.aviAll) guarded(0);
    for (auto& t : threads) t.join();
}

// Writes gridFps_ frames per GOP, taking each channel's pictures from gopCells at that channel's
// own pace. It must follow WriteChannels for the same GOP, which fills them.
void ExtractState::WriteGrid(const GopInfo& info, const std::vector<uint8_t>& pcm, const OverlayLines& text) {
    const int n = plan_.channelCount;
    const int F = gridFps_;
    Channel& gridCh = *channels_[kGridSlot];
    if (F <= 0 || !gridCh.writer.IsOpen()) return;
    GridLayout g;
    GridLayoutFor(n, &g);
    std::vector<uint8_t>& grid = gridCh.out;
    grid.resize(static_cast<size_t>(g.Width()) * g.Height() * 3 / 2);
    int frames[kMaxChannels] = {}, step[kMaxChannels] = {}, consumed[kMaxChannels] = {};
    int64_t clock[kMaxChannels] = {};
    for (int k = 0; k < n; ++k) {
        frames[k] = info.FrameRate[k];
        // Spacing of a channel's pictures in thousandths of a grid frame. With F = 30, 15 pictures
        // give 2000, so a new one is due on grid frames 0, 2, 4 up to 28; 25 pictures give 1200.
        step[k] = frames[k] > 0 ? F * 1000 / frames[k] : 0;
    }
    // The grid's audio is the whole second spread over its own frames.
    const auto chunks = SplitAudio(static_cast<int>(pcm.size()), F);
    const int lineY = n == 4 ? 680 : 1040;
    for (int f = 0; f < F; ++f) {
        for (int k = 0; k < n; ++k) {
            Channel& ch = *channels_[static_cast<size_t>(k)];
            // At most one picture is taken per grid frame, once the clock has reached that
            // picture's due time.
            if (frames[k] > 0 && consumed[k] < frames[k] && clock[k] >= int64_t(step[k]) * consumed[k]) {
                const size_t c = static_cast<size_t>(consumed[k]);
                if (c < ch.gopCellOk.size() && ch.gopCellOk[c] && ch.gopCells[c].size() == ch.cell.size()) {
                    // The swap saves a copy and hands the old cell buffer, of the same size, back
                    // to gopCells for the next GOP.
                    std::swap(ch.cell, ch.gopCells[c]);
                    ch.hasPicture = true;
                }
                // Counts undecoded pictures too, so a bad frame leaves the older picture showing
                // without delaying the ones after it.
                ++consumed[k];
            }
            clock[k] += 1000;
        }
        const uint8_t* cells[16] = {};
        bool has[16] = {};
        for (int k = 0; k < kMaxChannels; ++k) {
            cells[k] = channels_[static_cast<size_t>(k)]->cell.data();
            has[k] = k < n && channels_[static_cast<size_t>(k)]->hasPicture;
        }
        int size = 0, gw = 0, gh = 0;
        if (!ComposeChannelGrid(grid.data(), cells, has, n, g.cellWidth, g.cellHeight, &size, &gw, &gh)) continue;
        gridCh.writer.SetText(text.line1.c_str(), 2, 2, text.line2.c_str(), 2, lineY);
        const auto [off, alen] = chunks[static_cast<size_t>(f)];
        gridCh.writer.WriteFrame(pcm.data() + off, alen, F, grid.data(), size, gw, gh, info.Version);
    }
}

// Returns 1 only for a GOP that CheckGop refuses. Trouble while writing still returns 0 and shows
// up in the result of Fin.
int ExtractState::Write(int kind, const uint8_t* gop, int length, const GopInfo* info) {
    if (CheckGop(plan_, open_, kind, gop, length, info) != GopCheck::Ok) return 1;
    // Limits the length to the size of the audio buffer, whatever the GOP states.
    const int audioLength = std::min<int>(info->AudioLength, static_cast<int>(player::kGopInfoAudioSize));
    std::vector<uint8_t> pcm = GopAudioToPcm(info->AudioBuffer, audioLength, info->Version);
    // A GOP is one second of the recording. Its mu-law sound, when shorter,
    // is made up to the second with silence behind it, so that the sound
    // spread over the GOP's frames stays in step with the pictures.
    const size_t second = static_cast<size_t>(std::max(plan_.sampleRate, 0)) * 2;
    if (info->Version == 4 && !pcm.empty() && pcm.size() < second) pcm.resize(second, 0);
    const OverlayLines text = BuildOverlayLines(plan_, *info);
    bool anyAvi = plan_.aviAll != 0;
    for (int k = 0; k < plan_.channelCount; ++k) anyAvi |= plan_.aviChannel[k] != 0;
    if (anyAvi) WriteChannels(gop, length, *info, pcm, text);
    if (plan_.aviAll) WriteGrid(*info, pcm, text);
    // One failed GOP marks the native copy as bad for the rest of the export; Fin then removes it
    // instead of renaming it.
    if (plan_.dvrCopy && dvrOpen_ && !pair_->writer.WriteGop(gop, static_cast<size_t>(length))) pairFailed_ = true;
    if (mov_) {
        bool anyMov = false;
        for (int k = 0; k < plan_.channelCount; ++k) anyMov |= plan_.movChannel[k] != 0;
        if (anyMov) mov_->WriteGop(plan_, gop, length, *info);
    }
    return 0;
}

// Finishes each output even when an earlier one failed, and returns true only if all succeeded.
// The messages in failures_ remain until the next Pre with a valid channel count.
bool ExtractState::Fin() {
    if (!open_) return false;
    bool ok = true;
    auto finish = [&](int slot) {
        Channel& ch = *channels_[static_cast<size_t>(slot)];
        // Close comes first because it writes the trailer. A file that could not be written is
        // deleted, while one that only could not be renamed stays under its temporary name.
        const bool written = ch.writer.Close();
        if (!written) {
            failures_.push_back("could not write " + ch.finalPath);
            ::unlink(ch.tempPath.c_str());
            ok = false;
        } else if (!RenameNoReplace(ch.tempPath, ch.finalPath)) {
            failures_.push_back("could not rename " + ch.tempPath + " to " + ch.finalPath);
            ok = false;
        }
        // Cleared in every case, so that an Abort in a later Pre does not delete a file left
        // behind here.
        ch.tempPath.clear();
        ch.wanted = false;
        ch.lastGood = nullptr;
    };
    for (int i = 0; i < plan_.channelCount; ++i)
        if (plan_.aviChannel[i]) finish(i);
    if (mov_) {
        bool anyMov = false;
        for (int k = 0; k < plan_.channelCount; ++k) anyMov |= plan_.movChannel[k] != 0;
        if (anyMov && !mov_->FinishAll(plan_)) ok = false;
    }
    if (plan_.aviAll) {
        gridFps_ = 0;
        for (int k = 0; k < kMaxChannels; ++k) {
            Channel& ch = *channels_[static_cast<size_t>(k)];
            ch.cell.clear();
            // clear keeps the memory, so this hands the cell buffers back between exports.
            ch.cell.shrink_to_fit();
            ch.gopCells.clear();
            ch.hasPicture = false;
        }
        finish(kGridSlot);
    }
    if (plan_.dvrCopy && dvrOpen_) {
        // Stop is called first in the condition, so the writer is stopped even if a GOP had
        // already failed.
        if (!pair_->writer.Stop() || pairFailed_) {
            failures_.push_back("could not write " + pair_->dvrPath);
            pair_->RemoveTemp();
            ok = false;
        } else if (!pair_->MoveToFinal()) {
            failures_.push_back("could not rename " + pair_->tempFolder + " to " + pair_->dvrPath + " and " +
                                pair_->inxPath);
            pair_->tempFolder.clear();  // the copy stays there
            ok = false;
        }
        dvrOpen_ = false;
    }
    // An empty plan has a channel count of zero and no outputs selected, so nothing of this export
    // carries over.
    plan_ = ExtractParam{};
    open_ = false;
    return ok;
}

}  // namespace exportlib
