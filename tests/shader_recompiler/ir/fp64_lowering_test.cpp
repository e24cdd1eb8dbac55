// Double lowering for devices without 64-bit float arithmetic: the narrowing
// of register-pair doubles and the widening back, bit for bit, one case per
// lane, against the IEEE 754 layouts of both widths.

#include <bit>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

using Shader::Optimization::F32ToPackedF64;
using Shader::Optimization::LowerFp64ToFp32;

struct NarrowCase {
    u64 value;    // double bits
    u32 expected; // float bits
};

// Rebias by 896 and a 23-bit fraction cut from the top, never rounded.
const NarrowCase NARROW[] = {
    {0x3FF0000000000000, 0x3F800000}, // 1.0
    {0x400921FB54442D18, 0x40490FDA}, // pi: one unit below the rounded float 0x40490FDB
    {0xC004000000000000, 0xC0200000}, // -2.5
    {0x7FF0000000000000, 0x7F800000}, // +inf
    {0xFFF0000000000000, 0xFF800000}, // -inf
    {0x7FF8000000000000, 0x7FC00000}, // quiet NaN, top fraction bit only
    {0x8000000000000000, 0x80000000}, // -0.0: exponent 0 stays 0
    {0x0000000000000000, 0x00000000}, // +0.0
    {0x3FF0000020000000, 0x3F800001}, // the lowest kept fraction bit
    {0x3FF000001FFFFFFF, 0x3F800000}, // the dropped bits never round up
};

struct WidenCase {
    u32 value;
    u64 expected;
};

const WidenCase WIDEN[] = {
    {0x3F800000, 0x3FF0000000000000},
    {0x3F800001, 0x3FF0000020000000}, // one unit above 1.0: lo 0x20000000
    {0x7FC00000, 0x7FF8000000000000}, // quiet NaN: top fraction bit, lo 0
    {0xFF800000, 0xFFF0000000000000},
    {0x80000000, 0x8000000000000000},
    {0xC0200000, 0xC004000000000000},
};

class Fp64Lowering : public IrFixture {
protected:
    Program Single(Block* block) {
        Program program;
        program.blocks.push_back(block);
        return program;
    }
    static bool HasF64(const Block& block) {
        for (const Inst& inst : block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::Void) {
                continue;
            }
            if (True(TypeOf(op) & Type::F64)) {
                return true;
            }
            for (size_t i = 0; i < NumArgsOf(op); ++i) {
                if (ArgTypeOf(op, i) == Type::F64) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(Fp64Lowering, BitExact) {
    // v[0:1] holds the double; the unpack of the narrowed float lands in v[2:3].
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value pair =
        ir.CompositeConstruct(ir.GetVectorReg(VectorReg(0)), ir.GetVectorReg(VectorReg(1)));
    const F64 value = ir.PackDouble2x32(pair);
    // A double operation that keeps its operand shows the narrowed float.
    const F64 same{ir.FPMax(value, value)};
    const Value unpacked = ir.UnpackDouble2x32(value);
    ir.SetVectorReg(VectorReg(2), U32{ir.CompositeExtract(unpacked, 0)});
    ir.SetVectorReg(VectorReg(3), U32{ir.CompositeExtract(unpacked, 1)});
    ir.SetVectorReg(VectorReg(4), U32{ir.CompositeExtract(ir.UnpackDouble2x32(same), 1)});
    Program program = Single(block);
    LowerFp64ToFp32(program);
    EXPECT_FALSE(HasF64(*block));

    constexpr u32 N = std::size(NARROW);
    IrEval eval{N};
    for (u32 lane = 0; lane < N; ++lane) {
        eval.Registers(lane).vgpr[0] = u32(NARROW[lane].value);
        eval.Registers(lane).vgpr[1] = u32(NARROW[lane].value >> 32);
    }
    eval.Run(*block);
    for (u32 lane = 0; lane < N; ++lane) {
        SCOPED_TRACE(::testing::Message() << std::hex << NARROW[lane].value);
        const u32 narrowed = eval.U32(same, lane);
        EXPECT_EQ(narrowed, NARROW[lane].expected);
        // Widening the narrowed float keeps its sign, exponent and 23 bits.
        const u64 widened = u64(eval.Registers(lane).vgpr[2]) | u64(eval.Registers(lane).vgpr[3])
                                                                    << 32;
        const u64 kept = NARROW[lane].value & 0xFFFFFFFFE0000000;
        EXPECT_EQ(widened, kept);
    }
}

TEST_F(Fp64Lowering, WidensFloats) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const Value pair = F32ToPackedF64(ir, ir.GetVectorReg<F32>(VectorReg(0)));
    ir.SetVectorReg(VectorReg(2), U32{ir.CompositeExtract(pair, 0)});
    ir.SetVectorReg(VectorReg(3), U32{ir.CompositeExtract(pair, 1)});
    constexpr u32 N = std::size(WIDEN);
    IrEval eval{N};
    for (u32 lane = 0; lane < N; ++lane) {
        eval.Registers(lane).vgpr[0] = WIDEN[lane].value;
    }
    eval.Run(*block);
    for (u32 lane = 0; lane < N; ++lane) {
        const u64 got = u64(eval.Registers(lane).vgpr[2]) | u64(eval.Registers(lane).vgpr[3]) << 32;
        EXPECT_EQ(got, WIDEN[lane].expected) << std::hex << WIDEN[lane].value;
    }
}

TEST_F(Fp64Lowering, ConversionPairsCollapse) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const F32 x = ir.GetVectorReg<F32>(VectorReg(0));
    const F64 wide{ir.FPConvert(64, x)};
    const F32 back{ir.FPConvert(32, wide)};
    const F32 user{ir.FPAdd(back, back)};
    Program program = Single(block);
    LowerFp64ToFp32(program);
    EXPECT_EQ(user.Inst()->Arg(0).Inst(), x.Inst());
    EXPECT_EQ(wide.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(back.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_FALSE(HasF64(*block));
}

TEST_F(Fp64Lowering, ProgramWithoutDoublesIsUnchanged) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const F32 x = ir.GetVectorReg<F32>(VectorReg(0));
    ir.SetVectorReg(VectorReg(1), F32{ir.FPAdd(x, ir.Imm32(1.0f))});
    const auto before = Opcodes(*block);
    Program program = Single(block);
    LowerFp64ToFp32(program);
    EXPECT_EQ(Opcodes(*block), before);
}

} // namespace
} // namespace Shader::IR::Test
