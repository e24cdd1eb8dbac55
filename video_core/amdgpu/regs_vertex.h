#pragma once
// Register views of primitive assembly and the geometry stages.

#include "common/types.h"

namespace AmdGpu {

enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    Patch = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

// VGT_PRIMITIVE_TYPE.
struct PrimitiveTypeReg {
    u32 type : 6;
    u32 : 26;

    PrimitiveType Get() const { return static_cast<PrimitiveType>(type); }
};

enum class GsOutputPrimitiveType : u32 {
    PointList = 0,
    LineStrip = 1,
    TriangleStrip = 2,
};

// VGT_GS_OUT_PRIM_TYPE: one output type per stream.
struct GsOutPrimitiveType {
    u32 outprim_type : 6;
    u32 outprim_type1 : 6;
    u32 outprim_type2 : 6;
    u32 outprim_type3 : 6;
    u32 : 3;
    u32 unique_type_per_stream : 1;
    u32 : 4;

    // Without the per-stream flag every stream has the type of stream 0;
    // with it, a stream above 3 is fatal.
    GsOutputPrimitiveType GetPrimitiveType(u32 stream) const;
};
static_assert(sizeof(GsOutPrimitiveType) == 4);

// VGT_SHADER_STAGES_EN.
struct ShaderStageEnable {
    u32 ls_stage_en : 2;
    u32 hs_stage_en : 1;
    u32 es_stage_en : 2;
    u32 gs_stage_en : 1;
    u32 vs_stage_en : 2;
    u32 dynamic_hs : 1;
    u32 : 23;

    // Stage in hardware order: 0 PS, 1 VS, 2 GS, 3 ES, 4 HS, 5 LS; any
    // other stage is fatal.
    bool IsStageEnabled(u32 stage) const;
};
static_assert(sizeof(ShaderStageEnable) == 4);

// VGT_LS_HS_CONFIG.
struct LsHsConfig {
    u32 num_patches : 8;
    u32 hs_input_control_points : 6;
    u32 hs_output_control_points : 6;
    u32 : 12;
};

// VGT_TF_PARAM.
struct TessellationConfig {
    u32 type : 2;
    u32 partitioning : 3;
    u32 topology : 3;
    u32 : 24;
};

// VGT_GS_MODE.
struct GsMode {
    u32 mode : 3;
    u32 : 29;
};

// VGT_GS_MAX_VERT_OUT.
struct GsMaxOutputVertices {
    u32 max_vert_out : 11;
    u32 : 21;
};

// VGT_GS_INSTANCE_CNT.
struct GsInstances {
    u32 enable : 2;
    u32 count : 6;
    u32 : 24;

    u32 NumInstances() const { return enable && count ? count : 1; }
};

// VGT_DMA_INDEX_TYPE.
struct IndexBufferType {
    u32 index_type : 2;
    u32 swap_mode : 2;
    u32 : 28;
};

} // namespace AmdGpu
