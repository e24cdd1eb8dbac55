// Scene scaling of render passes: the reduced-pass decision over real images
// and the real scene targets on lavapipe, a reduced pass rendering into a
// real proxy (the upscaler switched on by a test double), and the scene
// size, raster scales and redirection rules as plain decisions.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/slot_vector.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "tests/video_core/renderer_vulkan/gpu_objects.h"
#include "tests/video_core/renderer_vulkan/placed_program.h"
#include "tests/video_core/renderer_vulkan/rasterizer/rasterizer_guest_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_scene_scaling.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace {

using Vulkan::SceneSlot;

// Holds the images and scene targets that the decision tests arrange by hand. A test fills the
// colour slots and the depth slot, adjusts the inputs and calls Decide. No pass is drawn here, so
// the result depends on the slots, the state of their images, the inputs and the raster size given
// to the targets.
class ReducedPassTest : public TestSupport::VulkanInstanceTest {
public:
    void SetUp() override {
        VulkanInstanceTest::SetUp();
        scheduler = std::make_unique<Vulkan::Scheduler>(Shared(), false);
        runtime = std::make_unique<Vulkan::Runtime>(Shared(), *scheduler);
        // Scene targets over no slots: the decision asks only about images.
        targets = std::make_unique<Vulkan::SceneTargets>(
            Shared(), *scheduler, *runtime,
            [](Common::SlotId, u64) -> VideoCore::Image* { return nullptr; });
        // This is the raster size behind the expected numbers: 1280 x 720 is two thirds of 1920 x
        // 1080 on each axis.
        targets->SetSize({1280, 720});
    }
    void TearDown() override {
        // Teardown runs opposite to SetUp. The images and the scene targets were built with the
        // runtime, and the runtime with the scheduler, so each goes before what it was built on,
        // and the base fixture comes last.
        images.clear();
        targets.reset();
        runtime.reset();
        scheduler.reset();
        VulkanInstanceTest::TearDown();
    }

    // Creates an image that the fixture owns and returns a plain pointer to it. The pointer stays
    // good until TearDown even when the vector grows, because the vector moves its unique_ptr
    // elements and not the images.
    VideoCore::Image* Make(u32 width, u32 height, vk::Format format = vk::Format::eR8G8B8A8Unorm,
                           u16 layers = 1) {
        VideoCore::ImageInfo info{};
        // The address is derived from the number of images so far: 0x100000 for the first,
        // 0x200000 for the second. Each image therefore has its own start address, although a 1920
        // x 1080 image with 4 bytes per pixel is longer than that step.
        info.guest_address = 0x100000 * (images.size() + 1);
        info.pixel_format = format;
        info.type = AmdGpu::ImageType::Color2D;
        info.width = info.pitch = width;
        info.height = height;
        info.layers = layers;
        info.bits_per_element = 32;
        if (format == vk::Format::eD32Sfloat) {
            info.properties = VideoCore::ImageInfo::IsDepthProperty;
        }
        // The size is computed from the fields set above, so this has to follow them and come
        // before the image is constructed.
        info.UpdateSize();
        images.push_back(std::make_unique<VideoCore::Image>(Shared(), *runtime, views, info));
        return images.back().get();
    }

    // Five 1920 x 1080 colour targets and a depth target of the same size.
    void GBuffer() {
        for (u32 i = 0; i < 5; ++i) {
            colors[i] = {Make(1920, 1080), 0, 0};
        }
        depth = {Make(1920, 1080, vk::Format::eD32Sfloat), 0, 0};
    }

    // Inputs under which the five-target pass is reduced. Tests start from these and change one
    // thing, so a refusal can be put down to that change. The mask 0x1F has bits 0 to 4 set, one
    // for each slot that GBuffer fills.
    static Vulkan::ReducedPassInputs SceneInputs() {
        Vulkan::ReducedPassInputs inputs{};
        inputs.scene_frame = true;
        inputs.raster_scaling = true;
        inputs.samples = 1;
        inputs.color_mask = 0x1F;
        return inputs;
    }

    // Runs the decision over the fixture's current slots. The result starts from a fresh value, so
    // nothing carries over from an earlier call. The text is filled for the caller that passes a
    // string and sets diag in the inputs.
    Vulkan::ScenePass Decide(const Vulkan::ReducedPassInputs& inputs, std::string* text = nullptr) {
        Vulkan::ScenePass pass{};
        Vulkan::DecideReducedPass(inputs, colors, depth, *targets, pass, text);
        return pass;
    }

