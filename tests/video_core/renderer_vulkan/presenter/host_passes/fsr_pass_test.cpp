// The FSR 1 pass: its decisions and constants without a device, then EASU
// and RCAS on lavapipe against the float reference, with validation on.

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/half_float.h"
#include "tests/support/vulkan/image_barrier.h"
#include "tests/video_core/renderer_vulkan/presenter/host_passes/fsr_reference.h"
#include "tests/video_core/texture_cache/image_objects_fixture.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"

namespace {

using TestSupport::Transition;

using namespace Vulkan::HostPasses;
using FsrReference::Picture;
using FsrReference::Rgb;

// Checks the pass in two ways. The logic tests feed literal tables to the Fsr functions and
// compare exact bits. The device tests share a fixture through which a picture moves in a fixed
// order: MakeInput fills a staging buffer and queues its upload, Begin records the queued uploads,
// the pass records its work behind them, and Submit and Wait run it. Run wraps that path and reads
// the half-float output back as a Picture, which is then held against FsrReference. The fixture
// keeps inputs and staging buffers beyond the call that made them, because the device reads them
// only after submission.
TEST(FsrPassLogicTest, RunDecision) {
    struct Case {
        vk::Extent2D in, out;
        bool enable, use_rcas, runs;
    };
    // Equal sizes run only for sharpening, whatever enable says. A size change runs only with
    // enable set and both dimensions growing, so 960x1080 to 1920x1080 is refused although its
    // width doubles.
    const Case cases[] = {
        {{1920, 1080}, {1920, 1080}, false, true, true},   // sharpening only
        {{1920, 1080}, {1920, 1080}, true, false, false},  // equal sizes, no RCAS
        {{1920, 1080}, {1920, 1080}, false, false, false}, //
        {{960, 540}, {1920, 1080}, false, true, false},    // upscaling not allowed
        {{960, 540}, {1920, 1080}, true, false, true},     // EASU only
        {{960, 540}, {1920, 1080}, true, true, true},      // both
        {{960, 1080}, {1920, 1080}, true, true, false},    // wider, not taller
        {{1920, 540}, {1920, 1080}, true, true, false},    // taller, not wider
        {{1920, 1080}, {960, 540}, true, true, false},     // smaller
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fsr::ShouldRun(c.in, c.out, c.enable, c.use_rcas), c.runs)
            << c.in.width << "x" << c.in.height << " -> " << c.out.width << "x" << c.out.height
            << " enable=" << c.enable << " rcas=" << c.use_rcas;
    }
}

TEST(FsrPassLogicTest, EasuConstantsFor960x540To1920x1080) {
    // The words are float bit patterns. 0x3f000000 is 0.5, the ratio 960/1920 and 540/1080, and
    // 0xbe800000 is -0.25, which is 0.5 * 0.5 - 0.5, the shift between pixel centres. 0x3a888889
    // is 1/960 and 0x3af2b9d6 is 1/540, one input texel; the later words are multiples of these,
    // such as 0x3b72b9d6 for 2/540 and 0x3bf2b9d6 for 4/540.
    const FsrConstants expected{0x3f000000, 0x3f000000, 0xbe800000, 0xbe800000, // Const0
                                0x3a888889, 0x3af2b9d6, 0x3a888889, 0xbaf2b9d6, // Const1
                                0xba888889, 0x3b72b9d6, 0x3a888889, 0x3b72b9d6, // Const2
                                0x00000000, 0x3bf2b9d6, 0x00000000, 0x00000000, // Const3
                                0,          0,          0,          0};
    EXPECT_EQ(Fsr::EasuConstants({960, 540}, {1920, 1080}, false), expected);
    FsrConstants squared = expected;
    // The squaring flag is the integer 1 in word 16, the first word after the four constant
    // vectors. The whole array is compared, so asking for squaring must leave the other words as
    // they were.
    squared[16] = 1;
    EXPECT_EQ(Fsr::EasuConstants({960, 540}, {1920, 1080}, true), squared);
    // Twenty 32-bit words make 80 bytes; a change of the block's size stops the build here.
    static_assert(sizeof(FsrConstants) == 80);
}

