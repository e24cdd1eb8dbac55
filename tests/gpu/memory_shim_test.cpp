// The GPU side's view of guest memory over the runtime's memory module:
// hook replay, validity bounds, sparse copies, backing writes and page
// protection counters. Reserves the guest range, so it runs on its own.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/port_stats.h"
#include "gpu/shim/address_space.h"
#include "gpu/shim/memory_manager.h"
#include "port/port_copy.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"

using namespace guest_memory;

// Every backing read the memory manager makes, seen through the linker's
// --wrap of the runtime's function: (address, size) in call order.
std::mutex reads_mutex;
std::vector<std::pair<u64, u64>> backing_reads;
extern "C" void __real__Z27runtime_memory_read_backingmPvm(u64 address, void* destination,
                                                           u64 size);
extern "C" void __wrap__Z27runtime_memory_read_backingmPvm(u64 address, void* destination,
                                                           u64 size) {
    {
        std::scoped_lock lock{reads_mutex};
        backing_reads.emplace_back(address, size);
    }
    __real__Z27runtime_memory_read_backingmPvm(address, destination, size);
}

namespace {

constexpr u64 kBase = 0x10'0000'0000ull;
constexpr u64 kPage = 0x4000;
constexpr int32_t kFixed = 0x10;
constexpr int32_t kRW = 0x33;

// Records what the memory manager tells the rasterizer.
struct FakeRasterizer : Core::GpuMemoryClient {
    std::vector<std::tuple<char, u64, u64>> calls;
    std::vector<std::pair<u64, u64>> mapped_claims; // what IsMapped answers true for
    void RegisterMemory(u64 a, u64 s) override { calls.emplace_back('r', a, s); }
    void MapMemory(u64 a, u64 s) override { calls.emplace_back('m', a, s); }
    void UnmapMemory(u64 a, u64 s) override { calls.emplace_back('u', a, s); }
    bool InvalidateMemory(u64 a, u64 s, bool) override {
        calls.emplace_back('i', a, s);
        return true;
    }
    bool IsMapped(u64 a, u64 s) override {
        for (auto [start, size] : mapped_claims) {
            if (a >= start && a + s <= start + size) {
                return true;
            }
        }
        return false;
    }
    void NoteBackingWrite(u64 a, u64 s) override { calls.emplace_back('t', a, s); }
};

FakeRasterizer& Fake() {
    static FakeRasterizer fake;
    return fake;
}

class MemoryShim : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TARVEX_DMEM_MB", "2048", 1);
        runtime_memory_reserve();
    }
    void TearDown() override {
        EXPECT_EQ(direct_unmap(kBase, 0x1000'0000), 0);
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(direct_release(static_cast<int64_t>(blocks[i]), sizes[i]), 0);
        }
        Fake().calls.clear();
        Fake().mapped_claims.clear();
    }
    u64 Map(u64 address, u64 length) {
        u64 offset = 0;
        EXPECT_EQ(direct_allocate(0, 1ll << 40, length, 0, 0, &offset), 0);
        blocks.push_back(offset);
        sizes.push_back(length);
        u64 a = address;
        EXPECT_EQ(direct_map(&a, length, kRW, kFixed, static_cast<int64_t>(offset), 0), 0);
        return a;
    }
    Core::MemoryManager& memory = *Core::MemoryManager::Instance();
    std::vector<u64> blocks;
    std::vector<u64> sizes;
};

