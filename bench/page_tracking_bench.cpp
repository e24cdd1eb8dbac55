// Guest page tracking: watcher updates beside bare mprotect of the same
// runs, a served write fault beside a bare SIGSEGV handler that only calls
// mprotect, and an upload walk over an unchanged 16 MiB region beside a
// plain loop over its 64 words. Medians of interleaved rounds; the ratios
// (this system / plain form) are on the last lines.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>

#include "bench/bench_timing.h"
#include "host/fault.h"
#include "runtime/kernel/fault.h"
#include "runtime/memory/memory.h"
#include "runtime/memory/memory_guest.h"
#include "runtime/loader/runtime.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

using namespace VideoCore;

namespace {

constexpr u64 kGuest = 0x10'4000'0000ull; // 16 MiB aligned
constexpr u64 kRegion = 16ull << 20;
constexpr u64 kPage = 4096;
constexpr int kRounds = 15;
constexpr u64 kFaultPages = 64;

// The rasterizer is built before the tracker that its fault callback needs, so the callback
// reaches it through this pointer. It must be set before the first watched page is written.
MemoryTracker* g_tracker = nullptr;

struct BenchRasterizer : PageFaultRasterizer {
    // Accepts only a non-empty range lying wholly inside the two mapped regions.
    bool IsMapped(u64 address, u64 size) override {
        return size != 0 && address >= kGuest && address + size <= kGuest + 2 * kRegion;
    }
    bool IsGpuSideThread() override { return false; }
    bool OnDrawPreparationWorker() override { return false; }
    // The eight bytes from the fault address cover the one u64 that WritePages stores. Returning
    // true reports the fault as handled.
    bool OnWriteFault(u64 address, bool) override {
        g_tracker->IteratePages<false>(address, 8, [](RegionManager* region, u64 o, u64 s) {
            region->ChangeRegionState<StateOp::Set, StateOp::None, true>(o, s);
            region->ExtendWriteFault(o, s);
        });
        return true;
    }
    bool ReadMemory(u64, u64, bool) override { return false; }
};

using Bench::Median;
using Bench::Now;

// Makes the compiler assume the value is read and changed here, so it cannot drop the work that
// produced it or carry a known value past this point.
template <typename T>
void Keep(T& value) {
    asm volatile("" : "+r"(value) : : "memory");
}

void BareHandler(int, siginfo_t* info, void*) {
    // Rounds down to the page start, as mprotect requires: 0x1040801008 becomes 0x1040801000. When
    // the handler returns, the store runs again and succeeds.
    const u64 page = reinterpret_cast<u64>(info->si_addr) & ~(kPage - 1);
    mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE);
}

// One store per page, so a protected run takes a fault for each page. The volatile access keeps
// the stores from being removed.
void WritePages(u64 base, u64 pages) {
    for (u64 p = 0; p < pages; ++p) {
        *reinterpret_cast<volatile u64*>(base + p * kPage) = p;
    }
}

} // namespace

