/*
 * Checks number conversions by emitting them on immediates, evaluating the block and comparing the
 * result with known values. The read direction turns a stored number into what the shader sees,
 * and the write direction goes back. Exact conversions are compared bit for bit, while the sRGB
 * curve is compared within a tolerance. Conversions that are not supported must end the process,
 * so those run as death tests.
 */
#include <bit>
#include <cmath>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::IR::Test {
namespace {

using NC = AmdGpu::NumberConversion;
using NumberConversion = IrFixture;

// Emits one conversion of an immediate and evaluates it.
struct Converted {
    // Both members show the same 32 bits, for exact and for approximate comparison.
    u32 bits;
    f32 value;
};

// The input comes as bits because integer formats carry their raw integer in a value typed F32.
// The block should be fresh, since the whole of it is evaluated.
Converted Convert(IrFixture& f, Block* block, u32 input_bits, NC conversion, bool write) {
    IREmitter ir{*block};
    const F32 input = F32{Value{std::bit_cast<f32>(input_bits)}};
    const F32 out = write ? ApplyWriteNumberConversion(ir, input, conversion)
                          : ApplyReadNumberConversion(ir, input, conversion);
    IrEval eval;
    eval.Run(*block);
    const u32 bits = eval.U32(out);
    return {bits, std::bit_cast<f32>(bits)};
}

TEST_F(NumberConversion, Eval) {
    struct Case {
        NC conversion;
        bool write;
        u32 input;
        u32 expected;
    };
    const auto f = [](f32 v) { return std::bit_cast<u32>(v); };
    // For Sint8ToSnormNz both ends of the range map exactly: (2 * -128 + 1) / 255 is -1 and (2 *
    // 127 + 1) / 255 is 1. UnormToUbnorm reads 0.75 as 2 * 0.75 - 1 = 0.5, and the write undoes
    // it.
    const Case cases[] = {
        {NC::Sint8ToSnormNz, false, u32(-128), f(-1.0f)},
        {NC::Sint8ToSnormNz, false, 127, f(1.0f)},
        {NC::Sint8ToSnormNz, true, f(1.0f), 127},
        {NC::Sint8ToSnormNz, true, f(-1.0f), u32(-128)},
        {NC::Sint16ToSnormNz, false, 32767, f(1.0f)},
        {NC::Sint16ToSnormNz, true, f(-1.0f), u32(-32768)},
        {NC::Uint32ToUnorm, true, f(0.5f), 2147483648u},
        {NC::Uint32ToUnorm, false, 2147483648u, f(0.5f)},
        {NC::UintToUscaled, false, 7, f(7.0f)},
        {NC::UintToUscaled, true, f(7.0f), 7},
        {NC::SintToSscaled, false, u32(-3), f(-3.0f)},
        {NC::SintToSscaled, true, f(-3.0f), u32(-3)},
        {NC::UnormToUbnorm, false, f(0.75f), f(0.5f)},
        {NC::UnormToUbnorm, true, f(0.5f), f(0.75f)},
        {NC::None, true, 1234, 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "conversion " << u32(c.conversion) << " write "
                                        << c.write << " input " << c.input);
        EXPECT_EQ(Convert(*this, NewBlock(), c.input, c.conversion, c.write).bits, c.expected);
    }
}

TEST_F(NumberConversion, GammaAndVectors) {
    // The sRGB decoding curve, written from its public definition.
    const auto srgb = [](f32 x) {
        return x > 0.04045f ? std::pow((x + 0.055f) / 1.055f, 2.4f) : x / 12.92f;
    };
    // The inputs cover both parts of the curve: 0.02 lies on the linear piece below 0.04045 and
    // 0.5 on the power piece.
    for (const f32 x : {0.0f, 0.02f, 0.5f, 1.0f}) {
        const Converted out =
            Convert(*this, NewBlock(), std::bit_cast<u32>(x), NC::GammaToLinear, false);
        EXPECT_NEAR(out.value, srgb(x), 1e-6f) << x;
    }

    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value color =
        ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.5f), ir.Imm32(0.5f));
    const Value degamma = ApplyForceDegamma(ir, color);
    const Value unchanged = ApplyReadNumberConversionVec4(ir, color, NC::None);
    // With no conversion the very same value comes back, not a rebuilt vector.
    EXPECT_EQ(unchanged, color);
    IrEval eval;
    eval.Run(*block);
    const LaneValue lanes = eval.Get(degamma);
    EXPECT_NEAR(std::bit_cast<f32>(lanes.words[0]), srgb(0.5f), 1e-6f);
    // Only the colour components are decoded; alpha keeps its exact value.
    EXPECT_EQ(std::bit_cast<f32>(lanes.words[3]), 0.5f);
}

TEST_F(NumberConversion, Stops) {
    EXPECT_EXIT(
        {
            Pools p;
            IREmitter ir{*p.block_pool.Create(p.inst_pool)};
            (void)ApplyWriteNumberConversion(ir, ir.Imm32(1.0f), NC::GammaToLinear);
        },
        ::testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(
        {
            Pools p;
            IREmitter ir{*p.block_pool.Create(p.inst_pool)};
            (void)ApplyReadNumberConversion(ir, ir.Imm32(1.0f), NC(8));
        },
        ::testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace Shader::IR::Test
