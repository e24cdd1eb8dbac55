#pragma once
// Our layer over the operating system. The rest of the program calls Host::
// for these services, never the Linux primitives directly.
#include <cstddef>

namespace Host {

// The host page size (read once).
std::size_t PageSize();

} // namespace Host
