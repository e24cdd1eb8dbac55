#pragma once
// The pools a translation allocates its instructions and blocks from.

#include <cstddef>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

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
