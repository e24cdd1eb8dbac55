// The memory tracker's bits and the watchers it keeps in the page manager,
// against a plain per-page model of the same rules.
#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/video_core/page_tracking_doubles.h"
#include "video_core/buffer_cache/memory_tracker.h"

using namespace VideoCore;
using namespace VideoCore::Testing;

namespace {

constexpr u64 kPage = 4096;
constexpr u64 kRegion = 16ull << 20;
// This is 0x2F'FF00'0000, so the two regions have the indices 0x2FFF and 0x3000. Each holds 4096
// pages, 8192 in all.
constexpr u64 kBase = 0x30'0000'0000ull - kRegion; // two regions, the second at a boundary
constexpr u64 kPages = 2 * kRegion / kPage;

using Range = std::pair<u64, u64>;

// The members depend on each other in declaration order: the page manager points at the rasterizer
// and the tracker at the page manager. Destruction runs in reverse, so the tracker goes first. The
// recorder collects protection changes, and Take returns and empties the list, which is why tests
// call it once before the step they measure.
struct TrackerTest : testing::Test {
    FakeRasterizer rasterizer;
    RecordingPageManager pm{&rasterizer};
    MemoryTracker tracker{pm.manager.get()};

    void SetUp() override { pm.manager->OnGpuMap(kBase, 2 * kRegion); }

    // This is not a plain query: the walk clears the CPU bits of the pages it reports and puts a
    // write watcher on them. A second call over the same range therefore returns nothing until the
    // pages are marked again.
    std::vector<Range> Upload(u64 address, u64 size) {
        std::vector<Range> runs;
        tracker.ForEachUploadRange(address, size, [&](u64 a, u64 s) { runs.emplace_back(a, s); });
        return runs;
    }
    // Regions are 16 MiB, hence the shift by 24. The region must already have been made, since the
    // pointer is dereferenced unchecked.
    RegionManager& RegionAt(u64 address) { return *tracker.Region(address >> 24); }
    // Marks pages as CPU-modified and drops their write watchers, leaving the GPU bits as they
    // are. The false argument means that regions not yet made are skipped rather than created.
    void MarkCpu(u64 address, u64 size) {
        tracker.IteratePages<false>(address, size, [](RegionManager* region, u64 offset, u64 s) {
            region->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, s);
        });
    }
    // Unlike MarkCpu, this leaves out pages that are GPU-modified, so those keep their write
    // watcher.
    void ExtendWriteFault(u64 address, u64 size) {
        tracker.IteratePages<false>(address, size, [](RegionManager* region, u64 offset, u64 s) {
            region->ExtendWriteFault(offset, s);
        });
    }
    u16 Writes(u64 address) { return pm.manager->StateOf(address).Writes(); }
    u16 Reads(u64 address) { return pm.manager->StateOf(address).Reads(); }
};

// Ranges at both ends partly covering pages count whole pages; a range that
// ends at a region boundary makes no region past it.
TEST_F(TrackerTest, UploadWalkCoversExactlyTheTouchedPages) {
    // In the first row the range starts 100 bytes into page 3 and its last byte is 99 bytes into
    // page 5, so two pages' worth of bytes touches three pages. The second row covers pages 60 to
    // 129, which spread over three 64-page words.
    const struct {
        const char* name;
        u64 address, size;
        Range expected_run;
        bool second_region;
    } cases[] = {
        {"inside one word",
         kBase + 3 * kPage + 100,
         2 * kPage,
         {kBase + 3 * kPage, 3 * kPage},
         false},
        {"across words", kBase + 60 * kPage, 70 * kPage, {kBase + 60 * kPage, 70 * kPage}, false},
        {"ends at the boundary",
         kBase + kRegion - 2 * kPage,
         2 * kPage,
         {kBase + kRegion - 2 * kPage, 2 * kPage},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker has no regions, which lets each row check which ones the walk makes. The
        // page manager is shared between rows, so watchers outlive the tracker unless they are
        // removed.
        MemoryTracker fresh{pm.manager.get()};
        pm.recorder->Take();
        std::vector<Range> runs;
        fresh.ForEachUploadRange(c.address, c.size, [&](u64 a, u64 s) { runs.emplace_back(a, s); });
        EXPECT_EQ(runs, std::vector<Range>{c.expected_run});
        EXPECT_EQ(fresh.Region((kBase + kRegion) >> 24) != nullptr, c.second_region);
        // One write watcher on every page of the run, none beside it.
        const auto [start, size] = c.expected_run;
        EXPECT_EQ(Writes(start - kPage), 0);
        for (u64 a = start; a < start + size; a += kPage) {
            EXPECT_EQ(Writes(a), 1) << std::hex << a;
        }
        EXPECT_EQ(Writes(start + size), 0);
        // The whole run is protected in a single call, even where it crosses words. Read
        // permission remains, so that only writes fault.
        EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{start, size, Perm::Read}}));
        // Undo, so that the next row starts from unwatched pages.
        fresh.IteratePages<false>(start, size, [](RegionManager* region, u64 offset, u64 s) {
            region->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, s);
        });
    }
    // Across the boundary: one run per region, both regions made.
    EXPECT_EQ(Upload(kBase + kRegion - kPage, 2 * kPage),
              (std::vector<Range>{{kBase + kRegion - kPage, kPage}, {kBase + kRegion, kPage}}));
    EXPECT_NE(tracker.Region((kBase + kRegion) >> 24), nullptr);
}

