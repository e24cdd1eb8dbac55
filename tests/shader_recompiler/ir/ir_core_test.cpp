/*
 * Checks the IR's core data structures directly, with no optimisation pass involved: instructions
 * and their operands, values, name tables, block graphs and the stops on misuse. The instruction
 * tests mutate operands through one instruction and then read the use list of the producer,
 * because the two must stay in step. The graph test wires blocks with AddBranch, takes a post
 * order and hands that list to the dominator and frontier computations in turn. Misuse ends the
 * process, so those cases go last, as death tests with blocks from their own pools.
 */
#include <string>

#include "ir_test_util.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader::IR::Test {
namespace {

using IrCore = IrFixture;

TEST_F(IrCore, UseLists) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const U32 a = ir.GetM0();
    const U32 b = ir.GetVccLo();
    const Value sum = ir.IAdd(a, a);
    Inst* producer = a.Inst();
    Inst* user = sum.Inst();

    // The same producer in two slots is listed twice, with both indices.
    ASSERT_EQ(producer->UseCount(), 2u);
    EXPECT_EQ(producer->Uses()[0], (Use{user, 0}));
    EXPECT_EQ(producer->Uses()[1], (Use{user, 1}));

    // Replacing one slot with an immediate removes exactly one entry; with
    // the same producer the count stays.
    user->SetArg(1, ir.Imm32(7u));
    EXPECT_EQ(producer->UseCount(), 1u);
    // Slot 0 already holds this producer, so storing it again must neither add a second entry nor
    // lose the existing one.
    user->SetArg(0, a);
    EXPECT_EQ(producer->UseCount(), 1u);

    // ReplaceUsesWith rewrites every use and clears the producer to Void.
    user->SetArg(1, a);
    producer->ReplaceUsesWith(b);
    EXPECT_EQ(user->Arg(0), b);
    EXPECT_EQ(user->Arg(1), b);
    EXPECT_EQ(producer->UseCount(), 0u);
    EXPECT_EQ(producer->GetOpcode(), Opcode::Void);
    // Both slots of the user moved over, so b is listed twice, just as the old producer was.
    EXPECT_EQ(b.Inst()->UseCount(), 2u);

    // With no uses it only clears the instruction.
    Inst* lonely = ir.GetM0().Inst();
    // This GetM0 is a fresh instruction; the first one was already cleared to Void above.
    lonely->ReplaceUsesWith(ir.Imm32(1u));
    EXPECT_EQ(lonely->GetOpcode(), Opcode::Void);

    // A copy gains its own entries in its operands' use lists.
    const size_t before = b.Inst()->UseCount();
    // Passing an existing instruction inserts a copy. Both operands of the user are b at this
    // point, hence two more uses.
    block->PrependNewInst(block->end(), *user);
    EXPECT_EQ(b.Inst()->UseCount(), before + 2);
}

TEST_F(IrCore, PhiOperandsAndEmitterPlacement) {
    Block* block = NewBlock();
    IREmitter end{*block};
    const U32 x = end.GetM0();
    // An emitter built from an instruction inserts in front of it and its insertion point stays on
    // that instruction, so successive emits land in program order: VccLo, VccHi, then M0.
    IREmitter before_x{*x.Inst()};
    const U32 a = before_x.GetVccLo();
    const U32 b = before_x.GetVccHi();
    EXPECT_EQ(Opcodes(*block),
              (std::vector<Opcode>{Opcode::GetVccLo, Opcode::GetVccHi, Opcode::GetM0}));
    EXPECT_EQ(before_x.insertion_point->GetOpcode(), Opcode::GetM0);

    Block* pred = NewBlock();
    // A phi has no operands yet to take a type from; the flags word carries it, and Type() reads
    // it back below.
    Inst& phi = *block->PrependNewInst(block->begin(), Opcode::Phi, {}, u32(Type::U32));
    phi.AddPhiOperand(block, a);
    phi.AddPhiOperand(pred, b);
    EXPECT_EQ(phi.NumArgs(), 2u);
    EXPECT_EQ(phi.Type(), Type::U32);
    EXPECT_EQ(phi.PhiBlock(1), pred);
    // The index in a phi's use entry is the position of the operand, here 1 for the second
    // predecessor.
    EXPECT_EQ(b.Inst()->Uses()[0], (Use{&phi, 1}));
    // Invalidating has to withdraw the phi's operands from their producers' use lists, or those
    // would keep pointing at a dead user.
    phi.Invalidate();
    EXPECT_EQ(b.Inst()->UseCount(), 0u);
    EXPECT_EQ(phi.GetOpcode(), Opcode::Void);
}

