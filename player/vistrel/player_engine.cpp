/*
 * Carries out playback commands. Post queues them, one command thread runs them in order under
 * runMutex_, and their results go out through the status callback; state_ decides which commands
 * are taken. A play starts a reader, which fills the ring from the source, and a display thread,
 * which empties it. Commands steer both through shared fields such as direction_, speed_ and
 * paused_, and through events: to change position, readerEvent_ is reset, the ring emptied, the
 * source moved and the event set again. Opening, layout and sound calls run on the caller's
 * thread, with the view fields under viewMutex_.
 */
#include "player/vistrel/player_engine.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

namespace vistrel {

namespace {
// Joins a thread unless it is the calling one (a callback that ends the
// engine from one of its own threads); that one is left to finish alone.
void JoinUnlessSelf(std::thread& t) {
    // An empty handle must not be joined or detached. After either branch below the handle is
    // empty, as it has to be before a new thread is assigned to it: assigning over a joinable one
    // ends the program.
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}
}  // namespace

// The codes given for 8, 12 and 16 channels lie above the four-channel groups PlanLayout knows for
// these counts, so a new source starts with all its channels shown: 8 channels get code 5, which
// PlanLayout turns into channels 0 to 7 in nine cells.
int DefaultLayout(int channels) {
    switch (channels) {
    case 4: return 1;
    case 12: return 6;
    case 16: return 7;
    default: return 5;
    }
}

LayoutPlan PlanLayout(int count, int code, int fullScreen) {
    LayoutPlan plan;
    auto range = [&plan](int first, int n, int cells) {
        for (int c = first; c < first + n; ++c) plan.channels.push_back(c);
        plan.cells = cells;
    };
    // Full screen counts channels from 1 while the plan counts from 0: a value of 3 shows channel
    // 2 alone in one cell, and 0 means no full screen.
    if (fullScreen > 0) {
        range(fullScreen - 1, 1, 1);
        return plan;
    }
    if (count == 8) {
        if (code == 1) range(0, 4, 4);
        else if (code == 2) range(4, 4, 4);
        else range(0, 8, 9);
    } else if (count == 12) {
        // Codes pick groups of four: code 2 starts at (2 - 1) * 4 = 4 and shows channels 4 to 7.
        // Other codes show all twelve.
        if (code >= 1 && code <= 3) range((code - 1) * 4, 4, 4);
        else range(0, 12, 12);
    } else if (count == 16) {
        if (code >= 1 && code <= 4) range((code - 1) * 4, 4, 4);
        else range(0, 16, 16);
    } else if (count > 0) {
        // Other counts ignore the code and get a cell per channel, up to 16: with 20 channels the
        // last four are not shown. A count of 0 or below leaves the channel list empty.
        range(0, count > 16 ? 16 : count, count > 16 ? 16 : count);
    }
    return plan;
}

// Channels are numbered from 0 inside and from 1 in the text. Channel 0 at 1280 by 720 and 25
// pictures gives "CH1 720P @25 fps"; channel 2 at 640 by 360, a size without a name, gives "CH3
// 640 x 360 @25 fps".
std::string ChannelCaption(int channel, int width, int height, int rate) {
    static const struct { int w, h; const char* name; } kNames[] = {
        {1280, 720, "720P"},  {960, 480, "960H-N"}, {960, 576, "960H-P"}, {704, 480, "D1-N"},
        {704, 576, "D1-P"},   {704, 240, "HD1-N"},  {704, 288, "HD1-P"},  {352, 240, "CIF-N"},
        {352, 288, "CIF-P"},  {1280, 960, "SXGA"},  {1920, 1080, "1080P"},
    };
    char text[96];
    const int c = channel + 1;
    for (const auto& n : kNames) {
        if (n.w == width && n.h == height) {
            std::snprintf(text, sizeof text, "CH%d %s @%d fps", c, n.name, rate);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "CH%d %d x %d @%d fps", c, width, height, rate);
    return text;
}

PlayerEngine::PlayerEngine()
    : display_(std::make_shared<HeadlessDisplay>()),
      audio_(std::make_shared<HeadlessAudio>()),
      clock_(std::make_shared<SystemClock>()) {
    // The sources get a bare pointer; clock_ holds the ownership. The headless display and audio
    // above stand in until real ones are set, so neither pointer is null.
    source_.SetClock(clock_.get());
    source_.SetMessageSink([this](int code, int error, int checked) { Raise(code, error, checked); });
}

PlayerEngine::~PlayerEngine() {
    ReleaseAll(false);
    source_.StopThreads();
}

void PlayerEngine::SetDisplay(std::shared_ptr<DisplaySink> display) {
    // Null is ignored, because the engine uses display_ without testing it.
    if (display) display_ = std::move(display);
}
void PlayerEngine::SetAudio(std::shared_ptr<AudioSink> audio) {
    if (audio) audio_ = std::move(audio);
}
void PlayerEngine::SetClock(std::shared_ptr<Clock> clock) {
    if (!clock) return;
    clock_ = std::move(clock);
    source_.SetClock(clock_.get());
}

void PlayerEngine::Raise(int code, int error, int checked) {
    if (MessageProc proc = message_) proc(code, error, checked);
}

void PlayerEngine::Status(int status, int value) {
    if (StatusProc proc = status_) proc(status, value);
}

bool PlayerEngine::Init(void* window, StatusProc status, FrameProc frame, DiskScanProc diskScan,
                        StreamEventProc streamEvent, ExtractProc extract, MessageProc message) {
    // Keeps Init and Release apart. A second Init first releases the running engine and then
    // starts again from nothing.
    std::lock_guard<std::mutex> guard(releaseMutex_);
    if (initialised_) ReleaseAll(false);
    // A command thread that ended the engine itself finishes here.
    JoinUnlessSelf(commandThread_);
    state_ = ENGINE_OPENED;
    window_ = window;
    if (!display_->Create(window)) {
        ReleaseAll(false);
        return false;
    }
    pendingFormat_ = 0;
    // An open audio output keeps its format and only a message is raised. Otherwise 22050 Hz and
    // 16 bits hold until a source brings its own.
    if (audio_->IsOpen()) Raise(PM_AUDIO_FORMAT_WHILE_OPEN);
    else audio_->SetFormat(22050, 16);
    source_.SetCallbacks(diskScan, streamEvent, extract);

    // ReleaseAll sets events to wake the old threads. Left set, they would let the new threads run
    // straight through their first waits.
    engineEvent_.Reset();
    readerEvent_.Reset();
    displayEvent_.Reset();
    stepEvent_.Reset();
    commandEvent_.Reset();
    {
        std::lock_guard<std::mutex> l(commandMutex_);
        // Commands still queued from an earlier run must not reach the new one.
        commands_.clear();
    }
    try {
        eventRun_ = true;
        eventThread_ = std::thread([this] { EventBody(); });
        commandRun_ = true;
        commandThread_ = std::thread([this] { CommandBody(); });
    } catch (...) {
        ReleaseAll(false);
        return false;
    }
    ++commandStarts_;
    status_ = status;
    frame_ = frame;
    message_ = message;
    soundOn_ = true;
    // Set after the threads and callbacks are in place: until then Post drops commands, so none
    // runs half prepared.
    initialised_ = true;
    return true;
}

bool PlayerEngine::Release() {
    std::lock_guard<std::mutex> guard(releaseMutex_);
    ReleaseAll(false);
    return true;
}

void PlayerEngine::ReleaseAll(bool fromCommandThread) {
    // The command thread first: a command in progress (a STOP joining the
    // display, a PLAY starting it) finishes before its threads are touched
    // here. It is never joined from itself; then it ends after its command.
    commandRun_ = false;
    // Set after the flag is cleared, so the thread that wakes finds it is to end. The other
    // threads below are ended in the same order.
    commandEvent_.Set();
    if (!fromCommandThread) JoinUnlessSelf(commandThread_);
    // Event thread.
    eventRun_ = false;
    engineEvent_.Set();
    JoinUnlessSelf(eventThread_);
    // Pipeline: display first (it waits on the ring), then the reader.
    {
        // StartDisplayThread takes this mutex too, so no display can start between the stop and
        // the join. A network start that comes later finds readerRun_ false and gives up.
        std::lock_guard<std::mutex> l(displayStartMutex_);
        readerRun_ = false;
        state_ = ENGINE_STOPPING;
        stepEvent_.Set();
        displayEvent_.Set();
        JoinUnlessSelf(displayThread_);
    }
    readerRun_ = false;
    readerEvent_.Set();
    JoinUnlessSelf(readerThread_);
    // From here on the reader and display have ended, or are the calling thread, so what they use
    // can be released. The ring goes after both of its users.
    workers_.Stop();
    // Facade threads (disk polling, extraction).
    source_.StopThreads();
    recorder_.Stop();
    bank_.Release();
    ring_.Free();
    audio_->Close();
    display_->Release();
    initialised_ = false;
}

bool PlayerEngine::Post(Command command) {
    // Before Init and after a release the command is dropped, yet the answer is true: the result
    // says nothing about whether the command ran.
    if (!initialised_) return true;
    {
        std::lock_guard<std::mutex> l(commandMutex_);
        commands_.push_back(std::move(command));
        commandEvent_.Set();
    }
    return true;
}

void PlayerEngine::CommandBody() {
    commandThreadId_ = std::this_thread::get_id();
    while (commandRun_) {
        commandEvent_.Wait();
        Command c;
        {
            std::lock_guard<std::mutex> l(commandMutex_);
            if (commands_.empty()) {
                // Reset only under commandMutex_ and with the queue seen empty. Post pushes and
                // sets under the same mutex, so its wake-up cannot fall between the test and the
                // reset and get lost.
                commandEvent_.Reset();
                continue;
            }
            c = std::move(commands_.front());
            commands_.pop_front();
        }
        // A release may have come while the command was being taken; it is then thrown away.
        if (!commandRun_) break;
        int result;
        {
            // OpenLive runs a stop and a close on its caller's thread and takes this mutex as
            // well, so the two cannot overlap a command here.
            std::lock_guard<std::mutex> run(runMutex_);
            result = RunCommand(c);
        }
        // INT32_MIN stands for no status. The report goes out after runMutex_ is released, so a
        // status callback may call OpenLive, which takes that mutex.
        if (c.code != PLAYCMD_BUFFER_READY && result != INT32_MIN) Status(result, lastStatusValue_);
    }
}

void PlayerEngine::EventBody() {
    while (eventRun_) {
        engineEvent_.Wait();
        // Reset before the status goes out, so an end signalled during the callback is kept for
        // another round. Several signals before the wake-up become one status.
        engineEvent_.Reset();
        if (!eventRun_) break;
        Status(PS_END_OF_SOURCE, 0);
    }
}

int PlayerEngine::RunCommand(Command& c) {
    switch (c.code) {
    case PLAYCMD_CLOSE: return CmdClose();
    case PLAYCMD_PLAY: return CmdPlay(c.p1);
    case PLAYCMD_PAUSE: return CmdPause();
    case PLAYCMD_NEXT: return CmdNext();
    case PLAYCMD_PREV: return CmdPrev();
    case PLAYCMD_FF: return CmdFastForward(int(c.p1));
    case PLAYCMD_FB: return CmdFastBackward(int(c.p1));
    // The 64-bit position travels in two halves, the low one in p2 and the high one in p3.
    case PLAYCMD_SEEK: return CmdSeek(uint32_t(c.p2), uint32_t(c.p3));
    case PLAYCMD_STOP: return CmdStop(c.p1);
    case PLAYCMD_SNAPSHOT: return CmdSnapshot(c.p1, c.p2, c);
    case PLAYCMD_BUFFER_READY: {
        std::lock_guard<std::mutex> l(bufferingMutex_);
        bufferingAcknowledged_ = true;
        return INT32_MIN;
    }
    case PLAYCMD_JUMP:
        // Only stored here. StartReader and a seek during play set it back to 0, so a jump sent
        // before them is forgotten.
        jump_ = int(c.p1);
        return PS_JUMP_STORED;
    case PLAYCMD_STOP_CLOSE: return CmdStopClose(c.p1);
    case PLAYCMD_CLEAR_QUEUE: source_.ClearQueue(); return PS_END_OF_SOURCE;
    default: return INT32_MIN;  // unknown codes are ignored
    }
}

void PlayerEngine::ResetRing() { ring_.Reset(); }

int PlayerEngine::CmdClose() {
    source_.ClearQueue();
    const int state = state_;
    // A source that is playing or paused must be stopped first; PLAYCMD_STOP_CLOSE does both in
    // one command.
    if (!source_.IsOpen() || (state != ENGINE_OPENED && state != ENGINE_STOPPING)) {
        Raise(PM_CLOSE_REFUSED);
        return PS_CLOSE_FAILED;
    }
    paused_ = false;
    // A network play that never got its first GOP still has its reader:
    // it ends before the source it reads goes.
    if (PipelineRunning()) StopPipeline(false);
    state_ = ENGINE_STOPPING;
    const int r = source_.Close();
    // Goes out as the value beside the status: 0 for a pair or disk, 3 for live, 4 for history.
    lastStatusValue_ = r;
    if (r == -1) {
        Raise(PM_CLOSE_FAILED);
        return PS_CLOSE_FAILED;
    }
    // Back to the state in which the next PLAY sets the sound format again for whatever source is
    // opened.
    state_ = ENGINE_OPENED;
    return PS_CLOSED;
}

bool PlayerEngine::StartReader() {
    // Waits for the last reader, so that one must already have been told to end, as StopPipeline
    // does.
    JoinUnlessSelf(readerThread_);
    ring_.Init();
    bank_.Initialise();
    readerRun_ = true;
    endGeneration_ = -1;
    jump_ = 0;
    // The event may still be set from the stop that ended the last reader:
    // the new one waits until the display has emptied the ring, or what it
    // read first would be thrown away with the ring's old contents.
    readerEvent_.Reset();
    // Raised before the thread exists, so PipelineRunning has no gap in which a starting reader
    // looks absent. It is taken back if the start fails.
    readerRunning_ = true;
    try {
        readerThread_ = std::thread([this] { ReaderThread(); });
    } catch (...) {
        readerRunning_ = false;
        readerRun_ = false;
        return false;
    }
    return true;
}

// Either thread counts: a network play waiting for its first GOP has a reader but no display yet.
bool PlayerEngine::PipelineRunning() { return readerRunning_ || displayRunning_; }

bool PlayerEngine::StartDisplayThread(bool network) {
    std::lock_guard<std::mutex> l(displayStartMutex_);
    // A second PLAY while playing ends here and leaves the ring and the reader alone.
    if (displayThread_.joinable() && displayRunning_) return true;
    if (network) {
        if (!readerRun_) return false;  // a stop came first
        audio_->Close();
        state_ = ENGINE_PLAYING;
    }
    // Empty the ring before the reader is woken, so that nothing it reads
    // for the new play is thrown away.
    readerEvent_.Reset();
    ResetRing();
    endGeneration_ = -1;
    readerEvent_.Set();
    // Gives the woken reader half a second to put GOPs into the ring before the display begins to
    // take them out.
    clock_->SleepMs(500);
    JoinUnlessSelf(displayThread_);
    displayRunning_ = true;
    try {
        displayThread_ = std::thread([this] { DecodeDisplayThread(); });
    } catch (...) {
        displayRunning_ = false;
        return false;
    }
    displayEvent_.Set();
    return true;
}

int PlayerEngine::CmdPlay(intptr_t p1) {
    audioChannel_ = int(p1);
    if (!source_.IsOpen()) return PS_PLAY_FAILED;
    if (source_.IsNetwork()) return PlayNetwork();
    int state = state_;
    if (state == ENGINE_OPENED) {
        const int rate = source_.SampleRate(), bits = source_.SampleBits();
        if (audio_->IsOpen()) Raise(PM_AUDIO_FORMAT_WHILE_OPEN);
        // Trouble with the sound format only raises a message; the play goes on.
        if (rate <= 0 || bits <= 0 || !audio_->SetFormat(rate, bits)) Raise(PM_AUDIO_FORMAT_FAILED);
        else {
            sampleRate_ = rate;
            sampleBits_ = bits;
        }
        // Only the local copy changes, so a first play takes the same path as one after a stop.
        // state_ itself moves to playing once both threads have started.
        state = ENGINE_STOPPING;
    }
    switch (state) {
    case ENGINE_STOPPING:
        display_->Release();
        if (!display_->Create(window_)) {
            // This runs on the command thread, which must not wait for its own end; it leaves its
            // loop after this command.
            ReleaseAll(true);
            return PS_PLAY_FAILED;
        }
        direction_ = true;
        speed_ = 1;
        display_->Repaint();
        if (!StartReader()) {
            Raise(PM_PLAY_READER_FAILED, errno);
            return PS_PLAY_FAILED;
        }
        [[fallthrough]];
    case ENGINE_PLAYING:
        // Reached after a fresh reader start, or directly by a PLAY during play, where it does
        // nothing while the display runs.
        if (!StartDisplayThread()) {
            Raise(PM_PLAY_DISPLAY_FAILED);
            return PS_PLAY_FAILED;
        }
        state_ = ENGINE_PLAYING;
        return PS_PLAYING;
    case ENGINE_PAUSED:
        speed_ = 1;
        // After going backward the ring holds GOPs in the wrong order. The reader is held, the
        // ring emptied, and reading goes on forward from the end of the GOP last shown.
        if (!direction_) {
            readerEvent_.Reset();
            ResetRing();
            source_.Seek(uint64_t(int64_t(shownEnd_)));
            direction_ = true;
            readerEvent_.Set();
            clock_->SleepMs(50);
        }
        // Cleared before stepEvent_ is set, so the display that wakes finds the pause over and
        // does not take it for a single step.
        paused_ = false;
        state_ = ENGINE_PLAYING;
        stepEvent_.Set();
        return PS_PLAYING;
    case ENGINE_FAST_FORWARD:
        // At 2, 4 and 8 times the GOPs already read are played on; from 16 times up they are
        // thrown away.
        if (speed_ > 8) ResetRing();
        speed_ = 1;
        direction_ = true;
        state_ = ENGINE_PLAYING;
        return PS_PLAYING;
    case ENGINE_FAST_BACKWARD:
        ResetRing();
        speed_ = 1;
        direction_ = true;
        state_ = ENGINE_PLAYING;
        return PS_PLAYING;
    default:
        return PS_PLAY_FAILED;
    }
}

int PlayerEngine::PlayNetwork() {
    display_->Release();
    if (!display_->Create(window_)) {
        ReleaseAll(true);
        return PS_PLAY_FAILED;
    }
    const int state = state_;
    if (state == ENGINE_OPENED) {
        // The display starts with the first GOP (reader thread).
        direction_ = true;
        speed_ = 1;
        if (!StartReader()) {
            Raise(PM_PLAY_NET_READER_FAILED, errno);
            return PS_PLAY_FAILED;
        }
        // StartReader leaves the event reset for a display start to set. No display starts here,
        // so without this the reader would wait for good.
        readerEvent_.Set();
        return PS_PLAYING;
    }
    if (state != ENGINE_STOPPING) return PS_PLAY_FAILED;
    // A stop may have left the link down, so it is started again before there is a reader to wait
    // for its data.
    if (!source_.RestartLink()) return PS_PLAY_FAILED;
    direction_ = true;
    speed_ = 1;
    if (!StartReader()) {
        Raise(PM_PLAY_NET_STOPPED_READER_FAILED, errno);
        return PS_PLAY_FAILED;
    }
    readerEvent_.Set();
    // The format of the GOPs played before the stop; a source that never
    // delivered one has its format set by the reader at its first GOP.
    const int rate = sampleRate_, bits = sampleBits_;
    if (rate > 0 && bits > 0 && !audio_->SetFormat(rate, bits)) {
        Raise(PM_AUDIO_FORMAT_FAILED);
        return PS_PLAY_FAILED;
    }
    clock_->SleepMs(500);
    // Passing true makes the start give up if a stop has cleared readerRun_ during the sleep
    // above.
    if (!StartDisplayThread(true)) {
        Raise(PM_PLAY_NET_STOPPED_DISPLAY_FAILED);
        return PS_PLAY_FAILED;
    }
    return PS_PLAYING;
}

int PlayerEngine::CmdPause() {
    if (source_.IsNetwork()) {
        Raise(PM_PAUSE_NETWORK);
        return PS_PAUSE_REFUSED;
    }
    // Only normal play can be paused; fast play in either direction is refused.
    if (state_ != ENGINE_PLAYING) {
        Raise(PM_PAUSE_NOT_PLAYING);
        return PS_PAUSE_REFUSED;
    }
    paused_ = true;
    state_ = ENGINE_PAUSED;
    return PS_PAUSED;
}

int PlayerEngine::CmdNext() {
    if (source_.IsNetwork()) {
        Raise(PM_NEXT_NETWORK);
        return PS_NEXT_REFUSED;
    }
    if (state_ != ENGINE_PAUSED) {
        Raise(PM_NEXT_NOT_PAUSED);
        return PS_NEXT_REFUSED;
    }
    // Only the first step after a change of direction moves the source. Further steps the same way
    // just set stepEvent_.
    if (!direction_) {
        readerEvent_.Reset();
        ResetRing();
        // stepIndex_ is -1 after a stop. Without the test for 0 or above, a stepCount_ of 0 would
        // make -1 look like the last picture. With 25 pictures, index 24 seeks to shownStart_,
        // while 10 or -1 seeks to shownEnd_.
        const bool onLast = stepIndex_ >= 0 && stepIndex_ == stepCount_ - 1;
        source_.Seek(uint64_t(int64_t(onLast ? shownStart_ : shownEnd_)));
        direction_ = true;
        readerEvent_.Set();
        clock_->SleepMs(50);
    }
    stepEvent_.Set();
    return PS_NEXT_DONE;
}

int PlayerEngine::CmdPrev() {
    if (source_.IsNetwork()) {
        Raise(PM_PREV_NETWORK);
        return PS_PREV_REFUSED;
    }
    if (state_ != ENGINE_PAUSED) {
        Raise(PM_PREV_NOT_PAUSED);
        return PS_PREV_REFUSED;
    }
    if (direction_) {
        readerEvent_.Reset();
        ResetRing();
        // The counterpart of CmdNext: index 0 seeks to shownStart_, anything else, -1 included, to
        // shownEnd_.
        source_.Seek(uint64_t(int64_t(stepIndex_ != 0 ? shownEnd_ : shownStart_)));
        direction_ = false;
        readerEvent_.Set();
        clock_->SleepMs(50);
    }
    stepEvent_.Set();
    return PS_PREV_DONE;
}

int PlayerEngine::CmdFastForward(int level) {
    if (source_.IsNetwork()) {
        Raise(PM_FF_NETWORK);
        return PS_FF_REFUSED;
    }
    if (level < 1 || level > 7) {
        Raise(PM_FF_LEVEL);
        return PS_FF_REFUSED;
    }
    direction_ = true;
    const int state = state_;
    // GOPs read backward are of no use going forward. Coming from normal or fast forward play the
    // ring is kept.
    if (state == ENGINE_FAST_BACKWARD) ResetRing();
    if (state == ENGINE_PLAYING || state == ENGINE_FAST_FORWARD || state == ENGINE_FAST_BACKWARD) {
        state_ = ENGINE_FAST_FORWARD;
        // Levels 1 to 7 double each time from 2 to 128: level 3 gives 8 times.
        speed_ = 1 << level;
        return PS_FF_DONE;
    }
    Raise(PM_FF_STATE);
    return PS_FF_REFUSED;
}

int PlayerEngine::CmdFastBackward(int level) {
    if (source_.IsNetwork()) {
        Raise(PM_FB_NETWORK);
        return PS_FB_REFUSED;
    }
    if (level < 1 || level > 7) {
        Raise(PM_FB_LEVEL);
        return PS_FB_REFUSED;
    }
    direction_ = false;
    const int state = state_;
    // A change of level while already going backward keeps the ring, since its GOPs are in the
    // right order.
    if (state == ENGINE_PLAYING || state == ENGINE_FAST_FORWARD) ResetRing();
    if (state == ENGINE_PLAYING || state == ENGINE_FAST_FORWARD || state == ENGINE_FAST_BACKWARD) {
        state_ = ENGINE_FAST_BACKWARD;
        speed_ = 1 << level;
        return PS_FB_DONE;
    }
    Raise(PM_FB_STATE);
    return PS_FB_REFUSED;
}

int PlayerEngine::CmdSeek(uint32_t low, uint32_t high) {
    if (source_.IsNetwork()) {
        Raise(PM_SEEK_NETWORK);
        return PS_SEEK_FAILED;
    }
    const int64_t total = source_.TotalLength();
    if (total < 0) {
        Raise(PM_SEEK_NO_LENGTH);
        return PS_SEEK_FAILED;
    }
    // High 1 and low 0 give 4294967296. A high half with its top bit set turns negative and is
    // refused by the range test, which does accept a position equal to the total.
    const int64_t position = int64_t(uint64_t(high) << 32 | low);
    if (position < 0 || position > total) {
        Raise(PM_SEEK_OUT_OF_RANGE);
        return PS_SEEK_FAILED;
    }
    if (!source_.IsOpen() && state_ == ENGINE_OPENED) {
        Raise(PM_SEEK_NOTHING_OPEN);
        return PS_SEEK_FAILED;
    }
    const int state = state_;
    // Relies on the states from playing to fast backward standing in one run, with paused among
    // them.
    const bool playing = state >= ENGINE_PLAYING && state <= ENGINE_FAST_BACKWARD;
    if (!playing) state_ = ENGINE_OPENED;
    if (playing) readerEvent_.Reset();
    if (source_.Seek(uint64_t(position)) != 0) {
        Raise(playing ? PM_SEEK_FAILED_PLAYING : PM_SEEK_FAILED_IDLE);
        // The old position still holds, so the reader is let go on from there; it would otherwise
        // stay held.
        if (playing) readerEvent_.Set();
        return PS_SEEK_FAILED;
    }
    if (!playing) {
        // Playing starts from the new position: the reader and the display
        // are started as PLAY starts them after a stop, forward at normal
        // speed before the reader reads its first GOPs (a fast play before
        // the stop left its own direction and speed).
        direction_ = true;
        speed_ = 1;
        display_->Release();
        // Each part needs the one before it: a surface, then a reader to fill the ring, then the
        // thread that shows it. The first failure skips the rest.
        if (!display_->Create(window_) || !StartReader() || !StartDisplayThread()) {
            Raise(PM_SEEK_DISPLAY_FAILED);
            return PS_SEEK_FAILED;
        }
        state_ = ENGINE_PLAYING;
    } else {
        jump_ = 0;
        ResetRing();
        speed_ = 1;
        endGeneration_ = -1;
        // The reader wakes only after the ring is empty and the source has moved. state_ and
        // paused_ are left alone, so a seek during a pause stays paused.
        readerEvent_.Set();
    }
    return PS_SEEK_DONE;
}

void PlayerEngine::StopPipeline(bool repaint) {
    {
        // The reader is told first, so it cannot start another display.
        std::lock_guard<std::mutex> l(displayStartMutex_);
        readerRun_ = false;
        state_ = ENGINE_STOPPING;
        stepEvent_.Set();
        displayEvent_.Set();
        JoinUnlessSelf(displayThread_);
    }
    // It was set only to wake the display. Left set, it would count as a step request at the next
    // pause.
    stepEvent_.Reset();
    paused_ = false;
    readerRun_ = false;
    readerEvent_.Set();
    JoinUnlessSelf(readerThread_);
    // The decoders stay open for the next play; only their streams end.
    bank_.Flush();
    if (repaint) display_->Repaint();
    // Freed only after both threads have been dealt with; StartReader sets it up again.
    ring_.Free();
    display_->Release();
}

int PlayerEngine::CmdStop(intptr_t p1) {
    source_.ClearQueue();
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        std::memset(lastWidth_, 0, sizeof lastWidth_);
        std::memset(lastHeight_, 0, sizeof lastHeight_);
    }
    const int state = state_;
    if (source_.IsNetwork()) {
        // Playing includes a play still waiting for its first GOP.
        const bool playing = (state >= ENGINE_PLAYING && state <= ENGINE_FAST_BACKWARD) ||
                             (state == ENGINE_OPENED && PipelineRunning());
        if (!playing) {
            Raise(PM_STOP_NOT_PLAYING);
            return PS_STOP_FAILED;
        }
        audio_->Close();
        StopPipeline(true);
        // Waits out a source call still in progress on another thread before the stop is reported.
        source_.Barrier();
        stepIndex_ = -1;
        return PS_STOPPED;
    }
    if (state == ENGINE_OPENED) {
        Raise(PM_STOP_NOT_PLAYING);
        return PS_STOP_FAILED;
    }
    // A source already stopped has no pipeline to end but is still rewound and answered as
    // stopped. A p1 other than 0 leaves out the repaint.
    if (state != ENGINE_STOPPING) StopPipeline(p1 == 0);
    // Back to the start, so the next PLAY begins there.
    if (source_.IsOpen()) source_.Seek(0);
    stepIndex_ = -1;
    return PS_STOPPED;
}

int PlayerEngine::CmdSnapshot(intptr_t, int p2, const Command& c) {
    if (!source_.IsOpen()) {
        Raise(PM_SNAPSHOT_NOTHING_OPEN);
        return PS_SNAPSHOT_REFUSED;
    }
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        if (channels_ < 0) {
            Raise(PM_SNAPSHOT_NO_CHANNELS);
            return PS_SNAPSHOT_REFUSED;
        }
    }
    // The rectangle was copied when the command was queued.
    display_->Snapshot(c.rect, uint32_t(p2), c.text);
    return PS_SNAPSHOT_DONE;
}

