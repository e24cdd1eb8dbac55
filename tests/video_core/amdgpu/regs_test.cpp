/*
 * Checks the register file as an array of words and through the typed structures laid over it. The
 * tests write raw words and read them back through fields and getters, so they pin down register
 * positions, bit positions and the decoding of values. Others cover the power-on values and
 * RegDelta, which captures the dirty blocks of one file and applies them to a copy. Unsupported
 * stream and stage numbers must end the process with code 23.
 */
#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "video_core/amdgpu/regs.h"

namespace {

using namespace AmdGpu;

// The power-on values, written out from the register table.
std::map<u32, u32> PowerOnValues() {
    // Holds just the nonzero registers; the test takes an absent entry to mean zero.
    std::map<u32, u32> v;
    const u32 tl = 0x80000000, br = 0x40004000, one = 0x3F800000;
    v[0xA00D] = br;
    v[0xA081] = tl;
    v[0xA082] = br;
    v[0xA083] = 0xDEADBEEF;
    for (u32 i = 0; i < 4; ++i) {
        v[0xA085 + 2 * i] = br;
    }
    v[0xA08C] = 0xAA99AAAA;
    v[0xA08E] = 0xDEADBEEF;
    v[0xA08F] = 0xDEADBEEF;
    v[0xA090] = tl;
    v[0xA091] = br;
    // The first two writes fill 16 register pairs from 0xA094 to 0xA0B3. The third sets the odd
    // register of 16 further pairs, up to 0xA0D3, and leaves the even ones zero.
    for (u32 i = 0; i < 16; ++i) {
        v[0xA094 + 2 * i] = tl;
        v[0xA095 + 2 * i] = br;
        v[0xA0B5 + 2 * i] = one;
    }
    v[0xA0D4] = 0x2A00161A;
    v[0xA1B6] = 2;
    v[0xA204] = 0x00090000;
    v[0xA205] = 4;
    v[0xA295] = 0x100;
    v[0xA296] = 0x80;
    v[0xA297] = 2;
    v[0xA2AA] = 0x1000;
    v[0xA2F7] = 0x1000;
    v[0xA2F9] = 5;
    for (u32 i = 0xA2FA; i <= 0xA2FD; ++i) {
        v[i] = one;
    }
    v[0xA316] = 0xE;
    v[0xA317] = 0x10;
    return v;
}

TEST(RegsTest, SetDefaultsOverAFilledFile) {
    auto regs = std::make_unique<Regs>();
    // Starting from ones proves that SetDefaults also writes the zeros and not just the listed
    // values.
    std::memset(regs.get(), 0xFF, sizeof(Regs));
    regs->SetDefaults();
    const auto expected = PowerOnValues();
    for (u32 i = 0; i < NumRegs; ++i) {
        const auto it = expected.find(i);
        ASSERT_EQ(regs->reg_array[i], it == expected.end() ? 0u : it->second) << std::hex << i;
    }
    EXPECT_EQ(regs->color_target_mask.raw, 0xDEADBEEFu);
    EXPECT_EQ(regs->viewport_depths[15].zmax, 1.0f);
    // The table begins at register 0xA080, so its 85 entries end at 0xA0D4, the 0x2A00161A entry
    // above.
    EXPECT_EQ(REG_ARRAY_DEFAULT.size(), 85u);
    EXPECT_EQ(REG_ARRAY_DEFAULT[0xA08E - 0xA080], 0xDEADBEEFu);
}

TEST(RegsTest, DeltaCarriesDirtyBlocks) {
    auto regs = std::make_unique<Regs>();
    for (u32 i = 0; i < NumRegs; ++i) {
        // Each register gets a different nonzero value, so a captured word tells which register it
        // came from.
        regs->reg_array[i] = i * 3 + 1;
    }
    RegDelta delta;
    // Old contents are put in first to show that Capture replaces them and does not append.
    delta.blocks = {5};
    delta.values = {1};
    delta.Capture(*regs, RegDirty{});
    EXPECT_FALSE(delta.full_clear);
    EXPECT_TRUE(delta.blocks.empty());
    EXPECT_TRUE(delta.values.empty());

    RegDirty dirty;
    // The first and last blocks are marked to test both ends of the file. Block 1663 starts at
    // 1663 * 32 = 0xCFE0.
    dirty.MarkBlock(0);
    dirty.MarkBlock(1663);
    dirty.full = true;
    delta.Capture(*regs, dirty);
    EXPECT_TRUE(delta.full_clear);
    EXPECT_EQ(delta.blocks, (std::vector<u16>{0, 1663}));
    ASSERT_EQ(delta.values.size(), 64u);
    // Values are packed block after block in the order of the blocks list, 32 words each, so index
    // 32 is the first register of the second captured block.
    EXPECT_EQ(delta.values[0], 1u);
    EXPECT_EQ(delta.values[31], 31u * 3 + 1);
    EXPECT_EQ(delta.values[32], 0xCFE0u * 3 + 1);
    EXPECT_EQ(delta.values[63], 0xCFFFu * 3 + 1);

    // A copy brought up to date: defaults first, then the two blocks.
    auto copy = std::make_unique<Regs>();
    std::memset(copy.get(), 0xAB, sizeof(Regs));
    delta.Apply(*copy);
    EXPECT_EQ(copy->reg_array[5], regs->reg_array[5]);
    EXPECT_EQ(copy->reg_array[0xCFFF], regs->reg_array[0xCFFF]);
    EXPECT_EQ(copy->reg_array[0xA08E], 0xDEADBEEFu);
    // The source holds 0x3001 in this register, but its block was not marked, so the copy gets the
    // default. A change travels only if its block was marked dirty before Capture.
    EXPECT_EQ(copy->reg_array[0x1000], 0u);
}

TEST(RegsTest, GsOutputPrimitiveTypes) {
    GsOutPrimitiveType reg{};
    reg.outprim_type = 2;
    reg.outprim_type1 = 1;
    reg.outprim_type2 = 0;
    reg.outprim_type3 = 1;
    // While unique_type_per_stream is 0, the stream number is not used and outprim_type answers
    // even for 5. Once it is set, streams 1 and 2 read their own fields, and 4 is out of range.
    EXPECT_EQ(reg.GetPrimitiveType(5), GsOutputPrimitiveType::TriangleStrip);
    EXPECT_EQ(reg.GetPrimitiveType(2), GsOutputPrimitiveType::TriangleStrip);
    reg.unique_type_per_stream = 1;
    EXPECT_EQ(reg.GetPrimitiveType(1), GsOutputPrimitiveType::LineStrip);
    EXPECT_EQ(reg.GetPrimitiveType(2), GsOutputPrimitiveType::PointList);
    EXPECT_EXIT(reg.GetPrimitiveType(4), testing::ExitedWithCode(23),
                "regs_vertex.cpp:[0-9]+ GetPrimitiveType: Unreachable code!");
}

TEST(RegsTest, StageEnables) {
    struct Case {
        u32 raw;
        u32 stage;
        bool enabled;
    };
    // Stages 0 and 1 are on even with a zero word. Stage 2 follows bit 5, stage 4 bit 2, stage 3
    // either of bits 3 and 4, and stage 5 either of bits 0 and 1; 0x3C sets the bits of the others
    // and leaves stage 5 off.
    const Case cases[] = {
        {0, 0, true},    {0, 1, true},    {0, 2, false},    {0x20, 2, true}, {0x08, 3, true},
        {0x10, 3, true}, {0x18, 3, true}, {0x04, 3, false}, {0x04, 4, true}, {0x01, 5, true},
        {0x02, 5, true}, {0x03, 5, true}, {0x3C, 5, false},
    };
    for (const auto& c : cases) {
        ShaderStageEnable reg;
        std::memcpy(&reg, &c.raw, 4);
        EXPECT_EQ(reg.IsStageEnabled(c.stage), c.enabled) << c.raw << " " << c.stage;
    }
    ShaderStageEnable reg{};
    EXPECT_EXIT(reg.IsStageEnabled(6), testing::ExitedWithCode(23),
                "IsStageEnabled: Unreachable code!");
}

TEST(RegsTest, ColorBufferSwizzles) {
    using enum CompSwizzle;
    struct Case {
        DataFormat format;
        u32 swap;
        CompMapping expected;
    };
    // Components that a format lacks map to Zero. The packed 10_10_10_2 with swap 0 gets the same
    // reversed mapping as 8_8_8_8 with swap 2, so the swap value alone does not decide the order.
    const Case cases[] = {
        {DataFormat::Format10_10_10_2, 0, {Alpha, Blue, Green, Red}},
        {DataFormat::Format8, 3, {Red, Zero, Zero, Zero}},
        {DataFormat::Format8, 1, {Green, Zero, Zero, Zero}},
        {DataFormat::Format8_8, 1, {Red, Alpha, Zero, Zero}},
        {DataFormat::Format8_8_8_8, 1, {Blue, Green, Red, Alpha}},
        {DataFormat::Format8_8_8_8, 2, {Alpha, Blue, Green, Red}},
        {DataFormat::Format8_8_8_8, 3, {Alpha, Red, Green, Blue}},
        {DataFormat::Format5_6_5, 0, {Blue, Green, Red, Zero}},
        {DataFormat::Format11_11_10, 2, {Red, Green, Blue, Zero}},
        {DataFormat::Format4_4_4_4, 0, {Green, Blue, Alpha, Red}},
        {DataFormat::Format32, 3, {Red, Zero, Zero, Zero}},
        // Formats without components read like four-component ones.
        {DataFormat(15), 1, {Blue, Green, Red, Alpha}},
    };
    for (const auto& c : cases) {
        ColorBuffer cb{};
        cb.info.format = u32(c.format);
        cb.info.comp_swap = c.swap;
        EXPECT_EQ(cb.Swizzle(), c.expected) << u32(c.format) << " swap " << c.swap;
    }
}

TEST(RegsTest, TypedViewsOverlayTheArray) {
    auto regs = std::make_unique<Regs>();
    auto& r = regs->reg_array;
    // CB_COLOR2: base, pitch, info (format 10, linear general, number type 6,
    // swap 1), attrib (tile index 14, 4 samples), clear words.
    const u32 cb2 = 0xA318 + 15 * 2;
    r[cb2 + 0] = 0x123456;
    r[cb2 + 1] = 239;
    r[cb2 + 3] = 0x7F;
    r[cb2 + 4] = 10 << 2 | 1 << 7 | 6 << 8 | 1 << 11;
    r[cb2 + 5] = 14 | 2 << 12;
    r[cb2 + 11] = 0x11111111;
    r[cb2 + 12] = 0x22222222;
    // The view is a reference into the array, so the later write to the info word shows through
    // it. The base is in units of 256 bytes: 0x123456 << 8 is 0x12345600, and the 0x7F from the
    // word at offset 3 fills the low byte. The pitch is (239 + 1) * 8 = 1920, and the sample field
    // 2 means 1 << 2 = 4.
    const ColorBuffer& cb = regs->color_buffers[2];
    EXPECT_EQ(cb.Address(), 0x1234567Full);
    EXPECT_EQ(cb.Pitch(), 1920u);
    EXPECT_EQ(cb.GetDataFmt(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(cb.GetRawNumberFmt(), NumberFormat::Srgb);
    EXPECT_EQ(cb.GetNumberFmt(), NumberFormat::Srgb);
    EXPECT_EQ(cb.GetTileMode(), TileMode::DisplayLinearGeneral);
    EXPECT_EQ(cb.NumSamples(), 4u);
    EXPECT_EQ(cb.ClearWord(), 0x2222222211111111ull);
    r[cb2 + 4] = 4 << 2 | 0 << 8; // Format32 unorm reads as Uint
    EXPECT_EQ(cb.GetNumberFmt(), NumberFormat::Uint);
    // With bit 7 now clear, the tile index 14 in the attrib word decides the mode; before, the
    // linear bit overrode it.
    EXPECT_EQ(cb.GetTileMode(), TileMode::Thin2DThin);

    // DB_Z_INFO Z32Float with 2 samples, stencil 8, bases, 1920x1088.
    r[0xA010] = 3 | 1 << 2;
    r[0xA011] = 1;
    r[0xA012] = 0x1000;
    r[0xA013] = 0x2000;
    r[0xA016] = 239 | 135 << 11;
    const DepthBuffer& db = regs->depth_buffer;
    EXPECT_EQ(db.GetZFormat(), DepthBuffer::ZFormat::Z32Float);
    EXPECT_TRUE(db.DepthValid());
    EXPECT_TRUE(db.StencilValid());
    EXPECT_EQ(db.NumSamples(), 2u);
    EXPECT_EQ(db.Pitch(), 1920u);
    // Height is stored like pitch, in units of 8 minus one: (135 + 1) * 8 = 1088.
    EXPECT_EQ(db.Height(), 1088u);
    r[0xA012] = 0;
    // A zero base makes depth invalid although the format is still Z32Float.
    EXPECT_FALSE(db.DepthValid());

    // DB_DEPTH_CONTROL: depth enable, function Greater, stencil func Equal.
    r[0xA200] = 1 << 1 | 4 << 4 | 2 << 8;
    EXPECT_EQ(regs->depth_control.depth_enable, 1u);
    EXPECT_EQ(regs->depth_control.DepthFunc(), CompareFunc::Greater);
    EXPECT_EQ(regs->depth_control.StencilFunc(), CompareFunc::Equal);

    // CB_BLEND1_CONTROL without separate alpha: the colour fields serve both.
    r[0xA1E1] = 4 | 3 << 5 | 5 << 8 | 1u << 30;
    const BlendControl& blend = regs->blend_control[1];
    EXPECT_EQ(blend.AlphaSrcFactor(), BlendControl::BlendFactor::SrcAlpha);
    EXPECT_EQ(blend.AlphaFunc(), BlendControl::BlendFunc::Max);
    EXPECT_EQ(blend.AlphaDstFactor(), BlendControl::BlendFactor::OneMinusSrcAlpha);
    EXPECT_EQ(blend.enable, 1u);

    // PA_SU_SC_MODE_CNTL: cull back, clockwise.
    r[0xA205] = 2 | 4;
    EXPECT_EQ(regs->polygon_control.CullingMode(), CullMode::Back);
    EXPECT_EQ(regs->polygon_control.GetFrontFace(), FrontFace::Clockwise);

    // Stage 3 (ES) program address and user data.
    r[0x2C08 + 64 * 3] = 0x89ABCDEF;
    r[0x2C09 + 64 * 3] = 0xFF;
    r[0x2C0C + 64 * 3] = 42;
    // Each stage takes 64 registers. The high word 0xFF lands above the low word, and the result
    // is shifted by 8 bits, giving 0xFF89ABCDEF00; the mask leaves that value unchanged.
    EXPECT_EQ(regs->stages[3].Address(), 0xFF89ABCDEF00ull & 0xFFFFFFFFFF00ull);
    EXPECT_EQ(regs->stages[3].user_data[0], 42u);
    EXPECT_EQ(regs->stages[0].Address(), 0u);

    // COMPUTE_NUM_THREAD_X and the LDS size.
    r[0x2E07] = 0xFFFF0040;
    r[0x2E13] = 3u << 15;
    // The thread count uses the low 16 bits, so 0xFFFF0040 gives 0x40 = 64. The size field starts
    // at bit 15, and its 3 units of 512 make 1536.
    EXPECT_EQ(regs->compute_program.NumThreadsX(), 64u);
    EXPECT_EQ(regs->compute_program.SharedMemSize(), 1536u);

    // Bit 6 lies outside the primitive type field and must not reach the result.
    r[0xC242] = 0x3F | 0x40;
    EXPECT_EQ(u32(regs->primitive_type.Get()), 0x3Fu);
}

} // namespace