TEST_F(TrackerTest, RunsSplitOnCleanPagesAndJoinAcrossWords) {
    // Uploading the whole region first leaves all its pages clean, so that the marks below are the
    // only source of runs.
    Upload(kBase, kRegion);
    MarkCpu(kBase + 10 * kPage, 2 * kPage);
    MarkCpu(kBase + 13 * kPage, kPage);
    MarkCpu(kBase + 62 * kPage, 4 * kPage); // words 0 and 1
    // Clean page 12 separates the first two runs. Pages 62 to 65 are the top two bits of word 0
    // and the lowest two of word 1, and still form one run.
    EXPECT_EQ(Upload(kBase, kRegion), (std::vector<Range>{{kBase + 10 * kPage, 2 * kPage},
                                                          {kBase + 13 * kPage, kPage},
                                                          {kBase + 62 * kPage, 4 * kPage}}));
    EXPECT_TRUE(Upload(kBase, kRegion).empty());
}

TEST_F(TrackerTest, WriteFaultsLeaveGpuPagesAlone) {
    Upload(kBase, 8 * kPage);
    tracker.MarkRegionAsGpuModified(kBase + 2 * kPage, 2 * kPage);
    // Only page 3 is watched for reads, so of the two GPU-modified pages it alone gets a read
    // watcher. Page 2 shows that the GPU bit is not enough in the default mode.
    tracker.WatchReads(kBase + 3 * kPage, kPage, true);
    ExtendWriteFault(kBase, 8 * kPage);
    for (u64 p = 0; p < 8; ++p) {
        const bool gpu = p == 2 || p == 3;
        SCOPED_TRACE(p);
        EXPECT_EQ(RegionAt(kBase).IsRegionModified<Type::CPU>(p * kPage, 1), !gpu);
        EXPECT_EQ(RegionAt(kBase).IsRegionModified<Type::GPU>(p * kPage, 1), gpu);
        // Pages that became CPU-modified lose their write watcher, since further writes to them
        // need no fault. The two GPU pages keep theirs.
        EXPECT_EQ(Writes(kBase + p * kPage), gpu ? 1 : 0);
        EXPECT_EQ(Reads(kBase + p * kPage), p == 3 ? 1 : 0);
    }
}

TEST_F(TrackerTest, WatchingReadsOfCleanPagesWaitsForGpuWrites) {
    Upload(kBase, kPage);
    pm.recorder->Take();
    tracker.WatchReads(kBase, kPage, true);
    // Asking for a watch on a page the GPU has not modified just stores the wish; the protection
    // stays as it was.
    EXPECT_TRUE(pm.recorder->Take().empty());
    tracker.MarkRegionAsGpuModified(kBase, kPage);
    // The page already had its write watcher from the upload. Adding the read watcher takes away
    // the remaining permission.
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{kBase, kPage, Perm::None}}));
    tracker.UnmarkRegionAsGpuModified(kBase, kPage, false);
    // With false the page is not marked CPU-modified, so its write watcher stays and the
    // permission returns to Read instead of going further.
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{kBase, kPage, Perm::Read}}));
}

TEST_F(TrackerTest, UnmarkingRegionsNeverMadeChangesNothing) {
    const u64 elsewhere = 0x50'0000'0000ull;
    pm.manager->OnGpuMap(elsewhere, kRegion);
    // The range runs two regions past the one mapped here. Unmarking does not create regions, so
    // even the request to mark the pages CPU-modified has nothing to act on. The empty list also
    // shows that mapping itself changes no protection.
    tracker.UnmarkRegionAsGpuModified(elsewhere, 3 * kRegion, true);
    EXPECT_EQ(tracker.Region(elsewhere >> 24), nullptr);
    EXPECT_TRUE(pm.recorder->Take().empty());
}