    // These members are public because the case lambdas reach them through a ReducedPassTest
    // reference. TEST_F bodies belong to a derived class, which C++ does not let use protected
    // members through a reference to the base.
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<Vulkan::SceneTargets> targets;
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
    EXPECT_TRUE(reduced.proxy_recorded);
    EXPECT_EQ(reduced.proxy.width, 1280u);
    EXPECT_EQ(reduced.proxy.height, 720u);

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing: they get the
        // fixture and the inputs as arguments and may change either.
        void (*change)(ReducedPassTest&, Vulkan::ReducedPassInputs&);
    };
    const std::vector<Case> cases{
        {"a 960 x 540 member",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             t.colors[3].image = t.Make(960, 540);
         }},
        {"4 samples", [](ReducedPassTest&, Vulkan::ReducedPassInputs& in) { in.samples = 4; }},
        {"a target sampled by the draw",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             const_cast<VideoCore::Image*>(t.colors[2].image)->binding_state = 1;
         }},
        {"a target waiting for rebind",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             const_cast<VideoCore::Image*>(t.colors[4].image)->binding_state = 4;
         }},
        {"a view from layer 1",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) { t.colors[1].base_layer = 1; }},
        {"an ineligible depth target (two layers)",
         [](ReducedPassTest& t, Vulkan::ReducedPassInputs&) {
             t.depth.image = t.Make(1920, 1080, vk::Format::eD32Sfloat, 2);
         }},
        {"no raster scaling",
         [](ReducedPassTest&, Vulkan::ReducedPassInputs& in) { in.raster_scaling = false; }},
        {"not the scene frame",
         [](ReducedPassTest&, Vulkan::ReducedPassInputs& in) { in.scene_frame = false; }},
    };
    // The slots are saved once so that each case starts from the same G-buffer. Cases that replace
    // an image, such as the 960 x 540 member, are undone by copying the slots back.
    const std::array<SceneSlot, 8> g_buffer = colors;
    const SceneSlot g_buffer_depth = depth;
    for (const Case& c : cases) {
        colors = g_buffer;
        depth = g_buffer_depth;
        // The binding state lives in the image and not in the slot, so restoring the slots does
        // not clear it. Without this reset the image marked by the sampled-target case would stay
        // marked, and later cases would be refused for the wrong reason.
        for (const SceneSlot& slot : colors) {
            if (slot.image != nullptr) {
                const_cast<VideoCore::Image*>(slot.image)->binding_state = 0;
            }
        }
        Vulkan::ReducedPassInputs inputs = SceneInputs();
        c.change(*this, inputs);
        EXPECT_FALSE(Decide(inputs).reduced) << c.name;
    }
}

// A level-1 view asks for the level's proxy size; bit 47 makes the
// decision look past the pipeline's colour mask at all eight slots; with
// no target at all the pass is reduced without a recorded size.
TEST_F(ReducedPassTest, LevelsMaskBitAndEmptyPasses) {
    // The slot's second value is the view's base level and the third its base layer. Level 1
    // halves the proxy size, so 1280 x 720 becomes 640 x 360.
    colors[0] = {Make(1920, 1080), 1, 0};
    Vulkan::ReducedPassInputs inputs = SceneInputs();
    inputs.color_mask = 1;
    const Vulkan::ScenePass level = Decide(inputs);
    EXPECT_TRUE(level.reduced);
    EXPECT_EQ(level.proxy.width, 640u);
    EXPECT_EQ(level.proxy.height, 360u);

    // Slot 0 returns to level 0 while slot 6 gets an image of another size. With a mask of 1, slot
    // 6 is not looked at and the pass is still reduced. Once the bit is set, the 960 x 540 image
    // counts and forbids it.
    colors[0].base_level = 0;
    colors[6] = {Make(960, 540), 0, 0};
    EXPECT_TRUE(Decide(inputs).reduced);
    inputs.disabled_optimizations = Vulkan::SceneAllSlotsBit;
    EXPECT_FALSE(Decide(inputs).reduced);

    // The slots are emptied and the inputs rebuilt, which also drops the all-slots bit. The depth
    // slot was never filled in this test, so no image is left to take a size from.
    colors = {};
    inputs = SceneInputs();
    inputs.color_mask = 0;
    const Vulkan::ScenePass empty = Decide(inputs);
    EXPECT_TRUE(empty.reduced);
    EXPECT_FALSE(empty.proxy_recorded);
}

