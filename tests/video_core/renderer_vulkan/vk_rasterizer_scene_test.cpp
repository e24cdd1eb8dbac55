// Scene scaling of render passes with scene objects switched on by test
// doubles: the reduced-pass decision over real images on lavapipe, and the
// scene size, raster scales and redirection rules as plain decisions.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer_scene.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace {

using Vulkan::SceneSize;
using Vulkan::SceneSlot;

// Scene targets rendered at `raster`: every image is eligible unless listed
// as not; a proxy is the image scaled from 1920 x 1080 to the raster size.
class SceneTargetsDouble : public Vulkan::SceneTargets {
public:
    SceneTargetsDouble(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                       SceneSize raster)
        : SceneTargets{instance, scheduler} {
        // raster_size belongs to the base class, so it is assigned in the body and not in the
        // initializer list. ProxySize scales by it.
        raster_size = raster;
    }
    // Images are compared by address. While ineligible is null, no real image matches it, so each
    // one counts as eligible.
    bool Eligible(const VideoCore::Image& image) const override { return &image != ineligible; }
    bool EligibleScene(const VideoCore::Image& image) const override {
        return Eligible(image) && image.info.width == 1920 && image.info.height == 1080;
    }
    // The product is formed before the division, so integer rounding happens once, and the level
    // shift comes last. At a 1280 x 720 raster, level 1 of a 1920 x 1080 image gives 1280 >> 1 =
    // 640 by 720 >> 1 = 360, and a 960 x 540 image at level 0 gives the same 640 x 360. The lower
    // bound of 1 keeps small levels from reaching zero.
    SceneSize ProxySize(const VideoCore::Image& image, u32 mip) const override {
        return {std::max(1u, (image.info.width * raster_size.width / 1920) >> mip),
                std::max(1u, (image.info.height * raster_size.height / 1080) >> mip)};
    }
    const VideoCore::Image* ineligible = nullptr;
};

class ReducedPassTest : public TestSupport::VulkanInstanceTest {
public:
    // The runtime and the targets take the scheduler by reference, so it has to exist first.
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        targets = std::make_unique<SceneTargetsDouble>(Shared(), *scheduler, SceneSize{1280, 720});
    }
    void TearDown() override {
        // Images were built on the runtime, and the runtime on the scheduler, so the release runs
        // in the reverse order of SetUp. The base fixture is torn down last because the objects
        // here were created from its shared instance.
        images.clear();
        targets.reset();
        runtime.reset();
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }

    // The fixture owns the image and the caller gets a plain pointer. Each image has its own heap
    // allocation, so earlier pointers stay good when the vector grows; they end at TearDown.
    VideoCore::Image* Make(u32 width, u32 height, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        VideoCore::ImageInfo info{};
        // The count is read before the new image is added: the first gets 0x100000, the second
        // 0x200000, so no two images share a start address.
        info.guest_address = 0x100000 * (images.size() + 1);
        info.pixel_format = format;
        info.type = AmdGpu::ImageType::Color2D;
        info.width = info.pitch = width;
        info.height = height;
        info.bits_per_element = 32;
        if (format == vk::Format::eD32Sfloat) {
            info.properties = VideoCore::ImageInfo::IsDepthProperty;
        }
        // Sizes are derived from the fields above, so this has to follow the last of them.
        info.UpdateSize();
        images.push_back(std::make_unique<VideoCore::Image>(Shared(), *runtime, views, info));
        return images.back().get();
    }

    // Five 1920 x 1080 colour targets and a depth target of the same size.
    void GBuffer() {
        // Fills slots 0 to 4, the five low bits of the 0x1F mask in SceneInputs. Slots 5 to 7 keep
        // their null image.
        for (u32 i = 0; i < 5; ++i) {
            colors[i] = {Make(1920, 1080), 0, 0};
        }
        depth = {Make(1920, 1080, vk::Format::eD32Sfloat), 0, 0};
    }

    // The baseline that lets a pass be reduced. Tests start from a fresh copy and change single
    // fields, so a refusal can be traced to that change.
    static Vulkan::ReducedPassInputs SceneInputs() {
        Vulkan::ReducedPassInputs inputs{};
        inputs.scene_frame = true;
        inputs.raster_scaling = true;
        inputs.samples = 1;
        inputs.color_mask = 0x1F;
        return inputs;
    }

    // Besides its arguments, the result depends on the fixture's colors, depth and targets, which
    // the tests edit between calls. The pass starts zeroed each time, so nothing carries over from
    // an earlier decision.
    Vulkan::ScenePass Decide(const Vulkan::ReducedPassInputs& inputs, std::string* text = nullptr) {
        Vulkan::ScenePass pass{};
        Vulkan::DecideReducedPass(inputs, colors, depth, *targets, pass, text);
        return pass;
    }

    // These members are public because the case functions below reach them through a
    // ReducedPassTest reference, which protected access from the derived test class would not
    // allow.
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<SceneTargetsDouble> targets;
    // Handed to each image's constructor. It is declared before images, so it is also destroyed
    // after them.
    Common::SlotVector<VideoCore::ImageView> views;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
    std::array<SceneSlot, 8> colors{};
    SceneSlot depth{};
};

