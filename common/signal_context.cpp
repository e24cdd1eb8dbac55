#include "common/signal_context.h"

#include <ucontext.h>

namespace Common {

u64 GetRip(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    return static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
}

} // namespace Common
