/*
 * Address space is mapped with no access and no swap set aside, then opened by changing page
 * protection, so committed pages never change address.
 */
#include "host/page_reserve.h"

#include <sys/mman.h>

namespace Host {

void* ReservePages(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool CommitPages(void* address, std::size_t size) {
    return mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

bool ReleasePages(void* address, std::size_t size) {
    return munmap(address, size) == 0;
}

} // namespace Host
