// Sonvari end to end on loopback: talkback to the DVR's end of the link
// and file uploads to it, directly, through a connector and by connect-back.
#include "talkback/sonvari.h"
#include "talkback/dvr_receiver.h"
#include "talkback/sonvari_wire.h"
#include "tests/fixtures/library_exports.h"
#include "tests/fixtures/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sonvari::DvrReceiver;
using sonvari::ReceiverConfig;
using sonvari::TalkStats;
using sonvari::UploadRecord;

namespace {

// Drives the library end to end against a DvrReceiver in the same process, over loopback. OnTalk
// and OnUpload feed two global Recorders; the tests wait on these for events and read the
// receiver's counters and stored files for the other side of the link. The library calls return at
// once with "started" or "refused", and the outcome follows as events, so a test starts something,
// waits, and only then checks. The last test leaves the library's upload aside and sends
// hand-built packets, reading each answer through a global client pointer.
struct Ev {
    int flag, type, value;
};

// Callbacks are plain functions: they record into one place per kind.
struct Recorder {
    // Guards events. WaitFinal locks it directly as well, so the members below must not be called
    // while it is held.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Ev> events;

    void Add(int f, int t, int v) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back({f, t, v});
        cv.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
    }
    // Returns a copy, so a test can loop over the events and assert on them while later callbacks
    // go on appending.
    std::vector<Ev> Snapshot() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    size_t Count(int type) {
        std::lock_guard<std::mutex> g(mu);
        return size_t(std::count_if(events.begin(), events.end(), [&](const Ev& e) { return e.type == type; }));
    }
    // Waits until type has been seen n times.
    bool Wait(int type, size_t n = 1, std::chrono::milliseconds t = 20s) {
        // The count runs from the last Clear, not from this call: waiting for n = 2 after one
        // CAN_TALK was already seen waits for just one more.
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, t, [&] {
            return size_t(std::count_if(events.begin(), events.end(), [&](const Ev& e) { return e.type == type; })) >= n;
        });
    }
};

// Two recorders, so that a type number is looked up only among events of its own kind.
Recorder g_talk, g_upload;
void OnTalk(int f, int t, int v) { g_talk.Add(f, t, v); }
void OnUpload(int f, int t, int v) { g_upload.Add(f, t, v); }

// Progress and reconnect codes are not final: more events follow them.
bool IsFinal(int t) { return t == UPLOAD_FAILED || t == UPLOAD_COMPLETED || t == UPLOAD_SEND_ERROR; }

// Waits for the one final code of an upload and then a little longer, so
// that a second final code would be seen too.
std::vector<Ev> WaitFinal(std::chrono::milliseconds t = 20s) {
    std::unique_lock<std::mutex> g(g_upload.mu);
    // The result of the wait is not used. After a time-out the returned list is empty, and the
    // callers' check for exactly one final code fails.
    g_upload.cv.wait_for(g, t, [] {
        return std::any_of(g_upload.events.begin(), g_upload.events.end(), [](const Ev& e) { return IsFinal(e.type); });
    });
    // The lock has to go before the pause: Add needs it to record a second final code, and
    // Snapshot below takes the same non-recursive mutex.
    g.unlock();
    std::this_thread::sleep_for(200ms);
    std::vector<Ev> finals;
    for (auto& e : g_upload.Snapshot())
        if (IsFinal(e.type)) finals.push_back(e);
    return finals;
}

// The address uploads are meant for. A receiver with an unchanged ReceiverConfig accepts it, while
// one with another last byte makes the upload fail.
const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

NetPlayParam Target(const char* addr = "127.0.0.1") {
    NetPlayParam p{};
    // An address longer than the field is cut and still terminated; an empty one stays empty,
    // which the refusal cases use.
    std::snprintf(p.DvrAddress, sizeof p.DvrAddress, "%s", addr);
    p.ChannelCount = 4;
    p.ChannelMask = 0xFFFF;
    p.LogFlag = 1;
    p.ClientKind = 1;
    p.Stream = 1;
    p.FrameRate = 15;
    return p;
}

class SonvariTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fixtures::TempDir("sonvari");
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "dvr");
        // The recorders are global, so whatever an earlier test left would satisfy the waits of
        // this one.
        g_talk.Clear();
        g_upload.Clear();
        // The environment belongs to the whole process and one test unsets this variable, so it is
        // set anew each time.
        setenv("SONVARI_AUDIO_SOURCE", "ramp", 1);
    }
    void TearDown() override {
        // Comes before the receiver is destroyed, so the talkback link is ended from this side.
        // The result is ignored because a test may have released already or never have started
        // talkback.
        zUploadAudioRelease();
        // An upload still running ends with the receivers gone.
        dvr_.reset();
        fs::remove_all(dir_);
    }

    DvrReceiver& StartDvr(ReceiverConfig cfg = {}) {
        // Replaces whatever folder the caller put in its copy of the config, so files land inside
        // the directory that TearDown removes.
        cfg.storeDir = (dir_ / "dvr").string();
        // The assignment destroys the previous receiver before Start runs on the new one. A
        // reference from an earlier StartDvr is therefore dead after the next call.
        dvr_ = std::make_unique<DvrReceiver>(cfg);
        EXPECT_TRUE(dvr_->Start());
        return *dvr_;
    }

    std::string MakeFile(const std::string& name, size_t size, unsigned seed = 7) {
        std::vector<char> data(size);
        // A fixed seed gives the same bytes on every run, and random bytes make a lost or swapped
        // piece show up when the files are compared.
        std::mt19937 rng(seed);
        for (auto& c : data) c = char(rng());
        std::string path = (dir_ / name).string();
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before its path is handed to an upload.
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        return path;
    }

    static std::string ReadAll(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    int Upload(const std::string& path, const char* addr = "127.0.0.1", int runMode = 0,
               SonvariConnectorProc connector = nullptr, const uint8_t* mac = kMac) {
        // Returns 0 when the upload was started and -1 when it was refused. Success or failure of
        // a started one comes later through OnUpload.
        return zUploadFile(mac, "CAR-1", addr, path.c_str(), &OnUpload, runMode, 4, connector);
    }

    fs::path dir_;
    std::unique_ptr<DvrReceiver> dvr_;
};

// ---------------------------------------------------------------------------
// The library's face
// ---------------------------------------------------------------------------

TEST(SonvariExports, ExactlyTheSixFunctions) {
    std::string lib = std::string(QP_BIN_DIR) + "/libSonvari.so";
    // RTLD_NOW resolves the library's function references at load time, so an unresolved one fails
    // here with a message. RTLD_LOCAL keeps its symbols out of the lookup for others; they are
    // reached through the handle.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const char* names[] = {"zUploadAudioInfo",  "zUploadAudioInit", "zUploadAudioRelease",
                           "zUploadAudioStart", "zUploadAudioStop", "zUploadFile"};
    for (const char* n : names) EXPECT_NE(dlsym(h, n), nullptr) << n;

    // Nothing else is exported as a function.
    const auto symbols = fixtures::DefinedDynamicSymbols(lib);
    // An empty list would mean that the symbols could not be read, which is a clearer failure than
    // a set mismatch below.
    ASSERT_FALSE(symbols.empty());
    std::set<std::string> exported;
    // T marks functions in the text section and W weak symbols. _init and _fini are left out
    // because the toolchain adds them, not the library's code.
    for (const auto& [name, type] : symbols)
        if ((type == 'T' || type == 'W') && name != "_init" && name != "_fini") exported.insert(name);
    EXPECT_EQ(exported, std::set<std::string>(std::begin(names), std::end(names)));

    auto info = reinterpret_cast<int (*)(char*, char*, char*)>(dlsym(h, "zUploadAudioInfo"));
    char a[SONVARI_INFO_TEXT], b[SONVARI_INFO_TEXT], c[SONVARI_INFO_TEXT];
    // Filled without a terminator, so the length check below passes only if the call wrote one
    // inside the buffer.
    std::memset(a, 'x', sizeof a);
    ASSERT_EQ(info(a, b, c), 0);
    // Searching backwards from position 0 can match only at the very start, so this is a "begins
    // with" check.
    EXPECT_EQ(std::string(a).rfind("Sonvari ", 0), 0u);
    EXPECT_LT(std::strlen(a), sizeof a);
    EXPECT_GT(std::strlen(b), 0u);
    EXPECT_GT(std::strlen(c), 0u);
    // Each output is optional: with all three null the call still reports success.
    EXPECT_EQ(info(nullptr, nullptr, nullptr), 0);
    dlclose(h);
}

// ---------------------------------------------------------------------------
// Talkback
// ---------------------------------------------------------------------------

