#pragma once
// The writer of position exports: position 0 is the position output; the
// hardware's extra position vectors carry point size, layer, viewport and
// clip or cull distances as the pipeline's output map says.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

void ExportPosition(IREmitter& ir, const VertexHwRuntimeInfo& info, bool tess_emulated_primitive,
                    Attribute position, u32 component, const F32& value);
void ExportPosition(IREmitter& ir, const GeometryRuntimeInfo& info, bool tess_emulated_primitive,
                    Attribute position, u32 component, const F32& value);

} // namespace Shader::IR
