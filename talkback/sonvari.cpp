// Sonvari's exports: the talkback link with its microphone capture, and
// the file upload with direct, relayed and connect-back links.
#include "talkback/sonvari.h"

#include "platform/kernel.h"
#include "talkback/audio_source.h"
#include "talkback/sonvari_wire.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sonvari;

namespace {

// Runs two separate services, talkback and file upload, over packet links to a DVR. Exports check
// their arguments and leave the slow work to threads, which report through the caller's callback.
// Transport events enter through HubProc into one shared link table; a thread adopts its link's
// Inbox there, sends HELLO, waits for the answer and then serves the talk or transfers the file.
// Waits are cut into short slices so that a thread soon notices a release or an unload. g_talk
// holds the current talk session, g_uploadBusy admits one upload at a time, and g_unloader shuts
// both services down.
constexpr const char* kVersionText = "Sonvari 1.0.0";
constexpr uint32_t kAnswerTimeoutMs = 10000;    // an answer of the DVR
constexpr uint32_t kHelloRepeatMs = 500;        // HELLO again until answered
constexpr uint32_t kConnectBackWaitMs = 30000;  // for the DVR to connect back
constexpr uint32_t kCandidateTimeoutMs = 5000;  // a connect-back candidate's answer
constexpr uint32_t kSliceMs = 200;              // longest uninterrupted wait
constexpr uint32_t kWindowChunks = 4;           // chunks in flight

// The link table of the library's transport callback. It outlives every
// transport callback and thread of the library: the unloader frees it once
// none can reach it any more.
LinkHub*& HubSlot() {
    // Returned by reference so that the unloader can delete the table and clear the pointer
    // itself. As a plain pointer it has no destructor that could free the table earlier during
    // static destruction.
    static LinkHub* hub = new LinkHub;
    return hub;
}

LinkHub& Hub() { return *HubSlot(); }

// The transport takes a plain function pointer, hence this bridge to the table. Its address is
// also what the unloader passes to close the links still open, so a new kind of link must be
// opened with it too.
int HubProc(int side, int handle, char* data, int length, int event) {
    return Hub().OnEvent(side, handle, data, length, event);
}

std::atomic<bool> g_unloading{false};
std::atomic<int> g_activeThreads{0};

// Tied to scope so that each early return of a thread body lowers the count as well. The unloader
// waits for the count to reach zero.
struct ThreadCount {
    ThreadCount() { ++g_activeThreads; }
    ~ThreadCount() { --g_activeThreads; }
};

// On failure err receives the transport's code, or EIO when it gave none, so a caller does not
// report a failure with code 0. On success err is left untouched.
bool SendPacket(int handle, const std::vector<uint8_t>& p, int* err) {
    int e = 0;
    int r = zSend_C(handle, reinterpret_cast<const char*>(p.data()), int(p.size()), &e);
    if (r < 0 && err) *err = e ? e : EIO;
    return r >= 0;
}

// A negative handle is ignored, so cleanup paths may call this without a link. The transport
// closes first and the table entry goes second, because a callback of the link may still be
// running until the close returns.
void CloseLink(int handle) {
    if (handle < 0) return;
    zUninitTcp_C(handle);
    Hub().Forget(handle);
}

// Waits for the answer to op with tag; other packets are dropped.
// 1 answer, 0 timed out (or keepGoing turned false), -1 link closed.
int WaitAnswer(Inbox& box, uint8_t op, uint16_t tag, uint32_t timeoutMs, SonvariAnswer& out,
               const std::function<bool()>& keepGoing) {
    uint32_t start = platform::GetTickCount();
    while (keepGoing()) {
        uint32_t spent = platform::TicksSince(start);
        if (spent >= timeoutMs) return 0;
        Packet p;
        // The limit counts from the start of the wait, so unrelated packets do not extend it. With
        // timeoutMs 10000 and 9900 spent, this waits 100 ms rather than a full slice; the check
        // above keeps the subtraction from wrapping.
        int r = box.Next(p, std::min(kSliceMs, timeoutMs - spent));
        if (r < 0) return -1;
        if (r == 0) continue;
        if (p.Command() == kCmdAnswer && p.Op() == op && p.Tag() == tag && ReadBody(p, out)) return 1;
    }
    return 0;
}

// ===========================================================================
// Talkback
// ===========================================================================

class TalkSession : public std::enable_shared_from_this<TalkSession> {
public:
    NetPlayParam target{};
    TalkbackEventProc proc = nullptr;
    // Filled in before Begin and read by both threads without a lock, so they must not change once
    // the worker runs.
    int rate = 16000, channels = 1, frameMs = 100, timeoutMs = 10000, keepAliveMs = 5000;