TEST_F(ReducedPassTest, TheDiagnosticDescribesEveryTarget) {
    colors[0] = {Make(1920, 1080), 0, 0};
    // The view from layer 2 is what keeps this pass native. The expected text still calls the
    // image eligible, since eligibility is reported for the image and the layer is listed
    // separately.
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
    // With no colour target in the mask the slots are left out of the text, the pixel shader hash
    // is printed as zero although ps_hash is still 0xDEF, and the pass is reduced on its depth
    // target alone. The second text replaces the first in the same string.
    inputs.color_mask = 0;
    EXPECT_TRUE(Decide(inputs, &text).reduced);
    EXPECT_EQ(text, "pass vs 00000abc ps 00000000 mrt 0x0 samples 1 raster_scaling true: depth "
                    "[D32Sfloat 1920x1080 eligible true]");
    EXPECT_EQ(Vulkan::FormatName(vk::Format(0x7FFF)), "invalid ( 7fff )");
}

TEST(ScenePassValues, SceneSizeAndReducedScale) {
    // The word holds the width in the low 16 bits and the height in the high 16. The shift binds
    // tighter than the or, so the expected values need no parentheses.
    EXPECT_EQ(Vulkan::SceneSizeWord({1920, 1080}, {1280, 720}), 1280u | 720u << 16);
    // The size is expressed against a 1920 x 1080 frame: 1280 x 1920 / 3840 = 640 and 720 x 1080 /
    // 2160 = 360. A larger target with the same raster therefore gives a smaller scene.
    EXPECT_EQ(Vulkan::SceneSizeWord({3840, 2160}, {1280, 720}), 640u | 360u << 16);
    EXPECT_EQ(Vulkan::SceneSizeWord({1920, 1080}, {1920, 1080}), 1920u | 1080u << 16);
    // lround: 1000 x 1920 / 1280 = 1500, 563 x 1080 / 720 = 844.5 -> 845.
    EXPECT_EQ(Vulkan::SceneSizeWord({1280, 720}, {1000, 563}), 1500u | 845u << 16);
    // The scale is the scene size over 1920 x 1080, here 1280 / 1920 and 720 / 1080, both about
    // 0.6667.
    const std::array<float, 2> scale = Vulkan::ReducedScale({1280, 720});
    EXPECT_NEAR(scale[0], 0.6667f, 1e-4f);
    EXPECT_NEAR(scale[1], 0.6667f, 1e-4f);
}

TEST(ScenePassValues, RedirectionsAreKeptOnlyForOneTarget) {
    struct Case {
        bool color, depth;
        u32 views;
        bool has_depth, accepted;
    };
    // Columns are colour redirected, depth redirected, number of bound colour views, depth target
    // present, and the expected answer. The accepted rows have no attachment left outside the
    // redirection, so guest and redirected images are never mixed in one pass.
    const std::vector<Case> cases{
        {true, false, 1, false, true},  // a UI pass with one colour target
        {true, false, 2, false, false}, // a second bound colour target
        {true, false, 1, true, false},  // a depth target left in place
        {true, true, 1, true, true},    // both redirected
        {false, true, 0, true, true},   // depth only
        {false, true, 1, true, false},  // depth redirected beside a guest colour target
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::RedirectionAccepted(c.color, c.depth, c.views, c.has_depth), c.accepted)
            << c.color << c.depth << c.views << c.has_depth;
    }
    Vulkan::TemporalUpscaler::Target target{};
    target.width = 3840;
    target.height = 2160;
    target.flag = 1;
    // With flag 1 and a true second argument the scale is taken against 1920 x 1080, so 3840 /
    // 1920 = 2 whatever size is passed. With false it is taken against the passed size: 3840 /
    // 1280 = 3. The parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(Vulkan::RedirectionScale(target, true, 1280, 720), (std::array{2.0f, 2.0f}));
    EXPECT_EQ(Vulkan::RedirectionScale(target, false, 1280, 720), (std::array{3.0f, 3.0f}));
    target.flag = 0;
    // With flag 0 the passed size is used even when the second argument is true: 3840 / 1920 = 2
    // and 3840 / 960 = 4.
    EXPECT_EQ(Vulkan::RedirectionScale(target, true, 1920, 1080), (std::array{2.0f, 2.0f}));
    EXPECT_EQ(Vulkan::RedirectionScale(target, true, 960, 540), (std::array{4.0f, 4.0f}));
}