TEST_F(SonvariTest, TalkbackStartStopReleaseWithAudioArriving) {
    auto& dvr = StartDvr();
    ASSERT_EQ(zUploadAudioStart(), -1);  // nothing initialised
    // The numbers are rate, bits, channels, frame length, time-out and keep-alive. A frame of 100
    // ms at 16000 samples a second holds 1600 samples, the figure checked against the packet count
    // below.
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK));
    auto ev = g_talk.Snapshot();
    // Guards the two index reads that follow; the order matters, as the link is reported started
    // before talking is allowed.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, TALKBACK_STARTED);
    EXPECT_EQ(ev[1].type, TALKBACK_CAN_TALK);
    for (auto& e : ev) EXPECT_EQ(e.flag, 0);

    EXPECT_EQ(zUploadAudioStop(), -1);  // not talking yet
    ASSERT_EQ(zUploadAudioStart(), 0);
    EXPECT_EQ(zUploadAudioStart(), -1);  // already talking
    // Eight packets are 8 x 1600 = 12800 samples, enough for a lost or reordered packet to show in
    // the counters.
    ASSERT_TRUE(dvr.WaitFor([](const TalkStats& t, auto&) { return t.audioPackets >= 8; }, 15s));
    ASSERT_EQ(zUploadAudioStop(), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK, 2));  // ready again after the DVR took the stop

    // Taken after the DVR has handled the stop, so no audio is under way and samples and packets
    // belong together.
    TalkStats t = dvr.Talk();
    EXPECT_EQ(t.links, 1u);
    EXPECT_EQ(t.sampleRate, 16000u);
    EXPECT_EQ(t.channels, 1u);
    EXPECT_EQ(t.frameMs, 100u);
    EXPECT_EQ(t.starts, 1u);
    EXPECT_EQ(t.stops, 1u);
    EXPECT_EQ(t.samples, t.audioPackets * 1600);
    EXPECT_EQ(t.sequenceGaps, 0u);
    EXPECT_EQ(t.rampErrors, 0u);  // every sample arrived, in order
    EXPECT_EQ(t.malformed, 0u);
    // The receiver's counters run on across talks, so the second talk is measured from this value.
    uint64_t packets = t.audioPackets;

    // A second talk on the same link starts its count afresh.
    ASSERT_EQ(zUploadAudioStart(), 0);
    ASSERT_TRUE(dvr.WaitFor([&](const TalkStats& s, auto&) { return s.audioPackets >= packets + 3; }, 15s));
    ASSERT_EQ(zUploadAudioStop(), 0);
    ASSERT_TRUE(dvr.WaitFor([](const TalkStats& s, auto&) { return s.stops == 2; }, 15s));
    EXPECT_EQ(dvr.Talk().rampErrors, 0u);
    EXPECT_EQ(dvr.Talk().sequenceGaps, 0u);

    size_t before = g_talk.Snapshot().size();
    ASSERT_EQ(zUploadAudioRelease(), 0);
    // A release tells the DVR goodbye instead of just dropping the connection.
    EXPECT_TRUE(dvr.WaitFor([](const TalkStats& s, auto&) { return s.byes == 1; }, 15s));
    // Gives a wrong "broken" report time to arrive before the events are searched for one.
    std::this_thread::sleep_for(300ms);
    // The link ends without a "broken" report, and talking is over.
    for (auto& e : g_talk.Snapshot()) EXPECT_NE(e.type, TALKBACK_LINK_BROKEN);
    EXPECT_LE(g_talk.Snapshot().size(), before + 1);  // at most the pending stop's answer
    EXPECT_EQ(zUploadAudioStart(), -1);
    EXPECT_EQ(zUploadAudioRelease(), 0);  // twice is harmless
}

TEST_F(SonvariTest, TalkbackDefaultSourceSendsTheMicrophoneOrSilence) {
    // Holds for this test only; SetUp sets the ramp again for the next one.
    unsetenv("SONVARI_AUDIO_SOURCE");
    auto& dvr = StartDvr();
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK));
    ASSERT_EQ(zUploadAudioStart(), 0);
    ASSERT_TRUE(dvr.WaitFor([](const TalkStats& t, auto&) { return t.audioPackets >= 5; }, 15s));
    EXPECT_EQ(zUploadAudioStop(), 0);
    TalkStats t = dvr.Talk();
    // What a microphone delivers is unknown, so the content is not checked and rampErrors is left
    // out. Numbering, form and the 1600 samples per packet must hold for any source.
    EXPECT_EQ(t.sequenceGaps, 0u);
    EXPECT_EQ(t.malformed, 0u);
    EXPECT_EQ(t.samples, t.audioPackets * 1600);
}

TEST_F(SonvariTest, TalkbackInitRefusesBadArguments) {
    struct Case {
        const char* what;
        NetPlayParam target;
        TalkbackEventProc proc;
        int rate, bits, channels, frame, timeout, keepAlive;
    } cases[] = {
        {"empty address", Target(""), &OnTalk, 16000, 16, 1, 100, 10000, 5000},
        {"no callback", Target(), nullptr, 16000, 16, 1, 100, 10000, 5000},
        {"8-bit samples", Target(), &OnTalk, 16000, 8, 1, 100, 10000, 5000},
        {"no channels", Target(), &OnTalk, 16000, 16, 0, 100, 10000, 5000},
        {"rate", Target(), &OnTalk, 0, 16, 1, 100, 10000, 5000},
        {"zero frame", Target(), &OnTalk, 16000, 16, 1, 0, 10000, 5000},
        {"keep-alive beyond time-out", Target(), &OnTalk, 16000, 16, 1, 100, 1000, 5000},
    };
    // Each row spoils one argument of an otherwise valid call. In the last row the keep-alive of
    // 5000 is longer than the time-out of 1000, so the link would time out before the first
    // keep-alive was due.
    for (auto& c : cases) {
        EXPECT_EQ(zUploadAudioInit(c.target, c.proc, c.rate, c.bits, c.channels, c.frame, c.timeout, c.keepAlive), -1)
            << c.what;
    }
    // A refusal is told by the return value alone; no event may follow it.
    EXPECT_TRUE(g_talk.Snapshot().empty());
}