    void Begin() {
        // The thread keeps its own reference, so the session outlives a release that happens while
        // the worker is still on its way out. This needs a session owned by a shared_ptr.
        auto self = shared_from_this();
        worker_.Start([self] { self->WorkerBody(); });
    }

    // Returns as soon as TALK_START is sent, and audio follows without waiting for the DVR's
    // consent. A refusal arrives later in Serve, which ends the talk and reports
    // TALKBACK_CANNOT_TALK.
    int StartTalk() {
        std::lock_guard<std::mutex> g(mu_);
        // A capture thread that has not ended yet (a stuck device) blocks a
        // new talk until it does.
        if (!up_ || talking_ || !canTalk_ || handle_ < 0 || capture_.Active()) return -1;
        int err = 0;
        {
            std::lock_guard<std::mutex> sg(sendMu_);
            if (!SendPacket(handle_, BuildRequest(OP_TALK_START, ++tag_), &err)) return -1;
            // mu_ is still held here, and Serve takes it before comparing tags, so even a very
            // quick answer is compared with the new startTag_.
            startTag_ = tag_;
        }
        talking_ = true;
        // Set before the thread starts, since CaptureBody would otherwise find it false and leave
        // at once.
        captureRun_ = true;
        auto self = shared_from_this();
        int h = handle_;
        capture_.Start([self, h] { self->CaptureBody(h); });
        return 0;
    }

    int StopTalk() {
        std::lock_guard<std::mutex> g(mu_);
        if (!talking_) return -1;
        talking_ = false;
        int err = 0;
        bool sent;
        {
            std::lock_guard<std::mutex> sg(sendMu_);
            // The capture thread checks this flag again after taking sendMu_. A frame being sent
            // therefore finishes before TALK_STOP, and a frame still waiting for the lock is
            // discarded.
            captureRun_ = false;  // no AUDIO after TALK_STOP
            sent = handle_ >= 0 && SendPacket(handle_, BuildRequest(OP_TALK_STOP, ++tag_), &err);
            stopTag_ = tag_;
        }
        // Allows three frames plus half a second for a read in progress: 800 ms with frames of 100
        // ms.
        capture_.Stop(uint32_t(frameMs) * 3 + 500);
        if (!sent) return -1;
        // StartTalk is refused from here until Serve sees the answer carrying stopTag_ or gives up
        // waiting for it.
        canTalk_ = false;
        stopPending_ = true;
        stopAt_ = platform::GetTickCount();
        return 0;
    }

    // The steps depend on their order. Clearing run_ first silences events and ends the loops,
    // taking handle_ under mu_ makes this call the one that closes the link, and captureRun_ is
    // cleared before BYE so that no audio follows it. The threads are waited for last, when the
    // closed link can no longer hold them up.
    void End() {
        run_ = false;
        int h;
        {
            std::lock_guard<std::mutex> g(mu_);
            talking_ = false;
            up_ = false;
            h = handle_;
            handle_ = -1;
            if (box_) box_->Poke();
        }
        {
            std::lock_guard<std::mutex> sg(sendMu_);
            captureRun_ = false;
            if (h >= 0) {
                int err = 0;
                SendPacket(h, BuildRequest(OP_BYE, 0), &err);
            }
        }
        CloseLink(h);
        // A talkback handler may release or replace the session, and then this runs on the worker
        // itself. Waiting there would be a thread waiting for its own end, so the wait becomes 0.
        bool self = std::this_thread::get_id() == workerId_.load() ||
                    std::this_thread::get_id() == captureId_.load();
        capture_.Stop(self ? 0 : uint32_t(frameMs) * 3 + 500);
        worker_.Stop(self ? 0 : 2000);
    }

private:
    void Emit(int type) {
        if (run_ && !g_unloading && proc) proc(0, type, 0);
    }

    bool Running() const { return run_ && !g_unloading; }

