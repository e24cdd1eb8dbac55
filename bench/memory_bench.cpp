// Guest memory speed: mapping and unmapping 10,000 views of 2 MiB, and
// copies through the backing view against plain memcpy of the same sizes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "runtime/memory.h"
#include "runtime/memory_guest.h"

using namespace guest_memory;

namespace {

constexpr uint64_t k2M = 2ull << 20;
constexpr int kViews = 10000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The entries print one line per call; keep them out of the timings.
struct quiet_stdout {
    int saved;
    quiet_stdout() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

} // namespace

int main() {
    setenv("TARVEX_DMEM_MB", "2048", 0);
    runtime_memory_reserve();

    uint64_t offset = 0;
    if (direct_allocate(0, 1ll << 40, 64ull << 20, 0, 0, &offset) != 0) {
        std::fprintf(stderr, "allocation failed\n");
        return 1;
    }
    std::vector<uint64_t> views(kViews);
    double map_s, unmap_s;
    {
        quiet_stdout quiet;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kViews; ++i) {
            uint64_t a = 0;
            if (direct_map(&a, k2M, 0x33, 0, static_cast<int64_t>(offset), 0) != 0) {
                std::fprintf(stderr, "map %d failed\n", i);
                return 1;
            }
            views[static_cast<size_t>(i)] = a;
        }
        map_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (uint64_t a : views) {
            direct_unmap(a, k2M);
        }
        unmap_s = seconds_since(t0);
    }
    std::printf("%-28s %12s %12s\n", "10,000 views of 2 MiB", "map", "unmap");
    std::printf("%-28s %9.1f us %9.1f us\n", "per view", map_s * 1e6 / kViews, unmap_s * 1e6 / kViews);
    std::printf("%-28s %9.3f s  %9.3f s\n\n", "total", map_s, unmap_s);

    const uint64_t span = 64ull << 20;
    uint64_t guest = 0;
    {
        quiet_stdout quiet;
        direct_map(&guest, span, 0x33, 0, static_cast<int64_t>(offset), 0);
    }
    std::vector<uint8_t> source(span, 0x5A), plain(span, 0);
    std::memset(reinterpret_cast<void*>(guest), 0, span); // both sides resident
    std::printf("%-10s %14s %14s %8s\n", "size", "backing GB/s", "memcpy GB/s", "ratio");
    for (uint64_t size : {4096ull, 65536ull, 2ull << 20, 32ull << 20}) {
        const uint64_t total = 1ull << 31; // bytes moved per measurement
        const uint64_t rounds = total / size;
        double best_backing = 1e9, best_memcpy = 1e9;
        for (int repeat = 0; repeat < 3; ++repeat) {
            auto t0 = std::chrono::steady_clock::now();
            for (uint64_t r = 0; r < rounds; ++r) {
                const uint64_t at = (r * size) % span;
                runtime_memory_write_backing(guest + at, source.data() + at, size);
            }
            best_backing = std::min(best_backing, seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            for (uint64_t r = 0; r < rounds; ++r) {
                const uint64_t at = (r * size) % span;
                std::memcpy(plain.data() + at, source.data() + at, size);
                asm volatile("" : : "r"(plain.data()) : "memory");
            }
            best_memcpy = std::min(best_memcpy, seconds_since(t0));
        }
        std::printf("%-10llu %14.2f %14.2f %7.2fx\n", static_cast<unsigned long long>(size),
                    total / best_backing / 1e9, total / best_memcpy / 1e9, best_memcpy / best_backing);
    }
    return 0;
}
