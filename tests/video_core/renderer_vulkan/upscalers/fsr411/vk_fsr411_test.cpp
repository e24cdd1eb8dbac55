// The FSR 4.1.1 replay: its tables (grids, tiers, half conversion), its own
// SPIR-V reflection over hand-assembled modules, and recording on lavapipe
// over asset trees of 29 synthetic passes that count their invocations and
// copy their constant blocks into a counter image read back here.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fsr411_synthetic.h"
#include "tests/support/half_float.h"
#include "tests/support/vulkan/vk_instance_fixture.h"
#include "tests/video_core/renderer_vulkan/upscalers/fsr3_scene.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_reflect.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_tables.h"
#include "video_core/renderer_vulkan/upscalers/fsr411/fsr411_upscaler.h"

namespace {

using Fsr411::kPasses;

// An unknown name gives kPasses.size(), one past the last pass, so callers must spell the name
// exactly as in the table.
std::size_t PassIndex(std::string_view name) {
    return std::size_t(std::find(kPasses.begin(), kPasses.end(), name) - kPasses.begin());
}

TEST(Fsr411Tables, PostGridsAndTiers) {
    struct Case {
        const char* pass;
        // The size under test and the x local size. A width of 1 gives a = 1 at shift 3 in the
        // pass6_post rows, so W8 is the width rounded up to a multiple of 8.
        std::uint32_t w, h, lx;
        Fsr411::Grid grid;
    };
    // _post: a = W8 >> s, b = H8 >> s, p = min(5, (TW >> s) - a + 1), r = a + p + 1,
    // M = b (1 + p) + r + r (the second r dropped when b = (TH >> s) + 1).
    const Case cases[] = {
        {"pass0_post", 64, 48, 64, {4, 1}},        // s1 a32 b24 p5 r38: 220
        {"pass0_post", 64, 48, 1, {220, 1}},       // same M, local size 1
        {"pass0_post", 1920, 1080, 64, {47, 1}},   // s1 a960 b540 p1 r962: 3004
        {"pass9_post", 1920, 1080, 1, {1504, 1}},  // s2 a480 b270 p1 r482
        {"pass6_post", 1, 2168, 1, {1633, 1}},     // t2160 s3 a1 b271 = 270 + 1: r once
        {"pass6_post", 1, 2160, 1, {1634, 1}},     // s3 a1 b270 p5 r7: 1620 + 14
        {"pass12_post", 3840, 2160, 32, {188, 1}}, // s1 a1920 b1080 p1 r1922: 6004
        {"pass9", 1920, 1080, 1, {4, 135}},        // run level 3 (post level 2)
        {"pass1", 64, 48, 1, {1, 24}},
        {"spd", 130, 65, 1, {3, 2}},
        {"prepass", 33, 17, 1, {3, 2}},
        {"postpass", 33, 65, 1, {2, 3}},
        {"rcas", 64, 48, 1, {4, 3}},
    };
    for (const Case& c : cases) {
        // The same size serves as output and as render size. For pass0_post at 64 x 48, M = 24 * 6
        // + 38 + 38 = 220, and a local size of 64 rounds 220 / 64 up to 4 groups. The last four
        // rows round up in the same way: spd divides by 64, prepass and rcas by 16, postpass by
        // 32.
        const auto g = Fsr411::DispatchGrid(PassIndex(c.pass), c.w, c.h, c.w, c.h, c.lx);
        EXPECT_EQ(g.x, c.grid.x) << c.pass << " " << c.w << "x" << c.h;
        EXPECT_EQ(g.y, c.grid.y) << c.pass << " " << c.w << "x" << c.h;
    }
    // The limit belongs to the smaller tier, and a single pixel more in either direction selects
    // the larger one.
    EXPECT_EQ(Fsr411::Tier(1920, 1080), "t1080");
    EXPECT_EQ(Fsr411::Tier(1920, 1081), "t2160");
    EXPECT_EQ(Fsr411::Tier(1921, 1080), "t2160");
}

TEST(Fsr411Tables, HalfRoundsToNearestEven) {
    struct Case {
        // Halves next to 1 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3c00 and 0x3c01 and
        // goes to the even one. Near the top, 65520 is midway between 65504 and the next step,
        // 65536, and becomes infinity, while 65519 still rounds down to 65504.
        float value;
        std::uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},     // tie, even stays
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02}, // tie, odd rounds up
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
        {0.46651649475097656f, 0x3777}, // truncation would give 0x3776
        {65519.0f, 0x7bff},
        {65520.0f, 0x7c00}, // carries into infinity
        {1e6f, 0x7c00},
        {-1e6f, 0xfc00},
        {std::ldexp(1.0f, -14), 0x0400},
        {std::ldexp(1.0f, -15), 0x0000}, // below the normal range: zero
        {-std::ldexp(1.0f, -15), 0x8000},
        {-2.0f, 0xc000},
    };
    for (const Case& c : cases) {
        // Compares bit patterns, not values, so that negative zero (0x8000) and positive zero
        // (0x0000) count as different results.
        EXPECT_EQ(Fsr411::HalfFromFloat(c.value), c.half) << c.value;
    }
}