// Changes one field at a time, keeping the earlier changes, and records the packed state after
// each. A change that left the packed value as it was would show up as a duplicate among the seven
// states.
TEST_F(ReducedPassTest, TheRedirectStateChangesWithEveryUpscalerValue) {
    std::vector<u64> states;
    Vulkan::CameraMotion camera{Shared(), *scheduler};
    Vulkan::TemporalUpscaler upscaler{
        Shared(), *scheduler, [](Common::SlotId) -> VideoCore::Image* { return nullptr; },
        *runtime, camera,     *targets};
    states.push_back(Vulkan::PackRedirectState(upscaler));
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
    // The depth id gets the same value as the colour id on purpose of the comparison: a packing
    // that simply xored the two ids would cancel them and repeat the state from before either was
    // set.
    upscaler.redirect_depth_id = 5;
    states.push_back(Vulkan::PackRedirectState(upscaler));
    // adjacent_find compares neighbours, so the states are sorted first to bring equal values
    // together wherever they were recorded.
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
    // The x and y values are viewport scales, which are half the extent: 960 stands for 1920
    // pixels, and a negative y counts by its magnitude. 960.2 gives 1920.4, still accepted. In the
    // unscaled rows the transform bits for x (1) and y (4) are clear, and a rect list or disabled
    // clipping is then needed for a full-screen draw.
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
    // The register file reaches at least index 0xC242, close to 200 KB of 32-bit words, so it is
    // kept on the heap. The loop writes all five registers for each case, so sharing one object
    // carries nothing over.
    auto regs = std::make_unique<AmdGpu::Regs>();
    for (const Case& c : cases) {
        // The registers hold raw 32-bit words, so the float is stored by its bit pattern. A
        // numeric conversion would store the integer 960 instead.
        regs->reg_array[XScale] = std::bit_cast<u32>(c.x);
        regs->reg_array[YScale] = std::bit_cast<u32>(c.y);
        regs->reg_array[Clip] = c.clip;
        regs->reg_array[Vte] = c.vte;
        regs->reg_array[Prim] = c.primitive;
        EXPECT_EQ(Vulkan::FullScreenDraw(*regs), c.full) << c.name;
    }
}

// ---- A draw through the command processor with the scene objects on ----

namespace SceneDraw {

using AmdGpu::Testing::Pm4;
using RasterizerTesting::At;

constexpr u64 Guest = 0x10'9E00'0000ull;
constexpr u64 VsAt = Guest + 0x1000;
constexpr u64 PsAt = Guest + 0x3000;
constexpr u64 TargetAt = Guest + 0x10000;
constexpr u64 DepthAt = Guest + 0x20000;
constexpr u64 EopAt = Guest + 0x30000;
constexpr u32 Size = 64;
// A 1920 x 1080 target past the small ones, in a window large enough.
constexpr u64 SceneTargetAt = Guest + 0x100000;
// The scene target needs 1920 x 1080 x 4 = 0x7E9000 bytes. Starting at offset 0x100000 it ends at
// 0x8E9000, inside the window's 0x1000000 bytes.
constexpr u64 WindowBytes = 16ull << 20;

// Scales the scene, and redirects colour target 0 into `target` when asked.
class Upscaler : public Vulkan::TemporalUpscaler {
public:
    // The base is built from the rasterizer's own scheduler, texture cache, runtime and camera
    // motion, but from the scene targets passed in, so that the upscaler and the rasterizer share
    // the same targets once both are installed.
    Upscaler(Vulkan::Rasterizer& rasterizer, Vulkan::SceneTargets& targets, bool scaling)
        : TemporalUpscaler{rasterizer.GetScheduler().GetInstance(),
                           rasterizer.GetScheduler(),
                           rasterizer.GetTextureCache(),
                           rasterizer.GetRuntime(),
                           rasterizer.GetCameraMotion(),
                           targets},
          scaling{scaling} {}
    bool RasterScaling() const override { return scaling; }
    // Accepts any colour target and hands out whatever the test stored in target. Tests that want
    // a redirection set redirect_active and fill target first; the proxy tests leave both alone.
    bool RedirectColor(Common::SlotId, const VideoCore::ImageViewInfo&, Target& out) override {
        out = target;
        return true;
    }
    // Depth is always declined, so a pass with a depth target ends up with colour redirected and
    // depth not, which is the combination the last test needs.
    bool RedirectDepth(Common::SlotId, Target&) override { return false; }
    bool scaling;
    Target target{};
};

class ScenePassDrawTest : public RasterizerTesting::RasterizerGuestTest {
protected:
    ScenePassDrawTest() : RasterizerGuestTest(Guest, "scene pass test", WindowBytes) {}