TEST(FsrPassLogicTest, RcasConstantsByStrength) {
    struct Case {
        u32 strength;
        f32 attenuation;
        u32 sharpness_bits;
        u16 half;
    };
    // Attenuation falls from 2 at strength 0 to 0 at strength 100, as 2 - 2 * strength / 100, so
    // 75 gives 0.5. The sharpness word is 2^-attenuation as a float: 2^-0.5 is about 0.7071, or
    // 0x3f3504f3, and 0x39a8 as a half. Strength 120 is out of range and gives the result of 75,
    // not that of 100.
    const Case cases[] = {
        {75, 0.5f, 0x3f3504f3, 0x39a8},
        {100, 0.0f, 0x3f800000, 0x3c00},
        {0, 2.0f, 0x3e800000, 0x3400},
        {120, 0.5f, 0x3f3504f3, 0x39a8},
    };
    for (const Case& c : cases) {
        const f32 attenuation = Fsr::RcasAttenuation(c.strength);
        EXPECT_EQ(attenuation, c.attenuation) << c.strength;
        for (const bool square : {false, true}) {
            FsrConstants expected{};
            expected[0] = c.sharpness_bits;
            // The same half sits in both halves of the word, so 0x39a8 becomes 0x39a839a8.
            // Widening to u32 first keeps the shift unsigned.
            expected[1] = c.half | (u32{c.half} << 16);
            expected[16] = square ? 1 : 0;
            EXPECT_EQ(Fsr::RcasConstants(attenuation, square), expected) << c.strength;
        }
    }
}

TEST(FsrPassLogicTest, HalfConversionTruncates) {
    struct Case {
        f32 value;
        u16 half;
    };
    // Bits that do not fit are dropped. The largest finite half is 65504, so rounding would carry
    // 65535 to infinity while truncation keeps 0x7bff; 1e6 is beyond the range and does become
    // infinity, 0x7c00. At the small end 2^-14 is the first normal value, 0x0400, 2^-24 is the
    // last that survives, and 2^-25 becomes zero. Bits are compared, so the sign of -0.0 has to
    // survive as well.
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff},
        {65535.0f, 0x7bff}, // truncated, not rounded
        {1e6f, 0x7c00},
        {1e-8f, 0x0000},
        {6.103515625e-05f, 0x0400},
        {2.98023224e-08f, 0x0000},
        {5.96046448e-08f, 0x0001},       // smallest subnormal
        {1.0f + 1.0f / 2048.0f, 0x3c00}, // below half a step
        {std::bit_cast<f32>(0x7f800000u), 0x7c00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fsr::FloatToHalf(c.value), c.half) << c.value;
    }
}

TEST(FsrPassLogicTest, WorkgroupsRoundUp) {
    // One workgroup covers 16 by 16 pixels and a partial tile needs a whole group: 1921 / 16 is
    // just over 120 and gives 121, and 1080 / 16 is 67.5 and gives 68.
    EXPECT_EQ(Fsr::WorkgroupCount({1921, 1081}), (vk::Extent2D{121, 68}));
    EXPECT_EQ(Fsr::WorkgroupCount({1920, 1080}), (vk::Extent2D{120, 68}));
    EXPECT_EQ(Fsr::WorkgroupCount({1, 1}), (vk::Extent2D{1, 1}));
    EXPECT_EQ(Fsr::WorkgroupCount({16384, 16384}), (vk::Extent2D{1024, 1024}));
}

// 16-bit float unless the device lacks the arithmetic or its driver runs it
// slower than 32-bit.
TEST(FsrPassLogicTest, PrecisionByDevice) {
    using Fsr::Precision;
    struct Case {
        vk::DriverId driver;
        bool float16, int16;
        Precision precision;
        std::string_view reason_names;
    };
    // Half precision needs both the float and the integer feature. A missing feature is reported
    // before the driver is considered: llvmpipe without either gives "no 16-bit" as its reason,
    // not its own name.
    const Case cases[] = {
        {vk::DriverId::eMesaRadv, true, true, Precision::Half, "16-bit float arithmetic"},
        {vk::DriverId::eAmdProprietary, true, true, Precision::Half, "16-bit float arithmetic"},
        {vk::DriverId::eMesaLlvmpipe, true, true, Precision::Full, "llvmpipe"},
        {vk::DriverId::eMesaRadv, false, true, Precision::Full, "no 16-bit"},
        {vk::DriverId::eMesaRadv, true, false, Precision::Full, "no 16-bit"},
        {vk::DriverId::eMesaLlvmpipe, false, false, Precision::Full, "no 16-bit"},
    };
    for (const Case& c : cases) {
        const Fsr::PrecisionChoice choice = Fsr::ChoosePrecision(c.driver, c.float16, c.int16);
        EXPECT_EQ(choice.precision, c.precision)
            << vk::to_string(c.driver) << " " << c.float16 << c.int16;
        // Only a part of the reason is matched, so its wording can change around the named cause.
        EXPECT_NE(choice.reason.find(c.reason_names), std::string_view::npos) << choice.reason;
    }
    EXPECT_EQ(Fsr::PrecisionName(Precision::Half), "16-bit float");
    EXPECT_EQ(Fsr::PrecisionName(Precision::Full), "32-bit float");
}

