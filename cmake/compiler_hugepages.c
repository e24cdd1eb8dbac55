// Preloaded into the compiler and the linker during the build (never into
// the program or its tests). GCC takes its heap in 2 MiB anonymous maps and
// touches every page of them; on a virtual machine each 4 KiB page fault is
// dear. Asking for huge pages on those maps (the opt-in that the kernel's
// "madvise" mode waits for) cuts a heavy unit's compile by about a sixth.
// A precompiled header is mapped from its file, private and writable, and
// read nearly whole: populating the map at once costs a fraction of taking
// its pages one fault at a time (about 0.15 s less per unit that loads
// Vulkan-Hpp's).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>

typedef void* (*MmapFn)(void*, size_t, int, int, int, off_t);

static MmapFn real_mmap;

__attribute__((constructor)) static void FindRealMmap(void) {
    real_mmap = (MmapFn)dlsym(RTLD_NEXT, "mmap");
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (real_mmap == NULL) {
        FindRealMmap();
    }
    const size_t huge_page = 2u << 20;
    const int private_file = (flags & (MAP_ANONYMOUS | MAP_PRIVATE)) == MAP_PRIVATE;
    if (private_file && (prot & PROT_WRITE) != 0 && length >= huge_page) {
        flags |= MAP_POPULATE;
    }
    void* mapped = real_mmap(addr, length, prot, flags, fd, offset);
    if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && length >= huge_page) {
        madvise(mapped, length, MADV_HUGEPAGE);
    }
    return mapped;
}
