#pragma once
// Console symbol hashes (NIDs). Shared by the runtime's build-time table
// generator, the boot-file writer and the tests.
#include <cstddef>
#include <cstdint>

// SHA-1 of a byte string.
void runtime_sha1(const void* data, std::size_t size, uint8_t digest[20]);

// The 11-character NID of a function name, NUL-terminated.
void runtime_nid(const char* name, char out[12]);
