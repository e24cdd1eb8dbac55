// Operand readers and writers: constants, modifiers and register pairs,
// evaluated with IrEval.

#include <bit>
#include <cmath>

#include "translate_test_util.h"
#include "shader_recompiler/ir/pools.h"

namespace TranslateTest {
namespace {

using Gcn::InstOperand;
using Gcn::OperandKind;
using IR::Test::IrEval;
using ::testing::ExitedWithCode;

// Sets the kind and the raw encoding code separately, so a test can pair a kind with whatever code
// it wants to feed the translator. Both modifiers and half selectors start out cleared.
InstOperand Operand(OperandKind kind, u32 code) {
    InstOperand op{};
    op.set_kind(kind);
    op.code = code;
    return op;
}
InstOperand Sgpr(u32 n) {
    return Operand(OperandKind::ScalarReg, n);
}

// A translator pointed at an empty block, so that operand reads append to it.
struct OperandFixture {
    // The block must exist before Translate runs. Translating a lone no-op makes it the
    // translator's current block, so later direct GetSrc and SetDst calls have somewhere to
    // append.
    OperandFixture() {
        block = pools.block_pool.Create(pools.inst_pool);
        const std::vector<Gcn::GcnInst> nop = Decode({0xBF800000}); // s_nop 0
        translator.Translate(block, 0, IR::Condition::True, nop);
    }
    Pools pools;
    Stage stage;
    // Declared after stage because members are initialised in declaration order and this
    // constructor takes stage's parts.
    Gcn::Translator translator{stage.info, stage.runtime_info, stage.profile};
    IR::Block* block = nullptr;
};

TEST(Operands, Constants) {
    OperandFixture f;
    // Codes from 193 upward encode -1, -2 and so on, while 129 to 192 encode 1 to 64. Hence 193
    // reads as all ones and 192 further down as 64.
    const InstOperand minus_one = Operand(OperandKind::IntNeg, 193);
    // A 64-bit float read places the 32-bit literal in the high word with zeros below, so
    // 0x3FF00000 becomes 0x3FF0000000000000, which is 1.0.
    InstOperand literal = Operand(OperandKind::Literal, 0x3FF00000);
    const IR::U32 u = f.translator.GetSrcU32(minus_one);
    const IR::F32 fl = f.translator.GetSrcF32(minus_one);
    const IR::U64 u64v = f.translator.GetSrc64U64(minus_one);
    const IR::F64 one = f.translator.GetSrc64F64(literal);
    const IR::U32 sixty_four = f.translator.GetSrcU32(Operand(OperandKind::IntPos, 192));
    const IR::U32 inv_two_pi = f.translator.GetSrcU32(Operand(OperandKind(248), 248));
    const IR::F32 minus_four = f.translator.GetSrcF32(Operand(OperandKind::ConstFloatNeg_4_0, 247));
    IrEval eval;
    // The reads above only emitted instructions; their results have values once the block has been
    // evaluated.
    eval.Run(*f.block);
    EXPECT_EQ(eval.U32(u), 0xFFFFFFFFu);
    EXPECT_EQ(std::bit_cast<u32>(eval.F32(fl)), 0xFFFFFFFFu); // the bits, not -1.0
    EXPECT_EQ(eval.U64(u64v), ~u64{0});
    EXPECT_EQ(eval.F64(one), 1.0);
    EXPECT_EQ(eval.U32(sixty_four), 64u);
    EXPECT_EQ(eval.U32(inv_two_pi), 0x3E22F983u);
    EXPECT_EQ(eval.F32(minus_four), -4.0f);
}

TEST(Operands, Modifiers) {
    OperandFixture f;
    InstOperand both = Sgpr(3);
    // Even the integer read applies these to bit 31. Negating before taking the absolute value
    // would leave 0x3F800000 instead of 0xBF800000.
    both.abs = both.neg = true;
    const IR::U32 u = f.translator.GetSrcU32(both);
    const IR::F32 fl = f.translator.GetSrcF32(both);
    InstOperand pair = Sgpr(4);
    // On a register pair the modifier flips only bit 63, held in the odd register: 7 becomes
    // 0x80000007 and the low word stays 5. This is not an integer negation.
    pair.neg = true;
    const IR::U64 negated = f.translator.GetSrc64U64(pair);
    const IR::U32 exec_hi = f.translator.GetSrcU32(Operand(OperandKind::ExecHi, 127));
    const IR::U32 scc = f.translator.GetSrcU32(Operand(OperandKind::Scc, 253));
    // More than 32 lanes are needed for the high exec word to be nonzero. Lane n maps to bit n -
    // 32, so lanes 33 to 39 fill bits 1 to 7.
    IrEval eval{40};
    for (u32 lane = 0; lane < 40; ++lane) {
        auto& regs = eval.Registers(lane);
        regs.sgpr[3] = 0x3F800000;
        regs.sgpr[4] = 5;
        regs.sgpr[5] = 0x00000007;
        regs.exec = lane >= 33;
        regs.scc = true;
    }
    eval.Run(*f.block);
    EXPECT_EQ(eval.U32(u), 0xBF800000u); // sign cleared, then set
    EXPECT_EQ(eval.F32(fl), -1.0f);
    EXPECT_EQ(eval.U64(negated), (u64{0x80000007} << 32) | 5);
    EXPECT_EQ(eval.U32(exec_hi), 0x7Fu << 1); // lanes 33..39
    EXPECT_EQ(eval.U32(scc), 1u);
}

TEST(Operands, WritersApplyOutputModifiers) {
    struct Case {
        f32 value;
        bool dx10_clamp;
        f32 expected;
    };
    // The middle row fixes the order: 0.75 doubles to 1.5 and then clamps to 1.0, whereas clamping
    // first would store 1.5. The last row goes to -4.0 and is raised to the lower bound.
    const Case cases[] = {
        {0.3f, false, 0.6f},
        {0.75f, false, 1.0f},
        {-2.0f, true, 0.0f},
    };
    for (const Case& c : cases) {
        // A fresh fixture per row keeps the writes of earlier rows out of the evaluated block.
        OperandFixture f;
        f.stage.runtime_info.SetDx10Clamp(c.dx10_clamp);
        InstOperand dst = Operand(OperandKind::VectorReg, 7);
        dst.omod_field = 1; // x2
        dst.clamp = true;
        f.translator.SetDst(dst, IR::Value{c.value});
        InstOperand udst = Sgpr(8);
        udst.clamp = true;
        f.translator.SetDst(udst, IR::Value{0x12345678u}); // integers are not clamped
        IrEval eval;
        eval.Run(*f.block);
        EXPECT_FLOAT_EQ(std::bit_cast<f32>(eval.Registers(0).vgpr[7]), c.expected);
        EXPECT_EQ(eval.Registers(0).sgpr[8], 0x12345678u);
    }
}

TEST(Operands, WideWriteHighHalfFirst) {
    OperandFixture f;
    f.translator.SetDst64(Sgpr(10), IR::Value{u64{0xAAAAAAAA00000001}});
    std::vector<u32> written;
    // Final register contents would be the same for either order, so the emitted instructions are
    // walked to see which half is written first.
    for (const IR::Inst& inst : *f.block) {
        if (inst.GetOpcode() == IR::Opcode::SetScalarRegister) {
            written.push_back(u32(inst.Arg(0).ScalarRegValue()));
        }
    }
    EXPECT_EQ(written, (std::vector<u32>{11, 10}));
    IrEval eval;
    eval.Run(*f.block);
    EXPECT_EQ(eval.Registers(0).sgpr[10], 1u);
    EXPECT_EQ(eval.Registers(0).sgpr[11], 0xAAAAAAAAu);
}

TEST(Operands, SixteenBitHalves) {
    OperandFixture f;
    InstOperand high = Sgpr(3);
    // Selects bits 16 to 31 of the register. From 0x8001FFFF that gives 0x8001, widened with zeros
    // or with the sign depending on the second argument.
    high.op_sel = true;
    const IR::U32 unsigned_high = f.translator.GetSrc16U32(high, false);
    const IR::U32 signed_high = f.translator.GetSrc16U32(high, true);
    const IR::F32 half_one = f.translator.GetSrc16F32(Sgpr(4));
    InstOperand literal = Operand(OperandKind::Literal, 0x00010002);
    literal.op_sel_hi = true;
    const auto [lit_low, lit_high] = f.translator.GetSrcPkU32(literal, false);
    InstOperand pair = Sgpr(3);
    pair.op_sel_hi = true;
    // Affects the high element only and negates arithmetically: 0x8001 sign-extends to -32767 and
    // becomes 32767, or 0x7FFF. Flipping bit 31, as GetSrcU32 does, would give 0x7FFF8001.
    pair.neg_hi = true;
    const auto [pk_low, pk_high] = f.translator.GetSrcPkU32(pair, true);
    InstOperand mix = Sgpr(5);
    // Here this flag marks the source as 16-bit, and op_sel then picks its high half. 0xC000
    // converts to -2.0 before the absolute value is taken.
    mix.op_sel_hi = true;
    mix.op_sel = true;
    mix.neg_hi = true; // absolute value in the mixed-precision forms
    const IR::F32 mixed = f.translator.GetSrcMix(mix);
    InstOperand dst_high = Sgpr(6);
    dst_high.op_sel = true;
    // Writing one half has to merge with the register's old contents, which is why sgpr 6 gets a
    // starting value below.
    f.translator.SetDst16(dst_high, IR::Value{0xABCDu}, false);
    // Each float is converted to half precision, with the first element in the low bits: 1.0 is
    // 0x3C00 and -2.0 is 0xC000.
    f.translator.SetDstPk(Sgpr(7), std::pair{IR::F32{IR::Value{1.0f}}, IR::F32{IR::Value{-2.0f}}});
    InstOperand clamped = Sgpr(8);
    clamped.clamp = true;
    // Each element saturates to the unsigned 16-bit range before packing, so 0x12345 becomes
    // 0xFFFF and does not spill into the 7 above it. A signed range would stop at 0x7FFF.
    f.translator.SetDstPk(clamped, std::pair{IR::U32{IR::Value{0x12345u}}, IR::U32{IR::Value{7u}}},
                          false);
    IrEval eval;
    // Held by reference, so the same name sets the inputs before the run and shows the written
    // registers after it.
    auto& regs = eval.Registers(0);
    regs.sgpr[3] = 0x8001FFFF;
    regs.sgpr[4] = 0x00003C00; // 1.0 in the low half
    regs.sgpr[5] = 0xC0000000; // -2.0 in the high half
    regs.sgpr[6] = 0x11112222;
    eval.Run(*f.block);
    EXPECT_EQ(eval.U32(unsigned_high), 0x8001u);
    EXPECT_EQ(eval.U32(signed_high), 0xFFFF8001u);
    EXPECT_EQ(eval.F32(half_one), 1.0f);
    EXPECT_EQ(eval.U32(lit_low), 0x00010002u); // the constant is not split
    EXPECT_EQ(eval.U32(lit_high), 0u);
    EXPECT_EQ(eval.U32(pk_low), 0xFFFFFFFFu);
    EXPECT_EQ(eval.U32(pk_high), 0x7FFFu); // negated sign-extended 0x8001
    EXPECT_EQ(eval.F32(mixed), 2.0f);
    EXPECT_EQ(regs.sgpr[6], 0xABCD2222u); // the low half kept
    EXPECT_EQ(regs.sgpr[7], 0xC0003C00u);
    EXPECT_EQ(regs.sgpr[8], 0x0007FFFFu);
}

// Each statement runs in a child process that must exit with code 23 and print the matching
// message, so one refusal does not end the test run.
TEST(OperandsDeathTest, RefusedKinds) {
    EXPECT_EXIT(
        {
            OperandFixture f;
            (void)f.translator.GetSrc64U64(Operand(OperandKind(248), 248));
        },
        ExitedWithCode(23), "Unexpected operand: 248");
    // Exec words can be read as sources, as the Modifiers test does with the high one, but the
    // 32-bit writer refuses the low one as a destination.
    EXPECT_EXIT(
        {
            OperandFixture f;
            f.translator.SetDst(Operand(OperandKind::ExecLo, 126), IR::Value{1u});
        },
        ExitedWithCode(23), "Unknown field 126");
}

} // namespace
} // namespace TranslateTest
