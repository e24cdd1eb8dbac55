// The frame-generation context on lavapipe with the validation layer: its
// refusals, the prepare and dispatch sequence, the retirement of frames, the
// stage a creation failure names, and the generated frame against a plain
// rasteriser's midpoint frame.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "ffx/framegen_15_spv.h"
#include "tests/video_core/renderer_vulkan/upscalers/ffx/fg_context_records.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_vk_fg_context.h"

namespace Ffx {
namespace {

// The render size is half the display size on each axis, so the tests that use these sizes also
// cover depth and motion images smaller than the colour. The display size splits into 4x2 whole
// blocks of 16 pixels, a split the flow pass test relies on when it works out its expected count.
constexpr std::uint32_t DisplayW = 64;
constexpr std::uint32_t DisplayH = 32;
constexpr std::uint32_t RenderW = 32;
constexpr std::uint32_t RenderH = 16;

// Owns one image with its memory. The record holds the raw handle of the same image and owns
// nothing, so a record copied into a prepare or dispatch description is good only while this
// object lives. Moving the object keeps the handle, and with it the record, valid.
struct DeviceImage {
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    FfxVkFsr3_3_1_6FrameGenerationImage record{};
};

// Holds the one command buffer and fence the tests share. Run waits for each submission before it
// returns, which is what lets the helpers reuse both and lets a test destroy or replace images
// between calls. The image helpers keep one agreement: an image is in the general layout before
// and after each of them, as its record says.
class FgContextDevice : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        device = Shared().GetDevice();
        // The reset flag is required because Run resets the command buffer on its own; without it,
        // only the whole pool could be reset.
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               Shared().GetGraphicsQueueFamilyIndex()});
        cmd = std::move(
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1})[0]);
        fence = device.createFenceUnique({});
    }
    void TearDown() override {
        // The device must be idle before the context's objects go. The context may be null here,
        // in a test that created none or whose creation failed, and destroying null does nothing.
        // Test bodies can therefore stop at a fatal assertion without cleaning up first.
        device.waitIdle();
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
        VulkanInstanceTest::TearDown();
    }
    // Returns by value, so a test can spoil one field of its own copy, such as the back-buffer
    // format or the largest render width, and leave the rest valid.
    FfxVkFsr3_3_1_6FrameGenerationCreateInfo Info() const {
        return {Shared().GetPhysicalDevice(), device, RenderW, RenderH, DisplayW, DisplayH,
                VK_FORMAT_R8G8B8A8_UNORM,     0};
    }
    // Records what the body asks for, submits it and blocks until the GPU is done. A fatal
    // assertion inside the body leaves only the body: whatever it had recorded by then is still
    // ended and submitted, and the test goes on after Run.
    template <typename Body>
    void Run(Body&& body) {
        cmd->reset();
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        body(static_cast<VkCommandBuffer>(*cmd));
        cmd->end();
        const vk::CommandBuffer buffer = *cmd;
        Shared().GetGraphicsQueue().submit(vk::SubmitInfo{{}, {}, buffer}, *fence);
        // Once this wait is over, buffers and images used by the body may be freed, as the staging
        // buffers in Read and Upload are. The fence is reset afterwards because a submission needs
        // an unsignalled one.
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
        // Takes the lowest memory type the image allows, whatever its properties: type bits of
        // 0b1010 give index 1. The memory need not be visible to the host, since texels travel
        // through the mapped buffers of Read and Upload.
        const auto req = device.getImageMemoryRequirements(*d.image);
        d.memory = device.allocateMemoryUnique(
            {req.size, static_cast<std::uint32_t>(std::countr_zero(req.memoryTypeBits))});
        device.bindImageMemory(*d.image, *d.memory, 0);
        // The old layout is undefined, so the contents are undefined too until something writes
        // the image.
        Run([&](VkCommandBuffer c) {
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eUndefined,
                                         vk::ImageLayout::eGeneral);
        });
        // The record repeats the creation parameters and the layout set just above. A helper that
        // left the image in another layout would make the record wrong for the context that is
        // handed it.
        d.record = {*d.image, static_cast<VkFormat>(format), w,
                    h,        VK_IMAGE_LAYOUT_GENERAL,       static_cast<VkImageUsageFlags>(usage),
                    0};
        return d;
    }
    // Clears the whole image to one value, which needs transfer-destination usage. The transition
    // from general to general changes no layout; it stands between the clear and the uses that
    // follow in later submissions.
    void Fill(const DeviceImage& d, std::array<float, 4> value) {
        Run([&](VkCommandBuffer c) {
            const vk::ClearColorValue color{value};
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            vk::CommandBuffer{c}.clearColorImage(*d.image, vk::ImageLayout::eGeneral, color, range);
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eGeneral,
                                         vk::ImageLayout::eGeneral);
        });
    }
    // The image's texels, `words` 32-bit words each.
    std::vector<std::uint32_t> Read(const DeviceImage& d, std::uint32_t words = 1) {
        // `words` has to match the format, since the copy writes tightly packed texels of that
        // size: one word for four 8-bit channels, two for four half floats. A 64x32 image of one
        // word a texel needs 64 * 32 * 4 = 8192 bytes. The image needs transfer-source usage.
        const std::uint32_t w = d.record.width;
        const std::uint32_t h = d.record.height;
        SchedulerTesting::MappedBuffer out{Shared(), w * h * 4 * words};
        Run([&](VkCommandBuffer c) {
            const vk::BufferImageCopy region{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {w, h, 1}};
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eGeneral,
                                         vk::ImageLayout::eTransferSrcOptimal);
            vk::CommandBuffer{c}.copyImageToBuffer(*d.image, vk::ImageLayout::eTransferSrcOptimal,
                                                   *out.buffer, region);
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eTransferSrcOptimal,
                                         vk::ImageLayout::eGeneral);
            // The fence wait in Run says the copy has finished; this barrier makes its bytes
            // visible to the host, which reads the mapped memory below.
            SchedulerTesting::HostBarrier(c);
        });
        std::vector<std::uint32_t> texels(w * h * words);
        std::memcpy(texels.data(), out.mapped, texels.size() * 4);
        return texels;
    }
    // Replaces the whole image. The bytes are tightly packed rows, and the size must cover width
    // times height texels of the image's format, because the copy region below comes from the
    // record and not from the size. The staging buffer can go at the end, since Run has waited for
    // the copy.
    void Upload(const DeviceImage& d, const void* bytes, std::size_t size) {
        SchedulerTesting::MappedBuffer in{Shared(), size};
        std::memcpy(in.mapped, bytes, size);
        Run([&](VkCommandBuffer c) {
            const vk::BufferImageCopy region{0,  0,
                                             0,  {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             {}, {d.record.width, d.record.height, 1}};
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eGeneral,
                                         vk::ImageLayout::eTransferDstOptimal);
            vk::CommandBuffer{c}.copyBufferToImage(*in.buffer, *d.image,
                                                   vk::ImageLayout::eTransferDstOptimal, region);
            SchedulerTesting::Transition(c, *d.image, vk::ImageLayout::eTransferDstOptimal,
                                         vk::ImageLayout::eGeneral);
        });
    }
    // Passes the same colour record that Dispatch later names as the colour to present. The two
    // have to agree, as does the id: the context refuses a dispatch that differs from the pending
    // prepare in either.
    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo Prepare(VkCommandBuffer c, std::uint64_t id) const {
        return Testing::PrepareRecord(c, color.record, depth.record, motion.record, RenderW,
                                      RenderH, id);
    }
    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo Dispatch(VkCommandBuffer c, std::uint64_t id) const {
        return Testing::DispatchRecord(c, color.record, output.record, DisplayW, DisplayH, id);
    }
    // Depth and motion are sampled only, without transfer usage, so Fill and Upload cannot be used
    // on them. The tests that call this show one flat colour, which looks the same wherever a
    // motion vector points.
    void MakeFrameImages() {
        using U = vk::ImageUsageFlagBits;
        color = MakeImage(vk::Format::eR8G8B8A8Unorm, DisplayW, DisplayH,
                          U::eSampled | U::eTransferSrc | U::eTransferDst);
        depth = MakeImage(vk::Format::eR32Sfloat, RenderW, RenderH, U::eSampled);
        motion = MakeImage(vk::Format::eR16G16Sfloat, RenderW, RenderH, U::eSampled);
        output = MakeImage(vk::Format::eR8G8B8A8Unorm, DisplayW, DisplayH,
                           U::eSampled | U::eStorage | U::eTransferSrc | U::eTransferDst);
    }

    // A plain handle that the fixture does not own, unlike the unique handles below it.
    vk::Device device;
    // Declared before the command buffer so that it is destroyed after it: a command buffer has to
    // be freed while its pool still exists.
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer cmd;
    vk::UniqueFence fence;
    // Owned by the fixture and destroyed in TearDown. A test that destroys it earlier must set it
    // back to null, or it would be destroyed twice.
    FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
    DeviceImage color, depth, motion, output;
};

