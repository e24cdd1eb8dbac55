#pragma once
// Decisions shared by the translator, the emit context and the pipeline
// about interpolating fragment inputs per vertex without device support,
// and the locations the fragment stage and the generated geometry stage
// agree on.

#include <array>

#include "shader_recompiler/info.h"

namespace Shader::Backend::SPIRV {

struct PerVertexLocationMap {
    std::array<u32, 32> locations{}; // fragment location of input i; 0 when none
    u32 next_location = 0;           // first location after them (barycentric pair)
};

// Barycentric enables other than perspective center, packed into bits 0-5.
u32 UnsupportedBarycentricMask(const RuntimeInfo& runtime_info);
bool CanPerVertexInterp(const Profile& profile, const RuntimeInfo& runtime_info);
bool NeedsPerVertexAuxGS(const Profile& profile, const Info& info, const RuntimeInfo& runtime_info);
PerVertexLocationMap ComputePerVertexLocations(const Profile& profile, const Info& info,
                                               const RuntimeInfo& runtime_info);

} // namespace Shader::Backend::SPIRV