    void WorkerBody() {
        ThreadCount counted;
        // Recorded before the first event, so that End recognises this thread when a handler calls
        // back into it.
        workerId_ = std::this_thread::get_id();
        int err = 0;
        std::string host = FieldText(target.DvrAddress, sizeof target.DvrAddress);
        int h = zInitTcp_C(host.c_str(), SONVARI_DVR_PORT, &HubProc, &err);
        if (h < 0) {
            Emit(TALKBACK_LINK_FAILED);
            return;
        }
        auto box = Hub().Adopt(h);
        {
            std::lock_guard<std::mutex> g(mu_);
            // End may have run while the connect was in progress and found no handle to close. It
            // clears run_ before taking mu_, so either this check sees the stop and closes the
            // link here, or End finds the stored handle.
            if (!Running()) {
                CloseLink(h);
                return;
            }
            handle_ = h;
            box_ = box;
        }
        // Talkback leaves the MAC and the car name zero and judges the answer by its result alone;
        // the comparison of MACs belongs to the upload's handshake.
        SonvariHello hello{};
        std::memcpy(hello.magic, "SNVR", 4);
        hello.version = kWireVersion;
        hello.purpose = PURPOSE_TALKBACK;
        hello.sampleRate = uint32_t(rate);
        hello.bitsPerSample = 16;
        hello.channels = uint16_t(channels);
        hello.frameMs = uint32_t(frameMs);
        uint16_t tag;
        {
            std::lock_guard<std::mutex> sg(sendMu_);
            tag = ++tag_;
            if (!SendPacket(h, BuildRequest(OP_HELLO, tag, &hello, sizeof hello), &err)) {
                Emit(TALKBACK_LINK_FAILED);
                return;
            }
        }
        SonvariAnswer ans{};
        int r = WaitAnswer(*box, OP_HELLO, tag, uint32_t(timeoutMs), ans, [this] { return Running(); });
        // A closed link, a timeout and a refusal all end up here. The handle stays in handle_, and
        // End closes it when the session is released or replaced.
        if (r != 1 || ans.result != RES_OK) {
            Emit(TALKBACK_LINK_FAILED);
            return;
        }
        {
            // Set before the events go out, so a handler may call zUploadAudioStart directly from
            // TALKBACK_CAN_TALK.
            std::lock_guard<std::mutex> g(mu_);
            up_ = true;
            canTalk_ = true;
        }
        Emit(TALKBACK_STARTED);
        Emit(TALKBACK_CAN_TALK);
        Serve(h, *box);
    }

