/*
 * Defines the two shared capture addresses, both starting at zero.
 */
#include "shader_recompiler/backend/spirv/motion_vectors.h"

namespace Shader::MotionVectors {

std::atomic<u64> positions_address{0};
std::atomic<u64> params_address{0};

} // namespace Shader::MotionVectors
