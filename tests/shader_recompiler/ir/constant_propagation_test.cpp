// Constant propagation, row by row: each row builds a value in a fresh
// block, the evaluator computes it before and after the pass, and the row
// states what the pass must have left.

#include <functional>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

using Shader::Optimization::ConstantPropagationPass;

// What a row expects of the value after the pass.
struct Expect {
    enum class Kind { Immediate, Input, Unchanged, Opcode } kind;
    Value value{};       // Immediate: this immediate; Input: the row's input number
    IR::Opcode opcode{}; // Opcode: the producer's opcode
};
Expect Imm(Value v) {
    return {Expect::Kind::Immediate, v};
}
// The input number travels as an immediate in the value field. The test reads it back with U32()
// and uses it as an index into its inputs.
Expect Input(u32 n) {
    return {Expect::Kind::Input, Value{n}};
}
// ROWS copies this object, so it must stay above the table: objects in one source file are
// initialised in order of definition.
const Expect UNCHANGED{Expect::Kind::Unchanged};
Expect Becomes(Opcode op) {
    return {Expect::Kind::Opcode, {}, op};
}

struct Row {
    const char* name;
    std::function<Value(IREmitter&, const std::vector<Value>&)> build;
    Expect expect;
    // When false, the test skips both evaluator runs and checks only the form that the pass left.
    bool evaluate = true; // false where the evaluator has no defined result
};

U32 U(const Value& v) {
    return U32{v};
}
Value I(u32 v) {
    return Value{v};
}

