// Object-motion bookkeeping without a device: draws matched across frames
// by identity and occurrence, the flat maps' growth and generation wrap,
// and the index-range cache's scans, reuse and eviction.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

namespace {

using namespace Vulkan::Motion;

// Checks that draws keep their slots from one frame to the next, and tests the hash map and index
// scanner separately. Prepare hands each accepted draw a run of slots in the current frame's half,
// one per vertex and instance, and reports where the matching draw's run began in the previous
// frame. NextFrame must be called between frames for such a match to exist. Bases count from 1, so
// that 0 can mean "no slots". Counters and slots live in the object under test, so each test
// builds its own.
constexpr u32 Capacity = History::DefaultCapacity;

// Two calls with the same arguments give draws equal in every field, which therefore count as
// repeats of one another. Tests that need unrelated draws pass a different vs.
Draw MakeDraw(u32 vertices, u32 instances = 1, u64 vs = 0x1234) {
    Draw draw{};
    draw.vs_hash = vs;
    draw.vertex_buffers_hash = 0x55;
    draw.index_count = vertices;
    draw.instance_count = instances;
    draw.vertex_count = vertices;
    return draw;
}

TEST(ObjectMotionHistory, ADrawIsUnmatchedThenMatchesInTheOtherHalf) {
    History history;
    const Draw draw = MakeDraw(36);
    const History::Prepared first = history.Prepare(draw);
    EXPECT_EQ(first, (History::Prepared{1, 0, 36, 1, 0, 0}));
    history.NextFrame();
    const History::Prepared second = history.Prepare(draw);
    EXPECT_EQ(second, (History::Prepared{Capacity + 1, 1, 36, 1, 0, 0}));
    history.NextFrame();
    // The third frame finds the run stored in the second, which began in the upper half. The
    // counters add up over all three frames: 1 unmatched plus 2 matched gives 3 stored.
    EXPECT_EQ(history.Prepare(draw).previous_base, Capacity + 1);
    EXPECT_EQ(history.unmatched, 1u);
    EXPECT_EQ(history.with_history, 2u);
    EXPECT_EQ(history.stored, 3u);
}

TEST(ObjectMotionHistory, IdenticalDrawsMatchTheirCounterpartsByOccurrence) {
    History history;
    const Draw draw = MakeDraw(10);
    const u32 a = history.Prepare(draw).current_base;
    const u32 b = history.Prepare(draw).current_base;
    EXPECT_EQ(a, 1u);
    // The first draw took 10 slots, 1 to 10, so its twin starts at 11.
    EXPECT_EQ(b, 11u);
    history.NextFrame();
    EXPECT_EQ(history.Prepare(draw).previous_base, a);
    EXPECT_EQ(history.Prepare(draw).previous_base, b);
    // A third one has no counterpart.
    EXPECT_EQ(history.Prepare(draw).previous_base, 0u);
}

TEST(ObjectMotionHistory, InvalidDrawsGetNothing) {
    struct Case {
        const char* name;
        u32 vertices, instances, first_vertex, first_instance;
    };
    // The limits apply to the last vertex and last instance. In the third case the last vertex is
    // 0x7FFFFFFF + 2 - 1 = 0x80000000, one too far. In the last case the product of the two counts
    // is 0xFFFFFFFE00000001, whose low 32 bits are 1, so 32-bit arithmetic would mistake it for a
    // single slot.
    const std::array<Case, 5> cases{{
        {"no vertices", 0, 1, 0, 0},
        {"no instances", 3, 0, 0, 0},
        {"past 2^31 vertices", 2, 1, 0x7FFFFFFF, 0},
        {"instances wrap", 3, 2, 0, 0xFFFFFFFF},
        {"both wrap", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
    }};
    for (const Case& c : cases) {
        History history;
        Draw draw = MakeDraw(c.vertices, c.instances);
        draw.first_vertex = c.first_vertex;
        draw.first_instance = c.first_instance;
        EXPECT_EQ(history.Prepare(draw), History::Prepared{}) << c.name;
        EXPECT_EQ(history.invalid, 1u) << c.name;
        EXPECT_EQ(history.used, 0u) << c.name;
    }
    History history;
    Draw edge = MakeDraw(1);
    edge.first_vertex = 0x7FFFFFFF; // the last vertex is 0x7FFFFFFF itself
    EXPECT_EQ(history.Prepare(edge).current_base, 1u);
}

TEST(ObjectMotionHistory, ADrawThatDoesNotFitGetsNoCurrentBase) {
    History history{100};
    EXPECT_EQ(history.Prepare(MakeDraw(60)).current_base, 1u);
    // Slots 1 to 60 are taken and 50 more would need 110 of 100. The refused draw still reports
    // its counts but uses nothing up, so the next one, 20 vertices by 2 instances, starts at 61
    // and fills the half exactly.
    const History::Prepared overflow = history.Prepare(MakeDraw(50, 1, 2));
    EXPECT_EQ(overflow.current_base, 0u);
    EXPECT_EQ(overflow.vertex_count, 50u);
    EXPECT_EQ(history.capacity_skips, 1u);
    EXPECT_EQ(history.Prepare(MakeDraw(20, 2, 3)).current_base, 61u);
    EXPECT_EQ(history.used, 100u);
    EXPECT_EQ(history.Prepare(MakeDraw(1, 1, 4)).current_base, 0u);
    EXPECT_LE(history.used, history.capacity);
    // Next frame the skipped draw has no previous slots either; the stored
    // ones have theirs in the first half.
    history.NextFrame();
    EXPECT_EQ(history.Prepare(MakeDraw(50, 1, 2)).previous_base, 0u);
    EXPECT_EQ(history.Prepare(MakeDraw(60)).previous_base, 1u);
}

// Two rotations at one boundary leave nothing to match.
TEST(ObjectMotionHistory, AResetBoundaryForgetsThePreviousFrame) {
    History history;
    history.Prepare(MakeDraw(3));
    history.NextFrame();
    history.NextFrame();
    // With two halves taking turns, three rotations make the draw's old half the previous one
    // again. A match here would mean that a stale entry had survived.
    history.NextFrame();
    EXPECT_EQ(history.Prepare(MakeDraw(3)).previous_base, 0u);
}

struct IntHash {
    u64 operator()(u64 key) const { return FieldHash::Of(key); }
};

TEST(ObjectMotionFlatMap, GrowsByDoublingAndKeepsEveryValue) {
    FlatMap<u64, u32, IntHash> map;
    EXPECT_EQ(map.Capacity(), 64u);
    for (u64 key = 0; key < 1000; ++key) {
        const auto [slot, inserted] = map.Insert(key * 7919);
        ASSERT_TRUE(inserted);
        EXPECT_EQ(slot->value, 0u);
        // Written at once, because a later Insert may grow the table and the slot pointer should
        // not be relied on after that.
        slot->value = u32(key + 1);
    }
    EXPECT_EQ(map.size(), 1000u);
    // Five doublings from 64. 1000 entries would fit in 1024, so the table grows before it is
    // full.
    EXPECT_EQ(map.Capacity(), 2048u);
    for (u64 key = 0; key < 1000; ++key) {
        const u32* value = map.find(key * 7919);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, key + 1);
    }
    // Every stored key is a multiple of 7919, so 3 was never inserted, while 7919 itself is the
    // key of the second round.
    EXPECT_EQ(map.find(3), nullptr);
    EXPECT_FALSE(map.Insert(7919).second);
}

TEST(ObjectMotionFlatMap, ClearingAtTheLastGenerationEmptiesEverySlot) {
    FlatMap<u64, u32, IntHash> map;
    map.Insert(5).first->value = 9;
    map.SetGenerationForTest(0xFFFFFFFE);
    // The entry has to outlive the jump in generation. Otherwise the lookups after Clear would
    // prove nothing.
    ASSERT_NE(map.find(5), nullptr);
    map.Clear(); // to 0xFFFFFFFF
    map.Insert(6).first->value = 1;
    EXPECT_EQ(map.find(5), nullptr);
    map.Clear(); // wraps to 1
    // The count restarts at 1 and skips 0. Old stamps could match again once numbers repeat, so
    // entries from before the wrap must not come back.
    EXPECT_EQ(map.Generation(), 1u);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(6), nullptr);
    EXPECT_EQ(map.find(5), nullptr); // stamped 1 long ago, still gone
    EXPECT_TRUE(map.Insert(5).second);
}