// Operands, phi operands and use lists live in the pool beside the
// instruction and grow there; order and contents stay as they were built.
TEST_F(IrCore, StorageGrowsInThePool) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const U32 a = ir.GetM0();
    std::vector<Inst*> users;
    for (u32 i = 0; i < 9; ++i) {
        users.push_back(ir.IAdd(a, ir.Imm32(i)).Inst());
    }
    // Drops an entry from the middle of nine. The remaining eight must keep their order, so
    // filling the gap with the last entry would fail the loop below.
    users[4]->SetArg(0, ir.Imm32(0u));
    users.erase(users.begin() + 4);
    ASSERT_EQ(a.Inst()->UseCount(), users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        EXPECT_EQ(a.Inst()->Uses()[i], (Use{users[i], 0}));
    }

    Inst& phi = *block->PrependNewInst(block->begin(), Opcode::Phi, {}, u32(Type::U32));
    const RegTag tag{RegKind::ScalarReg, 5};
    phi.SetRegTag(tag);
    std::vector<Block*> preds;
    for (u32 i = 0; i < 5; ++i) {
        preds.push_back(NewBlock());
        // The adds had no users before, so the phi is the first entry in each one's use list.
        phi.AddPhiOperand(preds.back(), Value{users[i]});
    }
    ASSERT_EQ(phi.PhiArgs().size(), 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(phi.PhiBlock(i), preds[i]);
        EXPECT_EQ(phi.Arg(i), Value{users[i]});
        EXPECT_EQ(users[i]->Uses()[0], (Use{&phi, i}));
    }
    EXPECT_EQ(phi.GetRegTag(), tag);

    // A phi turned into another instruction keeps its tag; its new operand
    // slots read as empty, and slots past the opcode's count as well.
    phi.ReplaceOpcode(Opcode::CompositeConstructU32x4);
    EXPECT_EQ(phi.GetRegTag(), tag);
    EXPECT_EQ(users[0]->UseCount(), 0u);
    EXPECT_EQ(phi.NumArgs(), 4u);
    EXPECT_TRUE(phi.Arg(3).IsEmpty());
    phi.SetArg(3, a);
    // Slot 3 survives the change to a two-operand opcode, and its use stays listed after the eight
    // adds. Slot 1 is empty because nothing was stored there since the phi was converted.
    phi.ReplaceOpcode(Opcode::IAdd32);
    EXPECT_TRUE(phi.Arg(1).IsEmpty());
    EXPECT_EQ(phi.Arg(3), Value{a});
    EXPECT_EQ(a.Inst()->Uses().back(), (Use{&phi, 3}));
    EXPECT_EQ(users[0]->GetRegTag(), RegTag{});
}

