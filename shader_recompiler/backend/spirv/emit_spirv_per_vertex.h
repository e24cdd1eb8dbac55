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

// Where the fragment stage reads "motion_cur"; "motion_prev" follows.
constexpr u32 MOTION_LOCATION = 30;
// One past the highest parameter a vertex stage writes; 0 when none.
u32 ParamLocationsUsed(const Info& vs_info);
// Where the vertex stage writes "motion_cur" ("motion_prev" follows): 30,
// or just past its parameters when its runtime information says the pair
// must fit a small geometry-stage input.
u32 MotionOutputLocation(const Info& vs_info, const RuntimeInfo& vs_runtime);

} // namespace Shader::Backend::SPIRV