    // Each pass takes at most one packet or waits one slice, then looks at the timers. Timers can
    // therefore run late by about a slice: a keep-alive due after 5000 ms may leave at around 5200
    // ms.
    void Serve(int h, Inbox& box) {
        uint32_t lastHeard = platform::GetTickCount();
        uint32_t lastSent = lastHeard;
        while (Running()) {
            Packet p;
            int r = box.Next(p, kSliceMs);
            if (!Running()) return;
            if (r < 0) {
                LinkLost();
                return;
            }
            if (r == 1 && p.Command() == kCmdAnswer) {
                // Any answer proves the DVR is alive, including answers to keep-alives that no
                // branch below handles.
                lastHeard = platform::GetTickCount();
                SonvariAnswer ans{};
                bool hasBody = ReadBody(p, ans);
                int event = -1;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    // The tag ties the refusal to the current talk, so a late refusal of an
                    // earlier one is ignored. An accepted start needs no action because the audio
                    // is already flowing.
                    if (p.Op() == OP_TALK_START && hasBody && p.Tag() == startTag_ && ans.result != RES_OK) {
                        // The DVR would not take the talk.
                        if (talking_) {
                            // Capture is told to stop but not waited for, so the worker keeps
                            // serving the link. StartTalk refuses a new talk while that thread is
                            // still active.
                            talking_ = false;
                            std::lock_guard<std::mutex> sg(sendMu_);
                            captureRun_ = false;
                        }
                        canTalk_ = false;
                        event = TALKBACK_CANNOT_TALK;
                    } else if (p.Op() == OP_TALK_STOP && stopPending_ && p.Tag() == stopTag_) {
                        stopPending_ = false;
                        canTalk_ = true;
                        event = TALKBACK_CAN_TALK;
                    } else if (p.Op() == OP_NOTE_BUSY) {
                        if (talking_) {
                            talking_ = false;
                            std::lock_guard<std::mutex> sg(sendMu_);
                            captureRun_ = false;
                        }
                        canTalk_ = false;
                        event = TALKBACK_CANNOT_TALK;
                    } else if (p.Op() == OP_NOTE_FREE && !canTalk_ && !stopPending_) {
                        // While a stop is pending, its answer or its timeout makes talking
                        // possible again; taking this notice as well would report
                        // TALKBACK_CAN_TALK twice.
                        canTalk_ = true;
                        event = TALKBACK_CAN_TALK;
                    }
                }
                // Emitted after mu_ is released, because the handler may call an export that takes
                // mu_ itself.
                if (event >= 0) Emit(event);
            }
            uint32_t now = platform::GetTickCount();
            bool readyAgain = false;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (stopPending_ && now - stopAt_ >= uint32_t(timeoutMs)) {
                    // The DVR answers keep-alives but not the stop: let the
                    // operator talk again rather than locking the button.
                    stopPending_ = false;
                    canTalk_ = true;
                    readyAgain = true;
                }
            }
            if (readyAgain) Emit(TALKBACK_CAN_TALK);
            // lastSent moves with keep-alives alone, so they go out during a talk too. Their
            // answers refresh lastHeard, which is why the period has to be shorter than the link
            // timeout.
            if (now - lastSent >= uint32_t(keepAliveMs)) {
                int err = 0;
                bool ok;
                {
                    std::lock_guard<std::mutex> sg(sendMu_);
                    ok = SendPacket(h, BuildRequest(OP_KEEPALIVE, ++tag_), &err);
                }
                if (!ok) {
                    LinkLost();
                    return;
                }
                lastSent = now;
            }
            if (now - lastHeard > uint32_t(timeoutMs)) {
                LinkLost();
                return;
            }
        }
    }

    // Marks the session dead but leaves the link open for End to close. Until then StartTalk
    // returns -1, since up_ is false.
    void LinkLost() {
        {
            std::lock_guard<std::mutex> g(mu_);
            up_ = false;
            talking_ = false;
            canTalk_ = false;
            std::lock_guard<std::mutex> sg(sendMu_);
            captureRun_ = false;
        }
        Emit(TALKBACK_LINK_BROKEN);
    }

    void CaptureBody(int h) {
        ThreadCount counted;
        captureId_ = std::this_thread::get_id();
        // Samples per channel: 16000 Hz with 100 ms gives 1600. The buffer holds this for each
        // channel, so stereo needs 3200 values, or 6400 bytes per packet.
        int frameSamples = rate * frameMs / 1000;
        auto source = OpenAudioSource(rate, channels, frameSamples);
        std::vector<int16_t> frame(size_t(frameSamples) * size_t(channels));
        uint32_t seq = 0;
        while (captureRun_ && Running()) {
            if (!source->Read(frame)) {
                // The device went away: keep the talk going with silence.
                source = OpenSilentSource(rate, channels);
                continue;
            }
            // The number advances even when the send below drops the frame, so dropped audio shows
            // up as a gap in the sequence.
            SonvariAudioHead head{seq++, uint32_t(frameSamples)};
            std::lock_guard<std::mutex> sg(sendMu_);
            // Reading a frame takes time, and TALK_STOP may have gone out meanwhile. The loop
            // condition was tested before the read, so the flag is tested again under the lock
            // that orders the packets.
            if (!captureRun_) break;
            int err = 0;
            if (!SendPacket(h, BuildRequest2(OP_AUDIO, 0, &head, sizeof head, frame.data(),
                                             frame.size() * sizeof(int16_t)),
                            &err)) {
                if (err == EWOULDBLOCK) continue;  // a slow link drops audio, not the talk
                break;  // the worker sees the lost link
            }
        }
    }

    std::atomic<bool> run_{true};
    std::mutex mu_;      // session state
    std::mutex sendMu_;  // order of packets on the link, tag counter, captureRun_
    int handle_ = -1;
    std::shared_ptr<Inbox> box_;
    bool up_ = false, talking_ = false, canTalk_ = false, stopPending_ = false;
    uint32_t stopAt_ = 0;
    uint16_t tag_ = 0, startTag_ = 0, stopTag_ = 0;
    std::atomic<bool> captureRun_{false};
    // A default id equals no running thread, so before a thread has recorded its own, End takes
    // the ordinary waiting path.
    std::atomic<std::thread::id> workerId_{}, captureId_{};
    platform::WorkerThread worker_, capture_;
};

std::mutex g_talkMu;
std::shared_ptr<TalkSession> g_talk;

// Hands out a counted reference, so a session in use by an export survives a release on another
// thread.
std::shared_ptr<TalkSession> CurrentTalk() {
    std::lock_guard<std::mutex> g(g_talkMu);
    return g_talk;
}

void ReleaseTalk() {
    std::shared_ptr<TalkSession> s;
    {
        std::lock_guard<std::mutex> g(g_talkMu);
        // The session is taken out under the lock but ended outside it. End waits for the worker,
        // whose handler may be inside an export that needs g_talkMu.
        s.swap(g_talk);
    }
    if (s) s->End();
}

// ===========================================================================
// Upload
// ===========================================================================

std::atomic<bool> g_uploadBusy{false};

struct Outcome {
    int type = UPLOAD_FAILED;
    int value = 0;
};

