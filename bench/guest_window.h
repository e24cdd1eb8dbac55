// A fixed range of guest memory for benchmarks that feed the command
// processor: mapped read-write for the benchmark's life, released after.
#pragma once

#include <cstdio>

#include "common/types.h"
#include "gpu/shim/memory_manager.h"
#include "runtime/memory/memory_guest.h"

namespace Bench {

// Whether the command processor may touch [address, address + size).
inline bool InGuest(u64 address, u64 size) {
    return Core::MemoryManager::Instance()->IsValidGpuMapping(address, size);
}

class GuestWindow {
public:
    GuestWindow(u64 base_, u64 size_) : base{base_}, size{size_} {
        u64 address = base;
        if (guest_memory::direct_allocate(0, 1ll << 40, size, 0, 0, &offset) != 0) {
            std::fprintf(stderr, "guest memory could not be allocated\n");
            return;
        }
        allocated = true;
        if (guest_memory::direct_map(&address, size, 0x33, 0x10, static_cast<s64>(offset), 0) !=
            0) {
            std::fprintf(stderr, "guest memory could not be mapped\n");
            return;
        }
        mapped = true;
    }
    ~GuestWindow() {
        if (mapped) {
            guest_memory::direct_unmap(base, size);
        }
        if (allocated) {
            guest_memory::direct_release(static_cast<s64>(offset), size);
        }
    }
    GuestWindow(const GuestWindow&) = delete;
    GuestWindow& operator=(const GuestWindow&) = delete;

    bool Mapped() const { return mapped; }

private:
    u64 base;
    u64 size;
    u64 offset = 0;
    bool allocated = false;
    bool mapped = false;
};

} // namespace Bench