// Pictures made here: gradients, hard edges and noise.
Picture Gradient(int w, int h) {
    // Red rises from 0 to 1 across and green from 0 to 1 downwards, stored row by row. The divisor
    // is held at 1 or more so that a picture one pixel wide or high does not divide by zero.
    Picture p{w, h, {}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            p.pixels.push_back({static_cast<float>(x) / std::max(w - 1, 1),
                                static_cast<float>(y) / std::max(h - 1, 1), 0.25f});
        }
    }
    return p;
}

Picture Edges(int w, int h) {
    Picture p{w, h, {}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Blocks 5 wide and 7 high alternate like a chessboard, crossed by a one-pixel
            // diagonal. Pixel (5,0) is dark since 1 + 0 is odd, (5,7) is bright since 1 + 1 is
            // even, and (5,5) is bright only because it lies on the diagonal.
            const bool on = ((x / 5) + (y / 7)) % 2 == 0 || x == y;
            p.pixels.push_back(on ? Rgb{1, 0.9f, 0.8f} : Rgb{0.05f, 0.1f, 0.0f});
        }
    }
    return p;
}

Picture Noise(int w, int h) {
    // The fixed seed gives the same picture on each call, which lets a test make it again or
    // compare separate passes on it. The braces below draw red, green and blue in that order.
    std::mt19937 rng{1234};
    std::uniform_int_distribution<int> byte{0, 255};
    Picture p{w, h, {}};
    for (int i = 0; i < w * h; ++i) {
        p.pixels.push_back({byte(rng) / 255.0f, byte(rng) / 255.0f, byte(rng) / 255.0f});
    }
    return p;
}

Picture Constant(int w, int h) {
    return {w, h, std::vector<Rgb>(static_cast<std::size_t>(w) * h, Rgb{0.4f, 0.6f, 0.2f})};
}

// Pictures go up as RGBA8 UNORM; the reference sees the same 8-bit values.
Picture Quantised(Picture p) {
    for (Rgb& c : p.pixels) {
        // Without this the reference would start from values the device never sees, up to half an
        // 8-bit step away. The gradient's blue of 0.25 is 63.75 steps, so it becomes 64/255, about
        // 0.251.
        c = {std::round(c.r * 255) / 255, std::round(c.g * 255) / 255, std::round(c.b * 255) / 255};
    }
    return p;
}

using TestSupport::HalfToFloat;

