#pragma once
// Page protection of guest memory for write tracking. Apart from the memory
// manager: Boost ICL is heavy and only the page manager and its tests need it.
#include <boost/icl/interval_set.hpp>

#include "gpu/shim/memory_manager.h"

namespace Core {

class AddressSpace {
public:
    void Protect(u64 address, u64 size, MemoryPermission permission);
    boost::icl::interval_set<u64> GetUsableRegions() const;
};

} // namespace Core
