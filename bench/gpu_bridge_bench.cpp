// The bridge's speed: a 64 MiB CopySparseMemory (chunked over the copy pool)
// against a plain memcpy of the same guest bytes, and the window's event pump
// per idle poll against its 2 ms poll period. Medians of interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "gpu/shim/memory_manager.h"
#include "gpu/shim/window.h"
#include "runtime/memory.h"
#include "runtime/memory_guest.h"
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

// GiB/s of the bridge's copy and of memcpy; false when the mapping failed.
bool BenchCopies() {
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
                std::memcpy(out.data(), reinterpret_cast<void*>(address), kSize);
                plain.push_back(SecondsSince(t0));
            }
        }
    }
    const double gib = double(kSize) / double(1ull << 30);
    const double bridge_rate = gib / Median(bridge);
    const double plain_rate = gib / Median(plain);
    std::printf("CopySparseMemory 64 MiB: %.2f GiB/s\n", bridge_rate);
    std::printf("memcpy 64 MiB (limit):   %.2f GiB/s\n", plain_rate);
    std::printf("copy ratio (aim >= 0.80): %.2f\n", bridge_rate / plain_rate);
    return true;
}

// Microseconds per idle poll (no events), measured in blocks of polls.
void BenchPump() {
    if (!TestSupport::EnsureDisplay()) {
        std::printf("event pump: no display, not measured\n");
        return;
    }
    Frontend::WindowSDL* window;
    {
        QuietStdout quiet;
        window = new Frontend::WindowSDL(640, 360, "bench");
    }
    constexpr int kPolls = 2000;
    std::vector<double> per_poll;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kPolls; ++i) {
            window->PollEvents();
        }
        per_poll.push_back(SecondsSince(t0) / kPolls * 1e6);
    }
    const double cost = Median(per_poll);
    std::printf("event pump idle poll: %.2f us\n", cost);
    std::printf("poll period (limit):  2000.00 us\n");
    std::printf("pump share of the period: %.4f\n", cost / 2000.0);
}

} // namespace

int main() {
    setenv("TARVEX_DMEM_MB", "2048", 0);
    runtime_memory_reserve();
    if (!BenchCopies()) {
        std::fprintf(stderr, "gpu_bridge_bench: guest mapping failed\n");
        return 1;
    }
    BenchPump();
    return 0;
}
