#pragma once
// Process-wide loader state: written once during start-up on the main
// thread, read-only afterwards (faults, patches, rewrites, TLS).
#include <cstddef>
#include <cstdint>

struct loader_module {
    uint64_t base; // image offset
    uint64_t size;
    uint64_t init_offset;
    uint64_t tls_offset;
    uint64_t tls_memory_size;
    uint64_t tls_file_size;
    uint64_t tls_module_id; // 0: no TLS
};

struct loader_tls_module {
    const void* init_image; // null: slot unused
    uint64_t init_size;
    uint64_t memory_size;
};

namespace loader {
inline constexpr std::size_t kImportNameSize = 128;
inline constexpr std::size_t kMaxModules = 16;
// The largest image a boot file may hold; the writer keeps to it too.
inline constexpr uint64_t kMaxImageSize = 512ull << 20;

extern uint64_t import_count;
extern const char (*names)[kImportNameSize]; // import_count fields
extern uint64_t module_count;
extern loader_module modules[kMaxModules];
extern uint8_t* image;      // base of the mapped image
extern uint64_t image_size; // bytes of the image proper
extern std::size_t page_size;
extern const void* isa_table;  // loaded rewrite table, or null
extern uint8_t* g_diag_stubs;  // 64 KiB diagnostics stub area
extern uint64_t process_param; // address of the process parameter record
extern loader_tls_module tls_modules[8];
} // namespace loader
