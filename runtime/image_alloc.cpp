#include "host/vm.h"
#include "runtime/boot.h"
#include "runtime/lowmem.h"
#include "runtime/runtime.h"

// Read-write blocks for the loader: from low memory first (the game keeps
// addresses in 40-bit fields), any host block otherwise.
uint8_t* allocate(std::size_t size) {
    void* block = runtime_low_map(size, 3);
    if (block == nullptr) {
        block = Host::VmAllocate(size);
    }
    if (block == nullptr) {
        fail("VirtualAlloc failed");
    }
    return static_cast<uint8_t*>(block);
}
