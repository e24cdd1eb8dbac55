#pragma once
// Plain blocks of host memory: allocation and page protection.
#include <cstddef>

namespace Host {

enum VmAccess : unsigned {
    VmNone = 0,
    VmRead = 1,
    VmWrite = 2,
    VmExecute = 4,
};

// A zero-filled read-write block anywhere in the address space; null on
// failure. size is rounded up to the page size.
void* VmAllocate(std::size_t size);
void VmFree(void* address, std::size_t size);

// Frees a VmAllocate block of Size bytes: for owners of large zero-filled
// blocks whose pages become resident only as they are written.
template <std::size_t Size>
struct VmDeleter {
    void operator()(void* address) const { VmFree(address, Size); }
};

// Asks for transparent huge pages behind a 2 MiB-aligned range, so that
// filling it takes one fault per 2 MiB; false when the host cannot (the
// range then stays on small pages, which is only slower).
bool VmPreferHugePages(void* address, std::size_t size);
inline constexpr std::size_t kHugePageSize = 2u << 20;
// Backs a read-write range with zeroed pages in one step rather than one
// fault per page; false when the host cannot (first touches then fault).
bool VmPopulate(void* address, std::size_t size);

// Sets the protection of whole pages; false on failure (errno is kept).
bool VmProtect(void* address, std::size_t size, unsigned access);

// Makes newly written code visible to instruction fetch. On x86-64 the
// caches are coherent, so this only keeps the compiler from reordering.
void FlushInstructionCache(const void* address, std::size_t size);

} // namespace Host