// ------------------------------------------------------------ reflection

struct Assembler {
    // The five-word SPIR-V header: magic number, version 1.3, generator, id bound and schema. Ids
    // used in the modules must stay below the bound of 100.
    std::vector<std::uint32_t> words{0x07230203, 0x00010300, 0, 100, 0};
    // The first word of an instruction holds its length in the upper 16 bits, counting itself, and
    // the opcode in the lower 16. Op(30, {1}) therefore writes 0x0002001e and then 1.
    void Op(std::uint32_t op, std::initializer_list<std::uint32_t> args) {
        words.push_back(std::uint32_t(args.size() + 1) << 16 | op);
        words.insert(words.end(), args);
    }
    std::vector<std::uint32_t> Text(std::string_view s) {
        // One word more than size / 4 leaves room for the terminating zero in every case: "CSMain"
        // takes two words, a four-letter string also two, and an empty string one zero word.
        std::vector<std::uint32_t> w(s.size() / 4 + 1, 0);
        std::memcpy(w.data(), s.data(), s.size());
        return w;
    }
    // Puts the fixed operands before the string and counts both in the length. WithText(5, {6},
    // "a_1b_1") has one operand and two text words, so its length is 4.
    void WithText(std::uint32_t op, std::vector<std::uint32_t> head, std::string_view s) {
        const auto t = Text(s);
        head.insert(head.end(), t.begin(), t.end());
        words.push_back(std::uint32_t(head.size() + 1) << 16 | op);
        words.insert(words.end(), head.begin(), head.end());
    }
    // Emits a name (5), a Binding decoration (71 with 33) and the variable itself (59), in the
    // order in which a module holds them. A negative binding leaves the decoration out.
    void Variable(std::uint32_t id, std::uint32_t pointer, std::uint32_t storage,
                  std::string_view name, int binding) {
        WithText(5, {id}, name);
        if (binding >= 0) {
            Op(71, {id, 33, std::uint32_t(binding)});
        }
        Op(59, {pointer, id, storage});
    }
};

