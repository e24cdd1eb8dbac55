#pragma once
// Diagnostic threads: RAM guard, watchdog, stack sampler.
#include <cstddef>
#include <cstdint>

void runtime_ramguard_start();
// seconds > 0; prints the STOP line and thread stacks when it fires.
void runtime_watchdog_start(unsigned seconds);
// Started when TARVEX_SAMPLE is set and not empty.
void runtime_sampler_start();

// Pieces of the threads, callable on their own.

// One memory reading of the RAM guard: true at the fourth consecutive reading
// with less available memory than the guard (any other reading resets).
struct runtime_ramguard_state {
    int low = 0;
};
bool runtime_ramguard_reading(runtime_ramguard_state& state, uint64_t available_mib,
                              uint64_t guard_mib);

// Whether the sampler's filter takes a thread with this description ("" for
// a thread without one): "*" takes every thread, otherwise any non-empty
// "|"-separated part contained in the description.
bool runtime_sampler_matches(const char* filter, const char* description);

// The sampler's table of distinct stacks with their counts.
struct runtime_sample_slot {
    uint64_t frames[8];
    uint32_t thread;
    uint32_t count; // 0: free
};
struct runtime_sample_table {
    static constexpr std::size_t kSlots = 65536;
    runtime_sample_slot* slots; // kSlots, allocated once
    unsigned long long samples = 0;
    unsigned long long dropped = 0;
};
runtime_sample_table* runtime_sample_table_create();
void runtime_sample_table_destroy(runtime_sample_table* table);
// Counts one stack (unused frames zero) of thread index `thread`.
void runtime_sample_add(runtime_sample_table& table, const uint64_t frames[8], uint32_t thread);
// Writes "count;thread=name;frame;frame…" lines; false when the file cannot
// be created. names[i] is the name of thread index i.
bool runtime_sample_write(const runtime_sample_table& table, const char* path,
                          const char (*names)[64]);

// The whole sampler run on the calling thread: wait, choose threads, sample,
// write the file and print the summary line.
void runtime_sampler_run(const char* filter, unsigned start_seconds, unsigned seconds,
                         const char* path);