TEST_F(FgContextDevice, CreateRefusesABgraBackBufferAndLeavesOutAlone) {
    auto info = Info();
    info.backBufferFormat = VK_FORMAT_B8G8R8A8_UNORM;
    // An address that is never followed, only compared. A refused creation must not write its
    // result, not even a null, so the caller's pointer has to come back with this very value.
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
    // The ids start at 3 and rise by one. Each round puts one accepted prepare and one accepted
    // dispatch in the same command buffer, with the refused calls in between. A refusal must not
    // use up the pending prepare, or the correct dispatch further down would fail.
    for (const std::uint64_t id : {3, 4, 5, 6}) {
        Run([&](VkCommandBuffer c) {
            const auto prepare = Prepare(c, id);
            ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
            EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare),
                      FG_INVALID); // prepared twice
            // The colour is right here and only the id is off by one, so the refusal can come only
            // from the id. The next attempt turns this round: right id, wrong colour.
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
            // The accepted dispatch has consumed the prepare, so the very same call is refused the
            // second time.
            EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                      FG_INVALID); // nothing prepared
        });
    }
    // Between two equal frames the generated one is the same frame.
    for (const std::uint32_t texel : Read(output)) {
        // Red is the lowest byte and alpha the highest, so opaque red reads back as 0xff0000ff.
        ASSERT_EQ(texel, 0xff0000ffu);
    }
    // One retained entry for each of the frames 3, 4, 5 and 6. The refused calls must have added
    // none.
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextHoldings(context).retainedFrames, 4u);
    // Retiring a frame also releases the frames before it: 5 takes 3 and 4 along, and only 6 is
    // left.
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 5), FG_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextHoldings(context).retainedFrames, 1u);

    // A prepare never dispatched is dropped once its frame is done.
    Run([&](VkCommandBuffer c) {
        const auto prepare = Prepare(c, 7);
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
    });
    // Retiring 7 releases both frame 6, still held from above, and the prepare that had no
    // dispatch, so nothing remains. The prepare of frame 8 below then has to be accepted, which it
    // would not be if the one of frame 7 were still pending.
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 7), FG_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextHoldings(context).retainedFrames, 0u);
    Run([&](VkCommandBuffer c) {
        const auto prepare = Prepare(c, 8);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
    });
    std::uint64_t usage[2] = {};
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(context, usage), FG_OK);
    // A lower bound, not an exact size: three images of 4 bytes a texel at the render size, 32 *
    // 16 * 4 * 3 = 6144 bytes. Exact sizes depend on the device's alignment.
    EXPECT_GT(usage[0], std::uint64_t{RenderW} * RenderH * 4 * 3); // the shared images
}

