#pragma once
// What the host's memory map says about an address of this process.
#include <cstdint>
#include <string>

namespace TestSupport {

// The first three permission letters ("rw-" style) of the host mapping that
// holds address, from /proc/self/maps; "none" when no mapping holds it.
std::string HostPerms(uint64_t address);

} // namespace TestSupport