TEST(Fsr411Reflect, BindingsNamesAndTypes) {
    Assembler a;
    // Entry point of the compute model (5) with id 20. The next instruction gives that id its
    // local size (mode 17).
    a.WithText(15, {5, 20}, "CSMain");
    a.Op(16, {20, 17, 64, 2, 1});
    a.Op(30, {1});                       // struct
    a.Op(32, {2, 2, 1});                 // Uniform pointer to it
    // The operand 1 after the sampled type id is the 2D dimension, and the 2 near the end marks an
    // image used without a sampler, hence storage. The texel buffer below has dimension 5 (Buffer)
    // and 1 for sampled.
    a.Op(25, {4, 50, 1, 0, 0, 0, 2, 0}); // 2D storage image
    a.Op(32, {5, 0, 4});
    a.Op(25, {8, 50, 5, 0, 0, 0, 1, 0}); // texel buffer, sampled
    a.Op(32, {9, 0, 8});
    a.Op(26, {11}); // sampler
    a.Op(32, {12, 0, 11});
    a.WithText(5, {3}, "overwritten");
    a.Variable(3, 2, 2, "ScratchBuffer_1", 0); // the later name wins, "_1" goes
    a.Variable(6, 5, 0, "a_1b_1", 1);          // "_1" in the middle: kept
    a.Variable(7, 5, 0, "second", 1);          // same binding: the first wins
    a.Variable(10, 9, 0, "texels", 2);
    a.Variable(13, 12, 0, "", 3);
    a.Variable(14, 2, 12, "rw_1_1", 4); // storage class decides over the pointer
    // Pointer 99 is not declared anywhere, so the variable has no type to derive and binding 5
    // must be absent from the result.
    a.Variable(15, 99, 0, "no_type", 5);
    a.Variable(16, 5, 0, "unbound", -1);
    a.Variable(17, 2, 2, "x_1", 6); // uniform block, any pointee
    Fsr411::Reflection r;
    std::string error;
    ASSERT_TRUE(Fsr411::Reflect(a.words, r, error)) << error;
    EXPECT_EQ(r.entry, "CSMain");
    EXPECT_EQ(r.local_size, (std::array<std::uint32_t, 3>{64, 2, 1}));
    struct Want {
        std::uint32_t binding;
        VkDescriptorType type;
        const char* name;
    };
    // Both "a_1b_1" and "rw_1_1" come back whole although they end in "_1". "ScratchBuffer_1" and
    // "x_1", which contain it once and at the end, lose it.
    const Want want[] = {{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, "ScratchBuffer"},
                         {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "a_1b_1"},
                         {2, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, "texels"},
                         {3, VK_DESCRIPTOR_TYPE_SAMPLER, ""},
                         {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, "rw_1_1"},
                         {6, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, "x"}};
    // The count comes first because the loop indexes r.bindings by position. It also proves that
    // binding 5, the unbound variable and the second user of binding 1 were dropped. The entries
    // are expected in ascending order of binding.
    ASSERT_EQ(r.bindings.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(r.bindings[i].binding, want[i].binding) << i;
        EXPECT_EQ(r.bindings[i].type, std::uint32_t(want[i].type)) << i;
        EXPECT_EQ(r.bindings[i].name, want[i].name) << i;
    }

    // A zero length would keep a parser on the same word for good, and 0x00050005 claims five
    // words where one is left.
    for (const std::uint32_t bad : {0x00000000u, 0x00050005u}) { // no length; past the end
        Assembler m;
        // A valid instruction comes first, so the refusal must come from walking the instructions
        // and not from the header alone.
        m.Op(30, {1});
        m.words.push_back(bad);
        Fsr411::Reflection out;
        EXPECT_FALSE(Fsr411::Reflect(m.words, out, error));
        EXPECT_EQ(error, "malformed SPIR-V");
    }
}

// ------------------------------------------------------------ recording

constexpr std::uint32_t kRw = 48, kRh = 40, kW = 64, kH = 48;

// Owns the four images, their views and the submitter. A test makes an engine over a Tree, passes
// a frame to Run, and then reads the results through Counters and OutputTexel.
class Fsr411Replay : public TestSupport::VulkanInstanceTest {
protected:
    using GpuImage = Fsr3Testing::GpuImage;
    // Besides storage use, Run clears these images, which needs the transfer destination bit, and
    // downloads them, which needs the source bit.
    static constexpr auto kStorage = vk::ImageUsageFlagBits::eStorage |
                                     vk::ImageUsageFlagBits::eTransferSrc |
                                     vk::ImageUsageFlagBits::eTransferDst;

