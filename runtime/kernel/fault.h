#pragma once
#include <cstdio>
// Fault handling: the process-wide handler for access faults, breakpoints and
// illegal instructions, recovery points and the fatal report.
#include <cstddef>
#include <cstdint>

#include "runtime/kernel/setjmp.h"

namespace Host {
struct FaultRecord;
class ModuleMap;
} // namespace Host

// Installs the fault handler first in line; called once by start-up.
void runtime_fault_install();

// The GPU side's part in fault handling, asked only while gpu_enabled is set.
// By default these are the bridge's tarvexgpu_handle_fault (given the
// fault's record) and tarvexgpu_dump_guest_writes; tests put stand-ins
// here (null: not asked).
// handle: nonzero when the fault was resolved (the access is retried).
// dump: prints the guest write log into the fatal report.
using runtime_gpu_fault_fn = int (*)(Host::FaultRecord* fault, uint64_t address);
using runtime_gpu_dump_fn = void (*)(const Host::FaultRecord* fault);
void runtime_fault_set_gpu(runtime_gpu_fault_fn handle, runtime_gpu_dump_fn dump);

// Nonzero while the calling thread has armed a recovery point; the GPU side's
// handlers leave such faults to it.
extern "C" int runtime_fault_recover_armed();

// Runs body(context) under a recovery point of the calling thread: 0 when an
// access fault inside it resumed the point, else 1. Under a point an outer
// caller armed, body runs under that one.
extern "C" int runtime_fault_run_recoverable(void (*body)(void*), void* context);

// The rewrite report when a rewrite table is loaded: standard output for the
// watchdog, standard error inside the fatal report.
void runtime_fault_rewrite_report(std::FILE* stream);

// Text for an address: "guest offset 0x…" (rewrite stubs add the site they
// emulate), "module+0x…", or the plain pointer. out holds 324 bytes.
inline constexpr std::size_t kDescribeSize = 324;
void describe_address(char* out, uint64_t address, const Host::ModuleMap& modules);

// Up to max frame addresses from a thread's registers: frame 0 is rip;
// module and game code are followed by their frame pointers (checked reads);
// unknown code at frame 0 returns through the word at rsp.
int runtime_unwind(uint64_t rip, uint64_t rsp, uint64_t rbp, const Host::ModuleMap& modules,
                   uint64_t* frames, int max);
// "  unwound stack:" and up to 32 frames on standard error.
void print_unwound_stack(uint64_t rip, uint64_t rsp, uint64_t rbp, const Host::ModuleMap& modules);

// The fatal report on standard error, then exit code 3.
[[noreturn]] void fatal_exception(Host::FaultRecord& fault);