TEST_F(MemoryShim, SetRasterizerReplaysExistingMappingsThenForwardsChanges) {
    memory.SetRasterizer(nullptr); // a repeated run starts without a rasterizer
    const u64 a = Map(kBase + 0x10'0000, kPage);
    EXPECT_TRUE(Fake().calls.empty());
    memory.SetRasterizer(&Fake());
    using Call = std::tuple<char, u64, u64>;
    EXPECT_EQ(Fake().calls, (std::vector<Call>{{'r', a, kPage}, {'m', a, kPage}}));
    Fake().calls.clear();
    const u64 b = Map(kBase + 0x20'0000, kPage);
    ASSERT_EQ(direct_unmap(b, kPage), 0);
    EXPECT_EQ(Fake().calls, (std::vector<Call>{{'r', b, kPage}, {'m', b, kPage}, {'u', b, kPage}}));
}

TEST_F(MemoryShim, ValidityBounds) {
    memory.SetRasterizer(&Fake());
    const u64 a = Map(kBase + 0x30'0000, kPage);
    constexpr u64 k40 = 1ull << 40;
    Fake().mapped_claims.push_back({k40 - 0x1000, 0x1000});
    const struct {
        u64 address, size;
        bool valid;
    } cases[] = {
        {0xFFFF, 1, false},            // below the first 64 KiB
        {a, 0, true},                  // size 0 is tested as one byte
        {a, kPage, true},              // mapped
        {a, kPage + 1, false},         // runs past the mapping
        {a + 2 * kPage, 16, false},    // unmapped
        {k40 - 0x1000, 0x1000, false}, // ends exactly at 2^40
        {k40 - 0x1000, 0xFFF, true},   // the rasterizer's own answer
        {~0ull - 4, 16, false},        // wraps
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory.IsValidGpuMapping(c.address, c.size), c.valid)
            << std::hex << c.address << " +" << c.size;
    }
}

// Guest mappings are readable from the tables; what lies outside them is
// probed by the host, so the reserved guest range around a mapping is not.
TEST_F(MemoryShim, ReadableRanges) {
    memory.SetRasterizer(&Fake());
    const u64 a = Map(kBase + 0x40'0000, kPage);
    const u64 host_word = 0;
    const u64 host = reinterpret_cast<u64>(&host_word);
    const struct {
        u64 address, size;
        bool readable;
    } cases[] = {
        {a, kPage, true},                // mapped
        {a + kPage - 8, 24, false},      // crosses the mapping's end
        {a + 2 * kPage, 24, false},      // unmapped guest range
        {host, sizeof(host_word), true}, // host memory: probed
        {0, 8, false},                   // the host's first page
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::IsReadableGuestRange(c.address, c.size), c.readable)
            << std::hex << c.address << " +" << c.size;
    }
}

// Copies across mapped memory and gaps equal a reference built from the
// guest bytes and zeros, on both sides of the split threshold.
TEST_F(MemoryShim, SparseCopiesReadGapsAsZeros) {
    const u64 start = kBase + 0x100'0000;
    const u64 mapped = Core::SplitThreshold + kPage;
    Map(start, mapped);
    std::mt19937_64 random{7};
    std::vector<u8> reference(mapped + 2 * kPage, 0);
    for (u64 i = 0; i < mapped; ++i) {
        reference[i] = static_cast<u8>(random());
    }
    std::memcpy(reinterpret_cast<void*>(start), reference.data(), mapped);
    for (u64 size : {Core::SplitThreshold - 1, Core::SplitThreshold, Core::SplitThreshold + 1,
                     mapped + 2 * kPage}) {
        const u64 offset = mapped + 2 * kPage - size;
        std::vector<u8> out(size, 0xEE);
        memory.CopySparseMemory(start + offset, out.data(), size);
        EXPECT_EQ(std::memcmp(out.data(), reference.data() + offset, size), 0) << size;
    }
    // Reads from the threshold up go through the copy pool in 512 KiB chunks
    // (when the pool has threads); below it, in one read.
    const u64 half = Core::CopyChunkSize;
    const struct {
        u64 size;
        std::vector<std::pair<u64, u64>> reads; // offsets from start, sorted
    } splits[] = {
        {Core::SplitThreshold - 1, {{0, Core::SplitThreshold - 1}}},
        {Core::SplitThreshold, {{0, half}, {half, half}, {2 * half, half}, {3 * half, half}}},
        {Core::SplitThreshold + 1,
         {{0, half}, {half, half}, {2 * half, half}, {3 * half, half}, {4 * half, 1}}},
    };
    if (PortCopy::Enabled()) {
        for (const auto& c : splits) {
            std::vector<u8> out(c.size);
            {
                std::scoped_lock lock{reads_mutex};
                backing_reads.clear();
            }
            memory.CopySparseMemory(start, out.data(), c.size);
            std::scoped_lock lock{reads_mutex};
            std::vector<std::pair<u64, u64>> seen;
            for (auto [address, size] : backing_reads) {
                seen.emplace_back(address - start, size);
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, c.reads) << c.size;
        }
    }
    // Outside the guest range altogether: zeros, never a host read there.
    std::vector<u8> low(Core::SplitThreshold, 0xEE);
    memory.CopySparseMemory(0x1000, low.data(), low.size());
    EXPECT_EQ(std::count(low.begin(), low.end(), 0), static_cast<long>(low.size()));
    EXPECT_EQ(memory.ClampRangeSize(start, mapped + kPage), mapped);
    EXPECT_EQ(memory.ClampRangeSize(start + mapped, kPage), 0u);
}

TEST_F(MemoryShim, BackingWritesTellTheTextureCacheAboveEightBytes) {
    memory.SetRasterizer(&Fake());
    const u64 a = Map(kBase + 0x40'0000, kPage);
    Fake().calls.clear();
    const u8 data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(memory.TryWriteBacking(reinterpret_cast<void*>(a), data, 8));
    EXPECT_TRUE(Fake().calls.empty());
    EXPECT_TRUE(memory.TryWriteBacking(reinterpret_cast<void*>(a + 8), data, 9));
    EXPECT_EQ(Fake().calls, (std::vector<std::tuple<char, u64, u64>>{{'t', a + 8, 9}}));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(a), data, 8), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(a + 8), data, 9), 0);
    // Across the end of the mapping: refused, no notice.
    Fake().calls.clear();
    EXPECT_FALSE(memory.TryWriteBacking(reinterpret_cast<void*>(a + kPage - 4), data, 16));
    EXPECT_TRUE(Fake().calls.empty());
}

