// Sound output: mu-law, gain, the wave output's queue model on the silent
// output, and the player's fifty-buffer ring with its queued count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/wave_out.h"
#include "player/display/audio_out.h"
#include "player/display/media_out.h"

namespace {

using namespace std::chrono_literals;

// Tests sound output from the bottom up: mu-law decoding and gain on plain samples, then the
// WaveOut queue, the AudioOut ring with its queued count, and the sink built for the engine. The
// silent output takes real time to play and reports finished buffers through a callback, so tests
// poll with this helper, which gives up after a limit, and put only lower bounds on playing time.
// What callbacks record is guarded by a mutex or atomic. Tests that set QP_AUDIO_OUTPUT to none
// put it back to silent.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(MuLaw, CodesAndTable) {
    struct Case {
        uint8_t code;
        int16_t sample;
    };
    // Mu-law codes are stored inverted. 0xEF inverts to 0x10, which is positive, segment 1, step
    // 0: (33 << 1) - 33 = 33. 0x80 inverts to 0x7F, segment 7, step 15: (63 << 7) - 33 = 8031, the
    // largest value on this scale.
    for (const Case c : {Case{0xFF, 0}, Case{0x80, 8031}, Case{0x00, -8031}, Case{0x7F, 0}, Case{0xFE, 2},
                         Case{0x7E, -2}, Case{0xEF, 33}}) {
        EXPECT_EQ(display::MuLawDecodeSample(c.code), c.sample) << int(c.code);
    }
    const int16_t* t = display::MuLawTable();
    for (int c = 0; c < 256; ++c) {
        ASSERT_EQ(t[c], display::MuLawDecodeSample(uint8_t(c)));
        // Bit 0x80 is the sign, so flipping it negates the sample. The pair 0x7F and 0xFF passes
        // because both mean zero.
        ASSERT_EQ(t[c], -t[c ^ 0x80]) << "codes mirror each other in sign";
    }
    const uint8_t in[] = {0x00, 0x80, 0xFF};
    int16_t out[3];
    size_t produced = 0;
    // One byte in gives one 16-bit sample out, so the output needs as many elements as the input
    // has bytes.
    display::MuLawDecodeBuffer(in, 3, out, &produced);
    EXPECT_EQ(produced, 3u);
    EXPECT_EQ(out[0], -8031);
    EXPECT_EQ(out[1], 8031);
    EXPECT_EQ(out[2], 0);
}

TEST(Gain, ScalesAndSaturates) {
    struct Case {
        int16_t in;
        float gain;
        int16_t out;
    };
    // 20000 x 2 = 40000 is held at 32767 and -40000 at -32768. Without the limit the values would
    // wrap and change sign.
    for (const Case c : {Case{20000, 2.0f, 32767}, Case{-20000, 2.0f, -32768}, Case{1000, 0.5f, 500},
                         Case{-1000, 3.0f, -3000}, Case{12345, 0.0f, 0}, Case{32767, 1.5f, 32767}}) {
        int16_t s = c.in;
        display::ScaleSamples(reinterpret_cast<uint8_t*>(&s), 2, 2, c.gain);
        EXPECT_EQ(s, c.out) << c.in << " x " << c.gain;
    }
    // 8-bit samples are unsigned around 128.
    uint8_t b[] = {128, 200, 10};
    // The distance from 128 is what gets scaled: (200 - 128) x 2 + 128 = 272 is cut to 255, and
    // (10 - 128) x 2 + 128 = -108 is cut to 0. Silence at 128 does not move.
    display::ScaleSamples(b, 3, 1, 2.0f);
    EXPECT_EQ(b[0], 128);
    EXPECT_EQ(b[1], 255);
    EXPECT_EQ(b[2], 0);
    // An odd trailing byte is left alone.
    uint8_t odd[3] = {0x10, 0x00, 0x7F};
    // Three bytes hold one whole 16-bit sample, 0x0010 in little-endian order, which doubles to
    // 0x0020.
    display::ScaleSamples(odd, 3, 2, 2.0f);
    EXPECT_EQ(odd[0], 0x20);
    EXPECT_EQ(odd[2], 0x7F);

    display::AudioOut out;
    // A negative gain is refused and the earlier one, 1.0 from the start, stays in force.
    EXPECT_FALSE(out.SetGain(-0.5f));
    EXPECT_FLOAT_EQ(out.Gain(), 1.0f);
    EXPECT_TRUE(out.SetGain(2.0f));
    std::vector<int16_t> samples = {20000, -100};
    out.ScaleSamples(reinterpret_cast<uint8_t*>(samples.data()), 4);
    EXPECT_EQ(samples[0], 32767);
    EXPECT_EQ(samples[1], -200);
}