// Between two equal frames the generated one is that frame, in either
// back-buffer format.
TEST_F(FgContextDevice, TwoEqualFramesGiveThatFrameInEitherFormat) {
    using U = vk::ImageUsageFlagBits;
    // Each case gives the clear value and the words one texel reads back as, first channel in the
    // low bits. For the half floats, 0.5 is 0x3800 and 2.0 is 0x4000, which make 0x40003800; 0.0
    // and 1.0 make 0x3c000000. The 2.0 shows that values above one are not clamped on the way.
    const struct {
        vk::Format format;
        std::array<float, 4> value;
        std::vector<std::uint32_t> texel; // as read back
    } cases[] = {
        {vk::Format::eR8G8B8A8Unorm, {1.0f, 0.0f, 0.0f, 1.0f}, {0xff0000ffu}},
        // Half floats 0.5, 2.0, 0.0, 1.0.
        {vk::Format::eR16G16B16A16Sfloat, {0.5f, 2.0f, 0.0f, 1.0f}, {0x40003800u, 0x3c000000u}},
    };
    for (const auto& c : cases) {
        auto info = Info();
        info.backBufferFormat = static_cast<VkFormat>(c.format);
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context), FG_OK);
        // Assigning over the images of the case before frees them. That is allowed here because
        // their last submission has finished and the context that used them is gone.
        color = MakeImage(c.format, DisplayW, DisplayH,
                          U::eSampled | U::eTransferSrc | U::eTransferDst);
        depth = MakeImage(vk::Format::eR32Sfloat, RenderW, RenderH, U::eSampled);
        motion = MakeImage(vk::Format::eR16G16Sfloat, RenderW, RenderH, U::eSampled);
        output =
            MakeImage(c.format, DisplayW, DisplayH, U::eSampled | U::eStorage | U::eTransferSrc);
        Fill(color, c.value);
        // Two frames, so that the second has an equal frame before it; the output read below is
        // the second one's.
        for (const std::uint64_t id : {1, 2}) {
            Run([&](VkCommandBuffer cmd) {
                const auto prepare = Prepare(cmd, id);
                ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare),
                          FG_OK);
                const auto dispatch = Dispatch(cmd, id);
                ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                          FG_OK);
            });
        }
        // The number of expected words is also the texel size handed to Read, and the modulo in
        // the loop compares each word with its own half of the texel.
        const auto words = static_cast<std::uint32_t>(c.texel.size());
        const auto texels = Read(output, words);
        for (std::size_t i = 0; i < texels.size(); ++i) {
            ASSERT_EQ(texels[i], c.texel[i % words]) << vk::to_string(c.format) << " " << i;
        }
        // Each case needs a context of its own, because the back-buffer format is fixed at
        // creation. The pointer goes back to null so that neither a failed creation in the next
        // case nor TearDown meets a destroyed context.
        device.waitIdle();
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
        context = nullptr;
    }
}

TEST_F(FgContextDevice, ACreationFailureNamesItsStage) {
    // The first image of the render size cannot be made past the device's
    // largest extent; the display-sized ones before it can.
    auto info = Info();
    // Asks the device for its limit instead of assuming one, so the width below is one too many on
    // whatever device runs the test.
    VkImageFormatProperties props{};
    ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties(info.physicalDevice, VK_FORMAT_R32_SFLOAT,
                                                       VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                       0xF, 0, &props),
              VK_SUCCESS);
    info.maxRenderWidth = props.maxExtent.width + 1;
    // Standard error is captured around this one call only, and the capture ends before the
    // expectations, so their own messages are not swallowed.
    testing::internal::CaptureStderr();
    const int result = ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, FG_NO_MEMORY);
    // The fixture's pointer started as null and must stay so, or TearDown would destroy a context
    // that was not created.
    EXPECT_EQ(context, nullptr);
    // 100 is the value of VK_FORMAT_R32_SFLOAT, the format queried above. The second message, from
    // the context itself, prints its code in decimal: 2147483655 is 0x80000007.
    EXPECT_NE(printed.find("FSR3.1.6 shared image vkCreateImage failed: format=100\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("FSR3.1.6 FI/OF public context failed at allocate dilated depth "
                           "(FFX 2147483655)\n"),
              std::string::npos)
        << printed;
}

// Every stage of a creation, made to fail in turn, names itself and only
// itself, and leaves nothing created.
TEST_F(FgContextDevice, EveryCreationStageNamesItself) {
    const auto info = Info();
    const auto stages = FgCreationStages();
    // Pins the number of stages, so that one added to or dropped from the list does not change
    // unnoticed what the loop covers.
    ASSERT_EQ(stages.size(), 15u);
    for (const char* stage : stages) {
        // Arms the failure for this one stage. It is disarmed right after the call, before
        // anything is checked, so that it cannot reach the next round or the successful creation
        // at the end.
        Testing::FgFailCreationAt(stage);
        testing::internal::CaptureStderr();
        const int result = ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context);
        const std::string printed = testing::internal::GetCapturedStderr();
        Testing::FgFailCreationAt(nullptr);
        const std::string_view name{stage};
        // Sorts the stages by name: those that begin with "create the" must report a general
        // failure, while the bridge and the remaining stages must report lack of memory. A new
        // stage's name therefore decides which result is expected of it.
        const bool effect = name.starts_with("create the") && name != "create the bridge";
        EXPECT_EQ(result, effect ? FG_FAILED : FG_NO_MEMORY) << stage;
        EXPECT_EQ(context, nullptr) << stage;
        // The text after the name closes it off, so a stage whose name merely begins with this one
        // does not match.
        const std::string line = "failed at " + std::string{stage} + " (FFX ";
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        // The first and the last occurrence are at the same place only if there is just one, so no
        // second stage was blamed.
        EXPECT_EQ(printed.find("failed at "), printed.rfind("failed at ")) << printed;
    }
    // The same stages then all pass.
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context), FG_OK);
}