// Clamps before scaling, so values outside 0 to 1 count as the nearest end, then rounds to
// nearest: 0.5 is 127.5 steps and gives 128. Uploads and 8-bit comparisons both go through here
// and so round alike.
int To8(float v) {
    return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

class FsrPassGpuTest : public VideoCore::Testing::ImageObjectsTest {
protected:
    void SetUp() override {
        ImageObjectsTest::SetUp();
        device = Shared().GetDevice();
        pool = device.createCommandPoolUnique({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                               Shared().GetGraphicsQueueFamilyIndex()});
    }
    void TearDown() override {
        // Work a test has submitted may still use the images and the pool, so the device has to be
        // idle before they are destroyed. Both go before the base class tears down what it set up.
        device.waitIdle();
        inputs.clear();
        pool.reset();
        ImageObjectsTest::TearDown();
    }

    // The view is declared after the image, so it is destroyed first, before the image it refers
    // to.
    struct Input {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
        vk::Extent2D size;
    };

    // An RGBA8 picture in shader-read-only layout, filled by the next Run.
    Input& MakeInput(const Picture& picture) {
        Input& in = inputs.emplace_back();
        in.size = vk::Extent2D{static_cast<u32>(picture.width), static_cast<u32>(picture.height)};
        in.image = VideoCore::UniqueImage{device, Shared().GetAllocator()};
        vk::ImageCreateInfo ci{};
        ci.imageType = vk::ImageType::e2D;
        ci.format = vk::Format::eR8G8B8A8Unorm;
        ci.extent = vk::Extent3D{in.size.width, in.size.height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = vk::SampleCountFlagBits::e1;
        ci.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
        in.image.Create(ci);
        in.view = device.createImageViewUnique(
            {{}, in.image.Handle(), vk::ImageViewType::e2D, ci.format, {}, kColor});
        // Four bytes per pixel, tightly packed. The buffer is kept in the fixture's list and not
        // in a local, because the copy out of it runs only after a later Submit.
        auto& staging = buffers.emplace_back(Shared(), picture.pixels.size() * 4);
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
            const Rgb& c = picture.pixels[i];
            const u8 px[4] = {static_cast<u8>(To8(c.r)), static_cast<u8>(To8(c.g)),
                              static_cast<u8>(To8(c.b)), 255};
            std::memcpy(staging.mapped + i * 4, px, 4);
        }
        // Nothing is recorded yet. The image has no contents until the next Begin, so an input
        // made after Begin is not ready for that command buffer.
        pending_uploads.push_back({*staging.buffer, in.image.Handle(), in.size});
        return in;
    }

    vk::UniqueCommandBuffer Begin() {
        auto cmds =
            device.allocateCommandBuffersUnique({*pool, vk::CommandBufferLevel::ePrimary, 1});
        vk::UniqueCommandBuffer cmd = std::move(cmds[0]);
        cmd->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // Uploads come first in the command buffer, so what the caller records afterwards can
        // sample the filled images. The old layout may be undefined because each copy overwrites
        // the whole image.
        for (const Upload& up : pending_uploads) {
            Transition(*cmd, up.image, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eTransferDstOptimal);
            // Zero for row length and image height means rows without padding, which is how
            // MakeInput wrote them.
            const vk::BufferImageCopy region{0,  0,
                                             0,  {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             {}, {up.size.width, up.size.height, 1}};
            cmd->copyBufferToImage(up.buffer, up.image, vk::ImageLayout::eTransferDstOptimal,
                                   region);
            Transition(*cmd, up.image, vk::ImageLayout::eTransferDstOptimal,
                       vk::ImageLayout::eShaderReadOnlyOptimal);
        }
        // Each upload is recorded once; left in the list, it would be copied again by the next
        // Begin.
        pending_uploads.clear();
        return cmd;
    }

    // The command buffer stays with the caller, who must keep it and the returned fence alive
    // until the fence has signalled.
    vk::UniqueFence Submit(vk::UniqueCommandBuffer& cmd) {
        cmd->end();
        vk::UniqueFence fence = device.createFenceUnique({});
        const vk::CommandBuffer raw = *cmd;
        Shared().GetGraphicsQueue().submit(vk::SubmitInfo{0, nullptr, nullptr, 1, &raw}, *fence);
        return fence;
    }

    void Wait(vk::Fence fence) {
        // The limit is 60 seconds in nanoseconds, so a hung device fails the test instead of
        // blocking it for good. ASSERT needs a function returning void, which is why the helper
        // returns nothing.
        ASSERT_EQ(device.waitForFences(fence, VK_TRUE, 60'000'000'000ull), vk::Result::eSuccess);
    }

    // Render hands back only a view, but barriers and copies need the image, so the sets are
    // searched for the one owning that view. No match marks the test failed and gives a null
    // image.
    vk::Image OutputImageOf(const FsrPass& pass, vk::ImageView view) {
        for (u32 i = 0; i < pass.NumImages(); ++i) {
            if (*pass.ImageSet(i).output_image_view == view) {
                return pass.ImageSet(i).output_image.Handle();
            }
        }
        ADD_FAILURE() << "the returned view is no output of the pass";
        return {};
    }

    // One frame through the pass and back as floats (RGB).
    Picture Run(FsrPass& pass, const Picture& picture, vk::Extent2D out_size,
                FsrPass::Settings settings, bool hdr = false) {
        // The settings and sizes must be ones the pass runs for: a refused frame returns the input
        // view and fails the checks below.
        Input& in = MakeInput(picture);
        auto cmd = Begin();
        const vk::ImageView result = pass.Render(*cmd, *in.view, in.size, out_size, settings, hdr);
        EXPECT_NE(result, *in.view);
        // EASU is expected even when only sharpening is asked for at equal sizes, which is why the
        // references for that case also go through Easu before Rcas.
        EXPECT_TRUE(pass.LastRender().easu);
        EXPECT_EQ(pass.LastRender().rcas, settings.use_rcas);
        EXPECT_EQ(pass.LastRender().output, out_size);
        const vk::Image out_image = OutputImageOf(pass, result);
        // Eight bytes per pixel: four half-float channels.
        const std::size_t bytes = std::size_t{out_size.width} * out_size.height * 8;
        auto& target = buffers.emplace_back(Shared(), bytes);
        // Render leaves its output ready for sampling, so it has to be moved to a transfer layout
        // for the copy and back again afterwards, since the image belongs to the pass and a later
        // Run may use it.
        Transition(*cmd, out_image, vk::ImageLayout::eShaderReadOnlyOptimal,
                   vk::ImageLayout::eTransferSrcOptimal);
        cmd->copyImageToBuffer(out_image, vk::ImageLayout::eTransferSrcOptimal, *target.buffer,
                               vk::BufferImageCopy{0,
                                                   0,
                                                   0,
                                                   {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                   {},
                                                   {out_size.width, out_size.height, 1}});
        Transition(*cmd, out_image, vk::ImageLayout::eTransferSrcOptimal,
                   vk::ImageLayout::eShaderReadOnlyOptimal);
        auto fence = Submit(cmd);
        Wait(*fence);
        Picture out{static_cast<int>(out_size.width), static_cast<int>(out_size.height), {}};
        // The mapped memory is read only now, after the fence, when the copy has finished. Alpha
        // must be exactly 1.0, which is 0x3c00 as a half.
        for (std::size_t i = 0; i < bytes / 8; ++i) {
            u16 h[4];
            std::memcpy(h, target.mapped + i * 8, 8);
            EXPECT_EQ(h[3], 0x3c00) << "alpha at " << i;
            out.pixels.push_back({HalfToFloat(h[0]), HalfToFloat(h[1]), HalfToFloat(h[2])});
        }
        return out;
    }

    static constexpr vk::ImageSubresourceRange kColor{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    // Plain handles without ownership; the buffer is held by the staging list and the image by
    // inputs, and both must outlive the recorded copy.
    struct Upload {
        vk::Buffer buffer;
        vk::Image image;
        vk::Extent2D size;
    };
    vk::Device device;
    vk::UniqueCommandPool pool;
    // A deque, because MakeInput returns a reference that must stay valid while further inputs are
    // added at the end.
    std::deque<Input> inputs;
    std::vector<Upload> pending_uploads;
};

// Largest 8-bit difference over all channels.
int MaxDifference(const Picture& a, const Picture& b) {
    // EXPECT lets the test go on after a mismatch, so the loop stops at the shorter picture to
    // stay in range.
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        worst = std::max({worst, std::abs(To8(a.pixels[i].r) - To8(b.pixels[i].r)),
                          std::abs(To8(a.pixels[i].g) - To8(b.pixels[i].g)),
                          std::abs(To8(a.pixels[i].b) - To8(b.pixels[i].b))});
    }
    return worst;
}

Picture Squared(Picture p) {
    for (Rgb& c : p.pixels) {
        c = {c.r * c.r, c.g * c.g, c.b * c.b};
    }
    return p;
}

struct PictureCase {
    const char* name;
    Picture (*make)(int, int);
};
const PictureCase kPictures[] = {
    {"gradient", Gradient}, {"edges", Edges}, {"noise", Noise}, {"constant", Constant}};

TEST_F(FsrPassGpuTest, EasuMatchesReference) {
    FsrPass pass;
    // Two image sets for four pictures, so each set is used again after its first frame. Going
    // from 40x24 to 67x45 scales by 1.675 and 1.875, so output pixels fall at varying places
    // between the input pixels.
    pass.Create(device, Shared().GetAllocator(), 2, Fsr::Precision::Half);
    for (const PictureCase& pc : kPictures) {
        const Picture in = Quantised(pc.make(40, 24));
        const Picture out = Run(pass, in, {67, 45}, {.enable = true, .use_rcas = false});
        EXPECT_LE(MaxDifference(out, FsrReference::Easu(in, 67, 45)), 3) << pc.name;
    }
}

TEST_F(FsrPassGpuTest, SharpeningMatchesReference) {
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), 2, Fsr::Precision::Half);
    for (const PictureCase& pc : kPictures) {
        for (const u32 strength : {75u, 100u, 0u}) {
            const f32 attenuation = Fsr::RcasAttenuation(strength);
            const Picture in = Quantised(pc.make(37, 29));
            const Picture out =
                Run(pass, in, {37, 29},
                    {.enable = false, .use_rcas = true, .rcas_attenuation = attenuation});
            // The reference takes the sharpness itself and not the attenuation: strength 75 gives
            // 2^-0.5, about 0.707, and strength 0 gives 2^-2, or 0.25.
            const Picture expected =
                FsrReference::Rcas(FsrReference::Easu(in, 37, 29), std::exp2(-attenuation));
            EXPECT_LE(MaxDifference(out, expected), 3) << pc.name << " strength " << strength;
        }
    }
}

TEST_F(FsrPassGpuTest, UpscaleThenSharpenMatchesReference) {
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Half);
    const Picture in = Quantised(Edges(32, 18));
    // The attenuation is left at its default, which has to be 0.5 for the reference's 2^-0.5 to
    // match.
    const Picture out = Run(pass, in, {64, 36}, {.enable = true, .use_rcas = true});
    EXPECT_LE(
        MaxDifference(out, FsrReference::Rcas(FsrReference::Easu(in, 64, 36), std::exp2(-0.5f))),
        3);
}

// Largest difference over all channels, in float.
float MaxFloatDifference(const Picture& a, const Picture& b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        // No clamping and no rounding to 8 bits, so this also sees differences that MaxDifference
        // hides; 0 means that all values are equal.
        worst = std::max({worst, std::abs(a.pixels[i].r - b.pixels[i].r),
                          std::abs(a.pixels[i].g - b.pixels[i].g),
                          std::abs(a.pixels[i].b - b.pixels[i].b)});
    }
    return worst;
}

// Channel values of the 32-bit picture further than 1/255 from the 16-bit
// one; each must be one where the 16-bit build is the one that left the
// float reference (its rounding steers EASU's edge direction differently at
// a few pixels).
struct PrecisionGap {
    int over = 0;
    int total = 0;
    int full_further = 0;
};

PrecisionGap Gap(const Picture& full, const Picture& half, const Picture& reference) {
    PrecisionGap gap;
    for (std::size_t i = 0; i < full.pixels.size(); ++i) {
        const Rgb f = full.pixels[i], h = half.pixels[i], r = reference.pixels[i];
        // Pointers to members let one loop body treat the three channels, so total ends at three
        // times the pixel count.
        for (const auto channel : {&Rgb::r, &Rgb::g, &Rgb::b}) {
            ++gap.total;
            if (std::abs(f.*channel - h.*channel) <= 1.0f / 255.0f) {
                continue;
            }
            ++gap.over;
            // A tie counts against the 32-bit picture: it has to be strictly nearer to the
            // reference wherever the two builds part.
            if (std::abs(f.*channel - r.*channel) >= std::abs(h.*channel - r.*channel)) {
                ++gap.full_further;
            }
        }
    }
    return gap;
}

// The 32-bit float build, which devices with slow 16-bit arithmetic run, for
// every made picture and each way the pass runs: within 1/255 of the float
// reference everywhere, and of the 16-bit build's picture at all but under
// 1% of the values, where the 16-bit build is the one further off.
TEST_F(FsrPassGpuTest, FullPrecisionMatchesHalfWithinOneStep) {
    // One image set per pass is enough, because Run waits for its frame before the next one
    // starts.
    FsrPass half;
    half.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Half);
    FsrPass full;
    full.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Full);
    struct Way {
        const char* name;
        vk::Extent2D in, out;
        FsrPass::Settings settings;
        bool hdr;
    };
    const Way ways[] = {
        {"upscale", {40, 24}, {67, 45}, {.enable = true, .use_rcas = false}, false},
        {"sharpen at full strength",
         {37, 29},
         {37, 29},
         {.enable = false, .use_rcas = true, .rcas_attenuation = 0.0f},
         false},
        {"upscale and sharpen", {32, 18}, {64, 36}, {.enable = true, .use_rcas = true}, false},
        {"hdr", {24, 16}, {48, 32}, {.enable = true, .use_rcas = true}, true},
    };
    for (const PictureCase& pc : kPictures) {
        for (const Way& way : ways) {
            const int w = static_cast<int>(way.out.width);
            const int h = static_cast<int>(way.out.height);
            const Picture in =
                Quantised(pc.make(static_cast<int>(way.in.width), static_cast<int>(way.in.height)));
            Picture expected = FsrReference::Easu(in, w, h);
            if (way.settings.use_rcas) {
                expected = FsrReference::Rcas(expected, std::exp2(-way.settings.rcas_attenuation));
            }
            if (way.hdr) {
                // The reference is squared after sharpening, as the last step; squaring before
                // Rcas would sharpen different values.
                expected = Squared(expected);
            }
            const Picture from_half = Run(half, in, way.out, way.settings, way.hdr);
            const Picture from_full = Run(full, in, way.out, way.settings, way.hdr);
            const PrecisionGap gap = Gap(from_full, from_half, expected);
            const std::string where = std::string{pc.name} + ", " + way.name;
            EXPECT_LE(MaxFloatDifference(from_full, expected), 1.0f / 255.0f) << where;
            // Integer form of "under 1%": a 67x45 picture has 9045 channel values, so at most 90
            // of them may be over.
            EXPECT_LT(gap.over * 100, gap.total) << where << ": " << gap.over << " values";
            EXPECT_EQ(gap.full_further, 0) << where;
        }
    }
}