TEST_F(SonvariTest, TalkbackLinkFailuresAreReported) {
    // Nobody listens.
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
    // The init itself returned 0: connecting goes on afterwards, so a missing listener shows up as
    // an event and not as a return value.
    ASSERT_TRUE(g_talk.Wait(TALKBACK_LINK_FAILED));
    EXPECT_EQ(g_talk.Count(TALKBACK_STARTED), 0u);
    EXPECT_EQ(zUploadAudioStart(), -1);
    // Each part ends with a release, so the next init starts with no link left over.
    zUploadAudioRelease();

    // The DVR refuses the link.
    g_talk.Clear();
    ReceiverConfig refuse;
    // Here something does listen, but it turns down the hello. The program sees the same event as
    // when nobody answers, and no TALKBACK_STARTED.
    refuse.refuseHello = true;
    StartDvr(refuse);
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_LINK_FAILED));
    EXPECT_EQ(g_talk.Count(TALKBACK_STARTED), 0u);
    zUploadAudioRelease();
    dvr_.reset();

    // The link is up and the DVR goes away.
    g_talk.Clear();
    auto& dvr = StartDvr();
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK));
    ASSERT_EQ(zUploadAudioStart(), 0);
    ASSERT_TRUE(dvr.WaitFor([](const TalkStats& t, auto&) { return t.audioPackets >= 2; }, 15s));
    // Cuts the link in the middle of a talk. Unlike the two cases before, it had been reported as
    // started, so the event is "broken" and not "failed".
    dvr.DropAll();
    ASSERT_TRUE(g_talk.Wait(TALKBACK_LINK_BROKEN));
    EXPECT_EQ(g_talk.Count(TALKBACK_LINK_BROKEN), 1u);
    // A broken link is not reopened by a start; both calls are refused from here on.
    EXPECT_EQ(zUploadAudioStart(), -1);
    EXPECT_EQ(zUploadAudioStop(), -1);
    zUploadAudioRelease();
}

TEST_F(SonvariTest, TalkbackSilentDvrCountsAsBroken) {
    ReceiverConfig quiet;
    // The connection stays open but nothing comes back, so only the time-out can discover it. The
    // short time-out of 1000 with a keep-alive of 200 brings that well inside the 15 s wait.
    quiet.answerKeepAlive = false;
    StartDvr(quiet);
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 1000, 200), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK));
    ASSERT_TRUE(g_talk.Wait(TALKBACK_LINK_BROKEN, 1, 15s));
}

TEST_F(SonvariTest, TalkingBecomesImpossibleAndPossibleAgain) {
    ReceiverConfig cfg;
    // The hello is still accepted, so CAN_TALK arrives as usual and the refusal comes only as the
    // answer to the start.
    cfg.refuseTalkStart = true;
    auto& dvr = StartDvr(cfg);
    ASSERT_EQ(zUploadAudioInit(Target(), &OnTalk, 16000, 16, 1, 100, 10000, 5000), 0);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK));
    // The DVR will not take the talk: talking is impossible.
    ASSERT_EQ(zUploadAudioStart(), 0);
    // The start returned 0 because the DVR's refusal arrives later, as an event.
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CANNOT_TALK));
    EXPECT_EQ(zUploadAudioStart(), -1);
    EXPECT_EQ(zUploadAudioStop(), -1);
    // The DVR's speaker is free again.
    dvr.NotifyTalk(true);
    // The count includes the CAN_TALK from the start of the link, so 2 means that a new one came
    // after NotifyTalk(true).
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CAN_TALK, 2));
    // And taken by someone else while this operator talks.
    dvr.NotifyTalk(false);
    ASSERT_TRUE(g_talk.Wait(TALKBACK_CANNOT_TALK, 2));
    // Losing and regaining the right to talk happens on one link that stays up.
    EXPECT_EQ(g_talk.Count(TALKBACK_LINK_BROKEN), 0u);
}

// ---------------------------------------------------------------------------
// Upload
// ---------------------------------------------------------------------------

void ExpectProgressThenCompleted(const std::vector<Ev>& all) {
    // Starts below 0 so that the first progress value, 0, passes the check that progress never
    // falls. Equal values in a row are allowed.
    int last = -1;
    bool final = false;
    for (auto& e : all) {
        EXPECT_EQ(e.flag, 1);
        // Checked before the event is looked at, so a second final code and a late progress report
        // both fail.
        EXPECT_FALSE(final) << "event after the final code";
        if (e.type == UPLOAD_PROGRESS) {
            EXPECT_GE(e.value, last);
            EXPECT_LE(e.value, 100);
            last = e.value;
        } else if (IsFinal(e.type)) {
            final = true;
            EXPECT_EQ(e.type, UPLOAD_COMPLETED);
        }
    }
    EXPECT_TRUE(final);
    // front() on an empty vector is undefined, so the function stops here. A failed ASSERT leaves
    // only this function, not the test that called it.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().type, UPLOAD_PROGRESS);
    EXPECT_EQ(all.front().value, 0);
    // The last progress must be 100 even for an empty file, which has no bytes to count.
    EXPECT_EQ(last, 100);
}

