// Arena geometry from driver limits, and where block memory comes from
// (device-local budget, other heaps, reserve) over a backend double.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/arena_memory.h"

using namespace VideoCore;

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

TEST(ArenaGeometryTest, ArenaSizeFollowsTheBufferLimit) {
    struct Row {
        u64 limit;
        u32 bits;
    };
    // The expected sizes are half the largest power of two within the limit, held between 2^30 and
    // 2^32. 6 GiB rounds down to 4 GiB and gives 2 GiB arenas, 4 GiB - 1 rounds down to 2 GiB and
    // gives 1 GiB, 64 GiB stops at 4 GiB, and a 1 GiB limit still gets 1 GiB arenas.
    for (const Row row : {Row{6 * GiB, 31}, Row{8 * GiB, 32}, Row{64 * GiB, 32}, Row{1 * GiB, 30},
                          Row{4 * GiB - 1, 30}}) {
        const ArenaGeometry g = MakeArenaGeometry(row.limit, 65536);
        EXPECT_EQ(g.arena_bits, row.bits) << row.limit;
        // Arenas always cover 2^40 bytes together, so 31 bits means 512 arenas and 30 bits means
        // 1024.
        EXPECT_EQ(g.num_arenas, u64{1} << (40 - row.bits));
        EXPECT_EQ(g.arena_size, u64{1} << row.bits);
    }
}

TEST(ArenaGeometryTest, BlockSizeFollowsTheAlignment) {
    EXPECT_EQ(MakeArenaGeometry(8 * GiB, 65536).block_size, 65536u);
    // Alignments below 16 KiB are raised to it, while 65536 above is used as it is.
    EXPECT_EQ(MakeArenaGeometry(8 * GiB, 4096).block_size, 16384u);
    EXPECT_EQ(MakeArenaGeometry(8 * GiB, 64).block_size, 16384u);
    // A 2^30-byte arena of 2^16-byte blocks holds 2^14 = 16384 blocks, so shifting a block index
    // right by 14 gives its arena index.
    const ArenaGeometry g = MakeArenaGeometry(1 * GiB, 65536);
    EXPECT_EQ(g.block_bits, 16u);
    EXPECT_EQ(g.blocks_per_arena, 16384u);
    EXPECT_EQ(g.arena_block_shift, 14u);
    // 24576 is 16384 + 8192: it lies above the 16 KiB minimum, so raising small values cannot hide
    // that two bits are set.
    EXPECT_DEATH(BlockSizeFor(24576), "Sparse block size 24576 is not a power of 2");
}

TEST(ArenaGeometryTest, LimitSwitchAndItsAlias) {
    EXPECT_EQ(ArenaLimitFrom(nullptr, nullptr), 2560 * MiB);
    // A given "0" is a value of its own and does not fall back to the default; the policy takes a
    // limit of 0 as no limit.
    EXPECT_EQ(ArenaLimitFrom("0", nullptr), 0u);
    EXPECT_EQ(ArenaLimitFrom(nullptr, "12"), 12 * MiB);
    // The first argument wins when both are set.
    EXPECT_EQ(ArenaLimitFrom("1", "12"), 1 * MiB);
    // A value that is no number keeps the default and is named.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ArenaLimitFrom(nullptr, "lots"), 2560 * MiB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: WY_ARENA_LIMIT_MB=lots is not a number; using the default 2560\n");
}