// The pass built for a device runs in the precision chosen for it: its
// picture is, bit for bit, that of the pass built in that precision, on a
// picture where the two precisions differ.
TEST_F(FsrPassGpuTest, BuiltForADeviceRunsInTheChosenPrecision) {
    const Picture in = Quantised(Noise(40, 24));
    const vk::Extent2D out{67, 45};
    const FsrPass::Settings settings{.enable = true, .use_rcas = true};
    FsrPass half;
    half.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Half);
    FsrPass full;
    full.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Full);
    const Picture from_half = Run(half, in, out, settings);
    const Picture from_full = Run(full, in, out, settings);
    // If both precisions gave the same picture, the comparisons below would pass whichever one a
    // pass was built with.
    ASSERT_GT(MaxFloatDifference(from_half, from_full), 0.0f) << "the precisions look alike";
    struct Case {
        const char* device;
        vk::DriverId driver;
        bool float16, int16;
        Fsr::Precision runs;
    };
    const Case cases[] = {
        {"16-bit float not known to be slower", vk::DriverId::eMesaRadv, true, true,
         Fsr::Precision::Half},
        {"16-bit float slower (llvmpipe)", vk::DriverId::eMesaLlvmpipe, true, true,
         Fsr::Precision::Full},
        {"no 16-bit float", vk::DriverId::eMesaRadv, false, true, Fsr::Precision::Full},
        {"no 16-bit integers", vk::DriverId::eMesaRadv, true, false, Fsr::Precision::Full},
    };
    for (const Case& c : cases) {
        FsrPass pass;
        // The driver and feature flags are plain arguments here, so each choice can be exercised
        // on the one device the tests run on.
        const Fsr::PrecisionChoice choice =
            pass.CreateForDevice(device, Shared().GetAllocator(), 1, c.driver, c.float16, c.int16);
        EXPECT_EQ(choice.precision, c.runs) << c.device;
        EXPECT_EQ(pass.BuiltPrecision(), c.runs) << c.device;
        const Picture& expected = c.runs == Fsr::Precision::Half ? from_half : from_full;
        EXPECT_EQ(MaxFloatDifference(Run(pass, in, out, settings), expected), 0.0f) << c.device;
    }
}

