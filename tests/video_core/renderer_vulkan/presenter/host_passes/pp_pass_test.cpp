// The post-processing pass on lavapipe (validation on): frames drawn from a
// half-float picture against a plain model of the output curve, coverage of
// the whole frame, and the skip on a missing view.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/vulkan/image_barrier.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/device/vk_frame.h"

namespace {

using TestSupport::Transition;

using Vulkan::HostPasses::PostProcessingPass;
using Settings = PostProcessingPass::Settings;

struct Rgba {
    float r, g, b, a;
};

// The curve as written down: decode (when asked) then encode, alpha kept;
// HDR passes the sample through.
float Decode(float x) {
    // The two branches meet at 0.0031308 * 12.92, about 0.04045, so 0.0404 is still divided and
    // 0.0406 already takes the power.
    return x < 0.0031308f * 12.92f ? x / 12.92f
                                   : std::pow(std::max(x + 0.055f, 0.0f) / 1.055f, 2.4f);
}
float Encode(float x, float gamma) {
    // gamma 1 gives the exponent 1 / 2.4 of the sRGB curve, and 2.2 gives 1 / 1.2. It has to stay
    // below 3.4, where the exponent would divide by zero.
    return x < 0.0031308f ? x * 12.92f / gamma
                          : 1.055f * std::pow(x, 1.0f / (3.4f - gamma)) - 0.055f;
}
Rgba Model(Rgba in, Settings s) {
    // HDR is tested first, so it overrides both gamma and srgb_input.
    if (s.hdr != 0) {
        return in;
    }
    const auto channel = [&](float x) { return Encode(s.srgb_input ? Decode(x) : x, s.gamma); };
    return {channel(in.r), channel(in.g), channel(in.b), in.a};
}

int To8(float v) {
    // Halves round away from zero: 0.5 becomes 127.5 and then 128. The comparisons allow a
    // difference of 1, so the GPU may round such a value the other way.
    return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// Input texels as the GPU sees them (half precision).
float AsHalf(float v) {
    // The round trip drops the bits that the uploaded texel cannot hold: 0.1 comes back as about
    // 0.099976.
    return static_cast<float>(static_cast<_Float16>(v));
}

constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
constexpr vk::Format kFrameFormat = vk::Format::eB8G8R8A8Unorm;

// A test records into one command buffer: Begin, MakeInput, MakeFrame and a transition of the
// frame, Render, then Finish, which submits and reads back. Images and buffers made on the way
// belong to the fixture, because the recorded commands refer to them until the GPU is done.
class PostProcessingPassTest : public TestSupport::VulkanInstanceTest {
protected:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        device = Shared().GetDevice();
        pool = device.createCommandPoolUnique({{}, Shared().GetGraphicsQueueFamilyIndex()});
        // The format has to agree with the one MakeFrame gives its images, hence the shared
        // constant.
        pass.Create(device, kFrameFormat);
    }
    void TearDown() override {
        // Nothing may be destroyed while the GPU still uses it, for example after the wait in
        // Finish has timed out. The fixture's own objects then go before the base class tears
        // down.
        device.waitIdle();
        images.clear();
        buffers.clear();
        pool.reset();
        VulkanInstanceTest::TearDown();
    }

    // Members are destroyed in reverse order, so the view goes before the image it was made from.
    struct OwnedImage {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
    };

    // The reference stays valid when further images are added, since a deque does not move its
    // elements on emplace_back. A new image is in undefined layout, so the caller must transition
    // it before use.
    OwnedImage& MakeImage(vk::Format format, vk::Extent2D size, vk::ImageUsageFlags usage) {
        OwnedImage& owned = images.emplace_back();
        owned.image = VideoCore::UniqueImage{device, Shared().GetAllocator()};
        vk::ImageCreateInfo ci{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = format;
        ci.extent = vk::Extent3D{size.width, size.height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.usage = usage;
        owned.image.Create(ci);
        owned.view = device.createImageViewUnique(
            {{}, owned.image.Handle(), vk::ImageViewType::e2D, format, {}, kColor});
        return owned;
    }

    // A half-float picture, uploaded and left in shader-read-only layout.
    vk::ImageView MakeInput(vk::CommandBuffer cmd, const std::vector<Rgba>& texels,
                            vk::Extent2D size) {
        OwnedImage& in =
            MakeImage(vk::Format::eR16G16B16A16Sfloat, size,
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
        // Four half floats take 8 bytes per texel. The buffer is kept in the fixture because the
        // copy below is only recorded here and reads it after submission.
        auto& staging = buffers.emplace_back(Shared(), texels.size() * 8);
        for (std::size_t i = 0; i < texels.size(); ++i) {
            const Rgba& t = texels[i];
            const _Float16 half[4] = {static_cast<_Float16>(t.r), static_cast<_Float16>(t.g),
                                      static_cast<_Float16>(t.b), static_cast<_Float16>(t.a)};
            std::memcpy(staging.mapped + i * 8, half, 8);
        }
        Transition(cmd, in.image.Handle(), vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal);
        // The zero row length and image height mean tightly packed rows, so texels must hold
        // size.width * size.height entries in row order; with fewer, the copy would read past the
        // buffer.
        cmd.copyBufferToImage(*staging.buffer, in.image.Handle(),
                              vk::ImageLayout::eTransferDstOptimal,
                              vk::BufferImageCopy{0,
                                                  0,
                                                  0,
                                                  {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                  {},
                                                  {size.width, size.height, 1}});
        Transition(cmd, in.image.Handle(), vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eShaderReadOnlyOptimal);
        return *in.view;
    }

    Vulkan::Frame MakeFrame(vk::Extent2D size) {
        // The usages cover what the tests do with a frame: the pass draws into it, Finish copies
        // from it, and the skip test clears it.
        OwnedImage& owned = MakeImage(kFrameFormat, size,
                                      vk::ImageUsageFlagBits::eColorAttachment |
                                          vk::ImageUsageFlagBits::eTransferSrc |
                                          vk::ImageUsageFlagBits::eTransferDst);
        Vulkan::Frame frame{};
        frame.width = size.width;
        frame.height = size.height;
        // The frame only borrows these handles; the entry in images owns them.
        frame.image = owned.image.Handle();
        frame.image_view = *owned.view;
        return frame;
    }

    vk::UniqueCommandBuffer Begin() {
        auto cmds =
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1});
        cmds[0]->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // Unique handles cannot be copied, so the single one is moved out of the vector. It has to
        // be released before the pool is.
        return std::move(cmds[0]);
    }

    // Copies the frame (in layout `from`) out, submits and waits; BGRA bytes.
    std::vector<u8> Finish(vk::UniqueCommandBuffer& cmd, const Vulkan::Frame& frame,
                           vk::ImageLayout from) {
        // The layout in from must be the one the frame is really in, or the transition may lose
        // its contents.
        Transition(*cmd, frame.image, from, vk::ImageLayout::eTransferSrcOptimal);
        // Widening the width first makes the whole product std::size_t. A 37x19 frame needs 37 *
        // 19 * 4 = 2812 bytes.
        const std::size_t bytes = std::size_t{frame.width} * frame.height * 4;
        auto& target = buffers.emplace_back(Shared(), bytes);
        cmd->copyImageToBuffer(frame.image, vk::ImageLayout::eTransferSrcOptimal, *target.buffer,
                               vk::BufferImageCopy{0,
                                                   0,
                                                   0,
                                                   {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                   {},
                                                   {frame.width, frame.height, 1}});
        cmd->end();
        const vk::UniqueFence fence = device.createFenceUnique({});
        const vk::CommandBuffer raw = *cmd;
        Shared().GetGraphicsQueue().submit(vk::SubmitInfo{0, nullptr, nullptr, 1, &raw}, *fence);
        // The timeout is 60 seconds in nanoseconds. The mapped bytes hold the picture only once
        // the fence has signalled, so the wait must come before the copy below.
        EXPECT_EQ(device.waitForFences(*fence, VK_TRUE, 60'000'000'000ull), vk::Result::eSuccess);
        return {target.mapped, target.mapped + bytes};
    }

    // The input drawn into a frame of its own size: frame pixel centres are
    // texel centres, so the linear sampler returns the texels themselves.
    std::vector<u8> Draw(const std::vector<Rgba>& texels, vk::Extent2D size, Settings settings) {
        auto cmd = Begin();
        const vk::ImageView input = MakeInput(*cmd, texels, size);
        const Vulkan::Frame frame = MakeFrame(size);
        Transition(*cmd, frame.image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(*cmd, input, size, frame, settings);
        // The frame enters Render as a colour attachment but is taken over here in general layout.
        return Finish(cmd, frame, vk::ImageLayout::eGeneral);
    }

    vk::Device device;
    vk::UniqueCommandPool pool;
    PostProcessingPass pass;
    // Deques, because MakeImage and MakeInput hold references to elements, which growth of a
    // vector would invalidate.
    std::deque<OwnedImage> images;
    std::deque<VideoCore::Testing::HostBuffer> buffers;
};

// Points on both sides of both thresholds, the ends of the range and
// different alphas.
const std::vector<Rgba> kTexels{
    {0.0f, 1.0f, 0.5f, 1.0f},        {0.001f, 0.0030f, 0.0033f, 0.0f},
    {0.02f, 0.0404f, 0.0406f, 0.5f}, {0.1f, 0.2f, 0.3f, 0.25f},
    {0.4f, 0.6f, 0.7f, 0.75f},       {0.8f, 0.9f, 0.95f, 1.0f},
    {0.01f, 0.05f, 0.25f, 0.125f},   {0.33f, 0.66f, 0.99f, 0.875f},
};
// 4 * 2 has to equal the number of entries in kTexels, as the upload copies that many.
constexpr vk::Extent2D kTexelsSize{4, 2};

TEST_F(PostProcessingPassTest, MatchesTheCurve) {
    struct Case {
        const char* name;
        Settings settings;
    };
    // The settings are gamma, hdr and srgb_input, in this order. The HDR case also sets the other
    // two, to show that they have no effect there.
    const Case cases[] = {
        {"sRGB encoding", {1.0f, 0, 0}}, {"gamma 2.2", {2.2f, 0, 0}},
        {"sRGB input", {1.0f, 0, 1}},    {"sRGB input, gamma 2.2", {2.2f, 0, 1}},
        {"HDR", {2.2f, 1, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<u8> out = Draw(kTexels, kTexelsSize, c.settings);
        for (std::size_t i = 0; i < kTexels.size(); ++i) {
            const Rgba& t = kTexels[i];
            // The model gets the half-precision values, so that the rounding of the upload does
            // not count as an error of the pass.
            const Rgba want =
                Model({AsHalf(t.r), AsHalf(t.g), AsHalf(t.b), AsHalf(t.a)}, c.settings);
            const u8* px = &out[i * 4]; // B, G, R, A
            EXPECT_NEAR(px[2], To8(want.r), 1) << c.name << " texel " << i;
            EXPECT_NEAR(px[1], To8(want.g), 1) << c.name << " texel " << i;
            EXPECT_NEAR(px[0], To8(want.b), 1) << c.name << " texel " << i;
            EXPECT_NEAR(px[3], To8(want.a), 1) << c.name << " texel " << i;
        }
    }
    // The stated end points: 0 stays 0 and 1 stays 1 with the sRGB curve;
    // decoding then encoding gives the sample back.
    const std::vector<u8> plain = Draw(kTexels, kTexelsSize, {1.0f, 0, 0});
    // Red and green of the first texel are 0 and 1. These must match exactly, without the
    // tolerance used above.
    EXPECT_EQ(plain[2], 0);
    EXPECT_EQ(plain[1], 255);
    // With gamma 1 the exponents 2.4 and 1 / 2.4 cancel out, so the result is checked against the
    // input and not against Model. Only red is compared.
    const std::vector<u8> round_trip = Draw(kTexels, kTexelsSize, {1.0f, 0, 1});
    for (std::size_t i = 0; i < kTexels.size(); ++i) {
        EXPECT_NEAR(round_trip[i * 4 + 2], To8(AsHalf(kTexels[i].r)), 1) << i;
    }
}

TEST_F(PostProcessingPassTest, CoversTheWholeFrame) {
    const Rgba colour{0.2f, 0.5f, 0.8f, 0.6f};
    const Settings settings{1.0f, 0, 0};
    auto cmd = Begin();
    // With all six texels alike, filtering cannot change the colour, so each frame pixel has the
    // same expected value although 3x2 does not scale evenly to 37x19.
    const vk::ImageView input = MakeInput(*cmd, std::vector<Rgba>(6, colour), {3, 2});
    const Vulkan::Frame frame = MakeFrame({37, 19});
    Transition(*cmd, frame.image, vk::ImageLayout::eUndefined,
               vk::ImageLayout::eColorAttachmentOptimal);
    // The size passed is 1x1 and not the input's real 3x2; the whole frame must still be filled.
    pass.Render(*cmd, input, {1, 1}, frame, settings);
    const std::vector<u8> out = Finish(cmd, frame, vk::ImageLayout::eGeneral);
    const Rgba want =
        Model({AsHalf(colour.r), AsHalf(colour.g), AsHalf(colour.b), AsHalf(colour.a)}, settings);
    for (std::size_t i = 0; i < out.size() / 4; ++i) {
        // ASSERT stops at the first wrong pixel, which spares up to 703 repeated messages.
        ASSERT_NEAR(out[i * 4 + 2], To8(want.r), 1) << "pixel " << i;
        ASSERT_NEAR(out[i * 4 + 1], To8(want.g), 1) << "pixel " << i;
        ASSERT_NEAR(out[i * 4 + 0], To8(want.b), 1) << "pixel " << i;
        ASSERT_NEAR(out[i * 4 + 3], To8(want.a), 1) << "pixel " << i;
    }
}

// Nothing to read or nothing to draw into: one warning per call and nothing
// recorded (the frame keeps its clear and its layout).
TEST_F(PostProcessingPassTest, SkipsWithoutViews) {
    auto cmd = Begin();
    const vk::ImageView input = MakeInput(*cmd, kTexels, kTexelsSize);
    Vulkan::Frame frame = MakeFrame(kTexelsSize);
    Transition(*cmd, frame.image, vk::ImageLayout::eUndefined,
               vk::ImageLayout::eTransferDstOptimal);
    // Red is the marker: a draw by either call below would have to leave it intact to go
    // unnoticed.
    cmd->clearColorImage(frame.image, vk::ImageLayout::eTransferDstOptimal,
                         vk::ClearColorValue{std::array{1.0f, 0.0f, 0.0f, 1.0f}}, kColor);
    // The copy names the same image and lacks only the view, so the read-back of frame covers both
    // calls.
    Vulkan::Frame no_view = frame;
    no_view.image_view = vk::ImageView{};
    testing::internal::CaptureStderr();
    // Each call lacks just one of the two views, which shows that either one alone is enough to
    // skip.
    pass.Render(*cmd, vk::ImageView{}, kTexelsSize, frame, {});
    pass.Render(*cmd, input, kTexelsSize, no_view, {});
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning =
        "PostProcessingPass::Render skipped: null input or frame image_view";
    const std::size_t first = err.find(warning);
    // This has to stop the test: npos + 1 wraps to 0, and the second search would start from the
    // beginning.
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(warning, first + 1), std::string::npos) << err;
    // The layout is still the one set for the clear, since skipped calls must not record a
    // transition.
    const std::vector<u8> out = Finish(cmd, frame, vk::ImageLayout::eTransferDstOptimal);
    for (std::size_t i = 0; i < out.size(); i += 4) {
        // In BGRA order byte 2 is red and byte 1 green, so the clear colour reads as 255 and 0.
        ASSERT_EQ(out[i + 2], 255);
        ASSERT_EQ(out[i + 1], 0);
    }
}

} // namespace
