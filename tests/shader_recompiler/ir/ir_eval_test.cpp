/*
 * Checks an evaluator for shader IR by building small programs, running them over a number of
 * lanes and comparing what each lane holds with values worked out by hand. The table-driven tests
 * make a new block and a new evaluator per case, so no registers or memory carry over from one
 * case to the next. Instructions go in at a block's end in the order they will run, and results
 * are read afterwards through the same value handles. Registers and memory that a program reads
 * are filled in before the run. The last programs add control flow, first with lanes that agree on
 * branches, then with lanes that part and meet again.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest-spi.h>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "ir_verifier.h"

namespace Shader::IR::Test {
namespace {

using IrEvalTest = IrFixture;

// Comparing bit patterns rather than floats makes the checks exact: 0.0 and -0.0 count as
// different, and a NaN can equal itself.
u32 Bits(f32 f) {
    return std::bit_cast<u32>(f);
}

// Single instructions on immediates against values worked out by hand from
// the ISA's definitions.
TEST_F(IrEvalTest, Alu) {
    // One u64 holds an expected result of whatever width. A 32-bit result is stored zero-extended,
    // so -3 is written u32(-3), which is 0xFFFFFFFD in the low half.
    struct Case {
        Opcode op;
        std::vector<Value> args;
        u64 expected;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Edge cases worth knowing: a shift by 33 uses the count modulo 32, so 1 becomes 2; -7 / 2
    // truncates towards zero to -3; the high word of -2 * 3 is all ones. FindSMsb32 looks for the
    // highest bit that differs from the sign, which is bit 0 for -2, and gives all ones for -1,
    // where there is none. FPSin and FPCos take turns, not radians: 0.25 is a quarter turn with
    // sine 1. Float to integer conversion saturates and turns NaN into 0.
    const Case cases[] = {
        {Opcode::IAdd32, {Value{0xFFFFFFFFu}, Value{2u}}, 1},
        {Opcode::ISub64, {Value{u64{0}}, Value{u64{1}}}, ~u64{0}},
        {Opcode::SMulHi, {Value{u32(-2)}, Value{3u}}, 0xFFFFFFFF},
        {Opcode::UMulHi, {Value{0x80000000u}, Value{4u}}, 2},
        {Opcode::SDiv32, {Value{u32(-7)}, Value{2u}}, u32(-3)},
        {Opcode::UMod32, {Value{7u}, Value{4u}}, 3},
        {Opcode::ShiftLeftLogical32, {Value{1u}, Value{33u}}, 2},
        {Opcode::ShiftRightArithmetic32, {Value{0x80000000u}, Value{4u}}, 0xF8000000},
        {Opcode::ShiftRightLogical64, {Value{u64{1} << 40}, Value{8u}}, u64{1} << 32},
        {Opcode::BitFieldInsert32,
         {Value{0xFFFFFFFFu}, Value{0u}, Value{4u}, Value{8u}},
         0xFFFFF00F},
        {Opcode::BitFieldUExtract, {Value{0xABCD1234u}, Value{8u}, Value{8u}}, 0x12},
        {Opcode::BitFieldSExtract, {Value{0x0000F000u}, Value{12u}, Value{4u}}, 0xFFFFFFFF},
        {Opcode::BitReverse32, {Value{1u}}, 0x80000000},
        {Opcode::BitCount64, {Value{~u64{0}}}, 64},
        {Opcode::FindSMsb32, {Value{u32(-1)}}, 0xFFFFFFFF},
        {Opcode::FindSMsb32, {Value{u32(-2)}}, 0},
        {Opcode::FindUMsb32, {Value{0x00010000u}}, 16},
        {Opcode::FindILsb64, {Value{u64{0}}}, 0xFFFFFFFF},
        {Opcode::SMedTri32, {Value{u32(-5)}, Value{7u}, Value{2u}}, 2},
        {Opcode::UMinTri32, {Value{u32(-5)}, Value{7u}, Value{2u}}, 2},
        {Opcode::SClamp32, {Value{u32(-5)}, Value{u32(-2)}, Value{3u}}, u32(-2)},
        {Opcode::SLessThan32, {Value{u32(-1)}, Value{0u}}, 1},
        {Opcode::ULessThan32, {Value{u32(-1)}, Value{0u}}, 0},
        {Opcode::FPMax32, {Value{nan}, Value{2.0f}}, Bits(2.0f)},
        {Opcode::FPMedTri32, {Value{3.0f}, Value{1.0f}, Value{2.0f}}, Bits(2.0f)},
        {Opcode::FPFract32, {Value{-1.25f}}, Bits(0.75f)},
        {Opcode::FPRoundEven32, {Value{2.5f}}, Bits(2.0f)},
        {Opcode::FPLdexp, {Value{1.5f}, Value{3u}}, Bits(12.0f)},
        {Opcode::FPSin, {Value{0.25f}}, Bits(1.0f)},
        {Opcode::FPCos, {Value{0.5f}}, Bits(-1.0f)},
        {Opcode::FPSaturate32, {Value{-3.0f}}, Bits(0.0f)},
        {Opcode::FPOrdEqual32, {Value{nan}, Value{nan}}, 0},
        {Opcode::FPUnordEqual32, {Value{nan}, Value{1.0f}}, 1},
        {Opcode::FPOrdNotEqual32, {Value{nan}, Value{1.0f}}, 0},
        {Opcode::FPUnordLessThan64, {Value{std::nan("")}, Value{1.0}}, 1},
        {Opcode::FPCmpClass32, {Value{-0.0f}, Value{1u << 5}}, 1},
        {Opcode::FPCmpClass32, {Value{0.0f}, Value{0x3Cu}}, 0},
        {Opcode::FPCmpClass32, {Value{nan}, Value{1u << 1}}, 1},
        {Opcode::ConvertS32F32, {Value{-3.7f}}, u32(-3)},
        {Opcode::ConvertS32F32, {Value{nan}}, 0},
        {Opcode::ConvertU32F32, {Value{-1.0f}}, 0},
        {Opcode::ConvertU32F32, {Value{1e20f}}, 0xFFFFFFFF},
        {Opcode::ConvertF16F32, {Value{1.0f}}, 0x3C00},
        {Opcode::ConvertF32F16, {Value::F16Bits(0xC000)}, Bits(-2.0f)},
        {Opcode::ConvertS32S8, {Value{u8{0x80}}}, u32(-128)},
        {Opcode::ConvertU8U32, {Value{0x1FFu}}, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.op));
        Block* block = NewBlock();
        // Inserting before end() appends. The instruction is made directly from its opcode, so the
        // case tests exactly that opcode and not one an emitter method would select from the
        // operand types.
        Inst& inst = *block->PrependNewInst(block->end(), c.args, c.op);
        IrEval eval;
        eval.Run(*block);
        const Value result{&inst};
        // Only U64 results are read at full width. Floats, halves and booleans all come back
        // through U32 as raw bits, which is why the table gives them as Bits(...), 0x3C00 or 0 and
        // 1.
        const u64 got = TypeOf(c.op) == Type::U64 ? eval.U64(result) : eval.U32(result);
        EXPECT_EQ(got, c.expected) << std::hex << got;
    }
}

TEST_F(IrEvalTest, CompositesAndPacking) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value x = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    const Value y = ir.CompositeConstruct(ir.Imm32(3u), ir.Imm32(4u));
    // Shuffle indices run on from the first vector into the second: 0 and 1 pick from x, 2 and 3
    // from y. So (3, 0) takes 4 from y and 1 from x.
    const Value shuffled = ir.CompositeShuffle(x, y, 3, 0);
    const Value wide = ir.CompositeConstruct(x, y);
    // Replaces component 2 of {1, 2, 3, 4}, counting from zero, so the 3 becomes 9 and the
    // neighbours must survive.
    const Value inserted = ir.CompositeInsert(wide, ir.Imm32(9u), 2);
    const U64 packed = ir.PackUint2x32(x);
    // As half floats 1.0 is 0x3C00 and -2.0 is 0xC000. The first component goes in the low half,
    // giving 0xC0003C00.
    const U32 half = ir.Pack2x16(AmdGpu::NumberFormat::Float,
                                 ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(-2.0f)));
    // The bytes from low to high are 0x00, 0xFF, 0x80 and 0xFF: 0.5 * 255 is 127.5, which rounds
    // to the even 128, and 2.0 is clamped to 1 before scaling.
    const U32 unorm = ir.Pack4x8(
        AmdGpu::NumberFormat::Unorm,
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.5f), ir.Imm32(2.0f)));
    const Value snorm = ir.Unpack4x8(AmdGpu::NumberFormat::Snorm, ir.Imm32(0x80817F00u));
    const U32 selected = ir.BitCast<U32>(ir.Imm1(true));
    IrEval eval;
    eval.Run(*block);
    // The comparison covers all four words, so the two that a two-component vector does not use
    // must be zero.
    EXPECT_EQ(eval.Get(shuffled), (LaneValue{{4, 1, 0, 0}}));
    EXPECT_EQ(eval.Get(inserted), (LaneValue{{1, 2, 9, 4}}));
    EXPECT_EQ(eval.U64(packed), 0x0000000200000001ull);
    EXPECT_EQ(eval.U32(half), 0xC0003C00u);
    EXPECT_EQ(eval.U32(unorm), 0xFF80FF00u);
    const LaneValue s = eval.Get(snorm);
    EXPECT_EQ(std::bit_cast<f32>(s.words[0]), 0.0f);
    EXPECT_EQ(std::bit_cast<f32>(s.words[1]), 1.0f);
    EXPECT_EQ(std::bit_cast<f32>(s.words[2]), -1.0f); // -127
    EXPECT_EQ(std::bit_cast<f32>(s.words[3]), -1.0f); // -128 clamps
    EXPECT_EQ(eval.U32(selected), 1u);
}

// Packs of one vector whose lanes carry raw bits, against layouts worked out
// by hand: component 0 in the lowest field.
TEST_F(IrEvalTest, PackFormats) {
    // Components are raw words even for float formats, and their number follows the format: two,
    // three or four.
    struct Case {
        Opcode op;
        std::vector<u32> components;
        u32 expected;
    };
    const u32 inf = 0x7F800000;
    const u32 nan = 0x7FC00000;
    // Integer packs keep the low bits of each component and do not clamp: 0xABCD1234 becomes
    // 0x1234 in a 16-bit field, and 0x400 becomes 0 in a 10-bit one. In the unsigned 2_10_10_10
    // case that leaves 1023, 0, 5 << 20 and 3 << 30, together 0xC05003FF. The normalised formats
    // clamp first and then round.
    const Case cases[] = {
        {Opcode::PackUint2x16, {0xABCD1234, 0xFFFF5678}, 0x56781234},
        {Opcode::PackSint2x16, {u32(-2), u32(-32768)}, 0x8000FFFE},
        {Opcode::PackUint4x8, {0x101, 0x02, 0x3FF, 0x80}, 0x80FF0201},
        {Opcode::PackSint4x8, {u32(-1), 1, u32(-128), 127}, 0x7F8001FF},
        {Opcode::PackUint2_10_10_10, {1023, 0x400, 5, 3}, 0xC05003FF},
        {Opcode::PackSint2_10_10_10, {u32(-1), u32(-512), 511, u32(-2)}, 0x9FF803FF},
        // 1023, 511.5 to the even 512, 0, 3.
        {Opcode::PackUnorm2_10_10_10, {Bits(1.0f), Bits(0.5f), 0, Bits(1.0f)}, 0xC00803FF},
        // Clamped to 0 and 1023; 255.75 to 256; 1.5 to the even 2.
        {Opcode::PackUnorm2_10_10_10,
         {Bits(-1.0f), Bits(2.0f), Bits(0.25f), Bits(0.5f)},
         0x900FFC00},
        // -511 as 10-bit 513, 511, 0, -1 as 2-bit 3.
        {Opcode::PackSnorm2_10_10_10, {Bits(-1.0f), Bits(1.0f), 0, Bits(-1.0f)}, 0xC007FE01},
        // Exponents 15, 16 and 14 with no mantissa: 0x3C0, 0x400, 0x1C0.
        {Opcode::PackUfloat10_11_11, {Bits(1.0f), Bits(2.0f), Bits(0.5f)}, 0x702003C0},
        // Negative to 0, infinity 0x7C0, NaN 0x3E1.
        {Opcode::PackUfloat10_11_11, {Bits(-2.0f), inf, nan}, 0xF87E0000},
        // Largest finite 0x7BF; 65520 rounds up to infinity; 2^-15 is denormal 16.
        {Opcode::PackUfloat10_11_11,
         {Bits(65024.0f), Bits(65520.0f), Bits(std::ldexp(1.0f, -15))},
         0x043E07BF},
        // Ties to even: 1 + 2^-7 to mantissa 0, 1 + 3 * 2^-7 to 2; a denormal
        // rounding up becomes the smallest normal, 0x20 in the 10-bit field.
        {Opcode::PackUfloat10_11_11,
         {Bits(1.0078125f), Bits(1.0234375f), Bits(std::ldexp(255.0f, -22))},
         0x081E13C0},
    };
    for (const Case& c : cases) {
        // Several cases share an opcode, so the expected word is added to the trace to tell which
        // of them failed.
        SCOPED_TRACE(testing::Message() << NameOf(c.op) << " -> " << std::hex << c.expected);
        Block* block = NewBlock();
        IREmitter ir{*block};
        std::vector<Value> words;
        for (u32 w : c.components) {
            // Float components are emitted as U32 immediates too, so the pack has to take its
            // operand as bits and not depend on the vector's element type.
            words.push_back(ir.Imm32(w));
        }
        const Value vector = ir.CompositeConstruct(words);
        // The pack has a single operand, the whole vector, so the argument list is a one-element
        // view of the local value.
        Inst& inst = *block->PrependNewInst(block->end(), std::span{&vector, 1}, c.op);
        IrEval eval;
        eval.Run(*block);
        EXPECT_EQ(eval.U32(Value{&inst}), c.expected) << std::hex << eval.U32(Value{&inst});
    }
}

// The inverses: each component's bits in its own word.
TEST_F(IrEvalTest, UnpackFormats) {
    // Words of the expected value that a case does not list are zero by aggregate initialisation.
    struct Case {
        Opcode op;
        u32 packed;
        LaneValue expected;
    };
    // The same packed word often goes through both the unsigned and the signed opcode: 0x8001
    // reads as 32769 in one and is sign-extended to -32767 in the other. Unorm 512 gives 512 /
    // 1023 and not 0.5, so packing 0.5 and unpacking it again is not exact.
    const Case cases[] = {
        {Opcode::UnpackUint2x16, 0x8001FFFF, {{0xFFFF, 0x8001}}},
        {Opcode::UnpackSint2x16, 0x8001FFFF, {{u32(-1), u32(-32767)}}},
        {Opcode::UnpackUint4x8, 0x80FF0201, {{1, 2, 0xFF, 0x80}}},
        {Opcode::UnpackSint4x8, 0x80FF0201, {{1, 2, u32(-1), u32(-128)}}},
        {Opcode::UnpackUint2_10_10_10, 0xC05003FF, {{1023, 0, 5, 3}}},
        {Opcode::UnpackSint2_10_10_10, 0x9FF803FF, {{u32(-1), u32(-512), 511, u32(-2)}}},
        {Opcode::UnpackUnorm2_10_10_10,
         0xC00803FF,
         {{Bits(1.0f), Bits(512.0f / 1023.0f), 0, Bits(1.0f)}}},
        // No clamp to -1: -512 / 511, and a 2-bit -2 over 1.
        {Opcode::UnpackSnorm2_10_10_10, 0x80000200, {{Bits(-512.0f / 511.0f), 0, 0, Bits(-2.0f)}}},
        {Opcode::UnpackUfloat10_11_11, 0x702003C0, {{Bits(1.0f), Bits(2.0f), Bits(0.5f)}}},
        // Exponent 31 keeps the mantissa as a NaN payload.
        {Opcode::UnpackUfloat10_11_11, 0xF87E0000, {{0, 0x7F800000, 0x7F800001}}},
        {Opcode::UnpackUfloat10_11_11,
         0x043E07BF,
         {{Bits(65024.0f), 0x7F800000, Bits(std::ldexp(1.0f, -15))}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.op) << " of " << std::hex << c.packed);
        Block* block = NewBlock();
        const Value packed{c.packed};
        Inst& inst = *block->PrependNewInst(block->end(), std::span{&packed, 1}, c.op);
        IrEval eval;
        eval.Run(*block);
        const LaneValue got = eval.Get(Value{&inst});
        // All four words are checked, so a format with two or three components must also leave the
        // remaining words zero.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got.words[i], c.expected.words[i])
                << "word " << i << std::hex << " got " << got.words[i];
        }
    }
}

// V_CUBEID/SC/TC/MA_F32 by hand from the ISA's per-axis formulas: each of the
// six faces, and ties going to z over x and y, then to y over x.
TEST_F(IrEvalTest, CubeFaces) {
    // The inputs are followed by the four results in the order in which the test emits the
    // instructions: face index, S, T and major axis.
    struct Case {
        f32 x, y, z;
        f32 id, s, t, ma;
    };
    // The major axis result is twice the winning coordinate with its sign kept: x = -3 gives -6.
    // For (3, 1, 2) x wins, so the face is 0, S is -z = -2 and T is -y = -1. The last two rows pin
    // the sign of zero: negating a 0 input must give -0.0, and in the all-zero tie, which goes to
    // z, S passes the -0.0 of x through.
    const Case cases[] = {
        {3, 1, 2, 0, -2, -1, 6},
        {-3, 1, 2, 1, 2, -1, -6},
        {1, 3, 2, 2, 1, 2, 6},
        {1, -3, 2, 3, 1, -2, -6},
        {1, 2, 3, 4, 1, -2, 6},
        {1, 2, -3, 5, -1, -2, -6},
        {1, 1, 1, 4, 1, -1, 2},
        {-2, 2, 1, 2, -2, 1, 4},
        {2, 1, -2, 5, -2, -1, -4},
        {0, 0, -3, 5, -0.0f, -0.0f, -6},
        {-0.0f, 0, 0, 4, -0.0f, -0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ", " << c.z << ")");
        Block* block = NewBlock();
        IREmitter ir{*block};
        const F32 x = ir.Imm32(c.x), y = ir.Imm32(c.y), z = ir.Imm32(c.z);
        const F32 got[] = {ir.CubeFaceIndex(x, y, z), ir.CubeFaceCoordS(x, y, z),
                           ir.CubeFaceCoordT(x, y, z), ir.CubeFaceMajorAxis(x, y, z)};
        const f32 expected[] = {c.id, c.s, c.t, c.ma};
        IrEval eval;
        eval.Run(*block);
        for (int i = 0; i < 4; ++i) {
            // Float equality would accept 0.0 for -0.0 and so miss a wrong sign in the zero rows,
            // hence the comparison of bits.
            EXPECT_EQ(eval.U32(got[i]), Bits(expected[i]))
                << "id, s, t, ma: " << i << " got " << eval.F32(got[i]);
        }
    }
}

// Buffer atomics on one word (or double word) of the test memory: the old
// value comes back and the update lands in memory.
TEST_F(IrEvalTest, BufferAtomics) {
    // The field memory is both the starting content and the value the atomic must return. The
    // field compare matters only to the compare-and-swap cases.
    struct Case {
        Opcode op;
        u64 memory;
        u64 value;
        u64 compare;
        u64 after;
    };
    const u64 m1 = ~u64{0};
    // Signed and unsigned variants get the same operands where that tells them apart: the minimum
    // of 5 and u32(-3) is -3 signed but 5 unsigned. The 64-bit add carries from the low word into
    // the high one. Both FCmpSwap rows show that the comparison is on bits: 0.0 does not match
    // -0.0, so memory stays as it was, while a NaN matches the identical NaN and is replaced.
    const Case cases[] = {
        {Opcode::BufferAtomicIAdd32, 0xFFFFFFFF, 2, 0, 1},
        {Opcode::BufferAtomicIAdd64, 0xFFFFFFFF, 1, 0, u64{1} << 32},
        {Opcode::BufferAtomicISub32, 0, 1, 0, 0xFFFFFFFF},
        {Opcode::BufferAtomicSMin32, 5, u32(-3), 0, u32(-3)},
        {Opcode::BufferAtomicUMin32, 5, u32(-3), 0, 5},
        {Opcode::BufferAtomicSMin64, 1, m1, 0, m1},
        {Opcode::BufferAtomicUMin64, u64{1} << 40, u64{1} << 33, 0, u64{1} << 33},
        {Opcode::BufferAtomicSMax32, u32(-1), 2, 0, 2},
        {Opcode::BufferAtomicUMax32, u32(-1), 2, 0, u32(-1)},
        {Opcode::BufferAtomicSMax64, u64(-5), u64(-7), 0, u64(-5)},
        {Opcode::BufferAtomicUMax64, u64{1} << 40, 3, 0, u64{1} << 40},
        // Inc and Dec wrap at the data operand: inc stores old >= data ? 0 : old + 1,
        // dec old == 0 || old > data ? data : old - 1.
        {Opcode::BufferAtomicInc32, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
        {Opcode::BufferAtomicInc32, 98, 99, 0, 99},
        {Opcode::BufferAtomicInc32, 99, 99, 0, 0},
        {Opcode::BufferAtomicInc32, 150, 99, 0, 0},
        {Opcode::BufferAtomicDec32, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {Opcode::BufferAtomicDec32, 0, 99, 0, 99},
        {Opcode::BufferAtomicDec32, 150, 99, 0, 99},
        {Opcode::BufferAtomicDec32, 99, 99, 0, 98},
        {Opcode::BufferAtomicAnd32, 0xF0F0, 0xFF00, 0, 0xF000},
        {Opcode::BufferAtomicOr32, 0xF0F0, 0xFF00, 0, 0xFFF0},
        {Opcode::BufferAtomicXor32, 0xF0F0, 0xFF00, 0, 0x0FF0},
        {Opcode::BufferAtomicSwap32, 7, 9, 0, 9},
        {Opcode::BufferAtomicCmpSwap32, 7, 9, 7, 9},
        {Opcode::BufferAtomicCmpSwap32, 7, 9, 8, 7},
        {Opcode::BufferAtomicFCmpSwap32, Bits(0.0f), Bits(1.0f), Bits(-0.0f), Bits(0.0f)},
        {Opcode::BufferAtomicFCmpSwap32, 0x7FC00001, Bits(1.0f), 0x7FC00001, Bits(1.0f)},
    };
    const u64 base = 0x2000'0000;
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.op));
        const bool wide = TypeOf(c.op) == Type::U64;
        Block* block = NewBlock();
        IREmitter ir{*block};
        // The operands in order are the buffer descriptor, with the base address in its first two
        // words and 16 in the third, an all-zero address vector, the data and the compare value.
        // The data must have the opcode's width, so it is built as a 64-bit or a 32-bit immediate.
        std::vector<Value> args{ir.CompositeConstruct(ir.Imm32(u32(base)),
                                                      ir.Imm32(u32(base >> 32)), ir.Imm32(16u),
                                                      ir.Imm32(0u)),
                                ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)),
                                wide ? Value{c.value} : Value{u32(c.value)}, Value{u32(c.compare)}};
        // The opcode table gives the operand count. Cutting the list to it drops the compare value
        // for atomics that do not take one.
        args.resize(NumArgsOf(c.op));
        Inst& inst = *block->PrependNewInst(block->end(), args, c.op);
        // The default evaluator has to apply the atomic once. With two lanes the first case,
        // 0xFFFFFFFF + 2, would end at 3 and not at 1.
        IrEval eval;
        eval.Memory().Map(base, std::vector<u8>(16));
        std::vector<u8> bytes(8);
        // Eight bytes are written even for 32-bit atomics. The operand is then the low word of the
        // u64, which comes first in memory on a little-endian host.
        std::memcpy(bytes.data(), &c.memory, 8);
        eval.Memory().Write(base, bytes);
        eval.Run(*block);
        // For 32-bit atomics only the low word is compared, both in the returned value and in
        // memory.
        const u64 mask = wide ? m1 : 0xFFFFFFFF;
        // The old value comes back even if nothing is stored: a compare-and-swap on 7 that expects
        // 8 returns 7 and leaves 7.
        EXPECT_EQ(eval.U64(Value{&inst}) & mask, c.memory);
        eval.Memory().Read(base, bytes);
        u64 after;
        std::memcpy(&after, bytes.data(), 8);
        EXPECT_EQ(after & mask, c.after) << std::hex << after;
    }
}

// A wave of 64 lanes: lane identities, ballots and cross-lane reads.
TEST_F(IrEvalTest, Lanes) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const U32 lane = ir.LaneId();
    // True in lanes 1, 3, 5 and so on, which as a ballot is the mask 0xAAAAAAAAAAAAAAAA with lane
    // 0 in the lowest bit.
    const U1 odd = ir.IEqual(ir.BitwiseAnd(lane, ir.Imm32(1u)), ir.Imm32(1u));
    const U64 mask = ir.Ballot(odd);
    const U1 back = ir.InverseBallot(mask);
    const U32 first = ir.BallotFindLsb(mask);
    const U32 read = ir.ReadLane(lane, ir.Imm32(37u));
    // Only lane 5 receives 100. The other lanes keep their own value, here their lane number.
    const U32 written = ir.WriteLane(lane, ir.Imm32(100u), ir.Imm32(5u));
    const U32 swapped = ir.ShuffleXor(lane, ir.Imm32(1u));
    // Lanes form groups of four and each reads lane 2 of its own group, so lanes 4 to 7 all get 6.
    const U32 quad = ir.QuadBroadcast(lane, ir.Imm32(2u));
    const U32 first_lane = ir.ReadFirstLane(ir.IAdd(lane, ir.Imm32(10u)), ir.Imm1(true));
    // The second operand selects which lanes count. With odd, the first such lane is 1 and its
    // value 11 goes to all lanes, including the even ones. With a constant true it is lane 0 and
    // 10.
    const U32 first_odd = ir.ReadFirstLane(ir.IAdd(lane, ir.Imm32(10u)), odd);
    // True in lane 63 alone, yet the result must be true in each of the 64 lanes.
    const U1 any = ir.GroupAny(ir.IEqual(lane, ir.Imm32(63u)));
    // The usual lane numbering: count of active lanes below, over both halves.
    const U32 all = ir.Imm32(0xFFFFFFFFu);
    // The inner count covers the low 32 lanes and the outer one adds the high 32. Lane 40 gets 32
    // from the low half and 8 from the high half; lane 5 gets 5 and then 0.
    const U32 rank = ir.MaskedBitCount(all, ir.MaskedBitCount(all, ir.Imm32(0u), false), true);
    IrEval eval{64};
    eval.Run(*block);
    for (u32 l = 0; l < 64; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(eval.U64(mask, l), 0xAAAAAAAAAAAAAAAAull);
        EXPECT_EQ(eval.U32(back, l), l & 1);
        EXPECT_EQ(eval.U32(first, l), 1u);
        EXPECT_EQ(eval.U32(read, l), 37u);
        EXPECT_EQ(eval.U32(written, l), l == 5 ? 100u : l);
        EXPECT_EQ(eval.U32(swapped, l), l ^ 1);
        EXPECT_EQ(eval.U32(quad, l), (l & ~3u) + 2);
        EXPECT_EQ(eval.U32(first_lane, l), 10u);
        EXPECT_EQ(eval.U32(first_odd, l), 11u);
        EXPECT_EQ(eval.U32(any, l), 1u);
        EXPECT_EQ(eval.U32(rank, l), l);
    }
}

// Registers before SSA, shared memory and reads from the test memory map.
TEST_F(IrEvalTest, StateAndMemory) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    // The register is written and read back so that the byte address, four times the lane number,
    // passes through register state instead of a direct use.
    ir.SetVectorReg(VectorReg(3), ir.IMul(ir.LaneId(), ir.Imm32(4u)));
    const U32 address = ir.GetVectorReg(VectorReg(3));
    ir.WriteShared(32, ir.IAdd(ir.LaneId(), ir.Imm32(1000u)), address);
    // Each instruction runs for all lanes before the next one starts. Word 0 holds 1000 when the
    // atomic begins, the four lanes read 1000, 1001, 1002 and 1003 in turn, and the load that
    // follows sees 1004 there.
    const U32 old = U32{ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm32(1u), false)};
    const Value loaded = ir.LoadShared(32, false, address);
    // Each lane tests its own bit of the VCC mask. With 0b0101 the result is true in lanes 0 and
    // 2.
    const U1 vccz = ir.Condition(Condition::Vccnz);

    const u64 table = 0x10'0000'0000ull;
    const u32 sharp_lo = u32(table);
    // The second descriptor word shares the upper address bits with the stride, which starts at
    // bit 16.
    const u32 sharp_hi = u32(table >> 32) | (8u << 16); // stride 8
    const Value sharp =
        ir.CompositeConstruct(ir.Imm32(sharp_lo), ir.Imm32(sharp_hi), ir.Imm32(64u), ir.Imm32(0u));
    // This operand is a plain address, so its upper word is passed without the stride bits. The
    // offset counts dwords: 2 selects the third word, 0x102.
    const U32 constant = ir.ReadConst(
        ir.CompositeConstruct(ir.Imm32(sharp_lo), ir.Imm32(u32(table >> 32))), ir.Imm32(2u));
    BufferInstInfo info{};
    info.has_index = 1;
    info.imm_offset = 4;
    // The byte offset is index * stride + imm_offset with the lane number as index. Lane 1 reads
    // at 8 + 4 = 12, which is word 3 and holds 0x103.
    const Value element = ir.LoadBufferU32(
        1, sharp, ir.CompositeConstruct(ir.LaneId(), ir.Imm32(0u), ir.Imm32(0u)), info);

    IrEval eval{4};
    for (u32 l = 0; l < 4; ++l) {
        // Every lane has its own register set, so the wave-wide mask is put into each of them
        // before the run.
        eval.Registers(l).vcc_lo = 0b0101;
    }
    std::vector<u32> words(16);
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = 0x100 + i;
    }
    eval.Memory().MapDwords(table, words);
    eval.Run(*block);
    for (u32 l = 0; l < 4; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(eval.U32(old, l), 1000u + l); // lanes add in order to word 0
        EXPECT_EQ(eval.U32(loaded, l), l == 0 ? 1004u : 1000u + l);
        EXPECT_EQ(eval.U32(vccz, l), (0b0101u >> l) & 1);
        EXPECT_EQ(eval.U32(constant, l), 0x102u);
        EXPECT_EQ(eval.U32(element, l), 0x100u + 2 * l + 1);
        EXPECT_EQ(eval.Registers(l).vgpr[3], 4 * l);
    }
}

// A counting loop over uniform branches: header -> body -> header, header ->
// exit, with a phi carrying the counter around the back edge.
TEST_F(IrEvalTest, UniformLoopWithPhi) {
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* body = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(body); // true edge first
    header->AddBranch(exit);
    body->AddBranch(header);
    Program program;
    program.blocks = {entry, header, body, exit};

    IREmitter e{*entry};
    // Differs between lanes although the branches do not, so the exit can show that per-lane
    // values outlive the loop.
    const U32 start = U32{e.IAdd(e.LaneId(), e.Imm32(0u))};
    // The phi is created without operands because the incremented counter does not exist yet; both
    // operands are added once the body is built. Its type is given through the flags argument.
    // Creating it before the comparison also puts it at the head of the block.
    Inst* counter = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, u32(Type::U32));
    IREmitter h{*header};
    header->cond = h.ILessThan(U32{Value{counter}}, h.Imm32(3u), false);
    IREmitter b{*body};
    const U32 next = U32{b.IAdd(U32{Value{counter}}, b.Imm32(1u))};
    counter->AddPhiOperand(entry, e.Imm32(0u));
    counter->AddPhiOperand(body, next);
    IREmitter x{*exit};
    const U32 result = U32{x.IAdd(U32{Value{counter}}, start)};

    EXPECT_TRUE(Verify(program).empty());
    IrEval eval{2};
    const auto trace = eval.Run(program);
    // Entry runs once, the header four times with the counter at 0, 1, 2 and 3, the body three
    // times, and the exit once: nine blocks.
    EXPECT_EQ(trace.size(), 1u + 4 + 3 + 1);
    EXPECT_EQ(trace.back(), exit);
    // The counter leaves the loop at 3 and each lane adds its own number.
    EXPECT_EQ(eval.U32(result, 0), 3u);
    EXPECT_EQ(eval.U32(result, 1), 4u);
}

// Lanes branching apart in lock step: lane n leaves a loop by its break
// after n rounds, odd lanes write shared memory in an if, and after the
// barrier at the merge every lane reads its neighbour's word.
struct DivergentProgram {
    using T = AbstractSyntaxNode::Type;
    Program program;
    U32 left; // the counter when the lane broke out
    U32 seen; // the neighbour's shared word after the barrier
    Block* then_block;

    // Nodes have to be added in program order, since the list is what describes the nesting of
    // loops and ifs.
    void Node(T type, AbstractSyntaxNode::Data data) {
        program.syntax_list.push_back({data, type});
    }
    void Node(Block* block) { Node(T::Block, {.block = block}); }
};

// The fixture's pools own the blocks, so a returned DivergentProgram is valid only while the test
// that built it is running.
class StructuredEvalTest : public IrFixture {
protected:
    DivergentProgram BuildDivergent();
};

// Describes one program twice, as block edges and as a syntax list, and the two have to agree. The
// edges serve the verifier and the uniform run, the list serves the structured run. Branch targets
// are added with the true edge first, as in the uniform loop.
DivergentProgram StructuredEvalTest::BuildDivergent() {
    DivergentProgram d;
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* body = NewBlock();
    Block* skip = NewBlock();
    Block* cont = NewBlock();
    Block* merge = NewBlock();
    d.then_block = NewBlock();
    Block* join = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(body);
    body->AddBranch(merge);
    body->AddBranch(skip);
    skip->AddBranch(cont);
    cont->AddBranch(header);
    cont->AddBranch(merge);
    merge->AddBranch(d.then_block);
    merge->AddBranch(join);
    d.then_block->AddBranch(join);
    d.program.blocks = {entry, header, body, skip, cont, merge, d.then_block, join};

    IREmitter e{*entry};
    const U32 lane = e.LaneId();
    Inst* counter = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, u32(Type::U32));
    const U32 i{Value{counter}};
    IREmitter b{*body};
    // Lane n breaks as soon as the counter reaches n: lane 0 leaves in the first round, lane 3 in
    // the fourth with the counter at 3.
    body->cond = b.IGreaterThanEqual(i, lane, false);
    IREmitter k{*skip};
    const U32 next{k.IAdd(i, k.Imm32(1u))};
    IREmitter c{*cont};
    // The back edge is always taken, so the break is the only way out of the loop.
    cont->cond = c.Imm1(true);
    counter->AddPhiOperand(entry, e.Imm32(0u));
    counter->AddPhiOperand(cont, next);
    Inst* left = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(Type::U32));
    left->AddPhiOperand(body, i);
    // Never selected at run time, as the continue block does not leave the loop, but the merge has
    // two predecessors and the phi needs an operand for each.
    left->AddPhiOperand(cont, next);
    d.left = U32{Value{left}};
    IREmitter m{*merge};
    const U32 address{m.ShiftLeftLogical(lane, m.Imm32(2u))};
    merge->cond = m.INotEqual(U32{m.BitwiseAnd(lane, m.Imm32(1u))}, m.Imm32(0u));
    IREmitter t{*d.then_block};
    // Only odd lanes get here, and lane n stores n in word n. The words of even lanes stay
    // unwritten.
    t.WriteShared(32, d.left, address);
    IREmitter j{*join};
    // Placed after the if has ended, where all lanes are together again and the writes above are
    // done.
    j.Barrier();
    const U32 neighbour{j.BitwiseXor(lane, j.Imm32(1u))};
    d.seen = U32{j.LoadShared(32, false, U32{j.ShiftLeftLogical(neighbour, j.Imm32(2u))})};

    using T = DivergentProgram::T;
    // The nodes copy the branch conditions out of the blocks, so each block's cond must be set
    // before this point.
    d.Node(entry);
    d.Node(header);
    d.Node(T::Loop, {.loop = {body, cont, merge}});
    d.Node(body);
    d.Node(T::Break, {.break_node = {U1{body->cond}, merge, skip}});
    d.Node(skip);
    d.Node(cont);
    d.Node(T::Repeat, {.repeat = {U1{cont->cond}, header, merge}});
    d.Node(merge);
    d.Node(T::If, {.if_node = {U1{merge->cond}, d.then_block, join}});
    d.Node(d.then_block);
    d.Node(T::EndIf, {.end_if = {join}});
    d.Node(join);
    d.Node(T::Return, {});
    return d;
}

TEST_F(StructuredEvalTest, DivergentLanesInLockStep) {
    DivergentProgram d = BuildDivergent();
    EXPECT_TRUE(Verify(d.program).empty());
    IrEval eval{8};
    eval.RunStructured(d.program);
    for (u32 lane = 0; lane < 8; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(eval.U32(d.left, lane), lane);
        // Even lanes see the odd neighbour's counter; odd ones an unwritten word.
        EXPECT_EQ(eval.U32(d.seen, lane), lane % 2 == 0 ? lane + 1 : 0u);
    }
    // Uniform branches cannot follow these lanes.
    IrEval uniform{8};
    // In the first round lane 0 wants to break and the other lanes do not. The macro accepts
    // exactly one nonfatal failure with this text, so the evaluator must report the mismatch once.
    EXPECT_NONFATAL_FAILURE(uniform.Run(d.program), "branch condition differs between lanes");
}

TEST_F(StructuredEvalTest, BarrierUnderDivergenceFails) {
    const DivergentProgram d = BuildDivergent();
    // Appended after the shared write, inside the if that just the odd lanes enter, so part of the
    // wave arrives at the barrier without the rest.
    IREmitter{*d.then_block}.Barrier();
    IrEval eval{4};
    EXPECT_NONFATAL_FAILURE(eval.RunStructured(d.program), "barrier reached by part");
}

// The opcode families a translation test leans on all have a reference.
TEST_F(IrEvalTest, Coverage) {
    const std::vector<Opcode> supported = IrEval::SupportedOpcodes();
    const auto has = [&](Opcode op) { return std::ranges::find(supported, op) != supported.end(); };
    // Both ends are included, and the walk relies on the numeric order of the enumerators. An
    // opcode added between two ends is required from then on, and moving an end changes what is
    // covered. Each absent opcode is reported by name without stopping the walk.
    const auto range = [&](Opcode first, Opcode last) {
        for (u32 op = u32(first); op <= u32(last); ++op) {
            EXPECT_TRUE(has(Opcode(op))) << NameOf(Opcode(op));
        }
    };
    range(Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
    range(Opcode::GetScc, Opcode::UndefU64);
    range(Opcode::LoadBufferU8, Opcode::LoadBufferF32x4);
    range(Opcode::StoreBufferU8, Opcode::StoreBufferF32x4);
    range(Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicUMin64);
    range(Opcode::BufferAtomicSMax32, Opcode::BufferAtomicUMax64);
    range(Opcode::BufferAtomicInc32, Opcode::BufferAtomicFCmpSwap32);
    range(Opcode::CompositeConstructU32x2, Opcode::UnpackSint2_10_10_10);
    range(Opcode::CubeFaceIndex, Opcode::CubeFaceMajorAxis);
    range(Opcode::FPAbs32, Opcode::FPRecipSqrt64);
    range(Opcode::FPSaturate32, Opcode::FPCmpClass32);
    range(Opcode::IAdd32, Opcode::BitwiseNot64);
    range(Opcode::FindSMsb32, Opcode::ConvertS32S16);
    range(Opcode::LaneId, Opcode::InverseBallot);
    // Opcodes checked one at a time, outside the ranges above.
    for (Opcode op : {Opcode::ReadConst, Opcode::ReadConstBuffer, Opcode::GetUserData,
                      Opcode::GetScalarRegister, Opcode::SetVectorRegister, Opcode::PackHalf2x16,
                      Opcode::UnpackSnorm4x8, Opcode::FPSqrt, Opcode::FPPow, Opcode::GroupAny}) {
        EXPECT_TRUE(has(op)) << NameOf(op);
    }
}

} // namespace
} // namespace Shader::IR::Test
