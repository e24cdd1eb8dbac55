/*
 * Asks the system for the page size on the first call and serves the stored answer afterwards.
 */
#include "host/system.h"

#include <unistd.h>

namespace Host {

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace Host
