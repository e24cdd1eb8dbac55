// The portable FSR 3.1 layer: the validators and issue names (pure), and on
// lavapipe the capability query, creation and destruction codes, history
// state, memory usage and the quality of our upscaler behind the layer,
// its disocclusion among it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "tests/video_core/renderer_vulkan/presenter/host_passes/fsr_reference.h"
#include "video_core/renderer_vulkan/upscalers/fsr3_upscaler/fsr3_upscaler_internal.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr3_portable.h"

namespace {

using namespace Fsr3Testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A valid dispatch against CreateInfo(64, 36, 128, 72): fake, non-null handles.
FfxVkPortableUpscaleDispatchInfo ValidDispatch() {
    FfxVkPortableUpscaleDispatchInfo d = BaseDispatch(64, 36, 128, 72);
    d.commandBuffer = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x1000});
    const auto image = [](u32 w, u32 h, VkImageUsageFlags usage, u64 handle) {
        FfxVkPortableImage r{};
        r.structSize = sizeof(r);
        r.image = reinterpret_cast<VkImage>(handle);
        r.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        r.width = w;
        r.height = h;
        r.mipLevels = 1;
        r.arrayLayers = 1;
        r.usage = usage;
        r.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        r.state = 2;
        return r;
    };
    d.color = image(64, 36, VK_IMAGE_USAGE_SAMPLED_BIT, 0x2000);
    d.depth = image(64, 36, VK_IMAGE_USAGE_SAMPLED_BIT, 0x3000);
    d.motionVectors = image(64, 36, VK_IMAGE_USAGE_SAMPLED_BIT, 0x4000);
    d.output = image(128, 72, VK_IMAGE_USAGE_STORAGE_BIT, 0x5000);
    return d;
}

struct DispatchCase {
    const char* what;
    void (*edit)(FfxVkPortableUpscaleDispatchInfo&, FfxVkPortableUpscaleCreateInfo&);
    u64 expected;
};

const DispatchCase kDispatchCases[] = {
    {"valid, optional images absent", [](auto&, auto&) {}, 0},
    {"null dispatch size", [](auto& d, auto&) { d.structSize = 431; }, 0x1},
    {"null command buffer", [](auto& d, auto&) { d.commandBuffer = nullptr; }, 0x2},
    {"zero render size", [](auto& d, auto&) { d.renderSize.width = 0; }, 0x4},
    {"render size above maximum",
     [](auto& d, auto&) {
         d.renderSize.height = 40;
         d.color.height = d.depth.height = d.motionVectors.height = 40;
     },
     0x8},
    {"output size above maximum",
     [](auto& d, auto&) {
         d.outputSize.width = 129;
         d.output.width = 129;
     },
     0x10},
    {"null output image", [](auto& d, auto&) { d.output.image = VK_NULL_HANDLE; }, 0x2},
    {"output without storage usage",
     [](auto& d, auto&) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, 0x80},
    {"colour one pixel narrow", [](auto& d, auto&) { d.color.width = 63; }, 0x20},
    {"undefined format", [](auto& d, auto&) { d.depth.format = VK_FORMAT_UNDEFINED; }, 0x40},
    {"two array layers", [](auto& d, auto&) { d.motionVectors.arrayLayers = 2; }, 0x80},
    {"state out of range", [](auto& d, auto&) { d.color.state = 9; }, 0x80},
    {"short image record", [](auto& d, auto&) { d.depth.structSize = 47; }, 0x1},
    {"exposure of any size",
     [](auto& d, auto&) {
         d.exposure = d.color;
         d.exposure.width = d.exposure.height = 1;
     },
     0},
    {"reactive too small",
     [](auto& d, auto&) {
         d.reactive = d.color;
         d.reactive.height = 35;
     },
     0x20},
    {"sharpness 1.0", [](auto& d, auto&) { d.sharpness = 1.0f; }, 0},
    {"sharpness 1.0001", [](auto& d, auto&) { d.sharpness = 1.0001f; }, 0x800},
    {"sharpness NaN", [](auto& d, auto&) { d.sharpness = kNaN; }, 0x100},
    {"jitter infinite",
     [](auto& d, auto&) { d.jitterOffset[1] = std::numeric_limits<float>::infinity(); }, 0x100},
    {"frame time zero", [](auto& d, auto&) { d.frameTimeDelta = 0.0f; }, 0x200},
    {"pre-exposure negative", [](auto& d, auto&) { d.preExposure = -1.0f; }, 0x400},
    {"near beyond far",
     [](auto& d, auto&) {
         d.cameraNear = 10.0f;
         d.cameraFar = 1.0f;
     },
     0x1000},
    {"near beyond far with an infinite far plane",
     [](auto& d, auto& c) {
         d.cameraNear = 10.0f;
         d.cameraFar = 1.0f;
         c.flags = 0x10;
     },
     0},
    {"field of view pi", [](auto& d, auto&) { d.cameraFovAngleVertical = 3.1415927f; }, 0x1000},
    {"camera NaN", [](auto& d, auto&) { d.cameraNear = kNaN; }, 0x100},
    {"create info too small", [](auto&, auto& c) { c.structSize = 23; }, 0x1},
    {"create info render above output", [](auto&, auto& c) { c.maxRenderWidth = 200; }, 0x10},
};

TEST(PortableValidate, DispatchTable) {
    for (const DispatchCase& c : kDispatchCases) {
        FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
        FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 36, 128, 72);
        c.edit(d, create);
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &d), c.expected) << c.what;
    }
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 36, 128, 72);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr), 0x1u);
    const FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &d), 0x1u);
}

TEST(PortableValidate, CreateInfoTable) {
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), 0x1u);
    const struct {
        FfxVkPortableUpscaleCreateInfo info;
        u64 expected;
    } cases[] = {
        {CreateInfo(960, 540, 1920, 1080), 0},   {CreateInfo(0, 540, 1920, 1080), 0x4},
        {CreateInfo(1920, 1080, 1920, 1080), 0}, {CreateInfo(1921, 540, 1920, 1080), 0x10},
        {CreateInfo(2000, 0, 1920, 1080), 0x14}, {{23, 0, 960, 540, 1920, 1080}, 0x1},
        {{64, 0, 960, 540, 1920, 1080}, 0}, // larger records are accepted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&c.info), c.expected);
    }
}