std::vector<u8> Bytes16(std::initializer_list<u16> values) {
    std::vector<u8> bytes(values.size() * 2);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

TEST(ObjectMotionIndexRanges, ScansFollowTheIndicesAndTheBaseVertex) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        s32 base;
        bool restart;
        u32 first, count;
    };
    // The range runs from the lowest to the highest index, shifted by the base. In the second case
    // 3 to 7 plus 10 gives first 13 and count 5. Without restart 0xFFFF is an ordinary index, so 3
    // to 65535 is 65533 vertices. A range is dropped whole if an end leaves the valid span: 3 - 4
    // = -1, or 2 + 0x7FFFFFFE = 0x80000000.
    const std::vector<Case> cases{
        {"restart only", Bytes16({0xFFFF}), 0, true, 0, 0},
        {"restart skipped", Bytes16({3, 7, 0xFFFF, 5}), 10, true, 13, 5},
        {"without restart", Bytes16({3, 0xFFFF}), 0, false, 3, 65533},
        {"negative base below zero", Bytes16({3, 4}), -4, false, 0, 0},
        {"negative base", Bytes16({5, 9}), -4, false, 1, 5},
        {"past 2^31", Bytes16({1, 2}), 0x7FFFFFFE, false, 0, 0},
    };
    for (const Case& c : cases) {
        const IndexRangeCache::Indices indices{c.bytes.data(), 2,         u32(c.bytes.size() / 2),
                                               c.base,         c.restart, c.bytes.size()};
        const IndexRangeCache::Result result = IndexRangeCache::Scan(indices);
        EXPECT_EQ(result.first_vertex, c.first) << c.name;
        EXPECT_EQ(result.vertex_count, c.count) << c.name;
        // The hash is set even where the range is empty, since the indices themselves were
        // readable.
        EXPECT_NE(result.index_hash, 0u) << c.name;
    }
    // With four-byte indices the restart value is 0xFFFFFFFF. Skipping it leaves 4 to 9, six
    // vertices.
    const std::array<u32, 3> wide{9, 0xFFFFFFFF, 4};
    const IndexRangeCache::Indices four{
        reinterpret_cast<const u8*>(wide.data()), 4, 3, 0, true, 12};
    EXPECT_EQ(IndexRangeCache::Scan(four).first_vertex, 4u);
    EXPECT_EQ(IndexRangeCache::Scan(four).vertex_count, 6u);
}

