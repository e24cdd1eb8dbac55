// The buffer cache on lavapipe (dense arenas): arena lookup and merging,
// residency with its block table, and the readback state machine over a
// texture-cache double. Validation is enforced by the shared fixture.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port_copy.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/buffer_cache/forwarding_backend.h"
#include "tests/video_core/page_tracking_doubles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

using namespace VideoCore;
using Testing::ForwardingBackend;

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

struct RecordingTextureCache : TextureCacheLink {
    struct Queued {
        u64 address;
        u64 size;
        Vulkan::StagingBufferRef staging;
        u64 generation;
    };
    bool deferred = true;
    std::vector<Queued> queued;
    bool DeferredReadback() const override { return deferred; }
    void QueueBufferReadback(u64 address, u64 size, Vulkan::StagingBufferRef staging,
                             u64 generation) override {
        queued.push_back({address, size, staging, generation});
    }
    bool ResolveReadbacks(u64, u64, bool, std::string_view) override { return false; }
    void MarkAsMaybeGpuDirty(u64, u64) override {}
};

// With a count of the block memory it has handed out.
class CountingBackend final : public ForwardingBackend {
public:
    CountingBackend(std::unique_ptr<ArenaBackend> inner_, int& live_)
        : ForwardingBackend{std::move(inner_)}, live{live_} {}
    vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) override {
        const vk::Result result = ForwardingBackend::Allocate(type, size, memory);
        live += result == vk::Result::eSuccess ? 1 : 0;
        return result;
    }
    void Free(VkDeviceMemory memory) override {
        --live;
        ForwardingBackend::Free(memory);
    }

private:
    int& live;
};

// A heap that fills up once the reserve is made: block memory then comes
// from the reserve, in consecutive pieces of one allocation.
class FillingBackend final : public ForwardingBackend {
public:
    using ForwardingBackend::ForwardingBackend;
    vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) override {
        return full ? vk::Result::eErrorOutOfDeviceMemory
                    : ForwardingBackend::Allocate(type, size, memory);
    }
    bool full = false;
};

// Arena buffers of at most one arena: every merge passes the limit.
class OneArenaBackend final : public ForwardingBackend {
public:
    OneArenaBackend(std::unique_ptr<ArenaBackend> inner_, u64 arena_bytes_)
        : ForwardingBackend{std::move(inner_)}, arena_bytes{arena_bytes_} {}
    u64 MaxArenaBytes() const override { return arena_bytes; }

private:
    u64 arena_bytes;
};

class BufferCacheTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        pages = std::make_unique<Testing::RecordingPageManager>(&rasterizer);
        cache = std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, nullptr, textures,
                                              *pages->manager);
        block_bits = cache->BlockBits();
    }
    void TearDown() override {
        for (auto& entry : textures.queued) {
            runtime->GetStagingPool().FreeDeferred(entry.staging);
        }
        scheduler->Finish();
        cache.reset();
        runtime.reset();
        scheduler.reset();
        pages.reset();
        VulkanInstanceTest::TearDown();
    }

    // Bytes of a device buffer, through a host-visible copy.
    std::vector<u8> ReadBuffer(const Buffer* buffer, u64 offset, u64 size) {
        Buffer host{Shared(), 0, size, MemoryType::HostCached};
        const vk::BufferCopy copy{offset, 0, size};
        runtime->CopyBuffer(buffer, &host, std::span{&copy, 1});
        scheduler->Finish();
        host.Invalidate(0, size);
        return {host.Mapped().begin(), host.Mapped().end()};
    }
    std::vector<u64> TableEntries(u64 first_block, u64 count) {
        const auto bytes = ReadBuffer(cache->GetBdaPageTable(), first_block * 8, count * 8);
        std::vector<u64> entries(count);
        std::memcpy(entries.data(), bytes.data(), count * 8);
        return entries;
    }
    u64 Block(u64 address) const { return address >> block_bits; }
    // A second cache over a backend of the test's.
    std::unique_ptr<BufferCache> OwnCache(std::unique_ptr<ArenaBackend> backend) {
        return std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, nullptr, textures,
                                             *pages->manager, std::move(backend));
    }

    Testing::FakeRasterizer rasterizer;
    std::unique_ptr<Testing::RecordingPageManager> pages;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    RecordingTextureCache textures;
    std::unique_ptr<BufferCache> cache;
    u32 block_bits = 0;
};