// One upload from connect to final event. Its fields are touched by the upload's own thread once
// that runs, so they need no lock. The destructor closes the file when the last reference goes.
class UploadJob {
public:
    uint8_t mac[6]{};
    std::string carName, address, path;
    UploadEventProc proc = nullptr;
    int runMode = 0;
    SonvariConnectorProc connector = nullptr;
    int fd = -1;
    uint64_t size = 0;

    ~UploadJob() {
        if (fd >= 0) ::close(fd);
    }

    void Run() {
        ThreadCount counted;
        Emit(UPLOAD_PROGRESS, 0);
        Outcome o = Work();
        // Does nothing when no link was made or a failed connect-back left handle_ at -1.
        CloseLink(handle_);
        handle_ = -1;
        g_uploadBusy = false;  // the final handler may start the next upload
        Emit(o.type, o.value);
    }

private:
    void Emit(int type, int value) {
        if (proc && !g_unloading) proc(1, type, value);
    }

    static bool Going() { return !g_unloading; }

    Outcome Done(int type, int value) { return Outcome{type, value}; }

    Outcome Work() {
        int err = 0;
        // The relayed link also reports to HubProc, so the handshake and the transfer below work
        // the same for both routes.
        if (runMode == 1 && connector) {
            NetPlayParam p{};
            CopyText(p.DvrAddress, sizeof p.DvrAddress, address);
            p.ClientKind = 1;
            char name[32]{};
            CopyText(name, sizeof name, carName);
            int linkKind = 0, terr = 0, ecode = 0;
            handle_ = connector(mac, name, 3, &HubProc, &linkKind, &terr, &ecode, p);
            if (handle_ < 0) return Done(UPLOAD_FAILED, ecode ? ecode : terr);
        } else {
            handle_ = zInitTcp_C(address.c_str(), SONVARI_DVR_PORT, &HubProc, &err);
            if (handle_ < 0) return Done(UPLOAD_FAILED, err);
        }
        box_ = Hub().Adopt(handle_);
        Outcome o;
        int hs = Handshake(handle_, *box_, kAnswerTimeoutMs, o);
        if (hs == 2) {
            // The first link has served its purpose once the DVR asks to be reached again.
            // ConnectBack stores the replacement in handle_ and box_, or leaves handle_ at -1 with
            // the reason in o.
            CloseLink(handle_);
            handle_ = -1;
            if (!ConnectBack(o)) return o;
        } else if (hs != 1) {
            return o;
        }
        return Transfer();
    }

    // 1 the expected DVR took the upload; 2 it asks to be reached again;
    // 0 failed (outcome in o).
    int Handshake(int h, Inbox& box, uint32_t timeoutMs, Outcome& o) {
        SonvariHello hello{};
        std::memcpy(hello.magic, "SNVR", 4);
        hello.version = kWireVersion;
        hello.purpose = PURPOSE_UPLOAD;
        std::memcpy(hello.mac, mac, 6);
        CopyText(hello.carName, sizeof hello.carName, carName);
        uint32_t start = platform::GetTickCount();
        while (Going()) {
            uint32_t spent = platform::TicksSince(start);
            if (spent >= timeoutMs) break;
            uint16_t tag = ++tag_;
            int err = 0;
            if (!SendPacket(h, BuildRequest(OP_HELLO, tag, &hello, sizeof hello), &err)) {
                o = Done(UPLOAD_SEND_ERROR, err);
                return 0;
            }
            SonvariAnswer ans{};
            uint32_t wait = std::min(kHelloRepeatMs, timeoutMs - spent);
            // Any earlier HELLO may be the one answered.
            uint32_t t0 = platform::GetTickCount();
            // The wait ends on a slice boundary. With wait at 500, quiet slices end near 200, 400
            // and 600 ms, so the next HELLO follows after about 600 ms.
            while (platform::TicksSince(t0) < wait && Going()) {
                Packet p;
                int r = box.Next(p, std::min(kSliceMs, wait));
                if (r < 0) {
                    o = Done(UPLOAD_FAILED, box.ClosedReason() ? box.ClosedReason() : ECONNRESET);
                    return 0;
                }
                if (r == 0 || p.Command() != kCmdAnswer || p.Op() != OP_HELLO || !ReadBody(p, ans)) continue;
                if (ans.result == RES_REACH_AGAIN) return 2;
                if (ans.result != RES_OK) {
                    o = Done(UPLOAD_FAILED, int(ans.result));
                    return 0;
                }
                if (std::memcmp(ans.mac, mac, 6) != 0) {
                    o = Done(UPLOAD_FAILED, EPERM);  // another device answered
                    return 0;
                }
                return 1;
            }
        }
        o = Done(UPLOAD_FAILED, ETIMEDOUT);
        return 0;
    }

