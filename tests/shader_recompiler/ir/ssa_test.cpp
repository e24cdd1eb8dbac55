// SSA construction, phi lowering, repair and dead-code elimination on
// hand-built register-level programs; the verifier checks every result.

#include <gtest/gtest.h>

#include "ir_test_util.h"
#include "ir_verifier.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

using namespace Shader::Optimization;

class Ssa : public IrFixture {
protected:
    // Blocks linked in the given order of edges; the first block is the entry.
    std::vector<Block*> Blocks(std::size_t n) {
        std::vector<Block*> blocks;
        for (std::size_t i = 0; i < n; ++i) {
            blocks.push_back(NewBlock());
        }
        program.blocks = blocks;
        return blocks;
    }
    void Finish() { program.post_order_blocks = PostOrder(program.blocks.front()); }
    void ExpectSound() { EXPECT_EQ(Verify(program), std::vector<std::string>{}); }
    static Inst* Producer(const Inst& user, std::size_t arg = 1) { return user.Arg(arg).TryInst(); }
    static std::size_t Count(const Block& block, Opcode op) {
        return std::count_if(block.begin(), block.end(),
                             [op](const Inst& inst) { return inst.GetOpcode() == op; });
    }

    Program program;
};

TEST_F(Ssa, EntryReadsAreUndefined) {
    auto b = Blocks(1);
    IREmitter ir{*b[0]};
    ir.SetVectorReg(VectorReg(0), ir.GetScalarReg(ScalarReg(5)));
    ir.SetScc(ir.LogicalNot(ir.GetScc()));
    Finish();
    SsaRewritePass(program);
    const Inst& set_v0 = *std::find_if(b[0]->begin(), b[0]->end(), [](const Inst& i) {
        return i.GetOpcode() == Opcode::SetVectorRegister;
    });
    EXPECT_EQ(Producer(set_v0)->GetOpcode(), Opcode::UndefU32);
    const Inst& not_inst = *std::find_if(b[0]->begin(), b[0]->end(), [](const Inst& i) {
        return i.GetOpcode() == Opcode::LogicalNot;
    });
    EXPECT_EQ(Producer(not_inst, 0)->GetOpcode(), Opcode::UndefU1);
    ExpectSound();
}

TEST_F(Ssa, StraightLineNeedsNoPhi) {
    auto b = Blocks(3);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    IREmitter e0{*b[0]};
    const U32 value = e0.GetUserData(ScalarReg(0));
    e0.SetVectorReg(VectorReg(3), value);
    IREmitter e2{*b[2]};
    e2.SetVectorReg(VectorReg(4), e2.GetVectorReg(VectorReg(3)));
    Finish();
    SsaRewritePass(program);
    for (Block* block : b) {
        EXPECT_EQ(Count(*block, Opcode::Phi), 0u);
        // Every block on the way records the value it found.
        EXPECT_EQ(block->ssa_reg_values[u32(RegKind::VectorReg) + 3], value);
    }
    ExpectSound();
}

TEST_F(Ssa, LoopInvariantPhiIsRemoved) {
    // entry -> header -> body -> header; header -> exit.
    auto b = Blocks(4);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[1]);
    IREmitter e0{*b[0]};
    const U32 value = e0.GetUserData(ScalarReg(1));
    e0.SetVectorReg(VectorReg(3), value);
    IREmitter e2{*b[2]};
    e2.SetVectorReg(VectorReg(5), e2.GetVectorReg(VectorReg(3)));
    Finish();
    SsaRewritePass(program);
    EXPECT_EQ(Count(*b[1], Opcode::Phi), 0u);
    const Inst& set = b[2]->back();
    EXPECT_EQ(set.Arg(1), value);
    ExpectSound();
}

