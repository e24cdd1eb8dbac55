#pragma once
// Geometry stage generated when the device cannot give a fragment shader the
// raw per-vertex values of its inputs: each per-vertex input is handed over
// as three flat values, the others pass through, and a smooth coordinate
// pair reproduces the perspective barycentrics.

#include <vector>

#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"
#include "shader_recompiler/info.h"

namespace Shader::Backend::SPIRV {

// info and runtime_info are the fragment stage's; the motion pair is read
// where the vertex stage wrote it (MotionOutputLocation) and handed on at
// the fragment stage's locations. The carried inputs are read where the
// vertex stage wrote their parameters: HopLocation of its HopParams.
std::vector<u32> EmitPerVertexAuxGS(const Profile& profile, const Info& info,
                                    const RuntimeInfo& runtime_info,
                                    u32 motion_input_location = MOTION_LOCATION,
                                    u32 hop_params = ~0U);

} // namespace Shader::Backend::SPIRV
