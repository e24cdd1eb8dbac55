#pragma once
// A geometry stage's copy shader reads the stage's output vertices back from
// the ring and exports them. We never run it: its loads tell, for every ring
// offset, which export target and component the dword ends up in.

#include <map>
#include <span>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

struct CopyShaderData {
    // Ring byte offset -> (export target, component).
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    // Parameter slots in use; 0 when only positions are exported.
    u32 num_attrs = 0;
    // Distance between the two lowest ring offsets, in 64-byte units.
    u32 output_vertices = 0;
    // Dwords the copy shader reads per vertex.
    u32 num_dwords = 0;
};

// Decodes the copy shader from its first word to the end of code.
CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
