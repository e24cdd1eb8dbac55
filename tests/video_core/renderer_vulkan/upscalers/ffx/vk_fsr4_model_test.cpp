// The INT8 FSR 4 model: grids, scratch tiers, asset names and the constant
// blocks (pure), and one model dispatch over the provider on lavapipe whose
// output, scratch and constants are compared with a plain C++ evaluation of
// the same job graph over the synthetic passes.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#define FSR4_TESTING_PROVIDER
#include "fsr4_synthetic.h"
#include "tests/support/half_float.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/upscalers/ffx/ffx_fsr4_v07.h"

namespace {

using namespace Fsr4Testing;

// The first case is one pixel past 1920, so the width rounds up to the next multiple of 8, 1928,
// while 1080 is already a multiple and stays. The grids then follow by division rounding up: 1928
// / 16 = 120.5 gives 121 and 1080 / 16 = 67.5 gives 68 for kind 0. For kind 1, 1928 / 128 gives 16
// columns and 1080 / 2 gives 540 rows.
TEST(Fsr4Schedules, Dot4GridsAndScratchTiers) {
    Ffx::FfxFsr4Dot4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1921, 1080, &s));
    EXPECT_EQ(s.width8, 1928u);
    EXPECT_EQ(s.height8, 1080u);
    // kind: grid x, grid y for 1928 x 1080
    const std::uint32_t expected[15][2] = {{121, 68}, {16, 540}, {16, 540}, {8, 270},  {8, 270},
                                           {8, 270},  {4, 135},  {4, 135},  {4, 135},  {31, 17},
                                           {8, 270},  {8, 270},  {16, 540}, {121, 68}, {121, 68}};
    for (std::uint32_t k = 0; k < 15; ++k) {
        EXPECT_EQ(s.grid_x[k], expected[k][0]) << "kind " << k;
        EXPECT_EQ(s.grid_y[k], expected[k][1]) << "kind " << k;
    }
    struct Size {
        std::uint32_t w, h;
        bool ok;
        std::uint64_t scratch;
    };
    // Scratch size goes by tier and not by the exact extent: 1x1 costs as much as 1920x1080. One
    // pixel too many in either direction moves to the next tier, and past 7680 x 4320, or with a
    // zero side, the build fails and the size is 0. The pairs on both sides of each limit pin the
    // comparison as inclusive.
    const Size sizes[] = {{1921, 1080, true, 83'232'256},
                          {1920, 1080, true, 20'880'256},
                          {1, 1, true, 20'880'256},
                          {3840, 2160, true, 83'232'256},
                          {3841, 2160, true, 332'352'256},
                          {7680, 4320, true, 332'352'256},
                          {7681, 1080, false, 0},
                          {1920, 4321, false, 0},
                          {0, 1080, false, 0},
                          {1920, 0, false, 0}};
    for (const Size& z : sizes) {
        EXPECT_EQ(ffxFsr4BuildDot4Schedule(z.w, z.h, &s), z.ok) << z.w << "x" << z.h;
        EXPECT_EQ(ffxFsr4GetDot4ScratchSize(z.w, z.h), z.scratch) << z.w << "x" << z.h;
    }
    // The extent here is valid, so the null output pointer alone must cause the refusal.
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(64, 64, nullptr));
}