// The builders receive four inputs: 0, 1 and 3 are 32-bit words and 2 is a boolean. UNCHANGED
// compares only the opcode, so a row may still have its operands swapped or merged by the pass;
// the tests after the table check such shapes.
const Row ROWS[] = {
    {"AddSwapsImmediateBehind",
     [](IREmitter& ir, auto& in) { return ir.IAdd(ir.Imm32(5u), U(in[0])); }, UNCHANGED},
    {"AddChainFromLeft",
     [](IREmitter& ir, auto& in) {
         // (x + 3) + 4 may become x + 7, but it stays an addition, which is what this row can see.
         return ir.IAdd(U32{ir.IAdd(U(in[0]), ir.Imm32(3u))}, ir.Imm32(4u));
     },
     UNCHANGED},
    {"AddChainFromRight",
     [](IREmitter& ir, auto& in) {
         return ir.IAdd(ir.Imm32(4u), U32{ir.IAdd(U(in[0]), ir.Imm32(3u))});
     },
     UNCHANGED},
    {"AddZeroFirst", [](IREmitter& ir, auto& in) { return ir.IAdd(ir.Imm32(0u), U(in[0])); },
     Input(0)},
    {"AddWraps", [](IREmitter& ir, auto&) { return ir.IAdd(ir.Imm32(0xFFFFFFFFu), ir.Imm32(1u)); },
     Imm(I(0))},
    {"MulZero", [](IREmitter& ir, auto& in) { return ir.IMul(U(in[0]), ir.Imm32(0u)); }, Imm(I(0))},
    {"MulOne", [](IREmitter& ir, auto& in) { return ir.IMul(U(in[0]), ir.Imm32(1u)); }, Input(0)},
    {"SubZero", [](IREmitter& ir, auto& in) { return ir.ISub(U(in[0]), ir.Imm32(0u)); }, Input(0)},
    {"SubFromZeroStays", [](IREmitter& ir, auto& in) { return ir.ISub(ir.Imm32(0u), U(in[0])); },
     UNCHANGED},
    {"SubImmediates", [](IREmitter& ir, auto&) { return ir.ISub(ir.Imm32(3u), ir.Imm32(5u)); },
     Imm(I(0xFFFFFFFEu))},
    {"ShiftAmountModulo32",
     [](IREmitter& ir, auto&) { return ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(33u)); },
     Imm(I(2))},
    {"ArithmeticShiftFillsSign",
     [](IREmitter& ir, auto&) {
         // Shifting by 31 leaves only copies of the sign bit, so 0x80000000 becomes all ones,
         // where a logical shift would give 1.
         return ir.ShiftRightArithmetic(ir.Imm32(0x80000000u), ir.Imm32(31u));
     },
     Imm(I(0xFFFFFFFFu))},
    {"UExtractWhole",
     [](IREmitter& ir, auto&) {
         // At the full width a mask computed as (1 << 32) - 1 would shift a 32-bit value by its
         // own size, which C++ leaves undefined, so this boundary deserves its own row.
         return ir.BitFieldExtract(ir.Imm32(0x12345678u), ir.Imm32(0u), ir.Imm32(32u));
     },
     Imm(I(0x12345678u))},
    {"UExtractNothing",
     [](IREmitter& ir, auto&) {
         return ir.BitFieldExtract(ir.Imm32(0x12345678u), ir.Imm32(4u), ir.Imm32(0u));
     },
     Imm(I(0))},
    {"SExtractSigned",
     [](IREmitter& ir, auto&) {
         // Bits 4 to 7 of 0xF0 are 1111. The top bit of that field is set, so sign extension gives
         // -1.
         return ir.BitFieldExtract(ir.Imm32(0xF0u), ir.Imm32(4u), ir.Imm32(4u), true);
     },
     Imm(I(0xFFFFFFFFu))},
    // Only the low count bits of the insert value go in.
    {"InsertMasked",
     [](IREmitter& ir, auto&) {
         // Four bits of 0xFF are kept, giving 0xF, and moved up by 4 to 0xF0. Without the mask the
         // result would be 0xFF0.
         return ir.BitFieldInsert(ir.Imm32(0u), ir.Imm32(0xFFu), ir.Imm32(4u), ir.Imm32(4u));
     },
     Imm(I(0xF0u))},
    {"SignedCompare",
     [](IREmitter& ir, auto&) { return ir.ILessThan(ir.Imm32(0xFFFFFFFFu), ir.Imm32(0u), true); },
     Imm(Value{true})},
    {"UnsignedCompare64",
     [](IREmitter& ir, auto&) {
         // The low halves are 0 and 1, so a comparison that dropped the high halves would wrongly
         // answer true.
         return ir.ILessThan(ir.Imm64(u64(1) << 40), ir.Imm64(u64(1)), false);
     },
     Imm(Value{false})},
    {"BitCount64", [](IREmitter& ir, auto&) { return ir.BitCount(ir.Imm64(~u64{0})); }, Imm(I(64))},
    {"UDivImmediates", [](IREmitter& ir, auto&) { return ir.IDiv(ir.Imm32(7u), ir.Imm32(2u)); },
     Imm(I(3))},
    {"UDivByZeroStays", [](IREmitter& ir, auto&) { return ir.IDiv(ir.Imm32(7u), ir.Imm32(0u)); },
     UNCHANGED, false},
    {"InverseBallotLowHalfStays",
     [](IREmitter& ir, auto&) { return ir.InverseBallot(ir.Imm64(u64(0xFFFFFFFFu))); }, UNCHANGED},
    {"InverseBallotAllOnes",
     [](IREmitter& ir, auto&) { return ir.InverseBallot(ir.Imm64(~u64{0})); }, Imm(Value{true})},
    {"InverseBallotOfBallot",
     [](IREmitter& ir, auto& in) { return ir.InverseBallot(ir.Ballot(U1{in[2]})); }, Input(2)},
    {"SelectU64NotFolded",
     [](IREmitter& ir, auto&) {
         // The condition is constant, yet the 64-bit select is expected to stay, unlike the 32-bit
         // one in the next row.
         return ir.Select(ir.Imm1(true), ir.Imm64(u64(1)), ir.Imm64(u64(2)));
     },
     UNCHANGED},
    {"SelectU32Immediate",
     [](IREmitter& ir, auto& in) { return ir.Select(ir.Imm1(false), in[0], in[1]); }, Input(1)},
    {"SelectU1InvertedNotFolded",
     [](IREmitter& ir, auto& in) { return ir.Select(U1{in[2]}, ir.Imm1(false), ir.Imm1(true)); },
     UNCHANGED},
    {"SelectU1Identity",
     [](IREmitter& ir, auto& in) { return ir.Select(U1{in[2]}, ir.Imm1(true), ir.Imm1(false)); },
     Input(2)},
    {"LogicalAndTrue",
     [](IREmitter& ir, auto& in) { return ir.LogicalAnd(ir.Imm1(true), U1{in[2]}); }, Input(2)},
    {"LogicalOrTrue",
     [](IREmitter& ir, auto& in) { return ir.LogicalOr(U1{in[2]}, ir.Imm1(true)); },
     Imm(Value{true})},
    {"DoubleNot", [](IREmitter& ir, auto& in) { return ir.LogicalNot(ir.LogicalNot(U1{in[2]})); },
     Input(2)},
    {"BitCastRoundTrip",
     [](IREmitter& ir, auto& in) { return ir.BitCast<U32>(ir.BitCast<F32>(U(in[0]))); }, Input(0)},
    {"BitCastImmediate",
     [](IREmitter& ir, auto&) { return ir.BitCast<F32>(ir.Imm32(0x3F800000u)); }, Imm(Value{1.0f})},
    {"PackOfUnpack",
     [](IREmitter& ir, auto& in) {
         return ir.Pack2x16(AmdGpu::NumberFormat::Float,
                            ir.Unpack2x16(AmdGpu::NumberFormat::Float, U(in[0])));
     },
     Input(0)},
    {"ExtractThroughInsert",
     [](IREmitter& ir, auto& in) {
         // The insert changes element 1 and the extract reads element 2, so the fold has to look
         // past the insert to the element given to the construct.
         const Value v = ir.CompositeConstruct(in[0], in[1], in[3]);
         return ir.CompositeExtract(ir.CompositeInsert(v, ir.Imm32(9u), 1), 2);
     },
     Input(3)},
    {"ExtractInserted",
     [](IREmitter& ir, auto& in) {
         // Here the insert and the extract name the same element, so the inserted value wins over
         // the one in the construct.
         const Value v = ir.CompositeConstruct(in[0], in[1], in[3]);
         return ir.CompositeExtract(ir.CompositeInsert(v, in[1], 2), 2);
     },
     Input(1)},
    {"ConstructSwappedStays",
     [](IREmitter& ir, auto& in) {
         // The elements are taken in the order 1, 0. Replacing the new composite with v would
         // exchange them, so the pass may only do that when the indices match their positions.
         const Value v = ir.CompositeConstruct(in[0], in[1]);
         return ir.CompositeConstruct(ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 0));
     },
     UNCHANGED},
    {"UnpackImmediate",
     [](IREmitter& ir, auto&) { return ir.UnpackUint2x32(ir.Imm64((u64(2) << 32) | 1)); },
     Becomes(Opcode::CompositeConstructU32x2)},
};

