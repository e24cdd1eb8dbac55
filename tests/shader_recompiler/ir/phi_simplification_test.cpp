// Phi simplification: common operations hoisted out of phi cycles, and
// duplicate cycles merged.

#include <gtest/gtest.h>

#include "ir_test_util.h"
#include "ir_verifier.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

using Shader::Optimization::PhiSimplificationPass;

// entry -> header -> body -> header, header -> exit.
class PhiSimplify : public IrFixture {
protected:
    void SetUp() override {
        entry = NewBlock();
        header = NewBlock();
        body = NewBlock();
        exit = NewBlock();
        program.blocks = {entry, header, body, exit};
        entry->AddBranch(header);
        header->AddBranch(body);
        header->AddBranch(exit);
        body->AddBranch(header);
    }
    Inst* Phi(Block* block, Type type, Value from_entry, Value from_body) {
        Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, u32(type));
        phi->AddPhiOperand(entry, from_entry);
        phi->AddPhiOperand(body, from_body);
        return phi;
    }
    void Run() {
        program.post_order_blocks = PostOrder(entry);
        PhiSimplificationPass(program);
    }
    Block *entry, *header, *body, *exit;
    Program program;
};

TEST_F(PhiSimplify, HoistsBitCastOutOfLoop) {
    IREmitter e{*entry};
    const U32 input = e.GetUserData(ScalarReg(0));
    const F32 start = e.BitCast<F32>(input);
    // The body's value comes back as a bit cast too; the phi is filled in
    // once the body exists.
    Inst* const phi = Phi(header, Type::F32, start, start);
    IREmitter b{*body};
    const U32 as_int = b.BitCast<U32>(F32{Value{phi}});
    const U32 next = U32{b.IAdd(as_int, b.Imm32(1u))};
    phi->SetArg(1, b.BitCast<F32>(next));
    IREmitter x{*exit};
    x.SetAttribute(Attribute::Param0, F32{Value{phi}});
    Run();
    EXPECT_EQ(phi->Type(), Type::U32);
    EXPECT_EQ(phi->Arg(0), input);
    EXPECT_EQ(phi->Arg(1), next);
    const Inst& hoisted = *std::next(header->begin());
    EXPECT_EQ(hoisted.GetOpcode(), Opcode::BitCastF32U32);
    EXPECT_EQ(hoisted.Arg(0), Value{phi});
    Inst* const hoisted_inst = const_cast<Inst*>(&hoisted);
    EXPECT_EQ(exit->back().Arg(1), Value{hoisted_inst});
    EXPECT_EQ(as_int.Inst()->Arg(0), Value{hoisted_inst});
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

TEST_F(PhiSimplify, ImmediateInputIsNotHoisted) {
    IREmitter b{*body};
    const F32 back = b.BitCast<F32>(b.GetUserData(ScalarReg(0)));
    Inst* const phi = Phi(header, Type::F32, Value{1.0f}, back);
    Run();
    EXPECT_EQ(phi->Type(), Type::F32);
    EXPECT_EQ(phi->Arg(1), back);
}

TEST_F(PhiSimplify, ExtractsHoistOnlyAtOneIndex) {
    IREmitter e{*entry};
    const Value v = e.CompositeConstruct(e.GetUserData(ScalarReg(0)), e.GetUserData(ScalarReg(1)),
                                         e.GetUserData(ScalarReg(2)), e.GetUserData(ScalarReg(3)));
    IREmitter b{*body};
    const Value w = b.CompositeConstruct(b.GetUserData(ScalarReg(4)), b.GetUserData(ScalarReg(5)),
                                         b.GetUserData(ScalarReg(6)), b.GetUserData(ScalarReg(7)));
    Inst* const mixed = Phi(header, Type::U32, e.CompositeExtract(v, 1), b.CompositeExtract(w, 2));
    Inst* const same = Phi(header, Type::U32, e.CompositeExtract(v, 1), b.CompositeExtract(w, 1));
    IREmitter x{*exit};
    x.SetVectorReg(VectorReg(0), U32{Value{mixed}});
    x.SetVectorReg(VectorReg(1), U32{Value{same}});
    Run();
    EXPECT_EQ(mixed->Type(), Type::U32);
    EXPECT_EQ(same->Type(), Type::U32x4);
    EXPECT_EQ(same->Arg(0), v);
    const Inst* const extract = exit->back().Arg(1).Inst();
    EXPECT_EQ(extract->GetOpcode(), Opcode::CompositeExtractU32x4);
    EXPECT_EQ(extract->Arg(1), Value{1u});
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

TEST_F(PhiSimplify, MergesDuplicateCycles) {
    IREmitter e{*entry};
    const U1 c = e.INotEqual(e.GetUserData(ScalarReg(0)), e.Imm32(0u));
    Inst* const p1 = Phi(header, Type::U1, c, c);
    Inst* const p2 = Phi(header, Type::U1, c, c);
    p1->SetArg(1, Value{p1});
    p2->SetArg(1, Value{p2});
    IREmitter b{*body};
    const U64 b1 = b.Ballot(U1{Value{p1}});
    const U64 b2 = b.Ballot(U1{Value{p2}});
    b.SetVectorReg(VectorReg(0), U32{b.BitwiseAnd(U32{b.BallotFindLsb(b1)}, b.Imm32(1u))});
    b.SetVectorReg(VectorReg(1), b.BallotFindLsb(b2));
    // A cycle with the same shape in another block stays apart.
    Inst* const other = Phi(exit, Type::U1, c, c);
    exit->ClearBranches();
    entry->AddBranch(exit);
    body->AddBranch(exit);
    other->SetArg(1, Value{other});
    IREmitter x{*exit};
    x.SetVectorReg(VectorReg(2), x.Select(U1{Value{other}}, x.Imm32(1u), x.Imm32(0u)));
    Run();
    // p2 stands first in the header, so its cycle is the one kept; p1's
    // ballot then reads p2 and the second ballot becomes the first.
    EXPECT_EQ(b1.Inst()->Arg(0), Value{p2});
    EXPECT_EQ(b2.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(std::prev(body->end())->Arg(1).Inst()->Arg(0), b1);
    for (const Use& use : p1->Uses()) {
        EXPECT_EQ(use.user, p1) << "only the cycle itself still reads the merged phi";
    }
    EXPECT_EQ(exit->back().Arg(1).Inst()->Arg(0), Value{other});
}

// The cycle search keeps its place for each phi in the phi's scratch slot:
// values left there before (here positions of other phis) change nothing,
// and each phi ends with its cycle's index.
TEST_F(PhiSimplify, CyclesFoundWhateverScratchHeld) {
    IREmitter e{*entry};
    const U32 input = e.GetUserData(ScalarReg(0));
    Inst* const a = Phi(header, Type::U32, input, input);
    Inst* const b = Phi(header, Type::U32, input, input);
    Inst* const c = Phi(header, Type::U32, input, input);
    a->SetArg(1, Value{b});
    b->SetArg(1, Value{a});
    c->SetArg(1, Value{c});
    a->SetScratch(2);
    b->SetScratch(0);
    c->SetScratch(1);
    IREmitter x{*exit};
    x.SetVectorReg(VectorReg(0), U32{Value{a}});
    x.SetVectorReg(VectorReg(1), U32{Value{c}});
    Run();
    // a and b feed each other: one cycle; c alone is another.
    EXPECT_EQ(a->Scratch(), b->Scratch());
    EXPECT_NE(a->Scratch(), c->Scratch());
    EXPECT_LT(a->Scratch(), 2u);
    EXPECT_LT(c->Scratch(), 2u);
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

} // namespace
} // namespace Shader::IR::Test