TEST(Fsr4Schedules, AutoExposure) {
    struct Case {
        std::uint32_t w, h;
        bool ok;
        Ffx::FfxFsr4SpdSchedule expected;
    };
    // The grid is the extent divided by 64, rounded up, and the mip count is the whole part of
    // log2 of the longer side. So 1920x1080 gives 30 x 17 = 510 groups and 10 mips. For 8192 the
    // log is 13, yet 12 is expected, which pins the upper limit. The last row would need 2^26
    // groups a side, a product that does not fit in 32 bits.
    const Case cases[] = {
        {1, 1, true, {1, 1, 1, 0}},
        {2, 1, true, {1, 1, 1, 1}},
        {32, 18, true, {1, 1, 1, 5}},
        {1920, 1080, true, {30, 17, 510, 10}},
        {8192, 100, true, {128, 2, 256, 12}},
        {0, 5, false, {}},
        {5, 0, false, {}},
        {0xffffffffu, 0xffffffffu, false, {}},
    };
    for (const Case& c : cases) {
        Ffx::FfxFsr4SpdSchedule s{};
        ASSERT_EQ(ffxFsr4BuildSpdSchedule(c.w, c.h, &s), c.ok) << c.w << "x" << c.h;
        // The fields are compared for accepted extents alone; for a refused one the return value
        // is the whole expectation.
        if (c.ok) {
            EXPECT_EQ(s.grid_x, c.expected.grid_x);
            EXPECT_EQ(s.grid_y, c.expected.grid_y);
            EXPECT_EQ(s.work_groups, c.expected.work_groups);
            EXPECT_EQ(s.mip_count, c.expected.mip_count) << c.w << "x" << c.h;
        }
    }
}

TEST(Fsr4Constants, TruncatingHalfConversion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        std::uint16_t half;
    };
    // The rows walk the edges of the half format. Truncation keeps 65535 at the largest finite
    // half, 0x7bff, and 65536 is the first value to become infinity. At the low end 2^-14 is the
    // smallest normal half, 2^-15 is already subnormal, 2^-24 is the last value with a bit left
    // and 2^-25 drops to zero. Negative zero must keep its sign bit.
    const Case cases[] = {
        {1.0f, 0x3c00},
        {0.5f, 0x3800},
        {0.25f, 0x3400},
        {1.00146484375f, 0x3c01}, // 1 + 1.5 ulp: truncated, not rounded
        {65504.0f, 0x7bff},
        {65535.0f, 0x7bff},
        {65536.0f, 0x7c00},
        {inf, 0x7c00},
        {-inf, 0xfc00},
        {std::ldexp(1.0f, -14), 0x0400},
        {std::ldexp(1.0f, -15), 0x0200},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},
        {-std::ldexp(1.0f, -14), 0x8400},
        {-0.0f, 0x8000},
        {1e-45f, 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ffx::ffxFsr4HalfFromFloatTruncating(c.value), c.half) << c.value;
    }
    // NaN has no single encoding, so it stays out of the table. The test asks for an exponent of
    // all ones and a mantissa that is not zero, because a zero mantissa would turn the NaN into
    // infinity.
    const std::uint16_t h = Ffx::ffxFsr4HalfFromFloatTruncating(nan);
    EXPECT_EQ(h & 0x7c00, 0x7c00);
    EXPECT_NE(h & 0x03ff, 0);

    struct Sharp {
        float sharpness;
        float attenuation;
        std::uint32_t halves;
    };
    // The rows fit attenuation = 2^(2s - 2) with the sharpness s first clamped to 0..1: 0.5 gives
    // 2^-1 = 0.5, while 2.0 behaves as 1 and -1.0 as 0. The last column is the same half written
    // in both 16-bit lanes, so 0.5 (0x3800) becomes 0x38003800. These powers of two are exact, so
    // plain equality works below.
    const Sharp sharp[] = {{1.0f, 1.0f, 0x3c003c00},
                           {0.0f, 0.25f, 0x34003400},
                           {0.5f, 0.5f, 0x38003800},
                           {2.0f, 1.0f, 0x3c003c00},
                           {-1.0f, 0.25f, 0x34003400}};
    for (const Sharp& s : sharp) {
        const auto block = Ffx::ffxFsr4BuildSharpenConstants(s.sharpness, 3.0f);
        EXPECT_EQ(block.attenuation, s.attenuation) << s.sharpness;
        EXPECT_EQ(block.attenuation_half2, s.halves) << s.sharpness;
        EXPECT_EQ(block.pre_exposure, 3.0f);
    }
}

