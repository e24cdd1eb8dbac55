// The frame-generation context on lavapipe with the validation layer: its
// refusals, the prepare and dispatch sequence, the retirement of frames, and
// the stage a creation failure names.
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/upscalers/ffx/fg_context_records.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"

namespace Ffx {
namespace {

constexpr std::uint32_t DisplayW = 64;
constexpr std::uint32_t DisplayH = 32;
constexpr std::uint32_t RenderW = 32;
constexpr std::uint32_t RenderH = 16;

struct DeviceImage {
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    FfxVkFsr3_3_1_6FrameGenerationImage record{};
};

class FgContextDevice : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        device = Shared().GetDevice();
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               Shared().GetGraphicsQueueFamilyIndex()});
        cmd = std::move(
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})[0]);
        fence = device.createFenceUnique({});
    }
    void TearDown() override {
        device.waitIdle();
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
        VulkanInstanceTest::TearDown();
    }
    FfxVkFsr3_3_1_6FrameGenerationCreateInfo Info() const {
        return {Shared().GetPhysicalDevice(), device, RenderW, RenderH, DisplayW, DisplayH,
                VK_FORMAT_R8G8B8A8_UNORM,     0};
    }
    template <typename Body>
    void Run(Body&& body) {
        cmd->reset();
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        body(static_cast<VkCommandBuffer>(*cmd));
        cmd->end();
        const vk::CommandBuffer buffer = *cmd;
        Shared().GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, buffer}, *fence);
        ASSERT_EQ(device.waitForFences(*fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
        device.resetFences(*fence);
    }
    // An image in the general layout.
    DeviceImage MakeImage(vk::Format format, std::uint32_t w, std::uint32_t h,
                          vk::ImageUsageFlags usage) {
        DeviceImage d;
        d.image = device.createImageUnique({{},
                                            vk::ImageType::e2D,
                                            format,
                                            {w, h, 1},
                                            1,
                                            1,
                                            vk::SampleCountFlagBits::e1,
                                            vk::ImageTiling::eOptimal,
                                            usage});
        const auto req = device.getImageMemoryRequirements(*d.image);
        d.memory = device.allocateMemoryUnique(
            {req.size, static_cast<std::uint32_t>(std::countr_zero(req.memoryTypeBits))});
        device.bindImageMemory(*d.image, *d.memory, 0);
        Run([&](VkCommandBuffer c) {
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eGeneral);
        });
        d.record = {*d.image, static_cast<VkFormat>(format), w,
                    h,        VK_IMAGE_LAYOUT_GENERAL,       static_cast<VkImageUsageFlags>(usage),
                    0};
        return d;
    }
    void Fill(const DeviceImage& d, std::array<float, 4> value) {
        Run([&](VkCommandBuffer c) {
            const vk::ClearColorValue color{value};
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            vk::CommandBuffer{c}.clearColorImage(*d.image, vk::ImageLayout::eGeneral, color, range);
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eGeneral,
                                         vk::ImageLayout::eGeneral);
        });
    }
    std::vector<std::uint32_t> Read(const DeviceImage& d) {
        const std::uint32_t w = d.record.width;
        const std::uint32_t h = d.record.height;
        SchedulerTesting::MappedBuffer out{Shared(), w * h * 4};
        Run([&](VkCommandBuffer c) {
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {w, h, 1}};
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eGeneral,
                                         vk::ImageLayout::eTransferSrcOptimal);
            vk::CommandBuffer{c}.copyImageToBuffer(*d.image, vk::ImageLayout::eTransferSrcOptimal,
                                                   *out.buffer, region);
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eTransferSrcOptimal,
                                         vk::ImageLayout::eGeneral);
            SchedulerTesting::HostBarrier(c);
        });
        std::vector<std::uint32_t> texels(w * h);
        std::memcpy(texels.data(), out.mapped, texels.size() * 4);
        return texels;
    }
    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo Prepare(VkCommandBuffer c, std::uint64_t id) const {
        return Testing::PrepareRecord(c, color.record, depth.record, motion.record, RenderW,
                                      RenderH, id);
    }
    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo Dispatch(VkCommandBuffer c, std::uint64_t id) const {
        return Testing::DispatchRecord(c, color.record, output.record, DisplayW, DisplayH, id);
    }
    void MakeFrameImages() {
        using U = vk::ImageUsageFlagBits;
        color = MakeImage(vk::Format::eR8G8B8A8Unorm, DisplayW, DisplayH,
                          U::eSampled | U::eTransferSrc | U::eTransferDst);
        depth = MakeImage(vk::Format::eR32Sfloat, RenderW, RenderH, U::eSampled);
        motion = MakeImage(vk::Format::eR16G16Sfloat, RenderW, RenderH, U::eSampled);
        output = MakeImage(vk::Format::eR8G8B8A8Unorm, DisplayW, DisplayH,
                           U::eSampled | U::eStorage | U::eTransferSrc | U::eTransferDst);
    }

    vk::Device device;
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer cmd;
    vk::UniqueFence fence;
    FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
    DeviceImage color, depth, motion, output;
};