// A count that the reported bytes do not hold is never read past them.
TEST(ObjectMotionIndexRanges, IndicesPastTheirBytesGiveAnEmptyRange) {
    const std::vector<u8> bytes = Bytes16({1, 2, 3, 4});
    // Five two-byte indices need 10 bytes and only 8 are there. The result is empty rather than
    // cut down to the four that fit.
    const IndexRangeCache::Indices short_by_one{bytes.data(), 2, 5, 0, false, bytes.size()};
    EXPECT_EQ(IndexRangeCache::Scan(short_by_one), IndexRangeCache::Result{});
    // One three-byte index would fit in the 8 bytes, so it is the index size that is refused here.
    const IndexRangeCache::Indices odd_size{bytes.data(), 3, 1, 0, false, bytes.size()};
    EXPECT_EQ(IndexRangeCache::Scan(odd_size), IndexRangeCache::Result{});
    const IndexRangeCache::Indices none{nullptr, 2, 1, 0, false, 0};
    EXPECT_EQ(IndexRangeCache::Scan(none), IndexRangeCache::Result{});
}

TEST(ObjectMotionIndexRanges, AKeyIsScannedEvery32FramesAndEvictedAfter601) {
    IndexRangeCache cache;
    std::vector<u8> bytes = Bytes16({4, 8});
    u32 reads = 0;
    // The cache calls this only when it scans, so reads shows which frames did. It takes bytes by
    // reference and so sees the contents replaced below.
    const auto get = [&] {
        ++reads;
        return IndexRangeCache::Indices{bytes.data(), 2, 2, 0, false, bytes.size()};
    };
    const IndexRangeCache::Key key{0x1000, 2, 2, 0, false};
    std::vector<u64> scanned_at;
    for (u64 frame = 0; frame < 100; ++frame) {
        const u32 before = reads;
        EXPECT_EQ(cache.Find(key, frame, get).first_vertex, 4u);
        if (reads != before) {
            scanned_at.push_back(frame);
        }
    }
    EXPECT_EQ(scanned_at, (std::vector<u64>{0, 32, 64, 96}));
    EXPECT_EQ(cache.scanned, 4u);
    EXPECT_EQ(cache.reused, 96u);
    EXPECT_EQ(cache.changed, 0u);
    bytes = Bytes16({2, 8});
    // The last scan was at frame 96, so one is due again at 128 and notices the new contents.
    cache.Find(key, 128, get);
    EXPECT_EQ(cache.changed, 1u);
    // Last used at 128: kept at 728, gone at 729 and later.
    cache.Evict(728);
    EXPECT_EQ(cache.Cached(), 1u);
    cache.Evict(729);
    EXPECT_EQ(cache.Cached(), 0u);
}

} // namespace