// A dense arena holds its memory from creation on, so on lavapipe's small
// heap it takes at most a quarter of it (never less than 256 MiB), and its
// blocks, bookkeeping only, are 2 MiB: the block table over the whole
// guest space is 4 MiB instead of 512.
TEST_F(BufferCacheTest, LavapipeGetsDenseArenasSizedToItsHeap) {
    EXPECT_TRUE(cache->DenseArenas());
    const auto& properties = Shared().GetMemoryProperties();
    u64 heap = 0;
    for (u32 i = 0; i < properties.memoryHeapCount; ++i) {
        heap = std::max<u64>(heap, properties.memoryHeaps[i].size);
    }
    const ArenaGeometry& geometry = cache->Geometry();
    EXPECT_GE(geometry.arena_size, 256 * MiB);
    EXPECT_TRUE(geometry.arena_size <= heap / 4 || geometry.arena_bits == 28)
        << geometry.arena_size << " of a " << heap << "-byte heap";
    EXPECT_EQ(geometry.block_size, 2 * MiB);
    EXPECT_EQ(cache->GetBdaPageTable()->SizeBytes(), 4 * MiB);
}

// The block table covers 1 TiB of guest space (4 MiB here): construction
// writes none of it; a new arena clears its own entries, and the first
// shader binding clears the others, keeping the entries already written.
TEST_F(BufferCacheTest, TheBlockTableIsClearedWhereItIsUsed) {
    const Buffer* table = cache->GetBdaPageTable();
    const u64 arena_entries = cache->Geometry().blocks_per_arena;
    const auto written = [&](u64 arena) {
        return runtime->IsBufferAccessed(table, arena * arena_entries * 8, arena_entries * 8,
                                         false);
    };
    EXPECT_FALSE(runtime->IsBufferAccessed(table, 0, table->SizeBytes(), false))
        << "construction wrote to the block table";

    const u64 base = 5 * GiB;
    const u64 index = base / cache->Geometry().arena_size;
    const Buffer* arena = cache->GetArena(Block(base), Block(base));
    ASSERT_NE(arena, nullptr);
    EXPECT_TRUE(written(index));
    EXPECT_FALSE(written(index - 1));
    EXPECT_FALSE(written(index + 1));
    cache->EnsureResident(arena, Block(base) + 1, Block(base) + 1);

    EXPECT_EQ(cache->GetShaderPageTable(), table);
    EXPECT_TRUE(written(0));
    EXPECT_TRUE(written(cache->Geometry().num_arenas - 1));
    const u64 device_address = cache->ArenaDeviceAddress(arena);
    EXPECT_EQ(TableEntries(Block(base), 3),
              (std::vector<u64>{0, device_address + (u64{1} << block_bits), 0}));
    EXPECT_EQ(TableEntries(Block(9 * GiB), 2), (std::vector<u64>{0, 0}));
}

TEST_F(BufferCacheTest, TwoGapsAroundAResidentBlockShareOneAllocation) {
    const u64 base = 3 * GiB;
    const Buffer* arena = cache->GetArena(Block(base), Block(base));
    ASSERT_NE(arena, nullptr);
    const u64 b = Block(base) + 10;
    cache->EnsureResident(arena, b, b);
    cache->EnsureResident(arena, b - 2, b + 2);
    const auto& binds = cache->PendingArenaBinds();
    ASSERT_EQ(binds.size(), 1u);
    ASSERT_EQ(binds[0].binds.size(), 3u);
    const auto& left = binds[0].binds[1];
    const auto& right = binds[0].binds[2];
    EXPECT_EQ(left.memory, right.memory);
    EXPECT_EQ(left.resourceOffset, (b - 2 - Block(base)) << block_bits);
    EXPECT_EQ(right.memoryOffset, left.memoryOffset + left.size);
    EXPECT_EQ(cache->Backings().Size(), 3u);
    // Already resident: nothing more.
    cache->EnsureResident(arena, b - 2, b + 2);
    EXPECT_EQ(cache->PendingArenaBinds()[0].binds.size(), 3u);
    // The block table holds each block's device address.
    const auto entries = TableEntries(b - 2, 5);
    const u64 device = cache->ArenaDeviceAddress(arena);
    for (u64 i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i], device + ((b - 2 + i) << block_bits) - base) << i;
    }
    // Dense arenas need no binds: the next submission waits for nothing.
    Vulkan::SubmitInfo info{};
    cache->SubmitPendingArenaBinds(info);
    EXPECT_EQ(info.num_wait, 0u);
    EXPECT_TRUE(cache->PendingArenaBinds().empty());
}

