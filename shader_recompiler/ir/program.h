#pragma once
// One shader program: its blocks (owned by the pools, ir/pools.h) and the
// lists the passes keep over them.

#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/block_list.h"

namespace Shader {

struct Info;
struct Pools;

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
