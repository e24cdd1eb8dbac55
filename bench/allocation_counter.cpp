#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/allocation_counter.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

namespace BenchSupport {

std::uint64_t HeapAllocations() {
    return allocations.load(std::memory_order_relaxed);
}

} // namespace BenchSupport

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