// The G-buffer pass at a 1280 x 720 raster is reduced to 1280 x 720; any
// one of the listed differences keeps it at native size.
TEST_F(ReducedPassTest, TheGBufferPassIsReducedUnlessOneTargetForbidsIt) {
    GBuffer();
    const Vulkan::ScenePass reduced = Decide(SceneInputs());
    EXPECT_TRUE(reduced.reduced);
    // Tells a size taken from real targets apart from a pass that is reduced with no target to
    // measure.
    EXPECT_TRUE(reduced.proxy_recorded);
    EXPECT_EQ(reduced.proxy.width, 1280u);
    EXPECT_EQ(reduced.proxy.height, 720u);

    // A plain function pointer is enough because the lambdas capture nothing; they get the fixture
    // and the inputs as arguments.
    struct Case {
        const char* name;
        void (*change)(ReducedPassTest&, Vulkan::ReducedPassInputs&);
    };
    const std::vector<Case> cases{
        {"a 960 x 540 member",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             // The double still calls this image eligible, so what differs is the size: its proxy
             // is 640 x 360 while the other targets have 1280 x 720, and one pass cannot have
             // both.
             t.colors[3].image = t.Make(960, 540);
         }},
        {"4 samples", [](ReducedPassTest&, Vulkan::ReducedPassInputs& in) { in.samples = 4; }},
        {"a target sampled by the draw",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             // Slots point to const images, but Make created them as non-const objects, so writing
             // through the cast is well defined.
             const_cast<VideoCore::Image*>(t.colors[2].image)->binding_state = 1;
         }},
        {"a target waiting for rebind",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             const_cast<VideoCore::Image*>(t.colors[4].image)->binding_state = 4;
         }},
        {"a view from layer 1",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) { t.colors[1].base_layer = 1; }},
        {"an ineligible depth target",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             // All colour targets stay eligible here, so the refusal has to come from looking at
             // the depth target too.
             t.targets->ineligible = t.depth.image;
         }},
        {"no raster scaling",
         [](ReducedPassTest&, Vulkan::ReducedPassInputs& in) { in.raster_scaling = false; }},
        {"not the scene frame",
         [](ReducedPassTest&, Vulkan::ReducedPassInputs& in) { in.scene_frame = false; }},
    };
    // Taken after the baseline passed. It copies the slots, not the images they point to.
    const std::array<SceneSlot, 8> g_buffer = colors;
    for (const Case& c : cases) {
        // Each case has to start from the accepted state; otherwise a leftover from an earlier
        // case could cause the refusal and hide a broken check. Restoring the slots undoes a
        // swapped image or layer, but binding_state lives in the shared images and needs its own
        // reset. No case changes the depth slot.
        colors = g_buffer;
        for (const SceneSlot& slot : colors) {
            if (slot.image != nullptr) {
                const_cast<VideoCore::Image*>(slot.image)->binding_state = 0;
            }
        }
        targets->ineligible = nullptr;
        Vulkan::ReducedPassInputs inputs = SceneInputs();
        c.change(*this, inputs);
        EXPECT_FALSE(Decide(inputs).reduced) << c.name;
    }
}

