/*
 * Redirects one function in the loaded guest image to a host callback, so that a thread polling
 * through it gives up the processor instead of spinning. Installation reads the switches, checks
 * the function's bytes against a recorded hash, then writes a near jump to a stub and a far jump
 * from the stub to the callback. On each call the callback lets the policy judge the guest's
 * counter, then returns, yields or sleeps. The settings, hooks and excluded address it reads are
 * set during installation, which must therefore finish before guest threads can enter the
 * function.
 */
#include "runtime/loader/task_idle.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/compat.h"
#include "runtime/loader/loader.h"
#include "runtime/loader/resolver.h"
#include "runtime/switches.h"
#include "runtime/kernel/thread.h"

// Valid for a single build. The hash covers the function's bytes only, while the excluded offset
// is merely range-checked, so change these values together.
const task_idle_record task_idle_eboot_0102 = {0x8A7380, 0x36, 0x15685B7F227BC923ull, 0x1682DE8};

namespace {

// Recorded hashes depend on this start value; changing it makes every comparison with them fail.
constexpr uint64_t kFnvStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kIdleThreshold = 1801;
// 2 opcode bytes, 8 address bytes and 3 for the jump make 13.
constexpr std::size_t kJumpStub = 13;

task_idle_config active{};
task_idle_hooks hooks{};
uint8_t* excluded = nullptr;
bool installed = false;
std::atomic<uint64_t> yields{0};
std::atomic<uint64_t> sleeps{0};

// mov r11, imm64; jmp r11
void WriteJump(uint8_t* at, const void* target) {
    const uint64_t address = reinterpret_cast<uint64_t>(target);
    at[0] = 0x49;
    at[1] = 0xBB;
    std::memcpy(at + 2, &address, 8);
    at[10] = 0x41;
    at[11] = 0xFF;
    at[12] = 0xE3;
}

void Report() {
    if (!installed) {
        return;
    }
    std::printf(
        "Runtime: task idle mode %d (spin yields %u, sleep %llu us): yields=%llu, sleeps=%llu\n",
        active.mode, active.spin_yields, static_cast<unsigned long long>(active.sleep_ns / 1000),
        static_cast<unsigned long long>(yields.load()),
        static_cast<unsigned long long>(sleeps.load()));
}

} // namespace

task_idle_config task_idle_config_from_env() {
    task_idle_config config{2, 8, 200000};
    static constinit Switches::Text mode{"TARVEX_TASK_IDLE"};
    static constinit Switches::Text spins{"TARVEX_TASK_IDLE_SPINS"};
    static constinit Switches::Text sleep_us{"TARVEX_TASK_IDLE_SLEEP_US"};
    config.mode = static_cast<int>(Host::NumberSwitch(mode.Name(), mode.CString()));
    config.spin_yields = static_cast<uint32_t>(Host::NumberSwitch(spins.Name(), spins.CString()));
    config.sleep_ns =
        static_cast<uint64_t>(Host::NumberSwitch(sleep_us.Name(), sleep_us.CString())) * 1000;
    return config;
}