// A shader's fault bit for a block without memory: the tick after a DMA
// sync parses the fault buffer, and once that work completed the block is
// resident with its table entry.
TEST_F(BufferCacheTest, AFaultedBlockBecomesResidentAfterTheTick) {
    FaultManager* faults = cache->GetFaultManager();
    ASSERT_NE(faults, nullptr);
    EXPECT_EQ(faults->GetFaultBuffer()->SizeBytes(), cache->Geometry().TotalBlocks() / 8);
    // No DMA sync since the last tick: nothing is parsed.
    cache->TickFrame();
    EXPECT_EQ(faults->SlotTick(0), 0u);
    EXPECT_EQ(faults->CurrentSlot(), 0u);

    const u64 base = 12 * GiB;
    const u64 block = Block(base) + 33;
    const u32 bit = 1u << (block % 32);
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    const vk::MemoryBarrier2 before{
        vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
        vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before});
    cmdbuf.updateBuffer(faults->GetFaultBuffer()->Handle(), block / 32 * 4, sizeof(bit), &bit);
    const vk::MemoryBarrier2 after{
        vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
        vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after});

    cache->SynchronizeDmaBuffers();
    cache->TickFrame();
    EXPECT_NE(faults->SlotTick(0), 0u);
    EXPECT_EQ(cache->Backings().Size(), 0u);
    scheduler->Finish();
    scheduler->PopPendingOperations();
    EXPECT_EQ(faults->SlotTick(0), 0u);
    ASSERT_EQ(cache->Backings().Size(), 1u);
    EXPECT_EQ(cache->Backings().begin()->begin, block);
    EXPECT_EQ(cache->Backings().begin()->end, block + 1);
    const Buffer* arena = cache->GetArena(block, block);
    EXPECT_EQ(TableEntries(block, 1)[0],
              cache->ArenaDeviceAddress(arena) + (block << block_bits) - base);
}

TEST_F(BufferCacheTest, ARangeOverTwoFreshArenasMakesOneBuffer) {
    const u64 arena_size = cache->Geometry().arena_size;
    const u64 boundary = 6 * GiB;
    const Buffer* both = cache->GetArena(Block(boundary) - 1, Block(boundary));
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->CpuAddr(), boundary - arena_size);
    EXPECT_EQ(both->SizeBytes(), 2 * arena_size);
    EXPECT_EQ(cache->GetArena(Block(boundary) + 5, Block(boundary) + 6), both);
    EXPECT_EQ(cache->ArenaCount(), 1u);
}