// A level-1 view asks for the level's proxy size; bit 47 makes the
// decision look past the pipeline's colour mask at all eight slots; with
// no target at all the pass is reduced without a recorded size.
TEST_F(ReducedPassTest, LevelsMaskBitAndEmptyPasses) {
    // The second value is the base level and the third the base layer. No depth target is set in
    // this test.
    colors[0] = {Make(1920, 1080), 1, 0};
    Vulkan::ReducedPassInputs inputs = SceneInputs();
    inputs.color_mask = 1;
    const Vulkan::ScenePass level = Decide(inputs);
    EXPECT_TRUE(level.reduced);
    EXPECT_EQ(level.proxy.width, 640u);
    EXPECT_EQ(level.proxy.height, 360u);

    // Slot 0 returns to level 0 so that its proxy is 1280 x 720 again. At level 1 it would be 640
    // x 360, equal to that of the new 960 x 540 image, and the two slots would not disagree.
    colors[0].base_level = 0;
    colors[6] = {Make(960, 540), 0, 0};
    EXPECT_TRUE(Decide(inputs).reduced);
    // The mask is still 1, so slot 6 was ignored a moment ago. With this bit it is counted, and
    // its 640 x 360 conflicts with slot 0.
    inputs.disabled_optimizations = Vulkan::SceneAllSlotsBit;
    EXPECT_FALSE(Decide(inputs).reduced);

    colors = {};
    // Starting over also drops the all-slots bit set above.
    inputs = SceneInputs();
    inputs.color_mask = 0;
    const Vulkan::ScenePass empty = Decide(inputs);
    EXPECT_TRUE(empty.reduced);
    EXPECT_FALSE(empty.proxy_recorded);
}

TEST_F(ReducedPassTest, TheDiagnosticDescribesEveryTarget) {
    colors[0] = {Make(1920, 1080), 0, 0};
    // Layer 2 forces the refusal. The expected text still goes on to the depth target, so a
    // refusal must not cut the description short.
    colors[1] = {Make(1920, 1080, vk::Format::eR16G16B16A16Sfloat), 0, 2};
    depth = {Make(1920, 1080, vk::Format::eD32Sfloat), 0, 0};
    Vulkan::ReducedPassInputs inputs = SceneInputs();
    inputs.color_mask = 0x3;
    inputs.vs_hash = 0xABC;
    inputs.ps_hash = 0xDEF;
    inputs.diag = true;
    std::string text;
    EXPECT_FALSE(Decide(inputs, &text).reduced);
    EXPECT_EQ(text, "pass vs 00000abc ps 00000def mrt 0x3 samples 1 raster_scaling true: "
                    "[R8G8B8A8Unorm 1920x1080 eligible true bound 0 rebind 0 level 0 layer 0] "
                    "[R16G16B16A16Sfloat 1920x1080 eligible true bound 0 rebind 0 level 0 layer 2] "
                    "depth [D32Sfloat 1920x1080 eligible true]");
    // With an empty mask both colour targets leave the text, and the pixel shader hash prints as
    // zero although ps_hash is still set. The same string is passed again, so the match also shows
    // that old text is replaced, not appended to.
    inputs.color_mask = 0;
    EXPECT_TRUE(Decide(inputs, &text).reduced);
    EXPECT_EQ(text, "pass vs 00000abc ps 00000000 mrt 0x0 samples 1 raster_scaling true: depth "
                    "[D32Sfloat 1920x1080 eligible true]");
    EXPECT_EQ(Vulkan::FormatName(vk::Format(0x7FFF)), "invalid ( 7fff )");
}

TEST(ScenePassValues, SceneSizeAndReducedScale) {
    // Width sits in the low 16 bits and height in the high 16. Each is the second size times 1920
    // or 1080, divided by the first size: for 3840 x 2160, 1280 x 1920 / 3840 = 640 and 720 x 1080
    // / 2160 = 360.
    EXPECT_EQ(Vulkan::SceneSizeWord({1920, 1080}, {1280, 720}), 1280u | 720u << 16);
    EXPECT_EQ(Vulkan::SceneSizeWord({3840, 2160}, {1280, 720}), 640u | 360u << 16);
    EXPECT_EQ(Vulkan::SceneSizeWord({1920, 1080}, {1920, 1080}), 1920u | 1080u << 16);
    // lround: 1000 x 1920 / 1280 = 1500, 563 x 1080 / 720 = 844.5 -> 845.
    EXPECT_EQ(Vulkan::SceneSizeWord({1280, 720}, {1000, 563}), 1500u | 845u << 16);
    const std::array<float, 2> scale = Vulkan::ReducedScale({1280, 720});
    // 1280 / 1920 and 720 / 1080 are both two thirds, which a float cannot hold exactly, hence the
    // tolerance.
    EXPECT_NEAR(scale[0], 0.6667f, 1e-4f);
    EXPECT_NEAR(scale[1], 0.6667f, 1e-4f);
}

