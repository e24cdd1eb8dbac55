// Real access faults on guest memory: the runtime's fault handler hands
// them to the page manager's handler, which routes them to a rasterizer
// stand-in that serves them through the memory tracker as the rasterizer
// does. Reserves the guest range and installs the process's fault handler,
// so it runs on its own.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/memory_manager.h"
#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "runtime/loader/runtime.h"
#include "runtime/kernel/setjmp.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

using namespace VideoCore;

namespace {

constexpr u64 kGuest = 0x10'4000'0000ull; // 16 MiB aligned, inside the guest range
constexpr u64 kPage = 4096;
constexpr u64 kPages = 384;
constexpr u64 kSize = kPages * kPage;
constexpr s32 kFixed = 0x10;
constexpr s32 kRW = 0x33;
constexpr s32 kReadOnly = 0x11;
constexpr u64 kBackedValue = 0xC0FFEE'0000'0001ull;

// Serves faults as the rasterizer does, through the tracker; allocates
// nothing on the fault path.
struct TrackerRasterizer : PageFaultRasterizer {
    MemoryTracker* tracker = nullptr;
    std::atomic<u64> write_faults{0};
    std::atomic<u64> last_read_address{0};
    std::atomic<u64> last_read_size{0};
    // Runs once inside the next fault, before the handler looks at the page.
    std::atomic<void (*)()> on_next_fault{nullptr};

    bool IsMapped(u64 address, u64 size) override {
        return size != 0 && address >= kGuest && address + size <= kGuest + kSize;
    }
    bool IsGpuSideThread() override {
        if (auto hook = on_next_fault.exchange(nullptr)) {
            hook();
        }
        return false;
    }
    bool OnDrawPreparationWorker() override { return false; }
    bool OnWriteFault(u64 address, bool) override {
        if (!IsMapped(address, 8)) {
            return false;
        }
        tracker->IteratePages<false>(address, 8, [](RegionManager* region, u64 offset, u64 size) {
            region->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, size);
            region->ExtendWriteFault(offset, size);
        });
        write_faults.fetch_add(1);
        return true;
    }
    // Copies "GPU data" into guest memory through the backing view, then
    // clears the page's GPU bit, which lifts its read protection.
    bool ReadMemory(u64 address, u64 size, bool) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        last_read_address = address;
        last_read_size = size;
        const u64 page = address & ~(kPage - 1);
        Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(page),
                                                         &kBackedValue, sizeof(kBackedValue));
        tracker->UnmarkRegionAsGpuModified(page, kPage, false);
        return true;
    }
};

TrackerRasterizer rasterizer;

class PageFaultTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_set_gpu_enabled(true);
    }
    static void TearDownTestSuite() { runtime_set_gpu_enabled(false); }

    void SetUp() override {
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, kSize, 0, 0, &offset), 0);
        u64 address = kGuest;
        ASSERT_EQ(
            guest_memory::direct_map(&address, kSize, kRW, kFixed, static_cast<s64>(offset), 0), 0);
        ASSERT_EQ(address, kGuest);
        manager = std::make_unique<PageManager>(&rasterizer);
        manager->OnGpuMap(kGuest, kSize);
        tracker = std::make_unique<MemoryTracker>(manager.get());
        rasterizer.tracker = tracker.get();
        // The first upload walk write-watches every page.
        tracker->ForEachUploadRange(kGuest, kSize, [](u64, u64) {});
    }
    void TearDown() override {
        rasterizer.tracker = nullptr;
        tracker.reset();
        manager.reset();
        EXPECT_EQ(guest_memory::direct_unmap(kGuest, kSize), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<s64>(offset), kSize), 0);
    }
    bool CpuModified(u64 address) {
        return tracker->Region(address >> 24)->IsRegionModified<Type::CPU>(address & 0xFFFFFF, 1);
    }

    u64 offset = 0;
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<MemoryTracker> tracker;
};

// Runs fn on a thread of its own (with the runtime's alternate stack).
template <typename Fn>
void OnThread(Fn&& fn) {
    std::thread thread{[&] {
        Host::EnsureAltStack();
        fn();
    }};
    thread.join();
}