TEST_F(IrCore, Values) {
    EXPECT_EQ(Value{true}, Value{true});
    // Equal bits are not enough: the type takes part in the comparison.
    EXPECT_NE(Value{1.0f}, Value{std::bit_cast<u32>(1.0f)});
    EXPECT_EQ(Value{}, Value{});
    // The two strings sit at different addresses, so equality here depends on their characters.
    EXPECT_EQ(Value{"abc"}, Value{std::string("abc").c_str()});
    // The mix of the type's seed and the payload, in 64-bit arithmetic.
    const u64 t = u64(Type::U32);
    const u64 seed = t ^ ((t << 12) + (t >> 4) + 0x9E3779B9ull);
    const u64 v = 5;
    // For the payload 5 the shifts give 20480 and 0, so the hash is 5 ^ (20480 + seed +
    // 0x9E3779B9).
    EXPECT_EQ(Value{5u}.Hash(), v ^ ((v << 12) + (v >> 4) + seed + 0x9E3779B9ull));
    // An empty value hashes to the bare seed; mixing in a zero payload would add the constant a
    // second time.
    EXPECT_EQ(Value{}.Hash(), 0x9E3779B9ull); // type 0
    EXPECT_EQ(ScalarReg(100) + 3, ScalarReg(103));
    EXPECT_EQ(Attribute::Param30 + 1, Attribute::Param31);
}