int PlayerEngine::CmdStopClose(intptr_t p1) {
    readerRun_ = false;
    if (CmdStop(p1) == PS_STOPPED) {
        // CommandBody will report only the close, so the stop is reported from here and the
        // program gets both. The close is tried even when the stop was refused, as with a source
        // that was opened but not played.
        Status(PS_STOPPED, lastStatusValue_);
        readerRun_ = false;
        readerEvent_.Set();
        display_->Repaint();
    }
    return CmdClose();
}

void PlayerEngine::AfterOpen(int channels) {
    std::lock_guard<std::mutex> l(viewMutex_);
    channels_ = channels;
    fullScreen_ = 0;
    layout_ = layoutDrawn_ = DefaultLayout(channels);
    std::memset(lastWidth_, 0, sizeof lastWidth_);
    std::memset(lastHeight_, 0, sizeof lastHeight_);
}

bool PlayerEngine::Open(int type, const char* path1, const char* path2) {
    if (!source_.TakesOpen(type, path1, path2)) return false;
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        countUnknown_ = false;
        // Marked unknown before the open is tried, so a failed open does not leave the channel
        // count of the source before.
        channels_ = -1;
    }
    if (!source_.Open(type, path1 ? path1 : "", path2 ? path2 : "")) return false;
    // A recording gives its sound format itself (SampleRate), a disk once
    // it is found: nothing of the source before stays.
    sampleRate_ = -1;
    sampleBits_ = -1;
    AfterOpen(source_.ChannelCount());
    return true;
}

