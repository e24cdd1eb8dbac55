// Heap allocations made by the whole program so far, counted by the global
// operator new that allocation_counter.cpp puts in place of the library's.
#pragma once

#include <cstdint>

namespace BenchSupport {

std::uint64_t HeapAllocations();

} // namespace BenchSupport