// Regions come 32 at a time from arrays that never move; a published
// region stays the one handed out.
TEST_F(TrackerTest, RegionsAreMadeThirtyTwoAtATime) {
    std::vector<RegionManager*> made;
    // One more than an array holds, so that the last region has to come from a second array.
    for (u64 i = 0; i < 33; ++i) {
        made.push_back(tracker.CreateRegion(0x100 + i));
        EXPECT_EQ(made.back()->Base(), (0x100 + i) << 24);
        // A new region reads as wholly CPU-modified and not GPU-modified, so its first upload
        // covers everything asked for.
        EXPECT_TRUE(made.back()->IsRegionModified<Type::CPU>(0, kRegion));
        EXPECT_FALSE(made.back()->IsRegionModified<Type::GPU>(0, kRegion));
    }
    const auto [low, high] = std::minmax_element(made.begin(), made.begin() + 32);
    // A distance of 31 between the lowest and highest of 32 distinct pointers means they fill one
    // array without gaps.
    EXPECT_EQ(*high - *low, 31);
    EXPECT_TRUE(made[32] < *low || made[32] > *high);
    // Creating a region again returns the existing pointer, also for those made before the second
    // array was added.
    for (u64 i = 0; i < 33; ++i) {
        EXPECT_EQ(tracker.CreateRegion(0x100 + i), made[i]);
        EXPECT_EQ(tracker.Region(0x100 + i), made[i]);
    }
}

// The guest range's last page and the table's last region are tracked like
// any other; nothing past 1 TiB has a region.
TEST_F(TrackerTest, TheTopOfTheRangeIsTrackedAndNothingPastTheTable) {
    const u64 top = 0xfb'ffff'f000ull;
    const u64 end = MemoryTracker::RegionCount * kRegion; // 1 TiB
    // The mask rounds down to the region's start, 0xfb'ff00'0000, so that the whole region is
    // mapped rather than its last page alone.
    pm.manager->OnGpuMap(top & ~(kRegion - 1), kRegion);
    pm.manager->OnGpuMap(end - kRegion, kRegion);
    pm.recorder->Take();
    EXPECT_EQ(Upload(top, kPage), (std::vector<Range>{{top, kPage}}));
    EXPECT_EQ(Writes(top), 1);
    tracker.MarkRegionAsGpuModified(top, kPage);
    EXPECT_TRUE(RegionAt(top).IsRegionModified<Type::GPU>(top % kRegion, kPage));
    // The second page would lie at 1 TiB, past the table, and is dropped while the first is still
    // reported.
    EXPECT_EQ(Upload(end - kPage, 2 * kPage), (std::vector<Range>{{end - kPage, kPage}}));
    // Marking the top page as GPU-modified adds no entry between these two, because nobody watches
    // its reads.
    EXPECT_EQ(pm.recorder->Take(), (std::vector<ProtectCall>{{top, kPage, Perm::Read},
                                                             {end - kPage, kPage, Perm::Read}}));
    EXPECT_NE(tracker.Region(MemoryTracker::RegionCount - 1), nullptr);
    // An index past the end yields null from both creation and lookup, so callers have to expect
    // it.
    EXPECT_EQ(tracker.CreateRegion(MemoryTracker::RegionCount), nullptr);
    EXPECT_EQ(tracker.Region(MemoryTracker::RegionCount), nullptr);
}

// Per-page model of the rules: bits and the tracker's watchers. Regions
// never made read as CPU-modified with nothing else.
struct ModelPage {
    bool cpu = true, gpu = false, watched = false;
    int writes = 0, reads = 0;
};

// Holds both regions' pages in one flat array, so page 5000 belongs to the second region. The made
// flags record which regions the tracker should have by now.
struct Model {
    std::vector<ModelPage> pages = std::vector<ModelPage>(kPages);
    bool made[2] = {};
    bool mode2 = false;
    bool read_watch = true; // mode 1 with TARVEX_READ_WATCH unset

    bool Watching() const { return mode2 || read_watch; }
    // In mode 2 a page's own watch flag does not matter; otherwise the flag decides.
    bool WatchedFor(const ModelPage& p) const { return mode2 || p.watched; }