// The flow pass alone: it adds the frame's unmatched blocks to the
// frame's scene-change count and clears the other count, the next frame's
// (a clear of its own count would race with the other workgroups' adds on
// a device that runs them together). Both counts start at 77; a white
// frame over a black previous luma leaves the 4x2 blocks of 64x32 pixels
// unmatched.
TEST_F(FgContextDevice, TheFlowPassCountsItsFrameAndClearsTheNext) {
    using U = vk::ImageUsageFlagBits;
    using D = vk::DescriptorType;
    // 64 / 16 by 32 / 16 gives 4 * 2 = 8 blocks, so a frame count that starts at 77 has to end at
    // 85.
    constexpr std::uint32_t Blocks = (DisplayW / 16) * (DisplayH / 16);
    const auto storage = U::eStorage | U::eTransferSrc | U::eTransferDst;
    const DeviceImage previous = MakeImage(vk::Format::eR16Sfloat, DisplayW / 2, DisplayH / 2,
                                           U::eSampled | U::eTransferDst);
    const DeviceImage frame =
        MakeImage(vk::Format::eR8G8B8A8Unorm, DisplayW, DisplayH, U::eSampled | U::eTransferDst);
    const DeviceImage game =
        MakeImage(vk::Format::eR16G16Sfloat, RenderW, RenderH, U::eSampled | U::eTransferDst);
    const DeviceImage flow =
        MakeImage(vk::Format::eR16G16Sfloat, DisplayW / 8, DisplayH / 8, storage);
    const DeviceImage counts = MakeImage(vk::Format::eR32Uint, 2, 1, storage);
    const DeviceImage luma = MakeImage(vk::Format::eR16Sfloat, DisplayW / 2, DisplayH / 2, storage);
    Fill(previous, {0.0f, 0.0f, 0.0f, 0.0f});
    Fill(frame, {1.0f, 1.0f, 1.0f, 1.0f});
    Fill(game, {0.0f, 0.0f, 0.0f, 0.0f});
    // Starting from a value other than zero tells the possible results apart: adding gives 85,
    // overwriting would give 8, and a count left alone would stay 77.
    const std::uint32_t start[2]{77, 77};
    Upload(counts, start, sizeof(start));

    // Filled by position and copied to the uniform buffer byte for byte, so the order and the
    // padding of the structure have to match what the shader reads. The first three pairs are the
    // half-size luma (32x16), the blocks (4x2) and the render size (32x16).
    const Ffx::FgFlowConstants constants{{DisplayW / 2, DisplayH / 2},
                                         {DisplayW / 16, DisplayH / 16},
                                         {RenderW, RenderH},
                                         {0.5f, 0.5f},
                                         1,
                                         0.02f,
                                         {DisplayW, DisplayH},
                                         0,
                                         0};
    const vk::UniqueBuffer buffer =
        device.createBufferUnique({{}, sizeof(constants), vk::BufferUsageFlagBits::eUniformBuffer});
    const auto req = device.getBufferMemoryRequirements(*buffer);
    const vk::UniqueDeviceMemory memory = device.allocateMemoryUnique(
        {req.size, SchedulerTesting::HostVisibleType(Shared(), req.memoryTypeBits)});
    device.bindBufferMemory(*buffer, *memory, 0);
    // The mapping is not undone by hand; freeing the memory at the end of the test ends it.
    std::memcpy(device.mapMemory(*memory, 0, sizeof(constants)), &constants, sizeof(constants));

    // The index in this array is the binding number in the shader. The layout, the pool sizes, the
    // images and the writes below all go by the same index, so a change of order here has to be
    // made in each of them.
    const std::array<D, 9> types{D::eSampledImage,  D::eSampledImage, D::eSampledImage,
                                 D::eSampler,       D::eStorageImage, D::eStorageImage,
                                 D::eUniformBuffer, D::eSampler,      D::eStorageImage};
    std::array<vk::DescriptorSetLayoutBinding, 9> bindings{};
    std::array<vk::DescriptorPoolSize, 9> sizes{};
    for (std::uint32_t i = 0; i < types.size(); ++i) {
        bindings[i] = {i, types[i], 1, vk::ShaderStageFlagBits::eCompute};
        sizes[i] = {types[i], 1};
    }
    const auto set_layout = device.createDescriptorSetLayoutUnique({{}, bindings});
    const auto layout = device.createPipelineLayoutUnique({{}, *set_layout});
    const auto module =
        device.createShaderModuleUnique({{}, sizeof(kFramegenSpv15), kFramegenSpv15});
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "CS"}, *layout};
    const auto pipeline = device.createComputePipelineUnique({}, pipeline_info).value;
    const auto pool = device.createDescriptorPoolUnique({{}, 1, sizes});
    const vk::DescriptorSet set = device.allocateDescriptorSets({*pool, *set_layout})[0];
    const auto sampler = device.createSamplerUnique({});
    // Keeps the views alive until the test ends, since the descriptors hold only raw handles.
    // Growing the vector moves the owners and leaves the handles as they were.
    std::vector<vk::UniqueImageView> views;
    const auto view = [&](const DeviceImage& d) {
        views.push_back(
            device.createImageViewUnique({{},
                                          *d.image,
                                          vk::ImageViewType::e2D,
                                          static_cast<vk::Format>(d.record.format),
                                          {},
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}}));
        return vk::DescriptorImageInfo{{}, *views.back(), vk::ImageLayout::eGeneral};
    };
    // In binding order. The empty entry at index 6 stands where the uniform buffer goes and keeps
    // the later images at their binding numbers.
    const std::array<vk::DescriptorImageInfo, 9> images{
        view(previous), view(frame),  view(game), vk::DescriptorImageInfo{*sampler},
        view(flow),     view(counts), {},         vk::DescriptorImageInfo{*sampler},
        view(luma)};
    const vk::DescriptorBufferInfo uniforms{*buffer, 0, sizeof(constants)};
    std::array<vk::WriteDescriptorSet, 9> writes{};
    for (std::uint32_t i = 0; i < writes.size(); ++i) {
        // Binding 6 is written from the buffer description and the others from the image
        // description. The writes point into the local arrays, which therefore have to live until
        // the update call below.
        writes[i] = {
            set, i, 0, 1, types[i], i == 6 ? nullptr : &images[i], i == 6 ? &uniforms : nullptr};
    }
    device.updateDescriptorSets(writes, {});
    Run([&](VkCommandBuffer c) {
        const vk::CommandBuffer cb{c};
        cb.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cb.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
        // A workgroup spans 32 blocks and the picture has 8, so a single one covers it and 24
        // positions fall outside. Those must not be counted, or the result would pass 85.
        cb.dispatch(1, 1, 1); // 8x4 blocks a workgroup
        // Keeps the layout and orders the shader's writes to the counts before the copy that Read
        // records next.
        SchedulerTesting::Transition(c, *counts.image, vk::ImageLayout::eGeneral,
                                     vk::ImageLayout::eGeneral);
    });
    const std::vector<std::uint32_t> after = Read(counts);
    EXPECT_EQ(after[0], 77 + Blocks) << "this frame's count";
    EXPECT_EQ(after[1], 0u) << "the next frame's count";
}

