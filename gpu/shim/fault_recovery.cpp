#include "gpu/shim/fault_recovery.h"

// The runtime's recovery points; weak so that the bridge also links without
// the runtime.
extern "C" int runtime_fault_recover_armed() __attribute__((weak));
extern "C" int runtime_fault_run_recoverable(void (*body)(void*), void* context)
    __attribute__((weak));

namespace Bridge {

bool FaultRecoveryArmed() {
    return runtime_fault_recover_armed != nullptr && runtime_fault_recover_armed() != 0;
}

bool RunRecoverable(void (*body)(void*), void* context) {
    if (runtime_fault_run_recoverable == nullptr) {
        body(context);
        return true;
    }
    return runtime_fault_run_recoverable(body, context) != 0;
}

} // namespace Bridge
