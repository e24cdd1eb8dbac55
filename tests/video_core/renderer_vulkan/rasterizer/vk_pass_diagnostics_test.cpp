// Pass diagnostics without a device: label colours, the pass-dump switches,
// the render-target signature, dumps at pass boundaries (through a double of
// the image dump), the GPU-lag histogram, the census line and the GPU
// profiler's pass labels.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/device/vk_debug_markers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pass_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_pass_marking.h"

namespace {

using namespace Vulkan;

// Checks the diagnostics as plain CPU code: inputs are written by hand and the returned values,
// texts or recorded dumps are compared exactly. Most tests call one function on a small struct,
// and the builders for the census and label fields give a base that single tests then alter. The
// pass-boundary and frame-lag tests are different, as they drive an object that keeps state
// between calls, so the order of calls in them is part of what is tested.
TEST(LabelColorTest, BytesAreRedGreenBlueAlpha) {
    // The packed word holds alpha in its top byte, then red, green and blue, while the array is in
    // red, green, blue, alpha order. So 0xFF0000FF is opaque blue.
    EXPECT_EQ(LabelColor(0xFF0000FFu), (std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(LabelColor(0x00FF0000u), (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(LabelColor(0x0000FF00u), (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));
}

// The first string must ask for image dumps and the second must not ask for compute dumps. An
// empty compute string counts as unset, and "10" turns images on just as "1" does.
TEST(PassDumpSwitchTest, ImagesOnOnlyWithoutComputeDumps) {
    const struct {
        const char* images;
        const char* cs;
        bool on;
    } cases[] = {{"1", nullptr, true},  {"1", "", true},           {"1", "1", false},
                 {"0", nullptr, false}, {nullptr, nullptr, false}, {"10", nullptr, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(PassDumpsWanted(c.images, c.cs), c.on)
            << (c.images ? c.images : "unset") << " / " << (c.cs ? c.cs : "unset");
    }
    EXPECT_EQ(PerDrawTarget(nullptr), 0u);
    EXPECT_EQ(PerDrawTarget(""), 0u);
    // The address is read as hexadecimal without a 0x prefix; unset and empty text both give 0,
    // which chooses no target.
    EXPECT_EQ(PerDrawTarget("10A000"), 0x10A000u);
}

TEST(TargetSignatureTest, AddressesOfTargetsWithAFormat) {
    AmdGpu::Regs regs{};
    // Registers of neighbouring targets lie 15 apart. Within a target, +0 is the base address in
    // units of 256 bytes, +3 the view and +4 the word with the format and tiling bits.
    constexpr u32 Base0 = 0xA318, Stride = 15;
    regs.reg_array[Base0] = 0x1000;          // target 0 at 0x100000
    regs.reg_array[Base0 + 4] = 10u << 2;    // format, tiled
    regs.reg_array[Base0 + 3] = 0x25;        // view: ignored while tiled
    regs.reg_array[Base0 + Stride] = 0x2000; // target 1, linear general
    // Bit 7 marks the target as linear general. Its base 0x2000 gives 0x200000, and the low byte
    // of the view, 0xFF out of 0x1FF, is added to make 0x2000FF.
    regs.reg_array[Base0 + Stride + 4] = 10u << 2 | 1u << 7;
    regs.reg_array[Base0 + Stride + 3] = 0x1FF;  // low 8 bits join the address
    regs.reg_array[Base0 + 2 * Stride] = 0x3000; // target 2: no format, off
    const TargetSignature signature = MakeTargetSignature(regs);
    EXPECT_EQ(signature[0], 0x100000u);
    EXPECT_EQ(signature[1], 0x2000FFu);
    EXPECT_EQ(signature[2], 0u);
}

// Drives one PassBoundary and keeps each image dump it asks for as an id and tag pair, in call
// order. The signatures a and b differ in their first target address, which is enough to make them
// different passes.
class PassBoundaryTest : public ::testing::Test {
protected:
    // The callback holds a pointer to the fixture, so it must not outlive the test that made it.
    PassBoundary::Dump Recorder() {
        return [this](PassBoundary::ImageId id, const std::string& tag) {
            dumps.emplace_back(id, tag);
        };
    }
    std::vector<std::pair<u32, std::string>> dumps;
    PassBoundary pass;
    TargetSignature a{0x1000};
    TargetSignature b{0x2000};
};

TEST_F(PassBoundaryTest, TwoDrawsIntoTheSameTargetsMakeOnePass) {
    // The arguments are the signature of the coming work, whether it is a dispatch, whether dumps
    // are being captured, the address for per-draw dumps (0 for none) and the dump callback.
    // Nothing is noted yet, so this call dumps nothing and uses up no pass number.
    pass.Boundary(a, false, true, 0, Recorder());
    const std::array<u32, 2> targets{7, 8};
    // Targets and textures are noted after the boundary of their draw, because a boundary that
    // ends a pass dumps and empties both lists.
    pass.SetTargets(targets);
    pass.NoteTexture(3);
    pass.Boundary(a, false, true, 0, Recorder()); // same pass
    EXPECT_TRUE(dumps.empty());
    pass.Boundary(b, false, true, 0, Recorder()); // the pass ends
    // Targets come first, in the order they were set and tagged with the pass number; the textures
    // the pass read follow, tagged "tex".
    const std::vector<std::pair<u32, std::string>> expected{{7, "p000"}, {8, "p000"}, {3, "tex"}};
    EXPECT_EQ(dumps, expected);
    EXPECT_TRUE(pass.Targets().empty());
    EXPECT_TRUE(pass.Textures().empty());
    EXPECT_EQ(pass.Last(), b);
}

TEST_F(PassBoundaryTest, ADispatchEndsThePassAndClearsTheSignature) {
    pass.Boundary(a, false, false, 0, Recorder());
    pass.NoteTexture(3);
    // The signature is the same as before, so only the dispatch flag can end the pass here.
    pass.Boundary(a, true, false, 0, Recorder());
    EXPECT_EQ(pass.Last(), TargetSignature{});
    EXPECT_TRUE(pass.Textures().empty()); // emptied without dumps while not capturing
    EXPECT_TRUE(dumps.empty());
    // The next draw into the same targets starts a new pass.
    const std::array<u32, 1> targets{5};
    pass.SetTargets(targets);
    // The dispatch left an empty signature, so a no longer matches and image 5 is dumped. Its tag
    // is still p000, as the boundaries without capture did not advance the number.
    pass.Boundary(a, false, true, 0, Recorder());
    EXPECT_EQ(dumps, (std::vector<std::pair<u32, std::string>>{{5, "p000"}}));
}

TEST_F(PassBoundaryTest, PerDrawDumpsOfTheChosenTargetAndNineTargets) {
    // 0x1000 is the first address in signature a, so the per-draw dumps pick the first target,
    // image 1. No target is set at this first call, so it dumps nothing.
    pass.Boundary(a, false, true, 0x1000, Recorder());
    const std::array<u32, 9> nine{1, 2, 3, 4, 5, 6, 7, 8, 9}; // eight colours and depth
    pass.SetTargets(nine);
    EXPECT_EQ(pass.Targets().size(), 9u);
    pass.Boundary(a, false, true, 0x1000, Recorder());
    pass.Boundary(a, false, true, 0x1000, Recorder());
    // The signature stays the same, so the pass does not end and no "p" dump appears; each later
    // boundary dumps image 1 under the next draw number.
    EXPECT_EQ(dumps, (std::vector<std::pair<u32, std::string>>{{1, "d000"}, {1, "d001"}}));
}

// Note takes a frame number, that frame's tick and a test for finished ticks, and returns how many
// earlier frames are still unfinished.
TEST(FrameLagTest, UnfinishedEarlierFramesGiveTheBucket) {
    FrameLag lag;
    u64 completed = 0;
    const auto done = [&completed](u64 tick) { return tick <= completed; };
    EXPECT_EQ(lag.Note(1, 10, done), 0u); // the first frame never lags
    EXPECT_EQ(lag.Note(2, 11, done), 1u);
    EXPECT_EQ(lag.Note(3, 12, done), 2u);
    EXPECT_EQ(lag.Note(4, 13, done), 3u); // frames 1-3 (ticks 10-12) unfinished
    completed = 12;
    // Ticks 10 to 12 are now done, so only frame 4 with tick 13 is behind.
    EXPECT_EQ(lag.Note(5, 14, done), 1u);
    completed = 14;
    EXPECT_EQ(lag.Note(6, 15, done), 0u);
    // Frames 1 and 6 fall in bucket 0, frames 2 and 5 in bucket 1, frame 3 in 2 and frame 4 in 3.
    // Taking the report clears the counts, so the second one lists no buckets.
    EXPECT_EQ(lag.TakeReport(),
              "GPU lag at frame start (frames not finished: count): 0:2 1:2 2:1 3:1");
    EXPECT_EQ(lag.TakeReport(), "GPU lag at frame start (frames not finished: count):");
}

// No tick ever finishes here, so by frame 40 there are 39 unfinished frames, yet the result stays
// at 15.
TEST(FrameLagTest, LooksBackFifteenFramesAtMost) {
    FrameLag lag;
    const auto never = [](u64) { return false; };
    u32 last = 0;
    for (u64 frame = 1; frame <= 40; ++frame) {
        last = lag.Note(frame, 100 + frame, never);
    }
    EXPECT_EQ(last, 15u);
}

// A single-sampled pass whose area equals its depth size. Fields not set here keep their defaults,
// which the expected text shows as zeros, "equal" and "none".
PassCensus::State Example() {
    PassCensus::State census;
    census.target_samples = {1};
    census.depth_samples = 1;
    census.raster_samples = 1;
    census.stencil_test = 1;
    census.depth_layout = "DepthStencilAttachmentOptimal";
    census.area_width = 1920;
    census.area_height = 1080;
    census.depth_width = 1920;
    census.depth_height = 1080;
    return census;
}

TEST(PassCensusTest, FormatsTheDocumentedExample) {
    EXPECT_EQ(PassCensus::Format(Example()),
              "state samples c1 d1 r1 equal shading 0 | stencil t1 w0 c0 | zclear none | ds "
              "DepthStencilAttachmentOptimal | fb 0 | area 1920x1080");
}

// The depth size is printed only when it differs from the area. Several target sample counts are
// joined by commas.
TEST(PassCensusTest, NarrowedAreaShowsTheDepthSizeAndOtherFields) {
    PassCensus::State census = Example();
    census.target_samples = {4, 1};
    census.area_width = 1280;
    census.area_height = 720;
    census.sample_mode = 1;
    census.depth_clear = 2;
    census.feedback = 1;
    census.sample_shading = 1;
    EXPECT_EQ(PassCensus::Format(census),
              "state samples c4,1 d1 r1 mixed-amd shading 1 | stencil t1 w0 c0 | zclear htile "
              "| ds DepthStencilAttachmentOptimal | fb 1 | area 1280x720 (depth 1920x1080)");
    // 9 has no mode name, so the text shows "?" in its place.
    census.sample_mode = 9;
    census.depth_clear = 1;
    EXPECT_NE(PassCensus::Format(census).find("r1 ? shading"), std::string::npos);
    EXPECT_NE(PassCensus::Format(census).find("zclear register"), std::string::npos);
}

// Without colour targets the sample list reads c0, and an unset depth layout reads "-".
TEST(PassCensusTest, DepthOnlyPass) {
    PassCensus::State census;
    census.depth_samples = 1;
    census.raster_samples = 1;
    census.area_width = 64;
    census.area_height = 32;
    census.depth_width = 64;
    census.depth_height = 32;
    EXPECT_EQ(PassCensus::Format(census),
              "state samples c0 d1 r1 equal shading 0 | stencil t0 w0 c0 | zclear none | ds - | "
              "fb 0 | area 64x32");
    EXPECT_EQ(PassCensus::ChooseSampleMode({}, true, 1, false, false),
              PassCensus::SampleMode::Equal);
}

// Equal needs no extension. With the AMD flag any mismatch in the table is MixedAmd, even if the
// NV flag is set too. The NV flag alone helps only when the colour targets agree and depth
// differs: {4, 4} with depth 1 is MixedNv, but {4, 1} is ForcedEqual. Without depth its sample
// count of 0 is ignored, as the last row shows.
TEST(PassCensusTest, SampleModeTable) {
    using PassCensus::SampleMode;
    const struct {
        std::vector<u8> targets;
        bool depth;
        u8 depth_samples;
        bool amd, nv;
        SampleMode mode;
    } cases[] = {
        {{4, 1}, false, 0, true, false, SampleMode::MixedAmd},
        {{4, 1}, false, 0, false, false, SampleMode::ForcedEqual},
        {{4, 1}, false, 0, false, true, SampleMode::ForcedEqual},
        {{4, 4}, true, 1, false, true, SampleMode::MixedNv},
        {{4, 4}, true, 1, false, false, SampleMode::ForcedEqual},
        {{4, 4}, true, 1, true, true, SampleMode::MixedAmd},
        {{4, 4}, true, 4, false, false, SampleMode::Equal},
        {{1}, false, 0, false, false, SampleMode::Equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PassCensus::ChooseSampleMode(c.targets, c.depth, c.depth_samples, c.amd, c.nv),
                  c.mode);
    }
}

// The pixel shader hash stays unset, so the label prints it as sixteen zeros.
PassLabelFields TwoTargets() {
    PassLabelFields fields;
    fields.width = 1920;
    fields.height = 1080;
    fields.vs_hash = 0x1234;
    fields.depth = vk::Format::eD32SfloatS8Uint;
    fields.color_count = 2;
    fields.colors[0] = vk::Format::eB8G8R8A8Unorm;
    fields.colors[1] = vk::Format::eR16G16B16A16Sfloat;
    return fields;
}

TEST(PassLabelTest, TextOfTheDocumentedPass) {
    EXPECT_EQ(PassLabelText(TwoTargets()),
              "pass 1920x1080 [B8G8R8A8Unorm R16G16B16A16Sfloat ] depth D32SfloatS8Uint vs "
              "0000000000001234 ps 0000000000000000");
    PassLabelFields fields = TwoTargets();
    fields.colors[0].reset();
    fields.depth.reset();
    // A value that names no format must still give readable text, with the number in hexadecimal;
    // an empty colour slot or missing depth prints "-".
    fields.colors[1] = static_cast<vk::Format>(0x7654321);
    EXPECT_EQ(PassLabelText(fields), "pass 1920x1080 [- invalid ( 7654321 ) ] depth - vs "
                                     "0000000000001234 ps 0000000000000000");
}

// The id must depend on the field values alone, so that two separately built but equal sets share
// one label, while a change to one format or hash gives another.
TEST(PassLabelTest, IdsFollowTheFields) {
    const u64 id = PassLabelId(TwoTargets());
    EXPECT_EQ(PassLabelId(TwoTargets()), id);
    PassLabelFields other = TwoTargets();
    other.colors[1] = vk::Format::eR8G8B8A8Unorm;
    EXPECT_NE(PassLabelId(other), id);
    other = TwoTargets();
    other.colors[0].reset(); // an empty slot differs from any format
    EXPECT_NE(PassLabelId(other), id);
    other = TwoTargets();
    other.ps_hash = 1;
    EXPECT_NE(PassLabelId(other), id);
}

} // namespace