TEST_F(SonvariTest, UploadStoresTheFileWithProgressAndCompletion) {
    auto& dvr = StartDvr();
    // The large size is odd, so it does not divide evenly into chunks of an even size; 700 bytes
    // is a small file, and the empty one has no data to send at all.
    struct Case {
        std::string name;
        size_t size;
    } cases[] = {{"firmware.bin", 3 * 1024 * 1024 + 123}, {"setup.ini", 700}, {"empty.bin", 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise WaitFinal would find the previous file's final code and return before this
        // upload had ended.
        g_upload.Clear();
        std::string path = MakeFile(c.name, c.size);
        ASSERT_EQ(Upload(path), 0);
        auto finals = WaitFinal();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].type, UPLOAD_COMPLETED);
        auto all = g_upload.Snapshot();
        ExpectProgressThenCompleted(all);
        if (c.size > 1024 * 1024) {
            size_t steps = size_t(std::count_if(all.begin(), all.end(), [](const Ev& e) {
                return e.type == UPLOAD_PROGRESS && e.value > 0 && e.value < 100;
            }));
            EXPECT_GE(steps, 3u);  // progress in between, not just the ends
        }
        auto ups = dvr.Uploads();
        ASSERT_FALSE(ups.empty());
        // One receiver serves all three files, so its list grows and the last record is the
        // current one.
        EXPECT_EQ(ups.back().name, c.name);
        EXPECT_EQ(ups.back().result, 1u);
        EXPECT_EQ(ups.back().received, c.size);
        EXPECT_EQ(ReadAll(ups.back().path), ReadAll(path));
        // The data is collected under a ".part" name, which must be gone once the file is stored.
        EXPECT_FALSE(fs::exists(ups.back().path + ".part"));
    }
}

TEST_F(SonvariTest, UploadDvrGoneMidwayIsASendError) {
    ReceiverConfig cfg;
    // 256 KiB of 4 MiB is one sixteenth, so the link breaks long before progress could reach 100.
    cfg.dropAfterBytes = 256 * 1024;
    auto& dvr = StartDvr(cfg);
    std::string path = MakeFile("big.bin", 4 * 1024 * 1024);
    ASSERT_EQ(Upload(path), 0);
    auto finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_SEND_ERROR);
    // For a send error the event's value carries an error code, which must not be 0.
    EXPECT_NE(finals[0].value, 0);
    for (auto& e : g_upload.Snapshot()) {
        if (e.type == UPLOAD_PROGRESS) {
            EXPECT_LT(e.value, 100);
        }
    }
    // The DVR keeps no half file.
    auto ups = dvr.Uploads();
    // An upload that had begun leaves a record even when it was cut off; the empty path says that
    // nothing was stored.
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_TRUE(ups[0].path.empty());
    EXPECT_FALSE(fs::exists(dir_ / "dvr" / "big.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "dvr" / "big.bin.part"));
}

TEST_F(SonvariTest, UploadRefusedStart) {
    std::string path = MakeFile("a.bin", 100);
    // The path exists but is not a regular file, a different case from the missing file.
    fs::create_directories(dir_ / "folder");
    EXPECT_EQ(zUploadFile(nullptr, "CAR-1", "127.0.0.1", path.c_str(), &OnUpload, 0, 4, nullptr), -1) << "no MAC";
    EXPECT_EQ(zUploadFile(kMac, "CAR-1", "127.0.0.1", nullptr, &OnUpload, 0, 4, nullptr), -1) << "no path";
    EXPECT_EQ(zUploadFile(kMac, "CAR-1", "127.0.0.1", path.c_str(), nullptr, 0, 4, nullptr), -1) << "no callback";
    EXPECT_EQ(Upload((dir_ / "missing.bin").string()), -1) << "missing file";
    EXPECT_EQ(Upload((dir_ / "folder").string()), -1) << "a folder";
    EXPECT_EQ(Upload(path, ""), -1) << "no address for a direct upload";
    // Run mode 1 normally gets its link from the connector. With none given the address is needed
    // after all, and here it is empty.
    EXPECT_EQ(Upload(path, "", 1, nullptr), -1) << "client mode without a connector needs an address";
    // Time for a wrongly started upload to report something before the list is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(g_upload.Snapshot().empty());  // a refused start reports nothing
}

TEST_F(SonvariTest, UploadFailuresAfterTheStartEndWithCodeZero) {
    std::string path = MakeFile("a.bin", 5000);
    // Nobody listens.
    ASSERT_EQ(Upload(path), 0);
    // In all four parts the start returned 0, so the failure has to come as exactly one
    // UPLOAD_FAILED.
    auto finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_FAILED);

    // The DVR refuses.
    g_upload.Clear();
    ReceiverConfig refuse;
    refuse.refuseHello = true;
    StartDvr(refuse);
    ASSERT_EQ(Upload(path), 0);
    finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_FAILED);
    dvr_.reset();

    // Another DVR answers at that address.
    g_upload.Clear();
    ReceiverConfig other;
    // Only the last byte differs, 0x99 instead of 0x5E, so the whole address has to be compared to
    // notice it.
    other.mac[5] = 0x99;
    auto& dvr = StartDvr(other);
    ASSERT_EQ(Upload(path), 0);
    finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_FAILED);
    EXPECT_TRUE(dvr.Uploads().empty());

    // Too large for the DVR.
    g_upload.Clear();
    ReceiverConfig small;
    // The file has 5000 bytes, five times the limit.
    small.maxFileSize = 1000;
    auto& dvr2 = StartDvr(small);
    ASSERT_EQ(Upload(path), 0);
    finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_FAILED);
    // The DVR refused before taking the file, so there is no record at all, unlike an upload that
    // breaks off midway.
    EXPECT_TRUE(dvr2.Uploads().empty());
}

