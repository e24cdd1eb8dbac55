#pragma once
// Four particle vertex shaders of the game read two tables of 16 T#s from
// their flat user data, of which only the first n (a count in the same
// table) are live; the rest hold stale descriptors. Clearing them keeps the
// stage's specialization independent of what the game left there.

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace WyParticleSrt {

struct Result {
    bool applied = false;
    u32 live = 0;
    u32 cleared_slots = 0;
    u32 cleared_words = 0; // nonzero dwords among the cleared ones
};

// TARVEX_PARTICLE_SRT_FIX, else WY_PARTICLE_SRT_FIX; on unless the value
// begins with '0'. Read once.
bool Enabled();
// Call right after Info::RefreshFlatBuf. A shader that does not match
// exactly is left untouched.
Result Normalize(Shader::Info& info);

} // namespace WyParticleSrt
