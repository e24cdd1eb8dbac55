// What the graphics driver's registration connects: the command processor's
// fences go through the runtime's backing view (and reach video output's
// labels), its GPU clock counts the kernel's time-stamp counter, it reads the
// runtime's disabled-optimisations mask, and flips from the game's threads
// are prepared on its thread. Reserves the guest range, so it runs alone.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_driver_state.h"
#include "core/libraries/videoout/video_out.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/symbols.h"
#include "port/port_copy.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"

namespace {

using namespace Libraries;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool Eventually(Pred pred) {
    const auto end = Clock::now() + std::chrono::seconds{20};
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Notes the thread that prepares each flip; shows nothing.
class ThreadNotingPresenter final : public VideoOut::FramePresenter {
public:
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override {
        if (!present_thread) {
            preparing_tid.store(static_cast<u32>(gettid()));
        }
        return nullptr;
    }
    Vulkan::Frame* PrepareFrame(const VideoOut::BufferAttributeGroup&, u64) override {
        preparing_tid.store(static_cast<u32>(gettid()));
        return nullptr;
    }
    Vulkan::Frame* PrepareLastFrame() override { return nullptr; }
    void Present(Vulkan::Frame*, bool, bool) override {}
    void RegisterVideoOutSurface(const VideoOut::BufferAttributeGroup&, u64) override {}
    bool HdrAvailable() const override { return false; }
    void SetHdr(bool) override {}
    void SetGamma(f32) override {}

    std::atomic<u32> preparing_tid{0};
};

class GnmSeams : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_memory_reserve(); }
    void SetUp() override {
        VideoOut::PacingConfig pacing;
        pacing.use_swap_thread = false;
        pacing.frame_stats = false;
        VideoOut::CreateDriver(64, 64, pacing, &presenter);
        handle = VideoOut::sceVideoOutOpen(255, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
        Core::Loader::SymbolsResolver resolver;
        GnmDriver::RegisterLib(&resolver);
        liverpool = GnmDriver::RegisteredLiverpool();
        ASSERT_NE(liverpool, nullptr);
        GnmDriver::ResetDriverState();
    }
    void TearDown() override {
        runtime_disabled_optimizations.store(0);
        VideoOut::sceVideoOutClose(handle);
        VideoOut::DestroyDriver();
    }

    ThreadNotingPresenter presenter;
    AmdGpu::Liverpool* liverpool = nullptr;
    s32 handle = -1;
};

// A guest page the runtime maps, protected as the GPU side protects the pages
// it mirrors.
class GuestPage {
public:
    static constexpr u64 Size = 0x4000;
    GuestPage() {
        EXPECT_EQ(guest_memory::direct_allocate(0, 1ll << 40, Size, 0, 0, &block), 0);
        EXPECT_EQ(
            guest_memory::direct_map(&address, Size, 0x33, 0x10, static_cast<int64_t>(block), 0),
            0);
    }
    ~GuestPage() {
        runtime_memory_gpu_protect(address, Size, 1, 1);
        EXPECT_EQ(guest_memory::direct_unmap(address, Size), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<int64_t>(block), Size), 0);
    }
    void Protect(bool read, bool write) { runtime_memory_gpu_protect(address, Size, read, write); }

    u64 address = 0x10'0100'0000ull;
    u64 block = 0;
};

TEST_F(GnmSeams, FencesGoThroughTheBackingViewPastTheGpuSidesProtection) {
    GuestPage page;
    page.Protect(true, false);
    AmdGpu::FenceWrite(page.address + 8, 0x1122334455667788ull, 8);
    AmdGpu::FenceWrite(page.address + 16, 0xCAFE, 4);
    u64 read[2]{};
    runtime_memory_read_backing(page.address + 8, read, sizeof(read));
    EXPECT_EQ(read[0], 0x1122334455667788ull);
    EXPECT_EQ(read[1], 0xCAFEull);
}