    void SetUp() override {
        VulkanInstanceTest::SetUp();
        auto& instance = Shared();
        color.emplace(instance, vk::Format::eR16G16B16A16Sfloat, kRw, kRh,
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, 8);
        depth.emplace(instance, vk::Format::eR32Sfloat, kRw, kRh,
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, 4);
        // The counter image stands in the frame's motion slot, so it has the render size. Its
        // integer format lets a pass store counts and raw constant words.
        counters.emplace(instance, vk::Format::eR32Uint, kRw, kRh, kStorage, 4);
        output.emplace(instance, vk::Format::eR16G16B16A16Sfloat, kW, kH, kStorage, 8);
        // This order fixes the view indices 0 to 3 that MakeFrame uses, so the two must change
        // together.
        for (GpuImage* image : {&*color, &*depth, &*counters, &*output}) {
            views.push_back(instance.GetDevice().createImageViewUnique(
                {{},
                 *image->image,
                 vk::ImageViewType::e2D,
                 image->format,
                 {},
                 {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}}));
        }
        submit.emplace(instance);
    }
    void TearDown() override {
        // The device must be idle before its objects go. Views are destroyed before the images
        // they refer to, and the base class is torn down last because the images and the submitter
        // were made from its instance.
        Shared().GetDevice().waitIdle();
        views.clear();
        submit.reset();
        color.reset();
        depth.reset();
        counters.reset();
        output.reset();
        VulkanInstanceTest::TearDown();
    }

    // The engine gets the folder as a string and reads the files while recording, so the tree must
    // still exist when Run is called. Each call returns a new engine with nothing loaded.
    std::unique_ptr<Fsr411::Upscaler> Engine(const Fsr411Testing::Tree& tree) {
        auto& instance = Shared();
        return std::make_unique<Fsr411::Upscaler>(instance.GetPhysicalDevice(),
                                                  instance.GetDevice(), tree.Folder());
    }

    // The values set here appear again as literals in ExpectedMain, so a changed jitter or
    // sharpness must be changed there too. The command buffer is left unset for Run to fill in.
    Fsr411::Frame MakeFrame() {
        auto image = [&](const GpuImage& g, std::size_t view) {
            return Fsr411::Image{*g.image, *views[view], g.width, g.height};
        };
        Fsr411::Frame f;
        f.color = image(*color, 0);
        f.depth = image(*depth, 1);
        f.motion = image(*counters, 2);
        f.output = image(*output, 3);
        f.render_width = kRw;
        f.render_height = kRh;
        f.jitter_x = 0.25f;
        f.jitter_y = -0.5f;
        f.pre_exposure = 2.0f;
        f.sharpness = 0.45f;
        f.sharpen = true;
        f.reset = true;
        f.auto_exposure = true;
        return f;
    }

    // One frame in its own submission: clears the counters, records the
    // replay and reads back the counters and the output. False when Record
    // refused (nothing is read back then).
    bool Run(Fsr411::Upscaler& engine, Fsr411::Frame frame) {
        bool recorded = false;
        // New images have an undefined layout. From the second Run on they are already in the
        // general layout, and the barrier must then say so to keep the state consistent. The flag
        // belongs to the fixture, so it holds across several engines in one test.
        const vk::ImageLayout from =
            first ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral;
        first = false;
        submit->Run([&](vk::CommandBuffer cmd) {
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            for (GpuImage* g : {&*color, &*depth, &*counters, &*output}) {
                Fsr3Testing::Barrier(cmd, *g, from, vk::ImageLayout::eGeneral);
            }
            cmd.clearColorImage(*color->image, vk::ImageLayout::eGeneral,
                                vk::ClearColorValue{std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}},
                                range);
            cmd.clearColorImage(*depth->image, vk::ImageLayout::eGeneral,
                                vk::ClearColorValue{std::array<float, 4>{}}, range);
            // Without this clear the counts of earlier frames would add up, and a skipped pass
            // would still show its old numbers.
            cmd.clearColorImage(*counters->image, vk::ImageLayout::eGeneral,
                                vk::ClearColorValue{std::array<std::uint32_t, 4>{}}, range);
            cmd.clearColorImage(*output->image, vk::ImageLayout::eGeneral,
                                vk::ClearColorValue{std::array<float, 4>{}}, range);
            // The layout stays the same. The barrier orders the clears before the shader reads and
            // writes that Record adds.
            for (GpuImage* g : {&*color, &*depth, &*counters, &*output}) {
                Fsr3Testing::Barrier(cmd, *g, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
            }
            // The frame was passed by value, so the caller's copy keeps its own command buffer
            // field.
            frame.command_buffer = cmd;
            recorded = engine.Record(frame);
            if (recorded) {
                Fsr3Testing::Download(cmd, *counters, vk::ImageLayout::eGeneral);
                Fsr3Testing::Download(cmd, *output, vk::ImageLayout::eGeneral);
            }
        });
        return recorded;
    }