// The wave output itself: order, done per buffer, pause, reset, close.
TEST(WaveOut, QueueModelOnTheSilentOutput) {
    // One channel of 16 bits makes a block of 2 bytes, and 8000 x 2 = 16000 bytes a second. These
    // derived fields have to agree with the others, as the bad format at the end shows.
    media::WaveFormat f;
    f.sampleRate = 8000;
    f.bitsPerSample = 16;
    f.blockAlign = 2;
    f.bytesPerSecond = 16000;
    std::mutex m;
    std::vector<media::WaveBuffer*> done;
    std::atomic<int> opens{0}, closes{0};
    // Declared after the mutex, list and counters that its callback refers to, so it is destroyed
    // before them.
    std::unique_ptr<media::WaveOut> out;
    ASSERT_EQ(media::WaveOut::Open(out, f,
                                   [&](unsigned msg, media::WaveBuffer* b) {
                                       if (msg == media::kWomDone) {
                                           std::lock_guard<std::mutex> l(m);
                                           done.push_back(b);
                                       } else if (msg == media::kWomOpen) {
                                           ++opens;
                                       } else if (msg == media::kWomClose) {
                                           ++closes;
                                       }
                                   }),
              media::kWaveOk);
    EXPECT_EQ(out->Backend(), "silent");
    // The open message has been delivered by the time Open returns; no wait is needed.
    EXPECT_EQ(opens, 1);

    std::vector<uint8_t> pcm(320 * 6);  // 20 ms each
    media::WaveBuffer bufs[6];
    for (int i = 0; i < 6; ++i) {
        bufs[i].data = pcm.data() + i * 320;
        bufs[i].length = 320;
    }
    // A buffer must be prepared before it may be queued.
    EXPECT_EQ(out->Write(&bufs[0]), media::kWaveUnprepared);
    for (auto& b : bufs) ASSERT_EQ(out->Prepare(&b), media::kWaveOk);
    // Paused while queueing, so the buffers are surely still queued however
    // slowly this thread runs.
    out->Pause();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(out->Write(&bufs[i]), media::kWaveOk);
    // A queued buffer belongs to the device: until it is done it can be neither queued again nor
    // unprepared.
    EXPECT_EQ(out->Write(&bufs[0]), media::kWaveStillPlaying);
    EXPECT_EQ(out->Unprepare(&bufs[0]), media::kWaveStillPlaying);
    // Taken before Restart, so the measured time cannot come out shorter than the playing time.
    const auto start = std::chrono::steady_clock::now();
    out->Restart();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(m);
        return done.size() == 3;
    }));
    // Three buffers of 20 ms make 60 ms; the bound leaves 5 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms) << "played in real time";
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(done, (std::vector<media::WaveBuffer*>{&bufs[0], &bufs[1], &bufs[2]}));
        // Emptied so that the later count covers only the buffers returned by Reset.
        done.clear();
    }
    EXPECT_TRUE(bufs[0].flags & media::kWaveBufferDone);

    // Paused: nothing is played; reset returns everything queued done.
    out->Pause();
    for (int i = 3; i < 6; ++i) ASSERT_EQ(out->Write(&bufs[i]), media::kWaveOk);
    // Longer than the 60 ms now queued, so a pause that did not hold would show as a shorter
    // queue.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(out->QueuedBuffers(), 3);
    // Close refuses while buffers are queued. The order is Reset, Unprepare, Close.
    EXPECT_EQ(out->Close(), media::kWaveStillPlaying);
    // Called without holding m, because the done callback locks it. The callbacks have run when
    // Reset returns, so the list is checked without waiting.
    ASSERT_EQ(out->Reset(), media::kWaveOk);
    EXPECT_EQ(out->QueuedBuffers(), 0);
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(done.size(), 3u);
    }
    for (int i = 3; i < 6; ++i) EXPECT_FALSE(bufs[i].flags & media::kWaveBufferInQueue);
    for (auto& b : bufs) EXPECT_EQ(out->Unprepare(&b), media::kWaveOk);
    EXPECT_EQ(out->Close(), media::kWaveOk);
    // The refused Close above sent no close message.
    EXPECT_EQ(closes, 1);

    media::WaveFormat bad = f;
    bad.blockAlign = 3;
    // A failed Open also clears the pointer passed in, which still held the closed output.
    EXPECT_EQ(media::WaveOut::Open(out, bad, nullptr), media::kWaveBadFormat);
    EXPECT_EQ(out, nullptr);
}

// Collects the messages of an AudioOut as code, value and extra. The function from Proc keeps a
// pointer to this object, so the object must stay in place while messages can still arrive.
struct Messages {
    std::mutex m;
    std::vector<std::vector<int>> list;
    display::AudioOut::MessageProc Proc() {
        return [this](int code, int value, int extra) {
            std::lock_guard<std::mutex> l(m);
            list.push_back({code, value, extra});
        };
    }
};