// A textured square moving over a textured background, drawn by a plain
// rasteriser: frame 0 has it at x = 120, frame 1 at 128, the true midpoint
// at 124.
namespace Scene {
constexpr std::uint32_t W = 320;
constexpr std::uint32_t H = 180;
// The square is centred in height: (180 - 48) / 2 = 66. The even step puts the midpoint on whole
// pixels, 120 + 8 / 2 = 124, so the true middle frame can be drawn without blended edges.
constexpr int Size = 48;
constexpr int Top = 66;
constexpr int Step = 8;
constexpr int Left0 = 120;

// Packs the channels as an RGBA8 texel reads back, red lowest and alpha full: (255, 200, 0)
// becomes 0xff00c8ff. The channels are not masked, so each has to lie in 0 to 255 or it would
// spill into its neighbours.
std::uint32_t Rgba(int r, int g, int b) {
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
           static_cast<std::uint32_t>(b) << 16 | 0xff000000u;
}
// Smooth value noise on a 4-pixel lattice, one channel.
int Noise(int x, int y, std::uint32_t seed) {
    const auto lattice = [seed](int i, int j) {
        std::uint32_t h = static_cast<std::uint32_t>(i) * 73856093u ^
                          static_cast<std::uint32_t>(j) * 19349663u ^ seed * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        return static_cast<double>((h ^ (h >> 15)) % 256);
    };
    const int i = x / 4;
    const int j = y / 4;
    const double fx = (x % 4) / 4.0;
    const double fy = (y % 4) / 4.0;
    const double top = lattice(i, j) * (1 - fx) + lattice(i + 1, j) * fx;
    const double bottom = lattice(i, j + 1) * (1 - fx) + lattice(i + 1, j + 1) * fx;
    return static_cast<int>(top * (1 - fy) + bottom * fy);
}
// Red stays within 20 to 83 here and within 180 to 243 in the square. Centroid tells the two apart
// by that gap, so a change to either range has to keep its threshold in between.
std::uint32_t Background(int x, int y) {
    return Rgba(20 + Noise(x, y, 1) / 4, 60 + Noise(x, y, 2) / 2, 80 + Noise(x, y, 3) / 2);
}
// Takes coordinates measured from the square's own corner, so the texture travels with the square
// instead of staying behind like a window onto a fixed pattern.
std::uint32_t Square(int u, int v) {
    return Rgba(180 + Noise(u, v, 4) / 4, 20 + Noise(u, v, 5) / 4, 20 + Noise(u, v, 6) / 4);
}
std::uint32_t Unrelated(int x, int y) {
    return Rgba(Noise(x, y, 7), Noise(x, y, 8), Noise(x, y, 9));
}
// The left and top sides belong to the square and the right and bottom do not, which makes it
// exactly 48 pixels wide for a whole `left`: 120 to 167 for frame 0.
bool InSquare(int x, int y, double left) {
    return x >= left && x < left + Size && y >= Top && y < Top + Size;
}
// `left` should be a whole number, because the texture lookup drops its fraction.
std::vector<std::uint32_t> Frame(double left) {
    std::vector<std::uint32_t> f(W * H);
    for (int y = 0; y < static_cast<int>(H); ++y) {
        for (int x = 0; x < static_cast<int>(W); ++x) {
            f[y * W + x] = InSquare(x, y, left) ? Square(x - static_cast<int>(left), y - Top)
                                                : Background(x, y);
        }
    }
    return f;
}
int Channel(std::uint32_t texel, int c) {
    return static_cast<int>((texel >> (8 * c)) & 0xff);
}
// Compares red, green and blue and leaves out alpha, over two pictures of equal size. The tiny
// term keeps the logarithm finite for identical pictures, which come out at about 168 dB.
double Psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const double d = Channel(a[i], c) - Channel(b[i], c);
            sum += d * d;
        }
    }
    return 10.0 * std::log10(255.0 * 255.0 / (sum / (a.size() * 3.0) + 1e-12));
}
// The plain cross-fade of two frames, used as the mark a motion-aware result has to beat. The
// added one rounds halves up: 10 and 13 give 12. Alpha is set to full.
std::vector<std::uint32_t> Blend(const std::vector<std::uint32_t>& a,
                                 const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[i] = Rgba((Channel(a[i], 0) + Channel(b[i], 0) + 1) / 2,
                      (Channel(a[i], 1) + Channel(b[i], 1) + 1) / 2,
                      (Channel(a[i], 2) + Channel(b[i], 2) + 1) / 2);
    }
    return out;
}
// Centre of the pixels red enough to be the square's.
std::array<double, 2> Centroid(const std::vector<std::uint32_t>& f) {
    // The threshold of 135 lies between the background's highest red, 83, and the square's lowest,
    // 180. Pixels count by their centres, so the true midpoint frame gives (124 + 24, 66 + 24) =
    // (148, 90). If no pixel is red enough the result is not a number, and the nearness checks on
    // it fail.
    double sx = 0.0, sy = 0.0, n = 0.0;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            if (Channel(f[y * W + x], 0) > 135) {
                sx += x + 0.5;
                sy += y + 0.5;
                n += 1.0;
            }
        }
    }
    return {sx / n, sy / n};
}
std::uint16_t Half(float v) {
    // The values here are small integers: exact in half precision.
    if (v == 0.0f) {
        return 0;
    }
    // Rebuilds the float's fields for half precision: the exponent changes bias from 127 to 15 and
    // the mantissa keeps its top 10 bits. -8 has exponent 3, hence 18 in the new bias, and becomes
    // 0xc800. Zero is handled above because its exponent field does not fit this formula, and
    // values outside the normal half range are not handled.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ff));
}
} // namespace Scene