    bool ConnectBack(Outcome& o) {
        struct Accepted {
            std::mutex mu;
            std::condition_variable cv;
            std::deque<int> handles;
            bool done = false;  // the wait is over: nobody takes a link any more
        };
        // Shared with the sink, because a transport callback may still be running the sink after
        // this function has returned.
        auto acc = std::make_shared<Accepted>();
        Hub().SetAcceptSink([acc](int h) {
            {
                std::lock_guard<std::mutex> g(acc->mu);
                if (!acc->done) {
                    acc->handles.push_back(h);
                    acc->cv.notify_all();
                    return;
                }
            }
            // A link whose first event came as the wait ended (this runs in
            // its own callback, so the close does not wait for itself).
            CloseLink(h);
        });
        // Opened after the sink is in place, so the first link to arrive already has a taker. The
        // event below follows only once the port is listening, so the DVR is not called to a
        // closed port.
        int listener = zInitTcp_S(SONVARI_BACK_PORT, &HubProc);
        if (listener < 0) {
            Hub().SetAcceptSink(nullptr);
            o = Done(UPLOAD_FAILED, EADDRINUSE);
            return false;
        }
        Emit(UPLOAD_RECONNECT, SONVARI_BACK_PORT);
        bool ok = false;
        // Preset for the case that no candidate fits. The outcomes of rejected candidates are
        // dropped, and Work ignores o when this function returns true.
        o = Done(UPLOAD_FAILED, ETIMEDOUT);
        uint32_t start = platform::GetTickCount();
        // A candidate taken just before the limit still gets its full handshake time: one accepted
        // after 29 s can stretch the wait to about 34 s.
        while (Going() && platform::TicksSince(start) < kConnectBackWaitMs) {
            int h = -1;
            {
                std::unique_lock<std::mutex> g(acc->mu);
                acc->cv.wait_for(g, std::chrono::milliseconds(kSliceMs), [&] { return !acc->handles.empty(); });
                if (acc->handles.empty()) continue;
                h = acc->handles.front();
                acc->handles.pop_front();
            }
            auto box = Hub().Adopt(h);
            Outcome co;
            if (Handshake(h, *box, kCandidateTimeoutMs, co) == 1) {
                handle_ = h;
                box_ = box;
                ok = true;
                break;
            }
            CloseLink(h);  // not the DVR this upload is for
        }
        Hub().SetAcceptSink(nullptr);
        zUninitTcp_S(listener);
        std::deque<int> rest;
        {
            // Closed outside the lock: a close waits for the link's callback.
            std::lock_guard<std::mutex> g(acc->mu);
            // A sink call already under way either queued its link before this point, and it is
            // closed below, or sees done and closes the link itself. No late link is left without
            // an owner.
            acc->done = true;
            rest.swap(acc->handles);
        }
        for (int h : rest) CloseLink(h);
        return ok;
    }

