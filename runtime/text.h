#pragma once
// Small text helpers shared by the runtime's modules.
#include <cstddef>
#include <cstring>

// Copies at most size - 1 characters of src into dst and terminates it.
inline void runtime_copy_text(char* dst, std::size_t size, const char* src) {
    std::size_t n = std::strlen(src);
    if (n >= size) {
        n = size - 1;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}
