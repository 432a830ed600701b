// The playback pipeline: the reader thread fills the GOP ring from the
// source, the decode-and-display thread takes GOPs from it, plays their
// audio, reports them through FrameProc and renders them with one worker
// per drawn channel.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "player/vistrel/player_engine.h"

namespace vistrel {

namespace {
constexpr size_t kPcmBufferSize = 81920;
constexpr size_t kMaxPcmWhileOpen = 51200;
constexpr int kMaxAudioPieces = 20;
constexpr int kJumpGops = 20;
// A network source with nothing queued is asked again after this pause
// rather than at once, and one that failed a read after a longer one.
constexpr uint32_t kNetworkIdleMs = 10;
constexpr uint32_t kNetworkFailedMs = 100;
}  // namespace

// One GOP of a network source: taken from the source's queue, reported,
// and, at the first one, the audio format and the display set up.
int PlayerEngine::ReadNetworkGop(uint8_t* buffer, size_t& length, player::GopInfo& info, int& previous) {
    const int r = source_.ReadQueued(buffer, length);
    const int before = previous;
    previous = r;
    if (r == READ_NOTHING_YET) {
        if (before != READ_NOTHING_YET) Status(PS_BUFFERING, 0);
        {
            std::lock_guard<std::mutex> l(bufferingMutex_);
            bufferingAcknowledged_ = false;
        }
        clock_->SleepMs(kNetworkIdleMs);
        return r;
    }
    if (r == READ_FAILED) {
        Status(PS_READ_FAILED, 0);
        clock_->SleepMs(kNetworkFailedMs);
        return r;
    }
    if (r != READ_OK) return r;
    const bool parsed = ReaderParse(buffer, length, info) >= 0;
    Status(PS_NET_GOP, 0);
    if (!parsed) return READ_FAILED;  // not put into the ring
    if (!audio_->IsOpen()) {
        // A GOP without sound names no format: the one set stays. The
        // format is handed to the display thread, which sets it when it
        // opens the sound: set here, it could meet an open between the
        // check above and the setting and be refused.
        if (info.SampleRate > 0 && info.SampleBits > 0) {
            sampleRate_ = info.SampleRate;
            sampleBits_ = info.SampleBits;
            pendingFormat_ = PackFormat(info.SampleRate, info.SampleBits);
        }
        if (!DisplayActive()) StartDisplayThread(true);
    }
    return READ_OK;
}

// The reader's check of a GOP it read, without its sound. It does not
// wait for the decoders: the display closes and opens them again when the
// picture size changes, and a GOP read meanwhile is as good as any. Refused
// for that, the GOPs read in that time were lost, up to the last one when
// the reader was late and met the end then.
int PlayerEngine::ReaderParse(const uint8_t* gop, size_t length, player::GopInfo& info) {
    return player::ParseGop(gop, length, audioChannel_, false, info);
}

uint64_t PlayerEngine::PackFormat(int rate, int bits) { return uint64_t(uint32_t(rate)) << 32 | uint32_t(bits); }

// The format the reader handed over, set on this (the display) thread before
// it opens the sound, so nothing opens the output between.
void PlayerEngine::ApplyPendingFormat() {
    const uint64_t pending = pendingFormat_.exchange(0);
    if (pending != 0 && !audio_->SetFormat(int(pending >> 32), int(pending & 0xffffffffu)))
        Raise(PM_AUDIO_FORMAT_FAILED);
}

void PlayerEngine::ReaderThread() {
    // Not zero-filled: only the pages the GOPs are read into are touched.
    const std::unique_ptr<uint8_t[]> storage(new uint8_t[player::kRawGopBufferSize]);
    const std::span<uint8_t> buffer(storage.get(), player::kRawGopBufferSize);
    player::GopInfo info;
    std::memset(&info, 0, sizeof info);
    player::ResetGopInfo(info);
    const bool network = source_.IsNetwork();
    int previous = READ_OK;
    while (readerRun_) {
        readerEvent_.Wait(5000);
        if (!readerRun_) break;
        if (ring_.Full()) {
            displayEvent_.Set();
            readerEvent_.Reset();
            continue;
        }
        if (network) {
            size_t length = buffer.size();
            const int r = ReadNetworkGop(buffer.data(), length, info, previous);
            if (!readerRun_) break;
            if (r == READ_END) {
                MeetEnd(ring_.Generation());
                readerEvent_.Reset();
                continue;
            }
            if (r == READ_NOTHING_YET || r == READ_FAILED) continue;
            if (r != READ_OK) {
                readerEvent_.Reset();
                continue;
            }
            // The display may have been started for this GOP, which empties
            // the ring: the GOP goes in whatever the ring's generation.
            player::GopImage image;
            image.Data = buffer.data();
            image.Length = int32_t(length);
            image.StartPos = -1;
            image.EndPos = -1;
            PutGop(image);
            endGeneration_ = -1;
            if (ring_.Full()) readerEvent_.Reset();
            if (recorder_.Recording()) recorder_.WriteGop(buffer.data(), length);
            continue;
        }
        // A reset of the ring while this GOP is read (seek, fast play) makes
        // it stale: the ring drops it.
        const uint32_t generation = ring_.Generation();
        const int64_t before = source_.Tell();
        size_t length = buffer.size();
        const bool forward = direction_;
        const int speed = speed_;
        const int jump = jump_.exchange(0);
        int r;
        if (jump == 1) r = source_.Read(ReadKind::SkipBackward, kJumpGops, buffer.data(), length);
        else if (jump == 2) r = source_.Read(ReadKind::SkipForward, kJumpGops, buffer.data(), length);
        else if (speed >= 16)
            r = source_.Read(forward ? ReadKind::SkipForward : ReadKind::SkipBackward, speed / 8 - 1,
                             buffer.data(), length);
        else r = source_.Read(forward ? ReadKind::Next : ReadKind::Previous, 0, buffer.data(), length);
        const int64_t after = source_.Tell();

        if (r == READ_END) {
            MeetEnd(generation);
            readerEvent_.Reset();
            continue;
        }
        if (r == READ_FAILED) {
            Status(PS_READ_FAILED, 0);
            // A GOP that cannot be read where the position stands is
            // stepped over, so the same failure does not repeat for ever.
            if (forward && after == before && before >= 0) source_.Seek(uint64_t(before) + 512);
            else if (!forward) readerEvent_.Reset();
            continue;
        }
        if (r != READ_OK) {
            readerEvent_.Reset();
            continue;
        }
        const int version = ReaderParse(buffer.data(), length, info);
        if (version >= 0) {
            player::GopImage image;
            image.Data = buffer.data();
            image.Length = int32_t(length);
            image.StartPos = before;
            image.EndPos = after;
            image.Generation = generation;
            PutGop(image);
        }
        endGeneration_ = -1;
        if (ring_.Full()) readerEvent_.Reset();
        if (recorder_.Recording()) recorder_.WriteGop(buffer.data(), length);
    }
    readerRunning_ = false;
    player::FreeGopInfo(info);
    clock_->SleepMs(100);
}

// The reader puts a GOP only into a ring with room, so the ring refuses it
// only when it was emptied since (a seek, fast play), which leaves the GOP
// behind. Should it refuse one all the same, the reader keeps the GOP and
// tries again, as long as it runs and the GOP is still wanted.
void PlayerEngine::PutGop(const player::GopImage& image) {
    while (!ring_.Put(image) && readerRun_) {
        if (image.Generation >= 0 && uint32_t(image.Generation) != ring_.Generation()) return;
    }
}

void PlayerEngine::MeetEnd(uint32_t generation) {
    endGeneration_ = generation;
    ring_.MarkEnd(generation);
}

bool PlayerEngine::EndOfSource() {
    return endGeneration_ == int64_t(ring_.Generation());
}

void PlayerEngine::CallFrameProc(const player::GopInfo& info) {
    FrameProc proc = frame_;
    if (proc == nullptr) return;
    const int i = info.SeriesIndex;
    const auto& s = info.Side;
    const char* carId = info.CarId[0] ? info.CarId : nullptr;
    const void* gps = s.GpsCount > i ? &s.Gps[i] : nullptr;
    const int32_t* gsensor = s.GsensorCount > i ? &s.Gsensor[i].X : nullptr;
    const float voltage = s.VoltageCount > i ? s.Voltage[i] : -1.0f;
    const float speed = s.SpeedCount > i ? s.Speed[i] : -1.0f;
    const int temperature = s.TemperatureCount > i ? s.Temperature[i] : 255;
    const void* indicator = s.IndicatorCount > i ? &s.Indicator[i] : nullptr;
    const bool tyres = s.TyreSampleCount > i && s.TyreSensorCount > 0;
    proc(info.GopTime, carId, gps, gsensor, voltage, speed, temperature, indicator,
         tyres ? s.TyreSensorCount : -1, tyres ? &s.Tyre[i][0] : nullptr, s.TyreLayoutCode[0],
         s.TyreLayoutCode[1], s.TyreLayoutCode[2], s.TyreSectionState[0], s.TyreSectionState[1],
         s.TyreSectionState[2]);
}

void PlayerEngine::PlayAudio(player::GopInfo& info, bool& dropGop) {
    static thread_local std::vector<uint8_t> pcm(kPcmBufferSize);
    const bool open = audio_->IsOpen();
    size_t pcmLength = 0;
    const uint8_t* data = nullptr;
    if (info.Version == 4) {
        pcmLength = size_t(info.AudioLength) * 2;
        if (open && pcmLength > kMaxPcmWhileOpen) {
            dropGop = true;
            return;
        }
        if (info.AudioLength > 0 && info.AudioBuffer && pcmLength <= pcm.size()) {
            MuLawDecodeBuffer(info.AudioBuffer, size_t(info.AudioLength),
                              reinterpret_cast<int16_t*>(pcm.data()));
            data = pcm.data();
        }
    } else {
        pcmLength = size_t(std::max(info.AudioLength, 0)) / 2;
        if (open && pcmLength > kMaxPcmWhileOpen) {
            dropGop = true;
            return;
        }
        if (info.AudioLength > 0 && info.AudioLength < 80000 && info.AudioBuffer &&
            pcmLength <= pcm.size()) {
            std::memcpy(pcm.data(), info.AudioBuffer, pcmLength);
            data = pcm.data();
        }
    }
    soundOn_ = data != nullptr && pcmLength > 0;
    if (!open || data == nullptr || pcmLength == 0) return;
    size_t piece = (pcmLength + kMaxAudioPieces - 1) / kMaxAudioPieces;
    piece += piece & 1;
    const float gain = gain_;
    std::vector<uint8_t> out(piece);
    for (size_t off = 0; off < pcmLength; off += piece) {
        const size_t n = std::min(piece, pcmLength - off);
        std::memcpy(out.data(), data + off, n);
        if (gain != 1.0f && (info.Version == 4 || info.SampleBits == 16)) ScaleSamples(out.data(), n, gain);
        audio_->Write(out.data(), n);
    }
}

void PlayerEngine::DecodeDisplayThread() {
    player::GopInfo info;
    std::memset(&info, 0, sizeof info);
    player::ResetGopInfo(info);
    stepIndex_ = -1;
    bool ended = false;
    const bool live = source_.IsLive();
    bool shownAny = false;
    uint32_t lastShown = 0;
    while (state_ != ENGINE_STOPPING) {
        displayEvent_.Wait();
        const int mode = state_;
        if (mode == ENGINE_STOPPING) break;
        bool copyAudio = false;
        int speed = speed_;
        bool forward = direction_;
        if (mode == ENGINE_PLAYING) {
            if (!audio_->IsOpen()) {
                audio_->ClearQueued();
                ApplyPendingFormat();
                int error = 0;
                if (!audio_->Open(error))
                    Raise(error == 2 ? PM_AUDIO_NO_DEVICE : PM_AUDIO_OPEN_FAILED, 0, error);
            }
            copyAudio = audio_->IsOpen();
        } else if (mode == ENGINE_PAUSED) {
            audio_->Close();
            stepEvent_.Wait();
            display_->Release();
            display_->Create(window_);
            if (state_ != mode) continue;
            speed = speed_;
            forward = direction_;
        } else if (mode == ENGINE_FAST_FORWARD || mode == ENGINE_FAST_BACKWARD) {
            audio_->Close();
        } else {
            clock_->SleepMs(20);  // between a seek and its play
            continue;
        }

        // The GOP stays held while it is parsed, decoded and drawn: a reset
        // of the ring meanwhile (seek, fast play) cannot hand its slot to
        // the reader. It is released when done with, or (when the ring was
        // reset) only let go.
        player::GopHold gop = ring_.Front();
        if (!gop) {
            if (EndOfSource() && ring_.OccupiedCount() == 0) {
                ended = true;
                break;
            }
            if (mode == ENGINE_PAUSED) stepEvent_.Set();  // the step is still owed
            readerEvent_.Set();
            clock_->SleepMs(150);
            continue;
        }
        if (gop->State == player::SLOT_END) {
            // An end marker that a seek or fast play emptied away meanwhile
            // no longer ends the play.
            if (!gop.Consume()) {
                if (mode == ENGINE_PAUSED) stepEvent_.Set();
                continue;
            }
            ended = true;
            break;
        }
        const int version = bank_.Parse(gop->Data, size_t(gop->Length), audioChannel_, copyAudio, info);
        shownStart_ = gop->StartPos;
        shownEnd_ = gop->EndPos;
        if (version < 0) {
            gop.Consume();
            readerEvent_.Set();
            if (mode == ENGINE_PAUSED) stepEvent_.Set();
            clock_->SleepMs(20);
            continue;
        }
        // Live video before version 4 can deliver a GOP late: one older
        // than the GOP last shown is passed over.
        if (live && version != 4 && shownAny && info.GopTime < lastShown) {
            gop.Consume();
            readerEvent_.Set();
            clock_->SleepMs(200);
            continue;
        }
        shownAny = true;
        lastShown = info.GopTime;
        gopVersion_ = version;
        shownTime_ = info.GopTime;

        // A change of picture size resets the decoders.
        bool resized = false;
        {
            std::lock_guard<std::mutex> l(viewMutex_);
            for (int c = 0; c < player::kMaxChannels; ++c) {
                if (info.Width[c] == 0 || (lastWidth_[c] == 0 && lastHeight_[c] == 0)) continue;
                if (info.Width[c] != lastWidth_[c] || info.Height[c] != lastHeight_[c]) resized = true;
            }
        }
        if (resized) {
            clock_->SleepMs(800);
            bank_.Release();
            clock_->SleepMs(800);
            bank_.Initialise();
            clock_->SleepMs(800);
        }

        if (mode == ENGINE_PLAYING) {
            bool drop = false;
            PlayAudio(info, drop);
            if (drop) {
                gop.Consume();
                readerEvent_.Set();
                clock_->SleepMs(20);
                continue;
            }
        }

        int count = 0;
        if (version == 4) {
            for (int c = 0; c < player::kMaxChannels; ++c) count = std::max(count, info.FrameRate[c]);
        } else {
            count = info.DisplayFrameCount;
        }
        count = std::clamp(count, 1, player::kMaxFramesPerChannel);
        if (mode == ENGINE_PAUSED) {
            int index = stepIndex_;
            if (forward) index = (index == -1 || index >= count - 1) ? 0 : index + 1;
            else index = index == -1 ? count - 2 : index == 0 ? count - 1 : index - 1;
            stepIndex_ = std::clamp(index, 0, count - 1);
            stepCount_ = count;
        }

        CallFrameProc(info);

        uint32_t displayTime;
        if (version == 4) {
            displayTime = speed == 1 ? 900 : 1000;
        } else {
            const int perSecond = info.AudioChannels == 1 ? 16000 : 32000;
            uint32_t k = uint32_t(std::max(info.AudioLength, 0) / perSecond * 500);
            if (k == 0) k = 500;
            displayTime = speed == 1 ? k : 500;
        }
        const int step = stepIndex_;
        const int rendered = RenderGop(displayTime, gop->Data, step, info, speed, forward, mode);
        if (mode != ENGINE_PAUSED) stepIndex_ = -1;
        if (rendered == 0) {
            if (mode == ENGINE_PAUSED) {
                if ((forward && step == count - 1) || (!forward && step == 0)) {
                    gop.Consume();
                    readerEvent_.Set();
                }
            } else {
                gop.Consume();
                readerEvent_.Set();
            }
        } else {
            clock_->SleepMs(600);
            bank_.Release();
            clock_->SleepMs(100);
            bank_.Initialise();
            clock_->SleepMs(100);
        }
    }
    if (ended) {
        engineEvent_.Set();
        ResetRing();
        clock_->SleepMs(50);
    }
    audio_->Close();
    player::FreeGopInfo(info);
    displayRunning_ = false;
}

int PlayerEngine::RenderGop(uint32_t displayTime, const uint8_t* gop, int stepIndex,
                            player::GopInfo& info, int speed, bool forward, int mode) {
    uint32_t T = displayTime;
    if (mode == ENGINE_PLAYING && speed == 1 && audio_->IsOpen()) {
        const int queued = audio_->Queued();
        if (queued > 20) T += uint32_t(queued - 20) * 50;
    }
    LayoutPlan plan;
    int layoutKey;
    int fullScreen;
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        fullScreen = fullScreen_;
        if (fullScreen <= 0 && countUnknown_) {
            channels_ = source_.ChannelCount();
            layout_ = DefaultLayout(channels_);
            countUnknown_ = false;
        }
        int count = channels_;
        if (count <= 0) count = std::max(info.ChannelCapacity, 1);
        plan = PlanLayout(count, layout_, fullScreen);
        layoutKey = fullScreen > 0 ? 100 + fullScreen : layout_;
    }
    const int version = info.Version;
    const int cells = plan.cells;
    std::vector<char> failed(plan.channels.size(), 0);
    auto worker = [&](size_t slotIndex, int channel, int cell) {
        if (channel < 0 || channel >= player::kMaxChannels) return;
        const int frames = std::clamp(version == 4 ? std::max(info.FrameRate[channel], 1) : info.DisplayFrameCount,
                                      1, player::kMaxFramesPerChannel);
        uint32_t period;
        if (mode == ENGINE_PAUSED) period = 0;
        else if (version == 4 && (speed == 2 || speed == 4))
            // Every speed-th frame, one frame time apart: the GOP lasts
            // T / speed in either direction (fast backward still shows a
            // GOP's frames in their own order, GOP after GOP backward).
            period = frames != 1 ? T / uint32_t(frames) : T / uint32_t(speed);
        else if (version == 4)
            period = speed == 1 ? ((forward && frames != 1) ? T / uint32_t(frames) : T) : T / 8;
        else if (speed == 1)
            period = (forward && frames != 1) ? T / uint32_t(frames) : T;
        else if (speed == 2 || speed == 4)
            period = T / uint32_t(speed);
        else
            period = T / 8;
        const int rate = version == 4 ? frames : frames * 2;
        const uint32_t start = clock_->NowMs();
        int k = 0;
        while (k < frames) {
            const int offset = info.FrameOffset[channel][k];
            const int length = info.FrameLength[channel][k];
            if (offset <= 0 || length <= 0) break;
            const uint32_t frameStart = clock_->NowMs();
            codec::CH264Dec* decoder = bank_.Decoder(channel);
            // The picture is drawn from where the decoder holds it.
            codec::PictureView picture;
            if (decoder == nullptr || !decoder->DecodeView(gop + offset, length, picture)) {
                failed[slotIndex] = 1;
                Status(PS_CHANNEL_FAILED, 0);
                break;
            }
            const int width = picture.width, height = picture.height;
            {
                std::lock_guard<std::mutex> l(viewMutex_);
                lastWidth_[channel] = width;
                lastHeight_[channel] = height;
            }
            const bool draw = mode == ENGINE_PAUSED ? k == stepIndex : k > stepIndex;
            if (draw) {
                display_->SetCaption(channel, ChannelCaption(channel, width, height, rate));
                DisplayPicture p;
                p.channel = channel;
                p.cell = cell;
                p.cells = cells;
                p.frame = k;
                p.width = width;
                p.height = height;
                for (int plane = 0; plane < 3; ++plane) {
                    p.planes[plane] = picture.plane[plane];
                    p.pitches[plane] = picture.pitch[plane];
                }
                if (!display_->Draw(p)) Status(PS_CHANNEL_FAILED, 0);
            }
            if (mode == ENGINE_PAUSED) {
                if (k >= stepIndex) break;  // nothing later is shown in a step
            } else if (speed == 1) {
                const uint32_t elapsed = clock_->NowMs() - start;
                if (elapsed + 10 > T) break;
                int64_t due = int64_t(k + 1) * period;
                if (stepIndex >= 0) due -= int64_t(stepIndex) * period;
                if (due > int64_t(elapsed)) clock_->SleepMs(uint32_t(due - int64_t(elapsed)));
            } else {
                const uint32_t spent = clock_->NowMs() - frameStart;
                if (period > spent) clock_->SleepMs(period - spent);
            }
            if (version == 4) {
                if (speed > 7) break;
                if (speed == 1 && cells >= 4 && width * height >= 1280 * 720 && frames >= 5 &&
                    info.FrameFlag[channel] == 0)
                    k += 4;
                else
                    k += speed;
            } else {
                if (speed > 1) break;
                k += 1;
            }
        }
    };
    const std::function<void(size_t)> job = [&](size_t i) { worker(i, plan.channels[i], int(i)); };
    if (!workers_.Run(plan.channels.size(), job)) std::fill(failed.begin(), failed.end(), 1);
    const bool anyFailed = std::find(failed.begin(), failed.end(), 1) != failed.end();
    if (speed == 1 && fullScreen > 0 && anyFailed) return -1;
    bool repaint = false;
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        if (layoutKey != layoutDrawn_) {
            layoutDrawn_ = layoutKey;
            repaint = true;
        }
    }
    if (repaint) display_->Repaint();
    return 0;
}

}  // namespace vistrel
