#pragma once
// Basic blocks: an ordered instruction list, the SSA value table of the
// registers and the control-flow edges.

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

// Register slots of the SSA value table (scalar, vector, then the singles).
inline constexpr u32 NUM_REG_SLOTS = 365;

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst>;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool_);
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
        return imm_predecessors;
    }
    [[nodiscard]] std::span<Block* const> ImmSuccessors() const noexcept { return imm_successors; }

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

    std::array<Value, NUM_REG_SLOTS> ssa_reg_values{};
    Gcn::Block* cfg_block = nullptr;
    U1 cond{};
    Block* idom = nullptr;
    std::vector<Block*> dominance_frontier;
    u32 post_order_index = 0;
    u32 definition = 0;

private:
    Common::ObjectPool<Inst>* inst_pool;
    InstructionList instructions;
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;
};

using BlockList = std::vector<Block*>;

// Blocks reachable from entry in post order (entry last); numbers them.
BlockList PostOrder(Block* entry);
// Immediate dominators over a post order whose last element is the entry.
void ComputeDominators(std::span<Block* const> post_order);
// Appends each join block to the frontiers of the blocks that reach it.
void ComputeDominanceFrontiers(std::span<Block* const> post_order);

} // namespace Shader::IR
