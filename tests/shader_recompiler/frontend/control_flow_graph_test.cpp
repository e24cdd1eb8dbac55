// Control-flow graph on programs assembled by llvm-mc: labels, links,
// computed jumps, divergence scopes, the Dot text and bad branch targets.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "cfg_test_util.h"
#include "shader_recompiler/frontend/control_flow_graph.h"

namespace {

using namespace CfgTest;
using namespace Shader::Gcn;
using Shader::IR::Condition;

// Assembled fixtures are decoded, turned into a CFG, and compared with the blocks, edges,
// conditions and exit classes they should give. A test calls Build, which stores the decoded
// instructions and constructs the graph from them and the pool; Blocks then lists the graph's
// blocks in order so that tests can index them. GoogleTest makes a new fixture object for each
// test, so pool, insts and cfg are not carried from one test to the next. Programs that must be
// refused go through a parameterised death test, where the graph is built in a child process.
class CfgShapes : public ::testing::Test {
protected:
    CFG& Build(const std::string& fixture) { return Build(FixtureWords(fixture)); }
    CFG& Build(const std::vector<u32>& words) {
        insts = Decode(words);
        // The instructions must be stored first because the graph is built from them. A second
        // Build in the same test destroys the earlier graph, so block pointers have to be fetched
        // again afterwards.
        cfg.emplace(pool, insts);
        return *cfg;
    }
    // Build must have run before this, since cfg holds nothing until then.
    std::vector<const Block*> Blocks() const {
        std::vector<const Block*> list;
        for (const Block& block : cfg->blocks) {
            list.push_back(&block);
        }
        return list;
    }

    // Members are destroyed in reverse order, so declaring pool and insts ahead of cfg keeps both
    // alive until the graph built from them is gone.
    Common::ObjectPool<Block> pool{64};
    std::vector<GcnInst> insts;
    std::optional<CFG> cfg;
};

TEST_F(CfgShapes, SingleBlockExits) {
    CFG& g = Build("single");
    // The program is two 4-byte instructions, so 8 is the address just past its end. That end is a
    // label although no block begins there.
    EXPECT_EQ(std::vector<u32>(g.labels.begin(), g.labels.end()), (std::vector<u32>{0, 8}));
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->end_class, EndClass::Exit);
    EXPECT_EQ(blocks[0]->end_index, 1u);
    EXPECT_EQ(g.GetIndex(0), 0u);
    EXPECT_EQ(g.GetIndex(4), 1u);
    // An address between two instructions rounds up: 5 gives index 2, the entry for the end
    // address 8. An address past the end, such as 100, gives 3, one beyond that entry.
    EXPECT_EQ(g.GetIndex(5), 2u);
    EXPECT_EQ(g.GetIndex(100), 3u);
}

TEST_F(CfgShapes, BranchToNextAddsNothingAndLoopsBack) {
    Build("branch_next");
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    // s_cbranch_scc0 to the next instruction: one successor, condition True.
    EXPECT_EQ(blocks[0]->cond, Condition::True);
    EXPECT_EQ(blocks[0]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[0]->branch_false, nullptr);
    EXPECT_EQ(blocks[1]->cond, Condition::Vccz);
    EXPECT_EQ(blocks[1]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[1]->branch_false, blocks[2]);
    // Block 1 is entered from block 0 and from itself through its own taken edge.
    EXPECT_EQ(blocks[1]->num_predecessors, 2u);
    EXPECT_EQ(blocks[2]->end_class, EndClass::Exit);
}

TEST_F(CfgShapes, GetPcAddJumpsPastPadding) {
    Build("getpc_add");
    const auto blocks = Blocks();
    // The padding after the jump is unreachable and removed.
    ASSERT_EQ(blocks.size(), 2u);
    // The computed jump stays as the last instruction of its block, and the address it resolves to
    // becomes the taken edge.
    EXPECT_EQ(blocks[0]->end_inst.opcode, Opcode::S_SETPC_B64);
    EXPECT_EQ(blocks[0]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[1]->begin, 0x104u);
    EXPECT_EQ(blocks[1]->end_class, EndClass::Exit);
}