TEST(Fsr4Assets, NamesAndTiers) {
    Ffx::FfxFsr4AssetSet set{};
    // Preset 1 is "quality", and 1921 wide selects the 2160 tier. Slots 0 to 13 are the pre-pass,
    // passes 1 to 12 and the post-pass, with both preset and tier in the name. The two .bin files
    // in slots 14 and 15 depend on the preset but not on the tier, and the shaders in slots 16 and
    // 17 on neither.
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 1921, 1080, &set));
    EXPECT_EQ(set.preset, 1u);
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.names[0], "fsr4_model_v07_i8_quality_2160_pre.spv");
    EXPECT_STREQ(set.names[1], "fsr4_model_v07_i8_quality_2160_pass1.spv");
    EXPECT_STREQ(set.names[12], "fsr4_model_v07_i8_quality_2160_pass12.spv");
    EXPECT_STREQ(set.names[13], "fsr4_model_v07_i8_quality_2160_post.spv");
    EXPECT_STREQ(set.names[14], "fsr4_model_v07_i8_quality_initializers.bin");
    EXPECT_STREQ(set.names[15], "fsr4_model_v07_i8_quality_pre_weights.bin");
    EXPECT_STREQ(set.names[16], "rcas.spv");
    EXPECT_STREQ(set.names[17], "spd_auto_exposure.spv");
    struct Tier {
        std::uint32_t w, h;
        const char* tier;
    };
    // Either side alone can raise the tier: 1920x1081 is one row too tall for 1080, and 10x2161
    // reaches 4320 on its height although it is only ten pixels wide.
    for (const Tier& t : {Tier{1920, 1080, "1080"}, Tier{1920, 1081, "2160"},
                          Tier{3841, 10, "4320"}, Tier{10, 2161, "4320"}}) {
        ASSERT_TRUE(ffxFsr4V07BuildAssetSet(5, t.w, t.h, &set));
        EXPECT_STREQ(set.tier, t.tier) << t.w << "x" << t.h;
    }
    // This reads what the last pass of the loop left in the set, preset 5 at 10x2161, so it has to
    // stay ahead of the calls below that are refused.
    EXPECT_STREQ(set.names[0], "fsr4_model_v07_i8_drs_4320_pre.spv");
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 0, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 7681, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 1920, 1080, nullptr));
    const char* names[] = {"native",    "quality", "balanced", "performance",
                           "ultraperf", "drs",     "unknown"};
    // Index 6 is one past the last preset. The name lookup answers "unknown" for it, whereas
    // building an asset set with preset 6 is refused above.
    for (std::uint32_t p = 0; p < 7; ++p) {
        EXPECT_STREQ(ffxFsr4ModelPresetName(p), names[p]);
    }
}

// ------------------------------------------------------------------ GPU run

constexpr std::uint32_t kRenderW = 32, kRenderH = 18, kUpW = 64, kUpH = 36;

using TestSupport::HalfToFloat;

// The pattern yields multiples of 1/8 from 0 to 7.875, for example (3, 2) gives (9 + 10) / 8 =
// 2.375. Such values are exact in both float and half, which the exact comparison at the end of
// the GPU test depends on. Different factors for x and y make swapped coordinates show up.
float Colour(std::uint32_t x, std::uint32_t y) {
    return float((x * 3 + y * 5) % 64) / 8.0f;
}

// The job graph of one frame evaluated on the CPU over the synthetic passes.
struct Reference {
    // One running value per pass, 0 for the pre-pass and 1 to 12 for the network passes, compared
    // with the first 13 words of the GPU scratch buffer.
    std::uint32_t scratch[13];
    std::vector<float> output;