class ConstProp : public IrFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(ConstProp, Table) {
    const Row& row = GetParam();
    Block* const block = NewBlock();
    IREmitter ir{*block};
    // Input 2 is a comparison against zero, which yields a boolean that the pass cannot know. The
    // evaluator later supplies 1 for that word, so it evaluates to true.
    const std::vector<Value> in = {ir.GetUserData(ScalarReg(0)), ir.GetUserData(ScalarReg(1)),
                                   ir.INotEqual(ir.GetUserData(ScalarReg(2)), ir.Imm32(0u)),
                                   ir.GetUserData(ScalarReg(3))};
    const Value result = row.build(ir, in);
    // The opcode is noted before the pass runs, because folding may turn the instruction into
    // Void. A builder can also return an immediate, which has no instruction to ask.
    const Opcode before = result.IsImmediate() ? Opcode::Void : result.Inst()->GetOpcode();
    // A sink keeps the value's final form in its operand.
    const VirtualReg sink_reg{0, result.Type()};
    // When the pass replaces a value it rewrites the value's uses, so the operand of this later
    // instruction shows the outcome even if the original producer is gone. It must be the last one
    // emitted, since the next line finds it with back().
    ir.SetVirtualReg(sink_reg, result);
    const Inst& sink = block->back();
    IrEval eval(4);
    // The words differ from one another, so a fold to the wrong input changes the evaluated
    // result.
    eval.UserData() = {0x1234u, 0xBEEFu, 1u, 0x77u};
    if (row.evaluate) {
        eval.Run(*block);
    }
    const LaneValue expected = row.evaluate ? eval.Get(result) : LaneValue{};
    BlockList order{block};
    ConstantPropagationPass(order);
    const Value after = sink.Arg(1);
    if (row.evaluate) {
        // A second evaluator starts without results from the first run, and it gets the same user
        // data so that the two values can be compared.
        IrEval again(4);
        again.UserData() = eval.UserData();
        again.Run(*block);
        // This guards the meaning, while the switch below guards the form. A fold could produce
        // the expected kind of result and still compute something else.
        EXPECT_EQ(again.Get(after), expected) << "the fold changed the value";
    }
    switch (row.expect.kind) {
    case Expect::Kind::Immediate:
        EXPECT_EQ(after, row.expect.value);
        break;
    case Expect::Kind::Input:
        // The operand must be the very value that was passed in, not merely one that evaluates to
        // the same number.
        EXPECT_EQ(after, in[row.expect.value.U32()]);
        break;
    case Expect::Kind::Unchanged:
        // An immediate has no producing instruction, so the test has to stop here before Inst() is
        // used.
        ASSERT_FALSE(after.IsImmediate());
        EXPECT_EQ(after.Inst()->GetOpcode(), before);
        break;
    case Expect::Kind::Opcode:
        ASSERT_FALSE(after.IsImmediate());
        EXPECT_EQ(after.Inst()->GetOpcode(), row.expect.opcode);
        break;
    }
}