    template <typename Fn>
    void Each(u64 address, u64 size, bool create, Fn&& fn) {
        // Without this check the last page would be computed from address - 1, and an empty range
        // could touch pages.
        if (size == 0) {
            return;
        }
        const u64 first = (address - kBase) / kPage;
        // Taking the last byte rather than the end counts a partly covered page, but not the page
        // after a range that ends on a page boundary.
        const u64 last = (address + size - 1 - kBase) / kPage;
        for (u64 p = first; p <= last; ++p) {
            if (create) {
                made[p / 4096] = true;
            }
            // Operations that do not create regions pass over pages of regions not made, as the
            // tracker does.
            if (made[p / 4096]) {
                fn(pages[p]);
            }
        }
    }
    void SetCpu(ModelPage& p) {
        // The watcher is dropped only when the bit actually changes, so repeated marking cannot
        // bring the count below zero.
        if (!p.cpu) {
            --p.writes;
        }
        p.cpu = true;
    }
    void ClearGpu(ModelPage& p) {
        // Looking at the current watch flag works because a change of watching on a GPU-modified
        // page adjusts reads at once.
        if (p.gpu && Watching() && WatchedFor(p)) {
            --p.reads;
        }
        p.gpu = false;
    }
    void SetGpu(ModelPage& p) {
        if (!p.gpu && Watching() && WatchedFor(p)) {
            ++p.reads;
        }
        p.gpu = true;
    }
};

TEST_F(TrackerTest, RandomOperationsFollowThePerPageModel) {
    Model model;
    // The fixed seed makes each run repeat the same 600 steps, so the traced step number
    // identifies a failure.
    std::mt19937_64 random{50};
    auto pick = [&] {
        // Three picks in four stay below 140 pages, which exercises word edges; the fourth can
        // span up to both regions. Starts and ends may fall inside a page, and a range may be
        // empty.
        const u64 pages = random() % 4 == 0 ? random() % kPages : random() % 140;
        const u64 first = random() % kPages;
        const u64 address = kBase + first * kPage + random() % kPage;
        const u64 end = std::min(kBase + 2 * kRegion, address + pages * kPage + random() % 64);
        return Range{address, end - address};
    };
    for (int step = 0; step < 600; ++step) {
        const auto [address, size] = pick();
        const int op = static_cast<int>(random() % 8);
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << std::hex << " "
                                        << address << " +" << size);
        std::vector<Range> runs;
        std::vector<Range> expected_runs;
        // The page's index is recovered from its position in the array. A page extends the last
        // run if it follows directly, except at the start of a region, where the tracker begins a
        // new run too.
        auto expect_run = [&](ModelPage& p) {
            const u64 a = kBase + static_cast<u64>(&p - model.pages.data()) * kPage;
            if (!expected_runs.empty() &&
                expected_runs.back().first + expected_runs.back().second == a &&
                (a & (kRegion - 1)) != 0) {
                expected_runs.back().second += kPage;
            } else {
                expected_runs.emplace_back(a, kPage);
            }
        };
        switch (op) {
        case 0:
            tracker.MarkRegionAsGpuModified(address, size);
            model.Each(address, size, true, [&](ModelPage& p) { model.SetGpu(p); });
            break;
        case 1:
        case 2:
            // Op 1 also marks the pages CPU-modified, which removes their write watchers; op 2
            // only clears the GPU bits.
            tracker.UnmarkRegionAsGpuModified(address, size, op == 1);
            model.Each(address, size, false, [&](ModelPage& p) {
                if (op == 1) {
                    model.SetCpu(p);
                }
                model.ClearGpu(p);
            });
            break;
        case 3:
            MarkCpu(address, size);
            model.Each(address, size, false, [&](ModelPage& p) { model.SetCpu(p); });
            break;
        case 4:
            ExtendWriteFault(address, size);
            model.Each(address, size, false, [&](ModelPage& p) {
                if (!p.gpu) {
                    model.SetCpu(p);
                }
            });
            break;
        case 5:
            // Even steps start watching and odd steps stop. Both create missing regions, since the
            // flag has to be stored somewhere.
            tracker.WatchReads(address, size, step % 2 == 0);
            model.Each(address, size, true, [&](ModelPage& p) {
                const bool watch = step % 2 == 0;
                // A flag change moves the read watcher immediately only for pages already
                // GPU-modified. For others it takes effect when the GPU bit is next set.
                if (p.watched != watch && p.gpu && model.Watching() && !model.mode2) {
                    p.reads += watch ? 1 : -1;
                }
                p.watched = watch;
            });
            break;
        case 6:
        case 7: {
            auto record = [&](u64 a, u64 s) { runs.emplace_back(a, s); };
            if (op == 6) {
                tracker.ForEachUploadRange(address, size, record);
            } else {
                // With Set the walk also marks its pages GPU-modified, including clean ones that
                // appear in no run. The model therefore calls SetGpu outside the test of the CPU
                // bit.
                tracker.ForEachUploadRange<StateOp::Set>(address, size, record);
            }
            model.Each(address, size, true, [&](ModelPage& p) {
                if (p.cpu) {
                    expect_run(p);
                    ++p.writes;
                }
                p.cpu = false;
                if (op == 7) {
                    model.SetGpu(p);
                }
            });
            EXPECT_EQ(runs, expected_runs);
            break;
        }
        }
        // All pages are compared after each step, not just those in the range, so that a stray
        // change outside it is caught where it happens.
        for (u64 p = 0; p < kPages; ++p) {
            const ModelPage& m = model.pages[p];
            const u64 a = kBase + p * kPage;
            ASSERT_EQ(Writes(a), m.writes) << std::hex << a;
            ASSERT_EQ(Reads(a), m.reads) << std::hex << a;
            if (RegionManager* region = tracker.Region(a >> 24)) {
                const u64 offset = a & (kRegion - 1);
                ASSERT_EQ(region->IsRegionModified<Type::CPU>(offset, 1), m.cpu) << std::hex << a;
                ASSERT_EQ(region->IsRegionModified<Type::GPU>(offset, 1), m.gpu) << std::hex << a;
                ASSERT_EQ(region->IsReadWatched(offset / kPage), m.watched) << std::hex << a;
            } else {
                ASSERT_TRUE(m.cpu && !m.gpu && !m.watched);
            }
        }
        // Summaries stay exact.
        for (u64 r = 0; r < 2; ++r) {
            if (RegionManager* region = tracker.Region((kBase >> 24) + r)) {
                for (const RegionBits* bits : {&region->cpu_modified, &region->gpu_modified}) {
                    for (u64 w = 0; w < 64; ++w) {
                        // A bit in NonzeroWords says its word has a set bit, and one in
                        // NonfullWords says it has a clear bit. A word with only pages 62 and 63
                        // set has both; an empty word has just the second, a full word just the
                        // first.
                        ASSERT_EQ((bits->NonzeroWords() >> w) & 1, bits->Word(w) != 0);
                        ASSERT_EQ((bits->NonfullWords() >> w) & 1, bits->Word(w) != ~u64{0});
                    }
                }
            }
        }
    }
}

