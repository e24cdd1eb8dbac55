#pragma once
// Control-flow graphs made from a short description, with IR in every
// block (the first sets the machine state from user data 0), for the structurizer's tests and benchmark. Every block counts its
// visits in s0 and folds its number into v0; a conditional block branches on
// a bit of the lane's input v1 while s0 is under a limit and falls through
// after that, so every program ends. Exits store v0 and s0 to shared
// memory.

#include <optional>
#include <random>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace CfgTest {

struct GraphBlock {
    enum class Kind { Exit, Jump, Cond };
    Kind kind = Kind::Exit;
    Shader::Gcn::u32 target = 0; // Jump: the target; Cond: the taken target
};
using Graph = std::vector<GraphBlock>;

// Blocks jump only forward; a conditional block falls through to the next
// and may branch anywhere but to the entry (which sets up the machine
// state), so loops, shared exits and jumps into loop bodies
// (irreducible graphs) all occur. The last block exits.
inline Graph RandomGraph(std::mt19937& rng, Shader::Gcn::u32 max_blocks) {
    using u32 = Shader::Gcn::u32;
    const u32 n = std::uniform_int_distribution<u32>(1, max_blocks)(rng);
    Graph graph(n);
    for (u32 i = 0; i + 1 < n; ++i) {
        const u32 roll = std::uniform_int_distribution<u32>(0, 99)(rng);
        if (roll < 10) {
            graph[i].kind = GraphBlock::Kind::Exit;
        } else if (roll < 40) {
            graph[i] = {GraphBlock::Kind::Jump,
                        std::uniform_int_distribution<u32>(i + 1, n - 1)(rng)};
        } else {
            graph[i] = {GraphBlock::Kind::Cond, std::uniform_int_distribution<u32>(1, n - 1)(rng)};
        }
    }
    return graph;
}

class GraphProgram {
public:
    using u32 = Shader::Gcn::u32;

    // extra: additional instructions per block, to scale the program.
    // lane_ops: every block also writes s0 into one lane of v3 and
    // conditional blocks read another lane back and pass their condition
    // through a ballot and its inverse (needs a wave of four lanes or more).
    GraphProgram(Shader::Pools& pools_, const Graph& graph_, u32 limit, u32 extra = 0,
                 bool lane_ops_ = false)
        : pools{pools_}, graph{graph_}, lane_ops{lane_ops_} {
        Reachable();
        for (u32 i = 0; i < graph.size(); ++i) {
            if (reachable[i]) {
                MakeBlock(i, limit, extra);
            }
        }
        for (u32 i = 0; i < graph.size(); ++i) {
            if (reachable[i]) {
                Link(i);
            }
        }
        for (Shader::Gcn::Block& block : cfg.blocks) {
            program.blocks.push_back(block.ir);
        }
        program.post_order_blocks = Shader::IR::PostOrder(program.blocks.front());
    }

    // Forgets the edges and rebuilds the program from the syntax list; a
    // move budget other than the default one can force the dispatch loop.
    void Structurize(std::optional<std::size_t> move_budget = {}) {
        for (Shader::IR::Block* block : program.blocks) {
            block->ClearBranches();
        }
        program.syntax_list = move_budget ? Shader::Gcn::BuildASL(pools, cfg, *move_budget)
                                          : Shader::Gcn::BuildASL(pools, cfg);
        program.blocks.clear();
        for (const auto& node : program.syntax_list) {
            if (node.type == Shader::IR::AbstractSyntaxNode::Type::Block) {
                program.blocks.push_back(node.data.block);
            }
        }
        program.post_order_blocks = Shader::IR::PostOrder(program.blocks.front());
    }

    // The IR blocks of the graph's own blocks, in graph order.
    std::vector<Shader::IR::Block*> code_blocks;

    Shader::Pools& pools;
    Graph graph;
    std::vector<bool> reachable;
    Common::ObjectPool<Shader::Gcn::Block> gcn_pool{64};
    Shader::Gcn::CFG cfg{gcn_pool, {}};
    std::vector<Shader::Gcn::Block*> gcn_blocks;
    Shader::IR::Program program;
    bool lane_ops = false;

private:
    u32 TakenTarget(u32 i) const {
        const GraphBlock& b = graph[i];
        // A branch whose target is the next block is no branch.
        return b.kind == GraphBlock::Kind::Cond && b.target == i + 1 ? i + 1 : b.target;
    }
    bool IsCond(u32 i) const {
        return graph[i].kind == GraphBlock::Kind::Cond && graph[i].target != i + 1;
    }

