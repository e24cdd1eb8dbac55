// The rasterizer behind the real command processor over guest memory of
// the runtime: a direct-memory window mapped at a fixed address, the
// scheduler, runtime, command processor and rasterizer built over it, and
// streams submitted there until their end-of-pipe interrupt. Synchronous
// shader compilation, so the first draw or dispatch already records.
#pragma once

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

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
#include "tests/video_core/renderer_vulkan/blocking_cache_env.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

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
    // The window's size unless a test asks for more.
    static constexpr u64 GuestSize = 1ull << 20;
    static constexpr u64 StreamOffset = 0x40000;

    RasterizerGuestTest(u64 guest, const char* game, u64 guest_size = GuestSize)
        : guest{guest}, guest_size{guest_size}, game{game} {}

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
        env.Enter(game);
        constexpr s32 Fixed = 0x10;
        constexpr s32 ReadWrite = 0x33;
        ASSERT_EQ(guest_memory::direct_allocate(0, 1ll << 40, guest_size, 0, 0, &offset), 0);
        u64 address = guest;
        ASSERT_EQ(guest_memory::direct_map(&address, guest_size, ReadWrite, Fixed,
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
        EXPECT_EQ(guest_memory::direct_unmap(guest, guest_size), 0);
        EXPECT_EQ(guest_memory::direct_release(static_cast<s64>(offset), guest_size), 0);
        env.Leave();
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

    // A shader's address and resources at its SPI_SHADER_PGM_LO register
    // (0x2C08 for the pixel shader, 0x2C48 for the vertex shader).
    static void ShaderProgramState(AmdGpu::Testing::Pm4& s, u32 base, u64 address) {
        SetShaderReg(s, base, u32(address >> 8));
        SetShaderReg(s, base + 1, u32(address >> 40));
        SetShaderReg(s, base + 2, 7);       // RSRC1: 32 VGPRs
        SetShaderReg(s, base + 3, 16 << 1); // RSRC2: 16 user SGPRs
    }

    // A linear 8_8_8_8 unorm colour target 0 of size x size texels at
    // target, all four channels written with a plain copy.
    static void ColorTargetState(AmdGpu::Testing::Pm4& s, u64 target, u32 size) {
        SetContext(s, 0xA202, 0xCCu << 16 | 1u << 4); // CB_COLOR_CONTROL: copy, normal
        SetContext(s, 0xA08E, 0xF);                   // CB_TARGET_MASK
        SetContext(s, 0xA08F, 0xF);                   // CB_SHADER_MASK
        SetContext(s, 0xA318, u32(target >> 8));      // CB_COLOR0_BASE
        SetContext(s, 0xA319, size / 8 - 1);          // PITCH
        SetContext(s, 0xA31A, size * size / 64 - 1);  // SLICE
        SetContext(s, 0xA31B, 0);                     // VIEW
        SetContext(s, 0xA31C, 10u << 2 | 1u << 7);    // INFO: 8_8_8_8 unorm, linear
    }

    // Two interpolated inputs exported as 32_ABGR, a viewport and scissors
    // over the whole size x size target, triangles.
    static void InterpolatedPassState(AmdGpu::Testing::Pm4& s, u32 size) {
        SetContext(s, 0xA1C5, 9);       // SPI_SHADER_COL_FORMAT: 32_ABGR
        SetContext(s, 0xA1B3, 1u << 1); // SPI_PS_INPUT_ENA
        SetContext(s, 0xA1B4, 1u << 1); // SPI_PS_INPUT_ADDR
        SetContext(s, 0xA1B6, 2);       // SPI_PS_IN_CONTROL: two inputs
        SetContext(s, 0xA191, 0);       // SPI_PS_INPUT_CNTL_0
        SetContext(s, 0xA192, 2);       // SPI_PS_INPUT_CNTL_1
        const float quarter = size / 4.0f;
        for (u32 i = 0; i < 4; ++i) { // x/y scale and offset
            SetContext(s, 0xA10F + i, std::bit_cast<u32>(quarter));
        }
        SetContext(s, 0xA10F + 4, std::bit_cast<u32>(0.5f)); // z scale
        SetContext(s, 0xA10F + 5, std::bit_cast<u32>(0.5f)); // z offset
        SetContext(s, 0xA206, 0x3F);                         // PA_CL_VTE_CNTL
        const u32 br = size << 16 | size;
        SetContext(s, 0xA00D, br);        // screen scissor BR
        SetContext(s, 0xA081, 1u << 31);  // window TL, no offset
        SetContext(s, 0xA082, br);        // window BR
        SetContext(s, 0xA091, br);        // generic BR
        s.Op(0x79, {0xC242 - 0xC000, 4}); // VGT_PRIMITIVE_TYPE: triangles
    }

    // The first width x height texels of the image, copied out through a
    // mapped buffer of the given size once the work before has finished.
    std::vector<u8> CopyImageOut(VideoCore::Image& image, u32 width, u32 height, u32 bytes,
                                 vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        SchedulerTesting::MappedBuffer out{Shared(), bytes};
        scheduler->EndRendering();
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        scheduler->Record([handle = image.Handle(), buffer = *out.buffer, aspect, width,
                           height](vk::CommandBuffer cmd) {
            vk::BufferImageCopy region{};
            region.imageSubresource = {aspect, 0, 0, 1};
            region.imageExtent = vk::Extent3D{width, height, 1};
            cmd.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        scheduler->Finish();
        std::vector<u8> copy(bytes);
        std::memcpy(copy.data(), out.mapped, bytes);
        return copy;
    }

    // Colour target 0's cached image (4 bytes a texel), copied out.
    std::vector<u8> ReadColorTarget(u32 width, u32 height) {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo(liverpool->regs.color_buffers[0], 0);
        desc.view_info = VideoCore::ImageViewInfo(liverpool->regs.color_buffers[0]);
        desc.binding = VideoCore::TextureCache::BindingType::RenderTarget;
        return CopyImageOut(cache.GetImage(cache.FindImage(desc)), width, height,
                            width * height * 4);
    }

    const u64 guest;
    const u64 guest_size;
    const char* const game;
    u64 offset = 0;
    TestSupport::BlockingCacheEnv env;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;

private:
    static void SetShaderReg(AmdGpu::Testing::Pm4& s, u32 reg, u32 value) {
        s.Op(0x76, {reg - 0x2C00, value});
    }
    static void SetContext(AmdGpu::Testing::Pm4& s, u32 reg, u32 value) {
        s.Op(0x69, {reg - 0xA000, value});
    }
};

} // namespace RasterizerTesting