// Read watching by readbacks mode, each row in a fresh process since both
// switches are read once.
TEST(TrackerModes, ReadWatchersFollowTheReadbacksMode) {
    // In this style the child process runs the test binary anew instead of continuing from a fork,
    // so switches already read by the parent do not carry over. The environment does, which is how
    // each row's settings arrive.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The first page is watched explicitly and the second is not. Mode 1 watches only the first,
    // unless the second switch is 0; mode 2 watches both and mode 0 neither.
    const struct {
        const char* readbacks;
        const char* read_watch;
        int watched_reads, unwatched_reads; // read watchers after marking GPU-modified
    } cases[] = {
        {"1", nullptr, 1, 0},
        {"1", "0", 0, 0},
        {"2", nullptr, 1, 1},
        {"0", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.readbacks << " " << (c.read_watch ? c.read_watch : "-"));
        setenv("TARVEX_READBACKS", c.readbacks, 1);
        if (c.read_watch) {
            setenv("TARVEX_READ_WATCH", c.read_watch, 1);
        } else {
            // Without this, a row that leaves the switch unset would inherit the value of the row
            // before.
            unsetenv("TARVEX_READ_WATCH");
        }
        // The child cannot report to the parent's expectations, so it prints its counts to stderr
        // for the pattern to match. The closing "left 0" checks that unmarking removes as many
        // read watchers as marking added, whatever the mode.
        EXPECT_EXIT(
            {
                FakeRasterizer rasterizer;
                RecordingPageManager pm{&rasterizer};
                pm.manager->OnGpuMap(kBase, kRegion);
                MemoryTracker tracker{pm.manager.get()};
                tracker.WatchReads(kBase, kPage, true);
                tracker.MarkRegionAsGpuModified(kBase, 2 * kPage);
                const int watched = pm.manager->StateOf(kBase).Reads();
                const int unwatched = pm.manager->StateOf(kBase + kPage).Reads();
                tracker.UnmarkRegionAsGpuModified(kBase, 2 * kPage, false);
                const int left =
                    pm.manager->StateOf(kBase).Reads() + pm.manager->StateOf(kBase + kPage).Reads();
                std::fprintf(stderr, "reads %d %d left %d\n", watched, unwatched, left);
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            "reads " + std::to_string(c.watched_reads) + " " + std::to_string(c.unwatched_reads) +
                " left 0");
    }
    // Removes the last row's settings, so that they do not pass to anything run later from this
    // process.
    unsetenv("TARVEX_READBACKS");
    unsetenv("TARVEX_READ_WATCH");
}

} // namespace
