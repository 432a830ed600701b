#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
    EXPECT_TRUE(ring.Put(Image(a, 0)));
    EXPECT_TRUE(ring.Put(Image(b, 512)));
    EXPECT_TRUE(ring.Put(Image(c, 1024)));
    EXPECT_EQ(ring.OccupiedCount(), 3);
    EXPECT_EQ(ring.GopCount(), 3);
    EXPECT_FALSE(ring.Put(Image(d, 2048)));  // full: refused
    for (int i = 0; i < 3; ++i) {
        GopHold s = ring.Front();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Length, 100 * (i + 1));
        EXPECT_EQ(s->Data[0], 'a' + i);
        EXPECT_EQ(s->StartPos, i == 0 ? 0 : 512 * (1 << (i - 1)));
        EXPECT_TRUE(s.Consume());
        EXPECT_FALSE(s.Consume());  // a hold is consumed once
    }
    EXPECT_FALSE(ring.Front());
}

TEST_F(RingTest, PutIntoEmptyRingUsesSlotZero) {
    ring.Put(Image(a, 0));
    ring.Put(Image(b, 0));
    ring.Front().Consume();
    ring.Front().Consume();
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
    EXPECT_TRUE(ring.Put(Image(a, 0)));
    EXPECT_EQ(ring.StateOf(0), SLOT_GOP);
    EXPECT_EQ(ring.WriteIndex(), 0);
    EXPECT_TRUE(ring.MarkEnd());
    EXPECT_EQ(ring.StateOf(1), SLOT_END);
    ring.Put(Image(b, 0));
    EXPECT_EQ(ring.StateOf(1), SLOT_GOP);
    EXPECT_EQ(ring.Front()->Data[0], 'a');
    // Releasing: a GOP slot becomes consumed, an end slot empty.
    EXPECT_TRUE(ring.Front().Consume());
    EXPECT_EQ(ring.StateOf(0), SLOT_CONSUMED);
    EXPECT_TRUE(ring.MarkEnd());
    EXPECT_TRUE(ring.Front().Consume());
    GopHold end = ring.Front();
    EXPECT_EQ(end->State, SLOT_END);
    EXPECT_TRUE(end.Consume());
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
    EXPECT_FALSE(ring.Put(Image(c, 0)));  // no buffers: refused, nothing stored
    EXPECT_EQ(ring.OccupiedCount(), 0);
}

TEST_F(RingTest, GopOrEndReadBeforeAResetIsDropped) {
    GopImage stale = Image(a, 0);
    stale.Generation = ring.Generation();
    const uint32_t before = ring.Generation();
    ring.Reset();
    EXPECT_FALSE(ring.Put(stale));
    ring.MarkEnd(before);
    EXPECT_EQ(ring.OccupiedCount(), 0);
    GopImage current = Image(b, 0);
    current.Generation = ring.Generation();
    EXPECT_TRUE(ring.Put(current));
    EXPECT_TRUE(ring.Put(Image(c, 0)));  // no generation: put whatever came
    EXPECT_EQ(ring.GopCount(), 2);
    EXPECT_EQ(ring.Front()->Data[0], 'b');
    EXPECT_TRUE(ring.MarkEnd(ring.Generation()));
    EXPECT_EQ(ring.OccupiedCount(), 3);
}

TEST_F(RingTest, OversizedGopIsRefused) {
    GopImage big{a.data(), int32_t(kRawGopBufferSize + 1), 0, 0};
    EXPECT_FALSE(ring.Put(big));
    EXPECT_EQ(ring.OccupiedCount(), 0);
}