    // Four channels per pixel: a one-channel colour image reads as (c, 0, 0, 1).
    Reference(float exposure, float sharpen_add) : output(kUpW * kUpH * 4) {
        scratch[0] = 7; // pre-pass weight 0
        // Each pass adds 3k + 1 to the value of the pass before it: 7, 11, 18, 28 and so on up to
        // 253 for pass 12. Because the values are chained, a pass that is skipped, runs twice or
        // reads before its predecessor has finished also spoils the values after it.
        for (std::uint32_t k = 1; k <= 12; ++k) {
            scratch[k] = scratch[k - 1] + (2 * k + 1) + k;
        }
        for (std::uint32_t y = 0; y < kUpH; ++y) {
            for (std::uint32_t x = 0; x < kUpW; ++x) {
                // Integer division picks the nearest lower source texel, so at 64x36 from 32x18
                // each source texel covers a block of 2x2 output pixels; x = 63 reads column 31.
                const float fetched[4] = {Colour(x * kRenderW / kUpW, y * kRenderH / kUpH), 0.0f,
                                          0.0f, 1.0f};
                for (std::uint32_t c = 0; c < 4; ++c) {
                    // With scratch[12] = 253 the middle term is 3.953125. Pixel 0 of the first
                    // frame is therefore 0 * 2.25 + 3.953125 in red and 2.25 + 3.953125 = 6.203125
                    // in alpha. All results for the two frames are multiples of 1/64 below 32,
                    // which a half stores without rounding.
                    output[(y * kUpW + x) * 4 + c] =
                        fetched[c] * exposure + float(scratch[12]) / 64.0f + sharpen_add;
                }
            }
        }
    }
};

// Counts the clear jobs the model queues, then hands every job to the provider.
Ffx::FfxInterface::FfxScheduleGpuJobFunc g_schedule = nullptr;
// The interface takes a plain function pointer, which cannot capture the fixture, so the record is
// a global. It holds copies of the job descriptions and is cleared in SetUp and before each
// dispatch whose jobs are counted.
std::vector<Ffx::FfxGpuJobDescription> g_jobs;
Ffx::FfxErrorCode RecordingSchedule(Ffx::FfxInterface* iface,
                                    const Ffx::FfxGpuJobDescription* job) {
    // The job is recorded before the provider answers, so a refused job counts as well. The
    // provider's result goes back unchanged, and the model behaves as it would without the
    // recorder.
    g_jobs.push_back(*job);
    return g_schedule(iface, job);
}

// Runs the model over a real provider with one function replaced. `provider` is the untouched
// interface, used by the tests for frames, image states and resource lookup; `wrapped` is a copy
// that differs in its schedule function and is what the model gets. Both copies refer to the same
// provider context, so a frame opened through one is open for the other.
class Fsr4Model : public TestSupport::VulkanInstanceTest {
protected:
    using GpuImage = Fsr3Testing::GpuImage;

    void SetUp() override {
        VulkanInstanceTest::SetUp();
        // The probe must be in place before the context is created, because creation checks the
        // device features and lavapipe lacks compute derivatives. It is global state, so TearDown
        // resets it.
        Ffx::ffxFsr4VkSetFeatureProbeForTesting(AllFeatures);
        auto& instance = Shared();
        const auto d =
            Description(instance.GetDevice(), instance.GetPhysicalDevice(), weights, scratch);
        ASSERT_EQ(ffxFsr4VkCreateContext(&d, &provider), VK_SUCCESS);
        // The order matters: the copy is taken once creation has filled the interface, and the
        // real schedule function is saved before the copy's pointer is replaced. Saving it from
        // `wrapped` after the replacement would make the recorder call itself.
        wrapped = provider;
        g_schedule = provider.fpScheduleGpuJob;
        wrapped.fpScheduleGpuJob = RecordingSchedule;
        g_jobs.clear();
    }
    void TearDown() override {
        // Teardown runs in reverse order of creation: the model first, since it was built over the
        // provider, then the global backend pointer, then the provider. A null model means the
        // test never created one or that creation was refused.
        if (model != nullptr) {
            EXPECT_EQ(ffxFsr4V07DestroyContext(&model), 0u);
        }
        ffxFsr4V07SetBackendInterface(nullptr);
        ffxFsr4VkDestroyContext(&provider);
        Ffx::ffxFsr4VkSetFeatureProbeForTesting(nullptr);
        VulkanInstanceTest::TearDown();
    }