// A dense arena takes a quarter of the largest device-local heap, wherever
// that heap stands, within the buffer limit; host heaps do not count.
TEST(ArenaGeometryTest, DenseArenasTakeAQuarterOfTheLargestDeviceHeap) {
    // Each pair is a heap's size and whether it is device-local.
    const auto device = [](std::vector<std::pair<u64, bool>> heaps) {
        vk::PhysicalDeviceMemoryProperties memory{};
        memory.memoryHeapCount = static_cast<u32>(heaps.size());
        for (u32 i = 0; i < heaps.size(); ++i) {
            memory.memoryHeaps[i].size = heaps[i].first;
            memory.memoryHeaps[i].flags =
                heaps[i].second ? vk::MemoryHeapFlagBits::eDeviceLocal : vk::MemoryHeapFlags{};
        }
        return memory;
    };
    struct Row {
        const char* what;
        vk::PhysicalDeviceMemoryProperties memory;
        u64 buffer_limit;
        u64 expected;
    };
    // A quarter of 8 GiB is 2 GiB, in either heap order. The 32 GiB host heap is ignored, so 2 GiB
    // gives 512 MiB. A 1 GiB buffer limit cuts the 2 GiB quarter down, and without a device-local
    // heap the buffer limit is the answer.
    const Row rows[] = {
        {"largest first", device({{8 * GiB, true}, {256 * MiB, true}}), 64 * GiB, 2 * GiB},
        {"largest last", device({{256 * MiB, true}, {8 * GiB, true}}), 64 * GiB, 2 * GiB},
        {"a larger host heap", device({{2 * GiB, true}, {32 * GiB, false}}), 64 * GiB, 512 * MiB},
        {"the buffer limit", device({{8 * GiB, true}}), 1 * GiB, 1 * GiB},
        {"no device heap", device({{16 * GiB, false}}), 4 * GiB, 4 * GiB},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DenseArenaLimit(row.memory, row.buffer_limit), row.expected) << row.what;
    }
}

// Heap 0 device-local (types 0 and 2), heap 1 host (type 1). Allocations
// fail on the heaps the test closes.
class FakeBackend final : public ArenaBackend {
public:
    FakeBackend() {
        properties.memoryHeapCount = 2;
        properties.memoryHeaps[0].size = 8 * GiB;
        properties.memoryHeaps[1].size = 16 * GiB;
        properties.memoryTypeCount = 3;
        // Two types on heap 0 let a test tell skipping a whole heap from skipping a single type.
        properties.memoryTypes[0] = {vk::MemoryPropertyFlagBits::eDeviceLocal, 0};
        properties.memoryTypes[1] = {vk::MemoryPropertyFlagBits::eHostVisible, 1};
        properties.memoryTypes[2] = {vk::MemoryPropertyFlagBits::eDeviceLocal, 0};
    }
    bool Sparse() const override { return true; }
    u64 MaxArenaBytes() const override { return 8 * GiB; }
    u64 MaxBufferSize() const override { return 8 * GiB; }
    u32 LowestArenaBits() const override { return 30; }
    bool Integrated() const override { return false; }
    const vk::PhysicalDeviceMemoryProperties& MemoryProperties() const override {
        return properties;
    }
    // Bits 0 to 2 of the mask allow all three memory types.
    vk::MemoryRequirements ArenaRequirements(u64) override { return {0, 65536, 0x7}; }
    vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) override {
        // Recorded before the heap is checked, so refused attempts show up in the calls too.
        calls.push_back({type, size});
        if (!heap_open[properties.memoryTypes[type].heapIndex]) {
            return vk::Result::eErrorOutOfDeviceMemory;
        }
        // The handle is only a number, never dereferenced. Counting from 1 keeps each one distinct
        // and non-null.
        memory = reinterpret_cast<VkDeviceMemory>(++next);
        ++live;
        return vk::Result::eSuccess;
    }
    void Free(VkDeviceMemory) override { --live; }
    // The policy tests need no arena buffer, so reaching this ends the run.
    Buffer MakeArena(u64, u64) override { std::abort(); }
    u64 ArenaAddress(const Buffer&) override { return 0; }
    vk::Result SubmitBinds(std::span<const vk::SparseBufferMemoryBindInfo>, vk::Semaphore, u64,
                           bool& submitted) override {
        submitted = false;
        return vk::Result::eSuccess;
    }

    struct Call {
        u32 type;
        u64 size;
    };
    vk::PhysicalDeviceMemoryProperties properties{};
    std::vector<Call> calls;
    // Indexed by heap, not by memory type: closing entry 0 refuses types 0 and 2 together.
    bool heap_open[2] = {true, true};
    u64 next = 0;
    int live = 0;
};

