#pragma once
// Fragment stage for draws without a guest fragment shader whose clip
// distances are emulated: fragments with a negative distance are demoted.

#include <array>
#include <vector>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

// The vertex stage's output kinds: three vectors of four.
using VertexOutputMap = std::array<std::array<u8, 4>, 3>;

std::vector<u32> EmitDiscardFragmentShader(const VertexOutputMap& outputs);

} // namespace Shader::Backend::SPIRV
