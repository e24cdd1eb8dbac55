#include <cstdint>

#include "host/system.h"
#include "host/vm.h"
#include "runtime/loader/boot.h"
#include "runtime/memory/lowmem.h"
#include "runtime/loader/runtime.h"

namespace {

// A read-write block from low memory first (the game keeps addresses in
// 40-bit fields), any host block otherwise.
void* MapReadWrite(std::size_t size) {
    void* block = runtime_low_map(size, 3);
    if (block == nullptr) {
        block = Host::VmAllocate(size);
    }
    if (block == nullptr) {
        fail("VirtualAlloc failed");
    }
    return block;
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) & ~(unit - 1);
}

} // namespace

uint8_t* allocate(std::size_t size) {
    return static_cast<uint8_t*>(MapReadWrite(size));
}

uint8_t* allocate_image(std::size_t size) {
    // The image is read with one large read; on small pages nearly all of
    // that time goes to first-touch faults. A 2 MiB-aligned start lets the
    // host back it with huge pages; the slack around it stays inaccessible.
    constexpr uint64_t kHuge = Host::kHugePageSize;
    const uint64_t page = Host::PageSize();
    const uint64_t size_rounded = RoundUp(size, page);
    uint64_t mapped = 0;
    if (size == 0 || __builtin_add_overflow(RoundUp(size_rounded, kHuge), kHuge, &mapped)) {
        fail("VirtualAlloc failed");
    }
    auto* block = static_cast<uint8_t*>(MapReadWrite(mapped));
    const uint64_t base = reinterpret_cast<uint64_t>(block);
    auto* start = reinterpret_cast<uint8_t*>(RoundUp(base, kHuge));
    Host::VmProtect(block, static_cast<std::size_t>(start - block), Host::VmNone);
    Host::VmProtect(start + size_rounded, mapped - (start - block) - size_rounded, Host::VmNone);
    Host::VmPreferHugePages(start, RoundUp(size_rounded, kHuge));
    Host::VmPopulate(start, size_rounded);
    return start;
}