TEST_F(MemoryShim, ProtectCountsCallsAndPages) {
    const u64 a = Map(kBase + 0x50'0000, 4 * kPage);
    Core::AddressSpace space;
    struct Counts {
        u64 calls, pages, revoke_calls, revoke_pages;
    };
    auto now = [] {
        return Counts{PortStats::protect_calls.load(), PortStats::protect_pages.load(),
                      PortStats::protect_revoke_calls.load(),
                      PortStats::protect_revoke_pages.load()};
    };
    const struct {
        Core::MemoryPermission permission;
        u64 size;
        Counts added;
    } cases[] = {
        {Core::MemoryPermission::Read, 3 * 4096 + 1, {1, 4, 1, 4}},
        {Core::MemoryPermission::ReadWrite, 4096, {1, 1, 0, 0}},
        {Core::MemoryPermission::None, 1, {1, 1, 1, 1}},
        {Core::MemoryPermission::ReadWrite, 4 * kPage, {1, 16, 0, 0}},
    };
    for (const auto& c : cases) {
        const Counts before = now();
        space.Protect(a, c.size, c.permission);
        const Counts after = now();
        EXPECT_EQ(after.calls - before.calls, c.added.calls);
        EXPECT_EQ(after.pages - before.pages, c.added.pages);
        EXPECT_EQ(after.revoke_calls - before.revoke_calls, c.added.revoke_calls);
        EXPECT_EQ(after.revoke_pages - before.revoke_pages, c.added.revoke_pages);
    }
    // Outside the guest range: counted, and the runtime leaves it alone.
    space.Protect(0x1000, 4096, Core::MemoryPermission::None);
    const auto regions = space.GetUsableRegions();
    ASSERT_EQ(regions.iterative_size(), 1u);
    EXPECT_EQ(regions.begin()->lower(), Core::GuestRangeStart);
    EXPECT_EQ(regions.begin()->upper(), Core::GuestRangeEnd);
}

} // namespace