int main() {
    // The final 0 leaves a value already set in the environment in place.
    setenv("TARVEX_DMEM_MB", "2048", 0);
    runtime_memory_reserve();
    runtime_fault_install();
    runtime_set_gpu_enabled(true);
    u64 offset = 0;
    if (guest_memory::direct_allocate(0, 1ll << 40, 2 * kRegion, 0, 0, &offset) != 0) {
        std::fprintf(stderr, "allocation failed\n");
        return 1;
    }
    // The address is passed in as a wish and read back as the result. Anything but kGuest is
    // refused, because IsMapped and the page addresses below are built from that constant.
    u64 address = kGuest;
    if (guest_memory::direct_map(&address, 2 * kRegion, 0x33, 0x10, static_cast<s64>(offset), 0) !=
            0 ||
        address != kGuest) {
        std::fprintf(stderr, "map failed\n");
        return 1;
    }
    std::fill_n(reinterpret_cast<u8*>(kGuest), 2 * kRegion, u8{1}); // populate
    // Each object takes a pointer to the one before it, which fixes this order; they are destroyed
    // in reverse.
    BenchRasterizer rasterizer;
    PageManager manager{&rasterizer};
    manager.OnGpuMap(kGuest, 2 * kRegion);
    MemoryTracker tracker{&manager};
    g_tracker = &tracker;

    // 1. Watcher updates that flip protection, beside mprotect.
    const u64 runs[] = {1, 8, 64, 512};
    double update_ratio[4] = {};
    std::printf("%-22s %12s %12s %8s\n", "flip run (pages)", "watchers", "mprotect", "ratio");
    for (int r = 0; r < 4; ++r) {
        const u64 pages = runs[r];
        // The run starts at page 1024, and the longest one ends at page 1536, short of the fault
        // pages that start at 2048.
        const u64 run = kGuest + 1024 * kPage;
        const int iterations = pages >= 512 ? 200 : 2000;
        std::vector<double> ours, bare;
        for (int round = 0; round < kRounds; ++round) {
            double t0 = Now();
            for (int i = 0; i < iterations; ++i) {
                // Add and Remove undo each other, so every iteration starts from the same state
                // and both calls have a change to make.
                manager.UpdatePageWatchers(run, pages * kPage, PageOp::Add, PageOp::None);
                manager.UpdatePageWatchers(run, pages * kPage, PageOp::Remove, PageOp::None);
            }
            // Each iteration makes two calls, hence the extra division by 2: the figure is the
            // time per call, whatever the run length.
            ours.push_back((Now() - t0) / iterations / 2);
            t0 = Now();
            for (int i = 0; i < iterations; ++i) {
                mprotect(reinterpret_cast<void*>(run), pages * kPage, PROT_READ);
                mprotect(reinterpret_cast<void*>(run), pages * kPage, PROT_READ | PROT_WRITE);
            }
            bare.push_back((Now() - t0) / iterations / 2);
        }
        const double o = Median(ours), b = Median(bare);
        update_ratio[r] = o / b;
        std::printf("%-22llu %9.2f us %9.2f us %7.2fx\n", static_cast<unsigned long long>(pages),
                    o * 1e6, b * 1e6, update_ratio[r]);
    }

    // 2. A served write fault beside a bare handler that only lifts it.
    struct sigaction bare_action {};
    bare_action.sa_sigaction = BareHandler;
    // Without SA_SIGINFO the handler would not receive the siginfo that carries the fault address.
    bare_action.sa_flags = SA_SIGINFO;
    sigemptyset(&bare_action.sa_mask);
    const u64 ours_pages = kGuest + 2048 * kPage;
    const u64 bare_pages = kGuest + 3072 * kPage;
    tracker.ForEachUploadRange(kGuest, kRegion, [](u64, u64) {}); // clean, write-watched
    std::vector<double> ours_fault, bare_fault;
    for (int round = 0; round < kRounds; ++round) {
        // The previous round's writes left these pages changed, so they are walked again before
        // the clock starts; otherwise later rounds would not fault.
        tracker.ForEachUploadRange(ours_pages, kFaultPages * kPage, [](u64, u64) {});
        double t0 = Now();
        WritePages(ours_pages, kFaultPages);
        ours_fault.push_back((Now() - t0) / kFaultPages);

        struct sigaction runtime_action {};
        // The runtime's handler is saved here and put back after the timing, since the next
        // round's tracked writes depend on it.
        sigaction(SIGSEGV, &bare_action, &runtime_action);
        mprotect(reinterpret_cast<void*>(bare_pages), kFaultPages * kPage, PROT_READ);
        t0 = Now();
        WritePages(bare_pages, kFaultPages);
        bare_fault.push_back((Now() - t0) / kFaultPages);
        sigaction(SIGSEGV, &runtime_action, nullptr);
    }
    const double fo = Median(ours_fault), fb = Median(bare_fault);
    std::printf("\n%-22s %9.2f us %9.2f us %7.2fx\n", "served write fault", fo * 1e6, fb * 1e6,
                fo / fb);

    // 3. The upload walk over an unchanged region beside a plain word loop.
    const u64 quiet = kGuest + kRegion;
    tracker.ForEachUploadRange(quiet, kRegion, [](u64, u64) {});
    // One bit per page: 16 MiB / 4096 bytes is 4096 pages, which fill 64 words of 64 bits.
    u64 words[64] = {};
    constexpr int kWalks = 200000;
    std::vector<double> ours_walk, plain_walk;
    u64 found = 0;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = Now();
        for (int i = 0; i < kWalks; ++i) {
            // The sizes are summed so that a walk that does report a range shows up in the message
            // after the timings.
            tracker.ForEachUploadRange(quiet, kRegion, [&](u64, u64 s) { found += s; });
            Keep(found);
        }
        ours_walk.push_back((Now() - t0) / kWalks);
        t0 = Now();
        for (int i = 0; i < kWalks; ++i) {
            Keep(words[0]);
            for (u64 w = 0; w < 64; ++w) {
                if (words[w] != 0) {
                    found += w;
                }
            }
            Keep(found);
        }
        plain_walk.push_back((Now() - t0) / kWalks);
    }
    const double wo = Median(ours_walk), wp = Median(plain_walk);
    std::printf("%-22s %9.1f ns %9.1f ns %7.2fx\n", "unchanged 16 MiB walk", wo * 1e9, wp * 1e9,
                wo / wp);
    if (found != 0) {
        std::printf("(walk found %llu bytes)\n", static_cast<unsigned long long>(found));
    }

    // These ratios divide time by time, so lower is better, and 1.00x means the same cost as the
    // plain form.
    std::printf("\nthis system / plain form (aims: updates <= 1.50x, fault <= 2.00x, walk <= "
                "2.00x)\n");
    for (int r = 0; r < 4; ++r) {
        std::printf("ratio update %llu pages: %.2fx\n", static_cast<unsigned long long>(runs[r]),
                    update_ratio[r]);
    }
    std::printf("ratio write fault: %.2fx\n", fo / fb);
    std::printf("ratio upload walk: %.2fx\n", wo / wp);
    return 0;
}
