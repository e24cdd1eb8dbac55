/*
 * Decodes packed geometry registers into the output primitive type of a stream and the on or off
 * state of a shader stage.
 */
#include "video_core/amdgpu/regs_vertex.h"

#include "common/assert.h"

namespace AmdGpu {

GsOutputPrimitiveType GsOutPrimitiveType::GetPrimitiveType(u32 stream) const {
    if (!unique_type_per_stream) {
        return static_cast<GsOutputPrimitiveType>(outprim_type);
    }
    switch (stream) {
    case 0:
        return static_cast<GsOutputPrimitiveType>(outprim_type);
    case 1:
        return static_cast<GsOutputPrimitiveType>(outprim_type1);
    case 2:
        return static_cast<GsOutputPrimitiveType>(outprim_type2);
    case 3:
        return static_cast<GsOutputPrimitiveType>(outprim_type3);
    default:
        UNREACHABLE();
    }
}

bool ShaderStageEnable::IsStageEnabled(u32 stage) const {
    switch (stage) {
    // Neither stage is tested: both count as enabled whatever the register holds, vs_stage_en
    // included.
    case 0: // PS
    case 1: // VS
        return true;
    case 2: // GS
        return gs_stage_en != 0;
    case 3: // ES
        // A two-bit field, so any non-zero value counts, not just 1.
        return es_stage_en != 0;
    case 4: // HS
        return hs_stage_en != 0;
    case 5: // LS
        return ls_stage_en != 0;
    default:
        UNREACHABLE();
    }
}

} // namespace AmdGpu