class FgContextQuality : public FgContextDevice {
protected:
    void SetUp() override {
        FgContextDevice::SetUp();
        using U = vk::ImageUsageFlagBits;
        // The largest render size equals the display size. Tests that render at half size then
        // prepare with a smaller size on the same context and images.
        const FfxVkFsr3_3_1_6FrameGenerationCreateInfo info{
            Shared().GetPhysicalDevice(), device, Scene::W, Scene::H, Scene::W, Scene::H,
            VK_FORMAT_R8G8B8A8_UNORM,     0};
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context), FG_OK);
        color = MakeImage(vk::Format::eR8G8B8A8Unorm, Scene::W, Scene::H,
                          U::eSampled | U::eTransferSrc | U::eTransferDst);
        depth =
            MakeImage(vk::Format::eR32Sfloat, Scene::W, Scene::H, U::eSampled | U::eTransferDst);
        motion =
            MakeImage(vk::Format::eR16G16Sfloat, Scene::W, Scene::H, U::eSampled | U::eTransferDst);
        // As the caller's: no transfer destination.
        output = MakeImage(vk::Format::eR8G8B8A8Unorm, Scene::W, Scene::H,
                           U::eSampled | U::eStorage | U::eTransferSrc);
    }
    // One real frame: its colour, and per render pixel (x, y) of rw x rh its
    // depth and motion (render pixels, stored in units of `scale`); then the
    // generated frame read back.
    using Surface =
        std::function<std::pair<float, std::array<float, 2>>(std::uint32_t x, std::uint32_t y)>;
    // Uploads the inputs, records prepare and dispatch in one submission, retires the frame and
    // reads the output. The context carries the history from call to call, so the order of calls
    // and their ids matter: the generated frame lies between the previous call's picture and this
    // one's.
    std::vector<std::uint32_t> Generate(std::uint64_t id, const std::vector<std::uint32_t>& pixels,
                                        std::uint32_t rw, std::uint32_t rh, const Surface& surface,
                                        bool reset = false, float scale = 1.0f) {
        Upload(color, pixels.data(), pixels.size() * 4);
        // Sized for the whole image, not the render size, because Upload replaces all of it. The
        // render pixels fill the top left corner with a row stride of the full width, and the rest
        // stays zero.
        std::vector<float> depths(Scene::W * Scene::H);
        std::vector<std::uint16_t> motions(Scene::W * Scene::H * 2);
        for (std::uint32_t y = 0; y < rh; ++y) {
            for (std::uint32_t x = 0; x < rw; ++x) {
                const auto [d, m] = surface(x, y);
                depths[y * Scene::W + x] = d;
                // Stored divided by the scale, which is handed to the prepare below to be
                // multiplied back: a motion of -4 render pixels at scale 2 is stored as -2.
                motions[(y * Scene::W + x) * 2] = Scene::Half(m[0] / scale);
                motions[(y * Scene::W + x) * 2 + 1] = Scene::Half(m[1] / scale);
            }
        }
        Upload(depth, depths.data(), depths.size() * 4);
        Upload(motion, motions.data(), motions.size() * 2);
        Run([&](VkCommandBuffer c) {
            auto prepare =
                Testing::PrepareRecord(c, color.record, depth.record, motion.record, rw, rh, id);
            prepare.motionVectorScale[0] = prepare.motionVectorScale[1] = scale;
            prepare.reset = reset ? 1 : 0;
            ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FG_OK);
            const auto dispatch =
                Testing::DispatchRecord(c, color.record, output.record, Scene::W, Scene::H, id);
            ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                      FG_OK);
        });
        // Run has already waited for the GPU, so the frame is done and may be retired at once.
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, id), FG_OK);
        return Read(output);
    }
    // The textured square at `left` (moved by `moved` display pixels since
    // the frame before) over a still background, at 1/`divisor` of the
    // display size.
    std::vector<std::uint32_t> Frame(std::uint64_t id, const std::vector<std::uint32_t>& pixels,
                                     double left, float moved, bool reset = false,
                                     std::uint32_t divisor = 1, float scale = 1.0f) {
        // Looks up each render pixel at display position x * divisor. The vector points back to
        // where the pixel was, hence the minus, and is counted in render pixels: a square moved by
        // 8 display pixels gives -8 at full size and -4 at half size.
        const auto surface = [&](std::uint32_t x, std::uint32_t y) {
            const bool square =
                Scene::InSquare(static_cast<int>(x * divisor), static_cast<int>(y * divisor), left);
            const float m = -moved / static_cast<float>(divisor);
            return std::pair{square ? 0.25f : 0.75f, std::array{square ? m : 0.0f, 0.0f}};
        };
        return Generate(id, pixels, Scene::W / divisor, Scene::H / divisor, surface, reset, scale);
    }
};

TEST_F(FgContextQuality, TheGeneratedFrameIsTheMidpoint) {
    const auto first = Scene::Frame(Scene::Left0);
    const auto second = Scene::Frame(Scene::Left0 + Scene::Step);
    const auto truth = Scene::Frame(Scene::Left0 + Scene::Step / 2);
    // What simply averaging the two real frames scores against the truth. Each case has to do
    // better than this.
    const double blend = Scene::Psnr(Scene::Blend(first, second), truth);
    const auto [tx, ty] = Scene::Centroid(truth);
    // The last case passes a motion of zero although the square does move between the pictures, so
    // only the optical flow can find the step.
    const struct {
        const char* what;
        float motion; // the square's, in display pixels
        std::uint32_t divisor;
        float scale;
    } cases[] = {
        {"game motion", static_cast<float>(Scene::Step), 1, 1.0f},
        {"game motion at half the render size, scaled by 2", static_cast<float>(Scene::Step), 2,
         2.0f},
        {"no game motion: the flow alone", 0.0f, 1, 1.0f},
    };
    for (const auto& c : cases) {
        // Each case starts with a reset and uses ids 1 and 2 again, so that the pictures of the
        // case before do not enter its result.
        Frame(1, first, Scene::Left0, 0.0f, true, c.divisor, c.scale);
        const auto generated =
            Frame(2, second, Scene::Left0 + Scene::Step, c.motion, false, c.divisor, c.scale);
        const double psnr = Scene::Psnr(generated, truth);
        const auto [cx, cy] = Scene::Centroid(generated);
        std::printf("%s: PSNR %.2f dB (blend %.2f dB), centroid (%.2f, %.2f) of (%.2f, %.2f)\n",
                    c.what, psnr, blend, cx, cy, tx, ty);
        EXPECT_GT(psnr, blend) << c.what;
        // The squares of the real frames are centred at 144 and 152, four pixels to either side of
        // the true 148, so handing back one of them would not pass.
        EXPECT_NEAR(cx, tx, 1.0) << c.what;
        EXPECT_NEAR(cy, ty, 1.0) << c.what;
    }
}

// A square moving 96 pixels a frame, twice its size: its trailing half at
// the midpoint lies 48 pixels behind where the new frame has it, past the
// neighbouring blocks, and must still come whole.
TEST_F(FgContextQuality, AFastObjectArrivesWhole) {
    // The squares cover x = 100 to 147 and 196 to 243, and the true middle one 148 to 195. Where
    // the square has to appear, both real frames show nothing but background, so it can only get
    // there by following motion.
    constexpr int From = 100, By = 96;
    const auto first = Scene::Frame(From);
    const auto second = Scene::Frame(From + By);
    const auto truth = Scene::Frame(From + By / 2);
    Frame(1, first, From, 0.0f, true);
    const auto generated = Frame(2, second, From + By, static_cast<float>(By));
    const auto [tx, ty] = Scene::Centroid(truth);
    const auto [cx, cy] = Scene::Centroid(generated);
    const double psnr = Scene::Psnr(generated, truth);
    const double blend = Scene::Psnr(Scene::Blend(first, second), truth);
    std::printf("PSNR %.2f dB (blend %.2f dB), centroid (%.2f, %.2f) of (%.2f, %.2f)\n", psnr,
                blend, cx, cy, tx, ty);
    // A cross-fade shows two faint squares and nothing between them, so a correct result has to
    // lie well above it and not just a little.
    EXPECT_GT(psnr, blend + 10.0);
    EXPECT_NEAR(cx, tx, 1.0);
    EXPECT_NEAR(cy, ty, 1.0);
}

