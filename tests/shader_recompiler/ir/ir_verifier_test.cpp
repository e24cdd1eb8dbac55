/*
 * Builds small IR graphs by hand and runs Verify over them, expecting silence for sound graphs and
 * a particular message for a planted defect. The diamond supplies the blocks, values and phi that
 * the defects attach to. Defects alter the graph in place, so the table test builds a new diamond
 * for each case before breaking it. The last test checks that an empty operand is accepted or
 * reported depending on the opcode that holds it.
 */
#include <algorithm>
#include <functional>

#include "ir_test_util.h"
#include "ir_verifier.h"

namespace Shader::IR::Test {
namespace {

// A diamond A -> B, C -> D whose join merges a value from each arm.
struct Diamond {
    explicit Diamond(IrFixture& f, std::function<Block*()> make) {
        a = make();
        b = make();
        c = make();
        d = make();
        a->AddBranch(b);
        a->AddBranch(c);
        b->AddBranch(d);
        c->AddBranch(d);
        program.blocks = {a, b, c, d};
        IREmitter ea{*a};
        base = ea.GetM0();
        IREmitter eb{*b};
        left = U32{eb.IAdd(base, eb.Imm32(1u))};
        IREmitter ec{*c};
        right = U32{ec.IAdd(base, ec.Imm32(2u))};
        // The phi is created without operands, so its result type has to be passed explicitly. Its
        // operands are then added one per incoming edge, each naming the predecessor it comes
        // from.
        phi = &*d->PrependNewInst(d->end(), Opcode::Phi, {}, u32(Type::U32));
        phi->AddPhiOperand(b, left);
        phi->AddPhiOperand(c, right);
        IREmitter ed{*d};
        ed.SetM0(U32{Value{phi}});
    }
    Program program;
    Block *a, *b, *c, *d;
    U32 base, left, right;
    Inst* phi;
};

using IrVerifier = IrFixture;

TEST_F(IrVerifier, SoundProgramPasses) {
    Diamond g{*this, [this] { return NewBlock(); }};
    EXPECT_TRUE(Verify(g.program).empty());
    EXPECT_TRUE(Verify(g.program, {.forbid_void = true}).empty());
}

TEST_F(IrVerifier, FindsBrokenInvariants) {
    struct Case {
        const char* name;
        std::function<void(Diamond&)> breakit;
        const char* expected;
    };
    const Case cases[] = {
        {"stray use entry", [](Diamond& g) { g.left.Inst()->Use(g.base, 1); },
         "lists a use by IAdd32 operand 1 that does not hold it"},
        {"operand of the wrong type",
         [](Diamond& g) {
             // Only operand 0 is wrong: the immediate is F32, while base in operand 1 is a proper
             // U32.
             g.b->AppendNewInst(Opcode::IAdd32, {Value{1.0f}, g.base});
         },
         "IAdd32 operand 0 is F32, the table wants U32"},
        {"phi missing an operand",
         [](Diamond& g) {
             Inst& p = *g.d->PrependNewInst(g.d->begin(), Opcode::Phi, {}, u32(Type::U32));
             p.AddPhiOperand(g.b, g.left);
         },
         "phi has 1 operands for 2 predecessors"},
        {"phi operand from the wrong edge",
         [](Diamond& g) {
             // Count and types are right here, but the edges are swapped: left is defined in B and
             // claimed for the edge from C, which B does not dominate.
             Inst& p = *g.d->PrependNewInst(g.d->begin(), Opcode::Phi, {}, u32(Type::U32));
             p.AddPhiOperand(g.c, g.left);
             p.AddPhiOperand(g.b, g.right);
         },
         "phi operand 0 is not defined on the edge it comes from"},
        {"use in a sibling arm",
         [](Diamond& g) {
             IREmitter ec{*g.c};
             (void)ec.IAdd(g.left, ec.Imm32(3u));
         },
         "IAdd32 operand 0 is not dominated by its definition"},
        {"use before definition",
         [](Diamond& g) {
             // An emitter built on an instruction inserts ahead of it, so this add lands in the
             // same block as base but before it.
             IREmitter before{*g.base.Inst()};
             (void)before.IAdd(g.base, before.Imm32(3u));
         },
         "IAdd32 operand 0 is used before its definition"},
        {"empty image handle",
         [](Diamond& g) {
             g.b->AppendNewInst(Opcode::ImageRead, {Value{}, Value{}, Value{}, Value{}});
         },
         "ImageRead operand 0 is empty"},
        {"void left after elimination", [](Diamond& g) { g.a->AppendNewInst(Opcode::Void, {}); },
         "Void instruction left at 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Diamond g{*this, [this] { return NewBlock(); }};
        c.breakit(g);
        // The Void case needs forbid_void. Block A holds only GetM0 at index 0, so the appended
        // Void is reported at 1.
        const auto problems = Verify(g.program, {.forbid_void = true});
        ASSERT_FALSE(problems.empty());
        // One defect may break several invariants, so the expected text may appear in any of the
        // reported lines.
        const auto mentions = [&](const std::string& p) {
            return p.find(c.expected) != std::string::npos;
        };
        EXPECT_TRUE(std::ranges::any_of(problems, mentions)) << problems.front();
    }
}

// Image accesses leave absent optional operands empty and size coordinates
// to the image; a handle must be there.
TEST_F(IrVerifier, ImageOperandsMayBeAbsentOrNarrow) {
    Block* block = NewBlock();
    Program program;
    program.blocks = {block};
    IREmitter ir{*block};
    const Value handle = ir.GetM0();
    const Value coords = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.25f));
    block->AppendNewInst(Opcode::ImageSampleImplicitLod, {handle, coords, Value{}, Value{}});
    EXPECT_TRUE(Verify(program).empty()) << Verify(program).front();
    block->AppendNewInst(Opcode::IAdd32, {Value{}, ir.Imm32(1u)});
    const auto problems = Verify(program);
    // Exactly one problem means the image sample with its two empty operands is still accepted;
    // only the add is reported.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems.front(), "IAdd32 operand 0 is empty");
}

} // namespace
} // namespace Shader::IR::Test
