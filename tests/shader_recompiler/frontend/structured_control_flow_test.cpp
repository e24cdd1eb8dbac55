// Structurizer: node sequences of the basic shapes, and 2,000 random
// reducible and irreducible graphs that must come out well nested, keep
// every block reachable and compute what the original graph computes.

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_verifier.h"
#include "random_cfg.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace {

using namespace CfgTest;
using namespace Shader::IR;
using Kind = GraphBlock::Kind;
using NodeType = AbstractSyntaxNode::Type;

// Empty when every If closes with its EndIf and every Loop with its Repeat
// (same merge block), in order, and every Break leaves the innermost loop.
std::string NestingProblem(const AbstractSyntaxList& list) {
    struct Open {
        NodeType type;
        const Block* merge;
    };
    std::vector<Open> stack;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AbstractSyntaxNode& node = list[i];
        switch (node.type) {
        case NodeType::If:
            stack.push_back({NodeType::If, node.data.if_node.merge});
            break;
        case NodeType::Loop:
            stack.push_back({NodeType::Loop, node.data.loop.merge});
            break;
        case NodeType::EndIf:
            if (stack.empty() || stack.back().type != NodeType::If ||
                stack.back().merge != node.data.end_if.merge) {
                return fmt::format("EndIf at {} closes nothing open", i);
            }
            stack.pop_back();
            break;
        case NodeType::Repeat:
            if (stack.empty() || stack.back().type != NodeType::Loop ||
                stack.back().merge != node.data.repeat.merge) {
                return fmt::format("Repeat at {} closes nothing open", i);
            }
            stack.pop_back();
            break;
        case NodeType::Break: {
            const auto loop = std::find_if(stack.rbegin(), stack.rend(),
                                           [](const Open& o) { return o.type == NodeType::Loop; });
            if (loop == stack.rend() || loop->merge != node.data.break_node.merge) {
                return fmt::format("Break at {} outside its loop", i);
            }
            break;
        }
        default:
            break;
        }
    }
    return stack.empty() ? std::string{} : "constructs left open";
}

std::vector<NodeType> Types(const AbstractSyntaxList& list) {
    std::vector<NodeType> types;
    for (const auto& node : list) {
        types.push_back(node.type);
    }
    return types;
}