bool PlayerEngine::OpenLive(const NetPlayParam& param, int linkMode, int runMode, const uint8_t* mac,
                            const char* name, ConnectorProc connector) {
    if (source_.IsOpen()) {
        // Whatever is open is stopped and closed without a status; the
        // program opens again.
        std::lock_guard<std::mutex> run(runMutex_);
        CmdStop(0);
        clock_->SleepMs(100);
        CmdClose();
        return false;
    }
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        countUnknown_ = false;
        channels_ = -1;
    }
    sampleRate_ = -1;
    sampleBits_ = -1;
    const PlaySource::LiveOpen r = source_.OpenLive(param, linkMode, runMode, mac, name, connector);
    // With refused parameters the type is live all the same and no layout is set. The next
    // OpenLive finds a source open, closes it and returns false.
    if (!r.accepted || !r.configured) return false;
    AfterOpen(source_.ChannelCount());
    // The view is set up even if the link start was not taken; false then means not started, not
    // closed.
    return r.started;
}

bool PlayerEngine::OpenHistory(const uint8_t* mac, const char* name, const char* address, int runMode,
                               int linkChoice, ConnectorProc connector) {
    if (!source_.OpenHistory(mac, name, address, runMode, linkChoice, connector)) return false;
    sampleRate_ = -1;
    sampleBits_ = -1;
    const int count = source_.ChannelCount();
    AfterOpen(count);
    // Taken only now because AfterOpen locks viewMutex_ itself. A count of -1 makes
    // FullScreenIndex answer -1.
    std::lock_guard<std::mutex> l(viewMutex_);
    countUnknown_ = count == -1;
    return true;
}

