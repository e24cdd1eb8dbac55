#pragma once
// IR program to SPIR-V module.

#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV {

// The whole module for one shader, declaring what the program's information
// record lists; every failure is a fatal stop, so the words returned are
// never a partial module.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings);

} // namespace Shader::Backend::SPIRV
