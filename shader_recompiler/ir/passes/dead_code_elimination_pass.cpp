// Dead-code elimination: one backward sweep removes most dead instructions
// and marks from the side effects as it goes, so that a result is mostly
// found live while its user is still at hand; what the sweep passed before
// it was found live (phis over back edges) is marked from a worklist after.
// Cycles of phis go too. The marks sit in the definition slot, which only the
// back end uses, later; they are cleared again.

#include <span>
#include <utility>
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Marks in the definition slot; unswept instructions hold 0.
// Live, its operands marked.
constexpr u32 LIVE = ~0u;
// Passed by the sweep, not found live then.
constexpr u32 SWEPT = ~0u - 1;
// Found live before the sweep reached it.
constexpr u32 LIVE_AHEAD = ~0u - 2;

// Phis lead their blocks, after any Void left there.
bool HasPhis(std::span<Block* const> blocks) {
    for (const Block* block : blocks) {
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::Phi) {
                return true;
            }
            if (inst.GetOpcode() != Opcode::Void) {
                break;
            }
        }
    }
    return false;
}

// The pass's lists, kept per thread from one program to the next so that
// growing them costs no allocations once a program of the size was seen.
struct Lists {
    std::vector<Inst*> worklist;
    std::vector<Inst*> ahead;
    std::vector<Inst*> live;
    std::vector<std::pair<Inst*, Block*>> swept;
};

Lists& ClearedLists() {
    thread_local Lists lists;
    lists.worklist.clear();
    lists.ahead.clear();
    lists.live.clear();
    lists.swept.clear();
    return lists;
}

} // namespace

void DeadCodeEliminationPass(IR::Program& program) {
    Lists& lists = ClearedLists();
    std::vector<Inst*>& worklist = lists.worklist;
    std::vector<Inst*>& ahead = lists.ahead;
    // What the sweep left in the lists, live and not (yet): the last step
    // walks these arrays instead of the links, so it can have many
    // instructions in flight when a long program's survivors lie far apart.
    std::vector<Inst*>& live = lists.live;
    std::vector<std::pair<Inst*, Block*>>& swept = lists.swept;
    // Found live ahead of the sweep and not reached by it yet.
    std::size_t pending = 0;
    // Without phis a result's users come before it in the sweep, so once
    // passed, a live instruction's mark is asked for again only when the
    // program breaks that order: the sweep leaves live instructions at 0
    // instead of marking them, and there is nothing to clear after it. A
    // late question (a swept result found live, or a passed one found live
    // again) brings every mark back and the pass goes on as with phis.
    bool marks_cleared = !HasPhis(program.post_order_blocks);
    const auto restore_marks = [&] {
        marks_cleared = false;
        for (Inst* const inst : live) {
            inst->SetDefinition(LIVE);
        }
        pending = 0;
        for (const Inst* const inst : ahead) {
            pending += inst->Definition() == LIVE_AHEAD ? 1 : 0;
        }
    };
    const auto mark_operands = [&](Inst& inst) {
        const std::size_t num_args = inst.NumArgs();
        for (std::size_t i = 0; i < num_args; ++i) {
            Inst* const producer = inst.Arg(i).TryInst();
            if (producer == nullptr) {
                continue;
            }
            const u32 state = producer->Definition();
            if (state == LIVE || state == LIVE_AHEAD) {
                continue;
            }
            if (state == SWEPT) {
                if (marks_cleared) {
                    restore_marks();
                }
                producer->SetDefinition(LIVE);
                worklist.push_back(producer);
                live.push_back(producer);
            } else {
                producer->SetDefinition(LIVE_AHEAD);
                ahead.push_back(producer);
                ++pending;
            }
        }
    };
    for (Block* block : program.post_order_blocks) {
        auto& list = block->Instructions();
        // Operands lie in the pool's storage, apart from the instructions:
        // the sweep asks for those of the instruction this many ahead of it.
        constexpr int OPERAND_LOOKAHEAD = 6;
        auto next_operands = list.end();
        for (int k = 0; k < OPERAND_LOOKAHEAD && next_operands != list.begin(); ++k) {
            --next_operands;
        }
        for (auto it = list.end(); it != list.begin();) {
            --it;
            Inst& inst = *it;
            PrefetchPreceding(inst);
            if (next_operands != list.begin()) {
                --next_operands;
                next_operands->PrefetchArgs();
            }
            const bool found_live = inst.Definition() == LIVE_AHEAD;
            if (found_live || inst.MayHaveSideEffects()) {
                pending -= found_live ? 1 : 0;
                if (!marks_cleared) {
                    inst.SetDefinition(LIVE);
                } else if (found_live) {
                    inst.SetDefinition(0);
                }
                live.push_back(&inst);
                mark_operands(inst);
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(it);
            } else {
                inst.SetDefinition(SWEPT);
                swept.emplace_back(&inst, block);
            }
        }
    }
    if (marks_cleared && pending != 0) {
        restore_marks();
    }
    // Live results outside the swept blocks still pass liveness on.
    for (std::size_t i = 0; pending != 0 && i < ahead.size(); ++i) {
        if (ahead[i]->Definition() == LIVE_AHEAD) {
            ahead[i]->SetDefinition(LIVE);
            worklist.push_back(ahead[i]);
            --pending;
        }
    }
    ahead.clear();
    while (!worklist.empty()) {
        Inst* const inst = worklist.back();
        worklist.pop_back();
        mark_operands(*inst);
        for (Inst* found : ahead) {
            if (found->Definition() == LIVE_AHEAD) {
                found->SetDefinition(LIVE);
                worklist.push_back(found);
            }
        }
        ahead.clear();
    }
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; !marks_cleared && i < live.size(); ++i) {
        if (i + AHEAD < live.size()) {
            __builtin_prefetch(live[i + AHEAD], 1);
        }
        live[i]->SetDefinition(0);
    }
    for (std::size_t i = 0; i < swept.size(); ++i) {
        if (i + AHEAD < swept.size()) {
            __builtin_prefetch(swept[i + AHEAD].first, 1);
        }
        const auto [inst, block] = swept[i];
        if (inst->Definition() == SWEPT) {
            inst->Invalidate();
            block->Instructions().erase(Block::InstructionList::s_iterator_to(*inst));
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
