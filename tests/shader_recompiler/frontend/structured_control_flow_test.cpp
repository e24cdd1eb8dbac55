// Structurizer: node sequences of the basic shapes, and 2,000 random
// reducible and irreducible graphs that must come out well nested, keep
// every block reachable and compute what the original graph computes.

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cfg_test_util.h"
#include "ir_eval.h"
#include "ir_verifier.h"
#include "random_cfg.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"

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

std::size_t CountOf(const Program& program, Opcode op) {
    std::size_t n = 0;
    for (const Block* block : program.blocks) {
        n += std::count_if(block->begin(), block->end(),
                           [op](const Inst& inst) { return inst.GetOpcode() == op; });
    }
    return n;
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

TEST(StructurizerCode, SelfBranchFromAssembledCode) {
    // s_branch -1 jumps to itself: the graph is an endless loop after the
    // entry block, and the structurizer must still finish.
    Shader::Pools pools;
    const auto insts = CfgTest::Decode(CfgTest::FixtureWords("self_loop"));
    Common::ObjectPool<Shader::Gcn::Block> gcn_pool{64};
    Shader::Gcn::CFG cfg{gcn_pool, insts};
    ASSERT_EQ(cfg.blocks.size(), 2u);
    for (Shader::Gcn::Block& block : cfg.blocks) {
        block.ir = pools.block_pool.Create(pools.inst_pool);
        block.ir->cfg_block = &block;
    }
    EXPECT_EQ(std::prev(cfg.blocks.end())->branch_true, &*std::prev(cfg.blocks.end()));
    const auto list = Shader::Gcn::BuildASL(pools, cfg);
    EXPECT_EQ(NestingProblem(list), "");
    const auto types = Types(list);
    EXPECT_NE(std::find(types.begin(), types.end(), NodeType::Repeat), types.end());
}

// Goto elimination as it normally runs, and the dispatch loop it falls back
// to when its budget runs out (forced with a budget of nothing).
const std::optional<std::size_t> MOVE_BUDGETS[] = {std::nullopt, 0};

// The property: many seeded random graphs, some irreducible.
void CheckRandomGraphsKeepTheirMeaning(std::optional<std::size_t> budget) {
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
        ASSERT_FALSE(::testing::Test::HasFailure()) << "original graph " << n;
        g.Structurize(budget);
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
            ASSERT_FALSE(::testing::Test::HasFailure()) << "structured graph " << n;
        }
    }
    // The generator must really produce both kinds.
    EXPECT_GT(irreducible, GRAPHS / 20);
    EXPECT_GT(loops, GRAPHS / 4);
}