TEST_F(SonvariTest, SecondUploadWhileOneRunsIsRefused) {
    auto& dvr = StartDvr();
    // Large enough to be still running when the next line tries to start the small one.
    std::string big = MakeFile("big.bin", 24 * 1024 * 1024);
    std::string small = MakeFile("small.bin", 10);
    ASSERT_EQ(Upload(big), 0);
    EXPECT_EQ(Upload(small), -1);
    // The larger file gets 60 s instead of the usual 20 s.
    auto finals = WaitFinal(60s);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_COMPLETED);
    // The refused one reported nothing and left no trace at the DVR.
    auto ups = dvr.Uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].name, "big.bin");
    // Once the first has ended the next one starts.
    g_upload.Clear();
    // The slot is free again after the final code; WaitFinal's 200 ms pause also lies between that
    // code and this call.
    ASSERT_EQ(Upload(small), 0);
    finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_COMPLETED);
}

// A DVR that asks to be reached again: the program forwards code 7 to the
// DVR, which connects back; a stranger connecting first is turned away.
TEST_F(SonvariTest, UploadReachAgainAcceptsOnlyTheExpectedDvr) {
    ReceiverConfig cfg;
    cfg.reachAgain = 1;
    auto& dvr = StartDvr(cfg);
    ReceiverConfig strangerCfg;
    // This receiver is never started and only connects out. It is set up by hand because StartDvr
    // would replace the DVR already running.
    strangerCfg.port = 0;
    strangerCfg.mac[0] = 0x42;
    strangerCfg.storeDir = (dir_ / "dvr").string();
    DvrReceiver stranger(strangerCfg);

    std::string path = MakeFile("setup.ini", 200 * 1024);
    ASSERT_EQ(Upload(path), 0);
    ASSERT_TRUE(g_upload.Wait(UPLOAD_RECONNECT));
    // Stays 0 if no reconnect event carries a port, and the check below then fails.
    int port = 0;
    for (auto& e : g_upload.Snapshot())
        if (e.type == UPLOAD_RECONNECT) port = e.value;
    ASSERT_EQ(port, SONVARI_BACK_PORT);

    // True says only that the stranger could connect. That it was turned away shows in its empty
    // upload list.
    ASSERT_TRUE(stranger.ConnectBack("127.0.0.1", uint16_t(port)));
    // Lets the library deal with the stranger first, so the right DVR meets a listener that has
    // already refused someone.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(stranger.Uploads().empty());
    ASSERT_TRUE(dvr.ConnectBack("127.0.0.1", uint16_t(port)));
    auto finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_COMPLETED);
    EXPECT_TRUE(stranger.Uploads().empty());
    auto ups = dvr.Uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ReadAll(ups[0].path), ReadAll(path));
    // Turning the stranger away must not make the library ask for another reconnect.
    EXPECT_EQ(g_upload.Count(UPLOAD_RECONNECT), 1u);
}

// In client mode the link comes from the program's connector.
struct ConnectorLog {
    int calls = 0;
    // The connector's mode is a uint8_t, so -1 can only mean that it was never called.
    int mode = -1;
    uint8_t mac[6]{};
    std::string name, address;
    bool fail = false;
} g_conn;

// Returns the handle of an open link, or -1 with the reason in errorCode. The library's own proc
// is passed on to the link, so the upload's traffic goes to the library and not to the test.
int TestConnector(const uint8_t* mac, const char* carName, uint8_t mode, TcpEventProc proc, int* linkKind,
                  int* transportError, int* errorCode, NetPlayParam param) {
    ++g_conn.calls;
    g_conn.mode = mode;
    std::memcpy(g_conn.mac, mac, 6);
    // Reads at most 32 characters, so a name that fills its field without a terminator is not read
    // past the end.
    g_conn.name.assign(carName, strnlen(carName, 32));
    g_conn.address.assign(param.DvrAddress, strnlen(param.DvrAddress, 32));
    if (g_conn.fail) {
        *errorCode = 30003;
        return -1;
    }
    *linkKind = 2;
    // Stands in for the server's relay: the DVR's end is on loopback.
    return zInitTcp_C("127.0.0.1", SONVARI_DVR_PORT, proc, transportError);
}