    // Announces the file, streams it in a sliding window and finishes with a checksum the DVR must
    // accept. An empty file skips the loop and sends FILE_END with the digest of no bytes.
    Outcome Transfer() {
        int h = handle_;
        Inbox& box = *box_;
        SonvariFileBegin begin{};
        begin.size = size;
        begin.chunk = kMaxChunk;
        CopyText(begin.name, sizeof begin.name, SafeFileName(path));
        uint16_t tag = ++tag_;
        int err = 0;
        if (!SendPacket(h, BuildRequest(OP_FILE_BEGIN, tag, &begin, sizeof begin), &err))
            return Done(UPLOAD_SEND_ERROR, err);
        SonvariAnswer ans{};
        int r = WaitAnswer(box, OP_FILE_BEGIN, tag, kAnswerTimeoutMs, ans, Going);
        if (r < 0) return Lost(box);
        // Silence at this stage counts as UPLOAD_FAILED; once the DVR has accepted the file,
        // silence is reported as UPLOAD_SEND_ERROR.
        if (r == 0) return Done(UPLOAD_FAILED, ETIMEDOUT);
        if (ans.result != RES_OK) return Done(UPLOAD_FAILED, int(ans.result));

        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Done(UPLOAD_FAILED, ENOMEM);
        std::vector<uint8_t> chunk(kMaxChunk);
        uint64_t sent = 0, acked = 0;
        int lastPct = 0;
        uint32_t lastHeard = platform::GetTickCount();
        while (acked < size) {
            if (!Going()) return Done(UPLOAD_FAILED, ECANCELED);
            // With nothing acknowledged, four full chunks go out and sending pauses; an
            // acknowledgement of the first chunk makes room for a fifth.
            while (sent < size && sent - acked < uint64_t(kWindowChunks) * kMaxChunk) {
                size_t want = size_t(std::min<uint64_t>(kMaxChunk, size - sent));
                // A short read is fine: sent grows by what was really read, and the next chunk
                // starts there, so no gap arises. Bytes appended to the file after the upload
                // began are not read.
                ssize_t n = ::pread(fd, chunk.data(), want, off_t(sent));
                if (n <= 0) return Done(UPLOAD_FAILED, n < 0 ? errno : EIO);  // the file shrank
                // Chunks are hashed once, in the order they are sent, so the digest covers the
                // same bytes the DVR receives without reading the file twice.
                EVP_DigestUpdate(md.get(), chunk.data(), size_t(n));
                uint64_t offset = sent;
                if (!SendPacket(h, BuildRequest2(OP_FILE_DATA, ++tag_, &offset, sizeof offset, chunk.data(), size_t(n)),
                                &err))
                    return Done(UPLOAD_SEND_ERROR, err);
                sent += uint64_t(n);
            }
            Packet p;
            int got = box.Next(p, kSliceMs);
            if (got < 0) return Lost(box);
            if (got == 0) {
                // Measured from the last FILE_DATA answer, so a large file may take as long as it
                // needs while acknowledgements keep coming.
                if (platform::TicksSince(lastHeard) >= kAnswerTimeoutMs) return Done(UPLOAD_SEND_ERROR, ETIMEDOUT);
                continue;
            }
            if (p.Command() != kCmdAnswer || p.Op() != OP_FILE_DATA || !ReadBody(p, ans)) continue;
            lastHeard = platform::GetTickCount();
            if (ans.result != RES_OK) return Done(UPLOAD_FAILED, int(ans.result));
            // A count beyond what was sent would make sent - acked wrap round in the window check.
            if (ans.value > sent) return Done(UPLOAD_FAILED, EPROTO);
            // The value is a running total, so one answer can cover several chunks, and a lower,
            // older total changes nothing.
            if (ans.value > acked) acked = ans.value;
            // For a size of 250000 with 65536 acknowledged this gives 26. Size cannot be 0 inside
            // the loop. 100 is held back until the DVR has accepted FILE_END.
            int pct = int(acked * 100 / size);
            if (pct > lastPct && pct < 100) {
                lastPct = pct;
                Emit(UPLOAD_PROGRESS, pct);
            }
        }
        SonvariFileEnd end{};
        end.size = size;
        unsigned int mdLen = 0;
        EVP_DigestFinal_ex(md.get(), end.sha256, &mdLen);
        tag = ++tag_;
        if (!SendPacket(h, BuildRequest(OP_FILE_END, tag, &end, sizeof end), &err)) return Done(UPLOAD_SEND_ERROR, err);
        r = WaitAnswer(box, OP_FILE_END, tag, kAnswerTimeoutMs, ans, Going);
        if (r < 0) return Lost(box);
        if (r == 0) return Done(UPLOAD_SEND_ERROR, ETIMEDOUT);
        if (ans.result != RES_OK) return Done(UPLOAD_FAILED, int(ans.result));
        // The file is already accepted, so a failed BYE does not change the outcome.
        SendPacket(h, BuildRequest(OP_BYE, ++tag_), &err);
        Emit(UPLOAD_PROGRESS, 100);
        return Done(UPLOAD_COMPLETED, 0);
    }

    Outcome Lost(const Inbox& box) {
        int reason = box.ClosedReason();
        return Done(UPLOAD_SEND_ERROR, reason ? reason : ECONNRESET);
    }

    int handle_ = -1;
    std::shared_ptr<Inbox> box_;
    uint16_t tag_ = 0;
};

// Its destructor runs when the library is unloaded or the process exits. It is defined after
// g_talk and g_talkMu and so is destroyed before them, which lets ReleaseTalk still use both.
struct Unloader {
    ~Unloader() {
        // Set first, so that loops end and events stop before the waiting begins. The wait below
        // lasts up to 100 rounds of 20 ms, about two seconds.
        g_unloading = true;
        ReleaseTalk();
        // Threads still inside the library must leave before its code goes.
        for (int i = 0; i < 100 && g_activeThreads.load() > 0; ++i) platform::Sleep(20);
        // No transport callback may run into the library's code once it is
        // gone: links still open are closed (their running callbacks waited
        // for). Then nothing uses the link table, unless a thread failed to
        // leave in time, which keeps it.
        zUninitTcpProc(&HubProc);
        if (g_activeThreads.load() == 0) {
            delete HubSlot();
            HubSlot() = nullptr;
        }
    }
} g_unloader;