TEST_F(CfgShapes, ResolveSetPcTargetShapes) {
    std::vector<u32> words = FixtureWords("getpc_sub");
    // s_sub_u32 with the literal 2: base 4 - 2 = 2, low bits cleared.
    words[2] = 2;
    const auto sub = Decode(words);
    std::vector<u32> pcs;
    u32 pc = 0;
    for (const GcnInst& inst : sub) {
        // pcs[i] is the start address of instruction i, summed from the lengths before it. The
        // extra entry pushed after the loop is the end of the program.
        pcs.push_back(pc);
        pc += inst.length;
    }
    pcs.push_back(pc);
    EXPECT_EQ(ResolveSetPcTarget(sub, 3, pcs), std::optional<u32>{0});
    // Of the three indices tried, only 3 resolves; asking one instruction too early or too late
    // must give no value instead of some address.
    EXPECT_EQ(ResolveSetPcTarget(sub, 2, pcs), std::nullopt);
    EXPECT_EQ(ResolveSetPcTarget(sub, 4, pcs), std::nullopt);
    // Jumping back to 0 is a loop with no way out; the graph still builds.
    Build(words);
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->branch_true, blocks[0]);
}

TEST_F(CfgShapes, SaveExecScopeGetsGuardedBlock) {
    Build("saveexec");
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    const Block& head = *blocks[0];
    const Block& body = *blocks[1];
    const Block& tail = *blocks[2];
    // The head holds just the 4-byte EXEC write at 0. The move at 4 becomes the guarded body and
    // the rest starts at 8, so with no lane active control goes straight from head to tail.
    EXPECT_EQ(head.end, 4u);
    EXPECT_EQ(head.cond, Condition::Execnz);
    EXPECT_EQ(head.branch_true, &body);
    EXPECT_EQ(head.branch_false, &tail);
    EXPECT_EQ(body.begin_index, 1u);
    EXPECT_EQ(body.end_index, 1u);
    EXPECT_EQ(body.end_inst.opcode, Opcode::V_MOV_B32);
    EXPECT_EQ(body.branch_true, &tail);
    EXPECT_EQ(tail.begin, 8u);
    EXPECT_EQ(tail.end_class, EndClass::Exit);
    EXPECT_EQ(tail.num_predecessors, 2u);
}

// Each EXEC writer (moves, logic, save-exec, a compare, a restore) closes
// the scope before it and guards the moves after it in a block of their own.
TEST_F(CfgShapes, EveryExecWriteGuardsWhatFollows) {
    Build("exec_writers");
    const auto blocks = Blocks();
    struct Row {
        Opcode end;
        Condition cond;
    };
    const Row rows[] = {
        {Opcode::S_MOV_B64, Condition::Execnz},    {Opcode::V_MOV_B32, Condition::True},
        {Opcode::S_MOV_B64, Condition::Execnz},    {Opcode::V_MOV_B32, Condition::True},
        {Opcode::S_AND_B64, Condition::Execnz},    {Opcode::V_MOV_B32, Condition::True},
        {Opcode::S_XOR_B64, Condition::Execnz},    {Opcode::V_MOV_B32, Condition::True},
        {Opcode::S_NOT_B64, Condition::Execnz},    {Opcode::V_MOV_B32, Condition::True},
        {Opcode::V_CMP_GT_U32, Condition::Execnz}, {Opcode::V_MOV_B32, Condition::True},
        {Opcode::S_MOV_B64, Condition::Execnz},    {Opcode::V_MOV_B32, Condition::True},
        {Opcode::S_ENDPGM, Condition::True},
    };
    // This has to be fatal, because the loop indexes rows and blocks together and also reads
    // blocks i + 1 and i + 2.
    ASSERT_EQ(blocks.size(), std::size(rows));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i]->end_inst.opcode, rows[i].end);
        EXPECT_EQ(blocks[i]->cond, rows[i].cond);
        // The last Execnz row is index 12, so i + 2 reaches at most 14, the S_ENDPGM block.
        if (rows[i].cond == Condition::Execnz) {
            EXPECT_EQ(blocks[i]->branch_true, blocks[i + 1]);
            EXPECT_EQ(blocks[i]->branch_false, blocks[i + 2]);
        }
    }
}