    std::uint32_t CreateModel() {
        ffxFsr4V07SetBackendInterface(&wrapped);
        Ffx::FfxApiCreateContextDescUpscale create{};
        create.header.type = Ffx::FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
        create.maxRenderSize = {kRenderW, kRenderH};
        create.maxUpscaleSize = {kUpW, kUpH};
        // An unrelated header with type 0x1234 is put in front of the upscale description, so the
        // model has to walk the chain to find its own entry. Both structures are locals and are
        // valid for the duration of the call.
        Ffx::FfxApiHeader other{0x1234, &create.header};
        return ffxFsr4V07CreateContext(&model, &other);
    }

    vk::UniqueImageView View(const GpuImage& image) {
        return Shared().GetDevice().createImageViewUnique(
            {{},
             *image.image,
             vk::ImageViewType::e2D,
             image.format,
             {},
             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }

    static Ffx::FfxApiResource Resource(vk::ImageView view, const GpuImage& image,
                                        std::uint32_t format, std::uint32_t state) {
        Ffx::FfxApiResource r{};
        // The handle passed as the resource is the image view, not the image. The provider looks
        // the view up among the states registered through SetState, so each image needs its
        // SetState call before the dispatch.
        r.resource = static_cast<VkImageView>(view);
        r.description = {
            Ffx::FFX_RESOURCE_TYPE_TEXTURE2D, format, image.width, image.height, 1, 1, 0, 0};
        r.state = state;
        return r;
    }

    // Tells the provider where an image is now (layout, stage, access) and which layout it must be
    // left in. The state after the dispatch is a read at any stage, which suits the download that
    // follows. A failed ASSERT here leaves this helper but not the calling test.
    void SetState(vk::ImageView view, const GpuImage& image, VkImageLayout current,
                  VkPipelineStageFlags stage, VkAccessFlags access, VkImageLayout final_layout) {
        Ffx::FfxFsr4VkImageState s{sizeof(s),
                                   *image.image,
                                   view,
                                   current,
                                   stage,
                                   access,
                                   final_layout,
                                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_ACCESS_MEMORY_READ_BIT};
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&provider, &s), VK_SUCCESS);
    }

    Weights weights;
    // Host memory in which the provider builds its context. It must neither move nor shrink until
    // TearDown has destroyed that context.
    std::vector<std::uint8_t> scratch;
    Ffx::FfxInterface provider{};
    Ffx::FfxInterface wrapped{};
    void* model = nullptr;
};

