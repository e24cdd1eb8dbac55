/*
 * Forwards fault-context queries to the host layer, which knows the context's layout.
 */
#include "common/signal_context.h"

#include "host/fault.h"

namespace Common {

u64 GetRip(void* context) {
    return Host::ContextRip(context);
}

bool IsWriteError(void* context) {
    return Host::ContextIsWrite(context);
}

} // namespace Common
