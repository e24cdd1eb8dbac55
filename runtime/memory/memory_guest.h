/*
 * Fixes the two byte layouts shared with the guest and the set of entries it can call. Apart from
 * direct_size, which returns a size, and posix_mmap, which returns a pointer, the entries give 0
 * on success and an error otherwise. Results go out through pointers, and for the map and reserve
 * calls the address pointer carries the wish in and the chosen place out. A batch entry holds the
 * arguments of one operation, and batch_map2 runs a list of them in order.
 */
#pragma once
// The guest's kernel memory entries (console calling convention). Bound by
// runtime_memory_resolve; declared here for start-up code and tests.
#include <cstdint>

#include "common/guest_abi.h"

namespace guest_memory {

// One entry of a batch (32 bytes, the guest's layout).
struct batch_entry {
    uint64_t start; // written back by map operations
    // Offset in the direct pool, read by operation 0 alone.
    uint64_t offset;
    uint64_t length;
    uint8_t protection;
    // Read by operation 4 alone; operation 0 takes the type from the block it maps.
    uint8_t memory_type;
    // Keeps operation at byte 28: 24 + 1 + 1 + 2.
    uint16_t reserved;
    uint32_t operation; // 0 map direct, 1 unmap, 2 protect, 3 map flexible, 4 protect with type
};
static_assert(sizeof(batch_entry) == 32);

// The record of sceKernelVirtualQuery (72 bytes).
struct query_record {
    uint64_t start;
    uint64_t end;
    // Pool offset for a direct mapping, 0 for the other kinds.
    uint64_t offset;
    uint32_t protection;
    int32_t memory_type;
    // A reservation has no bit set; flexible gives 17 and direct 18.
    uint32_t flags; // bit 0 flexible, bit 1 direct, bit 4 committed
    char name[32];
    // Fills the record from 68 to 72 bytes and is sent as 0.
    uint32_t zero;
};
static_assert(sizeof(query_record) == 72);

GUEST_ABI uint64_t direct_size();
GUEST_ABI int32_t direct_allocate(int64_t search_start, int64_t search_end, uint64_t length,
                                  uint64_t alignment, int32_t memory_type, uint64_t* offset);
GUEST_ABI int32_t direct_map(uint64_t* address, uint64_t length, int32_t protection, int32_t flags,
                             int64_t offset, uint64_t alignment);
GUEST_ABI int32_t direct_map_named(uint64_t* address, uint64_t length, int32_t protection,
                                   int32_t flags, int64_t offset, uint64_t alignment,
                                   const char* name);
GUEST_ABI int32_t direct_release(int64_t offset, uint64_t length);
GUEST_ABI int32_t direct_unmap(uint64_t address, uint64_t length);
GUEST_ABI int32_t posix_munmap(uint64_t address, uint64_t length);
GUEST_ABI int32_t release_flexible(uint64_t address, uint64_t length);
GUEST_ABI int32_t map_flexible(uint64_t* address, uint64_t length, int32_t protection,
                               int32_t flags);
GUEST_ABI int32_t map_flexible_named(uint64_t* address, uint64_t length, int32_t protection,
                                     int32_t flags, const char* name);
GUEST_ABI void* posix_mmap(void* address, uint64_t length, int32_t protection, int32_t flags,
                           int32_t descriptor, int64_t offset);
GUEST_ABI int32_t posix_msync(void* address, uint64_t length, int32_t flags);
GUEST_ABI int32_t reserve_range(uint64_t* address, uint64_t length, int32_t flags,
                                uint64_t alignment);
GUEST_ABI int32_t kernel_mprotect(uint64_t address, uint64_t length, int32_t protection);
GUEST_ABI int32_t query_protection(uint64_t address, uint64_t* start, uint64_t* end,
                                   uint32_t* protection);
GUEST_ABI int32_t virtual_query(uint64_t address, int32_t flags, query_record* record,
                                uint64_t record_size);
GUEST_ABI int32_t direct_memory_type(int64_t offset, int32_t* memory_type, uint64_t* block_start,
                                     uint64_t* block_end);
GUEST_ABI int32_t batch_map(batch_entry* entries, int32_t count, int32_t* done);
GUEST_ABI int32_t batch_map2(batch_entry* entries, int32_t count, int32_t* done, int32_t flags);

} // namespace guest_memory