    // The packet takes the register as an offset from 0xA000, so 0xA319 is sent as 0x319.
    // Registers below that base cannot be written this way.
    static void Context(Pm4& s, u32 reg, u32 value) { s.Op(0x69, {reg - 0xA000, value}); }

    // One triangle into a linear 64 x 64 colour target (or the 1920 x 1080
    // one), with a 64 x 64 depth target when asked.
    Pm4 Triangle(bool depth, bool scene_target = false) {
        ProgramPlacement::WriteWithTrailer(At<void>(VsAt), "vs_passthrough", 0x75);
        ProgramPlacement::WriteWithTrailer(At<void>(PsAt), "ps_interp_export", 0xF5);
        Pm4 s;
        ShaderProgramState(s, 0x2C08, PsAt);
        ShaderProgramState(s, 0x2C48, VsAt);
        if (scene_target) {
            ColorTargetState(s, SceneTargetAt, Size);
            // These follow ColorTargetState, which was given the 64-pixel size, so that the larger
            // values are the ones left standing. Both are stored less one: 1920 / 8 - 1 = 239 and
            // 1920 x 1080 / 64 - 1 = 32399.
            Context(s, 0xA319, 1920 / 8 - 1);         // PITCH
            Context(s, 0xA31A, 1920 * 1080 / 64 - 1); // SLICE
        } else {
            ColorTargetState(s, TargetAt, Size);
        }
        InterpolatedPassState(s, Size);
        if (depth) {
            Context(s, 0xA010, 3);
            // The address is written in units of 256 bytes, so the low 8 bits of DepthAt must be
            // zero.
            Context(s, 0xA012, u32(DepthAt >> 8));
            Context(s, 0xA014, u32(DepthAt >> 8));
            // Width and height are counted in 8-pixel tiles less one, 64 / 8 - 1 = 7, with the
            // height shifted up by 11. The next register holds the number of tiles less one, 4096
            // / 64 - 1 = 63.
            Context(s, 0xA016, (Size / 8 - 1) | (Size / 8 - 1) << 11);
            Context(s, 0xA017, Size * Size / 64 - 1);
            Context(s, 0xA200, 1u << 1 | 1u << 2 | 7u << 4);
        }
        s.Op(0x2D, {3, 2});
        s.Eop(EopAt, 1, 2, 0x600D);
        return s;
    }

    // A host colour image in attachment layout, as the scene objects own.
    std::unique_ptr<SchedulerTesting::ColorImage> HostImage(u32 width, u32 height) {
        auto image = std::make_unique<SchedulerTesting::ColorImage>(Shared(), width, height);
        // The handle is captured by value, so the recorded command does not depend on this
        // function's local variable still existing when it runs.
        scheduler->Record([handle = *image->image](vk::CommandBuffer cmd) {
            TestSupport::Transition(cmd, handle, vk::ImageLayout::eUndefined,
                                    vk::ImageLayout::eColorAttachmentOptimal);
        });
        return image;
    }

