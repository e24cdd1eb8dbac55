// Real write faults on guest pages the buffer cache uploaded: the runtime's
// fault handler, the page manager, and a rasterizer stand-in that calls
// InvalidateMemory and ExtendWriteFault as the rasterizer does. Runs with
// TARVEX_FAULT_WINDOW=4 so that every fault covers exactly its page.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/no_textures.h"
#include "common/port_stats.h"
#include "host/fault.h"
#include "port/port_copy.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

using namespace VideoCore;

namespace {

constexpr u64 kGuest = 0x10'8000'0000ull;
// 1 MiB is 256 pages of 4 KiB, so page numbers used in the tests must stay below 256.
constexpr u64 kSize = 1ull << 20;
constexpr u64 kPage = 4096;
constexpr s32 kFixed = 0x10;
constexpr s32 kRW = 0x33;

struct CacheRasterizer : PageFaultRasterizer {
    // Atomic because the fixture sets and clears it on the test thread, while faults load it on
    // whichever thread wrote.
    std::atomic<BufferCache*> cache{nullptr};
    bool IsMapped(u64 address, u64 size) override {
        // The whole range has to lie inside the test's mapping; an empty range counts as not
        // mapped.
        return size != 0 && address >= kGuest && address + size <= kGuest + kSize;
    }
    bool IsGpuSideThread() override { return false; }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64 address, bool gpu) override {
        if (!IsMapped(address, 8)) {
            return false;
        }
        // Runs on the faulting thread, inside its write. The page is invalidated first, so that
        // the next Obtain uploads it again.
        cache.load()->InvalidateMemory(address, 8, gpu);
        cache.load()->ExtendWriteFault(address);
        return true;
    }
    bool ReadMemory(u64, u64, bool) override { return false; }
};
// Global so that it outlives the page manager of each test, which is given its address.
CacheRasterizer rasterizer;

using TestSupport::NoTextures;

class BufferWriteFaultTest : public TestSupport::VulkanInstanceTest {
protected:
    static void SetUpTestSuite() {
        // The tests count uploads of a 4 KiB fault window (ctest sets the same);
        // the switch is read at the first fault, so a run by hand gets it too.
        setenv("TARVEX_FAULT_WINDOW", "4", 0);
        // The last argument 0 keeps a value already in the environment, so settings from outside
        // win over these.
        setenv("TARVEX_DMEM_MB", "2048", 0);
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_set_gpu_enabled(true);
    }
    static void TearDownTestSuite() { runtime_set_gpu_enabled(false); }

    // Guest memory comes first, then the page manager, scheduler and runtime that the cache is
    // built on. The rasterizer gets the cache last, once it is complete.
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, kSize, 0, 0, &offset), 0);
        u64 address = kGuest;
        ASSERT_EQ(
            guest_memory::direct_map(&address, kSize, kRW, kFixed, static_cast<s64>(offset), 0), 0);
        // The range is filled before the page manager exists, so this write is not one of the
        // tracked ones.
        std::memset(reinterpret_cast<void*>(kGuest), 0x11, kSize);
        manager = std::make_unique<PageManager>(&rasterizer);
        manager->OnGpuMap(kGuest, kSize);
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        // The null pointer takes the place of a command processor: these tests have no GPU writes
        // to download, so none is needed.
        cache = std::make_unique<BufferCache>(Shared(), *scheduler, *runtime, nullptr, textures,
                                              *manager);
        rasterizer.cache = cache.get();
    }
    void TearDown() override {
        // The pointer is cleared before the cache goes, so the global does not keep a dangling one
        // into the next test. The rest goes in reverse order of construction, because the cache
        // was given references to the other objects.
        rasterizer.cache = nullptr;
        cache.reset();
        runtime.reset();
        scheduler.reset();
        manager.reset();
        EXPECT_EQ(guest_memory::direct_unmap(kGuest, kSize), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<s64>(offset), kSize), 0);
        VulkanInstanceTest::TearDown();
    }
    // The second member is the offset of kGuest's byte within the buffer, which ArenaBytes uses as
    // the source of its copy.
    std::pair<const Buffer*, u64> Obtain() {
        return cache->ObtainBuffer(kGuest, kSize, ObtainBufferFlags::SkipStreamRing);
    }
    // The arena's bytes of the range once the recorded work ran.
    std::vector<u8> ArenaBytes(std::pair<const Buffer*, u64> binding) {
        // Pending batched and asynchronous copies are completed first; otherwise the readback
        // could be taken before an upload has landed in the arena.
        PortCopy::FlushBatch();
        PortCopy::WaitAsync();
        Buffer host{Shared(), 0, kSize, MemoryType::HostCached};
        const vk::BufferCopy copy{binding.second, 0, kSize};
        runtime->CopyBuffer(binding.first, &host, std::span{&copy, 1});
        scheduler->Finish();
        host.Invalidate(0, kSize);
        return {host.Mapped().begin(), host.Mapped().end()};
    }
    // A plain snapshot of guest memory, comparable with the arena only while no writer thread is
    // running.
    static std::vector<u8> GuestBytes() {
        const auto* bytes = reinterpret_cast<const u8*>(kGuest);
        return {bytes, bytes + kSize};
    }

    u64 offset = 0;
    NoTextures textures;
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<BufferCache> cache;
};