TEST_F(SonvariTest, UploadThroughTheConnectorInClientMode) {
    auto& dvr = StartDvr();
    // Resets every field, including fail, to its initial value.
    g_conn = {};
    std::string path = MakeFile("fw.bin", 300 * 1024);
    // No receiver is started for this address, so a completed upload shows that the link came from
    // the connector. The address is still handed to the connector, as checked below.
    ASSERT_EQ(Upload(path, "10.255.255.1", 1, &TestConnector), 0);
    auto finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_COMPLETED);
    EXPECT_EQ(g_conn.calls, 1);
    // The mode is chosen by the library; it is not the run mode of 1 passed to the upload.
    EXPECT_EQ(g_conn.mode, 3);
    EXPECT_EQ(std::memcmp(g_conn.mac, kMac, 6), 0);
    EXPECT_EQ(g_conn.name, "CAR-1");
    EXPECT_EQ(g_conn.address, "10.255.255.1");
    // at() throws on an empty list, where an index would be undefined.
    EXPECT_EQ(ReadAll(dvr.Uploads().at(0).path), ReadAll(path));

    // A connector that cannot reach the DVR: the upload fails with its code.
    g_upload.Clear();
    g_conn.fail = true;
    ASSERT_EQ(Upload(path, "10.255.255.1", 1, &TestConnector), 0);
    finals = WaitFinal();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].type, UPLOAD_FAILED);
    // The connector's errorCode comes through unchanged as the value of the final event.
    EXPECT_EQ(finals[0].value, 30003);
}

}  // namespace

// ---------------------------------------------------------------------------
// The DVR's end against hand-made packets
// ---------------------------------------------------------------------------

namespace raw {

// What came back over one raw link: an entry in got for each data event, and whether the link was
// closed.
struct Client {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> got;
    bool closed = false;
};
// Proc is a plain function with no context argument, so it finds its client here. The pointer must
// be set before a link is opened and its target must outlive that link.
Client* g_client = nullptr;

int Proc(int, int, char* data, int length, int event) {
    std::lock_guard<std::mutex> g(g_client->mu);
    if (event == TCP_EVT_DATA) g_client->got.emplace_back(data, data + length);
    else if (event == TCP_EVT_CLOSED) g_client->closed = true;
    // Wakes Ask for any event, so a closed link ends its wait as quickly as an answer does.
    g_client->cv.notify_all();
    return 0;
}

// Sends one request and returns the answer's result (0: none).
uint32_t Ask(int h, const std::vector<uint8_t>& pkt, uint8_t op) {
    int err = 0;
    // A failed send gives 0, the same as no answer, so the callers' comparison with RES_OK fails.
    if (zSend_C(h, reinterpret_cast<const char*>(pkt.data()), int(pkt.size()), &err) < 0) return 0;
    std::unique_lock<std::mutex> g(g_client->mu);
    uint32_t result = 0;
    g_client->cv.wait_for(g, 15s, [&] {
        for (auto& p : g_client->got) {
            // The header is 12 bytes with the operation at byte 7, and the result is in bytes 12
            // to 15. Shorter packets and answers to other operations are passed over.
            if (p.size() >= 12 + sizeof(sonvari::SonvariAnswer) && p[7] == op) {
                std::memcpy(&result, p.data() + 12, 4);
                // An answer left here would be taken for the next one: FILE_DATA is asked twice in
                // a row, and the second call would read the first result.
                g_client->got.clear();
                return true;
            }
        }
        return g_client->closed;
    });
    return result;
}

}  // namespace raw