TEST_F(Ssa, DiamondPhiInPredecessorOrder) {
    auto b = Blocks(4);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[3]);
    IREmitter e1{*b[1]}, e2{*b[2]}, e3{*b[3]};
    const U32 one = e1.GetUserData(ScalarReg(1));
    e1.SetVectorReg(VectorReg(3), one);
    const U32 two = e2.GetUserData(ScalarReg(2));
    e2.SetVectorReg(VectorReg(3), two);
    e3.SetVectorReg(VectorReg(6), e3.GetVectorReg(VectorReg(3)));
    Finish();
    SsaRewritePass(program);
    ASSERT_EQ(Count(*b[3], Opcode::Phi), 1u);
    const Inst& phi = b[3]->front();
    ASSERT_EQ(phi.PhiArgs().size(), 2u);
    EXPECT_EQ(phi.PhiArgs()[0], (PhiArg{b[1], one}));
    EXPECT_EQ(phi.PhiArgs()[1], (PhiArg{b[2], two}));
    EXPECT_EQ(phi.GetRegTag(), (RegTag{RegKind::VectorReg, 3}));
    ExpectSound();

    // Lowering turns the phi back into a read; a second rewrite finds the
    // same definitions again.
    LowerPhisToRegsPass(program);
    EXPECT_EQ(phi.GetOpcode(), Opcode::Void);
    EXPECT_EQ(b[3]->front().GetOpcode(), Opcode::GetVectorRegister);
    for (Block* block : b) {
        block->ssa_reg_values.fill(Value{});
    }
    SsaRewritePass(program);
    const Inst& again = b[3]->front();
    ASSERT_EQ(again.GetOpcode(), Opcode::Phi);
    EXPECT_EQ(again.PhiArgs()[0].second, one);
    EXPECT_EQ(again.PhiArgs()[1].second, two);
    ExpectSound();
}

TEST_F(Ssa, SelfOnlyPhiBecomesUndefinedAfterPhis) {
    // An entry block that is its own loop: the only operands are the phi.
    auto b = Blocks(2);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[0]);
    b[0]->AddBranch(b[0]);
    IREmitter e0{*b[0]};
    e0.SetVectorReg(VectorReg(7), e0.GetVectorReg(VectorReg(3)));
    Finish();
    SsaRewritePass(program);
    EXPECT_EQ(Count(*b[0], Opcode::Phi), 0u);
    EXPECT_EQ(b[0]->front().GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(b[0]->back().Arg(1).Inst(), &b[0]->front());
}

TEST_F(Ssa, LowerOtherPhiThroughVirtualRegister) {
    auto b = Blocks(4);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[3]);
    const U32 x = IREmitter{*b[1]}.GetUserData(ScalarReg(1));
    const U32 y = IREmitter{*b[2]}.GetUserData(ScalarReg(2));
    Inst* const phi = &*b[3]->PrependNewInst(b[3]->end(), Opcode::Phi, {}, u32(Type::U32));
    phi->AddPhiOperand(b[1], x);
    phi->AddPhiOperand(b[2], y);
    IREmitter{*b[3]}.SetVectorReg(VectorReg(0), U32{Value{phi}});
    Finish();
    LowerPhisToRegsPass(program);
    EXPECT_EQ(b[1]->back().GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(b[1]->back().Arg(1), x);
    EXPECT_EQ(b[2]->back().GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(b[2]->back().Arg(1), y);
    EXPECT_EQ(Count(*b[3], Opcode::GetVirtualRegister), 1u);
    EXPECT_EQ(b[3]->back().Arg(1).Inst()->GetOpcode(), Opcode::GetVirtualRegister);
    EXPECT_EQ(program.next_virtual_reg, 1u);
    SsaRewritePass(program);
    ExpectSound();
}

TEST_F(Ssa, RepairOnlyWhereNotDominated) {
    // A -> B, A -> C, B -> D, C -> D: a value of B used in D needs a
    // register; one used in B itself does not.
    auto b = Blocks(4);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[3]);
    IREmitter e1{*b[1]};
    const U32 value = e1.GetUserData(ScalarReg(1));
    e1.SetVectorReg(VectorReg(0), value);
    IREmitter{*b[3]}.SetVectorReg(VectorReg(1), value);
    Finish();
    EXPECT_FALSE(Verify(program).empty());
    SsaRepairPass(program);
    EXPECT_EQ(Count(*b[1], Opcode::SetVirtualRegister), 1u);
    EXPECT_EQ(Count(*b[3], Opcode::GetVirtualRegister), 1u);
    EXPECT_EQ(Count(*b[2], Opcode::GetVirtualRegister), 0u);
    EXPECT_EQ(b[1]->back().Arg(1), value); // the block's own use is untouched
    SsaRewritePass(program);
    ExpectSound();
    // The value now reaches D through a phi with an undefined value on C's side.
    ASSERT_EQ(b[3]->front().GetOpcode(), Opcode::Phi);
    EXPECT_EQ(b[3]->front().PhiArgs()[0].second, value);
}

