/*
 * Wraps mmap, munmap, madvise and mprotect for whole blocks of memory. Allocation, freeing and
 * protection share one rounding to pages, so callers pass the same unrounded size throughout.
 */
#include "host/vm.h"

#include <sys/mman.h>

#include "host/system.h"

namespace Host {

namespace {
std::size_t RoundUp(std::size_t size) {
    const std::size_t page = PageSize();
    // Works because the page size is a power of two: with 4096-byte pages 5000 becomes 8192, and
    // 4096 stays.
    return (size + page - 1) & ~(page - 1);
}
} // namespace

void* VmAllocate(std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    // MAP_NORESERVE sets no swap space aside for the block. mmap reports failure as MAP_FAILED,
    // not null, hence the translation below.
    void* p = mmap(nullptr, RoundUp(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void VmFree(void* address, std::size_t size) {
    if (address != nullptr && size != 0) {
        munmap(address, RoundUp(size));
    }
}

bool VmPreferHugePages(void* address, std::size_t size) {
    return madvise(address, size, MADV_HUGEPAGE) == 0;
}

bool VmPopulate(void* address, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14
#endif
    return madvise(address, size, MADV_POPULATE_WRITE) == 0;
}

bool VmProtect(void* address, std::size_t size, unsigned access) {
    int prot = PROT_NONE;
    if (access & VmRead) {
        prot |= PROT_READ;
    }
    if (access & VmWrite) {
        prot |= PROT_WRITE;
    }
    if (access & VmExecute) {
        prot |= PROT_EXEC;
    }
    // A size ending inside a page changes that whole page, including bytes past the size.
    return mprotect(address, RoundUp(size), prot) == 0;
}

void FlushInstructionCache(const void*, std::size_t) {
    __asm__ __volatile__("" ::: "memory");
}

} // namespace Host