TEST_F(GnmSeams, CopyPoolReadsGuestMemoryThroughTheBackingView) {
    GuestPage page;
    const u64 value = 0x0123456789ABCDEFull;
    ASSERT_TRUE(runtime_memory_write_backing(page.address + 32, &value, sizeof(value)));
    page.Protect(false, false);
    u64 read = 0;
    PortCopy::ReadGuest(page.address + 32, &read, sizeof(read));
    EXPECT_EQ(read, value);
}

// Labels live in video output's memory, which has no backing view.
TEST_F(GnmSeams, FencesReachVideoOutputLabels) {
    u64 labels = 0;
    ASSERT_EQ(VideoOut::sceVideoOutGetBufferLabelAddress(handle, &labels), 16);
    AmdGpu::FenceWrite(labels + 2 * 8, 1, 8);
    EXPECT_EQ(reinterpret_cast<const std::atomic<u64>*>(labels)[2].load(), 1u);
    // Just past the array is neither guest memory nor a label: skipped.
    const u64 after = reinterpret_cast<const std::atomic<u64>*>(labels)[16].load();
    AmdGpu::FenceWrite(labels + 16 * 8, after + 1, 8);
    EXPECT_EQ(reinterpret_cast<const std::atomic<u64>*>(labels)[16].load(), after);
}

TEST_F(GnmSeams, GpuClockCountsTheKernelTimeStampCounter) {
    const u64 frequency = Kernel::sceKernelGetTscFrequency();
    const u64 before = Kernel::sceKernelReadTsc();
    const u64 gpu = AmdGpu::GpuClockCounter();
    const u64 after = Kernel::sceKernelReadTsc();
    EXPECT_GE(gpu, AmdGpu::ScaleCounter(before, frequency, AmdGpu::GpuCoreClockHz));
    EXPECT_LE(gpu, AmdGpu::ScaleCounter(after, frequency, AmdGpu::GpuCoreClockHz));
}

TEST_F(GnmSeams, TheRuntimesDisabledOptimizationsReachTheCommandProcessor) {
    constexpr u64 Mask = AmdGpu::DisabledBit::FenceShortcut | AmdGpu::DisabledBit::AsyncFences;
    runtime_disabled_optimizations.store(Mask);
    EXPECT_EQ(AmdGpu::DisabledOptimizations(), Mask);
    EXPECT_EQ(PortCopy::DisabledOptimizations(), Mask);
    runtime_disabled_optimizations.store(0);
    EXPECT_EQ(AmdGpu::DisabledOptimizations(), 0u);
}

TEST_F(GnmSeams, GameThreadFlipsArePreparedOnTheCommandProcessorThread) {
    ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(handle, -1, 1, 9), 0);
    ASSERT_TRUE(Eventually([this] { return presenter.preparing_tid.load() != 0; }));
    EXPECT_EQ(presenter.preparing_tid.load(), liverpool->gpu_thread_ids[0]);
    EXPECT_NE(presenter.preparing_tid.load(), static_cast<u32>(gettid()));
}

// TARVEX_WORK_RETIRED=0: no queued work alone counts as idle; otherwise the
// worker must also have reported idle since. The test runs under both.
TEST_F(GnmSeams, WorkRetiredSwitchDecidesWhetherAnUnreportedWorkerIsIdle) {
    const char* value = std::getenv("TARVEX_WORK_RETIRED");
    const bool retired_off = value != nullptr && value[0] == '0';
    ASSERT_TRUE(Eventually([this] {
        return liverpool->pending_submissions.load() == 0 &&
               liverpool->pending_commands.load() == 0 && liverpool->gpu_idle.load();
    }));
    // Nothing wakes the worker here, so the flag stays as set.
    liverpool->gpu_idle.store(false);
    EXPECT_EQ(GnmDriver::Driver().Processor().IsGpuIdle(), retired_off);
    liverpool->gpu_idle.store(true);
    EXPECT_TRUE(GnmDriver::Driver().Processor().IsGpuIdle());
}

} // namespace
