/*
 * Gives the loader and runtime globals their storage and their values before start-up fills them
 * in: null pointers, zero counts and a 4096-byte page size, with one setter that stores the GPU
 * switch as 0 or 1.
 */
#include "runtime/loader/loader.h"
#include "runtime/loader/runtime.h"

namespace runtime_state {
uint64_t capabilities = 0;
uint64_t stack_canary = 0;
uint8_t gpu_enabled = 0;
uint8_t entered_game = 0;
} // namespace runtime_state

void runtime_set_gpu_enabled(bool enabled) {
    runtime_state::gpu_enabled = enabled ? 1 : 0;
}

namespace loader {
uint64_t import_count = 0;
const char (*names)[kImportNameSize] = nullptr;
uint64_t module_count = 0;
loader_module modules[kMaxModules] = {};
uint8_t* image = nullptr;
uint64_t image_size = 0;
std::size_t page_size = 4096;
const void* isa_table = nullptr;
uint8_t* g_diag_stubs = nullptr;
uint64_t process_param = 0;
loader_tls_module tls_modules[8] = {};
} // namespace loader