TEST_F(IrCore, OpcodeTableAndNames) {
    struct Case {
        Opcode op;
        size_t args;
    };
    // A phi counts as 0 here because its operands are added per instruction, not fixed by the
    // opcode.
    for (const Case& c : {Case{Opcode::DebugPrint, 5}, Case{Opcode::ImageSampleRaw, 6},
                          Case{Opcode::CompositeShuffleU32x4, 6}, Case{Opcode::Prologue, 0},
                          Case{Opcode::Phi, 0}, Case{Opcode::BitFieldInsert64, 4}}) {
        EXPECT_EQ(NumArgsOf(c.op), c.args) << NameOf(c.op);
    }
    EXPECT_EQ(NUM_OPCODES, 418u);
    EXPECT_EQ(NameOf(Opcode(63)), "ReadTcsGenericOuputAttribute");
    EXPECT_EQ(NameOf(Opcode(417)), "Memtime");
    // 4608 is 4096 + 512, two type bits, and the name joins both with a bar.
    EXPECT_EQ(NameOf(Type(4608)), "U32|F32");
    EXPECT_EQ(NameOf(Type(0)), "Void");
    EXPECT_EQ(NameOf(Type(1)), "Opaque");
    EXPECT_EQ(NameOf(Attribute(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(Attribute(100)), "IsHelperInvocation");
    EXPECT_EQ(NameOf(Attribute::Param0 + 5), "Param5");
    EXPECT_EQ(NameOf(Patch(6)), "Component0");
    EXPECT_EQ(NameOf(Patch(9)), "Component3");
    EXPECT_EQ(NameOf(Condition::Execnz), "Execnz");
    EXPECT_EQ(fmt::format("{}", HwStage::cs), "cs");
}

TEST_F(IrCore, GraphUtils) {
    // Diamond: A -> B, C; B, C -> D.
    Block* a = NewBlock();
    Block* b = NewBlock();
    Block* c = NewBlock();
    Block* d = NewBlock();
    a->AddBranch(b);
    a->AddBranch(c);
    b->AddBranch(d);
    c->AddBranch(d);
    const BlockList order = PostOrder(a);
    // A block follows its successors. B was branched to first, so D and B finish before C, and A
    // comes last.
    EXPECT_EQ(order, (BlockList{d, b, c, a}));
    EXPECT_EQ(c->post_order_index, 2u);
    ComputeDominators(order);
    EXPECT_EQ(a->idom, a);
    EXPECT_EQ(b->idom, a);
    // D can be reached through B or C, so neither dominates it and the nearest common dominator is
    // A.
    EXPECT_EQ(d->idom, a);
    ComputeDominanceFrontiers(order);
    // B dominates itself, a predecessor of D, but not D, which puts D in its frontier.
    EXPECT_EQ(b->dominance_frontier, BlockList{d});
    EXPECT_EQ(c->dominance_frontier, BlockList{d});
    EXPECT_TRUE(a->dominance_frontier.empty());

    // Loop: entry -> header <-> latch, header -> exit.
    Block* entry = NewBlock();
    Block* header = NewBlock();
    Block* latch = NewBlock();
    Block* exit = NewBlock();
    entry->AddBranch(header);
    header->AddBranch(latch);
    latch->AddBranch(header);
    header->AddBranch(exit);
    const BlockList loop = PostOrder(entry);
    ASSERT_EQ(loop.back(), entry);
    ComputeDominators(loop);
    // The back edge from the latch must not disturb this: the latch is itself only reachable
    // through the header.
    EXPECT_EQ(header->idom, entry);
    EXPECT_EQ(latch->idom, header);
    EXPECT_EQ(exit->idom, header);

    Block* single = NewBlock();
    const BlockList one = PostOrder(single);
    EXPECT_EQ(one, BlockList{single});
    EXPECT_EQ(single->post_order_index, 0u);
}

struct StopCase {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and build what they need
    // themselves.
    void (*run)();
    const char* message;
};

TEST_F(IrCore, Stops) {
    const StopCase cases[] = {
        {"branch twice",
         [] {
             Pools p;
             Block* x = p.block_pool.Create(p.inst_pool);
             Block* y = p.block_pool.Create(p.inst_pool);
             x->AddBranch(y);
             x->AddBranch(y);
         },
         "Unreachable code!\nSuccessor already inserted"},
        {"scalar register overflow", [] { (void)(ScalarReg(100) + 4); },
         "Unreachable code!\nOverflow on register arithmetic"},
        {"vector register underflow", [] { (void)(VectorReg(0) + -1); },
         "Unreachable code!\nUnderflow on register arithmetic"},
        {"attribute past Param31", [] { (void)(Attribute::Param31 + 1); },
         "Unreachable code!\nOverflow on register arithmetic"},
        {"copying a phi",
         [] {
             Pools p;
             Block* x = p.block_pool.Create(p.inst_pool);
             // Creating the phi is legal; the stop comes from the next call, which asks for a copy
             // of it.
             Inst& phi = *x->PrependNewInst(x->end(), Opcode::Phi, {}, u32(Type::U32));
             x->PrependNewInst(x->end(), phi);
         },
         "Assertion Failed!\nCopying phi node"},
        {"wrong argument count",
         [] {
             Pools p;
             Block* x = p.block_pool.Create(p.inst_pool);
             x->AppendNewInst(Opcode::IAdd32, {Value{1u}});
         },
         "Unreachable code!\nInvalid number of arguments 1 in IAdd32"},
        {"argument index out of range",
         [] {
             Pools p;
             Block* x = p.block_pool.Create(p.inst_pool);
             x->AppendNewInst(Opcode::GetM0, {});
             // GetM0 takes no operands, so even index 0 is out of range.
             x->front().SetArg(0, Value{1u});
         },
         "Unreachable code!\nOut of bounds argument index 0 in opcode GetM0"},
        {"phi block of a non-phi",
         [] {
             Pools p;
             Block* x = p.block_pool.Create(p.inst_pool);
             x->AppendNewInst(Opcode::GetM0, {});
             (void)x->front().PhiBlock(0);
         },
         "Unreachable code!\nGetM0 is not a Phi instruction"},
        {"comparing virtual registers",
         [] {
             (void)(Value{VirtualReg{1, Type::U32}} == Value{VirtualReg{1, Type::U32}});
         },
         "Unreachable code!\nInvalid type VirtualReg"},
        {"virtual register of opaque type",
         [] {
             VirtualReg{0, Type::Opaque};
         },
         "Assertion Failed!"},
        {"condition out of range", [] { (void)NameOf(Condition(8)); }, "Unreachable code!"},
        {"typed value of the wrong type", [] { U32{Value{1.0f}}; },
         "Assertion Failed!\nIncompatible types U32 and F32"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The case runs in a child process and must exit with code 23; returning normally fails
        // the test. The message is a pattern searched for in the child's stderr, so a partial text
        // is enough.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace Shader::IR::Test