// A write under a recovery point: true when the fault path took the
// recovery point instead of retrying the write.
bool WriteRecovered(u64 address, u64 value) {
    port_jmp_buf point;
    if (port_setjmp(&point) == 0) {
        runtime_fault_recover = &point;
        *reinterpret_cast<volatile u64*>(address) = value;
        runtime_fault_recover = nullptr;
        return false;
    }
    return true;
}

TEST_F(PageFaultTest, WriteToAWatchedPageCompletesAndMarksItCpuModified) {
    const u64 target = kGuest + 7 * kPage + 24;
    ASSERT_FALSE(CpuModified(target));
    EXPECT_EQ(manager->StateOf(target).Writes(), 1);
    OnThread([&] { *reinterpret_cast<volatile u64*>(target) = 0x1122334455667788ull; });
    EXPECT_EQ(*reinterpret_cast<u64*>(target), 0x1122334455667788ull);
    EXPECT_TRUE(CpuModified(target));
    EXPECT_FALSE(CpuModified(target + kPage));
    EXPECT_EQ(manager->StateOf(target).Writes(), 0);
    EXPECT_EQ(rasterizer.write_faults.load(), 1u);
    rasterizer.write_faults = 0;
}

TEST_F(PageFaultTest, ReadOfAReadWatchedPageIsServedFirst) {
    const u64 page = kGuest + 9 * kPage;
    tracker->WatchReads(page, kPage, true);
    tracker->MarkRegionAsGpuModified(page, kPage);
    ASSERT_EQ(manager->StateOf(page).Reads(), 1);
    u64 seen = 0;
    OnThread([&] { seen = *reinterpret_cast<volatile u8*>(page + kPage - 1); });
    EXPECT_EQ(rasterizer.last_read_address.load(), page + kPage - 1);
    EXPECT_EQ(rasterizer.last_read_size.load(), 1u);
    EXPECT_EQ(seen, kBackedValue >> 56); // the copied-back byte
    OnThread([&] { seen = *reinterpret_cast<volatile u64*>(page); });
    EXPECT_EQ(seen, kBackedValue);
    EXPECT_EQ(manager->StateOf(page).Reads(), 0);
}

// A guest write to a page it made read-only itself is not the watchers'
// doing: the fault goes on to the runtime (here its recovery point).
TEST_F(PageFaultTest, GuestProtectionFaultsReachTheRuntime) {
    const u64 page = kGuest + 16 * kPage; // first host page of a guest page
    ASSERT_EQ(guest_memory::kernel_mprotect(page, 0x4000, kReadOnly), 0);
    bool recovered = false;
    OnThread([&] { recovered = WriteRecovered(page + 8, 1); });
    EXPECT_TRUE(recovered); // watched: served once, then seen unchanged
    // No watchers at all: the same.
    tracker->IteratePages<false>(page, 0x4000, [](RegionManager* region, u64 o, u64 s) {
        region->ChangeRegionState<StateOp::Set, StateOp::None, true>(o, s);
    });
    ASSERT_EQ(manager->StateOf(page).Writes(), 0);
    OnThread([&] { recovered = WriteRecovered(page + 16, 2); });
    EXPECT_TRUE(recovered);
    EXPECT_EQ(*reinterpret_cast<u64*>(page + 16), 0u);
    ASSERT_EQ(guest_memory::kernel_mprotect(page, 0x4000, kRW), 0);
    rasterizer.write_faults = 0;
}

