#pragma once
// Low memory: host objects that the game holds in 40-bit fields (its image,
// handle records) are placed below the guest range.
#include <cstdint>

// A committed mapping below 60 GiB (flags: 1 read, 2 write, 4 execute), or
// null when there is no room (the caller falls back to any host memory).
void* runtime_low_map(uint64_t size, int32_t flags);

// length zeroed bytes below 64 GiB when possible (host heap otherwise), or
// null. Every guest-visible handle record comes from here.
void* runtime_low_alloc(uint64_t length);

// Returns a block of runtime_low_alloc; null is ignored. Anything else (a
// block freed twice, a foreign pointer) ends the program with exit code 21.
void runtime_low_free(void* pointer);
