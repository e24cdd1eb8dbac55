#pragma once
// The disabled-optimisations mask as the program reads it, for one scope;
// the default reader (all zero) comes back at its end.

#include <atomic>

#include "common/types.h"
#include "port/port_copy.h"

namespace TestSupport {

class DisabledOptimizations {
public:
    explicit DisabledOptimizations(u64 bits) {
        Set(bits);
        PortCopy::SetDisabledOptimizationsReader([] { return mask.load(); });
    }
    ~DisabledOptimizations() { PortCopy::SetDisabledOptimizationsReader(nullptr); }
    DisabledOptimizations(const DisabledOptimizations&) = delete;
    DisabledOptimizations& operator=(const DisabledOptimizations&) = delete;

    void Set(u64 bits) { mask = bits; }

private:
    static inline std::atomic<u64> mask{0};
};

} // namespace TestSupport