using Dce = Ssa;

TEST_F(Dce, RemovesWhatReachesNoSideEffect) {
    auto b = Blocks(3);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[2]->AddBranch(b[1]);
    IREmitter e0{*b[0]};
    const U32 input = e0.GetUserData(ScalarReg(0));
    const U32 dead_chain = U32{e0.IAdd(e0.IAdd(input, e0.Imm32(1u)), e0.Imm32(2u))};
    e0.SetScalarReg(ScalarReg(3), dead_chain);
    const U32 kept = U32{e0.IMul(input, e0.Imm32(3u))};
    e0.SetAttribute(Attribute::Param0, e0.BitCast<F32>(kept));
    // Two phis that only use each other.
    Inst* const p1 = &*b[1]->PrependNewInst(b[1]->begin(), Opcode::Phi, {}, u32(Type::U32));
    Inst* const p2 = &*b[2]->PrependNewInst(b[2]->begin(), Opcode::Phi, {}, u32(Type::U32));
    p1->AddPhiOperand(b[0], input);
    p1->AddPhiOperand(b[2], Value{p2});
    p2->AddPhiOperand(b[1], Value{p1});
    // A husk left by a rewrite.
    Inst* const husk = &*b[2]->PrependNewInst(b[2]->end(), Opcode::GetM0);
    husk->ReplaceUsesWith(Value{0u});
    Finish();
    DeadCodeEliminationPass(program);
    EXPECT_EQ(Opcodes(*b[0]), (std::vector{Opcode::GetUserData, Opcode::IMul32,
                                           Opcode::BitCastF32U32, Opcode::SetAttribute}));
    EXPECT_TRUE(b[1]->empty());
    EXPECT_TRUE(b[2]->empty());
    EXPECT_EQ(Verify(program, {.forbid_void = true}), std::vector<std::string>{});
}

// The sweep meets the loop's latch before the exit that makes its phi live:
// what the latch computes for the phi is found live afterwards and stays.
TEST_F(Dce, KeepsValuesCarriedOverBackEdges) {
    auto b = Blocks(4);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[2]->AddBranch(b[1]);
    b[1]->AddBranch(b[3]);
    IREmitter e0{*b[0]};
    const U32 input = e0.GetUserData(ScalarReg(0));
    Inst* const phi = &*b[1]->PrependNewInst(b[1]->begin(), Opcode::Phi, {}, u32(Type::U32));
    IREmitter e2{*b[2]};
    const U32 next = U32{e2.IAdd(U32{Value{phi}}, e2.Imm32(1u))};
    const U32 unused = U32{e2.IMul(next, e2.Imm32(3u))};
    e2.SetScalarReg(ScalarReg(1), unused);
    phi->AddPhiOperand(b[0], input);
    phi->AddPhiOperand(b[2], next);
    IREmitter e3{*b[3]};
    e3.SetAttribute(Attribute::Param0, e3.BitCast<F32>(U32{Value{phi}}));
    Finish();
    ASSERT_EQ(program.post_order_blocks.front(), b[2]);
    DeadCodeEliminationPass(program);
    EXPECT_EQ(Opcodes(*b[1]), std::vector{Opcode::Phi});
    EXPECT_EQ(Opcodes(*b[2]), std::vector{Opcode::IAdd32});
    EXPECT_EQ(Opcodes(*b[3]), (std::vector{Opcode::BitCastF32U32, Opcode::SetAttribute}));
    EXPECT_EQ(next.Inst()->UseCount(), 1u);
    for (Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            EXPECT_EQ(inst.Definition(), 0u);
        }
    }
    EXPECT_EQ(Verify(program, {.forbid_void = true}), std::vector<std::string>{});
}

