#pragma once
// Geometry stage generated when the device cannot give a fragment shader the
// raw per-vertex values of its inputs: each per-vertex input is handed over
// as three flat values, the others pass through, and a smooth coordinate
// pair reproduces the perspective barycentrics.

#include <vector>

#include "shader_recompiler/info.h"

namespace Shader::Backend::SPIRV {

// info and runtime_info are the fragment stage's.
std::vector<u32> EmitPerVertexAuxGS(const Profile& profile, const Info& info,
                                    const RuntimeInfo& runtime_info);

} // namespace Shader::Backend::SPIRV
