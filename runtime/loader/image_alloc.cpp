#include <cstdint>
#include <cstdio>

#include "host/system.h"
#include "host/vm.h"
#include "runtime/loader/boot.h"
#include "runtime/memory/lowmem.h"
#include "runtime/loader/runtime.h"

namespace {

constexpr uint64_t kFortyBitLimit = 1ull << 40;

// A read-write block from low memory first (the game keeps addresses in
// 40-bit fields), any host block otherwise. A block that lands above 1 TiB
// is named with what that costs: `loss`. (Under AddressSanitizer the low
// range lies in the shadow of its shadow gap, so every block lands there.)
void* MapReadWrite(std::size_t size, const char* what, const char* loss) {
    void* block = runtime_low_map(size, 3);
    if (block == nullptr) {
        block = Host::VmAllocate(size);
        if (block != nullptr && reinterpret_cast<uint64_t>(block) + size > kFortyBitLimit) {
            std::fprintf(stderr,
                         "Runtime: no room in the low memory range for %s (%zu bytes); it is at "
                         "%p, above 1 TiB: %s\n",
                         what, size, block, loss);
        }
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

uint8_t* allocate(std::size_t size, const char* what) {
    // The game reaches these only through its 64-bit import slots.
    return static_cast<uint8_t*>(
        MapReadWrite(size, what, "nothing is lost, the game holds its addresses in 64-bit slots"));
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
    auto* block = static_cast<uint8_t*>(
        MapReadWrite(mapped, "the game's image",
                     "an address in the image does not fit the game's 40-bit fields (GPU "
                     "addresses of shaders and buffers kept in the image among them)"));
    const uint64_t base = reinterpret_cast<uint64_t>(block);
    auto* start = reinterpret_cast<uint8_t*>(RoundUp(base, kHuge));
    Host::VmProtect(block, static_cast<std::size_t>(start - block), Host::VmNone);
    Host::VmProtect(start + size_rounded, mapped - (start - block) - size_rounded, Host::VmNone);
    Host::VmPreferHugePages(start, RoundUp(size_rounded, kHuge));
    Host::VmPopulate(start, size_rounded);
    return start;
}
