/*
 * Keeps the instructions and register values of blocks, links blocks into a control-flow graph and
 * computes dominance over it. The graph steps have a fixed order: PostOrder numbers the blocks,
 * ComputeDominators compares those numbers to find each idom, and ComputeDominanceFrontiers climbs
 * the idom links. A change to the edges makes all three results stale. Instructions and register
 * tables live in the pool, which must stay alive while the blocks use them.
 */
#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>
#include <atomic>

#include <boost/container/small_vector.hpp>

namespace Shader::IR {

// The index stores position + 1, so 0 can mean absent. The result points into entries and is
// outdated once Append moves them.
const Value* RegValueTable::Find(u32 slot) const noexcept {
    if (index) {
        const u16 position = slot < NUM_REG_SLOTS ? index[slot] : 0;
        return position == 0 ? nullptr : &entries[position - 1].value;
    }
    for (u32 i = 0; i < count; ++i) {
        if (entries[i].slot == slot) {
            return &entries[i].value;
        }
    }
    return nullptr;
}

// Does not look for an existing entry, so the caller must have tried Find first. Room grows 4, 8,
// 16 and so on.
RegValueTable::Entry& RegValueTable::Append(u32 slot) {
    if (count == capacity) {
        // The old room stays in the pool until it is released.
        const u32 grown = capacity == 0 ? FIRST_CAPACITY : capacity * 2;
        Entry* const moved = pool->Allocate<Entry>(grown);
        std::copy_n(entries, count, moved);
        entries = moved;
        capacity = grown;
    }
    entries[count] = {slot, Value{}};
    return entries[count++];
}

// The returned reference holds only until another new slot is added, since growth moves the
// entries.
Value& RegValueTable::operator[](u32 slot) {
    ASSERT_MSG(slot < NUM_REG_SLOTS, "Register slot {} out of range", slot);
    if (const Value* value = Find(slot)) {
        return const_cast<Value&>(*value);
    }
    Entry& entry = Append(slot);
    if (index) {
        // Append has already raised count, so it equals the new entry's position + 1.
        index[slot] = u16(count);
    } else if (count > LINEAR_ENTRIES) {
        // Reached at the ninth entry. The zero fill marks every slot absent before the loop enters
        // all nine, the new one included.
        index = pool->Allocate<u16>(NUM_REG_SLOTS);
        std::fill_n(index, NUM_REG_SLOTS, u16(0));
        for (u32 i = 0; i < count; ++i) {
            index[entries[i].slot] = u16(i + 1);
        }
    }
    return entry.value;
}

// Dropping the count is enough, as absent slots read as Void. The entry room is kept for reuse,
// while the index is allocated again when needed.
void RegValueTable::fill(const Value& value) {
    ASSERT_MSG(value.IsEmpty(), "Register tables are only cleared");
    count = 0;
    index = nullptr;
}

Block::Block(InstPool& inst_pool_) : ssa_reg_values{inst_pool_}, inst_pool{&inst_pool_} {
}

Block::~Block() {
    // The pool owns the instructions; plain links need no walk to drop.
    instructions.clear();
}

Block::iterator Block::PrependNewInst(iterator position, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    return PrependNewInst(position, std::span<const Value>(args.begin(), args.size()), op, flags);
}

Block::iterator Block::PrependNewInst(iterator position, std::span<const Value> args, Opcode op,
                                      u32 flags) {
    // Check first so that a misuse leaves nothing half-built in the list.
    const std::size_t expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    // A Phi has to be created without arguments; other opcodes need exactly their own count.
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    Inst* const inst = inst_pool->Create(*this, op, flags, args);
    return instructions.insert(position, *inst);
}

Block::iterator Block::PrependNewInst(iterator position, const Inst& base) {
    Inst* const inst = inst_pool->Create(*this, base);
    return instructions.insert(position, *inst);
}

void Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    PrependNewInst(end(), op, args);
}

// Both lists are checked before either changes, so the two ends of an edge stay in step. A second
// edge to the same target is refused.
void Block::AddBranch(Block* target) {
    if (std::ranges::find(imm_successors, target) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(target->imm_predecessors, this) != target->imm_predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(target);
    target->imm_predecessors.push_back(this);
}

// Depth-first walk with its own stack, so deep graphs do not use up the call stack. With A to B
// and C, and both to D, the result is D, B, C, A.
BlockList PostOrder(Block* entry) {
    // Each walk marks the blocks it meets with a number no walk used before.
    static std::atomic<u64> last_walk{0};
    // Adding 1 keeps 0 for blocks no walk has met. Relaxed order suffices because only the
    // uniqueness of the number matters.
    const u64 walk = last_walk.fetch_add(1, std::memory_order_relaxed) + 1;
    boost::container::small_vector<Block*, 16> stack;
    BlockList result;
    // Most programs have a few blocks: one allocation instead of a growth
    // for each doubling.
    result.reserve(16);
    entry->post_order_walk = walk;
    stack.push_back(entry);
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        Block* next = nullptr;
        for (Block* successor : block->ImmSuccessors()) {
            if (successor->post_order_walk != walk) {
                successor->post_order_walk = walk;
                next = successor;
                break;
            }
        }
        // The block goes back beneath its successor, so it is looked at again and numbered only
        // once no unmarked successor is left.
        if (next != nullptr) {
            stack.push_back(block);
            stack.push_back(next);
        } else {
            block->post_order_index = u32(result.size());
            result.push_back(block);
        }
    }
    return result;
}

namespace {

// Finds the closest common dominator. A dominator has a higher post-order number, so the side with
// the lower number climbs: with B = 1, C = 2 and their idom A = 3, B moves to A, then C does.
Block* Intersect(Block* a, Block* b) {
    while (a != b) {
        while (a->post_order_index < b->post_order_index) {
            a = a->idom;
        }
        while (b->post_order_index < a->post_order_index) {
            b = b->idom;
        }
    }
    return a;
}

} // namespace

void ComputeDominators(std::span<Block* const> post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    for (Block* block : post_order) {
        block->idom = nullptr;
    }
    // The entry is its own idom, which gives every climb an end; ComputeDominators never
    // recomputes it.
    entry->idom = entry;
    bool changed = true;
    while (changed) {
        changed = false;
        // Starts at size - 2, just below the entry, and runs in reverse post order, so a block's
        // parent in the walk is handled before it. Loops may need further passes.
        for (std::size_t i = post_order.size() - 1; i-- > 0;) {
            Block* const block = post_order[i];
            Block* candidate = nullptr;
            for (Block* predecessor : block->ImmPredecessors()) {
                // Not reached yet in this first pass, or unreachable from the entry; neither can
                // contribute.
                if (predecessor->idom == nullptr) {
                    continue;
                }
                candidate = candidate ? Intersect(predecessor, candidate) : predecessor;
            }
            if (candidate != block->idom) {
                block->idom = candidate;
                changed = true;
            }
        }
    }
}

// Needs finished idom links. For a join D with predecessors B and C and idom A, D goes to the
// frontiers of B and C. Entries are appended without clearing, and a block can receive the same
// join twice when several predecessors' chains pass through it.
void ComputeDominanceFrontiers(std::span<Block* const> post_order) {
    for (Block* block : post_order) {
        if (block->ImmPredecessors().size() < 2) {
            continue;
        }
        for (Block* runner : block->ImmPredecessors()) {
            while (runner != nullptr && runner != block->idom) {
                runner->dominance_frontier.push_back(block);
                runner = runner->idom;
            }
        }
    }
}

} // namespace Shader::IR
