#pragma once
// One shader program: its blocks (owned by the pools) and the lists the
// passes keep over them.

#include <vector>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

struct Info;

// Instructions and blocks of the programs translated with these pools, and
// the control-flow graph blocks they were made from; they live until
// ReleaseContents, which keeps the room for the next program.
struct Pools {
    static constexpr std::size_t INST_CHUNK = 8192;
    static constexpr std::size_t BLOCK_CHUNK = 32;
    static constexpr std::size_t GCN_BLOCK_CHUNK = 64;

    IR::InstPool inst_pool{INST_CHUNK};
    Common::ObjectPool<IR::Block> block_pool{BLOCK_CHUNK};
    Common::ObjectPool<Gcn::Block> gcn_block_pool{GCN_BLOCK_CHUNK};

    void ReleaseContents() {
        block_pool.ReleaseContents();
        gcn_block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

} // namespace Shader

namespace Shader::IR {

struct Program {
    Info* info = nullptr;
    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    std::vector<Gcn::GcnInst> gcn_instructions;
    u32 next_virtual_reg = 0;
};

} // namespace Shader::IR
