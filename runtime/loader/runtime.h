#pragma once
// Process-wide services of the runtime used at start and end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/guest_abi.h"

// Process-wide state, set during start-up on the main thread.
namespace runtime_state {
extern uint64_t capabilities; // bit 0: host implementations may be linked
extern uint64_t stack_canary; // read by the game's stack protector
extern uint8_t gpu_enabled;   // 1 once the GPU side is being started
extern uint8_t entered_game;  // 1 right before the game's entry is called

// Report counters of the C library glue.
extern uint64_t calls_init;
extern uint64_t calls_atexit;
extern uint64_t calls_cxa;
extern std::atomic<uint64_t> guards_acquired;
extern std::atomic<uint64_t> guards_released;
extern std::atomic<uint64_t> memory_calls;
} // namespace runtime_state

// Marks the GPU side as started or not; the fault handler asks it.
void runtime_set_gpu_enabled(bool enabled);

// "ERROR: <message>" on stderr, exit 1.
[[noreturn]] void fail(const char* message);

// Stores the capability word; with bit 0 set also draws the stack canary.
void runtime_start(uint64_t capability_word);
// The end-of-run report on standard output.
void runtime_report();
void runtime_set_report_hook(void (*hook)());
// Runs the registered exit handlers of one owner (0: all), newest first.
void runtime_finalize(uint64_t owner);
// The exit callback handed to the game's entry.
GUEST_ABI void guest_exit();
// Starts TARVEX_RESTART_COMMAND and ends the process.
[[noreturn]] void runtime_restart();
// A key of a param.sfo file: 1 when found (integer or text stored when
// possible), else 0.
int sfo_value(const char* path, const char* key, char* text, std::size_t capacity,
              uint32_t* integer);

// Loader services used by other modules.
void runtime_set_procparam(uint64_t address);
void runtime_set_module_tls(uint64_t id, const void* init_image, uint64_t init_size,
                            uint64_t memory_size);
void runtime_set_libc_tls(const void* init_image, uint64_t init_size, uint64_t memory_size);
// The pointer the game registered through the heap-API import, or null.
void* runtime_application_heap_api();

// Import resolution.
void* runtime_resolve(const char* import_name, bool is_data);
// Function name of an import from the import-name table, or null.
const char* runtime_symbol(const char* import_name);
// Function name for messages; for an import the name table does not know,
// its hash and library as the boot file holds them and where names come from.
std::string runtime_import_name(const char* import_name);
