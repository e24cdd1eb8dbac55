#pragma once
// The task-idle patch: the game's idle-spin function of one known build is
// replaced by a host routine that yields or sleeps.
#include <cstddef>
#include <cstdint>

#include "common/guest_abi.h"

struct task_idle_record {
    uint64_t function_offset;
    uint64_t function_length;
    uint64_t hash;            // FNV-1a of the function's bytes
    uint64_t excluded_offset; // the datum naming a thread that never idles
};
extern const task_idle_record task_idle_eboot_0102;

struct task_idle_config {
    int mode; // 0 off, 1 yield only, 2 spin, yield, then sleep
    uint32_t spin_yields;
    uint64_t sleep_ns;
};

struct task_idle_hooks {
    void* (*self)();
    void (*yield)();
    void (*sleep)(uint64_t nanoseconds);
};

enum task_idle_action { TASK_IDLE_RETURN = 0, TASK_IDLE_YIELD = 1, TASK_IDLE_SLEEP = 2 };

task_idle_config task_idle_config_from_env();
uint64_t task_idle_fnv1a(const uint8_t* bytes, std::size_t length);
// What one call with the spin word's value does, and the word's new value.
task_idle_action task_idle_policy(uint64_t value, const task_idle_config& config, uint64_t* next);
// Installs the patch; nullptr on success, else the reason.
const char* task_idle_install(const task_idle_record& record, const task_idle_config& config,
                              const task_idle_hooks& hooks, uint8_t* image, uint64_t image_size,
                              uint8_t* stub, std::size_t stub_room);
// Reads the configuration, installs at the known build's site, prints the result.
void install_task_idle(uint8_t* stub, uint64_t image_size);
GUEST_ABI void task_idle_callback(uint64_t* counter);
void task_idle_sleep(uint64_t nanoseconds);
void task_idle_stats(uint64_t out[2]);
void runtime_task_idle_report();
