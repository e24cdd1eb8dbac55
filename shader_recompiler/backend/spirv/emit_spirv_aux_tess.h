#pragma once
// Tessellation stages generated for rectangle and quad lists, which Vulkan
// cannot draw: they are drawn as patch lists and each patch becomes the four
// corners of a quad. Every fragment input is carried through.

#include <vector>

#include "shader_recompiler/info.h"

namespace Shader::Backend::SPIRV {

enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const FragmentRuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
