#pragma once
// Clip planes the host pipeline does not apply for us: fragment-side clip
// distance tests, and user clip planes turned into clip distances.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

// A fragment stage compiled with clip-distance emulation reads one more
// input vector (clip distances 0..3) and discards when any is negative.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

} // namespace Shader

namespace Shader::Optimization {

// A hardware vertex stage writes clip distance j = position . plane j for
// every enabled user clip plane, read from a binding added here.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