    // Scene targets of the rasterizer's texture cache and an upscaler double
    // over them, in place of the rasterizer's own.
    Upscaler& UseSceneObjects(bool scaling) {
        auto targets = std::make_unique<Vulkan::SceneTargets>(Shared(), *scheduler, *runtime,
                                                              rasterizer->GetTextureCache());
        auto upscaler = std::make_unique<Upscaler>(*rasterizer, *targets, scaling);
        // The reference is taken before the move and stays valid after it, because moving a
        // unique_ptr passes on ownership without moving the object. Tests use it to set up the
        // double once it is installed.
        Upscaler& kept = *upscaler;
        rasterizer->ReplaceSceneObjects(std::move(targets), std::move(upscaler));
        return kept;
    }

    // Looks the target up from the registers that the last Run left behind, so it must be called
    // after a Run that bound a colour target.
    VideoCore::Image& GuestTarget() {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo(liverpool->regs.color_buffers[0], 0);
        desc.view_info = VideoCore::ImageViewInfo(liverpool->regs.color_buffers[0]);
        desc.binding = VideoCore::TextureCache::BindingType::RenderTarget;
        return cache.GetImage(cache.FindImage(desc));
    }
};

// The scene frame's pass with a scaling upscaler renders its 1920 x 1080
// target into the target's 1280 x 720 proxy (filled first) over the
// proxy's area, at the raster scale of a 1280 x 720 scene, with scene_size
// telling the shaders so; the guest target is only read for the fill.
// Reading the target back resolves the proxy into it.
TEST_F(ScenePassDrawTest, AReducedPassRendersIntoTheProxy) {
    UseSceneObjects(true);
    // Fetched after UseSceneObjects, since that call replaces the rasterizer's scene targets and
    // an earlier reference would name the old ones.
    Vulkan::SceneTargets& targets = rasterizer->GetSceneTargets();
    targets.SetSize({1280, 720});
    // Together with the scaling upscaler this lets the pass be reduced. A later test leaves it out
    // and gets a native pass.
    rasterizer->Scene().frame = 1;
    Run(Triangle(false, true));
    const Vulkan::RenderState& state = scheduler->CurrentRenderState();
    const VideoCore::Image& image = GuestTarget();
    // Proxies are looked up by the image's uid and a level. The entry is current because it was
    // filled from the guest image, and dirty because the draw has left contents in it that the
    // guest image does not have yet.
    const Vulkan::SceneTargets::Entry* proxy = targets.Find(image.uid, 0);
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->current);
    EXPECT_TRUE(proxy->dirty);
    ASSERT_EQ(proxy->views.size(), 1u);
    EXPECT_EQ(state.color_attachments[0].color_view, *proxy->views[0].second);
    EXPECT_EQ(state.color_attachments[0].color_layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_EQ(state.area_width, 1280u);
    EXPECT_EQ(state.area_height, 720u);
    EXPECT_EQ(rasterizer->Binding().push_data.scene_size, 1280u | 720u << 16);
    EXPECT_NEAR(rasterizer->RasterScale()[0], 0.6667f, 1e-4f);
    EXPECT_NEAR(rasterizer->RasterScale()[1], 0.6667f, 1e-4f);
    rasterizer->Finish();
    // The transfer source layout is what the fill leaves behind. Had the pass rendered into the
    // guest image, it would have been moved to an attachment layout.
    EXPECT_EQ(runtime->GetBackingLayout(&GuestTarget()), vk::ImageLayout::eTransferSrcOptimal);
    ReadColorTarget(1920, 1080);
    EXPECT_FALSE(proxy->dirty);
}

// A proxy the device cannot make (a raster wider than its largest image)
// keeps the pass native instead of rendering into the 1x1 stand-in.
TEST_F(ScenePassDrawTest, APassWhoseProxyCannotBeMadeStaysNative) {
    UseSceneObjects(true);
    // One more than the device limit makes the proxy's creation fail whatever device the test runs
    // on, while the height stays ordinary.
    const u32 beyond = Shared().GetProperties().limits.maxImageDimension2D + 1;
    rasterizer->GetSceneTargets().SetSize({beyond, 720});
    rasterizer->Scene().frame = 1;
    Run(Triangle(false, true));
    const Vulkan::RenderState& state = scheduler->CurrentRenderState();
    EXPECT_EQ(state.area_width, 1920u);
    EXPECT_EQ(state.area_height, 1080u);
    // Zero in scene_size marks a native pass for the shaders, in contrast to the packed width and
    // height of a reduced one.
    EXPECT_EQ(rasterizer->Binding().push_data.scene_size, 0u);
    EXPECT_EQ(rasterizer->RasterScale(), (std::array{1.0f, 1.0f}));
    // The failed proxy leaves the image ineligible, so a later decision sees the refusal from the
    // image itself.
    EXPECT_FALSE(rasterizer->GetSceneTargets().Eligible(GuestTarget()));
    rasterizer->Finish();
}

// Without the scene frame the same pass stays native.
TEST_F(ScenePassDrawTest, OutsideTheSceneFrameThePassIsNative) {
    UseSceneObjects(true);
    rasterizer->GetSceneTargets().SetSize({1280, 720});
    Run(Triangle(false, true));
    const Vulkan::RenderState& state = scheduler->CurrentRenderState();
    // No proxy was created at all, so the pass was turned down before any scene target was made
    // for it.
    EXPECT_EQ(rasterizer->GetSceneTargets().SceneCount(), 0u);
    EXPECT_EQ(state.area_width, 1920u);
    EXPECT_EQ(rasterizer->Binding().push_data.scene_size, 0u);
    EXPECT_EQ(rasterizer->RasterScale(), (std::array{1.0f, 1.0f}));
    rasterizer->Finish();
}

// A redirected pass with one colour target and no depth is accepted: it
// renders into the upscaler's image over that image's area.
TEST_F(ScenePassDrawTest, ARedirectionOfOneColourTargetIsAccepted) {
    const auto host = HostImage(128, 128);
    Upscaler& upscaler = UseSceneObjects(false);
    upscaler.redirect_active = true;
    // The last value is the flag. With 0 the scale is taken against the 64 x 64 guest target,
    // which gives 128 / 64 = 2 below.
    upscaler.target = {*host->view, vk::ImageLayout::eColorAttachmentOptimal, 128, 128, 0};
    Run(Triangle(false));
    const Vulkan::RenderState& state = scheduler->CurrentRenderState();
    EXPECT_EQ(state.color_attachments[0].color_view, *host->view);
    EXPECT_EQ(state.area_width, 128u);
    EXPECT_EQ(state.area_height, 128u);
    EXPECT_EQ(rasterizer->RasterScale(), (std::array{2.0f, 2.0f}));
    rasterizer->Finish();
}

// With a depth target that is not redirected the redirection is undone:
// attachment 0 renders into the guest image again, at native size, and at
// most eight refusals per run are reported.
TEST_F(ScenePassDrawTest, ARedirectionBesideAGuestDepthTargetIsUndone) {
    const auto host = HostImage(128, 128);
    Upscaler& upscaler = UseSceneObjects(false);
    upscaler.redirect_active = true;
    upscaler.target = {*host->view, vk::ImageLayout::eColorAttachmentOptimal, 128, 128, 1};
    testing::internal::CaptureStdout();
    // Ten refused passes are more than the eight that may be reported, so the limit is really
    // reached.
    for (u32 i = 0; i < 10; ++i) {
        Run(Triangle(true));
        const Vulkan::RenderState& state = scheduler->CurrentRenderState();
        EXPECT_NE(state.color_attachments[0].color_view, *host->view);
        EXPECT_TRUE(state.color_attachments[0].color_view);
        EXPECT_EQ(state.area_width, Size);
        EXPECT_EQ(rasterizer->RasterScale(), (std::array{1.0f, 1.0f}));
        // Ends the pass so that the next round begins a new one and the redirection is decided
        // again.
        scheduler->EndRendering();
    }
    rasterizer->Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    u32 lines = 0;
    for (std::size_t at = out.find("Upscaler: pass not redirected"); at != std::string::npos;
         at = out.find("Upscaler: pass not redirected", at + 1)) {
        ++lines;
    }
    // The bound is an upper one because the limit counts for the whole run: refusals reported
    // before this test use up part of it, and there may be none left. The text is therefore
    // checked when at least one line was printed.
    EXPECT_LE(lines, 8u);
    if (lines != 0) {
        const std::string first = fmt::format(
            "Upscaler: pass not redirected (color yes: {:#x} 64x64 R8G8B8A8Unorm, depth no: "
            "{:#x} 64x64 D32Sfloat, 1 targets)\n",
            TargetAt, DepthAt);
        EXPECT_NE(out.find(first), std::string::npos) << out;
    }
}

} // namespace SceneDraw

} // namespace