TEST_F(FsrPassGpuTest, ConstantPictureStaysConstant) {
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Half);
    const Picture in = Quantised(Constant(21, 13));
    // At equal sizes and when upscaling, filtering equal neighbours must give their colour back.
    // The tolerance of 0.001 leaves room for half-float storage, whose steps between 0.5 and 1 are
    // about 0.0005.
    for (const bool upscale : {false, true}) {
        const vk::Extent2D size = upscale ? vk::Extent2D{50, 31} : vk::Extent2D{21, 13};
        const Picture out = Run(pass, in, size, {.enable = upscale, .use_rcas = true});
        for (const Rgb& c : out.pixels) {
            ASSERT_NEAR(c.r, in.pixels[0].r, 1e-3f);
            ASSERT_NEAR(c.g, in.pixels[0].g, 1e-3f);
            ASSERT_NEAR(c.b, in.pixels[0].b, 1e-3f);
        }
    }
}

TEST_F(FsrPassGpuTest, EasuStaysInsideItsNeighbourhood) {
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), 1, Fsr::Precision::Half);
    for (const PictureCase& pc : kPictures) {
        const Picture in = Quantised(pc.make(30, 20));
        const Picture out = Run(pass, in, {60, 40}, {.enable = true, .use_rcas = false});
        for (int y = 0; y < out.height; ++y) {
            for (int x = 0; x < out.width; ++x) {
                // Maps the output pixel's centre to the input and takes the pixel up and to the
                // left of it. Column 0 lands at -0.25, which floor makes -1 where a bare cast
                // would give 0; column 59 lands at 29.25, so its right neighbour is 30. The
                // lookups therefore reach one pixel beyond each edge and rely on At to answer
                // there.
                const int fx = static_cast<int>(std::floor((x + 0.5f) * 0.5f - 0.5f));
                const int fy = static_cast<int>(std::floor((y + 0.5f) * 0.5f - 0.5f));
                const Rgb quad[4] = {in.At(fx, fy), in.At(fx + 1, fy), in.At(fx, fy + 1),
                                     in.At(fx + 1, fy + 1)};
                // Bounds are taken per channel over the four nearest input pixels. The filter may
                // not overshoot them, which would show as ringing beside hard edges.
                const Rgb lo = FsrReference::Min(FsrReference::Min(quad[0], quad[1]),
                                                 FsrReference::Min(quad[2], quad[3]));
                const Rgb hi = FsrReference::Max(FsrReference::Max(quad[0], quad[1]),
                                                 FsrReference::Max(quad[2], quad[3]));
                const Rgb c = out.pixels[static_cast<std::size_t>(y) * out.width + x];
                constexpr float kHalfStep = 1.0f / 1024.0f; // fp16 storage
                ASSERT_GE(c.r, lo.r - kHalfStep) << pc.name << " " << x << "," << y;
                ASSERT_LE(c.r, hi.r + kHalfStep) << pc.name << " " << x << "," << y;
                ASSERT_GE(c.g, lo.g - kHalfStep) << pc.name << " " << x << "," << y;
                ASSERT_LE(c.g, hi.g + kHalfStep) << pc.name << " " << x << "," << y;
                ASSERT_GE(c.b, lo.b - kHalfStep) << pc.name << " " << x << "," << y;
                ASSERT_LE(c.b, hi.b + kHalfStep) << pc.name << " " << x << "," << y;
            }
        }
    }
}