// A recording's own format (read when it opened), else the one the GOPs
// gave (network sources).
int PlayerEngine::SampleRate() {
    if (!source_.IsOpen()) return -1;
    const int own = source_.SampleRate();
    return own >= 0 ? own : int(sampleRate_);
}
int PlayerEngine::SampleBits() {
    if (!source_.IsOpen()) return -1;
    const int own = source_.SampleBits();
    return own >= 0 ? own : int(sampleBits_);
}

int PlayerEngine::FullScreenIndex() {
    std::lock_guard<std::mutex> l(viewMutex_);
    if (!source_.IsOpen() || channels_ < 0 || countUnknown_) return -1;
    return fullScreen_;
}

bool PlayerEngine::SetFullScreen(int index) {
    {
        std::lock_guard<std::mutex> l(viewMutex_);
        // 0 leaves full screen and 1 up to the channel count picks a channel. While the count is
        // -1 even 0 is refused.
        if (!source_.IsOpen() || index < 0 || index > channels_) return false;
        fullScreen_ = index;
    }
    // The lock is released before this, so other view calls do not wait out the second.
    clock_->SleepMs(1000);
    display_->Repaint();
    return true;
}

int PlayerEngine::DivStatus() {
    std::lock_guard<std::mutex> l(viewMutex_);
    if (!source_.IsOpen() || channels_ < 8) return -1;
    return layout_;
}