TEST_F(CfgShapes, ScalarScopeIsNotSplit) {
    Build("scalar_scope");
    EXPECT_EQ(Blocks().size(), 1u);
}

TEST_F(CfgShapes, TwoScopesGiveTwoGuardedBlocks) {
    Build("two_scopes");
    const auto blocks = Blocks();
    // Block 2 has two roles: it is where the first scope rejoins, and its closing V_CMPX_GT_F32
    // opens the second scope.
    ASSERT_EQ(blocks.size(), 5u);
    const std::vector<Opcode> ends = {Opcode::S_AND_SAVEEXEC_B64, Opcode::V_MOV_B32,
                                      Opcode::V_CMPX_GT_F32, Opcode::V_ADD_F32, Opcode::S_ENDPGM};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]->end_inst.opcode, ends[i]) << i;
    }
    EXPECT_EQ(blocks[0]->cond, Condition::Execnz);
    EXPECT_EQ(blocks[0]->branch_false, blocks[2]);
    EXPECT_EQ(blocks[2]->cond, Condition::Execnz);
    EXPECT_EQ(blocks[2]->branch_true, blocks[3]);
    EXPECT_EQ(blocks[2]->branch_false, blocks[4]);
}

TEST_F(CfgShapes, DotText) {
    CFG& g = Build("saveexec");
    // Nodes are named by the start address of their block. Only the taken edge of a conditional
    // block carries a label; the fall-through edge 0x0 to 0x8 and the unconditional 0x4 to 0x8
    // have none.
    EXPECT_EQ(g.Dot(), "digraph shader {\n"
                       "\tsubgraph cluster_0 {\n"
                       "\t\tnode [style=filled];\n"
                       "\t\t\"0x0\";\n"
                       "\t\t\"0x0\"->\"0x4\" [label=\"Execnz\"]\n"
                       "\t\t\"0x0\"->\"0x8\"\n"
                       "\t\t\"0x4\";\n"
                       "\t\t\"0x4\"->\"0x8\"\n"
                       "\t\t\"0x8\";\n"
                       "\t\t\"0x8\"->N0;\n"
                       "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"
                       "\t\tlabel = \"main\";\n"
                       "\t}\n"
                       "\tStart -> \"0x0\";\n"
                       "\tStart [shape=diamond];\n"
                       "}\n");
    // A graph without instructions must still give Dot text with a Start node.
    CFG empty{pool, {}};
    EXPECT_NE(empty.Dot().find("Start;\n"), std::string::npos);
}

// Bad code stops with a message, never reads outside the instructions.
struct BadCase {
    const char* fixture;
    // EXPECT_EXIT matches this as a regular expression against what the child process writes to
    // stderr, so special characters would need escaping.
    const char* message;
};

class CfgBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(CfgBadInput, Stops) {
    const auto insts = Decode(FixtureWords(GetParam().fixture));
    Common::ObjectPool<Block> pool{64};
    // Decoding is left outside the macro, so the statement under test is the graph's constructor
    // alone. Both the exit code 23 and the message must match.
    EXPECT_EXIT(CFG(pool, insts), ::testing::ExitedWithCode(23), GetParam().message);
}

// The fixture name doubles as the test name, so it must be unique and made of letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, CfgBadInput,
    ::testing::Values(BadCase{"getpc_broken", "S_SETPC_B64 without a resolvable offset at PC 0x14"},
                      BadCase{"outside", "targets 0x194, outside the 0x8 bytes"},
                      BadCase{"mid_instruction", "targets 0x8, inside an instruction"},
                      BadCase{"off_end", "No block begins at 0x8"}),
    [](const auto& info) { return std::string(info.param.fixture); });

} // namespace