TEST_F(SonvariTest, DvrEndChecksSizeChecksumAndNames) {
    using namespace sonvari;
    auto& dvr = StartDvr();
    raw::Client client;
    raw::g_client = &client;

    // Sent as two halves of 500 bytes. All the same letter, so the checks turn on offsets, sizes
    // and the digest rather than on the content.
    std::string body(1000, 'q');
    uint8_t goodSha[32];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), goodSha, &n, EVP_sha256(), nullptr);

    // With 500 bytes in each half, "long.bin" announces 700 and the second half would reach 1000,
    // so FILE_DATA is refused. "gap.bin" offers offset 600 when only 500 bytes have come.
    // "short.bin" announces 2000; both halves are fine, and only FILE_END finds 1000 bytes
    // missing.
    struct Case {
        const char* what;
        std::string name;        // as sent
        uint64_t announced;      // FILE_BEGIN size
        uint64_t secondOffset;   // offset of the second half
        bool badSha;
        uint32_t dataResult;     // answer to the second FILE_DATA
        uint32_t endResult;      // answer to FILE_END (0: not sent)
        std::string keptAs;      // empty: nothing kept
    } cases[] = {
        {"whole and sound", "ok.bin", 1000, 500, false, RES_OK, RES_OK, "ok.bin"},
        {"checksum differs", "sha.bin", 1000, 500, true, RES_OK, RES_CHECKSUM_MISMATCH, ""},
        {"shorter than announced", "short.bin", 2000, 500, false, RES_OK, RES_SIZE_MISMATCH, ""},
        {"longer than announced", "long.bin", 700, 500, false, RES_SIZE_MISMATCH, 0, ""},
        {"a gap", "gap.bin", 1000, 600, false, RES_SIZE_MISMATCH, 0, ""},
        {"a path for a name", "../../etc/evil.bin", 1000, 500, false, RES_OK, RES_OK, "evil.bin"},
        {"a control character", "a\nb.bin", 1000, 500, false, RES_OK, RES_OK, "a_b.bin"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        int h = zInitTcp_C("127.0.0.1", SONVARI_DVR_PORT, &raw::Proc, &err);
        ASSERT_GE(h, 0);
        // Zeroed first, so the fields not set here go out as 0.
        SonvariHello hello{};
        std::memcpy(hello.magic, "SNVR", 4);
        hello.version = 1;
        hello.purpose = PURPOSE_UPLOAD;
        ASSERT_EQ(raw::Ask(h, BuildRequest(OP_HELLO, 1, &hello, sizeof hello), OP_HELLO), RES_OK);
        SonvariFileBegin b{};
        b.size = c.announced;
        b.chunk = kMaxChunk;
        std::snprintf(b.name, sizeof b.name, "%s", c.name.c_str());
        // An ASSERT, because the data packets mean nothing without an accepted begin; even the odd
        // names are accepted at this point.
        ASSERT_EQ(raw::Ask(h, BuildRequest(OP_FILE_BEGIN, 2, &b, sizeof b), OP_FILE_BEGIN), RES_OK);
        uint64_t off = 0;
        // The payload is the 8-byte offset followed directly by the data.
        ASSERT_EQ(raw::Ask(h, BuildRequest2(OP_FILE_DATA, 3, &off, 8, body.data(), 500), OP_FILE_DATA), RES_OK);
        off = c.secondOffset;
        EXPECT_EQ(raw::Ask(h, BuildRequest2(OP_FILE_DATA, 4, &off, 8, body.data() + 500, 500), OP_FILE_DATA),
                  c.dataResult);
        if (c.endResult) {
            SonvariFileEnd e{};
            e.size = c.announced;
            std::memcpy(e.sha256, goodSha, 32);
            // Flipping one bit of the digest is enough: the data is whole, and only the comparison
            // can fail.
            if (c.badSha) e.sha256[0] ^= 1;
            EXPECT_EQ(raw::Ask(h, BuildRequest(OP_FILE_END, 5, &e, sizeof e), OP_FILE_END), c.endResult);
        }
        zUninitTcp_C(h);
        {
            std::lock_guard<std::mutex> g(client.mu);
            client.got.clear();
            // A flag left set would make the next case's first Ask give up with 0 before its
            // answer came.
            client.closed = false;
        }
        auto ups = dvr.Uploads();
        ASSERT_FALSE(ups.empty());
        // The record is there for a rejected file too, with an empty path in place of a stored
        // name.
        if (c.keptAs.empty()) {
            EXPECT_TRUE(ups.back().path.empty());
        } else {
            EXPECT_EQ(ups.back().path, (dir_ / "dvr" / c.keptAs).string());
            EXPECT_EQ(ReadAll(ups.back().path), body);
        }
    }
    // Only the sound files are in the folder: no half files, nothing outside.
    std::set<std::string> files;
    // Looks at the whole folder after all cases, so a leftover ".part" file would break the
    // comparison.
    for (auto& e : fs::directory_iterator(dir_ / "dvr")) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"ok.bin", "evil.bin", "a_b.bin"}));

    // Malformed packets are counted and change nothing.
    int err = 0;
    int h = zInitTcp_C("127.0.0.1", SONVARI_DVR_PORT, &raw::Proc, &err);
    ASSERT_GE(h, 0);
    // 19 characters and the terminator, all 20 bytes sent; there is no valid header in them.
    const char junk[20] = "not a packet at all";
    zSend_C(h, junk, sizeof junk, &err);
    // The header is well formed, but the payload stops after the 4 magic bytes, short of a full
    // SonvariHello.
    auto shortHello = BuildRequest(OP_HELLO, 1, "SNVR", 4);
    zSend_C(h, reinterpret_cast<const char*>(shortHello.data()), int(shortHello.size()), &err);
    uint32_t lying = 1000;  // says 1000 samples, carries 2
    auto audio = BuildRequest2(OP_AUDIO, 0, &lying, 4, "\0\0\0\0\0\0\0\0", 8);
    zSend_C(h, reinterpret_cast<const char*>(audio.data()), int(audio.size()), &err);
    // One count for each of the three packets. The sends are not checked one by one, since a
    // packet that never arrived would leave this short.
    EXPECT_TRUE(dvr.WaitFor([](const TalkStats& t, auto&) { return t.malformed >= 3; }, 15s));
    // The audio packet was rejected as a whole; none of the samples it did carry were taken.
    EXPECT_EQ(dvr.Talk().audioPackets, 0u);
    zUninitTcp_C(h);
    // The client is a local variable, so the global pointer is cleared after the link is closed
    // and before the variable goes away.
    raw::g_client = nullptr;
}
