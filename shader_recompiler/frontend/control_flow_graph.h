#pragma once
// Basic blocks of a decoded shader, linked by their branches. Vector work
// guarded by an EXEC narrowing gets a block of its own, entered only while
// some lane is on.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

enum class EndClass : u32 {
    Branch = 0, // continues to branch_true and possibly branch_false
    Exit = 1,   // ends the program
};

using BlockSetHook =
    boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

struct Block : BlockSetHook {
    u32 begin = 0;
    u32 end = 0;
    u32 begin_index = 0;
    u32 end_index = 0; // inclusive
    u32 num_predecessors = 0;
    IR::Condition cond = IR::Condition::True;
    GcnInst end_inst{};
    EndClass end_class = EndClass::Branch;
    Block* branch_true = nullptr;
    Block* branch_false = nullptr;
    IR::Block* ir = nullptr;
    bool is_dummy = false;

    bool operator<(const Block& other) const { return begin < other.begin; }
};

struct BlockBegin {
    using type = u32;
    u32 operator()(const Block& block) const { return block.begin; }
};

using BlockSet = boost::intrusive::set<Block, boost::intrusive::key_of_value<BlockBegin>>;

// The target of the S_SETPC_B64 at index n when it ends the one pattern we
// recognise: S_GETPC_B64, S_ADD_U32 / S_SUB_U32 of a literal, any, S_SETPC_B64.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> insts, u32 n,
                                      std::span<const u32> index_to_pc);

class CFG {
public:
    CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> insts);
    ~CFG();

    CFG(const CFG&) = delete;
    CFG& operator=(const CFG&) = delete;

    // Index of the first instruction whose pc is at least pc.
    [[nodiscard]] u32 GetIndex(u32 pc) const;

    // The graph as Graphviz text, for people reading it.
    [[nodiscard]] std::string Dot() const;

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    boost::container::small_vector<u32, 16> labels;
    BlockSet blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();

    void AddLabel(u32 pc);
    Block* BlockAt(u32 pc);
    u32 SetPcTarget(u32 index, u32 pc) const;
    void SplitScope(Block* block, u32 first, u32 last);
};

} // namespace Shader::Gcn