bool PlayerEngine::SetDivStatus(int code) {
    if (!source_.IsOpen()) return false;
    const int count = source_.ChannelCount();
    std::lock_guard<std::mutex> l(viewMutex_);
    // The count is asked again because it may have been unknown at opening; a negative answer
    // keeps the earlier one.
    if (count >= 0) channels_ = count;
    if (channels_ < 8 || code < 1 || code > 7) return false;
    layout_ = code;
    return true;
}

bool PlayerEngine::DisplayOsd(bool on) {
    osd_ = on;
    display_->SetOsd(on);
    return on;
}

bool PlayerEngine::OpenVoice() {
    // A gain of 2.0 reads back as volume 75. It is set even when the sound was already on,
    // although the answer is then false.
    gain_ = 2.0f;
    if (soundOn_) return false;
    soundOn_ = true;
    return true;
}

void PlayerEngine::CloseVoice() {
    soundOn_ = false;
    gain_ = 0.0f;
}

bool PlayerEngine::SetVoiceVolume(int v) {
    if (v < 0 || v > 100) return false;
    // Two straight lines that meet at volume 50: 25 gives 0.5, 50 gives 1.0, 75 gives 2.0 and 100
    // gives 3.0.
    gain_ = v <= 50 ? float(v) / 50.0f : 1.0f + float(v - 50) * 2.0f / 50.0f;
    return true;
}