TEST(ArenaMemoryPolicyTest, FindsTheFirstMatchingType) {
    FakeBackend backend;
    EXPECT_EQ(FindMemoryType(backend.properties, vk::MemoryPropertyFlagBits::eDeviceLocal, 0x7),
              0u);
    // Mask 0x6 leaves out type 0, so the next device-local type is found; 0x2 below allows only
    // the host type, and nothing matches.
    EXPECT_EQ(FindMemoryType(backend.properties, vk::MemoryPropertyFlagBits::eDeviceLocal, 0x6),
              2u);
    EXPECT_FALSE(FindMemoryType(backend.properties, vk::MemoryPropertyFlagBits::eDeviceLocal, 0x2));
}

TEST(ArenaMemoryPolicyTest, BeyondTheLimitMemoryComesFromOtherHeaps) {
    FakeBackend backend;
    ArenaMemoryPolicy policy{backend, 0, 0x7, 1 * MiB};
    // This fills the 1 MiB limit exactly, which is still within it.
    const auto first = policy.Allocate(1 * MiB);
    EXPECT_EQ(backend.calls.size(), 1u);
    testing::internal::CaptureStdout();
    const auto second = policy.Allocate(64 * 1024);
    testing::internal::GetCapturedStdout();
    // The device-local heap is skipped; type 2 shares its heap, so type 1.
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(backend.calls[1].type, 1u);
    EXPECT_NE(first.memory, second.memory);
    // Memory from the other heap does not count towards the limit, so the 64 KiB grant leaves this
    // unchanged.
    EXPECT_EQ(policy.Allocated(), 1 * MiB);
    policy.FreeAll();
    EXPECT_EQ(backend.live, 0);
}

TEST(ArenaMemoryPolicyTest, NoLimitNeverSkipsTheDeviceHeap) {
    FakeBackend backend;
    ArenaMemoryPolicy policy{backend, 0, 0x7, 0};
    for (int i = 0; i < 4; ++i) {
        policy.Allocate(1 * GiB);
    }
    // Checking every recorded call also rules out a refused first try on another type.
    for (const auto& call : backend.calls) {
        EXPECT_EQ(call.type, 0u);
    }
    policy.FreeAll();
}

TEST(ArenaMemoryPolicyTest, ReserveHandsOutWithQuarterNotices) {
    FakeBackend backend;
    ArenaMemoryPolicy policy{backend, 0, 0x7, 0};
    // The reserve must be made while the heaps are still open, since it takes its own memory from
    // the backend.
    policy.MakeReserve(65536);
    EXPECT_EQ(policy.ReserveSize(), 512 * MiB); // min(8 GiB / 8, 512 MiB)
    // With both heaps closed, each grant below has to come out of the reserve.
    backend.heap_open[0] = backend.heap_open[1] = false;
    struct Row {
        u64 size;
        u64 offset;
        bool notice;
    };
    // 0 -> 16 MiB (first), 32 MiB (same quarter), 160 MiB (second quarter).
    for (const Row row :
         {Row{16 * MiB, 0, true}, Row{16 * MiB, 16 * MiB, false}, Row{128 * MiB, 32 * MiB, true}}) {
        testing::internal::CaptureStdout();
        const auto grant = policy.Allocate(row.size);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(grant.offset, row.offset);
        // Compares presence with the expected flag, so a repeated notice within one quarter fails
        // as well as a missing one. A quarter is 128 MiB: use of 16 and 32 MiB lies in the first,
        // 160 MiB in the second.
        EXPECT_EQ(out.find("GPU: video memory full: game memory from its reserve") !=
                      std::string::npos,
                  row.notice)
            << out;
    }
    EXPECT_EQ(policy.ReserveUsed(), 160 * MiB);
    policy.FreeAll();
    // The three grants share the reserve's one allocation; freeing them one by one would take the
    // count below zero.
    EXPECT_EQ(backend.live, 0);
}

TEST(ArenaMemoryPolicyTest, NoRoomStops) {
    FakeBackend backend;
    backend.heap_open[0] = backend.heap_open[1] = false;
    ArenaMemoryPolicy policy{backend, 0, 0x7, 0};
    // The "no room" line goes to standard output, then the result check stops.
    EXPECT_DEATH(policy.Allocate(3 * MiB), "vk::Result=ErrorOutOfDeviceMemory");
}

} // namespace