TEST_F(Fsr4Model, CreationAndParameterCodes) {
    Ffx::FfxApiCreateContextDescUpscale create{};
    create.header.type = Ffx::FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
    create.maxRenderSize = {kRenderW, kRenderH};
    create.maxUpscaleSize = {kUpW, kUpH};
    // SetUp does not set the backend interface and TearDown clears it, so this call finds none
    // whatever test ran before. That state gives code 1, while the bad arguments below give 6.
    EXPECT_EQ(ffxFsr4V07CreateContext(&model, &create.header), 1u) << "no backend interface";
    ffxFsr4V07SetBackendInterface(&wrapped);
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &create.header), 6u);
    create.maxUpscaleSize = {7681, 10};
    EXPECT_EQ(ffxFsr4V07CreateContext(&model, &create.header), 6u);
    create.maxUpscaleSize = {kUpW, kUpH};
    create.maxRenderSize = {0, kRenderH};
    EXPECT_EQ(ffxFsr4V07CreateContext(&model, &create.header), 6u);
    create.header.type = 0x00010001;
    EXPECT_EQ(ffxFsr4V07CreateContext(&model, &create.header), 6u);
    // After the refusals the handle must still be null; TearDown would otherwise try to destroy a
    // model that was never built.
    EXPECT_EQ(model, nullptr);

    ASSERT_EQ(CreateModel(), 0u);
    Ffx::FfxApiDispatchDescUpscale d{};
    d.header.type = Ffx::FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
    // A made-up command list, not null and not a real handle. It serves the calls that have to
    // return before anything is recorded.
    d.commandList = reinterpret_cast<void*>(std::uintptr_t{1});
    d.renderSize = {0, kRenderH};
    EXPECT_EQ(ffxFsr4V07Dispatch(&model, &d.header), 6u) << "zero render size";
    d.renderSize = {kRenderW + 1, kRenderH};
    EXPECT_EQ(ffxFsr4V07Dispatch(&model, &d.header), 6u) << "render above the largest";
    d.renderSize = {kRenderW, kRenderH};
    // A zero upscale extent stands for the largest one, as the next case uses it, but a width of
    // 72 beside a zero height must still be refused.
    d.upscaleSize = {kUpW + 8, 0};
    EXPECT_EQ(ffxFsr4V07Dispatch(&model, &d.header), 6u) << "upscale above the largest";
    // The extent is valid again, which leaves the null command list as the one fault in the next
    // call.
    d.upscaleSize = {0, 0};
    d.commandList = nullptr;
    EXPECT_EQ(ffxFsr4V07Dispatch(&model, &d.header), 6u);
    d.commandList = reinterpret_cast<void*>(std::uintptr_t{1});
    // A null caller image fails inside: 1, and nothing stays registered.
    g_jobs.clear();
    EXPECT_EQ(ffxFsr4V07Dispatch(&model, &d.header), 1u);
    EXPECT_TRUE(g_jobs.empty());
    void* null_model = nullptr;
    EXPECT_EQ(ffxFsr4V07Dispatch(&null_model, &d.header), 6u);
    EXPECT_EQ(ffxFsr4V07DestroyContext(&null_model), 6u);
}