TEST(PortableValidate, IssueNames) {
    const struct {
        u64 bit;
        const char* name;
    } names[] = {
        {0, "none"},
        {0x1, "struct size"},
        {0x2, "null handle"},
        {0x4, "zero extent"},
        {0x8, "render size exceeds maximum"},
        {0x10, "output size exceeds maximum"},
        {0x20, "resource too small"},
        {0x40, "resource format undefined"},
        {0x80, "resource usage"},
        {0x100, "non-finite value"},
        {0x200, "frame time"},
        {0x400, "pre-exposure"},
        {0x800, "sharpness"},
        {0x1000, "camera"},
        {0x2000, "interpolation rectangle"},
        {0x4000, "luminance range"},
        {0x8000, "unknown"},
        {0x3, "unknown"},
        {u64{1} << 63, "unknown"},
    };
    for (const auto& n : names) {
        EXPECT_STREQ(ffxVkPortableValidationIssueName(n.bit), n.name) << n.bit;
    }
}

TEST(PortableValidate, CreateRejectsBeforeTouchingTheDevice) {
    FfxVkPortableDeviceInfo device{};
    device.structSize = sizeof(device);
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 36, 128, 72);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, nullptr), -1);
    auto* marker = reinterpret_cast<FfxVkPortableUpscaleContext*>(std::uintptr_t{0x10});
    FfxVkPortableUpscaleContext* out = marker;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(nullptr, &create, &out), -1);
    EXPECT_EQ(out, nullptr);
    FfxVkPortableDeviceInfo short_device = device;
    short_device.structSize = 103;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&short_device, &create, &out), -2);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), -1); // null handles
}

TEST(PortableValidate, DestroyChecksTheGuardAndFreesNothingWithoutIt) {
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), 0);
    auto* block = static_cast<std::uint64_t*>(std::calloc(64, sizeof(std::uint64_t)));
    block[0] = 0x46535233564B4355; // one bit off the guard word
    auto* fake = reinterpret_cast<FfxVkPortableUpscaleContext*>(block);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(fake), -4);
    FfxVkPortableMemoryUsage usage{};
    usage.structSize = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(fake, &usage), -4);
    EXPECT_EQ(block[0], 0x46535233564B4355u); // untouched, and still ours to free
    std::free(block);
}

class PortableUpscale : public TestSupport::VulkanInstanceTest {
protected:
    const Vulkan::Instance& Gpu() { return Shared(); }
};

TEST_F(PortableUpscale, CapabilitiesOnLavapipe) {
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = 95;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(Gpu().GetPhysicalDevice(), &caps), -2);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps), -1);
    caps.structSize = 200;
    caps.int8Supported = 77;
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(Gpu().GetPhysicalDevice(), &caps), 0);
    EXPECT_EQ(caps.structSize, 96u);
    EXPECT_EQ(caps.apiVersion, Gpu().GetApiVersion());
    EXPECT_EQ(caps.vendorID, Gpu().GetVendorID());
    EXPECT_EQ(caps.computeQueue, 1u);
    EXPECT_EQ(caps.requiredFormats, 1u);
    EXPECT_EQ(caps.subgroupSize, Gpu().GetSubgroupSize());
    EXPECT_EQ(caps.upscaleSupported, 1u);
    EXPECT_EQ(caps.frameGenerationSupported, 1u);
    EXPECT_EQ(caps.int8Supported, 0u);
}

TEST_F(PortableUpscale, CreateCodes) {
    const FfxVkPortableDeviceInfo device = DeviceInfo(Gpu());
    FfxVkPortableUpscaleContext* out = nullptr;
    FfxVkPortableUpscaleCreateInfo create = CreateInfo(64, 36, 128, 72, 0x100);
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&create), 0u);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), -4);
    create = CreateInfo(200, 36, 128, 72);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), -4);
    create = CreateInfo(64, 36, 128, 72);
    FfxVkPortableDeviceInfo disabled = device;
    disabled.upscaleEnable = 0;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&disabled, &create, &out), -6);
    disabled.upscaleEnable = 2;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&disabled, &create, &out), -6);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(Vulkan::Fsr3Portable::HistoryValidForTesting(out));
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(out), 0);
}

TEST_F(PortableUpscale, MemoryUsageLeavesOutTheOwnedImages) {
    const FfxVkPortableDeviceInfo device = DeviceInfo(Gpu());
    // Owned images are render sized: the usage must not depend on it.
    u64 totals[2]{};
    const u32 render_widths[2]{64, 128};
    for (int i = 0; i < 2; ++i) {
        const FfxVkPortableUpscaleCreateInfo create = CreateInfo(render_widths[i], 72, 128, 72);
        FfxVkPortableUpscaleContext* ctx = nullptr;
        ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &ctx), 0);
        FfxVkPortableMemoryUsage usage{};
        usage.structSize = 23;
        EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(ctx, &usage), -2);
        EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(ctx, nullptr), -1);
        usage.structSize = sizeof(usage);
        ASSERT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(ctx, &usage), 0);
        totals[i] = usage.totalUsageInBytes;
        EXPECT_EQ(usage.aliasableUsageInBytes, 0u);
        ffxVkPortableUpscaleContextDestroy(ctx);
    }
    EXPECT_GE(totals[0], 2u * 128 * 72 * 8); // two RGBA16F histories at output size
    EXPECT_EQ(totals[0], totals[1]);
}