TEST(StructurizerProperty, RandomGraphsKeepTheirMeaning) {
    for (const std::optional<std::size_t> budget : MOVE_BUDGETS) {
        SCOPED_TRACE(budget ? "dispatch loop" : "goto elimination");
        CheckRandomGraphsKeepTheirMeaning(budget);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Programs like the benchmark's, where every block branches to a random
// label: the structured program grows with the graph, not its square, and
// still computes what the graph computes.
TEST(StructurizerProperty, BranchyGraphsGrowLinearly) {
    std::mt19937 rng(20261214);
    const auto structured_blocks = [&](u32 n) {
        Graph graph(n);
        for (u32 i = 0; i + 1 < n; ++i) {
            graph[i] = {Kind::Cond, std::uniform_int_distribution<u32>(1, n - 1)(rng)};
        }
        Shader::Pools pools;
        GraphProgram g{pools, graph, 16};
        const auto run = [](const Program& program) {
            Shader::IR::Test::IrEval eval(1);
            eval.UserData()[0] = 0x5A5A1234u;
            eval.Run(program, 1'000'000);
            return Outcome{eval.Registers(0).vgpr[0], eval.Registers(0).sgpr[0]};
        };
        const Outcome expected = run(g.program);
        g.Structurize();
        EXPECT_EQ(NestingProblem(g.program.syntax_list), "") << n << " blocks";
        Shader::Optimization::SsaRepairPass(g.program);
        Shader::Optimization::SsaRewritePass(g.program);
        EXPECT_EQ(run(g.program), expected) << n << " blocks";
        return double(g.program.blocks.size());
    };
    const double at_100 = structured_blocks(100);
    const double at_200 = structured_blocks(200);
    const double at_400 = structured_blocks(400);
    EXPECT_LT(at_200 / at_100, 2.2);
    EXPECT_LT(at_400 / at_200, 2.2);
    EXPECT_LT(at_400, 8.0 * 400);
}

// The same kind of graphs, with lane writes, lane reads and ballots in their
// blocks, through every pass from the first SSA rewrite to the last
// dead-code elimination, in the recompiler's order, with the verifier after
// each pass; the results written to shared memory must not change.
void CheckRandomGraphsThroughThePasses(std::optional<std::size_t> budget) {
    namespace Opt = Shader::Optimization;
    constexpr int GRAPHS = 500;
    std::mt19937 rng(1214);
    // Four lanes with the same input, so that branches stay uniform while
    // the lane operations have lanes to work on.
    const auto run = [](const Program& program, u32 input) {
        Shader::IR::Test::IrEval eval(4);
        eval.UserData()[0] = input;
        eval.Run(program, 100000);
        std::array<u8, 8> out{};
        std::copy_n(eval.Shared().begin(), out.size(), out.begin());
        return out;
    };
    std::size_t reads_resolved = 0;
    std::size_t inverses_removed = 0;
    for (int n = 0; n < GRAPHS; ++n) {
        Shader::Pools pools;
        GraphProgram g{pools, RandomGraph(rng, 10), 16, 0, true};
        Program& p = g.program;
        const u32 input = u32(rng());
        const auto expected = run(p, input);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "original graph " << n;
        const auto check = [&](const char* pass, bool forbid_void = false) {
            ASSERT_EQ(Shader::IR::Test::Verify(p, {.forbid_void = forbid_void}),
                      std::vector<std::string>{})
                << "after " << pass << " in graph " << n;
        };
        Opt::SsaRewritePass(p);
        check("SsaRewritePass");
        Opt::ConstantPropagationPass(p.post_order_blocks);
        const std::size_t reads = CountOf(p, Opcode::ReadLane);
        Opt::ReadLaneEliminationPass(p);
        reads_resolved += reads - CountOf(p, Opcode::ReadLane);
        Opt::PhiSimplificationPass(p);
        const std::size_t inverses = CountOf(p, Opcode::InverseBallot);
        Opt::InverseBallotEliminationPass(p);
        inverses_removed += inverses - CountOf(p, Opcode::InverseBallot);
        check("the passes on SSA form");
        for (Block* block : p.blocks) {
            block->ssa_reg_values.fill(Value{});
        }
        Opt::LowerPhisToRegsPass(p);
        g.Structurize(budget);
        Opt::SsaRepairPass(p);
        Opt::SsaRewritePass(p);
        check("restructuring");
        Opt::DeadCodeEliminationPass(p);
        Opt::ConstantPropagationPass(p.post_order_blocks);
        Opt::DeadCodeEliminationPass(p);
        check("DeadCodeEliminationPass", true);
        ASSERT_EQ(run(p, input), expected) << "graph " << n;
        ASSERT_FALSE(::testing::Test::HasFailure()) << "structured graph " << n;
    }
    // The lane passes really had work.
    EXPECT_GT(reads_resolved, std::size_t(GRAPHS / 4));
    EXPECT_GT(inverses_removed, std::size_t(GRAPHS / 4));
}

TEST(StructurizerProperty, RandomGraphsThroughThePasses) {
    for (const std::optional<std::size_t> budget : MOVE_BUDGETS) {
        SCOPED_TRACE(budget ? "dispatch loop" : "goto elimination");
        CheckRandomGraphsThroughThePasses(budget);
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