struct Outcome {
    u32 v0 = 0;
    u32 s0 = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome Evaluate(const Program& program, u32 input) {
    Test::IrEval eval(1);
    eval.UserData()[0] = input;
    eval.Run(program, 100000);
    return {eval.Registers(0).vgpr[0], eval.Registers(0).sgpr[0]};
}

// The edges of a post order that go back up the search: a graph is
// reducible when each of them ends at a block that dominates its start.
bool IsReducible(const Program& program) {
    ComputeDominators(program.post_order_blocks);
    for (Block* block : program.post_order_blocks) {
        for (Block* succ : block->ImmSuccessors()) {
            if (succ->post_order_index < block->post_order_index) {
                continue;
            }
            const Block* runner = block;
            while (runner != succ && runner->idom != runner) {
                runner = runner->idom;
            }
            if (runner != succ) {
                return false;
            }
        }
    }
    return true;
}

class StructurizerLists : public ::testing::Test {
protected:
    GraphProgram& Make(const Graph& graph) {
        made.emplace(pools, graph, 8);
        made->Structurize();
        return *made;
    }
    Shader::Pools pools;
    std::optional<GraphProgram> made;
};

TEST_F(StructurizerLists, SingleExitBlock) {
    GraphProgram& g = Make({{Kind::Exit, 0}});
    const auto& list = g.program.syntax_list;
    ASSERT_EQ(Types(list), (std::vector{NodeType::Block, NodeType::Block, NodeType::Return}));
    EXPECT_EQ(list[0].data.block, g.code_blocks[0]);
    EXPECT_EQ(list[1].data.block->back().GetOpcode(), Opcode::Epilogue);
}

TEST_F(StructurizerLists, ForwardIf) {
    // A -> C when taken, else B; B -> C.
    GraphProgram& g = Make({{Kind::Cond, 2}, {Kind::Jump, 2}, {Kind::Exit, 0}});
    const auto& list = g.program.syntax_list;
    ASSERT_GE(list.size(), 5u);
    EXPECT_EQ(Types(list),
              (std::vector{NodeType::Block, NodeType::If, NodeType::Block, NodeType::EndIf,
                           NodeType::Block, NodeType::Block, NodeType::Return}));
    EXPECT_EQ(list[0].data.block, g.code_blocks[0]);
    EXPECT_EQ(list[1].data.if_node.body, g.code_blocks[1]);
    EXPECT_EQ(list[1].data.if_node.merge, g.code_blocks[2]);
    // The if is taken when the branch is not: its condition negates it.
    const Inst* ref = list[1].data.if_node.cond.Inst();
    EXPECT_EQ(ref->GetOpcode(), Opcode::ConditionRef);
    EXPECT_EQ(ref->Arg(0).Inst()->GetOpcode(), Opcode::LogicalNot);
    EXPECT_EQ(NestingProblem(list), "");
}

TEST_F(StructurizerLists, BackwardBranchBecomesLoop) {
    // A; B -> A when taken, else C; C exits.
    GraphProgram& g = Make({{Kind::Jump, 1}, {Kind::Cond, 0}, {Kind::Exit, 0}});
    const auto types = Types(g.program.syntax_list);
    // Entry, header, the loop over A and B, its continue block, then C.
    EXPECT_EQ(types, (std::vector{NodeType::Block, NodeType::Block, NodeType::Loop, NodeType::Block,
                                  NodeType::Block, NodeType::Block, NodeType::Repeat,
                                  NodeType::Block, NodeType::Block, NodeType::Return}));
    const auto& loop = g.program.syntax_list[2].data.loop;
    EXPECT_EQ(loop.body, g.code_blocks[0]);
    EXPECT_EQ(g.program.syntax_list[4].data.block, g.code_blocks[1]);
    EXPECT_EQ(loop.continue_block, g.program.syntax_list[5].data.block);
    EXPECT_EQ(loop.merge, g.code_blocks[2]);
    EXPECT_EQ(NestingProblem(g.program.syntax_list), "");
}

TEST_F(StructurizerLists, GotoOutOfLoopBecomesBreak) {
    // A; B -> D when taken (leaves the loop), else C; C -> A when taken,
    // else D; D exits.
    GraphProgram& g = Make({{Kind::Jump, 1}, {Kind::Cond, 3}, {Kind::Cond, 0}, {Kind::Exit, 0}});
    const auto types = Types(g.program.syntax_list);
    EXPECT_NE(std::find(types.begin(), types.end(), NodeType::Break), types.end());
    EXPECT_EQ(NestingProblem(g.program.syntax_list), "");
}

TEST_F(StructurizerLists, MergeAtEndOfParentIsDummy) {
    // An if that ends its parent's list has no code after it: its merge is a
    // new block with an empty front-end block behind it. Small random graphs
    // give such ifs quickly.
    std::mt19937 rng(7);
    for (int attempt = 0; attempt < 500; ++attempt) {
        GraphProgram& g = Make(RandomGraph(rng, 5));
        for (const auto& node : g.program.syntax_list) {
            if (node.type != NodeType::If || !node.data.if_node.merge->cfg_block ||
                !node.data.if_node.merge->cfg_block->is_dummy) {
                continue;
            }
            const Block* merge = node.data.if_node.merge;
            EXPECT_EQ(merge->cfg_block->ir, merge);
            for (const Inst& inst : *merge) {
                EXPECT_NE(inst.GetOpcode(), Opcode::GetScalarRegister) << "code in a dummy";
            }
            return;
        }
    }
    FAIL() << "no if with a dummy merge";
}

TEST_F(StructurizerLists, EndlessLoopStructures) {
    // A block that jumps to itself with no way out, as in the S_SETPC
    // loop of the graph tests: structured as a loop that never ends.
    Shader::Pools pools;
    Common::ObjectPool<Shader::Gcn::Block> gcn_pool{64};
    Shader::Gcn::CFG cfg{gcn_pool, {}};
    Shader::Gcn::Block* const gcn = gcn_pool.Create();
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    gcn->ir = block;
    gcn->branch_true = gcn;
    cfg.blocks.insert(*gcn);
    const auto list = Shader::Gcn::BuildASL(pools, cfg);
    EXPECT_EQ(NestingProblem(list), "");
    EXPECT_NE(std::find(Types(list).begin(), Types(list).end(), NodeType::Loop), Types(list).end());
}

// The property: many seeded random graphs, some irreducible.
TEST(StructurizerProperty, RandomGraphsKeepTheirMeaning) {
    constexpr int GRAPHS = 2000;
    constexpr u32 LANES = 4;
    std::mt19937 rng(20261214);
    int irreducible = 0;
    int loops = 0;
    for (int n = 0; n < GRAPHS; ++n) {
        Shader::Pools pools;
        const Graph graph = RandomGraph(rng, 12);
        std::array<u32, LANES> inputs;
        for (u32& input : inputs) {
            input = u32(rng());
        }
        GraphProgram g{pools, graph, 24};
        irreducible += !IsReducible(g.program);
        std::array<Outcome, LANES> expected;
        for (u32 lane = 0; lane < LANES; ++lane) {
            expected[lane] = Evaluate(g.program, inputs[lane]);
        }
        ASSERT_FALSE(HasFailure()) << "original graph " << n;
        g.Structurize();
        const auto& list = g.program.syntax_list;
        ASSERT_EQ(NestingProblem(list), "") << "graph " << n;
        loops += std::count_if(list.begin(), list.end(),
                               [](const auto& node) { return node.type == NodeType::Loop; }) > 0;
        std::set<const Block*> reached(g.program.post_order_blocks.begin(),
                                       g.program.post_order_blocks.end());
        for (u32 i = 0; i < graph.size(); ++i) {
            if (g.reachable[i]) {
                ASSERT_TRUE(reached.contains(g.code_blocks[i])) << "graph " << n << " block " << i;
            }
        }
        // Conditions now read across blocks; bring the program into SSA form
        // as the pipeline does after restructuring.
        Shader::Optimization::SsaRepairPass(g.program);
        Shader::Optimization::SsaRewritePass(g.program);
        ASSERT_EQ(Shader::IR::Test::Verify(g.program), std::vector<std::string>{}) << "graph " << n;
        for (u32 lane = 0; lane < LANES; ++lane) {
            ASSERT_EQ(Evaluate(g.program, inputs[lane]), expected[lane])
                << "graph " << n << " lane " << lane;
            ASSERT_FALSE(HasFailure()) << "structured graph " << n;
        }
    }
    // The generator must really produce both kinds.
    EXPECT_GT(irreducible, GRAPHS / 20);
    EXPECT_GT(loops, GRAPHS / 4);
}

} // namespace
