#pragma once
// Turns a control-flow graph whose blocks hold translated IR into the
// program's abstract syntax list: if and loop constructs only, every goto
// removed, jumps across constructs carried by goto variables.

#include <cstddef>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"

namespace Shader {
struct Pools;
}

namespace Shader::Gcn {

// Every block of cfg must have its IR block; a conditional block's IR block
// holds its condition as a ConditionRef. New IR blocks come from pools and
// dummy merge blocks from cfg's block pool.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg);

// Goto elimination gives up once it has moved gotos this many times with
// gotos left, and writes the program as one dispatch loop instead, which
// grows only with the graph.
constexpr std::size_t DefaultMoveBudget(std::size_t blocks) {
    return 8 * blocks + 256;
}
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, std::size_t move_budget);

} // namespace Shader::Gcn
