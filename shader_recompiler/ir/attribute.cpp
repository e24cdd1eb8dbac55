/*
 * Maps the numeric IR enums to text for the fmt formatters and offsets attribute numbers. Each
 * name lookup checks the raw number before indexing a table. Numbers without a name are handled
 * per type: attributes give a placeholder, patches count as generic components, stages give
 * "unknown", and conditions stop at UNREACHABLE. The tables are indexed by position, so their
 * order must follow the enums in the header.
 */
#include "shader_recompiler/ir/attribute.h"

#include <array>
#include <string_view>

#include "common/assert.h"

namespace Shader::IR {

namespace {

struct NamedAttribute {
    Attribute value;
    std::string_view name;
};

constexpr std::array<std::string_view, 8> RENDER_TARGETS{
    "RenderTarget0", "RenderTarget1", "RenderTarget2", "RenderTarget3",
    "RenderTarget4", "RenderTarget5", "RenderTarget6", "RenderTarget7",
};

// Named values from 64 on, in number order.
constexpr std::array<std::string_view, 37> SYSTEM_ATTRIBUTES{
    "ClipDistance",
    "CullDistance",
    "RenderTargetIndex",
    "ViewportIndex",
    "VertexId",
    "PrimitiveId",
    "InstanceId",
    "IsFrontFace",
    "SampleIndex",
    "GlobalInvocationId",
    "WorkgroupId",
    "WorkgroupIndex",
    "LocalInvocationId",
    "LocalInvocationIndex",
    "FragCoord",
    "BaryCoordNoPersp",
    "BaryCoordNoPerspCentroid",
    "BaryCoordNoPerspSample",
    "BaryCoordSmooth",
    "BaryCoordSmoothCentroid",
    "BaryCoordSmoothSample",
    "BaryCoordPullModel",
    "InvocationId",
    "PatchVertices",
    "TessellationEvaluationPointU",
    "TessellationEvaluationPointV",
    "PackedHullInvocationInfo",
    "OffChipLdsBase",
    "TessFactorsBufferBase",
    "PointSize",
    "StencilRef",
    "SampleMask",
    "PackedAncillary",
    "SubgroupLtMask",
    "BaseVertex",
    "BaseInstance",
    "IsHelperInvocation",
};

constexpr std::array<std::string_view, 6> PATCH_NAMES{
    "TessellationLodLeft",   "TessellationLodTop",       "TessellationLodRight",
    "TessellationLodBottom", "TessellationLodInteriorU", "TessellationLodInteriorV",
};

constexpr std::array<std::string_view, 8> CONDITION_NAMES{
    "False", "True", "Scc0", "Scc1", "Vccz", "Vccnz", "Execz", "Execnz",
};

constexpr std::array<std::string_view, 7> HW_STAGE_NAMES{"fs", "vs", "gs", "es", "hs", "ls", "cs"};

} // namespace

std::string NameOf(Attribute attribute) {
    const u64 v = u64(attribute);
    if (v < 8) {
        return std::string(RENDER_TARGETS[v]);
    }
    if (v == 8) {
        return "Depth";
    }
    if (v == 9) {
        return "Null";
    }
    // 10 and 11 match no branch and end in the reserved text; 13 gives "Position1".
    if (v >= 12 && v <= 15) {
        return fmt::format("Position{}", v - 12);
    }
    if (v >= 32 && v <= 63) {
        return fmt::format("Param{}", v - 32);
    }
    // The 37 entries cover 64 to 100: 78 reads entry 14, "FragCoord", and 101 is the first number
    // past the table.
    if (v >= 64 && v < 64 + SYSTEM_ATTRIBUTES.size()) {
        return std::string(SYSTEM_ATTRIBUTES[v - 64]);
    }
    return fmt::format("<reserved attribute {}>", v);
}

std::string NameOf(Patch patch) {
    const u64 v = u64(patch);
    if (v < PATCH_NAMES.size()) {
        return std::string(PATCH_NAMES[v]);
    }
    // Numbering restarts after the six named values, so 6 gives "Component0" and 10 gives
    // "Component4".
    return fmt::format("Component{}", v - PATCH_NAMES.size());
}

std::string_view NameOf(Condition condition) {
    const u32 v = u32(condition);
    if (v >= CONDITION_NAMES.size()) {
        UNREACHABLE();
    }
    return CONDITION_NAMES[v];
}

Attribute operator+(Attribute attr, int num) {
    // The sum is signed so that a negative num can fall below zero and be caught instead of
    // wrapping to a huge number. Param30 + 1 gives Param31, while Param30 + 2 is 64 and stops.
    const s64 result = s64(attr) + num;
    if (result > s64(Attribute::Param31)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return Attribute(result);
}

} // namespace Shader::IR

namespace Shader {

std::string_view NameOf(HwStage stage) {
    const u32 v = u32(stage);
    return v < IR::HW_STAGE_NAMES.size() ? IR::HW_STAGE_NAMES[v] : "unknown";
}

} // namespace Shader
