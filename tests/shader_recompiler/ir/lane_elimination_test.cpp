// Read-lane and inverse-ballot elimination.

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_test_util.h"
#include "ir_verifier.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

using namespace Shader::Optimization;

// Tests call Entry first, add any further blocks to program.blocks, emit code, and call Finish
// just before running a pass.
class LaneElim : public IrFixture {
protected:
    Block* Entry() {
        Block* const block = NewBlock();
        program.blocks.push_back(block);
        return block;
    }
    // The walk starts at the first listed block, so the entry must be pushed first. Branches must
    // already be in place, because the order is computed once here and a later edge would not be
    // reflected in it.
    void Finish() { program.post_order_blocks = PostOrder(program.blocks.front()); }
    Program program;
};

TEST_F(LaneElim, ReadOfDirectWriteChain) {
    Block* const block = Entry();
    IREmitter ir{*block};
    const U32 v = ir.GetUserData(ScalarReg(0));
    const U32 x = ir.GetUserData(ScalarReg(1));
    const U32 y = ir.GetUserData(ScalarReg(2));
    // The outer write sets lane 5 to y and the inner one sets lane 3 to x. A read of lane 3
    // therefore has to step over the outer write before it finds x.
    const U32 chain = ir.WriteLane(ir.WriteLane(v, x, ir.Imm32(3u)), y, ir.Imm32(5u));
    const U32 lane3 = ir.ReadLane(chain, ir.Imm32(3u));
    const U32 lane7 = ir.ReadLane(chain, ir.Imm32(7u));
    // This lane index is known only at run time and could equal 3, 5 or neither, so the read
    // cannot be resolved to one of the writes.
    const U32 computed = ir.ReadLane(chain, ir.GetUserData(ScalarReg(3)));
    ir.SetVectorReg(VectorReg(0), lane3);
    ir.SetVectorReg(VectorReg(1), lane7);
    ir.SetVectorReg(VectorReg(2), computed);
    Finish();
    ReadLaneEliminationPass(program);
    // The three register writes were emitted last, so they are the final three instructions in
    // order. Argument 1 of each is the value written.
    auto it = std::prev(block->end(), 3);
    EXPECT_EQ((it++)->Arg(1), x);
    // Lane 7 is followed down to v, which is no phi: the read stays.
    EXPECT_EQ((it++)->Arg(1), lane7);
    EXPECT_EQ(it->Arg(1).Inst()->GetOpcode(), Opcode::ReadLane);
}

// entry: w = WriteLane(v, x, 2); header: phi(w, back); body: back =
// WriteLane(phi, y, lane), read = ReadLane(phi, 2).
class LaneLoop : public LaneElim {
protected:
    // Builds the loop, then runs Finish and the pass itself, so a test only inspects the outcome.
    // body_lane decides whether the write in the loop hits lane 2, the lane being read, or another
    // one.
    void Build(u32 body_lane) {
        entry = Entry();
        header = NewBlock();
        body = NewBlock();
        exit = NewBlock();
        program.blocks.insert(program.blocks.end(), {header, body, exit});
        entry->AddBranch(header);
        header->AddBranch(body);
        header->AddBranch(exit);
        body->AddBranch(header);
        IREmitter e{*entry};
        x = e.GetUserData(ScalarReg(1));
        const U32 w = e.WriteLane(e.GetUserData(ScalarReg(0)), x, e.Imm32(2u));
        // The phi must exist before the body is emitted, because the body's write takes it as
        // input. Its operands follow once back has been created, which closes the cycle.
        phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, u32(Type::U32));
        IREmitter b{*body};
        z = b.GetUserData(ScalarReg(2));
        const U32 back = b.WriteLane(U32{Value{phi}}, z, b.Imm32(body_lane));
        read = b.ReadLane(U32{Value{phi}}, b.Imm32(2u));
        b.SetVectorReg(VectorReg(0), read);
        phi->AddPhiOperand(entry, w);
        phi->AddPhiOperand(body, back);
        Finish();
        ReadLaneEliminationPass(program);
    }
    // The register write is the last instruction of the body, so this gives whatever value the
    // pass left in place of the lane read.
    Value Result() const { return body->back().Arg(1); }

    Block *entry, *header, *body, *exit;
    Inst* phi;
    U32 x, z, read;
};

