/*
 * Turns a write to one component of a position vector into a write of the attribute it carries.
 * Both ExportPosition overloads hand their stage's output map to one shared Export. Export passes
 * position 0 straight through and looks up any other vector in the map by row and component; the
 * kind found there picks the attribute.
 */
#include "shader_recompiler/ir/passes/position_export.h"

#include <array>

#include "common/assert.h"
#include "common/log.h"

namespace Shader::IR {
namespace {

using Outputs = std::array<std::array<u8, 4>, 3>;

constexpr std::string_view OutputName(Output kind) {
    switch (kind) {
    case Output::PointSize:
        return "PointSize";
    case Output::RenderTargetIndex:
        return "RenderTargetIndex";
    case Output::ViewportIndex:
        return "ViewportIndex";
    default:
        return "Output";
    }
}

void Export(IREmitter& ir, const Outputs& outputs, bool tess_emulated_primitive, Attribute position,
            u32 component, const F32& value) {
    if (position == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, component);
        return;
    }
    const u32 row = static_cast<u32>(position) - static_cast<u32>(Attribute::Position1);
    // The subtraction is unsigned, so an attribute numbered below Position1 wraps to a huge row
    // and fails here too. This has to come before the map is indexed.
    ASSERT(row < outputs.size() && component < 4);
    const auto kind = static_cast<Output>(outputs[row][component]);
    const u32 k = static_cast<u32>(kind);
    const bool layered = kind == Output::PointSize || kind == Output::RenderTargetIndex ||
                         kind == Output::ViewportIndex;
    // Tested before the switch so that these three kinds are dropped with a warning; clip and cull
    // distances still go through.
    if (tess_emulated_primitive && layered) {
        LOG_WARNING("Render",
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    OutputName(kind));
        return;
    }
    switch (kind) {
    case Output::None:
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping",
                    "xyzw"[component], NameOf(position));
        return;
    case Output::PointSize:
        return ir.SetAttribute(Attribute::PointSize, value, 0);
    case Output::RenderTargetIndex:
        return ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
    case Output::ViewportIndex:
        return ir.SetAttribute(Attribute::ViewportIndex, value, 0);
    default:
        break;
    }
    // The index is zero-based only while CullDist0 is 7 and ClipDist0 is 15: k = 9 writes cull
    // distance 2, k = 17 clip distance 2.
    if (k >= static_cast<u32>(Output::CullDist0) && k < static_cast<u32>(Output::ClipDist0)) {
        return ir.SetAttribute(Attribute::CullDistance, value, k - 7);
    }
    if (k >= static_cast<u32>(Output::ClipDist0) && k <= static_cast<u32>(Output::ClipDist7)) {
        return ir.SetAttribute(Attribute::ClipDistance, value, k - 15);
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", k, NameOf(position));
}

} // namespace

void ExportPosition(IREmitter& ir, const VertexHwRuntimeInfo& info, bool tess_emulated_primitive,
                    Attribute position, u32 component, const F32& value) {
    Export(ir, info.outputs, tess_emulated_primitive, position, component, value);
}

// The flag is ignored and false passed on, so a geometry shader's layer, viewport and point size
// are always written.
void ExportPosition(IREmitter& ir, const GeometryRuntimeInfo& info, bool, Attribute position,
                    u32 component, const F32& value) {
    Export(ir, info.outputs, false, position, component, value);
}

} // namespace Shader::IR
