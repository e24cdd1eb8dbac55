#pragma once
// The boot file as read by start-up, and the loader steps that start-up,
// linking and the tests share.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guest_abi.h"
#include "runtime/loader/loader.h"

struct boot_binding {
    uint64_t import_index;
    uint64_t offset; // image offset
    uint64_t kind;   // 1 function, 2 data
};

struct boot_segment {
    uint64_t offset;
    uint64_t size;
    uint64_t flags; // bit 0 executable, bit 1 writable, bit 2 readable
};

struct boot_relocation {
    uint64_t offset; // image offset of the 8-byte slot
    uint64_t kind;   // 0 image-relative, 1 function import, 2 data import
    uint64_t target; // image offset (kind 0) or import index
    uint64_t addend;
};

struct boot_tls {
    uint64_t offset;
    uint64_t file_size;
    uint64_t memory_size;
    uint64_t alignment;
};

struct boot_file {
    int fd = -1;
    std::string path;        // as the user gave it, for the messages
    uint64_t position = 0;   // bytes read so far
    uint64_t whole_size = 0; // what a complete file holds, once the header is read
    int version = 0;         // 1 to 5
    uint64_t image_size = 0;
    uint64_t entry_offset = 0;
    uint64_t segment_count = 0;
    uint64_t relocation_count = 0;
    uint64_t import_count = 0;
    uint64_t capabilities = 0;
    uint64_t procparam_offset = 0;
    uint64_t binding_count = 0;
    boot_tls tls = {};
    uint64_t module_count = 0;
    loader_module modules[loader::kMaxModules] = {};
    std::vector<boot_binding> bindings;
    std::vector<boot_segment> segments;
    std::vector<char> names; // import_count fields of 128 bytes
    std::vector<boot_relocation> relocations;
    // Per import: the image offset and kind of its native binding (0: none).
    std::vector<uint64_t> bound_offset;
    std::vector<uint8_t> bound_kind;
    // The image block: image, rewrite stubs, 64 KiB diagnostics area.
    uint8_t* block = nullptr;
    uint64_t block_size = 0;
    uint64_t image_rounded = 0;
    uint64_t rewrite_stub_size = 0;
};

// Opens a regular file for reading without waiting on a named pipe: the
// descriptor, or -1 with why in `why` (the system's words, or the kind of
// file found instead). Every file named on the command line is opened so.
int open_regular_file(const char* path, std::string& why);

// Each step ends the process through fail() on bad input.
void boot_open(boot_file& file, const char* path);
// Magic, the fixed header and the version's fields, with their bounds.
void boot_read_header(boot_file& file);
// Bindings, segments, import names and relocations, validated.
void boot_read_tables(boot_file& file);
// Allocates the image block and reads the image into it with one read;
// closes the file and publishes the loader state.
void boot_map_image(boot_file& file, uint64_t rewrite_stub_size);

// Version 3 or later, capability bit 0 set and not strict.
bool boot_native_linking(const boot_file& file, bool strict_imports);

// Protection of the stub areas, the image and every segment, and the check
// that the entry is executable.
void boot_protect(const boot_file& file);
// Module TLS, main TLS, main thread, FPU state, process parameters and the
// linked modules' initialisers (native linking only).
void boot_start_modules(const boot_file& file);
// The main executable's initialiser at image offset 0x20.
void boot_run_main_initializer(const boot_file& file);

// Segment-encoded protection of a range; fail "VirtualProtect failed".
void protect(void* address, std::size_t size, uint64_t flags);
// Read-write block for the trap stubs and the guard pages; `what` names it
// in the line that says where it went when low memory had no room.
uint8_t* allocate(std::size_t size, const char* what);
// Read-write block for the image (with its stub and diagnostics areas):
// 2 MiB-aligned and backed by huge pages where the host allows.
uint8_t* allocate_image(std::size_t size);

// The segment (index) that holds [offset, offset + size), or -1; size 0
// asks for the byte at offset (so empty segments never match).
int boot_segment_containing(const boot_file& file, uint64_t offset, uint64_t size);

// Linking (resolution, stubs, guard pages, relocations).
void runtime_link(const boot_file& file, bool native_bindings);
// Lists unresolved imports and ends the process (0 none missing, else 1).
[[noreturn]] void runtime_check_imports(const boot_file& file, bool native_bindings);
// The trap-stub block, made execute-read by boot_protect.
void runtime_trap_stubs(void** address, std::size_t* size);

// Exit-handler table (kind 0 atexit, 1 __cxa_atexit): 0, or -1 when the
// table cannot grow.
int runtime_exit_handler_add(void* handler, void* argument, void* owner, uint32_t kind);

// The game's __tls_get_addr: argument the address of a {module id, offset}
// pair.
GUEST_ABI void* guest_tls_get_addr(const uint64_t* index);