TEST_F(FsrPassGpuTest, HdrSquaresInTheLastPassOnly) {
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), 2, Fsr::Precision::Half);
    const Picture in = Quantised(Gradient(24, 16));
    const Picture easu = FsrReference::Easu(in, 48, 32);
    const Picture easu_only =
        Run(pass, in, {48, 32}, {.enable = true, .use_rcas = false}, /*hdr=*/true);
    EXPECT_LE(MaxDifference(easu_only, Squared(easu)), 3);
    const Picture both = Run(pass, in, {48, 32}, {.enable = true, .use_rcas = true}, true);
    // Only the final stage may square. If EASU squared its result ahead of a squaring RCAS, 0.5
    // would end near 0.0625 instead of 0.25.
    EXPECT_LE(MaxDifference(both, Squared(FsrReference::Rcas(easu, std::exp2(-0.5f)))), 3);
}

TEST_F(FsrPassGpuTest, NotRunningReturnsInputAndRecordsNothing) {
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), 2, Fsr::Precision::Half);
    Input& in = MakeInput(Gradient(16, 16));
    auto cmd = Begin();
    // One refusal of each kind: equal sizes without sharpening, upscaling not enabled, and only
    // the width growing.
    const struct {
        vk::Extent2D out;
        FsrPass::Settings settings;
    } cases[] = {
        {{16, 16}, {.enable = true, .use_rcas = false}},
        {{32, 32}, {.enable = false, .use_rcas = true}},
        {{32, 16}, {.enable = true, .use_rcas = true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pass.Render(*cmd, *in.view, in.size, c.out, c.settings, false), *in.view);
        EXPECT_FALSE(pass.LastRender().easu);
        EXPECT_FALSE(pass.LastRender().rcas);
    }
    // Generation 0 and an empty view show that a refused frame creates no images; a set gets them
    // only when a frame really runs.
    for (u32 i = 0; i < pass.NumImages(); ++i) {
        EXPECT_EQ(pass.ImageSet(i).generation, 0u);
        EXPECT_FALSE(pass.ImageSet(i).output_image_view);
    }
    auto fence = Submit(cmd);
    Wait(*fence);
}

