// Real read faults on guest pages whose bytes the GPU wrote into an arena:
// the runtime's fault handler, the page manager, a rasterizer stand-in, and
// the buffer cache's download on the command-processor thread (or inline on
// a GPU-side thread). Reserves the guest range and installs the process's
// fault handler, so it runs on its own.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/no_textures.h"
#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

using namespace VideoCore;

namespace {

constexpr u64 kGuest = 0x10'8000'0000ull;
constexpr u64 kSize = 2ull << 20;
constexpr s32 kFixed = 0x10;
constexpr s32 kRW = 0x33;

thread_local bool gpu_side_thread = false;

struct CacheRasterizer : PageFaultRasterizer {
    std::atomic<BufferCache*> cache{nullptr};
    bool IsMapped(u64 address, u64 size) override {
        return size != 0 && address >= kGuest && address + size <= kGuest + kSize;
    }
    bool IsGpuSideThread() override { return gpu_side_thread; }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64, bool) override { return false; }
    bool ReadMemory(u64 address, u64 size, bool on_gpu_side) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        cache.load()->ReadMemory(address, size, false, on_gpu_side);
        return true;
    }
};
CacheRasterizer rasterizer;

using TestSupport::NoTextures;

class BufferReadbackFaultTest : public TestSupport::VulkanInstanceTest {
protected:
    static void SetUpTestSuite() {
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_set_gpu_enabled(true);
    }
    static void TearDownTestSuite() { runtime_set_gpu_enabled(false); }

    void SetUp() override {
        VulkanInstanceTest::SetUp();
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, kSize, 0, 0, &offset), 0);
        u64 address = kGuest;
        ASSERT_EQ(
            guest_memory::direct_map(&address, kSize, kRW, kFixed, static_cast<s64>(offset), 0), 0);
        std::memset(reinterpret_cast<void*>(kGuest), 0x11, kSize);
        manager = std::make_unique<PageManager>(&rasterizer);
        manager->OnGpuMap(kGuest, kSize);
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        cache = std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, liverpool.get(),
                                              textures, *manager);
        rasterizer.cache = cache.get();
        // The first upload walk write-watches every page.
        cache->GetMemoryTracker().ForEachUploadRange(kGuest, kSize, [](u64, u64) {});
        const u32 bits = cache->BlockBits();
        arena = cache->GetArena(kGuest >> bits, (kGuest + kSize - 1) >> bits);
        ASSERT_NE(arena, nullptr);
        cache->EnsureResident(arena, kGuest >> bits, (kGuest + kSize - 1) >> bits);
    }
    void TearDown() override {
        rasterizer.cache = nullptr;
        liverpool.reset();
        cache.reset();
        runtime.reset();
        scheduler.reset();
        manager.reset();
        EXPECT_EQ(guest_memory::direct_unmap(kGuest, kSize), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<s64>(offset), kSize), 0);
        VulkanInstanceTest::TearDown();
    }

    // A recorded fill stands for a shader's write: the arena holds value
    // over [address, address + size), guest memory does not yet.
    void GpuWrites(u64 address, u64 size, u32 value) {
        runtime->FillBuffer(arena, address - arena->CpuAddr(), size, value);
        cache->NoteGpuWrite(address, size);
        cache->NoteSmallWrite(address, static_cast<u32>(size));
        cache->GetMemoryTracker().MarkRegionAsGpuModified(address, size);
        scheduler->Flush();
    }
    // Reads on a thread of its own (with its fault stack), under a deadline.
    static u8 ReadOnThread(u64 address, bool gpu_side) {
        auto result = std::async(std::launch::async, [address, gpu_side] {
            Host::EnsureAltStack();
            gpu_side_thread = gpu_side;
            return *reinterpret_cast<volatile u8*>(address);
        });
        EXPECT_EQ(result.wait_for(std::chrono::seconds{120}), std::future_status::ready);
        return result.get();
    }

    u64 offset = 0;
    NoTextures textures;
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<BufferCache> cache;
    const Buffer* arena = nullptr;
};