    std::span<const std::uint32_t> Counters(std::size_t pass) const {
        // Each pass owns 64 consecutive texels: pass 28, the last, has texels 1792 to 1855.
        return counters->Texels<std::uint32_t>().subspan(pass * Fsr411Testing::kCounterTexels,
                                                         Fsr411Testing::kCounterTexels);
    }
    float OutputTexel(std::uint32_t x, std::uint32_t y) const {
        // Four half floats make one texel, and the first is red. Texel (1, 2) starts at element (2
        // * 64 + 1) * 4 = 516.
        return TestSupport::HalfToFloat(output->Texels<std::uint16_t>()[(y * kW + x) * 4]);
    }
    // Every texel of the output's red channel equals value.
    void ExpectOutput(float value) const {
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                ASSERT_EQ(OutputTexel(x, y), value) << x << "," << y;
            }
        }
    }

    // Optional, because SetUp can create them only once the instance exists and TearDown must
    // release them in a chosen order.
    std::optional<GpuImage> color, depth, counters, output;
    std::vector<vk::UniqueImageView> views;
    std::optional<Fsr3Testing::Submitter> submit;
    bool first = true;
};

// The counter image holds raw words, so expected floats are compared by their bits and must be
// computed with the same float operations.
std::uint32_t Bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// The three blocks as the table lays them out, for the fixture's frame.
std::vector<std::uint32_t> ExpectedMain(float pre, float previous) {
    const float w = kW, h = kH, rw = kRw, rh = kRh;
    // 26 words, which the shader copies to counters 3 to 28. Floats and integers are mixed, so the
    // output size appears twice as float bits and once as plain integers.
    return {Bits(1 / w),
            Bits(1 / h),
            Bits(w / rw),
            Bits(h / rh),
            Bits(rw / w),
            Bits(rh / h),
            Bits(0.25f),
            Bits(-0.5f),
            Bits(1 / rw),
            Bits(1 / rh),
            Bits(w),
            Bits(h),
            Bits(w),
            Bits(h),
            0,
            0,
            kW,
            kH,
            1,
            kRw,
            kRh,
            Bits(pre),
            Bits(previous),
            1,
            Bits(0.45f),
            0};
}
// Eight words, which land in counters 29 to 36, straight after the main block.
std::vector<std::uint32_t> ExpectedSpd(float pre) {
    // mips floor(log2 48) = 5; one 64 x 64 group
    return {5, 1, 0, 0, Bits(1.0f / kRw), Bits(1.0f / kRh), Bits(pre), 0};
}

