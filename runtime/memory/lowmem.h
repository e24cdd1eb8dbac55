#pragma once
// Low memory: host objects that the game holds in 40-bit fields (its image,
// handle records) are placed below the guest range.
#include <atomic>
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

// True when [pointer, pointer + length) lies in memory this allocator handed
// out, so reading it cannot fault: guest handles are checked with it before
// their objects are read. Slabs and own mappings stay ours after a free;
// host heap blocks count only while in use.
bool runtime_low_owns(const void* pointer, uint64_t length);

// The check for the lock paths: true when address lies in the handle range
// (60 to 64 GiB) in a 16 KiB page that holds a slab or a block's own
// mapping. Such pages stay mapped for good.
namespace lowmem_pages {
inline constexpr uint64_t kBase = 0xF'0000'0000ull;
inline constexpr uint64_t kEnd = 0x10'0000'0000ull;
inline constexpr uint64_t kPageShift = 14;
extern std::atomic<uint64_t> mapped[(kEnd - kBase) >> kPageShift >> 6];
} // namespace lowmem_pages
inline bool runtime_low_handle_page(uint64_t address) {
    using namespace lowmem_pages;
    if (address - kBase >= kEnd - kBase) {
        return false;
    }
    const uint64_t page = (address - kBase) >> kPageShift;
    return (mapped[page >> 6].load(std::memory_order_acquire) >> (page & 63)) & 1;
}