// Sizes from 1x1 up, odd sizes with partial tiles, and output-size changes
// while the other sets' frames are still in flight: every set gets images
// once per size, on its next use.
TEST_F(FsrPassGpuTest, SizesAndRecreationWithFramesInFlight) {
    constexpr u32 kSets = 3;
    FsrPass pass;
    pass.Create(device, Shared().GetAllocator(), kSets, Fsr::Precision::Half);
    const Picture small = Quantised(Noise(1, 1));
    const Picture odd = Quantised(Noise(961, 541));
    struct Frame {
        const Picture* in;
        vk::Extent2D out;
        bool enable;
    };
    // 1921 is 120 * 16 + 1 and 1081 is 67 * 16 + 9, so the last column and row of tiles are
    // partial. Four frames at each of the first two sizes bring one set round again at an
    // unchanged size.
    const Frame frames[] = {
        {&small, {1, 1}, false},    {&small, {1, 1}, false},    {&small, {1, 1}, false},
        {&small, {1, 1}, false},    {&odd, {1921, 1081}, true}, {&odd, {1921, 1081}, true},
        {&odd, {1921, 1081}, true}, {&odd, {1921, 1081}, true}, {&small, {3, 2}, true},
    };
    // Fences and command buffers are queued in step and leave together, so a command buffer is
    // freed only once its own fence has signalled.
    std::deque<vk::UniqueFence> in_flight;
    std::deque<vk::UniqueCommandBuffer> cmds;
    std::vector<std::array<u32, kSets>> generations;
    for (const Frame& f : frames) {
        // A set is reused only after the frame that last used it finished,
        // as the presenter's frame fences ensure.
        if (in_flight.size() == kSets) {
            Wait(*in_flight.front());
            in_flight.pop_front();
            cmds.pop_front();
        }
        Input& in = MakeInput(*f.in);
        auto cmd = Begin();
        EXPECT_NE(pass.Render(*cmd, *in.view, in.size, f.out,
                              {.enable = f.enable, .use_rcas = true}, false),
                  *in.view);
        in_flight.push_back(Submit(cmd));
        cmds.push_back(std::move(cmd));
        auto& g = generations.emplace_back();
        for (u32 i = 0; i < kSets; ++i) {
            g[i] = pass.ImageSet(i).generation;
        }
    }
    // The command buffers, fences and pass are locals, destroyed before TearDown waits for the
    // device, so the frames still running must finish here.
    for (auto& fence : in_flight) {
        Wait(*fence);
    }
    // Sets in turn: 0 1 2 0 | 1 2 0 1 | 2.
    const std::vector<std::array<u32, kSets>> expected{
        {1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 1, 1}, {1, 2, 1},
        {1, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 3},
    };
    EXPECT_EQ(generations, expected);
}

} // namespace
