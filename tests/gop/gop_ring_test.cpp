#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/gop_store.h"

using namespace player;

namespace {

GopImage Image(const std::vector<uint8_t>& b, int64_t start) {
    return GopImage{b.data(), int32_t(b.size()), start, start + int64_t(b.size())};
}

class RingTest : public ::testing::Test {
protected:
    void SetUp() override { ring.Init(); }
    GopRing ring;
    std::vector<uint8_t> a = std::vector<uint8_t>(100, 'a'), b = std::vector<uint8_t>(200, 'b'),
                         c = std::vector<uint8_t>(300, 'c'), d = std::vector<uint8_t>(400, 'd');
};

}  // namespace

TEST_F(RingTest, PutsInOrderAndRefusesAFourth) {
    EXPECT_FALSE(ring.Put(Image(a, 0)));
    ring.Put(Image(b, 512));
    ring.Put(Image(c, 1024));
    EXPECT_EQ(ring.OccupiedCount(), 3);
    EXPECT_EQ(ring.GopCount(), 3);
    ring.Put(Image(d, 2048));  // full: refused
    for (int i = 0; i < 3; ++i) {
        GopSlot* s = ring.Front();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Length, 100 * (i + 1));
        EXPECT_EQ(s->Data[0], 'a' + i);
        EXPECT_EQ(s->StartPos, i == 0 ? 0 : 512 * (1 << (i - 1)));
        EXPECT_TRUE(ring.Release());
    }
    EXPECT_EQ(ring.Front(), nullptr);
    EXPECT_FALSE(ring.Release());
}

TEST_F(RingTest, PutIntoEmptyRingUsesSlotZero) {
    ring.Put(Image(a, 0));
    ring.Put(Image(b, 0));
    ring.Release();
    ring.Release();
    EXPECT_EQ(ring.ReadIndex(), 2);
    EXPECT_EQ(ring.StateOf(0), SLOT_CONSUMED);
    ring.Put(Image(c, 0));
    EXPECT_EQ(ring.ReadIndex(), 0);
    EXPECT_EQ(ring.WriteIndex(), 0);
    EXPECT_EQ(ring.Front()->Data[0], 'c');
}

TEST_F(RingTest, EndMarkerStatesAndOverwrite) {
    // On an empty ring the marker lands in slot 0 but reports false.
    EXPECT_FALSE(ring.MarkEnd());
    EXPECT_EQ(ring.StateOf(0), SLOT_END);
    EXPECT_EQ(ring.OccupiedCount(), 1);
    EXPECT_EQ(ring.GopCount(), 0);
    // A second marker at the write index is not placed.
    EXPECT_FALSE(ring.MarkEnd());
    // A put onto the marker at the write index overwrites it in place.
    ring.Put(Image(a, 0));
    EXPECT_EQ(ring.StateOf(0), SLOT_GOP);
    EXPECT_EQ(ring.WriteIndex(), 0);
    EXPECT_TRUE(ring.MarkEnd());
    EXPECT_EQ(ring.StateOf(1), SLOT_END);
    ring.Put(Image(b, 0));
    EXPECT_EQ(ring.StateOf(1), SLOT_GOP);
    EXPECT_EQ(ring.Front()->Data[0], 'a');
    // Releasing: a GOP slot becomes consumed, an end slot empty.
    ring.Release();
    EXPECT_EQ(ring.StateOf(0), SLOT_CONSUMED);
    EXPECT_TRUE(ring.MarkEnd());
    ring.Release();
    ring.Release();
    EXPECT_EQ(ring.StateOf(2), SLOT_EMPTY);
    EXPECT_EQ(ring.OccupiedCount(), 0);
}

TEST_F(RingTest, FullRingRefusesMarker) {
    ring.Put(Image(a, 0));
    ring.Put(Image(b, 0));
    ring.Put(Image(c, 0));
    EXPECT_FALSE(ring.MarkEnd());
    EXPECT_EQ(ring.GopCount(), 3);
}

TEST_F(RingTest, ResetEmptiesAndFreeDropsBuffers) {
    ring.Put(Image(a, 0));
    ring.MarkEnd();
    ring.Reset();
    EXPECT_EQ(ring.OccupiedCount(), 0);
    ring.Put(Image(b, 0));
    EXPECT_EQ(ring.Front()->Data[0], 'b');
    ring.Free();
    EXPECT_EQ(ring.OccupiedCount(), 0);
    ring.Put(Image(c, 0));  // no buffers: refused, nothing stored
    EXPECT_EQ(ring.OccupiedCount(), 0);
}

TEST_F(RingTest, OversizedGopIsRefused) {
    GopImage big{a.data(), int32_t(kRawGopBufferSize + 1), 0, 0};
    ring.Put(big);
    EXPECT_EQ(ring.OccupiedCount(), 0);
}

TEST_F(RingTest, ProducerAndConsumerThreadsKeepOrder) {
    constexpr int kGops = 500;
    std::thread producer([&] {
        std::vector<uint8_t> buf(64);
        for (int i = 0; i < kGops; ++i) {
            buf[0] = uint8_t(i);
            buf[1] = uint8_t(i >> 8);
            while (ring.OccupiedCount() == 3) std::this_thread::yield();
            ring.Put(GopImage{buf.data(), 64, i, i + 1});
        }
        // An empty ring takes the marker without reporting it.
        auto marked = [&] {
            for (int k = 0; k < 3; ++k)
                if (ring.StateOf(k) == SLOT_END) return true;
            return false;
        };
        while (!ring.MarkEnd() && !marked()) {
        }
    });
    int expect = 0;
    for (;;) {
        GopSlot* s = ring.Front();
        if (s == nullptr) { std::this_thread::yield(); continue; }
        if (s->State == SLOT_END) break;
        ASSERT_EQ(s->Data[0] | s->Data[1] << 8, expect);
        ASSERT_EQ(s->StartPos, expect);
        ++expect;
        ring.Release();
    }
    producer.join();
    EXPECT_EQ(expect, kGops);
}

TEST(GopProbeStore, AllocAndFree) {
    auto* probe = new GopProbe();
    ASSERT_TRUE(AllocGopProbe(*probe));
    EXPECT_EQ(probe->State, -2);
    EXPECT_NE(probe->AudioBuffer, nullptr);
    for (auto* p : probe->Picture) ASSERT_NE(p, nullptr);
    probe->Picture[15][kProbePictureSize - 1] = 1;  // the whole buffer is usable
    probe->AudioBuffer[kProbeAudioSize - 1] = 1;
    ASSERT_TRUE(FreeGopProbe(*probe));
    EXPECT_EQ(probe->AudioBuffer, nullptr);
    EXPECT_EQ(probe->State, 0);
    delete probe;
}
