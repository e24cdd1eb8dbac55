// Preloaded into the compiler and the linker during the build (never into
// the program or its tests). GCC takes its heap in 2 MiB anonymous maps and
// touches every page of them; on a virtual machine each 4 KiB page fault is
// dear. Asking for huge pages on those maps (the opt-in that the kernel's
// "madvise" mode waits for) cuts a heavy unit's compile by about a sixth.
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
    void* mapped = real_mmap(addr, length, prot, flags, fd, offset);
    const size_t huge_page = 2u << 20;
    if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && length >= huge_page) {
        madvise(mapped, length, MADV_HUGEPAGE);
    }
    return mapped;
}