// Without a recovery point the runtime's fatal report takes it.
TEST_F(PageFaultTest, GuestProtectionFaultWithoutRecoveryIsFatal) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const u64 page = kGuest + 32 * kPage;
    EXPECT_EXIT(
        {
            guest_memory::kernel_mprotect(page, 0x4000, kReadOnly);
            *reinterpret_cast<volatile u64*>(page) = 5;
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x1040020000");
}

// Another thread lifts the protection after the write faulted and before
// the handler looks: the write is retried, not declined.
std::atomic<int> lift_state{0}; // 1: lift asked, 2: lifted
TEST_F(PageFaultTest, FaultLiftedByAnotherThreadIsRetried) {
    const u64 target = kGuest + 20 * kPage + 8;
    std::thread lifter{[&] {
        while (lift_state.load() != 1) {
            std::this_thread::yield();
        }
        MemoryTracker* t = tracker.get();
        t->IteratePages<false>(target, 8, [](RegionManager* region, u64 o, u64 s) {
            region->ChangeRegionState<StateOp::Set, StateOp::None, true>(o, s);
        });
        lift_state = 2;
    }};
    rasterizer.on_next_fault = [] {
        lift_state = 1;
        while (lift_state.load() != 2) {
            std::this_thread::yield();
        }
    };
    bool recovered = true;
    OnThread([&] { recovered = WriteRecovered(target, 77); });
    lifter.join();
    lift_state = 0;
    EXPECT_FALSE(recovered);
    EXPECT_EQ(*reinterpret_cast<u64*>(target), 77u);
    EXPECT_EQ(rasterizer.write_faults.load(), 0u); // the handler did not need the rasterizer
}

// Writers fill their own slots while an upload walk copies what it reports
// into a shadow buffer; afterwards the shadow equals guest memory.
struct LoadCase {
    unsigned writers;
    unsigned hogs; // busy threads beside them
};

class PageFaultLoadTest : public PageFaultTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(PageFaultLoadTest, UploadWalkKeepsAShadowExact) {
    const LoadCase load = GetParam();
    const unsigned writers = load.writers;
    std::vector<u8> shadow(kSize);
    std::memcpy(shadow.data(), reinterpret_cast<void*>(kGuest), kSize);
    auto walk = [&] {
        std::vector<std::pair<u64, u64>> ranges;
        tracker->ForEachUploadRange(kGuest, kSize,
                                    [&](u64 a, u64 s) { ranges.emplace_back(a, s); });
        // Copied only after the walk has write-watched the ranges again: a
        // later write faults and is reported by the next walk.
        for (auto [a, s] : ranges) {
            std::memcpy(shadow.data() + (a - kGuest), reinterpret_cast<void*>(a), s);
        }
    };
    std::atomic<bool> stop_hogs{false};
    std::vector<std::thread> hogs;
    for (unsigned i = 0; i < load.hogs; ++i) {
        hogs.emplace_back([&] {
            while (!stop_hogs.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::atomic<unsigned> running{writers};
    std::vector<std::thread> threads;
    constexpr u64 kSlots = kSize / 8;
    constexpr u64 kWritesEach = 20000;
    for (unsigned t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            Host::EnsureAltStack();
            u64 state = 0x9E3779B97F4A7C15ull * (t + 1);
            auto* slots = reinterpret_cast<volatile u64*>(kGuest);
            for (u64 i = 0; i < kWritesEach; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const u64 slot = (state % (kSlots / writers)) * writers + t;
                slots[slot] = (i << 8) | t;
            }
            running.fetch_sub(1);
        });
    }
    // At least one walk runs beside the writers, even when they all finish
    // before this thread is scheduled again.
    u64 walks = 0;
    do {
        walk();
        ++walks;
    } while (running.load() != 0);
    for (auto& thread : threads) {
        thread.join();
    }
    walk();
    stop_hogs = true;
    for (auto& hog : hogs) {
        hog.join();
    }
    std::printf("%llu walks, %llu write faults\n", static_cast<unsigned long long>(walks),
                static_cast<unsigned long long>(rasterizer.write_faults.load()));
    EXPECT_GT(walks, 0u);
    EXPECT_GT(rasterizer.write_faults.load(), 0u);
    const u8* guest = reinterpret_cast<const u8*>(kGuest);
    const auto mismatch = std::mismatch(shadow.begin(), shadow.end(), guest);
    EXPECT_EQ(mismatch.first, shadow.end())
        << "first difference at +0x" << std::hex << (mismatch.first - shadow.begin());
    rasterizer.write_faults = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PageFaultLoadTest,
    testing::Values(LoadCase{4, 0}, LoadCase{8, 0},
                    LoadCase{8, 2 * std::max(1u, std::thread::hardware_concurrency())}),
    [](const testing::TestParamInfo<LoadCase>& info) {
        return std::to_string(info.param.writers) + "Writers" + std::to_string(info.param.hogs) +
               "BusyThreads";
    });

} // namespace
