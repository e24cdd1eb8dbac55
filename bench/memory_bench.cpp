// Guest memory speed: mapping and unmapping 10,000 views of 2 MiB, and
// copies through the backing view (both ways) against plain memcpy of the
// same sizes, as medians of interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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
    std::printf("%-28s %9.1f us %9.1f us\n", "per view", map_s * 1e6 / kViews,
                unmap_s * 1e6 / kViews);
    std::printf("%-28s %9.3f s  %9.3f s\n\n", "total", map_s, unmap_s);

    const uint64_t span = 64ull << 20;
    uint64_t guest = 0;
    {
        quiet_stdout quiet;
        direct_map(&guest, span, 0x33, 0, static_cast<int64_t>(offset), 0);
    }
    std::vector<uint8_t> source(span, 0x5A), back(span, 0);
    std::memset(reinterpret_cast<void*>(guest), 0, span); // every side resident

    // One round times each way once over the same bytes; the ways take turns
    // so that drift in the machine's load reaches all of them alike.
    constexpr int kRounds = 16;
    const uint64_t sizes[] = {4096, 65536, 2ull << 20};
    double ratio[3] = {};
    std::printf("%-10s %11s %11s %11s %11s %8s %8s\n", "size", "write GB/s", "memcpy", "read GB/s",
                "memcpy", "write", "read");
    for (int s = 0; s < 3; ++s) {
        const uint64_t size = sizes[s];
        const uint64_t total = 256ull << 20; // bytes moved per timing
        const uint64_t count = total / size;
        // Sixteen positions: the small sizes stay in cache, where the cost
        // of each call shows, and 2 MiB runs at memory speed.
        const uint64_t window = size * 16;
        auto time = [&](auto&& copy) {
            const auto t0 = std::chrono::steady_clock::now();
            for (uint64_t r = 0; r < count; ++r) {
                copy((r * size) % window);
            }
            return seconds_since(t0);
        };
        // The limits copy the same bytes between the same pages, through the
        // guest's own view instead of the backing view.
        // Each way and its limit swap places every round, so that neither
        // always finds the caches as the other left them.
        std::vector<double> write_s, read_s, in_s, out_s;
        auto write = [&] {
            write_s.push_back(time([&](uint64_t at) {
                runtime_memory_write_backing(guest + at, source.data() + at, size);
            }));
        };
        auto in = [&] {
            in_s.push_back(time([&](uint64_t at) {
                std::memcpy(reinterpret_cast<void*>(guest + at), source.data() + at, size);
                asm volatile("" : : : "memory");
            }));
        };
        auto read = [&] {
            read_s.push_back(time([&](uint64_t at) {
                runtime_memory_read_backing(guest + at, back.data() + at, size);
            }));
        };
        auto out = [&] {
            out_s.push_back(time([&](uint64_t at) {
                std::memcpy(back.data() + at, reinterpret_cast<const void*>(guest + at), size);
                asm volatile("" : : : "memory");
            }));
        };
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                write(), in(), read(), out();
            } else {
                in(), write(), out(), read();
            }
        }
        const double w = median(write_s), r = median(read_s), mi = median(in_s), mo = median(out_s);
        std::printf("%-10llu %11.2f %11.2f %11.2f %11.2f %7.2fx %7.2fx\n",
                    static_cast<unsigned long long>(size), total / w / 1e9, total / mi / 1e9,
                    total / r / 1e9, total / mo / 1e9, mi / w, mo / r);
        ratio[s] = std::min(mi / w, mo / r);
    }
    std::printf("\nbacking copy / memcpy (slower of write and read, aim >= 0.90x)\n");
    std::printf("ratio 4 KiB:  %.2fx\n", ratio[0]);
    std::printf("ratio 64 KiB: %.2fx\n", ratio[1]);
    std::printf("ratio 2 MiB:  %.2fx\n", ratio[2]);
    return 0;
}