TEST_F(BufferCacheTest, CrossingIntoAnotherArenaMigratesResidentBytes) {
    const u64 arena_size = cache->Geometry().arena_size;
    const u64 block_size = cache->Geometry().block_size;
    const u64 last = arena_size - block_size; // the arena's last block
    const u64 base = 8 * GiB;
    const Buffer* old = cache->GetArena(Block(base), Block(base));
    const u64 b = Block(base + last);
    cache->EnsureResident(old, b, b);
    runtime->FillBuffer(old, last, block_size, 0x5A5A5A5A);
    const Buffer* merged = cache->GetArena(b, b + 1);
    ASSERT_NE(merged, nullptr);
    ASSERT_NE(merged, old);
    EXPECT_EQ(merged->CpuAddr(), base);
    EXPECT_EQ(merged->SizeBytes(), 2 * arena_size);
    EXPECT_EQ(cache->GetArena(Block(base), Block(base)), merged);
    // Re-bound, its bytes moved and its table entry rewritten.
    const auto& binds = cache->PendingArenaBinds();
    const auto entry =
        std::find_if(binds.begin(), binds.end(), [&](const auto& e) { return e.arena == merged; });
    ASSERT_NE(entry, binds.end());
    ASSERT_EQ(entry->binds.size(), 1u);
    EXPECT_EQ(entry->binds[0].resourceOffset, last);
    const auto bytes = ReadBuffer(merged, last, 16);
    for (const u8 byte : bytes) {
        EXPECT_EQ(byte, 0x5A);
    }
    EXPECT_EQ(TableEntries(b, 1)[0], cache->ArenaDeviceAddress(merged) + last);
}

TEST_F(BufferCacheTest, ARangeOverThreeArenasBeyondTheLimitIsRefused) {
    // A 4 GiB - 1 binding from the middle of an arena: five arenas.
    const u64 start = 20 * GiB + 12345;
    EXPECT_EQ(cache->GetArena(Block(start), Block(start + 0xFFFFFFFEull)), nullptr);
    EXPECT_EQ(cache->ArenaCount(), 0u);
    // Three arenas are also beyond lavapipe's 2 GiB allocations.
    EXPECT_EQ(cache->GetArena(Block(30 * GiB - 1), Block(31 * GiB + 1)), nullptr);
}

// The arena table ends with guest memory: a range that reaches the arena
// of index equal to the table's size, or one past, is refused and makes no
// arena; the table's last arena is made as any other.
TEST_F(BufferCacheTest, ARangeReachingPastTheArenaTableIsRefused) {
    const ArenaGeometry& geometry = cache->Geometry();
    // The first blocks of the arenas of index num_arenas and num_arenas + 1.
    const u64 end = geometry.TotalBlocks();
    const u64 next = end + geometry.blocks_per_arena;
    const struct {
        const char* what;
        u64 first;
        u64 last;
    } cases[] = {
        {"in the arena at the table's size", end, end},
        {"ending in the arena at the table's size", end - 1, end},
        {"the last block of the arena at the table's size", next - 1, next - 1},
        {"in the arena one past", next, next},
        {"ending in the arena one past", end - 1, next},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        EXPECT_EQ(cache->GetArena(c.first, c.last), nullptr) << c.what;
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cache->ArenaCount(), 0u);
    EXPECT_NE(out.find("lies outside guest memory"), std::string::npos) << out;
    const Buffer* last = cache->GetArena(end - 1, end - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->CpuAddr() + last->SizeBytes(), end << block_bits);
    EXPECT_EQ(cache->GetArena(end - geometry.blocks_per_arena, end - 1), last);
    EXPECT_EQ(cache->ArenaCount(), 1u);
}

// A range from an arena with a buffer into the next needs one buffer over
// both; past the device's limit it is refused, and the arena keeps its own.
TEST_F(BufferCacheTest, AMergePastTheLimitIsRefused) {
    const u64 arena_bytes = cache->Geometry().arena_size;
    const auto own =
        OwnCache(std::make_unique<OneArenaBackend>(MakeDenseArenaBackend(Shared()), arena_bytes));
    const u64 last = Block(9 * GiB) - 1; // the last block of its arena
    const Buffer* old = own->GetArena(last, last);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(own->GetArena(last, last + 1), nullptr);
    EXPECT_EQ(own->ArenaCount(), 1u);
    EXPECT_EQ(own->GetArena(last - 1, last), old);
}

