// The bridge's speed: a 64 MiB CopySparseMemory (chunked over the copy pool)
// against memcpy of the same chunks over as many threads, and the window's
// event pump per idle poll against SDL's own idle poll on the same window.
// Medians of interleaved rounds.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <SDL.h>

#include "gpu/shim/memory_manager.h"
#include "gpu/shim/window.h"
#include "port/port_copy.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "tests/support/virtual_display.h"

using namespace guest_memory;

namespace {

constexpr u64 kSize = 64ull << 20;
constexpr u64 kBase = 0x10'0000'0000ull;
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The entries print one line per call; keep them out of the output.
struct QuietStdout {
    int saved;
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// memcpy of CopySparseMemory's chunks over as many threads as it runs on
// (the copy pool's and the caller's), each thread taking the next chunk.
class ParallelMemcpy {
public:
    explicit ParallelMemcpy(u32 threads) : start_{threads}, done_{threads} {
        for (u32 t = 1; t < threads; ++t) {
            workers_.emplace_back([this] { Work(); });
        }
    }
    ~ParallelMemcpy() {
        stop_ = true;
        start_.arrive_and_wait();
    }
    ParallelMemcpy(const ParallelMemcpy&) = delete;
    ParallelMemcpy& operator=(const ParallelMemcpy&) = delete;

    void Copy(u8* destination, const u8* source, u64 size) {
        destination_ = destination;
        source_ = source;
        size_ = size;
        next_ = 0;
        start_.arrive_and_wait();
        CopyChunks();
        done_.arrive_and_wait();
    }

private:
    void Work() {
        for (;;) {
            start_.arrive_and_wait();
            if (stop_) {
                return;
            }
            CopyChunks();
            done_.arrive_and_wait();
        }
    }
    void CopyChunks() {
        for (u64 at = next_.fetch_add(Core::CopyChunkSize); at < size_;
             at = next_.fetch_add(Core::CopyChunkSize)) {
            std::memcpy(destination_ + at, source_ + at, std::min(Core::CopyChunkSize, size_ - at));
        }
    }

    std::barrier<> start_;
    std::barrier<> done_;
    std::atomic<u64> next_{0};
    u8* destination_ = nullptr;
    const u8* source_ = nullptr;
    u64 size_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> workers_; // last: joined before the rest goes
};

// GiB/s of the bridge's copy and of memcpy; false when the mapping failed.
bool BenchCopies(double& copy_ratio) {
    u64 offset = 0;
    u64 address = kBase;
    {
        QuietStdout quiet;
        if (direct_allocate(0, 1ll << 40, kSize, 0, 0, &offset) != 0 ||
            direct_map(&address, kSize, 0x33, 0x10, static_cast<int64_t>(offset), 0) != 0) {
            return false;
        }
    }
    std::memset(reinterpret_cast<void*>(address), 0x5A, kSize);
    std::vector<u8> out(kSize, 1);
    auto* memory = Core::MemoryManager::Instance();
    const u32 threads = PortCopy::Enabled() ? PortCopy::ThreadCount() + 1 : 1;
    ParallelMemcpy parallel{threads};
    std::vector<double> bridge, plain;
    for (int round = 0; round < kRounds; ++round) {
        // Each takes the first place every other round.
        for (int order = 0; order < 2; ++order) {
            const bool bridge_turn = (order == 0) == (round % 2 == 0);
            const auto t0 = Clock::now();
            if (bridge_turn) {
                memory->CopySparseMemory(address, out.data(), kSize);
                bridge.push_back(SecondsSince(t0));
            } else {
                parallel.Copy(out.data(), reinterpret_cast<const u8*>(address), kSize);
                plain.push_back(SecondsSince(t0));
            }
        }
    }
    const double gib = double(kSize) / double(1ull << 30);
    const double bridge_rate = gib / Median(bridge);
    const double plain_rate = gib / Median(plain);
    std::printf("CopySparseMemory 64 MiB:               %.2f GiB/s\n", bridge_rate);
    std::printf("memcpy 64 MiB on %2u threads (limit):   %.2f GiB/s\n", threads, plain_rate);
    copy_ratio = bridge_rate / plain_rate;
    return true;
}

// Microseconds per idle poll (no events) of the window's pump and of SDL's
// own poll on the same window, in interleaved blocks of polls; 0 without a
// display.
struct PumpCosts {
    double pump = 0;
    double sdl = 0;
    double period = 0; // the window thread's 2 ms wait, as measured
};

PumpCosts BenchPump() {
    if (!TestSupport::EnsureDisplay()) {
        std::printf("event pump: no display, not measured\n");
        return {};
    }
    Frontend::WindowSDL* window;
    {
        QuietStdout quiet;
        window = new Frontend::WindowSDL(640, 360, "bench");
    }
    constexpr int kPolls = 2000;
    std::vector<double> pump, sdl, period;
    const auto block = [](auto poll) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kPolls; ++i) {
            poll();
        }
        return SecondsSince(t0) / kPolls * 1e6;
    };
    for (int round = 0; round < kRounds; ++round) {
        for (int order = 0; order < 2; ++order) {
            if ((order == 0) == (round % 2 == 0)) {
                pump.push_back(block([window] { window->PollEvents(); }));
            } else {
                sdl.push_back(block([] {
                    SDL_Event event;
                    while (SDL_PollEvent(&event)) {
                    }
                }));
            }
        }
        const auto t0 = Clock::now();
        SDL_Delay(2);
        period.push_back(SecondsSince(t0) * 1e6);
    }
    const PumpCosts costs{Median(pump), Median(sdl), Median(period)};
    std::printf("event pump idle poll:             %8.2f us\n", costs.pump);
    std::printf("SDL's own idle poll (limit):      %8.2f us\n", costs.sdl);
    std::printf("poll period, SDL_Delay(2) measured: %6.0f us\n", costs.period);
    return costs;
}

} // namespace

int main() {
    setenv("TARVEX_DMEM_MB", "2048", 0);
    runtime_memory_reserve();
    double copy_ratio = 0;
    if (!BenchCopies(copy_ratio)) {
        std::fprintf(stderr, "gpu_bridge_bench: guest mapping failed\n");
        return 1;
    }
    const PumpCosts pump = BenchPump();
    std::printf("copy ratio, bridge / threaded memcpy (aim >= 0.80): %.2f\n", copy_ratio);
    if (pump.pump > 0) {
        std::printf("pump ratio, SDL poll / event pump (aim >= 0.50):    %.2f\n",
                    pump.sdl / pump.pump);
        std::printf("pump share of the measured poll period:             %.4f\n",
                    pump.pump / pump.period);
    }
    return 0;
}
