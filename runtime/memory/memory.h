#pragma once
// Guest memory module: the reserved guest address range and the memory pool
// behind it, direct and flexible memory (guest entries in memory_guest.h),
// and the interface toward the GPU side: notification hooks, copies through
// the pool's backing view, range queries and GPU write watches.
#include <atomic>
#include <cstdint>

// Reserves the guest address range and creates the pool; called once by
// start-up before anything is mapped. Later calls return at once.
void runtime_memory_reserve();

// Import name ("NID#library") -> guest entry of the memory module, or null.
void* runtime_memory_resolve(const char* import_name);

// Prints the memory statistics (end-of-run report, watchdog).
void runtime_memory_report();

// Notification hooks of the GPU side. Map and unmap get (guest address,
// size); invalidate returns a bool that is ignored. A null hook means that
// notifications of that kind are not wanted.
using gpu_range_hook = void (*)(uint64_t address, uint64_t size);
using gpu_invalidate_hook = bool (*)(uint64_t address, uint64_t size);

// Installs the hooks and, before returning, delivers one map notice for
// every existing mapping in address order.
void runtime_memory_set_gpu_hooks(gpu_range_hook map, gpu_range_hook unmap,
                                  gpu_invalidate_hook invalidate);

// Copies into guest memory through the backing view. False when the range
// runs into a gap or a reserved range (the bytes before it are written).
bool runtime_memory_write_backing(uint64_t address, const void* source, uint64_t length);

// Copies out of guest memory; gaps and reserved ranges read as zeros.
void runtime_memory_read_backing(uint64_t address, void* destination, uint64_t length);

// How many of size bytes at address lie in adjacent, non-reserved mappings.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t size);

// The mapping or gap around address. False when nothing lies at or above it.
bool runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int32_t* mapped);

// True when [address, address + size) is covered by non-reserved mappings.
bool runtime_memory_is_mapped(uint64_t address, uint64_t size);

// Limits the host access of the mappings in the range for the GPU side's
// write (and read) tracking; the mappings' own protection is the ceiling.
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, int32_t read, int32_t write);

// Bits switch individual fast paths off (bit 0: the memory module's
// per-thread region cache). Reloaded from TARVEX_TOGGLE_FILE when set.
extern std::atomic<uint64_t> runtime_disabled_optimizations;
