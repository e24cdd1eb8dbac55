#pragma once
#include <cstddef>
#include <cstdint>

// SHA-256 (FIPS 180-4) of a byte range.
void sha256(const void* data, std::size_t size, uint8_t digest[32]);