uint64_t task_idle_fnv1a(const uint8_t* bytes, std::size_t length) {
    uint64_t hash = kFnvStart;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// Writes next only when the action is a yield or a sleep. Mode 2 splits the counter: the low half
// is compared with the threshold, the high half counts earlier waits. With 8 spin yields, low half
// 1801 and high half 0 yields and stores 1 in the high half; with 8 there it sleeps and stores 9.
task_idle_action task_idle_policy(uint64_t value, const task_idle_config& config, uint64_t* next) {
    if (config.mode == 2) {
        if ((value & 0xFFFFFFFFu) < kIdleThreshold) {
            return TASK_IDLE_RETURN;
        }
        const uint64_t passes = value >> 32;
        // Stops at 0xFFFF, so a spin yield setting above that never reaches the sleep.
        const uint64_t counted = passes + 1 < 0xFFFF ? passes + 1 : 0xFFFF;
        *next = counted << 32;
        return passes < config.spin_yields ? TASK_IDLE_YIELD : TASK_IDLE_SLEEP;
    }
    if (config.mode == 1) {
        if (value < kIdleThreshold) {
            return TASK_IDLE_RETURN;
        }
        *next = 0;
        return TASK_IDLE_YIELD;
    }
    return TASK_IDLE_RETURN;
}

const char* task_idle_install(const task_idle_record& record, const task_idle_config& config,
                              const task_idle_hooks& with, uint8_t* image, uint64_t image_size,
                              uint8_t* stub, std::size_t stub_room) {
    if (config.mode != 1 && config.mode != 2) {
        return "disabled";
    }
    if (!with.self || !with.yield || !with.sleep) {
        return "missing hooks";
    }
    // The order matters: each subtraction runs only after a test that keeps it from wrapping. Five
    // bytes is the size of the near jump written below.
    if (record.function_offset >= image_size ||
        record.function_length > image_size - record.function_offset ||
        record.function_length < 5 || image_size < 8 || record.excluded_offset > image_size - 8) {
        return "site outside the image";
    }
    uint8_t* function = image + record.function_offset;
    if (task_idle_fnv1a(function, record.function_length) != record.hash) {
        return "function bytes differ (other build?)";
    }
    if (!stub || stub_room < kJumpStub) {
        return "no stub space";
    }
    // A rel32 jump counts from the end of its own five bytes: function at 0x1000 and stub at
    // 0x2000 give 0xFFB.
    const int64_t distance =
        reinterpret_cast<int64_t>(stub) - reinterpret_cast<int64_t>(function + 5);
    if (distance < INT32_MIN || distance > INT32_MAX) {
        return "stub out of rel32 range";
    }
    // Nothing is written until every check has passed, so a refusal leaves the image as it was.
    // The stub is filled before the function is pointed at it.
    active = config;
    hooks = with;
    excluded = image + record.excluded_offset;
    WriteJump(stub, reinterpret_cast<const void*>(&task_idle_callback));
    const int32_t rel = static_cast<int32_t>(distance);
    function[0] = 0xE9;
    std::memcpy(function + 1, &rel, 4);
    installed = true;
    return nullptr;
}

void install_task_idle(uint8_t* stub, uint64_t image_size) {
    const task_idle_config config = task_idle_config_from_env();
    if (config.mode == 0) {
        return;
    }
    const task_idle_hooks with{runtime_thread_self, runtime_thread_yield, task_idle_sleep};
    // A null stub is passed with zero room, which ends in the "no stub space" reason.
    const char* reason = task_idle_install(task_idle_eboot_0102, config, with, loader::image,
                                           image_size, stub, stub ? 64 : 0);
    if (reason) {
        std::printf("Task idle: mode %d not installed: %s\n", config.mode, reason);
        return;
    }
    std::printf("Task idle: mode %d installed at 0x%llx (spin yields %u, sleep %llu us)\n",
                config.mode, static_cast<unsigned long long>(task_idle_eboot_0102.function_offset),
                config.spin_yields, static_cast<unsigned long long>(config.sleep_ns / 1000));
}

// Reached by jumps rather than a call, so it returns straight to the guest function's caller, with
// the argument register untouched.
GUEST_ABI void task_idle_callback(uint64_t* counter) {
    uint64_t next = 0;
    const task_idle_action action = task_idle_policy(*counter, active, &next);
    if (action == TASK_IDLE_RETURN) {
        return;
    }
    if (excluded) {
        uint64_t owner;
        std::memcpy(&owner, excluded, 8);
        // The thread recorded in the image never waits here, and its counter stays as it is. Zero
        // means no thread is recorded, so nobody is exempt.
        if (owner != 0 && owner == reinterpret_cast<uint64_t>(hooks.self())) {
            return;
        }
    }
    if (action == TASK_IDLE_YIELD) {
        hooks.yield();
        yields.fetch_add(1, std::memory_order_relaxed);
    } else {
        hooks.sleep(active.sleep_ns);
        sleeps.fetch_add(1, std::memory_order_relaxed);
    }
    *counter = next;
}

void task_idle_sleep(uint64_t nanoseconds) {
    compat_sleep_ns(nanoseconds);
}

// The two totals are loaded separately and may not belong to the same instant while threads are
// running.
void task_idle_stats(uint64_t out[2]) {
    out[0] = yields.load();
    out[1] = sleeps.load();
}

void runtime_task_idle_report() {
    Report();
}