TEST_F(Fsr4Model, DispatchMatchesTheReferenceGraph) {
    auto& instance = Shared();
    ASSERT_EQ(CreateModel(), 0u);
    // The clears are queued when the model is created and no command buffer exists yet, so they
    // wait in the provider for the first frame. Emptying g_jobs later forgets the record but
    // leaves that queue alone.
    ASSERT_EQ(g_jobs.size(), 7u) << "seven creation clears";

    const auto sampled = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
    GpuImage colour{instance, vk::Format::eR32Sfloat, kRenderW, kRenderH, sampled, 4};
    GpuImage depth{instance, vk::Format::eR32Sfloat, kRenderW, kRenderH, sampled, 4};
    GpuImage motion{instance, vk::Format::eR16G16Sfloat, kRenderW, kRenderH, sampled, 4};
    GpuImage output{instance,
                    vk::Format::eR16G16B16A16Sfloat,
                    kUpW,
                    kUpH,
                    vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                        vk::ImageUsageFlagBits::eTransferSrc,
                    8};
    const auto colour_view = View(colour), depth_view = View(depth), motion_view = View(motion),
               output_view = View(output);
    // The texels are written once and uploaded anew in each frame. Depth and motion are never
    // filled, as the reference does not use their contents.
    auto texels = colour.Texels<float>();
    for (std::uint32_t y = 0; y < kRenderH; ++y) {
        for (std::uint32_t x = 0; x < kRenderW; ++x) {
            texels[y * kRenderW + x] = Colour(x, y);
        }
    }
    // 512 bytes are 128 words, enough for the three parts the checks read: words 0 to 12 hold the
    // running values, 32 to 45 the grids and 64 to 89 the main constant block.
    Fsr3Testing::HostBuffer scratch_copy{instance, 512};
    Fsr3Testing::Submitter submit{instance};

    struct FrameCase {
        bool auto_exposure, sharpening;
        float exposure, sharpen_add;
        std::size_t exposure_clears;
    };
    // Each frame runs exactly one of the two optional passes. With auto exposure the colour is
    // scaled by 2.25 and no clear is queued; without it the scale is 1.0 and one clear is
    // expected, and sharpening adds 0.5.
    const FrameCase frames[] = {{true, false, 2.25f, 0.0f, 0}, {false, true, 1.0f, 0.5f, 1}};
    std::uint64_t frame_index = 0;
    for (const FrameCase& f : frames) {
        ++frame_index;
        g_jobs.clear();
        // 99 is a value no path is expected to return. If an ASSERT leaves the lambda before the
        // dispatch, the check after the submit still fails.
        std::uint32_t result = 99;
        submit.Run([&](vk::CommandBuffer cmd) {
            Fsr3Testing::Upload(cmd, colour, vk::ImageLayout::eUndefined,
                                vk::ImageLayout::eShaderReadOnlyOptimal);
            Fsr3Testing::Barrier(cmd, output, vk::ImageLayout::eUndefined,
                                 vk::ImageLayout::eTransferDstOptimal);
            // No expected channel is zero, so a pixel the passes miss shows up as wrong and cannot
            // pass with the previous frame's result.
            cmd.clearColorImage(
                *output.image, vk::ImageLayout::eTransferDstOptimal,
                vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}},
                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
            // The states must agree with the commands recorded above: the colour is in the
            // shader-read layout after its upload and the output in the transfer layout after its
            // clear. Depth and motion start undefined.
            SetState(*colour_view, colour, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            SetState(*depth_view, depth, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_GENERAL);
            SetState(*motion_view, motion, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_GENERAL);
            SetState(*output_view, output, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_IMAGE_LAYOUT_GENERAL);
            // A frame has to be open before the dispatch, because staging constants is refused
            // without one.
            ASSERT_EQ(ffxFsr4VkBeginFrame(&provider, frame_index), VK_SUCCESS);
            Ffx::FfxApiDispatchDescUpscale d{};
            d.header.type = Ffx::FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
            d.commandList = static_cast<VkCommandBuffer>(cmd);
            d.color = Resource(*colour_view, colour, Ffx::FFX_SURFACE_FORMAT_R32_FLOAT,
                               Ffx::FFX_RESOURCE_STATE_COMPUTE_READ);
            d.depth = Resource(*depth_view, depth, Ffx::FFX_SURFACE_FORMAT_R32_FLOAT,
                               Ffx::FFX_RESOURCE_STATE_COMPUTE_READ);
            d.motionVectors = Resource(*motion_view, motion, Ffx::FFX_SURFACE_FORMAT_R16G16_FLOAT,
                                       Ffx::FFX_RESOURCE_STATE_COMPUTE_READ);
            d.output = Resource(*output_view, output, Ffx::FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
                                Ffx::FFX_RESOURCE_STATE_UNORDERED_ACCESS);
            // The inputs differ from one another so that swapped words show in the constant block.
            // The motion scale arrives there divided by the render size: 32 / 32 = 1 and 9 / 18 =
            // 0.5.
            d.jitterOffset = {0.25f, -0.5f};
            d.motionVectorScale = {32.0f, 9.0f};
            d.renderSize = {kRenderW, kRenderH};
            d.upscaleSize = {0, 0}; // the largest
            d.enableSharpening = f.sharpening;
            d.enableAutoExposure = f.auto_exposure;
            d.sharpness = 0.5f;
            d.preExposure = 2.0f;
            d.reset = frame_index == 1;
            result = ffxFsr4V07Dispatch(&model, &d.header);
            Fsr3Testing::Download(cmd, output, vk::ImageLayout::eGeneral);
            // The passes write the scratch buffer in compute shaders, so those writes have to be
            // made available before the copy reads them. The later barrier does the same between
            // the copy and the host read.
            const vk::MemoryBarrier to_copy{vk::AccessFlagBits::eShaderWrite,
                                            vk::AccessFlagBits::eTransferRead};
            cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                vk::PipelineStageFlagBits::eTransfer, {}, to_copy, {}, {});
            const auto scratch_buffer =
                static_cast<VkBuffer>(provider.fpGetResource(&provider, {0}).resource);
            cmd.copyBuffer(scratch_buffer, *scratch_copy.buffer, vk::BufferCopy{0, 0, 512});
            const vk::MemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite,
                                            vk::AccessFlagBits::eHostRead};
            cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
        });
        ASSERT_EQ(result, 0u) << "frame " << frame_index;
        ASSERT_EQ(ffxFsr4VkRetireFrame(&provider, frame_index), VK_SUCCESS);

        std::size_t clears = 0, computes = 0;
        for (const auto& job : g_jobs) {
            clears += job.jobType == Ffx::FFX_GPU_JOB_CLEAR_FLOAT;
            computes += job.jobType == Ffx::FFX_GPU_JOB_COMPUTE;
        }
        EXPECT_EQ(clears, f.exposure_clears) << "frame " << frame_index;
        // Fourteen passes, kinds 0 to 13, plus the one optional pass this frame switched on.
        EXPECT_EQ(computes, 15u) << "auto exposure or sharpening, and the fourteen passes";

        const Reference ref{f.exposure, f.sharpen_add};
        const auto* words = static_cast<const std::uint32_t*>(scratch_copy.mapped);
        // Read failures from the top: the lowest wrong index points at the pass to look at, since
        // later values carry the error on.
        for (std::uint32_t k = 0; k <= 12; ++k) {
            EXPECT_EQ(words[k], ref.scratch[k]) << "scratch " << k;
        }
        // Grids of 64 x 36 (64 x 40 rounded to 8): pre, passes 1..12, post.
        const std::uint32_t grids[14] = {4003, 1020, 1020, 1010, 1010, 1010, 1005,
                                         1005, 1005, 1001, 1010, 1010, 1020, 4003};
        for (std::uint32_t k = 0; k < 13; ++k) {
            EXPECT_EQ(words[32 + k], grids[k]) << "grid of kind " << k;
        }
        EXPECT_EQ(words[45], grids[13]) << "grid of the post-pass";
        // The main constant block as the pre-pass saw it.
        const auto fl = [](float v) { return std::bit_cast<std::uint32_t>(v); };
        // Two heights appear on purpose: 36 is the true upscale height, used for the reciprocal
        // and the float size, and 40 is the height rounded up to 8. Word 18 is the reset flag.
        // Words 21 and 22 are this frame's pre-exposure and the previous one's, where the first
        // frame has no predecessor and uses 1.
        const std::uint32_t block[26] = {fl(1.0f / 64),
                                         fl(1.0f / 36),
                                         fl(2.0f),
                                         fl(2.0f),
                                         fl(0.5f),
                                         fl(0.5f),
                                         fl(0.25f),
                                         fl(-0.5f),
                                         fl(1.0f),
                                         fl(0.5f),
                                         fl(64.0f),
                                         fl(36.0f),
                                         fl(32.0f),
                                         fl(18.0f),
                                         0,
                                         0,
                                         64,
                                         40,
                                         frame_index == 1,
                                         32,
                                         18,
                                         fl(2.0f),
                                         fl(frame_index == 1 ? 1.0f : 2.0f),
                                         f.sharpening ? 1u : 0u,
                                         fl(0.5f),
                                         0};
        for (std::uint32_t i = 0; i < 26; ++i) {
            EXPECT_EQ(words[64 + i], block[i]) << "main constant word " << i;
        }
        const auto out = output.Texels<std::uint16_t>();
        // Mismatches are counted so that a broken pass prints one line and not up to 9216. A NaN
        // differs from every number and is counted as wrong.
        std::size_t wrong = 0;
        for (std::uint32_t p = 0; p < kUpW * kUpH; ++p) {
            for (std::uint32_t c = 0; c < 4; ++c) {
                wrong += HalfToFloat(out[p * 4 + c]) != ref.output[p * 4 + c];
            }
        }
        EXPECT_EQ(wrong, 0u) << "frame " << frame_index << ": first pixel " << HalfToFloat(out[0])
                             << " expected " << ref.output[0];
    }
}

} // namespace