TEST_F(BufferWriteFaultTest, OnlyTheWrittenPagesAreUploaded) {
    // Uploads the whole range once and checks it, so what the later Obtain uploads comes from the
    // writes alone.
    ASSERT_EQ(ArenaBytes(Obtain()), GuestBytes());
    // Pages 3 and 4 are neighbours, so adjacent dirty pages are covered as well as isolated ones.
    // The four pages must cost 4 * 4096 = 16384 bytes.
    const std::set<u64> pages{3, 4, 40, 200};
    std::vector<std::thread> writers;
    for (const u64 page : pages) {
        writers.emplace_back([page] {
            // The write fault is handled on this very thread, so its alternate signal stack has to
            // be in place before the first write.
            Host::EnsureAltStack();
            auto* bytes = reinterpret_cast<volatile u8*>(kGuest + page * kPage);
            // Many writes go to each page, 586 at a step of 7, but the page must still be uploaded
            // only once.
            for (u64 i = 0; i < kPage; i += 7) {
                bytes[i] = static_cast<u8>(page + i);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // The counter is shared by the whole process, so only the difference across this one Obtain
    // counts.
    const u64 uploaded_before = PortStats::buffer_upload_bytes.load();
    const auto binding = Obtain();
    EXPECT_EQ(PortStats::buffer_upload_bytes.load() - uploaded_before, pages.size() * kPage);
    EXPECT_EQ(ArenaBytes(binding), GuestBytes());
}

TEST_F(BufferWriteFaultTest, WritersRacingUploadsEndEqual) {
    Obtain();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (u32 t = 0; t < 3; ++t) {
        writers.emplace_back([t, &stop] {
            Host::EnsureAltStack();
            // Each thread has its own fixed seed, so the three write different sequences, though
            // they may hit the same page or byte.
            std::mt19937_64 rng{t};
            auto* bytes = reinterpret_cast<volatile u8*>(kGuest);
            while (!stop.load(std::memory_order_relaxed)) {
                bytes[rng() % kSize] = static_cast<u8>(rng());
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        // Nothing is compared in these rounds, since guest bytes may change between the upload and
        // a check. They only make uploads overlap with faults.
        Obtain();
        scheduler->Flush();
    }
    stop = true;
    for (std::thread& writer : writers) {
        writer.join();
    }
    // With the writers joined, guest memory stands still and this Obtain must fetch whatever
    // changed after the last upload. A write whose invalidation was lost in the race would show
    // here as an old byte in the arena.
    EXPECT_EQ(ArenaBytes(Obtain()), GuestBytes());
}

} // namespace
