// The receive side of Trellan's wire framing, apart from the socket: bytes
// go in as the socket hands them over, whole packets come out.
//
// A reader holds only what one link needs between reads: a frame head cut
// short and the received part of an unfinished frame, in a buffer that
// grows with the bytes that arrived (at most twice them, plus one step), so
// an announced length alone never reserves memory. Reads go into a staging
// buffer that the caller lends (one per thread, shared by many links);
// frames that are whole in it are handed out in place. A frame longer than
// the staging buffer is read straight into its own buffer, and after such a
// frame the next head is read on its own so that a following large frame
// goes there at once too.
//
// Readers may share a FramePool: a reader whose link has ended gives its
// frame buffer back there, and a reader whose large frame needs more room
// takes one from there before it grows its own, so a link's first large
// frames go into memory already in use rather than into fresh pages (a
// fresh page costs far more than copying its bytes: tens of microseconds
// on a virtual machine). A buffer taken from the pool may be larger than
// the bytes that arrived call for; the pool's own bounds cover it.
//
//   FrameReader r;
//   size_t room;
//   char* space = r.Space(stage, stageSize, &room);
//   ssize_t n = recv(fd, space, room, 0);
//   r.Commit(n);
//   while ((what = r.Take(&data, &length, &word)) == FrameReader::kPacket) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/trellan.h"

namespace trellan {

// Frame buffers given back by readers, for the next reader that needs one.
// It keeps buffers of `least` to `most` bytes, at most `total` bytes of
// them together; anything else is freed at once.
class FramePool {
public:
    FramePool(size_t least, size_t most, size_t total) : least_(least), most_(most), total_(total) {}
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;
    ~FramePool() {
        for (const Kept& k : kept_) std::free(k.buf);
    }

    // A kept buffer of at least `want` bytes (*cap set to its size): the
    // smallest that holds `whole` bytes, else the largest. Null if none.
    char* Take(size_t want, size_t whole, size_t* cap) {
        std::lock_guard<std::mutex> g(mu_);
        size_t best = kept_.size();
        for (size_t i = 0; i < kept_.size(); ++i) {
            const size_t c = kept_[i].cap;
            if (c < want) continue;
            if (best == kept_.size()) {
                best = i;
                continue;
            }
            const size_t b = kept_[best].cap;
            if (c >= whole ? (b < whole || c < b) : (b < whole && c > b)) best = i;
        }
        if (best == kept_.size()) return nullptr;
        const Kept k = kept_[best];
        kept_[best] = kept_.back();
        kept_.pop_back();
        held_ -= k.cap;
        *cap = k.cap;
        return k.buf;
    }
    // Takes buf (of cap bytes, from malloc) back, or frees it.
    void Give(char* buf, size_t cap) {
        if (!buf) return;
        if (cap >= least_ && cap <= most_) {
            std::lock_guard<std::mutex> g(mu_);
            if (held_ + cap <= total_) {
                try {
                    kept_.push_back({buf, cap});
                    held_ += cap;
                    return;
                } catch (...) {}
            }
        }
        std::free(buf);
    }
    // Bytes kept now.
    size_t Held() {
        std::lock_guard<std::mutex> g(mu_);
        return held_;
    }

private:
    struct Kept {
        char* buf;
        size_t cap;
    };
    const size_t least_, most_, total_;
    std::mutex mu_;
    std::vector<Kept> kept_;
    size_t held_ = 0;
};

class FrameReader {
public:
    struct Limits {
        size_t staging = 256 * 1024;            // frames longer than this are read on their own
        uint32_t maxFrame = TRELLAN_MAX_FRAME;  // longest packet taken
        size_t bigStep = 64 * 1024;             // least growth of a large frame's buffer
        size_t keepBig = 2u << 20;              // larger buffers are freed after use
        FramePool* pool = nullptr;              // where buffers go back and come from
    };
    enum Result { kPacket, kMore, kBadMagic, kTooLong, kNoMemory };

    FrameReader() = default;
    explicit FrameReader(const Limits& limits) : lim_(limits) {}
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader() { Release(); }

    void SetMaxFrame(uint32_t maxFrame) { lim_.maxFrame = maxFrame; }

    // Where the next received bytes go, and how many may go there (*room,
    // never 0): into stage (the caller's staging buffer of stageSize bytes,
    // at least the limits' staging size) or into the reader's own buffers.
    // Null when memory for a large frame cannot be had. Packets handed out
    // by Take stay valid until Space or Take is called again.
    char* Space(char* stage, size_t stageSize, size_t* room) {
        Settle();
        if (inFrame_ && need_ > lim_.staging) {
            const size_t left = need_ - got_;
            // Room for as many bytes again as arrived (at least one step):
            // the buffer doubles, and never holds more than twice what
            // arrived plus one step.
            const size_t step = std::min(left, std::max(got_, lim_.bigStep));
            if (cap_ < got_ + step && !Reserve(got_ + step)) return nullptr;
            into_ = kBody;
            *room = std::min(left, cap_ - got_);
            return buf_ + got_;
        }
        if (!inFrame_ && largeFrames_) {
            into_ = kHead;
            *room = TRELLAN_FRAME_HEAD - headGot_;
            return head_ + headGot_;
        }
        into_ = kStage;
        src_ = stage;
        srcLeft_ = 0;
        *room = stageSize;
        // Between frames, a stream of equal frames is read a whole number of
        // them at a time, so that none is left cut (and copied) at the end.
        const size_t frame = size_t(lastLength_) + TRELLAN_FRAME_HEAD;
        if (!inFrame_ && headGot_ == 0 && lastLength_ > 0 && frame <= stageSize)
            *room = stageSize / frame * frame;
        return stage;
    }