TEST_F(Fsr411Replay, PassesSeeTheirBlocksAndCoverTheirGrids) {
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m0");
    auto engine = Engine(tree);
    constexpr std::array<std::uint32_t, 17> shift{1, 0, 1, 1, 2, 2, 2, 3, 3,
                                                  3, 2, 2, 1, 1, 0, 0, 0};
    for (int frame = 0; frame < 2; ++frame) {
        Fsr411::Frame f = MakeFrame();
        // One engine records both frames, so the second also shows that the engine remembers the
        // exposure of the first.
        f.pre_exposure = frame == 0 ? 2.0f : 0.0f; // not above 0: written as 1
        ASSERT_TRUE(Run(*engine, f)) << engine->Error();
        EXPECT_EQ(engine->Error(), "");
        EXPECT_EQ(engine->Describe(), "t1080_m0 output 64x48");
        const float pre = frame == 0 ? 2.0f : 1.0f;
        // The last argument is the previous exposure: 0 for the first frame, which has none, then
        // the 2 of the first frame, even though both frames ask for a reset.
        const auto main = ExpectedMain(pre, frame == 0 ? 0.0f : 2.0f);
        const auto spd = ExpectedSpd(pre);
        for (std::size_t i = 0; i < kPasses.size(); ++i) {
            SCOPED_TRACE(std::string(kPasses[i]) + " frame " + std::to_string(frame));
            const auto c = Counters(i);
            const auto [lx, ly] = Fsr411Testing::LocalSize(kPasses[i]);
            // The grid depends on the local size of the module, so the expected value uses the
            // size this pass was compiled with.
            const auto grid = Fsr411::DispatchGrid(i, kW, kH, kRw, kRh, lx);
            EXPECT_EQ(c[1], grid.x);
            EXPECT_EQ(c[2], grid.y);
            // For rcas the grid is 4 x 3 with 16 x 16 groups, which makes 3072 invocations, one
            // for each pixel of the 64 x 48 output.
            EXPECT_EQ(c[0], grid.x * grid.y * lx * ly) << "invocations";
            EXPECT_EQ(std::vector<std::uint32_t>(c.begin() + 3, c.begin() + 29), main);
            EXPECT_EQ(std::vector<std::uint32_t>(c.begin() + 29, c.begin() + 37), spd);
            EXPECT_FLOAT_EQ(std::bit_cast<float>(c[37]), 0.46651649475097656f);
            // The same constant as in the rounding test, packed into both halves of a word.
            // Truncation would show up here as 0x3776.
            EXPECT_EQ(c[38], 0x37773777u) << "round-to-nearest-even half, twice";
            EXPECT_EQ(c[39], 0u);
            EXPECT_EQ(c[40], 0u);
            EXPECT_EQ(c[41], Bits(pre));
            // The last word of the initializer, 98302, shows that the upload reached its end.
            EXPECT_EQ(c[45], Fsr411Testing::InitializerWord(32767));
            // The output size halved shift times. Pass 7 has shift 3 and expects 8 x 6; pass 17
            // wraps round to entry 0 with shift 1 and expects 32 x 24.
            EXPECT_EQ(c[46], 64u >> shift[i % 17]);
            EXPECT_EQ(c[47], 48u >> shift[i % 17]);
            // Ties each pass to the one before it: a pass that ran out of order, or did not see
            // the earlier write, would report another number. The first pass expects 0, in the
            // second frame too.
            EXPECT_EQ(c[48], i) << "the scratch word of the pass before";
        }
        // Run clears the colour image to 0.5, so this value proves that the pass sampled the
        // frame's own colour image.
        EXPECT_EQ(Counters(PassIndex("prepass"))[49], Bits(0.5f)) << "sampled colour";
        // spd wrote an exposure of 3, postpass 0.25 + 3, rcas + 1.
        ExpectOutput(4.25f);
    }
}

TEST_F(Fsr411Replay, SharpeningAndAutoExposureRouteTheImages) {
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m0");
    auto engine = Engine(tree);
    struct Case {
        bool sharpen, auto_exposure;
        float output;
    };
    // Without sharpening "rw_mlsr_output_color" is the output; without auto
    // exposure "r_auto_exposure_texture" is image 5, cleared to 1.
    for (const Case& c : {Case{false, false, 1.25f}, Case{true, false, 2.25f},
                          Case{false, true, 3.25f}, Case{true, true, 4.25f}}) {
        SCOPED_TRACE(std::to_string(c.sharpen) + std::to_string(c.auto_exposure));
        Fsr411::Frame f = MakeFrame();
        f.sharpen = c.sharpen;
        f.auto_exposure = c.auto_exposure;
        ASSERT_TRUE(Run(*engine, f)) << engine->Error();
        ExpectOutput(c.output);
        // Run cleared the counters, so a zero count means that the pass was not dispatched in this
        // frame.
        EXPECT_EQ(Counters(PassIndex("rcas"))[0] != 0, c.sharpen);
        EXPECT_EQ(Counters(PassIndex("spd"))[0] != 0, c.auto_exposure);
    }
}

