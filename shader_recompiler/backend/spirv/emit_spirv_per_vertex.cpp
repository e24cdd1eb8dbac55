/*
 * Decides which interface locations shader parameters occupy and whether per-vertex interpolation
 * must go through an auxiliary geometry shader. CanPerVertexInterp is the common gate: both the
 * geometry shader decision and the location map consult it, so they agree on when an input takes
 * three locations. The remaining functions work out which parameters are passed on and where.
 * Everything is computed from the arguments and no state is kept, so equal inputs give equal
 * layouts.
 */
#include <algorithm>
#include <bit>

#include "shader_recompiler/backend/spirv/emit_spirv_per_vertex.h"

namespace Shader::Backend::SPIRV {
namespace {

constexpr u32 CLIP_PLANES_FLAG = 1U << 18;
constexpr u32 PER_VERTEX_ALLOWED_FLAG = 1U << 21;
constexpr u32 PERSPECTIVE_CENTER = 1U << 1;
constexpr u32 MODE_PER_VERTEX = 3;

// The register field holds up to 63; the tables hold 32.
u32 InterpolantCount(const RuntimeInfo& runtime_info) {
    return std::min<u32>(runtime_info.hw.fs_info.num_inputs, 32);
}

bool IsSkipped(u16 control) {
    // Skipped means bit 5 set with bit 6 clear; with both set the input still counts.
    return (control & 0x20) != 0 && (control & 0x40) == 0;
}

bool IsPerVertex(const Info& info, u32 input) {
    return info.fs_interpolation[input].kind == MODE_PER_VERTEX;
}

} // namespace

u32 UnsupportedBarycentricMask(const RuntimeInfo& runtime_info) {
    const u32 addr = runtime_info.hw.fs_info.ps_input_addr;
    // Bit 0 stays, bits 2 to 6 move to 1 to 5, and bit 1, PERSPECTIVE_CENTER, is dropped: 0x06
    // gives 0x02.
    return (addr & 1) | ((addr >> 1) & 0x3E);
}

bool CanPerVertexInterp(const Profile& profile, const RuntimeInfo& runtime_info) {
    return (runtime_info.hw.fs_info.flags & PER_VERTEX_ALLOWED_FLAG) != 0 &&
           !profile.support_explicit_vertex_parameter &&
           !profile.support_fragment_shader_barycentric &&
           UnsupportedBarycentricMask(runtime_info) == 0 &&
           (runtime_info.hw.fs_info.flags & CLIP_PLANES_FLAG) == 0;
}

bool NeedsPerVertexAuxGS(const Profile& profile, const Info& info,
                         const RuntimeInfo& runtime_info) {
    if (!CanPerVertexInterp(profile, runtime_info)) {
        return false;
    }
    if ((runtime_info.hw.fs_info.ps_input_addr & PERSPECTIVE_CENTER) != 0) {
        return true;
    }
    const u32 count = InterpolantCount(runtime_info);
    for (u32 i = 0; i < count; ++i) {
        if (IsPerVertex(info, i)) {
            return true;
        }
    }
    return false;
}

PerVertexLocationMap ComputePerVertexLocations(const Profile& profile, const Info& info,
                                               const RuntimeInfo& runtime_info) {
    const bool ok = CanPerVertexInterp(profile, runtime_info);
    PerVertexLocationMap map;
    const u32 first = (runtime_info.hw.fs_info.flags & CLIP_PLANES_FLAG) != 0 ? 1 : 0;
    const u32 count = InterpolantCount(runtime_info);
    // Guards the unsigned subtraction when count is 0 and first is 1.
    const u32 n = count > first ? count - first : 0;
    u32 next = first;
    for (u32 i = 0; i < n; ++i) {
        if (IsSkipped(runtime_info.hw.fs_info.inputs[i])) {
            continue;
        }
        map.locations[i] = next;
        // With three inputs and the second per-vertex, the locations are 0, 1 and 4, and
        // next_location is 5.
        next += ok && IsPerVertex(info, i) ? 3 : 1;
    }
    map.next_location = next;
    return map;
}

u32 ParamLocationsUsed(const Info& vs_info) {
    // Scans downward for the highest written parameter, so gaps count: writing 0 and 3 gives 4.
    for (u32 i = 32; i > 0; --i) {
        if (vs_info.Writes(IR::Attribute::Param0 + int(i - 1))) {
            return i;
        }
    }
    return 0;
}

u32 FallbackParams(const RuntimeInfo& fs_runtime) {
    const u32 first = (fs_runtime.hw.fs_info.flags & CLIP_PLANES_FLAG) != 0 ? 1 : 0;
    const u32 count = InterpolantCount(fs_runtime);
    u32 params = 0;
    for (u32 i = 0; i + first < count; ++i) {
        const u16 control = fs_runtime.hw.fs_info.inputs[i];
        if (!IsSkipped(control)) {
            params |= 1U << (control & 0x1F);
        }
    }
    return params;
}

u32 HopParams(const RuntimeInfo& vs_runtime) {
    const VertexHwRuntimeInfo& vs = vs_runtime.hw.vs_info;
    // All ones makes HopLocation return param itself.
    return vs.params_packed != 0 ? vs.packed_params : ~0U;
}

u32 HopLocation(u32 hop_params, u32 param) {
    // Counts the kept parameters below param, which must be under 32: mask 0b1011 and param 3 give
    // 2.
    return u32(std::popcount(hop_params & ((1U << param) - 1)));
}

u32 MotionOutputLocation(const Info& vs_info, const RuntimeInfo& vs_runtime) {
    if (vs_runtime.hw.vs_info.params_packed != 0) {
        // The first location after the packed parameters.
        return u32(std::popcount(vs_runtime.hw.vs_info.packed_params));
    }
    return vs_runtime.hw.vs_info.motion_past_params != 0 ? ParamLocationsUsed(vs_info)
                                                         : MOTION_LOCATION;
}

} // namespace Shader::Backend::SPIRV