TEST_F(PortableUpscale, ConstantColourStaysAndHistoryBecomesValidOnSuccessOnly) {
    Upscale up{Gpu(), 640, 360, 1280, 720};
    ASSERT_EQ(up.status, 0);
    const float colour[4]{0.25f, 0.5f, 0.75f, 1.0f};
    for (u32 i = 0; i < 640 * 360; ++i) {
        std::copy_n(colour, 4, &up.color.Texels<float>()[i * 4]);
    }
    Scene{}.Motion(640, 360, up.motion.Texels<float>());

    FfxVkPortableUpscaleDispatchInfo bad = up.Dispatch(0);
    bad.color.format = VK_FORMAT_R64_SFLOAT; // valid record, no upscaler format
    EXPECT_EQ(up.Run(bad), -4);
    bad = up.Dispatch(0);
    bad.frameTimeDelta = 0.0f;
    EXPECT_EQ(up.Run(bad), -4);
    EXPECT_FALSE(Vulkan::Fsr3Portable::HistoryValidForTesting(up.context));

    for (u32 frame = 0; frame < 2; ++frame) {
        FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(frame);
        d.enableSharpening = frame == 1;
        d.sharpness = 0.5f;
        ASSERT_EQ(up.Run(d), 0);
        EXPECT_TRUE(Vulkan::Fsr3Portable::HistoryValidForTesting(up.context));
        const auto texels = up.output.Texels<float>();
        u32 wrong = 0;
        for (u32 i = 0; i < 1280 * 720 * 4; ++i) {
            wrong += std::fabs(texels[i] - colour[i % 4]) > 1.0f / 255.0f;
        }
        EXPECT_EQ(wrong, 0u) << "frame " << frame;
    }
}