TEST(AudioOut, OpenCloseFormatAndMessages) {
    display::AudioOut out;
    Messages msgs;
    out.SetMessageProc(msgs.Proc());
    // The two differ on a closed output: Close reports that there was nothing to close, while Stop
    // counts the wanted state as success.
    EXPECT_FALSE(out.Close()) << "closing a closed output";
    EXPECT_TRUE(out.Stop()) << "stopping a closed output is fine";
    EXPECT_EQ(out.NextHeader(), nullptr);
    EXPECT_FALSE(out.WritePiece(reinterpret_cast<const uint8_t*>("ab"), 2, false));

    ASSERT_TRUE(out.SetFormat(8000, 16));
    EXPECT_EQ(out.Format().bytesPerSecond, 16000);
    EXPECT_EQ(out.Format().blockAlign, 2);
    ASSERT_TRUE(out.Open());
    EXPECT_TRUE(out.Open()) << "already open";
    EXPECT_EQ(out.Backend(), "silent");
    // The format is fixed while the output is open; the attempt fails and sends a message.
    EXPECT_FALSE(out.SetFormat(22050, 16));
    EXPECT_EQ(out.Format().sampleRate, 8000) << "the old format stays";
    ASSERT_TRUE(out.Close());
    {
        std::lock_guard<std::mutex> l(msgs.m);
        // Just the one message: the second Open and the calls on the closed output sent none.
        ASSERT_EQ(msgs.list.size(), 1u);
        EXPECT_EQ(msgs.list[0][0], display::kMsgAudioFormatWhileOpen);
    }

    // No device at all.
    setenv("QP_AUDIO_OUTPUT", "none", 1);
    int error = 0;
    EXPECT_FALSE(out.Open(&error));
    // The environment belongs to the whole process, so it is put back before any check can end the
    // test.
    setenv("QP_AUDIO_OUTPUT", "silent", 1);
    EXPECT_EQ(error, 2);
    EXPECT_FALSE(out.IsOpen());
    // A format the device refuses.
    ASSERT_TRUE(out.SetFormat(8000, 12));
    // SetFormat took 12 bits without complaint; it is opening the device that refuses them.
    EXPECT_FALSE(out.Open(&error));
    EXPECT_EQ(error, media::kWaveBadFormat);
    std::lock_guard<std::mutex> l(msgs.m);
    ASSERT_EQ(msgs.list.size(), 3u);
    // The third value repeats the error that Open stored for its caller.
    EXPECT_EQ(msgs.list[1], (std::vector<int>{display::kMsgAudioNoDevice, 0, 2}));
    EXPECT_EQ(msgs.list[2], (std::vector<int>{display::kMsgAudioOpenFailed, 0, media::kWaveBadFormat}));
}

// The player's reader sets the format from the GOPs while its display
// thread opens the output: each open takes one whole format, and the format
// stays as opened until the output is closed.
TEST(AudioOut, FormatSetFromOneThreadWhileAnotherOpens) {
    display::AudioOut out;
    std::atomic<bool> done{false};
    // Counted but not checked, as the number of refusals depends on how the threads happen to run.
    // It is atomic because SetFormat is called from the setter thread.
    std::atomic<int> refused{0};
    out.SetMessageProc([&](int code, int, int) {
        if (code == display::kMsgAudioFormatWhileOpen) ++refused;
    });
    ASSERT_TRUE(out.SetFormat(8000, 16));
    // The two formats differ in every field, so a mix such as 8000 Hz with 8 bits can only come
    // from an open that caught a half-written format.
    std::thread setter([&] {
        for (int i = 0; !done; ++i) {
            if (i % 2) out.SetFormat(8000, 16);
            else out.SetFormat(22050, 8);
        }
    });
    int opens = 0;
    for (int i = 0; i < 300; ++i) {
        // A failure is skipped here and caught by the final count of 300. An ASSERT would leave
        // the test with the setter thread still joinable, and its destructor would end the
        // program.
        if (!out.Open()) continue;
        ++opens;
        const media::WaveFormat opened = out.Format();
        EXPECT_TRUE((opened.sampleRate == 8000 && opened.bitsPerSample == 16 && opened.blockAlign == 2) ||
                    (opened.sampleRate == 22050 && opened.bitsPerSample == 8 && opened.blockAlign == 1))
            << opened.sampleRate << " " << opened.bitsPerSample << " " << opened.blockAlign;
        EXPECT_EQ(opened.bytesPerSecond, opened.sampleRate * opened.blockAlign);
        // Read a second time while the setter keeps trying, to show that the open output holds its
        // format.
        EXPECT_EQ(out.Format().sampleRate, opened.sampleRate) << "changed while open";
        // Closing lets the setter change the format before the next round.
        out.Close();
    }
    // The setter runs until it sees this flag, so it must be set before the join, and the join
    // must come before the locals it uses go away.
    done = true;
    setter.join();
    EXPECT_EQ(opens, 300);
}