// A flat square moving right and up over a background that the camera
// moves left and down, as the demo's object does while its camera draws
// back, at half the display size: the colour has the square's edges
// blended by their cover (as an upscaler leaves them), depth and motion
// hold whichever the render pixel's centre falls on. The generated frame
// is the square halfway, each pixel more than 1.5 pixels from its sides
// within 24 of the square's or the background's colour: no corner left out
// where the square arrives diagonally, and no trace of the new frame's
// blended edge carried along with the background. Over a textured
// background, whose halfway place is a whole pixel, the background the
// square leaves and the one it covers must come from their own places too,
// each frame's moved the right way by half the camera's motion.
TEST_F(FgContextQuality, AnObjectMovingDiagonallyOverAMovingBackgroundIsWholeAndClean) {
    struct Rect {
        double x0, y0;
        bool Holds(double x, double y) const {
            return x >= x0 && x < x0 + Scene::Size && y >= y0 && y < y0 + Scene::Size;
        }
        // The share of a pixel's area under the square, as the product of the overlaps on each
        // axis. With the left side at 100.5, pixel 100 is half covered, and the corner pixel at
        // (100, 70) a quarter.
        double Cover(int x, int y) const {
            const auto overlap = [](double a0, double a1, double b0) {
                return std::clamp(std::min(a1, b0 + Scene::Size) - std::max(a0, b0), 0.0, 1.0);
            };
            return overlap(x, x + 1.0, x0) * overlap(y, y + 1.0, y0);
        }
        // Measured to the lines the four sides lie on, extended without end. The check below
        // therefore also passes over thin strips of background in line with a side, not only the
        // pixels around the square.
        double Distance(double x, double y) const { // to the nearest side
            return std::min({std::abs(x - x0), std::abs(x - x0 - Scene::Size), std::abs(y - y0),
                             std::abs(y - y0 - Scene::Size)});
        }
    };
    constexpr std::array<int, 3> Square{255, 200, 0};
    constexpr std::array<int, 3> Flat{16, 32, 64};
    // Points to the previous place, so the square itself goes the other way: from (100.5, 70.5) to
    // (124.5, 64.5), with (112.5, 67.5) halfway.
    static constexpr std::array<float, 2> ObjectMotion{-24.0f,
                                                       6.0f}; // display pixels, to the previous
    constexpr std::uint32_t Divisor = 2;
    // Half the camera's motion is (-2, 1.5) in the first case and (-2, 1) in the second. The
    // textured picture of the halfway frame looks its texels up at whole pixels, so only the
    // second could serve it; the flat one does not use the texture.
    const struct {
        const char* what;
        bool textured;
        std::array<float, 2> camera; // display pixels, to the previous
    } cases[] = {{"flat background", false, {-4.0f, 3.0f}},
                 {"textured background", true, {-4.0f, 2.0f}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Rect first{100.5, 70.5};
        const Rect second{first.x0 - ObjectMotion[0], first.y0 - ObjectMotion[1]};
        const Rect halfway{(first.x0 + second.x0) / 2, (first.y0 + second.y0) / 2};
        // Frame t (0, 1/2 or 1): the background moved t camera motions on.
        const auto picture = [&](const Rect& r, double t) {
            std::vector<std::uint32_t> f(Scene::W * Scene::H);
            for (int y = 0; y < static_cast<int>(Scene::H); ++y) {
                for (int x = 0; x < static_cast<int>(Scene::W); ++x) {
                    const std::uint32_t texel =
                        Scene::Background(x + static_cast<int>(t * c.camera[0]),
                                          y + static_cast<int>(t * c.camera[1]));
                    const double a = r.Cover(x, y);
                    std::array<int, 3> rgb{};
                    for (int i = 0; i < 3; ++i) {
                        const int back = c.textured ? Scene::Channel(texel, i) : Flat[i];
                        // Mixes by cover and rounds to the nearest: at half cover, red goes from
                        // 16 towards 255 to 135.5 and becomes 136.
                        rgb[i] = static_cast<int>(std::lround(back + a * (Square[i] - back)));
                    }
                    f[y * Scene::W + x] = Scene::Rgba(rgb[0], rgb[1], rgb[2]);
                }
            }
            return f;
        };
        // The returned function keeps a reference to the rectangle, which must outlive the
        // Generate call that uses it; `first` and `second` both do.
        const auto surface = [&](const Rect& r) {
            return [&r, &c](std::uint32_t x, std::uint32_t y) {
                // Depth and motion take one side or the other with no mixing, by the render
                // pixel's centre in display pixels: x = 49 has its centre at 99, outside a side at
                // 100.5, and x = 50 at 101, inside.
                const bool square = r.Holds((x + 0.5) * Divisor, (y + 0.5) * Divisor);
                const std::array<float, 2> m = square ? ObjectMotion : c.camera;
                return std::pair{square ? 0.25f : 0.75f,
                                 std::array{m[0] / Divisor, m[1] / Divisor}};
            };
        };
        constexpr std::uint32_t Rw = Scene::W / Divisor;
        constexpr std::uint32_t Rh = Scene::H / Divisor;
        // The output of this first frame is not looked at; the call gives the context the picture
        // and surface that the second one is paired with.
        Generate(1, picture(first, 0.0), Rw, Rh, surface(first), true);
        const auto generated = Generate(2, picture(second, 1.0), Rw, Rh, surface(second));
        const auto truth = picture(halfway, 0.5);
        constexpr std::uint32_t Margin = 3; // past half the camera's motion
        int wrong = 0;
        std::string first_wrong;
        for (std::uint32_t y = 0; y < Scene::H; ++y) {
            for (std::uint32_t x = 0; x < Scene::W; ++x) {
                // Near the picture's sides the background comes from past them.
                const bool side = std::min({x, y, Scene::W - 1 - x, Scene::H - 1 - y}) < Margin;
                // Within 1.5 pixels of a side the colours are partly blended and how exactly they
                // should come out is left open, so only pixels clearly inside or outside are
                // judged.
                if (side || halfway.Distance(x + 0.5, y + 0.5) <= 1.5) {
                    continue;
                }
                const std::uint32_t got = generated[y * Scene::W + x];
                const std::uint32_t want = truth[y * Scene::W + x];
                bool near = true;
                for (int i = 0; i < 3; ++i) {
                    near = near && std::abs(Scene::Channel(got, i) - Scene::Channel(want, i)) <= 24;
                }
                // The counter goes up for each pixel that is off, while the text is built for the
                // first one only. The order of the two conditions matters: the increment is
                // reached only when the colours differ too much.
                if (!near && wrong++ == 0) {
                    first_wrong = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                                  std::to_string(Scene::Channel(got, 0)) + " " +
                                  std::to_string(Scene::Channel(got, 1)) + " " +
                                  std::to_string(Scene::Channel(got, 2)) + ", expected " +
                                  std::to_string(Scene::Channel(want, 0)) + " " +
                                  std::to_string(Scene::Channel(want, 1)) + " " +
                                  std::to_string(Scene::Channel(want, 2));
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "pixels off the halfway square's picture, first " << first_wrong;
    }
}

// A reset, or a second frame unrelated to the first, gives the new frame.
TEST_F(FgContextQuality, AResetOrASceneChangeGivesTheNewFrame) {
    const auto first = Scene::Frame(Scene::Left0);
    const auto moved = Scene::Frame(Scene::Left0 + Scene::Step);
    std::vector<std::uint32_t> unrelated(Scene::W * Scene::H);
    for (std::uint32_t y = 0; y < Scene::H; ++y) {
        for (std::uint32_t x = 0; x < Scene::W; ++x) {
            unrelated[y * Scene::W + x] =
                Scene::Unrelated(static_cast<int>(x), static_cast<int>(y));
        }
    }
    // The second pictures are held by reference, so the vectors above must outlive the loop. The
    // scene change comes without a reset and with the motion of an ordinary step, so the context
    // has to notice it from the pictures.
    const struct {
        const char* what;
        const std::vector<std::uint32_t>& second;
        bool reset;
    } cases[] = {{"scene change", unrelated, false}, {"reset", moved, true}};
    // The ids keep rising over both cases, since neither case begins with a reset.
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        Frame(id++, first, Scene::Left0, 0.0f);
        const auto generated = Frame(id++, c.second, Scene::Left0 + Scene::Step,
                                     static_cast<float>(Scene::Step), c.reset);
        // Compares whole texels, alpha included, for exact equality: the new frame has to come
        // through untouched, without any share of the old one.
        EXPECT_EQ(generated, c.second) << c.what;
    }
}

// The square a step on, with the frame's right 128 pixels unrelated (96 of
// the 240 flow blocks, under half), and the unchanged left part of a frame.
constexpr std::uint32_t ChangedFrom = 192;
// The square of this frame covers x = 128 to 175 and so lies wholly left of the changed part,
// which begins at 192. The 128 changed pixels are 8 columns of 16-pixel blocks, and 180 lines make
// 12 rows with the last one cut short: 8 * 12 = 96 of 20 * 12 blocks.
std::vector<std::uint32_t> PartlyUnrelatedStep() {
    auto frame = Scene::Frame(Scene::Left0 + Scene::Step);
    for (std::uint32_t y = 0; y < Scene::H; ++y) {
        for (std::uint32_t x = ChangedFrom; x < Scene::W; ++x) {
            frame[y * Scene::W + x] = Scene::Unrelated(static_cast<int>(x), static_cast<int>(y));
        }
    }
    return frame;
}
// Cuts the frame down to its first 192 columns, so that a comparison judges the interpolated area
// alone and not the unrelated pixels, which have no true midpoint.
std::vector<std::uint32_t> LeftPart(const std::vector<std::uint32_t>& f) {
    std::vector<std::uint32_t> part;
    for (std::uint32_t y = 0; y < Scene::H; ++y) {
        part.insert(part.end(), f.begin() + y * Scene::W, f.begin() + y * Scene::W + ChangedFrom);
    }
    return part;
}

// Only the blocks of the picture count toward a scene change: with its
// right 128 pixels unrelated (96 of the 240 flow blocks, under half), the
// frame is still interpolated, though the invocations the workgroups round
// up to past the right edge would see the changed edge too.
TEST_F(FgContextQuality, BlocksPastThePictureDoNotMakeASceneChange) {
    // The 20 block columns are rounded up to 24 by workgroups 8 blocks wide. The 4 extra columns
    // of 12 rows could add 48 to the 96 unmatched blocks, and 144 of 240 would be over half.
    const auto first = Scene::Frame(Scene::Left0);
    const auto second = PartlyUnrelatedStep();
    const auto truth = Scene::Frame(Scene::Left0 + Scene::Step / 2);
    Frame(1, first, Scene::Left0, 0.0f, true);
    const auto generated =
        Frame(2, second, Scene::Left0 + Scene::Step, static_cast<float>(Scene::Step));
    // Were the pair taken for a scene change, the output would be the second frame itself and the
    // two sides would differ by no more than the added 10 dB, so the check would fail.
    EXPECT_GT(Scene::Psnr(LeftPart(generated), LeftPart(truth)),
              Scene::Psnr(LeftPart(second), LeftPart(truth)) + 10.0);
}

// Unmatched blocks count toward their own frame only: the pair above, with
// 96 of its 240 blocks unmatched, is interpolated each of the three times it
// comes again, though the unmatched blocks of two frames together would be
// more than half.
TEST_F(FgContextQuality, UnmatchedBlocksCountForTheirOwnFrame) {
    const auto first = Scene::Frame(Scene::Left0);
    const auto second = PartlyUnrelatedStep();
    const auto truth = Scene::Frame(Scene::Left0 + Scene::Step / 2);
    // Going back from the second picture to the first leaves the same 96 blocks unmatched as going
    // forward, so each frame after the first one has them. Two frames added up would be 192 of
    // 240.
    std::uint64_t id = 1;
    for (int round = 0; round < 3; ++round) {
        // Only the first round resets. The later ones carry on from the frame before, so a count
        // left over from it would show up as a wrongly detected scene change.
        Frame(id++, first, Scene::Left0, 0.0f, round == 0);
        const auto generated =
            Frame(id++, second, Scene::Left0 + Scene::Step, static_cast<float>(Scene::Step));
        EXPECT_GT(Scene::Psnr(LeftPart(generated), LeftPart(truth)),
                  Scene::Psnr(LeftPart(second), LeftPart(truth)) + 10.0)
            << "round " << round;
    }
}

} // namespace
} // namespace Ffx