TEST_F(Fsr411Replay, AssetFailuresNameTheFileAndRetry) {
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m1");
    const std::string dir = tree.Folder() + "/t1080_m1/";
    // The right magic number in little-endian order, but 16 bytes in all, four short of the
    // 20-byte SPIR-V header.
    const std::vector<std::uint8_t> magic16{0x03, 0x02, 0x23, 0x07, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0, 0};
    std::vector<std::uint8_t> bad_magic(magic16);
    // Long enough for a header, so the changed first byte is the one reason to refuse it.
    bad_magic.resize(20);
    bad_magic[0] = 0x04;
    std::vector<std::uint8_t> no_length(magic16);
    // A full header followed by one zero word: the file passes as SPIR-V, and the instruction of
    // length zero then makes it malformed.
    no_length.resize(24);
    // One byte less than the 131,072 that WriteVariant writes.
    std::vector<std::uint8_t> short_init_bytes(131'071);
    struct Case {
        const char* file;
        std::vector<std::uint8_t> bytes; // empty: the file is removed
        std::string error;
    };
    const Case cases[] = {
        {"pass7.spv", {}, "missing " + dir + "pass7.spv (see the README on FSR 4 assets)"},
        {"prepass.spv",
         {1, 2, 3, 4, 5, 6},
         "missing " + dir + "prepass.spv (see the README on FSR 4 assets)"},
        {"prepass.spv", magic16, dir + "prepass.spv: not SPIR-V"},
        {"rcas.spv", bad_magic, dir + "rcas.spv: not SPIR-V"},
        {"spd.spv", no_length, dir + "spd.spv: malformed SPIR-V"},
        {"initializer.bin", short_init_bytes, "missing or wrong " + dir + "initializer.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new engine for each case, so that no pass loaded earlier can hide the broken file.
        auto engine = Engine(tree);
        const auto path = tree.File("t1080_m1", c.file);
        // Keeps the original bytes, which are written back after the failure. That serves both the
        // retry and the next case, as all cases share one tree.
        std::vector<std::uint8_t> good(std::filesystem::file_size(path));
        {
            std::ifstream in(path, std::ios::binary);
            in.read(reinterpret_cast<char*>(good.data()), std::streamsize(good.size()));
        }
        if (c.bytes.empty()) {
            std::filesystem::remove(path);
        } else {
            Fsr411Testing::WriteFile(path, c.bytes);
        }
        Fsr411::Frame f = MakeFrame();
        // Selects the "_m1" folder, the only variant this tree contains.
        f.ultra = true;
        EXPECT_FALSE(Run(*engine, f));
        EXPECT_EQ(engine->Error(), c.error);
        // The next frame reads the folder again.
        Fsr411Testing::WriteFile(path, good);
        // The same engine must recover once the file is back, so a failed load may not be
        // remembered as final.
        ASSERT_TRUE(Run(*engine, f)) << engine->Error();
        EXPECT_EQ(engine->Describe(), "t1080_m1 output 64x48");
    }
}

TEST_F(Fsr411Replay, BindingNamesMustMatchTheTable) {
    // A name in pass3's module renamed (same length): to a name the table
    // lacks, and a buffer to an image's name (refused, never written).
    struct Case {
        // Both strings must have the same length. A longer or shorter name would move the
        // following words and make the length of the instruction wrong.
        std::string_view from, to;
        const char* error;
    };
    const Case cases[] = {
        {"r_velocity", "r_volocity", "pass3: unknown resource r_volocity"},
        {"ScratchBuffer", "r_input_color", "pass3: wrong descriptor type for r_input_color"}};
    for (const Case& c : cases) {
        Fsr411Testing::Tree tree;
        tree.WriteVariant("t1080_m0");
        const auto pass3 = Fsr411Testing::SyntheticPasses()[PassIndex("pass3")];
        // The spans are read-only views of the built-in modules, so the change is made in a copy.
        std::vector<std::uint32_t> words(pass3.begin(), pass3.end());
        auto* bytes = reinterpret_cast<char*>(words.data());
        // Searches the module as bytes, since the name is packed four characters to a word. Only
        // the first occurrence is replaced.
        const std::size_t at = std::string_view(bytes, words.size() * 4).find(c.from);
        ASSERT_NE(at, std::string_view::npos);
        std::memcpy(bytes + at, c.to.data(), c.to.size());
        Fsr411Testing::WriteFile(tree.File("t1080_m0", "pass3.spv"), Fsr411Testing::Bytes(words));
        auto engine = Engine(tree);
        EXPECT_FALSE(Run(*engine, MakeFrame()));
        EXPECT_EQ(engine->Error(), c.error);
    }
}

// Runs in two processes: TARVEX_FSR4_PROFILE unset, and "1". Each frame
// collects the one eight before it; the report follows 300 collections.
TEST_F(Fsr411Replay, ProfileReportFollows300Collections) {
    const char* profile = std::getenv("TARVEX_FSR4_PROFILE");
    // Only the first character is looked at, so "10" would count as on as well.
    const bool on = profile != nullptr && profile[0] == '1';
    Fsr411Testing::Tree tree;
    tree.WriteVariant("t1080_m0");
    auto engine = Engine(tree);
    const auto reports = [](const std::string& out) {
        std::size_t n = 0;
        for (std::size_t at = out.find("FSR 4.1.1 profile: "); at != std::string::npos;
             at = out.find("FSR 4.1.1 profile: ", at + 1)) {
            ++n;
        }
        return n;
    };
    testing::internal::CaptureStdout();
    // Frame n collects frame n - 8, so 307 frames make 299 collections, one short of a report.
    for (int frame = 0; frame < 307; ++frame) {
        ASSERT_TRUE(Run(*engine, MakeFrame())) << engine->Error();
    }
    // The output may still sit in the stdio buffer, so it is flushed before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(reports(testing::internal::GetCapturedStdout()), 0u);
    testing::internal::CaptureStdout();
    // Frame 308 makes the 300th collection, and a report must appear in this capture if profiling
    // is on.
    ASSERT_TRUE(Run(*engine, MakeFrame())) << engine->Error();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reports(out), on ? 1u : 0u) << out;
    if (on) {
        EXPECT_NE(out.find(" ms/frame  prepass\n"), std::string::npos) << out;
    }
}

TEST_F(Fsr411Replay, UnsupportedSizesAreRefusedBeforeAnything) {
    Fsr411Testing::Tree tree; // empty: a refused size never reaches the files
    auto engine = Engine(tree);
    struct Case {
        std::uint32_t rw, rh, w, h;
    };
    // The first two cases render wider or higher than the output, the next two have a zero side,
    // and the last two exceed 3840 x 2160 by a single pixel.
    for (const Case& c :
         {Case{65, 48, 64, 48}, Case{48, 49, 64, 48}, Case{0, 40, 64, 48}, Case{48, 40, 0, 48},
          Case{1920, 1080, 3841, 2160}, Case{1920, 1080, 3840, 2161}}) {
        Fsr411::Frame f = MakeFrame();
        f.render_width = c.rw;
        f.render_height = c.rh;
        f.output.width = c.w;
        f.output.height = c.h;
        // Record is called directly, with no command buffer set, so the refusal must come before
        // any command is recorded.
        EXPECT_FALSE(engine->Record(f));
        EXPECT_EQ(engine->Error(), "unsupported size " + std::to_string(c.rw) + "x" +
                                       std::to_string(c.rh) + " -> " + std::to_string(c.w) + "x" +
                                       std::to_string(c.h));
    }
    // 3840x2160 from 1920x1080 passes the check (and then looks for its files).
    Fsr411::Frame f = MakeFrame();
    f.render_width = 1920;
    f.render_height = 1080;
    f.output.width = 3840;
    f.output.height = 2160;
    // False again, but for another reason: the message now names spd.spv in the t2160_m0 folder,
    // so the size was accepted and the tier chosen from the output size.
    EXPECT_FALSE(engine->Record(f));
    EXPECT_EQ(engine->Error(),
              "missing " + tree.Folder() + "/t2160_m0/spd.spv (see the README on FSR 4 assets)");
}

} // namespace