TEST_F(FgContextDevice, CreateRefusesABgraBackBufferAndLeavesOutAlone) {
    auto info = Info();
    info.backBufferFormat = VK_FORMAT_B8G8R8A8_UNORM;
    auto* const sentinel = reinterpret_cast<FfxVkFsr3_3_1_6FrameGenerationContext*>(0x1234);
    FfxVkFsr3_3_1_6FrameGenerationContext* out = sentinel;
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &out), FG_INVALID);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(nullptr, &out), FG_INVALID);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(nullptr, 1), FG_INVALID);
    ffxVkFsr3_3_1_6FrameGenerationContextDestroy(nullptr); // ignored
}

TEST_F(FgContextDevice, FramesArePreparedDispatchedAndRetired) {
    const auto info = Info();
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context), FG_OK);
    MakeFrameImages();
    Fill(color, {1.0f, 0.0f, 0.0f, 1.0f});
    for (const std::uint64_t id : {3, 4, 5, 6}) {
        Run([&](VkCommandBuffer c) {
            const auto prepare = Prepare(c, id);
            ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
            EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare),
                      FG_INVALID); // prepared twice
            auto dispatch = Dispatch(c, id + 1);
            EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                      FG_INVALID); // another frame
            dispatch = Dispatch(c, id);
            dispatch.presentColor = output.record;
            EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                      FG_INVALID); // another colour
            dispatch = Dispatch(c, id);
            ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                      FG_OK);
            EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                      FG_INVALID); // nothing prepared
        });
    }
    // The stand-in generated frame is the new real frame.
    for (const std::uint32_t texel : Read(output)) {
        ASSERT_EQ(texel, 0xff0000ffu);
    }
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextHoldings(context).retainedFrames, 4u);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 5), FG_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextHoldings(context).retainedFrames, 1u);

    // A prepare never dispatched is dropped once its frame is done.
    Run([&](VkCommandBuffer c) {
        const auto prepare = Prepare(c, 7);
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
    });
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 7), FG_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextHoldings(context).retainedFrames, 0u);
    Run([&](VkCommandBuffer c) {
        const auto prepare = Prepare(c, 8);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
    });
    std::uint64_t usage[2] = {};
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(context, usage), FG_OK);
    EXPECT_GT(usage[0], std::uint64_t{RenderW} * RenderH * 4 * 3); // the shared images
}

TEST_F(FgContextDevice, ACreationFailureNamesItsStage) {
    // The first image of the render size cannot be made past the device's
    // largest extent; the display-sized ones before it can.
    auto info = Info();
    VkImageFormatProperties props{};
    ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties(info.physicalDevice, VK_FORMAT_R32_SFLOAT,
                                                       VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                       0xF, 0, &props),
              VK_SUCCESS);
    info.maxRenderWidth = props.maxExtent.width + 1;
    testing::internal::CaptureStderr();
    const int result = ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, FG_NO_MEMORY);
    EXPECT_EQ(context, nullptr);
    EXPECT_NE(printed.find("FSR3.1.6 shared image vkCreateImage failed: format=100\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("FSR3.1.6 FI/OF public context failed at allocate dilated depth "
                           "(FFX 2147483655)\n"),
              std::string::npos)
        << printed;
}

} // namespace
} // namespace Ffx