// Reserve pieces are consecutive in one memory: blocks made resident on
// either side of an arena boundary stay two runs, one per arena, which the
// DMA sync and the access marks take inside their own arenas.
TEST_F(BufferCacheTest, ReserveRunsOnBothSidesOfAnArenaBoundaryStayApart) {
    auto backend = std::make_unique<FillingBackend>(MakeDenseArenaBackend(Shared()));
    FillingBackend& filling = *backend;
    const auto own = OwnCache(std::move(backend));
    filling.full = true;
    const u64 last = Block(9 * GiB) - 1;
    const Buffer* left = own->GetArena(last, last);
    const Buffer* right = own->GetArena(last + 1, last + 1);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    ASSERT_NE(left, right);
    testing::internal::CaptureStdout();
    own->EnsureResident(left, last, last);
    own->EnsureResident(right, last + 1, last + 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(own->MemoryPolicy().ReserveUsed(), 2u * own->Geometry().block_size);
    ASSERT_EQ(own->Backings().Size(), 2u);
    EXPECT_EQ(own->Backings()[0].end, last + 1);
    EXPECT_EQ(own->Backings()[1].begin, last + 1);
    own->SynchronizeDmaBuffers();
    own->MarkDmaBuffersAccessed(vk::PipelineStageFlagBits2::eComputeShader);
    scheduler->Finish();
    PortCopy::FlushBatch();
    PortCopy::WaitAsync();
}

TEST_F(BufferCacheTest, SmallWritesAreWatchedUpToTheCap) {
    const u64 base = 0x10'0000'0000ull;
    cache->NoteSmallWrite(base, 65536);
    EXPECT_EQ(cache->WatchedRangeCount(), 1u);
    testing::internal::CaptureStdout();
    for (u64 i = 1; i < BufferCache::MaxWatchedRanges + 10; ++i) {
        cache->NoteSmallWrite(base + i * 0x20000, 64);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cache->WatchedRangeCount(), BufferCache::MaxWatchedRanges);
    EXPECT_NE(out.find("Read watch: 16 ranges watched, 0 written by the CPU\n"), std::string::npos);
    EXPECT_EQ(out.find("Read watch: 15 "), std::string::npos);
    // A promotion frees an entry for the next new range.
    testing::internal::CaptureStdout();
    cache->PromoteReadback(base + 100);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cache->IsPromoted(base));
    cache->NoteSmallWrite(base + 0x4000'0000, 64);
    EXPECT_EQ(cache->WatchedRangeCount(), BufferCache::MaxWatchedRanges);
}

TEST_F(BufferCacheTest, PromotionReachesBackSixtyFourKilobytes) {
    const u64 page = 0x10'0010'0000ull;
    cache->NoteSmallWrite(page - 65535, 65536); // ends one byte into the page
    cache->NoteSmallWrite(page - 8192, 8192);   // ends at the page's start
    testing::internal::CaptureStdout();
    cache->PromoteReadback(page + 8);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cache->IsPromoted(page - 65535));
    EXPECT_FALSE(cache->IsPromoted(page - 8192));
    EXPECT_NE(out.find("Buffer readback: the CPU accesses"), std::string::npos);
}

TEST_F(BufferCacheTest, PromotedRangeIsCopiedOnceWithTheLargerSize) {
    const u64 start = 0x10'0020'0000ull;
    const Buffer* arena = cache->GetArena(Block(start), Block(start));
    cache->EnsureResident(arena, Block(start), Block(start));
    cache->NoteSmallWrite(start, 256);
    testing::internal::CaptureStdout();
    cache->PromoteReadback(start);
    testing::internal::GetCapturedStdout();
    cache->NoteSmallWrite(start, 256);
    cache->NoteSmallWrite(start, 1024);
    EXPECT_EQ(cache->QueuedReadbackStarts(), std::vector<u64>{start});
    cache->QueueReadbacks();
    ASSERT_EQ(textures.queued.size(), 1u);
    EXPECT_EQ(textures.queued[0].size, 1024u);
    EXPECT_EQ(textures.queued[0].generation, 1u);
    EXPECT_EQ(cache->PendingReadbackCount(), 1u);
}

