// Dead-code elimination: a cheap backward sweep removes most dead
// instructions; marking from the side effects then finds the rest, cycles of
// phis included. Live instructions are marked in their definition slot,
// which only the back end uses, later; the marks are cleared again.

#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

void DeadCodeEliminationPass(IR::Program& program) {
    constexpr u32 LIVE = ~0u;
    const auto mark = [](Inst* inst) {
        const bool fresh = inst->Definition() != LIVE;
        inst->SetDefinition(LIVE);
        return fresh;
    };
    // Marking reaches the same instructions in any order: a stack will do.
    std::vector<Inst*> worklist;
    for (Block* block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.end(); it != list.begin();) {
            --it;
            Inst& inst = *it;
            PrefetchPreceding(inst);
            if (inst.MayHaveSideEffects()) {
                mark(&inst);
                worklist.push_back(&inst);
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(it);
            }
        }
    }
    while (!worklist.empty()) {
        Inst* const inst = worklist.back();
        worklist.pop_back();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            Inst* const producer = inst->Arg(i).TryInst();
            if (producer != nullptr && mark(producer)) {
                worklist.push_back(producer);
            }
        }
    }
    for (Block* block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.begin(); it != list.end();) {
            PrefetchFollowing(*it);
            if (it->Definition() == LIVE) {
                it->SetDefinition(0);
                ++it;
                continue;
            }
            it->Invalidate();
            it = list.erase(it);
        }
    }
}

void DropVoidInstructions(std::span<IR::Block* const> blocks) {
    for (Block* block : blocks) {
        auto& list = block->Instructions();
        for (auto it = list.begin(); it != list.end();) {
            PrefetchFollowing(*it);
            it = it->GetOpcode() == Opcode::Void ? list.erase(it) : std::next(it);
        }
    }
}

} // namespace Shader::Optimization