TEST_F(BufferReadbackFaultTest, GuestReadSeesGpuBytesAndKeepsTheOthers) {
    const u64 page = kGuest + 0x3000;
    GpuWrites(page + 256, 512, 0xABABABAB);
    EXPECT_TRUE(cache->IsRegionGpuModified(page, 4096));
    EXPECT_EQ(ReadOnThread(page + 300, false), 0xAB);
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(page + 100), 0x11);
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(page + 768), 0x11);
    EXPECT_FALSE(cache->IsRegionGpuModified(page, 4096));
    EXPECT_FALSE(cache->HasGpuWrittenBytes(page, 4096));
}

TEST_F(BufferReadbackFaultTest, GpuSideThreadDownloadsInline) {
    const u64 page = kGuest + 0x90000;
    GpuWrites(page, 64, 0x5C5C5C5C);
    // The command processor is kept busy: only an inline download returns.
    struct Busy {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
    };
    auto busy = std::make_shared<Busy>();
    liverpool->SendCommand<false>([busy] {
        busy->started = true;
        busy->started.notify_all();
        while (!busy->release.load()) {
            std::this_thread::yield();
        }
    });
    busy->started.wait(false);
    EXPECT_EQ(ReadOnThread(page + 8, true), 0x5C);
    busy->release = true;
}

TEST_F(BufferReadbackFaultTest, OneFaultBringsBackItsWholeWindow) {
    EXPECT_EQ(cache->IsRegionGpuModified(kGuest, 0), false);
    // Pages in the same 512 KiB window come back with the first fault.
    GpuWrites(kGuest + 0x100000, 16, 0x01010101);
    GpuWrites(kGuest + 0x17F000, 16, 0x02020202);
    GpuWrites(kGuest + 0x180000, 16, 0x03030303); // next window
    EXPECT_EQ(ReadOnThread(kGuest + 0x100000, false), 0x01);
    EXPECT_FALSE(cache->IsRegionGpuModified(kGuest + 0x17F000, 4096));
    EXPECT_TRUE(cache->IsRegionGpuModified(kGuest + 0x180000, 4096));
    EXPECT_EQ(ReadOnThread(kGuest + 0x180000, false), 0x03);
}

TEST_F(BufferReadbackFaultTest, ALongWaitIsReportedAndWaitingGoesOn) {
    cache->SetWaitReportInterval(std::chrono::milliseconds{20});
    const u64 page = kGuest + 0x50000;
    GpuWrites(page, 32, 0x77777777);
    // The command processor stays busy until the waiting reader has
    // reported at least twice.
    auto reports_seen = std::make_shared<std::atomic<bool>>(false);
    BufferCache* const watched = cache.get();
    liverpool->SendCommand<false>([watched, reports_seen] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (watched->LongWaitReports() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        *reports_seen = watched->LongWaitReports() >= 2;
    });
    EXPECT_EQ(ReadOnThread(page + 4, false), 0x77);
    EXPECT_TRUE(reports_seen->load());
}

// The GPU side rewrites two ranges again and again (on the command
// processor, as a submission would) and copies promoted ones back at each
// submission, while guest threads read them: a read never returns a value
// older than the last write completed before the read began.
TEST_F(BufferReadbackFaultTest, ReadsNeverSeeBytesOlderThanTheLastCompletedWrite) {
    constexpr u32 Base = 0x20000000;
    constexpr int Rounds = 60;
    const std::array<u64, 2> ranges{kGuest + 0x20000, kGuest + 0xA0100};
    std::atomic<s64> completed{-1};
    std::atomic<bool> stop{false};
    std::atomic<u64> stale{0};
    std::atomic<u64> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            Host::EnsureAltStack();
            while (!stop.load()) {
                const s64 before = completed.load();
                const u64 address = ranges[(reads.load() + r) % ranges.size()];
                const u32 value = *reinterpret_cast<volatile u32*>(address);
                if (before >= 0 && value < Base + static_cast<u32>(before)) {
                    stale.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < Rounds; ++round) {
        liverpool->SendCommand<true>([&] {
            for (const u64 address : ranges) {
                GpuWrites(address, 256, Base + static_cast<u32>(round));
            }
            cache->QueueReadbacks();
            scheduler->Finish();
        });
        completed = round;
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(stale.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
}

} // namespace