// Without phis the sweep leaves live instructions unmarked. A program whose
// uses come before their results in the sweep (here b0 uses what b1, swept
// first, computes) asks again for passed marks: one passed live, one passed
// as unused until then. Both stay, the dead chain goes, and no mark is left.
TEST_F(Dce, UsesAheadOfTheirResultsWithoutPhis) {
    auto b = Blocks(2);
    b[0]->AddBranch(b[1]);
    IREmitter e1{*b[1]};
    const U32 input = e1.GetUserData(ScalarReg(0));
    const U32 live_in_b1 = U32{e1.IAdd(input, e1.Imm32(1u))};
    const U32 used_only_in_b0 = U32{e1.IMul(input, e1.Imm32(3u))};
    const U32 dead = U32{e1.ISub(live_in_b1, e1.Imm32(2u))};
    e1.SetScalarReg(ScalarReg(1), dead);
    e1.SetAttribute(Attribute::Param0, e1.BitCast<F32>(live_in_b1));
    IREmitter e0{*b[0]};
    e0.SetAttribute(Attribute::Param1, e0.BitCast<F32>(U32{e0.IAdd(live_in_b1, used_only_in_b0)}));
    Finish();
    ASSERT_EQ(program.post_order_blocks.front(), b[1]);
    DeadCodeEliminationPass(program);
    EXPECT_EQ(Opcodes(*b[1]), (std::vector{Opcode::GetUserData, Opcode::IAdd32, Opcode::IMul32,
                                           Opcode::BitCastF32U32, Opcode::SetAttribute}));
    EXPECT_EQ(Opcodes(*b[0]),
              (std::vector{Opcode::IAdd32, Opcode::BitCastF32U32, Opcode::SetAttribute}));
    for (Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            EXPECT_EQ(inst.Definition(), 0u);
        }
    }
}

// Without phis a straight program needs no marks cleared after the sweep:
// every survivor is left at 0.
TEST_F(Dce, StraightProgramLeavesNoMarks) {
    auto b = Blocks(2);
    b[0]->AddBranch(b[1]);
    IREmitter e0{*b[0]};
    const U32 input = e0.GetUserData(ScalarReg(0));
    const U32 doubled = U32{e0.IAdd(input, input)};
    (void)e0.IMul(doubled, e0.Imm32(5u));
    IREmitter e1{*b[1]};
    e1.SetAttribute(Attribute::Param0, e1.BitCast<F32>(U32{e1.IAdd(doubled, e1.Imm32(1u))}));
    Finish();
    DeadCodeEliminationPass(program);
    EXPECT_EQ(Opcodes(*b[0]), (std::vector{Opcode::GetUserData, Opcode::IAdd32}));
    EXPECT_EQ(Opcodes(*b[1]),
              (std::vector{Opcode::IAdd32, Opcode::BitCastF32U32, Opcode::SetAttribute}));
    for (Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            EXPECT_EQ(inst.Definition(), 0u);
        }
    }
    EXPECT_EQ(Verify(program, {.forbid_void = true}), std::vector<std::string>{});
}

// Void instructions leave the lists; the others keep their order and uses.
TEST_F(Dce, DropVoidKeepsTheRestInOrder) {
    auto b = Blocks(2);
    b[0]->AddBranch(b[1]);
    IREmitter e0{*b[0]};
    const U32 input = e0.GetUserData(ScalarReg(0));
    Inst* const husk = &*b[0]->PrependNewInst(b[0]->end(), Opcode::GetM0);
    const U32 sum = U32{e0.IAdd(input, e0.Imm32(1u))};
    husk->ReplaceUsesWith(Value{0u});
    IREmitter e1{*b[1]};
    Inst* const other = &*b[1]->PrependNewInst(b[1]->end(), Opcode::GetM0);
    e1.SetAttribute(Attribute::Param0, e1.BitCast<F32>(sum));
    other->ReplaceUsesWith(Value{0u});
    Finish();
    DropVoidInstructions(program.blocks);
    EXPECT_EQ(Opcodes(*b[0]), (std::vector{Opcode::GetUserData, Opcode::IAdd32}));
    EXPECT_EQ(Opcodes(*b[1]), (std::vector{Opcode::BitCastF32U32, Opcode::SetAttribute}));
    EXPECT_EQ(sum.Inst()->UseCount(), 1u);
    EXPECT_EQ(Verify(program, {.forbid_void = true}), std::vector<std::string>{});
}

} // namespace
} // namespace Shader::IR::Test
