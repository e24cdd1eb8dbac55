// Dead-code elimination: a cheap backward sweep removes most dead
// instructions; marking from the side effects then finds the rest, cycles of
// phis included.

#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

void DeadCodeEliminationPass(IR::Program& program) {
    std::unordered_set<Inst*> live;
    std::deque<Inst*> worklist;
    for (Block* block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.end(); it != list.begin();) {
            --it;
            Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                live.insert(&inst);
                worklist.push_back(&inst);
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(it);
            }
        }
    }
    while (!worklist.empty()) {
        Inst* const inst = worklist.front();
        worklist.pop_front();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            Inst* const producer = inst->Arg(i).TryInst();
            if (producer != nullptr && live.insert(producer).second) {
                worklist.push_back(producer);
            }
        }
    }
    for (Block* block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.begin(); it != list.end();) {
            if (live.contains(&*it)) {
                ++it;
                continue;
            }
            it->Invalidate();
            it = list.erase(it);
        }
    }
}

} // namespace Shader::Optimization