// Longer text is cut to 31 characters plus the terminator; a null buffer is skipped.
void FillText(char* buf, const char* text) {
    if (buf) std::snprintf(buf, SONVARI_INFO_TEXT, "%s", text);
}

}  // namespace

// ===========================================================================
// Exports
// ===========================================================================

extern "C" {

SONVARI_API int zUploadAudioInfo(char* version, char* talkback, char* upload) {
    FillText(version, kVersionText);
    FillText(talkback, "talkback PCM 16-bit");
    FillText(upload, "upload link 1, SHA-256");
    return 0;
}

SONVARI_API int zUploadAudioInit(NetPlayParam target, TalkbackEventProc proc, int sampleRate,
                                 int bitsPerSample, int channels, int frameMs, int linkTimeoutMs,
                                 int keepAliveMs) {
    try {
        // Checked before the old session is released, so a call with bad arguments leaves a
        // running talk alone.
        if (!proc || sampleRate < 8000 || sampleRate > 48000 || bitsPerSample != 16 || channels < 1 ||
            channels > 2 || frameMs < 10 || frameMs > 1000 || linkTimeoutMs < 100 || keepAliveMs < 50 ||
            keepAliveMs >= linkTimeoutMs)
            return -1;
        std::string host = FieldText(target.DvrAddress, sizeof target.DvrAddress);
        if (host.empty()) return -1;
        ReleaseTalk();
        auto s = std::make_shared<TalkSession>();
        s->target = target;
        s->proc = proc;
        s->rate = sampleRate;
        s->channels = channels;
        s->frameMs = frameMs;
        s->timeoutMs = linkTimeoutMs;
        s->keepAliveMs = keepAliveMs;
        {
            // Published before the worker starts, so a handler that calls zUploadAudioStart finds
            // this session.
            std::lock_guard<std::mutex> g(g_talkMu);
            g_talk = s;
        }
        s->Begin();
        return 0;
    } catch (...) {
        return -1;
    }
}

SONVARI_API int zUploadAudioStart(void) {
    try {
        const std::shared_ptr<TalkSession> s = CurrentTalk();
        return s ? s->StartTalk() : -1;
    } catch (...) {
        return -1;
    }
}

SONVARI_API int zUploadAudioStop(void) {
    try {
        const std::shared_ptr<TalkSession> s = CurrentTalk();
        return s ? s->StopTalk() : -1;
    } catch (...) {
        return -1;
    }
}

SONVARI_API int zUploadAudioRelease(void) {
    try {
        ReleaseTalk();
    } catch (...) {
    }
    return 0;
}

SONVARI_API int zUploadFile(const unsigned char* mac, const char* carName, const char* dvrAddress,
                            const char* path, UploadEventProc proc, int runMode, int channelCount,
                            SonvariConnectorProc connector) {
    (void)channelCount;
    try {
        if (!mac || !path || !*path || !proc) return -1;
        // A relayed upload finds the DVR through the connector, so it may come without an address.
        bool relayed = runMode == 1 && connector;
        if (!relayed && (!dvrAddress || !*dvrAddress)) return -1;
        // Opened on the caller's thread so that an unreadable file is reported at once. The job
        // reads through this descriptor, so renaming the path later does not affect it.
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        bool expected = false;
        // Test and claim are one atomic step, so of two simultaneous calls one gets -1. The job
        // gives the slot back just before its final event.
        if (!g_uploadBusy.compare_exchange_strong(expected, true)) {
            ::close(fd);
            return -1;  // one upload at a time
        }
        auto job = std::make_shared<UploadJob>();
        std::memcpy(job->mac, mac, 6);
        // At most 32 bytes are read, so a full field without a terminator is accepted. The copies
        // let the caller free its strings once the export returns.
        job->carName = carName ? std::string(carName, strnlen(carName, 32)) : std::string();
        job->address = dvrAddress ? std::string(dvrAddress, strnlen(dvrAddress, 32)) : std::string();
        job->path = path;
        job->proc = proc;
        job->runMode = runMode;
        job->connector = connector;
        // From here the job owns the descriptor, which is why the handler for a failed thread
        // start does not close it.
        job->fd = fd;
        job->size = uint64_t(st.st_size);
        try {
            // The detached thread holds the job alive after this export returns; the unloader
            // knows of it through the thread count.
            std::thread([job] { job->Run(); }).detach();
        } catch (...) {
            g_uploadBusy = false;
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
