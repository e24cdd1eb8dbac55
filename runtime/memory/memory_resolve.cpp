// The memory module's place in the import chain: five NIDs are compared
// directly, the rest go through the name-keyed table.
#include <cstring>

#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "runtime/loader/resolver.h"

namespace {

using namespace guest_memory;

// Names given to runtime_lookup once the direct comparison has found nothing. The five functions
// of direct_names are listed here too, under their plain names, so replacing one of them means
// changing both tables. The unmapping entries are not interchangeable: munmap goes to
// posix_munmap, sceKernelMunmap to direct_unmap.
const runtime_export exports[] = {
    {"mmap", reinterpret_cast<void*>(&posix_mmap)},
    {"msync", reinterpret_cast<void*>(&posix_msync)},
    {"sceKernelGetDirectMemorySize", reinterpret_cast<void*>(&direct_size)},
    {"sceKernelAllocateDirectMemory", reinterpret_cast<void*>(&direct_allocate)},
    {"sceKernelMapDirectMemory", reinterpret_cast<void*>(&direct_map)},
    {"sceKernelMapNamedDirectMemory", reinterpret_cast<void*>(&direct_map_named)},
    {"sceKernelReleaseDirectMemory", reinterpret_cast<void*>(&direct_release)},
    {"sceKernelMunmap", reinterpret_cast<void*>(&direct_unmap)},
    {"munmap", reinterpret_cast<void*>(&posix_munmap)},
    {"sceKernelMapFlexibleMemory", reinterpret_cast<void*>(&map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", reinterpret_cast<void*>(&map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", reinterpret_cast<void*>(&release_flexible)},
    {"sceKernelReserveVirtualRange", reinterpret_cast<void*>(&reserve_range)},
    {"sceKernelMprotect", reinterpret_cast<void*>(&kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", reinterpret_cast<void*>(&query_protection)},
    {"sceKernelVirtualQuery", reinterpret_cast<void*>(&virtual_query)},
    {"sceKernelGetDirectMemoryType", reinterpret_cast<void*>(&direct_memory_type)},
    {"sceKernelBatchMap", reinterpret_cast<void*>(&batch_map)},
    {"sceKernelBatchMap2", reinterpret_cast<void*>(&batch_map2)},
};

// An import name paired with its function. The name is compared whole, so the "#libkernel" suffix
// is part of the key.
struct direct_name {
    const char* import_name;
    void* function;
};
const direct_name direct_names[] = {
    {"pO96TwzOm5E#libkernel", reinterpret_cast<void*>(&direct_size)},
    {"rTXw65xmLIA#libkernel", reinterpret_cast<void*>(&direct_allocate)},
    {"L-Q3LEjIbgA#libkernel", reinterpret_cast<void*>(&direct_map)},
    {"MBuItvba6z8#libkernel", reinterpret_cast<void*>(&direct_release)},
    {"cQke9UuBQOk#libkernel", reinterpret_cast<void*>(&direct_unmap)},
};

} // namespace

// Returns the function for an import, or nullptr for a null name. The direct names are tried
// first, and the result of runtime_lookup is passed on unchanged.
void* runtime_memory_resolve(const char* import_name) {
    if (!import_name) {
        return nullptr;
    }
    // A linear strcmp scan is enough for five entries. The full string must match: "pO96TwzOm5E"
    // without its suffix falls through to runtime_lookup.
    for (const direct_name& d : direct_names) {
        if (std::strcmp(d.import_name, import_name) == 0) {
            return d.function;
        }
    }
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}