// The inverse of the curve in SetVoiceVolume: 2.0 gives (2.0 - 1.0) * 25 + 50 = 75. A gain above 3
// or below 0 leaves *v as it was.
bool PlayerEngine::TellVoiceVolume(int* v) {
    if (v == nullptr) return false;
    const float g = gain_;
    // A small allowance keeps a volume set through SetVoiceVolume exact.
    if (g >= 0.0f && g <= 1.0f) *v = int(g * 50.0f + 1e-3f);
    else if (g > 1.0f && g <= 3.0f) *v = int((g - 1.0f) * 25.0f + 50.0f + 1e-3f);
    else return false;
    return true;
}

bool PlayerEngine::SetRecord(const char* baseName, bool on) {
    if (!on) return recorder_.Stop();
    if (baseName == nullptr || *baseName == '\0') return false;
    return recorder_.Start(baseName);
}

// Reads on from the current position until a GOP in the time range carries GPS data, and leaves
// the source where the search ended. The bytes are copied as they stand, without an added
// terminator, so the caller provides 10 for the latitude and 11 for the longitude.
bool PlayerEngine::GetGpsData(int from, int to, char* latitude, char* longitude) {
    if (!source_.IsRecording()) return false;
    const std::unique_ptr<uint8_t[]> storage(new uint8_t[player::kRawGopBufferSize]);  // not zero-filled
    const std::span<uint8_t> buffer(storage.get(), player::kRawGopBufferSize);
    auto probe = std::make_unique<player::GopProbe>();
    player::AllocGopProbe(*probe);
    bool found = false;
    int failures = 0;
    for (;;) {
        const int64_t before = source_.Tell();
        size_t len = buffer.size();
        const int r = source_.Read(ReadKind::Next, 0, buffer.data(), len);
        if (r == READ_OK) {
            failures = 0;
            if (player::ProbeGop(buffer.data(), len, *probe) != 0) continue;
            const uint32_t t = probe->GopTime;
            // The start time is included, the end time is not. Both are compared unsigned, so a
            // negative value counts as a very large one.
            if (uint32_t(from) <= t && t < uint32_t(to) && probe->Side.GpsCount > 0) {
                if (latitude) std::memcpy(latitude, probe->Side.Gps[0].Latitude, 10);
                if (longitude) std::memcpy(longitude, probe->Side.Gps[0].Longitude, 11);
                found = true;
                break;
            }
            continue;
        }
        if (r != READ_FAILED) break;  // end of the source, or nothing readable
        // A failed read that does not move on would repeat for ever: step
        // past its block, and give up after many failures in a row.
        if (source_.Tell() == before && source_.Seek(uint64_t(before) + 512) != 0) break;
        if (++failures > 1000) break;
    }
    player::FreeGopProbe(*probe);
    return found;
}

PlayerEngine& Engine() {
    // Built on the first call, which the language makes safe across threads, and destroyed at
    // program exit, where the destructor ends the threads.
    static PlayerEngine engine;
    return engine;
}

}  // namespace vistrel
