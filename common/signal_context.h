#pragma once
// Queries on the context of an access fault. The context is the ucontext_t
// that the host's fault signal handler received.
#include "common/types.h"

namespace Common {

// Address of the faulting instruction.
u64 GetRip(void* context);

// True when the faulting access was a write (page-fault error code bit 1).
bool IsWriteError(void* context);

} // namespace Common
