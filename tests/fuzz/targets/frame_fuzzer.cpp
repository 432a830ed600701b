// Fuzz target of the transport's frame reader: every input is a received
// byte stream with a few choices in front (staging size, growth step and
// whether the reader shares a pool of frame buffers with the readers of
// earlier inputs, the sizes of the pieces the socket hands over; a piece
// goes where the reader asks: the lent staging buffer, its own head or its
// own frame buffer). The stream goes through the reader piece by piece,
// with limits small enough that frames longer than the staging buffer are
// common, and must give exactly what one reading of the whole stream gives:
// the same packets in order, the same fault at the same place, and the same
// answer to whether a frame was left unfinished.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/targets/check.h"
#include "tests/fuzz/targets/fuzz_env.h"
#include "transport/frame_reader.h"

using trellan::FrameReader;

namespace {

constexpr uint32_t kMaxFrame = 4096;

struct Outcome {
    std::vector<std::vector<char>> packets;
    FrameReader::Result fault = FrameReader::kMore;  // kMore: none
    uint32_t word = 0;
    bool unfinished = false;
};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The whole stream read at once, straight from the format.
Outcome Reference(const std::vector<uint8_t>& s) {
    Outcome o;
    size_t pos = 0;
    while (s.size() - pos >= TRELLAN_FRAME_HEAD) {
        const uint32_t magic = Le32(&s[pos]), n = Le32(&s[pos + 4]);
        if (magic != TRELLAN_FRAME_MAGIC) {
            o.fault = FrameReader::kBadMagic;
            o.word = magic;
            return o;
        }
        if (n > kMaxFrame) {
            o.fault = FrameReader::kTooLong;
            o.word = n;
            return o;
        }
        if (s.size() - pos - TRELLAN_FRAME_HEAD < n) break;
        const char* body = reinterpret_cast<const char*>(&s[pos + TRELLAN_FRAME_HEAD]);
        if (n > 0) o.packets.emplace_back(body, body + n);
        pos += TRELLAN_FRAME_HEAD + n;
    }
    o.unfinished = pos < s.size();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::Reader in(data, size);
    FrameReader::Limits lim;
    lim.staging = 8 + in.U8() % 120;
    const uint8_t step = in.U8();
    lim.bigStep = 1 + step % 64;
    lim.keepBig = 256;
    lim.maxFrame = kMaxFrame;
    // Buffers given back by earlier inputs' readers, taken again by later ones.
    static trellan::FramePool pool(16, lim.keepBig, 1024);
    if (step & 0x40) lim.pool = &pool;
    uint8_t pieces[4];
    for (uint8_t& p : pieces) p = uint8_t(1 + in.U8() % 200);
    const std::vector<uint8_t> stream = in.Rest();

    FrameReader r(lim);
    std::vector<char> stage(lim.staging);
    Outcome got;
    size_t fed = 0, turn = 0;
    while (fed < stream.size() && got.fault == FrameReader::kMore) {
        size_t piece = std::min<size_t>(pieces[turn++ % 4], stream.size() - fed);
        while (piece > 0) {
            size_t room = 0;
            char* space = r.Space(stage.data(), stage.size(), &room);
            FUZZ_CHECK(space != nullptr && room > 0);
            const size_t n = std::min(piece, room);
            std::memcpy(space, &stream[fed], n);
            r.Commit(n);
            fed += n;
            piece -= n;
            for (;;) {
                char* p = nullptr;
                size_t len = 0;
                uint32_t word = 0;
                const FrameReader::Result res = r.Take(&p, &len, &word);
                if (res == FrameReader::kMore) break;
                if (res == FrameReader::kPacket) {
                    FUZZ_CHECK(len > 0 && len <= kMaxFrame);
                    FUZZ_CHECK(r.Held() <= kMaxFrame);
                    got.packets.emplace_back(p, p + len);
                    continue;
                }
                got.fault = res;
                got.word = word;
                break;
            }
            if (got.fault != FrameReader::kMore) break;
        }
    }
    got.unfinished = got.fault == FrameReader::kMore && r.MidFrame();

    const Outcome want = Reference(stream);
    FUZZ_CHECK(got.packets == want.packets);
    FUZZ_CHECK(got.fault == want.fault && got.word == want.word);
    FUZZ_CHECK(got.unfinished == want.unfinished);
    return 0;
}