TEST(ScenePassValues, RedirectionsAreKeptOnlyForOneTarget) {
    struct Case {
        bool color, depth;
        u32 views;
        bool has_depth, accepted;
    };
    const std::vector<Case> cases{
        {true, false, 1, false, true},  // a UI pass with one colour target
        {true, false, 2, false, false}, // a second bound colour target
        {true, false, 1, true, false},  // a depth target left in place
        {true, true, 1, true, true},    // both redirected
        {false, true, 0, true, true},   // depth only
        {false, true, 1, true, false},  // depth redirected beside a guest colour target
    };
    // In these rows a redirection is accepted when the bound colour views number exactly one with
    // colour redirected and none without, and a depth target is present just when depth is
    // redirected.
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::RedirectionAccepted(c.color, c.depth, c.views, c.has_depth), c.accepted)
            << c.color << c.depth << c.views << c.has_depth;
    }
    Vulkan::TemporalUpscaler::Target target{};
    target.width = 3840;
    target.height = 2160;
    target.flag = 1;
    // With the flag set and true passed, the divisor is 1920 x 1080 whatever size is given: 3840 /
    // 1920 = 2. Passing false divides by the given size: 3840 / 1280 = 3.
    EXPECT_EQ(Vulkan::RedirectionScale(target, true, 1280, 720), (std::array{2.0f, 2.0f}));
    EXPECT_EQ(Vulkan::RedirectionScale(target, false, 1280, 720), (std::array{3.0f, 3.0f}));
    target.flag = 0;
    // With the flag clear, the given size is used even when true is passed: 3840 / 960 = 4.
    EXPECT_EQ(Vulkan::RedirectionScale(target, true, 1920, 1080), (std::array{2.0f, 2.0f}));
    EXPECT_EQ(Vulkan::RedirectionScale(target, true, 960, 540), (std::array{4.0f, 4.0f}));
}

TEST_F(ReducedPassTest, TheRedirectStateChangesWithEveryUpscalerValue) {
    std::vector<u64> states;
    Vulkan::TemporalUpscaler upscaler{Shared(), *scheduler, nullptr, nullptr};
    states.push_back(Vulkan::PackRedirectState(upscaler));
    // Changes pile up, so each state differs from the one before by a single field.
    upscaler.redirect_active = true;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    upscaler.redirect_color = true;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    upscaler.redirect_depth = true;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    upscaler.raster_scaling_off = true;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    upscaler.redirect_color_id = 5;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    // The same id as for colour, on purpose of the check: if the two ids were merged by exclusive
    // or, they would cancel out and repeat the state from before either was set.
    upscaler.redirect_depth_id = 5;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    // Sorting brings equal values together, so the search finds a repeat between any two states,
    // not just neighbouring ones.
    std::ranges::sort(states);
    EXPECT_EQ(std::ranges::adjacent_find(states), states.end());
}

TEST(ScenePassValues, FullScreenDraws) {
    constexpr u32 XScale = 0xA10F, YScale = 0xA111, Clip = 0xA204, Vte = 0xA206, Prim = 0xC242;
    struct Case {
        const char* name;
        float x, y;
        u32 clip, vte, primitive;
        bool full;
    };
    // Viewport scales are half extents: 960 stands for 1920 pixels, and a negative y flips the
    // image without changing its size. 960.2 and 540.2 give 1920.4 x 1080.4, still accepted. A
    // scale of 1 would be a 2 x 2 viewport, so those rows can be full screen only when scaling is
    // off, and then only with a rect list or clipping disabled.
    const std::vector<Case> cases{
        {"1920 x 1080 viewport", 960.0f, -540.0f, 0, 0x3F, 4, true},
        {"0.4 pixels off", 960.2f, 540.2f, 0, 0x3F, 4, true},
        {"half size", 480.0f, 270.0f, 0, 0x3F, 4, false},
        {"rect list, unscaled", 1.0f, 1.0f, 0, 0, 17, true},
        {"clip disabled, unscaled", 1.0f, 1.0f, 1u << 16, 0, 4, true},
        {"rect list, x scaled", 1.0f, 1.0f, 0, 1, 17, false},
        {"rect list, y scaled", 1.0f, 1.0f, 0, 4, 17, false},
        {"triangles, unscaled", 1.0f, 1.0f, 0, 0, 4, false},
    };
    auto regs = std::make_unique<AmdGpu::Regs>();
    for (const Case& c : cases) {
        // Registers hold raw 32-bit words, so the float's bits are stored, not its converted
        // value. Each case writes all five registers, leaving nothing from the previous one.
        regs->reg_array[XScale] = std::bit_cast<u32>(c.x);
        regs->reg_array[YScale] = std::bit_cast<u32>(c.y);
        regs->reg_array[Clip] = c.clip;
        regs->reg_array[Vte] = c.vte;
        regs->reg_array[Prim] = c.primitive;
        EXPECT_EQ(Vulkan::FullScreenDraw(*regs), c.full) << c.name;
    }
}

} // namespace
