#pragma once
// Running binding counters of one pipeline: every stage's emit context takes
// its numbers from here in turn, so the stages of a pipeline never collide.

#include "common/types.h"

namespace Shader::Backend {

struct Bindings {
    u32 unified = 0; // next descriptor binding in set 0
    u32 buffer = 0;  // next push-constant byte-offset slot
};
static_assert(sizeof(Bindings) == 8);

} // namespace Shader::Backend
