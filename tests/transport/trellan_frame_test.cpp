// The transport's frame reader and the pool its links share: a link's
// large frames go into a buffer an ended link gave back, what the pool
// keeps stays within its bounds, and a reader that finds nothing there
// still grows only with the bytes that arrived.
#include "transport/frame_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using trellan::FramePool;
using trellan::FrameReader;

constexpr size_t kStaging = 256 * 1024;

std::string Frame(uint32_t length, char fill) {
    std::string f(TRELLAN_FRAME_HEAD + length, fill);
    const uint32_t magic = TRELLAN_FRAME_MAGIC;
    for (int i = 0; i < 4; ++i) {
        f[size_t(i)] = char((magic >> (8 * i)) & 0xFF);
        f[size_t(4 + i)] = char((length >> (8 * i)) & 0xFF);
    }
    return f;
}

// Feeds `stream` to the reader in pieces of at most `piece` bytes, as reads
// of a socket would hand them over, and notes where every piece went.
struct Feed {
    std::vector<std::string> packets;
    std::vector<const char*> packetAt;
    std::vector<size_t> heldAfterPiece, arrivedAfterPiece;
    bool fault = false;
};

Feed FeedAll(FrameReader& r, const std::string& stream, size_t piece) {
    Feed f;
    std::vector<char> stage(kStaging);
    size_t fed = 0;
    while (fed < stream.size() && !f.fault) {
        size_t room = 0;
        char* space = r.Space(stage.data(), stage.size(), &room);
        if (!space) {
            f.fault = true;
            break;
        }
        const size_t n = std::min({room, piece, stream.size() - fed});
        std::memcpy(space, stream.data() + fed, n);
        r.Commit(n);
        fed += n;
        for (;;) {
            char* data = nullptr;
            size_t length = 0;
            uint32_t word = 0;
            const FrameReader::Result got = r.Take(&data, &length, &word);
            if (got == FrameReader::kMore) break;
            if (got != FrameReader::kPacket) {
                f.fault = true;
                break;
            }
            f.packets.emplace_back(data, length);
            f.packetAt.push_back(data);
        }
        f.heldAfterPiece.push_back(r.Held());
        f.arrivedAfterPiece.push_back(fed);
    }
    return f;
}

FrameReader::Limits WithPool(FramePool* pool) {
    FrameReader::Limits l;
    l.staging = kStaging;
    l.pool = pool;
    return l;
}

TEST(TrellanFrames, ALinksLargeFramesGoIntoTheBufferAnEndedLinkGaveBack) {
    FramePool pool(kStaging, 2u << 20, 16u << 20);
    const std::string stream = Frame(1u << 20, 'a') + Frame(1u << 20, 'b') + Frame(100, 'c');
    const char* firstBuffer = nullptr;
    {
        FrameReader first(WithPool(&pool));
        const Feed f = FeedAll(first, stream, 128 * 1024);
        ASSERT_FALSE(f.fault);
        ASSERT_EQ(f.packets.size(), 3u);
        firstBuffer = f.packetAt[0];
        EXPECT_EQ(f.packetAt[1], firstBuffer); // the link keeps its buffer between frames
        EXPECT_EQ(pool.Held(), 0u);
    } // the link ends
    EXPECT_EQ(pool.Held(), size_t(1u << 20));

    FrameReader second(WithPool(&pool));
    const Feed f = FeedAll(second, stream, 128 * 1024);
    ASSERT_FALSE(f.fault);
    ASSERT_EQ(f.packets.size(), 3u);
    EXPECT_EQ(f.packets[0], std::string(1u << 20, 'a'));
    EXPECT_EQ(f.packets[1], std::string(1u << 20, 'b'));
    EXPECT_EQ(f.packets[2], std::string(100, 'c'));
    // Its first large frame went into that buffer, taken whole at once.
    EXPECT_EQ(f.packetAt[0], firstBuffer);
    EXPECT_EQ(f.packetAt[1], firstBuffer);
    EXPECT_EQ(pool.Held(), 0u);
    second.Release();
    EXPECT_EQ(pool.Held(), size_t(1u << 20));
}

TEST(TrellanFrames, PoolKeepsOnlyWhatItsBoundsAllow) {
    struct Case {
        const char* what;
        std::vector<size_t> given;
        size_t held;
    };
    const size_t kLeast = 64 * 1024, kMost = 1u << 20, kTotal = 2u << 20;
    const Case cases[] = {
        {"smaller than worth keeping", {kLeast - 1}, 0},
        {"larger than a kept buffer may be", {kMost + 1}, 0},
        {"the smallest and the largest kept", {kLeast, kMost}, kLeast + kMost},
        {"up to the total, the rest freed", {kMost, kMost, kLeast}, kTotal},
    };
    for (const Case& c : cases) {
        FramePool pool(kLeast, kMost, kTotal);
        for (size_t n : c.given) pool.Give(static_cast<char*>(std::malloc(n)), n);
        EXPECT_EQ(pool.Held(), c.held) << c.what;
    }
}

TEST(TrellanFrames, PoolHandsOutTheSmallestBufferThatHoldsTheWholeFrame) {
    FramePool pool(1, 1u << 20, 4u << 20);
    for (size_t n : {size_t(300 << 10), size_t(1u << 20), size_t(600 << 10)})
        pool.Give(static_cast<char*>(std::malloc(n)), n);
    size_t cap = 0;
    char* b = pool.Take(4096, 500 << 10, &cap); // the whole frame: 500 KiB
    EXPECT_EQ(cap, size_t(600 << 10));
    std::free(b);
    b = pool.Take(4096, 2u << 20, &cap); // none holds 2 MiB: the largest
    EXPECT_EQ(cap, size_t(1u << 20));
    std::free(b);
    EXPECT_EQ(pool.Take(400 << 10, 2u << 20, &cap), nullptr); // none of 400 KiB left
    EXPECT_EQ(pool.Held(), size_t(300 << 10));
}

TEST(TrellanFrames, WithNothingToTakeABufferGrowsOnlyWithWhatArrived) {
    // An announced frame near the cap, of which 1 MiB arrives: the buffer
    // follows the bytes (at most twice them, plus one step of 64 KiB), with
    // an empty pool and without one.
    FramePool empty(kStaging, 2u << 20, 16u << 20);
    const std::string stream = Frame(TRELLAN_MAX_FRAME - 1, 'x').substr(0, (1u << 20) + TRELLAN_FRAME_HEAD);
    for (FramePool* pool : {&empty, static_cast<FramePool*>(nullptr)}) {
        FrameReader r(WithPool(pool));
        const Feed f = FeedAll(r, stream, 32 * 1024);
        ASSERT_FALSE(f.fault);
        EXPECT_TRUE(f.packets.empty());
        EXPECT_TRUE(r.MidFrame());
        for (size_t i = 0; i < f.heldAfterPiece.size(); ++i)
            EXPECT_LE(f.heldAfterPiece[i], 2 * f.arrivedAfterPiece[i] + 64 * 1024) << "after piece " << i;
    }
}

} // namespace
