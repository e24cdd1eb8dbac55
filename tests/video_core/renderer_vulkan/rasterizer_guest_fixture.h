// The rasterizer behind the real command processor over guest memory of
// the runtime: a direct-memory window mapped at a fixed address, the
// scheduler, runtime, command processor and rasterizer built over it, and
// streams submitted there until their end-of-pipe interrupt. Synchronous
// shader compilation, so the first draw or dispatch already records.
#pragma once

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "port/port_settings.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace RasterizerTesting {

inline bool InGuest(u64 address, u64 size) {
    return Core::MemoryManager::Instance()->IsValidGpuMapping(address, size);
}

template <typename T>
T* At(u64 address) {
    return reinterpret_cast<T*>(address);
}

class RasterizerGuestTest : public TestSupport::VulkanInstanceTest {
protected:
    static constexpr u64 GuestSize = 1ull << 20;
    static constexpr u64 StreamOffset = 0x40000;

    RasterizerGuestTest(u64 guest, const char* game) : guest{guest}, game{game} {}

    static void SetUpTestSuite() {
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_set_gpu_enabled(true);
    }
    static void TearDownTestSuite() { runtime_set_gpu_enabled(false); }

    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer's shadow occupies the 40-bit guest addresses";
#endif
        VulkanInstanceTest::SetUp();
        auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        if (!info->IsFilled()) {
            info->Fill("", game, 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root.path());
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, cache_root.path());
        async_before = PortSettings::Get()->async_shaders.load();
        PortSettings::Get()->async_shaders = false;
        constexpr s32 Fixed = 0x10;
        constexpr s32 ReadWrite = 0x33;
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, GuestSize, 0, 0, &offset), 0);
        u64 address = guest;
        ASSERT_EQ(guest_memory::direct_map(&address, GuestSize, ReadWrite, Fixed,
                                           static_cast<s64>(offset), 0),
                  0);
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), true);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        liverpool->guest_memory_check = InGuest;
        AmdGpu::SetFenceRangeCheck(InGuest);
        AmdGpu::SetGuestReadableCheck(Core::IsReadableGuestRange);
        rasterizer =
            std::make_unique<Vulkan::Rasterizer>(Shared(), *scheduler, *runtime, liverpool.get());
    }
    void TearDown() override {
        if (!scheduler) {
            return;
        }
        WaitIdle();
        rasterizer.reset();
        liverpool.reset();
        AmdGpu::SetFenceRangeCheck(nullptr);
        AmdGpu::SetGuestReadableCheck(nullptr);
        runtime.reset();
        scheduler.reset();
        EXPECT_EQ(guest_memory::direct_unmap(guest, GuestSize), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<s64>(offset), GuestSize), 0);
        PortSettings::Get()->async_shaders = async_before;
        VulkanInstanceTest::TearDown();
    }

    // The stream copied into guest memory, submitted to the graphics queue
    // and waited for until its end-of-pipe interrupt.
    void Run(const AmdGpu::Testing::Pm4& stream) {
        AmdGpu::Testing::InterruptCounter irqs;
        u32* placed = At<u32>(guest + StreamOffset);
        std::memcpy(placed, stream.words.data(), stream.words.size() * 4);
        liverpool->SubmitGfx({placed, stream.words.size()}, {});
        ASSERT_TRUE(
            AmdGpu::Testing::WaitFor([&] { return irqs[AmdGpu::InterruptId::GfxEop] > 0; }));
        WaitIdle();
    }

    // The interrupt may come from the draw-recording thread while the
    // command processor still finishes the submission: wait until it is
    // idle and the recording thread has taken everything.
    void WaitIdle() {
        ASSERT_TRUE(AmdGpu::Testing::WaitFor([&] {
            return liverpool == nullptr ||
                   (liverpool->gpu_idle.load() && liverpool->pending_submissions.load() == 0 &&
                    (rasterizer == nullptr ||
                     rasterizer->DrawPipeProduced() == rasterizer->DrawPipeConsumed()));
        }));
    }

    const u64 guest;
    const char* const game;
    u64 offset = 0;
    bool async_before = true;
    TestSupport::TempDir cache_root;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

} // namespace RasterizerTesting