    void Reachable() {
        reachable.assign(graph.size(), false);
        std::vector<u32> stack{0};
        reachable[0] = true;
        while (!stack.empty()) {
            const u32 i = stack.back();
            stack.pop_back();
            std::vector<u32> next;
            if (graph[i].kind == GraphBlock::Kind::Jump) {
                next.push_back(graph[i].target);
            } else if (graph[i].kind == GraphBlock::Kind::Cond) {
                next = {graph[i].target, i + 1};
            }
            for (u32 j : next) {
                if (!reachable[j]) {
                    reachable[j] = true;
                    stack.push_back(j);
                }
            }
        }
        gcn_blocks.assign(graph.size(), nullptr);
        code_blocks.assign(graph.size(), nullptr);
    }

    void MakeBlock(u32 i, u32 limit, u32 extra) {
        using namespace Shader::IR;
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*block};
        if (i == 0) {
            // Machine state from the stage's input: user data 0 is the lane's input.
            ir.SetVectorReg(VectorReg(1), ir.GetUserData(ScalarReg(0)));
            ir.SetVectorReg(VectorReg(0), ir.Imm32(0u));
            ir.SetVectorReg(VectorReg(2), ir.Imm32(0u));
            ir.SetScalarReg(ScalarReg(0), ir.Imm32(0u));
        }
        const U32 count = U32{ir.IAdd(ir.GetScalarReg(ScalarReg(0)), ir.Imm32(1u))};
        ir.SetScalarReg(ScalarReg(0), count);
        U32 hash = U32{ir.IMul(ir.GetVectorReg(VectorReg(0)), ir.Imm32(31u))};
        if (lane_ops) {
            // v3 starts undefined; lanes written nowhere read as such.
            ir.SetVectorReg(VectorReg(3),
                            ir.WriteLane(ir.GetVectorReg(VectorReg(3)), count, ir.Imm32(i % 4)));
            if (IsCond(i)) {
                const U32 other = ir.ReadLane(ir.GetVectorReg(VectorReg(3)), ir.Imm32((i + 1) % 4));
                hash = U32{ir.BitwiseXor(hash, other)};
            }
        }
        ir.SetVectorReg(VectorReg(0), U32{ir.IAdd(hash, ir.Imm32(i + 1))});
        U32 work = ir.GetVectorReg(VectorReg(2));
        for (u32 k = 0; k < extra; ++k) {
            work = U32{ir.IAdd(ir.BitwiseXor(work, ir.Imm32(k * 0x9E3779B9u)), ir.Imm32(i))};
        }
        if (extra > 0) {
            ir.SetVectorReg(VectorReg(2), work);
        }
        if (graph[i].kind == GraphBlock::Kind::Exit) {
            // The results leave through shared memory, which outlives
            // dead-code elimination: v0 at byte 0, s0 at byte 4.
            ir.WriteShared(32, ir.GetVectorReg(VectorReg(0)), ir.Imm32(0u));
            ir.WriteShared(32, ir.GetScalarReg(ScalarReg(0)), ir.Imm32(4u));
        }
        Shader::Gcn::Block* const gcn = gcn_pool.Create();
        gcn->begin = i * 4;
        gcn->end = i * 4 + 4;
        gcn->ir = block;
        block->cfg_block = gcn;
        if (IsCond(i)) {
            const U32 input = ir.GetVectorReg(VectorReg(1));
            const U32 shifted =
                U32{ir.ShiftRightLogical(ir.BitwiseXor(input, ir.Imm32(i * 0x9E37u)),
                                         U32{ir.BitwiseAnd(count, ir.Imm32(31u))})};
            const U1 bit = ir.INotEqual(ir.BitwiseAnd(shifted, ir.Imm32(1u)), ir.Imm32(0u));
            const U1 under = ir.ILessThan(count, ir.Imm32(limit), false);
            const U1 taken =
                lane_ops ? ir.InverseBallot(U64{ir.BitwiseAnd(
                               ir.Ballot(bit), ir.BitwiseNot(ir.Ballot(ir.LogicalNot(under))))})
                         : bit;
            block->cond = ir.ConditionRef(lane_ops ? taken : ir.LogicalAnd(under, bit));
            gcn->cond = Condition::Scc1;
        }
        gcn_blocks[i] = gcn;
        code_blocks[i] = block;
        cfg.blocks.insert(*gcn);
    }

    void Link(u32 i) {
        Shader::Gcn::Block* const gcn = gcn_blocks[i];
        switch (graph[i].kind) {
        case GraphBlock::Kind::Exit:
            gcn->end_class = Shader::Gcn::EndClass::Exit;
            return;
        case GraphBlock::Kind::Jump:
            gcn->branch_true = gcn_blocks[graph[i].target];
            break;
        case GraphBlock::Kind::Cond:
            gcn->branch_true = gcn_blocks[TakenTarget(i)];
            if (IsCond(i)) {
                gcn->branch_false = gcn_blocks[i + 1];
            }
            break;
        }
        gcn->ir->AddBranch(gcn->branch_true->ir);
        if (gcn->branch_false != nullptr) {
            gcn->ir->AddBranch(gcn->branch_false->ir);
        }
    }
};

} // namespace CfgTest
