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
// The parameter indices the fallback stage carries (those of the fragment
// stage's inputs that are not skipped), one bit each.
u32 FallbackParams(const RuntimeInfo& fs_runtime);
// The parameters the vertex stage hands on: packed_params when its runtime
// information packs them, else all of them.
u32 HopParams(const RuntimeInfo& vs_runtime);
// Where a parameter travels between the vertex stage and the fallback
// stage: the number of handed-on parameters below it, which is its own
// index when all of them are handed on.
u32 HopLocation(u32 hop_params, u32 param);
// Where the vertex stage writes "motion_cur" ("motion_prev" follows): 30,
// or just past its parameters when its runtime information says the pair
// must fit a small geometry-stage input.
u32 MotionOutputLocation(const Info& vs_info, const RuntimeInfo& vs_runtime);

} // namespace Shader::Backend::SPIRV
