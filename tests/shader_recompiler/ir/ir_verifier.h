#pragma once
// Test-only checks of a program's invariants: use lists match operands,
// operand types fit the opcode table, phis have one operand per predecessor
// and every use is dominated by its definition.

#include <string>
#include <vector>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

struct VerifyOptions {
    // After dead-code elimination no Void instruction may remain.
    bool forbid_void = false;
};

// One line per broken invariant; empty when the program is sound. Recomputes
// the post order and dominators of the program's blocks.
std::vector<std::string> Verify(Program& program, VerifyOptions options = {});

} // namespace Shader::IR::Test
