#pragma once
// Basic blocks: an ordered instruction list, the SSA value table of the
// registers and the control-flow edges.

#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "shader_recompiler/ir/block_list.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

// Register slots of the SSA value table (scalar, vector, then the singles).
inline constexpr u32 NUM_REG_SLOTS = 365;

// A block's SSA value table: only the slots the block has written or looked
// up take room, so a block costs little to make and to walk whatever the
// register file's size. Slots not present read as Void. The room comes from
// the instruction pool's storage and goes with it.
class RegValueTable {
public:
    explicit RegValueTable(InstPool& pool_) noexcept : pool{&pool_} {}

    [[nodiscard]] Value Get(u32 slot) const noexcept {
        const Value* value = Find(slot);
        return value ? *value : Value{};
    }
    void Set(u32 slot, const Value& value) { (*this)[slot] = value; }
    // The slot's value, made Void when it was not present.
    Value& operator[](u32 slot);
    // Clears every slot; only Void is accepted, the one fill the passes use.
    void fill(const Value& value);
    [[nodiscard]] std::size_t size() const noexcept { return count; }

private:
    // Past this many entries a slot index replaces the linear search.
    static constexpr std::size_t LINEAR_ENTRIES = 8;
    struct Entry {
        u32 slot;
        Value value;
    };

    static constexpr u32 FIRST_CAPACITY = 4;

    const Value* Find(u32 slot) const noexcept;
    Entry& Append(u32 slot);

    InstPool* pool;
    Entry* entries = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    // Entry position + 1 by slot, once there are many entries.
    u16* index = nullptr;
};

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst>;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;

    explicit Block(InstPool& inst_pool_);
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Inserts a new instruction before position; the arguments must match
    // the opcode's count.
    iterator PrependNewInst(iterator position, Opcode op, std::initializer_list<Value> args = {},
                            u32 flags = 0);
    iterator PrependNewInst(iterator position, std::span<const Value> args, Opcode op,
                            u32 flags = 0);
    iterator PrependNewInst(iterator position, const Inst& base);
    void AppendNewInst(Opcode op, std::initializer_list<Value> args);

    void AddBranch(Block* target);
    // Forgets every edge, before the structurizer links the blocks anew.
    void ClearBranches() noexcept {
        imm_predecessors.clear();
        imm_successors.clear();
    }

    [[nodiscard]] std::span<Block* const> ImmPredecessors() const noexcept {
        return {imm_predecessors.data(), imm_predecessors.size()};
    }
    [[nodiscard]] std::span<Block* const> ImmSuccessors() const noexcept {
        return {imm_successors.data(), imm_successors.size()};
    }

    // Where this block's instructions and their storage live.
    [[nodiscard]] InstPool& Pool() const noexcept { return *inst_pool; }

    [[nodiscard]] InstructionList& Instructions() noexcept { return instructions; }
    [[nodiscard]] const InstructionList& Instructions() const noexcept { return instructions; }
    [[nodiscard]] bool empty() const noexcept { return instructions.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return instructions.size(); }
    iterator begin() noexcept { return instructions.begin(); }
    iterator end() noexcept { return instructions.end(); }
    const_iterator begin() const noexcept { return instructions.begin(); }
    const_iterator end() const noexcept { return instructions.end(); }
    Inst& front() noexcept { return instructions.front(); }
    Inst& back() noexcept { return instructions.back(); }

    RegValueTable ssa_reg_values;
    Gcn::Block* cfg_block = nullptr;
    U1 cond{};
    Block* idom = nullptr;
    std::vector<Block*> dominance_frontier;
    u32 post_order_index = 0;
    u32 definition = 0;
    // The last PostOrder walk that met this block.
    u64 post_order_walk = 0;

private:
    InstPool* inst_pool;
    InstructionList instructions;
    // Most blocks have one or two of each.
    boost::container::small_vector<Block*, 2> imm_predecessors;
    boost::container::small_vector<Block*, 2> imm_successors;
};

// Blocks reachable from entry in post order (entry last); numbers them.
BlockList PostOrder(Block* entry);
// Immediate dominators over a post order whose last element is the entry.
void ComputeDominators(std::span<Block* const> post_order);
// Appends each join block to the frontiers of the blocks that reach it.
void ComputeDominanceFrontiers(std::span<Block* const> post_order);

} // namespace Shader::IR