// On the entry edge lane 2 is x. On the back edge the write to lane 5 is skipped and the search
// arrives at the same phi again, so it has to stop at a phi already visited instead of circling
// forever.
TEST_F(LaneLoop, LaneUntouchedInLoopIsTheEntryWrite) {
    Build(5);
    EXPECT_EQ(Result(), x); // the new phi had x on both edges and went away
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

// With the loop writing lane 2 as well, the entry edge yields x and the back edge yields z. The
// two differ, so a phi of the single lane has to remain.
TEST_F(LaneLoop, LaneWrittenInLoopGetsPhi) {
    Build(2);
    const Inst* const result = Result().Inst();
    ASSERT_EQ(result->GetOpcode(), Opcode::Phi);
    // The new phi belongs in the header, next to the phi it mirrors: that is where the two edges
    // meet, and the header dominates the read in the body.
    EXPECT_EQ(result->GetParent(), header);
    EXPECT_EQ(result->Type(), Type::U32);
    EXPECT_EQ(result->PhiArgs()[0], (PhiArg{entry, x}));
    EXPECT_EQ(result->PhiArgs()[1], (PhiArg{body, z}));
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

// The phi's only input is an add, not a lane write, so following it finds no known value for lane
// 1 and the read must survive.
TEST_F(LaneElim, TreeThroughArithmeticStays) {
    Block* const block = Entry();
    Block* const merge = NewBlock();
    program.blocks.push_back(merge);
    block->AddBranch(merge);
    IREmitter e{*block};
    const U32 plain = U32{e.IAdd(e.GetUserData(ScalarReg(0)), e.Imm32(1u))};
    Inst* const phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(Type::U32));
    phi->AddPhiOperand(block, plain);
    IREmitter m{*merge};
    m.SetVectorReg(VectorReg(0), m.ReadLane(U32{Value{phi}}, m.Imm32(1u)));
    Finish();
    ReadLaneEliminationPass(program);
    EXPECT_EQ(merge->back().Arg(1).Inst()->GetOpcode(), Opcode::ReadLane);
}

// Checks the rewrite by shape and by value: an inverse ballot of Ballot(a) & ~Ballot(b) should
// become a && !b. Here a holds for lanes other than 3 and b for even lanes, so of eight lanes the
// result is true in 1, 5 and 7.
TEST_F(LaneElim, InverseBallotOfMaskLogic) {
    Block* const block = Entry();
    IREmitter ir{*block};
    const U1 a = ir.INotEqual(ir.LaneId(), ir.Imm32(3u));
    const U1 b = ir.IEqual(ir.BitwiseAnd(ir.LaneId(), ir.Imm32(1u)), ir.Imm32(0u));
    const U64 mask = U64{ir.BitwiseAnd(ir.Ballot(a), ir.BitwiseNot(ir.Ballot(b)))};
    const U1 inverse = ir.InverseBallot(mask);
    ir.SetVectorReg(VectorReg(0), ir.Select(inverse, ir.Imm32(1u), ir.Imm32(0u)));
    Finish();
    // The reference run has to come before the pass, which rewrites this same block in place.
    IrEval before(8);
    before.Run(*block);
    const Inst& sink = block->back();
    InverseBallotEliminationPass(program);
    // The path goes from the register write to its Select, and from there to the condition, which
    // was the inverse ballot before the pass.
    const Inst* const and_inst = sink.Arg(1).Inst()->Arg(0).Inst();
    ASSERT_EQ(and_inst->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(and_inst->Arg(0), a);
    ASSERT_EQ(and_inst->Arg(1).Inst()->GetOpcode(), Opcode::LogicalNot);
    EXPECT_EQ(and_inst->Arg(1).Inst()->Arg(0), b);
    IrEval after(8);
    after.Run(*block);
    for (u32 lane = 0; lane < 8; ++lane) {
        EXPECT_EQ(after.Get(sink.Arg(1), lane),
                  before.Get(Value{inverse}, lane).words[0] != 0 ? LaneValue{{1}} : LaneValue{{0}});
    }
}

// Within a block, a bit cast or ballot of an operand already cast or
// balloted is the first one, whether the operand is an instruction or an
// immediate; another operand or another kind of cast stays apart.
TEST_F(LaneElim, MergesLocalDuplicates) {
    Block* const block = Entry();
    IREmitter ir{*block};
    const U32 x = ir.GetUserData(ScalarReg(0));
    const U32 y = ir.GetUserData(ScalarReg(1));
    const F32 first = ir.BitCast<F32>(x);
    const F32 again = ir.BitCast<F32>(x);
    const F32 other = ir.BitCast<F32>(y);
    const F32 imm_first = ir.BitCast<F32>(ir.Imm32(7u));
    const F32 imm_again = ir.BitCast<F32>(ir.Imm32(7u));
    const U1 lane = ir.IEqual(ir.LaneId(), ir.Imm32(1u));
    const U64 ballot = ir.Ballot(lane);
    const U64 ballot_again = ir.Ballot(lane);
    // Every cast is given a user before the pass. An empty use list afterwards then proves that
    // its user was redirected, not that it never had one.
    ir.SetVectorReg(VectorReg(0), ir.BitCast<U32>(F32{ir.FPAdd(first, again)}));
    ir.SetVectorReg(VectorReg(1), ir.BitCast<U32>(F32{ir.FPAdd(other, imm_again)}));
    ir.SetVectorReg(VectorReg(2), ir.BitCast<U32>(imm_first));
    const Value halves = ir.UnpackUint2x32(U64{ir.BitwiseXor(ballot, ballot_again)});
    ir.SetScalarReg(ScalarReg(4), U32{ir.CompositeExtract(halves, 0)});
    Finish();
    InverseBallotEliminationPass(program);
    EXPECT_TRUE(again.Inst()->Uses().empty());
    EXPECT_FALSE(first.Inst()->Uses().empty());
    EXPECT_FALSE(other.Inst()->Uses().empty());
    EXPECT_TRUE(imm_again.Inst()->Uses().empty());
    EXPECT_TRUE(ballot_again.Inst()->Uses().empty());
    EXPECT_FALSE(ballot.Inst()->Uses().empty());
}

// Hundreds of operands, each cast three times, and immediates cast twice: the
// later casts of each are replaced by its first, however many there are.
TEST_F(LaneElim, MergesDuplicatesOfManyOperands) {
    Block* const block = Entry();
    IREmitter ir{*block};
    std::vector<std::array<F32, 3>> casts;
    // The first 400 operands are register reads and the remaining 200 are distinct immediates.
    // Register numbers repeat after 16, yet each round's first cast must keep its users, so two
    // reads of the same register count as different operands.
    for (u32 i = 0; i < 600; ++i) {
        const U32 operand = i < 400 ? ir.GetUserData(ScalarReg(i % 16)) : ir.Imm32(i);
        // Immediates get only two casts; their third entry stays empty and is skipped by the
        // IsEmpty checks below.
        casts.push_back({ir.BitCast<F32>(operand), ir.BitCast<F32>(operand), F32{}});
        if (i < 400) {
            casts.back()[2] = ir.BitCast<F32>(operand);
        }
    }
    for (u32 i = 0; i < casts.size(); ++i) {
        F32 sum = casts[i][0];
        for (const F32& cast : {casts[i][1], casts[i][2]}) {
            if (!cast.IsEmpty()) {
                sum = ir.FPAdd(sum, cast);
            }
        }
        // Register numbers wrap at 256, so later writes overwrite earlier ones. That does no harm,
        // as the block is never evaluated and only use lists are examined.
        ir.SetVectorReg(VectorReg(i % 256), ir.BitCast<U32>(sum));
    }
    Finish();
    InverseBallotEliminationPass(program);
    for (u32 i = 0; i < casts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(casts[i][0].Inst()->Uses().empty());
        for (const F32& cast : {casts[i][1], casts[i][2]}) {
            if (!cast.IsEmpty()) {
                EXPECT_TRUE(cast.Inst()->Uses().empty());
            }
        }
    }
}

// Duplicates are found through their operand's scratch slot: whatever the
// operands held there before (values that look like another operand's entry,
// or none), the casts merge as by value, and each operand gets its value back.
TEST_F(LaneElim, MergingKeepsOperandScratch) {
    Block* const block = Entry();
    IREmitter ir{*block};
    std::vector<U32> operands;
    std::vector<std::array<F32, 2>> casts;
    for (u32 i = 0; i < 20; ++i) {
        // Every third operand gets a small number, so operand 6 holds 2, while the others get
        // large ones such as 1001 for operand 1. The check after the pass repeats this formula.
        operands.push_back(ir.GetUserData(ScalarReg(i % 16)));
        // Small values point at the entries of operands met earlier.
        operands.back().Inst()->SetScratch(i % 3 == 0 ? i / 3 : 1000 + i);
    }
    for (const U32& operand : operands) {
        casts.push_back({ir.BitCast<F32>(operand), ir.BitCast<F32>(operand)});
    }
    for (u32 i = 0; i < casts.size(); ++i) {
        ir.SetVectorReg(VectorReg(i), ir.BitCast<U32>(F32{ir.FPAdd(casts[i][0], casts[i][1])}));
    }
    Finish();
    InverseBallotEliminationPass(program);
    for (u32 i = 0; i < operands.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(operands[i].Inst()->Scratch(), i % 3 == 0 ? i / 3 : 1000 + i);
        EXPECT_FALSE(casts[i][0].Inst()->Uses().empty());
        EXPECT_TRUE(casts[i][1].Inst()->Uses().empty());
    }
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

// Two inverse ballots of one mask phi should turn into a single boolean phi. Its operands are the
// balloted condition on the left edge and a constant on the right edge.
TEST_F(LaneElim, ImmediatesAndSharedPhi) {
    Block* const entry = Entry();
    Block* const left = NewBlock();
    Block* const right = NewBlock();
    Block* const merge = NewBlock();
    program.blocks.insert(program.blocks.end(), {left, right, merge});
    entry->AddBranch(left);
    entry->AddBranch(right);
    left->AddBranch(merge);
    right->AddBranch(merge);
    IREmitter e{*entry};
    // The condition is defined in the entry block, which dominates both arms, so the new phi may
    // refer to it on the left edge.
    const U1 odd = e.INotEqual(e.BitwiseAnd(e.LaneId(), e.Imm32(1u)), e.Imm32(0u));
    const U64 l = IREmitter{*left}.Ballot(odd);
    // With all 64 bits set every lane reads true, so this mask can be replaced by the constant
    // true. The immediate 1 further down is true for lane 0 alone and has no such constant.
    const U64 r = U64{IREmitter{*right}.Imm64(~u64{0})};
    Inst* const phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(Type::U64));
    phi->AddPhiOperand(left, l);
    phi->AddPhiOperand(right, r);
    IREmitter m{*merge};
    const U1 one = m.InverseBallot(U64{Value{phi}});
    const U1 two = m.InverseBallot(U64{Value{phi}});
    const U1 odd_imm = m.InverseBallot(m.Imm64(u64{1}));
    m.SetVectorReg(VectorReg(0), m.Select(m.LogicalAnd(one, two), m.Imm32(1u), m.Imm32(0u)));
    m.SetVectorReg(VectorReg(1), m.Select(odd_imm, m.Imm32(1u), m.Imm32(0u)));
    Finish();
    InverseBallotEliminationPass(program);
    // The last three instructions are the first register write, the second Select and the second
    // register write, so stepping back three reaches the first write.
    const Inst* const and_inst =
        std::prev(merge->end(), 3)->Arg(1).Inst()->Arg(0).Inst(); // Select's condition
    ASSERT_EQ(and_inst->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(and_inst->Arg(0), and_inst->Arg(1)) << "both share one phi";
    const Inst* const u1_phi = and_inst->Arg(0).Inst();
    ASSERT_EQ(u1_phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(u1_phi->Type(), Type::U1);
    // The boolean phi keeps the operand order of the mask phi: left first, then right.
    EXPECT_EQ(u1_phi->PhiArgs()[0].second, odd);
    EXPECT_EQ(u1_phi->PhiArgs()[1].second, Value{true});
    // The immediate 1 is not a uniform mask: left alone.
    EXPECT_EQ(odd_imm.Inst()->GetOpcode(), Opcode::InverseBallot);
    EXPECT_EQ(Verify(program), std::vector<std::string>{});
}

} // namespace
} // namespace Shader::IR::Test