    // n bytes were written where Space pointed.
    void Commit(size_t n) {
        switch (into_) {
        case kBody: got_ += n; break;
        case kHead:
            headGot_ += uint32_t(n);
            if (headGot_ == TRELLAN_FRAME_HEAD) {
                headGot_ = 0;
                headReady_ = true;
            }
            break;
        case kStage: srcLeft_ = n; break;
        }
    }

    // The next whole packet (kPacket, data and length set; frames of no
    // bytes are passed over), kMore when more bytes are needed, a broken
    // frame head (kBadMagic with the magic found, kTooLong with the length
    // announced in *word), or kNoMemory. After a fault nothing more can be
    // read.
    Result Take(char** data, size_t* length, uint32_t* word) {
        Settle();
        for (;;) {
            if (inFrame_) {
                if (srcLeft_ > 0) {
                    const size_t take = std::min(srcLeft_, size_t(need_) - got_);
                    if (!Append(src_, take)) return kNoMemory;
                    src_ += take;
                    srcLeft_ -= take;
                }
                if (got_ < need_) return kMore;
                inFrame_ = false;
                done_ = true;
                largeFrames_ = need_ > lim_.staging;
                *data = buf_;
                *length = need_;
                got_ = 0;
                return kPacket;
            }
            const char* h;
            if (headReady_) {
                h = head_;
                headReady_ = false;
            } else if (srcLeft_ == 0) {
                return kMore;
            } else if (headGot_ > 0 || srcLeft_ < TRELLAN_FRAME_HEAD) {
                const size_t take = std::min(srcLeft_, size_t(TRELLAN_FRAME_HEAD - headGot_));
                std::memcpy(head_ + headGot_, src_, take);
                headGot_ += uint32_t(take);
                src_ += take;
                srcLeft_ -= take;
                if (headGot_ < TRELLAN_FRAME_HEAD) return kMore;
                headGot_ = 0;
                h = head_;
            } else {
                h = src_;
                src_ += TRELLAN_FRAME_HEAD;
                srcLeft_ -= TRELLAN_FRAME_HEAD;
            }
            const uint32_t magic = Le32(h), n = Le32(h + 4);
            if (magic != TRELLAN_FRAME_MAGIC) {
                *word = magic;
                return kBadMagic;
            }
            if (n > lim_.maxFrame) {
                *word = n;
                return kTooLong;
            }
            if (n == 0) continue;
            lastLength_ = n;
            if (srcLeft_ >= n) {
                largeFrames_ = false;
                *data = src_;
                *length = n;
                src_ += n;
                srcLeft_ -= n;
                return kPacket;
            }
            inFrame_ = true;
            need_ = n;
            got_ = 0;
        }
    }

    // True while bytes of an unfinished frame are held.
    bool MidFrame() const { return inFrame_ || headGot_ > 0 || headReady_; }
    // Bytes of memory held for unfinished frames.
    size_t Held() const { return cap_; }
    // Gives the frame buffer back to the pool, or frees it (for a link that
    // has ended).
    void Release() {
        if (lim_.pool)
            lim_.pool->Give(buf_, cap_);
        else
            std::free(buf_);
        buf_ = nullptr;
        cap_ = 0;
    }

private:
    enum Into { kStage, kHead, kBody };

    static uint32_t Le32(const char* p) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
        return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
    }
    // The packet handed out last is no longer in use.
    void Settle() {
        if (!done_) return;
        done_ = false;
        if (cap_ > lim_.keepBig) Release();
    }
    bool Reserve(size_t n) {
        if (n <= cap_) return true;
        // A large frame takes a buffer from the pool when one is there
        // (frames that fit the staging buffer are cut only now and then, and
        // the small buffers they need are cheap).
        if (lim_.pool && need_ > lim_.staging) {
            size_t cap = 0;
            if (char* q = lim_.pool->Take(n, need_, &cap)) {
                if (got_ > 0) std::memcpy(q, buf_, got_);
                lim_.pool->Give(buf_, cap_);
                buf_ = q;
                cap_ = cap;
                return true;
            }
        }
        char* q = static_cast<char*>(std::realloc(buf_, n));  // never zero-filled
        if (!q) return false;
        buf_ = q;
        cap_ = n;
        return true;
    }
    bool Append(const char* p, size_t n) {
        if (n == 0) return true;
        if (cap_ < got_ + n &&
            !Reserve(std::min<size_t>(need_, std::max({got_ + n, cap_ * 2, size_t(4096)}))))
            return false;
        std::memcpy(buf_ + got_, p, n);
        got_ += n;
        return true;
    }

    Limits lim_;
    char head_[TRELLAN_FRAME_HEAD] = {};
    uint32_t headGot_ = 0;
    bool headReady_ = false;    // head_ holds a whole head read on its own
    bool largeFrames_ = false;  // the last frame was large: read the next head on its own
    bool inFrame_ = false;
    bool done_ = false;         // buf_ holds the packet handed out last
    uint32_t need_ = 0;         // length of the unfinished frame
    uint32_t lastLength_ = 0;   // length of the last frame begun
    size_t got_ = 0;            // its bytes in buf_
    char* buf_ = nullptr;
    size_t cap_ = 0;
    Into into_ = kStage;
    char* src_ = nullptr;  // staged bytes not taken yet
    size_t srcLeft_ = 0;
};

}  // namespace trellan