// GoogleTest accepts only letters, digits and underscores in these generated names and wants them
// unique, so a row's name must follow that too.
INSTANTIATE_TEST_SUITE_P(Rows, ConstProp, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

class ConstPropShapes : public IrFixture {};

TEST_F(ConstPropShapes, ChainsGatherImmediatesSecond) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U32 x = ir.GetUserData(ScalarReg(0));
    const Value a = ir.IAdd(ir.Imm32(5u), x);
    // This is 4 + (x + 3). The pass should reach through the inner addition and add its constant,
    // leaving x + 7.
    const Value b = ir.IAdd(ir.Imm32(4u), U32{ir.IAdd(x, ir.Imm32(3u))});
    BlockList order{block};
    ConstantPropagationPass(order);
    // The additions are rewritten in place, so the values obtained before the pass still lead to
    // the instructions to inspect.
    EXPECT_EQ(a.Inst()->Arg(0), x);
    EXPECT_EQ(a.Inst()->Arg(1), Value{5u});
    EXPECT_EQ(b.Inst()->Arg(0), x);
    EXPECT_EQ(b.Inst()->Arg(1), Value{7u});
}

TEST_F(ConstPropShapes, UnpackOfImmediateStandsBeforeIt) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const Value unpack = ir.UnpackUint2x32(ir.Imm64((u64(2) << 32) | 1));
    // The pointer is kept because the pass leaves the old instruction in the block as Void, where
    // its position can still be compared.
    Inst* const unpack_inst = unpack.Inst();
    BlockList order{block};
    ConstantPropagationPass(order);
    EXPECT_EQ(unpack_inst->GetOpcode(), Opcode::Void);
    // The new construct must stand before the instruction it replaces, so that it is defined ahead
    // of the uses it takes over. The low half, 1, is its first element and the high half, 2, its
    // second.
    const Inst& construct = block->front();
    ASSERT_EQ(construct.GetOpcode(), Opcode::CompositeConstructU32x2);
    EXPECT_EQ(construct.Arg(0), Value{1u});
    EXPECT_EQ(construct.Arg(1), Value{2u});
    EXPECT_EQ(&*std::next(block->begin()), unpack_inst);
}