// A dispatch may ask for an output smaller than its render size: each
// output pixel is made of the texels around its own sample. Ramps across and
// down show a pixel made of another's texels.
TEST_F(PortableUpscale, AnOutputSmallerThanTheRenderIsMadeOfItsOwnTexels) {
    Upscale up{Gpu(), 128, 72, 128, 72};
    ASSERT_EQ(up.status, 0);
    const std::span<float> colour = up.color.Texels<float>();
    for (u32 y = 0; y < 72; ++y) {
        for (u32 x = 0; x < 128; ++x) {
            const float texel[4]{float(x) / 128.0f, float(y) / 72.0f, 0.0f, 1.0f};
            std::copy_n(texel, 4, &colour[(y * 128 + x) * 4]);
        }
    }
    Scene{}.Motion(128, 72, up.motion.Texels<float>());
    FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(0);
    d.outputSize = {64, 36};
    d.jitterOffset[0] = d.jitterOffset[1] = 0.0f;
    d.enableSharpening = 0;
    ASSERT_EQ(up.Run(d), 0);
    const auto out = up.output.Texels<float>();
    u32 wrong = 0;
    for (u32 y = 0; y < 36; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            // The sample lies halfway between render texels 2x and 2x + 1.
            const float want[2]{(2.0f * x + 0.5f) / 128.0f, (2.0f * y + 0.5f) / 72.0f};
            for (u32 c = 0; c < 2; ++c) {
                wrong += std::fabs(out[(y * 128 + x) * 4 + c] - want[c]) > 1e-3f;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The history is filtered alike at either edge: a ramp moving left, whose
// previous position at the left edge lies within half a pixel of it, gives
// the mirror image of the mirrored ramp moving right.
TEST_F(PortableUpscale, TheHistoryIsReadAlikeAtTheLeftAndRightEdges) {
    constexpr u32 kRw = 64, kRh = 8;
    const auto run = [&](bool mirrored) {
        Upscale up{Gpu(), kRw, kRh, 2 * kRw, 2 * kRh};
        EXPECT_EQ(up.status, 0);
        const std::span<float> colour = up.color.Texels<float>();
        const std::span<float> motion = up.motion.Texels<float>();
        for (u32 i = 0; i < kRw * kRh; ++i) {
            const u32 x = mirrored ? kRw - 1 - i % kRw : i % kRw;
            const float texel[4]{float(std::min(x, 3u)) / 3.0f, 0.5f, 0.25f, 1.0f};
            std::copy_n(texel, 4, &colour[i * 4]);
            motion[i * 2] = mirrored ? 0.1f : -0.1f;
            motion[i * 2 + 1] = 0.0f;
        }
        for (u32 frame = 0; frame < 2; ++frame) {
            FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(frame);
            // Mirrored jitter: the edge pixel's neighbourhood spans two
            // texels, so that it does not hide its history.
            d.jitterOffset[0] = mirrored ? -0.3f : 0.3f;
            d.jitterOffset[1] = 0.0f;
            d.enableSharpening = 0;
            EXPECT_EQ(up.Run(d), 0);
        }
        return up.OutputRgb();
    };
    const std::vector<float> left = run(false);
    const std::vector<float> right = run(true);
    constexpr u32 kOw = 2 * kRw;
    u32 unlike = 0;
    for (u32 i = 0; i < left.size() / 3; ++i) {
        const u32 x = i % kOw, row = i / kOw;
        const u32 mirror = row * kOw + kOw - 1 - x;
        unlike += std::fabs(left[i * 3] - right[mirror * 3]) > 1e-3f;
    }
    EXPECT_EQ(unlike, 0u);
}

TEST_F(PortableUpscale, DebugCheckingWritesToStandardError) {
    Upscale up{Gpu(), 64, 36, 128, 72, 0x80};
    ASSERT_EQ(up.status, 0);
    FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(0);
    d.frameTimeDelta = 0.016f;
    testing::internal::CaptureStderr();
    const int code = up.Run(d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_NE(err.find("portable FSR3 warning: frame time delta is below 1"), std::string::npos)
        << err;
}

// Quality: a moving hard-edged pattern at 160x90 upscaled to 320x180.
TEST_F(PortableUpscale, MovingSceneBeatsBilinearAndTheFirstFrame) {
    constexpr u32 kFrames = 32;
    Upscale up{Gpu(), 160, 90, 320, 180};
    ASSERT_EQ(up.status, 0);
    const Scene scene{0.37f, 0.23f};
    scene.Motion(160, 90, up.motion.Texels<float>());
    double first_psnr = 0.0;
    for (u32 frame = 0; frame < kFrames; ++frame) {
        scene.Render(frame, 160, 90, up.color.Texels<float>());
        ASSERT_EQ(up.Run(up.Dispatch(frame)), 0);
        if (frame == 0) {
            first_psnr = Psnr(up.OutputRgb(), scene.Reference(0, 320, 180));
        }
    }
    const u32 last = kFrames - 1;
    const auto reference = scene.Reference(last, 320, 180);
    const double last_psnr = Psnr(up.OutputRgb(), reference);
    const double bilinear_psnr =
        Psnr(Bilinear(up.color.Texels<float>(), 160, 90, 320, 180, Jitter(last)), reference);
    std::printf("PSNR against the 4x4 supersampled reference: upscaler %.2f dB, bilinear %.2f dB, "
                "first (history-free) output %.2f dB\n",
                last_psnr, bilinear_psnr, first_psnr);
    EXPECT_GT(last_psnr, bilinear_psnr);
    EXPECT_GT(last_psnr, first_psnr);
}

TEST_F(PortableUpscale, StaticSceneConverges) {
    Upscale up{Gpu(), 160, 90, 320, 180};
    ASSERT_EQ(up.status, 0);
    const Scene scene{};
    scene.Motion(160, 90, up.motion.Texels<float>());
    std::vector<std::vector<float>> outputs;
    for (u32 frame = 0; frame < 48; ++frame) {
        scene.Render(frame, 160, 90, up.color.Texels<float>());
        ASSERT_EQ(up.Run(up.Dispatch(frame)), 0);
        outputs.push_back(up.OutputRgb());
    }
    const auto reference = scene.Reference(0, 320, 180);
    const double early = MeanAbsDiff(outputs[1], outputs[0]);
    const double late = MeanAbsDiff(outputs[47], outputs[46]);
    std::printf("static scene: change per frame %.4f at the start, %.4f after 48 frames; "
                "PSNR %.2f dB then %.2f dB\n",
                early, late, Psnr(outputs[0], reference), Psnr(outputs[47], reference));
    EXPECT_LT(late, early / 4);
    EXPECT_GT(Psnr(outputs[47], reference), Psnr(outputs[0], reference));
}

TEST_F(PortableUpscale, ResetFrameEqualsTheHistoryFreeResult) {
    const Scene scene{0.37f, 0.23f};
    Upscale running{Gpu(), 160, 90, 320, 180};
    Upscale fresh{Gpu(), 160, 90, 320, 180};
    ASSERT_EQ(running.status, 0);
    ASSERT_EQ(fresh.status, 0);
    scene.Motion(160, 90, running.motion.Texels<float>());
    scene.Motion(160, 90, fresh.motion.Texels<float>());
    constexpr u32 kResetFrame = 6;
    for (u32 frame = 0; frame < kResetFrame; ++frame) {
        scene.Render(frame, 160, 90, running.color.Texels<float>());
        ASSERT_EQ(running.Run(running.Dispatch(frame)), 0);
    }
    scene.Render(kResetFrame, 160, 90, running.color.Texels<float>());
    scene.Render(kResetFrame, 160, 90, fresh.color.Texels<float>());
    FfxVkPortableUpscaleDispatchInfo reset = running.Dispatch(kResetFrame);
    reset.reset = 1;
    ASSERT_EQ(running.Run(reset), 0);
    ASSERT_EQ(fresh.Run(fresh.Dispatch(kResetFrame)), 0);
    EXPECT_EQ(running.OutputRgb(), fresh.OutputRgb());
}

// A colour that leaves the neighbourhood the history came from (a cut the
// game did not announce): the history is clamped to the new neighbourhood,
// so the second frame shows the new colour alone.
TEST_F(PortableUpscale, HistoryIsClampedToTheCurrentNeighbourhood) {
    Upscale up{Gpu(), 64, 36, 128, 72};
    ASSERT_EQ(up.status, 0);
    Scene{}.Motion(64, 36, up.motion.Texels<float>());
    const float colours[2][4]{{0.2f, 0.3f, 0.1f, 1.0f}, {0.8f, 0.6f, 0.9f, 1.0f}};
    for (u32 frame = 0; frame < 2; ++frame) {
        for (u32 i = 0; i < 64 * 36; ++i) {
            std::copy_n(colours[frame], 4, &up.color.Texels<float>()[i * 4]);
        }
        ASSERT_EQ(up.Run(up.Dispatch(frame)), 0);
    }
    const auto texels = up.output.Texels<float>();
    float worst = 0.0f;
    for (u32 i = 0; i < 128 * 72 * 4; ++i) {
        worst = std::max(worst, std::fabs(texels[i] - colours[1][i % 4]));
    }
    EXPECT_LE(worst, 1e-3f);
}

// The layer keeps the views it made of the caller's images: a colour image
// handed over in place of the one every earlier dispatch named is read from
// the new image, after enough dispatches that each kept view is of the old.
TEST_F(PortableUpscale, AnotherColourImageIsReadFromItself) {
    Upscale up{Gpu(), 64, 36, 128, 72};
    Upscale donor{Gpu(), 64, 36, 128, 72};
    ASSERT_EQ(up.status, 0);
    ASSERT_EQ(donor.status, 0);
    Scene{}.Motion(64, 36, up.motion.Texels<float>());
    Scene{}.Motion(64, 36, donor.motion.Texels<float>());
    const float colours[2][4]{{0.2f, 0.3f, 0.1f, 1.0f}, {0.8f, 0.6f, 0.9f, 1.0f}};
    for (u32 i = 0; i < 64 * 36; ++i) {
        std::copy_n(colours[0], 4, &up.color.Texels<float>()[i * 4]);
        std::copy_n(colours[1], 4, &donor.color.Texels<float>()[i * 4]);
    }
    constexpr u32 kFrames = 2 * 8 + 1; // every ring slot used twice
    for (u32 frame = 0; frame < kFrames; ++frame) {
        ASSERT_EQ(up.Run(up.Dispatch(frame)), 0);
    }
    ASSERT_EQ(donor.Run(donor.Dispatch(0)), 0); // uploads the other colour
    FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(kFrames);
    d.color = donor.color.Record(2);
    ASSERT_EQ(up.Run(d), 0);
    const auto texels = up.output.Texels<float>();
    float worst = 0.0f;
    for (u32 i = 0; i < 128 * 72 * 4; ++i) {
        worst = std::max(worst, std::fabs(texels[i] - colours[1][i % 4]));
    }
    EXPECT_LE(worst, 1e-3f);
}

// A driver that gives a new view the handle of the last one destroyed, as
// one that hands out its own slots may: the layer's device functions come
// through this table, which names each real view by a handle of its own
// (the validation layer below never repeats one) and names them back in
// descriptor writes.
namespace reused_views {
PFN_vkGetDeviceProcAddr real_get = nullptr;
PFN_vkCreateImageView real_create = nullptr;
PFN_vkDestroyImageView real_destroy = nullptr;
PFN_vkUpdateDescriptorSets real_update = nullptr;
std::map<std::uintptr_t, VkImageView> views; // ours to the driver's
std::vector<std::uintptr_t> free_handles;    // the last destroyed at the back
std::uintptr_t next_handle = 0x1000;
u32 reused = 0;

VKAPI_ATTR VkResult VKAPI_CALL CreateView(VkDevice device, const VkImageViewCreateInfo* info,
                                          const VkAllocationCallbacks* allocator,
                                          VkImageView* view) {
    VkImageView real = VK_NULL_HANDLE;
    const VkResult result = real_create(device, info, allocator, &real);
    if (result != VK_SUCCESS) {
        return result;
    }
    std::uintptr_t handle = next_handle;
    if (free_handles.empty()) {
        next_handle += 0x10;
    } else {
        handle = free_handles.back();
        free_handles.pop_back();
        ++reused;
    }
    views[handle] = real;
    *view = reinterpret_cast<VkImageView>(handle);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyView(VkDevice device, VkImageView view,
                                       const VkAllocationCallbacks* allocator) {
    const auto found = views.find(reinterpret_cast<std::uintptr_t>(view));
    if (found == views.end()) {
        real_destroy(device, view, allocator);
        return;
    }
    real_destroy(device, found->second, allocator);
    free_handles.push_back(found->first);
    views.erase(found);
}

VKAPI_ATTR void VKAPI_CALL UpdateSets(VkDevice device, u32 count,
                                      const VkWriteDescriptorSet* writes, u32 copies,
                                      const VkCopyDescriptorSet* copy_list) {
    std::vector<VkWriteDescriptorSet> named(writes, writes + count);
    std::vector<std::vector<VkDescriptorImageInfo>> images(count);
    for (u32 i = 0; i < count; ++i) {
        if (!named[i].pImageInfo) {
            continue;
        }
        images[i].assign(named[i].pImageInfo, named[i].pImageInfo + named[i].descriptorCount);
        for (VkDescriptorImageInfo& image : images[i]) {
            const auto found = views.find(reinterpret_cast<std::uintptr_t>(image.imageView));
            if (found != views.end()) {
                image.imageView = found->second;
            }
        }
        named[i].pImageInfo = images[i].data();
    }
    real_update(device, count, named.data(), copies, copy_list);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProc(VkDevice device, const char* name) {
    const std::string_view n{name};
    if (n == "vkCreateImageView") {
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateView);
    }
    if (n == "vkDestroyImageView") {
        return reinterpret_cast<PFN_vkVoidFunction>(&DestroyView);
    }
    if (n == "vkUpdateDescriptorSets") {
        return reinterpret_cast<PFN_vkVoidFunction>(&UpdateSets);
    }
    return real_get(device, name);
}

void Install(VkDevice device) {
    real_get = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    real_create = reinterpret_cast<PFN_vkCreateImageView>(real_get(device, "vkCreateImageView"));
    real_destroy = reinterpret_cast<PFN_vkDestroyImageView>(real_get(device, "vkDestroyImageView"));
    real_update =
        reinterpret_cast<PFN_vkUpdateDescriptorSets>(real_get(device, "vkUpdateDescriptorSets"));
    views.clear();
    free_handles.clear();
    reused = 0;
}
} // namespace reused_views

// The caller destroys its colour image and makes another, whose view the
// driver gives the handle the layer's last view of the old one had: the
// output is read from the new image, not through a descriptor left naming
// the old view.
TEST_F(PortableUpscale, ANewImageUnderAReusedViewHandleIsReadFromItself) {
    reused_views::Install(Gpu().GetDevice());
    Upscale up{Gpu(), 64, 36, 128, 72, 0, &reused_views::GetDeviceProc};
    ASSERT_EQ(up.status, 0);
    Scene{}.Motion(64, 36, up.motion.Texels<float>());
    const float colours[2][4]{{0.2f, 0.3f, 0.1f, 1.0f}, {0.8f, 0.6f, 0.9f, 1.0f}};
    const auto fill = [&](const float* colour) {
        for (u32 i = 0; i < 64 * 36; ++i) {
            std::copy_n(colour, 4, &up.color.Texels<float>()[i * 4]);
        }
    };
    const auto worst_off = [&](const float* colour) {
        const auto texels = up.output.Texels<float>();
        float worst = 0.0f;
        for (u32 i = 0; i < 128 * 72 * 4; ++i) {
            worst = std::max(worst, std::fabs(texels[i] - colour[i % 4]));
        }
        return worst;
    };
    fill(colours[0]);
    constexpr u32 kFrames = 2 * 8 + 1; // every ring slot used twice
    for (u32 frame = 0; frame < kFrames; ++frame) {
        ASSERT_EQ(up.Run(up.Dispatch(frame)), 0);
    }
    EXPECT_LE(worst_off(colours[0]), 1e-3f);
    Gpu().GetDevice().waitIdle();
    up.color.image.reset(); // the old image goes before the new one is made
    up.color.memory.reset();
    up.color = GpuImage{Gpu(), vk::Format::eR32G32B32A32Sfloat, 64, 36, Upscale::kInput, 16};
    fill(colours[1]);
    up.submitter.Run([&](vk::CommandBuffer cmd) {
        const auto read = vk::ImageLayout::eShaderReadOnlyOptimal;
        Upload(cmd, up.color, vk::ImageLayout::eUndefined, read);
    });
    ASSERT_EQ(up.Run(up.Dispatch(kFrames)), 0);
    EXPECT_LE(worst_off(colours[1]), 1e-3f);
    EXPECT_GT(reused_views::reused, kFrames); // the driver did hand handles on
}

// A driver that gives a new image the handle of the last one destroyed: the
// caller names its colour image to the layer by a handle of this table's,
// which the layer's view creation and barriers see as the image it names
// now (the validation layer below never repeats an image handle).
namespace reused_images {
PFN_vkGetDeviceProcAddr real_get = nullptr;
PFN_vkCreateImageView real_create = nullptr;
PFN_vkCmdPipelineBarrier real_barrier = nullptr;
std::map<std::uintptr_t, VkImage> images; // ours to the driver's
constexpr std::uintptr_t kHandle = 0x7000;

VkImage Real(VkImage image) {
    const auto found = images.find(reinterpret_cast<std::uintptr_t>(image));
    return found == images.end() ? image : found->second;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateView(VkDevice device, const VkImageViewCreateInfo* info,
                                          const VkAllocationCallbacks* allocator,
                                          VkImageView* view) {
    VkImageViewCreateInfo named = *info;
    named.image = Real(info->image);
    return real_create(device, &named, allocator, view);
}

VKAPI_ATTR void VKAPI_CALL Barrier(VkCommandBuffer cmd, VkPipelineStageFlags src,
                                   VkPipelineStageFlags dst, VkDependencyFlags flags,
                                   u32 memory_count, const VkMemoryBarrier* memory,
                                   u32 buffer_count, const VkBufferMemoryBarrier* buffers,
                                   u32 image_count, const VkImageMemoryBarrier* image_list) {
    std::vector<VkImageMemoryBarrier> named(image_list, image_list + image_count);
    for (VkImageMemoryBarrier& barrier : named) {
        barrier.image = Real(barrier.image);
    }
    real_barrier(cmd, src, dst, flags, memory_count, memory, buffer_count, buffers, image_count,
                 named.data());
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProc(VkDevice device, const char* name) {
    const std::string_view n{name};
    if (n == "vkCreateImageView") {
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateView);
    }
    if (n == "vkCmdPipelineBarrier") {
        return reinterpret_cast<PFN_vkVoidFunction>(&Barrier);
    }
    return real_get(device, name);
}

void Install(VkDevice device) {
    real_get = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    real_create = reinterpret_cast<PFN_vkCreateImageView>(real_get(device, "vkCreateImageView"));
    real_barrier =
        reinterpret_cast<PFN_vkCmdPipelineBarrier>(real_get(device, "vkCmdPipelineBarrier"));
    images.clear();
}

// The handle the driver gives image: always the one last given up.
VkImage Name(VkImage image) {
    images[kHandle] = image;
    return reinterpret_cast<VkImage>(kHandle);
}
} // namespace reused_images

// The caller destroys its colour image and makes another of the same format,
// size and usage, which the driver gives the old one's handle: the output is
// read from the new image, not through a view the layer made of the old.
TEST_F(PortableUpscale, ANewImageUnderAReusedImageHandleIsReadFromItself) {
    reused_images::Install(Gpu().GetDevice());
    Upscale up{Gpu(), 64, 36, 128, 72, 0, &reused_images::GetDeviceProc};
    ASSERT_EQ(up.status, 0);
    Scene{}.Motion(64, 36, up.motion.Texels<float>());
    const float colours[2][4]{{0.2f, 0.3f, 0.1f, 1.0f}, {0.8f, 0.6f, 0.9f, 1.0f}};
    const auto run = [&](const float* colour, u32 frame) {
        for (u32 i = 0; i < 64 * 36; ++i) {
            std::copy_n(colour, 4, &up.color.Texels<float>()[i * 4]);
        }
        FfxVkPortableUpscaleDispatchInfo d = up.Dispatch(frame);
        d.color.image = reused_images::Name(*up.color.image);
        const int code = up.Run(d);
        const auto texels = up.output.Texels<float>();
        float worst = 0.0f;
        for (u32 i = 0; i < 128 * 72 * 4; ++i) {
            worst = std::max(worst, std::fabs(texels[i] - colour[i % 4]));
        }
        return code == 0 ? worst : std::numeric_limits<float>::infinity();
    };
    constexpr u32 kFrames = 2 * 8 + 1; // every ring slot used twice
    for (u32 frame = 0; frame + 1 < kFrames; ++frame) {
        ASSERT_LE(run(colours[0], frame), 1.0f);
    }
    EXPECT_LE(run(colours[0], kFrames - 1), 1e-3f);
    Gpu().GetDevice().waitIdle();
    up.color.image.reset(); // the old image goes before the new one is made
    up.color.memory.reset();
    up.color = GpuImage{Gpu(), vk::Format::eR32G32B32A32Sfloat, 64, 36, Upscale::kInput, 16};
    up.submitter.Run([&](vk::CommandBuffer cmd) {
        const auto read = vk::ImageLayout::eShaderReadOnlyOptimal;
        Upload(cmd, up.color, vk::ImageLayout::eUndefined, read);
    });
    EXPECT_LE(run(colours[1], kFrames), 1e-3f);
}

// A fully reactive pixel takes nothing from its history: after frames of a
// moving scene, a frame with the mask at 1 everywhere gives what a context
// without history gives for it.
TEST_F(PortableUpscale, FullyReactivePixelsTakeNoHistory) {
    const Scene scene{0.37f, 0.23f};
    Upscale running{Gpu(), 160, 90, 320, 180};
    Upscale fresh{Gpu(), 160, 90, 320, 180};
    ASSERT_EQ(running.status, 0);
    ASSERT_EQ(fresh.status, 0);
    scene.Motion(160, 90, running.motion.Texels<float>());
    scene.Motion(160, 90, fresh.motion.Texels<float>());
    constexpr u32 kReactiveFrame = 6;
    for (u32 frame = 0; frame < kReactiveFrame; ++frame) {
        scene.Render(frame, 160, 90, running.color.Texels<float>());
        ASSERT_EQ(running.Run(running.Dispatch(frame)), 0);
    }
    const std::vector<float> before = running.OutputRgb();
    running.SetReactive(Gpu(), 1.0f);
    scene.Render(kReactiveFrame, 160, 90, running.color.Texels<float>());
    scene.Render(kReactiveFrame, 160, 90, fresh.color.Texels<float>());
    ASSERT_EQ(running.Run(running.Dispatch(kReactiveFrame)), 0);
    ASSERT_EQ(fresh.Run(fresh.Dispatch(kReactiveFrame)), 0);
    EXPECT_EQ(running.OutputRgb(), fresh.OutputRgb());
    EXPECT_NE(running.OutputRgb(), before);
}

// A float rounded to half precision, to nearest or toward zero: a device
// may store either way into a 16-bit float image.
float Half(float v, bool toward_zero) {
    _Float16 h = static_cast<_Float16>(v);
    if (toward_zero && std::fabs(static_cast<float>(h)) > std::fabs(v)) {
        u16 bits;
        std::memcpy(&bits, &h, sizeof bits);
        --bits; // one step toward zero, whatever the sign
        std::memcpy(&h, &bits, sizeof bits);
    }
    return static_cast<float>(h);
}

// FSR 1's RCAS of one pixel as the sharpening pass applies it: the five
// taps scaled into 0..1 by their peak when it is above 1, the filter, and
// the scale back.
FsrReference::Rgb RcasScaled(const FsrReference::Picture& in, int x, int y, float sharpness) {
    const FsrReference::Rgb taps[5]{in.At(x, y - 1), in.At(x - 1, y), in.At(x, y), in.At(x + 1, y),
                                    in.At(x, y + 1)};
    float peak = 1.0f;
    for (const FsrReference::Rgb& t : taps) {
        peak = std::max({peak, t.r, t.g, t.b});
    }
    FsrReference::Picture ring{3, 3, std::vector<FsrReference::Rgb>(9)};
    const int at[5]{1, 3, 4, 5, 7}; // b, d, e, f, h of the 3x3
    for (int i = 0; i < 5; ++i) {
        ring.pixels[at[i]] = {taps[i].r / peak, taps[i].g / peak, taps[i].b / peak};
    }
    const FsrReference::Rgb c = FsrReference::Rcas(ring, sharpness).pixels[4];
    return {c.r * peak, c.g * peak, c.b * peak};
}

// The sharpening pass is FSR 1's RCAS over the accumulated result, which it
// reads from the half-precision history: bright and dark dots on grey at
// native size (the accumulation spreads a dot over a few neighbours only)
// sharpened at full strength, against the plain reference of the filter
// over the unsharpened result. In HDR (values to 5.4) the filter works on
// the taps scaled by their peak: unscaled, the limit that keeps the result
// below 1 takes every lobe away.
TEST_F(PortableUpscale, SharpeningIsFsr1Rcas) {
    constexpr u32 kW = 64, kH = 36;
    const struct {
        const char* what;
        float scale; // of the colours
    } cases[] = {{"SDR", 1.0f}, {"HDR", 6.0f}};
    for (const auto& c : cases) {
        Upscale plain{Gpu(), kW, kH, kW, kH};
        Upscale sharp{Gpu(), kW, kH, kW, kH};
        ASSERT_EQ(plain.status, 0);
        ASSERT_EQ(sharp.status, 0);
        for (Upscale* up : {&plain, &sharp}) {
            Scene{}.Motion(kW, kH, up->motion.Texels<float>());
            const std::span<float> rgba = up->color.Texels<float>();
            for (u32 y = 0; y < kH; ++y) {
                for (u32 x = 0; x < kW; ++x) {
                    const float dot = x % 7 == 3 && y % 5 == 2   ? 0.3f
                                      : x % 7 == 0 && y % 5 == 4 ? -0.3f
                                                                 : 0.0f;
                    const float c4[4]{(0.5f + dot) * c.scale, (0.45f + dot * 0.5f) * c.scale,
                                      0.55f * c.scale, 1.0f};
                    std::copy_n(c4, 4, &rgba[(y * kW + x) * 4]);
                }
            }
        }
        ASSERT_EQ(plain.Run(plain.Dispatch(0)), 0);
        FfxVkPortableUpscaleDispatchInfo d = sharp.Dispatch(0);
        d.enableSharpening = 1;
        d.sharpness = 1.0f; // 2^-(2 - 2 x 1): full strength
        ASSERT_EQ(sharp.Run(d), 0);

        const std::vector<float> accumulated = plain.OutputRgb();
        const std::vector<float> out = sharp.OutputRgb();
        float closest = std::numeric_limits<float>::infinity();
        float sharpened = 0.0f;
        for (const bool toward_zero : {false, true}) {
            FsrReference::Picture in{kW, kH, std::vector<FsrReference::Rgb>(kW * kH)};
            for (std::size_t i = 0; i < in.pixels.size(); ++i) {
                in.pixels[i] = {Half(accumulated[i * 3], toward_zero),
                                Half(accumulated[i * 3 + 1], toward_zero),
                                Half(accumulated[i * 3 + 2], toward_zero)};
            }
            float worst = 0.0f;
            for (std::size_t i = 0; i < in.pixels.size(); ++i) {
                const FsrReference::Rgb e =
                    RcasScaled(in, static_cast<int>(i % kW), static_cast<int>(i / kW), 1.0f);
                const FsrReference::Rgb& p = in.pixels[i];
                worst =
                    std::max({worst, std::fabs(out[i * 3] - e.r), std::fabs(out[i * 3 + 1] - e.g),
                              std::fabs(out[i * 3 + 2] - e.b)});
                sharpened = std::max({sharpened, std::fabs(e.r - p.r), std::fabs(e.g - p.g)});
            }
            closest = std::min(closest, worst);
        }
        EXPECT_LE(closest, 1e-4f * c.scale) << c.what;
        EXPECT_GE(sharpened, 0.1f * c.scale) << c.what; // the dots give the filter work
    }
}

// Disocclusion: a near square held still over a far checkerboard (black and
// white render pixels, so that the history clamp lets the square's colour
// through) until its history has weight, then moved 8 render pixels right.
// The background it uncovers has the square's history: told the depth
// sense the scene has, the upscaler drops it there, and those pixels show
// what a context without history shows for the frame; told the other sense,
// the square's colour stays. In the frame after, the square still, the
// background there takes history again: the previous depths are the last
// frame's alone.
struct RevealCase {
    const char* what;
    u32 flags;
    float square_depth;
    float background_depth;
    bool dropped;
};

const RevealCase kRevealCases[] = {
    {"standard depth", 0, 0.98f, 0.99f, true},
    {"inverted depth", 0x08, 0.02f, 0.01f, true},
    {"inverted depth, infinite far plane, background on it", 0x18, 0.02f, 0.0f, true},
    {"standard depth, told inverted", 0x08, 0.98f, 0.99f, false},
    // The background a tenth farther than the square (view distances 4.98
    // and 5.52 between the planes 0.1 and 1000): still a surface apart.
    {"standard depth, the background a tenth farther", 0, 0.980f, 0.982f, true},
    {"inverted depth, the background a tenth farther", 0x08, 0.020f, 0.018f, true},
};

// A frame of the scene at 64x36: the square's 16x16 render pixels at left
// x, moved by step render pixels since the frame before.
void RenderReveal(Upscale& up, const RevealCase& c, u32 left, u32 step) {
    const std::span<float> rgba = up.color.Texels<float>();
    const std::span<float> rg = up.motion.Texels<float>();
    const std::span<float> depth = up.depth.Texels<float>();
    for (u32 y = 0; y < up.rh; ++y) {
        for (u32 x = 0; x < up.rw; ++x) {
            const u32 i = y * up.rw + x;
            const bool square = x >= left && x < left + 16 && y >= 10 && y < 26;
            const float checker = ((x + y) & 1) ? 1.0f : 0.0f;
            const float c4[4]{square ? 1.0f : checker, square ? 0.0f : checker,
                              square ? 1.0f : checker, 1.0f};
            std::copy_n(c4, 4, &rgba[i * 4]);
            rg[i * 2] = square ? -static_cast<float>(step) : 0.0f;
            rg[i * 2 + 1] = 0.0f;
            depth[i] = square ? c.square_depth : c.background_depth;
        }
    }
}

// Largest channel difference over the uncovered render pixels 16 to 22
// across (23 borders the square and takes its depth and motion), rows 10 to
// 25, at output size.
float UncoveredDifference(const Upscale& a, const Upscale& b) {
    const std::vector<float> x = a.OutputRgb();
    const std::vector<float> y = b.OutputRgb();
    float worst = 0.0f;
    for (u32 row = 20; row < 52; ++row) {
        for (u32 i = (row * 128 + 32) * 3; i < (row * 128 + 46) * 3; ++i) {
            worst = std::max(worst, std::fabs(x[i] - y[i]));
        }
    }
    return worst;
}

TEST_F(PortableUpscale, UncoveredBackgroundDropsTheHistoryOfTheSurfaceInFront) {
    constexpr u32 kMoveFrame = 8;
    for (const RevealCase& c : kRevealCases) {
        Upscale running{Gpu(), 64, 36, 128, 72, c.flags};
        Upscale fresh{Gpu(), 64, 36, 128, 72, c.flags};
        ASSERT_EQ(running.status, 0);
        ASSERT_EQ(fresh.status, 0);
        running.upload_depth = fresh.upload_depth = true;
        for (u32 frame = 0; frame < kMoveFrame; ++frame) {
            RenderReveal(running, c, 16, 0);
            ASSERT_EQ(running.Run(running.Dispatch(frame)), 0);
        }
        float moved = 0.0f;
        float after = 0.0f;
        for (const u32 frame : {kMoveFrame, kMoveFrame + 1}) {
            const u32 step = frame == kMoveFrame ? 8 : 0;
            RenderReveal(running, c, 24, step);
            RenderReveal(fresh, c, 24, step);
            FfxVkPortableUpscaleDispatchInfo history_free = fresh.Dispatch(frame);
            history_free.reset = 1;
            ASSERT_EQ(running.Run(running.Dispatch(frame)), 0);
            ASSERT_EQ(fresh.Run(history_free), 0);
            (frame == kMoveFrame ? moved : after) = UncoveredDifference(running, fresh);
        }
        std::printf("%s: the uncovered background differs from the history-free frame by %.4f, "
                    "a frame later by %.4f\n",
                    c.what, moved, after);
        if (c.dropped) {
            EXPECT_LE(moved, 1e-3f) << c.what;
        } else {
            EXPECT_GE(moved, 0.25f) << c.what;
        }
        EXPECT_GE(after, 0.05f) << c.what << ", a frame later";
    }
}

float WorstDifference(const Upscale& a, const Upscale& b) {
    const std::vector<float> x = a.OutputRgb();
    const std::vector<float> y = b.OutputRgb();
    float worst = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        worst = std::max(worst, std::fabs(x[i] - y[i]));
    }
    return worst;
}

// An output twice the render size takes a way of its own through the
// accumulate pass (the four pixels of a 2x2 block read one render pixel and
// share their history's texels). Frame by frame it gives the picture the
// general way gives: under motion of a fraction of a pixel, and where a
// square moves off the background.
TEST_F(PortableUpscale, TheHalfRenderWayGivesTheGeneralWaysPicture) {
    struct Restore {
        ~Restore() { Fsr3Upscaler::UseHalfRenderWayForTesting(true); }
    } restore;
    const auto run = [](Upscale& up, bool half, const FfxVkPortableUpscaleDispatchInfo& d) {
        Fsr3Upscaler::UseHalfRenderWayForTesting(half);
        return up.Run(d);
    };
    {
        Upscale half{Gpu(), 160, 90, 320, 180};
        Upscale general{Gpu(), 160, 90, 320, 180};
        ASSERT_EQ(half.status, 0);
        ASSERT_EQ(general.status, 0);
        const Scene scene{0.37f, 0.23f};
        scene.Motion(160, 90, half.motion.Texels<float>());
        scene.Motion(160, 90, general.motion.Texels<float>());
        for (u32 frame = 0; frame < 12; ++frame) {
            scene.Render(frame, 160, 90, half.color.Texels<float>());
            scene.Render(frame, 160, 90, general.color.Texels<float>());
            ASSERT_EQ(run(half, true, half.Dispatch(frame)), 0);
            ASSERT_EQ(run(general, false, general.Dispatch(frame)), 0);
            EXPECT_LE(WorstDifference(half, general), 1e-3f) << "moving scene, frame " << frame;
        }
    }
    for (const RevealCase& c : kRevealCases) {
        Upscale half{Gpu(), 64, 36, 128, 72, c.flags};
        Upscale general{Gpu(), 64, 36, 128, 72, c.flags};
        ASSERT_EQ(half.status, 0);
        ASSERT_EQ(general.status, 0);
        half.upload_depth = general.upload_depth = true;
        for (u32 frame = 0; frame < 10; ++frame) {
            const u32 step = frame < 8 ? 0 : 8;
            RenderReveal(half, c, frame < 8 ? 16 : 24, step);
            RenderReveal(general, c, frame < 8 ? 16 : 24, step);
            ASSERT_EQ(run(half, true, half.Dispatch(frame)), 0);
            ASSERT_EQ(run(general, false, general.Dispatch(frame)), 0);
            EXPECT_LE(WorstDifference(half, general), 1e-3f) << c.what << ", frame " << frame;
        }
    }
}

} // namespace
