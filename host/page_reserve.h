#pragma once
// Reserved address ranges that are made accessible piece by piece, for
// containers whose objects must never move.
#include <cstddef>

namespace Host {

// size bytes of inaccessible address space; null on failure.
void* ReservePages(std::size_t size);
// Makes [address, address + size) of a reservation readable and writable;
// fresh pages read as zero. Returns false on failure.
bool CommitPages(void* address, std::size_t size);
// Returns a whole reservation. Returns false on failure.
bool ReleasePages(void* address, std::size_t size);

} // namespace Host
