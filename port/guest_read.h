#pragma once
// Reading guest memory from the GPU side without faulting: descriptor tables
// and fetch code may be stale or unmapped by the time a pipeline compiles.

#include <cstddef>

#include "common/types.h"

namespace PortGuest {

// Copies len bytes at address into dst. Addresses up to 0xFFFF and ranges
// that are not readable leave dst zeroed and return false.
bool Read(void* dst, u64 address, std::size_t len);

} // namespace PortGuest
