/*
 * Counts the processors the caller may run on, falling back to the hardware count, then to 1 when
 * that is unknown.
 */
#include "host/cpu_count.h"

#include <sched.h>
#include <thread>

namespace Host {

unsigned AffinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

} // namespace Host
