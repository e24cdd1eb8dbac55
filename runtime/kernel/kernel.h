#pragma once
// Kernel clocks, sleeps and process services; thread keys, once and event
// flags are served through the same table.
#include <cstdint>
#include <ctime>

// The guest's argument vector, kept for the process-information calls.
void runtime_set_guest_args(int count, char** vector);

// Host-side clocks (the GPU side's kernel shims use them).
uint64_t runtime_process_time_us();      // microseconds since start
uint64_t runtime_process_time_counter(); // nanoseconds since start
uint64_t runtime_read_tsc();             // nanoseconds since start
uint64_t runtime_tsc_frequency();        // 1,000,000,000

// A guest clock id read into a timespec: 0 or a host error number.
int clock_read(int32_t id, timespec* out);

void* runtime_kernel_resolve(const char* import_name);
void* runtime_time_resolve(const char* import_name);

// Key, once and event-flag entries of the kernel table (keys.cpp, evflag.cpp).
struct runtime_export;
extern const runtime_export runtime_key_exports[];
extern const unsigned runtime_key_export_count;
extern const runtime_export runtime_evflag_exports[];
extern const unsigned runtime_evflag_export_count;

// Key creation with an explicit creator address, and reading a key as if
// called from caller; what the guest entries do with their return address.
int32_t runtime_key_create_by(uint32_t* key, uint64_t destructor, uint64_t creator);
void* runtime_key_get_by(uint32_t key, uint64_t caller);
