// The receive side of Trellan's wire framing, apart from the socket: bytes
// go in as the socket hands them over, whole packets come out. A frame that
// fits the staging buffer is handed out from there; a larger one is
// collected in a buffer of its own, grown step by step as its bytes arrive,
// so an announced length alone never reserves memory.
//
//   FrameReader r;
//   ssize_t n = recv(fd, r.Space(), r.SpaceSize(), 0);
//   r.Commit(n);
//   while ((what = r.Take(&data, &length, &word)) == FrameReader::kPacket) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/trellan.h"

namespace trellan {

class FrameReader {
public:
    struct Limits {
        size_t staging = 256 * 1024;            // bytes received in one go
        uint32_t maxFrame = TRELLAN_MAX_FRAME;  // longest packet taken
        size_t bigStep = 4u << 20;              // growth of a large frame's buffer
        size_t keepBig = 8u << 20;              // larger buffers are freed after use
    };
    enum Result { kPacket, kMore, kBadMagic, kTooLong };

    FrameReader() : FrameReader(Limits{}) {}
    explicit FrameReader(const Limits& limits) : lim_(limits), stage_(std::max<size_t>(limits.staging, TRELLAN_FRAME_HEAD)) {}

    // Where the next received bytes go; SpaceSize (asked after this) says
    // how many may go there. Packets handed out by Take stay valid until
    // this is called again.
    char* Space() {
        if (inBig_) {
            size_t want = std::min(bigNeed_ - bigGot_, lim_.bigStep);
            if (big_.size() < bigGot_ + want) big_.resize(bigGot_ + want);
            return big_.data() + bigGot_;
        }
        if (bigDone_) {
            bigDone_ = false;
            if (big_.capacity() > lim_.keepBig) std::vector<char>().swap(big_);
        }
        if (pos_ > 0) {
            std::memmove(stage_.data(), stage_.data() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
        }
        return stage_.data() + len_;
    }
    size_t SpaceSize() const {
        return inBig_ ? std::min(bigNeed_ - bigGot_, lim_.bigStep) : stage_.size() - len_;
    }
    // n bytes were written at Space().
    void Commit(size_t n) {
        if (inBig_) bigGot_ += n;
        else len_ += n;
    }

    // The next whole packet (kPacket, data and length set; frames of no
    // bytes are passed over), kMore when more bytes are needed, or a broken
    // frame head (kBadMagic with the magic found, kTooLong with the length
    // announced in *word). After a broken head nothing more can be read.
    Result Take(char** data, size_t* length, uint32_t* word) {
        if (inBig_) {
            if (bigGot_ < bigNeed_) return kMore;
            inBig_ = false;
            bigDone_ = true;
            *data = big_.data();
            *length = bigNeed_;
            return kPacket;
        }
        while (len_ - pos_ >= TRELLAN_FRAME_HEAD) {
            const char* h = stage_.data() + pos_;
            const uint32_t magic = Le32(h), n = Le32(h + 4);
            if (magic != TRELLAN_FRAME_MAGIC) {
                *word = magic;
                return kBadMagic;
            }
            if (n > lim_.maxFrame) {
                *word = n;
                return kTooLong;
            }
            const size_t avail = len_ - pos_ - TRELLAN_FRAME_HEAD;
            if (avail >= n) {
                pos_ += TRELLAN_FRAME_HEAD;
                *data = stage_.data() + pos_;
                *length = n;
                pos_ += n;
                if (n == 0) continue;
                return kPacket;
            }
            if (TRELLAN_FRAME_HEAD + size_t(n) > stage_.size()) {
                // Too large for the staging buffer: collect it on its own.
                inBig_ = true;
                bigNeed_ = n;
                bigGot_ = avail;
                big_.resize(std::min<size_t>(n, std::max(avail, lim_.bigStep)));
                std::memcpy(big_.data(), h + TRELLAN_FRAME_HEAD, avail);
                pos_ = len_;
            }
            return kMore;
        }
        return kMore;
    }

    // True while bytes of an unfinished frame are held.
    bool MidFrame() const { return inBig_ || len_ > pos_; }

private:
    static uint32_t Le32(const char* p) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
        return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
    }

    Limits lim_;
    std::vector<char> stage_;
    size_t len_ = 0, pos_ = 0;  // bytes in stage_, and how many of them are taken
    std::vector<char> big_;
    size_t bigGot_ = 0, bigNeed_ = 0;
    bool inBig_ = false, bigDone_ = false;
};

}  // namespace trellan
