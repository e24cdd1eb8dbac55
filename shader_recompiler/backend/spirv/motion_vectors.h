#pragma once
// Device addresses of the object-motion capture buffers, set by the capture
// on the render side; 0 while capture is off. Shaders only read them.

#include <atomic>

#include "common/types.h"

namespace Shader::MotionVectors {

extern std::atomic<u64> positions_address;
extern std::atomic<u64> params_address;

} // namespace Shader::MotionVectors
