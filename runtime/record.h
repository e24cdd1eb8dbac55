#pragma once
// Guest records (argument and result structures) read and written field by
// field at byte offsets: little-endian like the host, no alignment assumed.
#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename T>
T record_field(const void* record, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

template <typename T>
void record_put(void* record, std::size_t offset, T v) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v);
}