TEST_F(ConstPropShapes, DiscardOnConstantCondition) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    ir.Discard(ir.Imm1(false));
    ir.Discard(ir.Imm1(true));
    BlockList order{block};
    ConstantPropagationPass(order);
    // A false condition never discards, so that instruction is voided. A true one must keep its
    // effect, so a Discard remains.
    EXPECT_EQ(Opcodes(*block), (std::vector{Opcode::Void, Opcode::Discard}));
}

TEST_F(ConstPropShapes, BackEdgeUseIsNotFoldedInTheSameSweep) {
    // header: phi(x, later); body: later = 2 + 3 used in header: the phi
    // sees the add before it is folded.
    Block* const entry = NewBlock();
    Block* const header = NewBlock();
    Block* const body = NewBlock();
    // The edges form a loop, entry to header to body and back to header, so the phi uses a value
    // that is defined in a block after its own.
    entry->AddBranch(header);
    header->AddBranch(body);
    body->AddBranch(header);
    const U32 x = IREmitter{*entry}.GetUserData(ScalarReg(0));
    // The phi goes in while the header is still empty, which puts it ahead of the addition emitted
    // next.
    Inst* const phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, u32(Type::U32));
    IREmitter hb{*header};
    const Value use = hb.IAdd(U32{Value{phi}}, hb.Imm32(0u));
    IREmitter bb{*body};
    const Value later = bb.IAdd(bb.Imm32(2u), bb.Imm32(3u));
    // The operands can only be added now, because the second one is the addition that was just
    // emitted into the body.
    phi->AddPhiOperand(entry, x);
    phi->AddPhiOperand(body, later);
    BlockList order = PostOrder(entry);
    ConstantPropagationPass(order);
    // Folding 2 + 3 in the body replaces its uses, and the phi operand is one of them, so the phi
    // shows 5 although it was visited earlier.
    EXPECT_EQ(phi->PhiArgs()[1].second, Value{5u}); // folded when its own block came
    // Adding 0 folds to the phi itself, which leaves this instruction without a purpose.
    EXPECT_EQ(use.Inst()->GetOpcode(), Opcode::Void);
}

TEST_F(ConstPropShapes, UndefinedBitFieldStops) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    (void)ir.BitFieldExtract(ir.Imm32(5u), ir.Imm32(30u), ir.Imm32(4u), true);
    BlockList order{block};
    // A field of 4 bits from bit 30 would end at bit 34, beyond the 32-bit word. The pass exits
    // with code 23 instead of choosing a result, and it does so in a child process.
    EXPECT_EXIT(ConstantPropagationPass(order), ::testing::ExitedWithCode(23),
                "Undefined result in BitFieldSExtract\\(5, 30, 4\\)");
}

// A signed extract of no bits is 0, as SPIR-V defines it (a GCN V_BFE_I32
// of width 0 comes here).
TEST_F(ConstPropShapes, EmptySignedFieldFoldsToZero) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    // The register write gives the extract a use, whose operand shows the folded value afterwards.
    ir.SetVectorReg(static_cast<VectorReg>(0),
                    ir.BitFieldExtract(ir.Imm32(5u), ir.Imm32(0u), ir.Imm32(0u), true));
    BlockList order{block};
    ConstantPropagationPass(order);
    const Inst& set = block->back();
    ASSERT_EQ(set.GetOpcode(), Opcode::SetVectorRegister);
    EXPECT_EQ(set.Arg(1), Value{0u});
}

} // namespace
} // namespace Shader::IR::Test
