// Builder output read by the command processor: a frame's worth of builder
// calls, run as one graphics command buffer, must set the registers the
// builders name and reach the rasterizer as the draws and markers they are.
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pm4_builders.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::Testing::RecordingRasterizer;
using AmdGpu::Testing::RunGraphics;

constexpr u32 ShBase = 0x2C00;
constexpr u32 CtxBase = 0xA000;
constexpr u32 UcBase = 0xC000;

// Appends one builder call's reserved space to the command buffer.
struct CommandBuffer {
    std::vector<u32> words;
    template <typename F>
    s32 Add(u32 reserved, F&& call) {
        const std::size_t at = words.size();
        words.resize(at + reserved);
        return call(words.data() + at, reserved);
    }
};

TEST(Pm4CommandProcessor, ReadsABuiltFrame) {
    const std::vector<u32> vs = {0x00123400, 0, 0x1111, 0x2222, 0x3, 0x4, 0x5};
    std::vector<u32> ps(12);
    for (u32 i = 2; i < ps.size(); ++i) {
        ps[i] = 0x100 + i;
    }
    ps[0] = 0x00123500;

    CommandBuffer cb;
    ASSERT_EQ(cb.Add(256, sceGnmDrawInitDefaultHardwareState350), 256);
    ASSERT_EQ(cb.Add(29, [&](u32* b, u32 s) { return sceGnmSetVsShader(b, s, vs.data(), 0); }), 0);
    ASSERT_EQ(cb.Add(40, [&](u32* b, u32 s) { return sceGnmSetPsShader(b, s, ps.data()); }), 0);
    ASSERT_EQ(cb.Add(3, [](u32* b, u32 s) { return sceGnmSetVgtControl(b, s, 63, 1, 0); }), 0);
    ASSERT_EQ(cb.Add(6, [](u32* b, u32 s) { return sceGnmInsertPushMarker(b, s, "abc"); }), 0);
    ASSERT_EQ(cb.Add(7, [](u32* b, u32 s) { return sceGnmDrawIndexAuto(b, s, 3, 0); }), 0);
    ASSERT_EQ(cb.Add(6, sceGnmInsertPopMarker), 0);
    const std::vector<u32> vs2 = {0x00123600, 0, 0x1111, 0x2222, 0x30, 0x40, 0x50};
    ASSERT_EQ(cb.Add(29, [&](u32* b, u32 s) { return sceGnmUpdateVsShader(b, s, vs2.data(), 0); }),
              0);

    auto lp = std::make_unique<AmdGpu::Liverpool>();
    RecordingRasterizer raster;
    lp->rasterizer = &raster;
    lp->markers_enabled = true;
    auto& regs = lp->regs.reg_array;

    ASSERT_TRUE(RunGraphics(*lp, cb.words));

    // Default state.
    EXPECT_EQ(regs[CtxBase + 0x2DE], 0x1E9u);
    EXPECT_EQ(regs[CtxBase + 0x293], 0x06020000u);
    EXPECT_EQ(regs[CtxBase + 0x102], 0u);
    EXPECT_EQ(regs[UcBase + 0x200], 0xE0000000u);
    EXPECT_EQ(regs[ShBase + 0x047], 0x1Cu);
    // Shader stages; the update moves the program, and its context hints
    // are no register writes.
    EXPECT_EQ(regs[ShBase + 0x48], 0x00123600u);
    EXPECT_EQ(regs[ShBase + 0x4A], 0x1111u);
    EXPECT_EQ(regs[CtxBase + 0x207], 0x5u);
    EXPECT_EQ(regs[CtxBase + 0x1C3], 0x4u);
    EXPECT_EQ(regs[ShBase + 0x08], 0x00123500u);
    EXPECT_EQ(regs[CtxBase + 0x1C5], 0x105u);
    EXPECT_EQ(regs[CtxBase + 0x08F], 0x10Bu);
    // Vertex grouping, set after the default state's 0xFF.
    EXPECT_EQ(regs[CtxBase + 0x2AA], 0x1003Fu);

    ASSERT_EQ(raster.calls.size(), 1u);
    EXPECT_EQ(raster.calls[0].kind, "Draw");
    EXPECT_FALSE(raster.calls[0].indexed);
    EXPECT_EQ(raster.markers, (std::vector<std::string>{"begin abc true", "end true"}));
}

} // namespace
