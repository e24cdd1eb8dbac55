// Watcher updates, reservations, region creation, region operations and the
// fault handler's lock-free reads, all at once from several threads. Built
// with ThreadSanitizer, which fails the run on any data race.
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ucontext.h>

#include "tests/video_core/page_tracking_doubles.h"
#include "video_core/buffer_cache/memory_tracker.h"

using namespace VideoCore;
using namespace VideoCore::Testing;

namespace {

constexpr u64 kPage = 4096;
constexpr u64 kRegion = 16ull << 20;
constexpr u64 kWatchBase = 0x20'0000'0000ull;   // range-form updates
constexpr u64 kTrackerBase = 0x30'0000'0000ull; // tracker operations
constexpr u64 kMapBase = 0x40'0000'0000ull;     // reservations while others read
constexpr u64 kWatchPages = 3 * 4096;           // three leaves

TEST(PageWatchersRace, OverlappingUpdatesFromSeveralThreads) {
    FakeRasterizer rasterizer;
    RecordingPageManager pm{&rasterizer};
    PageManager& manager = *pm.manager;
    manager.OnGpuMap(kWatchBase, kWatchPages * kPage);
    manager.OnGpuMap(kTrackerBase, 2 * kRegion);
    MemoryTracker tracker{&manager};

    constexpr int kUpdaters = 4;
    std::vector<std::thread> threads;
    // Range updates on overlapping ranges; each thread removes what it added.
    for (int t = 0; t < kUpdaters; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            std::vector<std::tuple<u64, u64, PageOp, PageOp>> added;
            for (int i = 0; i < 300; ++i) {
                const u64 pages = 1 + random() % 600;
                const u64 first = random() % (kWatchPages - pages);
                const PageOp write = random() % 2 ? PageOp::Add : PageOp::None;
                const PageOp read =
                    write == PageOp::None || random() % 3 == 0 ? PageOp::Add : PageOp::None;
                manager.UpdatePageWatchers(kWatchBase + first * kPage, pages * kPage, write, read);
                added.emplace_back(kWatchBase + first * kPage, pages * kPage, write, read);
            }
            std::shuffle(added.begin(), added.end(), random);
            for (auto [address, size, write, read] : added) {
                manager.UpdatePageWatchers(address, size,
                                           write == PageOp::Add ? PageOp::Remove : PageOp::None,
                                           read == PageOp::Add ? PageOp::Remove : PageOp::None);
            }
        });
    }
    // Tracker operations over two regions made by several threads at once,
    // with lock-free queries beside them.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(100 + t);
            for (int i = 0; i < 400; ++i) {
                const u64 address = kTrackerBase + random() % (2 * kRegion - kRegion / 8);
                const u64 size = 1 + random() % (kRegion / 8);
                switch (random() % 5) {
                case 0:
                    tracker.MarkRegionAsGpuModified(address, size);
                    break;
                case 1:
                    tracker.UnmarkRegionAsGpuModified(address, size, random() % 2);
                    break;
                case 2:
                    tracker.WatchReads(address, size, random() % 2);
                    break;
                case 3:
                    tracker.ForEachUploadRange(address, size, [](u64, u64) {});
                    break;
                default:
                    tracker.IteratePages<false>(address, size, [](RegionManager* r, u64 o, u64 s) {
                        r->ExtendWriteFault(o, s);
                        (void)r->IsRegionModified<Type::GPU>(o, s);
                    });
                }
            }
        });
    }
    // Reservations of fresh leaves while another thread looks them up.
    threads.emplace_back([&] {
        for (u64 i = 0; i < 64; ++i) {
            manager.OnGpuMap(kMapBase + i * kRegion, kRegion);
        }
    });
    threads.emplace_back([&] {
        u64 seen = 0;
        for (int round = 0; round < 200; ++round) {
            for (u64 i = 0; i < 64; ++i) {
                seen += manager.StateOf(kMapBase + i * kRegion + 8 * kPage).Writes();
            }
        }
        EXPECT_EQ(seen, 0u);
    });
    // The fault handler reads counters without the page locks.
    threads.emplace_back([&] {
        rasterizer.answer = true;
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_ERR] = 2;
        for (int i = 0; i < 2000; ++i) {
            context.uc_mcontext.gregs[REG_RIP] = i;
            PageManager::Impl::GuestFaultSignalHandler(
                &context, reinterpret_cast<void*>(kWatchBase + (i % kWatchPages) * kPage));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    for (u64 p = 0; p < kWatchPages; ++p) {
        const PageState state = manager.StateOf(kWatchBase + p * kPage);
        ASSERT_EQ(state.Writes(), 0) << p;
        ASSERT_EQ(state.Reads(), 0) << p;
    }
}

// Page locks taken by masks from several threads: plain per-page counters
// changed under them neither race nor lose an increment.
TEST(PageWatchersRace, PageLocksExcludeEachOtherPageByPage) {
    PageLocks locks[2];
    u64 counts[2][64] = {};
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(7 + t);
            for (int i = 0; i < kRounds; ++i) {
                // A run of pages over one or both words, lowest word first.
                const u64 first = random() % 128;
                const u64 last = std::min<u64>(127, first + random() % 80);
                u64 masks[2] = {};
                for (u64 p = first; p <= last; ++p) {
                    masks[p / 64] |= u64{1} << (p % 64);
                }
                for (int w = 0; w < 2; ++w) {
                    if (masks[w]) {
                        locks[w].Lock(masks[w]);
                    }
                }
                for (u64 p = first; p <= last; ++p) {
                    ++counts[p / 64][p % 64];
                }
                for (int w = 0; w < 2; ++w) {
                    if (masks[w]) {
                        locks[w].Unlock(masks[w]);
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The same runs again, counted on one thread.
    u64 expected[2][64] = {};
    for (int t = 0; t < kThreads; ++t) {
        std::mt19937_64 random(7 + t);
        for (int i = 0; i < kRounds; ++i) {
            const u64 first = random() % 128;
            const u64 last = std::min<u64>(127, first + random() % 80);
            for (u64 p = first; p <= last; ++p) {
                ++expected[p / 64][p % 64];
            }
        }
    }
    for (int w = 0; w < 2; ++w) {
        for (int b = 0; b < 64; ++b) {
            EXPECT_EQ(counts[w][b], expected[w][b]) << w * 64 + b;
        }
    }
}

} // namespace
