// The dynamic-state shadow: each of the 26 flags sends exactly its command
// once and only while set; capabilities the device lacks hold their
// commands back. The viewport and scissor translation of the registers,
// and the forced-clear decisions of colour passes.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_render_clears.h"

namespace {

using Vulkan::DynamicState;
using Flag = DynamicState::Flag;

// Commands a commit issues (they are counted, never run).
u32 Commit(DynamicState& state, bool bounds = true, bool masks = true) {
    u32 issued = 0;
    state.CommitWith(bounds, masks, false, [&issued](auto&&) { ++issued; });
    return issued;
}

TEST(DynamicStateTest, EveryFlagSendsItsCommandOnce) {
    DynamicState state;
    // The feedback loop has no command in these headers: 25 are sent.
    EXPECT_EQ(Commit(state), DynamicState::NumFlags - 1);
    EXPECT_EQ(state.dirty, 1u << Flag::FeedbackLoop);
    state.dirty = 0;
    EXPECT_EQ(Commit(state), 0u);
    for (u32 flag = 0; flag + 1 < DynamicState::NumFlags; ++flag) {
        state.dirty = 1u << flag;
        EXPECT_EQ(Commit(state), 1u) << flag;
        EXPECT_EQ(state.dirty, 0u) << flag;
    }
    // Without depth bounds or dynamic write masks those commands wait.
    state.dirty =
        1u << Flag::DepthBounds | 1u << Flag::DepthBoundsTestEnable | 1u << Flag::ColorWriteMasks;
    EXPECT_EQ(Commit(state, false, false), 0u);
    EXPECT_EQ(Commit(state), 3u);
}

TEST(DynamicStateTest, OnlyChangedValuesAreMarked) {
    DynamicState state;
    state.dirty = 0;
    state.Set(Flag::CullMode, state.cull_mode, vk::CullModeFlags{});
    EXPECT_EQ(state.dirty, 0u);
    state.Set(Flag::CullMode, state.cull_mode, vk::CullModeFlags{vk::CullModeFlagBits::eBack});
    EXPECT_EQ(state.dirty, 1u << Flag::CullMode);
    state.dirty = 0;
    DynamicState::ViewportList list{vk::Viewport{0, 0, 64, 64, 0, 1}};
    state.SetViewports(list);
    EXPECT_EQ(state.dirty, 1u << Flag::Viewports);
    state.dirty = 0;
    state.SetViewports(list);
    EXPECT_EQ(state.dirty, 0u);
    // A NaN never compares equal: it is sent again every time.
    list[0].x = std::numeric_limits<float>::quiet_NaN();
    state.SetViewports(list);
    state.dirty = 0;
    state.SetViewports(list);
    EXPECT_EQ(state.dirty, 1u << Flag::Viewports);
    state.dirty = 0;
    const std::array<float, 4> nan_blend{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
    state.SetBlendConstants(nan_blend);
    state.dirty = 0;
    state.SetBlendConstants(nan_blend);
    EXPECT_EQ(state.dirty, 1u << Flag::BlendConstants);
}

// A register file with one viewport of the given scale and offset and the
// screen scissor (0,0)-(64,64).
std::unique_ptr<AmdGpu::Regs> ViewportRegs() {
    auto regs = std::make_unique<AmdGpu::Regs>();
    auto& r = regs->reg_array;
    for (u32 i = 0; i < 4; ++i) {
        r[0xA10F + i] = std::bit_cast<u32>(32.0f);
    }
    r[0xA10F + 4] = std::bit_cast<u32>(0.5f);
    r[0xA10F + 5] = std::bit_cast<u32>(0.5f);
    r[0xA206] = 0x3F;
    r[0xA00D] = 64u << 16 | 64;
    r[0xA081] = 1u << 31;
    r[0xA082] = 64u << 16 | 64;
    r[0xA091] = 64u << 16 | 64;
    return regs;
}

TEST(DynamicStateTest, ViewportsAndScissorsFromRegisters) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, u32>> regs;
        vk::Viewport viewport;
        vk::Rect2D scissor;
    };
    const u32 negative_tl = u32(u16(s16(-8))) | u32(u16(s16(-4))) << 16;
    const std::vector<Case> cases{
        {"plain", {}, {0, 0, 64, 64, 0, 1}, {{0, 0}, {64, 64}}},
        {"dx clip space", {{0xA204, 1u << 19}}, {0, 0, 64, 64, 0.5f, 1}, {{0, 0}, {64, 64}}},
        {"negative offset clamps to 0 and shrinks",
         {{0xA00C, negative_tl}, {0xA081, 0}, {0xA080, negative_tl}},
         {0, 0, 64, 64, 0, 1},
         {{0, 0}, {56, 60}}},
        {"generic scissor narrows",
         {{0xA091, 40u << 16 | 20}},
         {0, 0, 64, 64, 0, 1},
         {{0, 0}, {20, 40}}},
        {"window offset moves the window",
         {{0xA081, 0}, {0xA080, 8u << 16 | 8}},
         {0, 0, 64, 64, 0, 1},
         {{8, 8}, {56, 56}}},
        {"clip disabled covers the device",
         {{0xA204, 1u << 16}},
         {0, 0, 16384, 16384, 0, 1},
         {{0, 0}, {64, 64}}},
    };
    for (const Case& c : cases) {
        auto regs = ViewportRegs();
        for (const auto& [index, value] : c.regs) {
            regs->reg_array[index] = value;
        }
        DynamicState::ScissorList scissors;
        const auto viewports = Vulkan::ComputeViewports(*regs, {}, scissors);
        ASSERT_EQ(viewports.size(), 1u) << c.name;
        ASSERT_EQ(scissors.size(), 1u) << c.name;
        EXPECT_EQ(viewports[0], c.viewport) << c.name;
        EXPECT_EQ(scissors[0], c.scissor) << c.name;
    }
    // No viewport at all: the one-pixel default.
    AmdGpu::Regs empty{};
    DynamicState::ScissorList scissors;
    const auto viewports = Vulkan::ComputeViewports(empty, {}, scissors);
    ASSERT_EQ(viewports.size(), 1u);
    EXPECT_EQ(viewports[0], (vk::Viewport{-1, -1, 1, 1, 0, 1}));
    EXPECT_EQ(scissors[0], (vk::Rect2D{{0, 0}, {1, 1}}));
}