TEST_F(BufferCacheTest, NewerGpuWriteCancelsSettlement) {
    const u64 start = 0x10'0030'0000ull;
    const Buffer* arena = cache->GetArena(Block(start), Block(start));
    cache->EnsureResident(arena, Block(start), Block(start));
    cache->NoteSmallWrite(start, 512);
    testing::internal::CaptureStdout();
    cache->PromoteReadback(start);
    testing::internal::GetCapturedStdout();
    for (const bool newer_write : {false, true}) {
        cache->NoteGpuWrite(start, 512);
        cache->NoteSmallWrite(start, 512);
        cache->QueueReadbacks();
        const auto& entry = textures.queued.back();
        if (newer_write) {
            cache->NoteGpuWrite(start + 64, 8);
        }
        cache->NoteReadbackPublished(entry.address, entry.size, entry.generation);
        cache->QueueReadbacks(); // settles first
        EXPECT_EQ(cache->HasGpuWrittenBytes(start, 512), newer_write);
        EXPECT_EQ(cache->PendingReadbackCount(), 0u);
    }
}

TEST_F(BufferCacheTest, WithoutDeferredReadbackQueuedRangesDownloadAtOnce) {
    textures.deferred = false;
    const u64 start = 0x10'0040'0000ull;
    cache->NoteSmallWrite(start, 128);
    testing::internal::CaptureStdout();
    cache->PromoteReadback(start);
    testing::internal::GetCapturedStdout();
    cache->NoteSmallWrite(start, 128);
    cache->QueueReadbacks();
    EXPECT_TRUE(textures.queued.empty());
    EXPECT_EQ(cache->PendingReadbackCount(), 0u);
    EXPECT_TRUE(cache->QueuedReadbackStarts().empty());
}

TEST_F(BufferCacheTest, SunRangesRegisterOnceAndSnapshotsTrim) {
    const u64 a = 0x10'0050'0000ull;
    testing::internal::CaptureStdout();
    cache->KeepPageSynchronized(a, 256, 0x7b1b18c9);
    cache->KeepPageSynchronized(a + 128, 384, 0x7b1b18c9); // overlaps: refused
    cache->KeepPageSynchronized(a + 256, 256, 0x7b1b18c9); // touches: merged
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Readback sync: 0x1000500000 size 256 (shader 000000007b1b18c9)"),
              std::string::npos);
    EXPECT_EQ(out.find("size 384"), std::string::npos);
    EXPECT_FALSE(cache->DeliverSunCopies()); // nothing recorded yet
    // Unsubmitted snapshots all count as in flight: at most 16 stay.
    for (int i = 0; i < 17; ++i) {
        cache->RecordSunCopies();
    }
    EXPECT_EQ(cache->SunBatchCount(), BufferCache::MaxSunBatches);
    EXPECT_FALSE(cache->DeliverSunCopies());
    scheduler->Finish();
    EXPECT_TRUE(cache->DeliverSunCopies());
    // A newer completed snapshot replaces the older ones.
    const u64 tick = scheduler->CurrentTick();
    cache->RecordSunCopies();
    scheduler->Finish();
    cache->RecordSunCopies();
    EXPECT_EQ(cache->SunBatchTick(0), tick);
    EXPECT_EQ(cache->SunBatchCount(), 2u);
}

TEST_F(BufferCacheTest, DestructionReturnsBlockAndReserveMemory) {
    int live = 0;
    {
        BufferCache own{Shared(),
                        *scheduler,
                        *runtime,
                        nullptr,
                        textures,
                        *pages->manager,
                        std::make_unique<CountingBackend>(MakeDenseArenaBackend(Shared()), live)};
        // lavapipe is no integrated GPU: a reserve of an eighth of its heap.
        EXPECT_EQ(own.MemoryPolicy().ReserveSize(),
                  std::min<u64>(Shared().GetMemoryProperties().memoryHeaps[0].size / 8, 512 << 20));
        const Buffer* arena = own.GetArena(Block(2 * GiB), Block(2 * GiB));
        own.EnsureResident(arena, Block(2 * GiB), Block(2 * GiB));
        own.EnsureResident(arena, Block(2 * GiB) + 4, Block(2 * GiB) + 5);
        EXPECT_EQ(live, 3);
    }
    EXPECT_EQ(live, 0);
}

} // namespace