TEST_F(RingTest, ProducerAndConsumerThreadsKeepOrder) {
    constexpr int kGops = 500;
    std::thread producer([&] {
        std::vector<uint8_t> buf(64);
        for (int i = 0; i < kGops; ++i) {
            buf[0] = uint8_t(i);
            buf[1] = uint8_t(i >> 8);
            // A refused GOP stays with the producer, which tries again.
            while (!ring.Put(GopImage{buf.data(), 64, i, i + 1})) std::this_thread::yield();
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
        GopHold s = ring.Front();
        if (!s) { std::this_thread::yield(); continue; }
        if (s->State == SLOT_END) break;
        ASSERT_EQ(s->Data[0] | s->Data[1] << 8, expect);
        ASSERT_EQ(s->StartPos, expect);
        ++expect;
        s.Consume();
    }
    producer.join();
    EXPECT_EQ(expect, kGops);
}

TEST_F(RingTest, ResetLeavesAHeldGopWholeUntilItsConsumerIsDone) {
    ring.Put(Image(a, 0));
    ring.Put(Image(b, 512));
    GopHold held = ring.Front();
    ASSERT_TRUE(held);
    EXPECT_EQ(held.Index(), 0);
    ring.Reset();
    EXPECT_EQ(ring.OccupiedCount(), 0);
    EXPECT_EQ(ring.HoldsOf(0), 1);
    // The writer goes round the held slot: the empty ring starts behind it
    // and a GOP or marker for the held slot itself is refused.
    EXPECT_TRUE(ring.Put(Image(c, 1024)));
    EXPECT_TRUE(ring.Put(Image(d, 2048)));
    EXPECT_EQ(ring.StateOf(1), SLOT_GOP);
    EXPECT_EQ(ring.StateOf(2), SLOT_GOP);
    EXPECT_TRUE(ring.Full());
    EXPECT_FALSE(ring.Put(Image(b, 4096)));
    EXPECT_FALSE(ring.MarkEnd());
    EXPECT_EQ(ring.OccupiedCount(), 2);
    // The held GOP is still the one taken, every byte of it.
    EXPECT_EQ(held->State, SLOT_GOP);
    EXPECT_EQ(held->Length, 100);
    EXPECT_EQ(held->StartPos, 0);
    EXPECT_TRUE(std::all_of(held->Data, held->Data + 100, [](uint8_t x) { return x == 'a'; }));
    // Done with it: the hold ends and nothing put since is released.
    EXPECT_FALSE(held.Consume());
    EXPECT_EQ(ring.HoldsOf(0), 0);
    EXPECT_EQ(ring.OccupiedCount(), 2);
    EXPECT_FALSE(ring.Full());
    // A hold let go unconsumed leaves the GOP at the front.
    {
        GopHold again = ring.Front();
        EXPECT_EQ(again.Index(), 1);
        EXPECT_EQ(again->StartPos, 1024);
    }
    GopHold next = ring.Front();
    EXPECT_EQ(next.Index(), 1);
    EXPECT_EQ(next->Data[0], 'c');
    EXPECT_TRUE(next.Consume());
    // The slot let go takes GOPs again.
    ring.Put(Image(a, 8192));
    EXPECT_EQ(ring.StateOf(0), SLOT_GOP);
    EXPECT_EQ(ring.OccupiedCount(), 2);
}

TEST_F(RingTest, EmptyRingStartsWhereTheHeldSlotLeavesMostRoom) {
    // Held slot -> where the emptied ring stores first, and how many GOPs
    // it takes before the held slot stops it.
    struct Case { int held, first, room; };
    const Case cases[] = {{0, 1, 2}, {1, 0, 1}, {2, 0, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.held);
        ring.Reset();
        for (int i = 0; i <= k.held; ++i) ring.Put(Image(a, i));
        for (int i = 0; i < k.held; ++i) ring.Front().Consume();
        GopHold held = ring.Front();
        ASSERT_EQ(held.Index(), k.held);
        ring.Reset();
        EXPECT_FALSE(ring.Full());
        int room = 0;
        for (; room < 3 && !ring.Full(); ++room) ring.Put(Image(b, 100 + room));
        EXPECT_EQ(room, k.room);
        EXPECT_EQ(ring.ReadIndex(), k.first);
        EXPECT_EQ(ring.Front()->StartPos, 100);
        EXPECT_EQ(held->Data[0], 'a');
        // A marker on the emptied ring goes to the same place.
        ring.Reset();
        ring.MarkEnd();
        EXPECT_EQ(ring.StateOf(k.first), SLOT_END);
        EXPECT_FALSE(held.Consume());
        EXPECT_EQ(ring.StateOf(k.first), SLOT_END);
    }
}

// The engine's pattern under load: a reader thread filling the ring, a
// consumer holding each GOP for a while, and a third thread emptying the
// ring at random moments. Every GOP the consumer holds stays byte for byte
// what it took.
TEST_F(RingTest, ResetsWhileTheConsumerHoldsNeverTouchItsGop) {
    constexpr int kGops = 2000;
    constexpr int32_t kLength = 16 * 1024;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<uint8_t> buf(static_cast<size_t>(kLength));
        for (int i = 0; i < kGops; ++i) {
            std::fill(buf.begin(), buf.end(), uint8_t(i));
            while (ring.Full()) std::this_thread::yield();
            ring.Put(GopImage{buf.data(), kLength, i, i + 1});
        }
        done = true;
    });
    std::thread resetter([&] {
        for (unsigned n = 1; !done; ++n) {
            if (n % 7 == 0) ring.Reset();
            std::this_thread::yield();
        }
    });
    int taken = 0, broken = 0;
    for (;;) {
        GopHold s = ring.Front();
        if (!s) {
            if (done) break;
            std::this_thread::yield();
            continue;
        }
        ++taken;
        const uint8_t want = uint8_t(s->StartPos);
        for (int pass = 0; pass < 2; ++pass) {
            if (s->Length != kLength ||
                !std::all_of(s->Data, s->Data + kLength, [want](uint8_t x) { return x == want; }))
                ++broken;
            std::this_thread::yield();
        }
        s.Consume();
    }
    producer.join();
    resetter.join();
    EXPECT_GT(taken, 0);
    EXPECT_EQ(broken, 0);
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