TEST(DynamicStateTest, HtileSizeOfADepthTarget) {
    EXPECT_EQ(Vulkan::HtileBytes(1920, 1080, 1), 4u * 256 * 192);
    EXPECT_EQ(Vulkan::HtileBytes(8, 8, 0), 4u * 64 * 64);
    EXPECT_EQ(Vulkan::HtileBytes(520, 8, 2), 2u * 4 * 128 * 64);
}

using Vulkan::RenderClears;
constexpr u32 Float = 7;
constexpr u32 Rgba16 = 12;
constexpr u32 OneOneAdd = 1u << 30 | 1u << 8 | 1u;

TEST(RenderClearsTest, SmallAndAccumulationTargetsAreClearedOncePerFrame) {
    RenderClears clears;
    const RenderClears::Target small{0x1000, 256, 256, Float, Rgba16, false, 0};
    EXPECT_TRUE(clears.ForcedClear(small, 5));
    EXPECT_FALSE(clears.ForcedClear(small, 5));
    EXPECT_TRUE(clears.ForcedClear(small, 6));
    // An 8-bit format typed float is not a small float target.
    EXPECT_FALSE(clears.ForcedClear({0x2000, 256, 256, Float, 1, false, 0}, 5));
    EXPECT_FALSE(clears.ForcedClear({0x2100, 1, 1, Float, Rgba16, false, 0}, 5));
    // Accumulation: cleared at its first pass of the second consecutive frame.
    const RenderClears::Target accumulation{0x3000, 1920, 1080, Float, Rgba16, false, OneOneAdd};
    EXPECT_FALSE(clears.ForcedClear(accumulation, 10));
    EXPECT_TRUE(clears.ForcedClear(accumulation, 11));
    EXPECT_FALSE(clears.ForcedClear(accumulation, 11));
    // Skipping a frame starts the count again.
    EXPECT_FALSE(clears.ForcedClear(accumulation, 13));
    // A fast-cleared target is never forced.
    clears.NoteFastCleared(0x3000);
    EXPECT_FALSE(clears.ForcedClear(accumulation, 14));
}

// The fast-clear bit: a clear to the register colour; a forced clear wins
// and clears to zero; an accumulation target begun with the bit set is
// never forced afterwards.
TEST(RenderClearsTest, TheFastClearBitClearsToTheRegisterColour) {
    RenderClears clears;
    const auto decide = [&](const RenderClears::Target& target, u64 frame, bool bit) {
        const RenderClears::Decision d = clears.Decide(target, frame, bit);
        return std::pair{d.clear, d.from_register};
    };
    const RenderClears::Target plain{0x4000, 1280, 720, 0, 10, false, 0};
    EXPECT_EQ(decide(plain, 1, true), std::pair(true, true));
    EXPECT_EQ(decide(plain, 1, false), std::pair(false, false));
    const RenderClears::Target small{0x5000, 256, 256, Float, Rgba16, false, 0};
    EXPECT_EQ(decide(small, 1, true), std::pair(true, false));
    EXPECT_EQ(decide(small, 1, true), std::pair(true, true));
    const RenderClears::Target accumulation{0x6000, 1920, 1080, Float, Rgba16, false, OneOneAdd};
    EXPECT_EQ(decide(accumulation, 1, true), std::pair(true, true));
    EXPECT_EQ(decide(accumulation, 2, false), std::pair(false, false));
    EXPECT_EQ(decide(accumulation, 3, false), std::pair(false, false));
}

TEST(RenderClearsTest, AFullTableDecidesFalseAndSaysSoOnce) {
    RenderClears clears;
    for (u64 i = 0; i < 16; ++i) {
        EXPECT_TRUE(clears.ForcedClear({0x10000 + i * 0x100, 64, 64, Float, Rgba16, false, 0}, 1));
    }
    EXPECT_EQ(clears.ExhaustionReports(), 0u);
    EXPECT_FALSE(clears.ForcedClear({0x90000, 64, 64, Float, Rgba16, false, 0}, 1));
    EXPECT_FALSE(clears.ForcedClear({0x90100, 64, 64, Float, Rgba16, false, 0}, 1));
    EXPECT_EQ(clears.ExhaustionReports(), 1u);
}

} // namespace