TEST(AudioOut, QueuedCountFollowsTheDevice) {
    display::AudioOut out;
    ASSERT_TRUE(out.SetFormat(8000, 16));
    ASSERT_TRUE(out.Open());
    std::vector<uint8_t> pcm(800, 0);  // 50 ms each
    // Taken before the first write, since playing may begin at once. Ten pieces of 50 ms make 500
    // ms, and the check below allows 50 ms of slack.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(out.WritePiece(pcm.data(), pcm.size(), true));
    // Only an upper bound, because early pieces may already have finished.
    EXPECT_LE(out.Queued(), 10);
    ASSERT_TRUE(WaitFor([&] { return out.Queued() == 0; }));
    // Half a second of sound cannot have played sooner (a lower bound only).
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms) << "the queue drains in real time";
    // One decrement too many, with nothing queued.
    out.DecrementQueued();
    EXPECT_EQ(out.Queued(), 0) << "never below zero";
    ASSERT_TRUE(out.Close());
}

TEST(AudioOut, RingOfFiftyBuffersSkipsWhenFull) {
    display::AudioOut out;
    ASSERT_TRUE(out.SetFormat(8000, 16));
    ASSERT_TRUE(out.Open());
    // The 51st header taken is the first one again.
    media::WaveBuffer* first = out.NextHeader();
    // NextHeader steps through the ring without queueing anything. These 49 calls pass the other
    // headers, and the next call comes round to the first.
    for (int i = 1; i < display::kAudioBuffers; ++i) ASSERT_NE(out.NextHeader(), first);
    EXPECT_EQ(out.NextHeader(), first);
    // 49 further calls make 100 in all, two full rounds, so the first piece written below goes
    // into the first header.
    for (int i = 1; i < display::kAudioBuffers; ++i) out.NextHeader();  // back to the start

    // Pieces of five seconds each (the largest a buffer holds): all fifty
    // stay queued for a long while.
    std::vector<uint8_t> pcm(display::kAudioBufferBytes);
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = uint8_t(i);
    for (int i = 0; i < display::kAudioBuffers; ++i) ASSERT_TRUE(out.WritePiece(pcm.data(), pcm.size(), false)) << i;
    // Each piece lasts 81,920 / 16,000 = 5.12 seconds, so none of them finishes during the test
    // and the count can be exact.
    EXPECT_EQ(out.Queued(), 50);
    EXPECT_FALSE(out.WritePiece(pcm.data(), pcm.size(), false)) << "no queued buffer is overwritten";
    // A refused piece must not be counted.
    EXPECT_EQ(out.Queued(), 50);
    // A piece above the buffer size is cut to 81,920 bytes.
    ASSERT_TRUE(out.Stop());
    // Stop empties the queue without waiting for the minutes of sound in it.
    EXPECT_EQ(out.Queued(), 0);
    ASSERT_TRUE(out.Open());
    std::vector<uint8_t> big(100000, 1);
    ASSERT_TRUE(out.WritePiece(big.data(), big.size(), false));
    // The piece landed in the first header of the ring, so its length shows the cut. WritePiece
    // still reports success, and the rest of the piece is dropped.
    EXPECT_EQ(first->length, display::kAudioBufferBytes);
    // Close drops the queued five seconds (the device's reset, above)
    // rather than playing them out.
    ASSERT_TRUE(out.Close());
    EXPECT_FALSE(out.IsOpen());
}

TEST(AudioOut, SinkForTheEngine) {
    display::SoundOutSink sink;
    ASSERT_TRUE(sink.SetFormat(8000, 16));
    // Starts at -1 so that the 0 below shows Open writes the error on success too.
    int error = -1;
    ASSERT_TRUE(sink.Open(error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(sink.IsOpen());
    EXPECT_FALSE(sink.SetFormat(16000, 16));
    std::vector<uint8_t> pcm(1600, 0);
    ASSERT_TRUE(sink.Write(pcm.data(), pcm.size()));
    // 1600 bytes last 100 ms, so the piece is expected to be still queued here.
    EXPECT_EQ(sink.Queued(), 1);
    sink.ClearQueued();
    // Zero straight after the call, without waiting for the piece to play.
    EXPECT_EQ(sink.Queued(), 0);
    ASSERT_TRUE(sink.Close());
    // After Close the sink refuses data instead of opening the output again.
    EXPECT_FALSE(sink.Write(pcm.data(), pcm.size()));
    setenv("QP_AUDIO_OUTPUT", "none", 1);
    EXPECT_FALSE(sink.Open(error));
    setenv("QP_AUDIO_OUTPUT", "silent", 1);
    // The same number as AudioOut gives for a missing device, passed on unchanged.
    EXPECT_EQ(error, 2);
}

}  // namespace
