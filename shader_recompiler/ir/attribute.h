/*
 * Fixes the numbers of attributes, patches, branch conditions and shader stages, and makes most of
 * these types printable. The NameOf overloads supply the text, and the macro at the end wraps them
 * in fmt formatters, so a value can be passed straight to fmt::format. The numbers matter beyond
 * identity: name tables are indexed by them and operator+ does arithmetic on them.
 */
#pragma once
// Attribute and patch numbers carried by IR immediates, branch conditions,
// registers and shader stages.

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// Members of a numbered group are consecutive, so adding an offset to the first reaches the
// others: Param0 + 5 is 37, Param5. A new value after 100 needs its name at the matching place in
// SYSTEM_ATTRIBUTES.
enum class Attribute : u64 {
    RenderTarget0 = 0,
    RenderTarget1 = 1,
    RenderTarget2 = 2,
    RenderTarget3 = 3,
    RenderTarget4 = 4,
    RenderTarget5 = 5,
    RenderTarget6 = 6,
    RenderTarget7 = 7,
    Depth = 8,
    Null = 9,
    Position0 = 12,
    Position1 = 13,
    Position2 = 14,
    Position3 = 15,
    Param0 = 32,
    Param1 = 33,
    Param2 = 34,
    Param3 = 35,
    Param4 = 36,
    Param5 = 37,
    Param6 = 38,
    Param7 = 39,
    Param8 = 40,
    Param9 = 41,
    Param10 = 42,
    Param11 = 43,
    Param12 = 44,
    Param13 = 45,
    Param14 = 46,
    Param15 = 47,
    Param16 = 48,
    Param17 = 49,
    Param18 = 50,
    Param19 = 51,
    Param20 = 52,
    Param21 = 53,
    Param22 = 54,
    Param23 = 55,
    Param24 = 56,
    Param25 = 57,
    Param26 = 58,
    Param27 = 59,
    Param28 = 60,
    Param29 = 61,
    Param30 = 62,
    Param31 = 63,
    ClipDistance = 64,
    CullDistance = 65,
    RenderTargetIndex = 66,
    ViewportIndex = 67,
    VertexId = 68,
    PrimitiveId = 69,
    InstanceId = 70,
    IsFrontFace = 71,
    SampleIndex = 72,
    GlobalInvocationId = 73,
    WorkgroupId = 74,
    WorkgroupIndex = 75,
    LocalInvocationId = 76,
    LocalInvocationIndex = 77,
    FragCoord = 78,
    BaryCoordNoPersp = 79,
    BaryCoordNoPerspCentroid = 80,
    BaryCoordNoPerspSample = 81,
    BaryCoordSmooth = 82,
    BaryCoordSmoothCentroid = 83,
    BaryCoordSmoothSample = 84,
    BaryCoordPullModel = 85,
    InvocationId = 86,
    PatchVertices = 87,
    TessellationEvaluationPointU = 88,
    TessellationEvaluationPointV = 89,
    PackedHullInvocationInfo = 90,
    OffChipLdsBase = 91,
    TessFactorsBufferBase = 92,
    PointSize = 93,
    StencilRef = 94,
    SampleMask = 95,
    PackedAncillary = 96,
    SubgroupLtMask = 97,
    BaseVertex = 98,
    BaseInstance = 99,
    IsHelperInvocation = 100,
};

// Adds with the range check of the parameter slots: the last is Param31.
Attribute operator+(Attribute attr, int num);

// The enum also holds numbers that have no enumerator, which is how generic components are
// carried.
enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    // From here on, generic patch component (value - 6).
};

// Values stay dense from 0 because they index CONDITION_NAMES; NameOf does not accept 8 or above.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

// Attributes and patches return an owning string because numbered names such as "Param5" are built
// on the call. Condition names are literals, so a view is enough.
std::string NameOf(Attribute attribute);
std::string NameOf(Patch patch);
std::string_view NameOf(Condition condition);

} // namespace Shader::IR

namespace Shader {

// The order must match HW_STAGE_NAMES. The two stage enums number their stages differently, so a
// value cannot be cast from one to the other: 1 is vs here but TessellationControl in SwStage.
enum class HwStage : u32 { fs = 0, vs = 1, gs = 2, es = 3, hs = 4, ls = 5, cs = 6 };
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

// "fs", "vs", ... ; "unknown" outside the list.
std::string_view NameOf(HwStage stage);

} // namespace Shader

// Inheriting from the string_view formatter brings its parse step, so width and alignment work as
// for text. NameOf is found through the namespace of the argument type. Where it returns a
// std::string, the temporary lives until the format call ends, so the view onto it stays valid.
#define TARVEX_IR_NAME_FORMATTER(T)                                                                \
    template <>                                                                                    \
    struct fmt::formatter<T> : fmt::formatter<std::string_view> {                                  \
        template <typename Ctx>                                                                    \
        auto format(T value, Ctx& ctx) const {                                                     \
            return fmt::formatter<std::string_view>::format(NameOf(value), ctx);                   \
        }                                                                                          \
    };

namespace Shader::IR {
using Shader::NameOf;
}
// These stand at global scope because a specialization of fmt::formatter cannot be declared inside
// Shader::IR.
TARVEX_IR_NAME_FORMATTER(Shader::IR::Attribute)
TARVEX_IR_NAME_FORMATTER(Shader::IR::Patch)
TARVEX_IR_NAME_FORMATTER(Shader::IR::Condition)
TARVEX_IR_NAME_FORMATTER(Shader::HwStage)
