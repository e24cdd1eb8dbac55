// The memory module's resolver (its place in the chain is checked with the
// whole runtime).
// runtime_lookup (name-keyed lookup through the import-name table) belongs
// to the loader; a stand-in here matches plain function names so that the
// module's table itself is what is tested.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "runtime/loader/resolver.h"

namespace {
std::size_t rows_seen = 0;
}

void* runtime_lookup(const runtime_export* table, std::size_t count, const char* import_name) {
    rows_seen = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, import_name) == 0) {
            return table[i].function;
        }
    }
    return nullptr;
}

namespace {

using namespace guest_memory;

void* fn(auto* f) {
    return reinterpret_cast<void*>(f);
}

TEST(MemoryResolver, DirectNidsAndTable) {
    struct Case {
        const char* name;
        void* expected;
    } cases[] = {
        {"pO96TwzOm5E#libkernel", fn(&direct_size)},
        {"rTXw65xmLIA#libkernel", fn(&direct_allocate)},
        {"L-Q3LEjIbgA#libkernel", fn(&direct_map)},
        {"MBuItvba6z8#libkernel", fn(&direct_release)},
        {"cQke9UuBQOk#libkernel", fn(&direct_unmap)},
        {"mmap", fn(&posix_mmap)},
        {"munmap", fn(&posix_munmap)}, // the POSIX form
        {"sceKernelMunmap", fn(&direct_unmap)},
        {"sceKernelReleaseFlexibleMemory", fn(&release_flexible)},
        {"sceKernelMapNamedFlexibleMemory", fn(&map_flexible_named)},
        {"sceKernelBatchMap", fn(&batch_map)},
        {"sceKernelBatchMap2", fn(&batch_map2)},
        {"sceKernelGetDirectMemoryType", fn(&direct_memory_type)},
        {"sceKernelCreateEqueue", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_memory_resolve(c.name), c.expected) << c.name;
    }
    EXPECT_EQ(rows_seen, 19u);
    EXPECT_EQ(runtime_memory_resolve(nullptr), nullptr);
}

} // namespace
